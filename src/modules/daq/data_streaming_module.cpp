#include "modules/daq/data_streaming_module.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "modules/common/module_save.h"
#include "modules/common/module_session.h"
#include "modules/common/save_background.h"
#include "modules/common/save_interface_commons.h"
#include "modules/common/signal_grid.h"
#include "modules/daq/data_acquisition_module.h"
#include "modules/daq/data_streaming_module_utils.h"
#include "session/client_session.h"
#include "threading/interruption.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

namespace {

// Recursive, absolute paths, leaves only.
constexpr uint32_t kListAllLeavesAbsolute = 7;

using logging::Severity;
using logging::detail::LogRecord;

constexpr double kFallbackRate = 1000.0;
constexpr auto kLoopPause = std::chrono::milliseconds(100);
// File formats the module saves: MATLAB, CSV and HDF5.
constexpr int64_t kMatlab = 0;
constexpr int64_t kCsv = 1;
constexpr int64_t kHdf5 = 4;

// The check of a file format's set: VXError "File format <f> not supported by Streaming Module. ..." for one
// that the module does not save.
void refuseFileFormat(const int64_t& format) {
  if (format != kMatlab && format != kCsv && format != kHdf5) {
    throwError(VX_ERROR_GENERAL,
               "File format {} not supported by Streaming Module. Valid formats are {} (MATLAB), {} (CSV) and {} "
               "(HDF5).",
               format, kMatlab, kCsv, kHdf5);
  }
}

std::string inner(const char* local) {
  return fmt::format("{}/{}", DataAcquisitionModule::kModuleName, local);
}

void refuseWildcard(const std::string& path) {
  if (path.find('*') != std::string::npos) {
    throwError(VX_ERROR_GENERAL,
               "Path {} contains wildcards. The Streaming module does not support wildcard subscriptions other "
               "than \"*\" when unsubscribing all signals.",
               path);
  }
}

}  // namespace

DataStreamingModule::DataStreamingModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                         const std::string& directory, const std::string& sessionDirectory)
    : BasicCoreModule(kModuleName, carrier, session, directory, sessionDirectory, kJoinTimeout),
      innerSession_(cloneSession(*session)),
      daqModule_(DataAcquisitionModule::makeShared(carrier, innerSession_, directory, sessionDirectory)),
      lastReadTime_(std::chrono::steady_clock::now()) {
  ModuleSave& save = daqModule_->moduleSave();
  // The inner module saves for this one: its failures name the module the user made.
  save.reportAs(kModuleName);
  save.useSimplifiedFileStructureForSaveOnRead();
  save.omitUnfinishedChunks();
  save.convertDataToGrid();
  daqModule_->recordFor(kModuleName);
  registerParameters();
}

void DataStreamingModule::start() {
  // The inner module runs before this thread does: it takes the subscriptions a caller makes at once. A module
  // built and not started (to read its parameter table) starts neither.
  if (!daqModule_->isRunning()) {
    daqModule_->start();
    setUpInnerAcquisition();
  }
  BasicCoreModule::start();
}

DataStreamingModule::~DataStreamingModule() {
  try {
    daqModule_->stop();
  } catch (...) {
    detail::logExceptionNoexcept(Severity::debug, std::current_exception(), "DataStreamingModule dtor", false);
  }
}

void DataStreamingModule::registerParameters() {
  using Self = DataStreamingModule;
  constexpr auto normal = ModuleParamTraits::Normal;
  ModuleParamFactory factory = paramFactory();
  const ParamLimits<double> reals;
  const ParamLimits<int64_t> flag(0, 1);
  const ParamLimits<std::string> texts;
  factory.makeParam(durationParam_, "duration", 1.0, reals, normal);
  factory.makeParam(fileFormatParam_, "save/fileformat", int64_t{0}, this, &Self::onChangeFileFormat,
                    ModuleSaveNodes::fileFormat.limits, normal);
  factory.makeParam(directoryParam_, "save/directory", directory(), this, &Self::setUpSavingParameters, texts,
                    normal);
  factory.makeParam(fileNameParam_, "save/filename", acceptedFileName_, this, &Self::onChangeFileName, texts,
                    normal);
  factory.makeParam(csvSeparatorParam_, "save/csvseparator", std::string(";"), this, &Self::setUpSavingParameters,
                    texts, normal);
  factory.makeParam(csvLocaleParam_, "save/csvlocale", std::string("C"), this, &Self::setUpSavingParameters, texts,
                    normal);
  factory.makeParam(saveOnReadParam_, "save/saveonread", &saveOnRead_, this, &Self::onChangeSaveOnRead, flag,
                    normal);
  factory.makeParam(saveParam_, "save/save", int64_t{0}, this, &Self::onChangeSave, flag, normal);
  factory.makeParam(saveOnlyParam_, "save/saveonly", int64_t{0}, this, &Self::onChangeSaveOnly,
                    ParamLimits<int64_t>(), normal);
  fileFormatParam_->setApiCheck(&refuseFileFormat);
  checkSaveNameSets(*this, *directoryParam_, *fileNameParam_);
}

void DataStreamingModule::setUpInnerAcquisition() {
  daqModule_->set(inner("type"), int64_t{0});
  daqModule_->set(inner("preview"), int64_t{1});
  daqModule_->set(inner("grid/mode"), int64_t{4});
}

void DataStreamingModule::pre() {
  BasicCoreModule::pre();
  // The inner module stops with this module's thread; a restarted thread starts it again.
  addStartChild(daqModule_);
  setUpInnerAcquisition();
  // The inner module's own parameters stay out of what it hands over: reads of it carry the streamed data only.
  // Its listing holds parameter nodes, never the data paths a caller subscribes through this module.
  for (const std::string& node : daqModule_->listNodes("*", kListAllLeavesAbsolute)) {
    daqModule_->unsubscribe(node);
  }
}

void DataStreamingModule::run() {
  handleExternalRequests();
  const bool innerFinished = daqModule_->finished();
  // An inner module whose thread ended on an error has ended the recording with it; the carrier holds the error,
  // and a read of the inner module would only raise it again.
  const bool innerFailed = !innerFinished && !daqModule_->isRunning() && daqModule_->threadError();
  saveParam_->setWithoutCallback(daqModule_->getInt(inner("save/save")));
  const auto now = std::chrono::steady_clock::now();
  if (!saveOnly_ || innerFailed) {
    lastReadTime_ = now;
  } else if (innerFinished ? endOwed_.load() : now - lastReadTime_ >= std::chrono::duration<double>(readInterval_)) {
    // Read once more when the inner module has finished: its last data goes to the saver.
    readToSave();
  }
  // Finished once the end is read: what the inner module recorded is with its saver by then.
  const bool ended = innerFinished || innerFailed;
  if (ended) {
    endOwed_ = false;
  }
  setFinished(ended);
  std::this_thread::sleep_for(kLoopPause);
}

void DataStreamingModule::readToSave() {
  lastReadTime_ = std::chrono::steady_clock::now();
  // A read that fails ends the recording on its error: its end is taken, and the run is finished for a caller
  // once the error has been handed over (setFinished, as the step unwinds), so finished() cannot wait for an
  // end that no read will take any more.
  const LoggedScopeExit failed([this, unwinding = std::uncaught_exceptions()] {
    if (std::uncaught_exceptions() > unwinding) {
      endOwed_ = false;
      setFinished(true);
    }
  });
  // Reading makes the inner module save what it hands over; the data itself is not kept.
  CoreNodeTree discarded;
  daqModule_->readNodes(discarded);
}

bool DataStreamingModule::savesPending() const {
  return daqModule_->moduleSave().background().numPendingRequests() != 0;
}

bool DataStreamingModule::awaitSaves(std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (savesPending()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // A caller that waits interruptibly (Ctrl-C from Python) gets control back; the saves go on.
    threading::interruptionPoint();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool DataStreamingModule::doFinished() const {
  // Not over while the saver writes, also for a recording that a loss ended: its loss comes once they are written.
  if (savesPending()) {
    return false;
  }
  // A thread that has ended takes no end any more: what it owed is not waited for.
  return BasicCoreModule::doFinished() && (!endOwed_.load() || !isRunning());
}

void DataStreamingModule::doFinish() {
  try {
    BasicCoreModule::doFinish();
  } catch (const Exception& e) {
    // The loss that ended the recording comes once what it received is written.
    if (isConnectionLoss(e)) {
      awaitSaves(kSaveWait);
    }
    throw;
  }
  if (!awaitSaves(kSaveWait)) {
    throwWithLocation(Exception(VX_ERROR_TIMEOUT,
                                fmt::format("The saves of the {} are still being written after {} ms; finished() "
                                            "reads True once they are done.",
                                            kModuleName, kSaveWait.count())));
  }
}

void DataStreamingModule::requestStop() {
  if (!onModuleThread()) {
    finishRecordingForStop();
  }
  BasicCoreModule::requestStop();
}

void DataStreamingModule::finishRecordingForStop() {
  try {
    // What a recording of save-only mode has recorded is read before the inner module stops with this one.
    if (saveOnly_ && isRunning() && !hasThrown() && !isStopRequested()) {
      try {
        BasicCoreModule::doFinish();
      } catch (const Exception& e) {
        // A recording that a loss ended has told it, and its saves are made all the same: they are waited for
        // below.
        if (!isConnectionLoss(e)) {
          throw;
        }
        logging::tryLog(Severity::debug, std::string("Stop of the recording that a loss ended: ") + e.what());
      }
    }
    if (!awaitSaves(kSaveWait)) {
      LogRecord(Severity::warning) << fmt::format(
          "The saves of the {} are still being written after {} ms; the stop leaves them to the saver.",
          kModuleName, kSaveWait.count());
    }
  } catch (const VXInterruptException& e) {
    // Ctrl-C while the clear waits: the clear goes on, and the caller's signal is raised once it returns.
    logging::tryLog(Severity::debug,
                    fmt::format("Stop of the {}: its wait for the last saves was interrupted ({}); the saver "
                                "writes what is left as it stops.",
                                kModuleName, e.what()));
  } catch (...) {
    detail::logExceptionNoexcept(Severity::warning, std::current_exception(), "Stop of module", false);
  }
}

void DataStreamingModule::doConnectionLost(std::exception_ptr loss) {
  daqModule_->connectionLost(loss);
  if (!isRunning()) {
    BasicCoreModule::doConnectionLost(std::move(loss));
  }
}

double DataStreamingModule::doProgress() const {
  return daqModule_->progress();
}

bool DataStreamingModule::doTimestamp(uint64_t& timestamp) {
  return daqModule_->timestamp(timestamp);
}

void DataStreamingModule::doSubscribe(const std::string& path) {
  // The inner module has a session of its own, which a loss of this module's connection leaves as it was.
  rethrowConnectionLoss();
  refuseWildcard(path);
  for (const char* op : {".fft", ".abs", ".avg", ".std"}) {
    if (path.find(op) != std::string::npos) {
      throwError(VX_ERROR_GENERAL,
                 "Post processing operators are not supported by the Streaming module. Only raw signals can be "
                 "specified. Path: {}.",
                 path);
    }
  }
  if (daqModule_->getString(inner("device")).empty()) {
    daqModule_->set(inner("device"), extractDeviceFromPath(path));
  }
  daqModule_->subscribe(path);
  std::lock_guard lock(subscribedMutex_);
  subscribedPaths_.insert(path);
}

void DataStreamingModule::doUnsubscribe(const std::string& path) {
  rethrowConnectionLoss();
  if (isBlanketWildcard(path)) {
    daqModule_->unsubscribe(path);
    std::lock_guard lock(subscribedMutex_);
    subscribedPaths_.clear();
    return;
  }
  // A pattern is refused before the inner module drops anything.
  refuseWildcard(path);
  daqModule_->unsubscribe(path);
  std::lock_guard lock(subscribedMutex_);
  subscribedPaths_.erase(path);
}

void DataStreamingModule::readSpecifics(CoreNodeTree& tree) {
  if (saveOnly_) {
    return;
  }
  CoreNodeTree data;
  daqModule_->readNodes(data);
  tree = detail::flattenDaqModuleCoreNodeTree(data);
}

void DataStreamingModule::onExecute() {
  endOwed_ = true;
  lastReadTime_ = std::chrono::steady_clock::now();
  calculateAndSetParametersForDaqModule();
  daqModule_->moduleSave().resetSaveOnRead();
  daqModule_->execute();
}

void DataStreamingModule::onFinish() {
  // The end is taken here, also when the finish or its read fails: the caller of finish() gets that error.
  const LoggedScopeExit taken([this] { endOwed_ = false; });
  daqModule_->finish();
  // What the inner module recorded goes to its saver before the finish returns.
  if (saveOnly_ && endOwed_.load()) {
    readToSave();
  }
}

void DataStreamingModule::calculateAndSetParametersForDaqModule() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(subscribedMutex_);
    paths.assign(subscribedPaths_.begin(), subscribedPaths_.end());
  }
  detail::SamplingRateProvider rates(*session().clientSession());
  double rate = 0.0;
  for (const std::string& path : paths) {
    rate = std::max(rate, rates.getSamplingRateForSignal(path));
  }
  if (paths.empty() || !(rate > 0.0)) {
    LogRecord(Severity::warning) << fmt::format(
        "Unable to determine sampling rate of any of the subscribed signals. Using sampling rate of {} Hz as "
        "fallback.",
        kFallbackRate);
    rate = kFallbackRate;
  }
  const double duration = durationParam_->getDouble();
  const auto params = detail::calculateDataAcquisitionParams(rate, duration);
  daqModule_->set(inner("grid/cols"), params.cols);
  daqModule_->set(inner("delay"), 0.0);
  daqModule_->set(inner("count"), params.count);
  daqModule_->set(inner("endless"), int64_t{duration == 0.0 ? 1 : 0});
  durationParam_->set(params.duration);
  readInterval_ = params.duration != 0.0 ? std::min(params.duration, std::max(0.2, 100000.0 / rate)) : 2.0;
}

void DataStreamingModule::setUpSavingParameters() {
  daqModule_->set(inner("save/fileformat"), fileFormatParam_->getInt());
  daqModule_->set(inner("save/directory"), directoryParam_->getString());
  daqModule_->set(inner("save/filename"), fileNameParam_->getString());
  daqModule_->set(inner("save/csvseparator"), csvSeparatorParam_->getString());
  daqModule_->set(inner("save/csvlocale"), csvLocaleParam_->getString());
}

void DataStreamingModule::onChangeFileFormat() {
  const int64_t format = fileFormatParam_->getInt();
  if (format != kMatlab && format != kCsv && format != kHdf5) {
    // The refused format does not stay: the module keeps saving in the last one it took.
    fileFormatParam_->setWithoutCallback(lastValidFileFormat_);
    refuseFileFormat(format);
  }
  lastValidFileFormat_ = format;
  setUpSavingParameters();
}

void DataStreamingModule::onChangeFileName() {
  // Refused here, before the inner module takes it: its refusal would end this module's thread.
  try {
    saveNameOnDisk(fileNameParam_->getString());
  } catch (...) {
    fileNameParam_->setWithoutCallback(acceptedFileName_);
    throw;
  }
  acceptedFileName_ = fileNameParam_->getString();
  setUpSavingParameters();
}

void DataStreamingModule::onChangeSaveOnRead() {
  if (saveOnRead_) {
    saveOnlyParam_->set(int64_t{0});
    setUpSavingParameters();
  }
  daqModule_->set(inner("save/saveonread"), int64_t{saveOnRead_ ? 1 : 0});
}

void DataStreamingModule::onChangeSave() {
  const int64_t save = saveParam_->getInt();
  if (save != 0) {
    setUpSavingParameters();
    daqModule_->set(inner("save/save"), save);
  }
}

void DataStreamingModule::onChangeSaveOnly() {
  saveOnly_ = saveOnlyParam_->getInt() != 0;
  if (saveOnly_) {
    saveOnReadParam_->set(int64_t{0});
    setUpSavingParameters();
  }
  daqModule_->set(inner("save/saveonread"), int64_t{saveOnly_ ? 1 : 0});
}

}  // namespace oxmira
