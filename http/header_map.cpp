#include "http/header_map.h"

#include <algorithm>

#include "http/ascii.h"

namespace rp::http {
namespace {

const std::vector<std::string> no_values;

}  // namespace

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string canonical_header_key(std::string_view name) {
  for (unsigned char c : name) {
    if (!is_token_char(c)) return std::string(name);
  }
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (!upper && c >= 'A' && c <= 'Z') c += 'a' - 'A';
    upper = c == '-';
  }
  return key;
}

const header_map::field* header_map::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return &f;
  }
  return nullptr;
}

header_map::field* header_map::find(std::string_view name) {
  for (auto& f : fields_) {
    if (iequals(f.name, name)) return &f;
  }
  return nullptr;
}

void header_map::add(std::string_view name, std::string_view value) {
  if (field* f = find(name)) {
    f->values.emplace_back(value);
    return;
  }
  fields_.push_back({canonical_header_key(name), {std::string(value)}});
}

void header_map::set(std::string_view name, std::string_view value) {
  if (field* f = find(name)) {
    f->values.assign(1, std::string(value));
    return;
  }
  fields_.push_back({canonical_header_key(name), {std::string(value)}});
}

void header_map::declare(std::string_view name) {
  if (!find(name)) fields_.push_back({canonical_header_key(name), {}});
}

void header_map::remove(std::string_view name) {
  std::erase_if(fields_, [&](const field& f) { return iequals(f.name, name); });
}

std::string_view header_map::get(std::string_view name) const {
  const field* f = find(name);
  if (!f || f->values.empty()) return {};
  return f->values.front();
}

const std::vector<std::string>& header_map::values(std::string_view name) const {
  const field* f = find(name);
  return f ? f->values : no_values;
}

std::vector<const header_map::field*> header_map::sorted() const {
  std::vector<const field*> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_)
    out.push_back(&f);
  std::stable_sort(out.begin(), out.end(),
                   [](const field* a, const field* b) { return a->name < b->name; });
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
