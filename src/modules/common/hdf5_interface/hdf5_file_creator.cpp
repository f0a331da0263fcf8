/*
 * Opens the HDF5 file of a save, writes columns, headers and attributes into it, and finally moves
 * new files to their places. openHDF5File comes first and continues an existing file or starts a
 * temporary one; the writers act on that single open file and throw when there is none. New files
 * gather in pendingFiles_ until commitFiles places them together or discardFiles removes them.
 * With streamingMode set, columns go to datasets that grow (prepareNew, prepareAppend), otherwise
 * to datasets of fixed size (prepareWhole). The caller sets streamingMode and rowSplitThreshold
 * before it writes.
 */
#include "modules/common/hdf5_interface/hdf5_file_creator.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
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
#include "utils/filesystem/file_errors.h"

namespace oxmira {
namespace hdf5_creator_detail {

namespace fs = boost::filesystem;

// Limits for the chunk length of a growing dataset, counted in values. HDF5 fixes the chunk size
// when the dataset is created, so a tiny first write would otherwise burden all later appends with
// tiny chunks.
constexpr uint64_t kMinChunkValues = 100;
// For 8-byte values this is 800000 bytes per chunk. kBlockValues depends on it.
constexpr uint64_t kMaxChunkValues = 100000;

// The local time now in the asctime layout ("Wed Jun 30 21:49:08 1993"), without the newline.
std::string creationDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[64] = {};
  // The _r variants write to the local buffers instead of static ones shared between threads. A
  // failure gives an empty date rather than an exception, so it does not stop the save.
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr) {
    return {};
  }
  std::string date(text);
  std::erase(date, '\n');
  return date;
}

// Opens the existing file at `path` for writing. A reader that holds it open (h5py locks what it reads) is
// waited for, in growing pauses, for at most `wait`.
h5::File openWaitingForReaders(const std::string& path, std::chrono::milliseconds wait) {
  // The steady clock keeps the wait independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The pauses run 5, 10, 20, 40, 80 and then 100 ms each.
  for (auto pause = std::chrono::milliseconds(5);; pause = std::min(2 * pause, std::chrono::milliseconds(100))) {
    try {
      return h5::File::open(path, h5::File::Mode::ReadWrite, path);
    } catch (const h5::Hdf5FileLocked&) {
      // The deadline is checked only after a failed attempt, so the file is tried at least once
      // even with a wait of zero. Errors other than the lock are not caught and end the loop at
      // once.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        throw;
      }
      // The last pause is shortened to the time that is left, which allows one more attempt at
      // about the deadline.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    }
  }
}

// The noreturn attribute matters to prepareWhole, whose switch ends in a call of this function
// without a return value.
[[noreturn]] void throwWriteError(const std::string& path, const std::string& reason, const h5::File& file) {
  throwWithLocation(
      h5::Hdf5Exception("Unable to write the dataset \"" + path + "\": " + reason + " (file '" + file.fileName() + "')"));
}

}  // namespace hdf5_creator_detail

namespace hcd = hdf5_creator_detail;

namespace hdf5_creator_detail {

// Values per block of a field column: the largest chunk of a streamed dataset, so that blocks fill whole
// chunks of a new dataset.
constexpr size_t kBlockValues = kMaxChunkValues;
// Elements read at a time for all columns of a block.
constexpr size_t kPieceValues = 4096;

// A vector of values as the library reads them; strings as an array of pointers to their texts.
template <typename T>
class VectorValues {
 public:
  // HDF5 takes variable-length strings as an array of char pointers, so that array is built here.
  // It points into `values`, which must outlive this object and stay unchanged; for other types
  // the vector's own memory is used directly.
  explicit VectorValues(const std::vector<T>& values) : values_(values) {
    if constexpr (std::is_same_v<T, std::string>) {
      texts_.reserve(values.size());
      for (const std::string& value : values) {
        texts_.push_back(value.c_str());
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

// Float64 leaves the switch for the final return. Each path thus returns a value, and without a
// default label the compiler can still warn about an enumerator that is not handled.
h5::DataType typeOf(FieldColumn::Type type) {
  switch (type) {
    case FieldColumn::Type::UInt32:
      return h5::DataType::of<uint32_t>();
    case FieldColumn::Type::UInt64:
      return h5::DataType::of<uint64_t>();
    case FieldColumn::Type::Int64:
      return h5::DataType::of<int64_t>();
    case FieldColumn::Type::Float64:
      break;
  }
  return h5::DataType::of<double>();
}

// Copies one field out of an array of structs into a dense array, converting from the field type F
// to the column type C. The stride is in bytes: with stride 48 and `first` 10, reading starts 480
// bytes after column.first. `out` must be aligned for C.
template <typename C, typename F>
void gatherAs(const FieldColumn& column, size_t first, size_t count, unsigned char* out) {
  const auto* source = static_cast<const unsigned char*>(column.first) + first * column.stride;
  auto* target = reinterpret_cast<C*>(out);
  for (size_t i = 0; i < count; ++i, source += column.stride) {
    F value;
    // memcpy reads the field without assuming that its address is aligned for F.
    std::memcpy(&value, source, sizeof value);
    // A plain cast without a range check, so the column type has to be able to hold the field's
    // values.
    target[i] = static_cast<C>(value);
  }
}

// Together with gather, this turns two run-time types into one of 4 x 4 loops, so that no type is
// tested per value.
template <typename C>
void gatherAs(const FieldColumn& column, size_t first, size_t count, unsigned char* out) {
  switch (column.fieldType) {
    case FieldColumn::Type::UInt32:
      return gatherAs<C, uint32_t>(column, first, count, out);
    case FieldColumn::Type::UInt64:
      return gatherAs<C, uint64_t>(column, first, count, out);
    case FieldColumn::Type::Int64:
      return gatherAs<C, int64_t>(column, first, count, out);
    case FieldColumn::Type::Float64:
      return gatherAs<C, double>(column, first, count, out);
  }
}

// Copies values `first` to `first + count - 1` of the column into `out`, in the column's type.
void gather(const FieldColumn& column, size_t first, size_t count, unsigned char* out) {
  switch (column.columnType) {
    case FieldColumn::Type::UInt32:
      return gatherAs<uint32_t>(column, first, count, out);
    case FieldColumn::Type::UInt64:
      return gatherAs<uint64_t>(column, first, count, out);
    case FieldColumn::Type::Int64:
      return gatherAs<int64_t>(column, first, count, out);
    case FieldColumn::Type::Float64:
      return gatherAs<double>(column, first, count, out);
  }
}

// Writes `count` values at `values` to the dataset's elements from `first` on.
void writeRange(const h5::DataSet& dataSet, uint64_t first, const void* values, uint64_t count,
                const h5::DataType& type) {
  // The dataset was created or opened by the caller and stays in the file, just without new
  // values.
  if (count == 0) {
    return;
  }
  h5::DataSpace fileSpace = dataSet.space();
  // The memory side is always one dense run. The flat range on the file side counts elements
  // across the dimensions, so the same call also fills the rows of a two-dimensional dataset.
  fileSpace.selectFlatRange(first, count);
  dataSet.write(values, type, h5::DataSpace::simple({count}), fileSpace);
}

}  // namespace hdf5_creator_detail

HDF5FileCreator::HDF5FileCreator(std::string directory, std::string name, unsigned long directoryCounter,
                                 std::string fileName, unsigned long fileCounter, bool streaming,
                                 std::string moduleName, const DeviceType& deviceType)
    : SaveFileBase("", directory, name, "h5"), fileName(std::move(fileName)) {
  truncateOnOpen = !streaming;
  // The parameters hide the members of the same name, hence `this->`.
  this->directoryCounter = directoryCounter;
  subDirectoryName = assembleSubDirectoryName();
  this->fileCounter = fileCounter;
  // Gathered once per creator, so the date is that of the creator's construction and is the same
  // in each file it starts.
  fileAttributes = {{HDF5Constants::moduleKeyword, std::move(moduleName)},
                    {HDF5Constants::deviceTypeKeyword, toString(deviceType)},
                    {HDF5Constants::authorKeyword, HDF5Constants::authorValue},
                    {HDF5Constants::dateKeyword, hcd::creationDate()},
                    {HDF5Constants::KestroReleaseKeyword, HDF5Constants::KestroReleaseValue},
                    {HDF5Constants::KestroVersionKeyword, HDF5Constants::KestroVersionValue},
                    {HDF5Constants::KestroHDF5VersionKeyword, HDF5Constants::KestroHDF5VersionValue}};
}

// Files that were not committed are removed, so a save that ends in an exception leaves no
// half-written new file. Existing files that were opened in place are not in pendingFiles_ and
// keep what was written to them.
HDF5FileCreator::~HDF5FileCreator() {
  discardFiles();
}

// Computed from the counters on each call. After a counter changes, this names another file, while
// the one already open stays open until the next openHDF5File or closeFile.
std::string HDF5FileCreator::getAbsoluteFilePath() const {
  return baseDirectory + "/" + makeSubDirectoryName(name, directoryCounter) + "/" +
         makeFileName(fileName, fileCounter, extension);
}

// A pending file counts as existing under its final path, although only its temporary is on disk.
// With the error code a failed lookup answers false instead of throwing.
bool HDF5FileCreator::targetExists(const std::string& path) const {
  boost::system::error_code error;
  return pendingFiles_.contains(path) || hcd::fs::exists(path, error);
}

// For a pending file the temporary is measured. A file that is missing or cannot be examined
// counts as 0 bytes, and data the library has not written out yet is not included.
uint64_t HDF5FileCreator::targetSize(const std::string& path) const {
  const auto pending = pendingFiles_.find(path);
  boost::system::error_code error;
  const uintmax_t size = hcd::fs::file_size(pending != pendingFiles_.end() ? pending->second.path() : path, error);
  return error ? 0 : static_cast<uint64_t>(size);
}

// Stores its answer in newAutosaveFile and returns nothing. It has to run before openHDF5File,
// after which the path counts as existing.
void HDF5FileCreator::isNewAutosaveFile() {
  newAutosaveFile = !targetExists(getAbsoluteFilePath());
}

void HDF5FileCreator::openHDF5File() {
  // The path may be that of the file now open, whose data must be written out before it is opened
  // again.
  closeFile();
  const std::string path = getAbsoluteFilePath();
  std::unique_ptr<h5::File> opened;
  if (const auto pending = pendingFiles_.find(path); pending != pendingFiles_.end()) {
    // A file begun earlier in this save is continued in its temporary. This case is tested before
    // the disk, since the final path does not hold that file yet.
    opened = std::make_unique<h5::File>(
        h5::File::open(pending->second.path(), h5::File::Mode::ReadWrite, path, pending->second.fd()));
  } else if (boost::system::error_code error; hcd::fs::exists(path, error)) {
    // Only a regular file is written on: the library would wait for ever on a pipe.
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    const bool found = ::stat(path.c_str(), &info) == 0;
    if (!found || !S_ISREG(info.st_mode)) {
      const std::string reason = found ? notAFileReason(info.st_mode) : fileErrorReason(errno, path);
      throwError(VX_ERROR_FILE, "Could not open file '{}' for writing: {}.", path, reason);
    }
    // This file is changed in place. It does not enter pendingFiles_, so discardFiles cannot take
    // back what is written to it.
    opened = std::make_unique<h5::File>(hcd::openWaitingForReaders(path, lockWait));
  } else {
    // Registered before the library writes to it, so a failure removes it as well. The library writes the
    // empty file the save created, and holds locked for as long as it writes, as it is and through the
    // descriptor that holds the lock (a truncated empty file makes the file system write all its data back
    // when it is closed, and the save would wait for that).
    TemporaryFile temporary(path);
    // The path is copied first because the next line moves the temporary into the map.
    const std::string written = temporary.path();
    pendingFiles_.emplace(path, std::move(temporary));
    opened = std::make_unique<h5::File>(h5::File::create(written, path, pendingFiles_.at(path).fd()));
  }
  // Reached only when opening worked; after an exception above, no file is open.
  file = std::move(opened);
}

void HDF5FileCreator::closeFile() {
  if (!file) {
    return;
  }
  // Taken out of `file` first, so that the creator counts as closed even when finish throws.
  const std::unique_ptr<h5::File> closing = std::move(file);
  closing->finish();
}

// Closing comes before placing, so that the library has finished with a file when it is moved to
// its final path.
void HDF5FileCreator::commitFiles() {
  try {
    closeFile();
  } catch (...) {
    // A failure to close one file discards all pending files of the save, not just that one.
    discardFiles();
    throw;
  }
  // Together or not at all, as the other savers' files: a rename that fails takes the renamed ones out again.
  SaveFileSet placing;
  for (auto& [path, temporary] : pendingFiles_) {
    // Ownership passes to `placing`. The map then holds only emptied entries and is cleared before
    // the commit, so the destructor has nothing left to remove even if the commit throws.
    placing.addTemporary(path, std::move(temporary));
  }
  pendingFiles_.clear();
  placing.commit();
}

// Called from the destructor and while an exception is being handled, so it must not throw. The
// handle is dropped without finish, and before the temporaries are removed.
void HDF5FileCreator::discardFiles() noexcept {
  file.reset();
  for (auto& [path, temporary] : pendingFiles_) {
    temporary.remove();
  }
  pendingFiles_.clear();
}

// The writers reach the file through this check, so a forgotten openHDF5File ends in an error
// instead of a null dereference.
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
    // Attributes already in the file are kept, so a file that is appended to retains its first
    // creation date and version texts.
    if (!root.hasAttribute(attribute)) {
      root.createAttribute(attribute, text).write(value);
    }
  }
}

void HDF5FileCreator::writeNodeAttributes(const std::string& groupPath, const std::string& nodeType,
                                          double timeBase) {
  const h5::Group group = openFile().openGroup(groupPath);
  // The node type stands for both attributes: once it is there, the time base is not written
  // again.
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
  // The first header written to a group stays. When later chunks are appended to the same group,
  // their headers are not stored.
  if (target.exists(path)) {
    return;
  }
  // Stands in for a missing header. It must live as long as `record`, which points to its name.
  const ChunkHeader none;
  const hdf5_detail::ChunkHeaderRecord record =
      hdf5_detail::makeChunkHeaderRecord(header ? *header : none, timeRecord);
  const h5::DataSet dataSet =
      target.createDataSet(path, hdf5_detail::createChunkHeaderCompund(), h5::DataSpace::simple({1}));
  // The same compound describes the record in memory and in the file.
  dataSet.write(&record, 1, hdf5_detail::createChunkHeaderCompund());
}

void HDF5FileCreator::writeSweeperHeader(const hdf5_detail::SweeperHeaderRecord& record,
                                         const std::string& groupPath) {
  const h5::File& target = openFile();
  const std::string path = groupPath + "/" + HDF5Constants::sweeperHeaderDataSet;
  // As with the chunk header, the first record in a group is kept.
  if (target.exists(path)) {
    return;
  }
  const h5::DataSet dataSet =
      target.createDataSet(path, hdf5_detail::createSweeperHeaderCompund(), h5::DataSpace::simple({1}));
  dataSet.write(&record, 1, hdf5_detail::createSweeperHeaderCompund());
}

// Throws when no file is open rather than answering false.
bool HDF5FileCreator::hasObject(const std::string& path) const {
  return openFile().exists(path);
}

// ---------------------------------------------------------------------------------------------
// Dataset writers

template <typename T>
void HDF5FileCreator::writeDataToFile(const std::string& groupPath, const ColumnMap<T>& columns, uint64_t rowCount) {
  // The group is created even when `columns` is empty.
  const h5::File& target = openFile();
  if (!target.exists(groupPath)) {
    target.createGroup(groupPath);
  }
  // Held open while its columns are written.
  const h5::Group group = target.openGroup(groupPath);
  // Each column is looked up by itself. When streaming, a column that first appears in a later
  // chunk therefore starts at element 0 and ends up shorter than its neighbours.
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

// Counterpart of writeDataToFile for columns that are read directly from the elements. All
// datasets are prepared before any value is written, because writeFieldBlocks fills them side by
// side.
void HDF5FileCreator::writeFieldColumns(const std::string& groupPath, const std::vector<FieldColumn>& columns,
                                        uint64_t rowCount) {
  const h5::File& target = openFile();
  if (!target.exists(groupPath)) {
    target.createGroup(groupPath);
  }
  const h5::Group group = target.openGroup(groupPath);
  std::vector<h5::DataSet> dataSets;
  std::vector<uint64_t> firsts(columns.size(), 0);
  for (size_t k = 0; k < columns.size(); ++k) {
    // prepareColumn also sets firsts[k], the element at which the new values of this column begin;
    // it differs from 0 only when appending.
    dataSets.push_back(prepareColumn(groupPath + "/" + *columns[k].name, hcd::typeOf(columns[k].columnType),
                                     columns[k].count, rowCount, firsts[k]));
  }
  writeFieldBlocks(dataSets, firsts, columns);
  // One flush for all columns, whereas writeNoneStreamingData flushes after each column.
  if (!streamingMode) {
    target.flush();
  }
}

template <typename T>
void HDF5FileCreator::wirteDataToNewDataSet(const std::string& datasetPath, const std::vector<T>& values) {
  const h5::DataType type = h5::DataType::of<T>();
  // The temporary VectorValues, and with it the pointer array for strings, lives until the end of
  // this statement and thus until the write is done.
  hcd::writeRange(prepareNew(datasetPath, type, values.size()), 0, hcd::VectorValues<T>(values).data(),
                  values.size(), type);
}

template <typename T>
void HDF5FileCreator::appendDataToExistingDataSet(const std::string& datasetPath, const std::vector<T>& values) {
  uint64_t first = 0;
  const h5::DataSet dataSet = prepareAppend(datasetPath, values.size(), first);
  // With 250 values present and 50 new ones, prepareAppend has grown the dataset to 300 and set
  // `first` to 250.
  hcd::writeRange(dataSet, first, hcd::VectorValues<T>(values).data(), values.size(), h5::DataType::of<T>());
}

template <typename T>
void HDF5FileCreator::writeNoneStreamingData(const std::string& datasetPath, const std::vector<T>& values,
                                             uint64_t rowCount) {
  const h5::DataType type = h5::DataType::of<T>();
  hcd::writeRange(prepareWhole(datasetPath, type, values.size(), rowCount), 0, hcd::VectorValues<T>(values).data(),
                  values.size(), type);
  // Hands the column over to the file at once instead of leaving it in the library's buffers.
  openFile().flush();
}

// Chooses the layout as writeDataToFile does, but only prepares the dataset. `first` tells the
// caller where to write: 0, or the old length when appending.
h5::DataSet HDF5FileCreator::prepareColumn(const std::string& datasetPath, const h5::DataType& type, uint64_t count,
                                           uint64_t rowCount, uint64_t& first) {
  first = 0;
  if (!streamingMode) {
    return prepareWhole(datasetPath, type, count, rowCount);
  }
  if (openFile().exists(datasetPath)) {
    return prepareAppend(datasetPath, count, first);
  }
  return prepareNew(datasetPath, type, count);
}

h5::DataSet HDF5FileCreator::prepareNew(const std::string& datasetPath, const h5::DataType& type, uint64_t count) {
  // 7 values give a chunk of 100, 5000 give 5000 and 250000 give 100000. The lower limit also
  // covers an empty column, since HDF5 does not accept a chunk of size 0.
  const uint64_t chunk = std::clamp(count, hcd::kMinChunkValues, hcd::kMaxChunkValues);
  // An unlimited maximum size is possible only with a chunked layout, which is why a chunk size is
  // passed here and not in prepareWhole.
  return openFile().createDataSet(datasetPath, type, h5::DataSpace::simple({count}, {h5::kUnlimited}), {chunk});
}

h5::DataSet HDF5FileCreator::prepareAppend(const std::string& datasetPath, uint64_t count, uint64_t& first) {
  const h5::File& target = openFile();
  h5::DataSet dataSet = target.openDataSet(datasetPath);
  const h5::Dims dims = dataSet.space().dims();
  // Columns that prepareWhole split into rows have two dimensions and are refused here.
  if (dims.size() != 1) {
    hcd::throwWriteError(datasetPath, "only a one-dimensional dataset can grow", target);
  }
  first = dims.front();
  // Without new values the dataset keeps its length.
  if (count != 0) {
    dataSet.resize({first + count});
  }
  return dataSet;
}

// Returns a dataset of exactly `count` elements, in rows where the grid allows it and otherwise as
// one dimension.
h5::DataSet HDF5FileCreator::prepareWhole(const std::string& datasetPath, const h5::DataType& type, uint64_t count,
                                          uint64_t rowCount) {
  const h5::File& target = openFile();
  if (rowCount >= 2 && count > rowSplitThreshold) {
    // 12 values in 3 rows become 3 x 4. With 13 values the division leaves a remainder, so a
    // warning is logged and the column is saved as a single dimension of 13.
    if (count % rowCount == 0) {
      return target.createDataSet(datasetPath, type, h5::DataSpace::simple({rowCount, count / rowCount}));
    }
    // Rows of unequal length would lose the values past the last full row.
    logging::tryLog(logging::Severity::warning,
                    fmt::format("The {} values of {} do not fill {} rows; they are saved in one row.", count,
                                datasetPath, rowCount));
  }
  switch (target.objectType(datasetPath)) {
    case h5::Group::ObjectType::None:
      return target.createDataSet(datasetPath, type, h5::DataSpace::simple({count}));
    case h5::Group::ObjectType::DataSet: {
      h5::DataSet dataSet = target.openDataSet(datasetPath);
      const h5::Dims dims = dataSet.space().dims();
      // An existing dataset is overwritten only if it is one-dimensional and has exactly this
      // length; its size is not changed here.
      if (dims != h5::Dims{count}) {
        hcd::throwWriteError(datasetPath,
                             fmt::format("inconsistent dimensions, {} values cannot replace {}", count,
                                         fmt::join(dims, " x ")),
                             target);
      }
      return dataSet;
    }
    // A group that bears the column's name, for instance, cannot be replaced by a dataset.
    default:
      hcd::throwWriteError(datasetPath, "another kind of object is there", target);
  }
}

void HDF5FileCreator::writeFieldBlocks(const std::vector<h5::DataSet>& dataSets, const std::vector<uint64_t>& firsts,
                                       const std::vector<FieldColumn>& columns) {
  // The length of the first column is used for all of them, so the columns must be equally long.
  const size_t count = columns.empty() ? 0 : columns.front().count;
  if (count == 0) {
    return;
  }
  // A block of elements is read once for all its columns, in pieces that stay in the processor's cache. The
  // buffer stays with the thread, so that saves after the first touch no new memory.
  thread_local std::vector<unsigned char> scratch;
  // 250000 elements are written in blocks of 100000, 100000 and 50000.
  const size_t blockValues = std::min(count, hcd::kBlockValues);
  // Space is reckoned at 8 bytes per value whatever the type, so a UInt32 column fills only half
  // of its share. For three columns and full blocks the buffer takes 2400000 bytes.
  const size_t columnBytes = blockValues * sizeof(uint64_t);
  // The buffer only grows; a smaller save leaves it as large as it was.
  scratch.resize(std::max(scratch.size(), columns.size() * columnBytes));
  for (size_t block = 0; block < count; block += blockValues) {
    const size_t inBlock = std::min(blockValues, count - block);
    // A full block of 100000 elements is read in 25 pieces, 24 of 4096 and a last one of 1696.
    for (size_t piece = 0; piece < inBlock; piece += hcd::kPieceValues) {
      const size_t inPiece = std::min(hcd::kPieceValues, inBlock - piece);
      for (size_t k = 0; k < columns.size(); ++k) {
        // Must equal the size of the type that gather writes. The pieces of a column then join
        // without gaps from k * columnBytes on, and the write below can take them as one run.
        const size_t width = columns[k].columnType == FieldColumn::Type::UInt32 ? 4 : 8;
        hcd::gather(columns[k], block + piece, inPiece, scratch.data() + k * columnBytes + piece * width);
      }
    }
    for (size_t k = 0; k < columns.size(); ++k) {
      // `block` counts from the start of this call; firsts[k] moves it behind the values already
      // in the dataset.
      hcd::writeRange(dataSets[k], firsts[k] + block, scratch.data() + k * columnBytes, inBlock,
                      hcd::typeOf(columns[k].columnType));
    }
  }
}

// The writer templates are defined in this .cpp file, so other translation units depend on the
// instantiations made here.
#define OXMIRA_HDF5_INSTANTIATE_WRITERS(T)                                                                   \
  template void HDF5FileCreator::writeDataToFile<T>(const std::string&, const ColumnMap<T>&, uint64_t);       \
  template void HDF5FileCreator::wirteDataToNewDataSet<T>(const std::string&, const std::vector<T>&);         \
  template void HDF5FileCreator::appendDataToExistingDataSet<T>(const std::string&, const std::vector<T>&);   \
  template void HDF5FileCreator::writeNoneStreamingData<T>(const std::string&, const std::vector<T>&, uint64_t);
// The list has to cover each entry of ValueTypes in the node visitor, which calls writeDataToFile
// for each of them; a missing one shows up as a link error.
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
