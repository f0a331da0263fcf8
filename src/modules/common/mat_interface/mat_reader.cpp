/*
 * Parses a MAT level 5 stream into element objects by recursive descent. `readMatElements` skips
 * the file header and calls `deserializeElement` until no bytes remain; that function reads one
 * tag and takes the compressed, the array or the numeric path. Compressed data is inflated into a
 * buffer and parsed by the same function through an inner `MatInput`, while an array reads its
 * flags first, since they choose the class that reads the rest. Position and inflate budget live
 * in the `MatInput`, so each step must leave it exactly behind its own bytes.
 */
#include "modules/common/mat_interface/mat_reader.h"

#include <zlib.h>

#include <algorithm>
#include <istream>
#include <string>

#include "errors/exception.h"
#include "logging/log_record.h"

namespace oxmira {

namespace mat {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr uint64_t kMatHeaderSize = 128;
// Step in which the output buffer grows while inflating, not a limit on the result.
constexpr size_t kInflateWindow = 32768;

[[noreturn]] void throwNotImplemented() {
  throwWithLocation(Exception("Not yet implemented."));
}

template <typename Element>
std::shared_ptr<Element> makeWithFlags(const MATBase::Ptr_t& flags) {
  return std::make_shared<Element>(flags);
}

MATBase::Ptr_t readCompressed(MatInput& in, const MATTag& tag) {
  if (tag.small) {
    throwMatFormatError("MAT compressed element in the small form.");
  }
  // The byte count comes from the file, so it is checked against the input before a buffer of that
  // size is allocated.
  in.require(tag.byteCount, "compressed data");
  std::vector<char> compressed(tag.byteCount);
  in.read(compressed.data(), compressed.size(), "compressed data");
  // Some writers put the next tag right after the compressed bytes.
  in.skipPaddingIfPresent(tag.byteCount);
  std::vector<char> inflated;
  decompressVector(compressed, inflated, in.inflateBudget());
  // Charged before the inner elements are parsed, so compressed elements nested in this data find
  // only what is left of the budget.
  in.spendInflated(inflated.size());
  LogRecord(Severity::status) << "Decompressed data from size " << compressed.size() << " to "
                              << inflated.size();
  // `inner` reads straight from `inflated`, which therefore has to stay alive and unchanged until
  // the loop ends.
  MatInput inner(inflated.data(), inflated.size(), in);
  // Stays null when the data inflates to nothing; earlier elements are parsed but dropped when a
  // later one follows.
  MATBase::Ptr_t last;
  while (inner.remaining() > 0) {
    last = deserializeElement(inner);
  }
  return last;
}

MATBase::Ptr_t readMatrix(MatInput& in, const MATTag& tag) {
  if (tag.byteCount == 0) {
    // An array element without content: the empty array.
    return std::make_shared<MATArray<uint8_t>>();
  }
  // Covers the flags and everything after them, since the tag's byte count spans both. The flags
  // have to be read first: `createElement` needs the array class, and the new element continues
  // where they end.
  MatInput::Bound bound(in, tag.byteCount, "an array element");
  auto flags = std::make_shared<MATFlags>();
  flags->deserialize(in);
  MATBase::Ptr_t element = createElement(flags);
  element->deserialize(in);
  bound.finish();
  return element;
}

}  // namespace

MATBase::Ptr_t createElement(const MATTag& tag) {
  switch (tag.dataType) {
    case miINT8:
      return std::make_shared<MATNumeric<int8_t>>(tag);
    case miUINT8:
      return std::make_shared<MATNumeric<uint8_t>>(tag);
    case miINT16:
      return std::make_shared<MATNumeric<int16_t>>(tag);
    case miUINT16:
      return std::make_shared<MATNumeric<uint16_t>>(tag);
    case miINT32:
      return std::make_shared<MATNumeric<int32_t>>(tag);
    case miUINT32:
      return std::make_shared<MATNumeric<uint32_t>>(tag);
    case miSINGLE:
      return std::make_shared<MATNumeric<float>>(tag);
    case miDOUBLE:
      return std::make_shared<MATNumeric<double>>(tag);
    case miINT64:
      return std::make_shared<MATNumeric<int64_t>>(tag);
    case miUINT64:
      return std::make_shared<MATNumeric<uint64_t>>(tag);
    default:
      throwNotImplemented();
  }
}

MATBase::Ptr_t createElement(const MATBase::Ptr_t& flags) {
  // The cast is unchecked, so callers must pass a pointer to a `MATFlags`, as `readMatrix` does.
  switch (static_cast<const MATFlags&>(*flags).arrayClass()) {
    case mxCELL_CLASS:
      return makeWithFlags<MATCell>(flags);
    case mxSTRUCT_CLASS:
      return makeWithFlags<MATStruct>(flags);
    case mxCHAR_CLASS:
      return std::make_shared<MATString>();
    case mxDOUBLE_CLASS:
      return makeWithFlags<MATArray<double>>(flags);
    case mxSINGLE_CLASS:
      return makeWithFlags<MATArray<float>>(flags);
    case mxINT8_CLASS:
      return makeWithFlags<MATArray<int8_t>>(flags);
    case mxUINT8_CLASS:
      return makeWithFlags<MATArray<uint8_t>>(flags);
    case mxINT16_CLASS:
      return makeWithFlags<MATArray<int16_t>>(flags);
    case mxUINT16_CLASS:
      return makeWithFlags<MATArray<uint16_t>>(flags);
    case mxINT32_CLASS:
      return makeWithFlags<MATArray<int32_t>>(flags);
    case mxUINT32_CLASS:
      return makeWithFlags<MATArray<uint32_t>>(flags);
    case mxINT64_CLASS:
      return makeWithFlags<MATArray<int64_t>>(flags);
    case mxUINT64_CLASS:
      return makeWithFlags<MATArray<uint64_t>>(flags);
    default:
      throwNotImplemented();
  }
}

MATBase::Ptr_t deserializeElement(MatInput& in) {
  // Held until the function returns, so recursion through compressed data adds up against the
  // nesting cap.
  MatInput::Level level(in);
  MATTag tag;
  tag.deserialize(in);
  // Tested before `small`, so that a compressed tag in the small form reaches the exception in
  // `readCompressed` instead of giving null.
  if (tag.dataType == miCOMPRESSED) {
    return readCompressed(in, tag);
  }
  if (tag.small) {
    return nullptr;
  }
  if (tag.dataType == miMATRIX) {
    return readMatrix(in, tag);
  }
  MATBase::Ptr_t element = createElement(tag);
  LogRecord(Severity::status) << "Deserializing MATNumeric.";
  // The cast holds because `createElement(tag)` returns nothing but `MATNumeric` elements and
  // throws for other types. The tag is already consumed, so only the data is read here.
  static_cast<MATNumericBase&>(*element).deserializeData(in);
  return element;
}

void decompressVector(const std::vector<char>& compressed, std::vector<char>& out, uint64_t maxBytes) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    throwWithLocation(VXAPIException("InflateInit failed while decompressing."));
  }
  // zlib takes at most 4 GiB of input per call; larger input is handed over piece by piece.
  size_t consumed = 0;
  int result = Z_OK;
  do {
    // Refills only once zlib has used up the last piece, because `inflate` advances `next_in`
    // itself. At the end of the input nothing is refilled; a stream cut short then makes no
    // progress and leaves the loop with an error code.
    if (stream.avail_in == 0 && consumed < compressed.size()) {
      const size_t piece = std::min<size_t>(compressed.size() - consumed, 1u << 30);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + consumed));
      stream.avail_in = static_cast<uInt>(piece);
      consumed += piece;
    }
    // With `maxBytes` 40000 the windows are 32768 and 7232 bytes; if the stream has not ended by
    // then, the third round throws. `inflateEnd` comes first because `z_stream` has no destructor
    // to free its state.
    if (out.size() >= maxBytes) {
      inflateEnd(&stream);
      throwMatFormatError("Compressed MAT data inflates to more bytes than the reader accepts.");
    }
    const size_t before = out.size();
    const size_t window = static_cast<size_t>(std::min<uint64_t>(kInflateWindow, maxBytes - before));
    out.resize(before + window);
    // Set anew in each round, as the resize may have moved the buffer.
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(window);
    result = inflate(&stream, Z_NO_FLUSH);
    // Cuts off what zlib left unused: a window of 32768 with `avail_out` 30000 keeps 2768 bytes.
    out.resize(before + window - stream.avail_out);
  } while (result == Z_OK);
  const std::string message = stream.msg != nullptr ? stream.msg : "";
  inflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throwWithLocation(
        VXAPIException("Error during zlib decompression: (" + std::to_string(result) + ") " + message));
  }
}

std::vector<MATBase::Ptr_t> readMatElements(std::istream& stream, const MatReadLimits& limits) {
  std::vector<MATBase::Ptr_t> elements;
  if (!stream) {
    LogRecord(Severity::warning) << "Warning: File empty or not found.";
    return elements;
  }
  MatInput in(stream, limits);
  if (in.remaining() == 0) {
    return elements;
  }
  LogRecord(Severity::status) << "Deserializing MATHeader.";
  in.skip(kMatHeaderSize, "the file header");
  while (in.remaining() > 0) {
    // Null results are kept, so positions match the file order and callers must test each pointer.
    elements.push_back(deserializeElement(in));
  }
  return elements;
}

}  // namespace mat

void loadMatfile(std::istream& stream, CoreNodeTree& /*tree*/) {
  // Each element is released once read: nothing of the file maps to nodes.
  mat::readMatElements(stream);
}

}  // namespace oxmira
