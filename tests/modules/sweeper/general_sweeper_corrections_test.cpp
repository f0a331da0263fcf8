// The general sweeper keeps its parameters consistent as they are set: crossed start and stop values, grids
// that reach zero or below, and the settling time constant that follows the inaccuracy. Every correction is
// visible in the parameter a caller reads back, and is announced once by a warning.

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_capture.h"
#include "modules/common/demodulator_filter.h"
#include "sweeper_test_support.h"

namespace oxmira {
namespace {

using testing::SweeperHarness;
using Value = std::variant<int64_t, double, std::string>;

constexpr const char* kAdjustStop = "Sweep start value greater than or equal to stop value. Will adjust stop value.";
constexpr const char* kAdjustStart = "Sweep stop value less than or equal to start value. Will adjust start value.";
constexpr const char* kLinear = "For negative grid values only linear sweeps are supported. Will switch to linear mode.";
constexpr const char* kFixed = "auto bandwidth mode is not supported. Will switch to fixed bandwidth mode.";
constexpr const char* kMinimalBandwidth = "Will force a minimal bandwidth of 10Hz.";
constexpr const char* kStartBelowRange =
    "Sweep start value smaller than minimal possible frequency. Will adjust start value.";
constexpr const char* kStartAboveRange =
    "Sweep start value larger than maximal possible frequency. Will adjust start value.";
constexpr const char* kStopAboveRange = "Sweep stop value larger than maximal possible frequency. Will adjust stop value.";

struct Correction {
  std::string name;
  // the device's model; NX4 has a highest frequency of 1.02e6 and no negative frequencies
  std::string model;
  // sets in order, after the device
  std::vector<std::pair<std::string, Value>> sets;
  // parameters read back afterwards
  std::vector<std::pair<std::string, double>> expected;
  // warnings that must appear, each exactly once
  std::vector<std::string> warnings;
};

void PrintTo(const Correction& c, std::ostream* out) {
  *out << c.name;
}

class GeneralSweeperCorrections : public ::testing::TestWithParam<Correction> {};

TEST_P(GeneralSweeperCorrections, ReadBackWhatTheSweepUses) {
  const Correction& c = GetParam();
  SweeperHarness harness({"--front", "binmsg", "--sim", "--devices", "dev1234:" + c.model});
  auto sweeper = harness.makeSweeper();
  sweeper->set("device", std::string("dev1234"));
  ASSERT_TRUE(SweeperHarness::general(*sweeper));
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  for (const auto& [path, value] : c.sets) {
    std::visit([&, &path = path](const auto& v) { sweeper->set(path, v); }, value);
  }
  for (const auto& [path, value] : c.expected) {
    if (path == "xmapping" || path == "bandwidthcontrol") {
      EXPECT_EQ(sweeper->getInt(path), static_cast<int64_t>(value)) << path;
    } else {
      EXPECT_NEAR(sweeper->getDouble(path), value, 1e-9 * (1 + std::abs(value))) << path;
    }
  }
  const auto lines = capture.lines();
  size_t sweeperWarnings = 0;
  for (const auto& warning : c.warnings) {
    size_t seen = 0;
    for (const auto& line : lines) seen += line.find(warning) != std::string::npos ? 1 : 0;
    EXPECT_EQ(seen, 1u) << warning;
    sweeperWarnings += seen;
  }
  // Nothing else was corrected.
  size_t corrections = 0;
  for (const auto& line : lines) corrections += line.find("Will ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(corrections, sweeperWarnings);
}

std::vector<Correction> corrections() {
  const std::pair<std::string, Value> amplitudeGrid{"gridnode", std::string("sigouts/0/amplitude")};
  return {
      {"start_above_stop_moves_stop",
       "RMDEN",
       {amplitudeGrid, {"start", 1.0}, {"stop", 3.0}, {"start", 5.0}},
       {{"start", 5.0}, {"stop", 5.01}},
       {kAdjustStop}},
      {"equal_values_count_as_crossed",
       "RMDEN",
       {amplitudeGrid, {"start", 1.0}, {"stop", 3.0}, {"start", 3.0}},
       {{"start", 3.0}, {"stop", 3.01}},
       {kAdjustStop}},
      {"stop_below_start_moves_start",
       "RMDEN",
       {amplitudeGrid, {"start", 5.0}, {"stop", 3.0}},
       {{"start", 2.99}, {"stop", 3.0}},
       {kAdjustStart}},
      {"crossing_at_the_highest_frequency",
       "NX4",
       {{"stop", 1.02e6}, {"start", 1.02e6}},
       {{"start", 1.02e6 - 0.01}, {"stop", 1.02e6}},
       {kAdjustStop}},
      {"crossing_at_the_lowest_frequency",
       "NX4",
       {{"bandwidthcontrol", int64_t{1}}, {"start", 5.0}, {"stop", 0.0}},
       {{"start", 0.0}, {"stop", 0.01}},
       {kAdjustStart}},
      // Without negative frequencies a start below the range goes to 10 Hz, while a stop is tested by its
      // magnitude: a negative stop is not raised, only the crossing moves the start.
      {"negative_start_without_negative_frequencies_becomes_10_hz",
       "NX4",
       {{"bandwidthcontrol", int64_t{1}}, {"start", -5.0}},
       {{"start", 10.0}, {"stop", 1e6}},
       {kStartBelowRange}},
      {"negative_stop_without_negative_frequencies_is_kept",
       "NX4",
       {{"bandwidthcontrol", int64_t{1}}, {"stop", -5.0}},
       {{"start", 0.0}, {"stop", 0.01}},
       {kAdjustStart}},
      {"stop_above_the_highest_frequency",
       "NX4",
       {{"stop", 2e6}},
       {{"start", 1000.0}, {"stop", 1.02e6}},
       {kStopAboveRange}},
      {"negative_frequencies_keep_their_sign",
       "RMDEN",
       {{"bandwidthcontrol", int64_t{1}}, {"start", -7e8}},
       {{"start", -6e8}, {"stop", 1e6}},
       {kStartAboveRange}},
      {"logarithmic_grid_from_zero_becomes_linear",
       "RMDEN",
       {amplitudeGrid, {"xmapping", int64_t{1}}, {"start", 0.0}},
       {{"xmapping", 0}, {"start", 0.0}},
       {kLinear}},
      {"linear_grid_from_zero_stays",
       "RMDEN",
       {amplitudeGrid, {"start", 0.0}},
       {{"xmapping", 0}, {"start", 0.0}},
       {}},
      {"zero_frequency_leaves_auto_bandwidth",
       "RMDEN",
       {{"start", 0.0}},
       {{"bandwidthcontrol", 1}, {"start", 0.0}},
       {kFixed}},
      {"negative_grid_gets_a_minimal_bandwidth",
       "RMDEN",
       {amplitudeGrid, {"bandwidthcontrol", int64_t{1}}, {"start", -200.0}, {"stop", -100.0}, {"bandwidth", 0.0}},
       {{"bandwidth", 10.0}, {"start", -200.0}, {"stop", -100.0}},
       {kMinimalBandwidth}},
      {"settling_time_constant_follows_the_inaccuracy",
       "RMDEN",
       {{"order", int64_t{3}}, {"settling/inaccuracy", 1e-3}},
       {{"settling/tc", DemodulatorFilter(3).inaccuracy2tc(1e-3)}},
       {}},
  };
}

INSTANTIATE_TEST_SUITE_P(Corrections, GeneralSweeperCorrections, ::testing::ValuesIn(corrections()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace oxmira
