// clang-format off
// clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. fuzz/socks5_fuzz.cpp proxy/socks5.cpp -o socks5_fuzz
// clang-format on
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/socks5.h"

namespace {

using rp::proxy::socks5_state;

void require(bool condition) {
  if (!condition) std::abort();
}

// A complete reply is complete at exactly its own length and partial at every shorter prefix;
// a partial input stays partial at every prefix.
void check_connect_reply(std::string_view in) {
  rp::proxy::socks5_endpoint bound;
  rp::proxy::socks5_reply whole = rp::proxy::parse_socks5_connect_reply(in, bound);
  if (whole.state == socks5_state::failed) {
    require(!whole.error.empty());
    return;
  }
  std::size_t end = whole.state == socks5_state::complete ? whole.consumed : in.size();
  require(end <= in.size());
  for (std::size_t cut = 0; cut < end; ++cut) {
    rp::proxy::socks5_endpoint ignored;
    require(rp::proxy::parse_socks5_connect_reply(in.substr(0, cut), ignored).state ==
            socks5_state::partial);
  }
  if (whole.state != socks5_state::complete) return;
  rp::proxy::socks5_endpoint again;
  rp::proxy::socks5_reply exact = rp::proxy::parse_socks5_connect_reply(in.substr(0, end), again);
  require(exact.state == socks5_state::complete && exact.consumed == end);
  require(again.host == bound.host && again.port == bound.port);
}

struct outcome {
  socks5_state state = socks5_state::partial;
  std::string sent;
  std::size_t left = 0;
};

// Runs a handshake against `server`, delivered `piece` bytes at a time.
outcome handshake(std::string_view server, std::size_t piece, bool with_password) {
  rp::proxy::socks5_handshake h("upstream.example", 8080, with_password ? "user" : "",
                                with_password ? "secret" : "");
  rp::proxy::socks5_step step = h.start();
  outcome out{step.state, step.send, 0};
  std::string buffer;
  std::size_t fed = 0;
  while (step.state == socks5_state::partial && fed < server.size()) {
    buffer += server.substr(fed, piece);
    fed += piece;
    step = h.read(buffer);
    require(step.consumed <= buffer.size());
    require(step.state != socks5_state::failed || !step.error.empty());
    buffer.erase(0, step.consumed);
    out.sent += step.send;
  }
  out.state = step.state;
  out.left = buffer.size() + (fed < server.size() ? server.size() - fed : 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  bool with_password = (data[0] & 0x80) != 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  check_connect_reply(in);
  rp::proxy::socks5_method chosen{};
  rp::proxy::parse_socks5_method_reply(in, with_password, chosen);
  rp::proxy::parse_socks5_password_reply(in);

  // Delivery in pieces must not change what the client sends or how the handshake ends.
  outcome whole = handshake(in, in.size() + 1, with_password);
  outcome split = handshake(in, piece, with_password);
  require(whole.state == split.state);
  require(whole.sent == split.sent);
  require(whole.state != socks5_state::complete || whole.left == split.left);
  return 0;
}
