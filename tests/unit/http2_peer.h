/*
 * Gives tests two ways to play the client of an HTTP/2 server. Raw bytes are built with frame,
 * be32, connection_start and hpack_encoder, and the server's answer is split with parse_frames.
 * test_client instead runs an nghttp2 client session in memory: request queues work, take_output
 * gives the bytes for the server, receive takes the server's bytes, and callbacks file what
 * arrived under its stream. Nothing moves between the two sides until the test passes the bytes
 * across itself.
 */
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rp::test_support {

using field_list = std::vector<std::pair<std::string, std::string>>;

// The 24 bytes that open a client's HTTP/2 connection, ahead of its first frame.
inline constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The pairs point into the strings of the field list and copy nothing, so the list must outlive
// their use. nghttp2_nv has non-const pointers, hence the casts.
inline std::vector<nghttp2_nv> to_pairs(const field_list& fields) {
  std::vector<nghttp2_nv> pairs;
  for (const auto& [name, value] : fields) {
    pairs.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return pairs;
}

// One frame as bytes, for inputs no well-behaved client would send.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                         std::string_view payload = {}) {
  std::string f;
  // The frame header is 9 bytes: a 24-bit length, type, flags and a 31-bit stream number,
  // big-endian. The length is not checked against a limit, so a payload of 16,385 bytes gives a
  // frame over HTTP/2's default maximum.
  std::size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  // The top bit of the stream number is reserved and has to be sent as 0, so the first byte is
  // masked with 0x7f.
  for (int shift = 24; shift >= 0; shift -= 8)
    f += static_cast<char>((stream >> shift) & (shift == 24 ? 0x7f : 0xff));
  f += payload;
  return f;
}

// Most significant byte first, as HTTP/2 sends integers: 8 gives 00 00 00 08.
inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The preface and an empty SETTINGS frame: what a client sends before anything else.
inline std::string connection_start() {
  return std::string(client_preface) + frame(NGHTTP2_SETTINGS, 0, 0);
}

// Header blocks for raw frames, in one HPACK context: blocks must be fed to the server in the
// order they were encoded.
class hpack_encoder {
 public:
  // 4096 bytes is the default size of HPACK's dynamic table in HTTP/2, which applies until
  // SETTINGS say otherwise.
  hpack_encoder() { nghttp2_hd_deflate_new(&deflater_, 4096); }
  ~hpack_encoder() { nghttp2_hd_deflate_del(deflater_); }
  // The object owns its deflater, so a copy would delete it twice.
  hpack_encoder(const hpack_encoder&) = delete;
  hpack_encoder& operator=(const hpack_encoder&) = delete;

  std::string encode(const field_list& fields) {
    std::vector<nghttp2_nv> pairs = to_pairs(fields);
    // Sized for the worst case and then cut to what was written; a failed encoding gives an empty
    // block.
    std::string block(nghttp2_hd_deflate_bound(deflater_, pairs.data(), pairs.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()),
                                      block.size(), pairs.data(), pairs.size());
    block.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return block;
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

// A frame read back from the server's output.
struct raw_frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;

  // The error code of a RST_STREAM or GOAWAY frame.
  std::uint32_t error_code() const {
    // A GOAWAY payload starts with the 4-byte last stream number and the code follows, while
    // RST_STREAM has the code alone. A payload that is too short gives 0xffffffff, which is none
    // of HTTP/2's defined codes.
    std::size_t at = type == NGHTTP2_GOAWAY ? 4 : 0;
    if (payload.size() < at + 4) return ~0u;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i)
      v = v << 8 | static_cast<unsigned char>(payload[i]);
    return v;
  }
};

inline std::vector<raw_frame> parse_frames(std::string_view bytes) {
  std::vector<raw_frame> frames;
  while (bytes.size() >= 9) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t n = byte(0) << 16 | byte(1) << 8 | byte(2);
    // A frame whose payload is not all there is left out, as are fewer than 9 trailing bytes.
    if (bytes.size() < 9 + n) break;
    raw_frame f;
    f.type = byte(3);
    f.flags = byte(4);
    f.stream = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
    f.payload = bytes.substr(9, n);
    frames.push_back(std::move(f));
    bytes.remove_prefix(9 + n);
  }
  return frames;
}

// What the client saw on one stream.
struct client_stream {
  std::vector<field_list> blocks;  // each HEADERS block, in order
  std::string body;
  std::vector<std::pair<std::size_t, std::uint8_t>> data_frames;  // payload size and flags
  bool ended = false;                                             // END_STREAM arrived
  std::optional<std::uint32_t> reset;                             // RST_STREAM's code
};

// An HTTP/2 client session in memory, from the same protocol library, to talk to the server.
class test_client {
 public:
  // With auto_window_update off, window goes back to the server through consume. nghttp2 does not
  // send a header block above max_send_header_block, so tests of huge header lists must raise it.
  struct options {
    std::vector<nghttp2_settings_entry> settings;
    bool auto_window_update = true;
    std::size_t max_send_header_block = 64 * 1024;
    std::int32_t connection_window = 65'535;
  };

  explicit test_client(const options& o) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // nghttp2's option is the negative of this one, hence the swapped values.
    nghttp2_option_set_no_auto_window_update(opt, o.auto_window_update ? 0 : 1);
    nghttp2_option_set_max_send_header_block_length(opt, o.max_send_header_block);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    // The session keeps its own copy of the options and callbacks, so both helper objects can go
    // now.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, o.settings.data(), o.settings.size());
    // Stream 0 stands for the connection as a whole. Its window starts at 65,535 and SETTINGS
    // cannot change it, so it needs this separate call.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, o.connection_window);
  }
  ~test_client() { nghttp2_session_del(session_); }
  // The session holds this object's address for its callbacks, so the object must stay where it
  // was made.
  test_client(const test_client&) = delete;
  test_client& operator=(const test_client&) = delete;

  // Starts a request; with a body, it is sent as the windows allow, then the trailers if any.
  std::int32_t request(const field_list& fields, std::optional<std::string> body = std::nullopt,
                       const field_list& trailers = {}) {
    std::vector<nghttp2_nv> pairs = to_pairs(fields);
    // Without a data provider nghttp2 sets END_STREAM on the HEADERS frame.
    if (!body)
      return nghttp2_submit_request(session_, nullptr, pairs.data(), pairs.size(), nullptr,
                                    nullptr);
    // nghttp2 reads the upload through a raw pointer when it frames the body, after this call has
    // returned. The unique_ptr holds the upload in place while uploads_ grows.
    uploads_.push_back(std::make_unique<upload>(upload{std::move(*body), 0, trailers}));
    nghttp2_data_provider provider{};
    provider.source.ptr = uploads_.back().get();
    provider.read_callback = read_upload;
    return nghttp2_submit_request(session_, nullptr, pairs.data(), pairs.size(), &provider,
                                  nullptr);
  }

  std::string take_output() {
    std::string out;
    const std::uint8_t* data = nullptr;
    // The data pointer is valid only until the next send call, so each piece is copied at once.
    // Both an empty result and an error end the loop.
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return out;
  }
  void receive(std::span<const char> bytes) {
    nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             bytes.size());
  }
  // Gives back window for body bytes received, when automatic window updates are off.
  void consume(std::int32_t stream, std::size_t n) { nghttp2_session_consume(session_, stream, n); }

  // Makes an empty record for a stream not seen yet. Map nodes do not move, so a test can keep the
  // reference while further streams come in.
  client_stream& stream(std::int32_t id) { return streams_[id]; }
  std::size_t frames_received(std::uint8_t type) const {
    return static_cast<std::size_t>(
        std::count(received_types_.begin(), received_types_.end(), type));
  }
  std::optional<std::uint32_t> goaway() const { return goaway_; }

 private:
  struct upload {
    std::string data;
    std::size_t sent;
    field_list trailers;
  };

  static test_client& self(void* user_data) { return *static_cast<test_client*>(user_data); }

  static ssize_t read_upload(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void*) {
    upload& u = *static_cast<upload*>(source->ptr);
    // The length is what frame size and windows allow, so a large body takes several calls. An
    // empty one gives 0 bytes and EOF in the first.
    std::size_t n = std::min(length, u.data.size() - u.sent);
    std::memcpy(buf, u.data.data() + u.sent, n);
    u.sent += n;
    if (u.sent == u.data.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // EOF alone would put END_STREAM on this DATA frame. The extra flag holds it back, and the
      // trailers queued here end the stream instead.
      if (!u.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> pairs = to_pairs(u.trailers);
        nghttp2_submit_trailer(session, id, pairs.data(), pairs.size());
      }
    }
    return static_cast<ssize_t>(n);
  }
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    self(user_data).streams_[frame->hd.stream_id].blocks.emplace_back();
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_len, const std::uint8_t* value, std::size_t value_len,
                       std::uint8_t, void* user_data) {
    // on_begin_headers has opened the list that back() refers to, so interim answers, the final
    // head and trailers stay apart.
    self(user_data).streams_[frame->hd.stream_id].blocks.back().emplace_back(
        std::string(reinterpret_cast<const char*>(name), name_len),
        std::string(reinterpret_cast<const char*>(value), value_len));
    return 0;
  }
  // Runs once per complete frame. Connection-level frames are filed under stream 0, where the
  // END_STREAM bit means ACK on SETTINGS and PING, so the ended flag has a meaning only for real
  // streams.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    test_client& c = self(user_data);
    c.received_types_.push_back(frame->hd.type);
    client_stream& s = c.streams_[frame->hd.stream_id];
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s.ended = true;
    if (frame->hd.type == NGHTTP2_DATA)
      s.data_frames.emplace_back(frame->hd.length, frame->hd.flags);
    if (frame->hd.type == NGHTTP2_RST_STREAM) s.reset = frame->rst_stream.error_code;
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_ = frame->goaway.error_code;
    return 0;
  }
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    // A DATA frame may come in several chunks; its size is recorded once, in on_frame_recv.
    self(user_data).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<upload>> uploads_;
  std::map<std::int32_t, client_stream> streams_;
  std::vector<std::uint8_t> received_types_;
  std::optional<std::uint32_t> goaway_;
};

}  // namespace rp::test_support
