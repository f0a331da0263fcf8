#pragma once
// ModuleSave: the saving component that a measurement module embeds. It declares the module's save
// parameters (save/...), decides when the module's data is written (an explicit request through save/save,
// or a save before every read with save/saveonread), prepares the data and hands it as a request to the
// module's own background saver. The module thread never writes files; save/save reads 1 from a request
// until every request of this component has been written.
//
// Every call runs on the module thread, outside the module's sections (the reset of the save state takes
// the module mutex itself), except `requestSave` and `saveAndWait`: they serve the API's save on the caller's
// thread. `saveAndWait` is what a script expects of a save: it returns once the files are written and raises
// the saver's error when they could not be, so that a script learns of a failed save without reading the log.
//
// A requested save of a module that holds nothing to save is told as a failed save, with why: no node is
// subscribed, the module has not been executed, a read has taken its results, or it has recorded none yet. A
// save name that no file system takes, or that the save folder's file system cannot hold with the number and
// extension of its files, is refused (`refuseUnsavableName`): by the API's save at once, by a set of
// save/filename with the set's error (the parameter keeps the name it had), and a set of save/directory to a
// folder that cannot hold the name is refused as well; a name that is written under a changed form is warned of
// with the name used.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "device/types/device_type.h"
#include "modules/common/module_param.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/core_node_tree.h"

namespace oxmira {

class BasicCoreModule;
class ExceptionCarrier;
class Runnable;

namespace detail {
class SaveBackground;
}

// The descriptor of one declared parameter: path, limits, default value and traits.
template <typename T>
struct ModuleNode {
  const char* path;
  ParamLimits<T> limits;
  T defaultValue;
  ModuleParamTraits traits;
};

// The save parameters every saving module has.
struct ModuleSaveNodes {
  static const ModuleNode<int64_t> fileFormat;
  static const ModuleNode<std::string> directory;
  static const ModuleNode<std::string> fileName;
  static const ModuleNode<std::string> csvSeparator;
  static const ModuleNode<std::string> csvLocale;
  static const ModuleNode<int64_t> save;
  static const ModuleNode<int64_t> saveOnRead;
};

// The folder that the saves of `module` go to (their numbered sub-directories), with `directory` its save/directory:
// the session's folder below `directory`. `requestedSaveFolder` (caller's thread) takes the value that `directory`
// holds once the sets queued before have run.
boost::filesystem::path saveFolder(const BasicCoreModule& module, const std::string& directory);
boost::filesystem::path requestedSaveFolder(BasicCoreModule& module, const ModuleParamString& directory);
// Declares the set checks of a module's save/directory and save/filename (parameters of the module): a name that
// no file system takes, or that the save folder's file system cannot hold with the number and extension of its
// files (refuseUnsavableName), is refused by a set of the name, and a folder whose file system cannot hold the
// name is refused by a set of the folder, with a word of what to change.
void checkSaveNameSets(BasicCoreModule& module, ModuleParamString& directory, ModuleParamString& fileName);

// The device type of the saved data, asked only when a save is made.
using DeviceTypeSource = std::function<DeviceType()>;

class ModuleSave {
 public:
  // How long `saveAndWait` waits; fixed by the design, injectable for tests.
  struct SaveWait {
    // for the module to hand the request to its saver (a module does so in its next step)
    std::chrono::milliseconds handOver{5000};
    // for the files to be written, from the request on
    std::chrono::milliseconds written{60000};
  };

  // `directory` is the module's save-directory string (bound by reference); `fileName` the default save name
  // ("dataAcquisitionModule"), `moduleKind` the kind recorded by the HDF5 writer ("DAQ").
  ModuleSave(ExceptionCarrier& carrier, std::string sessionDirectory, BasicCoreModule& module,
             std::string& directory, std::string fileName, std::string moduleKind);
  ~ModuleSave();
  ModuleSave(const ModuleSave&) = delete;
  ModuleSave& operator=(const ModuleSave&) = delete;

  // Starts the background saver with the module's runnable; modules call it from their pre().
  void addStart(Runnable& runner);
  // Every cycle of a saving module: performs a requested save, and returns save/save to 0 once all saves are
  // written.
  void handleSaving(const CoreNodeTree& data, const DeviceTypeSource& device);
  // Just before the module hands data to a reader: saves it first when save/saveonread is set.
  void handleSaveOnRead(const CoreNodeTree& data, const DeviceTypeSource& device);
  // Saves a given tree with given options (a copying save, unless the data is converted to grids). A save
  // other than a sequence's while an earlier one is still written is ignored, with a warning that counts them.
  void saveData(const CoreNodeTree& data, const std::string& fileName, const FileFormatProperties& properties,
                const DeviceTypeSource& device);
  void saveData(const CoreNodeTree& data);

  void prepareNodeTreeToSave(const CoreNodeTree& data);
  void prepareNodeTreeToSaveRemovingUnfinishedChunks(const CoreNodeTree& data);
  void maybeConvertNodeTreeToGrid(CoreNodeTree&& tree);
  // The reset of save/save alone.
  void handleSaveParam();

  // Caller's thread: asks for a save under `fileName` through save/filename and save/save, as a user's own
  // sets do, and returns at once.
  void requestSave(const std::string& fileName);
  // Caller's thread: `requestSave`, then waits until save/save reads 0 again and raises the newest failure the
  // saver told meanwhile (an Exception "The <module> module could not save '<file>': <reason>"). A module that
  // does not hand the request over within the hand-over time, or whose files are not written within the
  // written time, raises an Exception with the timeout code; the save goes on.
  void saveAndWait(const std::string& fileName);
  void setSaveWait(SaveWait wait) { wait_ = wait; }

  // The module the reports of failed saves name, as its user made it (a module saving for another one names
  // that one); before the module starts. Default: the module's name.
  void reportAs(const std::string& module);

  // Options of the owning module; each returns the previous value.
  bool useSimplifiedFileStructureForSaveOnRead() { return simplifiedFileStructure_.exchange(true); }
  bool omitUnfinishedChunks() { return omitUnfinished_.exchange(true); }
  void convertDataToGrid() { convertToGrid_ = true; }
  bool resetSaveOnRead() { return saveOnReadStarted_.exchange(false); }
  // Whether save/saveonread is set: every read is saved; module thread.
  bool savesOnRead() const { return saveOnRead_; }

  const CoreNodeTree& saveTree() const { return saveTree_; }
  detail::SaveBackground& background() { return *background_; }
  bool saveDone() const { return saveDone_.load(); }

 private:
  void onChangeFileName();
  void onChangeSave();
  void onChangeSaveOnRead();
  FileFormatProperties currentProperties() const;
  void handOver(const FileFormatProperties& properties, const DeviceTypeSource& device);
  // Why the module holds nothing to save; module thread.
  std::string whyNothingToSave();

  BasicCoreModule& module_;
  CoreNodeTree saveTree_;
  std::shared_ptr<detail::SaveBackground> background_;
  std::shared_ptr<ModuleParamInt> fileFormatParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamString> fileNameParam_;
  std::shared_ptr<ModuleParamString> csvSeparatorParam_;
  std::shared_ptr<ModuleParamString> csvLocaleParam_;
  std::shared_ptr<ModuleParamInt> saveParam_;
  std::shared_ptr<ModuleParamInt> saveOnReadParam_;
  std::atomic<bool> savePending_{false};
  std::atomic<bool> saveDone_{true};
  // wakes `saveAndWait` when save/save returns to 0
  std::mutex savedMutex_;
  std::condition_variable saved_;
  SaveWait wait_;
  bool saveOnRead_ = false;
  std::atomic<bool> saveOnReadStarted_{false};
  std::atomic<bool> simplifiedFileStructure_{false};
  std::atomic<bool> omitUnfinished_{false};
  bool convertToGrid_ = false;
  unsigned int fileFormat_ = 0;
  std::string& directory_;
  std::string fileName_;
  std::string moduleKind_;
  // the name that save/filename held last that files can be written under
  std::string acceptedFileName_;
  // the module as messages name it
  std::string reportedName_;
  // seen measuring (not finished) at a step: it has been executed
  bool measured_ = false;
  // a read was handed results
  bool readTook_ = false;
  std::string csvSeparator_ = ";";
  std::string csvLocale_ = "C";
  uint64_t ignoredSaves_ = 0;
};

}  // namespace oxmira
