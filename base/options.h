#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rp::base {

// Text-valued command-line options with a generated usage listing.
//
// Accepted forms: -name value, -name=value, --name value, --name=value. Parsing stops at the
// first argument that does not begin with "-", at "-" alone, or after "--" alone (consumed).
// The separate-value form takes the next argument whatever it looks like. An option given
// twice keeps its last value. The names h and help ask for the usage listing.
class option_set {
 public:
  enum class outcome { ok, help, error };
  struct parse_result {
    outcome kind = outcome::ok;
    // For an error: the one-line message, without a line feed.
    std::string message;
  };

  void define(std::string name, std::string default_value, std::string usage);

  // Parses the arguments that follow the program name.
  parse_result parse(std::span<const std::string> args);

  // The current value of a defined option.
  const std::string& value(std::string_view name) const;

  // The usage listing: "Usage of <program>:" and two lines per option, sorted by name.
  std::string usage(std::string_view program) const;

 private:
  struct option {
    std::string name;
    std::string default_value;
    std::string usage;
    std::string value;
  };
  option* find(std::string_view name);

  std::vector<option> options_;
};

}  // namespace rp::base
