// Grids, visiting orders, grid sequences and the relative paths they are made of.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/relative_path.h"
#include "modules/sweeper/sweep_grids.h"
#include "support/exception_message.h"
#include "utils/path/node_path.h"

namespace oxmira::detail {
namespace {

using testing::messageOf;
using Values = std::vector<double>;

// Checks the functions that build grids, visiting orders and the settings of each grid step, and
// the path types used to recognise and build those settings. The tests keep no state between
// calls: tables give inputs and expected results, and invalid input is checked by the exact
// exception message. Grids hold values and visiting orders hold indices; a grid sequence turns
// values into (path, value) settings.
void expectValues(const Values& actual, const Values& expected, double relative = 1e-12) {
  // The fatal check leaves this helper before the loop could index past a shorter result, but the
  // calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // The tolerance scales with the expected value, so an expected 0 must be met exactly.
    EXPECT_NEAR(actual[i], expected[i], std::abs(expected[i]) * relative) << "at " << i;
  }
}

TEST(SweepGrids, LinearAndLogarithmicGrids) {
  struct Case {
    bool logarithmic;
    double start;
    double stop;
    size_t n;
    Values expected;
  };
  // A logarithmic grid cannot start or end at 0, so a start of 0 becomes 1e-15 and a stop of 0
  // becomes 1e-12. From 0 to 1000 in 4 points that spans 18 decades in 3 steps of 6: 1e-15, 1e-9,
  // 1e-3, 1000.
  const Case cases[] = {
      {false, 0, 1, 5, {0, 0.25, 0.5, 0.75, 1}},
      {false, 2, 2, 3, {2, 2, 2}},
      {false, 5, 1, 2, {5, 1}},
      {true, 1, 1e6, 7, {1, 10, 100, 1e3, 1e4, 1e5, 1e6}},
      {true, 0, 1000, 4, {1e-15, 1e-9, 1e-3, 1000}},
      {true, 10, 0, 3, {10, std::pow(10.0, -5.5), 1e-12}},
      {true, 0, 0, 2, {1e-15, 1e-12}},
  };
  for (const auto& c : cases) {
    const Values grid = c.logarithmic ? makeLogarithmicGrid(c.start, c.stop, c.n) : makeLinearGrid(c.start, c.stop, c.n);
    expectValues(grid, c.expected, 1e-9);
    // The ends are exact.
    EXPECT_EQ(grid.front(), c.logarithmic ? std::max(c.start, 1e-15) : c.start);
    EXPECT_EQ(grid.back(), c.logarithmic ? std::max(c.stop, 1e-12) : c.stop);
  }
  for (const size_t n : {size_t{0}, size_t{1}}) {
    EXPECT_EQ(messageOf<VXAPIException>([&] { makeLinearGrid(0, 1, n); }),
              "At least two samples must be recorded in a sweep.");
    EXPECT_EQ(messageOf<VXAPIException>([&] { makeLogarithmicGrid(1, 2, n); }),
              "At least two samples must be recorded in a sweep.");
  }
  EXPECT_EQ(messageOf<VXAPIException>([] { makeLogarithmicGrid(-1, 2, 3); }),
            "For negative grid values only linear sweeps are supported.");
  EXPECT_EQ(messageOf<VXAPIException>([] { makeLogarithmicGrid(1, -2, 3); }),
            "For negative grid values only linear sweeps are supported.");
}

TEST(SweepGrids, ReorderedGridsAndVisitingOrders) {
  const Values seven{0, 1, 2, 3, 4, 5, 6};
  // The ends come first, then the midpoints of ever smaller intervals, rounded down: 3 between 0
  // and 6, then 1 and 4, then 2 and 5.
  expectValues(makeBinaryGrid(seven), {0, 6, 3, 1, 4, 2, 5});
  expectValues(makeBinaryGrid({0, 1, 2, 3, 4, 5}), {0, 5, 2, 1, 3, 4});
  expectValues(makeBinaryGrid({3, 1}), {3, 1});
  expectValues(makeReverseGrid({1, 2, 3}), {3, 2, 1});
  // The turning point is not repeated, so n points become 2n - 1.
  expectValues(makeBidirectionalGrid({1, 2, 3}), {1, 2, 3, 2, 1});
  expectValues(makeBidirectionalGrid({4}), {4});
  EXPECT_TRUE(makeBidirectionalGrid({}).empty());

  struct Case {
    size_t n;
    int64_t scan;
    std::vector<uint64_t> expected;
  };
  // Scan 1 goes from coarse to fine. For 10 points it takes 7, then 3, then 1, 5, 9 in steps of 4,
  // then 0, 2, 4, 6, 8 in steps of 2. The other scan values listed here keep the natural order.
  const Case orders[] = {
      {10, 1, {7, 3, 1, 5, 9, 0, 2, 4, 6, 8}},
      {8, 1, {7, 3, 1, 5, 0, 2, 4, 6}},
      {1, 1, {0}},
      {2, 1, {1, 0}},
      {0, 1, {}},
      {4, 0, {0, 1, 2, 3}},
      {3, 2, {0, 1, 2}},
      {3, 3, {0, 1, 2}},
  };
  for (const auto& c : orders) {
    EXPECT_EQ(makeVisitingOrder(c.n, c.scan), c.expected) << c.n << " points, scan " << c.scan;
  }
  // Every point once, for sizes around the powers of two.
  for (size_t n = 1; n < 70; ++n) {
    auto order = makeVisitingOrder(n, 1);
    // Once sorted, a complete order without duplicates must read 0 to n - 1.
    std::sort(order.begin(), order.end());
    ASSERT_EQ(order.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(order[i], i);
  }
}

// (path, value) of every setting of a step, values as text.
std::vector<std::string> stepText(const GridStep& step) {
  std::vector<std::string> texts;
  for (const auto& [path, value] : step) {
    // Both value types are printed as doubles, so the suffix i is what tells an integer setting
    // from a floating-point one.
    texts.push_back(path.toString() + "=" +
                    std::visit([](auto v) { return std::to_string(static_cast<double>(v)); }, value) +
                    (std::holds_alternative<int64_t>(value) ? "i" : ""));
  }
  return texts;
}

TEST(SweepGrids, GridSequences) {
  const auto plain = makeSweeperGridSequence({1, 2}, "oscs/0/freq", getKvtenBands());
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(stepText(plain[1]), (std::vector<std::string>{"oscs/0/freq=2.000000"}));

  // A step holds only the settings that differ from the step before. 9e8 lies in the band centred
  // at 1e9, so the oscillator gets 9e8 - 1e9 = -1e8; 9.5e8 stays in that band and moves only the
  // oscillator. 3e9 needs a new centre of 2.8e9 but no new rfpath value.
  const auto multiband = makeSweeperGridSequence({1e8, 9e8, 9.5e8, 3e9}, "multiband/sigins/0/oscs/1", getKvtenBands());
  ASSERT_EQ(multiband.size(), 4u);
  EXPECT_EQ(stepText(multiband[0]), (std::vector<std::string>{"sigouts/0/rfpath=0.000000i", "sigins/0/rfpath=0.000000i",
                                                               "oscs/1/freq=100000000.000000"}));
  EXPECT_EQ(stepText(multiband[1]),
            (std::vector<std::string>{"sigouts/0/rfpath=1.000000i", "sigins/0/rfpath=1.000000i",
                                      "synthesizers/0/centerfreq=1000000000.000000", "oscs/1/freq=-100000000.000000"}));
  EXPECT_EQ(stepText(multiband[2]), (std::vector<std::string>{"oscs/1/freq=-50000000.000000"}));
  EXPECT_EQ(stepText(multiband[3]), (std::vector<std::string>{"synthesizers/0/centerfreq=2800000000.000000",
                                                               "oscs/1/freq=200000000.000000"}));
  EXPECT_TRUE(makeMultibandGridSequence({}, "multiband/sigins/0/oscs/1").empty());
}

TEST(SweepGrids, KvtenBands) {
  const auto& bands = getKvtenBands();
  ASSERT_EQ(bands.size(), 75u);
  // Each row holds the lower edge, upper edge and centre of the band at the matching index below.
  const double rows[][3] = {{0, 8e8, 0}, {8e8, 9.9e8, 1e9}, {9.9e8, 1.09e9, 1.1e9}, {2.09e9, 2.19e9, 2.2e9},
                            {2.19e9, 2.2e9, 2.3e9}, {2.2e9, 2.3e9, 2.1e9}, {8.0e9, 8.1e9, 7.9e9},
                            {8.1e9, 8500000000.001, 8.0e9}};
  const size_t at[] = {0, 1, 2, 13, 14, 15, 73, 74};
  for (size_t k = 0; k < std::size(at); ++k) {
    EXPECT_NEAR(bands[at[k]].lower, rows[k][0], 1e-3) << at[k];
    EXPECT_NEAR(bands[at[k]].upper, rows[k][1], 1e-3) << at[k];
    EXPECT_NEAR(bands[at[k]].centerFrequency, rows[k][2], 1e-3) << at[k];
  }
  // An upper edge belongs to the band below it: 8e8 still has centre 0, and 2.2e9 falls in the
  // band ending there, centred at 2.3e9, not in the next one, centred at 2.1e9. A value below the
  // first band uses the first band.
  const auto split = splitToAbsoluteAndRelative({8e8, 2.2e9, -5}, bands);
  EXPECT_EQ(split[0].absolute, 0);
  EXPECT_NEAR(split[1].absolute, 2.3e9, 1e-3);
  EXPECT_EQ(split[2].absolute, 0);
  EXPECT_EQ(messageOf<VXAPIException>([&] { splitToAbsoluteAndRelative({9e9}, bands); }),
            "Sweep frequency 9e+09 Hz is above the highest band.");
}

TEST(RelativePaths, NormalisingAndMatching) {
  // Outer slashes and the leading device or vx element are removed, but a path that consists only
  // of the device keeps it. The case of the rest is preserved.
  const std::pair<const char*, const char*> normal[] = {
      {"/dev1234/oscs/0/freq/", "oscs/0/freq"}, {"/oscs/0/freq", "oscs/0/freq"},
      {"/DEV1234/OSCS/0/FREQ", "OSCS/0/FREQ"},  {"/dev1234", "dev1234"},
      {"", ""},                                 {"/vx/about/version", "about/version"},
  };
  for (const auto& [text, expected] : normal) EXPECT_EQ(RelativePath(text).toString(), expected) << text;

  // A match returns the index from the path. Two-digit indices are not matched, and case is
  // ignored for the oscillator path but not for the centre frequency path.
  EXPECT_EQ(OscillatorFrequencyPath::match(RelativePath("OSCS/2/FREQ")), 2u);
  EXPECT_EQ(OscillatorFrequencyPath::match(RelativePath("oscs/12/freq")), std::nullopt);
  EXPECT_EQ(CenterFrequencyPath::match(RelativePath("synthesizers/1/centerfreq")), 1u);
  EXPECT_EQ(CenterFrequencyPath::match(RelativePath("SYNTHESIZERS/1/CENTERFREQ")), std::nullopt);
  EXPECT_EQ(RfModePath::match(RelativePath("sigouts/1/rfpath")), 1u);
  EXPECT_EQ(RfModePath::match(RelativePath("sigins/10/rfpath")), std::nullopt);
  EXPECT_TRUE(FrequencyPath::match(RelativePath("oscs/0/freq")));
  EXPECT_TRUE(FrequencyPath::match(RelativePath("multiband/sigins/0/oscs/1")));
  EXPECT_FALSE(FrequencyPath::match(RelativePath("demods/0/freq")));
  EXPECT_EQ(OscillatorFrequencyPath::make("0").toString(), "oscs/0/freq");
  EXPECT_EQ(RfModePath::make(RfModePath::Signal::Outputs, "2").toString(), "sigouts/2/rfpath");
  // A value outside the enumeration is forced in by the cast to reach the error branch.
  EXPECT_EQ(messageOf<Exception>([] { RfModePath::make(static_cast<RfModePath::Signal>(2), "0"); }),
            "Unknown RF mode signal.");

  EXPECT_EQ(getDemodulatorIndex(NodePath("/dev1234/demods/3/sample")), 3u);
  EXPECT_EQ(getDemodulatorIndex(NodePath("/dev1234/demods/12/sample")), std::nullopt);
  // The last element has to be sample; another node of the same demodulator gives no index.
  EXPECT_EQ(getDemodulatorIndex(NodePath("/dev1234/demods/3/r")), std::nullopt);
}

}  // namespace
}  // namespace oxmira::detail
