#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rp::static_files {

// The paths of one static request. Every byte of the trimmed path comes from the network, already
// percent-decoded, so it may hold "..", repeated slashes, backslashes or NUL bytes.
struct serving_paths {
  // "/" followed by the trimmed path, unchanged otherwise; the redirect rules look at this one.
  std::string serving;
  // `serving` cleaned lexically. Guarantees: begins with "/"; holds no empty, "." or ".."
  // element, so it never climbs above the root; ends with "/" only when it is "/" itself.
  // Backslashes are ordinary bytes, not separators.
  std::string clean;
};

serving_paths make_serving_paths(std::string_view trimmed_path);

// The name to open relative to the served directory for a clean path: "." for "/", otherwise the
// clean path without its leading "/". Guarantees: never absolute, never has a ".." element, so
// it stays under the served directory as far as the names go (symbolic links are the file
// system's business). It may hold NUL bytes, which opening refuses as the operating system
// would: cut at the NUL, "/..\0x" would name the parent of the served directory.
std::string file_name(std::string_view clean_path);

// The name of a directory's index file for the directory's clean path ("index.html" for "/"),
// with the same guarantees as `file_name`.
std::string index_file_name(std::string_view clean_path);

// The part of the serving path after its last "/" once trailing slashes are removed:
// "/docs" gives "docs", "/a/b.txt/" gives "b.txt", "/a/.." gives "..", "/" gives "".
std::string_view last_element(std::string_view serving_path);

// A redirect to the canonical form of the path: always relative, never with a host, scheme or
// leading "/", so it cannot send the client to another site.
struct redirect {
  std::string location;  // the target, then "?" and the raw query when that is not empty
};

// Decided before anything is opened: a serving path ending with "/index.html" goes to "./".
std::optional<redirect> index_page_redirect(std::string_view serving_path,
                                            std::string_view raw_query);

// Decided once the name is open: a directory asked for without a trailing slash goes to its last
// element and "/"; anything else asked for with a trailing slash goes to "../" and its last
// element. The element is written as decoded, without percent-encoding, except that "./" goes in
// front of one holding a ":" or beginning with a backslash, so that it cannot read as a scheme or
// as a "//host" reference.
std::optional<redirect> canonical_redirect(std::string_view serving_path, bool is_directory,
                                           std::string_view raw_query);

}  // namespace rp::static_files
