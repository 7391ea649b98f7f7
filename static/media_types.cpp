/*
 * Maps file extensions to media types, starting from a built-in list that mime.types files then
 * extend or override. Text is cut into lines and lines into fields, and the first field must pass
 * the media type parser before the others are entered as extensions. Entering and finding fold
 * case through the same function, so the folded keys agree. The process-wide table is filled once
 * under a once flag and only read afterwards.
 */
#include "static/media_types.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "http/ascii.h"

namespace rp::static_files {
namespace {

constexpr std::size_t max_type_file_bytes = 16 * 1024 * 1024;

constexpr const char* system_type_files[] = {"/etc/mime.types", "/etc/apache2/mime.types",
                                             "/etc/apache/mime.types"};

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || http::is_digit(c)) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes the longest run of token characters and advances `s` past it. An empty result leaves `s`
// unchanged, which callers treat as failure or as leave to try another form.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_token_char(s[n]))
    ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

bool take_quoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Skips the escaped character, so an escaped quote does not end the string. A backslash at
      // the very end runs past it and the string counts as unterminated.
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && http::is_blank(s.front()))
    s.remove_prefix(1);
}

// The media type's "type/subtype", when the whole text is one with well-formed parameters; sets
// `has_charset` when one of them is a charset.
std::optional<std::string_view> parse_media_type(std::string_view s, bool& has_charset) {
  const std::string_view whole = s;
  if (take_token(s).empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  if (take_token(s).empty()) return std::nullopt;
  std::string_view essence = whole.substr(0, whole.size() - s.size());
  has_charset = false;
  while (skip_blanks(s), !s.empty()) {
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skip_blanks(s);
    std::string_view name = take_token(s);
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    // A value is a token or a quoted string. An empty token leaves `s` in place, so the quoted
    // form is tried at the same spot.
    if (take_token(s).empty() && !take_quoted(s)) return std::nullopt;
    has_charset = has_charset || http::iequals(name, "charset");
  }
  return essence;
}

std::optional<std::string> entered_type(std::string_view field) {
  bool has_charset = false;
  std::optional<std::string_view> essence = parse_media_type(field, has_charset);
  if (!essence) return std::nullopt;
  // Only a text type without a charset is rebuilt, and from the essence alone: "text/HTML;a=b"
  // becomes "text/html; charset=utf-8", its parameter dropped.
  if (!field.starts_with("text/") || has_charset) return std::string(field);
  std::string out;
  for (char c : *essence)
    out += http::to_lower(c);
  return out + "; charset=utf-8";
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i]))
      ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i]))
      ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

void parse_line(std::string_view line, type_table& table) {
  std::vector<std::string_view> fields = split_fields(line);
  // split_fields yields no empty fields, so front() is valid here and in the loop below. A type
  // without extensions adds nothing.
  if (fields.size() < 2 || fields[0].front() == '#') return;
  std::optional<std::string> type = entered_type(fields[0]);
  if (!type) return;
  for (std::size_t i = 1; i < fields.size() && fields[i].front() != '#'; ++i) {
    std::string extension(".");
    extension += fields[i];
    table.add(extension, *type);
  }
}

// The file's text, or "" when it cannot be opened.
std::string read_file_prefix(const char* path) {
  std::string text;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return text;
  char buffer[16384];
  std::size_t n = 0;
  // The cap is tested before each read; 1024 full buffers of 16 KiB make exactly 16 MiB.
  while (text.size() < max_type_file_bytes && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when it is malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The lead byte fixes the length, 2 to 4; a continuation byte, below 0xC0, cannot start a
  // sequence. For E2 82 AC the length is 3, the lead keeps its low four bits, 2, and two steps of
  // six bits give 0x20AC.
  std::size_t len = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (len == 0 || b(0) >= 0xF8 || i + len > s.size()) return 0;
  cp = b(0) & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The smallest code point each length may carry, indexed by length. C0 AF would decode to 0x2F,
  // below 0x80, and is refused as overlong; surrogates and values above 0x10FFFF are refused too.
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C library's Unicode case tables, independent of the process's global locale.
locale_t unicode_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

char32_t unicode_lower(char32_t cp) {
  locale_t locale = unicode_locale();
  // When the locale could not be created, code points beyond ASCII pass through unfolded.
  if (locale == locale_t{}) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

}  // namespace

void type_table::add(const std::string& extension, const std::string& media_type) {
  exact[extension] = media_type;
  // Spellings that differ only in case share the folded key, so the last one added owns it. After
  // ".jpg" and then ".JPG" with another type, ".jpg" still finds its own entry while ".Jpg" gets
  // the newer type.
  lower[lower_extension(extension)] = media_type;
}

// The returned view points into the table and holds until that entry is replaced or the table goes
// away.
std::optional<std::string_view> type_table::find(std::string_view extension) const {
  if (extension.empty()) return std::nullopt;
  std::string key(extension);
  if (auto it = exact.find(key); it != exact.end()) return it->second;
  if (auto it = lower.find(lower_extension(extension)); it != lower.end()) return it->second;
  return std::nullopt;
}

type_table builtin_types() {
  static constexpr std::pair<const char*, const char*> entries[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  type_table table;
  for (const auto& [extension, type] : entries)
    table.add(extension, type);
  return table;
}

void parse_mime_types(std::string_view text, type_table& table) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    parse_line(text.substr(0, end), table);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

type_table load_type_table(std::span<const std::string> files) {
  type_table table = builtin_types();
  for (const std::string& path : files) {
    parse_mime_types(read_file_prefix(path.c_str()), table);
  }
  return table;
}

const type_table& system_type_table() {
  static std::once_flag once;
  static type_table table;
  // Concurrent first callers wait here until the table is filled. It is not written again after
  // that, so callers can read it without a lock.
  std::call_once(once, [] {
    const std::vector<std::string> files(std::begin(system_type_files),
                                         std::end(system_type_files));
    table = load_type_table(files);
  });
  return table;
}

std::string_view extension_of(std::string_view base_name) {
  // "a.tar.gz" gives ".gz", ".profile" gives itself and "name." gives "."; the result is a view
  // into `base_name`.
  std::size_t dot = base_name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base_name.substr(dot);
}

std::string lower_extension(std::string_view extension) {
  std::string out;
  out.reserve(extension.size());
  for (std::size_t i = 0; i < extension.size();) {
    char32_t cp = 0;
    // A length of 0 stands for an ASCII byte or a malformed sequence. Either way one byte is
    // consumed, so decoding resumes at the next byte and the loop keeps advancing.
    std::size_t len =
        static_cast<unsigned char>(extension[i]) < 0x80 ? 0 : decode_utf8(extension, i, cp);
    if (len == 0) {
      out += http::to_lower(extension[i++]);
      continue;
    }
    encode_utf8(unicode_lower(cp), out);
    i += len;
  }
  return out;
}

}  // namespace rp::static_files
