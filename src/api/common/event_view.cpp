/*
 * Lays out event records in memory handed out by an allocator and reads them back as bounded
 * views. An `allocate` works out the payload size, has it checked against the allocator's limit,
 * initialises the event and then writes the lengths and array pointers that the layout needs;
 * filling in the data is left to the caller. A `createView` computes its spans from the payload
 * capacity as well as the stored count, so a count larger than the payload yields a shorter span.
 * The `holdsRecord` functions answer, without throwing, whether an event has exactly the layout
 * that `allocate` writes. Writer, view and check of one record type must therefore agree on the
 * same offsets.
 */
#include "api/common/event_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "errors/client_exceptions.h"
#include "errors/exception.h"

namespace oxmira {

namespace {

// The largest value of the 32-bit count and length fields. The casts to `uint32_t` below lose
// nothing only because the 64-bit values are compared with this first.
constexpr uint64_t kMaxCount = 4294967295ULL;
constexpr size_t kVectorHeadSize = sizeof(VXVectorData);
// Payload offset of the first array in demodulator, result logger, scope and PID vectors. Writing,
// viewing and checking share it, so a change here moves the arrays for each of them at once.
constexpr size_t kResultVectorArrays = 104;

// Checks neither the value type nor the capacity: the caller must know that the payload holds a
// `Record`. The pointer refers into the event's payload and is valid no longer than that.
template <typename Record>
Record* recordOf(VXEvent& event) {
  return reinterpret_cast<Record*>(event.payload);
}
template <typename Record>
const Record* recordOf(const VXEvent& event) {
  return reinterpret_cast<const Record*>(event.payload);
}

// Allocates a single-record event of `payloadBytes` and initialises it with count 1. A payload beyond what
// the allocator can hand out is refused before anything is allocated.
VxEventHolder allocateSingleRecord(VxEventAllocator& allocator, std::string_view path, uint64_t payloadBytes,
                                   VXValueType_enum valueType) {
  // Both sides of the comparison are payload bytes; the event header is already taken off the
  // allocator's limit.
  const uint64_t limit = allocator.maxPayloadSize();
  if (payloadBytes > limit) {
    detail::throwEventSizeError(payloadBytes, limit);
  }
  VxEventHolder holder(allocator.allocate(payloadBytes));
  // The allocator leaves the fields unset, so this must run before callers use `event.payload`.
  // The count 1 stands for one record; the number of elements in a vector is kept inside the
  // record itself.
  initEvent(holder.mutableRawEvent(), path, 1, valueType);
  return holder;
}

// Compares before adding: a length near the type's limit would wrap `length + 1`.
void checkTextLength(uint64_t length) {
  // The terminating zero counts too: 4294967294 passes and needs 4294967295 bytes, while
  // 4294967295 is refused. Once this has passed, adding a record size and 1 to the length cannot
  // wrap in 64 bits.
  if (length >= kMaxCount) {
    // The error names the size including the zero, except for UINT64_MAX, where adding 1 would
    // report 0.
    detail::throwEventSizeError(length == UINT64_MAX ? length : length + 1, kMaxCount);
  }
}

// Text bytes and their terminating zero behind `offset`, cut at the end of the event's payload capacity.
template <typename Byte>
std::span<Byte> textSpan(const VXEvent& event, Byte* base, size_t offset, uint32_t length) {
  // With capacity 1024 and offset 16, a length of 5 gives 6 bytes, the zero included, and a length
  // of 2000 gives the 1008 bytes that are left. A cut span need not end in a zero, so readers must
  // go by its size. An offset at or behind the capacity gives an empty span.
  const size_t capacity = payloadCapacity(event);
  const size_t room = capacity > offset ? capacity - offset : 0;
  return {base + offset, std::min<size_t>(size_t{length} + 1, room)};
}

// `count` doubles starting `index` arrays behind the arrays of a result vector that holds `arrayCount` of
// them, cut at the payload capacity.
std::span<const double> resultArray(const VXEvent& event, size_t arraysAt, uint32_t count, size_t index,
                                    size_t arrayCount) {
  // With arrays at byte 104, a capacity of 1704 leaves room for 200 doubles; two arrays of count
  // 100 then get n = 100, and the second starts at double 100.
  const size_t capacity = payloadCapacity(event);
  const size_t room = capacity > arraysAt ? (capacity - arraysAt) / sizeof(double) : 0;
  const size_t n = std::min<size_t>(count, room / arrayCount);
  // The start is computed from the payload and not taken from the record's own array pointers,
  // which may point anywhere.
  const auto* arrays = reinterpret_cast<const double*>(event.payload + arraysAt);
  return {arrays + index * n, n};
}

}  // namespace

namespace detail {

// The typed views call this before they cast the payload, since `recordOf` would interpret the
// bytes of one record type as another without noticing.
void checkEventType(const VXEvent& event, VXValueType_enum expected) {
  const uint32_t code = std::min<uint32_t>(event.valueType, VX_VALUE_TYPE_BOXCAR_VECTOR);
  if (code != expected) {
    throwWithLocation(
        ApiTypeMismatchException(fmt::format("Event type mismatch. Expected {}, but received {}.",
                                             static_cast<uint32_t>(expected), event.valueType)));
  }
}

// The two numbers carry no unit: `allocateSingleRecord` passes bytes, `allocateArrayEvent` passes
// element counts. Being `[[noreturn]]`, it lets callers continue below the call knowing that the
// check has passed.
[[noreturn]] void throwEventSizeError(uint64_t requested, uint64_t limit) {
  throwWithLocation(
      ApiInternalException(fmt::format("Server returned a response, which cannot be deserialized into a "
                                       "VXEvent due to size constraints. ({} > {}) ",
                                       requested, limit)));
}

VxEventHolder allocateArrayEvent(VxEventAllocator& allocator, std::string_view path, size_t n, bool truncate,
                                 size_t elementSize, VXValueType_enum valueType) {
  const uint64_t limit = allocator.maxPayloadSize();
  // First the count is cut to 32 bits, then to what fits the payload. With a limit of 4194304
  // bytes and 24-byte elements, 200000 elements become 174762. The division is reached only when
  // the product exceeds the limit, so an element size of 0 never divides.
  const uint64_t c = std::min<uint64_t>(n, kMaxCount);
  const uint64_t count = c * elementSize <= limit ? c : limit / elementSize;
  // Without `truncate`, a cut by either limit is an error, thrown before anything is allocated;
  // with it, the caller must read the event's count to learn how many elements fit.
  if (!truncate && count != n) {
    throwEventSizeError(n, count);
  }
  VxEventHolder holder(allocator.allocate(count * elementSize));
  // Here the event's count is the number of elements, unlike in single-record events, where it is
  // 1.
  initEvent(holder.mutableRawEvent(), path, static_cast<uint32_t>(count), valueType);
  return holder;
}

}  // namespace detail

VxEventHolder VxEventView<VXVectorData>::allocate(VxEventAllocator& allocator, std::string_view path,
                                                  ByteSize dataBytes, VXVectorElementType_enum elementType,
                                                  VXValueType_enum valueType) {
  // A size of 0 marks an element type that is not known; it must be refused here because the next
  // step divides by it.
  const size_t s = getElementSize(elementType);
  if (s == 0) {
    throwWithLocation(
        ApiInternalException(fmt::format("Received invalid vector data with unkown type identifier '{}'.",
                                         static_cast<uint32_t>(elementType))));
  }
  // Rounds down: 10 bytes of 4-byte elements count as 2 elements, though the payload is still
  // requested for the full 10 bytes.
  const uint64_t n = dataBytes / s;
  // `blockElements` has 32 bits. This check also bounds `dataBytes`, so adding the head size below
  // cannot wrap.
  if (n > kMaxCount) {
    detail::throwEventSizeError(dataBytes, kMaxCount * s);
  }
  VxEventHolder holder = allocateSingleRecord(allocator, path, dataBytes + kVectorHeadSize, valueType);
  auto* head = recordOf<VXVectorData>(holder.mutableRawEvent());
  // Describes the data as one complete block: number and offset are 0, and the block has as many
  // elements as the whole vector. `timestamp` and `extraHeader` are not set here and remain the
  // caller's to fill.
  head->sequenceNumber = 0;
  head->blockNumber = 0;
  head->blockOffset = 0;
  head->flags = 0;
  head->totalElements = n;
  head->blockElements = static_cast<uint32_t>(n);
  head->elementType = static_cast<uint8_t>(elementType);
  return holder;
}

namespace {
// Bytes of a vector block's elements, cut at the end of the event's payload capacity.
size_t vectorDataSize(const VXEvent& event, const VXVectorData& head, VXVectorElementType_enum elementType) {
  // The product is formed in 64 bits, as 4294967295 elements of 8 bytes would overflow 32. The cut
  // is made in bytes, so a shortened block may end in the middle of an element.
  const size_t capacity = payloadCapacity(event);
  return std::min<uint64_t>(uint64_t{head.blockElements} * getElementSize(elementType),
                            capacity > kVectorHeadSize ? capacity - kVectorHeadSize : 0);
}
}  // namespace

// Makes no type check, because vector blocks can be allocated under different value types; the
// view reports the event's value type and the element type instead. The payload must hold a whole
// `VXVectorData`, as the head is read first.
VxEventView<VXVectorData>::View VxEventView<VXVectorData>::createView(VXEvent& event) {
  auto* head = recordOf<VXVectorData>(event);
  const auto elementType = getElementType(head->elementType);
  const auto valueType = getValueType(event.valueType);
  return {head,
          head->extraHeader,
          elementType,
          valueType,
          event.payload + kVectorHeadSize,
          vectorDataSize(event, *head, elementType),
          head};
}

// The read-only counterpart passes just the first extra header entry, where the mutable view
// passes the whole array. The data pointer still refers into the event, so the event must outlive
// the view.
VxEventView<const VXVectorData>::View VxEventView<const VXVectorData>::createView(const VXEvent& event) {
  const auto* head = recordOf<VXVectorData>(event);
  const auto elementType = getElementType(head->elementType);
  const auto valueType = getValueType(event.valueType);
  return {head->timestamp,
          head->extraHeader[0],
          elementType,
          valueType,
          event.payload + kVectorHeadSize,
          vectorDataSize(event, *head, elementType),
          head};
}

VxEventHolder VxEventView<VXByteArray>::allocate(VxEventAllocator& allocator, std::string_view path,
                                                 uint64_t length) {
  // Must come before the size is computed, since a length near the 64-bit limit would wrap the sum
  // to a small allocation.
  checkTextLength(length);
  VxEventHolder holder = allocateSingleRecord(allocator, path, offsetof(VXByteArray, bytes) + length + 1,
                                              VX_VALUE_TYPE_BYTE_ARRAY);
  VXEvent& event = holder.mutableRawEvent();
  recordOf<VXByteArray>(event)->length = static_cast<uint32_t>(length);
  // Only the terminating zero is written; the text before it is for the caller to copy in. An
  // empty text still has this one byte.
  event.payload[offsetof(VXByteArray, bytes) + length] = 0;
  return holder;
}

// The span includes the terminating zero, so for an uncut text its size is the stored length plus
// 1.
std::span<const uint8_t> VxEventView<const VXByteArray>::createView(const VXEvent& event) {
  detail::checkEventType(event, VX_VALUE_TYPE_BYTE_ARRAY);
  return textSpan<const uint8_t>(event, event.payload, offsetof(VXByteArray, bytes),
                                 recordOf<VXByteArray>(event)->length);
}

VxEventHolder VxEventView<VXByteArrayTS>::allocate(VxEventAllocator& allocator, std::string_view path,
                                                   uint64_t length) {
  checkTextLength(length);
  VxEventHolder holder =
      allocateSingleRecord(allocator, path, sizeof(VXByteArrayTS) + length + 1, VX_VALUE_TYPE_BYTE_ARRAY_TS);
  VXEvent& event = holder.mutableRawEvent();
  recordOf<VXByteArrayTS>(event)->length = static_cast<uint32_t>(length);
  // The zero sits behind the text at the field's own offset. The request was made with `sizeof`,
  // which is at least that offset, so this byte is inside the payload even if the struct ends in
  // padding.
  event.payload[offsetof(VXByteArrayTS, bytes) + length] = 0;
  return holder;
}

// Gives the record itself so that the caller can write its fields. The span's size is fixed at
// this call: changing `length` through the record afterwards does not resize it.
VxEventView<VXByteArrayTS>::View VxEventView<VXByteArrayTS>::createView(VXEvent& event) {
  detail::checkEventType(event, VX_VALUE_TYPE_BYTE_ARRAY_TS);
  auto* record = recordOf<VXByteArrayTS>(event);
  return {record, textSpan<uint8_t>(event, event.payload, offsetof(VXByteArrayTS, bytes), record->length)};
}

VxEventView<const VXByteArrayTS>::View VxEventView<const VXByteArrayTS>::createView(const VXEvent& event) {
  detail::checkEventType(event, VX_VALUE_TYPE_BYTE_ARRAY_TS);
  const auto* record = recordOf<VXByteArrayTS>(event);
  return {record->timestamp,
          textSpan<const uint8_t>(event, event.payload, offsetof(VXByteArrayTS, bytes), record->length)};
}

// Sets the message length and the closing zero only. Timestamp, path, category, code and kind must
// be filled in by the caller, for instance through the mutable view.
VxEventHolder VxEventView<VXError>::allocate(VxEventAllocator& allocator, std::string_view path,
                                             uint64_t messageLength) {
  checkTextLength(messageLength);
  VxEventHolder holder =
      allocateSingleRecord(allocator, path, sizeof(VXError) + messageLength + 1, VX_VALUE_TYPE_ERROR);
  VXEvent& event = holder.mutableRawEvent();
  recordOf<VXError>(event)->messageLength = static_cast<uint32_t>(messageLength);
  event.payload[offsetof(VXError, message) + messageLength] = 0;
  return holder;
}

// The path and category spans cover their whole fixed fields of 256 and 16 characters, however
// short the text in them is. The message span is cut at the payload capacity and includes its
// zero.
VxEventView<VXError>::View VxEventView<VXError>::createView(VXEvent& event) {
  detail::checkEventType(event, VX_VALUE_TYPE_ERROR);
  auto* record = recordOf<VXError>(event);
  auto message = textSpan<uint8_t>(event, event.payload, offsetof(VXError, message), record->messageLength);
  return {&record->timestamp,
          std::span<char, 256>(record->path),
          std::span<char, 16>(record->category),
          &record->code,
          &record->kind,
          {reinterpret_cast<char*>(message.data()), message.size()}};
}

VxEventView<const VXError>::View VxEventView<const VXError>::createView(const VXEvent& event) {
  detail::checkEventType(event, VX_VALUE_TYPE_ERROR);
  const auto* record = recordOf<VXError>(event);
  auto message =
      textSpan<const uint8_t>(event, event.payload, offsetof(VXError, message), record->messageLength);
  return {record->timestamp,
          std::span<const char, 256>(record->path),
          std::span<const char, 16>(record->category),
          record->code,
          record->kind,
          {reinterpret_cast<const char*>(message.data()), message.size()}};
}

namespace {
// A record followed, from byte `at` of the payload, by two arrays of `count`
// doubles that the record's `first` and `second` point to.
template <typename Record, double* Record::*first, double* Record::*second>
VxEventHolder allocateTwoArrays(VxEventAllocator& allocator, std::string_view path, uint32_t count, size_t at,
                                VXValueType_enum valueType) {
  // Two doubles take 16 bytes per element, computed in 64 bits because a large 32-bit count would
  // wrap. For count 100 and `at` 104 the payload is 1704 bytes, with the first array at byte 104
  // and the second at byte 904.
  VxEventHolder holder = allocateSingleRecord(allocator, path, 16ULL * count + at, valueType);
  VXEvent& event = holder.mutableRawEvent();
  auto* record = recordOf<Record>(event);
  record->count = count;
  // These are addresses inside this very payload. If the bytes are copied to another event, the
  // pointers still refer to the old place, and `holdsArrays` rejects the copy until they are set
  // again.
  record->*first = reinterpret_cast<double*>(event.payload + at);
  record->*second = record->*first + count;
  return holder;
}

// The record and its two arrays; the header is the record's own.
template <typename Record, typename View>
View twoArraysView(const VXEvent& event, VXValueType_enum valueType) {
  // Suits only records whose arrays start at `kResultVectorArrays`; the generator waveform vector
  // starts its arrays elsewhere and builds its view itself.
  detail::checkEventType(event, valueType);
  const auto* record = recordOf<Record>(event);
  return {record, record->header, resultArray(event, kResultVectorArrays, record->count, 0, 2),
          resultArray(event, kResultVectorArrays, record->count, 1, 2)};
}
}  // namespace

VxEventHolder VxEventView<VXDemodVector>::allocate(VxEventAllocator& allocator, std::string_view path,
                                                   uint32_t count) {
  return allocateTwoArrays<VXDemodVector, &VXDemodVector::x, &VXDemodVector::y>(
      allocator, path, count, kResultVectorArrays, VX_VALUE_TYPE_DEMOD_VECTOR);
}

VxEventView<const VXDemodVector>::View VxEventView<const VXDemodVector>::createView(const VXEvent& event) {
  return twoArraysView<VXDemodVector, View>(event, VX_VALUE_TYPE_DEMOD_VECTOR);
}

namespace {
// Whether an event of `valueType` holds a `Record` laid out by `allocate`: its first array at byte `at` of
// the payload and, when there is a second (`arrays` gives it not null), that one right behind the first, with
// room for the record's `count` elements of `elementBytes` each. `arrays` gives the record's two array
// pointers, read only once the payload is known to hold the record; they are compared as numbers, as they may
// point anywhere.
template <typename Record, typename Arrays>
bool holdsArrays(const VXEvent& event, VXValueType_enum valueType, size_t at, size_t elementBytes,
                 Arrays arrays) {
  if (event.valueType != valueType) {
    return false;
  }
  const size_t capacity = payloadCapacity(event);
  // Has to precede the cast and the array test: the record's fields may be read only when they are
  // inside the payload, and `capacity - at` would wrap if `at` were larger.
  if (capacity < sizeof(Record) || capacity < at) {
    return false;
  }
  const Record& record = *recordOf<Record>(event);
  const auto [first, second] = arrays(record);
  const uint64_t count = record.count;
  const uint64_t arrayCount = second != nullptr ? 2 : 1;
  // Divides instead of multiplying, so a huge stored count cannot overflow the test. With capacity
  // 1704, `at` 104, 8-byte elements and two arrays, 100 elements fit and a count of 101 fails.
  if ((capacity - at) / elementBytes / arrayCount < count) {
    return false;
  }
  // The first array must start exactly at `at`, and a second exactly where the first ends: for 100
  // doubles, 800 bytes further on. A gap or another order counts as a different layout.
  const auto base = reinterpret_cast<uintptr_t>(event.payload + at);
  return reinterpret_cast<uintptr_t>(first) == base &&
         (second == nullptr || reinterpret_cast<uintptr_t>(second) == base + count * elementBytes);
}
}  // namespace

bool VxEventView<const VXDemodVector>::holdsRecord(const VXEvent& event) {
  return holdsArrays<VXDemodVector>(
      event, VX_VALUE_TYPE_DEMOD_VECTOR, kResultVectorArrays, sizeof(double),
      [](const VXDemodVector& record) { return std::pair(record.x, record.y); });
}

namespace {
// Holds one array of doubles for real data and two for complex data. For count 100 that is 904 or
// 1704 bytes in total, and complex data has its imaginary array at byte 904.
template <typename Record>
VxEventHolder allocateComplexVector(VxEventAllocator& allocator, std::string_view path, uint32_t count,
                                    bool isComplex, VXValueType_enum valueType) {
  const uint64_t arrays = (isComplex ? 16ULL : 8ULL) * count;
  VxEventHolder holder = allocateSingleRecord(allocator, path, arrays + kResultVectorArrays, valueType);
  VXEvent& event = holder.mutableRawEvent();
  auto* record = recordOf<Record>(event);
  record->count = count;
  record->isComplex = isComplex ? 1 : 0;
  record->real = reinterpret_cast<double*>(event.payload + kResultVectorArrays);
  // The null pointer matters: `holdsComplexVectorRecord` refuses a real record whose imaginary
  // pointer is set.
  record->imag = isComplex ? record->real + count : nullptr;
  return holder;
}

// The flag decides how many arrays there are, any nonzero value meaning complex; the `imag`
// pointer is not consulted. Real data gets an empty imaginary span, so callers can tell the two
// apart by its size or by the record's flag.
template <typename Record>
ComplexVectorView complexVectorView(const VXEvent& event, VXValueType_enum valueType) {
  detail::checkEventType(event, valueType);
  const auto* record = recordOf<Record>(event);
  const size_t arrays = record->isComplex != 0 ? 2 : 1;
  return {record, record->header, resultArray(event, kResultVectorArrays, record->count, 0, arrays),
          arrays == 2 ? resultArray(event, kResultVectorArrays, record->count, 1, arrays)
                      : std::span<const double>()};
}
}  // namespace

VxEventHolder VxEventView<VXResultLoggerVector>::allocate(VxEventAllocator& allocator, std::string_view path,
                                                          uint32_t count, bool isComplex) {
  return allocateComplexVector<VXResultLoggerVector>(allocator, path, count, isComplex,
                                                     VX_VALUE_TYPE_RESULT_LOGGER_VECTOR);
}

ComplexVectorView VxEventView<const VXResultLoggerVector>::createView(const VXEvent& event) {
  return complexVectorView<VXResultLoggerVector>(event, VX_VALUE_TYPE_RESULT_LOGGER_VECTOR);
}

namespace {
// A real record holds its one array and no imaginary one; a complex record both.
template <typename Record>
bool holdsComplexVectorRecord(const VXEvent& event, VXValueType_enum valueType) {
  bool realWithImaginary = false;
  const bool holds =
      holdsArrays<Record>(event, valueType, kResultVectorArrays, sizeof(double), [&](const Record& record) {
        // The pair below hides the imaginary pointer of a real record from `holdsArrays`, which
        // would otherwise expect a second array behind the first. The contradiction is noted here
        // and turns the result to false afterwards. If the payload is too small this lambda never
        // runs, and `holds` is false anyway.
        realWithImaginary = record.isComplex == 0 && record.imag != nullptr;
        return std::pair(record.real, record.isComplex != 0 ? record.imag : nullptr);
      });
  return holds && !realWithImaginary;
}
}  // namespace

bool VxEventView<const VXResultLoggerVector>::holdsRecord(const VXEvent& event) {
  return holdsComplexVectorRecord<VXResultLoggerVector>(event, VX_VALUE_TYPE_RESULT_LOGGER_VECTOR);
}

VxEventHolder VxEventView<VXScopeVector>::allocate(VxEventAllocator& allocator, std::string_view path,
                                                   uint32_t count, bool isComplex) {
  return allocateComplexVector<VXScopeVector>(allocator, path, count, isComplex, VX_VALUE_TYPE_SCOPE_VECTOR);
}

ComplexVectorView VxEventView<const VXScopeVector>::createView(const VXEvent& event) {
  return complexVectorView<VXScopeVector>(event, VX_VALUE_TYPE_SCOPE_VECTOR);
}

bool VxEventView<const VXScopeVector>::holdsRecord(const VXEvent& event) {
  return holdsComplexVectorRecord<VXScopeVector>(event, VX_VALUE_TYPE_SCOPE_VECTOR);
}

VxEventHolder VxEventView<VXPIDVector>::allocate(VxEventAllocator& allocator, std::string_view path,
                                                 uint32_t count) {
  return allocateTwoArrays<VXPIDVector, &VXPIDVector::value, &VXPIDVector::error>(
      allocator, path, count, kResultVectorArrays, VX_VALUE_TYPE_PID_VECTOR);
}

VxEventView<const VXPIDVector>::View VxEventView<const VXPIDVector>::createView(const VXEvent& event) {
  return twoArraysView<VXPIDVector, View>(event, VX_VALUE_TYPE_PID_VECTOR);
}

bool VxEventView<const VXPIDVector>::holdsRecord(const VXEvent& event) {
  return holdsArrays<VXPIDVector>(
      event, VX_VALUE_TYPE_PID_VECTOR, kResultVectorArrays, sizeof(double),
      [](const VXPIDVector& record) { return std::pair(record.value, record.error); });
}

VxEventHolder VxEventView<VXBoxcarVector>::allocate(VxEventAllocator& allocator, std::string_view path,
                                                    uint32_t count) {
  // The 16 is the byte size of one sample and must match `sizeof(VXBoxcarSample)`, by which the
  // view and the check divide. Samples start directly behind the record, not at
  // `kResultVectorArrays`.
  VxEventHolder holder = allocateSingleRecord(allocator, path, 16ULL * count + sizeof(VXBoxcarVector),
                                              VX_VALUE_TYPE_BOXCAR_VECTOR);
  VXEvent& event = holder.mutableRawEvent();
  auto* record = recordOf<VXBoxcarVector>(event);
  record->count = count;
  record->samples = reinterpret_cast<VXBoxcarSample*>(event.payload + sizeof(VXBoxcarVector));
  return holder;
}

VxEventView<const VXBoxcarVector>::View VxEventView<const VXBoxcarVector>::createView(const VXEvent& event) {
  detail::checkEventType(event, VX_VALUE_TYPE_BOXCAR_VECTOR);
  const auto* record = recordOf<VXBoxcarVector>(event);
  const size_t capacity = payloadCapacity(event);
  // Counts whole samples only, so a partial sample at the end of the payload is left out. A
  // payload no larger than the record gives an empty span.
  const size_t room =
      capacity > sizeof(VXBoxcarVector) ? (capacity - sizeof(VXBoxcarVector)) / sizeof(VXBoxcarSample) : 0;
  const auto* samples = reinterpret_cast<const VXBoxcarSample*>(event.payload + sizeof(VXBoxcarVector));
  return {record,
          event.payload + offsetof(VXBoxcarVector, header0),
          {samples, std::min<size_t>(record->count, room)}};
}

bool VxEventView<const VXBoxcarVector>::holdsRecord(const VXEvent& event) {
  return holdsArrays<VXBoxcarVector>(event, VX_VALUE_TYPE_BOXCAR_VECTOR, sizeof(VXBoxcarVector),
                                     sizeof(VXBoxcarSample), [](const VXBoxcarVector& record) {
                                       // Boxcar data has a single array; the null second pointer
                                       // makes `holdsArrays` require room for one array only.
                                       return std::pair(record.samples,
                                                        static_cast<const VXBoxcarSample*>(nullptr));
                                     });
}

VxEventHolder VxEventView<VXGeneratorWaveformVector>::allocate(VxEventAllocator& allocator,
                                                               std::string_view path, uint32_t count) {
  // The arrays follow the record directly, so their offset is the record's size. The view and
  // `holdsRecord` below use the same offset and must change along with it.
  return allocateTwoArrays<VXGeneratorWaveformVector, &VXGeneratorWaveformVector::real,
                           &VXGeneratorWaveformVector::imag>(
      allocator, path, count, sizeof(VXGeneratorWaveformVector), VX_VALUE_TYPE_GENERATOR_WAVEFORM_VECTOR);
}

VxEventView<const VXGeneratorWaveformVector>::View VxEventView<const VXGeneratorWaveformVector>::createView(
    const VXEvent& event) {
  detail::checkEventType(event, VX_VALUE_TYPE_GENERATOR_WAVEFORM_VECTOR);
  const auto* record = recordOf<VXGeneratorWaveformVector>(event);
  constexpr size_t at = sizeof(VXGeneratorWaveformVector);
  // Both spans get the same length, as each is limited to half of the doubles that fit behind the
  // record.
  return {record, resultArray(event, at, record->count, 0, 2), resultArray(event, at, record->count, 1, 2)};
}

bool VxEventView<const VXGeneratorWaveformVector>::holdsRecord(const VXEvent& event) {
  return holdsArrays<VXGeneratorWaveformVector>(
      event, VX_VALUE_TYPE_GENERATOR_WAVEFORM_VECTOR, sizeof(VXGeneratorWaveformVector), sizeof(double),
      [](const VXGeneratorWaveformVector& record) { return std::pair(record.real, record.imag); });
}

}  // namespace oxmira
