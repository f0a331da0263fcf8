#include "utils/path/path_signal_pair.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <sstream>

#include "errors/exception.h"

namespace oxmira {
namespace {

TEST(PathSignalPair, Parsing) {
  const struct {
    std::string text;
    std::string path, source, signal;
    std::deque<std::string> extensions;
  } cases[] = {
      {"/dev1234/demods/0/sample", "/dev1234/demods/0/sample", "", "", {}},
      {"/dev1234/demods/0/sample.x.avg", "/dev1234/demods/0/sample", "x", "x.avg", {"avg"}},
      {"/dev1234/demods/0/sample.avg", "/dev1234/demods/0/sample", "", "avg", {"avg"}},
      {"/dev1234/demods/0/sample.x.fft.avg", "/dev1234/demods/0/sample", "x", "x.fft.avg", {"fft", "avg"}},
      {"/dev1234/demods/0/sample..x", "/dev1234/demods/0/sample", "", "x", {"x"}},
      {"/local/math/0.avg", "/local/math/0", "avg", "avg", {}},
      {"/LOCAL/x.fft", "/LOCAL/x", "fft", "fft", {}},
      {"", "", "", "", {}},
  };
  for (const auto& c : cases) {
    const PathSignalPair pair(c.text);
    EXPECT_EQ(pair.path(), c.path) << c.text;
    EXPECT_EQ(pair.sourceSignal(), c.source) << c.text;
    EXPECT_EQ(pair.signal(), c.signal) << c.text;
    EXPECT_EQ(pair.extensions(), c.extensions) << c.text;
  }
  const PathSignalPair split("/dev1/demods/0/sample", "avg");
  EXPECT_EQ(split.sourceSignal(), "");
  EXPECT_EQ(split.signal(), "avg");
  EXPECT_EQ(split.pathSignal(), "/dev1/demods/0/sample.avg");
  EXPECT_EQ(split.pathSourceSignal(), "/dev1/demods/0/sample");
  EXPECT_TRUE(PathSignalPair("/a.x.avg").hasExtension("avg"));
  EXPECT_FALSE(PathSignalPair("/a.x.avg").hasExtension("AVG"));
}

TEST(PathSignalPair, AccessorsOrderAndColour) {
  PathSignalPair pair("/a.x");
  EXPECT_TRUE(pair.active());
  EXPECT_FALSE(pair.isColorInitialized());
  pair.setColorIndex(5);
  EXPECT_TRUE(pair.isColorInitialized());
  const std::vector<Color> palette{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  EXPECT_EQ(pair.color(palette).red, 3);
  EXPECT_EQ(pair.color({}), Color{});
  pair.setPathAlias("P");
  pair.setSignalAlias("S");
  EXPECT_EQ(pair.fullDisplayName(), "P S");
  EXPECT_EQ(pair, PathSignalPair("/a", "x"));
  std::ostringstream out;
  out << pair;
  EXPECT_EQ(out.str(), "path: /a, signal: x");
  EXPECT_FALSE(pathSignalPairSortCriteria(PathSignalPair("/a", "bc"), PathSignalPair("/ab", "c")));
  EXPECT_FALSE(pathSignalPairSortCriteria(PathSignalPair("/ab", "c"), PathSignalPair("/a", "bc")));
  EXPECT_EQ(makePathSignalList(pair).size(), 1u);
}

TEST(PathLevels, Extraction) {
  EXPECT_EQ(extractIndexFromPathLevel("/dev1234/demods/3/sample", 2), 3u);
  const struct {
    std::string path;
    size_t level;
    std::string message;
  } failures[] = {
      {"/dev1234/demods/3/sample", 4, "Index not found at level 4 in path /dev1234/demods/3/sample"},
      {"/dev1234/demods/3/sample", 0, "Invalid index string at level 0 in path /dev1234/demods/3/sample"},
      {"/dev1234/demods/+3/sample", 2, "Invalid index string at level 2 in path /dev1234/demods/+3/sample"},
  };
  for (const auto& f : failures) {
    try {
      extractIndexFromPathLevel(f.path, f.level);
      ADD_FAILURE() << f.path;
    } catch (const VXAPIException& e) {
      EXPECT_EQ(e.what(), f.message);
    }
  }
  EXPECT_THROW(extractIndexFromPathLevel("/a/99999999999999999999999", 1), boost::bad_lexical_cast);
  EXPECT_EQ(extractFeatureFromSignalPath("/dev1234/demods/0/sample"), "demods");
  EXPECT_EQ(extractFeatureFromSignalPath("/devices/x"), "");
  EXPECT_EQ(extractFeatureFromSignalPath("/dev1234"), "");
  EXPECT_EQ(extractDeviceFromPath("/vx/devices/DEV1234"), "dev1234");
  EXPECT_EQ(extractDeviceFromPath("/vx/x"), "");
  EXPECT_EQ(extractMathSourceFromPath("/local/math/_dev1234_demods_0_sample:x"),
            "/dev1234/demods/0/sample.x");
  EXPECT_EQ(extractMathSourceFromPath("/local/other/_x"), "");
  EXPECT_EQ(extractMathSourceFromPath("/LOCAL/MATH/y"), "");
}

}  // namespace
}  // namespace oxmira
