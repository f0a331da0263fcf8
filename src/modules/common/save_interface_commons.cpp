#include "modules/common/save_interface_commons.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <istream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "utils/file_names.h"
#include "utils/filesystem/file_errors.h"
#include "utils/filesystem/files.h"
#include "utils/filesystem/name_limits.h"
#include "utils/filesystem/regular_file.h"
#include "utils/filesystem/vx_folder.h"
#include "utils/xml_text.h"

namespace oxmira {
namespace save_commons_detail {

namespace fs = boost::filesystem;

// Longest part of the real file name that goes into a temporary name, so that the temporary name stays within
// the file-name limit whenever the real one does.
constexpr size_t kTemporaryStemBytes = 200;
constexpr int kTemporaryNameAttempts = 100;

[[noreturn]] void throwFileError(const std::string& message) {
  throwWithLocation(Exception(VX_ERROR_FILE, message));
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

// The name as a message shows it: a NUL and the other control characters as escapes ("a\0b").
std::string printable(const std::string& name) {
  std::string shown;
  for (const char c : name) {
    if (c == '\0') {
      shown += "\\0";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      shown += c;
    }
  }
  return shown;
}

// The name as it may appear in a file-system name: XML references un-escaped, everything that could leave
// the folder (or cut the name short) removed, XML-critical characters escaped.
std::string safeName(std::string name) {
  // Savers ask for the same few names (folder and file) on every save, and the conversion runs regular
  // expressions: each thread remembers its last answers.
  struct Remembered {
    std::string name;
    std::string safe;
  };
  constexpr size_t kRemembered = 4;
  thread_local std::array<Remembered, kRemembered> remembered;
  thread_local size_t next = 0;
  for (const Remembered& entry : remembered) {
    if (!entry.name.empty() && entry.name == name) {
      return entry.safe;
    }
  }
  std::string safe = name;
  xmlUnescape(safe);
  sanitizeFilename(safe);
  std::erase(safe, '\0');
  xmlEscapeCritical(safe);
  // Remembered only once converted: a conversion that throws leaves no entry naming the wrong answer.
  Remembered& entry = remembered[next];
  next = (next + 1) % kRemembered;
  entry.safe = safe;
  entry.name = std::move(name);
  return safe;
}

// The longest file name in bytes that the folder's file system takes (NAME_MAX); 255 where it does not say.
size_t nameLimitOf(const fs::path& folder) {
  errno = 0;
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : size_t{255};
}

// Bytes of a temporary name beside the part of the real file name it holds: ".", ".", the process id, "-",
// the sequence number and ".tmp".
constexpr size_t kTemporaryNameFrame = 1 + 1 + 10 + 1 + 20 + 4;

// Takes the saver's lock of the temporary file just created on `fd`: true with the lock held; false when the
// file system takes no locks (the file is written without one). `lost` when the file is not the saver's to
// write: another save found it unlocked in the instant after its creation, took it for a leftover, and holds
// its lock or has removed it.
bool lockNewTemporaryFile(int fd, bool& lost) {
  lost = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    lost = errno == EWOULDBLOCK;
    return false;
  }
  // Locked, but removed in the instant between its creation and the lock, by a save that found it unlocked.
  struct stat info {};
  lost = ::fstat(fd, &info) == 0 && info.st_nlink == 0;
  return !lost;
}

}  // namespace save_commons_detail

// ---------------------------------------------------------------------------------------------
// TemporaryFile

namespace save_commons_detail {

// The part of the name of `target` that a temporary name beside it holds: cut so that the temporary name stays
// within the file-name limit of its folder whenever the real one does.
std::string temporaryStem(const fs::path& target) {
  std::string stem = target.filename().string();
  const size_t limit = nameLimitOf(target.parent_path());
  truncateUtf8Safe(stem, std::min(kTemporaryStemBytes,
                                  limit > kTemporaryNameFrame ? limit - kTemporaryNameFrame : size_t{1}));
  return stem;
}

// A hidden temporary name beside `target` that this process has not given before:
// ".<stem>.<process id>-<n>.tmp".
std::string temporaryCandidate(const fs::path& target, const std::string& stem) {
  static std::atomic<uint64_t> sequence{0};
  return (target.parent_path() / fmt::format(".{}.{}-{}.tmp", stem, ::getpid(), sequence.fetch_add(1))).string();
}

}  // namespace save_commons_detail

TemporaryFile::TemporaryFile(const std::string& path) {
  namespace scd = save_commons_detail;
  const scd::fs::path target(path);
  const std::string stem = scd::temporaryStem(target);
  for (int attempt = 0; attempt < scd::kTemporaryNameAttempts; ++attempt) {
    std::string candidate = scd::temporaryCandidate(target, stem);
    // Open for reading too: the HDF5 saver reads back what it wrote through the same descriptor.
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) {
        scd::throwFileError("Could not open file " + scd::quoted(path) + " for writing: " +
                            fileErrorReason(errno, path) + ".");
      }
      continue;
    }
    bool lost = false;
    const bool locked = scd::lockNewTemporaryFile(fd, lost);
    if (lost) {
      // Another save is removing it as a leftover: a name of its own instead.
      ::close(fd);
      continue;
    }
    path_ = std::move(candidate);
    fd_ = fd;
    locked_ = locked;
    return;
  }
  scd::throwFileError("Could not open file " + scd::quoted(path) + " for writing: no free temporary name beside it.");
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {
  other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  release();
}

void TemporaryFile::remove() noexcept {
  // Removed while the lock is held, so that no other save takes the name for a leftover in between.
  if (!path_.empty() && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    logging::tryLog(logging::Severity::warning, "Could not remove the unfinished file '" + path_ + "': " +
                                                    fileErrorReason(errno, path_) + ".");
  }
  release();
}

int TemporaryFile::duplicate() const noexcept {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

void TemporaryFile::folderRenamed(const std::string& folder) {
  if (!path_.empty()) {
    path_ = (save_commons_detail::fs::path(folder) / save_commons_detail::fs::path(path_).filename()).string();
  }
}

void TemporaryFile::release() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  locked_ = false;
  path_.clear();
}

namespace save_commons_detail {

// Length of the regular file at `path`, or -1 when there is none (or it is something else).
int64_t regularFileLength(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return -1;
  }
  return info.st_size;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `entry` holds `stem`, "_" and a digit somewhere (searched as plain text, not as a pattern).
bool holdsNumberedName(std::string_view entry, const std::string& stem) {
  const std::string key = stem + "_";
  for (size_t at = entry.find(key); at != std::string_view::npos; at = entry.find(key, at + 1)) {
    const size_t next = at + key.size();
    if (next < entry.size() && isDigit(entry[next])) {
      return true;
    }
  }
  return false;
}

// The number that ends `entry`; none when it ends in no digit or the number does not fit.
std::optional<uint64_t> trailingNumber(std::string_view entry) {
  size_t first = entry.size();
  while (first > 0 && isDigit(entry[first - 1])) {
    --first;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(entry.data() + first, entry.data() + entry.size(), value);
  if (first == entry.size() || error != std::errc() || end != entry.data() + entry.size()) {
    return std::nullopt;
  }
  return value;
}

// Calls `visit` with the path and the trailing number of every sub-directory of `folder` whose name holds
// `stem`, "_" and a digit (the numbered folders of that save name). A folder that does not exist has none; one
// that cannot be read raises Exception (0x8011) naming it.
template <typename Visit>
void forEachNumberedSubDirectory(const fs::path& folder, const std::string& stem, Visit&& visit) {
  boost::system::error_code error;
  if (!fs::is_directory(folder, error)) {
    return;
  }
  fs::directory_iterator entry(folder, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    boost::system::error_code statusError;
    if (!fs::is_directory(entry->path(), statusError)) {
      continue;
    }
    const std::string component = entry->path().filename().string();
    if (!holdsNumberedName(component, stem)) {
      continue;
    }
    if (const auto number = trailingNumber(component)) {
      visit(entry->path(), *number);
    }
  }
  if (error) {
    throwFileError("Could not read directory " + quoted(folder.string()) + ": " +
                   fileErrorReason(error.value(), folder.string()) + ".");
  }
}

// Whether this is the name of a save's temporary file (".<file>.<process id>-<n>.tmp").
bool isTemporaryFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) {
    return false;
  }
  name.remove_suffix(kSuffix.size());
  const size_t dot = name.rfind('.');
  const size_t dash = name.rfind('-');
  if (dot == 0 || dot == std::string_view::npos || dash == std::string_view::npos || dash < dot) {
    return false;
  }
  const auto digitsOnly = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
  };
  return digitsOnly(name.substr(dot + 1, dash - dot - 1)) && digitsOnly(name.substr(dash + 1));
}

// Whether the saver of the temporary file at `file` has ended: true only when this process could take the
// file's lock, which it then holds (in `fd`) until the caller has removed the file. A file whose lock is held
// is being written; one that cannot be opened or locked, or that is not the file the name now names, is kept,
// and `why` says why it cannot be told when that is so.
bool saverEnded(const fs::path& file, int& fd, std::string& why) {
  // Opened for writing where it can be: a file system that takes a lock of the whole file for a record lock
  // (NFS) grants an exclusive one only to a descriptor open for writing.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  fd = ::open(file.c_str(), O_RDWR | kFlags);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    fd = ::open(file.c_str(), O_RDONLY | kFlags);
  }
  if (fd < 0) {
    if (errno != ENOENT) {
      why = "it cannot be opened (" + fileErrorReason(errno, file.string()) + ")";
    }
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (const int error = errno; error != EWOULDBLOCK) {
      const bool noLocks = error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
      why = std::string(noLocks ? "its file system takes no locks" : "it cannot be locked here") + " (" +
            fileErrorReason(error, file.string()) + ")";
    }
    ::close(fd);
    fd = -1;
    return false;
  }
  // The name may have gone to another file meanwhile (renamed into place, and the name made again).
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::lstat(file.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    ::close(fd);
    fd = -1;
    return false;
  }
  return true;
}

// Calls `visit(path, name)` for each entry of `folder` that has a temporary name and is itself (not behind a link)
// of the type `type`.
template <class Visit>
void forEachTemporaryEntry(const fs::path& folder, fs::file_type type, Visit&& visit) {
  boost::system::error_code error;
  for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    boost::system::error_code statusError;
    if (isTemporaryFileName(name) && fs::symlink_status(entry->path(), statusError).type() == type) {
      visit(entry->path(), name);
    }
  }
}

// Removes the temporary files of ended saves in `folder`, then the folder when that left it empty.
size_t removeLeftoversIn(const fs::path& folder) {
  size_t removed = 0;
  forEachTemporaryEntry(folder, fs::regular_file, [&removed](const fs::path& path, const std::string&) {
    int fd = -1;
    std::string why;
    if (!saverEnded(path, fd, why)) {
      if (!why.empty()) {
        logging::tryLog(logging::Severity::warning,
                        "Kept the file '" + path.string() +
                            "' that a save may still be writing: whether its saver has ended cannot be told, since " +
                            why + ".");
      }
      return;
    }
    // Removed while this process holds the lock: a saver that made the file in the same instant sees it gone.
    if (::unlink(path.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      logging::tryLog(logging::Severity::warning, "Could not remove the file '" + path.string() +
                                                      "' that an ended save left: " +
                                                      fileErrorReason(errno, path.string()) + ".");
    }
    ::close(fd);
  });
  if (removed > 0) {
    // Only an empty folder goes: one that a running save took holds its files.
    ::rmdir(folder.c_str());
  }
  return removed;
}

// The stem of a temporary name (".<stem>.<process id>-<n>.tmp"); the name must be one.
std::string_view stemOfTemporaryName(std::string_view name) {
  name.remove_suffix(4);
  return name.substr(1, name.rfind('.') - 1);
}

// Removes the hidden folders in `folder` in which saves of the name whose temporary stem is `stem` were making
// their sub-directories and that hold nothing but what an ended save left: an empty one is no live saver's
// either, since a saver that finds its folder gone makes another.
size_t removeUnfinishedSubDirectories(const fs::path& folder, const std::string& stem) {
  size_t removed = 0;
  forEachTemporaryEntry(folder, fs::directory_file, [&](const fs::path& path, const std::string& name) {
    if (stemOfTemporaryName(name) == stem) {
      removed += removeLeftoversIn(path);
      ::rmdir(path.c_str());
    }
  });
  return removed;
}

// Whether the system cannot rename so that an existing entry is never replaced.
bool renameWithoutReplacingUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace save_commons_detail

namespace scd = save_commons_detail;

// ---------------------------------------------------------------------------------------------
// Naming

std::string devicePathToFsName(std::string path) {
  const size_t first = path.find_first_not_of('/');
  if (first == std::string::npos) {
    return {};
  }
  path = path.substr(first, path.find_last_not_of('/') - first + 1);
  std::replace(path.begin(), path.end(), '/', '_');
  std::replace(path.begin(), path.end(), '.', '_');
  return path;
}

std::string makeSubDirectoryName(std::string name, unsigned long counter) {
  return scd::safeName(std::move(name)) + fmt::format("_{:03d}", counter);
}

std::string makeFileName(std::string base, unsigned long counter, const std::string& extension) {
  return scd::safeName(std::move(base)) + fmt::format("_{:05d}.{}", counter, extension);
}

void refuseUnsavableName(const std::string& name, const boost::filesystem::path& folder) {
  const std::string safe = saveNameOnDisk(name);
  // The longest name of a save's files and folders: a file named after the save (MAT, HDF5), with the first
  // number; its folder <name>_000 is shorter.
  constexpr std::string_view kLongestEnd = "_00000.mat";
  boost::filesystem::path existing = folder;
  for (boost::system::error_code error; !existing.empty() && !boost::filesystem::is_directory(existing, error);) {
    existing = existing.parent_path();
  }
  const FileNameLimit limit = fileNameLimitOf(existing.string());
  const std::string shownFolder = (existing.empty() ? boost::filesystem::path(".") : existing).string();
  const size_t bytes = safe.size() + kLongestEnd.size();
  bool beyondBmp = false;
  const size_t units = utf16UnitsOf(safe + std::string(kLongestEnd), beyondBmp);
  // Counted as the file system counts.
  if (limit.count == NameCount::utf16Units) {
    if (units > kUtf16NameUnits) {
      throwWithLocation(Exception(
          VX_ERROR_INVALID_ARGUMENT,
          fmt::format("The save name '{}' is refused: with the number and extension of its files ('{}') it takes {} "
                      "characters, more than the {} characters a file name can have in '{}'{}.",
                      scd::printable(name), kLongestEnd, units, kUtf16NameUnits, shownFolder,
                      beyondBmp ? " (a character beyond U+FFFF, such as an emoji, counts as two there)" : "")));
    }
    return;
  }
  // One whose count cannot be told takes what either count holds: a save that it then refuses fails with the
  // system's reason.
  if (bytes > limit.reportedBytes && (limit.count == NameCount::bytes || units > kUtf16NameUnits)) {
    throwWithLocation(Exception(
        VX_ERROR_INVALID_ARGUMENT,
        fmt::format("The save name '{}' is refused: with the number and extension of its files ('{}') it takes {} "
                    "bytes, more than the {} bytes a file name can have in '{}'.",
                    scd::printable(name), kLongestEnd, bytes, limit.reportedBytes, shownFolder)));
  }
}

std::string saveNameOnDisk(const std::string& name) {
  std::string plain = name;
  xmlUnescape(plain);
  const auto refuse = [&](const std::string& why) {
    throwWithLocation(Exception(VX_ERROR_INVALID_ARGUMENT,
                                fmt::format("The save name '{}' is refused: {}.", scd::printable(name), why)));
  };
  if (plain.find('\0') != std::string::npos) {
    refuse("it holds a NUL character, which no file name can hold");
  }
  for (const char separator : {'/', '\\'}) {
    if (plain.find(separator) != std::string::npos) {
      refuse(fmt::format("it holds the separator '{}'; a save name names one folder and its files, not a path",
                         separator));
    }
  }
  if (name.empty()) {
    refuse("it is empty");
  }
  sanitizeFilename(plain);
  if (plain.empty()) {
    refuse("nothing of it is left once the characters : * ? \" | < > that file names cannot hold are taken out");
  }
  if (plain == "." || plain == "..") {
    refuse("'" + plain + "' names a folder itself, not a file");
  }
  xmlEscapeCritical(plain);
  return plain;
}

uint64_t nextDirectoryCounter(const boost::filesystem::path& folder, const std::string& name) {
  std::optional<uint64_t> largest;
  scd::forEachNumberedSubDirectory(folder, scd::safeName(name), [&](const boost::filesystem::path&, uint64_t number) {
    // The largest number has no successor: such an entry cannot be continued.
    if (number != std::numeric_limits<uint64_t>::max()) {
      largest = std::max(largest.value_or(0), number);
    }
  });
  return largest ? *largest + 1 : 0;
}

namespace save_commons_detail {

// Creates <name>_<ddd> in `folder` under the first free number from `counter` on (mkdir fails on an existing
// entry); answers the number.
uint64_t createNumberedSubDirectory(const fs::path& folder, const std::string& name, uint64_t counter) {
  for (;; ++counter) {
    const std::string sub = (folder / makeSubDirectoryName(name, counter)).string();
    if (::mkdir(sub.c_str(), 0777) == 0) {
      return counter;
    }
    // Taken by another save (or a file of that name is there): the next number.
    if (const int error = errno; error != EEXIST) {
      throwFileError("Could not create directory " + quoted(sub) + ": " + fileErrorReason(error, sub) + ".");
    }
    if (counter == std::numeric_limits<uint64_t>::max()) {
      throwFileError("Could not create directory " + quoted(sub) + ": every number after it is taken.");
    }
  }
}

// A hidden folder beside the sub-directories of `name` in `folder`, with a mark of this saver in it: `mark` holds
// it. Empty when another save removed the folder before the mark was in it (it took the folder for a leftover).
std::string makeUnfinishedSubDirectory(const fs::path& folder, const std::string& name, uint64_t counter,
                                       TemporaryFile& mark) {
  const std::string sub = (folder / makeSubDirectoryName(name, counter)).string();
  const fs::path target = folder / safeName(name);
  const std::string stem = temporaryStem(target);
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string candidate = temporaryCandidate(target, stem);
    if (::mkdir(candidate.c_str(), 0777) != 0) {
      if (const int error = errno; error != EEXIST) {
        throwFileError("Could not create directory " + quoted(sub) + ": " + fileErrorReason(error, sub) + ".");
      }
      continue;
    }
    try {
      mark = TemporaryFile((fs::path(candidate) / safeName(name)).string());
      return candidate;
    } catch (const Exception&) {
      if (struct stat info {}; ::stat(candidate.c_str(), &info) == 0) {
        ::rmdir(candidate.c_str());
        throw;
      }
    }
    return {};
  }
  throwFileError("Could not create directory " + quoted(sub) + ": no free temporary name beside it.");
}

}  // namespace save_commons_detail

uint64_t claimSubDirectory(const boost::filesystem::path& folder, const std::string& name, uint64_t counter,
                           TemporaryFile* mark) {
  if (boost::system::error_code error; !boost::filesystem::is_directory(folder, error)) {
    makeDirectories(folder);
  }
  TemporaryFile held;
  const auto claimed = [&](uint64_t number) {
    if (mark != nullptr) {
      *mark = std::move(held);
    } else {
      held.remove();
    }
    return number;
  };
  for (int attempt = 0; attempt < scd::kTemporaryNameAttempts; ++attempt) {
    const std::string unfinished = scd::makeUnfinishedSubDirectory(folder, name, counter, held);
    if (unfinished.empty()) {
      continue;
    }
    for (;; ++counter) {
      const std::string sub = (folder / makeSubDirectoryName(name, counter)).string();
      if (::renameat2(AT_FDCWD, unfinished.c_str(), AT_FDCWD, sub.c_str(), RENAME_NOREPLACE) == 0) {
        held.folderRenamed(sub);
        return claimed(counter);
      }
      const int error = errno;
      if (error == EEXIST || error == ENOTEMPTY) {
        if (counter == std::numeric_limits<uint64_t>::max()) {
          held.remove();
          ::rmdir(unfinished.c_str());
          scd::throwFileError("Could not create directory " + scd::quoted(sub) +
                              ": every number after it is taken.");
        }
        continue;
      }
      held.remove();
      ::rmdir(unfinished.c_str());
      if (!scd::renameWithoutReplacingUnsupported(error)) {
        scd::throwFileError("Could not create directory " + scd::quoted(sub) + ": " + fileErrorReason(error, sub) +
                            ".");
      }
      // Taken by its creation instead; a save killed before its mark is in the folder leaves the folder.
      counter = scd::createNumberedSubDirectory(folder, name, counter);
      if (mark != nullptr) {
        try {
          held = TemporaryFile((folder / makeSubDirectoryName(name, counter) / scd::safeName(name)).string());
        } catch (...) {
          ::rmdir((folder / makeSubDirectoryName(name, counter)).c_str());
          throw;
        }
      }
      return claimed(counter);
    }
  }
  const std::string sub = (folder / makeSubDirectoryName(name, counter)).string();
  scd::throwFileError("Could not create directory " + scd::quoted(sub) +
                      ": other saves took each folder it was made in for a leftover.");
}

size_t removeLeftoversOfEndedSaves(const boost::filesystem::path& folder, const std::string& name) noexcept {
  size_t removed = 0;
  try {
    scd::forEachNumberedSubDirectory(folder, scd::safeName(name), [&](const boost::filesystem::path& sub, uint64_t) {
      removed += scd::removeLeftoversIn(sub);
    });
    removed += scd::removeUnfinishedSubDirectories(folder, scd::temporaryStem(folder / scd::safeName(name)));
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::warning, std::current_exception(),
                                 "Looking for what ended saves left", false);
  }
  return removed;
}

boost::filesystem::path defaultSettingsPath() {
  return VxFolder("WebServer").folderPath(VxFolder::vxFolder(VxFolder::settings), "");
}

// ---------------------------------------------------------------------------------------------
// Writes

namespace save_commons_detail {

// Bytes the savers may still write; negative: no limit.
std::atomic<int64_t> writeBudget{-1};

// How many of `wanted` bytes the budget lets through now (all of them without a limit).
size_t takeBudget(size_t wanted) {
  int64_t left = writeBudget.load();
  while (left >= 0) {
    const auto granted = static_cast<int64_t>(std::min<uint64_t>(wanted, static_cast<uint64_t>(left)));
    if (writeBudget.compare_exchange_weak(left, left - granted)) {
      return static_cast<size_t>(granted);
    }
  }
  return wanted;
}

}  // namespace save_commons_detail

namespace detail {

int writeSaveBytes(int fd, const void* data, size_t size, uint64_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const size_t granted = scd::takeBudget(size);
    if (granted == 0) {
      return ENOSPC;
    }
    const ssize_t written = ::pwrite(fd, bytes, granted, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (written == 0) {
      return EIO;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return 0;
}

void setSaveWriteBudget(int64_t bytes) {
  scd::writeBudget.store(bytes < 0 ? -1 : bytes);
}

int64_t saveWriteBudget() {
  return scd::writeBudget.load();
}

void takeSaveRoomFromEnvironment() {
  const char* room = std::getenv("OXMIRA_TEST_SAVE_ROOM");
  if (room == nullptr) {
    return;
  }
  int64_t bytes = -1;
  const char* end = room + std::strlen(room);
  if (const auto [last, error] = std::from_chars(room, end, bytes); error == std::errc() && last == end) {
    setSaveWriteBudget(bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// SaveFileBuffer

SaveFileBuffer::~SaveFileBuffer() {
  abandon();
}

bool SaveFileBuffer::open(const std::string& path, bool append) {
  return open(::open(path.c_str(), O_WRONLY | O_CLOEXEC), append);
}

bool SaveFileBuffer::open(int fd, bool append) {
  const int failure = fd < 0 ? (errno != 0 ? errno : EBADF) : 0;
  abandon();
  error_ = failure;
  position_ = 0;
  if (fd < 0) {
    return false;
  }
  fd_ = fd;
  if (append) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) {
      error_ = errno;
      abandon();
      return false;
    }
    position_ = static_cast<uint64_t>(end);
  }
  if (!buffer_) {
    buffer_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  }
  setp(buffer_.get(), buffer_.get() + kBufferBytes);
  return true;
}

bool SaveFileBuffer::close() noexcept {
  if (fd_ < 0) {
    return error_ == 0;
  }
  drain();
  if (::close(fd_) != 0 && error_ == 0) {
    error_ = errno;
  }
  fd_ = -1;
  setp(nullptr, nullptr);
  return error_ == 0;
}

void SaveFileBuffer::abandon() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  setp(nullptr, nullptr);
}

bool SaveFileBuffer::writeAt(const char* data, size_t size) {
  if (error_ != 0 || fd_ < 0) {
    return false;
  }
  if (const int error = writeSaveBytes(fd_, data, size, position_); error != 0) {
    error_ = error;
    return false;
  }
  position_ += size;
  return true;
}

bool SaveFileBuffer::drain() {
  const auto pending = static_cast<size_t>(pptr() - pbase());
  // Dropped either way: after a failure nothing more reaches the file.
  setp(pbase(), epptr());
  return pending == 0 ? error_ == 0 : writeAt(pbase(), pending);
}

SaveFileBuffer::int_type SaveFileBuffer::overflow(int_type c) {
  if (fd_ < 0 || !drain()) {
    return traits_type::eof();
  }
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize SaveFileBuffer::xsputn(const char* data, std::streamsize count) {
  if (fd_ < 0 || count <= 0) {
    return 0;
  }
  const auto size = static_cast<size_t>(count);
  if (size <= static_cast<size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), data, size);
    pbump(static_cast<int>(size));
    return count;
  }
  // A piece larger than the room left goes out after what is buffered, straight from the caller's memory
  // when it would fill the buffer anyway.
  if (!drain()) {
    return 0;
  }
  if (size >= kBufferBytes / 2) {
    return writeAt(data, size) ? count : 0;
  }
  std::memcpy(pptr(), data, size);
  pbump(static_cast<int>(size));
  return count;
}

int SaveFileBuffer::sync() {
  return fd_ >= 0 && drain() ? 0 : -1;
}

SaveFileBuffer::pos_type SaveFileBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                 std::ios_base::openmode which) {
  if (fd_ < 0 || (which & std::ios_base::out) == 0) {
    return pos_type(off_type(-1));
  }
  const uint64_t here = position_ + static_cast<uint64_t>(pptr() - pbase());
  if (direction == std::ios_base::cur && offset == 0) {
    return pos_type(static_cast<off_type>(here));
  }
  if (!drain()) {
    return pos_type(off_type(-1));
  }
  off_type base = static_cast<off_type>(here);
  if (direction == std::ios_base::beg) {
    base = 0;
  } else if (direction == std::ios_base::end) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      error_ = errno;
      return pos_type(off_type(-1));
    }
    base = static_cast<off_type>(info.st_size);
  }
  if (base + offset < 0) {
    return pos_type(off_type(-1));
  }
  position_ = static_cast<uint64_t>(base + offset);
  return pos_type(static_cast<off_type>(position_));
}

SaveFileBuffer::pos_type SaveFileBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// SaveFileStream

SaveFileStream::SaveFileStream() : std::ostream(nullptr) {
  rdbuf(&buffer_);
}

SaveFileStream::~SaveFileStream() {
  if (!is_open()) {
    return;
  }
  if (std::uncaught_exceptions() > uncaughtAtOpen_) {
    discard();
    return;
  }
  try {
    close();
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::error, std::current_exception(), "Closing save file");
  }
}

void SaveFileStream::open(const std::string& path, bool append, SaveFileSet* set) {
  close();
  clear();
  path_ = path;
  set_ = set;
  uncaughtAtOpen_ = std::uncaught_exceptions();
  // A file of the set is not under its real name yet: it is continued, or started anew, where it waits.
  SaveFileSet::Entry waiting;
  if (set != nullptr && set->take(path, waiting)) {
    if (append) {
      temporary_ = std::move(waiting.temporary);
      appendedFrom_ = waiting.appendedFrom;
      if (!(temporary_.empty() ? buffer_.open(path, true) : buffer_.open(temporary_.duplicate(), true))) {
        const std::string reason = fileErrorReason(buffer_.error(), path);
        discard();
        scd::throwFileError("Could not open file " + scd::quoted(path) + " for writing: " + reason + ".");
      }
      return;
    }
    SaveFileSet::drop(waiting);
  }
  appendedFrom_ = append ? scd::regularFileLength(path) : -1;
  const bool appendToExisting = append && boost::filesystem::exists(boost::filesystem::path(path));
  if (appendToExisting && appendedFrom_ < 0) {
    // Only a regular file is appended to: opening a pipe for writing would wait for a reader, for ever.
    struct stat info {};
    const std::string reason =
        ::stat(path.c_str(), &info) == 0 ? notAFileReason(info.st_mode) : fileErrorReason(errno, path);
    reset();
    scd::throwFileError("Could not open file " + scd::quoted(path) + " for writing: " + reason + ".");
  }
  if (!appendToExisting) {
    try {
      temporary_ = TemporaryFile(path);
    } catch (...) {
      reset();
      throw;
    }
  }
  // The temporary file is written through the open file that holds its lock, never opened again by name: where
  // a lock binds each handle (a share of a Windows server), a write through another would be refused. It is
  // new and empty, so it is not truncated either (a truncation of an empty file makes the file system write
  // all its data back when the file is closed, ext4's safeguard for files replaced by truncate and rewrite,
  // which the save would then wait for). An appended file is written from its end on.
  if (!(appendToExisting ? buffer_.open(path, true) : buffer_.open(temporary_.duplicate(), false))) {
    const std::string reason = fileErrorReason(buffer_.error(), path);
    discard();
    scd::throwFileError("Could not open file " + scd::quoted(path) + " for writing: " + reason + ".");
  }
}

void SaveFileStream::check() {
  if (is_open() && fail()) {
    failWith("Could not write file ");
  }
}

void SaveFileStream::close() {
  if (!is_open()) {
    return;
  }
  flush();
  if (!buffer_.close() || fail()) {
    failWith("Could not write file ");
  }
  if (set_ != nullptr) {
    set_->add({path_, std::move(temporary_), appendedFrom_});
    reset();
    return;
  }
  if (!temporary_.empty() && std::rename(temporary_.path().c_str(), path_.c_str()) != 0) {
    const int error = errno;
    const std::string path = path_;
    const std::string reason = fileErrorReason(error, path);
    discard();
    scd::throwFileError("Could not write file " + scd::quoted(path) + ": " + reason + ".");
  }
  reset();
}

void SaveFileStream::discard() noexcept {
  buffer_.abandon();
  clear();
  if (!path_.empty()) {
    SaveFileSet::Entry entry{path_, std::move(temporary_), appendedFrom_};
    SaveFileSet::drop(entry);
  }
  reset();
}

void SaveFileStream::failWith(const std::string& what) {
  const std::string path = path_;
  const int error = buffer_.error();
  discard();
  const std::string reason = error != 0 ? ": " + fileErrorReason(error, path) : std::string();
  scd::throwFileError(what + scd::quoted(path) + reason + ".");
}

void SaveFileStream::reset() noexcept {
  path_.clear();
  // Renamed into place, handed to a set or removed by now: the lock goes, the file stays where it is.
  temporary_.release();
  appendedFrom_ = -1;
  set_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// SaveFileSet

SaveFileSet::~SaveFileSet() {
  discard();
}

bool SaveFileSet::take(const std::string& path, Entry& entry) {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == path; });
  if (found == entries_.end()) {
    return false;
  }
  entry = std::move(*found);
  entries_.erase(found);
  return true;
}

void SaveFileSet::add(Entry entry) {
  entries_.push_back(std::move(entry));
}

void SaveFileSet::addTemporary(std::string path, TemporaryFile temporary) {
  add(Entry{.path = std::move(path), .temporary = std::move(temporary)});
}

void SaveFileSet::onDiscard(std::function<void()> restore) {
  restores_.push_back(std::move(restore));
}

void SaveFileSet::drop(Entry& entry) noexcept {
  try {
    if (!entry.temporary.empty()) {
      entry.temporary.remove();
    } else if (entry.appendedFrom >= 0 && !entry.path.empty()) {
      // Cut a failed append back, so the file holds exactly what earlier saves wrote.
      if (::truncate(entry.path.c_str(), static_cast<off_t>(entry.appendedFrom)) != 0) {
        logging::tryLog(logging::Severity::warning,
                        "Could not restore " + scd::quoted(entry.path) + " after a failed write.");
      }
    }
  } catch (...) {
  }
}

void SaveFileSet::discard() noexcept {
  for (Entry& entry : entries_) {
    drop(entry);
  }
  entries_.clear();
  for (auto restore = restores_.rbegin(); restore != restores_.rend(); ++restore) {
    try {
      (*restore)();
    } catch (...) {
    }
  }
  restores_.clear();
}

void SaveFileSet::commit() {
  // Which renamed files took a free name: a failure takes those out again.
  std::vector<bool> placedAnew(entries_.size(), false);
  for (size_t k = 0; k < entries_.size(); ++k) {
    const Entry& entry = entries_[k];
    if (entry.temporary.empty()) {
      continue;
    }
    struct stat info {};
    const bool taken = ::lstat(entry.path.c_str(), &info) == 0;
    if (std::rename(entry.temporary.path().c_str(), entry.path.c_str()) != 0) {
      const std::string path = entry.path;
      const std::string reason = fileErrorReason(errno, path);
      for (size_t done = 0; done < k; ++done) {
        if (entries_[done].temporary.empty()) {
          drop(entries_[done]);
        } else if (placedAnew[done]) {
          std::remove(entries_[done].path.c_str());
        }
      }
      // The renamed ones let go of their locks; the rest are removed.
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(k));
      discard();
      scd::throwFileError("Could not write file " + scd::quoted(path) + ": " + reason + ".");
    }
    placedAnew[k] = !taken;
  }
  entries_.clear();
  restores_.clear();
}

// ---------------------------------------------------------------------------------------------
// SaveFileBase

SaveFileBase::SaveFileBase(const std::string& nodePath, const std::string& baseDirectory, const std::string& name,
                           const std::string& extension)
    : baseDirectory(baseDirectory),
      name(name),
      subDirectoryName(makeSubDirectoryName(name, 0)),
      extension(extension),
      nodePath(nodePath) {}

SaveFileBase::~SaveFileBase() = default;

std::string SaveFileBase::assembleSubDirectoryName() const {
  return makeSubDirectoryName(name, directoryCounter);
}

std::string SaveFileBase::fileName(const std::string& suffix) const {
  return makeFileName(devicePathToFsName(nodePath) + suffix, fileCounter, extension);
}

std::string SaveFileBase::fullFileName(const std::string& suffix) const {
  return (boost::filesystem::path(baseDirectory) / subDirectoryName / fileName(suffix)).string();
}

void SaveFileBase::createSubDirectory() {
  if (subDirectoryCreated) {
    return;
  }
  makeDirectories(boost::filesystem::path(baseDirectory) / subDirectoryName);
  subDirectoryCreated = true;
}

void SaveFileBase::open() {
  createSubDirectory();
  if (!stream.is_open()) {
    stream.open(fullFileName(""), !truncateOnOpen, fileSet);
  }
}

void SaveFileBase::checkStream() {
  try {
    stream.check();
  } catch (...) {
    // The file is gone: none of its bytes count as saved.
    currentFileBytes = 0;
    throw;
  }
}

void SaveFileBase::updateBytesWritten() {
  if (!stream.is_open()) {
    return;
  }
  checkStream();
  const auto position = stream.tellp();
  checkStream();
  currentFileBytes = static_cast<uint64_t>(static_cast<std::streamoff>(position));
}

void SaveFileBase::close() {
  if (!stream.is_open()) {
    return;
  }
  updateBytesWritten();
  try {
    stream.close();
  } catch (...) {
    currentFileBytes = 0;
    throw;
  }
}

void SaveFileBase::incrementStream() {
  close();
  ++fileCounter;
  closedFilesBytes += currentFileBytes;
  currentFileBytes = 0;
  fileRowCount = 0;
  fileStateFlag = false;
}

void SaveFileBase::setDirectoryCounter(unsigned long counter) {
  if (counter == directoryCounter) {
    return;
  }
  close();
  subDirectoryCreated = false;
  fileCounter = 0;
  fileRowCount = 0;
  resetByteCounter();
  fileStateFlag = false;
  directoryCounter = counter;
  subDirectoryName = assembleSubDirectoryName();
}

SaveFileBase::SavePoint SaveFileBase::savePoint() const {
  return {directoryCounter, fileCounter,      baseDirectory,       subDirectoryName, closedFilesBytes,
          currentFileBytes, subDirectoryCreated, fileStateFlag, fileRowCount};
}

void SaveFileBase::returnTo(const SavePoint& point) {
  directoryCounter = point.directoryCounter;
  fileCounter = point.fileCounter;
  baseDirectory = point.baseDirectory;
  subDirectoryName = point.subDirectoryName;
  closedFilesBytes = point.closedFilesBytes;
  currentFileBytes = point.currentFileBytes;
  subDirectoryCreated = point.subDirectoryCreated;
  fileStateFlag = point.fileStateFlag;
  fileRowCount = point.fileRowCount;
}

// ---------------------------------------------------------------------------------------------
// SaveFileTemplate

SaveFileTemplate::SaveFileTemplate(const char* text) {
  std::istringstream in{std::string(text != nullptr ? text : "")};
  init(in);
}

SaveFileTemplate::SaveFileTemplate(const char* defaultText, const boost::filesystem::path& file) {
  namespace fs = boost::filesystem;
  boost::system::error_code error;
  if (!fs::exists(file, error)) {
    logging::detail::LogRecord(logging::Severity::status) << "Creating default save template in " << file.string();
    try {
      if (file.has_parent_path() && !fs::is_directory(file.parent_path(), error)) {
        makeDirectories(file.parent_path());
      }
      SaveFileStream out;
      out.open(file.string(), false);
      out << (defaultText != nullptr ? defaultText : "");
      out.close();
    } catch (const Exception& e) {
      scd::throwFileError("Could not create default save template " + file.string() + ": " + e.what());
    }
  }
  // Read only from a regular file: a pipe under the template's name would hold the module for ever.
  RegularFile source(file.string());
  if (std::string text; source && source.readAll(text)) {
    std::istringstream in(std::move(text));
    init(in);
  }
}

void SaveFileTemplate::init(std::istream& in) {
  std::string lines;
  std::string last;
  bool any = false;
  bool several = false;
  for (std::string line; std::getline(in, line);) {
    if (any) {
      lines += last;
      lines += '\n';
      several = true;
    }
    last = std::move(line);
    any = true;
  }
  if (!any) {
    return;
  }
  row = last + '\n';
  if (several) {
    header = std::move(lines);
  }
}

}  // namespace oxmira
