#pragma once

#include <string_view>

namespace rp::http {

// The standard reason phrase of a status code, or empty for a code without one.
std::string_view status_text(int code);

// Statuses whose answers never carry a body: 1xx, 204 and 304.
bool body_allowed_for_status(int code);

}  // namespace rp::http
