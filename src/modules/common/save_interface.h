#pragma once
// detail::SaveInterface: turns one save request into files. It picks the folder (base directory, then the
// session folder), the numbered sub-directory (<name>_<ddd>, continued from the highest number on disk) and
// the writer by file format, and keeps the counters of the save sequences of one background saver.
//
// A save (and the start of a sequence) claims its sub-directory by creating it: a number another save took
// meanwhile, in this process or another, is passed over, so every save has a folder of its own. The first save
// of a name into a folder removes what saves of ended processes left in that name's sub-directories
// (`removeLeftoversOfEndedSaves`). A name no file system takes is refused (`saveNameOnDisk`).
//
// Errors of the system's family while writing end the request and are reported through `failures()` (the module,
// the sub-directory being written and the reason); so is a format that holds none of the tree's data (sxm and
// zview hold some kinds only). A sequence's saves follow each other while the module is read, so a failure that
// repeats in each of them is told as a run (at its first, 10th, 100th, ... time); an HDF5 sequence whose
// append failed goes on in the next file. Creating the base directory happens before that and its failure
// reaches the caller.

#include <cstdint>
#include <set>
#include <string>

#include "device/types/fwd.h"
#include "modules/common/save_failures.h"
#include "nodes/common/fwd.h"

namespace oxmira::detail {

class SaveInterface {
 public:
  // `module` names the module in the reports of failed saves.
  explicit SaveInterface(std::string sessionDirectory, std::string module = "saving");

  void save(const CoreNodeTree& tree, const std::string& directory, const std::string& fileName,
            const FileFormatProperties& properties, const std::string& moduleKind, const DeviceType& deviceType);
  // The next free sub-directory number for `name` in the base directory's session folder.
  uint64_t getDirectoryCounter(const std::string& name) const;

  uint64_t directoryCounter() const { return directoryCounter_; }
  uint64_t sequenceCounter() const { return sequenceCounter_; }
  SaveFailures& failures() { return failures_; }
  const SaveFailures& failures() const { return failures_; }

 private:
  void write(const CoreNodeTree& tree, const std::string& folder, const std::string& name, uint64_t counter,
             const FileFormatProperties& properties, const std::string& moduleKind, const DeviceType& deviceType);

  uint64_t directoryCounter_ = 0;
  uint64_t sequenceCounter_ = 0;
  std::string baseDirectory_;
  std::string sessionDirectory_;
  uint64_t sequenceCount_ = 0;
  // the first HDF5 file number the current sequence may still write
  uint64_t sequenceFirstFile_ = 0;
  // the folders and names whose leftovers of ended saves have been looked for
  std::set<std::pair<std::string, std::string>> cleanedFolders_;
  SaveFailures failures_;
};

}  // namespace oxmira::detail
