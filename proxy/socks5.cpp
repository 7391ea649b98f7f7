/*
 * Builds the client's SOCKS5 messages and reads the proxy's replies, without touching a socket
 * itself. The free functions each handle a single message, and socks5_handshake strings them
 * together: start() checks the inputs and returns the greeting, then read() takes the unconsumed
 * bytes and returns what to send next. A phase field decides which reply is expected, so start()
 * has to come before read(). A reply is consumed whole or not at all.
 */
#include "proxy/socks5.h"

#include <arpa/inet.h>

#include <utility>

namespace rp::proxy {
namespace {

constexpr std::uint8_t socks_version = 0x05;
constexpr std::uint8_t password_version = 0x01;  // RFC 1929 sub-negotiation
constexpr std::uint8_t command_connect = 0x01;
constexpr std::uint8_t no_acceptable_methods = 0xff;

enum address_type : std::uint8_t { ipv4 = 0x01, name = 0x03, ipv6 = 0x04 };

// Plain char may be signed: without the cast a byte such as 0xff would turn negative, and length
// bytes above 127 would be misread.
std::uint8_t byte_at(std::string_view in, std::size_t i) {
  return static_cast<std::uint8_t>(in[i]);
}

// Nothing is consumed, so the next call must bring the same bytes again with more behind them.
socks5_reply partial() {
  return {socks5_state::partial, 0, {}};
}
socks5_reply failed(std::string error) {
  return {socks5_state::failed, 0, std::move(error)};
}
socks5_reply complete(std::size_t consumed) {
  return {socks5_state::complete, consumed, {}};
}

std::string unexpected_version(std::uint8_t version) {
  return "unexpected protocol version " + std::to_string(version);
}

// High byte first, as SOCKS5 wants: port 8080 is 0x1F90 and goes out as 0x1F, 0x90.
void append_port(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

// Length of the bound address field including its length byte for names, or 0 for an
// unknown type; `in` holds at least the type byte and, for names, its length byte.
std::size_t address_field_size(std::uint8_t type, std::string_view in, std::size_t at) {
  switch (type) {
    case ipv4:
      return 4;
    case ipv6:
      return 16;
    case name:
      // The length byte makes even an empty name 1 long, so 0 remains free to mean an unknown
      // type.
      return 1 + byte_at(in, at);
    default:
      return 0;
  }
}

socks5_endpoint read_endpoint(std::uint8_t type, std::string_view field, std::string_view port) {
  socks5_endpoint out;
  if (type == name) {
    out.host = field.substr(1);
  } else {
    char text[INET6_ADDRSTRLEN];
    // inet_ntop reads 4 or 16 bytes without knowing the field's length, so the caller must have
    // checked that all of them are there. The buffer fits the longer IPv6 text.
    inet_ntop(type == ipv4 ? AF_INET : AF_INET6, field.data(), text, sizeof text);
    out.host = text;
  }
  out.port = static_cast<std::uint16_t>(byte_at(port, 0) << 8 | byte_at(port, 1));
  return out;
}

}  // namespace

std::string socks5_greeting(bool offer_password) {
  // The second byte counts the methods that follow: 05 01 00 without a password, 05 02 00 02 with
  // one.
  std::string out{static_cast<char>(socks_version), static_cast<char>(offer_password ? 2 : 1),
                  static_cast<char>(socks5_method::no_auth)};
  if (offer_password) out.push_back(static_cast<char>(socks5_method::password));
  return out;
}

socks5_reply parse_socks5_method_reply(std::string_view in, bool password_offered,
                                       socks5_method& chosen) {
  if (in.size() < 2) return partial();
  if (byte_at(in, 0) != socks_version) return failed(unexpected_version(byte_at(in, 0)));
  std::uint8_t method = byte_at(in, 1);
  if (method == no_acceptable_methods) return failed("no acceptable authentication methods");
  bool offered = method == static_cast<std::uint8_t>(socks5_method::no_auth) ||
                 (password_offered && method == static_cast<std::uint8_t>(socks5_method::password));
  if (!offered) return failed("unsupported authentication method " + std::to_string(method));
  chosen = static_cast<socks5_method>(method);
  return complete(2);
}

// Each length must fit its single byte, hence the 255 limits. User "bob" with password "pw" gives
// 01 03 bob 02 pw, 8 bytes; an empty password is sent as length 0.
socks5_message socks5_password_request(std::string_view user, std::string_view password) {
  if (user.empty()) return {{}, "empty user name"};
  if (user.size() > 255) return {{}, "user name too long"};
  if (password.size() > 255) return {{}, "password too long"};
  std::string out{static_cast<char>(password_version), static_cast<char>(user.size())};
  out += user;
  out.push_back(static_cast<char>(password.size()));
  out += password;
  return {std::move(out), {}};
}

socks5_reply parse_socks5_password_reply(std::string_view in) {
  if (in.size() < 2) return partial();
  if (byte_at(in, 0) != password_version) {
    return failed("unexpected user name/password version " + std::to_string(byte_at(in, 0)));
  }
  if (byte_at(in, 1) != 0) return failed("user name/password authentication failed");
  return complete(2);
}

// Literals are tried before names, so the length checks apply to names only. The result is 10
// bytes for IPv4, 22 for IPv6, and 7 plus the name's length otherwise: "localhost" takes 16.
socks5_message socks5_connect_request(std::string_view host, std::uint16_t port) {
  std::string out{static_cast<char>(socks_version), static_cast<char>(command_connect), 0};
  std::string z(host);
  unsigned char address[16];
  if (inet_pton(AF_INET, z.c_str(), address) == 1) {
    out.push_back(static_cast<char>(ipv4));
    out.append(reinterpret_cast<const char*>(address), 4);
  } else if (inet_pton(AF_INET6, z.c_str(), address) == 1) {
    out.push_back(static_cast<char>(ipv6));
    out.append(reinterpret_cast<const char*>(address), 16);
  } else {
    if (host.empty()) return {{}, "empty host name"};
    if (host.size() > 255) return {{}, "host name too long"};
    out.push_back(static_cast<char>(name));
    out.push_back(static_cast<char>(host.size()));
    out += host;
  }
  append_port(out, port);
  return {std::move(out), {}};
}

socks5_reply parse_socks5_connect_reply(std::string_view in, socks5_endpoint& bound) {
  // Checked byte by byte, so a refusal is reported even when the proxy sends no more than its
  // first two bytes.
  if (in.empty()) return partial();
  if (byte_at(in, 0) != socks_version) return failed(unexpected_version(byte_at(in, 0)));
  if (in.size() < 2) return partial();
  if (byte_at(in, 1) != 0) return failed(socks5_reply_text(byte_at(in, 1)));
  // Version, reply code, reserved byte, address type, and a name's length byte.
  if (in.size() < 5) return partial();
  std::uint8_t type = byte_at(in, 3);
  std::size_t field = address_field_size(type, in, 4);
  if (field == 0) return failed("unknown address type " + std::to_string(type));
  // Four leading bytes, the address, two port bytes: 10 for IPv4, 22 for IPv6, 18 for an 11-byte
  // name. The shortest, with an empty name, is 7, so waiting for 5 bytes above never asks for more
  // than a reply has.
  std::size_t total = 4 + field + 2;
  if (in.size() < total) return partial();
  bound = read_endpoint(type, in.substr(4, field), in.substr(4 + field, 2));
  return complete(total);
}

std::string socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "succeeded";
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown code " + std::to_string(code);
  }
}

socks5_handshake::socks5_handshake(std::string host, std::uint16_t port, std::string user,
                                   std::string password)
    : host_(std::move(host)), port_(port), user_(std::move(user)), password_(std::move(password)) {}

// Both requests are built before anything is sent, so bad input fails here rather than halfway
// through the exchange. The password request is only tested and then dropped; on_method() builds
// it again and relies on this check when it ignores the error.
socks5_step socks5_handshake::start() {
  if (phase_ != phase::greeting) return {socks5_state::failed, 0, {}, "handshake already started"};
  socks5_message connect = socks5_connect_request(host_, port_);
  if (!connect.error.empty()) return {socks5_state::failed, 0, {}, connect.error};
  if (!user_.empty()) {
    socks5_message password = socks5_password_request(user_, password_);
    if (!password.error.empty()) return {socks5_state::failed, 0, {}, password.error};
  }
  connect_request_ = std::move(connect.bytes);
  phase_ = phase::method;
  return {socks5_state::partial, 0, socks5_greeting(!user_.empty()), {}};
}

socks5_step socks5_handshake::read(std::string_view in) {
  socks5_step total;
  // One input may hold several replies, so this goes on while a turn is partial but consumed
  // something. With 05 00 followed by a 10-byte CONNECT reply, the first turn takes 2 and queues
  // the CONNECT request, the second takes 10, and the result is complete with 12 consumed. Bytes
  // to send add up across turns.
  for (;;) {
    socks5_step step = advance(in.substr(total.consumed));
    total.state = step.state;
    total.consumed += step.consumed;
    total.send += step.send;
    total.error = std::move(step.error);
    if (step.state == socks5_state::failed) phase_ = phase::done;
    if (step.state != socks5_state::partial || step.consumed == 0) return total;
  }
}

socks5_step socks5_handshake::advance(std::string_view in) {
  switch (phase_) {
    case phase::method:
      return on_method(in);
    case phase::password:
      return on_password(in);
    case phase::connect:
      return on_connect(in);
    case phase::greeting:
    case phase::done:
      break;
  }
  // Reached when read() comes before start(), or after the handshake has completed or failed in an
  // earlier read().
  return {socks5_state::failed, 0, {}, "no reply expected"};
}

socks5_step socks5_handshake::on_method(std::string_view in) {
  socks5_method chosen = socks5_method::no_auth;
  socks5_reply reply = parse_socks5_method_reply(in, !user_.empty(), chosen);
  if (reply.state != socks5_state::complete) return {reply.state, 0, {}, reply.error};
  if (chosen == socks5_method::password) {
    phase_ = phase::password;
    return {
        socks5_state::partial, reply.consumed, socks5_password_request(user_, password_).bytes, {}};
  }
  phase_ = phase::connect;
  return {socks5_state::partial, reply.consumed, connect_request_, {}};
}

socks5_step socks5_handshake::on_password(std::string_view in) {
  socks5_reply reply = parse_socks5_password_reply(in);
  if (reply.state != socks5_state::complete) return {reply.state, 0, {}, reply.error};
  phase_ = phase::connect;
  return {socks5_state::partial, reply.consumed, connect_request_, {}};
}

socks5_step socks5_handshake::on_connect(std::string_view in) {
  socks5_endpoint bound;
  socks5_reply reply = parse_socks5_connect_reply(in, bound);
  if (reply.state == socks5_state::complete) phase_ = phase::done;
  return {reply.state, reply.consumed, {}, reply.error};
}

}  // namespace rp::proxy
