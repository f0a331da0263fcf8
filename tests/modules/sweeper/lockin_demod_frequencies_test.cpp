// The frequencies each demodulator sees along a lock-in sweep, and the widest filters that keep points apart.

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "device/types/device_serial.h"
#include "device/types/device_type.h"
#include "modules/sweeper/demodulator_frequencies.h"
#include "modules/sweeper/lockin_test_support.h"

namespace oxmira::detail {
namespace {

constexpr double kUnlimited = std::numeric_limits<double>::max();
constexpr double kNoFrequency = std::numeric_limits<double>::quiet_NaN();

std::vector<DemodulatorFrequencies> at(const std::vector<double>& demodulation) {
  std::vector<DemodulatorFrequencies> result;
  for (double f : demodulation) result.push_back({f, f, 0.0});
  return result;
}

TEST(LockinNonOverlappingBandwidths, Table) {
  const double nextTo100 = std::nextafter(100.0, 200.0);
  struct Case {
    const char* what;
    std::vector<double> frequencies;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"no point", {}, {}},
      {"one point", {100}, {kUnlimited}},
      {"one frequency everywhere", {5, 5, 5}, {kUnlimited, kUnlimited, kUnlimited}},
      {"worked example", {100, 110, 200}, {5, 5, 85}},
      {"equal spacing", {10, 20, 30, 40}, {5, 5, 5, 5}},
      {"grid order kept", {200, 100, 110}, {85, 5, 5}},
      {"almost equal share a limit", {100, nextTo100, 120}, {10, 10, 10}},
      {"NaN neither limits nor is limited", {100, kNoFrequency, 110}, {5, kUnlimited, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getMaxNonOverlappingBandwidths(at(c.frequencies)), c.expected) << c.what;
  }
}

GridStep oscillator(const std::string& index, double f) {
  return {{RelativePath("oscs/" + index + "/freq"), NodeSettingValue(f)}};
}

class LockinDemodFrequencies : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.addDevice("dev5", "KVTEN");
    auto& f = fake.fake();
    f.integers["/dev5/demods/1/harmonic"] = 2;
    f.integers["/dev5/demods/1/oscselect"] = 0;
    f.integers["/dev5/demods/1/adcselect"] = 0;
    f.doubles["/dev5/oscs/0/freq"] = 1000.0;
    f.integers["/dev5/sigins/0/rfpath"] = 1;
    f.doubles["/dev5/synthesizers/0/centerfreq"] = 1e9;
  }
  std::vector<DemodulatorFrequencies> run(const GridSequence& sequence,
                                          DeviceType type = DeviceType("KVTEN", "")) {
    return getDemodulatorFrequencies(DeviceSerial(5), 1, sequence, type, *fake.session);
  }
  testing::FakeLockinSession fake;
};

TEST_F(LockinDemodFrequencies, FollowsTheSequenceFromTheDeviceSettings) {
  const GridSequence sequence = {
      {},                    // the device's own settings
      oscillator("1", 5.0),  // another oscillator
      oscillator("0", 10.0),
      {{RelativePath("sigouts/0/rfpath"),
        NodeSettingValue(int64_t{0})}},  // any RF path switch drops the center
      {{RelativePath("synthesizers/0/centerfreq"), NodeSettingValue(2e9)}},
  };
  const auto r = run(sequence);
  ASSERT_EQ(r.size(), 5u);
  const double expected[][3] = {{1000, 2000 + 1e9, 1e9},
                                {1000, 2000 + 1e9, 1e9},
                                {10, 20 + 1e9, 1e9},
                                {10, 20, 0},
                                {10, 20 + 2e9, 2e9}};
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].oscillatorFrequency, expected[i][0]) << i;
    EXPECT_EQ(r[i].demodulationFrequency, expected[i][1]) << i;
    EXPECT_EQ(r[i].centerFrequency, expected[i][2]) << i;
  }
}

TEST_F(LockinDemodFrequencies, OtherModelsReadNoCenterButFollowItsSettings) {
  const auto r = run({{}, {{RelativePath("synthesizers/0/centerfreq"), NodeSettingValue(3e9)}}},
                     DeviceType("BLQEN", ""));
  EXPECT_EQ(r[0].centerFrequency, 0.0);
  EXPECT_EQ(r[1].demodulationFrequency, 2000 + 3e9);
  EXPECT_EQ(fake.count("getInt /dev5/sigins/0/rfpath"), 0u);
}

TEST_F(LockinDemodFrequencies, WrongValueKindIsRefused) {
  EXPECT_THROW(run({{{RelativePath("oscs/0/freq"), NodeSettingValue(int64_t{10})}}}),
               std::bad_variant_access);
  EXPECT_THROW(run({{{RelativePath("sigins/0/rfpath"), NodeSettingValue(1.0)}}}), std::bad_variant_access);
}

}  // namespace
}  // namespace oxmira::detail
