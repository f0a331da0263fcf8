// A two-sided (complex) spectrum of the zoom FFT engine at 2^14 and 2^20 points against what a user
// would write in numpy for the same samples: window (precomputed, the kindest case for numpy), fft,
// fftshift, scaling and magnitude. The samples go to numpy through a temporary file; Debian's Python
// is started once per length, checks numpy's bins against ours (largest difference relative to the
// largest bin) and times numpy (best of five autoranged repeats); ours is the median call. Counters: ours_us,
// numpy_us, ratio (goal at most 1), max_rel_diff.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "modules/zoom-fft/binary_fft.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "support/bench_measures.h"

namespace oxmira {
namespace {

constexpr double kTimeBase = 1.0 / 60e6;
constexpr uint64_t kDelta = 1000;

std::vector<VXDemodSample> samples(uint64_t length) {
  std::vector<VXDemodSample> out(length);
  for (uint64_t l = 0; l < length; ++l) {
    const double t = static_cast<double>(l);
    out[l] = VXDemodSample{};
    out[l].timestamp = (l + 1) * kDelta;
    out[l].x = std::cos(0.013 * t) + 1e-3 * std::sin(1.7 * t);
    out[l].y = 0.5 * std::sin(0.0071 * t) + 1e-3 * std::cos(2.3 * t);
    out[l].frequency = 1e6;
  }
  return out;
}

// Feeds the samples in events of at most 16384 (the payload of one nominal event holds 65536).
void feed(detail::BinaryFFT& engine, const std::vector<VXDemodSample>& data) {
  const auto allocator = DynamicVxEventAllocator::create();
  for (size_t first = 0; first < data.size(); first += 16384) {
    const size_t count = std::min<size_t>(16384, data.size() - first);
    std::vector<uint8_t> bytes(count * sizeof(VXDemodSample));
    std::copy_n(reinterpret_cast<const uint8_t*>(data.data() + first), bytes.size(), bytes.data());
    const VxEventHolder event = allocateFromRawData(
        *allocator, "/dev1/demods/0/sample", VX_VALUE_TYPE_DEMOD_SAMPLE, static_cast<uint32_t>(count), bytes);
    engine.appendData(event.rawEvent());
  }
}

struct NumpyResult {
  double micros = 0;
  double maxRelDiff = std::numeric_limits<double>::quiet_NaN();
};

NumpyResult numpySpectrum(const std::vector<VXDemodSample>& data, const CoreSpectrumWave& ours) {
  char path[] = "/tmp/oxmira-zoomfft-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  {
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path, "wb"), std::fclose);
    std::vector<double> values;
    for (const VXDemodSample& s : data) values.insert(values.end(), {s.x, s.y});
    for (const char* name : {"x", "y"}) {
      const std::vector<double>& signal = ours.doubleSignal(name);
      values.insert(values.end(), signal.begin(), signal.end());
    }
    std::fwrite(values.data(), sizeof(double), values.size(), out.get());
  }
  const size_t n = data.size();
  const std::string script = fmt::format(
      "import timeit, numpy as np\n"
      "n = {}\n"
      "raw = np.fromfile(\"{}\", dtype=np.float64)\n"
      "s = raw[:2 * n].view(np.complex128)\n"
      "ours = raw[2 * n:3 * n - 1] + 1j * raw[3 * n - 1:]\n"
      "w = np.hanning(n)\n"
      "scale = 1.0 / (0.5 * n)  # the coherent gain of the Hann window, as a constant\n"
      "def spectrum():\n"
      "    z = np.fft.fftshift(np.fft.fft(s * w)) * scale\n"
      "    return z, np.abs(z)\n"
      "z, r = spectrum()\n"
      "diff = float(np.max(np.abs(z[1:] - ours)) / np.max(r))\n"
      "t = timeit.Timer(spectrum)\n"
      "number, _ = t.autorange()\n"
      "print(min(t.repeat(repeat=5, number=number)) / number * 1e6, diff)\n",
      n, path);
  NumpyResult result;
  std::istringstream(testing::pythonOutput(script)) >> result.micros >> result.maxRelDiff;
  std::remove(path);
  return result;
}

void BM_ZoomFftComplexSpectrum(benchmark::State& state) {
  const uint64_t bits = static_cast<uint64_t>(state.range(0));
  const uint64_t length = uint64_t{1} << bits;
  const std::vector<VXDemodSample> data = samples(length);
  detail::BinaryFFT engine(bits, 0, false, 0.0, 0, 1e-3, 4, kTimeBase, FftWindowType::Hann);
  feed(engine, data);
  engine.setFftLength(length);
  CoreSpectrumWave wave(CoreSpectrumWave::Demod, length);
  engine.doFFT();
  engine.assign(wave);
  const NumpyResult numpy = numpySpectrum(data, wave);

  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    engine.doFFT();
    engine.assign(wave);
    benchmark::DoNotOptimize(wave.doubleSignal("r").data());
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // The median call: never kinder to us than numpy's best of five.
  const double ours = testing::percentile50(micros);
  state.counters["ours_us"] = ours;
  if (numpy.micros > 0) {
    state.counters["numpy_us"] = numpy.micros;
    state.counters["ratio"] = ours / numpy.micros;
    state.counters["max_rel_diff"] = numpy.maxRelDiff;
  } else {
    state.SetLabel("numpy timing unavailable");
  }
}
BENCHMARK(BM_ZoomFftComplexSpectrum)->Arg(14)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace oxmira
