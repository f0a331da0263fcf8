/*
 * Connects a module's save calls and its read hand-over to the one saver it owns. Explicit saves
 * go straight to that saver, while a save on read happens inside the hand-over, before the records
 * leave the module's tree.
 */
#include "modules/common/saving_core_module.h"

#include <utility>

#include "modules/common/module_save.h"
#include "nodes/common/vx_node.h"

namespace oxmira {

SavingCoreModule::SavingCoreModule(std::string name, ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                   const std::string& directory, const std::string& sessionDirectory,
                                   std::chrono::milliseconds joinTimeout, SaveNames names)
    : BasicCoreModule(std::move(name), carrier, std::move(session), directory, sessionDirectory, joinTimeout),
      save_(std::make_unique<ModuleSave>(carrier, sessionDirectory, *this, directoryRef(), std::move(names.fileName),
                                         std::move(names.kind))),
      savesGivenTrees_(names.savesGivenTrees),
      savesAtRead_(names.savesAtRead) {}

// Defined here because the header only forward-declares ModuleSave, and deleting it needs the
// complete type.
SavingCoreModule::~SavingCoreModule() = default;

void SavingCoreModule::pre() {
  BasicCoreModule::pre();
  save_->addStart(*this);
}

void SavingCoreModule::saveImpl(const std::string& fileName) {
  if (savesAtRead_) {
    save_->requestSave(fileName);
  } else {
    save_->saveAndWait(fileName);
  }
}

void SavingCoreModule::saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName,
                                      const FileFormatProperties& properties, const DeviceType& deviceType) {
  if (!savesGivenTrees_) {
    return;
  }
  // Captured by value, so the callback does not depend on the lifetime of the caller's reference.
  const DeviceType type = deviceType;
  save_->saveData(tree, fileName, properties, [type] { return type; });
}

void SavingCoreModule::handOverResults(CoreNodeTree& results, CoreNodeTree& reader, const DeviceType& deviceType,
                                       bool keepFinishedChunk) {
  // Must come first: the steps below take chunks out of `results`.
  save_->handleSaveOnRead(results, [type = deviceType] { return type; });
  reader.clear();
  // `reader` was just emptied, so the swap also leaves `results` empty; `keepFinishedChunk` plays
  // no part here.
  if (isFinished()) {
    results.swap(reader);
    return;
  }
  for (const auto& [path, node] : results) {
    if (node->empty()) {
      continue;
    }
    const bool finished = (node->lastChunkHeader()->flags & kChunkFinished) != 0;
    const size_t keep = finished && !keepFinishedChunk ? 0 : 1;
    std::shared_ptr<VxNode> copy = node->copyEmpty();
    reader.insert(path, copy);
    if (node->size() > keep) {
      // With 5 chunks and the last one open, `keep` is 1: 4 chunks move, then the remaining one is
      // copied, so the reader gets all 5 and the module can go on filling its own. With `keep` 0
      // all 5 move and nothing is left to copy.
      node->transfer(copy, node->size() - keep);
    }
    node->copyTo(copy, node->size());
  }
}

}  // namespace oxmira
