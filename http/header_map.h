#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rp::http {

// The canonical form of a header name: the first letter and every letter after a hyphen in
// upper case, the rest in lower case. A name holding a byte that is not a token character
// (RFC 9110 section 5.6.2) is returned unchanged, since it cannot be folded safely.
std::string canonical_header_key(std::string_view name);

bool is_token_char(unsigned char c);

// Header lines of a request, an answer or a trailer block. Names are held in canonical form
// and compared without regard to case; a name may have several lines, kept in the order
// added. A name can also be present with no line at all (`declare`), which some rules tell
// apart from an absent name.
class header_map {
 public:
  struct field {
    std::string name;
    std::vector<std::string> values;
  };

  // Adds one line after any lines of that name.
  void add(std::string_view name, std::string_view value);
  // Replaces all lines of that name by one.
  void set(std::string_view name, std::string_view value);
  // Makes the name present without lines, unless it already is.
  void declare(std::string_view name);
  void remove(std::string_view name);
  // Removes every field with one of these names, in one pass however many there are.
  void remove_all(std::span<const std::string> names);
  void clear() {
    fields_.clear();
    index_.clear();
  }

  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The first line of the name, or empty.
  std::string_view get(std::string_view name) const;
  // All lines of the name; empty when absent.
  const std::vector<std::string>& values(std::string_view name) const;

  const std::vector<field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  // The fields sorted by name in byte order, as they go on the wire.
  std::vector<const field*> sorted() const;

  const field* find(std::string_view name) const;
  field* find(std::string_view name);

 private:
  // Hashes and compares names with ASCII letters folded, looked up by any string_view.
  struct folded_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const;
  };
  struct folded_equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  // Heads with up to this many names are searched by a scan, which is cheaper than hashing
  // and allocates nothing; larger ones get an index so that a head of many tiny fields costs
  // linear time, not quadratic.
  static constexpr std::size_t scan_limit = 16;

  // A field of that name with one line, or none when `value` is null.
  void append(std::string_view name, const std::string_view* value);
  void rebuild_index();
  std::size_t position(std::string_view name) const;

  std::vector<field> fields_;
  std::unordered_map<std::string, std::size_t, folded_hash, folded_equal> index_;
};

// True when a comma-separated header value holds the token, ASCII letters compared without
// regard to case and blanks and tabs around each element ignored.
bool has_token(std::string_view value, std::string_view token);

}  // namespace rp::http
