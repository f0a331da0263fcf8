/*
 * Compares the escapers' whole output with tables of small inputs, then runs the 256 byte values
 * through them to catch what the tables miss. The script escapers and the percent and Base64
 * coders return a new string, while escapeStringForJson and quote rewrite the string they are
 * given, so their tests work on a copy. Percent decoding is also checked as the inverse of
 * encoding.
 */
#include "utils/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxmira {
namespace {

using namespace std::string_literals;

// A numeric escape must not swallow the character after it. ESC followed by the digit 1 becomes
// \0331 for MATLAB: the octal escape ends after three digits and the 1 stays text. The input is
// split into two literals for the same reason, since C++ would read \x1b1 as one escape.
TEST(Escape, ScriptStylesTable) {
  const struct {
    std::string in, matlab, python, csharp;
  } cases[] = {
      {"", "", "", ""},
      {"it's 50%", "it''s 50%%", "it\\'s 50%", "it\\'s 50%"},
      {"a\"b", "a\"b", "a\\\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash", "back\\\\slash"},
      {"l1\nl2\r\t", "l1\\nl2\\r\\t", "l1\\nl2\\r\\t", "l1\\nl2\\r\\t"},
      {"\a\b\f\v", "\\a\\b\\f\\v", "\\a\\b\\f\\v", "\\a\\b\\f\\v"},
      {"nul\0x"s, "nul\\000x", "nul\\x00x", "nul\\0x"},
      {"esc\x1b"
       "1\x7f",
       "esc\\0331\\177", "esc\\x1b1\\x7f", "esc\\u001b1\\u007f"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      // U+0085, U+2028 and U+2029 end a line in C# only.
      {"1\xC2\x85" "2\xE2\x80\xA8" "3\xE2\x80\xA9", "1\xC2\x85" "2\xE2\x80\xA8" "3\xE2\x80\xA9",
       "1\xC2\x85" "2\xE2\x80\xA8" "3\xE2\x80\xA9", "1\\u00852\\u20283\\u2029"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeStringForMatlab(c.in), c.matlab) << c.in;
    EXPECT_EQ(escapeStringForPython(c.in), c.python) << c.in;
    EXPECT_EQ(escapeStringForCsharp(c.in), c.csharp) << c.in;
  }
}

TEST(Escape, ScriptEscapesLeaveNoRawControlByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (const auto& escaped :
       {escapeStringForMatlab(all), escapeStringForPython(all), escapeStringForCsharp(all)}) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and count as
    // below 0x20.
    for (unsigned char c : escaped) EXPECT_FALSE(c < 0x20 || c == 0x7F) << int(c);
  }
  std::string json = all;
  escapeStringForJson(json);
  for (unsigned char c : json) EXPECT_FALSE(c < 0x20 || c == 0x7F || c == '"') << int(c);
}

// A reference that already means a double quote, named, decimal or hex, gains a backslash in
// front; &#35; is another character and stays as it is.
TEST(Escape, Json) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\t", "\\t"},
      {"\"", "\\&#0034;"},
      {"&quot;", "\\&quot;"},
      {"&#034;", "\\&#034;"},
      {"&#X22;", "\\&#X22;"},
      {"&#x0022;", "\\&#x0022;"},
      {"&#35;", "&#35;"},
      {"a\\b", "a\\\\b"},
      {"'", "'"},
      {"\x01\x7f"s, "\\u0001\\u007f"},
      {"\0"s, "\\u0000"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    escapeStringForJson(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(Escape, Quote) {
  const struct { std::string in, out; } cases[] = {{"", "\"\""}, {"a\"b", "\"a\\\"b\""}, {"x y", "\"x y\""}};
  for (const auto& c : cases) {
    std::string text = c.in;
    quote(text);
    EXPECT_EQ(text, c.out);
  }
}

TEST(Escape, PercentEncoding) {
  EXPECT_EQ(linkToQuery(" "), "%20");
  EXPECT_EQ(linkToQuery("%"), "%25");
  EXPECT_EQ(linkToQuery("\n"), "%0A");
  EXPECT_EQ(linkToQuery("\t\r\"#$&+,/:;<=>?@[\\]^`{|}"),
            "%09%0D%22%23%24%26%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D");
  const std::string untouched = "azAZ09-._~'()*!\xC3\xA9";
  EXPECT_EQ(linkToQuery(untouched), untouched);
  EXPECT_EQ(queryToLink("%20"), " ");
  EXPECT_EQ(queryToLink("%2g"), "%2g");
  EXPECT_EQ(queryToLink("ab%2"), "ab%2");
  EXPECT_EQ(queryToLink("%"), "%");
  EXPECT_EQ(queryToLink("%41%42"), "AB");
  // The first percent sign has no two hex digits behind it and stays; decoding goes on at the next
  // character, where %41 gives A.
  EXPECT_EQ(queryToLink("%%41"), "%A");
  EXPECT_EQ(queryToLink("a+b"), "a+b");
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // The text %25% is encoded as %2525%25 and must come back as %25%, so decoded output is not
  // decoded again.
  for (const std::string& t : {all, "%25%"s, "100% sure & \"quoted\"\n"s, ""s})
    EXPECT_EQ(queryToLink(linkToQuery(t)), t);
}

TEST(Escape, Base64) {
  const auto encode = [](const std::string& text) {
    return base64::encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  };
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("a"), "YQ==");
  EXPECT_EQ(encode("ab"), "YWI=");
  EXPECT_EQ(encode("abc"), "YWJj");
  EXPECT_EQ(encode("\xff\xfe\xfd\x00"s), "//79AA==");
}

}  // namespace
}  // namespace oxmira
