#include "http/header_map.h"

#include <algorithm>
#include <array>

#include "http/ascii.h"

namespace rp::http {
namespace {

const header_values no_values;

// Most answers set a handful of fields, which would otherwise grow the list one step at a time.
constexpr std::size_t usual_field_count = 8;

// Spells the token characters that `text` starts with canonically into `out`, as far as its
// `room` goes, and returns how many there are. Every name of every head passes here, so it is
// one table look-up per byte.
std::size_t spell_token_prefix(std::string_view text, char* out, std::size_t room) {
  bool word_start = true;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char spelled = word_start ? spellings.word_start[c] : spellings.in_word[c];
    if (spelled == 0) break;
    if (i < room) out[i] = spelled;
    word_start = c == '-';
  }
  return i;
}

// Writes `name` into `key` in its canonical form, or as it is when it holds a byte that is not
// a token character; `name` must not lie in `key`.
void assign_canonical(std::string& key, std::string_view name) {
  key.assign(name);
  if (spell_token_prefix(name, key.data(), key.size()) != name.size()) key.assign(name);
}

}  // namespace

std::size_t field_name_reader::read(std::string_view line) {
  const std::size_t i = spell_token_prefix(line, spelled_.data(), spelled_.size());
  if (i == 0 || i == line.size() || line[i] != ':') return std::string_view::npos;
  raw_ = line.substr(0, i);
  return i;
}

std::string canonical_header_key(std::string_view name) {
  std::string key;
  assign_canonical(key, name);
  return key;
}

std::size_t header_map::folded_hash::operator()(std::string_view name) const {
  std::size_t hash = 14695981039346656037ULL;
  for (char c : name)
    hash = (hash ^ static_cast<unsigned char>(to_lower(c))) * 1099511628211ULL;
  return hash;
}

bool header_map::folded_equal::operator()(std::string_view a, std::string_view b) const {
  return iequals(a, b);
}

std::size_t header_map::position(std::string_view name) const {
  if (fields_.size() > scan_limit) {
    auto it = index_.find(name);
    return it == index_.end() ? fields_.size() : it->second;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (iequals(fields_[i].name, name)) return i;
  }
  return fields_.size();
}

const header_map::field* header_map::find(std::string_view name) const {
  std::size_t at = position(name);
  return at < fields_.size() ? &fields_[at] : nullptr;
}

header_map::field* header_map::find(std::string_view name) {
  std::size_t at = position(name);
  return at < fields_.size() ? &fields_[at] : nullptr;
}

void header_map::append(header_name name, const std::string_view* value) {
  if (fields_.empty()) fields_.reserve(usual_field_count);
  if (fields_.size() < fields_.capacity()) {
    // With room for one more the fields stay in place, and so do the name and the value when
    // they lie in one of them: the new field is made where it goes.
    field& added = fields_.emplace_back();
    if (name.canonical()) {
      added.name.assign(name.text());
    } else {
      assign_canonical(added.name, name.text());
    }
    if (value) added.values.push_back(*value);
  } else {
    // Copied before the list grows and moves the fields they may lie in.
    field added{name.canonical() ? std::string(name.text()) : canonical_header_key(name.text()),
                {}};
    if (value) added.values.push_back(*value);
    fields_.push_back(std::move(added));
  }
  if (fields_.size() == scan_limit + 1) {
    rebuild_index();
  } else if (fields_.size() > scan_limit) {
    index_.emplace(fields_.back().name, fields_.size() - 1);
  }
}

void header_map::rebuild_index() {
  index_.clear();
  if (fields_.size() <= scan_limit) return;
  index_.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i)
    index_.emplace(fields_[i].name, i);
}

void header_map::add(header_name name, std::string_view value) {
  if (field* f = find(name.text())) {
    f->values.push_back(value);
    return;
  }
  append(name, &value);
}

void header_map::set(header_name name, std::string_view value) {
  if (field* f = find(name.text())) {
    f->values.assign_one(value);
    return;
  }
  append(name, &value);
}

void header_map::declare(header_name name) {
  if (!find(name.text())) append(name, nullptr);
}

void header_map::remove(std::string_view name) {
  std::size_t at = position(name);
  if (at == fields_.size()) return;
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(at));
  rebuild_index();
}

void header_map::remove_all(std::span<const std::string> names) {
  // Taken only once a name is found: the names listed are mostly ones that are not there.
  std::vector<bool> doomed;
  for (const std::string& name : names) {
    std::size_t at = position(name);
    if (at == fields_.size()) continue;
    if (doomed.empty()) doomed.resize(fields_.size());
    doomed[at] = true;
  }
  if (doomed.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (doomed[i]) continue;
    if (kept != i) fields_[kept] = std::move(fields_[i]);
    ++kept;
  }
  fields_.resize(kept);
  rebuild_index();
}

std::string_view header_map::get(std::string_view name) const {
  const field* f = find(name);
  if (!f || f->values.empty()) return {};
  return f->values.front();
}

const header_values& header_map::values(std::string_view name) const {
  const field* f = find(name);
  return f ? f->values : no_values;
}

std::vector<const header_map::field*> header_map::sorted() const {
  std::vector<const field*> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_)
    out.push_back(&f);
  std::sort(out.begin(), out.end(), by_name);
  return out;
}

bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
      element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
      element.remove_suffix(1);
    if (iequals(element, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace rp::http
