#include "modules/common/module_save.h"

#include <cctype>

#include <boost/filesystem/path.hpp>

#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "modules/common/basic_core_module.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/save_background.h"
#include "modules/common/save_failures.h"
#include "modules/common/save_interface_commons.h"
#include "modules/common/signal_grid.h"
#include "nodes/common/vx_node.h"
#include "threading/interruption.h"
#include "utils/file_names.h"
#include "utils/xml_text.h"

namespace oxmira {

const ModuleNode<int64_t> ModuleSaveNodes::fileFormat{"save/fileformat", {0, 4}, 0, ModuleParamTraits::Normal};
const ModuleNode<std::string> ModuleSaveNodes::directory{"save/directory", {}, "", ModuleParamTraits::Normal};
const ModuleNode<std::string> ModuleSaveNodes::fileName{"save/filename", {}, "", ModuleParamTraits::Normal};
const ModuleNode<std::string> ModuleSaveNodes::csvSeparator{"save/csvseparator", {}, ";", ModuleParamTraits::Normal};
const ModuleNode<std::string> ModuleSaveNodes::csvLocale{"save/csvlocale", {}, "C", ModuleParamTraits::Normal};
const ModuleNode<int64_t> ModuleSaveNodes::save{"save/save", {0, 1}, 0, ModuleParamTraits::Normal};
const ModuleNode<int64_t> ModuleSaveNodes::saveOnRead{"save/saveonread", {0, 1}, 0, ModuleParamTraits::Normal};

namespace {
std::string saverName(const std::string& moduleName) {
  std::string name = moduleName;
  if (!name.empty()) {
    name.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(name.front())));
  }
  return "SaveBackground" + name;
}
}  // namespace

ModuleSave::ModuleSave(ExceptionCarrier& carrier, std::string sessionDirectory, BasicCoreModule& module,
                       std::string& directory, std::string fileName, std::string moduleKind)
    : module_(module),
      background_(detail::SaveBackground::makeShared(std::move(sessionDirectory), saverName(module.name()), carrier,
                                                     module.name())),
      directory_(directory),
      fileName_(std::move(fileName)),
      moduleKind_(std::move(moduleKind)),
      acceptedFileName_(fileName_),
      reportedName_(module.name()) {
  ModuleParamFactory factory = module.paramFactory();
  using N = ModuleSaveNodes;
  factory.makeParam(fileFormatParam_, N::fileFormat.path, N::fileFormat.defaultValue, &fileFormat_,
                    N::fileFormat.limits, N::fileFormat.traits);
  factory.makeParam(directoryParam_, N::directory.path, directory_, &directory_, &module_, &BasicCoreModule::restart,
                    N::directory.limits, N::directory.traits);
  factory.makeParam(fileNameParam_, N::fileName.path, fileName_, &fileName_, this, &ModuleSave::onChangeFileName,
                    N::fileName.limits, N::fileName.traits);
  // A name no file system takes, or that the save folder's cannot hold, is refused by the set itself; one that
  // needs changing is warned when it is taken.
  checkSaveNameSets(module_, *directoryParam_, *fileNameParam_);
  factory.makeParam(csvSeparatorParam_, N::csvSeparator.path, N::csvSeparator.defaultValue, &csvSeparator_,
                    N::csvSeparator.limits, N::csvSeparator.traits);
  factory.makeParam(csvLocaleParam_, N::csvLocale.path, N::csvLocale.defaultValue, &csvLocale_, N::csvLocale.limits,
                    N::csvLocale.traits);
  factory.makeParam(saveParam_, N::save.path, N::save.defaultValue, this, &ModuleSave::onChangeSave, N::save.limits,
                    N::save.traits);
  factory.makeParam(saveOnReadParam_, N::saveOnRead.path, N::saveOnRead.defaultValue, &saveOnRead_, this,
                    &ModuleSave::onChangeSaveOnRead, N::saveOnRead.limits, N::saveOnRead.traits);
}

ModuleSave::~ModuleSave() {
  try {
    background_->stop();
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(), "ModuleSave dtor", false);
  }
}

void ModuleSave::addStart(Runnable& runner) {
  runner.addStartChild(background_);
}

void ModuleSave::onChangeSave() {
  const bool requested = saveParam_->getInt() != 0;
  savePending_ = requested;
  saveDone_ = !requested;
}

void ModuleSave::onChangeSaveOnRead() {
  saveOnReadStarted_ = false;
}

void ModuleSave::reportAs(const std::string& module) {
  reportedName_ = module;
  background_->reportAs(module);
}

void ModuleSave::onChangeFileName() {
  std::string safe;
  try {
    safe = saveNameOnDisk(fileName_);
  } catch (...) {
    // A refused name does not stay: the module goes on saving under the last name it took.
    fileNameParam_->setWithoutCallback(acceptedFileName_);
    throw;
  }
  if (safe != fileName_) {
    detail::SaveFailures::warn(fmt::format("{} saves '{}' as '{}': a file name cannot hold all of it.",
                                           detail::moduleInWords(reportedName_), fileName_, safe));
  }
  acceptedFileName_ = safe;
  if (safe != fileNameParam_->getString()) {
    fileNameParam_->set(safe);
  }
  module_.restart();
}

boost::filesystem::path requestedSaveFolder(BasicCoreModule& module, const ModuleParamString& directory) {
  return saveFolder(module, module.requestedValue(directory));
}

boost::filesystem::path saveFolder(const BasicCoreModule& module, const std::string& directory) {
  return boost::filesystem::path(directory) / module.sessionDirectory();
}

void checkSaveNameSets(BasicCoreModule& module, ModuleParamString& directory, ModuleParamString& fileName) {
  fileName.setApiCheck([&module, &directory](const std::string& name) {
    refuseUnsavableName(name, requestedSaveFolder(module, directory));
  });
  directory.setApiCheck([&module, &fileName](const std::string& folder) {
    try {
      refuseUnsavableName(module.requestedValue(fileName), saveFolder(module, folder));
    } catch (const Exception& e) {
      throwWithLocation(Exception(VX_ERROR_INVALID_ARGUMENT,
                                  std::string(e.what()) + " The set of save/directory is refused with it: set a "
                                                          "shorter save/filename first to save there."));
    }
  });
}

FileFormatProperties ModuleSave::currentProperties() const {
  return FileFormatProperties(static_cast<FileFormat>(fileFormat_), csvSeparator_, csvLocale_, directory_, false);
}

void ModuleSave::handOver(const FileFormatProperties& properties, const DeviceTypeSource& device) {
  background_->saveTransfer(saveTree_, fileName_, properties, moduleKind_, device ? device() : DeviceType());
}

void ModuleSave::maybeConvertNodeTreeToGrid(CoreNodeTree&& tree) {
  saveTree_.clear();
  if (!convertToGrid_ || tree.empty()) {
    saveTree_.swap(tree);
  } else {
    saveTree_ = detail::convertDaqModuleCoreNodeTreeToCoreSignalGrid(tree);
  }
}

void ModuleSave::prepareNodeTreeToSave(const CoreNodeTree& data) {
  CoreNodeTree copy;
  copyTo(data, copy);
  maybeConvertNodeTreeToGrid(std::move(copy));
}

void ModuleSave::prepareNodeTreeToSaveRemovingUnfinishedChunks(const CoreNodeTree& data) {
  CoreNodeTree kept;
  for (const auto& [path, node] : data) {
    if (!node) {
      continue;
    }
    if (omitUnfinished_.load() && !node->empty()) {
      // A node without chunks (a recording's tree once its end was saved) has nothing unfinished to leave out.
      const auto header = node->lastChunkHeader();
      if (header && !isFinished(*header)) {
        node->removeUnfinishedChunks();
      }
    }
    if (!node->empty()) {
      kept.insert(path, node);
    }
  }
  maybeConvertNodeTreeToGrid(std::move(kept));
}

void ModuleSave::handleSaving(const CoreNodeTree& data, const DeviceTypeSource& device) {
  measured_ = measured_ || !module_.isFinished();
  if (savePending_) {
    prepareNodeTreeToSave(data);
    if (detail::holdsDataToSave(saveTree_)) {
      handOver(currentProperties(), device);
    } else {
      background_->saveNothing(fileName_, currentProperties(), whyNothingToSave());
    }
    savePending_ = false;
  }
  handleSaveParam();
}

std::string ModuleSave::whyNothingToSave() {
  if (module_.pathSubscriptions().empty()) {
    return "no node is subscribed";
  }
  if (!measured_) {
    return detail::moduleInWords(reportedName_) + " has not been executed";
  }
  if (readTook_) {
    return "read() has taken the results";
  }
  return detail::moduleInWords(reportedName_) + " has recorded no results yet";
}

void ModuleSave::handleSaveParam() {
  const uint64_t pending = background_->numPendingRequests();
  std::lock_guard lock(module_.moduleMutex());
  if (pending == 0 && !saveDone_.load()) {
    saveDone_ = true;
    saveParam_->forceSet(0);
    { const std::lock_guard saved(savedMutex_); }
    saved_.notify_all();
  }
}

void ModuleSave::requestSave(const std::string& fileName) {
  module_.set(module_.name() + "/" + ModuleSaveNodes::fileName.path, fileName);
  module_.set(module_.name() + "/" + ModuleSaveNodes::save.path, int64_t{1});
}

void ModuleSave::saveAndWait(const std::string& fileName) {
  using Clock = std::chrono::steady_clock;
  // Refused here, before anything is asked of the module.
  refuseUnsavableName(fileName, requestedSaveFolder(module_, *directoryParam_));
  const detail::SaveFailures& failures = background_->failures();
  const uint64_t failedBefore = failures.total();
  requestSave(fileName);
  const std::string savePath = module_.name() + "/" + ModuleSaveNodes::save.path;
  const auto start = Clock::now();
  // The get waits for the queued sets, so save/save reads 1 from the request until its files are written; it
  // also raises the error of a module thread that has ended.
  while (module_.getInt(savePath) != 0) {
    // A caller that waits interruptibly (Ctrl-C from Python) gets control back; the save itself carries on.
    threading::interruptionPoint();
    const auto waited = Clock::now() - start;
    if (savePending_.load() && waited >= wait_.handOver) {
      std::string module = detail::moduleInWords(reportedName_);
      module.front() = 'T';
      throwWithLocation(Exception(VX_ERROR_TIMEOUT, fmt::format("{} did not begin the save '{}' within {} ms; "
                                                                "save/save reads 1 until it does.",
                                                                module, fileName, wait_.handOver.count())));
    }
    if (waited >= wait_.written) {
      throwWithLocation(
          Exception(VX_ERROR_TIMEOUT, fmt::format("The save '{}' of {} is still being written after "
                                                  "{} ms; save/save reads 0 once it is done.",
                                                  fileName, detail::moduleInWords(reportedName_),
                                                  wait_.written.count())));
    }
    std::unique_lock lock(savedMutex_);
    saved_.wait_for(lock, std::chrono::milliseconds(20), [this] { return saveDone_.load(); });
  }
  if (failures.total() != failedBefore) {
    if (const std::exception_ptr newest = failures.newest()) {
      std::rethrow_exception(newest);
    }
  }
}

void ModuleSave::handleSaveOnRead(const CoreNodeTree& data, const DeviceTypeSource& device) {
  readTook_ = readTook_ || detail::holdsDataToSave(data);
  if (!saveOnRead_) {
    return;
  }
  saveParam_->forceSet(1);
  saveDone_ = false;
  CoreNodeTree copy;
  copyTo(data, copy);
  prepareNodeTreeToSaveRemovingUnfinishedChunks(copy);
  if (saveTree_.empty()) {
    return;
  }
  FileFormatProperties properties = currentProperties();
  if (simplifiedFileStructure_.load()) {
    properties.saveMode = saveOnReadStarted_.exchange(true) ? SaveMode::Continue : SaveMode::Start;
    properties.simplifiedFileStructure = true;
  }
  handOver(properties, device);
}

void ModuleSave::saveData(const CoreNodeTree& data, const std::string& fileName,
                          const FileFormatProperties& properties, const DeviceTypeSource& device) {
  const bool sequence = properties.saveMode == SaveMode::Continue || properties.saveMode == SaveMode::Start;
  if (!sequence && !saveDone_.load()) {
    ++ignoredSaves_;
    logging::detail::LogRecord(logging::Severity::warning)
        << "Save of " << module_.name() << " ignored: an earlier save is still being written (" << ignoredSaves_
        << " ignored so far).";
    return;
  }
  FileFormatProperties effective = properties;
  effective.directory = directory_;
  const DeviceType deviceType = device ? device() : DeviceType();
  if (convertToGrid_) {
    prepareNodeTreeToSave(data);
    background_->saveTransfer(saveTree_, fileName, effective, moduleKind_, deviceType);
  } else {
    background_->saveCopy(data, fileName, effective, moduleKind_, deviceType);
  }
  saveDone_ = false;
}

void ModuleSave::saveData(const CoreNodeTree& data) {
  saveData(data, fileName_, currentProperties(), nullptr);
}

}  // namespace oxmira
