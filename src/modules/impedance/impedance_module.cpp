/*
 * Registers the parameters of the impedance compensation and keeps its step bookkeeping consistent
 * when one of them changes. A new device, mode, load value or sweep setting enters through a
 * change callback, which clears the whole step status or just the bit of the step concerned. The
 * mode callback turns the mode into the expected step set, and getCalibNextStep compares that set
 * with the status to choose the step to measure next. getLoad supplies the reference a step is
 * measured against, depending on the current mode. The construction code also creates the inner
 * sweeper on a cloned session, and pre() hands it over as a child.
 */
#include "modules/impedance/impedance_module.h"

#include <boost/format.hpp>

#include <array>
#include <limits>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_session.h"
#include "modules/impedance/impedance_operations.h"
#include "modules/sweeper/sweeper.h"
#include "session/client_session.h"
#include "session/core_device.h"
#include "utils/filesystem/vx_folder.h"
#include "utils/numbers.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr uint32_t kInternal = ImpedanceCalibModeInternal;
// Farads. The mode callback writes this value to loads 1 to 3 on entering the internal mode. The
// header repeats the number in the defaults of loads_ and internalExtraC_, so a change here has to
// be carried over there.
constexpr double kStandardExtraC = 6.57e-15;
// The message in onChangeCompensationSettings spells this number out as text, so the two must
// change together.
constexpr int64_t kMaxPoints = 1500;

std::string defaultSettingsFolder() {
  const VxFolder folder("WebServer");
  return folder.folderPath(VxFolder::vxFolder(VxFolder::settings), "setting");
}

}  // namespace

ImpedanceModule::ImpedanceModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                 const std::string& directory, const std::string& sessionDirectory)
    : BasicCoreModule("impedanceModule", carrier, std::move(session), directory, sessionDirectory, kJoinTimeout),
      operations_(std::make_unique<DeviceOperations>()) {
  // The constructor argument has been moved into the base by now, so the session is taken from the
  // accessor. The clone must exist before the sweeper is built on it.
  clonedSession_ = cloneSession(this->session());
  internalSweeper_ = SharedOnly<Sweeper>::makeShared(carrier, clonedSession_, directory, sessionDirectory);
  registerParameters();
}

ImpedanceModule::~ImpedanceModule() = default;

std::vector<CoreModule*> ImpedanceModule::innerModules() {
  return {internalSweeper_.get()};
}

std::unique_ptr<ImpedanceModule::Operations> ImpedanceModule::makeDeviceOperations() {
  return std::make_unique<DeviceOperations>();
}

void ImpedanceModule::setOperations(std::unique_ptr<Operations> operations) {
  operations_ = std::move(operations);
}

void ImpedanceModule::registerParameters() {
  ModuleParamFactory factory = paramFactory();
  using Self = ImpedanceModule;
  using Ints = ParamLimits<int64_t>;
  using Reals = ParamLimits<double>;
  constexpr auto normal = ModuleParamTraits::Normal;
  constexpr auto reported = ModuleParamTraits::ReadOnly;
  const ParamLimits<std::string> text;
  const Ints flag(0, 1);

  // A parameter given the address of a member shares its value with that member, so the callbacks
  // can read calibStop_ or loads_ directly. One given a plain starting value is read through its
  // parameter object, as modeParam_ is.
  factory.makeParam(directoryParam_, "directory", &directoryRef(), text, normal);
  factory.makeParam(calibrateParam_, "calibrate", &calibrateRequest_, flag, normal);
  factory.makeParam(deviceParam_, "device", &device_, this, &Self::onChangeDevice, text, normal);
  // The module measures on a device: it cannot go back to none.
  checkDeviceSets(*deviceParam_, DeviceSetRule{false, false});
  // Steps are 0 to 3: the status and the expected set are bit sets of these four.
  factory.makeParam(stepParam_, "step", &calibStep_, Ints(0, 3), normal);
  factory.makeParam(modeParam_, "mode", int64_t{0}, this, &Self::onChangeCalibrationMode, Ints(), normal);
  factory.makeParam(statusParam_, "status", int64_t{0}, Ints(), reported);
  // Entry i clears only bit i of the status. Changing loads/2/r or loads/2/c, for example, turns
  // status 7 into 3: the load step has to be measured again, while short and open stay valid.
  const std::array<void (Self::*)(), 4> invalidate = {
      &Self::invalidateCalibrationStep0, &Self::invalidateCalibrationStep1, &Self::invalidateCalibrationStep2,
      &Self::invalidateCalibrationStep3};
  for (size_t i = 0; i < 4; ++i) {
    factory.makeParam(loadRParams_[i], "loads/" + std::to_string(i) + "/r", &loads_[i].first, this, invalidate[i],
                      Reals(), normal);
  }
  for (size_t i = 0; i < 4; ++i) {
    factory.makeParam(loadCParams_[i], "loads/" + std::to_string(i) + "/c", &loads_[i].second, this, invalidate[i],
                      Reals(), normal);
  }
  factory.makeParam(freqStartParam_, "freq/start", &calibStart_, this, &Self::onChangeCompensationSettings, Reals(),
                    normal);
  factory.makeParam(freqStopParam_, "freq/stop", &calibStop_, this, &Self::onChangeCompensationSettings, Reals(),
                    normal);
  // At least two points; more than 1500 are cut back by the callback, which says so.
  factory.makeParam(sampleCountParam_, "freq/samplecount", &calibPoints_, this, &Self::onChangeCompensationSettings,
                    Ints(2, std::numeric_limits<int64_t>::max()), normal);
  factory.makeParam(highImpedanceLoadParam_, "highimpedanceload", int64_t{0}, this, &Self::onChangeCalibrationMode,
                    Ints(), normal);
  factory.makeParam(expectedStatusParam_, "expectedstatus", int64_t{0}, Ints(), normal);
  factory.makeParam(messageParam_, "message", std::string(), text, reported);
  factory.makeParam(commentParam_, "comment", std::string(), text, normal);
  factory.makeParam(validationParam_, "validation", &validateTraces_, Ints(), normal);
  factory.makeParam(precisionParam_, "precision", int64_t{0}, this, &Self::onChangeCalibrationPrecision, Ints(),
                    normal);
  factory.makeParam(toDeviceParam_, "todevice", &toDeviceRequest_, flag, normal);
  factory.makeParam(progressParam_, "progress", 0.0, Reals(), reported);
  factory.makeParam(saveParam_, "save", int64_t{0}, flag, normal);
  factory.makeParam(loadParam_, "load", int64_t{0}, flag, normal);
  factory.makeParam(filenameParam_, "filename", std::string(), text, normal);
  factory.makeParam(pathParam_, "path", defaultSettingsFolder(), text, normal);
}

void ImpedanceModule::pre() {
  BasicCoreModule::pre();
  // The base class prepares itself first; the sweeper is added as a child after that.
  addStartChild(internalSweeper_);
}

// Gives callers a reference they need not test: a session without a client session ends in an
// exception here.
ClientSession& ImpedanceModule::client() const {
  ClientSession* client = session().clientSession();
  if (client == nullptr) {
    throw Exception("The impedance module's session reaches no data server.");
  }
  return *client;
}

// ---- steps and references ----------------------------------------------------------------------

uint64_t ImpedanceModule::expectedSteps(uint32_t mode, bool highImpedanceLoad) {
  uint64_t steps = 0;
  if (mode >= ImpedanceCalibModeS && mode <= ImpedanceCalibModeSOL) {
    steps = mode;
  } else if (mode == ImpedanceCalibModeLLL) {
    steps = 7;
  } else if (mode == kInternal) {
    // 13 is 1 + 4 + 8: short, load and high-impedance load. The open step is left out because
    // toDevice computes the open data of an internal compensation from the load trace.
    steps = 13;
  }
  if (highImpedanceLoad && (mode & ImpedanceCalibModeL) != 0) {
    steps |= 8;
  }
  return steps;
}

// Picks the lowest step that is expected but not yet measured. With expected 13 and status 1, bit
// 1 is not expected and bit 2 is missing, so the answer is 2. The current step is kept when
// nothing is expected or no expected step is missing, even if the status holds extra bits.
int64_t ImpedanceModule::getCalibNextStep() const {
  const auto s = calibStatus_;
  const auto e = static_cast<uint64_t>(expectedStatusParam_->getInt());
  const int64_t c = calibStep_;
  if (s == e || e == 0) return c;
  int64_t next = c;
  for (int64_t bit = 0; bit < 4; ++bit) {
    const uint64_t mask = uint64_t{1} << bit;
    if ((e & mask) != 0 && (s & mask) == 0) {
      next = bit;
      break;
    }
  }
  return std::min<int64_t>(next, 3);
}

// Returns the reference of a step as resistance in ohms and capacitance in farads. In LLL the four
// entries are real loads and are returned as set; otherwise step 0 is an ideal short and step 1 an
// open, whatever loads_ holds for them. A step above 3 gives a zero pair.
std::pair<double, double> ImpedanceModule::getLoad(size_t step) const {
  if (step > 3) return {0, 0};
  if (currentMode_ == ImpedanceCalibModeLLL) return loads_[step];
  if (step == 0) return {0, 0};
  if (step == 1) {
    // With the default members the internal open is 1e10 ohm with 6.3e-14 + 6.57e-15 = 6.957e-14
    // F. The user modes take 1e18 ohm without capacitance as a practically ideal open.
    return currentMode_ == kInternal ? std::pair{internalOpenR_, internalOpenC_ + internalExtraC_}
                                     : std::pair{1e18, 0.0};
  }
  return loads_[step];
}

void ImpedanceModule::handleMeasurementInputChanges() {
  // Input selections from 8 upwards count as auxiliary inputs. The flags are copies, so this has
  // to run again whenever a selection changes.
  currentInputIsAux_ = currentInputSelect_ >= 8U;
  voltageInputIsAux_ = voltageInputSelect_ >= 8U;
}

// ---- change callbacks --------------------------------------------------------------------------

void ImpedanceModule::onChangeDevice() {
  // Steps measured on the previous device do not count for the new one.
  calibStatus_ = 0;
  if (!device_.empty()) {
    deviceFamily_ = getDeviceType(client(), device_).family();
    if (deviceFamily_ == DeviceFamily::Pz) {
      const Pather pather("device", device_);
      const auto bytes = client().getByte(NodePath(pather.expand("/$device$/system/boardrevisions/0")));
      boardRevision_.assign(bytes.begin(), bytes.end());
    }
  }
  initialzeCalibCondition();
  initialzeDevTypeDependingNodes();
}

// Serves both "mode" and "highimpedanceload", since the expected steps depend on the two together.
// Setting either to the value it already has returns early and keeps the steps measured so far.
void ImpedanceModule::onChangeCalibrationMode() {
  const auto mode = static_cast<uint32_t>(modeParam_->getInt());
  const bool high = highImpedanceLoadParam_->getInt() != 0;
  const uint32_t previousMode = currentMode_;
  const bool previousHigh = highImpedanceLoad_;
  highImpedanceLoad_ = high;
  if (mode == previousMode && high == previousHigh) return;
  currentMode_ = mode;
  calibMessages_.clear();
  calibStatus_ = 0;
  // The order matters: getCalibNextStep reads the cleared status and the new expected set. With
  // both in place the step moves to the lowest expected one, or stays where it is if the mode
  // expects none.
  expectedStatusParam_->set(static_cast<int64_t>(expectedSteps(mode, high)));
  stepParam_->set(getCalibNextStep());
  // Only a switch into or out of the internal mode rewrites the load capacitances, and it
  // overwrites values the user entered. A change between two user modes leaves them alone.
  if (previousMode == kInternal && mode != kInternal) {
    for (auto& param : loadCParams_) param->set(0.0);
  } else if (previousMode != kInternal && mode == kInternal) {
    loadCParams_[0]->set(0.0);
    for (size_t i = 1; i < 4; ++i) loadCParams_[i]->set(kStandardExtraC);
  }
}

void ImpedanceModule::onChangeCompensationSettings() {
  // Earlier messages are dropped only when measured steps are lost; otherwise the notes below are
  // added to those already there.
  if (calibStatus_ != 0) {
    calibMessages_.clear();
    const char* text = "Calibration data were invalidated due to change in calibration settings.";
    calibMessages_.add(detail::Info, text);
    LogRecord(Severity::status) << text;
    calibStatus_ = 0;
  }
  // A stop frequency above the limit is reported but kept as entered, unlike the point count
  // below.
  if (calibStop_ > maxFrequency_) {
    const auto [prefix, factor] = calculatePrefix(maxFrequency_, "Hz");
    const std::string text =
        (boost::format("Please choose a stop frequency below %0.0f %sHz.") % (maxFrequency_ * factor) % prefix).str();
    calibMessages_.add(detail::Info, text);
    LogRecord(Severity::status) << text;
  }
  if (calibPoints_ > kMaxPoints) {
    calibPoints_ = kMaxPoints;
    // Stores the reduced count without running this callback a second time.
    sampleCountParam_->setWithoutCallback(kMaxPoints);
    const char* text = "Maximum 1500 points are allowed for the user compensation.";
    calibMessages_.add(detail::Info, text);
    LogRecord(Severity::status) << text;
  }
}

void ImpedanceModule::onChangeCalibrationPrecision() {
  calibPrecision_ = static_cast<int32_t>(precisionParam_->getInt());
}

}  // namespace oxmira
