// The per-request text work, without sockets: parsing the heads that come in, writing those
// that go out, and the access-log line. Each benchmark runs one request's worth of the work.
#include <chrono>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "http/request_parser.h"
#include "proxy/request_writer.h"
#include "proxy/response_parser.h"
#include "router/access_log.h"
#include "server/http1_framing.h"

namespace rp {
namespace {

// What wrk sends, and what a browser sends for a page's script.
constexpr std::string_view load_tool_request =
    "GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n";
// Eleven header fields against the load tool's one, so the two parse_request results show how the
// cost grows with the fields. write_upstream_request starts from this text too, so a change here
// moves its figure as well.
constexpr std::string_view browser_request =
    "GET /static/app.js?v=3 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://www.example.com/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=0123456789abcdef; theme=dark\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "If-Modified-Since: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
    "\r\n";
// The text stops at the empty line that ends the head; the 12 body bytes announced by
// Content-Length are left out, as only the head is parsed.
constexpr std::string_view upstream_answer =
    "HTTP/1.1 200 OK\r\n"
    "Server: nginx\r\n"
    "Date: Sun, 20 Dec 2026 10:00:00 GMT\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 12\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";

void parse_request(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    // Made anew in each pass, so no fields from an earlier pass are left in it; building and
    // destroying it is part of the measured time.
    http::request_head head;
    http::head_parse_result result = http::parse_request_head(text, head);
    // Makes the compiler treat the value as used; otherwise it could drop work whose result
    // nothing reads.
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(head);
  }
}
// The last argument is handed to parse_request as text, and the middle one tells the two runs
// apart in the report.
BENCHMARK_CAPTURE(parse_request, load_tool, load_tool_request);
BENCHMARK_CAPTURE(parse_request, browser, browser_request);

void parse_upstream_answer(benchmark::State& state) {
  for (auto _ : state) {
    proxy::response_head head;
    proxy::response_parse_result result = proxy::parse_response_head(upstream_answer, head);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(parse_upstream_answer);

// The head of a 1 KiB file answer, as the file server leaves the fields.
void frame_file_answer(benchmark::State& state) {
  for (auto _ : state) {
    // The map is filled inside the loop, so the four set calls are timed together with
    // frame_answer.
    http::header_map header;
    header.set("Last-Modified", "Sun, 20 Dec 2026 09:00:00 GMT");
    header.set("Content-Type", "application/octet-stream");
    header.set("Accept-Ranges", "bytes");
    header.set("Content-Length", "1024");
    server::framing_input in;
    in.method = "GET";
    // The same length as the Content-Length text above; change the two together.
    in.declared_length = 1024;
    std::string head;
    server::framing framed = server::frame_answer(header, in, head);
    benchmark::DoNotOptimize(framed);
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(frame_file_answer);

// The request that goes upstream for a browser's request.
void write_upstream_request(benchmark::State& state) {
  http::request_head in;
  // Parsed once ahead of the loop, so the figure covers only building out and writing the head
  // from it.
  http::parse_request_head(browser_request, in);
  for (auto _ : state) {
    proxy::outgoing out{.method = in.method,
                        .url = in.url,
                        .upstream = "127.0.0.1:9000",
                        .host = in.host,
                        .headers = in.headers};
    std::string head = proxy::write_request_head(out);
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(write_upstream_request);

void access_line(benchmark::State& state) {
  // The clock is read once, outside the loop, so each pass formats the same moment and the cost of
  // reading the clock stays out of the figure.
  const router::access_entry entry{std::chrono::system_clock::now(),
                                   200,
                                   std::chrono::microseconds(153),
                                   "127.0.0.1",
                                   "GET",
                                   "/static/app.js?v=3",
                                   nullptr};
  std::string line;
  for (auto _ : state) {
    // Without this the line would grow by one entry per pass. The string itself lives across
    // passes, so its memory can be used again.
    line.clear();
    router::append_access_line(line, entry, false);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(access_line);

}  // namespace
}  // namespace rp
