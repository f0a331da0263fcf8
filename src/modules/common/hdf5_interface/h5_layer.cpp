#include "modules/common/hdf5_interface/h5_layer.h"

#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "modules/common/hdf5_interface/h5_write_driver.h"
#include "utils/filesystem/file_errors.h"
#include "utils/filesystem/regular_file.h"

namespace oxmira::h5 {
namespace h5_layer_detail {

static_assert(std::is_same_v<hid_t, Hid>, "the library's identifiers are 64-bit");
static_assert(std::is_same_v<hsize_t, Dims::value_type>, "the library's sizes are unsigned 64-bit");
static_assert(H5S_UNLIMITED == kUnlimited);

// Longest text a fixed-length string attribute may hold here; a longer one is refused, not allocated.
constexpr size_t kMaxFixedStringBytes = 1 << 20;

herr_t collectErrorText(unsigned /*position*/, const H5E_error2_t* error, void* data) {
  auto& texts = *static_cast<std::vector<std::string>*>(data);
  if (error != nullptr && error->desc != nullptr && *error->desc != '\0') {
    texts.emplace_back(error->desc);
  }
  return 0;
}

// The calling thread's error stack as one text (the outermost and the innermost reason), then cleared.
std::string takeErrorReason() {
  std::vector<std::string> texts;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collectErrorText, &texts);
  H5Eclear2(H5E_DEFAULT);
  if (texts.empty()) {
    return "no reason given by the library";
  }
  if (texts.size() == 1) {
    return texts.front();
  }
  return texts.front() + " (" + texts.back() + ")";
}

// The system's reason why `path` cannot be accessed as `how` (access(2) modes); empty when it can, and the
// library's own reason is given instead.
std::string systemReason(const std::string& path, int how) {
  return ::access(path.c_str(), how) != 0 ? fileErrorReason(errno, path) : std::string();
}

// `text` "`path`": <reason> (file '<file>'); without `reason`, the library's.
std::string failureText(const std::string& text, const std::string& path, const std::string& file,
                        const std::string& reason) {
  std::string message = text;
  if (!path.empty()) {
    message += " \"" + path + "\"";
  }
  const std::string libraryReason = takeErrorReason();
  message += ": " + (reason.empty() ? libraryReason : reason);
  if (!file.empty()) {
    message += " (file '" + file + "')";
  }
  return message;
}

[[noreturn]] void raise(const std::string& text, const std::string& path, const std::string& file,
                        const std::string& reason = {}) {
  throwWithLocation(Hdf5Exception(failureText(text, path, file, reason)));
}

// A property list of the library, closed when it goes.
class PropertyList : public Object {
 public:
  explicit PropertyList(hid_t cls) : Object(H5Pcreate(cls), Kind::PropertyList, nullptr) {
    if (!valid()) {
      raise("Unable to create a property list", "", "");
    }
  }
  // Owns a list made elsewhere (none for a negative id).
  static PropertyList adopting(hid_t id) { return PropertyList(id, Kind::PropertyList); }
  void check(herr_t status, const char* what) const {
    if (status < 0) {
      raise(what, "", "");
    }
  }

 private:
  PropertyList(hid_t id, Kind kind) : Object(id, kind, nullptr) {}
};

// The fixed property lists below are made once per thread and reused: every list the library builds is a
// set of allocations, and a save creates many datasets.

// Link creation that makes missing parent groups.
hid_t parentsCreatingLinks() {
  thread_local const PropertyList list = [] {
    PropertyList made(H5P_LINK_CREATE);
    made.check(H5Pset_create_intermediate_group(made.id(), 1), "Unable to set up group creation");
    return made;
  }();
  return list.id();
}

// File access that closes every object of the file when the file closes, so a closed file is complete.
hid_t strongCloseAccess() {
  thread_local const PropertyList list = [] {
    PropertyList made(H5P_FILE_ACCESS);
    made.check(H5Pset_fclose_degree(made.id(), H5F_CLOSE_STRONG), "Unable to set up file access");
    return made;
  }();
  return list.id();
}

// Dataset creation with chunked storage of that shape; the default list for contiguous storage. The last
// shape asked for is kept: a writer uses few.
hid_t datasetCreation(const Dims& chunk) {
  if (chunk.empty()) {
    return H5P_DEFAULT;
  }
  thread_local Dims lastChunk;
  thread_local PropertyList lastList(H5P_DATASET_CREATE);
  if (chunk != lastChunk) {
    PropertyList made(H5P_DATASET_CREATE);
    made.check(H5Pset_chunk(made.id(), static_cast<int>(chunk.size()), chunk.data()), "Unable to set the chunk size");
    lastList = std::move(made);
    lastChunk = chunk;
  }
  return lastList.id();
}

// Dataset access without the library's chunk cache. Through the cache every new chunk is first cleared, the
// values are copied into it and the chunk is written when it leaves the cache; without it a write of whole
// chunks goes from the caller's buffer to the file, and a part of a chunk is written in place (the chunks
// carry no filter, so nothing must be read first). Reads of whole datasets take the same direct way. The
// cache would pay only for many small accesses to one chunk while the dataset is open, which nothing here
// makes. The file is the same either way.
hid_t uncachedAccess() {
  thread_local const PropertyList list = [] {
    PropertyList made(H5P_DATASET_ACCESS);
    made.check(H5Pset_chunk_cache(made.id(), H5D_CHUNK_CACHE_NSLOTS_DEFAULT, 0, H5D_CHUNK_CACHE_W0_DEFAULT),
               "Unable to set up dataset access");
    return made;
  }();
  return list.id();
}

// Data transfer through type-conversion and background buffers of the writing thread's own. Without them
// the library allocates and zeroes both (1 MiB each) for every write that converts, a compound chunk header
// as much as a large column, and a save then touches fresh heap pages whenever the allocator has given the
// previous ones back to the system. Each thread keeps its pair for its lifetime.
class TransferBuffers {
 public:
  TransferBuffers() : list_(H5P_DATASET_XFER), conversion_(kBytes), background_(kBytes) {
    list_.check(H5Pset_buffer(list_.id(), kBytes, conversion_.data(), background_.data()),
                "Unable to set up data transfer");
  }
  hid_t id() const { return list_.id(); }

 private:
  static constexpr size_t kBytes = size_t{1} << 20;
  PropertyList list_;
  std::vector<unsigned char> conversion_;
  std::vector<unsigned char> background_;
};

hid_t threadTransfer() {
  thread_local const TransferBuffers buffers;
  return buffers.id();
}

// Room for the library's own blocks while a file is written, kept by each thread that writes files.
// Creating a dataset copies its creation property list (two blocks of about 2 KiB, kept until the dataset
// closes), and closing the file makes the metadata cache build an image of every dirty entry (the largest,
// 4 KiB, is the global heap collection that the save's first variable-length string starts), freed once
// written. In a long series of saves fragmentation now and then leaves the thread's heap without a free
// block that large, and the block is carved beyond the highest address the heap ever used: a fresh page, a
// page fault in a save long after the first, in records that come ever more rarely but never end (over
// 3,000 saves of a demodulator chunk the engine's thread had 10, the last at save 354). The thread's own
// block, written once so that its pages are present, is let go when the first dataset of a file is
// created and taken back after the file's close, when the library's blocks have left its place free again.
class WriteRoom {
 public:
  WriteRoom() : block_(std::malloc(kBytes)) {
    if (block_ != nullptr) {
      std::memset(block_, 0, kBytes);
    }
  }
  ~WriteRoom() {
    std::free(block_);
    block_ = nullptr;
  }
  WriteRoom(const WriteRoom&) = delete;
  WriteRoom& operator=(const WriteRoom&) = delete;

  // Frees the block for the library's work to come (nothing when it is already lent).
  void lend() noexcept {
    std::free(block_);
    block_ = nullptr;
  }
  // Takes a block again after a close (none when memory is short: the next file is then written without).
  void takeBack() noexcept {
    if (block_ == nullptr) {
      block_ = std::malloc(kBytes);
    }
  }

 private:
  // About twice what a save of a demodulator chunk lends from it: the property lists of its datasets
  // while they are open, then the images of the close (some 14 KiB: the global heap collection, a large
  // and many small object headers, B-tree and symbol table nodes).
  static constexpr size_t kBytes = size_t{32} << 10;
  void* block_;
};

WriteRoom& threadWriteRoom() {
  thread_local WriteRoom room;
  return room;
}

}  // namespace h5_layer_detail

namespace hld = h5_layer_detail;

struct Object::FileShared {
  std::string name;
  // Filled by the driver for a file opened for writing; untouched for a file that is only read.
  write_driver::FileWrites writes;
};

namespace h5_layer_detail {

// A file the library would not close keeps its driver writing into the file's shared state: that state stays
// for the rest of the process.
void keepForTheLibrary(std::shared_ptr<Object::FileShared> file) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<Object::FileShared>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(file));
}

// The system's reason of a failed write of `file`, or empty while none failed.
std::string writeReason(const Object::FileShared* file) {
  return file != nullptr && file->writes.error != 0 ? fileErrorReason(file->writes.error, file->name)
                                                    : std::string();
}

std::shared_ptr<Object::FileShared> sharedOf(const std::string& displayName) {
  auto shared = std::make_shared<Object::FileShared>();
  shared->name = displayName;
  return shared;
}

}  // namespace h5_layer_detail

Hdf5Exception::Hdf5Exception(std::string message) : Exception(VX_ERROR_FILE, std::move(message)) {}

void silenceErrorPrinting() {
  thread_local bool silenced = false;
  if (!silenced) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    silenced = true;
  }
}

// ---------------------------------------------------------------------------------------------
// Object

Object::Object(Hid id, Kind kind, std::shared_ptr<FileShared> file) noexcept
    : id_(id), kind_(kind), file_(std::move(file)) {}

Object::Object(Object&& other) noexcept
    : id_(std::exchange(other.id_, -1)), kind_(other.kind_), file_(std::move(other.file_)) {}

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    close();
    id_ = std::exchange(other.id_, -1);
    kind_ = other.kind_;
    file_ = std::move(other.file_);
  }
  return *this;
}

Object::~Object() {
  close();
}

const std::string& Object::fileName() const noexcept {
  static const std::string none;
  return file_ ? file_->name : none;
}

bool Object::release() noexcept {
  if (id_ < 0) {
    return true;
  }
  const Hid id = std::exchange(id_, -1);
  // A file closed with its objects (strong close) has already invalidated them.
  if (H5Iis_valid(id) <= 0) {
    return true;
  }
  switch (kind_) {
    case Kind::File: {
      hld::WriteRoom& room = hld::threadWriteRoom();
      room.lend();
      const bool closed = H5Fclose(id) >= 0;
      room.takeBack();
      if (!closed && file_) {
        hld::keepForTheLibrary(file_);
      }
      return closed;
    }
    case Kind::Group:
      return H5Gclose(id) >= 0;
    case Kind::DataSet:
      return H5Dclose(id) >= 0;
    case Kind::DataSpace:
      return H5Sclose(id) >= 0;
    case Kind::DataType:
      return H5Tclose(id) >= 0;
    case Kind::Attribute:
      return H5Aclose(id) >= 0;
    case Kind::PropertyList:
      return H5Pclose(id) >= 0;
  }
  return true;
}

void Object::close() noexcept {
  if (id_ < 0) {
    return;
  }
  release();
  H5Eclear2(H5E_DEFAULT);
}

void Object::fail(const std::string& text, const std::string& path, const std::string& reason) const {
  hld::raise(text, path, fileName(), reason.empty() ? hld::writeReason(file_.get()) : reason);
}

void Object::check(bool failed, const std::string& text, const std::string& path) const {
  if (failed || (file_ && file_->writes.error != 0)) {
    fail(text, path);
  }
}

// ---------------------------------------------------------------------------------------------
// DataSpace

DataSpace DataSpace::scalar() {
  DataSpace space(H5Screate(H5S_SCALAR), Kind::DataSpace, nullptr);
  if (!space.valid()) {
    hld::raise("Unable to create a dataspace", "", "");
  }
  return space;
}

DataSpace DataSpace::simple(const Dims& dims, const Dims& maxDims) {
  const Dims& maximum = maxDims.empty() ? dims : maxDims;
  DataSpace space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), maximum.data()), Kind::DataSpace,
                  nullptr);
  if (!space.valid()) {
    hld::raise("Unable to create a dataspace", "", "");
  }
  return space;
}

int DataSpace::rank() const {
  const int rank = H5Sget_simple_extent_ndims(id());
  if (rank < 0) {
    fail("Unable to get the rank of a dataspace", "");
  }
  return rank;
}

Dims DataSpace::dims() const {
  Dims dims(static_cast<size_t>(rank()));
  if (!dims.empty() && H5Sget_simple_extent_dims(id(), dims.data(), nullptr) < 0) {
    fail("Unable to get the dimensions of a dataspace", "");
  }
  return dims;
}

std::uint64_t DataSpace::elementCount() const {
  const hssize_t count = H5Sget_simple_extent_npoints(id());
  if (count < 0) {
    fail("Unable to get the size of a dataspace", "");
  }
  return static_cast<std::uint64_t>(count);
}

void DataSpace::selectHyperslab(const Dims& offset, const Dims& count) {
  if (H5Sselect_hyperslab(id(), H5S_SELECT_SET, offset.data(), nullptr, count.data(), nullptr) < 0) {
    fail("Unable to select a hyperslab", "");
  }
}

void DataSpace::selectFlatRange(std::uint64_t first, std::uint64_t count) {
  const Dims extent = dims();
  if (extent.size() == 1) {
    selectHyperslab({first}, {count});
    return;
  }
  if (extent.size() != 2 || extent[1] == 0) {
    fail("Unable to select a range", "", "only one or two dimensions are supported");
  }
  // A partial first row, whole rows, a partial last row.
  const std::uint64_t columns = extent[1];
  const std::uint64_t end = first + count;
  const std::uint64_t firstRow = first / columns;
  const std::uint64_t lastRow = end / columns;
  H5Sselect_none(id());
  auto add = [this](const Dims& offset, const Dims& size) {
    if (size[0] != 0 && size[1] != 0 &&
        H5Sselect_hyperslab(id(), H5S_SELECT_OR, offset.data(), nullptr, size.data(), nullptr) < 0) {
      fail("Unable to select a range", "");
    }
  };
  if (firstRow == lastRow) {
    add({firstRow, first % columns}, {1, count});
    return;
  }
  add({firstRow, first % columns}, {1, columns - first % columns});
  add({firstRow + 1, 0}, {lastRow - firstRow - 1, columns});
  add({lastRow, 0}, {1, end % columns});
}

// ---------------------------------------------------------------------------------------------
// DataType

template <typename T>
DataType DataType::of() {
  hid_t native = -1;
  if constexpr (std::is_same_v<T, std::string>) {
    return variableString(true);
  } else if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
    using Part = typename T::value_type;
    DataType type = compound(sizeof(T));
    DataType part = of<Part>();
    type.insert("r", 0, part);
    type.insert("i", sizeof(Part), part);
    return type;
  } else {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      native = H5T_NATIVE_UINT8;
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      native = H5T_NATIVE_INT16;
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      native = H5T_NATIVE_UINT16;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      native = H5T_NATIVE_INT32;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      native = H5T_NATIVE_UINT32;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      native = H5T_NATIVE_UINT64;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      native = H5T_NATIVE_INT64;
    } else if constexpr (std::is_same_v<T, float>) {
      native = H5T_NATIVE_FLOAT;
    } else {
      static_assert(std::is_same_v<T, double>, "no HDF5 type for this element type");
      native = H5T_NATIVE_DOUBLE;
    }
    DataType type(H5Tcopy(native), Kind::DataType, nullptr);
    if (!type.valid()) {
      hld::raise("Unable to create a datatype", "", "");
    }
    return type;
  }
}

template DataType DataType::of<std::uint8_t>();
template DataType DataType::of<std::int16_t>();
template DataType DataType::of<std::uint16_t>();
template DataType DataType::of<std::int32_t>();
template DataType DataType::of<std::uint32_t>();
template DataType DataType::of<std::uint64_t>();
template DataType DataType::of<std::int64_t>();
template DataType DataType::of<float>();
template DataType DataType::of<double>();
template DataType DataType::of<std::string>();
template DataType DataType::of<std::complex<float>>();
template DataType DataType::of<std::complex<double>>();

DataType DataType::variableString(bool utf8) {
  DataType type(H5Tcopy(H5T_C_S1), Kind::DataType, nullptr);
  if (!type.valid() || H5Tset_size(type.id(), H5T_VARIABLE) < 0 ||
      (utf8 && H5Tset_cset(type.id(), H5T_CSET_UTF8) < 0)) {
    hld::raise("Unable to create a string datatype", "", "");
  }
  return type;
}

DataType DataType::compound(std::size_t size) {
  DataType type(H5Tcreate(H5T_COMPOUND, size), Kind::DataType, nullptr);
  if (!type.valid()) {
    hld::raise("Unable to create a compound datatype", "", "");
  }
  return type;
}

void DataType::insert(const std::string& member, std::size_t offset, const DataType& type) {
  if (H5Tinsert(id(), member.c_str(), offset, type.id()) < 0) {
    fail("Unable to insert a compound member", member);
  }
}

bool DataType::operator==(const DataType& other) const {
  const htri_t equal = H5Tequal(id(), other.id());
  if (equal < 0) {
    fail("Unable to compare datatypes", "");
  }
  return equal > 0;
}

std::size_t DataType::size() const {
  const size_t size = H5Tget_size(id());
  if (size == 0) {
    fail("Unable to get the size of a datatype", "");
  }
  return size;
}

// ---------------------------------------------------------------------------------------------
// Attribute

std::string Attribute::readString() const {
  DataType fileType(H5Aget_type(id()), Kind::DataType, filePtr());
  DataSpace space(H5Aget_space(id()), Kind::DataSpace, filePtr());
  if (!fileType.valid() || !space.valid()) {
    fail("Unable to read the attribute", name_);
  }
  if (H5Tget_class(fileType.id()) != H5T_STRING || space.elementCount() != 1) {
    fail("Unable to read the attribute", name_, "it is not one text");
  }
  const htri_t variable = H5Tis_variable_str(fileType.id());
  DataType memoryType(H5Tcopy(fileType.id()), Kind::DataType, nullptr);
  if (variable < 0 || !memoryType.valid()) {
    fail("Unable to read the attribute", name_);
  }
  if (variable > 0) {
    char* text = nullptr;
    if (H5Aread(id(), memoryType.id(), &text) < 0) {
      fail("Unable to read the attribute", name_);
    }
    std::string value = text != nullptr ? std::string(text) : std::string();
    H5free_memory(text);
    return value;
  }
  const size_t size = H5Tget_size(fileType.id());
  if (size == 0 || size > hld::kMaxFixedStringBytes) {
    fail("Unable to read the attribute", name_, "the text is too long");
  }
  std::string value(size, '\0');
  if (H5Aread(id(), memoryType.id(), value.data()) < 0) {
    fail("Unable to read the attribute", name_);
  }
  value.resize(std::strlen(value.c_str()));
  if (H5Tget_strpad(fileType.id()) == H5T_STR_SPACEPAD) {
    value.erase(value.find_last_not_of(' ') + 1);
  }
  return value;
}

double Attribute::readDouble() const {
  DataType fileType(H5Aget_type(id()), Kind::DataType, filePtr());
  DataSpace space(H5Aget_space(id()), Kind::DataSpace, filePtr());
  if (!fileType.valid() || !space.valid()) {
    fail("Unable to read the attribute", name_);
  }
  const H5T_class_t typeClass = H5Tget_class(fileType.id());
  if ((typeClass != H5T_FLOAT && typeClass != H5T_INTEGER) || space.elementCount() != 1) {
    fail("Unable to read the attribute", name_, "it is not one number");
  }
  double value = 0.0;
  if (H5Aread(id(), H5T_NATIVE_DOUBLE, &value) < 0) {
    fail("Unable to read the attribute", name_);
  }
  return value;
}

void Attribute::write(const std::string& value) const {
  const DataType type = DataType::variableString(true);
  const char* text = value.c_str();
  check(H5Awrite(id(), type.id(), static_cast<const void*>(&text)) < 0, "Unable to write the attribute", name_);
}

void Attribute::write(double value) const {
  check(H5Awrite(id(), H5T_NATIVE_DOUBLE, &value) < 0, "Unable to write the attribute", name_);
}

// ---------------------------------------------------------------------------------------------
// DataSet

DataSpace DataSet::space() const {
  DataSpace space(H5Dget_space(id()), Kind::DataSpace, filePtr());
  if (!space.valid()) {
    fail("Unable to get DataSpace out of DataSet", path_);
  }
  return space;
}

DataType DataSet::type() const {
  DataType type(H5Dget_type(id()), Kind::DataType, filePtr());
  if (!type.valid()) {
    fail("Unable to get DataType out of DataSet", path_);
  }
  return type;
}

void DataSet::resize(const Dims& dims) const {
  check(H5Dset_extent(id(), dims.data()) < 0, "Unable to resize the dataset", path_);
}

void DataSet::write(const void* values, std::uint64_t count, const DataType& memoryType) const {
  if (space().elementCount() != count) {
    fail("Unable to write the dataset", path_, "the number of values differs from its size");
  }
  check(count != 0 && H5Dwrite(id(), memoryType.id(), H5S_ALL, H5S_ALL, hld::threadTransfer(), values) < 0,
        "Unable to write the dataset", path_);
}

void DataSet::write(const void* values, const DataType& memoryType, const DataSpace& memorySpace,
                    const DataSpace& fileSpace) const {
  check(H5Dwrite(id(), memoryType.id(), memorySpace.id(), fileSpace.id(), hld::threadTransfer(), values) < 0,
        "Unable to write the dataset", path_);
}

void DataSet::read(void* values, std::uint64_t count, const DataType& memoryType) const {
  if (space().elementCount() != count) {
    fail("Unable to read the dataset", path_, "the number of values differs from its size");
  }
  if (count != 0 && H5Dread(id(), memoryType.id(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values) < 0) {
    fail("Unable to read the dataset", path_);
  }
}

void DataSet::reclaim(void* values, std::uint64_t count, const DataType& memoryType) const {
  if (count == 0) {
    return;
  }
  const DataSpace space = DataSpace::simple({count});
  H5Dvlen_reclaim(memoryType.id(), space.id(), H5P_DEFAULT, values);
  H5Eclear2(H5E_DEFAULT);
}

// ---------------------------------------------------------------------------------------------
// Group

bool Group::exists(const std::string& path) const {
  size_t position = path.find_first_not_of('/');
  while (position != std::string::npos) {
    const size_t end = path.find('/', position);
    const std::string prefix = path.substr(0, end);
    const htri_t found = H5Lexists(id(), prefix.c_str(), H5P_DEFAULT);
    if (found < 0) {
      fail("Unable to check for the link", prefix);
    }
    if (found == 0) {
      return false;
    }
    position = end == std::string::npos ? end : path.find_first_not_of('/', end);
  }
  return true;
}

Group::ObjectType Group::objectType(const std::string& path) const {
  if (!exists(path)) {
    return ObjectType::None;
  }
  H5O_info_t info{};
  if (H5Oget_info_by_name2(id(), path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
    fail("Unable to get the object information", path);
  }
  switch (info.type) {
    case H5O_TYPE_GROUP:
      return ObjectType::Group;
    case H5O_TYPE_DATASET:
      return ObjectType::DataSet;
    default:
      return ObjectType::Other;
  }
}

Group Group::openGroup(const std::string& path) const {
  Group group(H5Gopen2(id(), path.c_str(), H5P_DEFAULT), Kind::Group, filePtr());
  if (!group.valid()) {
    fail("Unable to open the group", path);
  }
  return group;
}

Group Group::createGroup(const std::string& path) const {
  const hid_t links = hld::parentsCreatingLinks();
  Group group(H5Gcreate2(id(), path.c_str(), links, H5P_DEFAULT, H5P_DEFAULT), Kind::Group, filePtr());
  check(!group.valid(), "Unable to create the group", path);
  return group;
}

namespace h5_layer_detail {

herr_t collectLink(hid_t /*group*/, const char* name, const H5L_info_t* info, void* data) {
  Link link;
  link.name = name;
  link.hard = info->type == H5L_TYPE_HARD;
  link.address = link.hard ? static_cast<std::uint64_t>(info->u.address) : 0;
  static_cast<std::vector<Link>*>(data)->push_back(std::move(link));
  return 0;
}

}  // namespace h5_layer_detail

std::vector<Link> Group::links() const {
  std::vector<Link> links;
  if (H5Literate(id(), H5_INDEX_NAME, H5_ITER_INC, nullptr, hld::collectLink, &links) < 0) {
    fail("Unable to list the group", path());
  }
  return links;
}

bool Group::hasAttribute(const std::string& name) const {
  const htri_t found = H5Aexists(id(), name.c_str());
  if (found < 0) {
    fail("Unable to check for attribute in group", path());
  }
  return found > 0;
}

Attribute Group::openAttribute(const std::string& name) const {
  Attribute attribute(H5Aopen(id(), name.c_str(), H5P_DEFAULT), Kind::Attribute, filePtr());
  if (!attribute.valid()) {
    fail("Unable to open the attribute", name);
  }
  attribute.name_ = name;
  return attribute;
}

Attribute Group::createAttribute(const std::string& name, const DataType& type) const {
  const DataSpace space = DataSpace::scalar();
  Attribute attribute(H5Acreate2(id(), name.c_str(), type.id(), space.id(), H5P_DEFAULT, H5P_DEFAULT),
                      Kind::Attribute, filePtr());
  check(!attribute.valid(), "Unable to create the attribute", name);
  attribute.name_ = name;
  return attribute;
}

DataSet Group::createDataSet(const std::string& path, const DataType& type, const DataSpace& space,
                             const Dims& chunk) const {
  hld::threadWriteRoom().lend();
  const hid_t links = hld::parentsCreatingLinks();
  const hid_t creation = hld::datasetCreation(chunk);
  DataSet dataSet(H5Dcreate2(id(), path.c_str(), type.id(), space.id(), links, creation, hld::uncachedAccess()),
                  Kind::DataSet, filePtr());
  check(!dataSet.valid(), "Unable to create the dataset", path);
  dataSet.path_ = path;
  return dataSet;
}

DataSet Group::openDataSet(const std::string& path) const {
  DataSet dataSet(H5Dopen2(id(), path.c_str(), hld::uncachedAccess()), Kind::DataSet, filePtr());
  if (!dataSet.valid()) {
    fail("Unable to open the dataset", path);
  }
  dataSet.path_ = path;
  return dataSet;
}

std::string Group::path() const {
  const ssize_t size = H5Iget_name(id(), nullptr, 0);
  if (size <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return {};
  }
  std::string name(static_cast<size_t>(size) + 1, '\0');
  H5Iget_name(id(), name.data(), name.size());
  name.resize(static_cast<size_t>(size));
  return name;
}

// ---------------------------------------------------------------------------------------------
// File

File File::create(const std::string& path, const std::string& displayName, int heldDescriptor) {
  silenceErrorPrinting();
  auto shared = hld::sharedOf(displayName);
  shared->writes.heldDescriptor = heldDescriptor;
  const auto access = hld::PropertyList::adopting(write_driver::fileAccess(shared->writes));
  if (!access.valid()) {
    hld::raise("Unable to set up file access", "", displayName);
  }
  File file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.id()), Kind::File, shared);
  if (!file.valid() || shared->writes.error != 0) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int error = file.valid() ? shared->writes.error : write_driver::lastOpenError();
    file.close();
    hld::raise("Unable to create the file", displayName, "",
               error != 0 ? fileErrorReason(error, folder.empty() ? "." : folder)
                          : hld::systemReason(folder.empty() ? "." : folder, W_OK));
  }
  return file;
}

File File::open(const std::string& path, Mode mode, const std::string& displayName, int heldDescriptor) {
  silenceErrorPrinting();
  if (mode == Mode::ReadOnly) {
    heldDescriptor = -1;
  }
  // The library opens what it is given and waits for ever on a pipe: only a regular file is handed to it. The
  // caller's held file is asked by its descriptor, not opened again.
  if (struct stat info {}; heldDescriptor >= 0) {
    if (::fstat(heldDescriptor, &info) != 0) {
      hld::raise("Unable to open the file", displayName, "", fileErrorReason(errno, path));
    }
    if (!S_ISREG(info.st_mode)) {
      hld::raise("Unable to open the file", displayName, "", notAFileReason(info.st_mode));
    }
  } else if (const RegularFile checked(path); !checked) {
    hld::raise("Unable to open the file", displayName, "", checked.reason());
  }
  auto shared = hld::sharedOf(displayName);
  if (mode == Mode::ReadOnly) {
    File file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, hld::strongCloseAccess()), Kind::File, shared);
    if (!file.valid()) {
      hld::raise("Unable to open the file", displayName, "", hld::systemReason(path, R_OK));
    }
    return file;
  }
  shared->writes.heldDescriptor = heldDescriptor;
  const auto access = hld::PropertyList::adopting(write_driver::fileAccess(shared->writes));
  if (!access.valid()) {
    hld::raise("Unable to set up file access", "", displayName);
  }
  File file(H5Fopen(path.c_str(), H5F_ACC_RDWR, access.id()), Kind::File, shared);
  if (!file.valid() || shared->writes.error != 0) {
    const int error = file.valid() ? shared->writes.error : write_driver::lastOpenError();
    const bool locked = !file.valid() && write_driver::lastOpenLocked();
    file.close();
    if (locked) {
      throwWithLocation(Hdf5FileLocked(hld::failureText(
          "Unable to open the file", displayName, "",
          "another program holds it open and locked (" + fileErrorReason(error, path) + ")")));
    }
    hld::raise("Unable to open the file", displayName, "",
               error != 0 ? fileErrorReason(error, path) : hld::systemReason(path, R_OK | W_OK));
  }
  return file;
}

void File::flush() const {
  check(H5Fflush(id(), H5F_SCOPE_GLOBAL) < 0, "Unable to flush the file", "");
}

void File::finish() {
  if (!valid()) {
    return;
  }
  const std::shared_ptr<FileShared> shared = filePtr();
  if (!release()) {
    hld::raise("Unable to close the file", "", shared->name);
  }
  H5Eclear2(H5E_DEFAULT);
  // The library is never told of a failed write: the reason is the system's.
  if (const std::string reason = hld::writeReason(shared.get()); !reason.empty()) {
    hld::raise("Unable to close the file", "", shared->name, reason);
  }
}

}  // namespace oxmira::h5
