/*
 * Exercises the free functions that classify, rewrite and split path texts, word the messages
 * about nodes, and turn wildcard paths into regular expressions. Most checks are tables or single
 * calls with exact results, so they also record how blanks, letter case and missing slashes are
 * treated. The last test runs the text wrapper over extreme widths, first in a child process to
 * show that it ends, then in the test process to show that no word is lost.
 */
#include "utils/path/path_expressions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "utils/path/path_patterns.h"

namespace oxmira {
namespace {

// One row of the predicate table. A plain function pointer lets predicates of the same signature
// share a loop; the name is there for the failure message, where a pointer would say nothing.
struct PredicateCase {
  bool (*predicate)(const std::string&);
  const char* name;
  std::string text;
  bool expected;
};

TEST(PathExpressions, Predicates) {
  // Near misses matter most here. A serial is "dev" in either case followed by digits only, with
  // no blanks trimmed, while a valid expression may have blanks around it. An absolute path needs
  // something below the device, so "/dev12" alone is not one.
  const PredicateCase cases[] = {
      {isValidPathExpression, "valid", " /DEV1234/demods/*/sample ", true},
      {isValidPathExpression, "valid", "", true},
      {isValidPathExpression, "valid", "/dev1234/demods/0/sample.x", false},
      {isValidPathExpression, "valid", "/a,/b", false},
      {isValidPathExpression, "valid", "/a\xC3\xA9", false},
      {isBlanketWildcard, "blanket", "/*", true},
      {isBlanketWildcard, "blanket", "**", false},
      {isBlanketWildcard, "blanket", "*/", false},
      {isDeviceWildcard, "devwild", "/dev*/demods", true},
      {isDeviceWildcard, "devwild", "/dev1234/demods/*/sample", true},
      {isDeviceWildcard, "devwild", "*", true},
      {isDeviceWildcard, "devwild", "/dev1234/*", false},
      {isDeviceWildcard, "devwild", "dev*/demods", false},
      {isWellFormedDeviceSerial, "serial", "DEV1234", true},
      {isWellFormedDeviceSerial, "serial", "dev", false},
      {isWellFormedDeviceSerial, "serial", "dev12a", false},
      {isWellFormedDeviceSerial, "serial", " dev1234", false},
      {isAbsolutePath, "absolute", "/DEV12/x", true},
      {isAbsolutePath, "absolute", "/vx/about", true},
      {isAbsolutePath, "absolute", "/dev12", false},
      {isRawPath, "raw", "/vx/raw/x", true},
      {isRawCalibrationPath, "rawcal", "/dev1/raw/calibration/x", true},
      {isNonZeroChannelPattern, "nonzero", "/dev1/demods/1", true},
      {isNonZeroChannelPattern, "nonzero", "/dev1/demods/0", false},
      {isNonZeroChannelPattern, "nonzero", "/devx/demods/0", false},
      {containsDemodsString, "demods", "/dev1/DEMODS/0", true},
      {isCommaSeparatedPathExpression, "comma", "/a,/b", true},
      {isWildcardPath, "wildcard", "/a/*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.predicate(c.text), c.expected) << c.name << " '" << c.text << "'";
  // A blank after the comma is accepted, an empty entry between two commas is not, and a list
  // without devices counts as well formed.
  EXPECT_TRUE(isWellFormedDeviceList(std::string("dev1, dev2")));
  EXPECT_FALSE(isWellFormedDeviceList(std::string("dev1,,dev2")));
  EXPECT_TRUE(isWellFormedDeviceList(std::string("")));
  EXPECT_TRUE(isWellFormedDeviceList(std::vector<std::string>{}));
}

TEST(PathExpressions, Transformations) {
  const struct {
    std::string in;
    std::string out;
  } normalize[] = {
      {"  /dev1234/demods/ ", "/DEV1234/DEMODS"}, {"//", ""}, {"dev1234", "/DEV1234"}, {"", ""}, {"/", ""}};
  for (const auto& c : normalize) EXPECT_EQ(normalizeCopyPath(c.in), c.out) << c.in;

  EXPECT_EQ(getRelativePath("/dev1234/demods/0/rate"), "demods/0/rate");
  EXPECT_EQ(getRelativePath("/vx/about/version"), "about/version");
  // With nothing below the device there is no relative part, and the path comes back unchanged.
  EXPECT_EQ(getRelativePath("/dev1234"), "/dev1234");
  EXPECT_EQ(makeAbsolutePath("dev1234", ""), "/dev1234/");
  EXPECT_EQ(makeAbsolutePath("dev1234", "/x"), "/dev1234/x");
  EXPECT_EQ(extractDeviceName("/dev1234/demods"), "dev1234");
  EXPECT_EQ(extractDeviceName("/"), "");
  // The name is read from the second character on, whatever the first one is. Callers must pass a
  // leading slash or they lose a letter.
  EXPECT_EQ(extractDeviceName("dev1234/x"), "ev1234");
  EXPECT_EQ(extractDeviceName(""), "");
  std::string path = "/dev1234/demods/0";
  // Changes the string in place and swaps only the first level; an empty string becomes just the
  // device with its slash.
  replaceDeviceId(path, "dev5678");
  EXPECT_EQ(path, "/dev5678/demods/0");
  std::string empty;
  replaceDeviceId(empty, "dev1");
  EXPECT_EQ(empty, "/dev1");
  // Trailing blanks go first, then whatever follows the last slash is returned. A text without a
  // slash is returned whole.
  EXPECT_EQ(extractLast("/a/b  "), "b");
  EXPECT_EQ(extractLast("/a/"), "");
  EXPECT_EQ(extractLast("   "), "");
  EXPECT_EQ(extractLast("abc"), "abc");
  // Blanks and line breaks around each piece are trimmed, and a piece that is empty afterwards is
  // dropped.
  EXPECT_EQ(splitPaths(" /a ,\n,/b\n"), (std::vector<std::string>{"/a", "/b"}));
}

TEST(PathExpressions, Texts) {
  EXPECT_EQ(formatNodeAddress(0xABC), "0x00000abc");
  EXPECT_EQ(formatNodeAddress(0xFFFFFFFF), "0xffffffff");
  const std::string longWord(200, 'x');
  // A word is never split, even when it is wider than the line.
  EXPECT_EQ(limitTextWidth(longWord, 80, 0, ""), longWord);
  // The width steers the breaks but is no hard limit: at width 4 the expected lines are 2, 5 and 8
  // characters long.
  EXPECT_EQ(limitTextWidth("aa bb cc dd ee ff", 4, 0, ""), "aa\nbb cc\ndd ee ff");
  // The break uses the blank after the name too; the scan goes on at the same index after it.
  EXPECT_EQ(limitTextWidth("aa bb cc", 4, 0, "n"), "n:\n   aa\n   bb cc");
  EXPECT_EQ(limitTextWidth("x", 80, 2, "name"), "  name: x");
  // Text that starts with a quoted value is joined to the name by an equals sign instead of a
  // colon.
  EXPECT_EQ(limitTextWidth("\"a\", \"b\": text", 80, 0, "key"), "key = \"a\", \"b\": text");
  EXPECT_EQ(duplicateNodeErrorMessage("/dev1/x", 16),
            "The node with the path '/DEV1/X' and address 0x00000010 has already been assigned.");
  // The argument order matters: the first address belongs to the node being added, the second to
  // the one already holding the path.
  EXPECT_EQ(
      duplicateNodePathErrorMessage("dev1/x", 1, 2),
      "Cannot assign a node with address 0x00000001 to the occupied path '/DEV1/X' using address 0x00000002");
  EXPECT_NE(duplicateNodeAddressErrorMessage("a", 1, "b")
                .find("'/A' to the already occupied address 0x00000001 with path '/B'"),
            std::string::npos);
}

TEST(PathPatterns, BuildersAndNodePathRegex) {
  // A star stands for one level and cannot cross a slash. With true the pattern covers everything
  // below as well: a final star turns into ".*", and a path without one gets ".*" appended.
  EXPECT_EQ(makePathRegex("/dev1234/demods/*/sample", false).str(), "/dev1234/demods/[^\\/]+/sample");
  EXPECT_EQ(makePathRegex("/dev1234/demods/*", true).str(), "/dev1234/demods/.*");
  EXPECT_TRUE(isBranch("/DEV1234/demods/0/sample", makePathRegex("/dev1234/demods/*/sample", false)));
  // Only a device level that holds a wildcard is replaced. "/d*v/x" becomes "/dev9/x", a lone "*"
  // is put below the device, and the concrete "/dev1" stays as it is.
  EXPECT_EQ(makePathRegexReplaceDeviceWildcard("*", "dev9", false).str(), "/dev9/[^\\/]+");
  EXPECT_EQ(makePathRegexReplaceDeviceWildcard("/d*v/x", "dev9", true).str(), "/dev9/x.*");
  EXPECT_EQ(makePathRegexReplaceDeviceWildcard("/dev1/x*", "dev9", false).str(), "/dev1/x[^\\/]+");

  const NodePathRegex regex("/dev1234/demods/*/sample");
  // Group 1 is the path itself and group 2 whatever lies below it, which is how a match on
  // "sample" also accepts "sample/x" and yields "/x".
  EXPECT_EQ(regex.regex().str(), "^(/dev1234/demods/[^/]+/sample)(/.*)?");
  EXPECT_TRUE(regex.match("/DEV1234/demods/3/sample"));
  EXPECT_TRUE(regex.match("/dev1234/demods/3/sample/x"));
  // A star that fills a level needs at least one character, so an empty level fails. Within a
  // name, as in "de*ds" further down, it may match nothing.
  EXPECT_FALSE(regex.match("/dev1234/demods//sample"));
  boost::smatch results;
  const std::string below = "/dev1234/demods/3/sample/x";  // the results point into it
  ASSERT_TRUE(regex.match(below, results));
  EXPECT_EQ(results[2].str(), "/x");
  EXPECT_TRUE(regex.leavesMatch("/dev1234/demods/3/sample"));
  // Letter case counts for leaves, whereas match() above accepts "/DEV1234".
  EXPECT_FALSE(regex.leavesMatch("/dev1234/demods/3/SAMPLE"));
  EXPECT_EQ(NodePathRegex("/dev1234/demods/*").regex().str(), "^(/dev1234/demods/[^/]+)(/.*)?");
  EXPECT_EQ(NodePathRegex("/dev1234/demods/*").leaf(), "*");
  EXPECT_EQ(NodePathRegex("/dev1234/de*ds/0").regex().str(), "^(/dev1234/de[^/]*ds/0)(/.*)?");
  EXPECT_TRUE(boost::regex_search(std::string("/DEV2/demods/1/sample"), isDemodSignal));
  // Other regex characters pass through unescaped, so an unclosed group throws from the
  // constructor.
  EXPECT_THROW(NodePathRegex("/a(b"), boost::regex_error);
}

}  // namespace
}  // namespace oxmira

namespace oxmira {
namespace {
// The blank-separated words of a text, whatever blanks and line breaks lie between them.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added blank flushes the last word, which would otherwise be lost when the text ends
  // without one.
  for (char c : text + " ") {
    if (c == ' ' || c == '\n') {
      // Neighbouring blanks leave the word empty; skipping it keeps indents and line breaks out of
      // the result.
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}
}  // namespace

// Indents as wide as the line or wider (a long name at width 80) once made the wrap loop for ever.
TEST(PathExpressions, LimitTextWidthEndsOnEveryWidthIndentAndName) {
  struct Case {
    size_t width;
    size_t indent;
    size_t nameLength;
  };
  // Continuation lines are indented by the indent plus the name and two more columns. {80, 0, 79}
  // therefore needs 81 columns and leaves no room for text, while {80, 0, 10} needs 12 and is an
  // ordinary case. Zero widths and an indent without a name are covered too.
  const std::vector<Case> cases = {{80, 0, 79}, {80, 0, 120}, {80, 2, 78}, {80, 90, 1}, {4, 0, 3},
                                   {4, 4, 1},   {1, 0, 1},    {0, 0, 1},   {0, 5, 0},   {10, 3, 8},
                                   {80, 0, 10}, {20, 30, 40}, {2, 1, 1},   {80, 78, 0}};
  const std::string text = "one two three four five six seven eight nine ten eleven twelve thirteen";
  // A case that does not end kills the child by alarm and fails this test alone.
  EXPECT_EXIT(
      {
        alarm(20);
        for (const auto& c : cases) {
          (void)limitTextWidth(text, c.width, c.indent, std::string(c.nameLength, 'n'));
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  for (const auto& c : cases) {
    const std::string name(c.nameLength, 'n');
    const auto wrapped = limitTextWidth(text, c.width, c.indent, name);
    // Wrapping may change only the blanks between words, so both sides are compared as word lists,
    // with the name and its colon as the first word.
    auto expected = wordsOf(text);
    if (!name.empty()) expected.insert(expected.begin(), name + ":");
    EXPECT_EQ(wordsOf(wrapped), expected) << c.width << " " << c.indent << " " << c.nameLength;
    // Two line breaks in a row would mean that a line was ended before any word was put on it.
    EXPECT_EQ(wrapped.find("\n\n"), std::string::npos) << wrapped;
  }
}

}  // namespace oxmira
