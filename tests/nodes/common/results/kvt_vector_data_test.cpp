// Result vectors of the KVT family: conversions of raw samples, decoded headers and what copies share.

#include <gtest/gtest.h>

#include <complex>
#include <cstring>

#include "errors/exception.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira {
namespace {

template <typename E>
std::vector<E> elementsOf(const CoreVectorData& value) {
  // The division drops an incomplete last element, so a wrong byte count can show up as a missing
  // element.
  std::vector<E> elements(value.vectorData().size() / sizeof(E));
  // memcpy reads the bytes without assumptions about their alignment or type. The guard is needed
  // because data() of an empty container may be null, which memcpy does not allow even for size 0.
  if (!elements.empty()) std::memcpy(elements.data(), value.vectorData().data(), elements.size() * sizeof(E));
  return elements;
}

template <typename T>
T valueOfWords(const std::vector<int32_t>& words) {
  // The words are signed for readable cases and wrap into unsigned ones, so -4 is stored as
  // 0xFFFFFFFC and keeps its bits.
  T value(std::vector<uint32_t>(words.begin(), words.end()));
  value.timestamp = 1;
  return value;
}

TEST(KvtWaveform, FixedPointPairsBecomeComplexDoubles) {
  struct Case {
    std::vector<int32_t> words;
    std::vector<std::complex<double>> expected;
  };
  // 131071 is 2^17 - 1 and maps to 1.0, so the pair (131071, -131071) becomes 1.0 - 1.0i. Empty
  // input still changes the element type.
  const Case cases[] = {
      {{131071, -131071}, {{1.0, -1.0}}},
      {{131071, 0, 7}, {{1.0, 0.0}}},  // a trailing single word is not a sample
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto waveform = valueOfWords<KvtWaveformVectorData>(c.words);
    waveform.convertForApi();
    EXPECT_EQ(waveform.elementType, VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
    EXPECT_EQ(elementsOf<std::complex<double>>(waveform), c.expected);
  }
}

TEST(KvtWaveform, AFailedTransferKeepsItsRawBytes) {
  auto waveform = valueOfWords<KvtWaveformVectorData>({131071, 1});
  waveform.flags = CoreVectorData::kTransferErrorFlag;
  const auto bytes = waveform.vectorDataPtr();
  waveform.convertForApi();
  // Comparing the pointers shows that the buffer itself was kept, which is stricter than finding
  // equal bytes in a new one.
  EXPECT_EQ(waveform.vectorDataPtr(), bytes);
  EXPECT_EQ(waveform.elementType, VX_VECTOR_ELEMENT_TYPE_UINT32);
}

TEST(KvtWaveform, ConversionLeavesCopiesWithTheRawBytes) {
  auto waveform = valueOfWords<KvtWaveformVectorData>({131071, 1});
  // Copied before the conversion, while both share one buffer. The conversion must therefore put
  // its result in a new buffer; writing in place would change the copy too.
  const KvtWaveformVectorData copy = waveform;
  waveform.convertForApi();
  EXPECT_EQ(elementsOf<int32_t>(copy), (std::vector<int32_t>{131071, 1}));
}

TEST(KvtScope, RawWordsBecomeScaledSamples) {
  struct Case {
    const char* name;
    bool complex;
    double centerFrequency;
    bool realOnlyAtZeroCenter;
    std::vector<int32_t> words;
    std::vector<double> real;                 // expected when the result is real
    std::vector<std::complex<double>> pairs;  // expected when the result is complex
  };
  // With scaling 0.5 the words {2, -4, 6, 8} are the pairs (1, -2) and (3, 4); real only keeps 1
  // and 3. Off center the imaginary part is kept even though the real-only option is set.
  const Case cases[] = {
      {"real", false, 0, true, {2, -4}, {1, -2}, {}},
      {"complex at zero center, real only", true, 0, true, {2, -4, 6, 8}, {1, 3}, {}},
      {"complex at zero center", true, 0, false, {2, -4}, {}, {{1, -2}}},
      {"complex off center", true, 1e9, true, {2, -4}, {}, {{1, -2}}},
  };
  for (const Case& c : cases) {
    auto scope = valueOfWords<KvtScopeVectorData>(c.words);
    scope.header.scaling = 0.5;
    scope.header.centerFrequency = c.centerFrequency;
    scope.header.flags = c.complex ? KvtScopeVectorData::kComplexSamplesFlag : 0;
    scope.convertForApi(c.realOnlyAtZeroCenter);
    // Which list is filled decides the expected element type, so a case must fill only one of
    // them.
    if (c.pairs.empty()) {
      EXPECT_EQ(scope.elementType, VX_VECTOR_ELEMENT_TYPE_DOUBLE) << c.name;
      EXPECT_EQ(elementsOf<double>(scope), c.real) << c.name;
    } else {
      EXPECT_EQ(scope.elementType, VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) << c.name;
      EXPECT_EQ(elementsOf<std::complex<double>>(scope), c.pairs) << c.name;
    }
  }
}

TEST(KvtScope, DefaultHeaderAndCopiesCarryTheDecodedHeader) {
  KvtScopeVectorData scope;
  EXPECT_EQ(scope.header.scaling, 1.0);
  EXPECT_EQ(scope.header.numSegments, 1u);
  EXPECT_EQ(scope.header.numTotalSegments, 1u);
  EXPECT_FALSE(scope.headerDecoded);

  scope.header.averageCount = 9;
  scope.headerDecoded = true;
  const KvtScopeVectorData copy = scope;
  EXPECT_EQ(copy.header.averageCount, 9u);
  EXPECT_TRUE(copy.headerDecoded);
  // The header fields are copied by value, while the element bytes and the raw extra header are
  // shared: equal pointers, not just equal contents.
  EXPECT_EQ(copy.vectorDataPtr(), scope.vectorDataPtr());
  EXPECT_EQ(copy.rawExtraHeaderPtr(), scope.rawExtraHeaderPtr());
}

TEST(KvtDemodulator, HeaderAccessAndSampleViews) {
  vxcom::KvtDemodData::Header header;
  header.harmonic = 2;
  header.oscillatorFreq = 1e6;
  header.centerFreq = 5e9;
  // The oscillator part is multiplied by the harmonic and added to the center: 5e9 + 2 * 1e6 =
  // 5.002e9.
  EXPECT_DOUBLE_EQ(getDemodFrequency(header), 5.002e9);

  KvtDemodulatorVectorData demod(std::vector<double>{1, 2, 3, 4, 5});
  EXPECT_EQ(demod.getXyView().size(), 2u);  // 40 bytes: two whole pairs
  EXPECT_EQ(demod.getXyView()[1].y, 4);
  // The default header is all zero and readable without conversion.
  EXPECT_EQ(demod.extraHeader().scaling, 0.0);
  EXPECT_EQ(demod.dataView().payload.size(), 40u);
}

TEST(KvtPidAndBoxcar, DataViewsCoverTheElementBytes) {
  KvtPidVectorData pid(std::vector<uint64_t>{1, 2});
  pid.header.valueScaling = 0.5;
  // The payload is measured in bytes, not elements: 2 words of 8 bytes are 16. The view also shows
  // the header value set just before.
  EXPECT_EQ(pid.dataView().payload.size(), 16u);
  EXPECT_EQ(pid.dataView().header.valueScaling, 0.5);
  KvtBoxcarVectorData boxcar(std::vector<uint64_t>{1, 2, 3, 4});
  EXPECT_EQ(boxcar.dataView().payload.size(), 32u);
  // The defaults differ by kind: PID scaling starts at 0, so values scaled before a header is set
  // become zero, while the result logger starts at 1 and leaves them unchanged.
  EXPECT_EQ(KvtPidVectorData{}.header.valueScaling, 0.0);
  EXPECT_EQ(KvtResultLoggerVectorData{}.header.scaling, 1.0);
}

}  // namespace
}  // namespace oxmira
