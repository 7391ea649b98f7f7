/*
 * Keeps named text options in definition order and fills them from command-line arguments. Options
 * are defined first, since parsing rejects names it does not find; each starts with its default as
 * its value, which parsing overwrites and lookups return. Parsing reports bad input through its
 * result, while a duplicate definition or a lookup of an undefined name throws.
 */
#include "base/options.h"

#include <algorithm>
#include <stdexcept>

#include "base/text.h"

namespace rp::base {
namespace {

option_set::parse_result error(std::string message) {
  return {option_set::outcome::error, std::move(message)};
}

// Shared by the const and non-const lookups; the option type is deduced from the container.
template <typename Options>
auto find_option(Options& options, std::string_view name) {
  return std::find_if(options.begin(), options.end(),
                      [name](const auto& opt) { return opt.name == name; });
}

}  // namespace

void option_set::define(std::string name, std::string default_value, std::string usage) {
  if (find(name) != nullptr) throw std::logic_error("option defined twice: " + name);
  // Copied before default_value is moved into the new option below.
  std::string value = default_value;
  options_.push_back(
      {std::move(name), std::move(default_value), std::move(usage), std::move(value)});
}

// Options are assigned as they are met, so those before a faulty argument keep their new values
// when an error is returned.
option_set::parse_result option_set::parse(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::size_t minus_signs = arg[1] == '-' ? 2 : 1;
    if (arg.size() == minus_signs) break;  // "--" ends the options and is itself consumed
    std::string_view name = std::string_view(arg).substr(minus_signs);
    // The length check above guarantees at least one character here. "---x" and "-=x" are both
    // rejected.
    if (name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);

    // Only the first "=" splits: "--a=b=c" sets a to "b=c", and "-a=" sets it to empty text.
    const std::size_t equals = name.find('=');
    const bool has_value = equals != std::string_view::npos;
    std::string_view inline_value;
    if (has_value) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    option* opt = find(name);
    if (opt == nullptr) {
      // Reached only when no option of that name is defined, so a program may define its own "h"
      // or "help".
      if (name == "h" || name == "help") return {outcome::help, {}};
      return error("flag provided but not defined: -" + std::string(name));
    }
    if (has_value) {
      opt->value = inline_value;
    } else if (i + 1 < args.size()) {
      // Advancing i consumes the value, so the loop does not read it as an option.
      opt->value = args[++i];
    } else {
      return error("flag needs an argument: -" + std::string(name));
    }
  }
  return {};
}

const std::string& option_set::value(std::string_view name) const {
  const auto it = find_option(options_, name);
  if (it == options_.end()) throw std::out_of_range("option not defined: " + std::string(name));
  return it->value;
}

std::string option_set::usage(std::string_view program) const {
  std::vector<const option*> sorted;
  // Sorting pointers leaves the options themselves in place.
  for (const option& opt : options_)
    sorted.push_back(&opt);
  std::sort(sorted.begin(), sorted.end(),
            [](const option* a, const option* b) { return a->name < b->name; });

  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const option* opt : sorted) {
    out += "  -" + opt->name + " string\n";
    out += "    \t" + opt->usage;
    if (!opt->default_value.empty()) out += " (default " + quote(opt->default_value) + ")";
    out += '\n';
  }
  return out;
}

// The pointer is good only until the next define, which may move the vector's elements.
option_set::option* option_set::find(std::string_view name) {
  const auto it = find_option(options_, name);
  return it == options_.end() ? nullptr : &*it;
}

}  // namespace rp::base
