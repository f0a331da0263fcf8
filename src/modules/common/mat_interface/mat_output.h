#pragma once
// The output of a MAT file, internal to the MAT writer: producing the bytes and writing them overlap.
//
// Array values are gathered from the chunks while the file is written, which makes writing a large file as
// much work for the processor as for the file system. A `MatBlockWriter` is the stream buffer the elements
// write through: the caller fills one block while a writer thread hands the filled blocks to the target
// stream. Arrays that draw their values from the samples of a chunk do not write them in place: they leave
// room for them (`defer`), and `finish` draws all arrays of one chunk together, a few thousand samples at a
// time, so that the samples are read from memory once instead of once per array. The writer thread puts each
// piece at its place in the file. A failed write of the target surfaces as std::ios_base::failure on the
// caller's next hand-over or at `finish`.
//
// The blocks (three of `kBlockBytes`) are kept by the process and reused by later writers on any thread, so
// that a save does not pay again for fresh memory. Fresh blocks are left unwritten until used and backed by
// large pages where the system offers them: fresh small pages, faulted in one by one, made a process's first
// save cost more than the data it wrote. Large blocks keep the pieces handed to the file few: each array of a
// chunk gets one region per block.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>
#include <vector>

namespace oxmira::mat {

// Values that are drawn when the elements are written: `count` values of `valueSize` bytes from `fill`.
struct DeferredValues {
  // Values of one group (one chunk's samples) are drawn together.
  const void* group = nullptr;
  uint64_t count = 0;
  size_t valueSize = 0;
  // Writes values first .. first + n - 1 to `out`, which is aligned for the values.
  std::function<void(uint64_t first, uint64_t n, char* out)> fill;
};

// The bytes of one block: aligned to a large page, unwritten when fresh.
class BlockBytes {
 public:
  explicit BlockBytes(size_t size);
  char* data() noexcept { return data_.get(); }
  size_t size() const noexcept { return size_; }

 private:
  struct Free {
    void operator()(char* data) const noexcept;
  };
  std::unique_ptr<char, Free> data_;
  size_t size_;
};

class MatBlockWriter : public std::streambuf {
 public:
  // Starts the writer thread; `target`, positioned at 0, is used by that thread alone until `finish` returns
  // or the writer is destroyed.
  explicit MatBlockWriter(std::ostream& target);
  // Stops the writer thread; blocks not yet written are dropped. The blocks go back to the process's store.
  ~MatBlockWriter() override;
  MatBlockWriter(const MatBlockWriter&) = delete;
  MatBlockWriter& operator=(const MatBlockWriter&) = delete;

  // Leaves room for the values at the current position; they are drawn by `finish`.
  void defer(DeferredValues values);
  // Draws the deferred values, hands over the last block and waits until every block is written;
  // std::ios_base::failure when a write failed.
  void finish();
  // Bytes the file holds: everything written or deferred (final after `finish`).
  uint64_t size() const { return size_; }

  static constexpr size_t kBlockBytes = size_t{1} << 22;

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int_type overflow(int_type c) override;

 private:
  // A run of bytes of a block and where it goes in the file.
  struct Segment {
    uint64_t offset;
    size_t begin;
    size_t length;
  };
  struct Block {
    BlockBytes* bytes;
    std::vector<Segment> segments;
  };
  struct Deferred {
    uint64_t offset;
    DeferredValues values;
  };

  // File offset of the put position.
  uint64_t position() const { return openOffset_ + static_cast<uint64_t>(pptr() - (pbase() + openBegin_)); }
  // Closes the open segment at the put position and opens the next at `offset`, with at least `minimum` free
  // bytes in the block and its start aligned to 8 bytes.
  void moveTo(uint64_t offset, size_t minimum);
  // Queues the current block and takes a free one, waiting for one when all are queued.
  void handOver();
  void drawDeferred();
  void throwIfFailed();
  void run();

  std::ostream& target_;
  std::vector<std::unique_ptr<BlockBytes>> blocks_;
  BlockBytes* current_ = nullptr;
  // Closed segments of the current block; the open one starts at openBegin_ and goes to openOffset_.
  std::vector<Segment> segments_;
  size_t openBegin_ = 0;
  uint64_t openOffset_ = 0;
  uint64_t size_ = 0;
  std::vector<Deferred> deferred_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> queued_;
  std::vector<BlockBytes*> free_;
  bool writing_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  std::thread writer_;
};

}  // namespace oxmira::mat
