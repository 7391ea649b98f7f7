#pragma once

#include <string_view>

namespace rp::http {

// The media type of content named from its first bytes; at most the first 512 bytes are
// looked at. Returns "application/octet-stream" when no rule matches. The result points at
// static storage.
std::string_view detect_content_type(std::string_view data);

}  // namespace rp::http
