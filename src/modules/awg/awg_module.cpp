#include "modules/awg/awg_module.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <system_error>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "device/types/device_type.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_session.h"
#include "session/client_session.h"
#include "session/core_device.h"
#include "utils/file_names.h"
#include "utils/filesystem/file_errors.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"
#include "utils/time.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
namespace fs = std::filesystem;

Pather awgPather(const std::string& serial, uint64_t index) {
  Pather pather("device", serial);
  pather.arg("index", index);
  return pather;
}

std::string getEnablePath(const AwgPathPatterns& patterns, const std::string& serial, uint64_t index) {
  return awgPather(serial, index).expand(patterns.enable);
}

// The user's words for an enable node the instrument lacks: without the AWG option it has no core at all,
// otherwise the index names a core it does not have.
std::string missingCoreMessage(ClientSession& session, const std::string& serial, const AwgPathPatterns& patterns,
                               uint64_t index) {
  const DeviceType type = getDeviceType(session, serial);
  const std::string instrument = "The instrument " + serial + " (" + toString(type.code()) + ")";
  Pather anyCore("device", serial);
  anyCore.arg("index", "*");
  const size_t cores = session.listNodes(NodePaths(anyCore.expand(patterns.enable)), 0).size();
  if (cores == 0 && !type.hasOption(DeviceOption::Awg)) {
    return instrument + " has no AWG option, so the AWG module has no core to program there.";
  }
  std::string text = instrument + " has no AWG core " + std::to_string(index) + "; it has ";
  if (cores == 0) return text + "none.";
  const std::string which = cores == 1 ? " (core 0)." : " (cores 0 to " + std::to_string(cores - 1) + ").";
  return text + std::to_string(cores) + which;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

AwgModule::AwgModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                     const std::string& directory, const std::string& sessionDirectory)
    : BasicCoreModule("awgModule", carrier, std::move(session), directory, sessionDirectory, kJoinTimeout) {
  ModuleParamFactory factory = paramFactory();
  using Self = AwgModule;
  constexpr auto normal = ModuleParamTraits::Normal;
  constexpr auto readOnly = ModuleParamTraits::ReadOnly;
  const ParamLimits<std::string> text;
  const ParamLimits<int64_t> flag(0, 1);
  const ParamLimits<int64_t> anyInt;
  const ParamLimits<double> anyDouble(std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
  factory.makeParam(sourceFileParam_, "compiler/sourcefile", &params_.sourceFile, text, normal);
  factory.makeParam(sourceStringParam_, "compiler/sourcestring", &params_.sourceString, this,
                    &Self::onChangeSourceString, text, normal);
  factory.makeParam(waveformsParam_, "compiler/waveforms", &params_.waveforms, text, normal);
  factory.makeParam(statusStringParam_, "compiler/statusstring", std::string(), text, readOnly);
  factory.makeParam(extraJsonParam_, "compiler/extrajson", std::string(), text, readOnly);
  factory.makeParam(compilerStatusParam_, "compiler/status", int64_t{-1}, anyInt, readOnly);
  factory.makeParam(compilerStartParam_, "compiler/start", int64_t{0}, &params_.compilerStart, this,
                    &Self::onChangeStart, flag, normal);
  factory.makeParam(uploadParam_, "compiler/upload", int64_t{1}, &params_.upload, flag, normal);
  factory.makeParam(deviceParam_, "device", &params_.device, this, &Self::onChangeDevice, text, normal);
  checkDeviceSets(*deviceParam_, DeviceSetRule{});
  factory.makeParam(indexParam_, "index", int64_t{0}, &params_.index, this, &Self::onChangeDevice, anyInt, normal);
  factory.makeParam(sequencerTypeParam_, "sequencertype", int64_t{0}, &sequencerType_, this, &Self::onChangeDevice,
                    anyInt, normal);
  factory.makeParam(directoryParam_, "directory", &directoryRef(), this, &Self::onChangeDirectory, text, normal);
  factory.makeParam(elfFileParam_, "elf/file", &params_.elfFile, this, &Self::onChangeElfFile, text, normal);
  factory.makeParam(elfUploadParam_, "elf/upload", int64_t{0}, &params_.elfUpload, this, &Self::onChangeElfUpload,
                    flag, normal);
  factory.makeParam(elfStatusParam_, "elf/status", int64_t{-1}, anyInt, readOnly);
  factory.makeParam(elfChecksumParam_, "elf/checksum", int64_t{0}, anyInt, readOnly);
  factory.makeParam(progressParam_, "progress", 0.0, anyDouble, readOnly);
  factory.makeParam(mdsGroupParam_, "mds/group", int64_t{0}, &params_.mdsGroup, anyInt, normal);
  factory.makeParam(awgEnableParam_, "awg/enable", int64_t{0}, &awgEnable_, this, &Self::onChangeAwgEnable, flag,
                    normal);
}

AwgModule::~AwgModule() = default;

// The folders are made, and the waveform cache cleared, when the module starts, never when one is only built
// (the class texts build a module of each kind at import).
void AwgModule::start() {
  clearWaveformCache();
  makeDirectories();
  BasicCoreModule::start();
}

ClientSession& AwgModule::client() const {
  ClientSession* client = session().clientSession();
  if (client == nullptr) throwWithLocation(Exception("The AWG module's session reaches no data server."));
  return *client;
}

void AwgModule::noticeStatusTo(Notifier notifier) {
  std::lock_guard lock(noticeMutex_);
  statusNotifier_ = std::move(notifier);
}

void AwgModule::setCompilerStatus(int64_t status) {
  compilerStatusParam_->set(status);
  announceStatus();
}

void AwgModule::setElfStatus(int64_t status) {
  elfStatusParam_->set(status);
  announceStatus();
}

void AwgModule::announceStatus() {
  Notifier notifier;
  {
    std::lock_guard lock(noticeMutex_);
    notifier = statusNotifier_;
  }
  notifier.notify();
}

double AwgModule::doProgress() const {
  return progress_.load();
}

void AwgModule::setProgress(double value) {
  progressParam_->set(value);
  progress_.store(value);
}

fs::path AwgModule::awgBasePath() const {
  return fs::path(directory()) / "awg";
}

fs::path AwgModule::elfFilePath(size_t core) const {
  const std::string name =
      params_.cores.at(core)->serial + "_" + std::to_string(params_.coreIndices.at(core)) + "_" + params_.elfFile;
  return awgBasePath() / "elf" / name;
}

// ---- the step ----------------------------------------------------------------------------------

void AwgModule::run() {
  handleExternalRequests();
  refreshAwgEnable();
  if (isFinished()) {
    pauseIdle();
    return;
  }
  switch (pendingRequest_) {
    case kNone:
      pauseIdle();
      return;
    case kCompile:
      if (compile() && params_.upload) {
        setCompilerStatus(int64_t{static_cast<int32_t>(compilerStatus_)});
        uploadElf();
      }
      break;
    case kUpload:
      uploadElf();
      break;
    default:
      return;
  }
  resetStartFlags();
  pendingRequest_ = kNone;
}

void AwgModule::resetStartFlags() {
  elfUploadParam_->set(int64_t{0});
  sourceStringParam_->set(std::string());
  setCompilerStatus(int64_t{static_cast<int32_t>(compilerStatus_)});
  compilerStartParam_->set(int64_t{0});
}

// ---- status text -------------------------------------------------------------------------------

void AwgModule::clearCompilerStatus(const std::string& text) {
  params_.statusText.str(std::string());
  params_.statusText.clear();
  params_.statusText << text;
  statusStringParam_->set(text);
  extraJsonParam_->set(std::string("[]"));
  setProgress(0.0);
  compilerStatus_ = detail::CompilerStatus::idle;
  setCompilerStatus(int64_t{-1});
}

void AwgModule::appendCompilerStatus(const std::string& text) {
  if (!statusStringParam_->getString().empty()) params_.statusText << '\n';
  params_.statusText << text;
  statusStringParam_->set(params_.statusText.str());
}

// ---- folders -----------------------------------------------------------------------------------

void AwgModule::makeDirectories() const {
  const fs::path base = awgBasePath();
  for (const fs::path& folder : {base / "src", base / "waves" / ".cache", base / "elf"}) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      LogRecord(Severity::error) << "Failed to create directory structure in AWG module data path "
                                 << base.string() << ": could not create '" << folder.string()
                                 << "': " << fileErrorReason(error.value(), folder.string());
      return;
    }
  }
}

void AwgModule::clearWaveformCache() {
  const fs::path cache = awgBasePath() / "waves" / ".cache";
  if (clearedCachePaths_.contains(cache.string())) return;
  try {
    fs::remove_all(cache);
    clearedCachePaths_.insert(cache.string());
  } catch (const std::exception& e) {
    LogRecord(Severity::error) << "Failed to clear waveform cache: " << cache.string() << ": " << e.what();
  }
}

// ---- devices -----------------------------------------------------------------------------------

bool AwgModule::updateDevices(bool throwOnError) {
  params_.cores.clear();
  params_.coreIndices.clear();
  params_.masterIndex = 0;
  if (!deviceAccessor_.get()->updateDevices(params_, throwOnError)) return false;
  params_.enableIndex = params_.index;
  if (params_.deviceNames.size() == 1 && params_.coreCount == 2) params_.enableIndex = 2 * params_.index;
  if (throwOnError) {
    appendCompilerStatus("Detected " + std::to_string(params_.deviceNames.size()) + " devices with a total of " +
                         std::to_string(params_.coreCount) + " AWG cores.");
  }
  return true;
}

std::string AwgModule::enablePath() const {
  return getEnablePath(deviceAccessor_.get()->pathPatterns, params_.device, params_.enableIndex);
}

void AwgModule::onChangeDevice() {
  missingCore_.clear();
  deviceAccessor_.reset(client(), params_.device, static_cast<AwgSequencerType>(sequencerType_));
  if (deviceAccessor_.hasDevice()) {
    updateDevices(false);
    unsubscribeSignal("*", false);
    const std::string path = enablePath();
    if (client().listNodes(NodePaths(path), 0).empty()) {
      missingCore_ =
          missingCoreMessage(client(), params_.device, deviceAccessor_.get()->pathPatterns, params_.enableIndex);
      throwWithLocation(ApiNotFoundException(missingCore_));
    }
    subscribeSignal(path, false);
    awgEnableParam_->setWithoutCallback(client().getInt(NodePath(path)));
  }
  restart();
}

void AwgModule::refreshAwgEnable() {
  ClientSession* session = this->session().clientSession();
  if (session == nullptr) return;
  // The step looks at what has arrived without waiting for more: the idle pause that follows does the
  // waiting, and a caller's set ends that pause at once, while it would not end a wait for data (a request
  // set during one would start a millisecond late).
  const std::optional<VxEventHolder> event = session->pollData(std::chrono::milliseconds(0));
  if (!event || event->empty() || !deviceAccessor_.hasDevice()) return;
  if (event->getPathLower() != lowerCase(enablePath())) return;
  if (event->valueType() != VX_VALUE_TYPE_INTEGER_DATA_TS) return;
  const auto values = VxEventView<const VXIntegerDataTS>::createView(event->rawEvent());
  if (values.empty()) return;
  // An event can be older than the module's own write: a new subscription's first value may arrive after the
  // module has enabled the core. Taking it would leave "awg/enable" at a value the instrument no longer holds,
  // and a later set of that value would change nothing and write nothing. So a change is taken from the
  // instrument's current value, not from the event.
  auto value = static_cast<int64_t>(values.back().value);
  if ((value != 0) != awgEnable_) value = session->getInt(NodePath(enablePath()));
  awgEnableParam_->setWithoutCallback(value);
}

void AwgModule::onChangeAwgEnable() {
  const bool current = params_.coreCount != 0 && !params_.cores.empty() && !params_.coreIndices.empty() &&
                       params_.masterIndex < params_.cores.size();
  if (!current && !updateDevices(false)) return;
  ClientSession& session = client();
  const auto corePath = [this](size_t i) {
    return NodePath(getEnablePath(params_.cores[i]->pathPatterns, params_.cores[i]->serial, params_.coreIndices[i]));
  };
  const bool group = params_.deviceNames.size() >= 2;
  const size_t leader = params_.masterIndex;
  if (awgEnable_) {
    if (group) {
      for (size_t i = 0; i < params_.cores.size(); ++i) {
        if (i != leader) session.setInt(corePath(i), 1);
      }
      steadySleep(timings_.groupEnable);
    }
    session.syncSetInt(corePath(leader), 1);
  } else {
    session.syncSetInt(corePath(leader), 0);
    if (group) {
      for (size_t i = 0; i < params_.cores.size(); ++i) {
        if (i != leader) session.setInt(corePath(i), 0);
      }
    }
  }
}

// ---- requests ----------------------------------------------------------------------------------

void AwgModule::onChangeSourceString() {
  if (params_.sourceString.empty()) return;
  clearCompilerStatus("Compilation started");
  pendingRequest_ = kCompile;
  endRequestWithoutCore();
}

void AwgModule::onChangeStart() {
  if (!params_.compilerStart) return;
  clearCompilerStatus("Compilation started");
  pendingRequest_ = kCompile;
  endRequestWithoutCore();
}

void AwgModule::onChangeElfUpload() {
  if (!params_.elfUpload) return;
  clearCompilerStatus(std::string());
  pendingRequest_ = kUpload;
  endRequestWithoutCore();
}

void AwgModule::endRequestWithoutCore() {
  if (missingCore_.empty()) return;
  // The request would wait for an execute() that the missing core refuses: it ends at once, with the reason.
  if (pendingRequest_ == kCompile) {
    compileFailed(missingCore_);
  } else {
    appendCompilerStatus(missingCore_);
    setElfStatus(int64_t{1});
  }
  resetStartFlags();
  pendingRequest_ = kNone;
}

void AwgModule::onChangeDirectory() {
  clearWaveformCache();
  makeDirectories();
}

void AwgModule::onChangeElfFile() {
  std::string name = params_.elfFile;
  sanitizeFilename(name);
  if (name != elfFileParam_->getString()) elfFileParam_->set(name);
}

}  // namespace oxmira
