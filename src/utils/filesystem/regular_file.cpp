#include "utils/filesystem/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utils/filesystem/file_errors.h"

namespace oxmira {

RegularFile::RegularFile(const std::string& path, uint64_t maxBytes, Links links) {
  // Without O_NONBLOCK the opening of a pipe waits for a writer; a terminal is never made the controlling
  // one.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
  const int descriptor = ::open(path.c_str(), flags);
  if (descriptor < 0) {
    error_ = errno;
    missing_ = error_ == ENOENT;
    reason_ = links == Links::refuse && error_ == ELOOP ? "it is a link, not a file"
                                                        : fileErrorReason(error_, path);
    return;
  }
  descriptor_ = descriptor;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    error_ = errno;
    reason_ = fileErrorReason(error_, path);
  } else if (!S_ISREG(status.st_mode)) {
    reason_ = notAFileReason(status.st_mode);
  } else {
    size_ = static_cast<uint64_t>(status.st_size);
    if (size_ > maxBytes) {
      tooLarge_ = true;
      reason_ = "it is larger than " + std::to_string(maxBytes) + " bytes";
    } else if (::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
      error_ = errno;
      reason_ = fileErrorReason(error_, path);
    }
  }
  if (!reason_.empty()) close();
}

RegularFile::~RegularFile() {
  close();
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      error_(other.error_),
      size_(other.size_),
      missing_(other.missing_),
      tooLarge_(other.tooLarge_),
      reason_(std::move(other.reason_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    error_ = other.error_;
    size_ = other.size_;
    missing_ = other.missing_;
    tooLarge_ = other.tooLarge_;
    reason_ = std::move(other.reason_);
  }
  return *this;
}

void RegularFile::close() noexcept {
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

std::ptrdiff_t RegularFile::read(char* buffer, std::size_t length) {
  if (descriptor_ < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    const ssize_t got = ::read(descriptor_, buffer, length);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool RegularFile::readExactly(char* buffer, std::size_t length) {
  if (descriptor_ < 0) return false;
  std::size_t done = 0;
  while (done < length) {
    const std::ptrdiff_t got = read(buffer + done, length - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool RegularFile::readExactlyAt(char* buffer, std::size_t length, uint64_t offset) const {
  if (descriptor_ < 0) return false;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(descriptor_, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool RegularFile::readExactlyInPieces(char* buffer, std::size_t length, unsigned readers, const Arrival& arrived) {
  readers = static_cast<unsigned>(std::clamp<std::size_t>(readers, 1, length / kStretchBytes + 1));
  std::atomic<bool> whole{true};
  // The stretches are handed out one by one, so a reader that waits for a processor holds up only the stretch
  // it has, not a fixed share of the file.
  std::atomic<std::size_t> next{0};
  const auto readStretches = [&] {
    for (std::size_t at = next.fetch_add(kStretchBytes); at < length && whole.load();
         at = next.fetch_add(kStretchBytes)) {
      const std::size_t size = std::min(kStretchBytes, length - at);
      if (!readExactlyAt(buffer + at, size, at)) {
        whole.store(false);
      } else if (arrived) {
        try {
          arrived(at, buffer + at, size);
        } catch (...) {
          whole.store(false);  // on a reading thread an escaping exception would end the process
        }
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(readers - 1);
  for (unsigned reader = 1; reader < readers; ++reader) {
    try {
      threads.emplace_back(readStretches);
    } catch (const std::system_error&) {
      break;  // the readers that started, and the caller, read it all
    }
  }
  readStretches();
  for (std::thread& thread : threads) thread.join();
  return descriptor_ >= 0 && whole.load();
}

bool RegularFile::readAll(std::string& target) {
  target.resize(static_cast<std::size_t>(size_));
  return readExactly(target.data(), target.size());
}

}  // namespace oxmira
