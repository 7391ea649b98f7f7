// clang-format off
// clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. fuzz/serving_path_fuzz.cpp static/serving_path.cpp http/path.cpp -o serving_path_fuzz
// clang-format on
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/path.h"
#include "static/serving_path.h"

namespace {

// Feeds arbitrary paths and queries to the static path functions and aborts when a result breaks
// one of their rules. The first byte's low bit says whether the path is a directory, and the rest
// is cut at its first "?" into path and query. File names are derived from the cleaned path,
// redirects from the uncleaned one.
void check(bool ok) {
  if (!ok) std::abort();
}

// No empty, "." or ".." element, and no trailing slash unless the path is "/".
void check_clean(std::string_view clean) {
  check(!clean.empty() && clean.front() == '/');
  // The root's only slash is also its last, so it would fail the check below.
  if (clean == "/") return;
  check(clean.back() != '/');
  std::string_view rest = clean.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    check(!element.empty() && element != "." && element != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

void check_name(const std::string& name, std::string_view clean) {
  check(!name.empty() && name.front() != '/');
  // The last alternative is there for `index_file_name`, whose result may differ from the clean
  // path.
  check(name == "." || ("/" + name) == clean || name.ends_with("index.html"));
}

// Relative, and nothing before the first "/" that could read as a scheme or a host.
void check_location(const rp::static_files::redirect& r, std::string_view query) {
  const std::string& loc = r.location;
  check(!loc.empty() && loc.front() != '/' && loc.front() != '\\');
  std::size_t colon = loc.find(':');
  // With no slash at all `find` gives npos, which is never below `colon`: "a:b" fails, while
  // "./a:b" passes with 1 < 3.
  if (colon != std::string::npos) check(loc.find('/') < colon);
  if (!query.empty()) check(loc.ends_with("?" + std::string(query)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool is_directory = data[0] & 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t mark = input.find('?');
  std::string_view trimmed = input.substr(0, mark);
  // Without a "?" `mark + 1` would wrap to 0 and make the whole input the query.
  std::string_view query = mark == std::string_view::npos ? "" : input.substr(mark + 1);

  using namespace rp::static_files;
  serving_paths p = make_serving_paths(trimmed);
  check(p.serving == "/" + std::string(trimmed));
  check_clean(p.clean);
  // Cleaning a clean path again must change nothing.
  check(rp::http::clean_path(p.clean) == p.clean);
  check_name(file_name(p.clean), p.clean);
  check_name(index_file_name(p.clean), p.clean);

  if (auto r = index_page_redirect(p.serving, query)) {
    check_location(*r, query);
    check(r->location.starts_with("./"));
  }
  if (auto r = canonical_redirect(p.serving, is_directory, query)) {
    check_location(*r, query);
    // A file's redirect must climb one level: relative to "/a/b/", "../b" leads to "/a/b".
    check(is_directory || r->location.starts_with("../"));
  }
  return 0;
}
