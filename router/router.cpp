/*
 * Chooses a handler chain by request method alone and runs it, with a redirect for an empty path
 * and a 404 for what is left. A route gets its own copy of the layers when it is registered, so
 * layers must be added before the routes that need them, while the 404 path uses the full list as
 * it stands. Serving holds pointers and references into these lists, so neither may change while a
 * request is running.
 */
#include "router/router.h"

#include <cstdio>
#include <stdexcept>

#include "http/html.h"
#include "http/path.h"
#include "http/status.h"
#include "router/mode.h"

namespace rp::router {
namespace {

constexpr std::string_view not_found_body = "404 page not found";

// Bytes outside ASCII as "%" and two lower-case hex digits, as a Location value must be.
std::string hex_escape_non_ascii(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned because a plain char may be negative, which would pass the
  // ASCII test and spoil the table index. The UTF-8 bytes C3 A9 become "%c3%a9".
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

asio::awaitable<void> redirect_trailing_slash(http::request& request, http::answer_writer& writer) {
  std::string new_path;
  std::string target = trailing_slash_target(request, new_path);
  // A client may turn a redirected POST into a GET after a 301; 307 obliges it to keep the method
  // and the body.
  int status = request.method == "GET" ? 301 : 307;
  debug_print("redirecting request " + std::to_string(status) + ": " + new_path + " --> " + target);
  writer.header().set("Location", hex_escape_non_ascii(target));
  // HEAD gets the same Content-Type as GET, but the body below is written for GET alone.
  if (request.method == "GET" || request.method == "HEAD")
    writer.header().set("Content-Type", "text/html; charset=utf-8");
  writer.write_header(status);
  if (request.method == "GET") co_await writer.write(redirect_body(target, status)).as_awaitable();
}

}  // namespace

router::router() {
  debug_print(
      "[WARNING] Creating a router with the access-log and recovery layers already "
      "attached.\n\n");
  debug_print(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport " +
      std::string(mode_variable) +
      "=release\n"
      " - using code:\trp::router::set_mode(rp::router::mode::release)\n\n");
}

void router::use(handler layer) {
  layers_.push_back(std::move(layer));
}

void router::handle(std::string_view method, std::string_view pattern, handler final_handler,
                    std::string_view handler_name) {
  if (pattern.size() < 3 || pattern.substr(0, 2) != "/*")
    throw std::invalid_argument("only catch-all patterns \"/*name\" are supported");
  // The layers are copied here, so a later call to use does not reach this route.
  route r{std::string(method), std::string(pattern.substr(2)), layers_};
  r.chain.push_back(std::move(final_handler));
  char line[256];
  // The views need not end in a zero, so their lengths are passed as precisions. A line longer
  // than 255 characters is cut, not overrun.
  std::snprintf(line, sizeof line, "%-6.*s %-25.*s --> %.*s (%zu handlers)",
                static_cast<int>(method.size()), method.data(), static_cast<int>(pattern.size()),
                pattern.data(), static_cast<int>(handler_name.size()), handler_name.data(),
                r.chain.size());
  debug_print(line);
  routes_.push_back(std::move(r));
}

const router::route* router::find(std::string_view method) const {
  // The first match wins, so a second route for the same method is never reached. The comparison
  // is case-sensitive.
  for (const route& r : routes_) {
    if (r.method == method) return &r;
  }
  return nullptr;
}

asio::awaitable<void> router::serve(http::request& request, http::answer_writer& writer) const {
  const route* r = find(request.method);
  const std::string& path = request.url.path;
  // Path "/a" runs the chain and an empty path is redirected. A path such as "*", an empty one on
  // CONNECT, or a method without a route falls through to the 404.
  if (r && !path.empty() && path.front() == '/') {
    context ctx(request, writer, r->chain);
    ctx.path = path;
    co_await ctx.next();
    ctx.writer.write_header_now();
  } else if (r && path.empty() && request.method != "CONNECT") {
    co_await redirect_trailing_slash(request, writer);
  } else {
    co_await serve_not_found(request, writer);
  }
}

// The layers run with no handler behind them and the status set to 404 beforehand, so the
// request is logged; then the plain-text answer, unless a layer answered already.
asio::awaitable<void> router::serve_not_found(http::request& request,
                                              http::answer_writer& writer) const {
  context ctx(request, writer, layers_);
  ctx.writer.set_status(404);
  co_await ctx.next();
  if (ctx.writer.written()) co_return;
  // A layer that replaced the 404 without writing gets its own status sent, without the not-found
  // text.
  if (ctx.writer.status() != 404) {
    ctx.writer.write_header_now();
    co_return;
  }
  ctx.writer.header().set("Content-Type", "text/plain");
  http::io_result result = co_await ctx.writer.write(not_found_body).as_awaitable();
  if (result.ec) {
    debug_print("cannot write message to writer during serve error: " + result.ec.message());
  }
}

std::string trailing_slash_target(const http::request& request, std::string& new_path) {
  std::string prefix = http::clean_path(request.headers.get("X-Forwarded-Prefix"));
  // A cleaned path of "." stands for no prefix and becomes "/". The call to front() below needs a
  // non-empty path.
  new_path = prefix == "." ? "/" : prefix;
  std::string target;
  if (!request.url.scheme.empty()) target = request.url.scheme + ":";
  if (!request.url.host.empty()) target += "//" + request.url.host;
  // Without this slash a relative prefix would run into the host: "//host" and "app" must give
  // "//host/app". new_path itself stays "app".
  if (!request.url.host.empty() && new_path.front() != '/') target += '/';
  target += http::escape_path(new_path);
  // force_query keeps a bare "?" whose query is empty.
  if (request.url.force_query || !request.url.raw_query.empty())
    target += "?" + request.url.raw_query;
  return target;
}

std::string redirect_body(std::string_view target, int status) {
  // The target stands inside a quoted attribute, so an unescaped quote mark in it would end the
  // attribute early.
  return "<a href=\"" + http::html_escape(target) + "\">" + std::string(http::status_text(status)) +
         "</a>.\n\n";
}

}  // namespace rp::router
