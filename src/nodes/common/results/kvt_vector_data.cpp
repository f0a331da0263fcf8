#include "nodes/common/results/kvt_vector_data.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "api/common/event_view.h"

namespace oxmira {

namespace {

constexpr double kWaveformScale = 1.0 / 131071.0;

vxcom::ConstBufferView bytesOf(const CoreVectorData::Bytes& bytes) {
  return {bytes.data(), bytes.size()};
}

int32_t wordAt(const CoreVectorData::Bytes& bytes, size_t index) {
  int32_t word = 0;
  std::memcpy(&word, bytes.data() + index * sizeof word, sizeof word);
  return word;
}

// Pairs of signed 32-bit words, real first, each times `scale`; a trailing single word is ignored.
std::vector<std::complex<double>> wordPairs(const CoreVectorData::Bytes& bytes, double scale) {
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

}  // namespace

void KvtWaveformVectorData::convertForApi() {
  if (hasTransferError()) {
    return;
  }
  setVectorData(wordPairs(vectorData(), kWaveformScale));
}

void KvtResultLoggerVectorData::readExtraHeader() {
  vxcom::KvtResultLoggerData::readExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion(), header);
  headerDecoded = true;
}

void KvtScopeVectorData::readExtraHeader() {
  vxcom::KvtScopeData::readExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion(), header);
  headerDecoded = true;
}

vxcom::KvtScopeData::View KvtScopeVectorData::dataView() const {
  return vxcom::KvtScopeData::View(header, bytesOf(vectorData()));
}

void KvtScopeVectorData::convertForApi(bool realOnlyAtZeroCenter) {
  if (hasTransferError()) {
    return;
  }
  const Bytes& bytes = vectorData();
  const double scaling = header.scaling;
  if (!hasComplexSamples()) {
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
  extraHeader_ = vxcom::KvtDemodData::readExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion());
}

void KvtDemodulatorVectorData::convertExtraHeader(vxcom::PropertiesProvider& properties) {
  extraHeader_ = doConvertExtraHeader(extraHeader_, properties);
}

const KvtDemodulatorVectorData::Header& KvtDemodulatorVectorData::extraHeader() const {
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
  VXDemodVectorHeader record{};
  std::memcpy(&record, view.header, sizeof(record));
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
  std::vector<double> pairs(2 * view.x.size());
  for (size_t i = 0; i < view.x.size(); ++i) {
    pairs[2 * i] = view.x[i];
    pairs[2 * i + 1] = view.y[i];
  }
  setVectorData(pairs);
  timestamp = view.record->timestamp;
  flags = 0;
  extraHeader_ = ReadyExtraHeader{header};
  return true;
}

std::span<const XyPair> KvtDemodulatorVectorData::getXyView() const {
  const Bytes& bytes = vectorData();
  return {reinterpret_cast<const XyPair*>(bytes.data()), bytes.size() / sizeof(XyPair)};
}

void KvtPidVectorData::readExtraHeader() {
  header = vxcom::KvtPidData::readExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion());
}

void KvtPidVectorData::convertExtraHeader(vxcom::PropertiesProvider& properties) {
  vxcom::KvtPidData::convertExtraHeader(header, properties);
}

vxcom::KvtPidData::View KvtPidVectorData::dataView() const {
  return vxcom::KvtPidData::View(header, bytesOf(vectorData()));
}

void KvtBoxcarVectorData::readExtraHeader() {
  header = vxcom::KvtBoxcarData::readExtraHeader(bytesOf(rawExtraHeader()), extraHeaderVersion());
}

void KvtBoxcarVectorData::convertExtraHeader(vxcom::PropertiesProvider& properties) {
  vxcom::KvtBoxcarData::convertExtraHeader(header, properties);
}

vxcom::KvtBoxcarData::View KvtBoxcarVectorData::dataView() const {
  return vxcom::KvtBoxcarData::View(header, bytesOf(vectorData()));
}

double getDemodFrequency(const vxcom::KvtDemodData::Header& header) {
  return static_cast<double>(header.harmonic) * header.oscillatorFreq + header.centerFreq;
}

}  // namespace oxmira
