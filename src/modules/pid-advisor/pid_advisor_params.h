#pragma once
// The PID advisor's description of one PID (or PLL) loop: most fields are bound to the module's
// parameters of the same meaning, the wiring fields are taken over from the instrument. The loop
// model, the optimiser and the tuner copy it whole and work on their copy.

#include <cstdint>
#include <string>

namespace oxmira::detail {

// The rate, in samples per second, the tuner sets on the PID's error stream unless told otherwise.
inline constexpr double kTunerStreamRate = 220000;

struct PidAdvisorParams {
  // Loop blocks at which the displayed transfer function starts and ends (0 input ... 4 DUT).
  int64_t tfInput = 1;
  int64_t tfOutput = 1;
  // 1 closed loop, 0 the open path.
  int64_t tfClosedLoop = 1;
  // "pll" in any letter case: PLL mode.
  std::string type = "pid";
  double p = 1;
  double i = 100000;
  double d = 0;
  // Seconds; 0: no limit on the derivative term.
  double dLimitTimeConstant = 0;
  double rate = 14060000;
  // The instrument's selectors and channels of the PID's input and output.
  int64_t input = 0;
  int64_t output = 0;
  int64_t inputChannel = 0;
  int64_t outputChannel = 0;
  // Input 3 (demodulator phase) drives a demodulator phase output of the same channel.
  bool sameChannel = false;
  // Terms the advisor may change: 1 P, 2 I, 4 D, 8 derivative limit time constant.
  int64_t mode = 3;
  double targetBw = 10000;
  // The target after the optimiser reduced it.
  double effectiveTargetBw = 10000;
  int64_t autoBw = 1;
  int64_t autoLimit = 1;
  // An input of the model changed: the next advice starts from a fresh first guess.
  bool guessRestart = true;
  bool pllAutoTimeConstant = false;
  // Model of the device under test, 0 to 6.
  int64_t dutSource = 0;
  double dutDelay = 0;
  double dutGain = 1;
  double dutBw = 1000;
  double dutFcenter = 100000;
  double dutDamping = 0.707;
  double dutQ = 10;
  int64_t demodHarmonic = 1;
  double demodTimeConstant = 0.0001;
  int64_t demodOrder = 4;
  double minTimeConstant = 1e-08;
  double timeStart = 0;
  double timeStop = 60;
  double freqStart = 0.01;
  double freqStop = 10000;
  // Display ranges as given instead of derived.
  bool advancedMode = false;
  int64_t tunerMode = 3;
  double tunerAverageTime = 0.05;
};

// True for the controller type "pll" in any letter case.
bool isPllType(const std::string& type);

}  // namespace oxmira::detail
