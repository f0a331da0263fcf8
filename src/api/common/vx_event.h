#pragma once
// The event record of the low-level API and the payload records it carries.
//
// Every node value that crosses the programming interface travels in one `VXEvent`: a value type code, the
// number of payload elements, the node path and the payload. Connection layers fill event records from what a
// data server sends, node containers decode them and the typed views (event_view.h) give checked access to
// the payload. The records keep the names of the low-level interface and stand outside the namespace; their
// byte layouts are shared with the callers of that interface and are fixed (all little-endian).

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "errors/result_codes.h"
#include "io/protocol/device/vxcom/vector_element_type.h"

namespace oxmira {
template <typename T, typename Tag>
class TypedValue;
struct PathTag;
}  // namespace oxmira

// Value type code of an event (32-bit). Codes 0 to 76 are valid; codes without an enumerator carry no
// payload.
enum VXValueType_enum : uint32_t {
  VX_VALUE_TYPE_NONE = 0,
  // array of doubles without timestamp, 8 bytes each
  VX_VALUE_TYPE_DOUBLE_DATA = 1,
  // array of signed 64-bit integers without timestamp, 8 bytes each
  VX_VALUE_TYPE_INTEGER_DATA = 2,
  // array of VXDemodSample, 64 bytes each
  VX_VALUE_TYPE_DEMOD_SAMPLE = 3,
  // one ScopeWave record (oldest scope layout)
  VX_VALUE_TYPE_SCOPE_WAVE_OLD = 4,
  // array of VXAuxInSample, 24 bytes each
  VX_VALUE_TYPE_AUXIN_SAMPLE = 5,
  // array of VXDIOSample, 16 bytes each
  VX_VALUE_TYPE_DIO_SAMPLE = 6,
  // one VXByteArray
  VX_VALUE_TYPE_BYTE_ARRAY = 7,
  // one VXPWAWave
  VX_VALUE_TYPE_PWA_WAVE = 8,
  // array of TreeChange, 36 bytes each
  VX_VALUE_TYPE_TREE_CHANGE_DATA_OLD = 16,
  // array of VXDoubleDataTS, 16 bytes each
  VX_VALUE_TYPE_DOUBLE_DATA_TS = 32,
  // array of VXIntegerDataTS, 16 bytes each
  VX_VALUE_TYPE_INTEGER_DATA_TS = 33,
  // array of VXComplexData, 24 bytes each
  VX_VALUE_TYPE_COMPLEX_DATA = 34,
  // one VXScopeWave
  VX_VALUE_TYPE_SCOPE_WAVE = 35,
  // one VXScopeWaveEx
  VX_VALUE_TYPE_SCOPE_WAVE_EX = 36,
  // one VXByteArrayTS
  VX_VALUE_TYPE_BYTE_ARRAY_TS = 38,
  // array of VXCntSample, 16 bytes each
  VX_VALUE_TYPE_CNT_SAMPLE = 46,
  // array of VXTrigSample, 40 bytes each
  VX_VALUE_TYPE_TRIG_SAMPLE = 47,
  // array of VXTreeChangeData, 48 bytes each
  VX_VALUE_TYPE_TREE_CHANGE_DATA = 48,
  // array of VXAsyncReply, 24 bytes each
  VX_VALUE_TYPE_ASYNC_REPLY = 50,
  // no payload: node data filled by modules
  VX_VALUE_TYPE_SWEEPER_WAVE = 64,
  VX_VALUE_TYPE_SPECTRUM_WAVE = 65,
  VX_VALUE_TYPE_ADVISOR_WAVE = 66,
  // one VXVectorData
  VX_VALUE_TYPE_VECTOR_DATA = 67,
  // array of VXImpedanceSample, 80 bytes each
  VX_VALUE_TYPE_IMPEDANCE_SAMPLE = 68,
  // one VXGeneratorWaveformVector (or VXVectorData)
  VX_VALUE_TYPE_GENERATOR_WAVEFORM_VECTOR = 69,
  // one VXResultLoggerVector (or VXVectorData)
  VX_VALUE_TYPE_RESULT_LOGGER_VECTOR = 70,
  // one VXScopeVector (or VXVectorData)
  VX_VALUE_TYPE_SCOPE_VECTOR = 71,
  // one VXDemodVector (or VXVectorData)
  VX_VALUE_TYPE_DEMOD_VECTOR = 72,
  // VXError records, 296 bytes apart
  VX_VALUE_TYPE_ERROR = 73,
  // one VXPIDVector (or VXVectorData)
  VX_VALUE_TYPE_PID_VECTOR = 74,
  // array of unsigned 64-bit integers without timestamp, 8 bytes each
  VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA = 75,
  // one VXBoxcarVector (or VXVectorData)
  VX_VALUE_TYPE_BOXCAR_VECTOR = 76,
};

// The event record. A full-size record is 4194576 bytes: a 272-byte header and 4 MiB of payload. Records of
// the dynamic allocator have a payload area of the size asked for (at least 1024 bytes).
struct VXEvent {
  // @0: value type code (VXValueType_enum)
  uint32_t valueType;
  // @4: number of payload elements of the record type (1 for single-record kinds)
  uint32_t count;
  // @8: node path, upper-cased, zero-terminated, at most 255 bytes before the zero
  char path[256];
  // @264: first payload element; points at inlinePayload unless a caller points it elsewhere
  uint8_t* payload;
  // @272: the payload area (nominal size)
  uint8_t inlinePayload[4194304];
};

// Array payload records.

// 16 bytes: @0 timestamp, @8 value.
struct VXDoubleDataTS {
  uint64_t timestamp;
  double value;
};

// 16 bytes: @0 timestamp, @8 value.
struct VXIntegerDataTS {
  uint64_t timestamp;
  int64_t value;
};

// 24 bytes: @0 timestamp, @8 real part, @16 imaginary part.
struct VXComplexData {
  uint64_t timestamp;
  double real;
  double imag;
};

// 64 bytes: demodulator sample.
struct VXDemodSample {
  uint64_t timestamp;  // @0
  double x;            // @8 in-phase component
  double y;            // @16 quadrature component
  double frequency;    // @24 oscillator frequency
  double phase;        // @32 oscillator phase
  uint32_t dio;        // @40 digital I/O lines
  uint32_t trigger;    // @44 trigger bits
  double auxin0;       // @48 auxiliary input 0
  double auxin1;       // @56 auxiliary input 1
};

// 24 bytes: @0 timestamp, @8 auxin0, @16 auxin1.
struct VXAuxInSample {
  uint64_t timestamp;
  double auxin0;
  double auxin1;
};

// 16 bytes: @0 timestamp, @8 dio, @12 reserved.
struct VXDIOSample {
  uint64_t timestamp;
  uint32_t dio;
  uint32_t reserved;
};

// 16 bytes: @0 timestamp, @8 counter (signed), @12 trigger.
struct VXCntSample {
  uint64_t timestamp;
  int32_t counter;
  uint32_t trigger;
};

// 80 bytes: impedance sample.
struct VXImpedanceSample {
  uint64_t timestamp;  // @0
  double realz;        // @8 real part of the impedance
  double imagz;        // @16 imaginary part of the impedance
  double frequency;    // @24
  double phase;        // @32
  uint32_t flags;      // @40
  uint32_t trigger;    // @44
  double param0;       // @48
  double param1;       // @56
  double drive;        // @64
  double bias;         // @72
};

// 40 bytes: trigger sample.
struct VXTrigSample {
  uint64_t timestamp;       // @0
  uint64_t sampletick;      // @8
  uint32_t trigger;         // @16 trigger input bits
  uint32_t missedtriggers;  // @20
  uint32_t awgtrigger;      // @24
  uint32_t dio;             // @28
  uint32_t sequenceindex;   // @32
  uint32_t reserved;        // @36
};

// 36 bytes, older tree-change layout: @0 action, @4 name (32 bytes, zero-terminated).
struct TreeChange {
  uint32_t action;
  char name[32];
};

// 48 bytes: @0 timestamp, @8 action, @12 name (36 bytes, zero-terminated).
struct VXTreeChangeData {
  uint64_t timestamp;
  uint32_t action;
  char name[36];
};

// 24 bytes: reply to an asynchronous command.
struct VXAsyncReply {
  uint64_t timestamp;        // @0
  uint64_t sampleTimestamp;  // @8
  uint16_t command;          // @16 ApiAsyncCommand
  uint16_t resultCode;       // @18
  uint32_t tag;              // @20
};

// Single-record payloads.

// Byte array: @0 length, @4 `length` bytes followed by a terminating zero. Fixed part: 4 bytes.
struct VXByteArray {
  uint32_t length;
  uint8_t bytes[1];
};

// Timestamped byte array: @0 timestamp, @8 length, @12 `length` bytes and a zero. Fixed part: 16 bytes.
struct VXByteArrayTS {
  uint64_t timestamp;
  uint32_t length;
  uint8_t bytes[4];
};

// Error record, fixed part 296 bytes; consecutive records are 296 bytes apart, a single record built by this
// system lets its message run on past the fixed part.
struct VXError {
  uint64_t timestamp;      // @0
  char path[256];          // @8 zero-terminated
  char category[16];       // @264 zero-terminated
  uint32_t code;           // @280
  uint32_t kind;           // @284 VXErrorKind_enum
  uint32_t messageLength;  // @288
  char message[4];         // @292 `messageLength` bytes and a zero
};

// Head of a general vector value, 296 bytes; the `blockElements` elements follow at byte 296.
struct VXVectorData {
  uint64_t timestamp;        // @0
  uint32_t sequenceNumber;   // @8 number of the vector transfer
  uint32_t blockNumber;      // @12 index of this block within the transfer
  uint64_t totalElements;    // @16 elements of the whole vector
  uint64_t blockOffset;      // @24 element offset of this block in the vector
  uint32_t blockElements;    // @32 elements in this block
  uint8_t flags;             // @36 bit value 2: transfer from the device failed
  uint8_t elementType;       // @37 VXVectorElementType_enum
  uint8_t reserved[2];       // @38
  uint32_t extraHeader[64];  // @40 extra header; word 0 is the extra-header info word
};

// Demodulator result vector: @0 timestamp, @8 count, @16 72-byte header, @88 x, @96 y, arrays at @104.
struct VXDemodVector {
  uint64_t timestamp;
  uint32_t count;
  uint32_t reserved;
  uint8_t header[72];
  double* x;
  double* y;
};

// Result-logger and scope vectors: @0 timestamp, @8 count, @12 complex flag, @16 header, @88 real, @96 imag,
// arrays at @104.
struct VXResultLoggerVector {
  uint64_t timestamp;
  uint32_t count;
  uint8_t isComplex;
  uint8_t reserved[3];
  uint8_t header[72];
  double* real;
  double* imag;
};
struct VXScopeVector {
  uint64_t timestamp;
  uint32_t count;
  uint8_t isComplex;
  uint8_t reserved[3];
  uint8_t header[72];
  double* real;
  double* imag;
};

// PID vector: @0 timestamp, @8 count, @16 64-byte header, @80 value, @88 error, arrays at @104.
struct VXPIDVector {
  uint64_t timestamp;
  uint32_t count;
  uint32_t reserved;
  uint8_t header[64];
  double* value;
  double* error;
  uint8_t reserved2[8];
};

// One boxcar sample: a 64-bit timestamp and a 64-bit value word.
struct VXBoxcarSample {
  uint64_t timestamp;
  uint64_t value;
};

// Boxcar vector: @0 timestamp, @8 header (three 32-bit words, 4 reserved bytes, one 64-bit word), @32 count,
// @40 samples pointer, samples at @48.
struct VXBoxcarVector {
  uint64_t timestamp;
  uint32_t header0;
  uint32_t header1;
  uint32_t header2;
  uint32_t headerReserved;
  uint64_t header3;
  uint32_t count;
  uint32_t reserved;
  VXBoxcarSample* samples;
};

// Generator waveform vector: @0 timestamp, @8 count, @16 real, @24 imag, arrays at @32.
struct VXGeneratorWaveformVector {
  uint64_t timestamp;
  uint32_t count;
  uint32_t reserved;
  double* real;
  double* imag;
};

// The headers that fill the `header` bytes of the result vectors; producers copy them in whole.

// 72 bytes, in `VXDemodVector::header`.
struct VXDemodVectorHeader {
  uint64_t timestamp;         // @0
  uint64_t dt;                // @8 ticks between samples
  uint32_t burstLength;       // @16
  uint32_t burstOffset;       // @20
  uint32_t triggerIndex;      // @24
  uint64_t triggerTimestamp;  // @32
  double centerFreq;          // @40
  uint8_t rfPath;             // @48 0 or 1
  uint16_t oscillatorSource;  // @50
  uint16_t harmonic;          // @52
  uint8_t triggerSource;      // @54
  uint16_t signalSource;      // @56
  double oscillatorFreq;      // @64
};

// 72 bytes, in `VXResultLoggerVector::header`.
struct VXResultLoggerVectorHeader {
  uint64_t timestamp;             // @0
  uint32_t jobId;                 // @8
  uint32_t repetitionId;          // @12
  double scaling;                 // @16
  double centerFrequency;         // @24
  uint32_t dataSource;            // @32
  uint32_t numSamples;            // @36
  uint32_t numSpectrSamples;      // @40
  uint32_t numAverages;           // @44
  uint32_t numAcquired;           // @48
  uint16_t holdoffErrorsReslog;   // @52
  uint16_t holdoffErrorsReadout;  // @54
  uint16_t holdoffErrorsSpectr;   // @56
  uint64_t firstSampleTimestamp;  // @64
};

// 72 bytes, in `VXScopeVector::header`.
struct VXScopeVectorHeader {
  uint64_t timestamp;          // @0
  uint64_t timestampDiff;      // @8
  uint32_t flags;              // @16
  double scaling;              // @24
  double centerFrequency;      // @32
  uint64_t triggerTimestamp;   // @40
  uint32_t inputSelect;        // @48
  uint32_t averageCount;       // @52
  uint32_t numSegments;        // @56
  uint32_t numTotalSegments;   // @60
  uint32_t firstSegmentIndex;  // @64
  uint32_t numMissedTriggers;  // @68
};

// 64 bytes, in `VXPIDVector::header`.
struct VXPIDVectorHeader {
  uint64_t timestamp;         // @0
  uint64_t timestampDiff;     // @8
  uint32_t burstLength;       // @16
  uint32_t burstOffset;       // @20
  uint32_t triggerIndex;      // @24
  uint64_t triggerTimestamp;  // @32
  double centerPoint;         // @40
  uint8_t inputChannel;       // @48
  uint8_t input;              // @49
  uint8_t outputChannel;      // @50
  uint8_t output;             // @51
  uint8_t triggerSrc;         // @52
  double setPoint;            // @56
};

// API level of a session; the node factory distinguishes levels below 6 for timestamped byte arrays.
enum VXAPIVersion_enum : uint32_t {
  VX_API_LEVEL1 = 1,
  VX_API_LEVEL4 = 4,
  VX_API_LEVEL5 = 5,
  VX_API_LEVEL6 = 6,
};

namespace oxmira {

// The size of the payload area of a full-size record, and of its header.
inline constexpr size_t kNominalPayloadSize = 4194304;
inline constexpr size_t kEventHeaderSize = 272;
inline constexpr size_t kFullEventSize = kEventHeaderSize + kNominalPayloadSize;
inline constexpr size_t kMaxPathLength = 255;

// The kind of client that uses the programming interface.
enum class ApiType : uint32_t {
  C = 0,
  Python = 1,
  MATLAB = 2,
  LabVIEW = 3,
  DotNet = 4,
  UserInterface = 5,
  PythonToolkit = 6
};
std::string toString(ApiType type);

// The kind of an asynchronous request tracked until its reply arrives; valid codes are 0 to 6.
enum class ApiAsyncCommand : uint16_t {};
inline constexpr ApiAsyncCommand kAsyncSubscribe{4};
inline constexpr ApiAsyncCommand kAsyncUnsubscribe{5};
inline constexpr ApiAsyncCommand kAsyncGetAsEvent{6};
bool isValidApiAsyncCommand(ApiAsyncCommand command);
std::ostream& operator<<(std::ostream& os, ApiAsyncCommand command);

// Sets the value type, the path (as setPath), the count, and points the payload at the inline area.
void initEvent(VXEvent& event, std::string_view path, uint32_t count, VXValueType_enum valueType);
// Stores the path upper-cased and zero-terminated; a path of 256 bytes or more is refused.
void setPath(VXEvent& event, std::string_view path);
void setPath(VXEvent& event, const TypedValue<std::string, PathTag>& path);
std::string_view getPathView(const VXEvent& event);
std::string getPath(const VXEvent& event);
std::string getPathLower(const VXEvent& event);
bool isValid(const VXEvent& event);
void resetEvent(VXEvent& event);

VXValueType_enum getValueType(uint32_t code);
VXVectorElementType_enum getElementType(uint8_t code);

template <typename T>
std::span<T> viewContent(VXEvent& event) {
  return {reinterpret_cast<T*>(event.payload), event.count};
}
template <typename T>
T* selectUnionPtr(VXEvent& event) {
  return reinterpret_cast<T*>(event.payload);
}

// Room left in a nominal-size record after its first `count` elements; points the payload at the inline area.
// Instantiated for double, VXDoubleDataTS, VXTrigSample and VXComplexData.
template <typename T>
std::span<T> freeSpace(VXEvent& event);

// The bytes of an event's payload that may be read: for a record of an allocator, the payload area it
// really has (a record of the dynamic allocator is only as large as asked for) or, for a record made from raw
// bytes, the bytes given; the nominal size for any other record and for a payload pointed outside the record.
// Every decoder bounds every count and inner length of a record by it.
size_t payloadCapacity(const VXEvent& event);

namespace detail {
// What payloadCapacity() answers for the record at `record` from now on, until untracked.
void trackPayloadCapacity(const VXEvent* record, size_t capacity);
void untrackPayloadCapacity(const VXEvent* record) noexcept;
}  // namespace detail

// The number of `stride`-byte records of an event that lie inside its payload capacity: decoders walk no
// further than this even when `count` claims more.
size_t boundedRecordCount(const VXEvent& event, size_t stride);

// Pointer to record `i` of `stride` bytes in the payload.
template <typename T>
const T& recordAt(const VXEvent& event, size_t i, size_t stride = sizeof(T)) {
  return *reinterpret_cast<const T*>(event.payload + i * stride);
}

// Text of a byte-array record, its length bounded by the `payloadBytes` of the payload that the record starts.
std::string_view byteArrayText(const VXByteArray& record, size_t payloadBytes = kNominalPayloadSize);
std::string_view byteArrayText(const VXByteArrayTS& record, size_t payloadBytes = kNominalPayloadSize);
// A zero-terminated text field of `width` bytes, cut at the width when it holds no zero.
std::string_view fixedText(const char* field, size_t width);

}  // namespace oxmira
