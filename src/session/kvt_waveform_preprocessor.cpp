/*
 * Checks a whole complex vector, then writes it as pairs of 32-bit words into a byte buffer. The
 * type check comes first because the cast of the raw pointer relies on it. The range loop ends
 * before the result is created, so a bad sample at any index gives an exception and no partial
 * output.
 */
#include "session/kvt_waveform_preprocessor.h"

#include <cmath>
#include <complex>
#include <cstring>

#include "errors/exception.h"
#include "io/protocol/device/vxcom/kvt_data.h"

namespace oxmira {

const KvtWaveformPreprocessor& KvtWaveformPreprocessor::get() {
  static const KvtWaveformPreprocessor instance;
  return instance;
}

ValuePreprocessor::VectorData KvtWaveformPreprocessor::doApply(const void* data,
                                                                VXVectorElementType_enum elementType,
                                                                size_t count) const {
  if (elementType != VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    throwWithLocation(VXTypeMismatchException("The vector elements for KVT waveforms must be of type complex."));
  }
  const auto* samples = static_cast<const std::complex<double>*>(data);
  for (size_t i = 0; i < count; ++i) {
    // A NaN part would slip past the circle test and reach an integer conversion: refuse it here as well.
    const bool finite = std::isfinite(samples[i].real()) && std::isfinite(samples[i].imag());
    if (!finite || vxcom::outsideUnitCircle(samples[i])) {
      throwWithLocation(
          VXOutOfRangeException("The vector elements for KVT waveforms must be within the unit circle."));
    }
  }
  // The words are signed but the element type is unsigned; memcpy below carries the bit patterns
  // over unchanged.
  VectorData result(VX_VECTOR_ELEMENT_TYPE_UINT32);
  auto& bytes = result.bytes();
  // Two words of 4 bytes per sample: 3 samples take 24 bytes, and sample 2 starts at byte 16.
  bytes.resize(2 * count * sizeof(int32_t));
  for (size_t i = 0; i < count; ++i) {
    const int32_t words[2] = {vxcom::toKvtWaveformFixedPoint(samples[i].real()),
                              vxcom::toKvtWaveformFixedPoint(samples[i].imag())};
    std::memcpy(bytes.data() + i * sizeof(words), words, sizeof(words));
  }
  // Counted in words, not samples.
  result.setElementCount(2 * count);
  return result;
}

}  // namespace oxmira
