#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/header_values.h"

namespace rp::http {

// The canonical form of a header name: the first letter and every letter after a hyphen in
// upper case, the rest in lower case. A name holding a byte that is not a token character
// (RFC 9110 section 5.6.2) is returned unchanged, since it cannot be folded safely.
std::string canonical_header_key(std::string_view name);

// Every header name of every request and answer is checked byte by byte, so the check is inline.
inline constexpr std::array<bool, 256> token_chars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c)
    table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    table[c] = table[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[c] = true;
  return table;
}();

inline bool is_token_char(unsigned char c) {
  return token_chars[c];
}

// A method or a header name: one token character or more.
inline bool is_token(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return token_chars[c]; });
}

// The canonical spelling of each byte at the start of a word (upper case) and inside one
// (lower case); 0 for a byte that is not a token character. A word starts a name or follows a
// hyphen.
struct canonical_spellings {
  std::array<char, 256> word_start{};
  std::array<char, 256> in_word{};
};

inline constexpr canonical_spellings spellings = [] {
  canonical_spellings table;
  for (int c = 0; c < 256; ++c) {
    if (!token_chars[c]) continue;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    table.word_start[c] = static_cast<char>(letter ? (c & ~0x20) : c);
    table.in_word[c] = static_cast<char>(letter ? (c | 0x20) : c);
  }
  return table;
}();

// True when `name` is a token spelled in canonical form.
constexpr bool is_canonical_spelling(std::string_view name) {
  bool word_start = true;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const char spelled = word_start ? spellings.word_start[c] : spellings.in_word[c];
    if (spelled == 0 || spelled != ch) return false;
    word_start = c == '-';
  }
  return !name.empty();
}

// A header name as fields are added under it. A name written in the source must be spelled
// canonically, which the compiler checks, so adding it skips the spelling pass; any other name
// is put in canonical form as it is added.
class header_name {
 public:
  template <std::size_t N>
  consteval header_name(const char (&text)[N]) : text_(text, N - 1), canonical_(true) {
    if (!is_canonical_spelling(text_)) throw "a header name in the source must be canonical";
  }
  header_name(std::string_view text) : text_(text) {}
  header_name(const std::string& text) : text_(text) {}
  // A name that a parser has already spelled canonically (see field_name_reader).
  static header_name spelled(std::string_view text) { return header_name(text, true); }

  std::string_view text() const { return text_; }
  bool canonical() const { return canonical_; }

 private:
  header_name(std::string_view text, bool canonical) : text_(text), canonical_(canonical) {}

  std::string_view text_;
  bool canonical_ = false;
};

// Reads the name of a header line up to its colon, checking that it is a token and spelling it
// canonically in the same pass over its bytes, which every line of every head takes.
class field_name_reader {
 public:
  // The offset of the colon; npos when the line has none or the name before it is empty or not
  // a token.
  std::size_t read(std::string_view line);
  // The name last read, as a map takes it.
  header_name name() const {
    return raw_.size() <= spelled_.size() ? header_name::spelled({spelled_.data(), raw_.size()})
                                          : header_name(raw_);
  }
  // The name as it stood in the line.
  std::string_view raw() const { return raw_; }

 private:
  std::string_view raw_;
  std::array<char, 64> spelled_;
};

// Byte order of field names. Names mostly differ in their first byte, which decides without a
// call to compare the rest.
inline bool name_before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front())
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  return a < b;
}

// Header lines of a request, an answer or a trailer block. Names are held in canonical form
// and compared without regard to case; a name may have several lines, kept in the order
// added. A name can also be present with no line at all (`declare`), which some rules tell
// apart from an absent name.
class header_map {
 public:
  struct field {
    std::string name;
    header_values values;
  };

  // Adds one line after any lines of that name.
  void add(header_name name, std::string_view value);
  // Replaces all lines of that name by one.
  void set(header_name name, std::string_view value);
  // Makes the name present without lines, unless it already is.
  void declare(header_name name);
  void remove(std::string_view name);
  // Removes every field with one of these names, in one pass however many there are.
  void remove_all(std::span<const std::string> names);
  // Removes every field for which `doomed(field)` holds, in one pass.
  template <class Predicate>
  void remove_if(Predicate doomed) {
    auto kept_end = std::remove_if(fields_.begin(), fields_.end(), doomed);
    if (kept_end == fields_.end()) return;
    fields_.erase(kept_end, fields_.end());
    rebuild_index();
  }
  void clear() {
    fields_.clear();
    index_.clear();
  }

  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The first line of the name, or empty.
  std::string_view get(std::string_view name) const;
  // All lines of the name; empty when absent.
  const header_values& values(std::string_view name) const;

  const std::vector<field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  // The fields sorted by name in byte order, as they go on the wire.
  std::vector<const field*> sorted() const;
  // Calls `visit(field)` for each field in that order, with no allocation for a head of
  // ordinary size.
  template <class Visit>
  void for_each_sorted(Visit visit) const {
    if (fields_.size() > sorted_on_stack) {
      for (const field* f : sorted())
        visit(*f);
      return;
    }
    std::array<const field*, sorted_on_stack> order;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      order[i] = &fields_[i];
    const auto end = order.begin() + static_cast<std::ptrdiff_t>(fields_.size());
    std::sort(order.begin(), end, by_name);
    for (auto it = order.begin(); it != end; ++it)
      visit(**it);
  }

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
  static constexpr std::size_t sorted_on_stack = 32;

  // Names are unique within a map, so no two compare equal and a plain sort, which needs no
  // scratch memory, orders them as a stable one would.
  static bool by_name(const field* a, const field* b) { return name_before(a->name, b->name); }

  // A field of that name with one line, or none when `value` is null.
  void append(header_name name, const std::string_view* value);
  void rebuild_index();
  std::size_t position(std::string_view name) const;

  std::vector<field> fields_;
  std::unordered_map<std::string, std::size_t, folded_hash, folded_equal> index_;
};

// True when a comma-separated header value holds the token, ASCII letters compared without
// regard to case and blanks and tabs around each element ignored.
bool has_token(std::string_view value, std::string_view token);

}  // namespace rp::http
