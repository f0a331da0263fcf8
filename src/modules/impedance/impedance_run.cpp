// The impedance module's run loop: the watch of the impedance unit, the action of the current state, and the
// section under the module mutex that takes requests, moves the state on and publishes "message" and
// "status".

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/impedance/impedance_module.h"
#include "modules/sweeper/sweeper.h"
#include "session/client_session.h"
#include "utils/numbers.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"
#include "utils/time.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr std::chrono::milliseconds kIdleSleep{10};

}  // namespace

void ImpedanceModule::run() {
  handleExternalRequests();
  transferAndHandleDeviceNodeChanges();
  if (isFinished() || device_.empty()) {
    steadySleep(kIdleSleep);
    return;
  }
  Pather pather("device", device_);
  switch (runState_) {
    case Idle:
      steadySleep(kIdleSleep);
      break;
    case MeasureInternal:
    case MeasureUser:
      measureStep(pather);
      break;
    case Transfer:
      runState_ = operations_->toDevice(*this) ? TransferDone : Aborted;
      break;
    case SaveFile:
      operations_->saveToFile(*this);
      runState_ = SaveDone;
      break;
    case LoadFile:
      operations_->loadFromFile(*this);
      runState_ = LoadDone;
      break;
    default:
      break;
  }
  advanceState();
}

void ImpedanceModule::advanceState() {
  // The sweeper is finished after the section: it takes locks of its own.
  bool finishSweeper = false;
  // A request's flag goes back to 0 last, after the message and status it led to: a caller that sees the flag
  // at 0 reads them (its gets take the parameters' lock, not this section's).
  std::vector<ModuleParamInt*> served;
  {
    std::lock_guard lock(moduleMutex());
    switch (runState_) {
      case Idle:
        if (calibrateParam_->getInt() == 1) {
          calibMessages_.clear();
          if (operations_->validateLoadValues(*this)) {
            progressParam_->set(calibProgress_.load());
            runState_ = static_cast<uint32_t>(modeParam_->getInt()) == ImpedanceCalibModeInternal ? MeasureInternal
                                                                                                  : MeasureUser;
          } else {
            runState_ = Aborted;
          }
        } else if (toDeviceParam_->getInt() == 1) {
          const auto expected = static_cast<uint64_t>(expectedStatusParam_->getInt());
          LogRecord(Severity::status) << "Status " << std::to_string(calibStatus_) << ", expected "
                                      << std::to_string(expected);
          runState_ = calibStatus_ == expected ? Transfer : Aborted;
        } else if (saveParam_->getInt() == 1) {
          runState_ = SaveFile;
        } else if (loadParam_->getInt() == 1) {
          runState_ = LoadFile;
        }
        break;
      case StepDoneInternal:
      case StepDoneUser:
        progressParam_->set(calibProgress_.load());
        calibMessages_.progress = calibProgress_.load();
        served.push_back(calibrateParam_.get());
        runState_ = Idle;
        calibStatus_ |= uint64_t{1} << (static_cast<uint64_t>(calibStep_) % 64);
        stepParam_->set(getCalibNextStep());
        break;
      case TransferDone:
        served.push_back(toDeviceParam_.get());
        runState_ = Idle;
        break;
      case SaveDone:
        served.push_back(saveParam_.get());
        runState_ = Idle;
        break;
      case LoadDone:
        served.push_back(loadParam_.get());
        runState_ = Idle;
        break;
      case Aborted:
        finishSweeper = true;
        served.push_back(calibrateParam_.get());
        served.push_back(toDeviceParam_.get());
        runState_ = Idle;
        break;
      default:
        break;
    }
    messageParam_->set(calibMessages_.getStr(false));
    statusParam_->set(static_cast<int64_t>(calibStatus_));
    for (ModuleParamInt* flag : served) {
      flag->set(int64_t{0});
    }
  }
  if (finishSweeper) {
    // An internal sweeper that never swept has no running implementation to finish; that must not end the
    // module's own thread.
    try {
      internalSweeper_->finish();
    } catch (const Exception& e) {
      LogRecord(Severity::warning) << "Impedance module: internal sweeper not finished: " << e.what();
    }
  }
}

void ImpedanceModule::measureStep(const Pather& framePather) {
  const bool internal = runState_ == MeasureInternal;
  calibStatus_ &= ~(uint64_t{1} << (static_cast<uint64_t>(calibStep_) % 64));
  if (calibStatus_ == 0) {
    resetCompensationData(framePather);
  }
  ClientSession& session = client();
  Pather pather = framePather;
  pather.arg("sigout", signalOutput_);
  pather.arg("amplitude", outputDemod_);
  session.setInt(NodePath(pather.expand("/$device$/sigouts/$sigout$/enables/$amplitude$")), 1);
  if (calibStatus_ == 0) {
    savedAmplitude_ = session.getDouble(NodePath(pather.expand("/$device$/sigouts/$sigout$/amplitudes/$amplitude$")));
    savedOutputRange_ = session.getDouble(NodePath(pather.expand("/$device$/sigouts/$sigout$/range")));
  }
  const NodePath internalEnable(pather.expand("/$device$/imps/0/calib/internal/enable"));
  const NodePath userEnable(pather.expand("/$device$/imps/0/calib/user/enable"));
  if (internal) {
    session.setInt(internalEnable, 0);
  } else if (!voltageInputIsAux_ && !currentInputIsAux_) {
    session.setInt(internalEnable, 1);
  }
  session.setInt(userEnable, 0);
  const bool ok = operations_->calibrate(*this, static_cast<CalibrationStep>(calibStep_), requestPendingFlag());
  runState_ = ok ? (internal ? StepDoneInternal : StepDoneUser) : Aborted;
  restoreOutput(framePather);
}

void ImpedanceModule::restoreOutput(const Pather& framePather) {
  if (floatEqual(savedAmplitude_, 0.0)) return;
  ClientSession& session = client();
  Pather pather = framePather;
  pather.arg("sigout", signalOutput_);
  pather.arg("amplitude", outputDemod_);
  session.setDouble(NodePath(pather.expand("/$device$/sigouts/$sigout$/range")), savedOutputRange_);
  session.setDouble(NodePath(pather.expand("/$device$/sigouts/$sigout$/amplitudes/$amplitude$")), savedAmplitude_);
}

void ImpedanceModule::resetCompensationData(const Pather& pather) {
  ClientSession& session = client();
  const auto getInt = [&](const char* path) { return session.getInt(NodePath(pather.expand(path))); };
  const auto getDouble = [&](const char* path) { return session.getDouble(NodePath(pather.expand(path))); };
  voltageDemod_ = getInt("/$device$/imps/0/voltage/demodselect");
  currentDemod_ = getInt("/$device$/imps/0/current/demodselect");
  outputDemod_ = getInt("/$device$/imps/0/output/demod");
  signalOutput_ = getInt("/$device$/imps/0/output/select");
  std::vector<double> delays;
  if (deviceFamily_ != DeviceFamily::Nx4) {
    delays.push_back(getDouble("/$device$/system/compdelay/delays/0"));
    delays.push_back(getDouble("/$device$/system/compdelay/delays/1"));
  }
  session.setInt(NodePath(pather.expand("/$device$/imps/0/enable")), 1);
  if (getInt("/$device$/system/impedance/filter") == 0) {
    session.setInt(NodePath(pather.expand("/$device$/system/impedance/application")), 0);
  }
  calibStart_ = std::min(maxFrequency_ - 10, calibStart_);
  calibStop_ = std::min(maxFrequency_, calibStop_);
  voltageInvert_ = getInt("/$device$/imps/0/voltage/invert") != 0;
  currentInvert_ = getInt("/$device$/imps/0/current/invert") != 0;

  calibTraces_.header = CalibTraces::CalibHeader();
  calibTraces_.traces.clear();
  calibTraces_.header.device = device_;
  calibTraces_.header.compDelay = delays;
  calibTraces_.writeDefaultFreqLimitsMinimumCurrentRange();

  size_t n = 0;
  if (runState_ == MeasureUser) {
    handleMeasurementInputChanges();
    session.setInt(NodePath(pather.expand("/$device$/imps/0/auto/inputrange")), 1);
    session.setInt(NodePath(pather.expand("/$device$/imps/0/auto/bw")), 0);
    calibTraces_.header.mode = static_cast<ImpedanceCalibMode>(currentMode_);
    if (currentMode_ == ImpedanceCalibModeSO || currentMode_ == ImpedanceCalibModeLLL || currentInputIsAux_) {
      n = 1;
    } else if (highImpedanceLoad_ && currentMode_ != ImpedanceCalibModeInternal) {
      n = userHighLoadRanges_.size();
    } else {
      n = userRanges_.size();
    }
  } else {
    session.setInt(NodePath(pather.expand("/$device$/imps/0/mode")), 0);
    session.setInt(NodePath(pather.expand("/$device$/imps/0/auto/inputrange")), 0);
    session.setInt(NodePath(pather.expand("/$device$/imps/0/auto/bw")), 0);
    calibTraces_.header.mode = ImpedanceCalibModeInternal;
    n = internalRanges_.size();
  }

  using Pair = CalibTraces::Pair;
  Pair shortRef{0, 0};
  Pair openRef{1e18, 0};
  Pair loadRef = loads_[2];
  if (currentMode_ == ImpedanceCalibModeLLL) {
    shortRef = loads_[0];
    openRef = loads_[1];
  } else if (currentMode_ == ImpedanceCalibModeInternal) {
    openRef = {internalOpenR_, internalOpenC_ + internalExtraC_};
  }
  calibTraces_.resize(n);
  const auto points = static_cast<size_t>(std::max<int64_t>(calibPoints_, 0));
  for (auto& trace : calibTraces_.traces) {
    trace = CalibTraces::CalibTrace("", points);
    trace.shortRL = trace.short2TRL = shortRef;
    trace.openRC = trace.open2TRC = openRef;
    trace.loadRC = trace.load2TRC = loadRef;
  }
}

void ImpedanceModule::transferAndHandleDeviceNodeChanges() {
  if (device_.empty()) return;
  ClientSession& session = client();
  const Pather pather("device", device_);
  const int64_t mode = session.getInt(NodePath(pather.expand("/$device$/imps/0/mode")));
  if (mode != lastImpedanceMode_) {
    lastImpedanceMode_ = mode;
    const double load = loads_[2].first;
    if (mode == 1 && std::fabs(load - 1000) < 1e-12) {
      loadRParams_[2]->set(100000.0);
    } else if (mode == 0 && std::fabs(load - 100000) < 1e-12) {
      loadRParams_[2]->set(1000.0);
    }
  }
  voltageInputSelect_ =
      static_cast<uint32_t>(session.getInt(NodePath(pather.expand("/$device$/imps/0/voltage/inputselect"))));
  currentInputSelect_ =
      static_cast<uint32_t>(session.getInt(NodePath(pather.expand("/$device$/imps/0/current/inputselect"))));
}

}  // namespace oxmira
