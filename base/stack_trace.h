#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rp::base {

// Code addresses of the calls active on this thread, innermost first. Taking them is cheap;
// turning them into text (`describe`) reads the program's debug information.
class stack_trace {
 public:
  // The calls active in the caller, skipping `skip` innermost frames besides this one.
  static stack_trace capture(int skip = 0);

  // One entry per call: "file:line (0xaddr)\n", then, when the source file can be read,
  // "\tfunction: source line\n". Calls with no source information, and calls inside the
  // system's libraries and headers, are left out.
  std::string describe() const;

  bool empty() const { return pcs_.empty(); }

 private:
  std::vector<std::uintptr_t> pcs_;
};

// A function's name as the listing shows it: everything up to its last "/" removed, then
// everything up to and including its first "." removed.
std::string short_function_name(std::string name);

}  // namespace rp::base
