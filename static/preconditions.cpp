/*
 * Decides from a request's conditional headers whether to send the content, answer that it is
 * unchanged or refuse. An entity tag header takes the place of its date counterpart, If-Match and
 * its counterpart are judged before If-None-Match and its own, and only a request that passes both
 * steps gets a range to apply. Dates are compared in whole seconds, and an unparsable date in a
 * since-header leaves that condition without effect.
 */
#include "static/preconditions.h"

#include "http/date.h"
#include "static/http_dates.h"

namespace rp::static_files {
namespace {

using std::chrono::system_clock;

enum class comparison { strong, weak };

bool is_list_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_list_blanks(std::string_view s) {
  while (!s.empty() && is_list_blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_list_blank(s.back()))
    s.remove_suffix(1);
  return s;
}

// The quote, 0x22, is left out because it ends the tag; blanks and control characters are refused,
// bytes from 0x80 up pass.
bool is_etag_char(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80;
}

// Takes one entity tag off the front of `s`; empty when `s` does not begin with one.
std::string_view take_etag(std::string_view& s) {
  std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() <= start || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      // The tag keeps its quotes and any "W/", so even the tag `""` gives a non-empty result and
      // an empty one can mean failure.
      std::string_view tag = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return tag;
    }
    if (!is_etag_char(static_cast<unsigned char>(s[i]))) return {};
  }
  return {};
}

bool is_weak(std::string_view tag) {
  return tag.substr(0, 2) == "W/";
}

std::string_view opaque_part(std::string_view tag) {
  return is_weak(tag) ? tag.substr(2) : tag;
}

// An absent tag matches nothing. `W/"a"` and `"a"` match weakly, where only the quoted part
// counts, but not strongly, where a weak tag on either side rules it out.
bool etags_match(std::string_view a, const std::optional<std::string>& b, comparison how) {
  if (!b) return false;
  if (how == comparison::strong) return !is_weak(a) && !is_weak(*b) && a == *b;
  return opaque_part(a) == opaque_part(*b);
}

// Scans an If-Match or If-None-Match list; a malformed element ends the scan as not found.
bool list_matches(std::string_view list, const std::optional<std::string>& etag, comparison how) {
  for (;;) {
    list = trim_list_blanks(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // "*" matches whatever the content is, even when it has no entity tag.
    if (list.front() == '*') return true;
    std::string_view tag = take_etag(list);
    if (tag.empty()) return false;
    if (etags_match(tag, etag, how)) return true;
  }
}

bool is_get_or_head(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

bool is_usable_time(const std::optional<system_clock::time_point>& t) {
  return t && t->time_since_epoch().count() != 0;
}

// Header dates carry no fraction. A file changed at 10.7 s is announced as 10, and without the
// floor 10.7 would be later than 10 and the file would look changed each time.
seconds_time whole_seconds(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// The header date when If-Modified-Since / If-Unmodified-Since applies at all.
std::optional<seconds_time> applicable_date(std::string_view value, const validators& content) {
  if (value.empty() || !is_usable_time(content.modified)) return std::nullopt;
  return parse_http_date(value);
}

bool unmodified_since_fails(std::string_view value, const validators& content) {
  auto date = applicable_date(value, content);
  return date && whole_seconds(*content.modified) > *date;
}

bool modified_since_fails(std::string_view value, const validators& content) {
  auto date = applicable_date(value, content);
  return date && whole_seconds(*content.modified) <= *date;
}

// An entity tag in If-Range needs a strong match; a date must fall in the modification second.
bool if_range_holds(std::string_view value, const validators& content) {
  std::string_view rest = trim_list_blanks(value);
  std::string_view tag = take_etag(rest);
  // Text left after the tag makes the condition fail. A value with no tag in front is tried as a
  // date below.
  if (!tag.empty()) return rest.empty() && etags_match(tag, content.etag, comparison::strong);
  if (!content.modified) return false;
  auto date = parse_http_date(value);
  return date && *date == whole_seconds(*content.modified);
}

std::string range_to_apply(std::string_view method, const rp::http::header_map& headers,
                           const validators& content) {
  std::string_view range = headers.get("Range");
  if (range.empty() || !is_get_or_head(method)) return std::string(range);
  std::string_view if_range = headers.get("If-Range");
  if (if_range.empty() || if_range_holds(if_range, content)) return std::string(range);
  // If-Range did not hold, so the part the client has may belong to other content and no range is
  // applied.
  return {};
}

}  // namespace

precondition_result evaluate_preconditions(std::string_view method,
                                           const rp::http::header_map& request_headers,
                                           const validators& content) {
  using enum precondition_outcome;
  std::string_view if_match = request_headers.get("If-Match");
  // When If-Match is present, If-Unmodified-Since is not consulted, even if the tags matched. For
  // content without a tag only "*" can pass.
  if (!if_match.empty()) {
    if (!list_matches(if_match, content.etag, comparison::strong)) return {precondition_failed, {}};
  } else if (unmodified_since_fails(request_headers.get("If-Unmodified-Since"), content)) {
    return {precondition_failed, {}};
  }

  std::string_view if_none_match = request_headers.get("If-None-Match");
  // A list that matches nothing lets the request go on without a look at If-Modified-Since. On a
  // match the client already has this content: GET and HEAD get not_modified, other methods are
  // refused.
  if (!if_none_match.empty()) {
    if (list_matches(if_none_match, content.etag, comparison::weak)) {
      return {is_get_or_head(method) ? not_modified : precondition_failed, {}};
    }
  } else if (is_get_or_head(method) &&
             modified_since_fails(request_headers.get("If-Modified-Since"), content)) {
    return {not_modified, {}};
  }

  return {proceed, range_to_apply(method, request_headers, content)};
}

bool listing_not_modified(std::string_view method, const rp::http::header_map& request_headers,
                          std::optional<std::chrono::system_clock::time_point> modified) {
  return is_get_or_head(method) &&
         modified_since_fails(request_headers.get("If-Modified-Since"), validators{{}, modified});
}

std::optional<std::string_view> last_modified_value(
    std::optional<std::chrono::system_clock::time_point> modified) {
  // The start of the epoch yields no value, in step with the since-conditions, which ignore that
  // time.
  if (!is_usable_time(modified)) return std::nullopt;
  // A file answered again and again keeps its modification time.
  thread_local rp::http::http_date_cache cache;
  return cache.text(whole_seconds(*modified));
}

}  // namespace rp::static_files
