/*
 * Turns the binary extra headers that precede the samples in a device vector into host records and
 * hands out views on the samples behind them. A `view` call checks the sizes, decodes the header
 * at fixed little-endian offsets for its version, converts device units with the
 * `PropertiesProvider` where the data kind needs it, and passes the rest of the bytes on as
 * payload. The demodulator path keeps raw and converted headers apart in a variant; boxcar and PID
 * headers are scaled in place, which must happen once per header. The `SerdeTrait` functions
 * advance the span they are given by the bytes they handled.
 */
#include "io/protocol/device/vxcom/kvt_data.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "errors/exception.h"

namespace oxmira::vxcom {
namespace {

// Being noreturn, it lets the code after a size check rely on the check having held.
[[noreturn]] void throwTooSmall(const char* message) {
  OXMIRA_THROW(VXInternalException(message));
}

// `first` and `count` must both be below 32, as a shift by the full width is undefined. For
// example `bits(0x1A5, 4, 4)` shifts to 0x1A, masks with 0xF and gives 0xA.
std::uint32_t bits(std::uint32_t word, unsigned first, unsigned count) noexcept {
  return (word >> first) & ((1u << count) - 1u);
}

// Converts a sample count or time held as double back into the 32-bit field it came from; values that
// are not finite or lie outside the field's range saturate (NaN gives 0) instead of invoking an
// undefined conversion.
std::uint32_t toUint32Field(double value) noexcept {
  // The negated comparison also catches NaN, for which each comparison is false; testing `value <=
  // 0.0` would let NaN through to the cast.
  if (!(value > 0.0)) {
    return 0;
  }
  // 2^32 - 1 is exact in a double, so the bound is sharp: 4294967294.9 is still cast and truncates
  // to 4294967294, while 5e9 and infinity stop here.
  if (value >= 4294967295.0) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

// `count` must not exceed the size, which `std::span::first` requires; the `view` functions check
// that before they call. The cut keeps a header reader from running on into the samples.
ConstBufferView firstBytes(ConstBufferView bytes, std::size_t count) {
  return bytes.first(count);
}

}  // namespace

// Raised for a major version other than 0, and in the demodulator path other than 0 and 1. Unlike
// the helpers around it, it is not local to this translation unit.
void throwExtraHeaderVersionNotSupported(const SemVer& version) {
  OXMIRA_THROW(
      VXVersionException(fmt::format("The extra header version sent by the device ({}.{}.{}) is not "
                                     "supported. Consider to upgrade the Kestro API.",
                                     version.major(), version.minor(), version.patch())));
}

namespace {

// Extra headers of major version 0 that are read whole from the front of the bytes.
template <typename Header>
Header readVersion0ExtraHeader(ConstBufferView bytes, const SemVer& version, const char* tooSmall) {
  // The version is tested before the length, so an unknown layout is reported as a version problem
  // and not as a short buffer.
  if (version.major() != 0) {
    throwExtraHeaderVersionNotSupported(version);
  }
  Header h;
  // `deserialize` advances the span it gets, but `bytes` is this function's own copy, so the
  // caller's view does not move.
  if (!SerdeTrait<Header>::deserialize(bytes, h)) {
    throwTooSmall(tooSmall);
  }
  return h;
}

// Extra headers of major version 0 whose minor version decides how much is read.
// An extra header shorter than that layout is not read; the header keeps its values.
template <typename Header>
void readMinorVersionedExtraHeader(ConstBufferView bytes, const SemVer& version, Header& header) {
  // No bytes means that no extra header was sent. This returns before the version test, so such
  // data is accepted whatever its version says.
  if (bytes.empty()) {
    return;
  }
  if (version.major() != 0) {
    throwExtraHeaderVersionNotSupported(version);
  }
  // Minor version 0 has a layout of zero bytes: the call succeeds and leaves `header` as it was.
  SerdeTrait<Header>(version).deserialize(bytes, header);
}

// A header read whole, or the default header when the bytes are too few.
template <typename Header>
Header deserializeOrDefault(const SerdeTrait<Header>& serde, ConstBufferView& in) {
  // On failure `in` is not advanced and a fresh default header is returned, so the result alone
  // does not tell a failed read from a header that holds default values.
  Header h;
  if (!serde.deserialize(in, h)) {
    return {};
  }
  return h;
}

}  // namespace

// Number of time base ticks between two samples at the highest demodulator rate, the factor that
// turns a rate divider into ticks. A result that a 64-bit count cannot hold gives 0, and the
// sample spacings computed from it then become 0 too.
std::uint64_t ticksPerMaxRateSample(PropertiesProvider& properties) {
  // A product of 0.125 gives 8 ticks; a product of 0.3 gives 3.33, which the cast cuts to 3. A
  // zero product gives infinity, which the range test below turns into 0.
  const double ticks = 1.0 / (properties.timeBase() * properties.maxDemodRate());
  // 2^64 is the first value that no longer fits.
  if (!std::isfinite(ticks) || ticks < 0.0 || ticks >= 18446744073709551616.0) {
    return 0;
  }
  return static_cast<std::uint64_t>(ticks);
}

// ---------------------------------------------------------------------------------------------
// Demodulator data

std::size_t KvtDemodData::layoutSize(const SemVer& version) noexcept {
  // Bytes needed to decode the header of `version`. An unsupported major version also gives 0, so
  // the size check in `view` lets it pass and `readExtraHeader` then raises the version error.
  if (version.major() == 0) {
    if (version.minor() == 0) {
      return 0;
    }
    // Minor versions above 2 are read with the layout of minor 2; bytes they may add are not
    // decoded.
    return version.minor() == 1 ? kLayoutSizeV0Minor1 : kLayoutSizeV0Minor2;
  }
  return version.major() == 1 ? kLayoutSizeV1 : 0;
}

KvtDemodData::View KvtDemodData::view(const VectorData& data, PropertiesProvider& properties) {
  // Tested first, so a vector of the wrong type is refused before its header is interpreted.
  if (data.elementType() != VX_VECTOR_ELEMENT_TYPE_UINT64) {
    OXMIRA_THROW(VXTypeMismatchException(
        "Cannot view vector as demodulator data. Vector element type must be uint64."));
  }
  return view(data.data(), getExtraHeaderVersion(data.header), getExtraHeaderByteSize(data.header),
              properties);
}

KvtDemodData::View KvtDemodData::view(ConstBufferView bytes, const SemVer& version,
                                      std::uint32_t extraHeaderBytes, PropertiesProvider& properties) {
  // Both bounds are needed: the declared length for the `subspan` below, the layout size for the
  // fixed offsets that the reader uses.
  if (bytes.size() < extraHeaderBytes || bytes.size() < layoutSize(version)) {
    throwTooSmall("Cannot deserialize demod data. Buffer is too small.");
  }
  // The raw header must be converted before `access`, which refuses the two device alternatives.
  const ExtraHeader ready = doConvertExtraHeader(readExtraHeader(bytes, version), properties);
  // The samples start after the declared length, not after the known layout, so extra bytes at the
  // end of a longer header are skipped and not taken for samples.
  return View(access(ready), bytes.subspan(extraHeaderBytes));
}

// Yields the header still in device units, as the variant alternative of its major version;
// `doConvertExtraHeader` brings both alternatives to the common `Header`.
KvtDemodData::ExtraHeader KvtDemodData::readExtraHeader(ConstBufferView bytes, const SemVer& version) {
  if (version.major() == 0) {
    return readExtraHeaderV0(version, bytes);
  }
  if (version.major() == 1) {
    return readExtraHeaderV1(bytes);
  }
  throwExtraHeaderVersionNotSupported(version);
}

KvtDemodData::DeviceExtraHeaderV0 KvtDemodData::readExtraHeaderV0(const SemVer& version,
                                                                  ConstBufferView bytes) {
  // Checked here as well as in `view`, so the reads below stay in bounds when the reader is called
  // with bytes that did not come through it.
  if (bytes.size() < layoutSize(version)) {
    throwTooSmall("Cannot deserialize demod data. Buffer is too small.");
  }
  DeviceExtraHeaderV0 h;
  const std::uint8_t* p = bytes.data();
  // Minor version 0 carries no fields, so the record is returned with its initial values.
  if (version.minor() >= 1) {
    h.timestamp = readLe<std::uint64_t>(p + 0);
    h.rateDivider = readLe<std::uint32_t>(p + 8);
    // Only the lowest bit of byte 12 is taken; the upper seven are ignored. Bytes 14, 15 and 28 to
    // 31 are not read.
    h.flag = p[12] & 1u;
    h.triggerSource = p[13];
    h.burstLength = readLe<std::uint32_t>(p + 16);
    h.burstOffset = readLe<std::uint32_t>(p + 20);
    h.triggerIndex = readLe<std::uint32_t>(p + 24);
    h.scaling = readLe<double>(p + 32);
    h.centerFreq = readLe<double>(p + 40);
  }
  // Minor 2 appends to the layout of minor 1, so both blocks run for it and the earlier offsets
  // stay the same.
  if (version.minor() >= 2) {
    h.oscillatorSource = readLe<std::uint16_t>(p + 48);
    h.signalSource = readLe<std::uint16_t>(p + 50);
  }
  return h;
}

KvtDemodData::DeviceExtraHeaderV1 KvtDemodData::readExtraHeaderV1(ConstBufferView bytes) {
  if (bytes.size() < kLayoutSizeV1) {
    throwTooSmall("Cannot deserialize demod data. Buffer is too small.");
  }
  const std::uint8_t* p = bytes.data();
  DeviceExtraHeaderV1 h;
  // These offsets differ from version 0 from byte 12 on: the burst length is there and not at 16,
  // and the scaling is a float at 48 and not a double at 32.
  h.timestamp = readLe<std::uint64_t>(p + 0);
  h.rateDivider = readLe<std::uint32_t>(p + 8);
  h.burstLength = readLe<std::uint32_t>(p + 12);
  h.burstOffset = readLe<std::uint32_t>(p + 16);
  h.triggerIndex = readLe<std::uint32_t>(p + 20);
  h.triggerTimestamp = readLe<std::uint64_t>(p + 24);
  // Signed, as the centre frequency may lie below zero. It counts steps, whose size `convertV1`
  // asks from the properties.
  h.centerFreqSteps = readLe<std::int16_t>(p + 32);
  h.rfPath = (p[34] & 1u) != 0;
  // Four fields share this word, from the lowest bit up: 3, 10, 6 and 6 bits; the top 7 bits are
  // ignored. For example 0x00082009 has bits 0, 3, 13 and 19 set and gives 1 for each of the four.
  const auto packed = readLe<std::uint32_t>(p + 36);
  h.oscillatorSource = static_cast<std::uint16_t>(bits(packed, 0, 3));
  h.harmonic = static_cast<std::uint16_t>(bits(packed, 3, 10));
  h.triggerSource = static_cast<std::uint8_t>(bits(packed, 13, 6));
  h.signalSource = static_cast<std::uint16_t>(bits(packed, 19, 6));
  h.oscillatorFreq = readLe<std::int64_t>(p + 40);
  h.scaling = readLe<float>(p + 48);
  return h;
}

namespace {

// Brings a version 0 header to the common form. Fields that version 0 does not carry, such as the
// trigger timestamp, the harmonic and the oscillator frequency, keep the defaults of `Header`;
// `flag` is not passed on.
KvtDemodData::Header convertV0(const KvtDemodData::DeviceExtraHeaderV0& d, PropertiesProvider& properties) {
  KvtDemodData::Header h;
  h.timestamp = d.timestamp;
  // The tick count is 64 bits wide, so the product is formed in 64 bits: a divider of 4 with 8
  // ticks per sample gives 32.
  h.dt = d.rateDivider * ticksPerMaxRateSample(properties);
  h.burstLength = d.burstLength;
  h.burstOffset = d.burstOffset;
  h.triggerIndex = d.triggerIndex;
  h.centerFreq = d.centerFreq;
  h.oscillatorSource = d.oscillatorSource;
  h.signalSource = d.signalSource;
  h.triggerSource = d.triggerSource;
  h.scaling = d.scaling;
  return h;
}

KvtDemodData::Header convertV1(const KvtDemodData::DeviceExtraHeaderV1& d, PropertiesProvider& properties) {
  KvtDemodData::Header h;
  h.timestamp = d.timestamp;
  h.dt = d.rateDivider * ticksPerMaxRateSample(properties);
  h.burstLength = d.burstLength;
  h.burstOffset = d.burstOffset;
  h.triggerIndex = d.triggerIndex;
  h.triggerTimestamp = d.triggerTimestamp;
  // With zero steps the provider is not asked for the step size and the result is exactly 0;
  // otherwise -3 steps of 100.0 give -300.0.
  h.centerFreq = d.centerFreqSteps == 0 ? 0.0 : d.centerFreqSteps * properties.centerFreqStep();
  h.rfPath = d.rfPath;
  h.oscillatorSource = d.oscillatorSource;
  h.harmonic = d.harmonic;
  h.triggerSource = d.triggerSource;
  h.signalSource = d.signalSource;
  // Converted to double before scaling, so a fractional factor is applied in full; integers beyond
  // 2^53 are rounded to the nearest double.
  h.oscillatorFreq = static_cast<double>(d.oscillatorFreq) * properties.deviceToUserFreqScaling();
  h.scaling = d.scaling;
  return h;
}

}  // namespace

KvtDemodData::ExtraHeader KvtDemodData::doConvertExtraHeader(const ExtraHeader& extraHeader,
                                                             PropertiesProvider& properties) {
  // Only the two device alternatives are converted. A default or ready header falls through to the
  // end and comes back unchanged, so a second conversion does not scale it again.
  if (const auto* v0 = std::get_if<DeviceExtraHeaderV0>(&extraHeader)) {
    return ReadyExtraHeader{convertV0(*v0, properties)};
  }
  if (const auto* v1 = std::get_if<DeviceExtraHeaderV1>(&extraHeader)) {
    return ReadyExtraHeader{convertV1(*v1, properties)};
  }
  return extraHeader;
}

// The reference points into `extraHeader`, so it is valid only while that variant lives and keeps
// its alternative.
const KvtDemodData::Header& KvtDemodData::access(const ExtraHeader& extraHeader) {
  if (const auto* defaults = std::get_if<DefaultExtraHeader>(&extraHeader)) {
    return defaults->header;
  }
  if (const auto* ready = std::get_if<ReadyExtraHeader>(&extraHeader)) {
    return ready->header;
  }
  OXMIRA_THROW(VXInternalException("Attempt at accessing an unconverted extra header."));
}

// ---------------------------------------------------------------------------------------------
// Boxcar data

std::size_t SerdeTrait<KvtBoxcarData::Header>::serialize(BufferView& out, const KvtBoxcarData::Header& h) {
  // `out` must hold at least `kHeaderSize` bytes. It is moved past the header at the end, so the
  // caller can write the payload right behind it.
  std::uint8_t* p = out.data();
  // The device field holds the exponent of a power of two: 8 is stored as 3, which `deserialize`
  // turns back into `1u << 3`. Zero has no exponent, and its trailing zero count of 32 would not
  // fit the five bits, so it is stored as 0.
  const std::uint32_t n =
      h.periodCount == 0 ? 0 : static_cast<std::uint32_t>(std::countr_zero(h.periodCount));
  // The 8-bit values are widened to unsigned 32 bits before the shift; as promoted signed
  // integers, a source of 128 or more shifted by 24 would reach the sign bit. Bits 14 and 23 stay
  // zero.
  const std::uint32_t packed = (n & 0x1Fu) | (h.blsEnable ? 1u << 5 : 0u) |
                               (std::uint32_t{h.refSelect} << 6) | (std::uint32_t{h.trigSrc} << 15) |
                               (std::uint32_t{h.sigSrc} << 24);
  writeLe<std::uint64_t>(p + 0, h.timestamp);
  // Bytes 8 to 11 and 60 to 63 are written as zero, so the output does not depend on what the
  // buffer held; `deserialize` skips them.
  writeLe<std::uint32_t>(p + 8, 0);
  writeLe<std::uint32_t>(p + 12, h.burstLength);
  writeLe<std::uint32_t>(p + 16, h.burstOffset);
  writeLe<std::uint32_t>(p + 20, h.triggerIndex);
  writeLe<std::uint64_t>(p + 24, h.triggerTimestamp);
  writeLe<float>(p + 32, static_cast<float>(h.scaling));
  // The window values must still be sample counts here. After `convertExtraHeader` they are
  // durations, and one of 2e-9 would be written as 0.
  writeLe<std::uint32_t>(p + 36, toUint32Field(h.windowDelay));
  writeLe<std::uint32_t>(p + 40, toUint32Field(h.blsWindowDelay));
  // The width occupies 24 bits; the mask keeps the top byte zero, and `deserialize` applies the
  // same mask.
  writeLe<std::uint32_t>(p + 44, toUint32Field(h.windowWidth) & 0x00FFFFFFu);
  writeLe<std::uint32_t>(p + 48, packed);
  writeLe<float>(p + 52, static_cast<float>(h.windowStart));
  writeLe<float>(p + 56, static_cast<float>(h.blsWindowStart));
  writeLe<std::uint32_t>(p + 60, 0);
  out = out.subspan(KvtBoxcarData::kHeaderSize);
  return KvtBoxcarData::kHeaderSize;
}

bool SerdeTrait<KvtBoxcarData::Header>::deserialize(ConstBufferView& in, KvtBoxcarData::Header& h) {
  // A short input leaves both `h` and `in` untouched, so the caller can still use its old values.
  if (in.size() < KvtBoxcarData::kHeaderSize) {
    return false;
  }
  const std::uint8_t* p = in.data();
  h.timestamp = readLe<std::uint64_t>(p + 0);
  h.burstLength = readLe<std::uint32_t>(p + 12);
  h.burstOffset = readLe<std::uint32_t>(p + 16);
  h.triggerIndex = readLe<std::uint32_t>(p + 20);
  h.triggerTimestamp = readLe<std::uint64_t>(p + 24);
  h.scaling = readLe<float>(p + 32);
  h.windowDelay = readLe<std::uint32_t>(p + 36);
  h.blsWindowDelay = readLe<std::uint32_t>(p + 40);
  h.windowWidth = readLe<std::uint32_t>(p + 44) & 0x00FFFFFFu;
  const auto packed = readLe<std::uint32_t>(p + 48);
  // Five bits give an exponent of at most 31, so the shift stays within the 32-bit word.
  h.periodCount = 1u << bits(packed, 0, 5);
  h.blsEnable = bits(packed, 5, 1) != 0;
  h.refSelect = static_cast<std::uint8_t>(bits(packed, 6, 8));
  h.trigSrc = static_cast<std::uint8_t>(bits(packed, 15, 8));
  h.sigSrc = static_cast<std::uint8_t>(bits(packed, 24, 8));
  h.windowStart = readLe<float>(p + 52);
  h.blsWindowStart = readLe<float>(p + 56);
  in = in.subspan(KvtBoxcarData::kHeaderSize);
  return true;
}

KvtBoxcarData::Header SerdeTrait<KvtBoxcarData::Header>::deserialize(ConstBufferView& in) {
  return deserializeOrDefault(SerdeTrait<KvtBoxcarData::Header>{}, in);
}

KvtBoxcarData::Header KvtBoxcarData::readExtraHeader(ConstBufferView bytes, const SemVer& version) {
  return readVersion0ExtraHeader<Header>(bytes, version,
                                         "Cannot deserialize boxcar header. Buffer is too small.");
}

// Turns the three window values from sample counts into time by multiplying in place: 100 samples
// of 0.5 become 50. A second call would scale them again. `windowStart` and `blsWindowStart` are
// left as read.
void KvtBoxcarData::convertExtraHeader(Header& header, PropertiesProvider& properties) {
  const double sampleDuration = properties.sampleDuration();
  header.windowDelay *= sampleDuration;
  header.blsWindowDelay *= sampleDuration;
  header.windowWidth *= sampleDuration;
}

KvtBoxcarData::View KvtBoxcarData::view(const VectorData& data, PropertiesProvider& properties) {
  const ConstBufferView bytes = data.data();
  const std::uint32_t extraHeaderBytes = getExtraHeaderByteSize(data.header);
  if (bytes.size() < extraHeaderBytes) {
    throwTooSmall("Cannot deserialize boxcar data. Buffer is too small.");
  }
  // The reader sees only the declared header bytes. A declared length below `kHeaderSize`
  // therefore raises the too-small error and no samples are decoded as header fields.
  Header h = readExtraHeader(firstBytes(bytes, extraHeaderBytes), getExtraHeaderVersion(data.header));
  convertExtraHeader(h, properties);
  return View(h, bytes.subspan(extraHeaderBytes));
}

KvtBoxcarData::View KvtBoxcarData::view(ConstBufferView bytes, const SemVer& version,
                                        PropertiesProvider& properties) {
  // No header length is passed to this overload, so the header is taken to be exactly
  // `kHeaderSize` bytes long and the samples to follow at once.
  if (bytes.size() < kHeaderSize) {
    throwTooSmall("Cannot deserialize boxcar data. Buffer is too small.");
  }
  Header h = readExtraHeader(firstBytes(bytes, kHeaderSize), version);
  convertExtraHeader(h, properties);
  return View(h, bytes.subspan(kHeaderSize));
}

// ---------------------------------------------------------------------------------------------
// PID data

std::size_t SerdeTrait<KvtPidData::Header>::serialize(BufferView& out, const KvtPidData::Header& h) {
  std::uint8_t* p = out.data();
  // Five fields are packed from the lowest bit up with 4, 6, 4, 6 and 6 bits. Each is masked, so
  // that an oversized value cannot spill into its neighbour. Input channel 2, input 3 and output
  // channel 1 with the rest zero give 2 + 48 + 1024 = 0x432.
  const std::uint32_t packed =
      (std::uint32_t{h.inputChannel} & 0xFu) | ((std::uint32_t{h.input} & 0x3Fu) << 4) |
      ((std::uint32_t{h.outputChannel} & 0xFu) << 10) | ((std::uint32_t{h.output} & 0x3Fu) << 14) |
      ((std::uint32_t{h.triggerSrc} & 0x3Fu) << 20);
  writeLe<std::uint64_t>(p + 0, h.timestamp);
  // Only the low 32 bits are stored. The field on the wire is the unscaled one, so the header must
  // not have gone through `convertExtraHeader` yet.
  writeLe<std::uint32_t>(p + 8, static_cast<std::uint32_t>(h.timestampDiff));
  writeLe<std::uint32_t>(p + 12, h.burstLength);
  writeLe<std::uint32_t>(p + 16, h.burstOffset);
  writeLe<std::uint32_t>(p + 20, h.triggerIndex);
  writeLe<std::uint64_t>(p + 24, h.triggerTimestamp);
  writeLe<std::int64_t>(p + 32, h.centerPoint);
  writeLe<std::uint32_t>(p + 40, packed);
  writeLe<float>(p + 44, static_cast<float>(h.valueScaling));
  writeLe<float>(p + 48, static_cast<float>(h.errorScaling));
  writeLe<float>(p + 52, static_cast<float>(h.setPoint));
  writeLe<std::uint64_t>(p + 56, 0);
  out = out.subspan(KvtPidData::kHeaderSize);
  return KvtPidData::kHeaderSize;
}

bool SerdeTrait<KvtPidData::Header>::deserialize(ConstBufferView& in, KvtPidData::Header& h) {
  // Checked before the first read; on failure neither `h` nor `in` changes, which
  // `deserializeOrDefault` relies on for an unmoved view.
  if (in.size() < KvtPidData::kHeaderSize) {
    return false;
  }
  const std::uint8_t* p = in.data();
  h.timestamp = readLe<std::uint64_t>(p + 0);
  // Still counted in samples of the highest demodulator rate; `convertExtraHeader` makes ticks of
  // it.
  h.timestampDiff = readLe<std::uint32_t>(p + 8);
  h.burstLength = readLe<std::uint32_t>(p + 12);
  h.burstOffset = readLe<std::uint32_t>(p + 16);
  h.triggerIndex = readLe<std::uint32_t>(p + 20);
  h.triggerTimestamp = readLe<std::uint64_t>(p + 24);
  h.centerPoint = readLe<std::int64_t>(p + 32);
  const auto packed = readLe<std::uint32_t>(p + 40);
  h.inputChannel = static_cast<std::uint8_t>(bits(packed, 0, 4));
  h.input = static_cast<std::uint8_t>(bits(packed, 4, 6));
  h.outputChannel = static_cast<std::uint8_t>(bits(packed, 10, 4));
  h.output = static_cast<std::uint8_t>(bits(packed, 14, 6));
  h.triggerSrc = static_cast<std::uint8_t>(bits(packed, 20, 6));
  h.valueScaling = readLe<float>(p + 44);
  h.errorScaling = readLe<float>(p + 48);
  h.setPoint = readLe<float>(p + 52);
  in = in.subspan(KvtPidData::kHeaderSize);
  return true;
}

KvtPidData::Header SerdeTrait<KvtPidData::Header>::deserialize(ConstBufferView& in) {
  return deserializeOrDefault(SerdeTrait<KvtPidData::Header>{}, in);
}

KvtPidData::Header KvtPidData::readExtraHeader(ConstBufferView bytes, const SemVer& version) {
  return readVersion0ExtraHeader<Header>(bytes, version,
                                         "Cannot deserialize PID header. Buffer is too small.");
}

void KvtPidData::convertExtraHeader(Header& header, PropertiesProvider& properties) {
  // Scales in place, so it must run once per header: 4 with 8 ticks per sample becomes 32, and a
  // second run would give 256. If the tick count cannot be computed, the factor is 0 and so is the
  // result.
  header.timestampDiff *= ticksPerMaxRateSample(properties);
}

KvtPidData::View KvtPidData::view(const VectorData& data, PropertiesProvider& properties) {
  const ConstBufferView bytes = data.data();
  const std::uint32_t extraHeaderBytes = getExtraHeaderByteSize(data.header);
  if (bytes.size() < extraHeaderBytes) {
    throwTooSmall("Cannot deserialize PID data. Buffer is too small.");
  }
  // As for boxcar data, the cut to the declared length makes a header that is too short fail and
  // not borrow bytes from the samples.
  Header h = readExtraHeader(firstBytes(bytes, extraHeaderBytes), getExtraHeaderVersion(data.header));
  convertExtraHeader(h, properties);
  return View(h, bytes.subspan(extraHeaderBytes));
}

KvtPidData::View KvtPidData::view(ConstBufferView bytes, const SemVer& version,
                                  PropertiesProvider& properties) {
  // Guards both the `firstBytes` and the `subspan` below, which need `kHeaderSize` bytes to be
  // there.
  if (bytes.size() < kHeaderSize) {
    throwTooSmall("Cannot deserialize PID data. Buffer is too small.");
  }
  Header h = readExtraHeader(firstBytes(bytes, kHeaderSize), version);
  convertExtraHeader(h, properties);
  return View(h, bytes.subspan(kHeaderSize));
}

// ---------------------------------------------------------------------------------------------
// Result-logger data

std::size_t SerdeTrait<KvtResultLoggerData::Header>::serializedSize() const noexcept {
  // Only the minor version counts here; `readMinorVersionedExtraHeader` has turned away other
  // major versions before it uses the trait. Minors from 2 on share the 80-byte layout.
  if (version.minor() == 0) {
    return 0;
  }
  return version.minor() == 1 ? 64 : 80;
}

std::size_t SerdeTrait<KvtResultLoggerData::Header>::serialize(BufferView& out,
                                                               const KvtResultLoggerData::Header& h) const {
  // `out` must hold at least this many bytes. For minor version 0 nothing is written, `out` stays
  // in place and 0 is returned.
  const std::size_t size = serializedSize();
  std::uint8_t* p = out.data();
  if (size >= 64) {
    writeLe<std::uint64_t>(p + 0, h.timestamp);
    writeLe<std::uint32_t>(p + 8, h.jobId);
    writeLe<std::uint32_t>(p + 12, h.repetitionId);
    writeLe<double>(p + 16, h.scaling);
    writeLe<double>(p + 24, h.centerFrequency);
    writeLe<std::uint32_t>(p + 32, h.dataSource);
    writeLe<std::uint32_t>(p + 36, h.numSamples);
    writeLe<std::uint32_t>(p + 40, h.numSpectrSamples);
    writeLe<std::uint32_t>(p + 44, h.numAverages);
    writeLe<std::uint32_t>(p + 48, h.numAcquired);
    writeLe<std::uint16_t>(p + 52, h.holdoffErrorsReslog);
    writeLe<std::uint16_t>(p + 54, h.holdoffErrorsReadout);
    writeLe<std::uint16_t>(p + 56, h.holdoffErrorsSpectr);
    // Fills bytes 58 to 63 with zero, which completes the 64-byte layout.
    writeLe<std::uint16_t>(p + 58, 0);
    writeLe<std::uint32_t>(p + 60, 0);
  }
  // The longer layout extends the shorter one, so both blocks run for it and the first 64 bytes
  // are the same.
  if (size >= 80) {
    writeLe<std::uint64_t>(p + 64, h.firstSampleTimestamp);
    writeLe<std::uint64_t>(p + 72, 0);
  }
  out = out.subspan(size);
  return size;
}

bool SerdeTrait<KvtResultLoggerData::Header>::deserialize(ConstBufferView& in,
                                                          KvtResultLoggerData::Header& h) const {
  const std::size_t size = serializedSize();
  // With minor version 0 the size is 0, so even an empty input passes and the call succeeds
  // without changing `h`.
  if (in.size() < size) {
    return false;
  }
  const std::uint8_t* p = in.data();
  if (size >= 64) {
    h.timestamp = readLe<std::uint64_t>(p + 0);
    h.jobId = readLe<std::uint32_t>(p + 8);
    h.repetitionId = readLe<std::uint32_t>(p + 12);
    h.scaling = readLe<double>(p + 16);
    h.centerFrequency = readLe<double>(p + 24);
    h.dataSource = readLe<std::uint32_t>(p + 32);
    h.numSamples = readLe<std::uint32_t>(p + 36);
    h.numSpectrSamples = readLe<std::uint32_t>(p + 40);
    h.numAverages = readLe<std::uint32_t>(p + 44);
    h.numAcquired = readLe<std::uint32_t>(p + 48);
    h.holdoffErrorsReslog = readLe<std::uint16_t>(p + 52);
    h.holdoffErrorsReadout = readLe<std::uint16_t>(p + 54);
    h.holdoffErrorsSpectr = readLe<std::uint16_t>(p + 56);
  }
  // For minor version 1 this field is not on the wire and keeps the value `h` came with.
  if (size >= 80) {
    h.firstSampleTimestamp = readLe<std::uint64_t>(p + 64);
  }
  in = in.subspan(size);
  return true;
}

KvtResultLoggerData::Header SerdeTrait<KvtResultLoggerData::Header>::deserialize(ConstBufferView& in) const {
  return deserializeOrDefault(*this, in);
}

void KvtResultLoggerData::readExtraHeader(ConstBufferView bytes, const SemVer& version, Header& header) {
  readMinorVersionedExtraHeader(bytes, version, header);
}

KvtResultLoggerData::Header KvtResultLoggerData::readExtraHeader(ConstBufferView bytes,
                                                                 const SemVer& version) {
  // Starts from the defaults, so an empty or too short header gives a default header without an
  // error, unlike the boxcar and PID readers, which throw.
  Header header;
  readExtraHeader(bytes, version, header);
  return header;
}

KvtResultLoggerData::View KvtResultLoggerData::view(const VectorData& data) {
  const ConstBufferView bytes = data.data();
  const std::uint32_t extraHeaderBytes = getExtraHeaderByteSize(data.header);
  if (bytes.size() < extraHeaderBytes) {
    throwTooSmall("Cannot deserialize ResultLogger data. Buffer is too small.");
  }
  Header header;
  // Without an extra header the version is not even looked up, and the view carries the default
  // header.
  if (extraHeaderBytes != 0) {
    readExtraHeader(firstBytes(bytes, extraHeaderBytes), getExtraHeaderVersion(data.header), header);
  }
  // This initial value never reaches the view by itself: the cases below either set the format or
  // throw.
  SampleFormat format = SampleFormat::realDouble;
  switch (data.elementType()) {
    case VX_VECTOR_ELEMENT_TYPE_DOUBLE:
      format = SampleFormat::realDouble;
      break;
    case VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
      format = SampleFormat::complexDouble;
      break;
    case VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      format = SampleFormat::complexFloat;
      break;
    // Known types that cannot be shown are listed one by one, so that they get a message of their
    // own and `default` is left for values outside the known set. A plain float is among them,
    // though complex float is accepted.
    case VX_VECTOR_ELEMENT_TYPE_UINT8:
    case VX_VECTOR_ELEMENT_TYPE_UINT16:
    case VX_VECTOR_ELEMENT_TYPE_UINT32:
    case VX_VECTOR_ELEMENT_TYPE_UINT64:
    case VX_VECTOR_ELEMENT_TYPE_FLOAT:
    case VX_VECTOR_ELEMENT_TYPE_ASCIIZ:
      OXMIRA_THROW(VXTypeMismatchException(
          "Result logger payload is in an unsupported format. Payload must be either double or complex"));
    default:
      OXMIRA_THROW(VXTypeMismatchException("Unknown vector element type " +
                                           std::to_string(static_cast<std::uint32_t>(data.elementType()))));
  }
  return View(header, bytes.subspan(extraHeaderBytes), format);
}

// ---------------------------------------------------------------------------------------------
// Scope data

std::size_t SerdeTrait<KvtScopeData::Header>::serializedSize() const noexcept {
  // Same scheme as the result logger with other sizes: 0 bytes for minor 0, 48 for minor 1 and 64
  // from minor 2 on. The block tests in `serialize` and `deserialize` must match these numbers.
  if (version.minor() == 0) {
    return 0;
  }
  return version.minor() == 1 ? 48 : 64;
}

std::size_t SerdeTrait<KvtScopeData::Header>::serialize(BufferView& out,
                                                        const KvtScopeData::Header& h) const {
  // `out` must have room for this size, which depends on the version held by the trait and not on
  // the contents of `h`.
  const std::size_t size = serializedSize();
  std::uint8_t* p = out.data();
  if (size >= 48) {
    writeLe<std::uint64_t>(p + 0, h.timestamp);
    writeLe<std::uint32_t>(p + 8, h.timestampDiff);
    writeLe<std::uint32_t>(p + 12, h.flags);
    writeLe<double>(p + 16, h.scaling);
    writeLe<double>(p + 24, h.centerFrequency);
    writeLe<std::uint64_t>(p + 32, h.triggerTimestamp);
    writeLe<std::uint32_t>(p + 40, h.inputSelect);
    writeLe<std::uint32_t>(p + 44, h.averageCount);
  }
  // The segment fields exist only in the 64-byte layout; with minor version 1 they are dropped
  // without notice.
  if (size >= 64) {
    writeLe<std::uint32_t>(p + 48, h.numSegments);
    writeLe<std::uint32_t>(p + 52, h.numTotalSegments);
    writeLe<std::uint32_t>(p + 56, h.firstSegmentIndex);
    writeLe<std::uint32_t>(p + 60, h.numMissedTriggers);
  }
  out = out.subspan(size);
  return size;
}

bool SerdeTrait<KvtScopeData::Header>::deserialize(ConstBufferView& in, KvtScopeData::Header& h) const {
  const std::size_t size = serializedSize();
  // Tested against the full layout of the version, so a header is read whole or not at all: 50
  // bytes are enough for minor 1 but fail for minor 2.
  if (in.size() < size) {
    return false;
  }
  const std::uint8_t* p = in.data();
  if (size >= 48) {
    h.timestamp = readLe<std::uint64_t>(p + 0);
    h.timestampDiff = readLe<std::uint32_t>(p + 8);
    h.flags = readLe<std::uint32_t>(p + 12);
    h.scaling = readLe<double>(p + 16);
    h.centerFrequency = readLe<double>(p + 24);
    h.triggerTimestamp = readLe<std::uint64_t>(p + 32);
    h.inputSelect = readLe<std::uint32_t>(p + 40);
    h.averageCount = readLe<std::uint32_t>(p + 44);
  }
  // When this block is skipped, the segment fields keep the values they had before the call.
  if (size >= 64) {
    h.numSegments = readLe<std::uint32_t>(p + 48);
    h.numTotalSegments = readLe<std::uint32_t>(p + 52);
    h.firstSegmentIndex = readLe<std::uint32_t>(p + 56);
    h.numMissedTriggers = readLe<std::uint32_t>(p + 60);
  }
  in = in.subspan(size);
  return true;
}

KvtScopeData::Header SerdeTrait<KvtScopeData::Header>::deserialize(ConstBufferView& in) const {
  return deserializeOrDefault(*this, in);
}

void KvtScopeData::readExtraHeader(ConstBufferView bytes, const SemVer& version, Header& header) {
  readMinorVersionedExtraHeader(bytes, version, header);
}

KvtScopeData::Header KvtScopeData::readExtraHeader(ConstBufferView bytes, const SemVer& version) {
  // Bytes too few for the layout are no error here; the defaults are returned.
  Header header;
  readExtraHeader(bytes, version, header);
  return header;
}

KvtScopeData::View KvtScopeData::view(const VectorData& data) {
  const ConstBufferView bytes = data.data();
  const std::uint32_t extraHeaderBytes = getExtraHeaderByteSize(data.header);
  if (bytes.size() < extraHeaderBytes) {
    throwTooSmall("Cannot deserialize scope data. Buffer is too small.");
  }
  Header header;
  // An absent extra header is valid: the samples then start at the first byte and the header keeps
  // its defaults.
  if (extraHeaderBytes != 0) {
    readExtraHeader(firstBytes(bytes, extraHeaderBytes), getExtraHeaderVersion(data.header), header);
  }
  return View(header, bytes.subspan(extraHeaderBytes));
}

// ---------------------------------------------------------------------------------------------
// Generator waveforms

KvtGeneratorWaveformData::View KvtGeneratorWaveformData::view(const VectorData& data) {
  // The extra header is skipped by its declared length and not decoded, so its version plays no
  // part.
  const ConstBufferView bytes = data.data();
  const std::uint32_t extraHeaderBytes = getExtraHeaderByteSize(data.header);
  if (bytes.size() < extraHeaderBytes) {
    throwTooSmall("Cannot deserialize waveform data. Buffer is too small.");
  }
  return View{bytes.subspan(extraHeaderBytes)};
}

std::int32_t toKvtWaveformFixedPoint(double sample) {
  // Full scale is 2^17 - 1, so 1.0 gives 131071 and -1.0 gives -131071. `std::round` takes halves
  // away from zero: 0.5 gives 65535.5 and so 65536.
  const double scaled = std::round(sample * 131071.0);
  // NaN must be caught before the cast, as it fails both range tests below and its conversion to
  // an integer is undefined.
  if (std::isnan(scaled)) {
    return 0;
  }
  // Samples beyond full scale are not cut to it; 2.0 gives 262142. Only values at or past the
  // 32-bit limits saturate, infinities included.
  if (scaled >= 2147483647.0) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (scaled <= -2147483648.0) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(scaled);
}

bool outsideUnitCircle(std::complex<double> sample) {
  // Tested apart from the norm: with one part infinite and the other NaN the sum of squares may be
  // NaN, and the comparison below would then report the sample as inside.
  if (std::isinf(sample.real()) || std::isinf(sample.imag())) {
    return true;
  }
  // `std::norm` is the squared magnitude, so the tolerance of 2^-17 (about 7.6e-6) allows a
  // magnitude about 3.8e-6 above 1: 1.000003 passes, 1.00001 is outside. A NaN without an infinite
  // part compares false and is not reported.
  return std::norm(sample) > 1.0 + std::ldexp(1.0, -17);
}

}  // namespace oxmira::vxcom
