#pragma once

#include <string>
#include <string_view>

namespace rp::http {

// The text with &, <, >, " and ' written as HTML character references, safe inside element
// content and quoted attribute values.
std::string html_escape(std::string_view text);

}  // namespace rp::http
