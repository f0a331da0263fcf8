#pragma once
// Result vectors of the KVT instrument family: demodulator, boxcar, PID, scope and result-logger results and
// generator waveforms, each one whole vector transfer per element.
//
// Every type is a `CoreVectorData` (element bytes and raw extra header shared between copies) that also holds
// its extra header in decoded form. Taking over a transfer runs `readExtraHeader`, so a value in a node holds
// its header in device units; readers that know the device properties convert it (`convertExtraHeader`) and
// view the samples (`dataView`). Copying a value copies the decoded header with it; assigning through the
// base runs `readExtraHeader` again on the shared raw bytes.
//
// A Cap'n Proto kernel sends the same results decoded: each event holds one whole record (`VXScopeVector`,
// `VXPIDVector`, ...) with its header and its samples in physical units. `takeRecord` takes such a record
// over; the value then holds its samples in physical units (doubles), and the conversions for the API leave
// them as they are.

#include <cstdint>
#include <cstring>
#include <span>

#include "io/protocol/device/vxcom/kvt_data.h"
#include "nodes/common/instances/core_vector_data.h"

namespace oxmira {

// Waveform uploaded to or read from a signal generator; no extra header of its own.
class KvtWaveformVectorData : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;

  // Turns the device's fixed-point samples (pairs of signed 32-bit words, real first, scaled by 2^17 - 1)
  // into complex doubles. A value with a transfer error keeps its raw bytes; complex doubles stay.
  void convertForApi();
  // Takes over a generator waveform record (value type 69): its samples as complex doubles. False, and the
  // value unchanged, when the event holds a vector-transfer block instead.
  bool takeRecord(const VXEvent& event);
};

class KvtResultLoggerVectorData : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;

  void readExtraHeader() override;
  // Takes over a result-logger record (value type 70): its header, its samples as doubles or complex doubles.
  bool takeRecord(const VXEvent& event);

  // All fields 0 except a scaling of 1 until an extra header was decoded.
  vxcom::KvtResultLoggerData::Header header;
  bool headerDecoded = false;
};

class KvtScopeVectorData : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;

  // Bit of the header's `flags` that marks complex samples (two 32-bit words per sample, real first).
  static constexpr uint32_t kComplexSamplesFlag = 0x1;

  void readExtraHeader() override;

  bool hasComplexSamples() const { return (header.flags & kComplexSamplesFlag) != 0; }
  // Turns the raw 32-bit sample words into scaled doubles (real samples) or complex doubles. Complex samples
  // at a center frequency of 0 keep only their real part when `realOnlyAtZeroCenter` is set. A value with a
  // transfer error keeps its raw bytes; samples that are doubles already (converted, or taken from a record)
  // are not scaled again.
  void convertForApi(bool realOnlyAtZeroCenter);
  // Takes over a scope record (value type 71): its header, its samples as doubles or complex doubles.
  bool takeRecord(const VXEvent& event);
  vxcom::KvtScopeData::View dataView() const;

  // Scaling 1, one segment of one until an extra header was decoded.
  vxcom::KvtScopeData::Header header;
  bool headerDecoded = false;
};

// One demodulator sample pair as the converted element bytes hold it.
struct XyPair {
  double x;
  double y;
};

class KvtDemodulatorVectorData : public CoreVectorData, private vxcom::KvtDemodData {
 public:
  using ExtraHeader = vxcom::KvtDemodData::ExtraHeader;
  using Header = vxcom::KvtDemodData::Header;

  using CoreVectorData::CoreVectorData;

  // Replaces the extra header by its device form decoded from the raw bytes.
  void readExtraHeader() override;
  // Converts a device-form header into physical units.
  void convertExtraHeader(vxcom::PropertiesProvider& properties);
  // The header in physical units; VXInternalException while it is still in device form.
  const Header& extraHeader() const;
  const ExtraHeader& extraHeaderVariant() const { return extraHeader_; }
  vxcom::KvtDemodData::View dataView() const;
  // The element bytes read as (x, y) pairs of doubles; a trailing partial pair is not part of the view.
  std::span<const XyPair> getXyView() const;

  // Takes over a demodulator vector record (value type 72 in its record form, as a Cap'n Proto kernel's
  // values arrive): its header in physical units, its samples as (x, y) pairs of doubles. False, and the value
  // unchanged, when the event holds a vector-transfer block instead.
  bool takeRecord(const VXEvent& event);
  // Number of (x, y) samples.
  size_t sampleCount() const { return vectorData().size() / sizeof(XyPair); }
  // Calls `visit(x, y)` for every sample in physical units: the device's signed 64-bit words times the
  // header's scaling, or the pairs of doubles of a record as they are. The header must be converted.
  template <typename Visit>
  void forEachSample(Visit&& visit) const;

 private:
  ExtraHeader extraHeader_{};
};

// PID results: per sample a value and an error, the device's signed 64-bit words or, taken from a record,
// doubles in physical units.
class KvtPidVectorData : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;

  void readExtraHeader() override;
  // Rate divider to ticks between samples; nothing for a value taken from a record.
  void convertExtraHeader(vxcom::PropertiesProvider& properties);
  vxcom::KvtPidData::View dataView() const;
  // Takes over a PID record (value type 74): its header (already in ticks), its samples as (value, error) pairs
  // of doubles. False, and the value unchanged, when the event holds a vector-transfer block instead.
  bool takeRecord(const VXEvent& event);

  size_t sampleCount() const { return vectorData().size() / (2 * sizeof(int64_t)); }
  // The center point in physical units.
  double centerPoint() const;
  // Calls `visit(timestamp, value, error, shift)` for every sample in physical units; the shift is the value
  // less the center point, taken exactly (the device's words in 128 bits).
  template <typename Visit>
  void forEachSample(Visit&& visit) const;

  vxcom::KvtPidData::Header header;

 private:
  // the samples are doubles in physical units (a record), with this center point
  bool physicalSamples_ = false;
  double physicalCenterPoint_ = 0.0;
};

// Boxcar results: per sample a timestamp word and a value, the device's word (its low 16 bits no part of the
// value) or, taken from a record, a double in physical units.
class KvtBoxcarVectorData : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;

  void readExtraHeader() override;
  // Window times to seconds; nothing for a value taken from a record.
  void convertExtraHeader(vxcom::PropertiesProvider& properties);
  vxcom::KvtBoxcarData::View dataView() const;
  // Takes over a boxcar record (value type 76): its header, its samples as (timestamp, value) pairs.
  bool takeRecord(const VXEvent& event);

  size_t sampleCount() const { return vectorData().size() / (2 * sizeof(uint64_t)); }
  // Calls `visit(timestamp, value)` for every sample, the value in physical units.
  template <typename Visit>
  void forEachSample(Visit&& visit) const;

  vxcom::KvtBoxcarData::Header header;

 private:
  // the value words hold doubles in physical units (a record)
  bool physicalSamples_ = false;
};

template <typename Visit>
void KvtDemodulatorVectorData::forEachSample(Visit&& visit) const {
  const uint8_t* bytes = vectorData().data();
  const size_t count = sampleCount();
  if (elementType == VX_VECTOR_ELEMENT_TYPE_DOUBLE) {
    for (size_t i = 0; i < count; ++i) {
      XyPair pair;
      std::memcpy(&pair, bytes + i * sizeof(XyPair), sizeof(XyPair));
      visit(pair.x, pair.y);
    }
    return;
  }
  const double scaling = extraHeader().scaling;
  for (size_t i = 0; i < count; ++i) {
    int64_t words[2];
    std::memcpy(words, bytes + i * sizeof(words), sizeof(words));
    visit(static_cast<double>(words[0]) * scaling, static_cast<double>(words[1]) * scaling);
  }
}

template <typename Visit>
void KvtPidVectorData::forEachSample(Visit&& visit) const {
  const uint8_t* bytes = vectorData().data();
  const size_t count = sampleCount();
  for (size_t i = 0; i < count; ++i) {
    const uint64_t timestamp = header.timestamp + i * header.timestampDiff;
    if (physicalSamples_) {
      double pair[2];
      std::memcpy(pair, bytes + i * sizeof(pair), sizeof(pair));
      visit(timestamp, pair[0], pair[1], pair[0] - physicalCenterPoint_);
      continue;
    }
    int64_t words[2];
    std::memcpy(words, bytes + i * sizeof(words), sizeof(words));
    const auto shift = static_cast<__int128>(words[0]) - static_cast<__int128>(header.centerPoint);
    visit(timestamp, static_cast<double>(words[0]) * header.valueScaling,
          static_cast<double>(words[1]) * header.errorScaling, static_cast<double>(shift) * header.valueScaling);
  }
}

template <typename Visit>
void KvtBoxcarVectorData::forEachSample(Visit&& visit) const {
  const uint8_t* bytes = vectorData().data();
  const size_t count = sampleCount();
  for (size_t i = 0; i < count; ++i) {
    uint64_t words[2];
    std::memcpy(words, bytes + i * sizeof(words), sizeof(words));
    double value;
    if (physicalSamples_) {
      std::memcpy(&value, &words[1], sizeof(value));
    } else {
      // The low 16 bits of the value word carry no part of the value; they are cleared, not shifted out.
      value = static_cast<double>(static_cast<int64_t>(words[1] & ~uint64_t{0xFFFF})) * header.scaling;
    }
    visit(words[0], value);
  }
}

// Demodulation frequency of a converted header: harmonic × oscillator frequency + center frequency.
double getDemodFrequency(const vxcom::KvtDemodData::Header& header);

}  // namespace oxmira
