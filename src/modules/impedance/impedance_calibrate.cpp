// One compensation step of the impedance module: the internal sweeper configured for the step, one trace per
// range that needs it (with the range applied and the drive amplitude limited for the reference), the check of
// each measured trace against its reference, and the watch over instrument settings that must not change
// while a compensation is measured.

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iterator>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/impedance/impedance_guards.h"
#include "modules/impedance/impedance_module.h"
#include "modules/sweeper/sweeper.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "session/client_session.h"
#include "utils/numbers.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"
#include "utils/time.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using Complex = std::complex<double>;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// out[k] = scale / (x[k] + i y[k]) for every k that all three hold.
void fill(std::vector<Complex>& out, double scale, const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = std::min({out.size(), x.size(), y.size()});
  for (size_t k = 0; k < n; ++k) out[k] = scale / Complex(x[k], y[k]);
}

// out[k] = (re[k] - offset) + i im[k] for every k that all three hold; `sign` -1 negates both parts.
void copyComplex(std::vector<Complex>& out, const std::vector<double>& re, const std::vector<double>& im,
                 double offset = 0, double sign = 1) {
  // The offset comes off before the sign is applied: re 103, im 4, offset 100 and sign -1 give -3
  // - 4i. Elements of out past n keep what they held.
  const size_t n = std::min({out.size(), re.size(), im.size()});
  for (size_t k = 0; k < n; ++k) out[k] = Complex(sign * (re[k] - offset), sign * im[k]);
}

// The first wave of the newest chunk of a sweeper result node; none when the node is missing, of another
// kind or empty.
const CoreSweeperWave* sweepWave(const CoreNodeTree& tree, const std::string& path) {
  // The path is tried as given and then in lower case, so a tree with lower-case keys still
  // matches. The returned pointer refers to data owned by the tree and must not outlive it.
  auto found = tree.find(path);
  if (found == tree.end()) found = tree.find(boost::algorithm::to_lower_copy(path));
  if (found == tree.end() || !found->second) return nullptr;
  const auto* node = dynamic_cast<const VxData<CoreSweeperWave>*>(found->second.get());
  if (node == nullptr || node->empty()) return nullptr;
  const auto& chunk = node->lastDataChunk();
  if (chunk.data.empty()) return nullptr;
  return &chunk.data.front();
}

const std::vector<double>& signalOf(const CoreSweeperWave& wave, const char* name) {
  // Being static, the empty vector can be returned by reference. A missing signal then has length
  // 0, so the copy helpers write nothing and the target keeps its values.
  static const std::vector<double> none;
  return wave.hasDoubleSignal(name) ? wave.doubleSignal(name) : none;
}

std::string withPrefix(const char* format, double value, const char* unit) {
  // The format must take exactly two arguments, the scaled number and then the prefix, or
  // boost::format throws. A prefix k with factor 0.001 turns 1500 into 1.50 and k under "%0.2f
  // %s".
  const auto [prefix, factor] = calculatePrefix(value, unit);
  return (boost::format(format) % (value * factor) % prefix).str();
}

}  // namespace

bool ImpedanceModule::isHighLoadCompensation() const {
  return highImpedanceLoad_ && (currentMode_ & ImpedanceCalibModeL) != 0 && !currentInputIsAux_;
}

// Takes no lock itself: calibrate and publishProgress both call it while holding moduleMutex().
void ImpedanceModule::renderMessages(bool withProgress) {
  messageParam_->set(calibMessages_.getStr(withProgress));
}

void ImpedanceModule::publishProgress(double progress) {
  // The parameter and the progress inside the messages change under one lock, so a reader that
  // takes the same lock sees them agree.
  std::lock_guard lock(moduleMutex());
  progressParam_->set(progress);
  calibMessages_.progress = progress;
  renderMessages(true);
}

// ---- the step ------------------------------------------------------------------------------------

bool ImpedanceModule::calibrate(CalibrationStep step, const std::atomic<bool>& interrupt) {
  // Runs one step from start to end: settings, one sweep per range that needs it, then a last look
  // at the watched settings. Exceptions do not leave the function; they become a message and the
  // result false. Traces stored before a failure stay in calibTraces_.
  const auto mode = static_cast<ImpedanceCalibMode>(currentMode_);
  try {
    // Status 0 means no settings are being held yet, so the present ones become the baseline.
    // Otherwise settings that drifted since are written back, so that all steps are measured under
    // the same conditions.
    if (calibStatus_ == 0) {
      storeGlobalParams();
    } else {
      checkParamsChanged(true);
    }
    const std::string name = impedanceStep2String(mode, static_cast<ImpedanceCalibrationData>(step));
    {
      std::lock_guard lock(moduleMutex());
      progressParam_->set(0.0);
      const std::string started = "Started calibration step " + name + ".";
      LogRecord(Severity::status) << started;
      calibMessages_.add(detail::Info, started);
      calibMessages_.progress = progressParam_->getDouble();
      renderMessages(true);
    }
    const auto& ranges = isHighLoadCompensation()              ? userHighLoadRanges_
                         : mode == ImpedanceCalibModeInternal ? internalRanges_
                                                              : userRanges_;
    // A compensation holds one trace per range it measures (a single one for LLL, SO and an auxiliary
    // current input): ranges without a trace are neither counted nor measured.
    const size_t rangeCount = std::min(ranges.size(), calibTraces_.traces.size());

    ClientSession& session = client();
    Pather pather("device", device_);
    pather.arg("vDemod", voltageDemod_);
    pather.arg("cDemod", currentDemod_);
    const NodePath terminalMode(pather.expand("/$device$/imps/0/mode"));
    bool twoTerminal = session.getInt(terminalMode) == 1;

    Sweeper& sweeper = *internalSweeper_;
    if (sweeper.isStopRequested()) sweeper.start();
    // High precision trades time for accuracy: the bandwidth limit falls from 10 to 2, the
    // settling inaccuracy is ten times smaller and the averaging is longer.
    const bool high = calibPrecision_ == 1;
    sweeper.set("sweep/device", device_);
    sweeper.set("sweep/gridnode", std::string("oscs/0/freq"));
    sweeper.set("sweep/start", calibStart_);
    sweeper.set("sweep/stop", calibStop_);
    sweeper.set("sweep/samplecount", calibPoints_);
    sweeper.set("sweep/loopcount", int64_t{1});
    sweeper.set("sweep/xmapping", int64_t{1});
    sweeper.set("sweep/scan", int64_t{0});
    sweeper.set("sweep/bandwidth", 0.0);
    sweeper.set("sweep/maxbandwidth", high ? 2.0 : 10.0);
    sweeper.set("sweep/bandwidthoverlap", int64_t{1});
    sweeper.set("sweep/omegasuppression", high ? 200.0 : 160.0);
    sweeper.set("sweep/settling/time", 0.001);
    sweeper.set("sweep/settling/inaccuracy", high ? 4.5e-6 : 4.5e-5);
    sweeper.set("sweep/averaging/tc", high ? 50.0 : 20.0);
    sweeper.set("sweep/averaging/sample", int64_t{20});
    sweeper.set("sweep/averaging/time", high ? 0.5 : 0.1);
    // These three paths must match the ones storeSweep looks up; it stores nothing unless all
    // three have a wave.
    sweeper.subscribe(pather.expand("/$device$/imps/0/sample"));
    sweeper.subscribe(pather.expand("/$device$/demods/$vDemod$/sample"));
    sweeper.subscribe(pather.expand("/$device$/demods/$cDemod$/sample"));

    const auto s = static_cast<size_t>(step);
    const bool pz = deviceFamily_ == DeviceFamily::Pz;
    // The counter is passed by reference through both passes below, so progress runs on across
    // them. Three 4-terminal and two 2-terminal traces make a total of 5, and the third trace
    // covers 40% to 60%.
    uint32_t measuredCount = 0;
    uint32_t traceTotal = 1;
    if (mode != ImpedanceCalibModeLLL) {
      if (!currentInputIsAux_) {
        traceTotal = 0;
        for (size_t i = 0; i < rangeCount; ++i) traceTotal += ranges[i].isStepCalibrated4T(s) ? 1 : 0;
      }
      if (mode == ImpedanceCalibModeInternal) {
        if (pz) {
          for (size_t i = 0; i < rangeCount; ++i) traceTotal += ranges[i].isStepCalibrated2T(s) ? 1 : 0;
        }
        session.setInt(terminalMode, 0);
        // The 4-terminal pass stores what the instrument now measures.
        twoTerminal = session.getInt(terminalMode) == 1;
      }
    }

    const bool single = mode == ImpedanceCalibModeLLL || currentInputIsAux_;
    for (size_t i = 0; i < rangeCount; ++i) {
      if (!ranges[i].isStepCalibrated4T(s)) continue;
      // Wrapping the call lets each guard below live for exactly one measurement. It is destroyed
      // at the end of its branch, also when the measurement throws, and before the next range is
      // configured.
      const auto measure = [&] {
        measureCalibrationTrace(step, i, ranges[i], twoTerminal, measuredCount, traceTotal, interrupt, true);
      };
      if (step == Open && (mode & ImpedanceCalibModeO) != 0) {
        detail::SetOpenFreqLimits guard(device_, session);
        measure();
      } else if ((step == Load || step == HighLoad) && pz && (mode & ImpedanceCalibModeL) != 0 &&
                 !currentInputIsAux_) {
        detail::SetCurrentManualVoltageAuto guard(device_, session);
        measure();
      } else {
        measure();
        // With a single trace to fill, one Load measurement is enough, so the remaining ranges are
        // left out.
        if (single && step == Load) break;
      }
    }
    // This pass has to follow the 4-terminal one. For Short and Load that pass also derives
    // 2-terminal data from the drive and the current, and the values measured here overwrite it in
    // the same trace. In the reverse order the derived values would win.
    if (pz && mode == ImpedanceCalibModeInternal) {
      detail::DisableInputVoltage inputOff(deviceFamily_, device_, session);
      detail::Set2TMode twoTerminalMode(device_, session);
      for (size_t i = 0; i < rangeCount; ++i) {
        if (!ranges[i].isStepCalibrated2T(s)) continue;
        measureCalibrationTrace(step, i, ranges[i], true, measuredCount, traceTotal, interrupt, true);
      }
    }

    // Compared only after the guards above are gone. A changed setting makes the whole step fail,
    // although its traces were measured.
    if (checkParamsChanged(false)) return false;
    const std::string finished = "Calibration step " + name + " successfully finished.";
    LogRecord(Severity::status) << finished;
    calibMessages_.add(detail::Info, finished);
    return true;
  } catch (const VXInterruptException&) {
    // An interrupt is a user's choice, not a failure, so it is reported as Info and without the
    // failure text.
    LogRecord(Severity::debug) << "Impedance module: Calibration interrupted.";
    calibMessages_.add(detail::Info, "Calibration interrupted.");
  } catch (const Exception& e) {
    const std::string text = std::string("Calibration failed. ") + e.what();
    LogRecord(Severity::error) << entityNumberToTxt(text);
    calibMessages_.add(detail::Error, text);
  } catch (...) {
    LogRecord(Severity::warning) << "Impedance module: Calibration failed.";
    calibMessages_.add(detail::Error, "Calibration failed.");
  }
  return false;
}

// ---- one trace -----------------------------------------------------------------------------------

bool ImpedanceModule::measureCalibrationTrace(CalibrationStep step, size_t traceIndex, const detail::CalibRange& range,
                                              bool twoTerminal, uint32_t& measuredCount, uint32_t traceTotal,
                                              const std::atomic<bool>& interrupt, bool validate) {
  // The order is fixed: ranges and amplitude are set, the inputs settle, the sweep runs and its
  // result is stored. The first value of the reference is the resistance the amplitude is limited
  // for. Failures leave by exception; the return value is always true.
  const auto reference = getLoad(static_cast<size_t>(step));
  const double amplitude = setCalibSettings(range, reference.first);
  steadySleep(timings_.settle);
  Sweeper& sweeper = *internalSweeper_;
  sweeper.execute();
  // The count from before this trace gives the share already done, so the first trace starts at 0.
  const uint32_t before = measuredCount++;
  // A total of 0 would divide by zero below; it is treated as one trace.
  const double total = traceTotal == 0 ? 1.0 : static_cast<double>(traceTotal);
  const double base = static_cast<double>(before) / total;
  double lastShown = 0;
  for (uint64_t n = 0; !sweeper.finished(); ++n) {
    // Looked at once per poll. The throw skips storeSweep, so an interrupted sweep leaves the
    // trace with its earlier content.
    if (interrupt.load()) throw VXInterruptException("Calibration interrupted.");
    steadySleep(timings_.poll);
    const double sweep = sweeper.progress();
    // A step that measures more traces than it counted never reports more than the whole.
    const double p = std::min(sweep / total + base, 1.0);
    calibProgress_ = p;
    if (n % 128 == 0) {
      LogRecord(Severity::debug) << (boost::format("Calibration progress %0.0f%% (%0.0f%%)") % (p * 100) %
                                     (sweep * 100))
                                        .str();
    }
    // Publishing takes the module lock, so it happens only after an advance of more than one
    // percentage point, not at every poll.
    if (p - lastShown > 0.01) {
      publishProgress(p);
      lastShown = p;
    }
  }
  storeSweep(step, traceIndex, range, twoTerminal, amplitude, validate);
  return true;
}

// Moves the finished sweep into the trace and then has it checked. The waves point into the local
// tree, which therefore has to live until the check is done.
void ImpedanceModule::storeSweep(CalibrationStep step, size_t traceIndex, const detail::CalibRange& range,
                                 bool twoTerminal, double amplitude, bool validate) {
  Pather pather("device", device_);
  pather.arg("vDemod", voltageDemod_);
  pather.arg("cDemod", currentDemod_);
  CoreNodeTree tree;
  internalSweeper_->readNodes(tree);
  const CoreSweeperWave* impedance = sweepWave(tree, pather.expand("/$device$/imps/0/sample"));
  const CoreSweeperWave* current = sweepWave(tree, pather.expand("/$device$/demods/$cDemod$/sample"));
  const CoreSweeperWave* voltage = sweepWave(tree, pather.expand("/$device$/demods/$vDemod$/sample"));
  if (impedance == nullptr || current == nullptr || voltage == nullptr) return;
  const auto& grid = signalOf(*impedance, "grid");
  const auto& realz = signalOf(*impedance, "realz");
  const auto& imagz = signalOf(*impedance, "imagz");
  static const std::vector<uint64_t> noFlags;
  const auto& flags = impedance->hasUint64Signal("flags") ? impedance->uint64Signal("flags") : noFlags;
  const auto reference = getLoad(static_cast<size_t>(step));
  const bool internal = currentMode_ == ImpedanceCalibModeInternal;

  // A trace the compensation does not hold keeps nothing; a short sweep fills what it reached.
  if (traceIndex < calibTraces_.traces.size()) {
    CalibTraces::CalibTrace& trace = calibTraces_.traces[traceIndex];
    // The trace was sized beforehand; a longer grid is cut to it, and points a shorter grid did
    // not reach keep their previous content.
    const size_t n = std::min(trace.frequency.size(), grid.size());
    std::copy_n(grid.begin(), n, trace.frequency.begin());
    const auto illegal = [&] {
      const char* text = "Illegal impedance calibration step.";
      LogRecord(Severity::error) << text;
      calibMessages_.add(detail::Error, text);
    };
    if (!(twoTerminal && internal)) {
      // Drive amplitude over measured current gives a 2-terminal impedance without a second sweep.
      // An amplitude of 0.3, both gains 1 and a current of 0.003 + 0i give 100. An inverted
      // current flips the sign of the quotient, which the negated scale undoes.
      double scale = amplitude * static_cast<double>(range.currentGain) * static_cast<double>(range.voltageGain);
      if (currentInvert_) scale = -scale;
      const auto& cx = signalOf(*current, "x");
      const auto& cy = signalOf(*current, "y");
      switch (step) {
        case Short:
          // The internal offset is taken off the real part only, and only in internal mode; user
          // compensations store the value as measured.
          copyComplex(trace.shortData, realz, imagz, internal ? internalResistanceOffset_ : 0.0);
          copyComplex(trace.commonModeData, signalOf(*voltage, "x"), signalOf(*voltage, "y"), 0.0,
                      voltageInvert_ ? -1.0 : 1.0);
          // One Short sweep fills both the 4-terminal and the 2-terminal data, so both get the
          // same reference.
          trace.shortRL = trace.short2TRL = reference;
          fill(trace.short2TData, scale, cx, cy);
          break;
        case Open:
          copyComplex(trace.openData, realz, imagz);
          trace.openRC = reference;
          break;
        case Load:
        case HighLoad:
          copyComplex(trace.loadData, realz, imagz);
          trace.loadRC = trace.load2TRC = reference;
          fill(trace.load2TData, scale, cx, cy);
          break;
        default:
          illegal();
      }
    } else {
      switch (step) {
        case Short:
          copyComplex(trace.short2TData, realz, imagz, internalResistanceOffset_);
          trace.short2TRL = reference;
          break;
        // CalibTrace has no vector for 2-terminal open data, so this pass leaves only its
        // frequency grid behind. The sweep is still checked below.
        case Open:
          break;
        case Load:
        case HighLoad:
          copyComplex(trace.load2TData, realz, imagz);
          trace.load2TRC = reference;
          break;
        default:
          illegal();
      }
    }
  }
  if (validate) {
    // With an auxiliary input or validation switched off the check only reports. It gets the raw
    // sweep values, not the stored ones with the offset removed. Storing comes first, so a trace
    // that fails the check is already in the set when the exception leaves.
    const bool checkLoad = validateTraces_ && !currentInputIsAux_ && !voltageInputIsAux_;
    validateTrace(grid, realz, imagz, reference, flags, twoTerminal, checkLoad);
  }
}

// Applies a range to the instrument and returns the drive amplitude. On Nx4 and Pz this is the
// value written to the output, and storeSweep divides it by the current, so the two must stay
// equal.
double ImpedanceModule::setCalibSettings(const detail::CalibRange& range, double rRef) {
  ClientSession& session = client();
  Pather pather("device", device_);
  pather.arg("sigout", signalOutput_);
  pather.arg("amplitude", outputDemod_);
  const auto node = [&](const char* path) { return NodePath(pather.expand(path)); };
  const bool internal = currentMode_ == ImpedanceCalibModeInternal;
  const NodePath amplitudeNode = node("/$device$/sigouts/$sigout$/amplitudes/$amplitude$");
  // User modes start from the amplitude now set on the instrument, internal mode from 0.3. The
  // limits below can only lower it.
  double amplitude = session.getDouble(amplitudeNode);
  if (internal) amplitude = 0.3;
  const auto rangesSet = [&](float current) {
    if (internal) {
      LogRecord(Severity::status) << "Current input range set to " << std::to_string(current)
                                  << ", voltage input range set to " << std::to_string(range.voltageRange) << ".";
    }
  };
  // Keeps both inputs within a share of their range, with the reference behind a series
  // resistance. For 1000 ohms, series 100, share 0.9 and ranges of 0.001 A and 0.3 V, the current
  // allows 1100 * 0.001 * 0.9 = 0.99 and the voltage 1100 * 0.3 * 0.9 / 1000 = 0.297, so 0.3
  // becomes 0.297.
  const auto limit = [&](double series, double share) {
    amplitude = std::min(amplitude, static_cast<double>(range.currentRange) * (rRef + series) * share);
    // A reference of 0 has no voltage across it and would divide by zero, so only the current
    // limits the amplitude.
    if (rRef != 0) amplitude = std::min(amplitude, (rRef + series) * static_cast<double>(range.voltageRange) * share / rRef);
  };
  switch (deviceFamily_) {
    case DeviceFamily::Nx4: {
      const NodePath currentGain = node("/$device$/zctrls/0/tamp/0/currentgain");
      // Gains and offset are written only when they differ, because each change costs a settling
      // wait.
      if (session.getInt(currentGain) != range.currentGain) {
        session.setInt(currentGain, range.currentGain);
        steadySleep(timings_.settle);
      }
      const NodePath voltageGain = node("/$device$/zctrls/0/tamp/0/voltagegain");
      if (session.getInt(voltageGain) != range.voltageGain) {
        session.setInt(voltageGain, range.voltageGain);
        steadySleep(timings_.settle);
      }
      const NodePath offset = node("/$device$/zctrls/0/tamp/0/offset");
      const double oldOffset = session.getDouble(offset);
      // Compared with a tolerance, since a value read back need not equal the requested one to the
      // last digit.
      if (std::fabs(oldOffset - range.taOffset) > 1e-7) {
        session.setDouble(offset, range.taOffset);
        LogRecord(Severity::status) << "Changed TA offset from " << std::to_string(oldOffset) << " to "
                                    << std::to_string(range.taOffset);
        steadySleep(timings_.settle);
      }
      // The input is set from currentInputRange, while the amplitude limit works with
      // currentRange; the two fields are not interchangeable here.
      session.setDouble(node("/$device$/sigins/0/range"), static_cast<double>(range.currentInputRange));
      session.setDouble(node("/$device$/sigins/1/range"), static_cast<double>(range.voltageRange));
      // Remembered for the report of validateTrace, which does not receive the range.
      measuredCurrentInputRange_ = range.currentInputRange;
      measuredVoltageRange_ = range.voltageRange;
      rangesSet(range.currentInputRange);
      limit(50, 0.5);
      session.setDouble(amplitudeNode, amplitude);
      break;
    }
    case DeviceFamily::Pz:
      session.setDouble(node("/$device$/currins/0/range"), static_cast<double>(range.currentRange));
      session.setDouble(node("/$device$/sigins/0/range"), static_cast<double>(range.voltageRange));
      measuredCurrentInputRange_ = range.currentInputRange;
      measuredVoltageRange_ = range.voltageRange;
      rangesSet(range.currentRange);
      limit(100, 0.9);
      session.setDouble(amplitudeNode, amplitude);
      // The output range is chosen so that the amplitude fills 90% of it: 0.297 asks for 0.33.
      session.setDouble(node("/$device$/sigouts/$sigout$/range"), amplitude / 0.9);
      break;
    case DeviceFamily::Rmd:
      LogRecord(Severity::warning) << "Impedance Analyzer not implemented for RMD device family.";
      break;
    default:
      LogRecord(Severity::error) << "Illegal device type.";
      break;
  }
  return amplitude;
}

// ---- the check of a measured trace -----------------------------------------------------------------

void ImpedanceModule::validateTrace(const std::vector<double>& grid, const std::vector<double>& realz,
                                   const std::vector<double>& imagz, std::pair<double, double> reference,
                                   const std::vector<uint64_t>& flags, bool twoTerminal, bool checkLoad) {
  // Reduces the sweep to one resistance and one inductance or capacitance, reports both, and
  // throws when the resistance does not fit the reference. It reads calibStep_ and currentMode_,
  // so those must describe the step being measured.
  const auto [rRef, cRef] = reference;
  // References of 1e-11 or more in the second value are neither checked nor reported; written this
  // way, the test also leaves on NaN.
  if (!(cRef < 1e-11)) return;
  const bool internal = currentMode_ == ImpedanceCalibModeInternal;
  // The values arrive with the offset still in them, so the 2-terminal pass of internal mode
  // expects 100 ohms more than the reference.
  const double offset = twoTerminal && internal ? 100.0 : 0.0;
  // Up to 100 ohms the standard is modelled as a resistor in series with an inductance, above that
  // as a resistor in parallel with a capacitance.
  const bool series = rRef <= 100;
  // f0 splits the grid: the resistance is averaged below it, the reactive part from f0 up to 10 *
  // f0. For 1 Mohm in parallel with 1e-11 F it is about 15.9 kHz; for 10 Mohm the formula gives
  // about 1.6 kHz, which is raised to 2000.
  const double f0 = series ? (rRef == 0 ? 2000.0 : std::max(kTwoPi * rRef * 1e-6, 2000.0))
                           : std::max(1.0 / (kTwoPi * rRef * 1e-11), 2000.0);
  double rSum = 0;
  size_t rCount = 0;
  double xSum = 0;  // inductance (series) or capacitance (parallel)
  size_t xCount = 0;
  bool underflow = false;
  const size_t n = std::min({grid.size(), realz.size(), imagz.size()});
  for (size_t k = 0; k < n; ++k) {
    const double f = grid[k];
    const double re = realz[k];
    const double im = imagz[k];
    // Leaving the loop here relies on ascending frequencies; in another order, usable points after
    // this one would be lost.
    if (f >= 10 * f0) break;
    if (f < f0) {
      // f0 can lie far above 100 kHz, about 15.9 MHz for 1 kohm, yet the resistance is taken only
      // from points below 100 kHz.
      if (f >= 100e3) continue;
      if (series) {
        rSum += re;
        ++rCount;
      } else {
        // The parallel resistance is the squared magnitude over the real part: 300 - 400i gives
        // 250000 / 300, about 833. A real part near zero would blow up the mean, so such points
        // are left out.
        if (std::fabs(re) >= 1e-12) {
          rSum += (re * re + im * im) / std::fabs(re);
          ++rCount;
        }
        if (k < flags.size() && (flags[k] & (uint64_t{64} | uint64_t{16777216})) != 0) underflow = true;
      }
    } else if (series) {
      // Only a positive imaginary part is inductive. At 10 kHz, 0.0628 ohms give about 1 uH.
      // Points of the other sign are left out of the mean instead of lowering it.
      if (im > 0) {
        xSum += im / (kTwoPi * f);
        ++xCount;
      }
    } else if (im < 0) {
      // The capacitance follows from the imaginary part of the admittance, -im / (re * re + im *
      // im), divided by the angular frequency.
      xSum += im / (-kTwoPi * f * (re * re + im * im));
      ++xCount;
    }
  }
  const double rMeas = rCount == 0 ? std::nan("") : rSum / static_cast<double>(rCount);
  const double xMeas = xCount == 0 ? std::nan("") : xSum / static_cast<double>(xCount);

  std::string report = internal ? std::string(twoTerminal ? "2T" : "4T") + " measurement " : "Measurement ";
  const char* rName = series ? "Rs" : "Rp";
  report += rCount == 0 ? std::string(rName) + " = NaN "
                        : withPrefix((std::string(rName) + " = %0.2f %s&#8486;, ").c_str(), rMeas, "&#8486;");
  report += withPrefix("(target %0.0f %s&#8486;), ", rRef, "&#8486;");
  if (series) {
    report += xCount == 0 ? std::string("Ls = NaN") : withPrefix("Ls = %0.3f %sH", xMeas, "H");
  } else {
    report += xCount == 0 ? std::string("Cp = NaN") : withPrefix("Cp = %0.3f %sF", xMeas, "F");
  }
  if (internal) {
    const auto [aPrefix, aFactor] = calculatePrefix(measuredCurrentInputRange_, "A");
    const auto [vPrefix, vFactor] = calculatePrefix(measuredVoltageRange_, "V");
    report += (boost::format(", (%0.2f%sA / %0.2f%sV).") % (measuredCurrentInputRange_ * aFactor) % aPrefix %
               (measuredVoltageRange_ * vFactor) % vPrefix)
                  .str();
  }
  // Reported before the tests below, so the measured values can be read even when one of them
  // throws. The message keeps the character entity for ohm, while the log gets the text converted
  // by entityNumberToTxt.
  calibMessages_.add(detail::Info, report);
  LogRecord(Severity::status) << entityNumberToTxt(report);

  // Without a point for the resistance there is nothing to compare, and the trace passes with NaN
  // in its report.
  if (checkLoad && rCount > 0) {
    const double target = offset + rRef;
    if (underflow) {
      throw Exception(
          "Detected a voltage underflow indicating an open terminal on the DUT. Often observed if a 4T carrier is "
          "used for open calibration by mistake.");
    }
    if (currentMode_ == ImpedanceCalibModeLLL || calibStep_ == Load || calibStep_ == HighLoad) {
      // Accepts 5% either way: 950 to 1050 for a target of 1000, or 1045 to 1155 when the offset
      // raises it to 1100. The negated form also rejects NaN.
      if (!(rMeas >= 0.95 * target && rMeas <= 1.05 * target)) {
        throw Exception(std::string("Measurement value out of tolerance. ") +
                        (rRef < 1000 ? "Try to use a calibration resistor > 1k&#8486;." : ""));
      }
    } else if (rRef <= 1e6) {
      // Low references outside the load steps need only be small enough: at most 10.5 ohms, or
      // 115.5 with the offset of 100. The reference itself does not enter the limit.
      if (rMeas > 1.05 * (offset + 10)) throw Exception("Too big measurement value during calibration.");
    } else if (rMeas < 950000) {
      throw Exception("Too small measurement value during calibration.");
    }
  }
  const bool openMode = currentMode_ == ImpedanceCalibModeSO || currentMode_ == ImpedanceCalibModeOL ||
                        currentMode_ == ImpedanceCalibModeSOL;
  if (checkLoad && calibStep_ == Open && openMode) {
    if (xCount > 0 && !series && xMeas < 4e-12) {
      calibMessages_.add(
          detail::Warning,
          withPrefix("The Open step of User Compensation will be ignored as Cp = %0.3f %sF is too small. Instead, "
                     "the internal calibration data will be applied to the instrument for the Open step.",
                     xMeas, "F"));
      LogRecord(Severity::warning)
          << "Ignore Open of User Compensation as parasitics don't differ from pure device parasitics.";
      // Only the header loses its Open bit; currentMode_ and the stored open data stay as they
      // are. Nothing is thrown, so the step still succeeds.
      calibTraces_.header.mode = static_cast<ImpedanceCalibMode>(currentMode_ & ~uint32_t{ImpedanceCalibModeO});
    } else if (xCount == 0 || series) {
      LogRecord(Severity::warning) << "Could not validate Open measurement as no Cp data available";
    }
  }
}

// ---- instrument settings a compensation keeps ------------------------------------------------------

namespace {

// The position in kWatched is a contract: storeGlobalParams and checkParamsChanged address the
// entries by number. Entry 2 is read as a double, 5 and 6 count as on or off, and 7 and 8 are the
// voltage and current inputs. Inserting or moving an entry means changing both functions.
struct WatchedSetting {
  const char* path;
  const char* line;
};

// In the order of comparison and of the lines of a report.
constexpr WatchedSetting kWatched[] = {
    {"/$device$/imps/0/mode", "\nPlease do not change 2T/4T mode during compensation."},
    {"/$device$/imps/0/auto/inputrange", "\nPlease do not enable or disable autoranging during compensation."},
    {"/$device$/system/impedance/calib/cablelength", "\nPlease do not change the cable length during compensation."},
    {"/$device$/imps/0/calib/internal/enable",
     "\nPlease do not enable or disable internal calibration during compensation."},
    {"/$device$/imps/0/calib/user/enable", "\nPlease do not enable or disable user compensation during compensation."},
    {"/$device$/imps/0/voltage/invert", "\nPlease do not enable or disable voltage invert during compensation."},
    {"/$device$/imps/0/current/invert", "\nPlease do not enable or disable current invert during compensation."},
    {"/$device$/imps/0/voltage/inputselect", "\nPlease do not change the voltage input during compensation."},
    {"/$device$/imps/0/current/inputselect", "\nPlease do not change the current input during compensation."},
};

}  // namespace

void ImpedanceModule::storeGlobalParams() {
  ClientSession& session = client();
  const Pather pather("device", device_);
  const auto getInt = [&](size_t i) { return session.getInt(NodePath(pather.expand(kWatched[i].path))); };
  GlobalParams p;
  p.mode = getInt(0);
  p.autoRange = getInt(1);
  p.cableLength = session.getDouble(NodePath(pather.expand(kWatched[2].path)));
  p.internalEnable = getInt(3);
  p.userEnable = getInt(4);
  p.voltageInvert = getInt(5) != 0;
  p.currentInvert = getInt(6) != 0;
  p.currentInput = static_cast<uint32_t>(getInt(8));
  p.voltageInput = static_cast<uint32_t>(getInt(7));
  // Assigned in one go after all reads, so a read that throws leaves the previous baseline whole.
  globalParams_ = p;
  handleMeasurementInputChanges();
}

// With restore, changed settings are written back and the result is false, so the step can go on.
// Without it the instrument is left alone, the compensation is invalidated and the result is true.
bool ImpedanceModule::checkParamsChanged(bool restore) {
  ClientSession& session = client();
  const Pather pather("device", device_);
  const GlobalParams& p = globalParams_;
  // Must list the values in the order of kWatched, voltage input before current input.
  const double remembered[] = {static_cast<double>(p.mode),           static_cast<double>(p.autoRange),
                               p.cableLength,                          static_cast<double>(p.internalEnable),
                               static_cast<double>(p.userEnable),      p.voltageInvert ? 1.0 : 0.0,
                               p.currentInvert ? 1.0 : 0.0,            static_cast<double>(p.voltageInput),
                               static_cast<double>(p.currentInput)};
  std::string lines;
  bool changed = false;
  for (size_t i = 0; i < std::size(kWatched); ++i) {
    const NodePath path(pather.expand(kWatched[i].path));
    const bool isDouble = i == 2;
    double now = isDouble ? session.getDouble(path) : static_cast<double>(session.getInt(path));
    // The baseline holds only on or off for these two, so a nonzero reading has to become 1 before
    // it is compared.
    if (i == 5 || i == 6) now = now != 0 ? 1.0 : 0.0;
    const double was = remembered[i];
    // The tolerance is relative to the remembered value. For a remembered 0 it is 0 as well, so
    // any other value counts as a change. The two input selections are compared exactly.
    const bool differs = i < 7 ? std::fabs(was - now) > 1e-12 * std::fabs(was) : was != now;
    if (!differs) continue;
    lines += kWatched[i].line;
    changed = true;
    if (restore) {
      if (isDouble) {
        session.setDouble(path, was);
      } else {
        session.setInt(path, static_cast<int64_t>(was));
      }
    }
  }
  if (!changed) return false;
  if (!restore) {
    calibMessages_.clear();
    // Status 0 makes the next calibrate take the present settings as its new baseline instead of
    // writing the old ones back. The messages are cleared first, so those of the discarded steps
    // do not remain.
    calibStatus_ = 0;
    const std::string text = "Calibration data were invalidated as some settings changed during compensation." + lines;
    calibMessages_.add(detail::Info, text);
    LogRecord(Severity::status) << text;
    return true;
  }
  const std::string text = "Reseted following parameters as they were changed between compensation steps:" + lines;
  calibMessages_.add(detail::Info, text);
  LogRecord(Severity::status) << text;
  return false;
}

}  // namespace oxmira
