/*
 * Writes a line to standard output for a request once the rest of its chain has run. serve() notes
 * the path and start time, awaits the chain, then fills an access_entry from the context and
 * formats it into a per-thread buffer. The entry borrows the client address, method and errors
 * rather than copying them, so it has to be written before the coroutine suspends again.
 */
#include "router/access_log.h"

#include <arpa/inet.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/text.h"

namespace rp::router {
namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::size_t kept_line_capacity = 4096;

std::string_view status_colour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // Codes outside 200 to 499 end here, 1xx as well as 5xx.
  return "\x1b[97;41m";
}

std::string_view method_colour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return reset;
}

// Width in characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t display_width(std::string_view text) {
  std::size_t n = 0;
  // "é" is 0xC3 0xA9; the second byte masks to 0x80 and is not counted, so the width is 1.
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;
  return n;
}

// Appends only the spaces; text at or over the width gets none and is not cut, so the column
// widens.
void pad(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t shown = display_width(text);
  if (shown < width) out.append(width - shown, ' ');
}

void pad_left(std::string& out, std::string_view text, std::size_t width) {
  pad(out, text, width);
  out += text;
}

void pad_right(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  pad(out, text, width);
}

std::chrono::nanoseconds shown_latency(std::chrono::nanoseconds latency) {
  // Past a minute the fraction is dropped: 61.7 seconds becomes 61. Exactly one minute is left as
  // it is.
  if (latency > std::chrono::minutes(1))
    return std::chrono::duration_cast<std::chrono::seconds>(latency);
  return latency;
}

// Keep-alive connections, and all the clients of one machine, bring the same address again and
// again, each from a port of its own; parsing it each time would be wasted. The IP address
// depends on the host part alone.
const std::string& cached_client_ip(std::string_view remote_addr) {
  thread_local std::string last_host;
  thread_local std::string last_ip;
  const std::string_view host = remote_addr.substr(0, remote_addr.rfind(':'));
  // Both strings start empty, which already is the right answer for an empty host. The string
  // returned changes with the next different host on this thread.
  if (host != last_host) {
    last_ip = client_ip(remote_addr);
    last_host = host;
  }
  return last_ip;
}

}  // namespace

std::string format_access_line(const access_entry& entry, bool colours) {
  std::string line;
  line.reserve(128 + entry.path.size());
  append_access_line(line, entry, colours);
  return line;
}

// Colour codes are appended apart from the padded fields, so they do not count toward the column
// widths.
void append_access_line(std::string& out, const access_entry& entry, bool colours) {
  out += "[RP] ";
  out += base::access_date_time(entry.finished);
  out += " |";
  if (colours) out += status_colour(entry.status);
  out += ' ';
  base::append_number(out, static_cast<std::uint64_t>(entry.status), 3, ' ');
  out += ' ';
  if (colours) out += reset;
  out += "| ";
  pad_left(out, base::format_duration(shown_latency(entry.latency)), 13);
  out += " | ";
  // Fits the longest dotted IPv4 text; a longer IPv6 address pushes the rest of the line along.
  pad_left(out, entry.client_ip, 15);
  out += " |";
  if (colours) out += method_colour(entry.method);
  out += ' ';
  pad_right(out, entry.method, 7);
  out += ' ';
  if (colours) out += reset;
  out += ' ';
  base::append_quoted(out, entry.path);
  out += '\n';
  if (entry.errors) {
    for (std::size_t i = 0; i < entry.errors->size(); ++i) {
      out += "Error #";
      base::append_number(out, i + 1, 2);
      out += ": ";
      out += (*entry.errors)[i];
      out += '\n';
    }
  }
}

std::string client_ip(std::string_view remote_addr) {
  std::string_view host = remote_addr;
  // The last colon is the one before the port, as IPv6 text has colons of its own.
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos)
    host = host.substr(0, colon);
  while (!host.empty() && host.front() == ' ')
    host.remove_prefix(1);
  while (!host.empty() && host.back() == ' ')
    host.remove_suffix(1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string text(host);
  char canonical[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
  // An IPv4 peer in IPv6 form: its address is the last 4 of the 16 bytes, and is shown as plain
  // dotted text.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
  }
  return inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
}

bool colours_wanted() {
  termios attributes{};
  // Fails when standard output is a pipe or file; the attributes themselves are not used.
  if (tcgetattr(STDOUT_FILENO, &attributes) != 0) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::string_view(term) == "dumb");
}

asio::awaitable<void> access_log_layer::serve(context& ctx) const {
  const auto start = std::chrono::steady_clock::now();
  // Copied before the chain runs, since a later link can change the request's URL.
  std::string path = ctx.request.url.path;
  if (!ctx.request.url.raw_query.empty()) {
    path += '?';
    path += ctx.request.url.raw_query;
  }

  co_await ctx.next();

  access_entry entry;
  entry.latency = std::chrono::steady_clock::now() - start;
  entry.finished = std::chrono::system_clock::now();
  entry.status = ctx.writer.status();
  entry.client_ip = cached_client_ip(ctx.request.remote_addr);
  entry.method = ctx.request.method;
  entry.path = std::move(path);
  entry.errors = &ctx.errors;
  // Formatted into this thread's buffer, which keeps its room from one request to the next,
  // unless a long path or long errors made it large.
  thread_local std::string line;
  line.clear();
  append_access_line(line, entry, colours_);
  base::write_stdout(line);
  // clear() keeps the capacity, so a large buffer is given back by swapping with an empty string.
  if (line.capacity() > kept_line_capacity) std::string().swap(line);
}

}  // namespace rp::router
