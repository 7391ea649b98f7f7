// clang-format off
// clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. fuzz/http2_session_fuzz.cpp server/http2_session.cpp server/http2_output_buffer.cpp server/http2_memory.cpp server/http2_outbox.cpp server/http2_request_head.cpp server/http2_fields.cpp http/header_map.cpp -lnghttp2 -o http2_session_fuzz
// clang-format on
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http2_session.h"

namespace {

using rp::server::http2_session;

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view empty_settings("\0\0\0\4\0\0\0\0\0", 9);
constexpr std::string_view answer_body = "fuzzed answer body";

// Answers each request in one of several ways, by its stream id, and reads every body at once.
struct answering_observer : http2_session::observer {
  void on_request(std::int32_t stream, rp::server::http2_request_head&&) override {
    rp::http::header_map fields;
    fields.add("Content-Type", "text/plain");
    switch (stream / 2 % 4) {
      case 0:
        session->submit_head(stream, 200, fields, false);
        session->offer_bytes(stream, answer_body, true);
        break;
      case 1:
        session->submit_interim(stream, 103, fields);
        session->submit_head(stream, 204, fields, true);
        break;
      case 2:
        session->submit_head(stream, 200, fields, false);
        session->offer_bytes(stream, answer_body, false);
        session->submit_trailers(stream, fields);
        break;
      default:
        session->reset(stream, 2);
    }
  }
  void on_body(std::int32_t stream) override {
    session->body_consume(stream, session->body_buffered(stream).size());
  }
  void on_send_ready(std::int32_t) override {}
  void on_stream_closed(std::int32_t, std::uint32_t) override {}

  http2_session* session = nullptr;
};

// The output must be whole frames no larger than the client allows by default, once nothing
// is pending any more.
void check_frames(std::string_view out) {
  while (out.size() >= 9) {
    std::size_t n = static_cast<unsigned char>(out[0]) << 16 |
                    static_cast<unsigned char>(out[1]) << 8 | static_cast<unsigned char>(out[2]);
    if (n > 16'384 || static_cast<unsigned char>(out[3]) > 9) __builtin_trap();
    if (out.size() < 9 + n) break;
    out.remove_prefix(9 + n);
  }
  if (!out.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  rp::server::http2_settings settings;
  answering_observer watcher;
  http2_session session(watcher, settings);
  watcher.session = &session;
  std::string output;
  auto drain = [&] {
    for (auto out = session.take_output(); !out.empty(); out = session.take_output()) {
      if (out.size() > settings.output_buffer) __builtin_trap();
      output.append(out.data(), out.size());
    }
  };
  session.receive(std::string(preface) + std::string(empty_settings));
  drain();
  // The first byte cuts the rest into reads of that many bytes.
  std::size_t piece = data[0] + 1u;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    session.receive(input.substr(at, piece));
    drain();
  }
  if (session.fault() && session.fault()->what == rp::server::http2_fault::kind::bad_preface) {
    __builtin_trap();
  }
  if (!session.fault() || session.fault()->what != rp::server::http2_fault::kind::internal) {
    check_frames(output);
  }
  return 0;
}
