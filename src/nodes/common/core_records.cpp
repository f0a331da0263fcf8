/*
 * Turns the records of a data server (tree changes, replies to asynchronous commands, errors) into
 * value types that own their text. The constructors taking an event pick record i out of its
 * payload with `recordAt` and delegate to the constructors taking a record, so the field mapping
 * exists once. An error needs one thing more, the number of bytes left in the payload, because its
 * message has a variable length. A stored error becomes an exception when `raiseError` is called.
 * The scratch signals of `CoreMultiSignal` and the NaN overloads of `selectSignal` stand in where
 * there is no numeric signal to return.
 */
#include "nodes/common/core_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <locale>

#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "errors/result_codes.h"

namespace oxmira {

CoreTreeChange::CoreTreeChange(const TreeChange& record)
    : action(record.action), name(fixedText(record.name, sizeof(record.name))) {}

CoreTreeChange::CoreTreeChange(const VXTreeChangeData& record)
    : timestamp(record.timestamp), action(record.action), name(fixedText(record.name, sizeof(record.name))) {}

CoreAsyncReply::CoreAsyncReply(const VXAsyncReply& record)
    : timestamp(record.timestamp),
      sampleTimestamp(record.sampleTimestamp),
      command(record.command),
      resultCode(record.resultCode),
      tag(record.tag) {}

CoreAsyncReply::CoreAsyncReply(const VXEvent& event, size_t i)
    : CoreAsyncReply(recordAt<VXAsyncReply>(event, i)) {}

CoreError::CoreError(const VXError& record, size_t recordBytes)
    : timestamp(record.timestamp), path(fixedText(record.path, sizeof(record.path))) {
  // The facet comes from the global locale and lowers the path in place, one char at a time, so
  // the length stays the same.
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  ctype.tolower(path.data(), path.data() + path.size());
  code.category = std::string(fixedText(record.category, sizeof(record.category)));
  code.value = record.code;
  // A message claiming more bytes than follow the record (before the terminating zero) is cut there.
  constexpr size_t fixedPart = offsetof(VXError, message) + 1;
  // The comparison comes first because the subtraction is unsigned: a record with no room for text
  // gives 0 and an empty message, not a huge length.
  const size_t room = recordBytes > fixedPart ? recordBytes - fixedPart : 0;
  code.message.assign(record.message, std::min<size_t>(record.messageLength, room));
  code.kind = fromVxErrorKind(static_cast<VXErrorKind_enum>(record.kind));
}

namespace {
// The payload bytes from error record `i` on.
size_t bytesFromErrorRecord(const VXEvent& event, size_t i) {
  const size_t capacity = payloadCapacity(event);
  // Capping the offset at the capacity keeps the difference from wrapping. With records 296 bytes
  // apart and a capacity of 1000, record 3 has 1000 - 888 = 112 bytes left and record 4 has 0.
  return capacity - std::min(capacity, i * sizeof(VXError));
}
}  // namespace

// A record without its event is measured against the nominal payload size, as if it stood at the
// start of such a payload.
CoreError::CoreError(const VXError& record) : CoreError(record, kNominalPayloadSize) {}

CoreError::CoreError(const VXEvent& event, size_t i)
    : CoreError(recordAt<VXError>(event, i), bytesFromErrorRecord(event, i)) {}

void CoreError::raiseError() const {
  const std::string inner = fmt::format("{} ({}:{})", code.message, code.category, code.value);
  const std::string text = path.empty() ? inner : fmt::format("Error in '{}': {}", path, inner);
  const VXResult_enum result =
      isApiError(code) ? static_cast<VXResult_enum>(code.value) : toApiCode(code.kind);
  throwWithLocation(ApiServerException(result, text, std::nullopt));
}

std::vector<double>& CoreMultiSignal::nullDoubleSignal(size_t n) const {
  // Each call resizes and returns the same vector, so a reference from an earlier call sees the
  // new length, and values a caller wrote stay for the next one.
  nullDouble_.resize(n, std::numeric_limits<double>::quiet_NaN());
  return nullDouble_;
}

std::vector<uint64_t>& CoreMultiSignal::nullUint64Signal(size_t n) const {
  nullUint64_.resize(n, 0);
  return nullUint64_;
}

double selectSignal(const CoreTreeChange&, size_t) {
  return std::numeric_limits<double>::quiet_NaN();
}
double selectSignal(const CoreAsyncReply&, size_t) {
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace oxmira
