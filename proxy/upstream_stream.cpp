#include "proxy/upstream_stream.h"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace rp::proxy {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<http::io_result> upstream_stream::read_some(std::span<char> into) {
  auto buffer = asio::buffer(into.data(), into.size());
  if (tls_) {
    auto [ec, n] = co_await tls_->async_read_some(buffer, use_tuple);
    co_return http::io_result{n, ec};
  }
  auto [ec, n] = co_await socket_.async_read_some(buffer, use_tuple);
  co_return http::io_result{n, ec};
}

asio::awaitable<std::error_code> upstream_stream::write(std::string_view first,
                                                        std::string_view second,
                                                        std::string_view third) {
  std::array<asio::const_buffer, 3> buffers{asio::buffer(first.data(), first.size()),
                                            asio::buffer(second.data(), second.size()),
                                            asio::buffer(third.data(), third.size())};
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, buffers, use_tuple);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
  co_return ec;
}

void upstream_stream::close() {
  std::error_code ignored;
  socket().close(ignored);
}

bool upstream_stream::is_open() const {
  return tls_ ? tls_->next_layer().is_open() : socket_.is_open();
}

}  // namespace rp::proxy
