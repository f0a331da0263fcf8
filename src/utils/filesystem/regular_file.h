#pragma once
// A file named from outside opened for reading, safely: the name may lead to a pipe without a writer (whose
// opening alone waits for ever), a device that never ends, a folder, or a file far larger than the reader
// takes. `RegularFile` opens without waiting and checks what it opened, not the name (which may lead
// elsewhere by now): only a regular file of at most `maxBytes` bytes stays open, anything else is refused
// with the reason, before a byte is read or a buffer sized. Every reader of outside files takes its files
// from here.
//
//   RegularFile file(path, kMaxBytes);
//   if (!file) throw MyError("Cannot read '" + path + "': " + file.reason());
//   std::string bytes;
//   if (!file.readAll(bytes)) throw MyError(...);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace oxmira {

class RegularFile {
 public:
  enum class Links { follow, refuse };

  // Opens `path` for reading; `Links::refuse` also refuses a symbolic link at the name.
  RegularFile(const std::string& path, uint64_t maxBytes = std::numeric_limits<uint64_t>::max(),
              Links links = Links::follow);
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Whether the file is open: a regular file of at most the bytes asked for.
  explicit operator bool() const noexcept { return descriptor_ >= 0; }
  // Refused because nothing is at the name.
  bool missing() const noexcept { return missing_; }
  // Refused for its size alone; size() tells it.
  bool tooLarge() const noexcept { return tooLarge_; }
  // Why the file was refused, in the system's words ("it is a pipe, not a file", "Permission denied", "it is
  // larger than 1048576 bytes"); empty for an open file.
  const std::string& reason() const noexcept { return reason_; }
  // The operating-system error (errno) of a failed opening; 0 for an open file and for one refused for what
  // it is.
  int error() const noexcept { return error_; }
  // The file's size in bytes when it was opened (also of one refused as too large).
  uint64_t size() const noexcept { return size_; }
  int descriptor() const noexcept { return descriptor_; }

  // Reads at most `length` bytes from the current position into `buffer`, resuming after an interruption:
  // the count read, 0 at the end of the file, -1 on a failure (errno tells it).
  std::ptrdiff_t read(char* buffer, std::size_t length);
  // Reads `length` bytes from the current position; false when the file ended earlier, a read failed or the
  // file was refused.
  bool readExactly(char* buffer, std::size_t length);
  // Told each stretch of the file as it arrives, on the thread that read it: its offset and bytes. Stretches
  // arrive side by side, in no fixed order. One that throws makes the read fail.
  using Arrival = std::function<void(uint64_t offset, const char* bytes, std::size_t size)>;
  // Reads the first `length` bytes of the file into `buffer` with up to `readers` positioned reads side by
  // side, all but one on threads of their own (as many as can start), and leaves the position alone: a copy
  // from the page cache runs on one processor per read, so a large file so arrives several times faster. The
  // readers take stretches of `kStretchBytes` in turn, and `arrived` (when given) sees each stretch while it
  // is still in its reader's cache. False when the file ended earlier, a read failed or the file was refused.
  static constexpr std::size_t kStretchBytes = std::size_t{256} << 10;
  bool readExactlyInPieces(char* buffer, std::size_t length, unsigned readers, const Arrival& arrived = {});
  // Replaces `target` by the whole file as it was opened; false when it shrank meanwhile, a read failed or
  // the file was refused.
  bool readAll(std::string& target);

 private:
  void close() noexcept;
  // Reads `length` bytes at `offset`, resuming after an interruption; false as readExactly.
  bool readExactlyAt(char* buffer, std::size_t length, uint64_t offset) const;

  int descriptor_ = -1;
  int error_ = 0;
  uint64_t size_ = 0;
  bool missing_ = false;
  bool tooLarge_ = false;
  std::string reason_;
};

}  // namespace oxmira
