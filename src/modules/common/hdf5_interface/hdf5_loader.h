#pragma once
// Reading saved HDF5 files back into a node tree.
//
// `loadHDF5file` refuses a file of another format version, device family or module before it touches the
// tree, then walks the chunk groups in name order and turns every node group (a group with a "nodetype"
// attribute) into one chunk of the node of its path; the device id of the stored paths is replaced by the
// caller's. Scope waves, sweeper waves and doubles can be loaded; any other node type, and anything that is
// not a group on the way to a node group, refuses the file.
//
// Files are outside input: every refusal and every failure is the system's `Exception` (or a subclass)
// naming the file, never a crash; soft and external links are not followed, and no read claims more values
// than the file can hold. Nodes loaded before a failure stay in the tree.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "device/types/fwd.h"
#include "modules/common/hdf5_interface/h5_layer.h"
#include "nodes/common/fwd.h"

namespace oxmira {

namespace hdf5_detail {
struct ChunkHeaderRecord;
}  // namespace hdf5_detail

// Loads the file into `tree`; answers the loaded node paths (with `deviceId`), each once, in the order
// first met. Created and changed timestamps of the loaded chunk headers are `timestampBase` plus a
// process-wide count of chunk groups loaded so far.
std::vector<std::string> loadHDF5file(CoreNodeTree& tree, const std::string& filePath,
                                      unsigned long long timestampBase, const std::string& moduleName,
                                      const std::string& deviceId, const DeviceType& deviceType);

// The walk of one open file; used by loadHDF5file only.
class HDF5Loader {
 public:
  HDF5Loader(h5::File file, std::string filePath, uint64_t timestampBase, CoreNodeTree& tree,
             std::string deviceId, uint64_t fileBytes);

  // Walks every chunk group below the root.
  void walkChunkGroups();
  // Walks the groups below `group` (at `groupPath`) down to the node groups.
  void walkHDF5file(const std::string& groupPath, const h5::Group& group, size_t depth);

  // Counts the chunk groups walked by every loader of the process; never reset.
  static std::atomic<uint32_t> counter_i;

  const std::vector<std::string>& loadedPaths() const { return loadedPaths_; }

 private:
  void loadDataIntoLookup(const h5::Group& nodeGroup);
  void copyNodeToLookup(const std::shared_ptr<VxNode>& node, const std::string& nodePath);
  std::shared_ptr<VxNode> nodeFactory(const std::string& nodeType);
  template <typename T>
  std::shared_ptr<VxNode> initializeNode();
  template <typename T>
  T load(const std::string& columnName);
  template <typename T>
  std::array<T, 4> loadScopeArray(const std::string& columnName);
  // The whole dataset (one or two dimensions, row after row).
  template <typename T>
  std::vector<T> loadColumn(const std::string& columnName);
  template <typename V>
  void readIntoDataMaps(CoreSweeperWave& wave, uint8_t resultType);
  ChunkHeader loadChunkHeader(const hdf5_detail::ChunkHeaderRecord& record) const;
  void loadContinuousTime(const hdf5_detail::ChunkHeaderRecord& record, ContinuousTime& timeRecord) const;
  // Reads the one-element compound dataset `dataSetName` of the current node group into `record`; answers
  // the dataset (for giving back what a variable-length member allocated).
  template <typename Record>
  h5::DataSet loadRecord(const std::string& dataSetName, const h5::DataType& type, Record& record);
  // The group the link leads to; refuses anything but a hard link to a group not met before.
  h5::Group openChildGroup(const h5::Group& parent, const h5::Link& link);
  // Takes `bytes` from what the file can hold; refuses a read beyond it.
  void charge(uint64_t count, uint64_t elementBytes, const std::string& path);
  [[noreturn]] void refuse(const std::string& text) const;

  h5::File file_;
  std::string filePath_;
  // full path of the node group being loaded (for example /001/dev1234/demods/0/sample)
  std::string currentPath_;
  uint64_t timestampBase_;
  // this loader's value of counter_i for the chunk group being walked
  uint32_t chunkCounter_ = 0;
  std::vector<std::string> loadedPaths_;
  std::unordered_set<std::string> seenPaths_;
  CoreNodeTree& tree_;
  std::string deviceId_;
  // bytes the file's data can still account for
  uint64_t budget_;
  // addresses of the groups walked
  std::unordered_set<uint64_t> visitedGroups_;
};

// A libFuzzer-style entry: loads the bytes as a file (module "fuzz", device family NX4); refusals are
// expected, anything else escapes. Always answers 0.
int fuzzHdf5Loader(const uint8_t* data, size_t size);

}  // namespace oxmira
