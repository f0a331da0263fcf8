/*
 * Converts vectors, samples, result headers, events, errors and enumerations between the client's
 * own types and Cap'n Proto messages. Nothing is kept between calls: results go into a builder or
 * variable of the caller, or are returned. Outgoing events run from the list of lazy events
 * through a result entry, which holds either a value or an error, to an annotated value whose form
 * follows the event's value type. Incoming vectors, whether one blob, several segments or complex
 * samples, are all sized and zero-padded by one helper before their bytes are filled in. Raw
 * vectors too large for one blob go out in segments, which the reading side joins in the same
 * order.
 */
#include "io/protocol/session/capnp/client/capnp_traits.h"

#include <capnp/orphan.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "api/common/lazy_node_event.h"
#include "errors/client_exceptions.h"
#include "io/protocol/device/vxcom/kvt_data.h"
#include "io/protocol/session/common/raw_vector_data_view.h"
#include "logging/log_record.h"

namespace oxmira {

using logging::Severity;
using logging::detail::LogRecord;

namespace traits_detail {

// Shared by the conversions of CoreVectorData and vxcom::VectorData; the conversion of a raw
// vector view does not set the value type field.
constexpr VXValueType_enum kVectorValueType = VX_VALUE_TYPE_VECTOR_DATA;

// A one-frame vector of `byteCount` bytes whose payload is zero-padded to a multiple of 4; the caller fills
// the first `byteCount` bytes.
vxcom::VectorData makeOneFrameVector(std::uint32_t elementType, std::uint64_t byteCount) {
  // The header takes the byte count as 32 bits, so a larger count is refused before the cast could
  // cut it and before anything is allocated.
  if (byteCount > std::numeric_limits<std::uint32_t>::max()) {
    throwWithLocation(ApiLengthException());
  }
  vxcom::VectorData vector;
  vector.header = vxcom::VectorHeader(1, 0, static_cast<VXVectorElementType_enum>(elementType),
                                      static_cast<std::uint32_t>(byteCount), 0);
  // Rounds up to whole 32-bit words: 5 bytes give (5 + 3) / 4 * 4 = 8, while 8 bytes stay 8. The
  // header above gets the unpadded count, 5 in the first case.
  vector.bytes.assign((byteCount + 3) / 4 * 4, 0);
  return vector;
}

// setData copies the bytes into the message, so the source vector may go away afterwards. The
// builder must be a fresh or replaceable VectorData, as its element type, value type and data are
// all overwritten.
void writeVectorData(oxmira_capnp::VectorData::Builder builder, VXVectorElementType_enum elementType,
                     const std::vector<std::uint8_t>& bytes) {
  builder.setVectorElementType(static_cast<std::uint8_t>(elementType));
  builder.setValueType(static_cast<std::uint16_t>(kVectorValueType));
  builder.setData(kj::arrayPtr(bytes.data(), bytes.size()));
}

// Logs the type and then throws. Being noreturn, it can end a switch branch or a null check
// without a return after it.
[[noreturn]] void throwUnsupportedEvent(uint32_t valueType) {
  LogRecord(Severity::error) << "Unsupported valueType in VXEvent: " << valueType;
  throwWithLocation(VXIOException(
      fmt::format("Unsupported valueType in VXEvent: {}. Conversion to AnyNodeContent not yet implemented.",
                  valueType),
      VX_ERROR_INVALID_ARGUMENT));
}

// The first element of an array event; an event without elements cannot be written.
template <class T>
const T& firstElement(const VXEvent& event) {
  // The returned reference points into the event's payload, so the event must outlive it. Elements
  // after the first are not looked at.
  const auto elements = VxEventView<const T>::createView(event);
  if (elements.empty()) {
    throwUnsupportedEvent(event.valueType);
  }
  return elements.front();
}

void setText(oxmira_capnp::Value::Builder value, std::span<const std::uint8_t> textWithZero,
             uint32_t length) {
  // The span ends with the terminating zero unless the record was cut at the end of the payload.
  const std::size_t size = std::min<std::size_t>(length, textWithZero.size());
  // The size excludes the terminating zero, which Cap'n Proto adds itself. A record of length 3
  // with its zero gives a span of 4 and copies 3 bytes; a record that claims 10 but has only 6
  // bytes left copies 6.
  auto text = value.initString(static_cast<unsigned>(size));
  std::memcpy(text.begin(), textWithZero.data(), size);
}

// Below this a blob is copied as it is: its pages are few, or already in use by the message.
constexpr std::size_t kPrefaultBytes = std::size_t{1} << 20;

// A large destination lands in fresh pages, which the copy would otherwise fault in one by one; asking the
// kernel for them in one call (as huge pages where it can) makes the copy cost about a copy. Advice that the
// kernel refuses changes nothing but the speed.
void copyIntoFreshMemory(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
  if (size >= kPrefaultBytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(to);
    // The start is rounded up and the end down, so the advice covers only whole pages inside the
    // destination, and madvise gets the page-aligned start it requires. With 4096-byte pages, a
    // start at 4100 and a size of 1048576, first is 8192 and last is 1052672, which makes 255
    // pages. The partial pages at both ends are left to the copy.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + size) / page * page;
    if (last > first) {
      // Huge pages are asked for before the pages are populated, because populating is what brings
      // the pages in. Populating does not change their content, so the order relative to other
      // writes into the message does not matter.
      auto* start = reinterpret_cast<void*>(first);
      (void)madvise(start, last - first, MADV_HUGEPAGE);
      (void)madvise(start, last - first, MADV_POPULATE_WRITE);
    }
  }
  std::memcpy(to, from, size);
}

// Copies `bytes` into a new blob of the message.
void copyIntoBlob(capnp::Data::Builder blob, const std::uint8_t* bytes) {
  // The size comes from the blob alone, so the source must hold at least as many bytes as the blob
  // was initialised with.
  copyIntoFreshMemory(blob.begin(), bytes, blob.size());
}

}  // namespace traits_detail

// ---- Vectors
// -------------------------------------------------------------------------------------------------

void CapnpTrait<RawVectorDataView, oxmira_capnp::Value>::toCapnp(const RawVectorDataView& view,
                                                                 oxmira_capnp::Value::Builder builder) {
  const std::size_t size = view.byteSize();
  // Division rounded up, written with the remainder so that no addition can overflow: two and a
  // half blobs give 2 + 1 = 3 chunks, exactly two blobs give 2, and an empty vector gives 0.
  const std::size_t chunks = size / kMaxCapnpBlobSize + (size % kMaxCapnpBlobSize != 0 ? 1 : 0);
  // Zero chunks also take this path, so an empty vector is an ordinary VectorData with an element
  // type and its data left unset, which reads back as an empty blob.
  if (chunks <= 1) {
    auto vector = builder.initVectorData();
    vector.setVectorElementType(view.elementType());
    if (size != 0) {
      traits_detail::copyIntoBlob(vector.initData(static_cast<unsigned>(size)), view.data());
    }
    return;
  }
  LogRecord(Severity::info,
            "Large vector ({} B) upload requested. The vector data will be split into {} chunks.", size,
            chunks);
  auto vector = builder.initLargeVectorData();
  vector.setVectorElementType(view.elementType());
  // The list gets its final length here, as a Cap'n Proto list cannot grow later. Each segment is
  // then allocated on its own, which keeps every blob within the limit.
  auto segments = vector.initDataSegments(static_cast<unsigned>(chunks));
  for (std::size_t i = 0; i < chunks; ++i) {
    // Chunk i starts i full blobs into the vector. The minimum below shortens just the last chunk:
    // for two and a half blobs the sizes are one, one and a half. The order matters, since the
    // reader joins segments by index.
    const std::size_t offset = i * kMaxCapnpBlobSize;
    traits_detail::copyIntoBlob(
        segments.init(static_cast<unsigned>(i), static_cast<unsigned>(std::min(kMaxCapnpBlobSize, size - offset))),
        view.data() + offset);
  }
}

// Puts the view's bytes into the message without copying them. The memory must therefore stay
// valid and unchanged until the message is no longer used, unlike with toCapnp, which takes a
// copy.
void CapnpTrait<RawVectorDataView, oxmira_capnp::Value>::reference(const RawVectorDataView& view,
                                                                   oxmira_capnp::Value::Builder builder) {
  const std::size_t size = view.byteSize();
  // External data becomes a segment of the message, and segments consist of 8-byte words, so a
  // start 4 bytes past a word boundary is refused. There is no splitting here: a vector above the
  // blob limit has to go through toCapnp. An empty view must pass the same check.
  if (size > kMaxCapnpBlobSize || reinterpret_cast<std::uintptr_t>(view.data()) % sizeof(capnp::word) != 0) {
    throwWithLocation(Exception("A referenced vector must fit one blob and start at a word boundary."));
  }
  auto vector = builder.initVectorData();
  vector.setVectorElementType(view.elementType());
  if (size != 0) {
    // An orphan can be adopted only within its own message, hence the orphanage of the message
    // that contains this builder.
    vector.adoptData(capnp::Orphanage::getForMessageContaining(builder).referenceExternalData(
        capnp::Data::Reader(view.data(), size)));
  }
}

// Fills the descriptive fields only and leaves the data field alone, so the caller has to set the
// bytes itself, as the VectorData conversion below does.
void CapnpTrait<vxcom::VectorHeader, oxmira_capnp::VectorData>::toCapnp(
    const vxcom::VectorHeader& header, VXValueType_enum valueType,
    oxmira_capnp::VectorData::Builder builder) {
  builder.setVectorElementType(static_cast<std::uint8_t>(header.type));
  builder.setValueType(static_cast<std::uint16_t>(valueType));
  builder.setExtraHeaderInfo(header.extraHeaderInfo);
}

void CapnpTrait<vxcom::VectorData, oxmira_capnp::VectorData>::toCapnp(
    const vxcom::VectorData& vector, oxmira_capnp::VectorData::Builder builder) {
  CapnpTrait<vxcom::VectorHeader, oxmira_capnp::VectorData>::toCapnp(
      vector.header, traits_detail::kVectorValueType, builder);
  builder.setData(kj::arrayPtr(vector.bytes.data(), vector.bytes.size()));
}

void CapnpTrait<vxcom::VectorData, oxmira_capnp::VectorData>::fromCapnp(
    const oxmira_capnp::VectorData::Reader& reader, vxcom::VectorData& vector) {
  // Only the element type and the bytes are taken from the message; its value type and extra
  // header info are not read. The previous content of the vector is replaced as a whole.
  vector = fromCapnp(reader.getVectorElementType(), reader.getData());
}

vxcom::VectorData CapnpTrait<vxcom::VectorData, oxmira_capnp::VectorData>::fromCapnp(
    std::uint8_t elementType, capnp::Data::Reader bytes) {
  vxcom::VectorData vector = traits_detail::makeOneFrameVector(elementType, bytes.size());
  // Overwrites the leading bytes and leaves the zero padding behind them: for a blob of 5 bytes,
  // bytes 5 to 7 stay 0.
  std::copy(bytes.begin(), bytes.end(), vector.bytes.begin());
  return vector;
}

void CapnpTrait<vxcom::VectorData, oxmira_capnp::LargeVectorData>::fromCapnp(
    const oxmira_capnp::LargeVectorData::Reader& reader, vxcom::VectorData& vector) {
  const auto segments = reader.getDataSegments();
  // The lengths are summed in 64 bits first, so a total beyond 32 bits reaches the helper's length
  // check instead of wrapping around, and the joined vector is allocated once.
  std::uint64_t total = 0;
  for (const auto segment : segments) {
    total += segment.size();
  }
  vxcom::VectorData joined = traits_detail::makeOneFrameVector(reader.getVectorElementType(), total);
  auto out = joined.bytes.begin();
  for (const auto segment : segments) {
    out = std::copy(segment.begin(), segment.end(), out);
  }
  // Assigned at the end, so a vector that is too long leaves the caller's one untouched.
  vector = std::move(joined);
}

void CapnpTrait<vxcom::VectorData, oxmira_capnp::KvtGeneratorWaveformVectorData>::fromCapnp(
    const oxmira_capnp::KvtGeneratorWaveformVectorData::Reader& reader, vxcom::VectorData& vector) {
  const auto samples = reader.getComplex();
  // Each complex sample takes two 32-bit words, so 3 samples give 24 bytes and padding is never
  // needed. The multiplication is done in 64 bits, which lets the helper see and refuse an
  // oversized total.
  vxcom::VectorData words =
      traits_detail::makeOneFrameVector(VX_VECTOR_ELEMENT_TYPE_UINT32, std::uint64_t{8} * samples.size());
  std::uint8_t* out = words.bytes.data();
  for (const auto sample : samples) {
    const std::complex<double> value(sample.getReal(), sample.getImag());
    // Tested on the complex value as a whole before either part is converted: 0.8 + 0.8i lies
    // outside the circle although each part is below 1. One such sample rejects the whole
    // waveform, and the caller's vector keeps its content because the result is moved in only
    // after the loop.
    if (vxcom::outsideUnitCircle(value)) {
      throwWithLocation(
          VXOutOfRangeException("The vector elements for KVT waveforms must be within the unit circle."));
    }
    // The real part comes first, then the imaginary one. The signed words are copied bit by bit
    // into the byte buffer, whose element type is declared as unsigned 32-bit.
    const std::int32_t parts[2] = {vxcom::toKvtWaveformFixedPoint(value.real()),
                                   vxcom::toKvtWaveformFixedPoint(value.imag())};
    std::memcpy(out, parts, sizeof(parts));
    out += sizeof(parts);
  }
  vector = std::move(words);
}

// ---- Samples
// ---------------------------------------------------------------------------------------------------

void CapnpTrait<VXCntSample, oxmira_capnp::CntSample>::toCapnp(const VXCntSample& sample,
                                                               oxmira_capnp::CntSample::Builder builder) {
  builder.setTimestamp(sample.timestamp);
  builder.setCounter(sample.counter);
  builder.setTrigger(sample.trigger);
}

void CapnpTrait<VXCntSample, oxmira_capnp::CntSample>::fromCapnp(
    const oxmira_capnp::CntSample::Reader& reader, VXCntSample& sample) {
  sample.timestamp = reader.getTimestamp();
  sample.counter = reader.getCounter();
  sample.trigger = reader.getTrigger();
}

void CapnpTrait<VXTrigSample, oxmira_capnp::TriggerSample>::fromCapnp(
    const oxmira_capnp::TriggerSample::Reader& reader, VXTrigSample& sample) {
  sample.timestamp = reader.getTimestamp();
  sample.sampletick = reader.getSampleTick();
  sample.trigger = reader.getTrigger();
  sample.missedtriggers = reader.getMissedTriggers();
  sample.awgtrigger = reader.getAwgTrigger();
  sample.dio = reader.getDio();
  sample.sequenceindex = reader.getSequenceIndex();
  // No message field is read for this member, so it is set here; otherwise a reused sample would
  // keep whatever it held before.
  sample.reserved = 0;
}

void CapnpTrait<vxcom::CntSample, oxmira_capnp::CntSample>::toCapnp(
    const vxcom::CntSample& sample, oxmira_capnp::CntSample::Builder builder) {
  builder.setTimestamp(sample.timestamp);
  builder.setCounter(sample.counter);
  builder.setTrigger(sample.trigger);
}

void CapnpTrait<vxcom::CntSample, oxmira_capnp::CntSample>::fromCapnp(
    const oxmira_capnp::CntSample::Reader& reader, vxcom::CntSample& sample) {
  sample.timestamp = reader.getTimestamp();
  sample.counter = reader.getCounter();
  sample.trigger = reader.getTrigger();
}

void CapnpTrait<vxcom::TriggerSample, oxmira_capnp::TriggerSample>::toCapnp(
    const vxcom::TriggerSample& sample, oxmira_capnp::TriggerSample::Builder builder) {
  builder.setTimestamp(sample.timestamp);
  builder.setSampleTick(sample.sampleTick);
  builder.setTrigger(sample.trigger);
  builder.setMissedTriggers(sample.missedTriggers);
  builder.setAwgTrigger(sample.awgTrigger);
  builder.setDio(sample.dio);
  builder.setSequenceIndex(sample.sequenceIndex);
}

void CapnpTrait<vxcom::TriggerSample, oxmira_capnp::TriggerSample>::fromCapnp(
    const oxmira_capnp::TriggerSample::Reader& reader, vxcom::TriggerSample& sample) {
  sample.timestamp = reader.getTimestamp();
  sample.sampleTick = reader.getSampleTick();
  sample.trigger = reader.getTrigger();
  sample.missedTriggers = reader.getMissedTriggers();
  sample.awgTrigger = reader.getAwgTrigger();
  sample.dio = reader.getDio();
  sample.sequenceIndex = reader.getSequenceIndex();
}

template <class Sample, class CapnpSample>
void SampleListTrait<Sample, CapnpSample>::toCapnp(const std::vector<Sample>& samples,
                                                   typename CapnpType::Builder builder) {
  // The caller must have initialised the list with the exact number of samples, as it cannot be
  // resized here. With a list of 3 and 4 samples the call throws before any element is written.
  if (builder.size() != samples.size()) {
    throwWithLocation(Exception(
        fmt::format("A list of {} samples cannot take {} samples.", builder.size(), samples.size())));
  }
  for (unsigned i = 0; i < builder.size(); ++i) {
    CapnpTrait<Sample, CapnpSample>::toCapnp(samples[i], builder[i]);
  }
}

template <class Sample, class CapnpSample>
void SampleListTrait<Sample, CapnpSample>::fromCapnp(const typename CapnpType::Reader& reader,
                                                     std::vector<Sample>& samples) {
  // Samples are appended, not replaced: a vector that holds 2 samples has 5 after a list of 3 is
  // read. A caller that wants only the new ones must clear it first.
  samples.reserve(samples.size() + reader.size());
  for (const auto element : reader) {
    // Value-initialised, so a member that the conversion does not set is zero rather than
    // indeterminate.
    Sample sample{};
    CapnpTrait<Sample, CapnpSample>::fromCapnp(element, sample);
    samples.push_back(sample);
  }
}

// The list templates are defined in this source file, so other files can link only against the
// pairs instantiated here. A list of another sample type needs its own line.
template struct SampleListTrait<VXCntSample, oxmira_capnp::CntSample>;
template struct SampleListTrait<vxcom::CntSample, oxmira_capnp::CntSample>;
template struct SampleListTrait<vxcom::TriggerSample, oxmira_capnp::TriggerSample>;

// ---- Result vector headers
// -------------------------------------------------------------------------------------

void CapnpTrait<VXDemodVectorHeader, oxmira_capnp::KvtDemodulatorVectorData::Properties>::fromCapnp(
    const CapnpType::Reader& reader, VXDemodVectorHeader& header) {
  // Resetting first clears the members that are not assigned below, so nothing from an earlier
  // result survives in a reused header. The three header conversions that follow do the same, and
  // a member added to one of these structs stays zero until it is read here as well.
  header = VXDemodVectorHeader{};
  header.timestamp = reader.getTimestamp();
  header.dt = reader.getDt();
  header.burstLength = reader.getBurstLength();
  header.burstOffset = reader.getBurstOffset();
  header.triggerIndex = reader.getTriggerIndex();
  header.triggerTimestamp = reader.getTriggerTimestamp();
  header.centerFreq = reader.getCenterFreq();
  // A boolean in the message but a number in the header, hence the explicit 1 or 0.
  header.rfPath = reader.getRfPath() ? 1 : 0;
  header.oscillatorSource = reader.getOscillatorSource();
  header.harmonic = reader.getHarmonic();
  header.triggerSource = reader.getTriggerSource();
  header.signalSource = reader.getSignalSource();
  header.oscillatorFreq = reader.getOscillatorFreq();
}

void CapnpTrait<VXResultLoggerVectorHeader, oxmira_capnp::KvtResultLoggerVectorData::Properties>::fromCapnp(
    const CapnpType::Reader& reader, VXResultLoggerVectorHeader& header) {
  // The reset must stay ahead of the assignments, as it would otherwise wipe the values just read.
  header = VXResultLoggerVectorHeader{};
  header.timestamp = reader.getTimestamp();
  header.jobId = reader.getJobId();
  header.repetitionId = reader.getRepetitionId();
  header.scaling = reader.getScaling();
  header.centerFrequency = reader.getCenterFrequency();
  header.dataSource = reader.getDataSource();
  header.numSamples = reader.getNumSamples();
  header.numSpectrSamples = reader.getNumSpectrSamples();
  header.numAverages = reader.getNumAverages();
  header.numAcquired = reader.getNumAcquired();
  header.holdoffErrorsReslog = reader.getHoldoffErrorsReslog();
  header.holdoffErrorsReadout = reader.getHoldoffErrorsReadout();
  header.holdoffErrorsSpectr = reader.getHoldoffErrorsSpectr();
  header.firstSampleTimestamp = reader.getFirstSampleTimestamp();
}

void CapnpTrait<VXScopeVectorHeader, oxmira_capnp::KvtScopeVectorData::Properties>::fromCapnp(
    const CapnpType::Reader& reader, VXScopeVectorHeader& header) {
  header = VXScopeVectorHeader{};
  header.timestamp = reader.getTimestamp();
  header.timestampDiff = reader.getTimestampDiff();
  header.flags = reader.getFlags();
  header.scaling = reader.getScaling();
  header.centerFrequency = reader.getCenterFrequency();
  header.triggerTimestamp = reader.getTriggerTimestamp();
  header.inputSelect = reader.getInputSelect();
  header.averageCount = reader.getAverageCount();
  header.numSegments = reader.getNumSegments();
  header.numTotalSegments = reader.getNumTotalSegments();
  header.firstSegmentIndex = reader.getFirstSegmentIndex();
  header.numMissedTriggers = reader.getNumMissedTriggers();
}

void CapnpTrait<VXPIDVectorHeader, oxmira_capnp::KvtPidVectorData::Properties>::fromCapnp(
    const CapnpType::Reader& reader, VXPIDVectorHeader& header) {
  header = VXPIDVectorHeader{};
  header.timestamp = reader.getTimestamp();
  header.timestampDiff = reader.getTimestampDiff();
  header.burstLength = reader.getBurstLength();
  header.burstOffset = reader.getBurstOffset();
  header.triggerIndex = reader.getTriggerIndex();
  header.triggerTimestamp = reader.getTriggerTimestamp();
  header.centerPoint = reader.getCenterPoint();
  header.inputChannel = reader.getInputChannel();
  header.input = reader.getInput();
  header.outputChannel = reader.getOutputChannel();
  header.output = reader.getOutput();
  header.triggerSrc = reader.getTriggerSrc();
  header.setPoint = reader.getSetPoint();
}

// ---- Events as values
// ------------------------------------------------------------------------------------------

void CapnpTrait<VXEvent, oxmira_capnp::AnnotatedValue>::toCapnp(
    const VXEvent& event, oxmira_capnp::AnnotatedValue::Builder builder) {
  // The path is written before the value type is known, so it is set for each kind. The builder
  // refers to the message itself, which lets the branches below add a timestamp to the same
  // metadata later.
  auto metadata = builder.initMetadata();
  metadata.setPath(getPathLower(event));
  auto value = builder.initValue();
  switch (event.valueType) {
    case VX_VALUE_TYPE_DOUBLE_DATA:
      // This kind has no timestamp, so the metadata field keeps its default. Only the first
      // element is written, here and in the other array kinds, so an event that packs several
      // values must not be passed in if all of them matter.
      value.setDouble(traits_detail::firstElement<double>(event));
      return;
    case VX_VALUE_TYPE_INTEGER_DATA:
      value.setInt64(traits_detail::firstElement<long long>(event));
      return;
    case VX_VALUE_TYPE_BYTE_ARRAY: {
      const auto text = VxEventView<const VXByteArray>::createView(event);
      // The length comes from the record itself and is passed on unchecked, because setText limits
      // it to the bytes that are really in the view.
      traits_detail::setText(value, text, reinterpret_cast<const VXByteArray*>(event.payload)->length);
      return;
    }
    case VX_VALUE_TYPE_DOUBLE_DATA_TS: {
      const auto& element = traits_detail::firstElement<VXDoubleDataTS>(event);
      metadata.setTimestamp(element.timestamp);
      value.setDouble(element.value);
      return;
    }
    case VX_VALUE_TYPE_INTEGER_DATA_TS: {
      const auto& element = traits_detail::firstElement<VXIntegerDataTS>(event);
      metadata.setTimestamp(element.timestamp);
      value.setInt64(element.value);
      return;
    }
    case VX_VALUE_TYPE_COMPLEX_DATA: {
      const auto& element = traits_detail::firstElement<VXComplexData>(event);
      metadata.setTimestamp(element.timestamp);
      auto complex = value.initComplex();
      complex.setReal(element.real);
      complex.setImag(element.imag);
      return;
    }
    case VX_VALUE_TYPE_BYTE_ARRAY_TS: {
      const auto text = VxEventView<const VXByteArrayTS>::createView(event);
      // The text view carries the timestamp next to the bytes, while the length is still read from
      // the record.
      metadata.setTimestamp(text.timestamp);
      traits_detail::setText(value, text.bytes,
                             reinterpret_cast<const VXByteArrayTS*>(event.payload)->length);
      return;
    }
    case VX_VALUE_TYPE_VECTOR_DATA: {
      const VXVectorData* block = detail::vectorBlockAt(event, 0);
      // Without a block there is nothing to copy, so the event is refused like one of an unknown
      // kind.
      if (block == nullptr) {
        traits_detail::throwUnsupportedEvent(event.valueType);
      }
      CoreVectorData vector;
      vector.updateFrom(*block);
      // This call initialises the value of the same builder again, which replaces the still empty
      // one from above. The metadata is not touched, so the path set at the start stays.
      CapnpTrait<CoreVectorData, oxmira_capnp::AnnotatedValue>::toCapnp(vector, builder);
      return;
    }
    default:
      traits_detail::throwUnsupportedEvent(event.valueType);
  }
}

void CapnpTrait<VXEvent, oxmira_capnp::Result<oxmira_capnp::AnnotatedValue, oxmira_capnp::Error>>::toCapnp(
    const VXEvent& event, CapnpType::Builder builder) {
  // A failure may come after initOk has begun an entry; initErr then switches the entry to its
  // error side, so a half-written value is not delivered. Exceptions that do not derive from
  // Exception pass through to the caller.
  try {
    CapnpTrait<VXEvent, oxmira_capnp::AnnotatedValue>::toCapnp(event, builder.initOk());
  } catch (const Exception& failure) {
    CapnpTrait<Exception, oxmira_capnp::Error>::toCapnp(failure, builder.initErr());
  }
}

void CapnpTrait<std::vector<std::unique_ptr<LazyNodeEvent>>, oxmira_capnp::Session::GetValueResults>::toCapnp(
    const std::vector<std::unique_ptr<LazyNodeEvent>>& events, CapnpType::Builder builder) {
  // One allocator serves all events of the reply. Each event is copied into the message before its
  // holder is released at the end of the loop pass.
  const auto allocator = DynamicVxEventAllocator::create();
  auto results = builder.initResult(static_cast<capnp::uint>(events.size()));
  for (capnp::uint i = 0; i < results.size(); ++i) {
    // Entry i belongs to event i, which lets the receiver match entries by position. The call
    // stands outside the conversion that turns exceptions into error entries, so an exception from
    // populate ends the whole call.
    const auto event = events[i]->populate(*allocator);
    CapnpTrait<VXEvent, oxmira_capnp::Result<oxmira_capnp::AnnotatedValue, oxmira_capnp::Error>>::toCapnp(
        event.rawEvent(), results[i]);
  }
}

void CapnpTrait<kj::Own<oxmira_capnp::AnnotatedValue::Builder>, oxmira_capnp::AnnotatedValue>::toCapnp(
    const kj::Own<oxmira_capnp::AnnotatedValue::Builder>& source,
    oxmira_capnp::AnnotatedValue::Builder builder) {
  const auto reader = source->asReader();
  // Both setters make deep copies into the target message, so the source builder keeps its content
  // and may be released afterwards.
  builder.setValue(reader.getValue());
  builder.setMetadata(reader.getMetadata());
}

void CapnpTrait<CoreVectorData, oxmira_capnp::AnnotatedValue>::toCapnp(
    const CoreVectorData& vector, oxmira_capnp::AnnotatedValue::Builder builder) {
  // Writes the value only. Whoever needs a path or a timestamp sets the metadata on the same
  // builder, as the event conversion and the extended vector below do.
  traits_detail::writeVectorData(builder.initValue().initVectorData(), vector.elementType,
                                 vector.vectorData());
}

void CapnpTrait<CoreVectorDataExtended, oxmira_capnp::AnnotatedValue>::toCapnp(
    const CoreVectorDataExtended& vector, oxmira_capnp::AnnotatedValue::Builder builder) {
  // Starts new metadata that holds just the path, dropping what the builder had before. The vector
  // itself then goes through the conversion of its CoreVectorData part.
  builder.initMetadata().setPath(vector.path);
  CapnpTrait<CoreVectorData, oxmira_capnp::AnnotatedValue>::toCapnp(vector, builder);
}

// ---- Errors
// ----------------------------------------------------------------------------------------------------

void CapnpTrait<Exception, oxmira_capnp::Error>::toCapnp(const Exception& exception,
                                                         oxmira_capnp::Error::Builder builder) {
  const auto code = exception.code();
  // The code is an int here and unsigned in the message, so a negative code wraps: -1 is sent as
  // 4294967295.
  builder.setCode(static_cast<std::uint32_t>(code.value()));
  builder.setCategory(code.category().name());
  builder.setMessage(exception.what());
  // The kind travels as its bare number, here and in the conversion back. The two enumerations
  // must therefore give each kind the same number, and a kind added to one needs the same number
  // in the other.
  builder.setKind(static_cast<oxmira_capnp::ErrorKind>(getKind(exception)));
}

void CapnpTrait<ErrorKind, oxmira_capnp::ErrorKind>::fromCapnp(oxmira_capnp::ErrorKind kind, ErrorKind& out) {
  out = static_cast<ErrorKind>(kind);
}

std::ostream& operator<<(std::ostream& out, oxmira_capnp::Error::Reader error) {
  ErrorKind kind{};
  CapnpTrait<ErrorKind>::fromCapnp(error.getKind(), kind);
  // Prints the text of the kind, then category and code in brackets, then the message. Category
  // net, code 5 and message no reply, for instance, end the line with [net:5]: no reply.
  out << make_error_condition(kind).message() << " [" << error.getCategory().cStr() << ":" << error.getCode()
      << "]: " << error.getMessage().cStr();
  // An unset source would read as an empty text and leave an empty pair of brackets, so it is
  // printed only when present.
  if (error.hasSource()) {
    out << " (source: " << error.getSource().cStr() << ")";
  }
  return out;
}

// ---- Enumerations of the orchestrator
// --------------------------------------------------------------------------

void CapnpTrait<vxcom::ClientWireProtocol, oxmira_capnp::ClientWireProtocol>::toCapnp(
    vxcom::ClientWireProtocol protocol, oxmira_capnp::ClientWireProtocol& out) {
  // There is no default branch, so compilers that check enum switches can point out an enumerator
  // added later. A value that matches no case reaches the throw, and the output is then left
  // unchanged.
  switch (protocol) {
    case vxcom::ClientWireProtocol::binmsg:
      out = oxmira_capnp::ClientWireProtocol::BINMSG;
      return;
    case vxcom::ClientWireProtocol::capnp:
      out = oxmira_capnp::ClientWireProtocol::CAPNP;
      return;
  }
  throwWithLocation(Exception("Unknown client wire protocol"));
}

void CapnpTrait<vxcom::ClientWireProtocol, oxmira_capnp::ClientWireProtocol>::fromCapnp(
    oxmira_capnp::ClientWireProtocol protocol, vxcom::ClientWireProtocol& out) {
  // Cap'n Proto hands over enum numbers that the local schema does not know, for example from a
  // peer with a newer schema. Such a number matches no case and ends in the exception below.
  switch (protocol) {
    case oxmira_capnp::ClientWireProtocol::BINMSG:
      out = vxcom::ClientWireProtocol::binmsg;
      return;
    case oxmira_capnp::ClientWireProtocol::CAPNP:
      out = vxcom::ClientWireProtocol::capnp;
      return;
  }
  throwWithLocation(Exception("Unknown client wire protocol"));
}

void CapnpTrait<DeviceInterface, oxmira_capnp::DeviceInterface>::toCapnp(DeviceInterface interface,
                                                                         oxmira_capnp::DeviceInterface& out) {
  using Wire = oxmira_capnp::DeviceInterface;
  switch (interface) {
    case DeviceInterface::None:
      out = Wire::NONE;
      return;
    case DeviceInterface::Usb:
    // Both kinds of USB connection share one wire value, so the conversion back cannot tell them
    // apart: EthOUsb is sent as USB and read as Usb.
    case DeviceInterface::EthOUsb:
      out = Wire::USB;
      return;
    case DeviceInterface::Eth1g:
      out = Wire::ETH1G;
      return;
    case DeviceInterface::Pcie:
      out = Wire::PCIE;
      return;
    default:
      // Unlike the wire protocol above, an interface without a counterpart is no error; it is
      // reported as unknown and the caller carries on.
      out = Wire::UNKNOWN;
  }
}

void CapnpTrait<DeviceInterface, oxmira_capnp::DeviceInterface>::fromCapnp(
    oxmira_capnp::DeviceInterface interface, DeviceInterface& out) {
  using Wire = oxmira_capnp::DeviceInterface;
  switch (interface) {
    case Wire::NONE:
      out = DeviceInterface::None;
      return;
    case Wire::USB:
      out = DeviceInterface::Usb;
      return;
    case Wire::ETH1G:
      out = DeviceInterface::Eth1g;
      return;
    case Wire::PCIE:
      out = DeviceInterface::Pcie;
      return;
    default:
      // Covers the explicit unknown value as well as numbers that the local schema does not have,
      // so the output is set in every case.
      out = DeviceInterface::Unknown;
  }
}

}  // namespace oxmira
