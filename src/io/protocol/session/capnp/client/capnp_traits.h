#pragma once
// Converters between the system's values and the structures of the Cap'n Proto schemas.
//
// Each `CapnpTrait<T, CapnpT>` specialisation names its Cap'n Proto type as `CapnpType` and offers a static
// `toCapnp(const T&, CapnpT::Builder)` (write a value into an already allocated structure) and/or
// `fromCapnp(const CapnpT::Reader&, T&)` (overwrite a value from a structure); for enumerations they take the
// enumerants themselves. The converters keep no state and throw the system's exceptions for values they
// cannot represent; a converter that throws leaves its builder partly written, and the caller drops the
// message.
//
// The session client uses them to put vectors into set requests, to read samples and error kinds into events
// and to write the identifiers of its requests; the answering side of a session (tests, tools) uses the
// conversions of events and exceptions into values, results and errors.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "api/common/vx_event.h"
#include "device/types/device_interface.h"
#include "errors/exception.h"
#include "io/protocol/capnp/common/error.capnp.h"
#include "io/protocol/capnp/common/kvt_vectors.capnp.h"
#include "io/protocol/capnp/common/result.capnp.h"
#include "io/protocol/capnp/common/value.capnp.h"
#include "io/protocol/capnp/orchestrator/orchestrator.capnp.h"
#include "io/protocol/capnp/session/session_protocol.capnp.h"
#include "io/protocol/device/vxcom/samples.h"
#include "io/protocol/device/vxcom/vector_header.h"
#include "io/protocol/session/capnp/client/fwd.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "nodes/common/instances/core_vector_data.h"

namespace oxmira {

class RawVectorDataView;
class LazyNodeEvent;

template <>
struct DefaultCapnpType<vxcom::ClientWireProtocol> {
  using type = oxmira_capnp::ClientWireProtocol;
};
template <>
struct DefaultCapnpType<DeviceInterface> {
  using type = oxmira_capnp::DeviceInterface;
};
template <>
struct DefaultCapnpType<ErrorKind> {
  using type = oxmira_capnp::ErrorKind;
};
template <>
struct DefaultCapnpType<SetValueMode> {
  using type = oxmira_capnp::ReturnFromSetWhen;
};

// Forwards to the specialisation's `fromCapnp`.
template <class Reader, class T, class CapnpT = typename DefaultCapnpType<T>::type>
void fromCapnp(const Reader& reader, T& value) {
  CapnpTrait<T, CapnpT>::fromCapnp(reader, value);
}

// The largest Data blob the encoding holds: 2^29 - 1 bytes.
inline constexpr std::size_t kMaxCapnpBlobSize = 536870911;

// ---- Vectors
// -------------------------------------------------------------------------------------------------

// A vector to set: `vectorData` with the view's bytes, or, beyond one blob, `largeVectorData` with the bytes
// cut into segments of 536,870,911 bytes (after an info log record). `vectorElementType` is the view's
// element type; `valueType` and `extraHeaderInfo` stay 0; an empty view leaves `data` unset. Bytes are copied
// once.
template <>
struct CapnpTrait<RawVectorDataView, oxmira_capnp::Value> {
  using CapnpType = oxmira_capnp::Value;
  static void toCapnp(const RawVectorDataView& view, oxmira_capnp::Value::Builder builder);
  // The same `vectorData`, its bytes referenced by the message instead of copied: they must start at a word
  // boundary, be readable up to the next one, fit one blob, and stay valid until the message is written and
  // destroyed.
  static void reference(const RawVectorDataView& view, oxmira_capnp::Value::Builder builder);
};

namespace traits_detail {
// Copies `size` bytes to memory that may not have been touched yet.
void copyIntoFreshMemory(std::uint8_t* to, const std::uint8_t* from, std::size_t size);
}  // namespace traits_detail

// The header fields of a vector: element type (low byte), the given value type and the extra-header word.
template <>
struct CapnpTrait<vxcom::VectorHeader, oxmira_capnp::VectorData> {
  using CapnpType = oxmira_capnp::VectorData;
  static void toCapnp(const vxcom::VectorHeader& header, VXValueType_enum valueType,
                      oxmira_capnp::VectorData::Builder builder);
};

// A received vector. `toCapnp` writes value type 67. `fromCapnp` makes a one-frame vector whose header holds
// the element type and the byte length, every other field 0, and whose payload is the bytes padded with zeros
// to a multiple of 4; `valueType` and `extraHeaderInfo` are not read.
template <>
struct CapnpTrait<vxcom::VectorData, oxmira_capnp::VectorData> {
  using CapnpType = oxmira_capnp::VectorData;
  static void toCapnp(const vxcom::VectorData& vector, oxmira_capnp::VectorData::Builder builder);
  static void fromCapnp(const oxmira_capnp::VectorData::Reader& reader, vxcom::VectorData& vector);
  static vxcom::VectorData fromCapnp(std::uint8_t elementType, capnp::Data::Reader bytes);
};

// The segments joined in list order; a vector whose length does not fit the 32-bit header is refused with
// ApiLengthException.
template <>
struct CapnpTrait<vxcom::VectorData, oxmira_capnp::LargeVectorData> {
  using CapnpType = oxmira_capnp::LargeVectorData;
  static void fromCapnp(const oxmira_capnp::LargeVectorData::Reader& reader, vxcom::VectorData& vector);
};

// Generator waveform samples as fixed-point words, real then imaginary part, 8 bytes per sample, element type
// uint32; a sample outside the unit circle is refused with VXOutOfRangeException.
template <>
struct CapnpTrait<vxcom::VectorData, oxmira_capnp::KvtGeneratorWaveformVectorData> {
  using CapnpType = oxmira_capnp::KvtGeneratorWaveformVectorData;
  static void fromCapnp(const oxmira_capnp::KvtGeneratorWaveformVectorData::Reader& reader,
                        vxcom::VectorData& vector);
};

// ---- Samples
// ---------------------------------------------------------------------------------------------------

template <>
struct CapnpTrait<VXCntSample, oxmira_capnp::CntSample> {
  using CapnpType = oxmira_capnp::CntSample;
  static void toCapnp(const VXCntSample& sample, oxmira_capnp::CntSample::Builder builder);
  static void fromCapnp(const oxmira_capnp::CntSample::Reader& reader, VXCntSample& sample);
};

template <>
struct CapnpTrait<VXTrigSample, oxmira_capnp::TriggerSample> {
  using CapnpType = oxmira_capnp::TriggerSample;
  static void fromCapnp(const oxmira_capnp::TriggerSample::Reader& reader, VXTrigSample& sample);
};

template <>
struct CapnpTrait<vxcom::CntSample, oxmira_capnp::CntSample> {
  using CapnpType = oxmira_capnp::CntSample;
  static void toCapnp(const vxcom::CntSample& sample, oxmira_capnp::CntSample::Builder builder);
  static void fromCapnp(const oxmira_capnp::CntSample::Reader& reader, vxcom::CntSample& sample);
};

template <>
struct CapnpTrait<vxcom::TriggerSample, oxmira_capnp::TriggerSample> {
  using CapnpType = oxmira_capnp::TriggerSample;
  static void toCapnp(const vxcom::TriggerSample& sample, oxmira_capnp::TriggerSample::Builder builder);
  static void fromCapnp(const oxmira_capnp::TriggerSample::Reader& reader, vxcom::TriggerSample& sample);
};

// Sample vectors and lists, element by element. `toCapnp` needs a list initialised with the vector's size and
// refuses another size (Exception); `fromCapnp` appends to what the vector holds.
template <class Sample, class CapnpSample>
struct SampleListTrait {
  using CapnpType = capnp::List<CapnpSample>;
  static void toCapnp(const std::vector<Sample>& samples, typename CapnpType::Builder builder);
  static void fromCapnp(const typename CapnpType::Reader& reader, std::vector<Sample>& samples);
};
template <>
struct CapnpTrait<std::vector<VXCntSample>, capnp::List<oxmira_capnp::CntSample>>
    : SampleListTrait<VXCntSample, oxmira_capnp::CntSample> {};
template <>
struct CapnpTrait<std::vector<vxcom::CntSample>, capnp::List<oxmira_capnp::CntSample>>
    : SampleListTrait<vxcom::CntSample, oxmira_capnp::CntSample> {};
template <>
struct CapnpTrait<std::vector<vxcom::TriggerSample>, capnp::List<oxmira_capnp::TriggerSample>>
    : SampleListTrait<vxcom::TriggerSample, oxmira_capnp::TriggerSample> {};

// ---- Result vector headers
// -------------------------------------------------------------------------------------

// The `properties` group copied member by member into the event header; fields absent from a shorter group
// read 0.
template <>
struct CapnpTrait<VXDemodVectorHeader, oxmira_capnp::KvtDemodulatorVectorData::Properties> {
  using CapnpType = oxmira_capnp::KvtDemodulatorVectorData::Properties;
  static void fromCapnp(const CapnpType::Reader& reader, VXDemodVectorHeader& header);
};
template <>
struct CapnpTrait<VXResultLoggerVectorHeader, oxmira_capnp::KvtResultLoggerVectorData::Properties> {
  using CapnpType = oxmira_capnp::KvtResultLoggerVectorData::Properties;
  static void fromCapnp(const CapnpType::Reader& reader, VXResultLoggerVectorHeader& header);
};
template <>
struct CapnpTrait<VXScopeVectorHeader, oxmira_capnp::KvtScopeVectorData::Properties> {
  using CapnpType = oxmira_capnp::KvtScopeVectorData::Properties;
  static void fromCapnp(const CapnpType::Reader& reader, VXScopeVectorHeader& header);
};
template <>
struct CapnpTrait<VXPIDVectorHeader, oxmira_capnp::KvtPidVectorData::Properties> {
  using CapnpType = oxmira_capnp::KvtPidVectorData::Properties;
  static void fromCapnp(const CapnpType::Reader& reader, VXPIDVectorHeader& header);
};

// ---- Events as values
// ------------------------------------------------------------------------------------------

// The first element of an event as an annotated value; the metadata path is the event's path in lower case.
// Value types 1, 2, 7, 32, 33, 34, 38 and 67 are written; any other is logged at error severity and refused
// with VXIOException, code 0x801F, "Unsupported valueType in VXEvent: <n>. Conversion to AnyNodeContent not
// yet implemented."; an event without elements is refused the same way.
template <>
struct CapnpTrait<VXEvent, oxmira_capnp::AnnotatedValue> {
  using CapnpType = oxmira_capnp::AnnotatedValue;
  static void toCapnp(const VXEvent& event, oxmira_capnp::AnnotatedValue::Builder builder);
};

// `ok` with the event, or `err` with the system exception that the conversion raised.
template <>
struct CapnpTrait<VXEvent, oxmira_capnp::Result<oxmira_capnp::AnnotatedValue, oxmira_capnp::Error>> {
  using CapnpType = oxmira_capnp::Result<oxmira_capnp::AnnotatedValue, oxmira_capnp::Error>;
  static void toCapnp(const VXEvent& event, CapnpType::Builder builder);
};

// A get reply made from lazy node events: each is populated once, into an allocator of its own, and written
// as `ok` with its event or `err` with the system exception the writing raised; an exception from `populate`
// leaves the conversion.
template <>
struct CapnpTrait<std::vector<std::unique_ptr<LazyNodeEvent>>, oxmira_capnp::Session::GetValueResults> {
  using CapnpType = oxmira_capnp::Session::GetValueResults;
  static void toCapnp(const std::vector<std::unique_ptr<LazyNodeEvent>>& events, CapnpType::Builder builder);
};

// Deep copy of another message's value, then of its metadata.
template <>
struct CapnpTrait<kj::Own<oxmira_capnp::AnnotatedValue::Builder>, oxmira_capnp::AnnotatedValue> {
  using CapnpType = oxmira_capnp::AnnotatedValue;
  static void toCapnp(const kj::Own<oxmira_capnp::AnnotatedValue::Builder>& source,
                      oxmira_capnp::AnnotatedValue::Builder builder);
};

// A vector node value with the path of its node.
struct CoreVectorDataExtended : CoreVectorData {
  std::string path;
};

// `value` becomes `vectorData` with the vector's bytes, element type and value type 67; the metadata is left.
template <>
struct CapnpTrait<CoreVectorData, oxmira_capnp::AnnotatedValue> {
  using CapnpType = oxmira_capnp::AnnotatedValue;
  static void toCapnp(const CoreVectorData& vector, oxmira_capnp::AnnotatedValue::Builder builder);
};

// The metadata path, then the value as above; the metadata timestamp stays 0.
template <>
struct CapnpTrait<CoreVectorDataExtended, oxmira_capnp::AnnotatedValue> {
  using CapnpType = oxmira_capnp::AnnotatedValue;
  static void toCapnp(const CoreVectorDataExtended& vector, oxmira_capnp::AnnotatedValue::Builder builder);
};

// ---- Errors
// ----------------------------------------------------------------------------------------------------

// Code value, code category name, `what()` and the exception's error kind; `source` stays unset.
template <>
struct CapnpTrait<Exception, oxmira_capnp::Error> {
  using CapnpType = oxmira_capnp::Error;
  static void toCapnp(const Exception& exception, oxmira_capnp::Error::Builder builder);
};

// The enumerant as it is (the numbering is the same); a number beyond the schema stays as it is, and readers
// of the kind treat numbers of 10 and more as unknown.
template <>
struct CapnpTrait<ErrorKind, oxmira_capnp::ErrorKind> {
  using CapnpType = oxmira_capnp::ErrorKind;
  static void fromCapnp(oxmira_capnp::ErrorKind kind, ErrorKind& out);
};

// "<kind text> [<category>:<code>]: <message>", then " (source: <source>)" when a source is set.
std::ostream& operator<<(std::ostream& out, oxmira_capnp::Error::Reader error);

// ---- Enumerations of the orchestrator
// --------------------------------------------------------------------------

// binmsg 0 and capnp 1 both ways; any other number is refused with Exception "Unknown client wire protocol".
template <>
struct CapnpTrait<vxcom::ClientWireProtocol, oxmira_capnp::ClientWireProtocol> {
  using CapnpType = oxmira_capnp::ClientWireProtocol;
  static void toCapnp(vxcom::ClientWireProtocol protocol, oxmira_capnp::ClientWireProtocol& out);
  static void fromCapnp(oxmira_capnp::ClientWireProtocol protocol, vxcom::ClientWireProtocol& out);
};

// none, USB (also Ethernet over USB), 1GbE and PCIe; everything else goes out as `unknown` and comes back as
// DeviceInterface::Unknown.
template <>
struct CapnpTrait<DeviceInterface, oxmira_capnp::DeviceInterface> {
  using CapnpType = oxmira_capnp::DeviceInterface;
  static void toCapnp(DeviceInterface interface, oxmira_capnp::DeviceInterface& out);
  static void fromCapnp(oxmira_capnp::DeviceInterface interface, DeviceInterface& out);
};

// ---- Sets
// ------------------------------------------------------------------------------------------------------

// When a kernel answers a set: `asap` for SetValueMode::asap, `deviceAck` for every other number; the two
// unused enumerants are never written.
template <>
struct CapnpTrait<SetValueMode, oxmira_capnp::ReturnFromSetWhen> {
  using CapnpType = oxmira_capnp::ReturnFromSetWhen;
  static void toCapnp(SetValueMode mode, oxmira_capnp::ReturnFromSetWhen& out) {
    out = mode == SetValueMode::asap ? oxmira_capnp::ReturnFromSetWhen::ASAP
                                     : oxmira_capnp::ReturnFromSetWhen::DEVICE_ACK;
  }
};

}  // namespace oxmira
