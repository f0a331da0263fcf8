#pragma once
// SavingCoreModule: the base of a module that writes its results through the save parameters (save/...).
//
// It owns the module's `ModuleSave`, whose default file name and HDF5 kind the module names, and serves the
// API's save calls: `save` asks for a save through save/filename and save/save, like a user's own sets, waits
// until its files are written and raises the saver's error when they could not be (`ModuleSave::saveAndWait`);
// `saveNodes` saves the given tree at once, unless the module does not save given trees. The module starts the
// saver in its `pre()` (`moduleSave().addStart(*this)`) and calls `moduleSave().handleSaving` in every step.
//
// Modules that hand their records to a reader through a read slot use `handOverResults` on the module thread.

#include <chrono>
#include <memory>
#include <string>

#include "device/types/device_type.h"
#include "modules/common/basic_core_module.h"
#include "nodes/common/core_node_tree.h"

namespace oxmira {

class ModuleSave;

class SavingCoreModule : public BasicCoreModule {
 public:
  // The module's names for its saved data.
  struct SaveNames {
    // the default of save/filename
    std::string fileName;
    // the kind the HDF5 writer records
    std::string kind;
    // false: `saveNodes` saves nothing
    bool savesGivenTrees = true;
    // true: the module hands a requested save to its saver only when it is read, so `save` asks for it and
    // returns without waiting
    bool savesAtRead = false;
  };

  ~SavingCoreModule() override;

  ModuleSave& moduleSave() { return *save_; }

 protected:
  SavingCoreModule(std::string name, ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                   const std::string& directory, const std::string& sessionDirectory,
                   std::chrono::milliseconds joinTimeout, SaveNames names);

  // Starts the saver; a module with children of its own that start earlier adds the saver itself.
  void pre() override;
  // The module's own sets: the caller already holds the API lock.
  void saveImpl(const std::string& fileName) override;
  void saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                      const DeviceType& deviceType) override;

  // Module thread, under the read slot's mutex: saves first when save/saveonread is set, then moves the records
  // into the reader's tree. A finished module hands everything over. Otherwise each node with records goes over
  // whole, and the module keeps a copy of its last chunk while that chunk is open, or when it is finished and
  // `keepFinishedChunk`.
  void handOverResults(CoreNodeTree& results, CoreNodeTree& reader, const DeviceType& deviceType,
                       bool keepFinishedChunk);

 private:
  std::unique_ptr<ModuleSave> save_;
  bool savesGivenTrees_;
  bool savesAtRead_;
};

}  // namespace oxmira
