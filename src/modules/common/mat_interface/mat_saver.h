#pragma once
// The MAT saver: each `save` writes one node tree as one MAT level 5 file,
// <base directory>/<name>_<ddd>/<name>_<nnnnn>.mat.
//
// Node paths fold into nested structures: /dev1234/demods/3/sample is found at dev1234.demods(4).sample, a
// number qualifying the name after it; dots in names become underscores; fields are in natural order (dev2
// before dev10). When the root is a 1 x 1 structure, each of its fields is one variable of the file.
//
// The whole element tree is built before the file is touched. The file is written under a temporary name in
// its folder and renamed into place only when every write and the close succeeded; a failure removes the
// temporary file, raises Exception (file error 0x8011) naming the path and the system's reason, and leaves
// the counters as they were.
// A node that cannot be placed (its path is a prefix of another node's, or two paths fold to one field) is
// named in a warning. One thread uses a saver at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "nodes/common/fwd.h"

namespace oxmira {

class SaveFileSet;

namespace mat {
class MATBase;
}

// The text at the start of every file header.
inline constexpr const char* MATDescription = "MATLAB 5.0 MAT-file, Created by vxHTTP";

class MATInterfaceWrapper {
 public:
  MATInterfaceWrapper(std::string baseDirectory, std::string fileNameBase, unsigned long directoryCounter,
                      unsigned long fileCounter);

  // Writes the tree as the next file of the current directory (created when missing); returns the number of
  // files written, 1. With a `set` the file waits there instead of going into place.
  uint64_t save(const CoreNodeTree& tree, SaveFileSet* set = nullptr);
  // Bytes of the files written into the current directory, as of the last save.
  uint64_t getBytesSaved() const { return bytesSaved_; }
  // A different counter starts a new directory: file counter and bytes in directory back to 0.
  void updateDirectoryCounter(unsigned long counter);
  void updateBaseDirectory(const std::string& directory) { baseDirectory_ = directory; }

  uint64_t directoryCounter() const { return directoryCounter_; }
  uint64_t fileCounter() const { return fileCounter_; }

  // The prepared element tree of one file (names stripped below the top level, byte counts set); Exception
  // (length error) for a variable too large for the format.
  static std::shared_ptr<mat::MATBase> buildRootElement(const CoreNodeTree& tree);

 private:
  std::string baseDirectory_;
  std::string fileNameBase_;
  uint64_t directoryCounter_;
  uint64_t fileCounter_;
  uint64_t bytesInDirectory_ = 0;
  uint64_t bytesSaved_ = 0;
};

}  // namespace oxmira
