/*
 * Purely lexical path cleaning and percent-escaping; neither function decodes escapes, so
 * clean_path treats "%2e%2e" as an ordinary element.
 */
#include "http/path.h"

#include <vector>

namespace rp::http {

std::string clean_path(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    // "a/../../b" pops "a", then keeps the second ".." because nothing is left to pop, giving
    // "../b"; the rooted "/../b" drops it and gives "/b".
    if (element != "..") {
      elements.push_back(element);
    } else if (!elements.empty() && elements.back() != "..") {
      elements.pop_back();
    } else if (!rooted) {
      elements.push_back(element);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

std::string escape_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // "%" is outside the kept set, so "%20" becomes "%2520". The byte is unsigned, which keeps
      // both hex indexes within 0 to 15.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace rp::http
