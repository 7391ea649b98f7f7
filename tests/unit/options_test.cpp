#include "base/options.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rp::base {
namespace {

using outcome = option_set::outcome;

// The program's own options, defined in the order start-up defines them.
option_set program_options() {
  option_set options;
  options.define("port", "80", "server port");
  options.define("gateway", "gateway:80", "quillbrook address, default gateway:80");
  options.define("backend", "127.0.0.1:8080", "backend server address");
  options.define("root", "", "static root");
  return options;
}

struct accepted_case {
  std::string name;
  std::vector<std::string> args;
  std::string port;
  std::string backend;
  std::string root;
};

TEST(Options, AcceptsEveryFormAndStopsWhereTheOptionsEnd) {
  const std::string be = "127.0.0.1:8080";
  const std::vector<accepted_case> cases = {
      {"no arguments", {}, "80", be, ""},
      {"separate value", {"-port", "8080"}, "8080", be, ""},
      {"joined value", {"-port=8080"}, "8080", be, ""},
      {"two minus signs, separate", {"--port", "8080"}, "8080", be, ""},
      {"two minus signs, joined", {"--port=8080"}, "8080", be, ""},
      {"joined empty value", {"-port="}, "", be, ""},
      {"value keeps later equals signs", {"-backend=a=b"}, "80", "a=b", ""},
      {"separate value looks like an option", {"-root", "-port"}, "80", be, "-port"},
      {"separate empty value", {"-port", ""}, "", be, ""},
      {"last value wins", {"-port", "1", "--port=2"}, "2", be, ""},
      {"stops at a plain argument", {"-port", "8080", "extra", "-root", "x"}, "8080", be, ""},
      {"stops at a single minus", {"-", "-port", "1"}, "80", be, ""},
      {"stops at an empty argument", {"", "-port", "1"}, "80", be, ""},
      {"double minus consumed and stops", {"-port", "1", "--", "-root", "x"}, "1", be, ""},
      {"nothing after double minus is read", {"--", "-nope"}, "80", be, ""},
  };
  for (const accepted_case& c : cases) {
    SCOPED_TRACE(c.name);
    option_set options = program_options();
    const option_set::parse_result result = options.parse(c.args);
    EXPECT_EQ(result.kind, outcome::ok);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(options.value("port"), c.port);
    EXPECT_EQ(options.value("backend"), c.backend);
    EXPECT_EQ(options.value("root"), c.root);
    EXPECT_EQ(options.value("gateway"), "gateway:80");
  }
}

struct refused_case {
  std::string name;
  std::vector<std::string> args;
  outcome kind;
  std::string message;
};

void check_refused(const std::vector<refused_case>& cases) {
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    option_set options = program_options();
    const option_set::parse_result result = options.parse(c.args);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.message, c.message);
  }
}

TEST(Options, RecognisesHelpRequests) {
  check_refused({
      {"-h", {"-h"}, outcome::help, ""},
      {"--help", {"--help"}, outcome::help, ""},
      {"--h", {"--h"}, outcome::help, ""},
      {"help with a value", {"-help=1"}, outcome::help, ""},
      {"after a valid option", {"-port", "1", "-h"}, outcome::help, ""},
      {"before an error", {"-h", "-nope"}, outcome::help, ""},
  });
}

TEST(Options, ReportsErrors) {
  check_refused({
      {"third minus sign", {"---port=1"}, outcome::error, "bad flag syntax: ---port=1"},
      {"only minus signs", {"---"}, outcome::error, "bad flag syntax: ---"},
      {"equals after one minus", {"-=x"}, outcome::error, "bad flag syntax: -=x"},
      {"equals after two minus signs", {"--=x"}, outcome::error, "bad flag syntax: --=x"},
      {"unknown joined", {"-x=1"}, outcome::error, "flag provided but not defined: -x"},
      {"unknown with two minus signs",
       {"--nope", "v"},
       outcome::error,
       "flag provided but not defined: -nope"},
      {"names are case-sensitive",
       {"-Port", "1"},
       outcome::error,
       "flag provided but not defined: -Port"},
      {"unknown and last", {"-x"}, outcome::error, "flag provided but not defined: -x"},
      {"missing value", {"-port"}, outcome::error, "flag needs an argument: -port"},
      {"missing value after others",
       {"-root", "x", "--port"},
       outcome::error,
       "flag needs an argument: -port"},
      {"error after a good option", {"-port", "1", "-=x"}, outcome::error, "bad flag syntax: -=x"},
  });
}

TEST(Options, HelpNamesDefinedAsOptionsAreOrdinaryOptions) {
  option_set options;
  options.define("h", "", "host");
  const std::vector<std::string> args = {"-h", "example"};
  EXPECT_EQ(options.parse(args).kind, outcome::ok);
  EXPECT_EQ(options.value("h"), "example");
  const std::vector<std::string> help = {"--help"};
  EXPECT_EQ(options.parse(help).kind, outcome::help);
}

TEST(Options, UsageListsOptionsSortedWithQuotedDefaults) {
  const std::string expected =
      "Usage of ./reverse_proxy:\n"
      "  -backend string\n"
      "    \tbackend server address (default \"127.0.0.1:8080\")\n"
      "  -gateway string\n"
      "    \tquillbrook address, default gateway:80 (default \"gateway:80\")\n"
      "  -port string\n"
      "    \tserver port (default \"80\")\n"
      "  -root string\n"
      "    \tstatic root\n";
  EXPECT_EQ(program_options().usage("./reverse_proxy"), expected);
}

TEST(Options, UsageEscapesDefaults) {
  option_set options;
  options.define("name", "a\"b\\c\n", "text");
  EXPECT_EQ(options.usage("p"),
            "Usage of p:\n  -name string\n    \ttext (default \"a\\\"b\\\\c\\n\")\n");
}

TEST(Options, UsageShowsDefaultNotParsedValue) {
  option_set options = program_options();
  const std::vector<std::string> args = {"-port", "8080"};
  ASSERT_EQ(options.parse(args).kind, outcome::ok);
  EXPECT_NE(options.usage("p").find("server port (default \"80\")\n"), std::string::npos);
}

TEST(Options, RejectsUndefinedNamesAndRedefinitions) {
  option_set options = program_options();
  EXPECT_THROW(options.value("nope"), std::out_of_range);
  EXPECT_THROW(options.define("port", "1", "again"), std::logic_error);
}

}  // namespace
}  // namespace rp::base
