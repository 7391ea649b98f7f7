#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "base/maybe_ready.h"
#include "http/answer_writer.h"
#include "http/header_map.h"
#include "server/answer_fields.h"

namespace rp::server {

// One protocol's way of putting an answer on the wire (an HTTP/1.x connection, an HTTP/2
// stream). The answer core takes every decision the protocols share and calls these in order:
// interims, one head, body bytes or file ranges, then `end`; or `abandon` instead of `end`.
// A sink flushes standard output before the answer's end or its abandon can reach the client,
// so that the request's log lines are out before its client sees the answer complete.
class answer_sink {
 public:
  virtual ~answer_sink() = default;

  // An interim answer (1xx other than 101); it may go out with the final head.
  virtual void interim(int status, const http::header_map& fields) = 0;
  // The final head. `fields` are the handler's; the sink settles the added fields with
  // settle_answer_fields and drops those its framing contradicts. `last` means no body byte
  // and no trailer follows. The head only joins the output: it goes out with what follows it,
  // at the latest with `flush` or `end`.
  virtual std::error_code head(http::header_map& fields, const answer_facts& facts, bool last) = 0;
  // Body bytes; `last` when no body byte and no trailer follows them (`end` still comes). The
  // bytes must stay valid until a write that has to wait has been awaited.
  virtual base::maybe_ready<std::error_code> data(std::string_view bytes, bool last) = 0;
  // Whether `file` can send file ranges directly; otherwise the core copies them as body bytes.
  virtual bool sends_files() const = 0;
  // `count` bytes of an open file from `offset`, for an answer of known length; `last` as for
  // `data`. Fewer bytes and no error mean the file ended early; EINVAL or ENOSYS with nothing
  // sent mean this file cannot go this way, and the core copies it instead.
  virtual base::maybe_ready<http::io_result> file(int fd, std::int64_t offset, std::int64_t count,
                                                  bool last) = 0;
  // Sends what is buffered.
  virtual base::maybe_ready<std::error_code> flush() = 0;
  // Ends the answer with its trailers; `body_bytes` is how many the handler wrote, which may
  // fall short of the length the head announced.
  virtual base::maybe_ready<std::error_code> end(const http::header_map& trailers,
                                                 std::int64_t body_bytes) = 0;
  // Gives up an answer whose head has gone out, so that the client sees it cut short.
  virtual asio::awaitable<void> abandon() = 0;

  // The handler has returned; called before the head goes out if it has not yet.
  virtual base::maybe_ready<void> handler_returned() = 0;
  // The answer replaces one that was abandoned before anything went out.
  virtual void restarted_as_failure() = 0;

  virtual void on_closed(std::function<void()> notify) = 0;
  // Protocols that cannot give up their connection fail with take_over_not_supported.
  virtual asio::awaitable<std::unique_ptr<http::raw_connection>> take_over(std::error_code& ec) = 0;
};

}  // namespace rp::server
