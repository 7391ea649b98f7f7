#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "http/answer_writer.h"
#include "http/request.h"
#include "server/answer_sink.h"
#include "server/http2_session.h"

namespace rp::server {

// What a stream's task needs of its connection.
class http2_link {
 public:
  virtual ~http2_link() = default;
  virtual http2_session& session() = 0;
  // New output may be ready to frame.
  virtual void wake_writer() = 0;
};

// One request stream as its task and its connection share it; lives on the connection's loop.
class http2_stream_state {
 public:
  http2_stream_state(std::int32_t id, const asio::any_io_executor& ex);

  std::int32_t id() const { return id_; }
  bool closed() const { return closed_; }
  // The client reset the stream, or the connection is gone.
  void close();
  // Something changed for the stream: body bytes, the offers framed, or its end.
  void notify() { changed_.cancel(); }
  asio::awaitable<void> wait_change();
  // Calls `notify` once the stream is closed, at once if it is; an empty function withdraws it.
  void on_closed(std::function<void()> notify);

  // Offers handed to the session and not yet framed.
  bool send_pending = false;
  // The stream's request, which its task serves.
  http::request request;

 private:
  std::int32_t id_;
  bool closed_ = false;
  asio::steady_timer changed_;
  std::function<void()> on_closed_;
};

// The request body of a stream, taken from the session as the handler reads it; "100 Continue"
// goes out at the first read when the client waits for it.
class http2_body final : public http::body_reader {
 public:
  http2_body(http2_link& link, http2_stream_state& stream, http::request& request);
  base::maybe_ready<http::io_result> read(std::span<char> into) override { return read_data(into); }

 private:
  asio::awaitable<http::io_result> read_data(std::span<char> into);

  http2_link& link_;
  http2_stream_state& stream_;
  http::request& request_;
  bool continue_pending_;
  bool ended_;
};

// How one answer goes out on an HTTP/2 stream: HEADERS, DATA within the client's windows, file
// ranges read into DATA frames, trailers as a final HEADERS, RST_STREAM to give up.
class http2_sink final : public answer_sink {
 public:
  http2_sink(http2_link& link, http2_stream_state& stream) : link_(link), stream_(stream) {}

  void interim(int status, const http::header_map& fields) override;
  std::error_code head(http::header_map& fields, const answer_facts& facts, bool last) override;
  base::maybe_ready<std::error_code> data(std::string_view bytes, bool last) override;
  bool sends_files() const override { return true; }
  base::maybe_ready<http::io_result> file(int fd, std::int64_t offset, std::int64_t count,
                                          bool last) override;
  base::maybe_ready<std::error_code> flush() override { return stream_error(); }
  base::maybe_ready<std::error_code> end(const http::header_map& trailers,
                                         std::int64_t body_bytes) override;
  asio::awaitable<void> abandon() override;
  base::maybe_ready<void> handler_returned() override { return {}; }
  void restarted_as_failure() override {}
  void on_closed(std::function<void()> notify) override { stream_.on_closed(std::move(notify)); }
  asio::awaitable<std::unique_ptr<http::raw_connection>> take_over(std::error_code& ec) override;

 private:
  std::error_code stream_error() const;
  asio::awaitable<void> wait_framed();
  asio::awaitable<std::error_code> framed_bytes();
  asio::awaitable<http::io_result> framed_file(std::int64_t count, bool ends);
  http::io_result copy_file(int fd, std::int64_t offset, std::int64_t count, bool ends);

  http2_link& link_;
  http2_stream_state& stream_;
  bool ended_ = false;
  bool sends_body_ = true;
  std::int64_t announced_length_ = -1;
  std::int64_t sent_ = 0;
};

}  // namespace rp::server
