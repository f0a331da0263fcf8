/*
 * Checks three version types that differ in how strictly they read text. CalVer reads leniently
 * and converts to and from a decimal and a binary packing, SemVer demands that the whole text
 * matches and throws otherwise, and the triple extraction falls back to zeros. The commit id is
 * state that outlives a call, so the default text is checked before the id is set.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "errors/exception.h"

namespace oxmira {
namespace {

TEST(CalVer, ParsingAndOrder) {
  // The first three parts stand or fall together while the fourth is read on its own: "26.07.x.5"
  // gives 0, 0, 0, 5. With five parts the fourth is not taken, and "-1" wraps to UINT64_MAX.
  const struct {
    const char* text;
    CalVer expected;
  } cases[] = {
      {"26.07.2", {26, 7, 2, 0}},
      {"26.07.2.5", {26, 7, 2, 5}},
      {"26.07.2.5.1", {26, 7, 2, 0}},
      {"26.07.x.5", {0, 0, 0, 5}},
      {"", {}},
      {"7", {7, 0, 0, 0}},
      {"-1.0.0", {UINT64_MAX, 0, 0}},
      {"26.7.2.+5", {26, 7, 2, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(CalVer(c.text), c.expected) << c.text;
  EXPECT_THROW(CalVer("26.07.2."), boost::bad_lexical_cast);
  EXPECT_THROW(CalVer("1.2.3.99999999999999999999999"), boost::bad_lexical_cast);
  EXPECT_EQ(CalVer("26.07.2"), CalVer("26.7.2.0"));
  EXPECT_EQ(toString(CalVer("26.07.2.5")), "26.7.2");
  EXPECT_LT(CalVer("26.07.2"), CalVer("26.07.2.5"));
  EXPECT_LT(CalVer("26.7.9.9999"), CalVer("26.8.0.0"));
  EXPECT_TRUE(isSet(CalVer("26.07.x.5")));
  EXPECT_FALSE(isSet(CalVer("")));
}

TEST(CalVer, Packings) {
  EXPECT_EQ(asDecimal(CalVer(26, 7, 2, 5)), 260720005u);
  EXPECT_EQ(fromDecimal(260720005u), CalVer(26, 7, 2, 5));
  // Each field keeps its low digits only: 2, 2, 1 and 4 of them, so 15 becomes 5 and 12345 becomes
  // 2345.
  EXPECT_EQ(fromDecimal(asDecimal(CalVer(2026, 12, 15, 12345))), CalVer(26, 12, 5, 2345));
  EXPECT_EQ(asBinary(CalVer(26, 7, 2, 5)), 0x1A072005u);
  EXPECT_EQ(fromBinary(0x1A072005u), CalVer(26, 7, 2, 5));
  // The month has 8 bits here: 300 - 256 = 44.
  EXPECT_EQ(fromBinary(asBinary(CalVer(26, 300, 2, 5))).month(), 44u);
  EXPECT_FALSE(isSet(fromDecimal(std::string())));
  EXPECT_EQ(fromDecimal(std::string("260720005xyz")), CalVer(26, 7, 2, 5));
  for (const char* bad : {"abc", "99999999999999999999999"}) {
    try {
      fromDecimal(std::string(bad));
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid revision '") + bad + "'.");
    }
  }
}

TEST(CalVer, OwnVersion) {
  EXPECT_EQ(getKestroVersion(), CalVer(26, 7, 2, 5));
  const auto text = getKestroVersionWithCommitHash();
  // 9 characters of version, " (", 12 of commit id and ")" make 24.
  EXPECT_EQ(text.size(), 24u);
  EXPECT_TRUE(text.starts_with("26.07.2.5 (")) << text;
  setKestroCommitId("0123456789abcdef0123");
  EXPECT_EQ(getKestroVersionWithCommitHash(), "26.07.2.5 (0123456789ab)");
}

TEST(SemVer, ParsingIsWhole) {
  EXPECT_EQ(SemVer("1.17.0"), SemVer(1, 17, 0));
  EXPECT_EQ(SemVer("1.17.0-rc.1+build.5"), SemVer(1, 17, 0));
  EXPECT_EQ(SemVer("  1.17.0\n"), SemVer(1, 17, 0));
  EXPECT_FALSE(isSet(SemVer("")));
  EXPECT_FALSE(isSet(SemVer("   ")));
  EXPECT_LT(SemVer(1, 2, 3), SemVer(1, 10, 0));
  EXPECT_EQ(toString(SemVer(1, 2, 3)), "1.2.3");
  for (const char* bad : {"1.17", "01.2.3", "junk\n1.2.3", "1.2.3\njunk", "1.2.3-", "v1.2.3",
                          "99999999999999999999.0.0", "1.18446744073709551616.0"}) {
    try {
      SemVer version(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid version expression: '") + bad + "'.");
    }
  }
  // 2^64 - 1 still fits; the row above with 18446744073709551616 is one more and throws.
  EXPECT_EQ(SemVer("18446744073709551615.0.0"), SemVer(18446744073709551615ull, 0, 0));
}

TEST(VersionTriple, Extraction) {
  // A missing part counts as 0, but an empty or non-numeric one zeroes the whole triple.
  const struct {
    const char* text;
    VersionTriple expected;
  } cases[] = {{"1.2.3.4", {1, 2, 3}}, {"1.x.3", {0, 0, 0}},  {"7", {7, 0, 0}},  {"1..3", {0, 0, 0}},
               {"", {0, 0, 0}},        {" 1.2.3", {0, 0, 0}}, {"1.2", {1, 2, 0}}};
  for (const auto& c : cases) EXPECT_EQ(extractVersionTriple(c.text), c.expected) << c.text;
  EXPECT_EQ(toString(VersionTriple{1, 2, 3}), "1.2.3");
}

}  // namespace
}  // namespace oxmira
