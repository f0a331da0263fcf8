/*
 * Runs the text helpers through tables of input and expected output, with the input printed on
 * failure. The escaping and truncating helpers edit the string they are given, so the loops work
 * on fresh copies of a row's input. Escaping is applied twice to one copy to show that the second
 * pass changes nothing.
 */
#include "utils/xml_text.h"

#include <gtest/gtest.h>

namespace oxmira {
namespace {

TEST(XmlText, EscapeCritical) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a<b & c>d", "a&lt;b &amp; c&gt;d"},
      {"&amp;", "&amp;"},
      {"&#169;", "&#169;"},
      {"&#xA9;", "&#xA9;"},
      {"&#XA9;", "&amp;#XA9;"},
      {"&apos;", "&amp;apos;"},
      {"AT&T", "AT&amp;T"},
      {"'\"", "'\""},
      {"", ""},
      {"&", "&amp;"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    xmlEscapeCritical(text);
    EXPECT_EQ(text, c.out) << c.in;
    xmlEscapeCritical(text);
    EXPECT_EQ(text, c.out) << "twice: " << c.in;
  }
  std::string utf8 = "x\xC3\xA9";
  xmlEscapeUtf8Critical(utf8);
  EXPECT_EQ(utf8, "x&#195;&#169;");
}

TEST(XmlText, Unescape) {
  // 55357 and 56832 are the surrogates 0xD83D and 0xDE00, which join to U+1F600, four bytes. A
  // half without its partner stays as text with its ampersand escaped. 1114112 is 0x110000, one
  // past the last code point, and vanishes.
  const struct {
    std::string in, out;
  } cases[] = {
      {"caf&#233;", "caf\xC3\xA9"},
      {"&#x41;&#66;", "AB"},
      {"&#55357;&#56832;", "\xF0\x9F\x98\x80"},
      {"x&#55357;", "x&amp;#55357;"},
      {"&#55357;y&#56832;", "&amp;#55357;y&amp;#56832;"},
      {"&#55357;&#65;", "&amp;#55357;A"},
      {"&#1114112;", ""},
      {"&#99999999999999;", ""},
      {"&lt;", "&lt;"},
      {"&#9;", "\t"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlUnescapeCopy(c.in), c.out) << c.in;
}

TEST(XmlText, TruncationNeverSplits) {
  // Limits count bytes. "ab&amp;cd" cut at 4 keeps "ab&a" as UTF-8, but the XML cut drops the
  // begun entity and keeps "ab".
  const struct {
    std::string in;
    uint64_t limit;
    std::string utf8, xml;
  } cases[] = {
      {"a\xC3\xA9"
       "b",
       2, "a", "a"},
      {"a\xC3\xA9"
       "b",
       3, "a\xC3\xA9", "a\xC3\xA9"},
      {"ab&amp;cd", 4, "ab&a", "ab"},
      {"ab&amp;cd", 7, "ab&amp;", "ab&amp;"},
      {"a & b&lt;", 3, "a &", "a &"},
      {"abc&lt;", 2, "ab", "ab"},
      {"\xF0\x9F\x98\x80", 3, "", ""},
      {"abc", 0, "", ""},
      {"abc", 10, "abc", "abc"},
      {"x&#8486;y", 5, "x&#84", "x"},
      {"\x80\x80\x80", 1, "\x80", "\x80"},
  };
  for (const auto& c : cases) {
    std::string a = c.in;
    truncateUtf8Safe(a, c.limit);
    EXPECT_EQ(a, c.utf8) << c.in << " " << c.limit;
    std::string b = c.in;
    truncateXmlSafe(b, c.limit);
    EXPECT_EQ(b, c.xml) << c.in << " " << c.limit;
  }
}

TEST(XmlText, Validity) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("\xC3\xA9"));
  // A lead byte at the end, one followed by ASCII, a lone continuation byte and a five-byte form.
  for (const char* bad : {"\xC3", "\xC3\x41", "\x80", "\xF8\x88\x80\x80\x80"})
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  EXPECT_TRUE(isPureAscii("abc"));
  EXPECT_FALSE(isPureAscii("ab\x80"));
}

}  // namespace
}  // namespace oxmira
