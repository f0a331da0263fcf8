#include "modules/common/hdf5_interface/hdf5_file_creator.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "logging/exception_logging.h"
#include "modules/common/hdf5_interface/h5_layer.h"
#include "modules/common/hdf5_interface/hdf5_compounds.h"
#include "modules/common/hdf5_interface/hdf5_constants.h"
#include "nodes/common/chunk_header.h"

namespace oxmira {
namespace hdf5_creator_detail {

namespace fs = boost::filesystem;

constexpr uint64_t kMinChunkValues = 100;
constexpr uint64_t kMaxChunkValues = 100000;

// The local time now in the asctime layout ("Wed Jun 30 21:49:08 1993"), without the newline.
std::string creationDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[64] = {};
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr) {
    return {};
  }
  std::string date(text);
  std::erase(date, '\n');
  return date;
}

// The values as the library reads them from memory: the elements themselves, or for strings an array of
// pointers to their texts.
template <typename T>
class MemoryValues {
 public:
  MemoryValues(const std::vector<T>& values, size_t count) : values_(values) {
    if constexpr (std::is_same_v<T, std::string>) {
      texts_.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        texts_.push_back(values[i].c_str());
      }
    }
  }
  const void* data() const {
    if constexpr (std::is_same_v<T, std::string>) {
      return texts_.data();
    } else {
      return values_.data();
    }
  }

 private:
  const std::vector<T>& values_;
  std::vector<const char*> texts_;
};

[[noreturn]] void throwWriteError(const std::string& path, const std::string& reason, const h5::File& file) {
  throwWithLocation(
      h5::Hdf5Exception("Unable to write the dataset \"" + path + "\": " + reason + " (file '" + file.fileName() + "')"));
}

}  // namespace hdf5_creator_detail

namespace hcd = hdf5_creator_detail;

HDF5FileCreator::HDF5FileCreator(std::string directory, std::string name, unsigned long directoryCounter,
                                 std::string fileName, unsigned long fileCounter, bool streaming,
                                 std::string moduleName, const DeviceType& deviceType)
    : SaveFileBase("", directory, name, "h5"), fileName(std::move(fileName)) {
  truncateOnOpen = !streaming;
  this->directoryCounter = directoryCounter;
  subDirectoryName = assembleSubDirectoryName();
  this->fileCounter = fileCounter;
  fileAttributes = {{HDF5Constants::moduleKeyword, std::move(moduleName)},
                    {HDF5Constants::deviceTypeKeyword, toString(deviceType)},
                    {HDF5Constants::authorKeyword, HDF5Constants::authorValue},
                    {HDF5Constants::dateKeyword, hcd::creationDate()},
                    {HDF5Constants::KestroReleaseKeyword, HDF5Constants::KestroReleaseValue},
                    {HDF5Constants::KestroVersionKeyword, HDF5Constants::KestroVersionValue},
                    {HDF5Constants::KestroHDF5VersionKeyword, HDF5Constants::KestroHDF5VersionValue}};
}

HDF5FileCreator::~HDF5FileCreator() {
  discardFiles();
}

std::string HDF5FileCreator::getAbsoluteFilePath() const {
  return baseDirectory + "/" + makeSubDirectoryName(name, directoryCounter) + "/" +
         makeFileName(fileName, fileCounter, extension);
}

bool HDF5FileCreator::targetExists(const std::string& path) const {
  boost::system::error_code error;
  return pendingFiles_.contains(path) || hcd::fs::exists(path, error);
}

uint64_t HDF5FileCreator::targetSize(const std::string& path) const {
  const auto pending = pendingFiles_.find(path);
  boost::system::error_code error;
  const uintmax_t size = hcd::fs::file_size(pending != pendingFiles_.end() ? pending->second : path, error);
  return error ? 0 : static_cast<uint64_t>(size);
}

void HDF5FileCreator::isNewAutosaveFile() {
  newAutosaveFile = !targetExists(getAbsoluteFilePath());
}

void HDF5FileCreator::openHDF5File() {
  const std::string path = getAbsoluteFilePath();
  std::unique_ptr<h5::File> opened;
  if (const auto pending = pendingFiles_.find(path); pending != pendingFiles_.end()) {
    opened = std::make_unique<h5::File>(h5::File::open(pending->second, h5::File::Mode::ReadWrite, path));
  } else if (boost::system::error_code error; hcd::fs::exists(path, error)) {
    opened = std::make_unique<h5::File>(h5::File::open(path, h5::File::Mode::ReadWrite, path));
  } else {
    // Registered before the library writes to it, so a failure removes it as well.
    const std::string temporary = createTemporaryFile(path);
    pendingFiles_.emplace(path, temporary);
    opened = std::make_unique<h5::File>(h5::File::create(temporary, path));
  }
  file = std::move(opened);
}

void HDF5FileCreator::commitFiles() {
  file.reset();
  while (!pendingFiles_.empty()) {
    const auto [path, temporary] = *pendingFiles_.begin();
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
      const std::string reason = std::system_category().message(errno);
      discardFiles();
      throwError(VX_ERROR_FILE, "Could not write file '{}'. {}", path, reason);
    }
    pendingFiles_.erase(pendingFiles_.begin());
  }
}

void HDF5FileCreator::discardFiles() noexcept {
  file.reset();
  for (const auto& [path, temporary] : pendingFiles_) {
    if (std::remove(temporary.c_str()) != 0 && errno != ENOENT) {
      logging::tryLog(logging::Severity::warning, "Could not remove the unfinished file '" + temporary + "'.");
    }
  }
  pendingFiles_.clear();
}

h5::File& HDF5FileCreator::openFile() const {
  if (!file) {
    throwError(VX_ERROR_FILE, "No HDF5 file is open for '{}'.", getAbsoluteFilePath());
  }
  return *file;
}

void HDF5FileCreator::writeFileAttributes() {
  const h5::File& root = openFile();
  const h5::DataType text = h5::DataType::variableString(true);
  for (const auto& [attribute, value] : fileAttributes) {
    if (!root.hasAttribute(attribute)) {
      root.createAttribute(attribute, text).write(value);
    }
  }
}

void HDF5FileCreator::writeNodeAttributes(const std::string& groupPath, const std::string& nodeType,
                                          double timeBase) {
  const h5::Group group = openFile().openGroup(groupPath);
  if (nodeType.empty() || group.hasAttribute(HDF5Constants::nodeTypeKeyword)) {
    return;
  }
  group.createAttribute(HDF5Constants::nodeTypeKeyword, h5::DataType::variableString(true)).write(nodeType);
  group.createAttribute(HDF5Constants::timeBaseKeyword, h5::DataType::of<double>()).write(timeBase);
}

void HDF5FileCreator::writeChunkHeader(const std::shared_ptr<ChunkHeader>& header,
                                       const ContinuousTime& timeRecord, const std::string& groupPath) {
  const h5::File& target = openFile();
  const std::string path = groupPath + "/" + HDF5Constants::chunkHeaderDataSet;
  if (target.exists(path)) {
    return;
  }
  const ChunkHeader none;
  const hdf5_detail::ChunkHeaderRecord record =
      hdf5_detail::makeChunkHeaderRecord(header ? *header : none, timeRecord);
  const h5::DataSet dataSet =
      target.createDataSet(path, hdf5_detail::createChunkHeaderCompund(), h5::DataSpace::simple({1}));
  dataSet.write(&record, 1, hdf5_detail::createChunkHeaderCompund());
}

void HDF5FileCreator::writeSweeperHeader(const hdf5_detail::SweeperHeaderRecord& record,
                                         const std::string& groupPath) {
  const h5::File& target = openFile();
  const std::string path = groupPath + "/" + HDF5Constants::sweeperHeaderDataSet;
  if (target.exists(path)) {
    return;
  }
  const h5::DataSet dataSet =
      target.createDataSet(path, hdf5_detail::createSweeperHeaderCompund(), h5::DataSpace::simple({1}));
  dataSet.write(&record, 1, hdf5_detail::createSweeperHeaderCompund());
}

bool HDF5FileCreator::hasObject(const std::string& path) const {
  return openFile().exists(path);
}

// ---------------------------------------------------------------------------------------------
// Dataset writers

template <typename T>
void HDF5FileCreator::writeDataToFile(const std::string& groupPath, const ColumnMap<T>& columns, uint64_t rowCount) {
  const h5::File& target = openFile();
  if (!target.exists(groupPath)) {
    target.createGroup(groupPath);
  }
  // Held open while its columns are written.
  const h5::Group group = target.openGroup(groupPath);
  for (const auto& [column, values] : columns) {
    const std::string path = groupPath + "/" + column;
    if (!streamingMode) {
      writeNoneStreamingData(path, values, rowCount);
    } else if (target.exists(path)) {
      appendDataToExistingDataSet(path, values);
    } else {
      wirteDataToNewDataSet(path, values);
    }
  }
}

template <typename T>
void HDF5FileCreator::wirteDataToNewDataSet(const std::string& datasetPath, const std::vector<T>& values) {
  const uint64_t n = values.size();
  const uint64_t chunk = std::clamp(n, hcd::kMinChunkValues, hcd::kMaxChunkValues);
  const h5::DataType type = h5::DataType::of<T>();
  const h5::DataSet dataSet =
      openFile().createDataSet(datasetPath, type, h5::DataSpace::simple({n}, {h5::kUnlimited}), {chunk});
  dataSet.write(hcd::MemoryValues<T>(values, n).data(), n, type);
}

template <typename T>
void HDF5FileCreator::appendDataToExistingDataSet(const std::string& datasetPath, const std::vector<T>& values) {
  const h5::File& target = openFile();
  const h5::DataSet dataSet = target.openDataSet(datasetPath);
  const h5::Dims dims = dataSet.space().dims();
  if (dims.size() != 1) {
    hcd::throwWriteError(datasetPath, "only a one-dimensional dataset can grow", target);
  }
  const uint64_t n = values.size();
  if (n == 0) {
    return;
  }
  const uint64_t length = dims.front();
  dataSet.resize({length + n});
  h5::DataSpace fileSpace = dataSet.space();
  fileSpace.selectHyperslab({length}, {n});
  const h5::DataType type = h5::DataType::of<T>();
  dataSet.write(hcd::MemoryValues<T>(values, n).data(), type, h5::DataSpace::simple({n}), fileSpace);
}

template <typename T>
void HDF5FileCreator::writeNoneStreamingData(const std::string& datasetPath, const std::vector<T>& values,
                                             uint64_t rowCount) {
  const h5::File& target = openFile();
  const h5::DataType type = h5::DataType::of<T>();
  const uint64_t n = values.size();
  if (rowCount >= 2 && n > rowSplitThreshold) {
    if (n % rowCount == 0) {
      const h5::DataSet dataSet =
          target.createDataSet(datasetPath, type, h5::DataSpace::simple({rowCount, n / rowCount}));
      dataSet.write(hcd::MemoryValues<T>(values, n).data(), n, type);
      return;
    }
    // Rows of unequal length would lose the values past the last full row.
    logging::tryLog(logging::Severity::warning,
                    fmt::format("The {} values of {} do not fill {} rows; they are saved in one row.", n,
                                datasetPath, rowCount));
  }
  switch (target.objectType(datasetPath)) {
    case h5::Group::ObjectType::None: {
      const h5::DataSet dataSet = target.createDataSet(datasetPath, type, h5::DataSpace::simple({n}));
      dataSet.write(hcd::MemoryValues<T>(values, n).data(), n, type);
      break;
    }
    case h5::Group::ObjectType::DataSet: {
      const h5::DataSet dataSet = target.openDataSet(datasetPath);
      const h5::Dims dims = dataSet.space().dims();
      if (dims != h5::Dims{n}) {
        hcd::throwWriteError(datasetPath,
                             fmt::format("inconsistent dimensions, {} values cannot replace {}", n,
                                         fmt::join(dims, " x ")),
                             target);
      }
      dataSet.write(hcd::MemoryValues<T>(values, n).data(), n, type);
      break;
    }
    default:
      hcd::throwWriteError(datasetPath, "another kind of object is there", target);
  }
  target.flush();
}

#define OXMIRA_HDF5_INSTANTIATE_WRITERS(T)                                                                   \
  template void HDF5FileCreator::writeDataToFile<T>(const std::string&, const ColumnMap<T>&, uint64_t);       \
  template void HDF5FileCreator::wirteDataToNewDataSet<T>(const std::string&, const std::vector<T>&);         \
  template void HDF5FileCreator::appendDataToExistingDataSet<T>(const std::string&, const std::vector<T>&);   \
  template void HDF5FileCreator::writeNoneStreamingData<T>(const std::string&, const std::vector<T>&, uint64_t);
OXMIRA_HDF5_INSTANTIATE_WRITERS(float)
OXMIRA_HDF5_INSTANTIATE_WRITERS(double)
OXMIRA_HDF5_INSTANTIATE_WRITERS(uint8_t)
OXMIRA_HDF5_INSTANTIATE_WRITERS(int16_t)
OXMIRA_HDF5_INSTANTIATE_WRITERS(uint16_t)
OXMIRA_HDF5_INSTANTIATE_WRITERS(int32_t)
OXMIRA_HDF5_INSTANTIATE_WRITERS(uint32_t)
OXMIRA_HDF5_INSTANTIATE_WRITERS(uint64_t)
OXMIRA_HDF5_INSTANTIATE_WRITERS(int64_t)
OXMIRA_HDF5_INSTANTIATE_WRITERS(std::string)
OXMIRA_HDF5_INSTANTIATE_WRITERS(std::complex<float>)
OXMIRA_HDF5_INSTANTIATE_WRITERS(std::complex<double>)
#undef OXMIRA_HDF5_INSTANTIATE_WRITERS

}  // namespace oxmira
