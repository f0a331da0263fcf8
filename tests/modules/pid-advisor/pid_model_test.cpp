// The PID loop model: ranges around the ring, the blocks of the families and wirings, and the
// bookkeeping of time constants.

#include "modules/pid-advisor/pid_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "errors/exception.h"
#include "support/exception_message.h"

namespace oxmira::detail {
namespace {

DeviceParams family(const char* type) {
  DeviceParams device;
  device.setDeviceType(type);
  return device;
}

TEST(PidModel, RangesRunAroundTheRing) {
  struct Case {
    size_t first, last;
    std::vector<size_t> forward, back;
  };
  const std::vector<Case> cases = {{1, 1, {2, 3, 4, 0, 1}, {}},
                                   {3, 1, {4, 0, 1}, {2, 3}},
                                   {0, 4, {1, 2, 3, 4}, {0}},
                                   {4, 0, {0}, {1, 2, 3, 4}}};
  for (const Case& c : cases) {
    EXPECT_EQ(PidModel::getForwardRange(c.first, c.last), c.forward) << c.first << " " << c.last;
    EXPECT_EQ(PidModel::getFeedbackRange(c.first, c.last), c.back) << c.first << " " << c.last;
  }
}

TEST(PidModel, TheInitialLoopOnTheRmdFamily) {
  const DeviceParams device = family("RMDEN");
  const PidModel model(device, PidAdvisorParams());
  EXPECT_EQ(model.getSystemByIdx(0).props().delay, 2e-07);
  const TransferFn& demod = model.getSystemByIdx(1);
  EXPECT_EQ(demod.props().delay, 1.2e-06);
  EXPECT_EQ(demod.props().name, "Demodulator");
  EXPECT_NEAR(dcgain(demod), std::pow(2.0, -0.5), 1e-15);
  EXPECT_NEAR(std::abs(evalfr(demod, {0, 1e4})), std::pow(2.0, -0.5) / std::pow(1 + 1.0, 2), 1e-12)
      << "four sections of 1/(1 + s tau) at s tau = j";
  EXPECT_EQ(model.getSystemByIdx(2).props().delay, 0.5 / 14060000);
  const double t = 1 / (2 * std::numbers::pi * 1.4e7);
  EXPECT_NEAR(model.getSystemByIdx(2).denumerator()[0], t, 1e-24);
  EXPECT_EQ(model.getSystemByIdx(3).props().delay, 2e-07);
  EXPECT_EQ(model.getSystemByIdx(4).props().delay, 0.0);
  EXPECT_EQ(model.timeConstantSum(), 0.0001);
  EXPECT_EQ(model.dominantTimeConstant(), 0.0001);
  EXPECT_EQ(model.dominantOrder(), 4u);
  EXPECT_EQ(model.integratorOrder(), 0u);
  EXPECT_NEAR(model.openPathTf(true).props().delay, 2e-07 + 1.2e-06 + 0.5 / 14060000 + 2e-07, 1e-18);
  EXPECT_EQ(model.feedbackPathTf(true).props().delay, 0.0);
  EXPECT_EQ(testing::messageOf<Exception>([&] { (void)model.getSystemByIdx(5); }),
            "Unknown system index in PID model.");
}

TEST(PidModel, WiringAndDeviceUnderTestChooseTheBlocks) {
  PidAdvisorParams params;
  params.input = 3;
  EXPECT_NEAR(dcgain(PidModel(family("RMDEN"), params).getSystemByIdx(1)), 1.0, 1e-15) << "phase input";

  params = PidAdvisorParams();
  params.output = 11;
  EXPECT_EQ(PidModel(family("DXREN"), params).getSystemByIdx(3).props().delay, 8e-08);
  EXPECT_EQ(testing::messageOf<Exception>([&] { PidModel(family("RMDEN"), params); }),
            "Invalid or not yet supported pid output signal index 11 for device type RMDEN.");
  params.output = 0;
  params.input = 9;
  EXPECT_EQ(testing::messageOf<Exception>([&] { PidModel(family("PZEN"), params); }),
            "Invalid or not yet supported pid input signal index 9 for device type PZEN.");

  params = PidAdvisorParams();
  params.dutSource = 2;
  params.dutBw = 10;
  const PidModel slow(family("RMDEN"), params);
  EXPECT_EQ(slow.dominantOrder(), 2u);
  EXPECT_NEAR(slow.dominantTimeConstant(), 1 / (2 * std::numbers::pi * 10), 1e-15);

  params = PidAdvisorParams();
  params.dutSource = 4;
  const PidModel pll(family("RMDEN"), params);
  EXPECT_EQ(pll.integratorOrder(), 1u);
  EXPECT_EQ(pll.getSystemByIdx(4).numerator().back(), -360.0) << "phase inverted";

  params = PidAdvisorParams();
  params.dutSource = 6;
  params.dutFcenter = 0;
  EXPECT_EQ(PidModel(family("RMDEN"), params).params().dutFcenter, 1e-06);

  params = PidAdvisorParams();
  params.demodOrder = 0;
  const PidModel orderZero(family("RMDEN"), params);
  EXPECT_EQ(dcgain(orderZero.getSystemByIdx(1)), 1.0);
  EXPECT_EQ(orderZero.getSystemByIdx(1).props().delay, 1.2e-06);
  EXPECT_EQ(orderZero.dominantOrder(), 0u);
}

}  // namespace
}  // namespace oxmira::detail
