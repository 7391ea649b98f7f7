/*
 * Carries one client request to an upstream and the answer back. forward_request builds the
 * outgoing copy, has the default client exchange it, and then takes one of three ways: an error
 * text becomes a 502, a 101 turns the two connections into a byte tunnel, and another status is
 * streamed as head, body and trailers. One cancel_scope spans the forward and is cancelled when
 * the client goes away or the forward ends. A failure while the body is relayed is thrown, since
 * the status has been handed to the writer by then.
 */
#include "proxy/reverse_proxy.h"

#include <memory>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/failure.h"
#include "base/log.h"
#include "base/spare_buffer.h"
#include "base/text.h"
#include "proxy/cancel_scope.h"
#include "proxy/forward_headers.h"

namespace rp::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t copy_buffer_size = 32 * 1024;
constexpr int failure_status = 502;
constexpr std::string_view read_error_prefix = "reverse proxy: read error during body copy: ";

// The text goes to the log alone; the client is given just the status.
void proxy_error(http::answer_writer& writer, std::string_view text) {
  base::log_line("http: proxy error: " + std::string(text));
  writer.write_header(failure_status);
}

// The outgoing copy of the incoming request, built in the order the forwarding requires.
upstream_request build_outgoing(const http::request& in, const rewrite_function& rewrite) {
  upstream_request out;
  out.method = in.method;
  out.url = in.url;
  out.headers = in.headers;
  out.proto_major = in.proto_major;
  out.proto_minor = in.proto_minor;
  // Zero leaves the outgoing body and length at their defaults; a negative length still passes the
  // body on.
  if (in.content_length != 0) {
    out.body = in.body;
    out.content_length = in.content_length;
  }
  // The rewrite sees the client's headers before the removals below, so hop-by-hop fields it sets
  // are removed as well.
  rewrite(out);
  // Read before the removals, which take the upgrade fields out; they are put back afterwards for
  // this one protocol.
  std::string upgrade = upgrade_type(out.headers);
  remove_connection_named(out.headers);
  remove_hop_by_hop(out.headers, true);
  if (!upgrade.empty()) {
    out.headers.set("Connection", "Upgrade");
    out.headers.set("Upgrade", upgrade);
  }
  // Added last, so the removals above cannot take it out again.
  add_forwarded_for(out.headers, in.remote_addr);
  return out;
}

void copy_answer_head(http::answer_writer& writer, upstream_answer& answer) {
  http::header_map& head = answer.head.headers;
  remove_connection_named(head);
  remove_hop_by_hop(head, false);
  // With nothing set on the writer the whole map is moved, leaving answer.head.headers unusable
  // afterwards. Otherwise values are added beside those already there.
  if (writer.header().empty()) {
    writer.header() = std::move(head);
  } else {
    for (const auto& field : head.fields()) {
      for (const auto& value : field.values)
        writer.header().add(field.name, value);
    }
  }
  if (!answer.head.trailer_names.empty()) {
    std::string names;
    for (const auto& name : answer.head.trailer_names)
      names += (names.empty() ? "" : ", ") + name;
    writer.header().add("Trailer", names);
  }
}

// A failure to read the upstream body, logged unless the forward was called off, ends the
// answer.
[[noreturn]] void body_read_failed(std::error_code ec, const cancel_scope& scope) {
  if (!scope.cancelled()) base::log_line(std::string(read_error_prefix) + base::error_text(ec));
  throw base::failure(abort_text);
}

// Streams the upstream body to the client, flushing after every piece for event streams; the
// body is read in this frame, not one of its own, since every forward comes this way.
asio::awaitable<void> relay_answer(http::answer_writer& writer, upstream_answer& answer,
                                   cancel_scope& scope) {
  copy_answer_head(writer, answer);
  writer.write_header(answer.head.status);
  // Looked up in the writer, because copy_answer_head may have moved the answer's own headers
  // away.
  const bool event_stream = writer.header().get("Content-Type") == "text/event-stream";
  std::exception_ptr failed;
  // A catch block cannot contain co_await, so the failure is kept and the body closed after the
  // handler.
  try {
    if (event_stream) co_await writer.flush();
    base::spare_buffer buffer(copy_buffer_size);
    for (;;) {
      // A result that is ready at once is taken without awaiting; the write below does the same.
      base::maybe_ready<http::io_result> reading = answer.body->read(buffer.span());
      http::io_result got;
      if (reading.ready()) {
        got = reading.value();
      } else {
        got = co_await reading.rest();
      }
      // The normal end of the body also arrives as an error code, so it is tested before real
      // errors.
      if (got.ec == asio::error::eof) break;
      if (got.ec) body_read_failed(got.ec, scope);
      base::maybe_ready<http::io_result> writing =
          writer.write(std::string_view(buffer.data(), got.bytes));
      http::io_result put;
      if (writing.ready()) {
        put = writing.value();
      } else {
        put = co_await writing.rest();
      }
      // A short write counts as a failure; the remaining bytes are not retried.
      if (put.ec || put.bytes != got.bytes) throw base::failure(abort_text);
      if (!event_stream) continue;
      if (std::error_code ec = co_await writer.flush()) throw base::failure(abort_text);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // Closed before the failure travels on, so the connection is not reused and nothing still
  // reads the request body once the request is gone.
  base::maybe_ready<void> closed = answer.body->close();
  if (!closed.ready()) co_await closed.rest();
  if (failed) std::rethrow_exception(failed);
  const http::header_map& trailers = answer.body->trailers();
  if (trailers.empty()) co_return;
  co_await writer.flush();
  for (const auto& field : trailers.fields()) {
    for (const auto& value : field.values)
      writer.trailers().add(field.name, value);
  }
}

// Copies one direction until a read, write or flush fails, the end of the stream included.
// Flushing each piece keeps small messages from waiting in a buffer.
asio::awaitable<void> copy_bytes(http::raw_connection& from, http::raw_connection& to) {
  base::spare_buffer buffer(copy_buffer_size);
  for (;;) {
    http::io_result got = co_await from.read_some(buffer.span());
    if (got.ec) co_return;
    if ((co_await to.write(std::span<const char>(buffer.data(), got.bytes))).ec) co_return;
    if (co_await to.flush()) co_return;
  }
}

std::string switch_head(const response_head& head) {
  std::string text = "HTTP/" + std::to_string(head.proto_major) + "." +
                     std::to_string(head.proto_minor) + " " + std::to_string(head.status) + " " +
                     head.reason + "\r\n";
  for (const auto* field : head.headers.sorted()) {
    // These describe a body, and after a 101 head the bytes belong to the new protocol.
    if (field->name == "Content-Length" || field->name == "Transfer-Encoding" ||
        field->name == "Trailer")
      continue;
    for (const auto& value : field->values)
      text += field->name + ": " + value + "\r\n";
  }
  return text + "\r\n";
}

asio::awaitable<void> relay_switch(http::answer_writer& writer, const upstream_request& out,
                                   upstream_answer& answer) {
  std::string asked = upgrade_type(out.headers);
  std::string offered = upgrade_type(answer.head.headers);
  if (asked != offered) {
    proxy_error(writer, "backend tried to switch protocol " + base::quote(offered) + " when " +
                            base::quote(asked) + " was requested");
    co_return;
  }
  if (!answer.switched) {
    proxy_error(writer, "internal error: 101 switching protocols response with non-writable body");
    co_return;
  }
  // Owned here from now on, so the paths below close it themselves.
  std::unique_ptr<http::raw_connection> upstream = std::move(answer.switched);
  std::error_code ec;
  std::unique_ptr<http::raw_connection> client = co_await writer.take_over(ec);
  if (!client) {
    upstream->close();
    proxy_error(writer, "Hijack failed on protocol switch: " + base::error_text(ec));
    co_return;
  }
  std::string head = switch_head(answer.head);
  std::string failure;
  http::io_result written = co_await client->write(head);
  if (written.ec) {
    failure = "response write: " + base::error_text(written.ec);
  } else if (std::error_code flushed = co_await client->flush()) {
    failure = "response flush: " + base::error_text(flushed);
  }
  if (!failure.empty()) {
    proxy_error(writer, failure);
    client->close();
    upstream->close();
    co_return;
  }
  // The operator finishes when either direction ends and cancels the other, so one side finishing
  // its stream ends the whole tunnel.
  co_await (copy_bytes(*client, *upstream) || copy_bytes(*upstream, *client));
  client->close();
  upstream->close();
}

// Ends the forward's scope when the client is seen to go away, for as long as it lives.
class client_watch {
 public:
  client_watch(http::answer_writer& writer, cancel_scope& scope) : writer_(writer) {
    // The callback keeps a reference to the scope, which must therefore outlive this watch.
    writer_.on_closed([&scope] { scope.cancel(); });
  }
  ~client_watch() { writer_.on_closed(nullptr); }
  client_watch(const client_watch&) = delete;
  client_watch& operator=(const client_watch&) = delete;

 private:
  http::answer_writer& writer_;
};

}  // namespace

asio::awaitable<void> forward_request(rewrite_function rewrite, http::answer_writer& writer,
                                      http::request& request) {
  // By default co_await throws in a cancelled coroutine; turning that off lets cleanup such as
  // closing the upstream body still be awaited.
  co_await asio::this_coro::throw_if_cancelled(false);
  cancel_scope scope;
  std::exception_ptr failed;
  {
    // The inner block ends the watch before the scope is cancelled below, so the writer no longer
    // holds the callback by then.
    client_watch watch(writer, scope);
    try {
      upstream_request out = build_outgoing(request, rewrite);
      auto exchanged = co_await default_client().exchange(out, scope);
      if (auto* failure = std::get_if<std::string>(&exchanged)) {
        proxy_error(writer, *failure);
      } else if (upstream_answer& answer = std::get<upstream_answer>(exchanged);
                 answer.head.status == 101) {
        co_await relay_switch(writer, out, answer);
      } else {
        co_await relay_answer(writer, answer, scope);
      }
    } catch (...) {
      failed = std::current_exception();
    }
  }
  // Runs after success and failure alike, which is why the exception is held back until the next
  // line.
  scope.cancel();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace rp::proxy
