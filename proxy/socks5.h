#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The client side of a SOCKS5 CONNECT (RFC 1928) with user name and password authentication
// (RFC 1929), on byte strings only. Failure texts are the part after
// "socks connect tcp <proxy>-><upstream>: ", which the caller puts in front.
namespace rp::proxy {

// Authentication methods of RFC 1928 section 3 that this client offers.
enum class socks5_method : std::uint8_t { no_auth = 0x00, password = 0x02 };

enum class socks5_state { complete, partial, failed };

// Outcome of reading one reply from the proxy.
struct socks5_reply {
  socks5_state state = socks5_state::partial;
  std::size_t consumed = 0;  // bytes of the reply, when complete
  std::string error;         // when failed
};

// Bytes to send, or, when `error` is not empty, why they cannot be made.
struct socks5_message {
  std::string bytes;
  std::string error;
};

// The proxy's bound address from a CONNECT reply: dotted IPv4, IPv6 text or a name.
struct socks5_endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Version 5 and the methods offered: no authentication, then user name and password when
// `offer_password`.
std::string socks5_greeting(bool offer_password);

// The proxy's choice of method (2 bytes). A method not offered, 0xFF included, fails.
socks5_reply parse_socks5_method_reply(std::string_view in, bool password_offered,
                                       socks5_method& chosen);

// RFC 1929 request. The user name must be 1 to 255 bytes, the password at most 255.
socks5_message socks5_password_request(std::string_view user, std::string_view password);

// RFC 1929 reply (2 bytes): status 0 is success.
socks5_reply parse_socks5_password_reply(std::string_view in);

// CONNECT to `host`: an IPv4 literal as address type 1, an IPv6 literal (no brackets) as 4,
// anything else as a name of 1 to 255 bytes (type 3).
socks5_message socks5_connect_request(std::string_view host, std::uint16_t port);

// CONNECT reply: version, reply code, reserved byte, bound address of type 1, 3 or 4, port.
// Partial until the whole variable-length reply is in; fails as soon as the version or the
// reply code says so. Bytes after `consumed` belong to the upstream connection.
socks5_reply parse_socks5_connect_reply(std::string_view in, socks5_endpoint& bound);

// Text for a CONNECT reply code other than 0 ("connection refused", "unknown code 9").
std::string socks5_reply_text(std::uint8_t code);

// One turn of a handshake: write `send`; then, while partial, read more and call again with
// every byte not yet consumed.
struct socks5_step {
  socks5_state state = socks5_state::partial;
  std::size_t consumed = 0;  // bytes of the input this turn used
  std::string send;
  std::string error;  // when failed
};

// Runs greeting, authentication and CONNECT in order. Complete means the tunnel stands; bytes
// after the consumed ones are the upstream's.
class socks5_handshake {
 public:
  // Offers user name and password authentication when `user` is not empty.
  socks5_handshake(std::string host, std::uint16_t port, std::string user = {},
                   std::string password = {});

  // The greeting to write first, or a failure when the requests cannot be made.
  socks5_step start();
  // The proxy's bytes received so far and not yet consumed.
  socks5_step read(std::string_view in);

 private:
  enum class phase { greeting, method, password, connect, done };

  socks5_step advance(std::string_view in);
  socks5_step on_method(std::string_view in);
  socks5_step on_password(std::string_view in);
  socks5_step on_connect(std::string_view in);

  phase phase_ = phase::greeting;
  std::string host_;
  std::uint16_t port_;
  std::string user_;
  std::string password_;
  std::string connect_request_;
};

}  // namespace rp::proxy
