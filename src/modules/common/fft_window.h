#pragma once
// What the spectrum-computing modules (data acquisition, zoom FFT, scope) need around an FFT:
//
// - Window functions. Samples are multiplied by a window before the transform and the spectrum is
//   corrected by the window's gain and noise-equivalent bandwidth. `makeFftWindow` builds one;
//   `FftWindowCache` keeps the ten most recently built, so that a module that keeps its FFT length
//   computes the values once.
// - `TransferFunctionCached`: the magnitude response of the demodulator filter over the FFT bins,
//   with which spectra of demodulator data are compensated; recomputed only when its parameters
//   change.
// - FFT sizes and bin scaling.
// - FFT plans. Each transform class owns its input and output arrays and one FFTW plan for the
//   current length; the owner fills the input, calls `perform` and reads the output:
//
//     RealToComplexDoubleFft fft;
//     fft.resize(n);                        // plans only when n changes
//     for (size_t i = 0; i < n; ++i) fft.setInput(i, x[i] * window->w(i));
//     fft.perform();
//     auto bin = fft.output()[k];
//
//   The arrays are seen through spans: only `resize` may change their size, since the plan is
//   bound to them.
//
//   FFTW's planner is not thread-safe, so every plan creation and destruction of one precision in
//   the process is serialised by that precision's mutex; executing a plan takes no lock. Each
//   transform object belongs to one thread.
//
// FFTW itself stays in the implementation file: the plan handles are forward-declared here.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

struct fftw_plan_s;
struct fftwf_plan_s;

namespace oxmira {

// ---------------------------------------------------------------------------------------------
// Windows

// The value is the window's number in the modules' "window" parameters.
enum class FftWindowType : int32_t {
  // "rectangular"
  Rectangular = 0,
  // "hann"
  Hann = 1,
  // "hamming"
  Hamming = 2,
  // "blackman_harris"
  BlackmanHarris = 3,
  // "flat_top"
  FlatTop = 4,
  // "exponential": rises from 1 to e over the length (ring-down measurements)
  Exponential = 16,
  // "cos": falls from 1 to 0 over the length
  Cosine = 17,
  // "cos_squared"
  CosineSquared = 18,
};

// A window of fixed type and length; immutable, so it may be read from any thread.
class FftWindow {
 public:
  virtual ~FftWindow();

  // Value i, for i < length(); not checked.
  double w(uint64_t i) const { return doW(i); }
  // The mean of the window (coherent gain), or its root mean square with `rms`. Constants of the
  // window type, not recomputed from the values.
  double gain(bool rms) const { return doGain(rms); }
  // Noise-equivalent bandwidth in FFT bins.
  double nenbw() const { return doNenbw(); }
  uint64_t length() const { return doLength(); }
  FftWindowType type() const { return doType(); }

 private:
  virtual double doW(uint64_t i) const = 0;
  virtual double doGain(bool rms) const = 0;
  virtual double doNenbw() const = 0;
  virtual uint64_t doLength() const = 0;
  virtual FftWindowType doType() const = 0;
};

// All ones; stores no values.
class RectangularWindow final : public FftWindow {
 public:
  explicit RectangularWindow(uint64_t length) noexcept : length_(length) {}

 private:
  double doW(uint64_t) const override { return 1.0; }
  double doGain(bool rms) const override;
  double doNenbw() const override;
  uint64_t doLength() const override { return length_; }
  FftWindowType doType() const override { return FftWindowType::Rectangular; }

  uint64_t length_;
};

// A window whose values are computed once at construction from the step s = 1 / (N - 1)
// (1 for N below 2). Lengths of 2^32 and more are refused with VXOutOfRangeException.
class BasicFftWindow : public FftWindow {
 protected:
  BasicFftWindow(FftWindowType type, uint64_t length);

  double step() const noexcept { return step_; }
  double& value(size_t i) noexcept { return values_[i]; }
  const double& value(size_t i) const noexcept { return values_[i]; }
  // Fills value i = f(i as a double) for every i.
  template <class F>
  void fill(F&& f) {
    for (uint32_t i = 0; i < values_.size(); ++i) {
      values_[i] = f(static_cast<double>(i));
    }
  }

 private:
  double doW(uint64_t i) const override { return values_[i]; }
  double doGain(bool rms) const override;
  double doNenbw() const override;
  uint64_t doLength() const override { return values_.size(); }
  FftWindowType doType() const override { return type_; }

  FftWindowType type_;
  double step_;
  std::vector<double> values_;
};

class HannWindow final : public BasicFftWindow {
 public:
  explicit HannWindow(uint64_t length);
};

class HammingWindow final : public BasicFftWindow {
 public:
  explicit HammingWindow(uint64_t length);
};

class BlackmanHarrisWindow final : public BasicFftWindow {
 public:
  explicit BlackmanHarrisWindow(uint64_t length);
};

class FlatTopWindow final : public BasicFftWindow {
 public:
  explicit FlatTopWindow(uint64_t length);
};

class ExponentialWindow final : public BasicFftWindow {
 public:
  explicit ExponentialWindow(uint64_t length);
};

class CosineWindow final : public BasicFftWindow {
 public:
  explicit CosineWindow(uint64_t length);
};

class CosineSquareWindow final : public BasicFftWindow {
 public:
  explicit CosineSquareWindow(uint64_t length);
};

// A new window; VXAPIException "Unknown FFT window function." for a type that is not one of the
// enumerators.
std::unique_ptr<FftWindow> makeFftWindow(FftWindowType type, uint64_t length);

// The ten most recently built windows, evicted first in, first out (a hit does not refresh an
// entry). A window handed out stays valid for its holder after eviction. One owner, one thread.
class FftWindowCache {
 public:
  static constexpr size_t kCapacity = 10;

  std::shared_ptr<const FftWindow> getFftWindow(FftWindowType type, uint64_t length);

 private:
  using Key = std::pair<FftWindowType, uint64_t>;
  std::map<Key, std::shared_ptr<const FftWindow>> windows_;
  std::deque<Key> insertionOrder_;
};

// The magnitude response of `order` cascaded first-order low-pass sections of time constant `tc`
// at the frequencies i * frequencyStep, i = 0 ... highestBin: (1 + (2 pi f tc)^2)^(-order/2).
// One owner, one thread.
class TransferFunctionCached {
 public:
  // Makes the table hold the response for these parameters; nothing is computed when they equal
  // those of the last computation. The first call always computes. A highest bin of 2^64 - 1 is
  // refused with VXOutOfRangeException.
  void calculate(double tc, uint64_t order, double frequencyStep, uint64_t highestBin);
  // Entry i, for i <= highestBin of the last computation; not checked.
  double r(size_t i) const noexcept { return table_[i]; }

 private:
  double tc_ = 0.0;
  uint64_t order_ = 1;
  double frequencyStep_ = 1.0;
  uint64_t highestBin_ = 1;
  bool computed_ = false;
  std::vector<double> table_;
};

// The largest power of two that is at most n and at most 2^24; 0 for n = 0.
uint64_t calcFftSize(uint64_t n) noexcept;
// Bins of a single-sided spectrum of calcFftSize(n) points: p / 2 + 1 for an even p (1 for
// n = 0), 0 for p = 1.
uint64_t calcSingleSidedFftSize(uint64_t n) noexcept;
// Bin spacing 0.5 / (n dt) of a single-sided spectrum.
double calcSingleSidedFftResolution(uint64_t n, double dt) noexcept;
// 0.5 / (m dt), m being n rounded down to an even number.
double calcSingleSidedFftScaling(uint64_t n, double dt) noexcept;

// ---------------------------------------------------------------------------------------------
// FFT plans

using FftwDoublePlan = fftw_plan_s*;
using FftwFloatPlan = fftwf_plan_s*;

// FFTW's aligned allocation (fftw_alloc_real / fftw_alloc_complex, fftw_free) for the
// double-precision arrays, so that FFTW can use its vector instructions. Defined for double and
// std::complex<double>.
template <class T>
class FftwAllocator {
 public:
  using value_type = T;

  FftwAllocator() noexcept = default;
  template <class U>
  FftwAllocator(const FftwAllocator<U>&) noexcept {}

  T* allocate(size_t n);
  void deallocate(T* p, size_t n) noexcept;

  template <class U>
  bool operator==(const FftwAllocator<U>&) const noexcept {
    return true;
  }
};

// One FFTW plan of precision P (FftwDoublePlan or FftwFloatPlan) for the current length. The
// concrete transform classes below add the arrays; owners hold those, never a plain FftwPlan.
template <class P>
class FftwPlan {
 public:
  FftwPlan() noexcept = default;
  FftwPlan(const FftwPlan&) = delete;
  FftwPlan& operator=(const FftwPlan&) = delete;

  // Holds a plan for length n afterwards: nothing happens when n is the current length; otherwise
  // the old plan is destroyed, the arrays are resized (existing values kept, new ones zero) and a
  // new plan is made, all under the precision's mutex. A length of 0 only destroys the plan. A
  // length above FFTW's int range is refused with VXOutOfRangeException before anything changes.
  // When FFTW cannot plan, size() stays 0 and perform() does nothing.
  void resize(uint64_t n);
  // Runs the plan on the arrays; nothing without a plan.
  void perform() noexcept;
  // Length of the current plan; 0 when there is none.
  uint64_t size() const noexcept { return size_; }

  // The mutex that serialises every plan creation and destruction of this precision.
  static std::mutex& fftwMutex() noexcept;

 protected:
  // Destroys the plan under the mutex; a failure is logged at debug severity, never thrown.
  ~FftwPlan();

  // Sizes the arrays for length n and returns a new plan for them, or null when FFTW can't plan.
  virtual P makePlan(uint64_t n) = 0;

 private:
  void destroyPlan() noexcept;

  uint64_t size_ = 0;
  P plan_ = nullptr;
};

extern template class FftwPlan<FftwDoublePlan>;
extern template class FftwPlan<FftwFloatPlan>;

using FftwDoubleArray = std::vector<double, FftwAllocator<double>>;
using FftwComplexDoubleArray = std::vector<std::complex<double>, FftwAllocator<std::complex<double>>>;

// Forward complex transform of n complex doubles into n bins.
class ComplexToComplexDoubleFft final : public FftwPlan<FftwDoublePlan> {
 public:
  ComplexToComplexDoubleFft() = default;
  ~ComplexToComplexDoubleFft() = default;

  void setInput(size_t i, double re, double im) noexcept { input_[i] = {re, im}; }
  std::span<std::complex<double>> input() noexcept { return input_; }
  std::span<const std::complex<double>> output() const noexcept { return output_; }

 private:
  FftwDoublePlan makePlan(uint64_t n) override;

  FftwComplexDoubleArray input_;
  FftwComplexDoubleArray output_;
};

// Forward transform of n real doubles into n / 2 + 1 bins.
class RealToComplexDoubleFft final : public FftwPlan<FftwDoublePlan> {
 public:
  RealToComplexDoubleFft() = default;
  ~RealToComplexDoubleFft() = default;

  void setInput(size_t i, double x) noexcept { input_[i] = x; }
  std::span<double> input() noexcept { return input_; }
  std::span<const std::complex<double>> output() const noexcept { return output_; }

 private:
  FftwDoublePlan makePlan(uint64_t n) override;

  FftwDoubleArray input_;
  FftwComplexDoubleArray output_;
};

// Forward complex transform of n complex floats into n bins.
class ComplexToComplexFloatFft final : public FftwPlan<FftwFloatPlan> {
 public:
  ComplexToComplexFloatFft() = default;
  ~ComplexToComplexFloatFft() = default;

  void setInput(size_t i, float re, float im) noexcept { input_[i] = {re, im}; }
  std::span<std::complex<float>> input() noexcept { return input_; }
  std::span<const std::complex<float>> output() const noexcept { return output_; }
  // Magnitude of bin i.
  float r(size_t i) const noexcept { return std::abs(output_[i]); }

 private:
  FftwFloatPlan makePlan(uint64_t n) override;

  std::vector<std::complex<float>> input_;
  std::vector<std::complex<float>> output_;
};

// Forward transform of n real floats into n / 2 + 1 bins.
class RealToComplexFloatFft final : public FftwPlan<FftwFloatPlan> {
 public:
  RealToComplexFloatFft() = default;
  ~RealToComplexFloatFft() = default;

  void setInput(size_t i, float x) noexcept { input_[i] = x; }
  std::span<float> input() noexcept { return input_; }
  std::span<const std::complex<float>> output() const noexcept { return output_; }
  // Single-sided amplitude of bin i: the magnitude times sqrt(2), except for bin 0 and, for an
  // even length, the last bin n / 2, which have no mirror image.
  float r(size_t i) const noexcept;

 private:
  FftwFloatPlan makePlan(uint64_t n) override;

  std::vector<float> input_;
  std::vector<std::complex<float>> output_;
};

}  // namespace oxmira
