/*
 * Checks the text of access log lines byte by byte, and the client address taken from a remote
 * address. The line tests start from one sample entry, change the field under test and look for
 * the piece of the formatted line that should show it, with its neighbouring separators so that
 * the padding is checked too. Colour is a flag of the formatter, so several tests format the same
 * entry both ways.
 */
#include "router/access_log.h"

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rp::router {
namespace {

using namespace std::chrono_literals;

// Closes each coloured piece, and also stands as the colour itself for methods that have none.
const std::string reset = "\x1b[0m";
// The micro sign in UTF-8: two bytes, but one column on screen.
const std::string micro = "\xc2\xb5";

// 2024/03/05 07:08:09 in local time.
std::chrono::system_clock::time_point finish_time() {
  // tm counts years from 1900 and months from 0, so March is 2. Because mktime reads the fields as
  // local time, the expected text holds in whatever time zone the test runs.
  std::tm fields{};
  fields.tm_year = 2024 - 1900;
  fields.tm_mon = 2;
  fields.tm_mday = 5;
  fields.tm_hour = 7;
  fields.tm_min = 8;
  fields.tm_sec = 9;
  // A negative value leaves it to mktime to find out whether daylight saving time applies; a fixed
  // 0 or 1 could shift the hour.
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

// An entry with no errors attached; tests override single fields, so its values appear in many
// expected strings.
access_entry sample_entry() {
  access_entry e;
  e.finished = finish_time();
  e.status = 200;
  e.latency = 1500us;
  e.client_ip = "10.0.0.7";
  e.method = "GET";
  e.path = "/a?x=1";
  return e;
}

std::string blanks(std::size_t n) {
  return std::string(n, ' ');
}

TEST(AccessLogLine, PlainLineHasFixedColumns) {
  // The nine blanks are one separator and eight of padding, as "1.5ms" fills 5 of 13 columns; the
  // eight before the address are one separator and seven, as it fills 8 of 15.
  EXPECT_EQ(format_access_line(sample_entry(), false), "[RP] 2024/03/05 - 07:08:09 | 200 |" +
                                                           blanks(9) + "1.5ms |" + blanks(8) +
                                                           "10.0.0.7 | GET      \"/a?x=1\"\n");
}

// The blanks on both sides of the status and the method lie inside the colour, so those cells are
// painted from edge to edge. The method's padding to seven is inside as well.
TEST(AccessLogLine, ColouredLineWrapsStatusAndMethod) {
  EXPECT_EQ(format_access_line(sample_entry(), true),
            "[RP] 2024/03/05 - 07:08:09 |\x1b[97;42m 200 " + reset + "|" + blanks(9) + "1.5ms |" +
                blanks(8) + "10.0.0.7 |\x1b[97;44m GET     " + reset + " \"/a?x=1\"\n");
}

TEST(AccessLogLine, StatusColourFollowsItsClass) {
  struct status_case {
    int status;
    std::string colour;
  };
  // Both ends of the 2xx, 3xx and 4xx classes are tried, since a wrong comparison shows there
  // first. 1xx shares the colour of 5xx.
  const std::vector<status_case> cases = {
      {200, "\x1b[97;42m"}, {299, "\x1b[97;42m"}, {300, "\x1b[90;47m"}, {399, "\x1b[90;47m"},
      {400, "\x1b[90;43m"}, {499, "\x1b[90;43m"}, {101, "\x1b[97;41m"}, {199, "\x1b[97;41m"},
      {500, "\x1b[97;41m"}, {502, "\x1b[97;41m"},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.status);
    access_entry e = sample_entry();
    e.status = c.status;
    // Running from bar to bar, the piece also proves that nothing else stands in the status cell.
    const std::string piece = "|" + c.colour + " " + std::to_string(c.status) + " " + reset + "|";
    EXPECT_NE(format_access_line(e, true).find(piece), std::string::npos);
    EXPECT_NE(format_access_line(e, false).find("| " + std::to_string(c.status) + " |"),
              std::string::npos);
  }
}

TEST(AccessLogLine, MethodColourFollowsTheTableAndPadsToSeven) {
  struct method_case {
    std::string method;
    std::string colour;
  };
  // The match is on the exact name: "get" is not GET and gets the plain reset, like methods
  // outside the table.
  const std::vector<method_case> cases = {
      {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},
      {"PUT", "\x1b[90;43m"},     {"DELETE", "\x1b[97;41m"},
      {"PATCH", "\x1b[97;42m"},   {"HEAD", "\x1b[97;45m"},
      {"OPTIONS", "\x1b[90;47m"}, {"CONNECT", reset},
      {"TRACE", reset},           {"get", reset},
      {"PROPFIND", reset},
  };
  for (const method_case& c : cases) {
    SCOPED_TRACE(c.method);
    access_entry e = sample_entry();
    e.method = c.method;
    // Without the guard the unsigned subtraction would wrap for "PROPFIND", which has 8 letters;
    // such a method is shown whole and unpadded.
    const std::string padded = c.method + blanks(c.method.size() < 7 ? 7 - c.method.size() : 0);
    EXPECT_NE(format_access_line(e, true).find("|" + c.colour + " " + padded + " " + reset +
                                               " \"/a?x=1\"\n"),
              std::string::npos);
    EXPECT_NE(format_access_line(e, false).find("| " + padded + "  \"/a?x=1\"\n"),
              std::string::npos);
  }
}

TEST(AccessLogLine, StatusIsRightAlignedInThreeColumns) {
  access_entry e = sample_entry();
  e.status = 0;
  // One separator blank, then two of padding before the single digit.
  EXPECT_NE(format_access_line(e, false).find("|   0 |"), std::string::npos);
}

TEST(AccessLogLine, LatencyIsRightAlignedInThirteenColumns) {
  struct latency_case {
    std::string name;
    std::chrono::nanoseconds latency;
    std::string shown;
    // Width on screen, given by hand because the byte count is wrong for the micro sign: "1.5µs"
    // is 6 bytes but 5 columns.
    std::size_t columns;
  };
  const std::vector<latency_case> cases = {
      {"zero", 0ns, "0s", 2},
      {"nanoseconds", 999ns, "999ns", 5},
      {"micro sign is one column", 1500ns, "1.5" + micro + "s", 5},
      {"milliseconds", 12345678ns, "12.345678ms", 11},
      {"long milliseconds fill the column", 999999999ns, "999.999999ms", 12},
      {"seconds with nanoseconds", 59999999999ns, "59.999999999s", 13},
      {"exactly one minute is not cut", 60s, "1m0s", 4},
      {"just over a minute is cut", 60s + 500ms, "1m0s", 4},
      {"over a minute is cut to seconds", 75400ms, "1m15s", 5},
      {"hours", 1h + 1ms, "1h0m0s", 6},
  };
  for (const latency_case& c : cases) {
    SCOPED_TRACE(c.name);
    access_entry e = sample_entry();
    e.latency = c.latency;
    EXPECT_NE(
        format_access_line(e, false).find(" 200 |" + blanks(1 + 13 - c.columns) + c.shown + " | "),
        std::string::npos);
  }
}

TEST(AccessLogLine, AddressIsRightAlignedInFifteenColumnsAndNeverCut) {
  struct address_case {
    std::string ip;
    std::string shown;
  };
  // An empty address still fills its column with 15 blanks, while the 19 characters of the long
  // IPv6 address push the rest of the line to the right.
  const std::vector<address_case> cases = {
      {"", blanks(15)},
      {"::1", blanks(12) + "::1"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:db8::1234:5678", "2001:db8::1234:5678"},
  };
  for (const address_case& c : cases) {
    SCOPED_TRACE(c.ip);
    access_entry e = sample_entry();
    e.client_ip = c.ip;
    EXPECT_NE(format_access_line(e, false).find("1.5ms | " + c.shown + " | GET "),
              std::string::npos);
  }
}

TEST(AccessLogLine, PathIsQuoted) {
  access_entry e = sample_entry();
  // Quotes, backslashes and control bytes are escaped, while the valid UTF-8 letter passes as it
  // is. Since the line feed comes out as a backslash and "n", a path cannot break the entry into
  // two lines.
  e.path = "/a\"b\\c\n\xc3\xa9\x01";
  EXPECT_TRUE(format_access_line(e, false).ends_with(" \"/a\\\"b\\\\c\\n\xc3\xa9\\x01\"\n"));
}

TEST(AccessLogLine, ErrorLinesAreNumberedFromOne) {
  std::vector<std::string> errors;
  std::string expected_tail = "\"/a?x=1\"\n";
  for (int i = 1; i <= 10; ++i) {
    errors.push_back("failure " + std::to_string(i));
    // Numbers are padded to two digits, so the tenth error is "#10" and not "#010".
    expected_tail += (i < 10 ? "Error #0" : "Error #") + std::to_string(i) + ": failure " +
                     std::to_string(i) + "\n";
  }
  access_entry e = sample_entry();
  // The entry holds a pointer, so the vector has to outlive the formatting call.
  e.errors = &errors;
  EXPECT_TRUE(format_access_line(e, false).ends_with(expected_tail));

  std::vector<std::string> one = {"write tcp 1.2.3.4:80->5.6.7.8:9: write: broken pipe"};
  e.errors = &one;
  EXPECT_TRUE(format_access_line(e, true).ends_with(
      reset + " \"/a?x=1\"\nError #01: write tcp 1.2.3.4:80->5.6.7.8:9: write: broken pipe\n"));
}

TEST(ClientIp, CanonicalHostPartOrEmpty) {
  struct ip_case {
    std::string remote_addr;
    std::string expected;
  };
  // The address is parsed and written anew, not cut out of the text: an IPv4-mapped address
  // becomes dotted IPv4, and "2001:DB8:0:0:0:0:0:1" becomes "2001:db8::1". Host names, zones and
  // out-of-range numbers give an empty string.
  const std::vector<ip_case> cases = {
      {"10.0.0.7:5555", "10.0.0.7"},
      {" 10.0.0.7:5555 ", "10.0.0.7"},
      {"[::1]:80", "::1"},
      {"[::ffff:10.1.2.3]:80", "10.1.2.3"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "2001:db8::1"},
      {"[fe80::1%eth0]:80", ""},
      {"example.com:80", ""},
      {"garbage", ""},
      {"", ""},
      {"10.0.0.256:80", ""},
  };
  for (const ip_case& c : cases) {
    SCOPED_TRACE(c.remote_addr);
    EXPECT_EQ(client_ip(c.remote_addr), c.expected);
  }
}

}  // namespace
}  // namespace rp::router
