#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rp::static_files {

// One entry of a directory, with its facts read without following symbolic links.
struct directory_entry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
};

// The listing page of a directory: "<pre>\n", one "<a href=\"link\">label</a>\n" line per entry in
// ascending byte order of the names, then "</pre>\n". "." and ".." are left out, hidden names
// stay. Only a real directory gets a trailing "/": a link to a directory is a plain entry.
// Guarantees: the label cannot open or close markup and the link cannot leave its quoted
// attribute or read as a scheme, whatever bytes the names hold.
std::string listing_html(std::vector<directory_entry> entries);

// The display name with &, <, >, " and ' written as character references.
std::string listing_label(std::string_view display_name);

// The display name percent-encoded as a relative URL path, "./" in front when a ":" comes before
// any "/"; "*" alone stays "*".
std::string listing_link(std::string_view display_name);

}  // namespace rp::static_files
