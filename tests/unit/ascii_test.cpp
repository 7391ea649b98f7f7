#include "http/ascii.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rp::http {
namespace {

// The check looks at eight bytes at a time, so every case is tried at each offset of a group
// and past the first group, where a fault in the grouping would show.
TEST(Ascii, ControlBytesFoundWhereverTheyLie) {
  struct control_case {
    const char* name;
    std::string byte;
    bool control;
  };
  const std::vector<control_case> cases = {
      {"NUL", std::string(1, '\0'), true},
      {"unit separator", "\x1f", true},
      {"carriage return", "\r", true},
      {"line feed", "\n", true},
      {"DEL", "\x7f", true},
      {"tab", "\t", false},
      {"space", " ", false},
      {"tilde", "~", false},
      {"0x80", "\x80", false},
      {"0xff", "\xff", false},
      {"0xa0", "\xa0", false},
  };
  for (const control_case& c : cases) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(offset));
      std::string text(20, 'a');
      text.replace(offset, 1, c.byte);
      EXPECT_EQ(has_control_byte(text), c.control);
    }
  }
}

TEST(Ascii, TextOfOnlyAllowedBytesHasNoControlByte) {
  std::string text;
  for (int c = 0; c < 256; ++c) {
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) text += static_cast<char>(c);
  }
  EXPECT_FALSE(has_control_byte(text));
  EXPECT_FALSE(has_control_byte(""));
  EXPECT_TRUE(has_control_byte(text + '\x01'));
}

}  // namespace
}  // namespace rp::http
