#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace rp::base {

// Writes the text with one write(2) call where the system allows it, so lines of concurrent
// tasks never mix; a short write is continued. Failures are ignored: nothing can be reported
// about a broken standard stream.
void write_all(int fd, std::string_view text);

// Writes lines to standard output. On a thread that has a flush scheduler, lines are gathered
// and written together when the thread has finished its current round of work, when 64 KiB
// have gathered, or when `flush_stdout` is called; an answer waits for its lines to be written
// before it completes. Every line stays whole, so lines of concurrent requests never mix, and a
// request's path and access-log lines take one write instead of two.
void write_stdout(std::string_view lines);
// The same for one line given without its line feed.
void write_stdout_line(std::string_view text);
// Installs, for the calling thread, what arranges for `flush_stdout` to run on this same
// thread once its current round of work is done.
void set_stdout_flush_scheduler(std::function<void()> schedule);
void flush_stdout();
// True while lines of this thread wait for its scheduled flush.
bool stdout_lines_waiting();

// Local date and time as "2006/01/02 15:04:05". This thread's text, kept per second: valid until
// the thread asks for another second.
const std::string& local_date_time(std::chrono::system_clock::time_point t);

// Local date and time as "2006/01/02 - 15:04:05", the access-log form; kept the same way.
const std::string& access_date_time(std::chrono::system_clock::time_point t);

// The standard logger: one line on standard error with the local date and time in front.
void log_line(std::string_view message);

}  // namespace rp::base
