#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/byte_vector.h"
#include "base/idle_poller.h"
#include "base/spare_buffer.h"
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
//
// A client that sends nothing costs little more than what it has sent: before waiting, the
// buffer is trimmed to the bytes held with at most `room_while_waiting` to spare (or released
// when it holds none), the wait is for readability rather than a read into memory, and what
// arrives after a wait is read through the thread's scratch memory, so the buffer grows only by
// what came.
template <class Stream>
class client_input {
 public:
  // Reads ask the stream for at least this much room.
  static constexpr std::size_t read_chunk = 4096;
  static constexpr std::size_t room_while_waiting = 2048;
  // What one read after a wait may take.
  static constexpr std::size_t read_after_wait_size = 16 * 1024;

  // `held`: bytes an earlier input of the same stream read and nobody took.
  explicit client_input(Stream& stream, base::byte_vector held = {})
      : stream_(stream), buffer_(std::move(held)), end_(buffer_.size()) {}

  // The bytes read and not yet taken, for a later input of the same stream, in memory trimmed
  // as for a wait; only while no read is in flight. This input holds nothing afterwards.
  base::byte_vector take_held() {
    trim_for_wait();
    base::byte_vector held = std::move(buffer_);
    if (begin_ > 0) std::memmove(held.data(), held.data() + begin_, end_ - begin_);
    held.resize(end_ - begin_);
    begin_ = end_ = 0;
    return held;
  }

  // Bytes read and not yet taken.
  std::string_view buffered() const { return {buffer_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }

  // The error that ended the input (end of stream included); set once, never cleared.
  std::error_code error() const { return error_; }
  bool reading() const { return reading_; }

  // Waits for more bytes; an error only when none arrived. Joins a read already in flight.
  asio::awaitable<std::error_code> fill() {
    const std::size_t before = end_ - begin_;
    // A joined wait for readability may end without bytes; then this read goes on.
    while (end_ - begin_ == before && !error_) {
      if (reading_) {
        if (!read_done_) {
          read_done_ = std::make_unique<asio::steady_timer>(stream_.get_executor(),
                                                            asio::steady_timer::time_point::max());
        }
        co_await read_done_->async_wait(use_tuple);
        // The waiter itself was cancelled while the read goes on.
        if (reading_) co_return asio::error::operation_aborted;
      } else {
        co_await read_or_wait();
      }
    }
    co_return end_ - begin_ > before ? std::error_code{} : error_;
  }

  // Between requests: one read that does not wait. False when the client has sent nothing
  // more: the buffer is then trimmed to what it holds, and the caller waits for readability
  // before it calls again, so a waiting connection holds no spare buffer and no frame of this
  // class. True when bytes or an error came, or when TLS must write first, which only `fill`
  // does.
  bool fill_now() {
    if (reading_ || error_) return true;
    const attempt got = read_now();
    if (got == attempt::done) return true;
    reading_ = false;
    return got == attempt::read_later;
  }

  // Completes once a read would find bytes, the end or an error at once, holding no memory
  // for the read meanwhile; a read in flight is left to whoever reads next to join.
  asio::awaitable<void> wait_readable() {
    if (!buffered().empty() || reading_ || error_) co_return;
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      trim_for_wait();
      reading_ = true;
      auto [ec] = co_await stream_.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
      complete_read(ec, 0);
    } else {
      // The TLS library may hold decoded bytes that no readability would announce.
      co_await fill();
    }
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

  // A plain socket's entry with the loop's idle poller, through which watches then wait; the
  // socket is then closed with `base::close_polled`, which ends such a watch.
  void wait_through(base::poll_entry& entry) { poll_ = &entry; }

  // Starts a read in the background unless one is in flight or the input has ended; its bytes
  // wait in the buffer for the next taker. `owner` keeps the buffer alive until it completes.
  // Used to notice the client closing while nobody else reads. On plain TCP the read waits
  // first, holding no buffer, and can be stopped.
  void watch(std::shared_ptr<void> owner) {
    if (reading_ || error_) return;
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      trim_for_wait();
      reading_ = watching_ = true;
      const std::uint32_t turn = ++watch_turn_;
      // The idle poller's wait costs no system call; Asio's own peek tries the socket first.
      if (poll_ && !base::idle_poller::wait(stream_.get_executor(), stream_.native_handle(), *poll_,
                                            std::make_unique<poller_watch>(*this, owner, turn))) {
        return;
      }
      stream_.async_receive(
          asio::buffer(&peeked_, 1), asio::socket_base::message_peek,
          [this, owner = std::move(owner), turn](std::error_code ec, std::size_t) {
            watch_woke(turn, ec, std::move(owner));
          });
    } else {
      prepare_read(room_while_waiting);
      stream_.async_read_some(free_space(),
                              [this, owner = std::move(owner)](std::error_code ec, std::size_t n) {
                                complete_read(ec, n);
                              });
    }
  }

  // Ends a watch that is only waiting, so the input is free for the next reader at once and a
  // connection between requests holds no wait of it; a watch that has read stays as it is.
  void stop_watch() {
    if (!watching_) return;
    watching_ = false;
    reading_ = false;
    if (poll_) base::idle_poller::forget(*poll_);
    std::error_code ignored;
    tcp_of(stream_).cancel(ignored);
    if (read_done_) read_done_->cancel();
  }

  // Called with every error that ends the input, once.
  void on_end(std::function<void()> notify) { on_end_ = std::move(notify); }

  // Leaves the bytes held with at most `room_while_waiting` to spare, or no buffer at all.
  void trim_for_wait() {
    const std::size_t held = end_ - begin_;
    if (held == 0) {
      base::byte_vector().swap(buffer_);
      begin_ = end_ = 0;
      return;
    }
    if (buffer_.size() - held <= room_while_waiting) return;
    base::byte_vector tight(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                            buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
    buffer_.swap(tight);
    begin_ = 0;
    end_ = held;
  }

  // A large head leaves a large buffer behind; an idle connection should cost little.
  void release_spare_memory() {
    if (buffer_.size() <= 2 * read_chunk || end_ - begin_ > read_chunk || reading_) return;
    base::byte_vector smaller(read_chunk);
    std::memcpy(smaller.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buffer_.swap(smaller);
  }

 private:
  static constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

  // A watch as the idle poller holds it.
  class poller_watch final : public base::idle_waiter {
   public:
    poller_watch(client_input& input, std::shared_ptr<void> owner, std::uint32_t turn)
        : input_(input), owner_(std::move(owner)), turn_(turn) {}

   private:
    void resumed(std::unique_ptr<base::idle_waiter>) override {
      input_.watch_woke(turn_, {}, std::move(owner_));
    }
    // As Asio's peek ends when the socket is closed under it: later, with operation_aborted.
    void cancelled(std::unique_ptr<base::idle_waiter>) override {
      asio::post(input_.stream_.get_executor(),
                 [&input = input_, owner = std::move(owner_), turn = turn_]() mutable {
                   input.watch_woke(turn, asio::error::operation_aborted, std::move(owner));
                 });
    }
    client_input& input_;
    std::shared_ptr<void> owner_;
    std::uint32_t turn_;
  };

  // One read that does not wait. On plain TCP it tells the idle poller whether the socket was
  // left empty: a read that got less than it asked for, or nothing, took all there was.
  read_attempt read_noting_rest(asio::mutable_buffer into) {
    const read_attempt got = read_without_waiting(stream_, into);
    if (poll_) {
      poll_->settled = got.outcome == read_attempt::found_nothing ||
                       (got.outcome == read_attempt::got && got.bytes < into.size());
    }
    return got;
  }

  // Acts only for the watch of the current turn, since a stopped watch may still complete.
  void watch_woke(std::uint32_t turn, std::error_code ec, std::shared_ptr<void> owner) {
    if (!watching_ || turn != watch_turn_) return;
    watching_ = false;
    if (ec) {
      complete_read(ec, 0);
    } else if (read_after_wait() == attempt::wait_readable) {
      reading_ = false;
      watch(std::move(owner));
    }
  }

  // One read into `space`, in two steps: `receive_now` reads with a plain system call on plain
  // TCP, and only when the socket has nothing (would_block) does `receive_later` wait. An
  // asynchronous read would post its completion even when the bytes were there, which costs a
  // turn of the loop. Under TLS the stream's own read does it all in the second step.
  std::pair<std::error_code, std::size_t> receive_now(asio::mutable_buffer space) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      if (space.size() == 0) return {std::error_code{}, 0};
      const read_attempt got = read_noting_rest(space);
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

  // One read into `fill`'s buffer and, while the client sends nothing, waits for readability
  // and reads again.
  asio::awaitable<void> read_or_wait() {
    attempt next = read_now();
    while (next == attempt::wait_readable) {
      auto [ec] = co_await tcp_of(stream_).async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
      if (ec) {
        complete_read(ec, 0);
        co_return;
      }
      next = read_after_wait();
    }
    if (next == attempt::read_later) {
      prepare_read(read_chunk);
      auto got = co_await receive_later(free_space());
      complete_read(got.first, got.second);
    }
  }

  // One read that does not wait, into the buffer. `wait_readable` when it found nothing: the
  // buffer is then trimmed and the input stays marked as reading until the wait ends;
  // `read_later` when TLS must first write, which an ordinary read waits for.
  attempt read_now() {
    // Bytes trickling in land in the room the buffer kept, so a client that sends a large
    // head slowly does not cost a copy of all of it per wake; a buffer without room grows.
    prepare_read(buffer_.size() > end_ - begin_ ? 1 : read_chunk);
    const read_attempt got = read_noting_rest(free_space());
    if (got.outcome == read_attempt::found_nothing) {
      trim_for_wait();
      return attempt::wait_readable;
    }
    if (got.outcome == read_attempt::must_write) return attempt::read_later;
    complete_read(got.error, got.bytes);
    return attempt::done;
  }

  // The read after a wait, through scratch memory; the bytes it got are appended.
  attempt read_after_wait() {
    base::spare_buffer scratch(read_after_wait_size);
    const read_attempt got = read_noting_rest(asio::buffer(scratch.data(), scratch.size()));
    if (got.outcome == read_attempt::found_nothing) return attempt::wait_readable;
    if (got.outcome == read_attempt::must_write) return attempt::read_later;
    append(std::string_view(scratch.data(), got.bytes));
    complete_read(got.error, 0);
    return attempt::done;
  }

  // Grows the buffer by what is needed and `room_while_waiting`, not by doubling, so that a
  // client trickling a large head never holds much more than it sent.
  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (buffer_.size() - end_ < bytes.size() && begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < bytes.size())
      buffer_.resize(end_ + bytes.size() + room_while_waiting);
    std::memcpy(buffer_.data() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
  }

  // Makes at least `room` free after the bytes held and marks the input as reading.
  void prepare_read(std::size_t room) {
    reading_ = true;
    if (begin_ == end_) begin_ = end_ = 0;
    if (begin_ > 0 && buffer_.size() - end_ < room) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < room) buffer_.resize(std::max(buffer_.size() * 2, end_ + room));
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
    if (read_done_) read_done_->cancel();
  }

  Stream& stream_;
  base::byte_vector buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool reading_ = false;
  // A watch waits for readability; its handler acts only for the watch of the same turn, since
  // a stopped watch's cancelled wait completes later.
  bool watching_ = false;
  std::uint32_t watch_turn_ = 0;
  char peeked_ = 0;
  base::poll_entry* poll_ = nullptr;
  std::error_code error_;
  // Made when a taker first joins a read in flight; most connections never need it.
  std::unique_ptr<asio::steady_timer> read_done_;
  std::function<void()> on_end_;
};

}  // namespace rp::server
