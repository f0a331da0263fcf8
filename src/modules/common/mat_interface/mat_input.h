#pragma once
// The bounded byte source of the MAT reader, internal to the MAT reader.
//
// Every read is checked against the bytes left before anything is read or allocated: a count larger than the
// data, a truncated file or an element that claims more than its enclosing element holds end in an Exception
// (file error) instead of an over-read or an unbounded allocation. Nesting depth and the bytes inflated from
// compressed elements are capped by `MatReadLimits`. An input reads from a seekable stream (from its current
// position to its end) or from memory (the inflated bytes of a compressed element).

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>

namespace oxmira::mat {

struct MatReadLimits {
  // Bytes that the compressed elements of one file may inflate to, all together.
  uint64_t maxInflatedBytes = uint64_t{1} << 30;
  // Elements nested inside each other (arrays, cells, structures, compressed elements).
  uint32_t maxDepth = 64;
};

class MatInput {
 public:
  // Reads `stream` from its current position to its end; Exception when the stream cannot seek.
  MatInput(std::istream& stream, const MatReadLimits& limits);
  // Reads `size` bytes at `data`, sharing the depth and the inflate budget of `outer`.
  MatInput(const char* data, uint64_t size, MatInput& outer);
  MatInput(const MatInput&) = delete;
  MatInput& operator=(const MatInput&) = delete;

  // Bytes left before the innermost bound.
  uint64_t remaining() const { return limit_ - position_; }
  // Exception "MAT data ends early: <what> needs <n> bytes, <left> left." unless `n` bytes are left.
  void require(uint64_t n, std::string_view what) const;
  // Reads exactly `n` bytes (checked with `require`).
  void read(void* out, uint64_t n, std::string_view what);
  // Skips `n` bytes (checked with `require`).
  void skip(uint64_t n, std::string_view what);
  // Skips the padding after `byteCount` data bytes; at the very end of the data missing padding is accepted.
  void skipPadding(uint64_t byteCount);
  // The same where writers differ on whether the padding is there (after a compressed element): skipped only
  // when its bytes are zeros, as no tag begins with a zero byte.
  void skipPaddingIfPresent(uint64_t byteCount);

  // Takes `bytes` of the inflate budget; Exception when the budget is spent.
  void spendInflated(uint64_t bytes);
  uint64_t inflateBudget() const { return *budget_; }

  // Limits the reads to the next `bytes` bytes (checked with `require`) while it lives; on `finish`, skips
  // what the element left unread.
  class Bound {
   public:
    Bound(MatInput& in, uint64_t bytes, std::string_view what);
    ~Bound();
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    void finish();

   private:
    MatInput& in_;
    uint64_t outerLimit_;
  };

  // One more level of nesting while it lives; Exception beyond the depth limit.
  class Level {
   public:
    explicit Level(MatInput& in);
    ~Level() { --in_.depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    MatInput& in_;
  };

 private:
  std::istream* stream_ = nullptr;
  const char* data_ = nullptr;
  uint64_t position_ = 0;
  uint64_t limit_ = 0;
  uint32_t depth_ = 0;
  uint32_t maxDepth_ = 0;
  std::shared_ptr<uint64_t> budget_;
};

// Exception (file error) with the message, for malformed MAT data.
[[noreturn]] void throwMatFormatError(std::string message);

}  // namespace oxmira::mat
