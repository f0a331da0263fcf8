#pragma once
// Result payloads of the KVT instrument family.
//
// Demodulator, boxcar, PID, result-logger and scope results arrive as vector data whose bytes begin
// with a versioned extra header. Each decoder below reads that extra header according to the version
// in the vector header, converts device units into physical units with the help of a
// `PropertiesProvider`, and returns a `View`: the decoded header plus the span of sample bytes after
// the extra header. A view copies no samples; it aliases the `VectorData` it was made from, which must
// outlive it. Every read is checked against the bytes really present; a short buffer is refused with
// a `VXInternalException`, never over-read. The decoders keep no state.

#include <complex>
#include <cstdint>
#include <variant>

#include "io/protocol/device/vxcom/byte_io.h"
#include "io/protocol/device/vxcom/serde.h"
#include "io/protocol/device/vxcom/vector_header.h"
#include "version/version.h"

namespace oxmira::vxcom {

// Device properties the decoders scale with; the client session implements it per device.
class PropertiesProvider {
 public:
  // Seconds per device timestamp tick.
  virtual double timeBase() = 0;
  // Maximum demodulator sample rate in samples per second.
  virtual double maxDemodRate() = 0;
  // Factor from user frequency units to device units.
  virtual double userToDeviceFreqScaling() = 0;
  // Factor from device frequency units to hertz.
  virtual double deviceToUserFreqScaling() = 0;
  // Step of the RF center frequency in hertz.
  virtual double centerFreqStep() = 0;
  // Duration of one device sample in seconds (NaN when the device does not report it).
  virtual double sampleDuration() = 0;

 protected:
  ~PropertiesProvider() = default;
};

// Throws VXVersionException naming the version that a decoder does not know.
[[noreturn]] void throwExtraHeaderVersionNotSupported(const SemVer& version);

// Ticks per maximum-rate demodulator sample, 1 / (timeBase * maxDemodRate) truncated. A quotient that
// is not finite, negative or beyond 64 bits (a missing or zero property) gives 0 instead of reaching
// an undefined integer conversion.
std::uint64_t ticksPerMaxRateSample(PropertiesProvider& properties);

// ---------------------------------------------------------------------------------------------
// Demodulator data: element type uint64; the payload holds (x, y) pairs of signed 64-bit words.
class KvtDemodData {
 public:
  struct Header {
    std::uint64_t timestamp = 0;
    std::uint64_t dt = 0;
    std::uint32_t burstLength = 0;
    std::uint32_t burstOffset = 0;
    std::uint32_t triggerIndex = 0;
    std::uint64_t triggerTimestamp = 0;
    double centerFreq = 0.0;
    bool rfPath = false;
    std::uint16_t oscillatorSource = 0;
    std::uint16_t harmonic = 0;
    std::uint8_t triggerSource = 0;
    std::uint16_t signalSource = 0;
    double oscillatorFreq = 0.0;
    double scaling = 0.0;
  };

  // Extra header of major version 0; fields beyond the minor version's layout stay 0.
  //   0 uint64 timestamp, 8 uint32 rate divider, 12 uint8 flag (bit 0), 13 uint8 trigger source,
  //   14 reserved[2], 16 uint32 burst length, 20 uint32 burst offset, 24 uint32 trigger index,
  //   28 reserved uint32, 32 double scaling, 40 double center frequency (Hz)   -- minor >= 1 (48 bytes)
  //   48 uint16 oscillator source, 50 uint16 signal source                   -- minor >= 2 (52 bytes)
  struct DeviceExtraHeaderV0 {
    std::uint64_t timestamp = 0;
    std::uint32_t rateDivider = 0;
    std::uint8_t flag = 0;
    std::uint8_t triggerSource = 0;
    std::uint32_t burstLength = 0;
    std::uint32_t burstOffset = 0;
    std::uint32_t triggerIndex = 0;
    double scaling = 0.0;
    double centerFreq = 0.0;
    std::uint16_t oscillatorSource = 0;
    std::uint16_t signalSource = 0;
  };

  // Extra header of major version 1 (52 bytes):
  //   0 uint64 timestamp, 8 uint32 rate divider, 12 uint32 burst length, 16 uint32 burst offset,
  //   20 uint32 trigger index, 24 uint64 trigger timestamp, 32 int16 center frequency in steps,
  //   34 uint8 bit 0 RF path, 35 reserved, 36 uint32 packed (bits 0-2 oscillator source, 3-12 harmonic,
  //   13-18 trigger source, 19-24 signal source), 40 int64 oscillator frequency (device units),
  //   48 float scaling
  struct DeviceExtraHeaderV1 {
    std::uint64_t timestamp = 0;
    std::uint32_t rateDivider = 0;
    std::uint32_t burstLength = 0;
    std::uint32_t burstOffset = 0;
    std::uint32_t triggerIndex = 0;
    std::uint64_t triggerTimestamp = 0;
    std::int16_t centerFreqSteps = 0;
    bool rfPath = false;
    std::uint16_t oscillatorSource = 0;
    std::uint16_t harmonic = 0;
    std::uint8_t triggerSource = 0;
    std::uint16_t signalSource = 0;
    std::int64_t oscillatorFreq = 0;
    float scaling = 0.0f;
  };

  struct DefaultExtraHeaderTag {};
  struct ReadyExtraHeaderTag {};
  // A physical-unit header, tagged by where it came from.
  template <typename Tag>
  struct TaggedHeader {
    Header header;
  };
  using DefaultExtraHeader = TaggedHeader<DefaultExtraHeaderTag>;
  using ReadyExtraHeader = TaggedHeader<ReadyExtraHeaderTag>;
  // Defaults (no extra header), a header in device units of either major version, or a converted one.
  using ExtraHeader =
      std::variant<DefaultExtraHeader, DeviceExtraHeaderV0, DeviceExtraHeaderV1, ReadyExtraHeader>;

  struct View {
    View() = default;
    View(const Header& header, ConstBufferView payload) : header(header), payload(payload) {}
    Header header;
    ConstBufferView payload;
  };

  static constexpr std::size_t kLayoutSizeV0Minor1 = 48;
  static constexpr std::size_t kLayoutSizeV0Minor2 = 52;
  static constexpr std::size_t kLayoutSizeV1 = 52;

  static View view(const VectorData& data, PropertiesProvider& properties);
  static View view(ConstBufferView bytes, const SemVer& version, std::uint32_t extraHeaderBytes,
                   PropertiesProvider& properties);

  // Decodes the extra header of the version without converting it; the bytes must hold the layout.
  static ExtraHeader readExtraHeader(ConstBufferView bytes, const SemVer& version);
  static DeviceExtraHeaderV0 readExtraHeaderV0(const SemVer& version, ConstBufferView bytes);
  static DeviceExtraHeaderV1 readExtraHeaderV1(ConstBufferView bytes);

  // Converts a device header into physical units (a ready alternative); defaults and ready headers are kept.
  static ExtraHeader doConvertExtraHeader(const ExtraHeader& extraHeader, PropertiesProvider& properties);
  // The physical header of a default or ready alternative; throws VXInternalException for an
  // unconverted device alternative.
  static const Header& access(const ExtraHeader& extraHeader);

  // Bytes that the layout of the version reads (0 for a major version without a layout).
  static std::size_t layoutSize(const SemVer& version) noexcept;
};

// ---------------------------------------------------------------------------------------------
// Boxcar data: a fixed 64-byte extra header of major version 0.
//   0 uint64 timestamp, 8 reserved uint32, 12 uint32 burst length, 16 uint32 burst offset,
//   20 uint32 trigger index, 24 uint64 trigger timestamp, 32 float scaling,
//   36 uint32 window delay (samples), 40 uint32 baseline window delay (samples),
//   44 uint32 bits 0-23 window width (samples), 48 uint32 packed (bits 0-4 n with period count 2^n,
//   bit 5 baseline enable, bits 6-13 reference select, bits 15-22 trigger source, bits 24-31 signal
//   source), 52 float window start, 56 float baseline window start, 60 reserved uint32
class KvtBoxcarData {
 public:
  struct Header {
    std::uint64_t timestamp = 0;
    std::uint32_t burstLength = 0;
    std::uint32_t burstOffset = 0;
    std::uint32_t triggerIndex = 0;
    std::uint64_t triggerTimestamp = 0;
    double scaling = 0.0;
    double windowStart = 0.0;
    // The three window times are sample counts until converted, then seconds.
    double windowDelay = 0.0;
    double blsWindowStart = 0.0;
    double blsWindowDelay = 0.0;
    double windowWidth = 0.0;
    std::uint32_t periodCount = 0;
    bool blsEnable = false;
    std::uint8_t refSelect = 0;
    std::uint8_t sigSrc = 0;
    std::uint8_t trigSrc = 0;
  };

  struct View {
    View() = default;
    View(const Header& header, ConstBufferView payload) : header(header), payload(payload) {}
    Header header;
    ConstBufferView payload;
  };

  static constexpr std::size_t kHeaderSize = 64;

  static View view(const VectorData& data, PropertiesProvider& properties);
  // Raw bytes: the payload begins after the fixed 64-byte extra header.
  static View view(ConstBufferView bytes, const SemVer& version, PropertiesProvider& properties);
  // The header in device units; major other than 0 or fewer than 64 bytes throw.
  static Header readExtraHeader(ConstBufferView bytes, const SemVer& version);
  // Window delay, baseline window delay and window width from samples to seconds.
  static void convertExtraHeader(Header& header, PropertiesProvider& properties);
};

// ---------------------------------------------------------------------------------------------
// PID data: a fixed 64-byte extra header of major version 0; samples are (value, error) int64 pairs.
//   0 uint64 timestamp, 8 uint32 rate divider, 12 uint32 burst length, 16 uint32 burst offset,
//   20 uint32 trigger index, 24 uint64 trigger timestamp, 32 int64 center point (raw units),
//   40 uint32 packed (bits 0-3 input channel, 4-9 input, 10-13 output channel, 14-19 output,
//   20-25 trigger source), 44 float value scaling, 48 float error scaling, 52 float set point,
//   56 reserved[8]
class KvtPidData {
 public:
  struct Header {
    std::uint64_t timestamp = 0;
    // The rate divider until converted, then ticks between samples.
    std::uint64_t timestampDiff = 0;
    std::uint32_t burstLength = 0;
    std::uint32_t burstOffset = 0;
    std::uint32_t triggerIndex = 0;
    std::uint64_t triggerTimestamp = 0;
    std::int64_t centerPoint = 0;
    std::uint8_t inputChannel = 0;
    std::uint8_t input = 0;
    std::uint8_t outputChannel = 0;
    std::uint8_t output = 0;
    std::uint8_t triggerSrc = 0;
    double valueScaling = 0.0;
    double errorScaling = 0.0;
    double setPoint = 0.0;

    double getScaledCenterPoint() const noexcept { return static_cast<double>(centerPoint) * valueScaling; }
  };

  struct View {
    View() = default;
    View(const Header& header, ConstBufferView payload) : header(header), payload(payload) {}
    Header header;
    ConstBufferView payload;
  };

  static constexpr std::size_t kHeaderSize = 64;

  static View view(const VectorData& data, PropertiesProvider& properties);
  static View view(ConstBufferView bytes, const SemVer& version, PropertiesProvider& properties);
  static Header readExtraHeader(ConstBufferView bytes, const SemVer& version);
  // Rate divider to ticks between samples.
  static void convertExtraHeader(Header& header, PropertiesProvider& properties);
};

// The map from a raw signed 64-bit PID word to its physical value, x × scale: with the value scaling for
// raw values, with the error scaling for raw errors.
inline auto scalingFunction(double scale) {
  return [scale](std::int64_t raw) { return static_cast<double>(raw) * scale; };
}

// ---------------------------------------------------------------------------------------------
// Result-logger data (major version 0): 0, 64 or 80 header bytes for minor 0, 1 and 2 or more.
//   0 uint64 timestamp, 8 uint32 jobId, 12 uint32 repetitionId, 16 double scaling, 24 double
//   centerFrequency, 32 uint32 dataSource, 36 uint32 numSamples, 40 uint32 numSpectrSamples,
//   44 uint32 numAverages, 48 uint32 numAcquired, 52 uint16 holdoffErrorsReslog, 54 uint16
//   holdoffErrorsReadout, 56 uint16 holdoffErrorsSpectr, 58 reserved uint16, 60 reserved uint32
//   -- minor >= 1; 64 uint64 firstSampleTimestamp, 72 reserved uint64 -- minor >= 2
class KvtResultLoggerData {
 public:
  struct Header {
    std::uint64_t timestamp = 0;
    std::uint32_t jobId = 0;
    std::uint32_t repetitionId = 0;
    double scaling = 1.0;
    double centerFrequency = 0.0;
    std::uint32_t dataSource = 0;
    std::uint32_t numSamples = 0;
    std::uint32_t numSpectrSamples = 0;
    std::uint32_t numAverages = 0;
    std::uint32_t numAcquired = 0;
    std::uint16_t holdoffErrorsReslog = 0;
    std::uint16_t holdoffErrorsReadout = 0;
    std::uint16_t holdoffErrorsSpectr = 0;
    std::uint64_t firstSampleTimestamp = 0;
  };

  // Element type of the payload samples.
  enum class SampleFormat : std::uint32_t { realDouble = 0, complexDouble = 1, complexFloat = 2 };

  struct View {
    View() = default;
    View(const Header& header, ConstBufferView payload, SampleFormat format)
        : header(header), payload(payload), format(format) {}
    Header header;
    ConstBufferView payload;
    SampleFormat format = SampleFormat::realDouble;
  };

  static View view(const VectorData& data);
  // Defaults when `bytes` is empty.
  static Header readExtraHeader(ConstBufferView bytes, const SemVer& version);
  // Leaves `header` untouched when `bytes` is empty.
  static void readExtraHeader(ConstBufferView bytes, const SemVer& version, Header& header);
};

template <>
struct SerdeTrait<KvtResultLoggerData::Header> {
  explicit SerdeTrait(const SemVer& version) : version(version) {}
  std::size_t serializedSize() const noexcept;
  std::size_t serialize(BufferView& out, const KvtResultLoggerData::Header& header) const;
  bool deserialize(ConstBufferView& in, KvtResultLoggerData::Header& header) const;
  KvtResultLoggerData::Header deserialize(ConstBufferView& in) const;
  SemVer version;
};

// ---------------------------------------------------------------------------------------------
// Scope data (major version 0): 0, 48 or 64 header bytes for minor 0, 1 and 2 or more.
//   0 uint64 timestamp, 8 uint32 timestampDiff, 12 uint32 flags, 16 double scaling, 24 double
//   centerFrequency, 32 uint64 triggerTimestamp, 40 uint32 inputSelect, 44 uint32 averageCount
//   -- minor >= 1; 48 uint32 numSegments, 52 uint32 numTotalSegments, 56 uint32 firstSegmentIndex,
//   60 uint32 numMissedTriggers -- minor >= 2
class KvtScopeData {
 public:
  struct Header {
    std::uint64_t timestamp = 0;
    std::uint32_t timestampDiff = 0;
    std::uint32_t flags = 0;
    double scaling = 1.0;
    double centerFrequency = 0.0;
    std::uint64_t triggerTimestamp = 0;
    std::uint32_t inputSelect = 0;
    std::uint32_t averageCount = 0;
    std::uint32_t numSegments = 1;
    std::uint32_t numTotalSegments = 1;
    std::uint32_t firstSegmentIndex = 0;
    std::uint32_t numMissedTriggers = 0;
  };

  struct View {
    View() = default;
    View(const Header& header, ConstBufferView payload) : header(header), payload(payload) {}
    Header header;
    ConstBufferView payload;
  };

  static View view(const VectorData& data);
  static Header readExtraHeader(ConstBufferView bytes, const SemVer& version);
  static void readExtraHeader(ConstBufferView bytes, const SemVer& version, Header& header);
};

template <>
struct SerdeTrait<KvtScopeData::Header> {
  explicit SerdeTrait(const SemVer& version) : version(version) {}
  std::size_t serializedSize() const noexcept;
  bool supportedVersion() const noexcept { return version.major() == 0; }
  std::size_t serialize(BufferView& out, const KvtScopeData::Header& header) const;
  bool deserialize(ConstBufferView& in, KvtScopeData::Header& header) const;
  KvtScopeData::Header deserialize(ConstBufferView& in) const;
  SemVer version;
};

// Scope samples of one element type with the scaling that turns them into physical values.
template <typename T>
struct ScopeSampleView {
  ConstBufferView bytes;
  double scaling = 1.0;
};

// Fixed 64-byte layouts of the boxcar and PID headers.
template <>
struct SerdeTrait<KvtBoxcarData::Header> {
  static constexpr std::size_t serializedSize() noexcept { return KvtBoxcarData::kHeaderSize; }
  static std::size_t serialize(BufferView& out, const KvtBoxcarData::Header& header);
  static bool deserialize(ConstBufferView& in, KvtBoxcarData::Header& header);
  static KvtBoxcarData::Header deserialize(ConstBufferView& in);
};

template <>
struct SerdeTrait<KvtPidData::Header> {
  static constexpr std::size_t serializedSize() noexcept { return KvtPidData::kHeaderSize; }
  static std::size_t serialize(BufferView& out, const KvtPidData::Header& header);
  static bool deserialize(ConstBufferView& in, KvtPidData::Header& header);
  static KvtPidData::Header deserialize(ConstBufferView& in);
};

// ---------------------------------------------------------------------------------------------
// Waveforms uploaded to the family's signal generators.
class KvtGeneratorWaveformData {
 public:
  struct View {
    ConstBufferView payload;
  };
  // The bytes after the extra header; an extra header longer than the data is refused.
  static View view(const VectorData& data);
};

// A waveform sample in the generators' fixed-point form: sample * 131071 rounded half away from zero,
// saturated to the 32-bit range (NaN gives 0).
std::int32_t toKvtWaveformFixedPoint(double sample);
// True when the sample's squared magnitude exceeds 1 + 2^-17 (always for an infinite part, never for NaN).
bool outsideUnitCircle(std::complex<double> sample);

}  // namespace oxmira::vxcom
