#pragma once
// Result vectors of the KVT instrument family: demodulator, boxcar, PID, scope and result-logger results and
// generator waveforms, each one whole vector transfer per element.
//
// Every type is a `CoreVectorData` (element bytes and raw extra header shared between copies) that also holds
// its extra header in decoded form. Taking over a transfer runs `readExtraHeader`, so a value in a node holds
// its header in device units; readers that know the device properties convert it (`convertExtraHeader`) and
// view the samples (`dataView`). Copying a value copies the decoded header with it; assigning through the
// base runs `readExtraHeader` again on the shared raw bytes.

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
  // into complex doubles. A value with a transfer error keeps its raw bytes.
  void convertForApi();
};

class KvtResultLoggerVectorData : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;

  void readExtraHeader() override;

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
  // transfer error keeps its raw bytes.
  void convertForApi(bool realOnlyAtZeroCenter);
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

class KvtPidVectorData : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;

  void readExtraHeader() override;
  void convertExtraHeader(vxcom::PropertiesProvider& properties);
  vxcom::KvtPidData::View dataView() const;

  vxcom::KvtPidData::Header header;
};

class KvtBoxcarVectorData : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;

  void readExtraHeader() override;
  void convertExtraHeader(vxcom::PropertiesProvider& properties);
  vxcom::KvtBoxcarData::View dataView() const;

  vxcom::KvtBoxcarData::Header header;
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

// Demodulation frequency of a converted header: harmonic × oscillator frequency + center frequency.
double getDemodFrequency(const vxcom::KvtDemodData::Header& header);

}  // namespace oxmira
