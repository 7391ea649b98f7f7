#include "proxy/socks5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace rp::proxy {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

TEST(Socks5, Greeting) {
  EXPECT_EQ(socks5_greeting(false), bytes({5, 1, 0}));
  EXPECT_EQ(socks5_greeting(true), bytes({5, 2, 0, 2}));
}

TEST(Socks5, ParsesMethodReply) {
  struct {
    const char* name;
    std::string in;
    bool password_offered;
    socks5_state state;
    socks5_method method;
    const char* error;
  } const cases[] = {
      {"no auth", bytes({5, 0}), false, socks5_state::complete, socks5_method::no_auth, ""},
      {"password", bytes({5, 2}), true, socks5_state::complete, socks5_method::password, ""},
      {"password not offered",
       bytes({5, 2}),
       false,
       socks5_state::failed,
       {},
       "unsupported authentication method 2"},
      {"GSSAPI",
       bytes({5, 1}),
       true,
       socks5_state::failed,
       {},
       "unsupported authentication method 1"},
      {"none acceptable",
       bytes({5, 0xff}),
       true,
       socks5_state::failed,
       {},
       "no acceptable authentication methods"},
      {"SOCKS4 server",
       bytes({4, 0}),
       false,
       socks5_state::failed,
       {},
       "unexpected protocol version 4"},
      {"empty", "", false, socks5_state::partial, {}, ""},
      {"one byte", bytes({5}), false, socks5_state::partial, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    socks5_method chosen = socks5_method::no_auth;
    socks5_reply reply = parse_socks5_method_reply(c.in, c.password_offered, chosen);
    EXPECT_EQ(reply.state, c.state);
    EXPECT_EQ(reply.error, c.error);
    if (c.state != socks5_state::complete) continue;
    EXPECT_EQ(reply.consumed, 2u);
    EXPECT_EQ(chosen, c.method);
  }
}

TEST(Socks5, BuildsPasswordRequest) {
  EXPECT_EQ(socks5_password_request("user", "secret").bytes,
            bytes({1, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'}));
  EXPECT_EQ(socks5_password_request("u", "").bytes, bytes({1, 1, 'u', 0}));

  std::string longest(255, 'x');
  socks5_message at_limit = socks5_password_request(longest, longest);
  EXPECT_EQ(at_limit.error, "");
  ASSERT_EQ(at_limit.bytes.size(), 1 + 1 + 255 + 1 + 255u);
  EXPECT_EQ(at_limit.bytes[1], '\xff');
  EXPECT_EQ(at_limit.bytes[257], '\xff');

  EXPECT_EQ(socks5_password_request(longest + "x", "p").error, "user name too long");
  EXPECT_EQ(socks5_password_request("u", longest + "x").error, "password too long");
  EXPECT_EQ(socks5_password_request("", "p").error, "empty user name");
}

TEST(Socks5, ParsesPasswordReply) {
  EXPECT_EQ(parse_socks5_password_reply(bytes({1})).state, socks5_state::partial);
  socks5_reply ok = parse_socks5_password_reply(bytes({1, 0, 5}));
  EXPECT_EQ(ok.state, socks5_state::complete);
  EXPECT_EQ(ok.consumed, 2u);
  EXPECT_EQ(parse_socks5_password_reply(bytes({1, 1})).error,
            "user name/password authentication failed");
  EXPECT_EQ(parse_socks5_password_reply(bytes({5, 0})).error,
            "unexpected user name/password version 5");
}

TEST(Socks5, BuildsConnectRequest) {
  struct {
    const char* host;
    std::uint16_t port;
    std::string expected;
  } const cases[] = {
      {"10.1.2.3", 8080, bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1f, 0x90})},
      {"2001:db8::1", 443,
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb})},
      {"a.io", 80, bytes({5, 1, 0, 3, 4, 'a', '.', 'i', 'o', 0, 80})},
      {"10.1.2", 1, bytes({5, 1, 0, 3, 6, '1', '0', '.', '1', '.', '2', 0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    socks5_message m = socks5_connect_request(c.host, c.port);
    EXPECT_EQ(m.error, "");
    EXPECT_EQ(m.bytes, c.expected);
  }

  std::string longest(255, 'n');
  socks5_message at_limit = socks5_connect_request(longest, 80);
  ASSERT_EQ(at_limit.bytes.size(), 4 + 1 + 255 + 2u);
  EXPECT_EQ(at_limit.bytes[4], '\xff');
  EXPECT_EQ(socks5_connect_request(longest + "n", 80).error, "host name too long");
  EXPECT_EQ(socks5_connect_request("", 80).error, "empty host name");
}

TEST(Socks5, ParsesConnectReplySplitAtEveryOffset) {
  struct {
    const char* name;
    std::string reply;
    const char* host;
    std::uint16_t port;
  } const cases[] = {
      {"IPv4", bytes({5, 0, 0, 1, 192, 0, 2, 7, 0x04, 0x38}), "192.0.2.7", 1080},
      {"IPv6", bytes({5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 80}),
       "2001:db8::9", 80},
      {"name", bytes({5, 0, 0, 3, 3, 'p', '.', 'x', 0xff, 0xff}), "p.x", 65535},
      {"empty name", bytes({5, 0, 0, 3, 0, 0, 1}), "", 1},
      {"reserved byte ignored", bytes({5, 0, 7, 1, 0, 0, 0, 0, 0, 0}), "0.0.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t cut = 0; cut < c.reply.size(); ++cut) {
      socks5_endpoint bound;
      EXPECT_EQ(parse_socks5_connect_reply(c.reply.substr(0, cut), bound).state,
                socks5_state::partial)
          << "cut " << cut;
    }
    socks5_endpoint bound;
    socks5_reply reply = parse_socks5_connect_reply(c.reply + "HTTP/1.1", bound);
    EXPECT_EQ(reply.state, socks5_state::complete);
    EXPECT_EQ(reply.consumed, c.reply.size());
    EXPECT_EQ(bound.host, c.host);
    EXPECT_EQ(bound.port, c.port);
  }
}

TEST(Socks5, ConnectReplyFailures) {
  struct {
    int code;
    const char* text;
  } const codes[] = {
      {1, "general SOCKS server failure"},
      {2, "connection not allowed by ruleset"},
      {3, "network unreachable"},
      {4, "host unreachable"},
      {5, "connection refused"},
      {6, "TTL expired"},
      {7, "command not supported"},
      {8, "address type not supported"},
      {9, "unknown code 9"},
      {255, "unknown code 255"},
  };
  for (const auto& c : codes) {
    SCOPED_TRACE(c.text);
    socks5_endpoint bound;
    // The code alone decides; the rest of the reply need not have arrived.
    socks5_reply reply = parse_socks5_connect_reply(bytes({5, c.code}), bound);
    EXPECT_EQ(reply.state, socks5_state::failed);
    EXPECT_EQ(reply.error, c.text);
  }
  socks5_endpoint bound;
  EXPECT_EQ(parse_socks5_connect_reply(bytes({5, 0, 0, 2, 0}), bound).error,
            "unknown address type 2");
  EXPECT_EQ(parse_socks5_connect_reply(bytes({0}), bound).error, "unexpected protocol version 0");
}

// Plays the proxy's side: feeds `server` to the handshake in pieces of `piece` bytes, keeping
// unconsumed bytes as a connection buffer would, and records what the client wrote.
struct transcript {
  socks5_state state = socks5_state::partial;
  std::string sent;
  std::string left;  // the proxy's bytes not consumed when the handshake ended
  std::string error;
};

transcript run(socks5_handshake& handshake, const std::string& server, std::size_t piece) {
  transcript out;
  socks5_step step = handshake.start();
  out.sent = step.send;
  std::string buffer;
  std::size_t fed = 0;
  while (step.state == socks5_state::partial && fed < server.size()) {
    buffer += server.substr(fed, piece);
    fed += piece;
    step = handshake.read(buffer);
    buffer.erase(0, step.consumed);
    out.sent += step.send;
  }
  out.state = step.state;
  out.left = buffer + server.substr(std::min(fed, server.size()));
  out.error = step.error;
  return out;
}

TEST(Socks5, HandshakeSplitAtEveryOffset) {
  const std::string connect = bytes({5, 1, 0, 3, 6, 'b', 'a', 'c', 'k', 'e', 'n', 0x1f, 0x90});
  const std::string connected = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38});
  struct {
    const char* name;
    const char* user;
    const char* password;
    std::string server;
    socks5_state state;
    std::string sent;
    const char* left;
    const char* error;
  } const cases[] = {
      {"no authentication", "", "", bytes({5, 0}) + connected + "HTTP/1.1 200",
       socks5_state::complete, bytes({5, 1, 0}) + connect, "HTTP/1.1 200", ""},
      {"password", "al", "pw", bytes({5, 2, 1, 0}) + connected + "x", socks5_state::complete,
       bytes({5, 2, 0, 2, 1, 2, 'a', 'l', 2, 'p', 'w'}) + connect, "x", ""},
      {"password offered, not chosen", "al", "pw", bytes({5, 0}) + connected,
       socks5_state::complete, bytes({5, 2, 0, 2}) + connect, "", ""},
      {"password rejected", "al", "pw", bytes({5, 2, 1, 1}), socks5_state::failed,
       bytes({5, 2, 0, 2, 1, 2, 'a', 'l', 2, 'p', 'w'}), "",
       "user name/password authentication failed"},
      {"no method acceptable", "", "", bytes({5, 0xff}), socks5_state::failed, bytes({5, 1, 0}), "",
       "no acceptable authentication methods"},
      {"connect refused", "", "", bytes({5, 0, 5, 5, 0, 1}), socks5_state::failed,
       bytes({5, 1, 0}) + connect, "", "connection refused"},
      {"proxy stops early", "", "", bytes({5, 0, 5, 0, 0, 1, 10}), socks5_state::partial,
       bytes({5, 1, 0}) + connect, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece = 1; piece <= c.server.size(); ++piece) {
      SCOPED_TRACE(piece);
      socks5_handshake handshake("backen", 8080, c.user, c.password);
      transcript t = run(handshake, c.server, piece);
      EXPECT_EQ(t.state, c.state);
      EXPECT_EQ(t.sent, c.sent);
      EXPECT_EQ(t.error, c.error);
      if (c.state == socks5_state::complete) {
        EXPECT_EQ(t.left, c.left);
      }
    }
  }
}

TEST(Socks5, HandshakeRefusesRequestsItCannotMake) {
  socks5_handshake long_name(std::string(256, 'n'), 80);
  EXPECT_EQ(long_name.start().error, "host name too long");
  socks5_handshake long_password("backend", 80, "user", std::string(256, 'p'));
  EXPECT_EQ(long_password.start().error, "password too long");

  socks5_handshake done("backend", 80);
  done.start();
  ASSERT_EQ(done.read(bytes({5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 80})).state, socks5_state::complete);
  EXPECT_EQ(done.read(bytes({5, 0})).state, socks5_state::failed);
}

}  // namespace
}  // namespace rp::proxy
