/*
 * Turns an exception that escapes the rest of a handler chain into a log entry and, where
 * possible, an answer. The layer catches it, describe_failure reduces it to a text, a
 * broken-connection flag and a stack, and recovery_entry joins these with the request dump. The
 * flag decides both the form of the entry and whether a 500 is attempted.
 */
#include "router/recovery.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include "base/failure.h"
#include "base/log.h"
#include "router/mode.h"

namespace rp::router {
namespace {

constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view reset = "\x1b[0m";

// Line breaks become spaces before the ends are trimmed, so one header value cannot spread over
// several lines of the dump: " a\r\nb " gives "a  b" with two spaces. A value of blanks alone
// gives an empty text.
std::string trimmed_single_line(std::string_view value) {
  std::string out(value);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  std::size_t last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

bool is_masked(std::string_view name) {
  return name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
}

void add_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += is_masked(name) ? "*" : value;
  out += "\r\n";
}

bool absolute_target(std::string_view target) {
  return target.starts_with("http://") || target.starts_with("https://");
}

}  // namespace

std::string dump_request(const http::request& request) {
  std::string out = request.method + " " + request.target + " HTTP/" +
                    std::to_string(request.proto_major) + "." +
                    std::to_string(request.proto_minor) + "\r\n";
  // An absolute target already names the host, so a Host line would repeat it.
  if (!absolute_target(request.target) && !request.host.empty())
    add_line(out, "Host", request.host);
  if (!request.transfer_encoding.empty()) {
    std::string codings;
    for (const auto& coding : request.transfer_encoding)
      codings += (codings.empty() ? "" : ",") + coding;
    add_line(out, "Transfer-Encoding", codings);
  }
  if (request.close) out += "Connection: close\r\n";
  for (const auto* field : request.headers.sorted()) {
    // Host and Transfer-Encoding are dealt with above from the request's own members, so the map's
    // entries are passed over.
    if (field->name == "Host" || field->name == "Transfer-Encoding" || field->name == "Trailer")
      continue;
    for (const auto& value : field->values)
      add_line(out, field->name, trimmed_single_line(value));
  }
  out += "\r\n";
  return out;
}

// The pointer must not be null, because rethrowing a null one is undefined. Handlers are tried
// from top to bottom, and std::system_error derives from std::exception, so it has to stand before
// it or the error code that tells a broken connection would be lost.
caught_failure describe_failure(std::exception_ptr failure) {
  caught_failure out;
  try {
    std::rethrow_exception(failure);
  } catch (const base::failure& f) {
    out = {f.what(), f.broken_connection(),
           f.broken_connection() ? std::string() : f.stack().describe()};
  } catch (const std::system_error& e) {
    out = {e.what(), base::is_broken_connection(e.code()), {}};
  } catch (const std::exception& e) {
    out.text = e.what();
  } catch (const std::string& text) {
    out.text = text;
  } catch (const char* text) {
    out.text = text ? text : "";
  } catch (long long number) {
    // A thrown number matches a handler by its exact type, without conversion: a long is not
    // caught as long long, so each type needs its own handler.
    out.text = std::to_string(number);
  } catch (long number) {
    out.text = std::to_string(number);
  } catch (int number) {
    out.text = std::to_string(number);
  } catch (unsigned number) {
    out.text = std::to_string(number);
  } catch (double number) {
    char text[32];
    // to_chars writes no terminating zero, so the end of the text is the pointer it returns. The
    // shortest form of a double fits in 32 characters.
    out.text.assign(text, std::to_chars(text, text + sizeof text, number).ptr);
  } catch (...) {
    out.text = "unknown failure";
  }
  // The throw has already unwound to this point, so a trace taken here starts from this function
  // and not from the throwing code.
  if (out.stack.empty() && !out.broken_connection)
    out.stack = base::stack_trace::capture(1).describe();
  return out;
}

std::string recovery_entry(const caught_failure& failure, const std::string& dump) {
  std::string entry = "\n\n";
  entry += red;
  entry += base::local_date_time(std::chrono::system_clock::now());
  entry += ' ';
  if (failure.broken_connection) {
    entry += failure.text + "\n" + dump;
  } else {
    entry += "[Recovery] " + base::access_date_time(std::chrono::system_clock::now()) +
             " panic recovered:\n";
    // Outside debug mode the request is left out of this form of the entry, while the
    // broken-connection form above includes it in every mode.
    if (debugging()) entry += dump + "\n";
    entry += failure.text + "\n" + failure.stack;
  }
  entry += reset;
  entry += '\n';
  return entry;
}

asio::awaitable<void> recovery_layer::serve(context& ctx) const {
  std::exception_ptr raised;
  try {
    co_await ctx.next();
  } catch (...) {
    raised = std::current_exception();
  }
  if (!raised) co_return;

  caught_failure failure = describe_failure(raised);
  // The entry is written before the answer is touched, so the failure is on record even if a later
  // step throws.
  base::write_all(STDERR_FILENO, recovery_entry(failure, dump_request(ctx.request)));
  if (failure.broken_connection) {
    ctx.errors.push_back(failure.text);
  } else if (ctx.writer.written()) {
    // Part of the answer is out: the client must see it cut short, not complete.
    ctx.writer.set_status(500);
    ctx.writer.abandon();
  } else {
    ctx.writer.set_status(500);
    ctx.writer.write_header_now();
  }
  ctx.abort();
}

}  // namespace rp::router
