#pragma once
// Typed access to event records.
//
// `VxEventView<T>` binds one payload record type to its value type code. `allocate` asks an allocator for a
// record big enough for the payload and initialises it (value type, path, count and the layout words of the
// payload); `createView` checks that an event carries that value type and gives typed access to the payload
// without copying it. The read-only view of a type is `VxEventView<const T>::createView(const VXEvent&)`.
// Views never reach beyond the payload capacity of a record (payloadCapacity), whatever counts and lengths the
// record claims.

#include <cstdint>
#include <span>
#include <string_view>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"

namespace oxmira {

template <typename T>
struct VxEventView;

namespace detail {

// Throws ApiTypeMismatchException unless the event's code (76 for anything larger) is `expected`.
void checkEventType(const VXEvent& event, VXValueType_enum expected);
// Throws ApiInternalException with the common "cannot be deserialized ... size constraints" text.
[[noreturn]] void throwEventSizeError(uint64_t requested, uint64_t limit);
// Allocates an array record for up to `n` elements of `elementSize` bytes (see VxEventView<T>::allocate).
VxEventHolder allocateArrayEvent(VxEventAllocator& allocator, std::string_view path, size_t n, bool truncate,
                                 size_t elementSize, VXValueType_enum valueType);

template <typename T, VXValueType_enum Code>
struct ArrayEventAllocation {
  static constexpr VXValueType_enum valueType = Code;
  // A record of as many of the `n` elements as fit the allocator's payload; without `truncate` a shortfall
  // throws the size error before anything is allocated.
  static VxEventHolder allocate(VxEventAllocator& allocator, std::string_view path, size_t n, bool truncate) {
    return allocateArrayEvent(allocator, path, n, truncate, sizeof(T), Code);
  }
};

template <typename T, VXValueType_enum Code>
struct ConstArrayEventView {
  static constexpr VXValueType_enum valueType = Code;
  static std::span<const T> createView(const VXEvent& event) {
    checkEventType(event, Code);
    return {reinterpret_cast<const T*>(event.payload), boundedRecordCount(event, sizeof(T))};
  }
};

}  // namespace detail

// Array kinds.
template <>
struct VxEventView<long long> : detail::ArrayEventAllocation<long long, VX_VALUE_TYPE_INTEGER_DATA> {};
template <>
struct VxEventView<const long long> : detail::ConstArrayEventView<long long, VX_VALUE_TYPE_INTEGER_DATA> {};
template <>
struct VxEventView<VXIntegerDataTS>
    : detail::ArrayEventAllocation<VXIntegerDataTS, VX_VALUE_TYPE_INTEGER_DATA_TS> {};
template <>
struct VxEventView<const VXIntegerDataTS>
    : detail::ConstArrayEventView<VXIntegerDataTS, VX_VALUE_TYPE_INTEGER_DATA_TS> {};
template <>
struct VxEventView<double> : detail::ArrayEventAllocation<double, VX_VALUE_TYPE_DOUBLE_DATA> {};
template <>
struct VxEventView<const double> : detail::ConstArrayEventView<double, VX_VALUE_TYPE_DOUBLE_DATA> {};
template <>
struct VxEventView<VXDoubleDataTS>
    : detail::ArrayEventAllocation<VXDoubleDataTS, VX_VALUE_TYPE_DOUBLE_DATA_TS> {
  static std::span<VXDoubleDataTS> createView(VXEvent& event) {
    detail::checkEventType(event, VX_VALUE_TYPE_DOUBLE_DATA_TS);
    return {reinterpret_cast<VXDoubleDataTS*>(event.payload),
            boundedRecordCount(event, sizeof(VXDoubleDataTS))};
  }
};
template <>
struct VxEventView<const VXDoubleDataTS>
    : detail::ConstArrayEventView<VXDoubleDataTS, VX_VALUE_TYPE_DOUBLE_DATA_TS> {};
template <>
struct VxEventView<VXComplexData> : detail::ArrayEventAllocation<VXComplexData, VX_VALUE_TYPE_COMPLEX_DATA> {
};
template <>
struct VxEventView<const VXComplexData>
    : detail::ConstArrayEventView<VXComplexData, VX_VALUE_TYPE_COMPLEX_DATA> {};
template <>
struct VxEventView<VXCntSample> : detail::ArrayEventAllocation<VXCntSample, VX_VALUE_TYPE_CNT_SAMPLE> {};
template <>
struct VxEventView<const VXCntSample> : detail::ConstArrayEventView<VXCntSample, VX_VALUE_TYPE_CNT_SAMPLE> {};
template <>
struct VxEventView<VXTrigSample> : detail::ArrayEventAllocation<VXTrigSample, VX_VALUE_TYPE_TRIG_SAMPLE> {};
template <>
struct VxEventView<const VXTrigSample>
    : detail::ConstArrayEventView<VXTrigSample, VX_VALUE_TYPE_TRIG_SAMPLE> {};
template <>
struct VxEventView<VXDemodSample> : detail::ArrayEventAllocation<VXDemodSample, VX_VALUE_TYPE_DEMOD_SAMPLE> {
};
template <>
struct VxEventView<const VXDemodSample>
    : detail::ConstArrayEventView<VXDemodSample, VX_VALUE_TYPE_DEMOD_SAMPLE> {};
template <>
struct VxEventView<const VXAsyncReply>
    : detail::ConstArrayEventView<VXAsyncReply, VX_VALUE_TYPE_ASYNC_REPLY> {};

// General vector data: a 296-byte head, then the elements. The views serve every code that carries a
// VXVectorData record and do not compare the event's code with a fixed one.
template <>
struct VxEventView<VXVectorData> {
  struct View {
    VXVectorData* record;
    uint32_t* extraHeader;
    VXVectorElementType_enum elementType;
    VXValueType_enum valueType;
    uint8_t* data;
    size_t dataSize;
    VXVectorData* head;
  };
  static VxEventHolder allocate(VxEventAllocator& allocator, std::string_view path, ByteSize dataBytes,
                                VXVectorElementType_enum elementType, VXValueType_enum valueType);
  static View createView(VXEvent& event);
};
template <>
struct VxEventView<const VXVectorData> {
  struct View {
    uint64_t timestamp;
    uint32_t extraHeaderInfo;
    VXVectorElementType_enum elementType;
    VXValueType_enum valueType;
    const uint8_t* data;
    // blockElements x element size, cut at the end of the payload capacity
    size_t dataSize;
    const VXVectorData* record;
  };
  static View createView(const VXEvent& event);
};

// Byte arrays: the spans include the terminating zero.
template <>
struct VxEventView<VXByteArray> {
  static VxEventHolder allocate(VxEventAllocator& allocator, std::string_view path, uint64_t length);
};
template <>
struct VxEventView<const VXByteArray> {
  static std::span<const uint8_t> createView(const VXEvent& event);
};
template <>
struct VxEventView<VXByteArrayTS> {
  struct View {
    VXByteArrayTS* record;
    std::span<uint8_t> bytes;
  };
  static VxEventHolder allocate(VxEventAllocator& allocator, std::string_view path, uint64_t length);
  static View createView(VXEvent& event);
};
template <>
struct VxEventView<const VXByteArrayTS> {
  struct View {
    uint64_t timestamp;
    std::span<const uint8_t> bytes;
  };
  static View createView(const VXEvent& event);
};

// Error record with its message.
template <>
struct VxEventView<VXError> {
  struct View {
    uint64_t* timestamp;
    std::span<char, 256> path;
    std::span<char, 16> category;
    uint32_t* code;
    uint32_t* kind;
    std::span<char> message;
  };
  static VxEventHolder allocate(VxEventAllocator& allocator, std::string_view path, uint64_t messageLength);
  static View createView(VXEvent& event);
};
template <>
struct VxEventView<const VXError> {
  struct View {
    uint64_t timestamp;
    std::span<const char, 256> path;
    std::span<const char, 16> category;
    uint32_t code;
    uint32_t kind;
    std::span<const char> message;
  };
  static View createView(const VXEvent& event);
};

// Result vectors. The array spans are computed from the record's own layout, not from the stored pointers, so
// a record copied from elsewhere is read safely. An event of a result vector's value type may instead carry
// one vector-transfer block (`VXVectorData`) of the device's own form: `holdsRecord` tells the two apart by
// the record's array pointers, which point right behind the record only in a record laid out by `allocate`.
template <>
struct VxEventView<VXDemodVector> {
  static VxEventHolder allocate(VxEventAllocator& allocator, std::string_view path, uint32_t count);
};
template <>
struct VxEventView<const VXDemodVector> {
  struct View {
    const VXDemodVector* record;
    const uint8_t* header;
    std::span<const double> x;
    std::span<const double> y;
  };
  static View createView(const VXEvent& event);
  // Whether the event holds a record as `allocate` lays it out (its arrays right behind the record). An event
  // of the same value type may instead carry one vector-transfer block (`VXVectorData`) of the device's own
  // form, whose extra-header words take the place of the two array pointers.
  static bool holdsRecord(const VXEvent& event);
};

struct ComplexVectorView {
  const void* record;
  const uint8_t* header;
  std::span<const double> real;
  // empty when the values are real
  std::span<const double> imag;
};
template <>
struct VxEventView<VXResultLoggerVector> {
  static VxEventHolder allocate(VxEventAllocator& allocator, std::string_view path, uint32_t count,
                                bool isComplex);
};
template <>
struct VxEventView<const VXResultLoggerVector> {
  using View = ComplexVectorView;
  static View createView(const VXEvent& event);
  // Whether the event holds a record as `allocate` lays it out rather than a vector-transfer block.
  static bool holdsRecord(const VXEvent& event);
};
template <>
struct VxEventView<VXScopeVector> {
  static VxEventHolder allocate(VxEventAllocator& allocator, std::string_view path, uint32_t count,
                                bool isComplex);
};
template <>
struct VxEventView<const VXScopeVector> {
  using View = ComplexVectorView;
  static View createView(const VXEvent& event);
  // Whether the event holds a record as `allocate` lays it out rather than a vector-transfer block.
  static bool holdsRecord(const VXEvent& event);
};

template <>
struct VxEventView<VXPIDVector> {
  static VxEventHolder allocate(VxEventAllocator& allocator, std::string_view path, uint32_t count);
};
template <>
struct VxEventView<const VXPIDVector> {
  struct View {
    const VXPIDVector* record;
    const uint8_t* header;
    std::span<const double> value;
    std::span<const double> error;
  };
  static View createView(const VXEvent& event);
  // Whether the event holds a record as `allocate` lays it out rather than a vector-transfer block.
  static bool holdsRecord(const VXEvent& event);
};

template <>
struct VxEventView<VXBoxcarVector> {
  static VxEventHolder allocate(VxEventAllocator& allocator, std::string_view path, uint32_t count);
};
template <>
struct VxEventView<const VXBoxcarVector> {
  struct View {
    const VXBoxcarVector* record;
    const uint8_t* header;
    std::span<const VXBoxcarSample> samples;
  };
  static View createView(const VXEvent& event);
  // Whether the event holds a record as `allocate` lays it out rather than a vector-transfer block.
  static bool holdsRecord(const VXEvent& event);
};

template <>
struct VxEventView<VXGeneratorWaveformVector> {
  static VxEventHolder allocate(VxEventAllocator& allocator, std::string_view path, uint32_t count);
};
template <>
struct VxEventView<const VXGeneratorWaveformVector> {
  struct View {
    const VXGeneratorWaveformVector* record;
    std::span<const double> real;
    std::span<const double> imag;
  };
  static View createView(const VXEvent& event);
  // Whether the event holds a record as `allocate` lays it out rather than a vector-transfer block.
  static bool holdsRecord(const VXEvent& event);
};

}  // namespace oxmira
