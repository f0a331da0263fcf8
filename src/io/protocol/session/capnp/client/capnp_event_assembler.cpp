/*
 * Turns annotated values received over Cap'n Proto into the raw events that clients poll. The
 * entry points at the end wrap their input in a range and pass it to one dispatcher, which looks
 * at the first value's union tag and picks a filler. Plain numbers, complex values and single
 * samples are gathered into one event for as long as the following values fit the same element
 * type, while strings, vectors, sample lists and streaming errors make one event each. The count
 * returned with the event says how many leading values it used up, so a caller can go on with the
 * rest. The API level decides only whether integers, booleans, doubles and strings carry a
 * timestamp.
 */
#include "io/protocol/session/capnp/client/capnp_event_assembler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "api/common/event_view.h"
#include "errors/exception.h"
#include "io/protocol/capnp/common/kvt_vectors.capnp.h"
#include "io/protocol/session/capnp/client/capnp_traits.h"
#include "io/protocol/session/capnp/client/server_error.h"
#include "io/protocol/session/capnp/client/value_visit.h"

namespace oxmira {

// Governs integers, booleans and doubles: at level 1 an INT64 becomes a bare long long, at level 2
// and above a VXIntegerDataTS.
bool isTimestamplessApiLevel(VXAPIVersion_enum level) noexcept {
  return level < 2;
}

// Strings gain their timestamp later than numbers do. At a level from 2 up to just below
// VX_API_LEVEL6, an integer event has timestamps while a string event is still a plain
// VXByteArray.
bool byteArrayPollDataIsTimestampless(VXAPIVersion_enum level) noexcept {
  return level < VX_API_LEVEL6;
}

namespace assembler_detail {

using Reader = oxmira_capnp::AnnotatedValue::Reader;
using Kind = oxmira_capnp::Value::Which;
using Filled = std::pair<VxEventHolder, std::size_t>;

// A value is complete when its metadata, the metadata's path and its value are set.
void validateCapnpValue(Reader value) {
  // Cap'n Proto getters answer defaults for fields that are not set, so without this check a
  // missing path would read as an empty string and a missing timestamp as 0 instead of being
  // reported.
  if (!value.hasMetadata() || !value.getMetadata().hasPath() || !value.hasValue()) {
    throwEmptyResponse();
  }
}

// The path is borrowed from the received message, not copied, so a Metadata must not outlive the
// message behind the reader it came from.
struct Metadata {
  std::string_view path;
  uint64_t timestamp;
};

// Reads without checking, so validateCapnpValue has to run on the same value first.
Metadata readMetadata(Reader value) {
  const auto metadata = value.getMetadata();
  const auto path = metadata.getPath();
  return {std::string_view(path.begin(), path.size()), metadata.getTimestamp()};
}

// Views the event's payload as a record. Nothing checks the type at run time: `Record` has to be
// the type the holder was allocated for, and the reference is good only while that event exists.
template <class Record>
Record& recordOf(VxEventHolder& holder) {
  return *reinterpret_cast<Record*>(holder.mutableRawEvent().payload);
}

// ---- Runs of scalar and sample values
// --------------------------------------------------------------------------

// Fills one element from one value; false when the value does not belong to a run of elements of this type.
template <class T>
bool fillSingleEventValue(Reader annotated, T& element) {
  // An incomplete value in the middle of a run throws, whereas one of another kind merely ends the
  // run.
  validateCapnpValue(annotated);
  const auto value = annotated.getValue();
  const Kind kind = value.which();
  // Integers and booleans share an element type, so they can share a run: INT64 5, BOOL true,
  // DOUBLE 0.5 gives the two elements 5 and 1, and the double stays for the next event.
  if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, VXIntegerDataTS>) {
    long long number = 0;
    if (kind == Kind::INT64) {
      number = value.getInt64();
    } else if (kind == Kind::BOOL) {
      number = value.getBool() ? 1 : 0;
    } else {
      return false;
    }
    if constexpr (std::is_same_v<T, long long>) {
      element = number;
    } else {
      // The timestamp is taken from this value's own metadata, so elements of one event keep their
      // separate times.
      element = {annotated.getMetadata().getTimestamp(), number};
    }
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, VXDoubleDataTS>) {
    if (kind != Kind::DOUBLE) {
      return false;
    }
    if constexpr (std::is_same_v<T, double>) {
      element = value.getDouble();
    } else {
      element = {annotated.getMetadata().getTimestamp(), value.getDouble()};
    }
  } else if constexpr (std::is_same_v<T, VXComplexData>) {
    if (kind != Kind::COMPLEX) {
      return false;
    }
    const auto complex = value.getComplex();
    // Complex elements have a timestamp at each API level, since there is no variant without one
    // here.
    element = {annotated.getMetadata().getTimestamp(), complex.getReal(), complex.getImag()};
  } else if constexpr (std::is_same_v<T, VXCntSample>) {
    if (kind != Kind::CNT_SAMPLE) {
      return false;
    }
    CapnpTrait<VXCntSample, oxmira_capnp::CntSample>::fromCapnp(value.getCntSample(), element);
  } else {
    // The last branch takes what is left over, so the assertion turns an element type without a
    // conversion into a compile error instead of treating it as a trigger sample.
    static_assert(std::is_same_v<T, VXTrigSample>);
    if (kind != Kind::TRIGGER_SAMPLE) {
      return false;
    }
    CapnpTrait<VXTrigSample, oxmira_capnp::TriggerSample>::fromCapnp(value.getTriggerSample(), element);
  }
  return true;
}

// One event for the leading run of values of element type `T`, asked for whole and shrunk to what was filled.
template <class T>
Filled doFill(std::string_view path, const detail::AnnotatedValueRange& range, VxEventAllocator& allocator) {
  if (allocator.maxPayloadSize() < sizeof(T)) {
    // Not even one element fits: consuming nothing would leave the caller with the same run for ever.
    detail::throwEventSizeError(sizeof(T), allocator.maxPayloadSize());
  }
  // The final `true` lets the allocation come out smaller than the range, which is why the
  // capacity is read back from the event and not assumed to be range.size().
  VxEventHolder holder = VxEventView<T>::allocate(allocator, path, range.size(), true);
  const uint32_t capacity = holder.rawEvent().count;
  T* elements = reinterpret_cast<T*>(holder.mutableRawEvent().payload);
  uint32_t filled = 0;
  // The capacity test must come first, as it guards both the read from the range and the write to
  // `elements`. The dispatcher chose `T` from the first value's kind, so that value is accepted
  // and the run does not end at zero for want of a match.
  while (filled < capacity && fillSingleEventValue(range.at(filled), elements[filled])) {
    ++filled;
  }
  // Cuts off the slots that were allocated but not written, so the reader of the event never sees
  // them.
  holder.shrinkToCount(filled);
  return {std::move(holder), filled};
}

// ---- Values that make one event each
// ---------------------------------------------------------------------------

template <class T>
VxEventHolder doFillByteArray(std::string_view path, uint64_t timestamp, capnp::Text::Reader text,
                              VxEventAllocator& allocator) {
  // The size of a Cap'n Proto text leaves out its terminating zero, so the event holds the
  // characters alone, and zeros inside the text survive because the copy goes by length.
  VxEventHolder holder = VxEventView<T>::allocate(allocator, path, text.size());
  auto& record = recordOf<T>(holder);
  std::memcpy(record.bytes, text.begin(), text.size());
  // Compiled only for the record with a timestamp; for VXByteArray the `timestamp` argument goes
  // unused.
  if constexpr (std::is_same_v<T, VXByteArrayTS>) {
    record.timestamp = timestamp;
  }
  return holder;
}

// A vector-data event of `byteSize` bytes; `copy` writes them to the pointer it is given.
template <class Copy>
VxEventHolder doFillVectorBytes(std::string_view path, uint64_t timestamp, uint8_t elementType,
                                uint16_t valueType, uint32_t extraHeaderInfo, uint64_t byteSize,
                                VxEventAllocator& allocator, Copy&& copy) {
  // The wire carries both types as plain numbers; they are converted here because allocate takes
  // the converted forms.
  const auto element = getElementType(elementType);
  const auto value = getValueType(valueType);
  VxEventHolder holder = VxEventView<VXVectorData>::allocate(allocator, path, byteSize, element, value);
  auto view = VxEventView<VXVectorData>::createView(holder.mutableRawEvent());
  view.record->timestamp = timestamp;
  std::fill(std::begin(view.record->reserved), std::end(view.record->reserved), 0);
  // The whole extra header is cleared before its first word is set; the other way round, the
  // clearing would wipe out extraHeaderInfo.
  std::fill(std::begin(view.record->extraHeader), std::end(view.record->extraHeader), 0);
  view.record->extraHeader[0] = extraHeaderInfo;
  // `copy` has to write exactly `byteSize` bytes, as the event was sized from that number and
  // nothing checks it afterwards.
  copy(view.data);
  return holder;
}

// The data is one contiguous blob here, so its size is the event's size and a single copy is
// enough.
VxEventHolder doFillVector(std::string_view path, uint64_t timestamp, oxmira_capnp::VectorData::Reader vector,
                           VxEventAllocator& allocator) {
  const auto data = vector.getData();
  return doFillVectorBytes(path, timestamp, vector.getVectorElementType(), vector.getValueType(),
                           vector.getExtraHeaderInfo(), data.size(), allocator,
                           [&](uint8_t* out) { std::copy(data.begin(), data.end(), out); });
}

// A large vector arrives in segments that are joined into one event. The sizes are added up first
// because the event is allocated once: segments of 4, 4 and 2 bytes make a 10-byte event, written
// at offsets 0, 4 and 8.
VxEventHolder doFillVector(std::string_view path, uint64_t timestamp,
                           oxmira_capnp::LargeVectorData::Reader vector, VxEventAllocator& allocator) {
  const auto segments = vector.getDataSegments();
  uint64_t byteSize = 0;
  for (const auto segment : segments) {
    byteSize += segment.size();
  }
  return doFillVectorBytes(path, timestamp, vector.getVectorElementType(), vector.getValueType(),
                           vector.getExtraHeaderInfo(), byteSize, allocator, [&](uint8_t* out) {
                             for (const auto segment : segments) {
                               // std::copy returns the end of what it wrote, which is where the
                               // next segment starts; an empty segment leaves the position as it
                               // was.
                               out = std::copy(segment.begin(), segment.end(), out);
                             }
                           });
}

// Copies as much of `text` as fits `field` before its terminating zero, and zeros the rest.
void copyCut(std::span<char> field, capnp::Text::Reader text) {
  // One byte is kept back for the zero: in a field of 8, a text of 10 characters is cut to 7. The
  // field must not be empty, because size() - 1 would wrap round to a huge number.
  const std::size_t n = std::min<std::size_t>(text.size(), field.size() - 1);
  std::fill(field.begin(), field.end(), '\0');
  std::memcpy(field.data(), text.begin(), n);
}

VxEventHolder doFillError(std::string_view path, uint64_t timestamp, oxmira_capnp::Error::Reader error,
                          VxEventAllocator& allocator) {
  const auto message = error.getMessage();
  // The event is published under "/errors" and not under the node's path, which goes into the
  // record instead. Only the message length varies, so it alone is passed as the size.
  VxEventHolder holder = VxEventView<VXError>::allocate(allocator, "/errors", message.size());
  const auto view = VxEventView<VXError>::createView(holder.mutableRawEvent());
  *view.timestamp = timestamp;
  // Same rule as in copyCut, repeated because the path is a string_view and not a Cap'n Proto
  // text: cut to leave room for the zero, with the rest of the field cleared.
  const std::size_t pathBytes = std::min(path.size(), view.path.size() - 1);
  std::fill(view.path.begin(), view.path.end(), '\0');
  std::memcpy(view.path.data(), path.data(), pathBytes);
  copyCut(view.category, error.getCategory());
  *view.code = error.getCode();
  ErrorKind kind{};
  // The kind is translated twice, from the wire enum to ErrorKind and from there to the value
  // stored in the event.
  CapnpTrait<ErrorKind>::fromCapnp(error.getKind(), kind);
  *view.kind = toVxErrorKind(kind);
  std::memcpy(view.message.data(), message.begin(),
              std::min<std::size_t>(message.size(), view.message.size()));
  return holder;
}

// ---- Result vectors of the newest device family
// ----------------------------------------------------------------

// The two lists of a vector must describe the same samples; the event is sized from the first.
void checkParallelLists(const char* kind, std::size_t first, std::size_t second) {
  // Called before the allocation, so a mismatch costs no event. Without it, a second list longer
  // than the first would be written past the room sized for it. Two empty lists pass.
  if (first != second) {
    throwWithLocation(VXInternalException(fmt::format(
        "Received a {} vector whose sample lists differ in length ({} and {}).", kind, first, second)));
  }
}

template <class Header, class Properties>
void copyHeader(const Properties& properties, uint8_t* header) {
  // The header is built in a properly typed local and then copied as bytes, because the record
  // keeps it as raw bytes. Value-initialising it gives fields that the conversion does not set a
  // defined content.
  Header converted{};
  CapnpTrait<Header, typename Properties::Reads>::fromCapnp(properties, converted);
  std::memcpy(header, &converted, sizeof(Header));
}

template <class List>
void copyDoubles(const List& list, double* out) {
  // There is no bound on the output: `out` must have room for list.size() doubles, which callers
  // ensure by allocating from that size or from one checked to be equal.
  for (const double sample : list) {
    *out++ = sample;
  }
}

VxEventHolder doFillDemodulatorVector(std::string_view path, uint64_t timestamp,
                                      oxmira_capnp::KvtDemodulatorVectorData::Reader vector,
                                      VxEventAllocator& allocator) {
  const auto x = vector.getX();
  const auto y = vector.getY();
  checkParallelLists("demodulator", x.size(), y.size());
  VxEventHolder holder = VxEventView<VXDemodVector>::allocate(allocator, path, x.size());
  auto& record = recordOf<VXDemodVector>(holder);
  record.timestamp = timestamp;
  record.reserved = 0;
  // The properties are per vector and not per sample, so they are stored once in the header, ahead
  // of the two sample arrays.
  copyHeader<VXDemodVectorHeader>(vector.getProperties(), record.header);
  copyDoubles(x, record.x);
  copyDoubles(y, record.y);
  return holder;
}

// Result-logger and scope vectors: real or complex samples behind a header.
template <class Record, class Header, class Vector>
VxEventHolder doFillComplexVector(std::string_view path, uint64_t timestamp, const Vector& vector,
                                  const char* unsupported, VxEventAllocator& allocator) {
  const auto samples = vector.getVector();
  using Which = decltype(samples.which());
  // A union tag that is neither REAL nor COMPLEX is refused before anything is allocated, with the
  // text the caller passed for its kind of vector.
  const bool isComplex = samples.which() == Which::COMPLEX;
  if (!isComplex && samples.which() != Which::REAL) {
    throwWithLocation(VXInternalException(unsupported));
  }
  // Counts samples, not doubles: 100 complex samples give a count of 100, and `isComplex` tells
  // the allocation that an imaginary part is needed too.
  const uint32_t count = isComplex ? samples.getComplex().size() : samples.getReal().size();
  VxEventHolder holder = VxEventView<Record>::allocate(allocator, path, count, isComplex);
  auto& record = recordOf<Record>(holder);
  record.timestamp = timestamp;
  std::fill(std::begin(record.reserved), std::end(record.reserved), 0);
  copyHeader<Header>(vector.getProperties(), record.header);
  if (isComplex) {
    // The message interleaves real and imaginary parts sample by sample, while the event keeps
    // them in two separate arrays: (1, 2), (3, 4) becomes real 1, 3 and imag 2, 4.
    double* real = record.real;
    double* imag = record.imag;
    for (const auto sample : samples.getComplex()) {
      *real++ = sample.getReal();
      *imag++ = sample.getImag();
    }
  } else {
    // For real samples `record.imag` is left alone, as the event was allocated without an
    // imaginary part.
    copyDoubles(samples.getReal(), record.real);
  }
  return holder;
}

VxEventHolder doFillGeneratorWaveformVector(std::string_view path, uint64_t timestamp,
                                            oxmira_capnp::KvtGeneratorWaveformVectorData::Reader vector,
                                            VxEventAllocator& allocator) {
  // This kind has only complex samples and no properties, so there is neither a choice of type nor
  // a header to copy.
  const auto samples = vector.getComplex();
  VxEventHolder holder = VxEventView<VXGeneratorWaveformVector>::allocate(allocator, path, samples.size());
  auto& record = recordOf<VXGeneratorWaveformVector>(holder);
  record.timestamp = timestamp;
  record.reserved = 0;
  double* real = record.real;
  double* imag = record.imag;
  for (const auto sample : samples) {
    *real++ = sample.getReal();
    *imag++ = sample.getImag();
  }
  return holder;
}

VxEventHolder doFillPIDVector(std::string_view path, uint64_t timestamp,
                              oxmira_capnp::KvtPidVectorData::Reader vector, VxEventAllocator& allocator) {
  const auto values = vector.getValue();
  const auto errors = vector.getError();
  // The event is sized from the values alone, so the errors must match them in number before they
  // are copied.
  checkParallelLists("PID", values.size(), errors.size());
  VxEventHolder holder = VxEventView<VXPIDVector>::allocate(allocator, path, values.size());
  auto& record = recordOf<VXPIDVector>(holder);
  record.timestamp = timestamp;
  record.reserved = 0;
  std::fill(std::begin(record.reserved2), std::end(record.reserved2), 0);
  copyHeader<VXPIDVectorHeader>(vector.getProperties(), record.header);
  copyDoubles(values, record.value);
  copyDoubles(errors, record.error);
  return holder;
}

VxEventHolder doFillBoxcarVector(std::string_view path, uint64_t timestamp,
                                 oxmira_capnp::KvtBoxcarVectorData::Reader vector,
                                 VxEventAllocator& allocator) {
  const auto values = vector.getValue();
  const auto timestamps = vector.getTimestamp();
  checkParallelLists("boxcar", values.size(), timestamps.size());
  VxEventHolder holder = VxEventView<VXBoxcarVector>::allocate(allocator, path, values.size());
  auto& record = recordOf<VXBoxcarVector>(holder);
  const auto properties = vector.getProperties();
  // This is the time from the value's metadata; the trigger's own timestamp is kept apart in
  // header3, and each sample has a third one of its own.
  record.timestamp = timestamp;
  record.header0 = properties.getBurstLength();
  record.header1 = properties.getBurstOffset();
  record.header2 = properties.getTriggerIndex();
  record.headerReserved = 0;
  record.header3 = properties.getTriggerTimestamp();
  record.reserved = 0;
  // Pairs two parallel lists into one array of samples: values 0.5, 0.7 with timestamps 100, 110
  // become {100, 0.5} and {110, 0.7}. Indexing both lists with one counter relies on the length
  // check above.
  for (uint32_t i = 0; i < values.size(); ++i) {
    const double value = values[i];
    record.samples[i].timestamp = timestamps[i];
    // Copies the bit pattern of the double, so no numeric conversion takes place whatever type the
    // field is declared with.
    std::memcpy(&record.samples[i].value, &value, sizeof(value));
  }
  return holder;
}

// A sample list as one event of exactly its length; a list longer than the allocator holds is refused.
template <class T, class CapnpSample, class List>
VxEventHolder doFillSampleList(std::string_view path, const List& samples, VxEventAllocator& allocator) {
  // The final `false` asks for the full length or nothing. A list belongs to one value, and the
  // count returned to the caller is in values, so a partly delivered list could not be resumed.
  VxEventHolder holder = VxEventView<T>::allocate(allocator, path, samples.size(), false);
  T* elements = reinterpret_cast<T*>(holder.mutableRawEvent().payload);
  for (const auto sample : samples) {
    *elements = T{};
    // Each element is reset just before its conversion, so fields that the conversion does not set
    // do not keep old payload bytes. The increment belongs to this call and must stay after the
    // reset.
    CapnpTrait<T, CapnpSample>::fromCapnp(sample, *elements++);
  }
  return holder;
}

// ---- Dispatch
// --------------------------------------------------------------------------------------------------

Filled single(VxEventHolder holder) {
  // The 1 counts values used up, not elements in the event: a VECTOR_CNT_SAMPLES value with 300
  // samples gives an event of 300 elements and still a count of 1.
  return {std::move(holder), 1};
}

// Only the first value decides the event type. The fillers for runs get the whole range, the
// others just the first value, leaving the rest of the range for a later call.
Filled fillFromRange(const detail::AnnotatedValueRange& range, VxEventAllocator& allocator,
                     VXAPIVersion_enum apiLevel) {
  // Has to come before at(0), since the range classes do not check their index.
  if (range.size() == 0) {
    throwEmptyResponse();
  }
  const Reader first = range.at(0);
  validateCapnpValue(first);
  // `path` points into the message, which therefore has to stay alive until the filler has
  // returned.
  const auto [path, timestamp] = readMetadata(first);
  const auto value = first.getValue();
  const bool timestampless = isTimestamplessApiLevel(apiLevel);
  switch (value.which()) {
    case Kind::INT64:
    case Kind::BOOL:
      return timestampless ? doFill<long long>(path, range, allocator)
                           : doFill<VXIntegerDataTS>(path, range, allocator);
    case Kind::DOUBLE:
      return timestampless ? doFill<double>(path, range, allocator)
                           : doFill<VXDoubleDataTS>(path, range, allocator);
    case Kind::COMPLEX:
      return doFill<VXComplexData>(path, range, allocator);
    case Kind::STRING:
      return single(byteArrayPollDataIsTimestampless(apiLevel)
                        ? doFillByteArray<VXByteArray>(path, timestamp, value.getString(), allocator)
                        : doFillByteArray<VXByteArrayTS>(path, timestamp, value.getString(), allocator));
    case Kind::VECTOR_DATA:
      return single(doFillVector(path, timestamp, value.getVectorData(), allocator));
    case Kind::CNT_SAMPLE:
      return doFill<VXCntSample>(path, range, allocator);
    case Kind::TRIGGER_SAMPLE:
      return doFill<VXTrigSample>(path, range, allocator);
    case Kind::NONE:
      // A value explicitly marked as holding nothing has no event form, so it is an error and not
      // an empty event.
      throwWithLocation(VXInternalException("Unable to parse unsupported type VoidStruct."));
    case Kind::STREAMING_ERROR:
      return single(doFillError(path, timestamp, value.getStreamingError(), allocator));
    case Kind::KVT_DEMOD_DATA:
      return single(doFillDemodulatorVector(path, timestamp, value.getKvtDemodData(), allocator));
    case Kind::KVT_RESULT_LOGGER_DATA:
      return single(doFillComplexVector<VXResultLoggerVector, VXResultLoggerVectorHeader>(
          path, timestamp, value.getKvtResultLoggerData(), "Unsupported result logger vector type.",
          allocator));
    case Kind::VECTOR_CNT_SAMPLES:
      return single(doFillSampleList<VXCntSample, oxmira_capnp::CntSample>(path, value.getVectorCntSamples(),
                                                                           allocator));
    case Kind::VECTOR_TRIGGER_SAMPLES:
      return single(doFillSampleList<VXTrigSample, oxmira_capnp::TriggerSample>(
          path, value.getVectorTriggerSamples(), allocator));
    case Kind::LARGE_VECTOR_DATA:
      return single(doFillVector(path, timestamp, value.getLargeVectorData(), allocator));
    case Kind::KVT_SCOPE_DATA:
      return single(doFillComplexVector<VXScopeVector, VXScopeVectorHeader>(
          path, timestamp, value.getKvtScopeData(), "Unsupported scope vector type.", allocator));
    case Kind::KVT_GENERATOR_WAVEFORM_DATA:
      return single(
          doFillGeneratorWaveformVector(path, timestamp, value.getKvtGeneratorWaveformData(), allocator));
    case Kind::KVT_PID_DATA:
      return single(doFillPIDVector(path, timestamp, value.getKvtPidData(), allocator));
    case Kind::KVT_BOXCAR_DATA:
      return single(doFillBoxcarVector(path, timestamp, value.getKvtBoxcarData(), allocator));
  }
  // Reached when the tag matches none of the cases, as can happen when the sender uses a newer
  // schema. The switch has no default label, so such a tag falls through to here.
  oxmira_capnp::detail::throwUnknownValueAlternative();
}

// Keeps a reference, not a copy, so the vector must outlive the range. In fillEvent the range is a
// temporary that lives until the call has returned.
class VectorValueRange final : public detail::AnnotatedValueRange {
 public:
  explicit VectorValueRange(const std::vector<Reader>& values) : values_(values) {}
  std::size_t size() const override { return values_.size(); }
  Reader at(std::size_t index) const override { return values_[index]; }

 private:
  const std::vector<Reader>& values_;
};

// Keeps the reader itself, which is a light view, so the message behind it still has to stay
// alive. The index is ignored because a size of 1 leaves 0 as the only valid one.
class OneValueRange final : public detail::AnnotatedValueRange {
 public:
  explicit OneValueRange(Reader value) : value_(value) {}
  std::size_t size() const override { return 1; }
  Reader at(std::size_t) const override { return value_; }

 private:
  Reader value_;
};

}  // namespace assembler_detail

namespace detail {

std::pair<VxEventHolder, std::size_t> fillEventFromRange(const AnnotatedValueRange& range,
                                                         VxEventAllocator& allocator,
                                                         VXAPIVersion_enum apiLevel) {
  // Cap'n Proto readers decode lazily, so a malformed message shows up only when its fields are
  // read. The whole filling therefore runs inside readingAnswer, and not just the first access.
  return readingAnswer([&] { return assembler_detail::fillFromRange(range, allocator, apiLevel); });
}

}  // namespace detail

// To convert a mixed list, call again with what is left after the returned count: five integers
// followed by two doubles take two calls, which return 5 and 2.
std::pair<VxEventHolder, std::size_t> fillEvent(
    const std::vector<oxmira_capnp::AnnotatedValue::Reader>& values, VxEventAllocator& allocator,
    VXAPIVersion_enum apiLevel) {
  return detail::fillEventFromRange(assembler_detail::VectorValueRange(values), allocator, apiLevel);
}

VxEventHolder fillEvent(oxmira_capnp::AnnotatedValue::Reader value, VxEventAllocator& allocator,
                        VXAPIVersion_enum apiLevel) {
  // The count can be dropped, as a range of one value that was filled without an exception has
  // used up exactly that value.
  return detail::fillEventFromRange(assembler_detail::OneValueRange(value), allocator, apiLevel).first;
}

}  // namespace oxmira
