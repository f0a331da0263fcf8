#pragma once
// Sink backend writing rotating log files "<app>_<YYYYMMDD>_<NNNNN>.log" into one folder.
//
// Files are created exclusively and never through a symbolic link (O_CREAT | O_EXCL | O_NOFOLLOW),
// so an existing file is never truncated and a planted link is never followed. A file is closed
// and a new one begun when it would reach the rotation size. Closed files are collected: the
// oldest are deleted until at most `maxFiles` files and `maxTotalSize` bytes remain and the drive
// keeps `minFreeSpace` bytes free. Every line is written straight to the file (no buffering).

#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

namespace oxmira::logging::detail {

struct RotatingFileSettings {
  boost::filesystem::path folder;
  // File name prefix; names are "<appName>_<YYYYMMDD>_<counter of at least five digits>.log".
  std::string appName;
  std::uint64_t rotationSize = 4 * 1024 * 1024;
  std::uint64_t maxFiles = 512;
  std::uint64_t maxTotalSize = 16 * 1024 * 1024;
  std::uint64_t minFreeSpace = 100 * 1024 * 1024;
};

// The counter's digits of a file named "<appName>_<YYYYMMDD>_<counter of at least five digits>.log";
// empty for any other name. Linear in the name.
std::optional<std::string_view> logFileCounter(std::string_view fileName, std::string_view appName);

class RotatingFileBackend
    : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
 public:
  explicit RotatingFileBackend(RotatingFileSettings settings);
  // Closes and collects the current file.
  ~RotatingFileBackend();
  RotatingFileBackend(const RotatingFileBackend&) = delete;
  RotatingFileBackend& operator=(const RotatingFileBackend&) = delete;

  // Writes one formatted line (a line feed is added when missing); throws on write errors.
  void consume(const boost::log::record_view& record, const string_type& line);
  // Lines are written unbuffered; nothing to do.
  void flush() {}
  // Learns the existing log files of the folder, so that the collector counts them and the
  // counter continues after the highest number found.
  void scanForFiles();

  // The file being written; empty before the first record.
  const boost::filesystem::path& currentFile() const { return currentPath_; }

 private:
  struct CollectedFile {
    boost::filesystem::path path;
    std::uint64_t size;
    std::time_t lastWrite;
  };

  void openNextFile();
  void closeCurrentFile();
  void collect(CollectedFile file);
  void enforceLimits();

  RotatingFileSettings settings_;
  int fd_ = -1;
  boost::filesystem::path currentPath_;
  std::uint64_t written_ = 0;
  std::uint64_t counter_ = 0;
  // Closed files, oldest first.
  std::deque<CollectedFile> collected_;
};

using RotatingFileSink = boost::log::sinks::synchronous_sink<RotatingFileBackend>;

}  // namespace oxmira::logging::detail
