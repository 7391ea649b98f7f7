#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/answer_writer.h"
#include "server/tls_stream.h"

namespace rp::server {

// What one read that does not wait found.
struct read_attempt {
  enum kind { got, found_nothing, must_write } outcome = got;
  std::size_t bytes = 0;
  std::error_code error;  // end of stream included; only with `got`
};

inline asio::ip::tcp::socket& tcp_of(asio::ip::tcp::socket& socket) {
  return socket;
}
inline asio::ip::tcp::socket& tcp_of(tls_stream& stream) {
  return stream.next_layer();
}

inline read_attempt read_without_waiting(asio::ip::tcp::socket& socket, asio::mutable_buffer into) {
  ssize_t n;
  do {
    n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return {read_attempt::got, static_cast<std::size_t>(n), {}};
  if (n == 0) return {read_attempt::got, 0, asio::error::eof};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {read_attempt::found_nothing, 0, {}};
  return {read_attempt::got, 0, {errno, asio::error::get_system_category()}};
}

inline read_attempt read_without_waiting(tls_stream& stream, asio::mutable_buffer into) {
  std::size_t n = 0;
  const tls_stream::step step = stream.read_now(into, n);
  if (step.next == tls_stream::want::read) return {read_attempt::found_nothing, 0, {}};
  if (step.next == tls_stream::want::write) return {read_attempt::must_write, 0, {}};
  return {read_attempt::got, n, step.error};
}

// The only reader of a client connection's stream. Whoever needs input next (the head parser,
// the body reader, the close watch, a drain before closing, a taken-over connection) goes
// through it, so there is never more than one read pending on the stream, and every byte read
// is delivered exactly once, in order.
//
// A read in flight always targets the buffer region it was started on: offsets are settled
// only when a read starts, never while one is pending.
template <class Stream>
class client_input {
 public:
  // Reads ask the stream for at least this much room.
  static constexpr std::size_t read_chunk = 4096;

  explicit client_input(Stream& stream)
      : stream_(stream), read_done_(stream.get_executor(), asio::steady_timer::time_point::max()) {}

  // Bytes read and not yet taken.
  std::string_view buffered() const { return {buffer_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }

  // The error that ended the input (end of stream included); set once, never cleared.
  std::error_code error() const { return error_; }
  bool reading() const { return reading_; }

  // Waits for more bytes; an error only when none arrived. Joins a read already in flight.
  asio::awaitable<std::error_code> fill() {
    const std::size_t before = end_ - begin_;
    if (reading_) {
      co_await read_done_.async_wait(use_tuple);
      // The waiter itself was cancelled while the read goes on.
      if (reading_) co_return asio::error::operation_aborted;
    } else if (!error_) {
      prepare_read();
      auto got = receive_now(free_space());
      if (got.first == asio::error::would_block) got = co_await receive_later(free_space());
      complete_read(got.first, got.second);
    }
    co_return end_ - begin_ > before ? std::error_code{} : error_;
  }

  // Up to `into.size()` bytes: buffered ones first, else one read, straight into the caller's
  // memory when no read is in flight.
  asio::awaitable<http::io_result> read_some(std::span<char> into) {
    if (buffered().empty() && !reading_ && !error_) {
      reading_ = true;
      const asio::mutable_buffer space(into.data(), into.size());
      auto [ec, n] = receive_now(space);
      if (ec == asio::error::would_block) std::tie(ec, n) = co_await receive_later(space);
      complete_read(ec, 0);
      co_return http::io_result{n, n > 0 ? std::error_code{} : ec};
    }
    if (buffered().empty()) {
      if (std::error_code ec = co_await fill()) co_return http::io_result{0, ec};
    }
    const std::size_t n = std::min(into.size(), buffered().size());
    std::memcpy(into.data(), buffered().data(), n);
    consume(n);
    co_return http::io_result{n, {}};
  }

  // Like `fill`, but a connection with nothing buffered holds no buffer while its client is
  // silent: a read that finds nothing releases the buffer and waits for readability first.
  // The read made before waiting is the one `fill` would make, so no call is added; and since
  // it found the socket drained, the readiness edge that follows cannot have been missed.
  // Under TLS the read finds nothing only once the library has no record left to decode.
  asio::awaitable<std::error_code> fill_when_idle() {
    if (begin_ == end_ && !reading_ && !error_) {
      switch (read_now_or_release()) {
        case attempt::done:
          co_return end_ > begin_ ? std::error_code{} : error_;
        case attempt::wait_readable: {
          auto [ec] =
              co_await tcp_of(stream_).async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
          reading_ = false;
          if (ec) {
            complete_read(ec, 0);
            co_return error_;
          }
          break;
        }
        case attempt::read_later:
          break;
      }
    }
    co_return co_await fill();
  }

  // Starts a read in the background unless one is in flight or the input has ended; its bytes
  // wait in the buffer for the next taker. `owner` keeps the buffer alive until it completes.
  // Used to notice the client closing while nobody else reads.
  void watch(std::shared_ptr<void> owner) {
    if (reading_ || error_) return;
    prepare_read();
    stream_.async_read_some(free_space(),
                            [this, owner = std::move(owner)](std::error_code ec, std::size_t n) {
                              complete_read(ec, n);
                            });
  }

  // Called with every error that ends the input, once.
  void on_end(std::function<void()> notify) { on_end_ = std::move(notify); }

  // A large head leaves a large buffer behind; an idle connection should cost little.
  void release_spare_memory() {
    if (buffer_.size() <= 2 * read_chunk || end_ - begin_ > read_chunk || reading_) return;
    std::vector<char> smaller(read_chunk);
    std::memcpy(smaller.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buffer_.swap(smaller);
  }

 private:
  static constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

  // One read into `space`, in two steps: `receive_now` reads with a plain system call on plain
  // TCP, and only when the socket has nothing (would_block) does `receive_later` wait. An
  // asynchronous read would post its completion even when the bytes were there, which costs a
  // turn of the loop. Under TLS the stream's own read does it all in the second step.
  std::pair<std::error_code, std::size_t> receive_now(asio::mutable_buffer space) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      if (space.size() == 0) return {std::error_code{}, 0};
      const read_attempt got = read_without_waiting(stream_, space);
      if (got.outcome == read_attempt::found_nothing) return {asio::error::would_block, 0};
      return {got.error, got.bytes};
    } else {
      return {asio::error::would_block, 0};
    }
  }

  asio::awaitable<std::pair<std::error_code, std::size_t>> receive_later(
      asio::mutable_buffer space) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      for (;;) {
        auto [ec] = co_await stream_.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
        if (ec) co_return std::pair{ec, std::size_t{0}};
        auto got = receive_now(space);
        if (got.first != asio::error::would_block) co_return got;
      }
    } else {
      auto [ec, n] = co_await stream_.async_read_some(space, use_tuple);
      co_return std::pair{ec, n};
    }
  }

  enum class attempt { done, wait_readable, read_later };

  // One read that does not wait. `done` when it got bytes or an error; `wait_readable` when it
  // found nothing: the buffer is then released and the input stays marked as reading until the
  // caller's wait ends; `read_later` when TLS must first write, which an ordinary read waits for.
  attempt read_now_or_release() {
    prepare_read();
    const read_attempt got = read_without_waiting(stream_, free_space());
    if (got.outcome == read_attempt::found_nothing) {
      std::vector<char>().swap(buffer_);
      return attempt::wait_readable;
    }
    if (got.outcome == read_attempt::must_write) {
      reading_ = false;
      return attempt::read_later;
    }
    complete_read(got.error, got.bytes);
    return attempt::done;
  }

  void prepare_read() {
    reading_ = true;
    if (begin_ == end_) begin_ = end_ = 0;
    if (begin_ > 0 && buffer_.size() - end_ < read_chunk) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < read_chunk)
      buffer_.resize(std::max(buffer_.size() * 2, end_ + read_chunk));
  }

  asio::mutable_buffer free_space() {
    return asio::buffer(buffer_.data() + end_, buffer_.size() - end_);
  }

  void complete_read(std::error_code ec, std::size_t n) {
    reading_ = false;
    end_ += n;
    if (ec && !error_) {
      error_ = ec;
      if (on_end_) on_end_();
    }
    read_done_.cancel();
  }

  Stream& stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool reading_ = false;
  std::error_code error_;
  asio::steady_timer read_done_;
  std::function<void()> on_end_;
};

}  // namespace rp::server
