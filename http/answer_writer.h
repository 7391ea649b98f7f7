#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "base/maybe_ready.h"
#include "http/header_map.h"

namespace rp::http {

// The outcome of one read or write: bytes moved and the error, if any. End of stream is
// asio::error::eof.
struct io_result {
  std::size_t bytes = 0;
  std::error_code ec;
};

// A request body as a stream. A read returns at least one byte, or an error (eof at the end);
// bytes already at hand come without waiting.
class body_reader {
 public:
  virtual ~body_reader() = default;
  virtual base::maybe_ready<io_result> read(std::span<char> into) = 0;
  // Completes once a read would not wait for the client, or sooner; a caller that takes its
  // read memory only after it holds none while a slow client keeps it waiting. By default it
  // completes at once.
  virtual asio::awaitable<void> wait_readable() { co_return; }
};

// A client connection taken over from the server for a protocol switch. Bytes that the server
// had already read from the client come first. Writes are buffered until `flush`.
class raw_connection {
 public:
  virtual ~raw_connection() = default;
  virtual asio::awaitable<io_result> read_some(std::span<char> into) = 0;
  virtual asio::awaitable<io_result> write(std::span<const char> data) = 0;
  virtual asio::awaitable<std::error_code> flush() = 0;
  virtual void close() = 0;
};

// The server's writer of one answer, implemented per protocol (HTTP/1.x connection, HTTP/2
// stream). Handlers fill `header()`, then call `write_header` once, then write the body; the
// server chooses the framing. All calls come from the request's own task.
class answer_writer {
 public:
  virtual ~answer_writer() = default;

  // The answer's header lines; changes after the head has been sent have no effect.
  virtual header_map& header() = 0;
  // Lines sent after the body, where the framing allows trailers.
  virtual header_map& trailers() = 0;

  // Fixes the status. An interim status (1xx other than 101) is sent on its own and a final
  // one may follow; later calls for a final status are ignored.
  virtual void write_header(int status) = 0;
  virtual bool header_written() const = 0;

  // Body bytes. The head goes out, with status 200 if none was set, before the first of them
  // reaches the client. Usually done at once; the bytes must stay valid until a write that has
  // to wait has been awaited.
  virtual base::maybe_ready<io_result> write(std::string_view data) = 0;
  // Body bytes straight from an open file: `count` bytes from `offset`, without moving the
  // file's position. Fewer bytes and no error mean the file ended early. Where the connection
  // allows, the bytes go from the file to the socket without passing through user memory.
  virtual asio::awaitable<io_result> write_file(int fd, std::int64_t offset,
                                                std::int64_t count) = 0;
  // Sends the head if it has not gone yet, then every buffered body byte.
  virtual asio::awaitable<std::error_code> flush() = 0;

  // Gives up an answer whose head has gone out but whose body cannot be completed, so the
  // client can tell it was cut short instead of taking a truncated body for a whole one: on
  // HTTP/1.x the connection closes without ending the body, on HTTP/2 the stream is reset
  // (RST_STREAM with INTERNAL_ERROR).
  virtual void abandon() = 0;

  // Calls `notify` once the client can no longer receive the answer: its connection is seen to
  // be closed, or on HTTP/2 its stream was reset; at once when that has already happened. An
  // empty function withdraws it. It runs on the request's own thread, possibly from within
  // another call on this writer, and must not outlive what it refers to.
  virtual void on_closed(std::function<void()> notify) = 0;

  // Hands over the client connection, a capability of HTTP/1.x only; afterwards the server no
  // longer touches it. On HTTP/2 it fails with take_over_not_supported.
  virtual asio::awaitable<std::unique_ptr<raw_connection>> take_over(std::error_code& ec) = 0;
};

}  // namespace rp::http
