// The lock-in sweeper's control of the demodulator filters in its three modes, on a fake session.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/types/time_constant.h"
#include "errors/exception.h"
#include "modules/common/demodulator_filter.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/demod_control.h"
#include "modules/sweeper/lockin_test_support.h"
#include "support/exception_message.h"

namespace oxmira::detail {
namespace {

// A time constant that the hardware realises as it is.
const double kDeviceTc = tcToHwTc(DeviceFamily::Kvt, 0.01);

class LockinDemodControl : public ::testing::Test {
 protected:
  LockinDemodControl() : constParameters(*fake.session), control(*fake.session, constParameters, hub) {
    for (const char* device : {"dev3", "dev20"}) {
      fake.addDevice(device, "KVTEN");
      for (const char* demod : {"0", "1"}) {
        const std::string base = std::string("/") + device + "/demods/" + demod + "/";
        fake.fake().integers[base + "harmonic"] = 1;
        fake.fake().integers[base + "oscselect"] = 0;
        fake.fake().integers[base + "adcselect"] = 2;
        fake.fake().integers[base + "order"] = 3;
        fake.fake().doubles[base + "timeconstant"] = kDeviceTc;
        fake.fake().doubles[base + "rate"] = 1000.0;
      }
      fake.fake().doubles[std::string("/") + device + "/oscs/0/freq"] = 500.0;
    }
  }

  // A frequency sweep over `frequencies` on oscillator 0.
  void grid(const std::vector<double>& frequencies) {
    constParameters.gridPoints = frequencies;
    constParameters.gridSequence = makeSweeperGridSequence(frequencies, "oscs/0/freq", getKvtenBands());
  }
  // The writes of the control while the sweep moves to `index`.
  std::vector<std::string> writesAt(size_t index) {
    fake.take();
    hub.setGridPointIndex(index);
    std::vector<std::string> writes;
    for (const auto& call : fake.take()) {
      if (call.rfind("set", 0) == 0) writes.push_back(call);
    }
    return writes;
  }

  testing::FakeLockinSession fake;
  SweeperParameters hub;
  ConstSweeperParameters constParameters;
  DemodulatorsMastermind control;
};

TEST_F(LockinDemodControl, SettersAnswerWhetherTheModeUsesTheValue) {
  struct Case {
    Bandwidth mode;
    bool bandwidth, order, omega, overlap, maxBandwidth;
  };
  const Case cases[] = {{Bandwidth::Manual, false, false, false, false, false},
                        {Bandwidth::Fixed, true, true, false, false, false},
                        {Bandwidth::Automatic, false, true, true, true, true}};
  for (const Case& c : cases) {
    control.setMode(c.mode);
    EXPECT_EQ(control.setBandwidth(10), c.bandwidth);
    EXPECT_EQ(control.setOrder(2), c.order);
    EXPECT_EQ(control.setOmegaSupression(40), c.omega);
    EXPECT_EQ(control.setBandwidthOverlap(true), c.overlap);
    EXPECT_EQ(control.setMaxBandwidth(1e3), c.maxBandwidth);
  }
  EXPECT_EQ(testing::messageOf<Exception>([&] { control.setMode(static_cast<Bandwidth>(3)); }),
            "Unsupported bandwidth mode.");
  EXPECT_FALSE(control.setBandwidth(10));  // still automatic
}

TEST_F(LockinDemodControl, AutomaticModeWritesOrderAtStartAndTimeConstantsOnlyWhenTheyChange) {
  grid({1000, 1000, 2000});
  control.addDemodulator(DeviceSerial(20), 1);
  control.addDemodulator(DeviceSerial(3), 0);
  control.setBandwidthOverlap(true);
  EXPECT_EQ(writesAt(0), (std::vector<std::string>{
                             "setInt /dev3/demods/0/order", "setDouble /dev3/demods/0/timeconstant",
                             "setInt /dev20/demods/1/order", "setDouble /dev20/demods/1/timeconstant"}));
  EXPECT_TRUE(writesAt(1).empty());  // the same frequency: the same time constant
  EXPECT_EQ(writesAt(2).size(), 2u);

  // The omega-suppression filter at 2 kHz, order 3, 60 dB, quantised by the family's time constants.
  const DemodulatorProperties& p = hub.demodulatorsProperties().begin()->second;
  const DemodulatorFilter filter(3);
  const double wanted = std::sqrt(std::pow(10.0, 60.0 / 30.0) - 1.0) / (2.0 * std::numbers::pi * 2000.0);
  EXPECT_EQ(p.timeConstant, tcToHwTc(DeviceFamily::Kvt, filter.nebw2tc(filter.tc2nebw(wanted))));
  EXPECT_DOUBLE_EQ(p.bandwidth, filter.tc2nebw(p.timeConstant));
  EXPECT_EQ(p.order, 3);
  EXPECT_EQ(p.sampleRate, 1000.0);
  EXPECT_EQ(p.oscillatorFrequency, 2000.0);
  EXPECT_EQ(p.centerFrequency, 0.0);
  EXPECT_EQ(hub.demodulatorsProperties().begin()->first.device.number(), 3u);

  EXPECT_TRUE(writesAt(3).empty());  // past the end: nothing
  EXPECT_EQ(hub.demodulatorsProperties().begin()->second.oscillatorFrequency, 2000.0);
}

TEST_F(LockinDemodControl, AutomaticModeLimitsByTheNeighboursAndKeepsTheDeviceValueAtZeroHertz) {
  grid({0, 1000, 1010});
  control.addDemodulator(DeviceSerial(3), 0);
  EXPECT_EQ(writesAt(0), (std::vector<std::string>{"setInt /dev3/demods/0/order"}));
  EXPECT_EQ(hub.demodulatorsProperties().begin()->second.timeConstant, kDeviceTc);
  writesAt(1);
  const DemodulatorFilter filter(3);
  // 1000 Hz lies 10 Hz from its neighbour: at most 5 Hz instead of the 59 Hz of the suppression, then
  // quantised.
  EXPECT_EQ(hub.demodulatorsProperties().begin()->second.timeConstant,
            tcToHwTc(DeviceFamily::Kvt, filter.nebw2tc(5.0)));
}

TEST_F(LockinDemodControl, FixedModeWritesTheParametersOnceAndKeepsTheDeviceOrderForZero) {
  grid({1000, 2000});
  control.setMode(Bandwidth::Fixed);
  control.setBandwidth(50.0);
  control.addDemodulator(DeviceSerial(3), 1);
  control.addDemodulator(DeviceSerial(3), 1);
  EXPECT_EQ(writesAt(0), (std::vector<std::string>{"setInt /dev3/demods/1/order",
                                                   "setDouble /dev3/demods/1/timeconstant"}));
  EXPECT_TRUE(writesAt(1).empty());
  const DemodulatorProperties& p = hub.demodulatorsProperties().begin()->second;
  EXPECT_EQ(p.order, 3);
  EXPECT_EQ(p.timeConstant, tcToHwTc(DeviceFamily::Kvt, DemodulatorFilter(3).nebw2tc(50.0)));
}

TEST_F(LockinDemodControl, ManualModeReadsAndNeverWrites) {
  grid({1000, 2000});
  control.setMode(Bandwidth::Manual);
  control.addDemodulator(DeviceSerial(20), 0);
  EXPECT_TRUE(writesAt(0).empty());
  EXPECT_TRUE(writesAt(1).empty());
  const DemodulatorProperties& p = hub.demodulatorsProperties().begin()->second;
  EXPECT_EQ(p.timeConstant, kDeviceTc);
  EXPECT_DOUBLE_EQ(p.bandwidth, DemodulatorFilter(3).tc2nebw(kDeviceTc));
  control.removeDemodulator(DeviceSerial(20), 5);  // not in the set: nothing
  EXPECT_EQ(control.demodulators().size(), 1u);
}

TEST(LockinSincFilter, DecisionAndPendingWrite) {
  testing::FakeLockinSession fake;
  fake.addDevice("dev1", "RMDEN");
  fake.addDevice("dev2", "KVTEN");
  ConstSweeperParameters constParameters(*fake.session);
  SincFilter sinc(constParameters);
  EXPECT_TRUE(sinc.enable(true, false, 10.0));
  sinc.setSinc(DeviceSerial(2), 0, *fake.session);  // no sinc node: stays pending
  sinc.setSinc(DeviceSerial(1), 0, *fake.session);
  sinc.setSinc(DeviceSerial(1), 0, *fake.session);
  EXPECT_EQ(fake.callsStartingWith("setInt"), (std::vector<std::string>{"setInt /dev1/demods/0/sinc"}));
  EXPECT_FALSE(sinc.enable(true, true, 60.0));
  EXPECT_FALSE(sinc.enable(true, false, std::nan("")));
  EXPECT_FALSE(sinc.enable(false, false, 1.0));
  EXPECT_FALSE(sinc.getSinc(DeviceSerial(2), 0, *fake.session));
}

}  // namespace
}  // namespace oxmira::detail
