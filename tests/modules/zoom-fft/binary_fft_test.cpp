// The zoom FFT engine: learning the sample spacing and restarting on gaps, the sample ring, the
// spectra of every mode against a plain DFT of the same input, the frequency grid and header, and
// events that do not hold what they claim.

#include "modules/zoom-fft/binary_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "modules/common/demodulator_filter.h"
#include "nodes/common/instances/core_spectrum_wave.h"

namespace oxmira::detail {
namespace {

using Complex = std::complex<double>;
constexpr double kTimeBase = 1.0 / 60e6;

struct Sample {
  uint64_t timestamp;
  Complex z;
  double frequency = 1e6;
};

VxEventHolder demodEvent(const std::vector<Sample>& samples) {
  static const auto allocator = DynamicVxEventAllocator::create();
  std::vector<uint8_t> bytes(samples.size() * sizeof(VXDemodSample));
  for (size_t i = 0; i < samples.size(); ++i) {
    VXDemodSample record{};
    record.timestamp = samples[i].timestamp;
    record.x = samples[i].z.real();
    record.y = samples[i].z.imag();
    record.frequency = samples[i].frequency;
    std::memcpy(bytes.data() + i * sizeof record, &record, sizeof record);
  }
  return allocateFromRawData(*allocator, "/dev1/demods/0/sample", VX_VALUE_TYPE_DEMOD_SAMPLE,
                             static_cast<uint32_t>(samples.size()), bytes);
}

// `count` samples `delta` ticks apart from `first`, the value of sample i given by `value(i)`.
std::vector<Sample> run(
    uint64_t first, uint64_t delta, size_t count,
    const std::function<Complex(size_t)>& value = [](size_t i) { return Complex(i, 0); }) {
  std::vector<Sample> samples;
  for (size_t i = 0; i < count; ++i) samples.push_back({first + i * delta, value(i)});
  return samples;
}

void append(BinaryFFT& engine, const std::vector<Sample>& samples) {
  engine.appendData(demodEvent(samples).rawEvent());
}

BinaryFFT makeEngine(uint64_t bits, uint64_t mode, FftWindowType window = FftWindowType::Rectangular,
                     bool absolute = false) {
  return BinaryFFT(bits, mode, absolute, 0.25, 0, 1e-4, 3, kTimeBase, window);
}

CoreSpectrumWave spectrum(BinaryFFT& engine, uint64_t length) {
  engine.setFftLength(length);
  engine.doFFT();
  CoreSpectrumWave wave(CoreSpectrumWave::Demod, 1);
  engine.assign(wave);
  return wave;
}

// Forward DFT bin k of a sequence, straight from its definition.
Complex dft(const std::vector<double>& re, const std::vector<double>& im, size_t k) {
  const size_t n = re.size();
  Complex sum = 0;
  for (size_t l = 0; l < n; ++l) {
    sum += Complex(re[l], im[l]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k * l % n) / double(n));
  }
  return sum;
}

TEST(BinaryFftSpacing, IsLearntAcceptedAndRestartedOnGaps) {
  BinaryFFT engine = makeEngine(10, 0);
  append(engine, run(0, 10, 100));
  EXPECT_TRUE(engine.sampleDeltaKnown());
  EXPECT_EQ(engine.sampleDelta(), 10u);
  EXPECT_TRUE(engine.fresh());

  append(engine, run(1000, 10, 100));  // follows on the last sample at 990
  EXPECT_EQ(engine.heldSamples(), 200u);
  EXPECT_EQ(engine.newSamples(), 200u);
  engine.advanceLengthExponent();

  append(engine, run(2010, 10, 100));  // ends 10 ticks late: a gap
  EXPECT_EQ(engine.heldSamples(), 100u);
  EXPECT_FALSE(engine.sampleDeltaKnown());
  EXPECT_FALSE(engine.fresh());
  EXPECT_EQ(engine.lengthExponent(), BinaryFFT::kFirstLengthExponent);
  EXPECT_EQ(engine.newSamples(), 100u);
  EXPECT_EQ(engine.lastTimestamp(), 2010u + 10u * 99u);

  append(engine, run(3010, 20, 10));  // the spacing is measured again, from this event's first sample
  EXPECT_TRUE(engine.sampleDeltaKnown());
  EXPECT_EQ(engine.sampleDelta(), 10u);
  EXPECT_EQ(engine.heldSamples(), 110u);

  append(engine, run(3190, 10, 5));  // repeats the last timestamp: a gap as well
  EXPECT_EQ(engine.heldSamples(), 5u);
}

TEST(BinaryFftSpacing, UnknownSpacingNeverMakesTheSamplesFresh) {
  BinaryFFT engine = makeEngine(6, 0);
  append(engine, {{500, 1.0}});  // a single first sample tells nothing
  EXPECT_FALSE(engine.sampleDeltaKnown());
  append(engine, {{500, 1.0}, {500, 2.0}, {500, 3.0}});  // spacing 0
  EXPECT_FALSE(engine.sampleDeltaKnown());
  EXPECT_FALSE(engine.fresh());
  for (int i = 0; i < 4; ++i) append(engine, run(500, 0, 4));
  ASSERT_GE(engine.heldSamples(), 16u);
  const CoreSpectrumWave wave = spectrum(engine, 16);
  EXPECT_TRUE(std::isinf(wave.settings().resolution));
  EXPECT_EQ(wave.settings().rate, 0.0);
}

TEST(BinaryFftRing, KeepsTheNewestSamplesInTimeOrder) {
  BinaryFFT engine = makeEngine(4, 0);
  append(engine, run(100, 1, 20));
  EXPECT_EQ(engine.heldSamples(), 16u);
  EXPECT_EQ(engine.ringIndex(), 4u);

  const CoreSpectrumWave wave = spectrum(engine, 16);
  // The input is the samples 4 ... 19 (values 4 ... 19), oldest first.
  std::vector<double> re, im(16, 0.0);
  for (int i = 4; i < 20; ++i) re.push_back(i);
  const double scale = 1.0 / 16.0;
  for (size_t k = 0; k < 8; ++k) {
    const Complex expected = dft(re, im, k) * scale;
    EXPECT_NEAR(wave.doubleSignal("x")[7 + k], expected.real(), 1e-9) << k;
    EXPECT_NEAR(wave.doubleSignal("y")[7 + k], expected.imag(), 1e-9) << k;
  }
}

struct ModeCase {
  uint64_t mode;
  FftWindowType window;
  // The real transform's input before the window, from the sample.
  std::function<double(const Sample&)> input;
};

TEST(BinaryFftModes, SingleSidedSpectraMatchAPlainDft) {
  const std::vector<ModeCase> cases = {
      {1, FftWindowType::Hann, [](const Sample& s) { return std::abs(s.z); }},
      {1, FftWindowType::Rectangular, [](const Sample& s) { return std::abs(s.z); }},
      {3, FftWindowType::Rectangular, [](const Sample& s) { return s.frequency; }},
      {3, FftWindowType::FlatTop, [](const Sample& s) { return s.frequency; }},
  };
  constexpr size_t kLength = 64;
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode);
    BinaryFFT engine = makeEngine(6, c.mode, c.window);
    std::vector<Sample> samples = run(0, 7, kLength, [](size_t i) {
      return std::polar(1.0 + 0.3 * std::sin(0.4 * double(i)), 0.1 * double(i));
    });
    for (size_t i = 0; i < kLength; ++i) samples[i].frequency = 1e5 + 50.0 * std::cos(0.9 * double(i));
    append(engine, samples);
    const CoreSpectrumWave wave = spectrum(engine, kLength);
    ASSERT_EQ(wave.size(), kLength / 2 + 1);

    const auto window = makeFftWindow(c.window, kLength);
    std::vector<double> re, im(kLength, 0.0);
    for (size_t i = 0; i < kLength; ++i) {
      re.push_back(window->w(i) * c.input(samples[i]));
    }
    const double scale = 1.0 / (window->gain(false) * kLength);
    const double resolution = 1.0 / (7.0 * kLength * kTimeBase);
    for (size_t k = 0; k < wave.size(); ++k) {
      const Complex expected = dft(re, im, k) * scale * (k == 0 ? 1.0 : 2.0);
      const double tolerance = 1e-9 * std::max(1.0, std::abs(expected));
      EXPECT_NEAR(wave.doubleSignal("x")[k], expected.real(), tolerance) << k;
      EXPECT_NEAR(wave.doubleSignal("y")[k], expected.imag(), tolerance) << k;
      EXPECT_NEAR(wave.doubleSignal("r")[k], std::abs(expected), tolerance) << k;
      EXPECT_DOUBLE_EQ(wave.doubleSignal("grid")[k], double(k) * resolution) << k;
    }
  }
}

TEST(BinaryFftModes, ThePhaseIsUnwrappedAndItsLineRemoved) {
  // The phase grows by 0.2 per sample and wraps from pi - 0.1 to -pi + 0.1: unwrapped it is a
  // straight line, and nothing is left once the line is removed.
  BinaryFFT engine = makeEngine(5, 2);
  const double start = std::numbers::pi - 0.1 - 10 * 0.2;
  append(engine, run(0, 1, 32, [&](size_t i) { return std::polar(2.0, start + 0.2 * double(i)); }));
  const CoreSpectrumWave wave = spectrum(engine, 32);
  for (size_t k = 0; k < wave.size(); ++k) EXPECT_NEAR(wave.doubleSignal("r")[k], 0.0, 1e-9) << k;
}

TEST(BinaryFftModes, ThePhaseDerivativeWeighsThePhaseSpectrumByFrequency) {
  const auto phase = [](size_t i) {
    return std::polar(1.0, 2.5 * std::sin(0.7 * double(i)) + 0.05 * double(i));
  };
  BinaryFFT phaseEngine = makeEngine(6, 2, FftWindowType::Hann);
  BinaryFFT derivativeEngine = makeEngine(6, 4, FftWindowType::Hann);
  append(phaseEngine, run(0, 3, 64, phase));
  append(derivativeEngine, run(0, 3, 64, phase));
  const CoreSpectrumWave phases = spectrum(phaseEngine, 64);
  const CoreSpectrumWave derivative = spectrum(derivativeEngine, 64);
  ASSERT_EQ(derivative.size(), 33u);
  EXPECT_EQ(derivative.doubleSignal("x")[0], 0.0);
  EXPECT_EQ(derivative.doubleSignal("y")[0], 0.0);
  EXPECT_EQ(derivative.doubleSignal("r")[0], 0.0);
  EXPECT_GT(phases.doubleSignal("r")[10], 1e-3);
  const double resolution = derivative.settings().resolution;
  for (size_t k = 1; k < derivative.size(); ++k) {
    // Phase bins carry the factor 2, derivative bins 2 k resolution.
    const double factor = double(k) * resolution;
    EXPECT_NEAR(derivative.doubleSignal("x")[k], phases.doubleSignal("x")[k] * factor, 1e-9 * factor) << k;
    EXPECT_NEAR(derivative.doubleSignal("y")[k], phases.doubleSignal("y")[k] * factor, 1e-9 * factor) << k;
  }
}

TEST(BinaryFftModes, AModeAboveFourIsRefused) {
  BinaryFFT engine = makeEngine(4, 5);
  append(engine, run(0, 1, 16));
  engine.setFftLength(16);
  try {
    engine.doFFT();
    FAIL() << "no exception";
  } catch (const VXAPIException& e) {
    EXPECT_STREQ(e.what(), "Illegal mode setting for zoom FFT.");
  }
}

TEST(BinaryFftWave, TheTwoSidedGridAndTheHeader) {
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute);
    BinaryFFT engine = makeEngine(4, 0, FftWindowType::Hann, absolute);
    append(engine, run(0, 30, 16));
    engine.setComplete(true);
    const CoreSpectrumWave wave = spectrum(engine, 16);
    const CoreSpectrumWave::Settings& s = wave.settings();
    const double resolution = 1.0 / (30.0 * 16.0 * kTimeBase);
    const double center = absolute ? 1e6 : 0.0;
    ASSERT_EQ(wave.size(), 15u);
    for (size_t i = 0; i < 15; ++i) {
      EXPECT_NEAR(wave.doubleSignal("grid")[i], (double(i) - 7.0) * resolution + center, 1e-6) << i;
    }
    // The filter response is symmetric around 0 Hz.
    const auto& filter = wave.doubleSignal("filter");
    EXPECT_DOUBLE_EQ(filter[7], 1.0);
    EXPECT_DOUBLE_EQ(filter[0], filter[14]);
    EXPECT_LT(filter[14], filter[8]);

    EXPECT_EQ(s.timestamp, 450u);
    EXPECT_EQ(s.samplecount, 15u);
    EXPECT_EQ(s.flags, absolute ? 12 : 8);
    EXPECT_EQ(s.sampleformat, 1);
    EXPECT_EQ(s.spectrummode, 0);
    EXPECT_EQ(s.window, 1);
    EXPECT_DOUBLE_EQ(s.bandwidth, DemodulatorFilter(3).tc2nebw(1e-4));
    EXPECT_DOUBLE_EQ(s.rate, 1.0 / (30.0 * kTimeBase));
    EXPECT_EQ(s.center, 1e6);
    EXPECT_DOUBLE_EQ(s.resolution, resolution);
    EXPECT_DOUBLE_EQ(s.aliasingreject, -20.0 * std::log10(filter[14]));
    EXPECT_DOUBLE_EQ(s.nenbw, makeFftWindow(FftWindowType::Hann, 16)->nenbw());
    EXPECT_EQ(s.overlap, 0.25);
  }
}

TEST(BinaryFftHostileEvents, AreBoundedOrRefused) {
  BinaryFFT engine = makeEngine(8, 0);
  // A count far beyond the payload reads only the samples the payload holds.
  VxEventHolder lying = demodEvent(run(0, 1, 3));
  lying.mutableRawEvent().count = 1u << 30;
  engine.appendData(lying.rawEvent());
  EXPECT_LE(engine.heldSamples(), lying.payloadSize() / sizeof(VXDemodSample));

  BinaryFFT empty = makeEngine(8, 0);
  VxEventHolder none = demodEvent(run(0, 1, 2));
  none.mutableRawEvent().count = 0;
  empty.appendData(none.rawEvent());
  EXPECT_EQ(empty.heldSamples(), 0u);
  EXPECT_EQ(empty.lastTimestamp(), 0u);

  VxEventHolder wrongType = demodEvent(run(0, 1, 2));
  wrongType.mutableRawEvent().valueType = VX_VALUE_TYPE_DOUBLE_DATA_TS;
  EXPECT_THROW(empty.appendData(wrongType.rawEvent()), Exception);

  // A length beyond the samples held is refused before anything is read.
  append(empty, run(0, 1, 8));
  empty.setFftLength(16);
  EXPECT_THROW(empty.doFFT(), VXOutOfRangeException);
  empty.setFftLength(0);
  EXPECT_THROW(empty.doFFT(), VXOutOfRangeException);
}

}  // namespace
}  // namespace oxmira::detail
