#include "modules/common/save_interface_commons.h"

#include <fcntl.h>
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
#include <exception>
#include <istream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "utils/file_names.h"
#include "utils/filesystem/file_errors.h"
#include "utils/filesystem/files.h"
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

// Creates a new, empty file next to `path` under a name no other file has, and returns that name.
std::string createTemporaryFile(const std::string& path) {
  static std::atomic<uint64_t> sequence{0};
  const fs::path target(path);
  std::string stem = target.filename().string();
  truncateUtf8Safe(stem, kTemporaryStemBytes);
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const auto candidate =
        (target.parent_path() / fmt::format(".{}.{}-{}.tmp", stem, ::getpid(), sequence.fetch_add(1))).string();
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) {
      throwFileError("Could not open file " + quoted(path) + " for writing: " + fileErrorReason(errno, path) +
                     ".");
    }
  }
  throwFileError("Could not open file " + quoted(path) + " for writing: no free temporary name beside it.");
}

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

uint64_t nextDirectoryCounter(const boost::filesystem::path& folder, const std::string& name) {
  namespace fs = boost::filesystem;
  const std::string stem = scd::safeName(name);
  boost::system::error_code error;
  if (!fs::is_directory(folder, error)) {
    return 0;
  }
  std::optional<uint64_t> largest;
  fs::directory_iterator entry(folder, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    boost::system::error_code statusError;
    if (!fs::is_directory(entry->path(), statusError)) {
      continue;
    }
    const std::string component = entry->path().filename().string();
    if (!scd::holdsNumberedName(component, stem)) {
      continue;
    }
    const auto number = scd::trailingNumber(component);
    // The largest number has no successor: such an entry cannot be continued.
    if (number && *number != std::numeric_limits<uint64_t>::max()) {
      largest = std::max(largest.value_or(0), *number);
    }
  }
  if (error) {
    scd::throwFileError("Could not read directory " + scd::quoted(folder.string()) + ": " +
                        fileErrorReason(error.value(), folder.string()) + ".");
  }
  return largest ? *largest + 1 : 0;
}

std::string createTemporaryFile(const std::string& path) {
  return scd::createTemporaryFile(path);
}

boost::filesystem::path defaultSettingsPath() {
  return VxFolder("WebServer").folderPath(VxFolder::vxFolder(VxFolder::settings), "");
}

// ---------------------------------------------------------------------------------------------
// SaveFileStream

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

void SaveFileStream::open(const std::string& path, bool binary, bool append) {
  close();
  std::ios::openmode mode = std::ios::out | (binary ? std::ios::binary : std::ios::openmode{});
  clear();
  path_ = path;
  uncaughtAtOpen_ = std::uncaught_exceptions();
  appendedFrom_ = append ? scd::regularFileLength(path) : -1;
  if (!buffer_) {
    buffer_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  }
  // Taken only by a closed file buffer: set before every open.
  rdbuf()->pubsetbuf(buffer_.get(), static_cast<std::streamsize>(kBufferBytes));
  const bool appendToExisting = append && boost::filesystem::exists(boost::filesystem::path(path));
  if (appendToExisting && appendedFrom_ < 0) {
    // Only a regular file is appended to: opening a pipe for writing would wait for a reader, for ever.
    struct stat info {};
    const std::string reason =
        ::stat(path.c_str(), &info) == 0 ? notAFileReason(info.st_mode) : fileErrorReason(errno, path);
    reset();
    scd::throwFileError("Could not open file " + scd::quoted(path) + " for writing: " + reason + ".");
  }
  if (appendToExisting) {
    std::ofstream::open(path, mode | std::ios::app);
  } else {
    try {
      temporaryPath_ = scd::createTemporaryFile(path);
    } catch (...) {
      reset();
      throw;
    }
    // The temporary file is new and empty: opened without truncation, since a truncation of an empty file
    // makes the file system write all its data back when the file is closed (ext4's safeguard for files
    // replaced by truncate and rewrite), which the save would then wait for.
    std::ofstream::open(temporaryPath_, mode | std::ios::in);
  }
  const int openError = errno;
  if (!is_open()) {
    const std::string reason = fileErrorReason(openError, path);
    discard();
    scd::throwFileError("Could not open file " + scd::quoted(path) + " for writing: " + reason + ".");
  }
  if (appendToExisting) {
    // The write position counts the bytes already in the file.
    seekp(0, std::ios::end);
    if (fail()) {
      clear();
    }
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
  std::ofstream::close();
  if (fail()) {
    failWith("Could not write file ");
  }
  if (!temporaryPath_.empty() && std::rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    const std::string path = path_;
    const std::string reason = fileErrorReason(error, path);
    discard();
    scd::throwFileError("Could not write file " + scd::quoted(path) + ": " + reason + ".");
  }
  reset();
}

void SaveFileStream::discard() noexcept {
  try {
    if (is_open()) {
      std::ofstream::close();
    }
    clear();
    if (!temporaryPath_.empty()) {
      std::remove(temporaryPath_.c_str());
    } else if (appendedFrom_ >= 0 && !path_.empty()) {
      // Cut a failed append back, so the file holds exactly what earlier saves wrote.
      if (::truncate(path_.c_str(), static_cast<off_t>(appendedFrom_)) != 0) {
        logging::tryLog(logging::Severity::warning,
                        "Could not restore " + scd::quoted(path_) + " after a failed write.");
      }
    }
  } catch (...) {
  }
  reset();
}

void SaveFileStream::failWith(const std::string& what) {
  const std::string path = path_;
  discard();
  scd::throwFileError(what + scd::quoted(path) + ".");
}

void SaveFileStream::reset() noexcept {
  path_.clear();
  temporaryPath_.clear();
  appendedFrom_ = -1;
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

void SaveFileBase::open(bool binary) {
  createSubDirectory();
  if (!stream.is_open()) {
    stream.open(fullFileName(""), binary, !truncateOnOpen);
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

// ---------------------------------------------------------------------------------------------
// SaveFileTemplate

SaveFileTemplate::SaveFileTemplate(const char* text) {
  std::istringstream in{std::string(text != nullptr ? text : "")};
  init(in);
}

SaveFileTemplate::SaveFileTemplate(const char* defaultText, const boost::filesystem::path& file, bool binary) {
  namespace fs = boost::filesystem;
  boost::system::error_code error;
  if (!fs::exists(file, error)) {
    logging::detail::LogRecord(logging::Severity::status) << "Creating default save template in " << file.string();
    try {
      if (file.has_parent_path() && !fs::is_directory(file.parent_path(), error)) {
        makeDirectories(file.parent_path());
      }
      SaveFileStream out;
      out.open(file.string(), binary, false);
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
