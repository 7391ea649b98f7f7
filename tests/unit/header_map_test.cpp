/*
 * Pins down how header names are spelled, stored and looked up, and how paths are cleaned and
 * escaped. Names enter a header_map by add, set or declare, which put valid names in canonical
 * form, and lookups match in whatever case the caller writes. One field collects the lines of one
 * name, while fields() keeps the names in order of arrival. The tests either run a table of cases
 * or walk maps through a series of changes, where later expectations depend on earlier steps.
 */
#include "http/header_map.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http/path.h"
#include "tests/unit/header_lines.h"

namespace rp::http {
namespace {

using namespace std::string_view_literals;

struct text_case {
  std::string name;
  std::string input;
  std::string expected;
};

// Copies the names out of the pointers that sorted() returns, so that a whole order can be
// compared at once.
std::vector<std::string> names_of(const std::vector<const header_map::field*>& fields) {
  std::vector<std::string> names;
  for (const auto* f : fields)
    names.push_back(f->name);
  return names;
}

// A name with a character that no token may have comes back as it was, not partly respelled:
// "x-a:b" keeps its small x. In a valid name each letter is judged by the character before it, so
// the 1 in "x-1abc" keeps the a small.
TEST(HeaderMapKey, CanonicalFormUppersFirstLetterAndLettersAfterHyphens) {
  const std::vector<text_case> cases = {
      {"lower", "content-type", "Content-Type"},
      {"upper", "X-FORWARDED-FOR", "X-Forwarded-For"},
      {"mixed", "wWw-aUtHeNtIcAtE", "Www-Authenticate"},
      {"short", "te", "Te"},
      {"double hyphen", "a--b", "A--B"},
      {"leading hyphen", "-x", "-X"},
      {"digit after hyphen leaves next letter", "x-1abc", "X-1abc"},
      {"underscore is not a separator", "x_y", "X_y"},
      {"empty", "", ""},
      {"blank inside left unchanged", "content type", "content type"},
      {"colon left unchanged", "x-a:b", "x-a:b"},
      {"non-ASCII left unchanged", "x-caf\xc3\xa9", "x-caf\xc3\xa9"},
      {"control left unchanged", "x-a\tb", "x-a\tb"},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_header_key(c.input), c.expected);
    // The compile-time check of names in the source agrees with the form names are put in.
    EXPECT_EQ(is_canonical_spelling(c.input), is_token(c.input) && c.input == c.expected);
    // Being unchanged by canonical_header_key is not enough: "content type" equals its own result,
    // but the blank makes it no token, so it does not count as canonical.
    EXPECT_EQ(is_canonical_spelling(c.expected), is_token(c.expected));
  }
}

// read returns the position of the first colon, or npos if the text before it is no valid name.
// After a success raw() gives the name as it was written, and name() can go straight into add.
TEST(HeaderMapKey, NameReaderChecksAndSpellsTheNameBeforeTheColon) {
  const std::string long_name = "x-" + std::string(70, 'a');
  struct line_case {
    std::string name;
    std::string line;
    std::size_t colon;
    std::string added_as;  // the name once added to a map
  };
  const std::vector<line_case> cases = {
      {"lower", "content-type: text/plain", 12, "Content-Type"},
      {"colon in the value", "x-a:b:c", 3, "X-A"},
      {"empty value", "Host:", 4, "Host"},
      {"longer than the spelling buffer", long_name + ": v", long_name.size(),
       canonical_header_key(long_name)},
      {"no colon", "x-a b", std::string_view::npos, ""},
      {"empty name", ": v", std::string_view::npos, ""},
      {"blank before the colon", "x-a : v", std::string_view::npos, ""},
      {"non-ASCII name", "x-caf\xc3\xa9: v", std::string_view::npos, ""},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.name);
    field_name_reader reader;
    ASSERT_EQ(reader.read(c.line), c.colon);
    // After a refusal there is no name to look at.
    if (c.colon == std::string_view::npos) continue;
    EXPECT_EQ(reader.raw(), std::string_view(c.line).substr(0, c.colon));
    header_map h;
    h.add(reader.name(), "v");
    EXPECT_EQ(h.fields()[0].name, c.added_as);
  }
}

TEST(HeaderMap, LookupIgnoresCaseAndKeepsTheCanonicalName) {
  header_map h;
  // Names in other than canonical spelling are given to add, set and declare as string_view
  // through the sv suffix; the plain literals are spelled canonically.
  h.add("content-type"sv, "text/plain");
  EXPECT_TRUE(h.has("CONTENT-TYPE"));
  EXPECT_EQ(h.get("Content-type"), "text/plain");
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.fields()[0].name, "Content-Type");

  // The blank keeps this name from being respelled, but lookup still ignores case for it.
  h.add("bad name"sv, "v");
  EXPECT_EQ(h.fields()[1].name, "bad name");
  EXPECT_EQ(h.get("BAD NAME"), "v");
}

TEST(HeaderMap, KeepsSeveralLinesInTheOrderAdded) {
  header_map h;
  h.add("X-Forwarded-For", "10.0.0.1");
  h.add("x-forwarded-for"sv, "10.0.0.2");
  h.add("X-FORWARDED-FOR"sv, "10.0.0.3");
  EXPECT_EQ(test_support::values_of(h, "X-Forwarded-For"),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(h.get("X-Forwarded-For"), "10.0.0.1");
  EXPECT_EQ(h.fields().size(), 1u);

  // set puts one line in place of all three and finds the field whatever the case of the name.
  h.set("x-forwarded-for"sv, "192.0.2.7");
  EXPECT_EQ(test_support::values_of(h, "X-Forwarded-For"), (std::vector<std::string>{"192.0.2.7"}));

  h.remove("X-FORWARDED-for");
  EXPECT_FALSE(h.has("X-Forwarded-For"));
  EXPECT_TRUE(h.values("X-Forwarded-For").empty());
  EXPECT_TRUE(h.empty());
}

TEST(HeaderValues, MovingLeavesTheSourceEmptyAtOneLineAndAtSeveral) {
  for (std::size_t count : {1u, 3u}) {
    header_values source;
    for (std::size_t i = 0; i < count; ++i)
      source.push_back("line " + std::to_string(i));
    header_values moved(std::move(source));
    EXPECT_TRUE(source.empty()) << count;
    EXPECT_EQ(source.begin(), source.end()) << count;
    source = std::move(moved);
    EXPECT_TRUE(moved.empty()) << count;
    EXPECT_EQ(std::vector<std::string>(source.begin(), source.end()).back(),
              "line " + std::to_string(count - 1));
  }
}

// A value read from the map itself must survive the map growing or rewriting the field.
TEST(HeaderMap, ValuesTakenFromTheMapItselfSurviveItsChanges) {
  header_map h;
  h.add("Source", "short");
  for (int i = 0; i < 40; ++i)
    h.add("Copy-" + std::to_string(i), h.get("Source"));
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(h.get("Copy-" + std::to_string(i)), "short") << i;

  h.add("Several", "first value, long enough for the heap");
  h.add("Several", "second value, long enough for the heap");
  // The argument lies in the second of the two lines that set is about to drop, so set must secure
  // it before it clears or overwrites them.
  h.set("Several", h.values("Several")[1]);
  EXPECT_EQ(test_support::values_of(h, "Several"),
            (std::vector<std::string>{"second value, long enough for the heap"}));
  // "second " is 7 characters, so the new value is the tail of the very line being replaced.
  h.set("Several", h.get("Several").substr(7));
  EXPECT_EQ(test_support::values_of(h, "Several"),
            (std::vector<std::string>{"value, long enough for the heap"}));

  // Names taken from the map itself, short enough to be held inside their fields, while the
  // list grows past its room and while it has room.
  header_map named;
  const std::string source = "Abcdefghijklmn";
  named.add(source, "v");
  // The prefixes "A", "Ab" and so on up to 13 characters are each a new name already in canonical
  // form, so each add appends a field while its arguments come from the list that is growing.
  for (std::size_t length = 1; length < source.size(); ++length)
    named.add(std::string_view(named.find(source)->name).substr(0, length), named.get(source));
  for (std::size_t length = 1; length < source.size(); ++length)
    EXPECT_EQ(named.get(source.substr(0, length)), "v") << length;

  // Adding a line taken from the name's own lines, at one line and at several.
  h.add("Several", h.get("Several"));
  // Two lines exist now, and the first five characters of the second, "value", become the third.
  h.add("Several", h.values("Several")[1].substr(0, 5));
  EXPECT_EQ(test_support::values_of(h, "Several"),
            (std::vector<std::string>{"value, long enough for the heap",
                                      "value, long enough for the heap", "value"}));
}

TEST(HeaderMap, DeclaredNameIsPresentWithoutLines) {
  header_map h;
  EXPECT_FALSE(h.has("Content-Type"));
  // A declared name is listed by fields() but has no line, so get and values give nothing; has
  // tells it from a name that was not mentioned.
  h.declare("content-type"sv);
  EXPECT_TRUE(h.has("Content-Type"));
  EXPECT_EQ(h.get("Content-Type"), "");
  EXPECT_TRUE(h.values("Content-Type").empty());
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.fields()[0].name, "Content-Type");

  h.add("Vary", "Accept");
  // Declaring a name that has lines leaves them alone. Adding to a declared name, as below, gives
  // one line with no empty one before it.
  h.declare("VARY"sv);
  EXPECT_EQ(test_support::values_of(h, "Vary"), (std::vector<std::string>{"Accept"}));

  h.add("Content-Type", "text/html");
  EXPECT_EQ(test_support::values_of(h, "Content-Type"), (std::vector<std::string>{"text/html"}));
}

TEST(HeaderMap, SortedOrdersNamesByBytes) {
  header_map h;
  h.add("x-b"sv, "1");
  h.add("Content-Type", "t");
  h.add("accept"sv, "a");
  h.add("Content-Length", "3");
  h.declare("Trailer");
  h.add("X-A", "2");
  h.add("\xe9t\xe9 x"sv, "high byte first");
  h.add("bad name"sv, "lower case first");
  // Upper-case letters come before lower-case ones in byte order, so "bad name", which is not
  // respelled, follows "X-B". The byte 0xe9 must compare as unsigned to come last; as a negative
  // char it would come first.
  EXPECT_EQ(names_of(h.sorted()),
            (std::vector<std::string>{"Accept", "Content-Length", "Content-Type", "Trailer", "X-A",
                                      "X-B", "bad name", "\xe9t\xe9 x"}));
  // sorted() leaves the map itself in the order of arrival.
  EXPECT_EQ(h.fields()[0].name, "X-B");
}

// A head with many names is looked up through an index; lookups, merging, order and removal
// must behave the same on both sides of the switch, including after removals and copies.
TEST(HeaderMap, ManyNamesBehaveLikeFew) {
  for (int count : {5, 17, 40, 5000}) {
    SCOPED_TRACE(count);
    header_map h;
    for (int i = 0; i < count; ++i)
      h.add("x-n" + std::to_string(i), std::to_string(i));
    // Merges into the first field, so the number of names stays the same.
    h.add("X-N0", "again");
    ASSERT_EQ(h.fields().size(), static_cast<std::size_t>(count));
    EXPECT_EQ(test_support::values_of(h, "x-N0"), (std::vector<std::string>{"0", "again"}));
    EXPECT_EQ(h.get("X-N" + std::to_string(count - 1)), std::to_string(count - 1));
    EXPECT_FALSE(h.has("X-N" + std::to_string(count)));

    // The doomed names are one near the front, the last one and one that matches nothing. With
    // x-n0 removed next, three fields are gone: of 5, x-n2 and x-n3 remain.
    std::vector<std::string> doomed = {"x-n1", "X-N" + std::to_string(count - 1), "absent"};
    h.remove_all(doomed);
    h.remove("X-N0");
    ASSERT_EQ(h.fields().size(), static_cast<std::size_t>(count - 3));
    EXPECT_FALSE(h.has("X-N1"));
    EXPECT_FALSE(h.has("X-N0"));
    EXPECT_EQ(h.fields().front().name, "X-N2");
    // The copy must find its own fields: a change to it may not show in h, and a cleared h may not
    // find names by what its lookups knew before.
    header_map copy = h;
    for (int i = 2; i < count - 1; ++i)
      ASSERT_EQ(copy.get("x-n" + std::to_string(i)), std::to_string(i));
    copy.set("X-N2", "set");
    EXPECT_EQ(test_support::values_of(copy, "x-n2"), (std::vector<std::string>{"set"}));
    EXPECT_EQ(h.get("x-n2"), "2");
    h.clear();
    EXPECT_FALSE(h.has("X-N2"));
  }
}

// A token matches only a whole element between commas, after the blanks and tabs around it are
// dropped, so "closed" does not match "close".
TEST(HeaderMap, HasTokenSplitsAtCommasAndIgnoresCase) {
  struct token_case {
    std::string name;
    std::string value;
    std::string token;
    bool expected;
  };
  const std::vector<token_case> cases = {
      {"single", "close", "close", true},
      {"case folded", "keep-alive, Upgrade", "upgrade", true},
      {"blanks and tabs around", " \tclose\t ", "close", true},
      {"empty elements skipped", "a,,b", "b", true},
      {"prefix of an element", "closed", "close", false},
      {"element longer", "Upgrade2", "upgrade", false},
      {"blank inside element", "up grade", "upgrade", false},
      {"empty value", "", "close", false},
      {"only commas", ",,", "close", false},
  };
  for (const token_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_token(c.value, c.token), c.expected);
  }
}

// ".." removes the element before it. With none left it is dropped in a rooted path but kept in a
// relative one: in "a/../../b" the first cancels a and the second stays, giving "../b".
TEST(CleanPath, ProcessesElementsLexically) {
  const std::vector<text_case> cases = {
      {"empty", "", "."},
      {"root", "/", "/"},
      {"repeated root", "//", "/"},
      {"dot", ".", "."},
      {"dot slash", "./", "."},
      {"prefix header example", "/a//b/../c/", "/a/c"},
      {"dot-dot after root dropped", "/../x", "/x"},
      {"only dot-dot after root", "/..", "/"},
      {"relative dot-dot kept", "a/../..", ".."},
      {"leading dot-dots kept", "../../a", "../../a"},
      {"dot-dot cancels element", "a/..", "."},
      {"dot-dot past start of relative", "a/../../b", "../b"},
      {"dot elements dropped", "a/./b/.", "a/b"},
      {"trailing slash dropped", "abc/", "abc"},
      {"rooted dot", "/./a", "/a"},
      {"dot-dot climbs to root", "/a/b/../..", "/"},
      {"dots inside names kept", "/a../.b/..c", "/a../.b/..c"},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_path(c.input), c.expected);
  }
}

// The input counts as a decoded path, so "%" itself becomes "%25", and escaping a result again
// would change it. Bytes outside ASCII are encoded one by one, so a two-byte character becomes two
// escapes.
TEST(CleanPath, EscapePathKeepsPathCharactersAndEncodesTheRest) {
  const std::vector<text_case> cases = {
      {"plain", "/a/b", "/a/b"},
      {"unreserved and sub-delims kept", "/-_.~$&+,:;=@", "/-_.~$&+,:;=@"},
      {"blank", "/a b", "/a%20b"},
      {"query and fragment marks", "/a?b#c", "/a%3Fb%23c"},
      {"percent", "/100%", "/100%25"},
      {"quote and angle brackets", "/\"<>", "/%22%3C%3E"},
      {"non-ASCII bytes", "/caf\xc3\xa9", "/caf%C3%A9"},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_path(c.input), c.expected);
  }
}

}  // namespace
}  // namespace rp::http
