/*
 * Fills, checks and reads event records, and pins their byte layouts at compile time. initEvent
 * stores type, path and count and aims the payload at the inline area; freeSpace then shows where
 * further elements go. For reading, payloadCapacity gives the bytes behind a record,
 * boundedRecordCount turns them into a number of whole elements, and byteArrayText cuts text to a
 * payload size passed in. The capacities sit in one process-wide table keyed by record address,
 * which the detail functions write and payloadCapacity reads under its lock.
 */
#include "api/common/vx_event.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <locale>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "utils/typed_value.h"

namespace oxmira {

// 272 header bytes plus 4194304 payload bytes make 4194576; a changed field or different padding
// stops the build instead of shifting data for callers.
static_assert(sizeof(VXEvent) == kFullEventSize);
// The path ends at 8 + 256 = 264 and the pointer fills the 8 bytes up to 272, so this holds only
// with 64-bit pointers.
static_assert(offsetof(VXEvent, payload) == 264 && offsetof(VXEvent, inlinePayload) == kEventHeaderSize);
static_assert(sizeof(VXDoubleDataTS) == 16 && sizeof(VXIntegerDataTS) == 16 && sizeof(VXComplexData) == 24);
static_assert(sizeof(VXDemodSample) == 64 && offsetof(VXDemodSample, dio) == 40 &&
              offsetof(VXDemodSample, auxin0) == 48);
static_assert(sizeof(VXAuxInSample) == 24 && sizeof(VXDIOSample) == 16 && sizeof(VXCntSample) == 16);
static_assert(sizeof(VXImpedanceSample) == 80 && offsetof(VXImpedanceSample, flags) == 40);
static_assert(sizeof(VXTrigSample) == 40 && offsetof(VXTrigSample, sequenceindex) == 32);
static_assert(sizeof(TreeChange) == 36 && sizeof(VXTreeChangeData) == 48 &&
              offsetof(VXTreeChangeData, name) == 12);
static_assert(sizeof(VXAsyncReply) == 24 && offsetof(VXAsyncReply, resultCode) == 18 &&
              offsetof(VXAsyncReply, tag) == 20);
// In the timestamped record the text starts at 12 although the struct is 16 bytes long, so text
// limits have to come from offsetof, not sizeof.
static_assert(offsetof(VXByteArray, bytes) == 4 && offsetof(VXByteArrayTS, bytes) == 12 &&
              sizeof(VXByteArrayTS) == 16);
static_assert(sizeof(VXError) == 296 && offsetof(VXError, category) == 264 &&
              offsetof(VXError, message) == 292);
static_assert(sizeof(VXVectorData) == 296 && offsetof(VXVectorData, blockElements) == 32 &&
              offsetof(VXVectorData, elementType) == 37 && offsetof(VXVectorData, extraHeader) == 40);
static_assert(sizeof(VXDemodVector) == 104 && offsetof(VXDemodVector, x) == 88);
static_assert(sizeof(VXScopeVector) == 104 && offsetof(VXScopeVector, isComplex) == 12 &&
              offsetof(VXScopeVector, real) == 88);
static_assert(sizeof(VXResultLoggerVector) == 104);
static_assert(sizeof(VXPIDVector) == 104 && offsetof(VXPIDVector, value) == 80 &&
              offsetof(VXPIDVector, error) == 88);
static_assert(sizeof(VXBoxcarVector) == 48 && offsetof(VXBoxcarVector, count) == 32 &&
              offsetof(VXBoxcarVector, samples) == 40);
static_assert(sizeof(VXGeneratorWaveformVector) == 32 && offsetof(VXGeneratorWaveformVector, real) == 16);
// Each typed header must be exactly as large as the raw array it is copied into. The offsets also
// catch moved padding, here the six bytes between signalSource and oscillatorFreq.
static_assert(sizeof(VXDemodVectorHeader) == sizeof(VXDemodVector::header) &&
              offsetof(VXDemodVectorHeader, signalSource) == 56 &&
              offsetof(VXDemodVectorHeader, oscillatorFreq) == 64);
static_assert(sizeof(VXResultLoggerVectorHeader) == sizeof(VXResultLoggerVector::header) &&
              offsetof(VXResultLoggerVectorHeader, firstSampleTimestamp) == 64);
static_assert(sizeof(VXScopeVectorHeader) == sizeof(VXScopeVector::header) &&
              offsetof(VXScopeVectorHeader, numMissedTriggers) == 68);
static_assert(sizeof(VXPIDVectorHeader) == sizeof(VXPIDVector::header) &&
              offsetof(VXPIDVectorHeader, triggerSrc) == 52 && offsetof(VXPIDVectorHeader, setPoint) == 56);

std::string toString(ApiType type) {
  // Indexed by the numeric value of ApiType, so the order must follow the enumerators.
  static constexpr const char* names[] = {"C",      "Python",        "MATLAB",       "LabVIEW",
                                          "DotNet", "UserInterface", "PythonToolkit"};
  // Taken as unsigned, a negative code becomes a large one and fails the same single check; the
  // message casts it back, so 0xFFFFFFFF is reported as -1.
  const auto code = static_cast<uint32_t>(type);
  if (code >= std::size(names)) {
    throwWithLocation(Exception(fmt::format("Unknown API type with code {}.", static_cast<int32_t>(code))));
  }
  return names[code];
}

bool isValidApiAsyncCommand(ApiAsyncCommand command) {
  return static_cast<uint16_t>(command) < 7;
}

std::ostream& operator<<(std::ostream& os, ApiAsyncCommand command) {
  return os << static_cast<unsigned>(static_cast<uint16_t>(command));
}

void initEvent(VXEvent& event, std::string_view path, uint32_t count, VXValueType_enum valueType) {
  event.valueType = valueType;
  setPath(event, path);
  event.count = count;
  event.payload = event.inlinePayload;
}

void setPath(VXEvent& event, std::string_view path) {
  if (path.size() > kMaxPathLength) {
    throwWithLocation(ApiLengthException(
        fmt::format("The node path '{:20}...' is too long ({} bytes, max allowed is {} bytes)", path,
                    path.size(), kMaxPathLength)));
  }
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  for (size_t i = 0; i < path.size(); ++i) {
    event.path[i] = ctype.toupper(path[i]);
  }
  // For the longest path, 255 bytes, the zero lands in path[255], the last byte of the array.
  event.path[path.size()] = '\0';
}

void setPath(VXEvent& event, const TypedValue<std::string, PathTag>& path) {
  setPath(event, std::string_view(path.value()));
}

// The view points into the event, so it must not outlive it and its text changes with the next
// setPath; getPath returns a copy instead.
std::string_view getPathView(const VXEvent& event) {
  return fixedText(event.path, sizeof(event.path));
}

std::string getPath(const VXEvent& event) {
  return std::string(getPathView(event));
}

std::string getPathLower(const VXEvent& event) {
  std::string text = getPath(event);
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  for (char& c : text) {
    c = ctype.tolower(c);
  }
  return text;
}

bool isValid(const VXEvent& event) {
  return event.valueType != 0 && event.count != 0;
}

// Clears just enough for isValid to fail and the path to read as empty; the payload, its pointer
// and the later path bytes keep their old contents.
void resetEvent(VXEvent& event) {
  event.valueType = 0;
  event.count = 0;
  event.path[0] = '\0';
}

VXValueType_enum getValueType(uint32_t code) {
  // Only the upper end is checked, so codes without an enumerator, such as 9, pass too; the enum's
  // fixed 32-bit base makes that cast well defined. The 76 in the message is separate from the
  // enumerator compared here.
  if (code > VX_VALUE_TYPE_BOXCAR_VECTOR) {
    throwWithLocation(
        ApiInternalException(fmt::format("Received vector data with value identifier '{}', which is not a "
                                         "valid identifier (expected a value in the "
                                         "range {}-{}).",
                                         code, 0, 76)));
  }
  return static_cast<VXValueType_enum>(code);
}

VXVectorElementType_enum getElementType(uint8_t code) {
  if (code > VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    throwWithLocation(
        ApiInternalException(fmt::format("Received vector data with type identifier '{}', which is not a "
                                         "valid identifier (expected a value in the "
                                         "range {}-{}).",
                                         code, 0, 8)));
  }
  return static_cast<VXVectorElementType_enum>(code);
}

template <typename T>
std::span<T> freeSpace(VXEvent& event) {
  event.payload = event.inlinePayload;
  // Uses the nominal size, not payloadCapacity, so the record must be a full-size one. The
  // division drops a partial element: 4194304 / 40 gives 104857 VXTrigSample records and leaves 24
  // bytes unused.
  constexpr size_t capacity = kNominalPayloadSize / sizeof(T);
  // Without this check the unsigned subtraction below would wrap to a huge length. A count equal
  // to the capacity passes and yields an empty span.
  if (event.count > capacity) {
    return {};
  }
  return {reinterpret_cast<T*>(event.inlinePayload) + event.count, capacity - event.count};
}
// The template body is visible only in this source file, so a further element type needs its own
// line here or its callers fail to link.
template std::span<double> freeSpace<double>(VXEvent&);
template std::span<VXDoubleDataTS> freeSpace<VXDoubleDataTS>(VXEvent&);
template std::span<VXTrigSample> freeSpace<VXTrigSample>(VXEvent&);
template std::span<VXComplexData> freeSpace<VXComplexData>(VXEvent&);

namespace {

// Capacities of the records that allocators hand out. Records travel between threads (one at a time), so the
// table has a lock; a lookup is one per decoded event, not per element.
struct CapacityTable {
  std::shared_mutex lock;
  std::unordered_map<const VXEvent*, size_t> capacities;
};

CapacityTable& capacityTable() {
  static CapacityTable* table = new CapacityTable();  // never destroyed: records may end after static exit
  return *table;
}

// The bytes a text record can hold behind its fixed part and before its terminating zero inside a payload of
// `payloadBytes`.
std::string_view boundedText(const uint8_t* bytes, uint32_t length, size_t fixedPart, size_t payloadBytes) {
  // One byte is kept back for the terminating zero, and a payload no larger than the fixed part
  // gives 0 instead of wrapping. With 1024 payload bytes and a fixed part of 12, a claimed length
  // of 2000 is cut to 1024 - 12 - 1 = 1011.
  const size_t room = payloadBytes > fixedPart ? payloadBytes - fixedPart - 1 : 0;
  return {reinterpret_cast<const char*>(bytes), std::min<size_t>(length, room)};
}

}  // namespace

namespace detail {

// Tracking an address again replaces its earlier capacity.
void trackPayloadCapacity(const VXEvent* record, size_t capacity) {
  auto& table = capacityTable();
  std::unique_lock lock(table.lock);
  // A record made larger than the nominal size (a long run of values, a whole vector) holds all of it.
  table.capacities[record] = capacity;
}

// Has to run before the record's memory can be reused, or a new record at the same address would
// inherit the old capacity. An address that was not tracked is ignored.
void untrackPayloadCapacity(const VXEvent* record) noexcept {
  auto& table = capacityTable();
  std::unique_lock lock(table.lock);
  table.capacities.erase(record);
}

}  // namespace detail

size_t payloadCapacity(const VXEvent& event) {
  // The tracked size describes the record's own area, so it says nothing about a payload aimed
  // elsewhere.
  if (event.payload != event.inlinePayload) {
    return kNominalPayloadSize;
  }
  auto& table = capacityTable();
  // A shared lock lets several threads look up capacities at once; only tracking and untracking
  // exclude them.
  std::shared_lock lock(table.lock);
  const auto it = table.capacities.find(&event);
  return it != table.capacities.end() ? it->second : kNominalPayloadSize;
}

// The stride must not be zero. A last record that fits only in part is left out: 1024 bytes hold
// three 296-byte records, so a count of 5 comes back as 3.
size_t boundedRecordCount(const VXEvent& event, size_t stride) {
  const size_t fit = payloadCapacity(event) / stride;
  return event.count < fit ? event.count : fit;
}

std::string_view byteArrayText(const VXByteArray& record, size_t payloadBytes) {
  return boundedText(record.bytes, record.length, offsetof(VXByteArray, bytes), payloadBytes);
}

std::string_view byteArrayText(const VXByteArrayTS& record, size_t payloadBytes) {
  return boundedText(record.bytes, record.length, offsetof(VXByteArrayTS, bytes), payloadBytes);
}

std::string_view fixedText(const char* field, size_t width) {
  // The search stops at the width, so a field filled to its last byte without a zero is returned
  // whole and nothing behind it is read.
  const auto* end = static_cast<const char*>(std::memchr(field, '\0', width));
  return {field, end != nullptr ? static_cast<size_t>(end - field) : width};
}

}  // namespace oxmira
