/*
 * Turns the path of a static request into names to open and, where the client's URL is not the
 * canonical one, into a relative redirect. A request yields two paths: the raw serving path feeds
 * the redirect rules, because cleaning drops the trailing slash they decide on, and the clean path
 * feeds the file names. The functions share no state, and last_element returns a view that lives
 * no longer than its argument's bytes.
 */
#include "static/serving_path.h"

#include "http/path.h"

namespace rp::static_files {
namespace {

bool ends_with_slash(std::string_view path) {
  return !path.empty() && path.back() == '/';
}

redirect make_redirect(std::string target, std::string_view raw_query) {
  if (!raw_query.empty()) {
    target += '?';
    target += raw_query;
  }
  return redirect{std::move(target)};
}

// A scheme ("x:y/"), or a leading backslash, which browsers take for a slash ("\\host/").
bool reads_as_other_site(std::string_view element) {
  return element.find(':') != std::string_view::npos || element.starts_with('\\');
}

}  // namespace

serving_paths make_serving_paths(std::string_view trimmed_path) {
  std::string serving = "/";
  serving += trimmed_path;
  std::string clean = http::clean_path(serving);
  // Cleaning has to be finished before this line, since `serving` is moved from here.
  return serving_paths{std::move(serving), std::move(clean)};
}

std::string file_name(std::string_view clean_path) {
  while (!clean_path.empty() && clean_path.front() == '/')
    clean_path.remove_prefix(1);
  if (clean_path.empty()) return ".";
  return std::string(clean_path);
}

std::string index_file_name(std::string_view clean_path) {
  std::string directory = file_name(clean_path);
  if (directory == ".") return "index.html";
  return directory + "/index.html";
}

std::string_view last_element(std::string_view serving_path) {
  while (ends_with_slash(serving_path))
    serving_path.remove_suffix(1);
  std::size_t slash = serving_path.rfind('/');
  return slash == std::string_view::npos ? serving_path : serving_path.substr(slash + 1);
}

std::optional<redirect> index_page_redirect(std::string_view serving_path,
                                            std::string_view raw_query) {
  // The slash in the suffix keeps a name such as "/myindex.html" from matching.
  if (!serving_path.ends_with("/index.html")) return std::nullopt;
  return make_redirect("./", raw_query);
}

std::optional<redirect> canonical_redirect(std::string_view serving_path, bool is_directory,
                                           std::string_view raw_query) {
  const bool slash = ends_with_slash(serving_path);
  if (is_directory == slash) return std::nullopt;
  std::string_view element = last_element(serving_path);
  // The "../" in front already keeps the element from reading as a scheme or host, so the check
  // below is needed for directories alone: the file "/a/b.txt/" gives "../b.txt", the directory
  // "/a/x:y" gives "./x:y/".
  if (!is_directory) return make_redirect("../" + std::string(element), raw_query);
  std::string target = reads_as_other_site(element) ? "./" : "";
  target += element;
  target += '/';
  return make_redirect(std::move(target), raw_query);
}

}  // namespace rp::static_files
