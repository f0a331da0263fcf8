#include "modules/common/save_interface.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "modules/common/csv_interface.h"
#include "modules/common/hdf5_interface/hdf5_interface.h"
#include "modules/common/mat_interface/mat_saver.h"
#include "modules/common/sxm_interface.h"
#include "modules/common/zview_interface.h"
#include "modules/common/save_interface_commons.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/vx_node.h"
#include "utils/file_names.h"
#include "utils/filesystem/files.h"
#include "utils/xml_text.h"

namespace oxmira::detail {

namespace {

bool isSequence(SaveMode mode) {
  return mode == SaveMode::Start || mode == SaveMode::Continue;
}

// Tree k holds chunk k of every node of `tree` (the chunks move): one MAT file per tree, in order of k.
std::vector<CoreNodeTree> chunkTrees(const CoreNodeTree& tree) {
  std::vector<CoreNodeTree> trees;
  for (const auto& [path, node] : tree) {
    for (size_t k = 0; node && !node->empty(); ++k) {
      if (trees.size() <= k) {
        trees.emplace_back();
      }
      auto piece = node->copyEmpty();
      trees[k].insert(path, piece);
      piece->growBy(1);
      piece->setLastChunkHeader(node->lastChunkHeader());
      const size_t before = node->size();
      node->moveFirstChunkData(piece);
      if (node->size() >= before) {
        break;  // a node that keeps its chunks would never empty
      }
    }
  }
  return trees;
}

// A writer that holds some kinds of data only and wrote nothing of a tree with nodes: the save is told, not
// dropped in silence.
void requireWritten(uint64_t bytes, const char* keyword, const char* holds) {
  if (bytes == 0) {
    throwError(VX_ERROR_GENERAL, "The {} format holds none of the saved data; it holds {}.", keyword, holds);
  }
}

}  // namespace

SaveInterface::SaveInterface(std::string sessionDirectory, std::string module)
    : sessionDirectory_(std::move(sessionDirectory)), failures_(std::move(module)) {}

uint64_t SaveInterface::getDirectoryCounter(const std::string& name) const {
  // The name is searched as plain text (no pattern is built from it); entries without trailing digits are
  // skipped.
  return nextDirectoryCounter(boost::filesystem::path(baseDirectory_) / sessionDirectory_, name);
}

void SaveInterface::save(const CoreNodeTree& tree, const std::string& directory, const std::string& fileName,
                         const FileFormatProperties& properties, const std::string& moduleKind,
                         const DeviceType& deviceType) {
  takeSaveRoomFromEnvironment();
  if (directory != baseDirectory_) {
    makeDirectories(directory);
    baseDirectory_ = directory;
  }
  if (tree.empty()) {
    return;
  }
  const std::string folder = (boost::filesystem::path(baseDirectory_) / sessionDirectory_).string();
  std::string target = folder;
  bool createdFolder = false;
  const bool sequence = isSequence(properties.saveMode);
  // The mark of the folder this save takes, held until its files are in place there: until then the folder is
  // one that a live saver is filling, and once this process has ended, a leftover.
  TemporaryFile mark;
  try {
    std::string name = saveNameOnDisk(fileName);
    if (sequence && !properties.simplifiedFileStructure) {
      name += "_autosave";
    }
    if (cleanedFolders_.emplace(folder, name).second) {
      removeLeftoversOfEndedSaves(folder, name);
    }
    uint64_t counter;
    if (properties.saveMode == SaveMode::Continue) {
      counter = sequenceCounter_;
      target = (boost::filesystem::path(folder) / makeSubDirectoryName(name, counter)).string();
      struct stat status {};
      createdFolder = ::stat(target.c_str(), &status) != 0 && errno == ENOENT;
    } else {
      counter = claimSubDirectory(folder, name, getDirectoryCounter(name), &mark);
      createdFolder = true;
      target = (boost::filesystem::path(folder) / makeSubDirectoryName(name, counter)).string();
      sequenceCount_ = 0;
      if (sequence) {
        sequenceCounter_ = counter;
        sequenceFirstFile_ = 0;
      } else {
        directoryCounter_ = counter;
      }
    }
    write(tree, folder, name, counter, properties, moduleKind, deviceType);
    mark.remove();
    failures_.succeeded();
  } catch (const Exception& e) {
    logging::detail::LogRecord(logging::Severity::debug) << "Error: " << boost::diagnostic_information(e);
    // A failed save leaves no folder of its own behind either (rmdir removes only an empty one).
    mark.remove();
    if (createdFolder) {
      ::rmdir(target.c_str());
    }
    failures_.report(target, std::current_exception(),
                     sequence ? SaveFailures::Repeats::countRuns : SaveFailures::Repeats::tellEach);
  }
}

void SaveInterface::write(const CoreNodeTree& tree, const std::string& folder, const std::string& name,
                          uint64_t counter, const FileFormatProperties& properties, const std::string& moduleKind,
                          const DeviceType& deviceType) {
  switch (properties.format) {
    case FileFormat::HDF5: {
      const bool sequence = isSequence(properties.saveMode);
      HDF5Interface writer(folder, name, counter, moduleKind, deviceType, sequenceCount_, sequence,
                           properties.fileStructure);
      writer.firstFileCounter = sequence ? sequenceFirstFile_ : 0;
      // Kept also when the save fails: an append that failed moves the sequence on to the next file.
      const LoggedScopeExit keep([&] {
        if (sequence) {
          sequenceFirstFile_ = writer.firstFileCounter;
        }
      });
      sequenceCount_ += writer.save(tree);
      return;
    }
    case FileFormat::MATLAB:
      if (!isSequence(properties.saveMode)) {
        MATInterfaceWrapper writer(folder, name, counter, sequenceCount_);
        sequenceCount_ += writer.save(tree);
        return;
      }
      {
        // The files of all chunks go into place together, or none does.
        SaveFileSet set;
        uint64_t count = sequenceCount_;
        for (const CoreNodeTree& piece : chunkTrees(tree)) {
          MATInterfaceWrapper writer(folder, name, counter, count);
          count += writer.save(piece, &set);
        }
        set.commit();
        sequenceCount_ = count;
      }
      return;
    case FileFormat::CSV: {
      CsvInterface writer(folder, name, counter, sequenceCount_, properties.saveMode != SaveMode::Continue,
                          properties.csvSeparator, false);
      sequenceCount_ += writer.save(tree, properties.csvLocale);
      return;
    }
    case FileFormat::ZView: {
      ZViewInterface writer(folder, name, counter, !isSequence(properties.saveMode));
      sequenceCount_ += writer.save(tree);
      requireWritten(writer.getBytesSaved(), "zview", "impedance samples and sweeper waves");
      return;
    }
    case FileFormat::SXM: {
      SxmInterface writer(folder, name, counter, sequenceCount_);
      sequenceCount_ += writer.save(tree);
      requireWritten(writer.getBytesSaved(), "sxm",
                     "grids of demodulator samples, doubles, scope waves and impedance samples");
      return;
    }
    default:
      throwError(VX_ERROR_GENERAL, "Invalid file format: {}.", static_cast<int32_t>(properties.format));
  }
}

}  // namespace oxmira::detail
