/*
 * Fills the KVT vector types from either of two sources and brings their samples into the form
 * handed out. A raw transfer needs readExtraHeader() and, depending on the type, a header
 * conversion or convertForApi(), which scales integer words to doubles. An event record takes the
 * short way through takeRecord(): header fields are copied one by one and the samples, already
 * physical, are laid out as a transfer block would hold them. The data views combine the current
 * header with the current bytes, so both must stem from the same transfer.
 */
#include "nodes/common/results/kvt_vector_data.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <span>
#include <vector>

#include "api/common/event_view.h"

namespace oxmira {

namespace {

// Maps the word 131071, which is 2^17 - 1, to 1.0 and -131071 to -1.0.
constexpr double kWaveformScale = 1.0 / 131071.0;

vxcom::ConstBufferView bytesOf(const CoreVectorData::Bytes& bytes) {
  return {bytes.data(), bytes.size()};
}

// Copies the word out because a byte buffer promises no alignment for int32_t. There is no bounds
// check: the index must be below bytes.size() / 4.
int32_t wordAt(const CoreVectorData::Bytes& bytes, size_t index) {
  int32_t word = 0;
  std::memcpy(&word, bytes.data() + index * sizeof word, sizeof word);
  return word;
}

// Pairs of signed 32-bit words, real first, each times `scale`; a trailing single word is ignored.
std::vector<std::complex<double>> wordPairs(const CoreVectorData::Bytes& bytes, double scale) {
  // Whole pairs only: 20 bytes give 20 / 8 = 2 pairs, and the last 4 bytes are left unread.
  const size_t count = bytes.size() / (2 * sizeof(int32_t));
  std::vector<std::complex<double>> values;
  values.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    values.emplace_back(wordAt(bytes, 2 * k) * scale, wordAt(bytes, 2 * k + 1) * scale);
  }
  return values;
}

// The device reports a center frequency of 0 for baseband data; tolerate rounding of the double.
bool isZeroFrequency(double frequency) {
  return std::abs(frequency) <= 1e-9;
}

// The header bytes of a record as their layout.
template <typename Header>
Header headerOf(const uint8_t* bytes) {
  // Copying avoids reading the bytes through a possibly misaligned pointer. No length is passed,
  // so the caller must supply at least sizeof(Header) bytes.
  Header header{};
  std::memcpy(&header, bytes, sizeof(header));
  return header;
}

std::vector<std::complex<double>> complexSamples(std::span<const double> real, std::span<const double> imag) {
  // The shorter span decides the length, so neither span is read past its end.
  std::vector<std::complex<double>> samples(std::min(real.size(), imag.size()));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = {real[i], imag[i]};
  }
  return samples;
}

// Two arrays of a record as (first, second) pairs, as a vector-transfer block lays its samples out.
std::vector<double> interleaved(std::span<const double> first, std::span<const double> second) {
  // Surplus elements of the longer array are dropped: {1, 2} and {5, 6, 7} give {1, 5, 2, 6}.
  std::vector<double> pairs(2 * std::min(first.size(), second.size()));
  for (size_t i = 0; i < pairs.size() / 2; ++i) {
    pairs[2 * i] = first[i];
    pairs[2 * i + 1] = second[i];
  }
  return pairs;
}

// The samples of a result-logger or scope record: doubles, or complex doubles when the record holds
// imaginary parts.
template <typename Record>
void takeComplexVectorSamples(CoreVectorData& value, const ComplexVectorView& view) {
  // The cast is unchecked: Record must be the same record type the view was created for.
  if (static_cast<const Record*>(view.record)->isComplex != 0) {
    value.setVectorData(complexSamples(view.real, view.imag));
  } else {
    value.setVectorData(std::vector<double>(view.real.begin(), view.real.end()));
  }
}

// A record is one whole, successful transfer of its time.
void takeRecordTimestamp(CoreVectorData& value, uint64_t timestamp) {
  value.timestamp = timestamp;
  value.flags = 0;
}

}  // namespace

void KvtWaveformVectorData::convertForApi() {
  // Complex doubles must not reach the conversion below, which would read their bytes as pairs of
  // 32-bit integers. After a transfer error the bytes stay as they are.
  if (hasTransferError() || elementType == VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    return;
  }
  setVectorData(wordPairs(vectorData(), kWaveformScale));
}

bool KvtWaveformVectorData::takeRecord(const VXEvent& event) {
  // The check comes before any change, so a false return leaves the object untouched and the
  // caller can treat the event as something other than a record. The takeRecord() methods of the
  // other types keep the same rule.
  if (!VxEventView<const VXGeneratorWaveformVector>::holdsRecord(event)) {
    return false;
  }
  const auto view = VxEventView<const VXGeneratorWaveformVector>::createView(event);
  setVectorData(complexSamples(view.real, view.imag));
  takeRecordTimestamp(*this, view.record->timestamp);
  return true;
}

void KvtResultLoggerVectorData::readExtraHeader() {
  vxcom::KvtResultLoggerData::readExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion(), header);
  // Set after the decoding call, so an exception from it leaves the flag as it was.
  headerDecoded = true;
}

bool KvtResultLoggerVectorData::takeRecord(const VXEvent& event) {
  if (!VxEventView<const VXResultLoggerVector>::holdsRecord(event)) {
    return false;
  }
  const auto view = VxEventView<const VXResultLoggerVector>::createView(event);
  // The record's header is a layout of its own, distinct from the decoded header type, which is
  // why the fields are carried over one by one.
  const auto record = headerOf<VXResultLoggerVectorHeader>(view.header);
  header.timestamp = record.timestamp;
  header.jobId = record.jobId;
  header.repetitionId = record.repetitionId;
  header.scaling = record.scaling;
  header.centerFrequency = record.centerFrequency;
  header.dataSource = record.dataSource;
  header.numSamples = record.numSamples;
  header.numSpectrSamples = record.numSpectrSamples;
  header.numAverages = record.numAverages;
  header.numAcquired = record.numAcquired;
  header.holdoffErrorsReslog = record.holdoffErrorsReslog;
  header.holdoffErrorsReadout = record.holdoffErrorsReadout;
  header.holdoffErrorsSpectr = record.holdoffErrorsSpectr;
  header.firstSampleTimestamp = record.firstSampleTimestamp;
  headerDecoded = true;
  takeComplexVectorSamples<VXResultLoggerVector>(*this, view);
  takeRecordTimestamp(*this, static_cast<const VXResultLoggerVector*>(view.record)->timestamp);
  return true;
}

void KvtScopeVectorData::readExtraHeader() {
  vxcom::KvtScopeData::readExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion(), header);
  headerDecoded = true;
}

vxcom::KvtScopeData::View KvtScopeVectorData::dataView() const {
  // Interprets the bytes according to the current header, so the header must have been read or
  // taken from a record first.
  return vxcom::KvtScopeData::View(header, bytesOf(vectorData()));
}

bool KvtScopeVectorData::takeRecord(const VXEvent& event) {
  if (!VxEventView<const VXScopeVector>::holdsRecord(event)) {
    return false;
  }
  const auto view = VxEventView<const VXScopeVector>::createView(event);
  const auto record = headerOf<VXScopeVectorHeader>(view.header);
  header.timestamp = record.timestamp;
  header.timestampDiff = static_cast<uint32_t>(record.timestampDiff);
  header.flags = record.flags;
  // Kept as the record reports it. convertForApi() multiplies by it only when the element type is
  // neither double nor complex double.
  header.scaling = record.scaling;
  header.centerFrequency = record.centerFrequency;
  header.triggerTimestamp = record.triggerTimestamp;
  header.inputSelect = record.inputSelect;
  header.averageCount = record.averageCount;
  header.numSegments = record.numSegments;
  header.numTotalSegments = record.numTotalSegments;
  header.firstSegmentIndex = record.firstSegmentIndex;
  header.numMissedTriggers = record.numMissedTriggers;
  headerDecoded = true;
  takeComplexVectorSamples<VXScopeVector>(*this, view);
  takeRecordTimestamp(*this, static_cast<const VXScopeVector*>(view.record)->timestamp);
  return true;
}

// Turns raw 32-bit words into physical doubles; scaling and center frequency come from the header,
// so that has to be decoded beforehand. With a scaling of 0.5, the words 4 and 6 become 2.0 and
// 3.0 as real samples, or the one complex sample (2.0, 3.0). If the caller asks for real data at
// center frequency zero, only 2.0 remains of that complex sample.
void KvtScopeVectorData::convertForApi(bool realOnlyAtZeroCenter) {
  if (hasTransferError() || elementType == VX_VECTOR_ELEMENT_TYPE_DOUBLE) {
    return;
  }
  if (elementType == VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    // Physical samples already: at most the imaginary parts go.
    if (realOnlyAtZeroCenter && isZeroFrequency(header.centerFrequency)) {
      setVectorData(getVectorData<double>());
    }
    return;
  }
  // This refers to the object's own data, so each path below builds its result in a separate
  // vector before it calls setVectorData().
  const Bytes& bytes = vectorData();
  const double scaling = header.scaling;
  if (!hasComplexSamples()) {
    // Bytes that do not fill a whole word are ignored: 10 bytes give 2 values.
    std::vector<double> values(bytes.size() / sizeof(int32_t));
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = wordAt(bytes, i) * scaling;
    }
    setVectorData(values);
    return;
  }
  std::vector<std::complex<double>> pairs = wordPairs(bytes, scaling);
  if (realOnlyAtZeroCenter && isZeroFrequency(header.centerFrequency)) {
    std::vector<double> real(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      real[i] = pairs[i].real();
    }
    setVectorData(real);
    return;
  }
  setVectorData(pairs);
}

void KvtDemodulatorVectorData::readExtraHeader() {
  // First of two steps for a raw transfer: the header read here still has to pass
  // convertExtraHeader() before extraHeader() and dataView() can be used.
  extraHeader_ = vxcom::KvtDemodData::readExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion());
}

void KvtDemodulatorVectorData::convertExtraHeader(vxcom::PropertiesProvider& properties) {
  // The conversion takes the present header state and its result replaces that state, so it has to
  // follow readExtraHeader().
  extraHeader_ = doConvertExtraHeader(extraHeader_, properties);
}

const KvtDemodulatorVectorData::Header& KvtDemodulatorVectorData::extraHeader() const {
  // Throws while the header is not yet in physical units, which keeps unconverted values from
  // reaching the data view or the statistics.
  return access(extraHeader_);
}

vxcom::KvtDemodData::View KvtDemodulatorVectorData::dataView() const {
  return vxcom::KvtDemodData::View(extraHeader(), bytesOf(vectorData()));
}

bool KvtDemodulatorVectorData::takeRecord(const VXEvent& event) {
  if (!VxEventView<const VXDemodVector>::holdsRecord(event)) {
    return false;
  }
  const auto view = VxEventView<const VXDemodVector>::createView(event);
  const auto record = headerOf<VXDemodVectorHeader>(view.header);
  Header header;
  header.timestamp = record.timestamp;
  header.dt = record.dt;
  header.burstLength = record.burstLength;
  header.burstOffset = record.burstOffset;
  header.triggerIndex = record.triggerIndex;
  header.triggerTimestamp = record.triggerTimestamp;
  header.centerFreq = record.centerFreq;
  header.rfPath = record.rfPath != 0;
  header.oscillatorSource = record.oscillatorSource;
  header.harmonic = record.harmonic;
  header.triggerSource = record.triggerSource;
  header.signalSource = record.signalSource;
  header.oscillatorFreq = record.oscillatorFreq;
  // The record's samples are already in physical units.
  header.scaling = 1.0;
  setVectorData(interleaved(view.x, view.y));
  takeRecordTimestamp(*this, view.record->timestamp);
  // Stored directly in the ready state, so extraHeader() works at once, with neither
  // readExtraHeader() nor convertExtraHeader().
  extraHeader_ = ReadyExtraHeader{header};
  return true;
}

std::span<const XyPair> KvtDemodulatorVectorData::getXyView() const {
  const Bytes& bytes = vectorData();
  // Reads the stored bytes in place as XyPair records, without a copy. The span dangles once the
  // vector data is replaced or destroyed, and trailing bytes too few for a pair are left out.
  return {reinterpret_cast<const XyPair*>(bytes.data()), bytes.size() / sizeof(XyPair)};
}

void KvtPidVectorData::readExtraHeader() {
  header = vxcom::KvtPidData::readExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion());
}

void KvtPidVectorData::convertExtraHeader(vxcom::PropertiesProvider& properties) {
  // A header taken from a record is physical already; converting it would apply the device's
  // factors a second time.
  if (!physicalSamples_) {
    vxcom::KvtPidData::convertExtraHeader(header, properties);
  }
}

bool KvtPidVectorData::takeRecord(const VXEvent& event) {
  if (!VxEventView<const VXPIDVector>::holdsRecord(event)) {
    return false;
  }
  const auto view = VxEventView<const VXPIDVector>::createView(event);
  const auto record = headerOf<VXPIDVectorHeader>(view.header);
  // Starting from a default header keeps values of an earlier transfer out of the fields that the
  // record does not supply.
  header = vxcom::KvtPidData::Header{};
  header.timestamp = record.timestamp;
  header.timestampDiff = record.timestampDiff;
  header.burstLength = record.burstLength;
  header.burstOffset = record.burstOffset;
  header.triggerIndex = record.triggerIndex;
  header.triggerTimestamp = record.triggerTimestamp;
  header.inputChannel = record.inputChannel;
  header.input = record.input;
  header.outputChannel = record.outputChannel;
  header.output = record.output;
  header.triggerSrc = record.triggerSrc;
  header.setPoint = record.setPoint;
  // The record's values are physical already.
  header.valueScaling = 1.0;
  header.errorScaling = 1.0;
  // The record gives the center point in physical units, so it is kept beside the header instead
  // of being put into it; the flag on the next line makes centerPoint() return it.
  physicalCenterPoint_ = record.centerPoint;
  physicalSamples_ = true;
  // Value first, then error: values {1.5, 1.6} with errors {0.1, 0.2} are stored as 1.5, 0.1, 1.6,
  // 0.2.
  setVectorData(interleaved(view.value, view.error));
  takeRecordTimestamp(*this, view.record->timestamp);
  return true;
}

double KvtPidVectorData::centerPoint() const {
  // For a raw transfer the center point is derived from the header, so it is meaningful only once
  // that header has been read and converted.
  return physicalSamples_ ? physicalCenterPoint_ : header.getScaledCenterPoint();
}

vxcom::KvtPidData::View KvtPidVectorData::dataView() const {
  return vxcom::KvtPidData::View(header, bytesOf(vectorData()));
}

void KvtBoxcarVectorData::readExtraHeader() {
  header = vxcom::KvtBoxcarData::readExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion());
}

void KvtBoxcarVectorData::convertExtraHeader(vxcom::PropertiesProvider& properties) {
  // As with the PID data, the header of a record needs no conversion, and the unit scaling set by
  // takeRecord() has to stay.
  if (!physicalSamples_) {
    vxcom::KvtBoxcarData::convertExtraHeader(header, properties);
  }
}

bool KvtBoxcarVectorData::takeRecord(const VXEvent& event) {
  if (!VxEventView<const VXBoxcarVector>::holdsRecord(event)) {
    return false;
  }
  const auto view = VxEventView<const VXBoxcarVector>::createView(event);
  header = vxcom::KvtBoxcarData::Header{};
  header.timestamp = view.record->timestamp;
  // This record type has numbered header words instead of a named layout, so these four
  // assignments alone define which word means what; their order must match the producer of the
  // record.
  header.burstLength = view.record->header0;
  header.burstOffset = view.record->header1;
  header.triggerIndex = view.record->header2;
  header.triggerTimestamp = view.record->header3;
  header.scaling = 1.0;
  physicalSamples_ = true;
  // (timestamp, value) word pairs, the value word holding the double's bits.
  std::vector<uint64_t> words(2 * view.samples.size());
  // Two samples become the four words t0, v0, t1, v1. They are moved as 64-bit integers, so no bit
  // of a timestamp or of a value is lost to a numeric conversion.
  for (size_t i = 0; i < view.samples.size(); ++i) {
    words[2 * i] = view.samples[i].timestamp;
    words[2 * i + 1] = view.samples[i].value;
  }
  setVectorData(words);
  takeRecordTimestamp(*this, view.record->timestamp);
  return true;
}

vxcom::KvtBoxcarData::View KvtBoxcarVectorData::dataView() const {
  return vxcom::KvtBoxcarData::View(header, bytesOf(vectorData()));
}

double getDemodFrequency(const vxcom::KvtDemodData::Header& header) {
  // Harmonic 2 of a 1 MHz oscillator with a center frequency of 0.5 MHz gives 2.5 MHz.
  // KvtDemodStatistics records this one result for every sample of a block.
  return static_cast<double>(header.harmonic) * header.oscillatorFreq + header.centerFreq;
}

}  // namespace oxmira
