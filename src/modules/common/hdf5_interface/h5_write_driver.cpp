#include "modules/common/hdf5_interface/h5_write_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <type_traits>

#include "modules/common/save_interface_commons.h"

namespace oxmira::h5::write_driver {
namespace write_driver_detail {

// One open file. The library's part comes first: the library hands the driver that part, and it is the
// address of the whole.
struct DriverFile {
  H5FD_t library;
  int fd = -1;
  haddr_t eoa = 0;
  haddr_t eof = 0;
  dev_t device = 0;
  ino_t inode = 0;
  FileWrites* writes = nullptr;
};
static_assert(std::is_standard_layout_v<DriverFile>);

// What the file access list carries to the open.
struct DriverInfo {
  FileWrites* writes = nullptr;
};

// The largest address: that of the operating system's file offsets.
constexpr haddr_t kMaxAddress = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;

thread_local int openError = 0;
// The last open failed because another program holds the file locked.
thread_local bool openLocked = false;

DriverFile* fileOf(H5FD_t* file) {
  return reinterpret_cast<DriverFile*>(file);
}
const DriverFile* fileOf(const H5FD_t* file) {
  return reinterpret_cast<const DriverFile*>(file);
}

bool beyondAddresses(haddr_t address, size_t size) {
  return address == HADDR_UNDEF || address > kMaxAddress || size > kMaxAddress - address;
}

// The callbacks are called from the library's C code: nothing may leave them as an exception.

void* copyInfo(const void* info) {
  return new (std::nothrow) DriverInfo(*static_cast<const DriverInfo*>(info));
}

herr_t freeInfo(void* info) {
  delete static_cast<DriverInfo*>(info);
  return 0;
}

void* infoOfFile(H5FD_t* file) {
  return new (std::nothrow) DriverInfo{fileOf(file)->writes};
}

H5FD_t* openFile(const char* name, unsigned flags, hid_t access, haddr_t maxAddress) {
  openError = 0;
  openLocked = false;
  const auto* info = static_cast<const DriverInfo*>(H5Pget_driver_info(access));
  if (name == nullptr || *name == '\0' || maxAddress == 0 || maxAddress == HADDR_UNDEF || info == nullptr ||
      info->writes == nullptr) {
    openError = EINVAL;
    return nullptr;
  }
  const bool held = info->writes->heldDescriptor >= 0;
  int mode = (flags & H5F_ACC_RDWR) != 0 ? O_RDWR : O_RDONLY;
  const bool truncate = (flags & H5F_ACC_TRUNC) != 0;
  if (!held) {
    if (truncate) mode |= O_TRUNC;
    if ((flags & H5F_ACC_CREAT) != 0) mode |= O_CREAT;
    if ((flags & H5F_ACC_EXCL) != 0) mode |= O_EXCL;
  }
  // The caller's file is written through the open file that holds its lock: a duplicate shares it, and its
  // close at the end lets go of nothing.
  const int fd = held ? ::fcntl(info->writes->heldDescriptor, F_DUPFD_CLOEXEC, 0) : ::open(name, mode | O_CLOEXEC, 0666);
  if (fd < 0) {
    openError = errno;
    return nullptr;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    openError = errno;
    ::close(fd);
    return nullptr;
  }
  // The caller's file is new and empty; one that is not is cut to nothing, as a create asks. An empty file is
  // not truncated: that makes the file system write all its data back when it is closed.
  if (held && truncate && status.st_size > 0) {
    if (::ftruncate(fd, 0) != 0) {
      openError = errno;
      ::close(fd);
      return nullptr;
    }
    status.st_size = 0;
  }
  auto* file = new (std::nothrow) DriverFile{};
  if (file == nullptr) {
    openError = ENOMEM;
    ::close(fd);
    return nullptr;
  }
  file->fd = fd;
  file->eof = static_cast<haddr_t>(status.st_size);
  file->device = status.st_dev;
  file->inode = status.st_ino;
  file->writes = info->writes;
  return &file->library;
}

herr_t closeFile(H5FD_t* library) {
  DriverFile* file = fileOf(library);
  if (::close(file->fd) != 0 && file->writes->error == 0) {
    file->writes->error = errno;
  }
  delete file;
  return 0;
}

int compareFiles(const H5FD_t* first, const H5FD_t* second) {
  const DriverFile* a = fileOf(first);
  const DriverFile* b = fileOf(second);
  if (a->device != b->device) return a->device < b->device ? -1 : 1;
  if (a->inode != b->inode) return a->inode < b->inode ? -1 : 1;
  return 0;
}

// The features of the library's own single-file driver, so that files come out the same.
herr_t queryFeatures(const H5FD_t* /*file*/, unsigned long* flags) {
  if (flags != nullptr) {
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE;
  }
  return 0;
}

haddr_t endOfAddresses(const H5FD_t* file, H5FD_mem_t /*type*/) {
  return fileOf(file)->eoa;
}

herr_t setEndOfAddresses(H5FD_t* file, H5FD_mem_t /*type*/, haddr_t address) {
  if (address > kMaxAddress) {
    return -1;
  }
  fileOf(file)->eoa = address;
  return 0;
}

haddr_t endOfFile(const H5FD_t* file, H5FD_mem_t /*type*/) {
  return fileOf(file)->eof;
}

herr_t fileHandle(H5FD_t* file, hid_t /*access*/, void** handle) {
  if (handle == nullptr) {
    return -1;
  }
  *handle = &fileOf(file)->fd;
  return 0;
}

herr_t readFile(H5FD_t* library, H5FD_mem_t /*type*/, hid_t /*transfer*/, haddr_t address, size_t size,
                void* buffer) {
  const DriverFile* file = fileOf(library);
  if (beyondAddresses(address, size)) {
    return -1;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(file->fd, bytes + done, size - done, static_cast<off_t>(address + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      // Past the end of the file: nothing written there yet.
      std::memset(bytes + done, 0, size - done);
      break;
    }
    done += static_cast<size_t>(got);
  }
  // What was written after a failure lies in memory only.
  for (const auto& [at, kept] : file->writes->kept) {
    const uint64_t from = std::max<uint64_t>(at, address);
    const uint64_t to = std::min<uint64_t>(at + kept.size(), address + size);
    if (from < to) {
      std::memcpy(bytes + (from - address), kept.data() + (from - at), to - from);
    }
  }
  return 0;
}

herr_t writeFile(H5FD_t* library, H5FD_mem_t type, hid_t /*transfer*/, haddr_t address, size_t size,
                 const void* buffer) {
  DriverFile* file = fileOf(library);
  if (beyondAddresses(address, size)) {
    return -1;
  }
  FileWrites& writes = *file->writes;
  if (writes.error == 0) {
    writes.error = oxmira::detail::writeSaveBytes(file->fd, buffer, size, address);
  }
  if (writes.error != 0 && type != H5FD_MEM_DRAW) {
    // Reads lay the kept writes over the file oldest first. A record written again takes the place of its
    // earlier bytes, at the end, so that a close that writes the same records over and over keeps each once.
    const auto* bytes = static_cast<const char*>(buffer);
    const auto same = std::find_if(writes.kept.begin(), writes.kept.end(), [&](const auto& entry) {
      return entry.first == address && entry.second.size() == size;
    });
    try {
      if (same != writes.kept.end()) {
        std::rotate(same, same + 1, writes.kept.end());
        writes.kept.back().second.assign(bytes, size);
      } else {
        writes.kept.emplace_back(address, std::string(bytes, size));
      }
    } catch (...) {
      // Out of memory: the library is told of this one write.
      return -1;
    }
  }
  file->eof = std::max<haddr_t>(file->eof, address + size);
  return 0;
}

herr_t truncateFile(H5FD_t* library, hid_t /*transfer*/, hbool_t /*closing*/) {
  DriverFile* file = fileOf(library);
  if (file->eoa == file->eof) {
    return 0;
  }
  FileWrites& writes = *file->writes;
  if (writes.error == 0 && ::ftruncate(file->fd, static_cast<off_t>(file->eoa)) != 0) {
    writes.error = errno;
  }
  file->eof = file->eoa;
  return 0;
}

// The lock of the library's own driver, so that a reader such as h5py does not open a file while it is written:
// shared for reading, exclusive for writing, refused rather than waited for. The library calls it as the last
// step of an open: a lock that another program holds is the open's failure, with the system's reason. Where no
// lock can be had at all (a file system without locks, or one whose lock service refuses them, ENOLCK), the file
// is written without one, as every saver writes there.
herr_t lockFile(H5FD_t* library, hbool_t forWriting) {
  if (fileOf(library)->writes->heldDescriptor >= 0) {
    // The caller's lock of the file keeps readers out as the library's would.
    return 0;
  }
  if (::flock(fileOf(library)->fd, (forWriting ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    openError = errno;
    openLocked = true;
    return -1;
  }
  return 0;
}

// Never refused: the library calls it on the way to closing the file, which must not fail. The close lets go of
// the lock anyway.
herr_t unlockFile(H5FD_t* library) {
  if (fileOf(library)->writes->heldDescriptor < 0) {
    ::flock(fileOf(library)->fd, LOCK_UN);
  }
  return 0;
}

H5FD_class_t makeDriverClass() {
  H5FD_class_t driver{};
  driver.name = "oxmira_save";
  driver.maxaddr = kMaxAddress;
  driver.fc_degree = H5F_CLOSE_STRONG;
  driver.fapl_size = sizeof(DriverInfo);
  driver.fapl_get = infoOfFile;
  driver.fapl_copy = copyInfo;
  driver.fapl_free = freeInfo;
  driver.open = openFile;
  driver.close = closeFile;
  driver.cmp = compareFiles;
  driver.query = queryFeatures;
  driver.get_eoa = endOfAddresses;
  driver.set_eoa = setEndOfAddresses;
  driver.get_eof = endOfFile;
  driver.get_handle = fileHandle;
  driver.read = readFile;
  driver.write = writeFile;
  driver.truncate = truncateFile;
  driver.lock = lockFile;
  driver.unlock = unlockFile;
  const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
  std::copy(std::begin(map), std::end(map), std::begin(driver.fl_map));
  return driver;
}

// The driver's identifier, registered on first use (and again should the library have been shut down and
// started anew, which drops its registrations).
hid_t driverId() {
  static const H5FD_class_t driver = makeDriverClass();
  static std::mutex mutex;
  static hid_t id = -1;
  std::lock_guard lock(mutex);
  if (id < 0 || H5Iis_valid(id) <= 0) {
    id = H5FDregister(&driver);
  }
  return id;
}

}  // namespace write_driver_detail

namespace wdd = write_driver_detail;

hid_t fileAccess(FileWrites& writes) {
  const hid_t driver = wdd::driverId();
  if (driver < 0) {
    return -1;
  }
  const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  if (access < 0) {
    return -1;
  }
  const wdd::DriverInfo info{&writes};
  if (H5Pset_driver(access, driver, &info) < 0 || H5Pset_fclose_degree(access, H5F_CLOSE_STRONG) < 0) {
    H5Pclose(access);
    return -1;
  }
  return access;
}

int lastOpenError() {
  return wdd::openError;
}

bool lastOpenLocked() {
  return wdd::openLocked;
}

}  // namespace oxmira::h5::write_driver
