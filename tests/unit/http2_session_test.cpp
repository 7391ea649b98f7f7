/*
 * Tests the server side of HTTP/2 from the bytes of a connection up to the events a handler sees,
 * with no socket. Input comes either from a real client session, joined to the server by
 * session_pair and moved by pump, or as hand-made frames. The usual path is that receive takes
 * bytes, the observer logs a request, the test submits a head and offers a body, and take_output
 * yields the answer. Output stays queued until pump or drain takes it, so expectations about it
 * come after one of those.
 */
#include "server/http2_session.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "tests/unit/header_lines.h"
#include "tests/unit/http2_peer.h"

namespace rp::server {
namespace {

using test_support::client_stream;
using test_support::connection_start;
using test_support::field_list;
using test_support::frame;
using test_support::hpack_encoder;
using test_support::parse_frames;
using test_support::raw_frame;
using test_support::test_client;

// What the session told its observer, in order, e.g. "request 1", "body 1", "ready 1",
// "closed 1 0".
struct recording_observer : http2_session::observer {
  // The head is moved into the map, so tests can look at it after the callback. Indexing the map
  // makes an entry for a stream that is missing, hence the checks of count before it.
  void on_request(std::int32_t stream, http2_request_head&& head) override {
    requests[stream] = std::move(head);
    log.push_back("request " + std::to_string(stream));
  }
  void on_body(std::int32_t stream) override { log.push_back("body " + std::to_string(stream)); }
  // A file's outcome is read when its offer is framed, since the stream may end right after.
  void on_send_ready(std::int32_t stream) override {
    log.push_back("ready " + std::to_string(stream));
    // The session pointer is null in tests that build the server on their own, and then no file
    // outcome is kept.
    if (session && session->file_result(stream)) files[stream] = *session->file_result(stream);
  }
  void on_stream_closed(std::int32_t stream, std::uint32_t code) override {
    log.push_back("closed " + std::to_string(stream) + " " + std::to_string(code));
  }
  // Matches a whole entry: "closed 1" does not find "closed 1 0".
  bool saw(const std::string& entry) const {
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

  // Set by session_pair once the server exists, since the observer has to be there before it.
  http2_session* session = nullptr;
  std::map<std::int32_t, http2_request_head> requests;
  std::map<std::int32_t, http2_file_result> files;
  std::vector<std::string> log;
};

// Every byte the session has to write now.
std::string drain(http2_session& session, std::size_t max_piece) {
  std::string all;
  // Each piece is copied before the next call, and an empty one means that nothing is left.
  for (std::span<const char> out; !(out = session.take_output()).empty();) {
    EXPECT_LE(out.size(), max_piece);
    all.append(out.data(), out.size());
  }
  return all;
}

std::vector<raw_frame> frames_of_type(std::string_view bytes, std::uint8_t type) {
  std::vector<raw_frame> found;
  for (raw_frame& f : parse_frames(bytes)) {
    if (f.type == type) found.push_back(std::move(f));
  }
  return found;
}

// The pseudo-headers come first, as HTTP/2 demands, so callers can append ordinary fields. The
// test of oversized trailers relies on there being four.
field_list get_request(const std::string& path = "/") {
  return {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", path}};
}

// The length is only declared here; the test sends the body itself and may send a different
// amount.
field_list post_request(std::size_t length) {
  return {{":method", "POST"},
          {":scheme", "https"},
          {":authority", "example.test"},
          {":path", "/upload"},
          {"content-length", std::to_string(length)}};
}

// A server session talking to an in-memory client session.
struct session_pair {
  explicit session_pair(const http2_settings& s = {}, const test_client::options& o = {})
      : settings(s), server(seen, settings), client(o) {
    seen.session = &server;
  }

  // Moves bytes both ways until neither side has anything more to send.
  void pump() {
    // The cap turns an exchange that never settles into a test failure instead of a hang.
    for (int round = 0; round < 100'000; ++round) {
      std::string to_server = client.take_output();
      server.receive(to_server);
      std::string to_client = drain(server, settings.output_buffer);
      client.receive(to_client);
      // Both must be silent in the same round, since a client with nothing to send may still have
      // to answer what it has just received.
      if (to_server.empty() && to_client.empty()) return;
    }
    ADD_FAILURE() << "the sessions never went quiet";
  }

  // The order of these members matters: the server is built from the settings and the observer, so
  // both must be declared before it, and they are then destroyed after it.
  http2_settings settings;
  recording_observer seen;
  http2_session server;
  test_client client;
};

// The body as the handler reads it: everything buffered, consumed at once.
std::string read_body(http2_session& server, std::int32_t stream) {
  // Copied first, because the bytes belong to the session and are given up by the consume call.
  std::string body(server.body_buffered(stream));
  server.body_consume(stream, body.size());
  return body;
}

TEST(Http2Session, GetEndsItsStreamWithTheHeaders) {
  session_pair p;
  field_list fields = get_request("/a?b=1");
  // Both x-two lines must arrive as separate values. te is allowed in HTTP/2 only with the value
  // trailers.
  fields.insert(fields.end(),
                {{"accept", "*/*"}, {"x-two", "1"}, {"x-two", "2"}, {"te", "trailers"}});
  std::int32_t id = p.client.request(fields);
  p.pump();

  ASSERT_EQ(p.seen.requests.count(id), 1u);
  const http2_request_head& head = p.seen.requests[id];
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.scheme, "https");
  EXPECT_EQ(head.authority, "example.test");
  EXPECT_EQ(head.path, "/a?b=1");
  EXPECT_EQ(head.headers.get("Accept"), "*/*");
  EXPECT_EQ(test_support::values_of(head.headers, "X-Two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(head.headers.get("Te"), "trailers");
  EXPECT_TRUE(head.end_stream);
  // No content-length was sent; END_STREAM on the HEADERS is what makes the length a known 0.
  EXPECT_EQ(head.content_length, 0);
  EXPECT_TRUE(p.server.body_ended(id));
  EXPECT_EQ(p.server.body_buffered(id), "");

  http::header_map answer;
  answer.add("X-Answer", "yes");
  // These fields concern a single HTTP/1 connection and are forbidden in HTTP/2, so submit_head
  // has to leave them out: only x-answer follows the status below.
  for (std::string_view hop :
       {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"}) {
    answer.add(hop, "x");
  }
  p.server.submit_head(id, 204, answer, true);
  p.pump();

  const client_stream& got = p.client.stream(id);
  ASSERT_EQ(got.blocks.size(), 1u);
  EXPECT_EQ(got.blocks[0], (field_list{{":status", "204"}, {"x-answer", "yes"}}));
  EXPECT_TRUE(got.ended);
  EXPECT_FALSE(got.reset);
  // A request without a body gives no "body" entry, and an answer that ends with its head gives no
  // "ready" entry.
  EXPECT_EQ(p.seen.log, (std::vector<std::string>{"request 1", "closed 1 0"}));
}

// submit_head writes fields in lower case and sorted by name, whether they come from the handler
// or are added. Lines of one name keep the handler's order, so "yes" stays before "again" although
// Accept-Ranges was added between them.
TEST(Http2Session, AddedFieldsTakeTheirPlaceAmongTheHandlers) {
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> handler_fields;
    added_fields added;
    field_list expected;
  };
  // The added values are date, content length and content type, in that order, and an empty one
  // adds nothing. In the second row the handler's empty Content-Length yields to the added 5,
  // while its own Date stays.
  const row rows[] = {
      {"all three added",
       {{"X-Answer", "yes"}, {"Accept-Ranges", "bytes"}, {"X-Answer", "again"}},
       {"Thu, 17 Dec 2026 00:00:00 GMT", "12", "text/plain; charset=utf-8"},
       {{":status", "200"},
        {"accept-ranges", "bytes"},
        {"content-length", "12"},
        {"content-type", "text/plain; charset=utf-8"},
        {"date", "Thu, 17 Dec 2026 00:00:00 GMT"},
        {"x-answer", "yes"},
        {"x-answer", "again"}}},
      {"an empty length replaced",
       {{"Content-Length", ""}, {"Date", "Wed, 16 Dec 2026 23:59:59 GMT"}},
       {"", "5", ""},
       {{":status", "200"}, {"content-length", "5"}, {"date", "Wed, 16 Dec 2026 23:59:59 GMT"}}},
      {"nothing added", {{"B", "2"}, {"A", "1"}}, {}, {{":status", "200"}, {"a", "1"}, {"b", "2"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    session_pair p;
    std::int32_t id = p.client.request(get_request());
    p.pump();
    http::header_map fields;
    for (const auto& [name, value] : r.handler_fields)
      fields.add(name, value);
    p.server.submit_head(id, 200, fields, true, r.added);
    p.pump();
    const client_stream& got = p.client.stream(id);
    ASSERT_EQ(got.blocks.size(), 1u);
    EXPECT_EQ(got.blocks[0], r.expected);
  }
}

TEST(Http2Session, TakesTheAuthorityAndJoinsCookies) {
  struct row {
    const char* name;
    field_list fields;
    std::string method, scheme, authority, path, cookie;
  };
  const row rows[] = {
      {"authority wins over host",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a.test"},
        {":path", "/"},
        {"host", "b.test"}},
       "GET",
       "https",
       "a.test",
       "/",
       ""},
      {"host without authority",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "b.test"}},
       "GET",
       "https",
       "b.test",
       "/",
       ""},
      {"connect in authority form has an empty path",
       {{":method", "CONNECT"}, {":authority", "upstream.test:443"}},
       "CONNECT",
       "",
       "upstream.test:443",
       "",
       ""},
      {"split cookies are joined",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a.test"},
        {":path", "/"},
        {"cookie", "a=1"},
        {"cookie", "b=2"}},
       "GET",
       "https",
       "a.test",
       "/",
       "a=1; b=2"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    recording_observer seen;
    http2_session server(seen, {});
    hpack_encoder hpack;
    // The frame is made by hand, so the fields reach the server as the row has them, with no
    // client session checking them first.
    server.receive(connection_start() + frame(NGHTTP2_HEADERS,
                                              NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                                              hpack.encode(r.fields)));
    ASSERT_EQ(seen.requests.count(1), 1u);
    const http2_request_head& head = seen.requests[1];
    EXPECT_EQ(head.method, r.method);
    EXPECT_EQ(head.scheme, r.scheme);
    EXPECT_EQ(head.authority, r.authority);
    EXPECT_EQ(head.path, r.path);
    // Whichever field gave the authority, Host is gone from the headers, so a handler has one
    // place to read it.
    EXPECT_FALSE(head.headers.has("Host"));
    // HTTP/2 lets a client split its cookies over several fields. The session joins them with "; "
    // into one line, and without cookies there is no line at all.
    EXPECT_EQ(head.headers.values("Cookie").size(), r.cookie.empty() ? 0u : 1u);
    EXPECT_EQ(head.headers.get("Cookie"), r.cookie);
  }
}

// A malformed request is an error of its stream, not of the connection. Each row must therefore
// give one RST_STREAM, no fault, and a good request on the next stream.
TEST(Http2Session, RefusesMalformedRequestsWithProtocolError) {
  auto with = [](field_list extra) {
    // Extra fields go after the four pseudo-headers, so an extra pseudo-header still stands before
    // any ordinary field and is refused for itself, not for its place.
    field_list fields = get_request();
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
  };
  struct row {
    const char* name;
    field_list fields;
  };
  const row rows[] = {
      {"connection", with({{"connection", "keep-alive"}})},
      {"keep-alive", with({{"keep-alive", "timeout=5"}})},
      {"proxy-connection", with({{"proxy-connection", "keep-alive"}})},
      {"transfer-encoding", with({{"transfer-encoding", "chunked"}})},
      {"upgrade", with({{"upgrade", "websocket"}})},
      {"te other than trailers", with({{"te", "gzip"}})},
      {"upper-case name", with({{"X-Upper", "1"}})},
      {"space in a name", with({{"x name", "1"}})},
      {"control byte in a value", with({{"x-value", "a\x01z"}})},
      {"line break in a value", with({{"x-value", "a\r\nx-injected: 1"}})},
      {"blank around a value", with({{"x-value", " a"}})},
      {"unknown pseudo-header", with({{":protocol-x", "1"}})},
      {"answer pseudo-header", with({{":status", "200"}})},
      {"pseudo-header after a regular field",
       {{":method", "GET"},
        {":scheme", "https"},
        {"accept", "*/*"},
        {":path", "/"},
        {":authority", "a.test"}}},
      {"repeated path", with({{":path", "/again"}})},
      {"missing method", {{":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}}},
      {"missing scheme", {{":method", "GET"}, {":authority", "a.test"}, {":path", "/"}}},
      {"missing path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}}},
      {"empty path",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", ""}}},
      {"neither authority nor host", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}},
      {"connect with a path",
       {{":method", "CONNECT"}, {":authority", "a.test:443"}, {":path", "/"}}},
      {"connect without authority", {{":method", "CONNECT"}, {"host", "a.test:443"}}},
      {"content-length on a stream without body", with({{"content-length", "5"}})},
      {"content-length not a number", with({{"content-length", "5x"}})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    recording_observer seen;
    http2_session server(seen, {});
    hpack_encoder hpack;
    std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM;
    std::string input =
        connection_start() + frame(NGHTTP2_HEADERS, flags, 1, hpack.encode(r.fields));
    // Encoded in the same HPACK context as the bad block, so the server must keep its decoding
    // table in step even for a block that it refuses.
    input += frame(NGHTTP2_HEADERS, flags, 3, hpack.encode(get_request()));
    server.receive(input);
    std::string output = drain(server, http2_settings{}.output_buffer);

    EXPECT_EQ(seen.requests.count(1), 0u);
    EXPECT_EQ(seen.requests.count(3), 1u) << "the connection goes on";
    std::vector<raw_frame> resets = frames_of_type(output, NGHTTP2_RST_STREAM);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].stream, 1);
    EXPECT_EQ(resets[0].error_code(), NGHTTP2_PROTOCOL_ERROR);
    EXPECT_FALSE(server.fault());
  }
}

TEST(Http2Session, ResetsAStreamWhoseBodyDisagreesWithContentLength) {
  recording_observer seen;
  http2_session server(seen, {});
  hpack_encoder hpack;
  server.receive(connection_start() + frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
                                            hpack.encode(post_request(5))));
  // Three bytes and END_STREAM where five were declared. The request was already reported when its
  // HEADERS came, so the observer must also hear of its end; code 1 is PROTOCOL_ERROR.
  server.receive(frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "abc"));
  std::vector<raw_frame> resets =
      frames_of_type(drain(server, http2_settings{}.output_buffer), NGHTTP2_RST_STREAM);

  ASSERT_EQ(seen.requests.count(1), 1u);
  EXPECT_EQ(seen.requests[1].content_length, 5);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].error_code(), NGHTTP2_PROTOCOL_ERROR);
  EXPECT_TRUE(seen.saw("closed 1 1"));
}

TEST(Http2Session, InputCutAnywhereGivesTheSameRequest) {
  hpack_encoder hpack;
  // One whole request: 3 and 4 body bytes that add up to the declared 7, then trailers that end
  // the stream.
  std::string input =
      connection_start() +
      frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, hpack.encode(post_request(7))) +
      frame(NGHTTP2_DATA, 0, 1, "abc") + frame(NGHTTP2_DATA, 0, 1, "defg") +
      frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
            hpack.encode({{"x-sum", "28"}}));
  // Both ends are included, so one of the two calls may get no bytes at all. Other cuts fall
  // inside the preface, a frame header or a header block, and the session must carry the partial
  // state over.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    recording_observer seen;
    http2_session server(seen, {});
    server.receive(std::string_view(input).substr(0, cut));
    server.receive(std::string_view(input).substr(cut));

    ASSERT_EQ(seen.requests.count(1), 1u);
    EXPECT_EQ(seen.requests[1].path, "/upload");
    EXPECT_EQ(seen.requests[1].content_length, 7);
    EXPECT_EQ(server.body_buffered(1), "abcdefg");
    // body_ended tells that the client has finished sending; the seven bytes are still buffered
    // and unread.
    EXPECT_TRUE(server.body_ended(1));
    ASSERT_NE(server.trailers(1), nullptr);
    EXPECT_EQ(server.trailers(1)->get("X-Sum"), "28");
    EXPECT_TRUE(server.preface_received());
    EXPECT_FALSE(server.fault());
  }
}

TEST(Http2Session, StreamsResetWithinOneReadNeverReachTheObserver) {
  recording_observer seen;
  http2_session server(seen, {});
  hpack_encoder hpack;
  std::string cancel = test_support::be32(NGHTTP2_CANCEL);
  // Opened, given data and cancelled in one call. The log stays empty, so a request is not
  // reported while later frames of the same input are still to be worked through, and no handler
  // starts for a stream already gone.
  server.receive(connection_start() +
                 frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, hpack.encode(get_request())) +
                 frame(NGHTTP2_DATA, 0, 1, "body") + frame(NGHTTP2_RST_STREAM, 0, 1, cancel));
  EXPECT_TRUE(seen.log.empty());

  // Split over two calls, the request is reported before its reset arrives, so its end must be
  // reported as well; 8 is CANCEL.
  server.receive(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 3, hpack.encode(get_request())));
  server.receive(frame(NGHTTP2_RST_STREAM, 0, 3, cancel));
  EXPECT_EQ(seen.log, (std::vector<std::string>{"request 3", "closed 3 8"}));
}

TEST(Http2Session, RequestBodyWaitsForTheHandlerToConsume) {
  session_pair p;
  // Two and a half windows long, so the upload cannot finish unless window is given back. The
  // pattern repeats every 23 bytes, which does not divide a power of two, so a lost or repeated
  // block would show.
  std::string upload(p.settings.stream_window * 5 / 2, '\0');
  for (std::size_t i = 0; i < upload.size(); ++i)
    upload[i] = static_cast<char>('a' + i % 23);
  std::int32_t id = p.client.request(post_request(upload.size()), upload);
  p.pump();

  ASSERT_EQ(p.seen.requests.count(id), 1u);
  EXPECT_FALSE(p.seen.requests[id].end_stream);
  EXPECT_EQ(p.seen.requests[id].content_length, static_cast<std::int64_t>(upload.size()));
  // Nothing consumed: the client stops at the stream window and gets no WINDOW_UPDATE.
  std::size_t updates = p.client.frames_received(NGHTTP2_WINDOW_UPDATE);
  EXPECT_EQ(p.server.body_buffered(id).size(), static_cast<std::size_t>(p.settings.stream_window));
  // A second round shows that the client is held back and not merely slow: with nothing consumed,
  // the buffer stays at one window.
  p.pump();
  EXPECT_EQ(p.server.body_buffered(id).size(), static_cast<std::size_t>(p.settings.stream_window));
  EXPECT_EQ(p.client.frames_received(NGHTTP2_WINDOW_UPDATE), updates);

  std::string received;
  // Each round reads what is there, which frees window, and pump then brings the next part. The
  // cap keeps a stalled transfer from looping forever.
  for (int round = 0; round < 100 && !p.server.body_ended(id); ++round) {
    received += read_body(p.server, id);
    p.pump();
  }
  // body_ended can turn true with the last bytes still buffered, so one more read is due.
  received += read_body(p.server, id);
  EXPECT_GT(p.client.frames_received(NGHTTP2_WINDOW_UPDATE), updates);
  EXPECT_TRUE(p.server.body_ended(id));
  EXPECT_EQ(received, upload);
  EXPECT_TRUE(p.seen.saw("body 1"));
}

TEST(Http2Session, UnreadBodiesGiveTheirWindowBackWhenTheAnswerEnds) {
  session_pair p;
  // Each upload fills its stream window and is answered unread; together they are more than
  // the connection window, so the last one only gets through if those windows came back.
  std::string upload(p.settings.stream_window + 1000, 'u');
  // The upload is 1000 bytes longer than its window, so each of these requests is still sending
  // when its answer ends.
  for (int i = 0; i < 3; ++i) {
    std::int32_t id = p.client.request(post_request(upload.size()), upload);
    p.pump();
    ASSERT_EQ(p.seen.requests.count(id), 1u);
    // The answer ends with its HEADERS, or with a DATA frame.
    if (i == 1) {
      p.server.submit_head(id, 200, {}, false);
      p.server.offer_copy(id, {'b', 'o', 'd', 'y'}, true);
    } else {
      p.server.submit_head(id, 413, {}, true);
    }
    p.pump();
    const client_stream& got = p.client.stream(id);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.body, i == 1 ? "body" : "");
    // RST_STREAM with NO_ERROR after a complete answer asks the client to drop the rest of its
    // upload without taking the answer as failed.
    EXPECT_EQ(got.reset, NGHTTP2_NO_ERROR) << "the client is told to stop sending";
    EXPECT_TRUE(p.seen.saw("closed " + std::to_string(id) + " 0"));
  }
  // This body is read as it comes, so the stream's own window keeps being refilled, and only a
  // connection window used up by the earlier streams could stop it.
  std::int32_t last = p.client.request(post_request(upload.size()), upload);
  std::string received;
  for (int round = 0; round < 100 && !p.server.body_ended(last); ++round) {
    p.pump();
    received += read_body(p.server, last);
  }
  EXPECT_EQ(received, upload);
}

TEST(Http2Session, AnswerBodyWaitsForThePeersWindow) {
  struct row {
    const char* name;
    std::uint32_t client_window;
    std::size_t body_size;
  };
  const row rows[] = {
      {"small window, many frames", 1000, 10'000},
      {"more than one output buffer at a time", 1 << 20, 300'000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test_client::options o;
    o.settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, r.client_window}};
    // The client returns window only when the loop calls consume, so the server's progress can be
    // checked step by step. The connection window is larger than either body, which leaves the
    // stream's window as the limit.
    o.auto_window_update = false;
    o.connection_window = 1 << 20;
    session_pair p({}, o);
    std::int32_t id = p.client.request(get_request());
    p.pump();
    std::string body(r.body_size, '\0');
    // 251 is prime, so the pattern does not line up with frames or buffers.
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<char>(i % 251);
    p.server.submit_head(id, 200, {}, false);
    p.server.offer_bytes(id, body, true);

    const client_stream& got = p.client.stream(id);
    std::size_t consumed = 0;
    for (int round = 0; round < 1000 && !got.ended; ++round) {
      p.pump();
      // The offer is framed exactly when the client has had all of it.
      EXPECT_EQ(p.seen.saw("ready 1"), got.body.size() == body.size());
      // Only the bytes new in this round are given back, since consume takes an amount and not a
      // position.
      p.client.consume(id, got.body.size() - consumed);
      consumed = got.body.size();
    }
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.body, body);
    // 16,384 is HTTP/2's default frame limit, which this client does not raise, so a frame is
    // bounded by that and by the window.
    for (const auto& [size, flags] : got.data_frames)
      EXPECT_LE(size, std::min<std::size_t>(r.client_window, 16'384));
    // 300,000 bytes make 18 full frames and one of 5,088 bytes, so only the last frame may be
    // short.
    if (r.client_window > body.size()) {
      // Frames are never cut short to fill up an output buffer.
      for (std::size_t i = 0; i + 1 < got.data_frames.size(); ++i)
        EXPECT_EQ(got.data_frames[i].first, 16'384u);
    }
    EXPECT_EQ(got.data_frames.back().second & NGHTTP2_FLAG_END_STREAM, NGHTTP2_FLAG_END_STREAM);
  }
}

// A file in /tmp, removed with the object.
struct temp_file {
  explicit temp_file(const std::string& content) {
    char name[] = "/tmp/http2_session_test.XXXXXX";
    // mkstemp replaces the six X in place, so the name needs a writable array and is copied to
    // path only after the call.
    fd = mkstemp(name);
    path = name;
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~temp_file() {
    // The descriptor is closed here, so the object must live until the session has framed the
    // file's bytes.
    close(fd);
    unlink(path.c_str());
  }
  int fd = -1;
  std::string path;
};

TEST(Http2Session, OffersFileRangesStraightIntoDataFrames) {
  std::string content(100'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>('A' + i % 26);
  struct row {
    const char* name;
    std::size_t file_size;
    std::int64_t offset, count;
    std::int64_t framed;
    bool whole;
  };
  // The framed column is what the file can give: 50 bytes read from offset 10 leave 40 of the 100
  // asked for, and a range past the end gives 0.
  const row rows[] = {
      {"range in the middle", 100'000, 1'000, 50'000, 50'000, true},
      {"whole file", 100'000, 0, 100'000, 100'000, true},
      {"file shorter than the range", 50, 10, 100, 40, false},
      {"range past the end", 50, 60, 100, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_file file(content.substr(0, r.file_size));
    session_pair p;
    std::int32_t id = p.client.request(get_request());
    p.pump();
    p.server.submit_head(id, 200, {}, false);
    p.server.offer_file(id, file.fd, r.offset, r.count, true);
    p.pump();

    ASSERT_EQ(p.seen.files.count(id), 1u);
    EXPECT_EQ(p.seen.files[id].bytes, r.framed);
    // A file that is too short shows as fewer bytes than asked for, not as an error.
    EXPECT_FALSE(p.seen.files[id].error);
    const client_stream& got = p.client.stream(id);
    EXPECT_EQ(got.body, content.substr(r.offset, r.framed));
    EXPECT_EQ(got.ended, r.whole) << "a body cut short is never ended";
    if (!r.whole) {
      // The session leaves a short body open. The caller compares the bytes framed with its range
      // and resets the stream, so the client cannot take the part for the whole.
      p.server.reset(id, NGHTTP2_INTERNAL_ERROR);
      p.pump();
      EXPECT_EQ(got.reset, NGHTTP2_INTERNAL_ERROR);
    }
  }
}

TEST(Http2Session, ReportsAFileThatCannotBeRead) {
  session_pair p;
  // A directory can be opened for reading, but reading from it fails with EISDIR, which gives a
  // dependable read error.
  int directory = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  std::int32_t id = p.client.request(get_request());
  p.pump();
  p.server.submit_head(id, 200, {}, false);
  p.server.offer_file(id, directory, 0, 10, true);
  p.pump();
  // Closed only after pump, since the session reads from the descriptor while it frames the body.
  close(directory);

  ASSERT_EQ(p.seen.files.count(id), 1u);
  EXPECT_EQ(p.seen.files[id].bytes, 0);
  EXPECT_EQ(p.seen.files[id].error, std::error_code(EISDIR, std::system_category()));
  EXPECT_FALSE(p.client.stream(id).ended);
}

TEST(Http2Session, SendsTrailersAsTheFinalHeaders) {
  // Trailers given before the body is framed ride on its last DATA frame; given after, they
  // follow an empty one.
  for (bool after_body : {false, true}) {
    SCOPED_TRACE(after_body ? "after the body" : "with the body");
    session_pair p;
    std::int32_t id = p.client.request(get_request());
    p.pump();
    http::header_map trailers;
    trailers.add("X-Checksum", "abc");
    p.server.submit_head(id, 200, {}, false);
    // The last argument says that the body does not end the stream, because the trailers are to do
    // so.
    p.server.offer_bytes(id, "body", false);
    if (after_body) {
      p.pump();
      EXPECT_TRUE(p.seen.saw("ready 1"));
    }
    p.server.submit_trailers(id, trailers);
    p.pump();

    const client_stream& got = p.client.stream(id);
    ASSERT_EQ(got.blocks.size(), 2u);
    EXPECT_EQ(got.blocks[1], (field_list{{"x-checksum", "abc"}}));
    EXPECT_EQ(got.body, "body");
    // END_STREAM on a DATA frame would end the stream before the trailers, so it must not appear
    // there.
    for (const auto& [size, flags] : got.data_frames)
      EXPECT_EQ(flags & NGHTTP2_FLAG_END_STREAM, 0);
    EXPECT_TRUE(got.ended);
    EXPECT_TRUE(p.seen.saw("closed 1 0"));
  }
}

TEST(Http2Session, KeepsTheRequestsTrailers) {
  session_pair p;
  std::int32_t id = p.client.request(post_request(3), "abc", {{"x-sum", "6"}});
  p.pump();

  EXPECT_EQ(read_body(p.server, id), "abc");
  EXPECT_TRUE(p.server.body_ended(id));
  // ASSERT stops the test here, before the next line would dereference a null pointer.
  ASSERT_NE(p.server.trailers(id), nullptr);
  EXPECT_EQ(p.server.trailers(id)->get("X-Sum"), "6");
}

TEST(Http2Session, InterimAnswerPrecedesTheFinalOne) {
  session_pair p;
  std::int32_t id = p.client.request(get_request());
  p.pump();
  http::header_map hints;
  hints.add("Link", "</style.css>; rel=preload");
  // 103 is an informational status, so it leaves the stream open for the final head. Both are
  // queued before pump and must go out in this order as separate blocks.
  p.server.submit_interim(id, 103, hints);
  p.server.submit_head(id, 200, {}, true);
  p.pump();

  const client_stream& got = p.client.stream(id);
  ASSERT_EQ(got.blocks.size(), 2u);
  EXPECT_EQ(got.blocks[0], (field_list{{":status", "103"}, {"link", "</style.css>; rel=preload"}}));
  EXPECT_EQ(got.blocks[1], (field_list{{":status", "200"}}));
  EXPECT_TRUE(got.ended);
}

TEST(Http2Session, ResetAbandonsAnAnswerWithInternalError) {
  session_pair p;
  std::int32_t id = p.client.request(get_request());
  p.pump();
  p.server.submit_head(id, 200, {}, false);
  p.server.offer_bytes(id, "partial", false);
  // Lets the partial body reach the client first, so the reset hits an answer that has already
  // begun.
  p.pump();
  p.server.reset(id, NGHTTP2_INTERNAL_ERROR);
  p.pump();

  const client_stream& got = p.client.stream(id);
  EXPECT_EQ(got.body, "partial");
  EXPECT_FALSE(got.ended);
  EXPECT_EQ(got.reset, NGHTTP2_INTERNAL_ERROR);
  // 2 is INTERNAL_ERROR. A reset made by the server itself is reported to the observer like one
  // from the client.
  EXPECT_EQ(p.seen.log.back(), "closed 1 2");
}

TEST(Http2Session, GracefulGoAwayLetsStreamsInProgressFinish) {
  session_pair p;
  std::int32_t id = p.client.request(get_request());
  p.pump();
  // The stream was opened before the GOAWAY, so it may still be answered, and the session keeps
  // reading for it. Once it ends, wants_read and wants_write are both false and the connection has
  // nothing left to do.
  p.server.go_away(NGHTTP2_NO_ERROR);
  p.pump();
  EXPECT_EQ(p.client.goaway(), NGHTTP2_NO_ERROR);
  EXPECT_TRUE(p.server.wants_read());

  p.server.submit_head(id, 200, {}, true);
  p.pump();
  EXPECT_TRUE(p.client.stream(id).ended);
  EXPECT_FALSE(p.server.wants_read());
  EXPECT_FALSE(p.server.wants_write());
  EXPECT_FALSE(p.server.fault());
}

TEST(Http2Session, CountsFramesOnlyAfterTheWholePreface) {
  recording_observer seen;
  http2_session server(seen, {});
  // The preface is 24 bytes, so 14 are still to come after this call.
  server.receive(test_support::client_preface.substr(0, 10));
  EXPECT_FALSE(server.preface_received());
  server.receive(test_support::client_preface.substr(10));
  EXPECT_TRUE(server.preface_received());
  // The preface itself is no frame; the count starts with SETTINGS.
  EXPECT_EQ(server.frames_received(), 0u);
  server.receive(frame(NGHTTP2_SETTINGS, 0, 0));
  EXPECT_EQ(server.frames_received(), 1u);
  EXPECT_FALSE(server.fault());
}

TEST(Http2Session, ProtocolErrorsEndTheConnectionWithGoAway) {
  using kind = http2_fault::kind;
  struct row {
    const char* name;
    std::string input;
    kind what;
    std::uint32_t code;
  };
  std::string start = connection_start();
  // In the window row 65,535 plus 0x7fffffff passes the limit, and 16,385 is one byte over the
  // largest frame. Setting 2 is ENABLE_PUSH, which allows only 0 or 1. The explicit length given
  // to std::string keeps the zero byte that starts the setting's number.
  const row rows[] = {
      {"not the preface", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", kind::bad_preface,
       NGHTTP2_PROTOCOL_ERROR},
      {"first frame not SETTINGS",
       std::string(test_support::client_preface) + frame(NGHTTP2_PING, 0, 0, "12345678"),
       kind::protocol, NGHTTP2_PROTOCOL_ERROR},
      {"DATA on stream 0", start + frame(NGHTTP2_DATA, 0, 0, "abc"), kind::protocol,
       NGHTTP2_PROTOCOL_ERROR},
      {"header block that does not decode",
       start + frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, "\xff\xff\xff\xff"),
       kind::protocol, NGHTTP2_COMPRESSION_ERROR},
      {"connection window past 2^31-1",
       start + frame(NGHTTP2_WINDOW_UPDATE, 0, 0, test_support::be32(0x7fffffff)), kind::protocol,
       NGHTTP2_FLOW_CONTROL_ERROR},
      {"frame larger than allowed", start + frame(NGHTTP2_PING, 0, 0, std::string(16'385, 'p')),
       kind::protocol, NGHTTP2_FRAME_SIZE_ERROR},
      {"invalid SETTINGS value",
       start + frame(NGHTTP2_SETTINGS, 0, 0, std::string("\0\2", 2) + test_support::be32(2)),
       kind::protocol, NGHTTP2_PROTOCOL_ERROR},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    recording_observer seen;
    http2_session server(seen, {});
    server.receive(r.input);
    // The GOAWAY is still to be written after the fault, so the output is drained before
    // wants_write is checked.
    std::vector<raw_frame> goaways =
        frames_of_type(drain(server, http2_settings{}.output_buffer), NGHTTP2_GOAWAY);

    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(goaways[0].error_code(), r.code);
    ASSERT_TRUE(server.fault());
    EXPECT_EQ(server.fault()->what, r.what);
    EXPECT_EQ(server.fault()->code, r.code);
    EXPECT_FALSE(server.fault()->text.empty());
    EXPECT_FALSE(server.wants_read());
    EXPECT_FALSE(server.wants_write());
    // A valid request, to show that even good input is ignored once the session has failed.
    hpack_encoder hpack;
    server.receive(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                         hpack.encode(get_request())));
    EXPECT_TRUE(seen.requests.empty()) << "nothing is read after the fault";
  }
}

TEST(Http2Session, RefusesStreamsBeyondTheConcurrencyLimit) {
  http2_settings settings;
  recording_observer seen;
  http2_session server(seen, settings);
  hpack_encoder hpack;
  std::string input = connection_start();
  std::int32_t last = 0;
  // Runs one past the limit, with ids 1, 3, 5 and on. None of the requests sets END_STREAM or gets
  // an answer, so the accepted ones all stay open and count.
  for (std::uint32_t i = 0; i <= settings.max_concurrent_streams; ++i) {
    last = static_cast<std::int32_t>(2 * i + 1);
    input += frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, last, hpack.encode(get_request()));
  }
  server.receive(input);
  std::vector<raw_frame> resets =
      frames_of_type(drain(server, settings.output_buffer), NGHTTP2_RST_STREAM);

  EXPECT_EQ(seen.requests.size(), settings.max_concurrent_streams);
  EXPECT_EQ(seen.requests.count(last), 0u);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].stream, last);
  // REFUSED_STREAM tells the client that the request was not processed and may be sent again.
  EXPECT_EQ(resets[0].error_code(), NGHTTP2_REFUSED_STREAM);
  EXPECT_FALSE(server.fault());
}

TEST(Http2Session, FloodsEndTheConnection) {
  http2_settings settings;
  auto repeat = [](const std::string& piece, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i)
      all += piece;
    return all;
  };
  // Each input goes to a new session, so each starts a new HPACK context.
  auto request_block = [] {
    hpack_encoder hpack;
    return hpack.encode(get_request());
  };
  // The blocks of one input share an encoder, since the server decodes a whole connection with one
  // table. Each stream is cancelled right after it is opened.
  auto rapid_resets = [](std::size_t count) {
    hpack_encoder hpack;
    std::string all;
    for (std::size_t i = 0; i < count; ++i) {
      std::int32_t id = static_cast<std::int32_t>(2 * i + 1);
      all += frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, hpack.encode(get_request())) +
             frame(NGHTTP2_RST_STREAM, 0, id, test_support::be32(NGHTTP2_CANCEL));
    }
    return all;
  };
  // Left open without END_STREAM, so DATA frames on stream 1 are allowed and only their emptiness
  // counts against the client.
  std::string open_stream = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, request_block());
  std::string empty_data = frame(NGHTTP2_DATA, 0, 1);
  // One SETTINGS entry of six bytes: number 3, MAX_CONCURRENT_STREAMS, with the value 100. The
  // explicit 2 keeps the leading zero byte in the string.
  std::string settings_entry = std::string("\0\3", 2) + test_support::be32(100);

  struct row {
    const char* name;
    std::string input;
    bool fault;
  };
  // Each kind of flood stops at its bound, and one frame fewer is still fine.
  const row rows[] = {
      // Tokens come back each second, so more than a second's worth beyond the burst.
      {"rapid reset", rapid_resets(settings.reset_burst + settings.reset_rate + 1), true},
      {"resets within the burst", rapid_resets(settings.reset_burst - 1), false},
      {"CONTINUATION flood",
       frame(NGHTTP2_HEADERS, 0, 1, request_block()) +
           repeat(frame(NGHTTP2_CONTINUATION, 0, 1), settings.max_continuations + 1),
       true},
      {"PING flood", repeat(frame(NGHTTP2_PING, 0, 0, "12345678"), settings.max_outbound_ack + 1),
       true},
      {"SETTINGS flood", repeat(frame(NGHTTP2_SETTINGS, 0, 0), settings.max_outbound_ack + 1),
       true},
      {"acknowledgements within the bound",
       repeat(frame(NGHTTP2_PING, 0, 0, "12345678"), settings.max_outbound_ack - 1), false},
      {"too many SETTINGS entries",
       frame(NGHTTP2_SETTINGS, 0, 0, repeat(settings_entry, settings.max_settings_entries + 1)),
       true},
      {"empty DATA flood", open_stream + repeat(empty_data, settings.max_empty_data_frames + 1),
       true},
      {"empty DATA within the bound",
       open_stream + repeat(empty_data, settings.max_empty_data_frames), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    recording_observer seen;
    http2_session server(seen, settings);
    // The input comes in one call and output is taken only afterwards, so acknowledgements pile up
    // unsent. The opening SETTINGS frame needs one too, which is why the PING row within the bound
    // sends max_outbound_ack - 1.
    server.receive(connection_start() + r.input);
    std::string output = drain(server, settings.output_buffer);

    EXPECT_EQ(server.fault().has_value(), r.fault);
    EXPECT_EQ(frames_of_type(output, NGHTTP2_GOAWAY).size(), r.fault ? 1u : 0u);
    EXPECT_LE(frames_of_type(output, NGHTTP2_PING).size(), settings.max_outbound_ack);
    if (r.fault) {
      EXPECT_FALSE(server.wants_read());
    }
  }
}

// Fields that make up a header list of exactly `size` bytes as RFC 9113 counts them.
field_list header_list_of(std::size_t size) {
  field_list fields = get_request();
  // The four pseudo-headers come to 42 + 44 + 54 + 38 = 178 bytes and a further field takes at
  // least 39. The size must therefore be 178 or at least 217, or the unsigned remainder wraps
  // around.
  std::size_t left = size;
  for (const auto& [name, value] : fields)
    left -= name.size() + value.size() + 32;
  const std::size_t field_cost = 7 + 32;  // a name like "x-10001" and the overhead
  for (int i = 0; left > 0; ++i) {
    // With 60,050 left, a value of 60,000 would leave 11 bytes, too few for a field. The value is
    // cut by 39 to 59,961, which leaves 50: one more field with a value of 11 bytes.
    std::size_t value = std::min<std::size_t>(60'000, left - field_cost);
    // Leave enough for one more whole field, or nothing.
    if (std::size_t rest = left - field_cost - value; rest > 0 && rest < field_cost)
      value -= field_cost;
    // Counting from 10,000 keeps each name at seven characters, which field_cost relies on.
    fields.emplace_back("x-" + std::to_string(10'000 + i), std::string(value, 'v'));
    left -= field_cost + value;
  }
  return fields;
}

TEST(Http2Session, AnswersAHeaderListOverTheLimitWith431) {
  test_client::options o;
  // Raised to 2 MiB so that the client's own limit does not stop the lists before they reach the
  // server.
  o.max_send_header_block = 2 << 20;
  session_pair p({}, o);
  // A list of exactly the limit is accepted and one byte more is not. The plain request after them
  // shows that the HPACK tables stay in step across the refused block.
  std::int32_t fits = p.client.request(header_list_of(p.settings.max_header_list));
  std::int32_t over = p.client.request(header_list_of(p.settings.max_header_list + 1));
  std::int32_t after = p.client.request(get_request());
  p.pump();

  EXPECT_EQ(p.seen.requests.count(fits), 1u);
  // The session writes the 431 answer itself, and the observer does not hear of the request.
  EXPECT_EQ(p.seen.requests.count(over), 0u);
  EXPECT_EQ(p.seen.requests.count(after), 1u);
  const client_stream& refused = p.client.stream(over);
  ASSERT_EQ(refused.blocks.size(), 1u);
  EXPECT_EQ(refused.blocks[0],
            (field_list{{":status", "431"}, {"content-type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(refused.body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(refused.ended);
  EXPECT_FALSE(p.server.fault());
}

TEST(Http2Session, ResetsAStreamWhoseTrailersAreOverTheLimit) {
  test_client::options o;
  o.max_send_header_block = 2 << 20;
  session_pair p({}, o);
  field_list trailers = header_list_of(p.settings.max_header_list + 1);
  trailers.erase(trailers.begin(), trailers.begin() + 4);  // no pseudo-headers in trailers
  // Dropping the pseudo-headers took 178 bytes off the list. This field adds 6 + 200 + 32 = 238,
  // which puts the trailers 61 bytes over the limit.
  trailers.emplace_back("x-last", std::string(200, 't'));
  std::int32_t id = p.client.request(post_request(3), "abc", trailers);
  p.pump();

  // The request's head was within the limit, so here the stream is reset instead of being answered
  // with 431.
  EXPECT_EQ(p.client.stream(id).reset, NGHTTP2_PROTOCOL_ERROR);
  EXPECT_TRUE(p.seen.saw("closed 1 1"));
}

}  // namespace
}  // namespace rp::server
