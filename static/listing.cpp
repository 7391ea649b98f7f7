/*
 * Turns a directory's entries into an HTML page of links. Entries are filtered, sorted by bare
 * name and given a display name, which is then written twice: percent-encoded as the link and
 * HTML-escaped as the label. Neither escaping can replace the other.
 */
#include "static/listing.h"

#include <algorithm>

#include "http/html.h"
#include "http/path.h"

namespace rp::static_files {
namespace {

bool is_listed(const directory_entry& entry) {
  return entry.name != "." && entry.name != "..";
}

std::string display_name(const directory_entry& entry) {
  return entry.is_dir && !entry.is_symlink ? entry.name + "/" : entry.name;
}

}  // namespace

std::string listing_label(std::string_view display_name) {
  return http::html_escape(display_name);
}

std::string listing_link(std::string_view display_name) {
  if (display_name == "*") return "*";
  std::string link = http::escape_path(display_name);
  std::size_t colon = link.find(':');
  // Without a "/", find gives npos, which is above any colon position, so a link "a:b" becomes
  // "./a:b" and "a" is not read as a scheme.
  if (colon != std::string::npos && colon < link.find('/')) link.insert(0, "./");
  return link;
}

std::string listing_html(std::vector<directory_entry> entries) {
  std::erase_if(entries, [](const directory_entry& e) { return !is_listed(e); });
  std::sort(entries.begin(), entries.end(),
            [](const directory_entry& a, const directory_entry& b) { return a.name < b.name; });
  std::string out = "<pre>\n";
  for (const directory_entry& entry : entries) {
    std::string shown = display_name(entry);
    out += "<a href=\"";
    out += listing_link(shown);
    out += "\">";
    out += listing_label(shown);
    out += "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

}  // namespace rp::static_files
