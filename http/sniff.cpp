/*
 * Names a media type by trying an ordered table of signatures on the start of the content; the
 * first row that matches decides. Each row's kind selects the test, and matches hands that test
 * either the data from its first byte or the data after leading blanks, as HTML tags and plain
 * text need. The text row must stay last, because it accepts whatever holds no binary byte and
 * would hide the rows behind it.
 */
#include "http/sniff.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace rp::http {
namespace {

using namespace std::literals;

constexpr std::size_t max_sniff_len = 512;

enum class kind : std::uint8_t { html_tag, exact_prefix, masked_prefix, mp4, text };

// A masked prefix has one run of wildcard bytes, [any_at, any_at + any_len); the pattern holds
// '?' there only to keep the table readable.
struct signature {
  kind how;
  std::string_view pattern;
  std::string_view type;
  // Read only for exact_prefix rows; html_tag and text rows start after the blanks in any case.
  bool after_blanks = false;
  std::uint8_t any_at = 0;
  std::uint8_t any_len = 0;
};

constexpr auto html = "text/html; charset=utf-8"sv;
constexpr auto icon = "image/x-icon"sv;
constexpr auto rar = "application/x-rar-compressed"sv;
constexpr auto eot_pattern = "??????????????????????????????????LP"sv;
// The pattern is 34 wildcards and then "LP" at offsets 34 and 35. A miscounted "?" would shift
// those two bytes away from the any_len of 34 in the table.
static_assert(eot_pattern.size() == 36);

// Patterns need the sv suffix because several hold zero bytes, at which a plain C string would
// end. The wasm pattern is split into two literals because "\x00a" would be read as a single hex
// escape.
constexpr signature signatures[] = {
    {kind::html_tag, "<!DOCTYPE HTML"sv, html},
    {kind::html_tag, "<HTML"sv, html},
    {kind::html_tag, "<HEAD"sv, html},
    {kind::html_tag, "<SCRIPT"sv, html},
    {kind::html_tag, "<IFRAME"sv, html},
    {kind::html_tag, "<H1"sv, html},
    {kind::html_tag, "<DIV"sv, html},
    {kind::html_tag, "<FONT"sv, html},
    {kind::html_tag, "<TABLE"sv, html},
    {kind::html_tag, "<A"sv, html},
    {kind::html_tag, "<STYLE"sv, html},
    {kind::html_tag, "<TITLE"sv, html},
    {kind::html_tag, "<B"sv, html},
    {kind::html_tag, "<BODY"sv, html},
    {kind::html_tag, "<BR"sv, html},
    {kind::html_tag, "<P"sv, html},
    {kind::html_tag, "<!--"sv, html},
    {kind::exact_prefix, "<?xml"sv, "text/xml; charset=utf-8"sv, true},
    {kind::exact_prefix, "%PDF-"sv, "application/pdf"sv},
    {kind::exact_prefix, "%!PS-Adobe-"sv, "application/postscript"sv},
    {kind::masked_prefix, "\xFE\xFF??"sv, "text/plain; charset=utf-16be"sv, false, 2, 2},
    {kind::masked_prefix, "\xFF\xFE??"sv, "text/plain; charset=utf-16le"sv, false, 2, 2},
    {kind::masked_prefix, "\xEF\xBB\xBF?"sv, "text/plain; charset=utf-8"sv, false, 3, 1},
    {kind::exact_prefix, "\x00\x00\x01\x00"sv, icon},
    {kind::exact_prefix, "\x00\x00\x02\x00"sv, icon},
    {kind::exact_prefix, "BM"sv, "image/bmp"sv},
    {kind::exact_prefix, "GIF87a"sv, "image/gif"sv},
    {kind::exact_prefix, "GIF89a"sv, "image/gif"sv},
    {kind::masked_prefix, "RIFF????WEBPVP"sv, "image/webp"sv, false, 4, 4},
    {kind::exact_prefix, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {kind::exact_prefix, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    {kind::exact_prefix, ".snd"sv, "audio/basic"sv},
    {kind::masked_prefix, "FORM????AIFF"sv, "audio/aiff"sv, false, 4, 4},
    {kind::exact_prefix, "ID3"sv, "audio/mpeg"sv},
    {kind::exact_prefix, "OggS\x00"sv, "application/ogg"sv},
    {kind::exact_prefix, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {kind::masked_prefix, "RIFF????AVI "sv, "video/avi"sv, false, 4, 4},
    {kind::masked_prefix, "RIFF????WAVE"sv, "audio/wave"sv, false, 4, 4},
    {kind::mp4, ""sv, "video/mp4"sv},
    {kind::exact_prefix, "\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    {kind::masked_prefix, eot_pattern, "application/vnd.ms-fontobject"sv, false, 0, 34},
    {kind::exact_prefix, "\x00\x01\x00\x00"sv, "font/ttf"sv},
    {kind::exact_prefix, "OTTO"sv, "font/otf"sv},
    {kind::exact_prefix, "ttcf"sv, "font/collection"sv},
    {kind::exact_prefix, "wOFF"sv, "font/woff"sv},
    {kind::exact_prefix, "wOF2"sv, "font/woff2"sv},
    {kind::exact_prefix, "\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {kind::exact_prefix, "PK\x03\x04"sv, "application/zip"sv},
    {kind::exact_prefix, "Rar!\x1A\x07\x00"sv, rar},
    {kind::exact_prefix, "Rar!\x1A\x07\x01\x00"sv, rar},
    {kind::exact_prefix,
     "\x00"
     "asm"sv,
     "application/wasm"sv},
    {kind::text, ""sv, "text/plain; charset=utf-8"sv},
};
static_assert(std::size(signatures) == 52);

bool is_blank(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view skip_blanks(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && is_blank(static_cast<unsigned char>(data[i])))
    ++i;
  return data.substr(i);
}

// Letters in tag patterns are upper case; the content may use either case.
bool tag_byte_matches(char want, char got) {
  // Clearing bit 0x20 folds a lower-case letter to upper case: 'h' (0x68) becomes 'H' (0x48).
  // Other pattern bytes such as '<' or '1' are compared exactly, as the mask would alter them.
  if (want >= 'A' && want <= 'Z') return (static_cast<unsigned char>(got) & 0xDF) == want;
  return got == want;
}

bool matches_tag(std::string_view tag, std::string_view data) {
  // The data must be longer than the tag, since the byte after it is examined too. That byte keeps
  // "<B" from matching "<body>", which has a row of its own.
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (!tag_byte_matches(tag[i], data[i])) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool matches_masked(const signature& sig, std::string_view data) {
  const auto& p = sig.pattern;
  if (data.size() < p.size()) return false;
  std::size_t tail = sig.any_at + sig.any_len;
  return data.substr(0, sig.any_at) == p.substr(0, sig.any_at) &&
         data.substr(tail, p.size() - tail) == p.substr(tail);
}

// Needs at least four bytes. The cast stops a byte of 0x80 or more from being sign-extended over
// the bytes already shifted in.
std::uint32_t read_be32(std::string_view data) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v = v << 8 | static_cast<unsigned char>(data[i]);
  return v;
}

// The brand list of an "ftyp" box: the major brand at 8, then the compatible brands from 16;
// the minor version at 12 is not a brand.
bool matches_mp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = read_be32(data);
  // The whole box must lie within the examined bytes, and its size must be a multiple of 4, so
  // every brand read below is in range. A size of 24 tries offsets 8, 16 and 20; a size of 8 or
  // less tries none.
  if (box_size % 4 != 0 || box_size > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at < box_size; at += 4) {
    if (at != 12 && data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Of the bytes below 0x20, tab, LF, FF, CR and ESC are let through; everything from 0x20 up counts
// as text, bytes above 0x7F included.
bool is_binary_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool looks_like_text(std::string_view data) {
  // Empty data passes, so empty or all-blank content is reported as plain text.
  for (char c : data) {
    if (is_binary_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool matches(const signature& sig, std::string_view data, std::string_view from_blanks) {
  switch (sig.how) {
    case kind::html_tag:
      return matches_tag(sig.pattern, from_blanks);
    case kind::exact_prefix:
      return (sig.after_blanks ? from_blanks : data).starts_with(sig.pattern);
    case kind::masked_prefix:
      return matches_masked(sig, data);
    case kind::mp4:
      return matches_mp4(data);
    case kind::text:
      return looks_like_text(from_blanks);
  }
  return false;
}

}  // namespace

std::string_view detect_content_type(std::string_view data) {
  // The cut comes before the blanks are skipped, so they use up the limit: 512 blanks before
  // "<html>" give plain text.
  data = data.substr(0, max_sniff_len);
  std::string_view from_blanks = skip_blanks(data);
  for (const auto& sig : signatures) {
    if (matches(sig, data, from_blanks)) return sig.type;
  }
  // Reached only when a binary byte follows the leading blanks, since the text row takes the rest.
  return "application/octet-stream";
}

}  // namespace rp::http
