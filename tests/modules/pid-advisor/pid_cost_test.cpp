// The model-based cost of the PID advisor: its target filter and time span, its start vectors and
// first guess, and its evaluation; the measured cost is driven on the peer's plant by the module tests.

#include "modules/pid-advisor/pid_cost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/demodulator_filter.h"
#include "modules/pid-advisor/pid_model.h"
#include "support/exception_message.h"

namespace oxmira::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

DeviceParams rmd() {
  DeviceParams device;
  device.setDeviceType("RMDEN");
  return device;
}

TEST(PidOptimizer, TheTargetChoosesOrderAndTimeSpan) {
  const std::atomic<bool> interrupt{false};
  const DeviceParams device = rmd();
  // The dominant element of the initial loop: the fourth-order demodulator filter of 1e-4 s.
  const double fdom = DemodulatorFilter(4).tc2bw3dB(1e-4);
  struct Case {
    double target;
    double effective;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {kInf, 10000, nullptr},
      {0, 10000, nullptr},
      {100, 100, "Using PID fit with dominant order 1."},
      {10 * fdom, 10 * fdom, "Using PID fit with dominant order 4."},
      {1000 * fdom, 100 * fdom, "Reducing target BW to "},
  };
  for (const Case& c : cases) {
    logging::testing::LogCapture capture({}, logging::Severity::status);
    PidAdvisorParams params;
    params.targetBw = c.target;
    const Optimizer optimizer(device, params, interrupt, true);
    EXPECT_DOUBLE_EQ(optimizer.params().effectiveTargetBw, c.effective) << c.target;
    if (c.logged == nullptr) {
      EXPECT_EQ(capture.text(), "") << c.target;
    } else {
      EXPECT_NE(capture.text().find(c.logged), std::string::npos) << c.target << capture.text();
    }
    const double delay = PidModel(device, params).openPathTf(true).props().delay;
    EXPECT_DOUBLE_EQ(optimizer.loopDelay(), delay);
    EXPECT_DOUBLE_EQ(optimizer.startTime(), 2 * delay);
    EXPECT_EQ(optimizer.reference().size(), 250u);
    EXPECT_GT(optimizer.endTime(), optimizer.startTime());
  }
}

TEST(PidOptimizer, StartVectorsFirstGuessAndCost) {
  const std::atomic<bool> interrupt{false};
  PidAdvisorParams params;
  params.mode = 15;
  Optimizer optimizer(rmd(), params, interrupt, true);
  EXPECT_EQ(optimizer.getInitVector(), (std::vector<double>{1, 100000, 0, 1e-4})) << "a zero limit starts at 1e-4";
  optimizer.guessInitVector();
  const double p = optimizer.params().p;
  const double f = optimizer.params().effectiveTargetBw;
  EXPECT_GT(p, 0);
  EXPECT_DOUBLE_EQ(optimizer.params().i, 2 * p * f);
  EXPECT_DOUBLE_EQ(optimizer.params().d, p * 0.03125 / f);
  // The cost is a mean absolute deviation: finite, not negative, and refuses a short vector.
  const double cost = optimizer(optimizer.getInitVector());
  EXPECT_TRUE(std::isfinite(cost));
  EXPECT_GE(cost, 0);
  EXPECT_THROW(optimizer({1.0}), std::out_of_range);
  // A flag raised after construction ends the next evaluation.
  std::atomic<bool> flag{false};
  Optimizer interrupted(rmd(), PidAdvisorParams(), flag, true);
  flag = true;
  EXPECT_THROW(interrupted({1.0, 1.0}), VXInterruptException);
}

TEST(PidOptimizer, NonFiniteSettingsAreRefusedBeforeAnyIntegration) {
  const std::atomic<bool> interrupt{false};
  for (const double bad : {std::nan(""), kInf}) {
    PidAdvisorParams params;
    params.dutGain = bad;
    EXPECT_EQ(testing::messageOf<Exception>([&] { Optimizer(rmd(), params, interrupt, true); }),
              "The loop model has coefficients that are not finite.");
  }
}

}  // namespace
}  // namespace oxmira::detail
