#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace rp::base {
namespace {

// Formatting local time is costly (time-zone rules); a request-heavy process asks for the
// same second many times, so each thread remembers its last answer.
struct broken_down_cache {
  std::time_t second = -1;
  std::tm fields{};
};

const std::tm& local_fields(std::chrono::system_clock::time_point t) {
  thread_local broken_down_cache cache;
  std::time_t second = std::chrono::system_clock::to_time_t(t);
  if (second != cache.second) {
    localtime_r(&second, &cache.fields);
    cache.second = second;
  }
  return cache.fields;
}

std::string format_local(std::chrono::system_clock::time_point t, const char* separator) {
  const std::tm& tm = local_fields(t);
  char text[48];
  int n = std::snprintf(text, sizeof text, "%04d/%02d/%02d%s%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string local_date_time(std::chrono::system_clock::time_point t) {
  return format_local(t, " ");
}

std::string access_date_time(std::chrono::system_clock::time_point t) {
  return format_local(t, " - ");
}

void log_line(std::string_view message) {
  std::string line = local_date_time(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  write_all(STDERR_FILENO, line);
}

}  // namespace rp::base
