#include "cmd/reverse_proxy/routes.h"

#include <unistd.h>

#include "base/failure.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/reverse_proxy/settings.h"
#include "proxy/reverse_proxy.h"
#include "static/file_server.h"

namespace rp::cmd {
namespace {

constexpr std::string_view not_found_prefix = "找不到文件: ";

// The status and, unless the handler chain set one, the type of a text answer.
void prepare_text(router::context& ctx, int status, std::string_view content_type) {
  ctx.writer.set_status(status);
  if (ctx.writer.header().values("Content-Type").empty())
    ctx.writer.header().set("Content-Type", content_type);
}

void raise_on_failure(const http::io_result& result) {
  if (result.ec)
    throw base::failure(base::error_text(result.ec), base::is_broken_connection(result.ec));
}

asio::awaitable<void> serve_not_found(router::context& ctx, std::string_view trimmed) {
  std::string body(not_found_prefix);
  body += trimmed;
  prepare_text(ctx, 404, "text/plain; charset=utf-8");
  base::maybe_ready<http::io_result> written = ctx.writer.write(body);
  if (written.ready()) {
    raise_on_failure(written.value());
  } else {
    raise_on_failure(co_await written.rest());
  }
}

}  // namespace

std::string_view trimmed_path(std::string_view path) {
  std::size_t first = path.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view() : path.substr(first);
}

void routes(router::router& r) {
  for (const char* method :
       {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    r.handle(method, "/*path", dispatch, "rp::cmd::dispatch");
  }
}

// Called right where its result is awaited, so the path is printed when it was before; the
// chosen answer's awaitable is handed back without a frame of this function's own.
asio::awaitable<void> dispatch(router::context& ctx) {
  const settings& s = current_settings();
  std::string_view trimmed = trimmed_path(ctx.path);
  base::write_stdout_line(trimmed);

  if (trimmed.starts_with(gateway_prefix)) return reverseProxy(ctx, s.gateway);
  if (!s.root.empty())
    return static_files::serve_static_file(ctx.writer, ctx.request, trimmed, s.root);
  if (!s.backend.empty()) return reverseProxy(ctx, s.backend);
  return serve_not_found(ctx, trimmed);
}

// The forward's awaitable is handed back without a frame of this function's own; `address` must
// outlive it.
asio::awaitable<void> reverseProxy(router::context& ctx, const std::string& address) {
  // Points the outgoing request at the upstream: plain HTTP to the address as given, with the
  // Host the client sent; path and query stay as received.
  auto rewrite = [&ctx, &address](proxy::upstream_request& out) {
    out.url.scheme = "http";
    out.url.host = address;
    out.address = address;
    out.host = ctx.request.host;
  };
  return proxy::forward_request(rewrite, ctx.writer, ctx.request);
}

}  // namespace rp::cmd
