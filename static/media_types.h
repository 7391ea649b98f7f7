#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rp::static_files {

// Extension (dot included) to media type, looked up as written and then in lower-case form.
struct type_table {
  std::unordered_map<std::string, std::string> exact;
  std::unordered_map<std::string, std::string> lower;

  // Enters the type under the extension as written and under its lower-case form, replacing what
  // was there.
  void add(const std::string& extension, const std::string& media_type);
  // The type for the extension as written, else for its lower-case form; none for "".
  std::optional<std::string_view> find(std::string_view extension) const;
};

// The entries that hold before any system type file is read.
type_table builtin_types();

// Adds the entries of a mime.types text: per line, a media type then extensions without their
// dot, "#" starting a comment. A type that is not "type/subtype" with well-formed parameters is
// skipped; a "text/" type without a charset becomes "type/subtype; charset=utf-8" in lower case.
void parse_mime_types(std::string_view text, type_table& table);

// The built-in entries, then each readable file in order, later entries replacing earlier ones.
// Files that cannot be opened are skipped silently; at most the first 16 MiB of a file are read,
// so that a name pointing at an endless device cannot hang the first lookup.
type_table load_type_table(std::span<const std::string> files);

// The process's table, built from the system type files at the first call, once, however many
// threads ask at the same time; read-only afterwards.
const type_table& system_type_table();

// The extension of a base name: from its last "." on, or "" when it has none.
std::string_view extension_of(std::string_view base_name);

// ASCII letters folded by byte; bytes from 0x80 up folded as UTF-8 by Unicode simple case
// mapping. Malformed UTF-8 bytes are kept as they are.
std::string lower_extension(std::string_view extension);

}  // namespace rp::static_files
