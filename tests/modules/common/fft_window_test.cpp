/*
 * Checks the window functions and their cache, the cached filter response, the FFT size helpers
 * and the four FFTW transforms. Windows are compared with closed forms and with their own sums,
 * and transforms with a DFT computed directly from the definition. A transform is used in the
 * order resize, setInput, perform, then output or r. The locking tests hold a planner mutex on the
 * test thread and watch through futures which resize calls on other threads can finish.
 */
#include "modules/common/fft_window.h"

#include <chrono>
#include <cmath>
#include <complex>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Windows

std::vector<double> valuesOf(const FftWindow& window) {
  std::vector<double> values;
  for (uint64_t i = 0; i < window.length(); ++i) {
    values.push_back(window.w(i));
  }
  return values;
}

TEST(FftWindow, ShortWindows) {
  // The window is symmetric and reaches zero at both ends, so its period is length - 1: with five
  // points the peak of 1 falls on index 2.
  const auto hann5 = valuesOf(*makeFftWindow(FftWindowType::Hann, 5));
  const double expected[] = {0.0, 0.5, 1.0, 0.5, 0.0};
  ASSERT_EQ(hann5.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(hann5[i], expected[i], 1e-15) << i;
  }
  EXPECT_EQ(valuesOf(*makeFftWindow(FftWindowType::Hann, 1)), std::vector<double>{0.0});
  EXPECT_EQ(makeFftWindow(FftWindowType::Hann, 0)->length(), 0u);
  // 0.54 + (0.54 - 1.0), not 0.54 - 0.46.
  EXPECT_EQ(valuesOf(*makeFftWindow(FftWindowType::Hamming, 1)), std::vector<double>{0.08000000000000007});
  EXPECT_EQ(makeFftWindow(FftWindowType::Hamming, 64)->w(0), 0.08000000000000007);
  for (const auto type : {FftWindowType::Exponential, FftWindowType::Cosine, FftWindowType::CosineSquared,
                          FftWindowType::Rectangular}) {
    EXPECT_EQ(valuesOf(*makeFftWindow(type, 1)), std::vector<double>{1.0});
  }
  const auto exponential = makeFftWindow(FftWindowType::Exponential, 11);
  // The exponent runs from 0 to 1 over length - 1 steps, so the last of 11 values is e.
  EXPECT_NEAR(exponential->w(10), std::exp(1.0), 1e-15);
  const auto cosine = makeFftWindow(FftWindowType::Cosine, 11);
  // This window is a quarter wave falling from 1 to 0, not a symmetric hump: index 5 of 0 to 10 is
  // half way, at cos(pi / 4), and its square is 0.5.
  EXPECT_NEAR(cosine->w(10), 0.0, 1e-15);
  EXPECT_NEAR(cosine->w(5), std::cos(3.141592653589793 / 4), 1e-15);
  EXPECT_NEAR(makeFftWindow(FftWindowType::CosineSquared, 11)->w(5), 0.5, 1e-15);
}

// The constant gains and bandwidths describe the values: over a long window the mean, the root
// mean square and N sum(w^2) / sum(w)^2 approach them.
TEST(FftWindow, ConstantsMatchTheValues) {
  struct Case {
    FftWindowType type;
    double mean;
    double rms;
    double nenbw;
  };
  const Case cases[] = {
      {FftWindowType::Rectangular, 1.0, 1.0, 1.0},
      {FftWindowType::Hann, 0.5, 0.6123736037068642, 1.5000057220677263},
      {FftWindowType::Hamming, 0.54, 0.6303975659884107, 1.362829530878301},
      {FftWindowType::BlackmanHarris, 0.35875, 0.5079018986740546, 2.0043605816884282},
      {FftWindowType::FlatTop, 0.21557895, 0.4185930887834437, 3.770260886042919},
      {FftWindowType::Exponential, 1.7182839778314623, 1.7873285396094136, 1.0819791681936337},
      {FftWindowType::Cosine, 0.6366176876848151, 0.7071067811865476, 1.2337086299571876},
      {FftWindowType::CosineSquared, 0.5, 0.6123739930374515, 1.500007629394531},
  };
  for (const auto& c : cases) {
    // Both lengths must report identical constants, which shows that gain and nenbw do not depend
    // on the length.
    for (const uint64_t length : {uint64_t{16}, uint64_t{65536}}) {
      const auto window = makeFftWindow(c.type, length);
      EXPECT_EQ(window->type(), c.type);
      EXPECT_EQ(window->length(), length);
      EXPECT_EQ(window->gain(false), c.mean);
      EXPECT_EQ(window->gain(true), c.rms);
      EXPECT_EQ(window->nenbw(), c.nenbw);
    }
    // Only the long window comes close enough to the constants. The Hann sum is (N - 1) / 2, so
    // its mean misses 0.5 by 0.5 / 65536, about 8e-6, well within the tolerance.
    const auto values = valuesOf(*makeFftWindow(c.type, 65536));
    double sum = 0.0;
    double squares = 0.0;
    for (const double v : values) {
      sum += v;
      squares += v * v;
    }
    const double n = static_cast<double>(values.size());
    EXPECT_NEAR(sum / n, c.mean, 1e-4) << static_cast<int>(c.type);
    EXPECT_NEAR(std::sqrt(squares / n), c.rms, 1e-4) << static_cast<int>(c.type);
    EXPECT_NEAR(n * squares / (sum * sum), c.nenbw, 1e-3) << static_cast<int>(c.type);
  }
}

TEST(FftWindow, RefusedTypesAndLengths) {
  for (const int type : {-1, 5, 15, 19}) {
    try {
      makeFftWindow(static_cast<FftWindowType>(type), 8);
      ADD_FAILURE() << type;
    } catch (const VXAPIException& e) {
      EXPECT_STREQ(e.what(), "Unknown FFT window function.");
    }
  }
  // The filling counter is 32 bits wide: refused before anything is allocated.
  EXPECT_THROW(makeFftWindow(FftWindowType::Hann, uint64_t{1} << 32), VXOutOfRangeException);
  // A rectangular window has no such length limit. Storing 2^40 doubles would take 8 TiB, so its
  // values cannot come from a filled array.
  EXPECT_EQ(makeFftWindow(FftWindowType::Rectangular, uint64_t{1} << 40)->w(12345), 1.0);
}

TEST(FftWindowCache, HitsAndFirstInFirstOutEviction) {
  FftWindowCache cache;
  std::vector<std::shared_ptr<const FftWindow>> built;
  for (uint64_t length = 1; length <= 11; ++length) {
    built.push_back(cache.getFftWindow(FftWindowType::Hann, length));
    // A hit returns the same window and does not refresh the entry.
    if (length <= FftWindowCache::kCapacity) {
      EXPECT_EQ(cache.getFftWindow(FftWindowType::Hann, 1), built[0]) << length;
    }
  }
  // The eleventh window evicted the first, although the first was asked for all the time.
  const auto rebuilt = cache.getFftWindow(FftWindowType::Hann, 1);
  // Comparing pointers is meaningful because built still owns the evicted window, so its address
  // cannot be reused for the new one.
  EXPECT_NE(rebuilt, built[0]);
  EXPECT_EQ(valuesOf(*built[0]), std::vector<double>{0.0});  // still valid for its holder
  // Held now: lengths 3 ... 11 and the rebuilt 1.
  for (uint64_t length = 3; length <= 11; ++length) {
    EXPECT_EQ(cache.getFftWindow(FftWindowType::Hann, length), built[length - 1]) << length;
  }
  EXPECT_EQ(cache.getFftWindow(FftWindowType::Hann, 1), rebuilt);
  // Rebuilding length 1 evicted length 2, the oldest entry left, so this request has to build a
  // new window.
  EXPECT_NE(cache.getFftWindow(FftWindowType::Hann, 2), built[1]);
  // Types are part of the key.
  EXPECT_EQ(cache.getFftWindow(FftWindowType::Hamming, 4)->type(), FftWindowType::Hamming);
  // A refused type must leave the cache usable: the lookup after it still returns a Hamming
  // window.
  EXPECT_THROW(cache.getFftWindow(static_cast<FftWindowType>(7), 4), VXAPIException);
  EXPECT_EQ(cache.getFftWindow(FftWindowType::Hamming, 4)->type(), FftWindowType::Hamming);
}

TEST(TransferFunctionCached, MagnitudeResponseOfTheFilter) {
  constexpr double kTwoPi = 6.283185307179586;
  TransferFunctionCached response;
  // tc 2 pi f = 1 at bin 1.
  const double tc = 1e-3;
  // With this step the product 2 pi f tc equals the bin number, so the expected magnitude at bin k
  // is (1 + k^2) raised to -order / 2.
  const double step = 1.0 / (kTwoPi * tc);
  response.calculate(tc, 1, step, 4);
  EXPECT_EQ(response.r(0), 1.0);
  EXPECT_NEAR(response.r(1), 1.0 / std::sqrt(2.0), 1e-15);
  // Only the order differs from the previous call, and that alone must cause a new calculation.
  // The last argument is the highest bin, so r(4) is valid.
  response.calculate(tc, 3, step, 4);
  for (size_t i = 0; i <= 4; ++i) {
    const double y = static_cast<double>(i);
    EXPECT_NEAR(response.r(i), std::pow(1.0 + y * y, -1.5), 1e-14) << i;
  }
  // Asking for more bins with otherwise equal parameters must extend the response; bin 100 did not
  // exist before.
  response.calculate(tc, 3, step, 100);
  EXPECT_NEAR(response.r(100), std::pow(1.0 + 1e4, -1.5), 1e-18);
  // The whole order takes part, however large.
  response.calculate(tc, uint64_t{1} << 32, step, 2);
  EXPECT_EQ(response.r(0), 1.0);
  EXPECT_EQ(response.r(1), 0.0);
  // NaN reaches bin 0 too, since NaN times a frequency of zero is still NaN.
  response.calculate(std::numeric_limits<double>::quiet_NaN(), 3, step, 2);
  EXPECT_TRUE(std::isnan(response.r(0)));
  // Bins 0 to n need n + 1 values, and for the largest uint64_t that sum would wrap to 0.
  EXPECT_THROW(response.calculate(tc, 1, step, std::numeric_limits<uint64_t>::max()), VXOutOfRangeException);
}

TEST(TransferFunctionCached, FirstCallComputesEvenWithTheInitialParameters) {
  TransferFunctionCached response;
  // A time constant of 0 gives a flat response of 1. The cache must not take these parameters for
  // ones already calculated, or there would be no values to read.
  response.calculate(0.0, 1, 1.0, 1);
  EXPECT_EQ(response.r(0), 1.0);
  EXPECT_EQ(response.r(1), 1.0);
}

TEST(FftSizes, Helpers) {
  struct Case {
    uint64_t n;
    uint64_t size;
    uint64_t singleSided;
  };
  // The size is the largest power of two not above n, capped at 2^24, and the single-sided size is
  // half of it plus one: 1000 gives 512 and 257. A length of 1 is special and gives 0 single-sided
  // bins.
  const Case cases[] = {
      {0, 0, 1},
      {1, 1, 0},
      {2, 2, 2},
      {3, 2, 2},
      {1000, 512, 257},
      {1024, 1024, 513},
      {uint64_t{1} << 30, uint64_t{1} << 24, (uint64_t{1} << 23) + 1},
      {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 24, (uint64_t{1} << 23) + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calcFftSize(c.n), c.size) << c.n;
    EXPECT_EQ(calcSingleSidedFftSize(c.n), c.singleSided) << c.n;
  }
  // The value is 1 / (2 * 1000 * 1e-3), from the given 1000 and not from the FFT size 512. The
  // scaling is the same for 1001 and 1000, although 1 / 2.002 would be 0.4995.
  EXPECT_EQ(calcSingleSidedFftResolution(1000, 1e-3), 0.5);
  EXPECT_EQ(calcSingleSidedFftScaling(1001, 1e-3), 0.5);
  EXPECT_EQ(calcSingleSidedFftScaling(1000, 1e-3), 0.5);
}

// ---------------------------------------------------------------------------------------------
// Plans

// The forward DFT, sign -1, computed term by term.
std::vector<std::complex<double>> naiveDft(const std::vector<std::complex<double>>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> result(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (size_t t = 0; t < n; ++t) {
      // The phase repeats every n steps, so reducing k * t first keeps the angle within one turn
      // and avoids rounding errors from large arguments.
      const double angle = -2.0 * 3.141592653589793 * static_cast<double>((k * t) % n) / static_cast<double>(n);
      sum += x[t] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    result[k] = sum;
  }
  return result;
}

std::vector<std::complex<double>> randomSignal(size_t n, bool complex, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<std::complex<double>> x(n);
  for (auto& v : x) {
    // The real part is drawn in its own statement, which fixes the order of the two draws. Real
    // signals get an imaginary part of 0, so the same vector can feed both a real transform and
    // naiveDft.
    const double re = value(generator);
    v = {re, complex ? value(generator) : 0.0};
  }
  return x;
}

template <class Fft>
void expectMatchesNaiveDft(size_t n, bool complexInput, double tolerance) {
  const auto x = randomSignal(n, complexInput, static_cast<unsigned>(n));
  Fft fft;
  fft.resize(n);
  ASSERT_EQ(fft.size(), n);
  for (size_t i = 0; i < n; ++i) {
    // Complex transforms take a real and an imaginary part, real ones a single value; the branch
    // is chosen at compile time, so one template serves both kinds.
    if constexpr (requires { fft.setInput(i, 0.0, 0.0); }) {
      fft.setInput(i, x[i].real(), x[i].imag());
    } else {
      fft.setInput(i, x[i].real());
    }
  }
  fft.perform();
  const auto expected = naiveDft(x);
  // For real input the upper bins are conjugates of the lower ones and are not stored: length 7
  // has 4 bins, length 8 has 5.
  const size_t bins = complexInput ? n : n / 2 + 1;
  ASSERT_EQ(fft.output().size(), bins) << n;
  for (size_t k = 0; k < bins; ++k) {
    EXPECT_NEAR(fft.output()[k].real(), expected[k].real(), tolerance) << n << " bin " << k;
    EXPECT_NEAR(fft.output()[k].imag(), expected[k].imag(), tolerance) << n << " bin " << k;
  }
}

TEST(FftwPlan, EveryTransformMatchesTheNaiveDft) {
  // The lengths mix powers of two, odd composites and primes such as 127, and start at 1. Float
  // transforms get a wider tolerance for their lower precision.
  for (const size_t n : {1, 2, 3, 7, 8, 15, 16, 100, 127, 1000}) {
    expectMatchesNaiveDft<ComplexToComplexDoubleFft>(n, true, 1e-10);
    expectMatchesNaiveDft<RealToComplexDoubleFft>(n, false, 1e-10);
    expectMatchesNaiveDft<ComplexToComplexFloatFft>(n, true, 2e-3);
    expectMatchesNaiveDft<RealToComplexFloatFft>(n, false, 2e-3);
  }
}

TEST(FftwPlan, SingleSidedAmplitudeOfTheFloatTransform) {
  for (const size_t n : {7, 8}) {
    RealToComplexFloatFft fft;
    fft.resize(n);
    for (size_t i = 0; i < n; ++i) {
      fft.setInput(i, static_cast<float>(std::sin(0.7 * i) + 0.25 * i));
    }
    fft.perform();
    ASSERT_EQ(fft.output().size(), n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k) {
      // Bin 0 has no mirrored partner, nor has the middle bin of an even length. Of lengths 7 and
      // 8, only 8 has that second exception, at bin 4.
      const bool unpaired = k == 0 || (n % 2 == 0 && k == n / 2);
      const float magnitude = std::abs(fft.output()[k]);
      // The factor of the square root of two doubles the squared magnitude, which accounts for the
      // mirrored bin that is not stored.
      EXPECT_EQ(fft.r(k), unpaired ? magnitude : magnitude * 1.4142135f) << n << " bin " << k;
    }
  }
  ComplexToComplexFloatFft complexFft;
  complexFft.resize(4);
  // Only element 0 is set and the rest are zero from resize, so the spectrum is flat with
  // magnitude |3 + 4i| = 5 in each bin. The complex transform applies no factor for mirrored bins.
  complexFft.setInput(0, 3.0f, 4.0f);
  complexFft.perform();
  EXPECT_FLOAT_EQ(complexFft.r(2), 5.0f);
}

TEST(FftwPlan, ResizeLifecycle) {
  RealToComplexDoubleFft fft;
  fft.perform();  // no plan: nothing happens
  EXPECT_EQ(fft.size(), 0u);
  fft.resize(8);
  for (size_t i = 0; i < 8; ++i) {
    fft.setInput(i, 1.0);
  }
  fft.resize(16);
  // Existing values stay, new ones are zero; the output grew with the plan.
  EXPECT_EQ(fft.input()[7], 1.0);
  EXPECT_EQ(fft.input()[8], 0.0);
  EXPECT_EQ(fft.output().size(), 9u);
  fft.perform();
  // Bin 0 is the sum of the input: eight ones and eight zeros.
  EXPECT_NEAR(fft.output()[0].real(), 8.0, 1e-12);
  // Lengths beyond FFTW's int are refused and leave the plan as it was.
  EXPECT_THROW(fft.resize(uint64_t{1} << 31), VXOutOfRangeException);
  EXPECT_EQ(fft.size(), 16u);
  // Length 0 destroys the plan; perform does nothing then.
  fft.resize(0);
  EXPECT_EQ(fft.size(), 0u);
  // The input buffer outlives the plan, so this write is kept even though the next perform leaves
  // the old output of 8 in place. After the resize back to 16 the sum is 5 + 7 = 12.
  fft.setInput(0, 5.0);
  fft.perform();
  EXPECT_NEAR(fft.output()[0].real(), 8.0, 1e-12);
  fft.resize(16);
  fft.perform();
  EXPECT_NEAR(fft.output()[0].real(), 12.0, 1e-12);
}

// Runs `call` on another thread; true when it finished within `wait`.
bool finishesWithin(std::future<void>& done, std::chrono::milliseconds wait) {
  // Waiting does not consume the result, so get() can still be called afterwards. The future must
  // come from std::launch::async, because a deferred one would never report ready here.
  return done.wait_for(wait) == std::future_status::ready;
}

TEST(FftwPlan, SameLengthResizeTakesNoLock) {
  ComplexToComplexDoubleFft fft;
  fft.resize(1024);
  // This thread keeps the double planner mutex, so a resize that tried to lock it would block
  // until the unlock below.
  std::unique_lock hold(FftwPlan<FftwDoublePlan>::fftwMutex());
  auto done = std::async(std::launch::async, [&] { fft.resize(1024); });
  EXPECT_TRUE(finishesWithin(done, 60s));
  // The unlock must come before get(). If the resize did wait for the mutex, get() would otherwise
  // hang instead of letting the test report its failure.
  hold.unlock();
  done.get();
}

// A re-plan waits for the mutex of its own precision only.
template <class Held, class Same, class Other>
void expectPlannerLockPerPrecision() {
  // Neither object has a plan yet, so resizing to 64 really has to plan and cannot return early
  // for an unchanged length.
  Same same;
  Other other;
  std::unique_lock hold(FftwPlan<Held>::fftwMutex());
  auto sameDone = std::async(std::launch::async, [&] { same.resize(64); });
  auto otherDone = std::async(std::launch::async, [&] { other.resize(64); });
  EXPECT_TRUE(finishesWithin(otherDone, 60s));
  // A short wait is enough for the blocked case: a slow machine can only delay the resize further,
  // so it cannot make this check fail by mistake. The 60 s limits end as soon as the task is done.
  EXPECT_FALSE(finishesWithin(sameDone, 200ms));
  EXPECT_EQ(other.size(), 64u);
  hold.unlock();
  EXPECT_TRUE(finishesWithin(sameDone, 60s));
  // get() passes on an exception thrown in the task and makes sure that the resize has ended
  // before size() is read.
  sameDone.get();
  otherDone.get();
  EXPECT_EQ(same.size(), 64u);
}

TEST(FftwPlan, PlannerLockIsPerPrecision) {
  // The two calls swap the precisions, so each mutex is held once while the other precision plans
  // freely.
  expectPlannerLockPerPrecision<FftwDoublePlan, RealToComplexDoubleFft, RealToComplexFloatFft>();
  expectPlannerLockPerPrecision<FftwFloatPlan, ComplexToComplexFloatFft, ComplexToComplexDoubleFft>();
}

}  // namespace
}  // namespace oxmira
