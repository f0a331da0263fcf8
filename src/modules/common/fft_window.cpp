/*
 * Computes window tables, filter responses and bin sizes for spectra, and manages the FFTW plans
 * that transform the data. A window class passes its formula to `fill` once in its constructor,
 * while gain and bandwidth come from a constant table per type. For transforms, `FftwPlan::resize`
 * holds the precision's mutex while it destroys the old plan and calls the derived class's
 * `makePlan`, which sizes the arrays and binds a new plan to their addresses. The input can be
 * written only after `resize` has created its elements, and `perform` then runs the stored plan.
 */
#include "modules/common/fft_window.h"

#include <fftw3.h>

#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "errors/exception.h"
#include "io/interface/ethernet/do_try_and_log.h"
#include "logging/severity.h"

namespace oxmira {

// ---------------------------------------------------------------------------------------------
// Windows

namespace {

// Angle reached at the last sample, where i * step is 1: half pi gives the cosine windows a
// quarter period, two pi is one full period, and the larger ones are its harmonics.
constexpr double kWindowHalfPi = 1.5707963267948966;
constexpr double kWindowTwoPi = 6.283185307179586;
constexpr double kWindowFourPi = 12.566370614359172;
constexpr double kWindowSixPi = 18.84955592153876;
constexpr double kWindowEightPi = 25.132741228718345;

// Gains and bandwidth of a window type; constants, independent of the length.
struct FftWindowConstants {
  double mean;
  double rms;
  double nenbw;
};

FftWindowConstants fftWindowConstants(FftWindowType type) {
  switch (type) {
    case FftWindowType::Rectangular:
      return {1.0, 1.0, 1.0};
    case FftWindowType::Hann:
      return {0.5, 0.6123736037068642, 1.5000057220677263};
    case FftWindowType::Hamming:
      return {0.54, 0.6303975659884107, 1.362829530878301};
    case FftWindowType::BlackmanHarris:
      return {0.35875, 0.5079018986740546, 2.0043605816884282};
    case FftWindowType::FlatTop:
      return {0.21557895, 0.4185930887834437, 3.770260886042919};
    case FftWindowType::Exponential:
      return {1.7182839778314623, 1.7873285396094136, 1.0819791681936337};
    case FftWindowType::Cosine:
      return {0.6366176876848151, 0.7071067811865476, 1.2337086299571876};
    case FftWindowType::CosineSquared:
      return {0.5, 0.6123739930374515, 1.500007629394531};
  }
  // An enum class can hold a number that names no enumerator, such as a cast 5; it matches no case
  // and ends here.
  OXMIRA_THROW(VXAPIException("Unknown FFT window function."));
}

// Exclusive limit. `fill` counts with a 32-bit index, which would wrap to 0 before reaching a size
// of 2^32 and never end its loop.
constexpr uint64_t kWindowMaxLength = uint64_t{1} << 32;

uint64_t checkedWindowLength(uint64_t length) {
  if (length >= kWindowMaxLength) {
    OXMIRA_THROW(VXOutOfRangeException("FFT window length " + std::to_string(length) +
                                       " is too large; the limit is " + std::to_string(kWindowMaxLength - 1) +
                                       "."));
  }
  return length;
}

}  // namespace

FftWindow::~FftWindow() = default;

double RectangularWindow::doGain(bool rms) const {
  const auto constants = fftWindowConstants(FftWindowType::Rectangular);
  return rms ? constants.rms : constants.mean;
}

double RectangularWindow::doNenbw() const {
  return fftWindowConstants(FftWindowType::Rectangular).nenbw;
}

// The step maps the indices onto 0 to 1 with both ends included: length 5 gives 0.25. The test for
// 2 keeps length 1 from dividing by zero and length 0 from wrapping in length - 1. The length
// check runs before the vector allocates.
BasicFftWindow::BasicFftWindow(FftWindowType type, uint64_t length)
    : type_(type),
      step_(length >= 2 ? 1.0 / static_cast<double>(length - 1) : 1.0),
      values_(checkedWindowLength(length), 0.0) {}

double BasicFftWindow::doGain(bool rms) const {
  const auto constants = fftWindowConstants(type_);
  return rms ? constants.rms : constants.mean;
}

double BasicFftWindow::doNenbw() const {
  return fftWindowConstants(type_).nenbw;
}

HannWindow::HannWindow(uint64_t length) : BasicFftWindow(FftWindowType::Hann, length) {
  const double s = step();
  // Length 5 gives 0, 0.5, 1, 0.5, 0: the first and last samples are weighted with zero.
  fill([s](double i) { return (1.0 - std::cos(i * kWindowTwoPi * s)) * 0.5; });
}

HammingWindow::HammingWindow(uint64_t length) : BasicFftWindow(FftWindowType::Hamming, length) {
  const double s = step();
  // 0.54 - 1.0 is -0.45999999999999996, not -0.46: the window's end values depend on it.
  const double c = 0.54 - 1.0;
  // Rises from about 0.08 at the ends to 1 in the middle, so the end samples still contribute.
  fill([s, c](double i) { return std::cos(i * kWindowTwoPi * s) * c + 0.54; });
}

BlackmanHarrisWindow::BlackmanHarrisWindow(uint64_t length)
    : BasicFftWindow(FftWindowType::BlackmanHarris, length) {
  const double s = step();
  // The terms cancel to about 0.00006 at the ends and add up to 1 in the middle. The parentheses
  // fix the order of the additions; another order can change the last bits of the values.
  fill([s](double i) {
    return ((std::cos(i * kWindowTwoPi * s) * -0.48829 + 0.35875) + std::cos(i * kWindowFourPi * s) * 0.14128) +
           std::cos(i * kWindowSixPi * s) * -0.01168;
  });
}

FlatTopWindow::FlatTopWindow(uint64_t length) : BasicFftWindow(FftWindowType::FlatTop, length) {
  const double s = step();
  // The ends come to about -0.00042, so weights of this window can be negative.
  fill([s](double i) {
    return (((std::cos(i * kWindowTwoPi * s) * -0.41663158 + 0.21557895) +
             std::cos(i * kWindowFourPi * s) * 0.277263158) +
            std::cos(i * kWindowSixPi * s) * -0.083578947) +
           std::cos(i * kWindowEightPi * s) * 0.006947368;
  });
}

ExponentialWindow::ExponentialWindow(uint64_t length) : BasicFftWindow(FftWindowType::Exponential, length) {
  const double s = step();
  fill([s](double i) { return std::exp(i * s); });
}

CosineWindow::CosineWindow(uint64_t length) : BasicFftWindow(FftWindowType::Cosine, length) {
  const double s = step();
  // The last value is about 6e-17 rather than exactly 0, because half pi is rounded to a double.
  fill([s](double i) { return std::cos(i * kWindowHalfPi * s); });
}

CosineSquareWindow::CosineSquareWindow(uint64_t length) : BasicFftWindow(FftWindowType::CosineSquared, length) {
  const double s = step();
  // Length 3 gives 1, about 0.5 and about 0: a one-sided fall, whereas Hann rises and falls within
  // its length.
  fill([s](double i) {
    const double c = std::cos(i * kWindowHalfPi * s);
    return c * c;
  });
}

std::unique_ptr<FftWindow> makeFftWindow(FftWindowType type, uint64_t length) {
  switch (type) {
    case FftWindowType::Rectangular:
      // The only type without a length limit, since it stores no values.
      return std::make_unique<RectangularWindow>(length);
    case FftWindowType::Hann:
      return std::make_unique<HannWindow>(length);
    case FftWindowType::Hamming:
      return std::make_unique<HammingWindow>(length);
    case FftWindowType::BlackmanHarris:
      return std::make_unique<BlackmanHarrisWindow>(length);
    case FftWindowType::FlatTop:
      return std::make_unique<FlatTopWindow>(length);
    case FftWindowType::Exponential:
      return std::make_unique<ExponentialWindow>(length);
    case FftWindowType::Cosine:
      return std::make_unique<CosineWindow>(length);
    case FftWindowType::CosineSquared:
      return std::make_unique<CosineSquareWindow>(length);
  }
  OXMIRA_THROW(VXAPIException("Unknown FFT window function."));
}

std::shared_ptr<const FftWindow> FftWindowCache::getFftWindow(FftWindowType type, uint64_t length) {
  const Key key{type, length};
  if (const auto found = windows_.find(key); found != windows_.end()) {
    return found->second;
  }
  // Both containers drop the same key, so they keep listing the same windows. A key cannot enter
  // the queue twice, because one found in the map has already returned above.
  if (insertionOrder_.size() >= kCapacity) {
    windows_.erase(insertionOrder_.front());
    insertionOrder_.pop_front();
  }
  std::shared_ptr<const FftWindow> window = makeFftWindow(type, length);
  windows_.emplace(key, window);
  insertionOrder_.push_back(key);
  return window;
}

void TransferFunctionCached::calculate(double tc, uint64_t order, double frequencyStep, uint64_t highestBin) {
  // `computed_` is needed besides the comparison: the initial members are valid parameters and
  // could match a first call while the table is still empty. A NaN parameter compares unequal to
  // itself, so it recomputes on each call.
  if (computed_ && tc == tc_ && order == order_ && frequencyStep == frequencyStep_ && highestBin == highestBin_) {
    return;
  }
  // highestBin + 1 would wrap to a table size of 0, and the loop condition below could never
  // become false. Refusing here, before any member changes, keeps the previous table usable.
  if (highestBin == std::numeric_limits<uint64_t>::max()) {
    OXMIRA_THROW(VXOutOfRangeException("Highest FFT bin " + std::to_string(highestBin) + " is too large."));
  }
  // Invalidate first: a failed resize must not leave a stale table marked as current.
  computed_ = false;
  tc_ = tc;
  order_ = order;
  frequencyStep_ = frequencyStep;
  highestBin_ = highestBin;
  table_.resize(highestBin + 1);
  // (1 + jy)^(-order) through the complex logarithm, with the whole order (a 32-bit copy of it
  // would turn an order of 2^32 into no filter at all).
  const double exponent = -static_cast<double>(order);
  const double omegaTc = tc * kWindowTwoPi;
  for (uint64_t i = 0; i <= highestBin; ++i) {
    // For y = 1 and order 2 the entry is |1 + j|^-2 = 0.5. Bin 0 has y = 0 and, with finite
    // parameters, gives exactly 1.
    const double y = std::abs(static_cast<double>(i) * frequencyStep) * omegaTc;
    table_[i] = std::abs(std::exp(exponent * std::log(std::complex<double>(1.0, y))));
  }
  computed_ = true;
}

// 1000 gives 512, and 2^25 is capped to 2^24.
uint64_t calcFftSize(uint64_t n) noexcept {
  constexpr uint64_t kMaxFftSize = uint64_t{1} << 24;
  return std::min(std::bit_floor(n), kMaxFftSize);
}

uint64_t calcSingleSidedFftSize(uint64_t n) noexcept {
  const uint64_t p = calcFftSize(n);
  return p % 2 == 0 ? p / 2 + 1 : 0;
}

// Equals the spacing 1 / (m dt) of a transform of m = 2n samples: n = 500 and dt = 0.001 give 1.
double calcSingleSidedFftResolution(uint64_t n, double dt) noexcept {
  return 0.5 / (static_cast<double>(n) * dt);
}

// Clearing the lowest bit turns 7 into 6. For n of 0 or 1 the divisor is 0 and a positive dt
// yields infinity.
double calcSingleSidedFftScaling(uint64_t n, double dt) noexcept {
  return 0.5 / (static_cast<double>(n & ~uint64_t{1}) * dt);
}

// ---------------------------------------------------------------------------------------------
// FFT plans

namespace {

// The FFTW entry points and the planner mutex of one precision.
template <class P>
struct FftwPrecision;

// `fftw_plan` is the same pointer type as the header's `FftwDoublePlan`, so
// `FftwPlan<FftwDoublePlan>` selects this specialisation. The primary template has no definition,
// so another plan type does not compile.
template <>
struct FftwPrecision<fftw_plan> {
  static void execute(fftw_plan plan) noexcept { fftw_execute(plan); }
  static void destroy(fftw_plan plan) noexcept { fftw_destroy_plan(plan); }
  static std::mutex mutex;
};

template <>
struct FftwPrecision<fftwf_plan> {
  static void execute(fftwf_plan plan) noexcept { fftwf_execute(plan); }
  static void destroy(fftwf_plan plan) noexcept { fftwf_destroy_plan(plan); }
  static std::mutex mutex;
};

// Constant-initialised, so both exist before any static constructor runs and outlive every plan.
constinit std::mutex FftwPrecision<fftw_plan>::mutex;
constinit std::mutex FftwPrecision<fftwf_plan>::mutex;

// FFTW's basic planner functions take an int; a length of 2^31 would not fit and could arrive
// negative.
int fftwLength(uint64_t n) {
  if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    OXMIRA_THROW(VXOutOfRangeException("FFT length " + std::to_string(n) + " is too large; the limit is " +
                                       std::to_string(std::numeric_limits<int>::max()) + "."));
  }
  return static_cast<int>(n);
}

// A standard container treats whatever `allocate` returns as usable memory, so a null result has
// to become an exception.
template <class T>
T* checkedFftwAllocation(void* memory) {
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return static_cast<T*>(memory);
}

}  // namespace

template <>
double* FftwAllocator<double>::allocate(size_t n) {
  // Otherwise the size in bytes could wrap around and yield a block far smaller than requested.
  if (n > std::numeric_limits<size_t>::max() / sizeof(double)) {
    throw std::bad_array_new_length();
  }
  return checkedFftwAllocation<double>(fftw_alloc_real(n));
}

template <>
void FftwAllocator<double>::deallocate(double* p, size_t) noexcept {
  fftw_free(p);
}

template <>
std::complex<double>* FftwAllocator<std::complex<double>>::allocate(size_t n) {
  if (n > std::numeric_limits<size_t>::max() / sizeof(std::complex<double>)) {
    throw std::bad_array_new_length();
  }
  return checkedFftwAllocation<std::complex<double>>(fftw_alloc_complex(n));
}

template <>
void FftwAllocator<std::complex<double>>::deallocate(std::complex<double>* p, size_t) noexcept {
  fftw_free(p);
}

template <class P>
std::mutex& FftwPlan<P>::fftwMutex() noexcept {
  return FftwPrecision<P>::mutex;
}

template <class P>
void FftwPlan<P>::resize(uint64_t n) {
  if (n == size_) {
    return;
  }
  // Called only for its exception, before the old plan is touched.
  fftwLength(n);
  std::lock_guard lock(fftwMutex());
  // The old plan must go first, since `makePlan` may move the arrays it points to. If `makePlan`
  // then throws, size 0 and a null plan remain, and `perform` does nothing.
  destroyPlan();
  if (n == 0) {
    return;
  }
  plan_ = makePlan(n);
  if (plan_ != nullptr) {
    size_ = n;
  }
}

template <class P>
void FftwPlan<P>::perform() noexcept {
  // A nonzero size implies a plan, as `resize` sets the size only after planning succeeded.
  if (size_ != 0) {
    FftwPrecision<P>::execute(plan_);
  }
}

template <class P>
void FftwPlan<P>::destroyPlan() noexcept {
  if (plan_ != nullptr) {
    FftwPrecision<P>::destroy(plan_);
    plan_ = nullptr;
  }
  size_ = 0;
}

template <class P>
FftwPlan<P>::~FftwPlan() {
  // Locking a mutex can throw, which must not escape a destructor. The derived class's arrays are
  // already gone here, so the plan may be destroyed but no longer executed.
  detail::doTryAndLog(
      [this] {
        std::lock_guard lock(fftwMutex());
        destroyPlan();
      },
      "FftwPlan dtor", false, logging::Severity::debug);
}

// The header declares these instantiations extern, so they must be provided here, after the member
// definitions.
template class FftwPlan<FftwDoublePlan>;
template class FftwPlan<FftwFloatPlan>;

// Runs with the planner mutex held by `resize`, so neither this nor the other `makePlan` functions
// may lock it again. The arrays are sized before planning because the plan keeps their addresses.
// FFTW_ESTIMATE plans without overwriting them, so kept input values survive.
FftwDoublePlan ComplexToComplexDoubleFft::makePlan(uint64_t n) {
  input_.resize(n);
  output_.resize(n);
  return fftw_plan_dft_1d(fftwLength(n), reinterpret_cast<fftw_complex*>(input_.data()),
                          reinterpret_cast<fftw_complex*>(output_.data()), FFTW_FORWARD, FFTW_ESTIMATE);
}

FftwDoublePlan RealToComplexDoubleFft::makePlan(uint64_t n) {
  input_.resize(n);
  // The spectrum of real input is conjugate symmetric, so FFTW writes only the first half: 5 bins
  // for n = 8, 4 bins for n = 7.
  output_.resize(n / 2 + 1);
  return fftw_plan_dft_r2c_1d(fftwLength(n), input_.data(), reinterpret_cast<fftw_complex*>(output_.data()),
                              FFTW_ESTIMATE);
}

FftwFloatPlan ComplexToComplexFloatFft::makePlan(uint64_t n) {
  input_.resize(n);
  output_.resize(n);
  return fftwf_plan_dft_1d(fftwLength(n), reinterpret_cast<fftwf_complex*>(input_.data()),
                           reinterpret_cast<fftwf_complex*>(output_.data()), FFTW_FORWARD, FFTW_ESTIMATE);
}

FftwFloatPlan RealToComplexFloatFft::makePlan(uint64_t n) {
  input_.resize(n);
  output_.resize(n / 2 + 1);
  return fftwf_plan_dft_r2c_1d(fftwLength(n), input_.data(), reinterpret_cast<fftwf_complex*>(output_.data()),
                               FFTW_ESTIMATE);
}

float RealToComplexFloatFft::r(size_t i) const noexcept {
  const float magnitude = std::abs(output_[i]);
  // For length 8, bins 0 and 4 stay unscaled; for length 7 only bin 0 does. The factor sqrt(2)
  // doubles the squared magnitude, which adds the power of the omitted mirror bin.
  const bool unpaired = i == 0 || (size() % 2 == 0 && i == size() / 2);
  return unpaired ? magnitude : magnitude * 1.4142135f;
}

}  // namespace oxmira
