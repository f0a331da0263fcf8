#include "utils/filesystem/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/exception/error_info.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include "logging/log_record.h"
#include "utils/file_names.h"
#include "utils/filesystem/file_errors.h"
#include "utils/filesystem/regular_file.h"
#include "utils/ptree_json.h"
#include "utils/typed_value.h"

namespace oxmira {
namespace {

using PathInfo = boost::error_info<PathTag, std::string>;

constexpr int kReadFlagsForCache =
    boost::property_tree::xml_parser::no_comments | boost::property_tree::xml_parser::trim_whitespace;
constexpr size_t kMemFileBlock = 4096;
constexpr size_t kMaxTokenLength = 4095;

bool has(uint32_t mode, uint32_t flag) {
  return (mode & flag) != 0;
}

int systemFlags(uint32_t mode) {
  int flags = 0;
  if (has(mode, openmode::in)) {
    if (has(mode, openmode::app))
      flags = O_RDWR | O_CREAT | O_APPEND;
    else if (has(mode, openmode::trunc))
      flags = O_RDWR | O_CREAT | O_TRUNC;
    else if (has(mode, openmode::out))
      flags = O_RDWR;
    else
      flags = O_RDONLY;
  } else {
    flags = has(mode, openmode::app) ? (O_WRONLY | O_CREAT | O_APPEND) : (O_WRONLY | O_CREAT | O_TRUNC);
  }
  if (has(mode, openmode::noreplace)) flags |= O_EXCL;
  return flags | O_CLOEXEC;
}

bool validMode(uint32_t mode) {
  if (!has(mode, openmode::in) && !has(mode, openmode::out) && !has(mode, openmode::app)) return false;
  if (has(mode, openmode::noreplace) && !has(mode, openmode::out)) return false;
  if (has(mode, openmode::trunc) && (!has(mode, openmode::out) || has(mode, openmode::app))) return false;
  return true;
}

// The whole of a regular file; a pipe, device or folder is refused unread.
std::string readRegular(const boost::filesystem::path& path) {
  RegularFile file(path.string());
  if (!file) {
    throwWithLocation(FilesystemException(boost::system::error_code(file.error() != 0 ? file.error() : EINVAL,
                                                                    boost::system::system_category()),
                                          path.string(),
                                          "Failed to open file '{}' for reading: " + file.reason() + "."));
  }
  std::string data;
  if (!file.readAll(data)) {
    throwWithLocation(FilesystemException(boost::system::error_code(EIO, boost::system::system_category()),
                                          path.string(), "Failed to read file '{}'."));
  }
  return data;
}

// Token reader of the memory-image format.
class MemFileReader {
 public:
  MemFileReader(uint8_t* buffer, uint32_t length, int32_t* highest)
      : buffer_(buffer), length_(length), highest_(highest) {}

  // Feeds one character; returns a result code other than 0 to stop.
  uint32_t feed(char c) {
    const auto result = step(c);
    previous_ = c;
    return result;
  }

  // End of file: a token without a delimiter behind it is still written.
  uint32_t finish() {
    if (state_ == State::address || state_ == State::data) return endToken();
    return 0;
  }

 private:
  enum class State { between, afterSlash, lineComment, blockComment, address, data };

  static bool isDelimiter(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
  static bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static uint8_t hexValue(char c) {
    if (c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
  }

  uint32_t step(char c) {
    switch (state_) {
      case State::between:
        return between(c);
      case State::afterSlash:
        if (c == '/') {
          state_ = State::lineComment;
        } else if (c == '*') {
          state_ = State::blockComment;
        } else {
          return VX_ERROR_COMMAND;
        }
        return 0;
      case State::lineComment:
        if (c == '\n') state_ = State::between;
        return 0;
      case State::blockComment:
        // Ends at a '/' right after a '*', which may be the '*' of the opening "/*".
        if (c == '/' && previous_ == '*') state_ = State::between;
        return 0;
      case State::address:
      case State::data:
        if (isHex(c)) {
          token_ += c;
          return token_.size() > kMaxTokenLength ? uint32_t{VX_ERROR_LENGTH} : uint32_t{0};
        }
        if (isDelimiter(c) || c == '/') {
          if (const auto result = endToken()) return result;
          state_ = State::between;
          return c == '/' ? between(c) : 0;
        }
        return VX_ERROR_COMMAND;
    }
    return 0;
  }

  uint32_t between(char c) {
    if (isDelimiter(c)) return 0;
    token_.clear();
    if (c == '/') {
      state_ = State::afterSlash;
    } else if (c == '@') {
      state_ = State::address;
    } else if (isHex(c)) {
      state_ = State::data;
      token_ += c;
    } else {
      return VX_ERROR_COMMAND;
    }
    return 0;
  }

  uint32_t endToken() {
    if (state_ == State::address) {
      uint32_t address = 0;
      for (char c : token_) address = address * 16 + hexValue(c);
      position_ = address;
      return 0;
    }
    size_t i = 0;
    if (token_.size() % 2 == 1) {
      if (const auto result = write(hexValue(token_[0]))) return result;
      i = 1;
    }
    for (; i < token_.size(); i += 2) {
      if (const auto result = write(static_cast<uint8_t>(hexValue(token_[i]) * 16 + hexValue(token_[i + 1]))))
        return result;
    }
    return 0;
  }

  uint32_t write(uint8_t byte) {
    if (position_ >= length_) return VX_ERROR_LENGTH;
    buffer_[position_++] = byte;
    if (highest_ != nullptr && static_cast<int64_t>(position_) > *highest_)
      *highest_ = static_cast<int32_t>(position_);
    return 0;
  }

  uint8_t* buffer_;
  uint64_t length_;
  int32_t* highest_;
  uint64_t position_ = 0;
  State state_ = State::between;
  std::string token_;
  char previous_ = '\0';
};

// The message with the first "{}" replaced by the path.
std::string withPath(std::string message, const std::string& path) {
  const auto placeholder = message.find("{}");
  if (placeholder != std::string::npos) message.replace(placeholder, 2, path);
  return message;
}

struct CachedXml {
  std::shared_ptr<const boost::property_tree::ptree> tree;
  std::time_t lastWrite = 0;
};

// Threads may read files at once: the cache has a lock, and a reader keeps its own reference to a tree, so
// a tree replaced after a change of its file stays valid for those who hold it.
struct XmlCache {
  std::mutex lock;
  std::map<boost::filesystem::path, CachedXml> entries;
};

XmlCache& xmlCache() {
  static XmlCache cache;
  return cache;
}

std::shared_ptr<const boost::property_tree::ptree> readXmlShared(const boost::filesystem::path& path) {
  return std::make_shared<const boost::property_tree::ptree>(readXml(path, kReadFlagsForCache));
}

// Called with the cache's lock held.
void preloadFolder(std::map<boost::filesystem::path, CachedXml>& cache, const boost::filesystem::path& path) {
  const auto folder = path.has_parent_path() ? path.parent_path() : boost::filesystem::path(".");
  boost::system::error_code ec;
  for (boost::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto entry = it->path();
    if (entry.extension() != path.extension()) continue;
    try {
      CachedXml cached;
      cached.lastWrite = boost::filesystem::last_write_time(entry);
      cached.tree = readXmlShared(entry);
      cache[entry] = std::move(cached);
    } catch (const std::exception& e) {
      logging::detail::LogRecord(logging::Severity::warning)
          << "File " << entry << " was not preloaded due to an error: " << e.what();
    }
  }
}

}  // namespace

FilesystemException::FilesystemException(const boost::system::error_code& code, const std::string& path,
                                         const std::string& message)
    : Exception(code, withPath(message, path)) {
  *this << PathInfo(path);
}

const std::string& FilesystemException::path() const {
  static const std::string none;
  const auto* path = boost::get_error_info<PathInfo>(*this);
  return path != nullptr ? *path : none;
}

boost::iostreams::file_descriptor open(const boost::filesystem::path& path, uint32_t mode,
                                       boost::system::error_code& result) {
  if (!validMode(mode)) {
    result.assign(EINVAL, boost::system::generic_category());
    return {};
  }
  const int fd = ::open(path.c_str(), systemFlags(mode), 0666);
  if (fd < 0) {
    result.assign(errno, boost::system::system_category());
    return {};
  }
  if (has(mode, openmode::ate) && ::lseek(fd, 0, SEEK_END) < 0) {
    result.assign(errno, boost::system::system_category());
    ::close(fd);
    return {};
  }
  result.clear();
  return boost::iostreams::file_descriptor(fd, boost::iostreams::close_handle);
}

std::string readBin(const boost::filesystem::path& path) {
  std::string data;
  readBinTo(path, data);
  return data;
}

void readBinTo(const boost::filesystem::path& path, std::string& target) {
  target = readRegular(path);
}

boost::json::value readJson(const boost::filesystem::path& path) {
  const auto text = readRegular(path);
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) throw boost::system::system_error(ec);
  return parser.release();
}

void writeJson(const boost::filesystem::path& path, const boost::json::value& value) {
  boost::system::error_code result;
  auto fd = open(path, openmode::out, result);
  if (result)
    throwWithLocation(FilesystemException(result, path.string(), "Failed to open file '{}' for writing."));
  const auto text = boost::json::serialize(value);
  size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd.handle(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throwWithLocation(
          FilesystemException(boost::system::error_code(errno, boost::system::system_category()),
                              path.string(), "Failed to write file '{}'."));
    }
    done += static_cast<size_t>(n);
  }
}

boost::property_tree::ptree toPtree(const boost::json::value& value) {
  std::istringstream in(boost::json::serialize(value));
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

boost::json::value toJson(const boost::property_tree::ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return boost::json::parse(out.str());
}

uint32_t readMemFile(const std::string& name, uint8_t* buffer, uint32_t length, int32_t* highest) {
  if (highest != nullptr) *highest = 0;
  if (length != 0) std::fill(buffer, buffer + length, uint8_t{0});
  RegularFile file(name);
  if (!file) return VX_ERROR_FILE;
  MemFileReader reader(buffer, length, highest);
  char block[kMemFileBlock];
  for (;;) {
    const auto count = file.read(block, sizeof block);
    if (count < 0) return VX_ERROR_FILE;
    if (count == 0) break;
    for (std::ptrdiff_t i = 0; i < count; ++i)
      if (const auto result = reader.feed(block[i])) return result;
  }
  return reader.finish();
}

std::vector<uint8_t> readWholeFile(const std::string& name) {
  RegularFile file(name);
  std::vector<uint8_t> data(file ? static_cast<size_t>(file.size()) : 0);
  if (data.empty() || !file.readExactly(reinterpret_cast<char*>(data.data()), data.size())) {
    throwWithLocation(Exception("Error loading file '" + name + "' or the file is empty."));
  }
  return data;
}

boost::property_tree::ptree readXml(const boost::filesystem::path& path, int flags) {
  std::istringstream in(readRegular(path));
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(in, tree, flags);
  return tree;
}

std::shared_ptr<const boost::property_tree::ptree> readXmlCached(const boost::filesystem::path& path) {
  auto& xml = xmlCache();
  std::lock_guard lock(xml.lock);
  auto& cache = xml.entries;
  if (cache.empty()) preloadFolder(cache, path);
  const auto lastWrite = boost::filesystem::last_write_time(path);
  const auto found = cache.find(path);
  if (found != cache.end() && found->second.tree && lastWrite == found->second.lastWrite) {
    return found->second.tree;
  }
  auto tree = readXmlShared(path);
  cache[path] = CachedXml{tree, lastWrite};
  return tree;
}

bool isDirectoryWriteable(const boost::filesystem::path& folder) {
  // A file without a name first, which nothing can outlive: a process killed while it probes leaves nothing in
  // the folder.
  if (const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
    return true;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return false;
  }
  // Where the file system makes no such files, a named one, under a name of the savers' temporary files, which
  // the next save into the folder takes for a leftover if this process ends before it is gone.
  static std::atomic<uint64_t> sequence{0};
  std::random_device random;
  const auto probe = folder / fmt::format(".oxmira-write-probe-{:08x}.{}-{}.tmp", random(), ::getpid(),
                                          sequence.fetch_add(1));
  return canCreateFileForWriting(probe);
}

void makeDirectories(const boost::filesystem::path& folder) {
  boost::system::error_code error;
  boost::filesystem::create_directories(folder, error);
  if (error) {
    throwWithLocation(Exception(VX_ERROR_FILE, "Could not create directory '" + folder.string() + "': " +
                                                   fileErrorReason(error.value(), folder.string()) + "."));
  }
  if (!isDirectoryWriteable(folder)) {
    // The probe tells only that no file could be made; the access check tells why, where it can.
    const int why = ::access(folder.c_str(), W_OK) != 0 ? errno : EACCES;
    throwWithLocation(Exception(VX_ERROR_FILE, "Could not access directory '" + folder.string() +
                                                   "': " + fileErrorReason(why, folder.string()) + "."));
  }
}

}  // namespace oxmira
