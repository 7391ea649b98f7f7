#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/header_map.h"

namespace rp::static_files {

// What the answer knows about its content. An absent modification time is "unset"; the start
// of the Unix epoch is treated as unset by the date comparisons too, since file systems report
// it for files whose time is unknown.
struct validators {
  // A complete entity tag with its quotes, e.g. "\"v1\"" or "W/\"v1\""; the file answer has none.
  std::optional<std::string> etag;
  std::optional<std::chrono::system_clock::time_point> modified;
};

enum class precondition_outcome {
  proceed,
  not_modified,         // 304
  precondition_failed,  // 412
};

struct precondition_result {
  precondition_outcome outcome = precondition_outcome::proceed;
  // The "Range" value to apply; empty when there is none or If-Range dropped it. Only
  // meaningful when the outcome is `proceed`.
  std::string range;
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range in the
// order of RFC 7232 section 6. Each header counts by its first value.
precondition_result evaluate_preconditions(std::string_view method,
                                           const rp::http::header_map& request_headers,
                                           const validators& content);

// For a directory listing, where only If-Modified-Since counts and only for GET and HEAD: true
// when the listing has not changed since the header's date.
bool listing_not_modified(std::string_view method, const rp::http::header_map& request_headers,
                          std::optional<std::chrono::system_clock::time_point> modified);

// The "Last-Modified" value (IMF-fixdate, whole seconds), or nothing when the time is unset
// or the start of the epoch. The text is this thread's, valid until its next call.
std::optional<std::string_view> last_modified_value(
    std::optional<std::chrono::system_clock::time_point> modified);

}  // namespace rp::static_files
