#pragma once

#include <string>
#include <string_view>

namespace rp::http {

// The shortest path equivalent to the given slash-separated one, by lexical processing only:
// repeated slashes collapse, "." elements go, each ".." goes with the element before it, a
// ".." right after a leading "/" goes, and a trailing slash goes. An empty result is ".".
std::string clean_path(std::string_view path);

// The path with every byte outside the unreserved set and "$&+,/:;=@" written as "%XX".
std::string escape_path(std::string_view path);

}  // namespace rp::http
