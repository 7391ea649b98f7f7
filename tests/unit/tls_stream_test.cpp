#include "server/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace rp::server {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using client_stream = asio::ssl::stream<tcp::socket>;

// A server context with a throw-away P-256 key and a self-signed certificate for it.
std::unique_ptr<asio::ssl::context> make_server_context() {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(context->native_handle(), cert);
  SSL_CTX_use_PrivateKey(context->native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return context;
}

// Both ends of a loopback TLS connection: ours as the server, Asio's stream as the client,
// with the handshake done. Tests spawn the two sides' work and run the loop until it is done.
class TlsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    tcp::socket raw_client(io_);
    raw_client.connect(acceptor.local_endpoint());
    server_ = std::make_unique<tls_stream>(acceptor.accept(), server_context_->native_handle());
    client_ = std::make_unique<client_stream>(std::move(raw_client), client_context_);
    std::error_code server_done, client_done;
    spawn([&]() -> asio::awaitable<void> {
      std::tie(server_done) = co_await server_->async_handshake(use_tuple);
    });
    spawn([&]() -> asio::awaitable<void> {
      std::tie(client_done) = co_await client_->async_handshake(client_stream::client, use_tuple);
    });
    run();
    ASSERT_FALSE(server_done) << server_done.message();
    ASSERT_FALSE(client_done) << client_done.message();
  }

  template <class Coroutine>
  void spawn(Coroutine coroutine) {
    asio::co_spawn(io_, std::move(coroutine), [this](std::exception_ptr e) {
      if (e && !escaped_) escaped_ = e;
    });
  }

  void run() {
    io_.run();
    io_.restart();
    if (escaped_) std::rethrow_exception(std::exchange(escaped_, nullptr));
  }

  asio::awaitable<std::tuple<std::error_code, std::string>> server_read_some() {
    std::string into(64, '\0');
    auto [ec, n] = co_await server_->async_read_some(asio::buffer(into), use_tuple);
    into.resize(n);
    co_return std::tuple{ec, into};
  }

  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> server_context_ = make_server_context();
  asio::ssl::context client_context_{asio::ssl::context::tls_client};
  std::unique_ptr<tls_stream> server_;
  std::unique_ptr<client_stream> client_;
  std::exception_ptr escaped_;
};

TEST_F(TlsStream, IdleReadAsksForReadabilityThenGetsTheBytes) {
  char byte;
  std::size_t n = 0;
  EXPECT_EQ(server_->read_now(asio::buffer(&byte, 1), n).next, tls_stream::want::read);
  std::error_code ec;
  std::string got;
  spawn([&]() -> asio::awaitable<void> { std::tie(ec, got) = co_await server_read_some(); });
  spawn([&]() -> asio::awaitable<void> {
    co_await asio::async_write(*client_, asio::buffer("ping", 4), asio::use_awaitable);
  });
  run();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "ping");
}

// Far more than the socket buffers hold, so the writer waits for writability with a record
// half sent, and the reader meets records that span its reads.
TEST_F(TlsStream, LargeTransfersArriveWholeBothWays) {
  std::string sent(8 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::string to_client(sent.size(), '\0');
  std::string to_server(sent.size(), '\0');
  spawn([&]() -> asio::awaitable<void> {
    co_await asio::async_write(*server_, asio::buffer(sent), asio::use_awaitable);
  });
  spawn([&]() -> asio::awaitable<void> {
    co_await asio::async_read(*client_, asio::buffer(to_client), asio::use_awaitable);
  });
  spawn([&]() -> asio::awaitable<void> {
    co_await asio::async_write(*client_, asio::buffer(sent), asio::use_awaitable);
  });
  spawn([&]() -> asio::awaitable<void> {
    co_await asio::async_read(*server_, asio::buffer(to_server), asio::use_awaitable);
  });
  run();
  EXPECT_TRUE(to_client == sent);
  EXPECT_TRUE(to_server == sent);
}

TEST_F(TlsStream, CloseNotifyIsEndOfStream) {
  std::error_code read_ec;
  spawn([&]() -> asio::awaitable<void> {
    std::tie(read_ec, std::ignore) = co_await server_read_some();
    // The client's shutdown waits for an answer that this end never gives.
    server_->next_layer().close();
  });
  spawn([&]() -> asio::awaitable<void> { co_await client_->async_shutdown(use_tuple); });
  run();
  EXPECT_EQ(read_ec, asio::error::eof) << read_ec.message();
}

TEST_F(TlsStream, TransportEndWithoutCloseNotifyIsTruncation) {
  // A half close: closing outright with the session tickets unread would send a reset.
  client_->next_layer().shutdown(tcp::socket::shutdown_send);
  std::error_code read_ec;
  spawn([&]() -> asio::awaitable<void> {
    std::tie(read_ec, std::ignore) = co_await server_read_some();
  });
  run();
  EXPECT_EQ(read_ec, asio::ssl::error::stream_truncated) << read_ec.message();
}

// A reader that waits for readiness only once the socket is empty must learn whether the
// library's last read of it took everything: a short read does, a burst larger than the library
// asks for at once does not until it has all been read.
TEST_F(TlsStream, NotesWhetherItsReadsEmptiedTheSocket) {
  bool drained = false;
  server_->note_socket_reads(drained);
  const int fd = server_->next_layer().native_handle();
  // Waits until the socket holds at least `bytes`; bounded, in case they never come.
  auto wait_for_bytes = [fd](int bytes) {
    int held = 0;
    for (int i = 0; i < 200; ++i) {
      ::ioctl(fd, FIONREAD, &held);
      if (held >= bytes) break;
      ::usleep(10'000);
    }
    return held >= bytes;
  };
  char into[64];
  std::size_t n = 0;

  asio::write(*client_, asio::buffer("ping", 4));
  ASSERT_TRUE(wait_for_bytes(1));
  ASSERT_EQ(server_->read_now(asio::buffer(into), n).next, tls_stream::want::nothing);
  EXPECT_EQ(n, 4u);
  EXPECT_TRUE(drained);
  EXPECT_FALSE(server_->holds_input());

  const std::string burst(40 * 1024, 'b');
  asio::write(*client_, asio::buffer(burst));
  ASSERT_TRUE(wait_for_bytes(static_cast<int>(burst.size())));
  ASSERT_EQ(server_->read_now(asio::buffer(into), n).next, tls_stream::want::nothing);
  EXPECT_FALSE(drained);
  std::size_t total = n;
  while (server_->read_now(asio::buffer(into), n).next == tls_stream::want::nothing)
    total += n;
  EXPECT_EQ(total, burst.size());
  EXPECT_TRUE(drained);
}

// OpenSSL knows only the descriptor number, which the next socket is given once it is closed.
TEST_F(TlsStream, ClosedSocketFailsPendingAndLaterOperations) {
  const int descriptor = server_->next_layer().native_handle();
  std::error_code pending_ec;
  spawn([&]() -> asio::awaitable<void> {
    std::tie(pending_ec, std::ignore) = co_await server_read_some();
  });
  asio::post(io_, [this] { server_->next_layer().close(); });
  run();
  EXPECT_EQ(pending_ec, asio::error::operation_aborted);

  // Another socket now has the number, as the next accepted connection may.
  tcp::acceptor other(io_, {asio::ip::address_v4::loopback(), 0});
  ASSERT_EQ(::dup2(other.native_handle(), descriptor), descriptor);
  std::error_code later_ec, write_ec;
  spawn([&]() -> asio::awaitable<void> {
    std::tie(later_ec, std::ignore) = co_await server_read_some();
    std::tie(write_ec, std::ignore) =
        co_await server_->async_write_some(asio::buffer("x", 1), use_tuple);
  });
  run();
  EXPECT_EQ(later_ec, asio::error::bad_descriptor);
  EXPECT_EQ(write_ec, asio::error::bad_descriptor);
  ::close(descriptor);
}

}  // namespace
}  // namespace rp::server
