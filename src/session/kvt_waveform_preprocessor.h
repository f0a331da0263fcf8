#pragma once
// The value preprocessor of the waveform nodes of the KVT quantum-analyzer channels.
//
// The node-property rules name it, for the KVT family, on the generator waveform and spectroscopy envelope
// wave nodes; the session applies it to a vector set on them. It checks that the vector holds complex samples
// inside the unit circle (finite, squared magnitude at most 1 + 2^-17) and turns each sample into the two
// 32-bit fixed-point words the device takes, real part first. The whole vector is checked before anything is
// converted. One immutable instance per process, usable from any thread.

#include "nodes/common/value_preprocessor.h"

namespace oxmira {

class KvtWaveformPreprocessor final : public ValuePreprocessor {
 public:
  static const KvtWaveformPreprocessor& get();

 private:
  KvtWaveformPreprocessor() : ValuePreprocessor("KvtWaveformPreprocessor") {}
  // Element type 8 (complex double) only, else VXTypeMismatchException; a sample outside the unit circle or
  // with a part that is not finite throws VXOutOfRangeException. The result: element type 2, 2 x count words.
  VectorData doApply(const void* data, VXVectorElementType_enum elementType, size_t count) const override;
};

}  // namespace oxmira
