/*
 * Keeps one process-wide mode and prints diagnostics only while it is debug. parse_mode merely
 * converts text; nothing changes until set_mode stores a value. The variable has no lock, so it
 * must be set before other threads read it.
 */
#include "router/mode.h"

#include <unistd.h>

#include "base/log.h"

namespace rp::router {
namespace {

constexpr std::string_view debug_tag = "[RP-debug] ";

mode current = mode::debug;

}  // namespace

std::optional<mode> parse_mode(std::string_view value) {
  if (value.empty() || value == "debug") return mode::debug;
  if (value == "release") return mode::release;
  if (value == "test") return mode::test;
  return std::nullopt;
}

std::string mode_error(std::string_view value) {
  return "router mode unknown: " + std::string(value) + " (available mode: debug release test)";
}

void set_mode(mode m) {
  current = m;
}
mode current_mode() {
  return current;
}
bool debugging() {
  return current == mode::debug;
}

void debug_print(std::string_view text) {
  if (!debugging()) return;
  std::string line(debug_tag);
  line += text;
  // The tag is already in the line, so back() is valid even for an empty text.
  if (line.back() != '\n') line += '\n';
  base::write_stdout(line);
}

void debug_print_error(std::string_view text) {
  if (!debugging()) return;
  std::string line(debug_tag);
  line += "[ERROR] ";
  line += text;
  line += '\n';
  base::write_all(STDERR_FILENO, line);
}

}  // namespace rp::router
