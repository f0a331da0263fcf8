#include "modules/common/hdf5_interface/hdf5_interface.h"

#include <algorithm>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <map>
#include <utility>
#include <vector>

#include "logging/exception_logging.h"
#include "modules/common/hdf5_interface/hdf5_core_node_visitor.h"
#include "modules/common/hdf5_interface/h5_layer.h"
#include "modules/common/hdf5_interface/hdf5_file_creator.h"
#include "modules/common/save_failures.h"
#include "modules/common/save_interface_commons.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/vx_node.h"
#include "utils/filesystem/files.h"

namespace oxmira {
namespace hdf5_saver_detail {

namespace fs = boost::filesystem;

using ChunkIndices = HDF5CoreNodeVisitor::ChunkIndices;

// The created timestamps of every node's chunks (the single 0 for a node that is not chunked).
ChunkIndices collectTimestamps(const CoreNodeTree& tree) {
  ChunkIndices timestamps;
  for (const auto& [path, node] : tree) {
    if (!node) {
      continue;
    }
    HDF5CoreNodeVisitor visitor(path, nullptr);
    visitor.collectTimestamps = true;
    node->accept(visitor);
    timestamps.insert(visitor.nodeTimestamps.begin(), visitor.nodeTimestamps.end());
  }
  return timestamps;
}

// Numbers the chunks of the whole tree. A chunk is keyed by its created timestamp and by how many chunks
// before it in its own list have the same timestamp; the distinct keys with a timestamp other than 0, in
// ascending order, get the numbers 0, 1, ...; a chunk of timestamp 0 gets the count of those keys plus its
// own repetition. Two chunks of one node thus never share a number.
ChunkIndices numberChunks(const ChunkIndices& timestamps) {
  using Key = std::pair<uint64_t, uint64_t>;
  std::map<Key, uint64_t> numbers;
  for (const auto& [path, list] : timestamps) {
    std::map<uint64_t, uint64_t> seen;
    for (const uint64_t timestamp : list) {
      const uint64_t repetition = seen[timestamp]++;
      if (timestamp != 0) {
        numbers.emplace(Key{timestamp, repetition}, 0);
      }
    }
  }
  uint64_t next = 0;
  for (auto& [key, number] : numbers) {
    number = next++;
  }
  ChunkIndices indices;
  for (const auto& [path, list] : timestamps) {
    std::map<uint64_t, uint64_t> seen;
    std::vector<uint64_t>& numbered = indices[path];
    numbered.reserve(list.size());
    for (const uint64_t timestamp : list) {
      const uint64_t repetition = seen[timestamp]++;
      numbered.push_back(timestamp != 0 ? numbers.at(Key{timestamp, repetition}) : numbers.size() + repetition);
    }
  }
  return indices;
}

// One more than the largest chunk number, and at least the chunk count of every node that is not chunked
// (such a node writes its chunk e in pass e): no chunk is left out.
uint64_t passCount(const CoreNodeTree& tree, const ChunkIndices& indices) {
  uint64_t passes = 0;
  for (const auto& [path, list] : indices) {
    for (const uint64_t number : list) {
      passes = std::max(passes, number + 1);
    }
  }
  for (const auto& [path, node] : tree) {
    if (node && !node->isChunked()) {
      passes = std::max<uint64_t>(passes, node->size());
    }
  }
  return passes;
}

// Opens the creator's current file; one that a reader holds locked is left for the next new file of the
// folder, which becomes the saver's first file from then on.
void openPassFile(HDF5FileCreator& creator, uint64_t& firstFileCounter) {
  try {
    creator.openHDF5File();
    return;
  } catch (const h5::Hdf5FileLocked& locked) {
    do {
      ++creator.fileCounter;
    } while (creator.targetExists(creator.getAbsoluteFilePath()));
    firstFileCounter = creator.fileCounter;
    detail::SaveFailures::warn(std::string(locked.what()) + "; the save goes on in the next file, '" +
                               creator.getAbsoluteFilePath() + "'.");
  }
  creator.openHDF5File();
}

bool holdsAnyChunk(const CoreNodeTree& tree) {
  return std::any_of(tree.begin(), tree.end(), [](const auto& entry) { return entry.second && entry.second->size() > 0; });
}

}  // namespace hdf5_saver_detail

namespace hsd = hdf5_saver_detail;

HDF5Interface::HDF5Interface(std::string directory, std::string name, unsigned long directoryCounter,
                             std::string moduleName, DeviceType deviceType, unsigned long previousCount,
                             bool streaming, FileFormatProperties::FileStructure fileStructure)
    : directory(std::move(directory)),
      name(std::move(name)),
      directoryCounter(directoryCounter),
      streaming(streaming),
      fileStructure(fileStructure),
      moduleName(std::move(moduleName)),
      deviceType(std::move(deviceType)),
      groupOffset(streaming ? 0 : previousCount) {
  const unsigned long fileCounter =
      fileStructure == FileFormatProperties::FileStructure::FilePerChunk ? previousCount : 0;
  fileCreator = std::make_shared<HDF5FileCreator>(this->directory, this->name, directoryCounter, this->name,
                                                  fileCounter, streaming, this->moduleName, this->deviceType);
}

HDF5Interface::~HDF5Interface() = default;

uint64_t HDF5Interface::save(const CoreNodeTree& tree) {
  const bool filePerChunk = fileStructure == FileFormatProperties::FileStructure::FilePerChunk;
  HDF5FileCreator& creator = *fileCreator;
  creator.setDirectoryCounter(directoryCounter);
  creator.baseDirectory = directory;
  // A series of saves into one folder checks it once: while it is still there, it is not created and probed
  // for writing again on every save.
  const std::string folder = (boost::filesystem::path(directory) / makeSubDirectoryName(name, directoryCounter)).string();
  if (boost::system::error_code error; folder != preparedFolder_ || !boost::filesystem::is_directory(folder, error)) {
    preparedFolder_.clear();
    makeDirectories(folder);
    preparedFolder_ = folder;
  }
  creator.isNewAutosaveFile();

  const hsd::ChunkIndices indices = hsd::numberChunks(hsd::collectTimestamps(tree));
  if (!hsd::holdsAnyChunk(tree)) {
    return 0;
  }
  const uint64_t passes = hsd::passCount(tree, indices);
  try {
    for (uint64_t pass = 0; pass < passes; ++pass) {
      creator.setDirectoryCounter(directoryCounter);
      creator.baseDirectory = directory;
      creator.fileCounter = std::max<uint64_t>(creator.fileCounter, firstFileCounter);
      // Every pass of this structure starts a file of its own: numbers already taken are passed over.
      while (filePerChunk && creator.targetExists(creator.getAbsoluteFilePath())) {
        ++creator.fileCounter;
      }
      creator.numberChunkGroups = !filePerChunk && !growColumns;
      creator.growColumns = growColumns;
      while (creator.targetExists(creator.getAbsoluteFilePath()) &&
             creator.targetSize(creator.getAbsoluteFilePath()) > maxFileSize) {
        ++creator.fileCounter;
      }
      hsd::openPassFile(creator, firstFileCounter);
      for (const auto& [path, node] : tree) {
        if (!node) {
          continue;
        }
        HDF5CoreNodeVisitor visitor(path, fileCreator);
        visitor.chunkIndices = &indices;
        visitor.chunkNumber = pass;
        visitor.groupNumber = pass + groupOffset;
        node->accept(visitor);
      }
      creator.closeFile();
      if (streaming && filePerChunk) {
        ++creator.fileCounter;
      }
    }
    creator.commitFiles();
  } catch (...) {
    creator.discardFiles();
    // An append that failed leaves its file as it was before the save, and the series goes on after it.
    if (creator.targetExists(creator.getAbsoluteFilePath())) {
      firstFileCounter = std::max<uint64_t>(firstFileCounter, creator.fileCounter + 1);
    }
    throw;
  }
  return passes;
}

uint64_t HDF5Interface::getBytesSaved() const {
  namespace fs = boost::filesystem;
  try {
    uint64_t bytes = 0;
    const fs::path folder = fs::path(directory) / makeSubDirectoryName(name, directoryCounter);
    for (fs::recursive_directory_iterator entry(folder), end; entry != end; ++entry) {
      if (fs::is_regular_file(entry->symlink_status())) {
        bytes += fs::file_size(entry->path());
      }
    }
    return bytes;
  } catch (...) {
    logging::tryLog(logging::Severity::warning, "Getting streaming folder size failed.");
    return 0;
  }
}

}  // namespace oxmira
