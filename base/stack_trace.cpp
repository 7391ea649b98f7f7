#include "base/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>

namespace rp::base {
namespace {

void ignore_error(void*, const char*, int) {}

backtrace_state* shared_state() {
  // libbacktrace keeps what it has read of the debug information in this state for the life
  // of the process; it is safe to share between threads.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return state;
}

struct frame {
  std::uintptr_t pc = 0;
  std::string file;
  int line = 0;
  std::string function;
};

std::string demangle(const char* name) {
  if (!name) return "???";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

int collect_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* fn) {
  if (file) static_cast<std::vector<frame>*>(data)->push_back({pc, file, line, demangle(fn)});
  return 0;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return std::string(s);
}

// The trimmed text of a line of a source file, or "???" when the file has no such line; no
// value when the file cannot be read.
bool read_source_line(const std::string& file, int line, std::string& out) {
  std::ifstream in(file);
  if (!in) return false;
  std::string text;
  for (int n = 1; std::getline(in, text); ++n) {
    if (n == line) {
      out = trim(text);
      return true;
    }
  }
  out = "???";
  return true;
}

}  // namespace

stack_trace stack_trace::capture(int skip) {
  stack_trace trace;
  backtrace_simple(
      shared_state(), skip + 1,
      [](void* data, std::uintptr_t pc) {
        static_cast<std::vector<std::uintptr_t>*>(data)->push_back(pc);
        return 0;
      },
      ignore_error, &trace.pcs_);
  return trace;
}

std::string stack_trace::describe() const {
  std::vector<frame> frames;
  for (std::uintptr_t pc : pcs_)
    backtrace_pcinfo(shared_state(), pc, collect_frame, ignore_error, &frames);
  std::string out;
  for (const frame& f : frames) {
    // Calls inside the system's libraries and headers say nothing about the failure.
    if (f.file.starts_with("/usr/")) continue;
    char head[64];
    std::snprintf(head, sizeof head, ":%d (0x%lx)\n", f.line, static_cast<unsigned long>(f.pc));
    out += f.file;
    out += head;
    std::string source;
    if (!read_source_line(f.file, f.line, source)) continue;
    out += '\t';
    out += short_function_name(f.function);
    out += ": ";
    out += source;
    out += '\n';
  }
  return out;
}

std::string short_function_name(std::string name) {
  if (std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (std::size_t dot = name.find('.'); dot != std::string::npos) name.erase(0, dot + 1);
  return name;
}

}  // namespace rp::base
