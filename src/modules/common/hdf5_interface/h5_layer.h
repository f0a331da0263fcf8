#pragma once
// A small owning layer over the HDF5 C library: files, groups, datasets, dataspaces, datatypes and
// attributes as move-only objects that close their identifier when they go, and one exception type for
// every failure of the library.
//
// It holds only what the HDF5 writer and loader of this folder need. The library's own header stays in
// the .cpp files: identifiers travel as `Hid` (the library's 64-bit identifier type).
//
// Every object remembers the name of its file as the user knows it (a file written under a temporary
// name reports its final name), so that each error names the file. The library prints nothing by itself:
// its automatic printing of error stacks is switched off for every thread that opens or creates a file;
// the error stack becomes the reason text of the exception.
//
// A file created or opened for writing is written through a driver of our own (h5_write_driver.h) that never
// lets the library meet a failed write: the library could not close such a file, and it would crash at its
// next close of all files. A write that fails (the disk is full) is raised by the next write of this layer or
// by the file's `finish`, with the system's reason ("No space left on device"); the file then still closes
// completely, however it is closed.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/exception.h"

namespace oxmira::h5 {

using Hid = std::int64_t;
// Sizes and dimensions, in the library's unsigned 64-bit type.
using Dims = std::vector<unsigned long long>;

// The maximum dimension of a dataset that can grow without bound.
inline constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

// A failure of the HDF5 library: the text of the failed operation, the object's path in quotes and a
// colon, the library's reason, and the file (code 0x8011).
class Hdf5Exception : public Exception {
 public:
  explicit Hdf5Exception(std::string message);
};

// An open for writing refused because another program holds the file open and locked (a reader such as h5py
// locks the files it reads); the reason names the system's error.
class Hdf5FileLocked : public Hdf5Exception {
 public:
  using Hdf5Exception::Hdf5Exception;
};

// Switches the library's automatic printing of error stacks off for the calling thread (once per thread).
void silenceErrorPrinting();

// An owned identifier of the library; closed by the destructor. Move-only.
class Object {
 public:
  enum class Kind { File, Group, DataSet, DataSpace, DataType, Attribute, PropertyList };

  // What the objects of one file share: its name as errors report it and, for a file being written, what its
  // writes met.
  struct FileShared;

  Object() = default;
  Object(Object&& other) noexcept;
  Object& operator=(Object&& other) noexcept;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object();

  Hid id() const noexcept { return id_; }
  bool valid() const noexcept { return id_ >= 0; }
  // The file's name as errors report it (empty for objects outside any file).
  const std::string& fileName() const noexcept;
  // Closes now; nothing for an empty object. Never throws: a file whose records could not all be written
  // still closes (File::finish tells it).
  void close() noexcept;

 protected:
  Object(Hid id, Kind kind, std::shared_ptr<FileShared> file) noexcept;

  // Raises Hdf5Exception: `text` "`path`": <reason> (file '<file>'); without `reason`, the system's reason of a
  // failed write of the file, else the library's.
  [[noreturn]] void fail(const std::string& text, const std::string& path, const std::string& reason = {}) const;
  // Raises like `fail` when the library's call failed (`failed`) or a write of the file has failed.
  void check(bool failed, const std::string& text, const std::string& path) const;
  const std::shared_ptr<FileShared>& filePtr() const noexcept { return file_; }
  // Closes now, as `close` does, but leaves the library's error stack to the caller; false when the library
  // refused the close.
  bool release() noexcept;

 private:

  Hid id_ = -1;
  Kind kind_ = Kind::DataType;
  std::shared_ptr<FileShared> file_;
};

class DataSpace : public Object {
 public:
  DataSpace() = default;
  static DataSpace scalar();
  // Dimensions and maximum dimensions (kUnlimited allowed); equal when `maxDims` is empty.
  static DataSpace simple(const Dims& dims, const Dims& maxDims = {});

  int rank() const;
  Dims dims() const;
  std::uint64_t elementCount() const;
  // Selects `count` elements from `offset`, replacing the selection.
  void selectHyperslab(const Dims& offset, const Dims& count);
  // Selects the elements `first` to `first + count - 1` in row-major order (one or two dimensions).
  void selectFlatRange(std::uint64_t first, std::uint64_t count);

 private:
  using Object::Object;
  friend class DataSet;
  friend class Attribute;
};

class DataType : public Object {
 public:
  DataType() = default;
  // The type of values of T in memory and in files: the native integer and floating-point types,
  // std::string as a variable-length UTF-8 string, complex values as the compound {"r", "i"}.
  template <typename T>
  static DataType of();
  // A variable-length string; UTF-8 or the library's default character set (ASCII).
  static DataType variableString(bool utf8);
  // An empty compound of `size` bytes; members are added with `insert`.
  static DataType compound(std::size_t size);
  void insert(const std::string& member, std::size_t offset, const DataType& type);

  bool operator==(const DataType& other) const;
  std::size_t size() const;

 private:
  using Object::Object;
  friend class DataSet;
  friend class Attribute;
};

class Attribute : public Object {
 public:
  // The value of a one-element string attribute (variable or fixed length).
  std::string readString() const;
  // The value of a one-element numeric attribute, converted to double.
  double readDouble() const;
  void write(const std::string& value) const;
  void write(double value) const;

 private:
  using Object::Object;
  friend class Group;
  std::string name_;
};

class DataSet : public Object {
 public:
  DataSet() = default;

  // "Unable to get DataSpace out of DataSet" when the library cannot give it.
  DataSpace space() const;
  DataType type() const;
  // New extent of an extendible dataset.
  void resize(const Dims& dims) const;
  // Writes `count` values at `values` into the whole dataset, which must hold exactly `count` elements.
  void write(const void* values, std::uint64_t count, const DataType& memoryType) const;
  // Writes the values of `memorySpace` into the selection of `fileSpace`.
  void write(const void* values, const DataType& memoryType, const DataSpace& memorySpace,
             const DataSpace& fileSpace) const;
  // Reads the whole dataset, which must hold exactly `count` elements, into `values`.
  void read(void* values, std::uint64_t count, const DataType& memoryType) const;
  // Frees what a read of variable-length data (strings included) allocated inside `values`.
  void reclaim(void* values, std::uint64_t count, const DataType& memoryType) const;
  const std::string& path() const noexcept { return path_; }

 private:
  using Object::Object;
  friend class Group;
  std::string path_;
};

// What a link of a group leads to.
struct Link {
  std::string name;
  // A hard link; soft and external links are not followed by anything here.
  bool hard = false;
  // The file address of the object a hard link leads to (identifies it however it is reached).
  std::uint64_t address = 0;
};

class Group : public Object {
 public:
  enum class ObjectType { None, Group, DataSet, Other };

  Group() = default;

  // Whether every component of `path` (relative to this group, or absolute) is a link; false as soon as
  // one is missing.
  bool exists(const std::string& path) const;
  // The kind of object at `path` (None when it does not exist).
  ObjectType objectType(const std::string& path) const;
  // "Unable to open the group" when there is none.
  Group openGroup(const std::string& path) const;
  // Creates the group with its missing parents.
  Group createGroup(const std::string& path) const;
  // The links of this group in ascending name order.
  std::vector<Link> links() const;

  // "Unable to check for attribute in group" when the library cannot tell.
  bool hasAttribute(const std::string& name) const;
  Attribute openAttribute(const std::string& name) const;
  // A scalar attribute of `type`.
  Attribute createAttribute(const std::string& name, const DataType& type) const;

  // Creates a dataset with missing parent groups. Contiguous storage when `chunk` is empty, else chunked
  // storage of that chunk shape; no filter.
  DataSet createDataSet(const std::string& path, const DataType& type, const DataSpace& space,
                        const Dims& chunk = {}) const;
  DataSet openDataSet(const std::string& path) const;

  // The object's path in its file.
  std::string path() const;

 protected:
  using Object::Object;
};

class File : public Group {
 public:
  enum class Mode { ReadOnly, ReadWrite };

  File() = default;
  // Creates (or truncates) the file at `path`; errors name `displayName`. The library locks a file it writes
  // (a reader such as h5py is refused meanwhile), unless the caller holds it locked for as long as it writes it
  // (a save's temporary file, see TemporaryFile) and hands over `heldDescriptor`, a descriptor of the file at
  // `path` open for reading and writing that holds the lock: that file is written through a duplicate of the
  // descriptor, never opened again by name (where a lock binds each handle, a write through another handle is
  // refused), and is neither truncated while empty nor locked again. The caller keeps its descriptor open.
  static File create(const std::string& path, const std::string& displayName, int heldDescriptor = -1);
  // Opens an existing file; errors name `displayName`. An open for writing of a file that another program holds
  // locked raises Hdf5FileLocked. For writing, a `heldDescriptor` as for create.
  static File open(const std::string& path, Mode mode, const std::string& displayName, int heldDescriptor = -1);

  // Writes everything the library holds for the file to the operating system.
  void flush() const;
  // Closes the file and every object of it still open. Raises Hdf5Exception "Unable to close the file: <reason>
  // (file '<name>')" when anything the file held could not be written; the file is closed all the same.
  // Nothing for an empty object.
  void finish();

 private:
  using Group::Group;
};

}  // namespace oxmira::h5
