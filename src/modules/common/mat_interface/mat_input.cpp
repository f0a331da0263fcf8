/*
 * Moves a cursor through MAT bytes and refuses to pass the innermost limit. `read` and `skip` call
 * `require` first, then touch the stream or the memory block, and advance `position_` last, so the
 * counter and the real stream position stay in step. `Bound` narrows `limit_` and `Level` raises
 * `depth_` for a scope; nested bounds must end innermost first, because each one restores the
 * limit it found.
 */
#include "modules/common/mat_interface/mat_input.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <string>

#include "errors/exception.h"

namespace oxmira::mat {

void throwMatFormatError(std::string message) {
  throwWithLocation(Exception(VX_ERROR_FILE, std::move(message)));
}

MatInput::MatInput(std::istream& stream, const MatReadLimits& limits)
    : stream_(&stream),
      maxDepth_(limits.maxDepth),
      budget_(std::make_shared<uint64_t>(limits.maxInflatedBytes)) {
  const std::streampos start = stream.tellg();
  if (start == std::streampos(-1) || !stream.seekg(0, std::ios::end)) {
    throwMatFormatError("The MAT reader needs a stream it can seek in.");
  }
  const std::streampos end = stream.tellg();
  // Measuring left the stream at its end. Going back to `start` makes `position_` 0 stand for the
  // caller's position, not for the first byte of the stream.
  stream.seekg(start);
  if (end == std::streampos(-1) || end < start || !stream) {
    throwMatFormatError("The MAT reader needs a stream it can seek in.");
  }
  limit_ = static_cast<uint64_t>(end - start);
}

MatInput::MatInput(const char* data, uint64_t size, MatInput& outer)
    : data_(data), limit_(size), depth_(outer.depth_), maxDepth_(outer.maxDepth_), budget_(outer.budget_) {}

void MatInput::require(uint64_t n, std::string_view what) const {
  if (n > remaining()) {
    throwMatFormatError("MAT data ends early: " + std::string(what) + " needs " + std::to_string(n) +
                        " bytes, " + std::to_string(remaining()) + " left.");
  }
}

void MatInput::read(void* out, uint64_t n, std::string_view what) {
  require(n, what);
  if (n == 0) {
    return;
  }
  if (data_ != nullptr) {
    std::memcpy(out, data_ + position_, n);
  } else if (!stream_->read(static_cast<char*>(out), static_cast<std::streamsize>(n)) ||
             static_cast<uint64_t>(stream_->gcount()) != n) {
    throwMatFormatError("Reading " + std::string(what) + " from the MAT stream failed.");
  }
  position_ += n;
}

void MatInput::skip(uint64_t n, std::string_view what) {
  require(n, what);
  if (n == 0) {
    return;
  }
  if (stream_ != nullptr && !stream_->seekg(static_cast<std::streamoff>(n), std::ios::cur)) {
    throwMatFormatError("Skipping " + std::string(what) + " in the MAT stream failed.");
  }
  position_ += n;
}

void MatInput::skipPadding(uint64_t byteCount) {
  // The outer remainder turns 8 into 0 for full blocks: 13 bytes need 3 of padding, 16 need none.
  const uint64_t padding = (8 - byteCount % 8) % 8;
  skip(padding <= remaining() ? padding : remaining(), "padding");
}

void MatInput::skipPaddingIfPresent(uint64_t byteCount) {
  const uint64_t padding = std::min<uint64_t>((8 - byteCount % 8) % 8, remaining());
  char bytes[8] = {};
  if (data_ != nullptr) {
    std::memcpy(bytes, data_ + position_, padding);
  } else if (padding > 0) {
    const std::streampos at = stream_->tellg();
    if (!stream_->read(bytes, static_cast<std::streamsize>(padding)) || !stream_->seekg(at)) {
      throwMatFormatError("Reading padding from the MAT stream failed.");
    }
  }
  // Without padding the range is empty, the test holds and `skip` does nothing. A nonzero byte
  // leaves the input where it was.
  if (std::all_of(bytes, bytes + padding, [](char c) { return c == 0; })) {
    skip(padding, "padding");
  }
}

void MatInput::spendInflated(uint64_t bytes) {
  // Comparing before subtracting keeps the unsigned budget from wrapping. Nested inputs draw on
  // the same counter.
  if (bytes > *budget_) {
    throwMatFormatError("Compressed MAT data inflates to more bytes than the reader accepts.");
  }
  *budget_ -= bytes;
}

MatInput::Bound::Bound(MatInput& in, uint64_t bytes, std::string_view what)
    : in_(in), outerLimit_(in.limit_) {
  in.require(bytes, what);
  // `require` has checked against the current limit, so a bound can only shrink it: position 40,
  // limit 100 and 24 bytes give limit 64.
  in.limit_ = in.position_ + bytes;
}

MatInput::Bound::~Bound() {
  in_.limit_ = outerLimit_;
}

void MatInput::Bound::finish() {
  in_.skip(in_.remaining(), "the rest of an element");
}

MatInput::Level::Level(MatInput& in) : in_(in) {
  // The check comes before the increment because a throwing constructor gets no destructor call to
  // take the level back.
  if (in.depth_ >= in.maxDepth_) {
    throwMatFormatError("MAT elements are nested deeper than " + std::to_string(in.maxDepth_) + " levels.");
  }
  ++in.depth_;
}

}  // namespace oxmira::mat
