#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rp::router {

enum class mode { debug, release, test };

// The environment variable that selects the mode.
inline constexpr const char* mode_variable = "RP_MODE";

// The mode named by a value of the variable; empty text means debug. No value for a text that
// is not accepted.
std::optional<mode> parse_mode(std::string_view value);

// The message for a value that is not accepted.
std::string mode_error(std::string_view value);

// Fixed once during initialisation, before any task but the main one exists.
void set_mode(mode m);
mode current_mode();
bool debugging();

// A diagnostic on standard output in debug mode: the debug tag, then the text, with a line
// feed added when the text does not end in one. One write.
void debug_print(std::string_view text);

// The debug tag, then "[ERROR] " and the text, on standard error in debug mode.
void debug_print_error(std::string_view text);

}  // namespace rp::router
