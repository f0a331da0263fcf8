/*
 * Appends formatted log lines to numbered files and deletes old files to stay inside the
 * configured limits. consume drives the cycle: it closes a file that the next line would fill,
 * opens another on demand and writes the line. Closing hands the file to collect, which keeps
 * collected_ sorted by last write time and lets enforceLimits delete from the front. fd_,
 * currentPath_ and written_ describe the open file together. scanForFiles fills the same list from
 * the folder and moves counter_ past the numbers it finds.
 */
#include "logging/rotating_file_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <boost/filesystem/operations.hpp>

#include "utils/string_utils.h"

namespace oxmira::logging::detail {

namespace fs = boost::filesystem;

namespace {

constexpr int kMaxNameAttempts = 1000;

std::string todayText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// write may accept fewer bytes than asked, so the loop advances by n until nothing is left; a call
// interrupted by a signal is repeated.
void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "Failed to write log file " + path.string());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<std::string_view> logFileCounter(std::string_view fileName, std::string_view appName) {
  constexpr std::size_t kDateDigits = 8;
  constexpr std::size_t kMinCounterDigits = 5;
  constexpr std::string_view kExtension = ".log";
  if (!fileName.starts_with(appName) || !fileName.substr(appName.size()).starts_with('_') ||
      !fileName.ends_with(kExtension)) {
    return std::nullopt;
  }
  // With appName "app" and a 22-character name, start is 4 and middle has 22 - 4 - 4 = 14
  // characters, exactly the minimum of 8 + 1 + 5.
  const std::size_t start = appName.size() + 1;
  if (fileName.size() < start + kExtension.size()) {
    return std::nullopt;
  }
  // "<YYYYMMDD>_<counter>" between the application's name and the extension.
  const std::string_view middle = fileName.substr(start, fileName.size() - kExtension.size() - start);
  if (middle.size() < kDateDigits + 1 + kMinCounterDigits || !isAsciiDigits(middle.substr(0, kDateDigits)) ||
      middle[kDateDigits] != '_') {
    return std::nullopt;
  }
  const std::string_view counter = middle.substr(kDateDigits + 1);
  return isAsciiDigits(counter) ? std::optional(counter) : std::nullopt;
}

RotatingFileBackend::RotatingFileBackend(RotatingFileSettings settings) : settings_(std::move(settings)) {}

RotatingFileBackend::~RotatingFileBackend() {
  try {
    closeCurrentFile();
  } catch (...) {
    // A destructor must not throw; the file stays where it is.
  }
}

void RotatingFileBackend::consume(const boost::log::record_view&, const string_type& line) {
  const bool needsNewline = line.empty() || line.back() != '\n';
  const std::uint64_t size = line.size() + (needsNewline ? 1 : 0);
  // With a rotationSize of 100 and 90 bytes written, a 9-character line plus its line feed reaches
  // 100 and goes to a new file. The written_ > 0 test lets a line above the limit go whole into an
  // empty file.
  if (fd_ >= 0 && written_ > 0 && written_ + size >= settings_.rotationSize) {
    closeCurrentFile();
  }
  if (fd_ < 0) {
    openNextFile();
  }
  writeAll(fd_, line.data(), line.size(), currentPath_);
  if (needsNewline) {
    writeAll(fd_, "\n", 1, currentPath_);
  }
  written_ += size;
}

void RotatingFileBackend::openNextFile() {
  const std::string date = todayText();
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // counter_ advances on each attempt, so a taken name is passed over and the next file
    // continues from there.
    const fs::path path =
        settings_.folder / fmt::format("{}_{}_{:05}.log", settings_.appName, date, counter_++);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      currentPath_ = path;
      written_ = 0;
      return;
    }
    if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "Failed to open log file " + path.string());
    }
  }
  throw std::runtime_error("Failed to find a free log file name in " + settings_.folder.string());
}

void RotatingFileBackend::closeCurrentFile() {
  if (fd_ < 0) {
    return;
  }
  ::close(fd_);
  // Marked closed before the steps below, which can throw, so that the destructor cannot close the
  // descriptor again.
  fd_ = -1;
  boost::system::error_code error;
  const std::time_t lastWrite = fs::last_write_time(currentPath_, error);
  collect({currentPath_, written_, error ? std::time(nullptr) : lastWrite});
  currentPath_.clear();
  written_ = 0;
}

void RotatingFileBackend::collect(CollectedFile file) {
  const auto position =
      std::upper_bound(collected_.begin(), collected_.end(), file.lastWrite,
                       [](std::time_t time, const CollectedFile& f) { return time < f.lastWrite; });
  collected_.insert(position, std::move(file));
  enforceLimits();
}

void RotatingFileBackend::enforceLimits() {
  std::uint64_t total = 0;
  for (const auto& file : collected_) {
    total += file.size;
  }
  auto freeSpace = [this] {
    boost::system::error_code error;
    const auto space = fs::space(settings_.folder, error);
    // A failed query counts as unlimited space, so it never causes a deletion.
    return error ? UINT64_MAX : static_cast<std::uint64_t>(space.available);
  };
  // Five files of 4 MiB against a maxTotalSize of 16 MiB lose only the oldest, since 16 > 16 is
  // false. Free space is asked again after each deletion.
  while (!collected_.empty() && (collected_.size() > settings_.maxFiles || total > settings_.maxTotalSize ||
                                 freeSpace() < settings_.minFreeSpace)) {
    boost::system::error_code error;
    fs::remove(collected_.front().path, error);
    total -= collected_.front().size;
    // The entry is dropped even when remove failed, so the loop ends in any case.
    collected_.pop_front();
  }
}

void RotatingFileBackend::scanForFiles() {
  std::uint64_t nextCounter = counter_;
  collected_.clear();
  for (const auto& entry : fs::directory_iterator(settings_.folder)) {
    const std::string name = entry.path().filename().string();
    const auto counter = logFileCounter(name, settings_.appName);
    if (!counter || !fs::is_regular_file(entry.symlink_status()) || entry.path() == currentPath_) {
      continue;
    }
    // Eighteen digits fit into 64 bits, so stoull cannot overflow; "00012" makes the next number
    // at least 13. A file with a longer counter is still collected.
    if (counter->size() <= 18) {
      nextCounter = std::max<std::uint64_t>(nextCounter, std::stoull(std::string(*counter)) + 1);
    }
    collected_.push_back({entry.path(), fs::file_size(entry.path()), fs::last_write_time(entry.path())});
  }
  std::stable_sort(collected_.begin(), collected_.end(),
                   [](const CollectedFile& a, const CollectedFile& b) { return a.lastWrite < b.lastWrite; });
  counter_ = nextCounter;
}

}  // namespace oxmira::logging::detail
