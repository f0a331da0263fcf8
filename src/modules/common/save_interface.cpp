#include "modules/common/save_interface.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/hdf5_interface/hdf5_interface.h"
#include "modules/common/save_interface_commons.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/core_node_tree.h"
#include "utils/file_names.h"
#include "utils/filesystem/files.h"
#include "utils/xml_text.h"

namespace oxmira::detail {

namespace {

bool isSequence(SaveMode mode) {
  return mode == SaveMode::Start || mode == SaveMode::Continue;
}

// The user's save name as one safe file-name component.
std::string safeBaseName(std::string name) {
  xmlUnescape(name);
  sanitizeFilename(name);
  xmlEscapeCritical(name);
  return name;
}

}  // namespace

SaveInterface::SaveInterface(std::string sessionDirectory) : sessionDirectory_(std::move(sessionDirectory)) {}

uint64_t SaveInterface::getDirectoryCounter(const std::string& name) const {
  // The name is searched as plain text (no pattern is built from it); entries without trailing digits are
  // skipped.
  return nextDirectoryCounter(boost::filesystem::path(baseDirectory_) / sessionDirectory_, name);
}

void SaveInterface::save(const CoreNodeTree& tree, const std::string& directory, const std::string& fileName,
                         const FileFormatProperties& properties, const std::string& moduleKind,
                         const DeviceType& deviceType) {
  if (directory != baseDirectory_) {
    makeDirectories(directory);
    baseDirectory_ = directory;
  }
  if (tree.empty()) {
    return;
  }
  try {
    const std::string folder = (boost::filesystem::path(baseDirectory_) / sessionDirectory_).string();
    std::string name = safeBaseName(fileName);
    uint64_t counter;
    if (isSequence(properties.saveMode)) {
      if (!properties.simplifiedFileStructure) {
        name += "_autosave";
      }
      if (properties.saveMode == SaveMode::Start) {
        sequenceCounter_ = getDirectoryCounter(name);
        sequenceCount_ = 0;
      }
      counter = sequenceCounter_;
    } else {
      directoryCounter_ = getDirectoryCounter(name);
      sequenceCount_ = 0;
      counter = directoryCounter_;
    }
    write(tree, folder, name, counter, properties, moduleKind, deviceType);
  } catch (const Exception& e) {
    logging::detail::LogRecord(logging::Severity::error) << "Error: " << boost::diagnostic_information(e);
  }
}

void SaveInterface::write(const CoreNodeTree& tree, const std::string& folder, const std::string& name,
                          uint64_t counter, const FileFormatProperties& properties, const std::string& moduleKind,
                          const DeviceType& deviceType) {
  switch (properties.format) {
    case FileFormat::HDF5: {
      HDF5Interface writer(folder, name, counter, moduleKind, deviceType, sequenceCount_,
                           isSequence(properties.saveMode), properties.fileStructure);
      sequenceCount_ += writer.save(tree);
      return;
    }
    case FileFormat::MATLAB:
    case FileFormat::CSV:
    case FileFormat::ZView:
    case FileFormat::SXM:
      throwError(VX_ERROR_GENERAL, "The file format {} is not available in this build.",
                 static_cast<uint32_t>(properties.format));
    default:
      throwError(VX_ERROR_GENERAL, "Invalid file format: {}.", static_cast<int32_t>(properties.format));
  }
}

}  // namespace oxmira::detail
