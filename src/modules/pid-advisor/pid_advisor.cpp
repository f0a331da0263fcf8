/*
 * Turns parameter sets into stages of work and the finished work into published results. Change
 * callbacks adjust the bound values in `params_` and restart the advice, while `calculate`,
 * `response`, `tune` and `todevice` serve as request flags. A pass of `run` takes in queued
 * requests, does the work of the current stage outside the module mutex, then lets `takeRequests`
 * choose the next stage under it. A calculation therefore spans several passes: it is taken up in
 * one, advised in the next and computed as a response in the one after, where `publish` also
 * copies the result members into the read-only parameters. The gain quantisers and the grid
 * builder are the numeric helpers of this cycle.
 */
#include "modules/pid-advisor/pid_advisor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/transfer_fn.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "utils/numbers.h"
#include "utils/time.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr size_t kFrequencyPoints = 500;
constexpr size_t kTimePoints = 250;

// The integer nearest to y, halves away from zero, kept as a double.
double nearest(double y) {
  return std::round(y);
}

}  // namespace

PidAdvisor::PidAdvisor(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                       const std::string& directory, const std::string& sessionDirectory)
    : BasicCoreModule("pidAdvisor", carrier, std::move(session), directory, sessionDirectory, kJoinTimeout) {
  registerParameters();
}

PidAdvisor::~PidAdvisor() = default;

// Parameters registered with a pointer into `params_` are bound to that field, and the callbacks
// read the field rather than the parameter object. Those registered with a start value have no
// field and are reached through their parameter object alone. `guess` goes to inputs whose change
// makes earlier fitted gains a poor starting point.
void PidAdvisor::registerParameters() {
  ModuleParamFactory factory = paramFactory();
  using Self = PidAdvisor;
  using Ints = ParamLimits<int64_t>;
  using Reals = ParamLimits<double>;
  constexpr auto normal = ModuleParamTraits::Normal;
  constexpr auto reported = ModuleParamTraits::ReadOnly;
  const ParamLimits<std::string> text;
  detail::PidAdvisorParams& p = params_;
  const auto guess = &Self::forceGuessRestart;

  factory.makeParam(tfInputParam_, "tf/input", &p.tfInput, this, guess, Ints(0, 4), normal);
  factory.makeParam(tfOutputParam_, "tf/output", &p.tfOutput, this, guess, Ints(0, 4), normal);
  factory.makeParam(tfClosedLoopParam_, "tf/closedloop", &p.tfClosedLoop, this, guess, Ints(0, 1), normal);
  factory.makeParam(typeParam_, "pid/type", &p.type, this, &Self::onChangeType, text, normal);
  factory.makeParam(pParam_, "pid/p", &p.p, this, &Self::onChangeP, Reals(), normal);
  factory.makeParam(iParam_, "pid/i", &p.i, this, &Self::onChangeI, Reals(), normal);
  factory.makeParam(dParam_, "pid/d", &p.d, this, &Self::onChangeD, Reals(), normal);
  factory.makeParam(dLimitParam_, "pid/dlimittimeconstant", &p.dLimitTimeConstant, this, &Self::onChangeT,
                    Reals(0, kMaxDouble), normal);
  factory.makeParam(rateParam_, "pid/rate", &p.rate, this, guess, Reals(0, 1e9), normal);
  factory.makeParam(modeParam_, "pid/mode", &p.mode, this, guess, Ints(1, 15), normal);
  factory.makeParam(targetBwParam_, "pid/targetbw", &p.targetBw, this, guess, Reals(0, 1e9), normal);
  factory.makeParam(autoBwParam_, "pid/autobw", &p.autoBw, this, guess, Ints(0, 1), normal);
  factory.makeParam(autoLimitParam_, "pid/autolimit", &p.autoLimit, this, guess, Ints(0, 1), normal);
  factory.makeParam(demodTimeConstantParam_, "demod/timeconstant", &p.demodTimeConstant, this, guess,
                    Reals(0, 1e6), normal);
  factory.makeParam(demodOrderParam_, "demod/order", &p.demodOrder, this, guess, Ints(0, 8), normal);
  factory.makeParam(demodHarmonicParam_, "demod/harmonic", &p.demodHarmonic, this, guess, Ints(1, 1023), normal);
  factory.makeParam(dutSourceParam_, "dut/source", &p.dutSource, this, guess, Ints(0, 6), normal);
  factory.makeParam(dutDelayParam_, "dut/delay", &p.dutDelay, this, guess, Reals(0, 1e6), normal);
  factory.makeParam(dutGainParam_, "dut/gain", &p.dutGain, this, guess, Reals(), normal);
  factory.makeParam(dutBwParam_, "dut/bw", &p.dutBw, this, guess, Reals(), normal);
  factory.makeParam(dutFcenterParam_, "dut/fcenter", &p.dutFcenter, this, guess, Reals(), normal);
  factory.makeParam(dutDampingParam_, "dut/damping", &p.dutDamping, this, guess, Reals(), normal);
  factory.makeParam(dutQParam_, "dut/q", &p.dutQ, this, guess, Reals(), normal);
  // The display ranges have no callback, so setting them does not force a new guess. The positive
  // lower limit matters because `updateGrids` takes the logarithm of both frequencies in advanced
  // mode.
  factory.makeParam(freqStartParam_, "display/freqstart", &p.freqStart, Reals(1e-15, 1e15), normal);
  factory.makeParam(freqStopParam_, "display/freqstop", &p.freqStop, Reals(1e-15, 1e15), normal);
  factory.makeParam(timeStartParam_, "display/timestart", &p.timeStart, Reals(0, 1e15), normal);
  factory.makeParam(timeStopParam_, "display/timestop", &p.timeStop, Reals(0, 1e15), normal);
  factory.makeParam(bwParam_, "bw", 0.0, Reals(), reported);
  factory.makeParam(targetFailParam_, "targetfail", int64_t{0}, Ints(), reported);
  factory.makeParam(bodeParam_, "bode", reported);
  factory.makeParam(impulseParam_, "impulse", reported);
  factory.makeParam(stepParam_, "step", reported);
  factory.makeParam(pmParam_, "pm", 0.0, Reals(), reported);
  factory.makeParam(pmFreqParam_, "pmfreq", 0.0, Reals(), reported);
  factory.makeParam(stableParam_, "stable", int64_t{0}, Ints(), reported);
  factory.makeParam(autoParam_, "auto", int64_t{1}, Ints(0, 1), normal);
  factory.makeParam(calculateParam_, "calculate", int64_t{0}, Ints(0, 1), normal);
  factory.makeParam(tuneParam_, "tune", int64_t{0}, Ints(0, 1), normal);
  factory.makeParam(deviceParam_, "device", std::string(), this, &Self::onChangeDevice, text, normal);
  checkDeviceSets(*deviceParam_, DeviceSetRule{});
  factory.makeParam(indexParam_, "index", int64_t{0}, this, &Self::onChangeIndex, Ints(0, 4), normal);
  factory.makeParam(progressParam_, "progress", 0.0, Reals(), reported);
  factory.makeParam(advancedModeParam_, "advancedmode", &p.advancedMode, Ints(0, 1), normal);
  factory.makeParam(responseParam_, "response", int64_t{0}, Ints(0, 1), normal);
  factory.makeParam(toDeviceParam_, "todevice", int64_t{0}, Ints(0, 1), normal);
  factory.makeParam(tunerModeParam_, "tuner/mode", &p.tunerMode, Ints(0, 15), normal);
  factory.makeParam(tunerAverageTimeParam_, "tuner/averagetime", &p.tunerAverageTime, Reals(0, 3600), normal);
}

double PidAdvisor::doProgress() const {
  return progressParam_->getDouble();
}

// ---- change callbacks --------------------------------------------------------------------------

void PidAdvisor::forceGuessRestart() {
  params_.guessRestart = true;
  restart();
}

// The type decides `pllMode()`, so the gains go through their callbacks again and are quantised
// when the new type is a PLL. The cached type has to be cleared before `onChangeT`, whose clamp
// depends on the device parameters chosen by that type.
void PidAdvisor::onChangeType() {
  // The device parameters of an NX4 device differ between its PID and its PLL.
  cachedDeviceType_.clear();
  deferDeviceRead();
  onChangeP();
  onChangeI();
  onChangeD();
  onChangeT();
  params_.guessRestart = true;
  restart();
}

// For a PLL the quantised gain is written back to the parameter, so a reader sees the value the
// instrument can realise. For a PID the value stays as set. Unlike `forceGuessRestart`, this
// leaves `guessRestart` alone.
void PidAdvisor::onChangeP() {
  if (pllMode()) {
    nx4P(params_.p);
    pParam_->set(params_.p);
  }
  restart();
}

void PidAdvisor::onChangeI() {
  if (pllMode()) {
    nx4I(params_.i);
    iParam_->set(params_.i);
  }
  restart();
}

void PidAdvisor::onChangeD() {
  if (pllMode()) {
    nx4D(params_.d);
    dParam_->set(params_.d);
  }
  restart();
}

// The allowed range shrinks as the rate grows, so `maxPidRate` must be positive. With a rate of
// 1e6 the range is about 1.4427e-06 to 0.0327675: a value of 0.1 becomes 0.0327675 and 1e-9
// becomes 1.4427e-06. Zero would be raised to the lower bound too, which is why `onChangeT` leaves
// a zero out.
double PidAdvisor::clampDLimit(double value, double maxPidRate) {
  return std::min(std::max(value, 1.4426950408889 / maxPidRate), 32767.499997457 / maxPidRate);
}

void PidAdvisor::onChangeT() {
  // A get right after the set reads the clamped value: the device type is read here when the step has not read
  // it yet (once per device).
  if (!floatEqual(params_.dLimitTimeConstant, 0.0)) {
    // Getting the device parameters can fail. The exception ends here with a warning and the value
    // stays unclamped, so the restart below still takes place.
    try {
      const double rate = getDeviceParams().maxPidRate;
      params_.dLimitTimeConstant = clampDLimit(params_.dLimitTimeConstant, rate);
      dLimitParam_->set(params_.dLimitTimeConstant);
    } catch (const std::exception& e) {
      LogRecord(Severity::warning) << "PID Advisor: Parameter could not be clamped and might be invalid." << e.what();
    } catch (...) {
      LogRecord(Severity::warning) << "PID Advisor: Parameter could not be clamped and might be invalid.";
    }
  }
  params_.guessRestart = true;
  restart();
}

// ---- PLL gain quantisation ---------------------------------------------------------------------

void PidAdvisor::nx4P(double& x) {
  // Negative gains end up here as well and become 0.
  if (x < 1e-20) {
    x = 0;
  } else if (x < 0.0010865431629271472) {
    // A small positive gain is raised to one full step, 1 / 920.35, so that it does not round away
    // to zero.
    x = 0.0010865431629271472;
  } else if (x <= 142.4142989080241) {
    // Fine range with steps of 1 / 920.35, reaching up to 131071 steps. A gain of 1 gives 920.35,
    // rounds to 920 and becomes about 0.99962.
    x = nearest(x * 920.35) / 920.35;
  } else if (x <= 36458.06052045417) {
    // Coarse range with steps 256 times as large, again up to 131071 of them. A gain of 1000 gives
    // 3595.12 coarse steps, rounds to 3595 and becomes about 999.967.
    x = nearest(x * 920.35 * 0.00390625) * 256 / 920.35;
  } else {
    x = 36458.06052045417;
  }
}

void PidAdvisor::nx4I(double& x) {
  if (x < 1e-20) {
    x = 0;
  } else if (x < 1.4912520340200542e-05) {
    x = 1.4912520340200542e-05;
  } else if (x < 1.9546138660307655) {
    x = nearest(x * 1.02322 * 65536) / 67057.74592;
  } else if (x <= 128096.59701725924) {
    x = nearest(x * 1.02322) / 1.02322;
  } else if (x < 8198182.209104591) {
    x = nearest(x * 1.02322 * 0.015625) * 64 / 1.02322;
  } else {
    x = 8198182.209104591;
  }
}

// Two ranges, the lower one with steps 256 times finer; 1736070937600 is 6781527100 * 256. A gain
// of 1e-6 lies in the upper range: 6781.53 steps round to 6782, which gives about 1.00007e-06. The
// upper bound corresponds to 131071 steps.
void PidAdvisor::nx4D(double& x) {
  if (x < 1e-20) {
    x = 0;
  } else if (x < 5.760133289152527e-13) {
    x = 5.760133289152527e-13;
  } else if (x < 3.774960952379e-08) {
    x = nearest(x * 6781527100 * 256) / 1736070937600;
  } else if (x <= 1.932765261676828e-05) {
    x = nearest(x * 6781527100) / 6781527100;
  } else {
    x = 1.932765261676828e-05;
  }
}

// ---- run loop ----------------------------------------------------------------------------------

void PidAdvisor::run() {
  handleExternalRequests();
  if (hasDeferredWork()) {
    // The device's wiring is still being read: advice and responses wait for it.
    return;
  }
  checkDeviceNodeChange();
  if (isFinished()) {
    steadySleep(std::chrono::milliseconds(10));
    steadySleep(std::chrono::milliseconds(5));
    return;
  }
  switch (stage_) {
    case Idle:
      steadySleep(std::chrono::milliseconds(10));
      break;
    case Tuning:
      stage_ = tune() ? Idle : Failed;
      break;
    case Advising:
      stage_ = advise() ? Responding : Failed;
      break;
    case Responding:
      stage_ = response() ? Publishing : Failed;
      break;
    case AutoResponding:
      // A failed automatic response goes back to Idle rather than Failed, because Failed would
      // clear request flags that a caller may have set in the meantime.
      stage_ = response() ? Publishing : Idle;
      break;
    case WritingToDevice:
      stage_ = toDevice() ? Idle : Failed;
      break;
    // Publishing and Failed do not wait for another pass: `takeRequests` below turns both into
    // Idle in the pass that set them.
    default:
      break;
  }
  // False comes back only when the module is idle, `auto` is on and nothing has changed; that case
  // gets the long sleep.
  if (!takeRequests()) {
    steadySleep(std::chrono::milliseconds(100));
    return;
  }
  steadySleep(std::chrono::milliseconds(5));
}

bool PidAdvisor::takeRequests() {
  std::lock_guard lock(moduleMutex());
  switch (stage_) {
    case Idle:
      // The order of the tests is the priority when several flags are set: tune, calculate,
      // response, todevice, and the automatic response last.
      if (tuneParam_->getInt() == 1) {
        stage_ = Tuning;
      } else if (calculateParam_->getInt() == 1) {
        stage_ = Advising;
        // `calculate` stays 1 during the work. This member remembers that the flag has to be reset
        // once the results are published or the stage fails.
        calculateRequested_ = true;
      } else if (responseParam_->getInt() == 1) {
        stage_ = Responding;
        responseRequested_ = true;
      } else if (toDeviceParam_->getInt() == 1) {
        // Reset on pickup, before the write has run, so reading 0 here does not mean that the
        // device has been written.
        toDeviceParam_->set(int64_t{0});
        stage_ = WritingToDevice;
      } else if (calculateParam_->getInt() == 0 && tuneParam_->getInt() == 0 && toDeviceParam_->getInt() == 0 &&
                 autoParam_->getInt() != 0) {
        if (!paramsChanged_) {
          return false;
        }
        LogRecord(Severity::debug) << "Detected advisor parameter change. Will calculate frequency response.";
        stage_ = AutoResponding;
        // Cleared before the response is computed, so that a change arriving during the
        // computation sets it again and leads to another response.
        paramsChanged_ = false;
      }
      break;
    case Failed:
      // The flags must go back to 0, otherwise the next idle pass would take up the failed request
      // again. `todevice` needs no reset here since it was cleared on pickup.
      responseParam_->set(int64_t{0});
      responseRequested_ = false;
      calculateParam_->set(int64_t{0});
      calculateRequested_ = false;
      tuneParam_->set(int64_t{0});
      stage_ = Idle;
      break;
    case Publishing:
      publish();
      stage_ = Idle;
      break;
    default:
      break;
  }
  return true;
}

// Runs with the module mutex held by `takeRequests`.
void PidAdvisor::publish() {
  bwParam_->set(closedLoopBandwidth_);
  // `front` and `back` are undefined on an empty vector, hence the check. Writing the ends back
  // shows the caller the range that was really used, also when `updateGrids` derived it.
  if (!frequencyGrid_.empty()) {
    freqStartParam_->set(frequencyGrid_.front());
    freqStopParam_->set(frequencyGrid_.back());
  }
  if (!timeGrid_.empty()) {
    timeStartParam_->set(timeGrid_.front());
    timeStopParam_->set(timeGrid_.back());
  }
  std::vector<double> real(frequencyResponse_.size());
  std::vector<double> imag(frequencyResponse_.size());
  for (size_t k = 0; k < frequencyResponse_.size(); ++k) {
    real[k] = frequencyResponse_[k].real();
    imag[k] = frequencyResponse_[k].imag();
  }
  bodeParam_->set(CoreAdvisorWave(0, 0, frequencyGrid_, real, imag));
  std::vector<double> times(stepResponse_.size());
  std::vector<double> values(stepResponse_.size());
  for (size_t k = 0; k < stepResponse_.size(); ++k) {
    times[k] = stepResponse_[k].first;
    values[k] = stepResponse_[k].second;
  }
  // The step response has a single value per time, so the third column is filled with zeros of the
  // same length.
  stepParam_->set(CoreAdvisorWave(1, 0, times, values, std::vector<double>(times.size(), 0.0)));
  targetFailParam_->set(int64_t{targetFail_ ? 1 : 0});
  pmParam_->set(phaseMargin_);
  pmFreqParam_->set(phaseMarginFrequency_);
  stableParam_->set(int64_t{stable_ ? 1 : 0});
  // The request flags are reset after the results are set, so a request that reads as finished has
  // its results in place.
  if (responseRequested_) {
    responseParam_->set(int64_t{0});
    responseRequested_ = false;
  }
  if (calculateRequested_) {
    calculateParam_->set(int64_t{0});
    calculateRequested_ = false;
  }
}

// ---- grids -------------------------------------------------------------------------------------

void PidAdvisor::updateGrids(double delay, double tauSum) {
  double fLow;
  double fHigh;
  double tStart;
  double tStop;
  if (params_.advancedMode) {
    // The caller may give the two ends in either order. Equal frequencies are spread by 10
    // percent, so that the grid has a width.
    fLow = std::min(params_.freqStart, params_.freqStop);
    fHigh = std::max(params_.freqStart, params_.freqStop);
    if (floatEqual(fLow, fHigh)) fHigh = 1.1 * fLow;
    tStart = std::min(params_.timeStart, params_.timeStop);
    tStop = std::max(params_.timeStart, params_.timeStop);
    if (floatEqual(tStart, tStop)) tStop = 1.1 * tStart;
  } else {
    const double b = closedLoopBandwidth_;
    const double f = getDeviceParams().systemBandwidth;
    double tau;
    if (std::isfinite(b) && !floatEqual(b, 0.0)) {
      // This equals the smaller of 100 * b and f. With b = 1000 and f = 1e7 the grid runs from 1
      // to 1e5, five decades, and `tau` is about 1.59e-4.
      fHigh = 100 * std::min(b, f / 100);
      fLow = fHigh / 100000;
      tau = 1 / (kTwoPi * b);
    } else {
      // Without a usable bandwidth (zero, infinite or not a number) the grid covers the system
      // bandwidth from 0.01 up, and `tau` takes a fixed value.
      fHigh = f;
      fLow = 0.01;
      tau = 10;
    }
    tStart = 0;
    // The span is 20 time constants plus 22 delays, and at least 3e-05. The time constant is the
    // larger of `tauSum` / 100 and `tau`, capped at 60 so that a very slow loop does not stretch
    // the axis without bound. With no delay, `tauSum` = 0.01 and `tau` = 1.59e-4, the larger is
    // `tau` and the axis ends near 3.18e-3.
    tStop = std::max(20 * (std::min(std::max(tauSum / 100, tau), 60.0) + delay) + 2 * delay, 3e-05);
  }
  // `logspaceTf` is given exponents, not frequencies, so both ends must be positive here.
  frequencyGrid_ = logspaceTf(std::log10(fLow), std::log10(fHigh), kFrequencyPoints);
  timeGrid_ = linspaceTf(tStart, tStop, kTimePoints);
}

}  // namespace oxmira
