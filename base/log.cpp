/*
 * Writes whole lines to standard output and standard error and formats local times for them.
 * Standard output goes through a per-thread batch: text is appended, and the batch is written when
 * it is full or when the installed scheduler brings about a flush. A thread without a scheduler
 * writes at once. Batch and time cache are thread-local, so no locks are needed, but a flush
 * reaches only the calling thread's lines.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace rp::base {
namespace {

// Formatting local time is costly (time-zone rules); a request-heavy process asks for the
// same second many times, so each thread keeps the texts of its last second.
struct formatted_second {
  std::time_t second = -1;
  std::string plain;   // "2006/01/02 15:04:05"
  std::string access;  // "2006/01/02 - 15:04:05"
};

const formatted_second& format_local(std::chrono::system_clock::time_point t) {
  thread_local formatted_second cache;
  std::time_t second = std::chrono::system_clock::to_time_t(t);
  if (second == cache.second) return cache;
  std::tm tm{};
  localtime_r(&second, &tm);
  char date[32];
  char time[16];
  // tm_year counts from 1900 and tm_mon from 0, so January 2006 arrives as 106 and 0.
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  cache.plain = std::string(date) + " " + time;
  cache.access = std::string(date) + " - " + time;
  cache.second = second;
  return cache;
}

constexpr std::size_t stdout_batch_limit = 64 * 1024;

struct stdout_batch {
  std::string pending;
  bool flush_scheduled = false;
  std::function<void()> schedule;
};

stdout_batch& thread_batch() {
  thread_local stdout_batch batch;
  return batch;
}

// Flushes a full batch, else makes sure that a flush is coming.
void batch_grown(stdout_batch& batch) {
  // Checked after the append, so a batch can exceed the limit by the last text added; lines are
  // not split to fit.
  if (batch.pending.size() >= stdout_batch_limit) {
    flush_stdout();
  } else if (!batch.flush_scheduled) {
    // Set before the call, so that a scheduler which flushes immediately leaves the flag cleared;
    // set afterwards, it would stay true and later lines would get no flush scheduled.
    batch.flush_scheduled = true;
    batch.schedule();
  }
}

}  // namespace

void write_stdout(std::string_view lines) {
  stdout_batch& batch = thread_batch();
  if (!batch.schedule) {
    write_all(STDOUT_FILENO, lines);
    return;
  }
  batch.pending += lines;
  batch_grown(batch);
}

void write_stdout_line(std::string_view text) {
  stdout_batch& batch = thread_batch();
  if (!batch.schedule) {
    std::string line(text);
    line += '\n';
    write_all(STDOUT_FILENO, line);
    return;
  }
  batch.pending += text;
  batch.pending += '\n';
  batch_grown(batch);
}

void set_stdout_flush_scheduler(std::function<void()> schedule) {
  thread_batch().schedule = std::move(schedule);
}

void flush_stdout() {
  stdout_batch& batch = thread_batch();
  // Cleared even for an empty batch, since the scheduled flush may arrive after a full batch was
  // already written. Otherwise the next line would wait for a flush that has already run.
  batch.flush_scheduled = false;
  if (batch.pending.empty()) return;
  write_all(STDOUT_FILENO, batch.pending);
  batch.pending.clear();
}

bool stdout_lines_waiting() {
  return !thread_batch().pending.empty();
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The rest of the text is dropped, and a flush then clears its batch all the same.
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

const std::string& local_date_time(std::chrono::system_clock::time_point t) {
  return format_local(t).plain;
}

const std::string& access_date_time(std::chrono::system_clock::time_point t) {
  return format_local(t).access;
}

void log_line(std::string_view message) {
  std::string line = local_date_time(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  write_all(STDERR_FILENO, line);
}

}  // namespace rp::base
