#include "server/tls_stream.h"

#include <openssl/err.h>

#include <cerrno>
#include <new>

#include <asio/ssl/error.hpp>

namespace rp::server {
namespace {

// An error OpenSSL queued, as Asio's TLS stream reports it, so texts and the tests for a simple
// end of stream are the same as there. A transport that ended without close_notify is a
// truncated stream.
std::error_code library_error(unsigned long code) {
  if (code == 0) return asio::ssl::error::stream_truncated;
  if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
      ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return asio::ssl::error::stream_truncated;
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

// Reads through the socket's BIO report whether they emptied the socket.
long note_read(BIO* bio, int operation, const char*, std::size_t asked, int, long, int result,
               std::size_t* got) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN)) {
    bool& drained = *reinterpret_cast<bool*>(BIO_get_callback_arg(bio));
    drained = result <= 0 || *got < asked;
  }
  return result;
}

}  // namespace

tls_stream::tls_stream(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) throw std::bad_alloc();
  // OpenSSL reads and writes the descriptor directly and must never block the loop.
  socket_.native_non_blocking(true);
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  // Several records per receive call, as a buffered transport would give them.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_accept_state(ssl_.get());
}

void tls_stream::note_socket_reads(bool& socket_drained) {
  BIO* socket_bio = SSL_get_rbio(ssl_.get());
  BIO_set_callback_arg(socket_bio, reinterpret_cast<char*>(&socket_drained));
  BIO_set_callback_ex(socket_bio, note_read);
}

tls_stream::step tls_stream::handshake_now() {
  if (!socket_.is_open()) return {want::nothing, asio::error::bad_descriptor};
  errno = 0;
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) return {};
  return finish_call(result);
}

tls_stream::step tls_stream::read_now(asio::mutable_buffer into, std::size_t& bytes) {
  bytes = 0;
  if (!socket_.is_open()) return {want::nothing, asio::error::bad_descriptor};
  if (into.size() == 0) return {};
  errno = 0;
  ERR_clear_error();
  const int result = SSL_read_ex(ssl_.get(), into.data(), into.size(), &bytes);
  if (result == 1) return {};
  return finish_call(result);
}

tls_stream::step tls_stream::write_now(asio::const_buffer from, std::size_t& bytes) {
  bytes = 0;
  if (!socket_.is_open()) return {want::nothing, asio::error::bad_descriptor};
  if (from.size() == 0) return {};
  errno = 0;
  ERR_clear_error();
  const int result = SSL_write_ex(ssl_.get(), from.data(), from.size(), &bytes);
  if (result == 1) return {};
  return finish_call(result);
}

// Called right after a failed call, while errno and the error queue still describe it.
tls_stream::step tls_stream::finish_call(int result) {
  const int transport_errno = errno;
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return {want::read, {}};
    case SSL_ERROR_WANT_WRITE:
      return {want::write, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {want::nothing, asio::error::eof};
    case SSL_ERROR_SYSCALL:
      if (transport_errno != 0)
        return {want::nothing, {transport_errno, asio::error::get_system_category()}};
      return {want::nothing, library_error(ERR_get_error())};
    case SSL_ERROR_SSL:
      return {want::nothing, library_error(ERR_get_error())};
    default:
      return {want::nothing, asio::ssl::error::unexpected_result};
  }
}

}  // namespace rp::server
