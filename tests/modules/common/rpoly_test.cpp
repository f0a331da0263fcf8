/*
 * Runs rpoly on real polynomials, coefficients from the highest power down, and checks the zeros,
 * the degree it hands back and what it logs. Each test calls it through findZeros, which pairs the
 * separate real and imaginary outputs and checks that the rest of both buffers is unchanged.
 * Expected zeros are written out for small cases or multiplied into a polynomial by
 * polynomialFromZeros and compared by expectSameZeros. Random polynomials have no known zeros, so
 * there each result is put back into the polynomial.
 */
#include "modules/common/rpoly.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_capture.h"

namespace oxmira {
namespace {

// `degree` is what rpoly left in its in/out argument, so it can be -1; `zeros` then stays empty,
// and otherwise holds that many entries in rpoly's order.
struct Found {
  int degree;
  std::vector<std::complex<double>> zeros;
};

constexpr double kUntouched = 12345.0;

Found findZeros(const std::vector<double>& coefficients, int degree) {
  // At least two entries more than the degree, so a write just past the last zero lands in the
  // buffer and is seen. A refused degree such as -3 still gets 3 entries.
  std::vector<double> re(static_cast<size_t>(std::max(degree, 1)) + 2, kUntouched);
  std::vector<double> im(re.size(), kUntouched);
  int result = degree;
  rpoly(coefficients.data(), result, re.data(), im.data());
  Found found{result, {}};
  for (int i = 0; i < std::max(result, 0); ++i) {
    found.zeros.emplace_back(re[static_cast<size_t>(i)], im[static_cast<size_t>(i)]);
  }
  // Nothing is written past the zeros reported.
  for (size_t i = static_cast<size_t>(std::max(result, 0)); i < re.size(); ++i) {
    EXPECT_EQ(re[i], kUntouched) << i;
    EXPECT_EQ(im[i], kUntouched) << i;
  }
  return found;
}

// Multiplies `lead` by (x - z) for each zero: zeros 1 and 2 with lead 1 give {1}, {1, -1}, then
// {1, -3, 2}. Only real parts are returned, so complex zeros must be given in conjugate pairs, or
// the result is a different polynomial.
std::vector<double> polynomialFromZeros(const std::vector<std::complex<double>>& zeros, double lead) {
  std::vector<std::complex<double>> p{lead};
  for (const auto& z : zeros) {
    std::vector<std::complex<double>> next(p.size() + 1, 0.0);
    for (size_t i = 0; i < p.size(); ++i) {
      next[i] += p[i];
      next[i + 1] -= p[i] * z;
    }
    p = next;
  }
  std::vector<double> real;
  for (const auto& c : p) {
    real.push_back(c.real());
  }
  return real;
}

// Every expected zero is matched by a distinct zero found.
void expectSameZeros(std::vector<std::complex<double>> found, const std::vector<std::complex<double>>& expected,
                     double tolerance) {
  // Equal sizes also keep `found` from running empty in the loop, where the nearest zero is
  // dereferenced and erased.
  ASSERT_EQ(found.size(), expected.size());
  for (const auto& z : expected) {
    const auto nearest = std::min_element(found.begin(), found.end(), [&](const auto& a, const auto& b) {
      return std::abs(a - z) < std::abs(b - z);
    });
    // The tolerance is absolute for zeros inside the unit circle and relative outside: 1e-9 allows
    // 1e-7 at the zero 100.
    EXPECT_LT(std::abs(*nearest - z), tolerance * std::max(1.0, std::abs(z))) << z;
    found.erase(nearest);
  }
}

TEST(Rpoly, SmallExamplesInTheirOrder) {
  auto quadratic = findZeros({1, -3, 2}, 2);
  ASSERT_EQ(quadratic.degree, 2);
  EXPECT_EQ(quadratic.zeros[0], std::complex<double>(1.0, 0.0));
  EXPECT_EQ(quadratic.zeros[1], std::complex<double>(2.0, 0.0));

  auto imaginary = findZeros({1, 0, 1}, 2);
  ASSERT_EQ(imaginary.degree, 2);
  EXPECT_EQ(imaginary.zeros[0], std::complex<double>(0.0, 1.0));
  // -0.0 compares equal to 0.0, so the comparison above cannot see the sign of the real part.
  EXPECT_TRUE(std::signbit(imaginary.zeros[0].real()));
  EXPECT_EQ(imaginary.zeros[1], std::complex<double>(0.0, -1.0));

  auto origin = findZeros({1, 1, 0, 0}, 3);
  ASSERT_EQ(origin.degree, 3);
  EXPECT_EQ(origin.zeros[0], 0.0);
  EXPECT_EQ(origin.zeros[1], 0.0);
  EXPECT_EQ(origin.zeros[2], -1.0);

  auto linear = findZeros({2, 3}, 1);
  ASSERT_EQ(linear.degree, 1);
  EXPECT_EQ(linear.zeros[0], -1.5);

  auto cubeAtOrigin = findZeros({4, 0, 0, 0}, 3);
  EXPECT_EQ(cubeAtOrigin.degree, 3);
  EXPECT_EQ(cubeAtOrigin.zeros, std::vector<std::complex<double>>(3, 0.0));
}

// A constant and a zero leading coefficient both come back as degree 0; only the warning tells
// them apart. The three refused calls together log two lines.
TEST(Rpoly, RefusalsReportThroughTheDegree) {
  logging::testing::LogCapture log;
  EXPECT_EQ(findZeros({7}, 0).degree, 0);
  EXPECT_TRUE(log.lines().empty());

  const std::vector<double> tooLong(102, 1.0);
  EXPECT_EQ(findZeros(tooLong, 101).degree, -1);
  EXPECT_EQ(findZeros(tooLong, -3).degree, -1);
  EXPECT_EQ(findZeros({0, 1, 2}, 2).degree, 0);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_TRUE(lines[0].ends_with(
      "[error] Polynom root finding terminated. The entered Degree is greater than MAXDEGREE."))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      "[warning] Polynom root finding terminated. The leading coefficient is zero. No further action taken."))
      << lines[1];
}

// The trailing 0 coefficient gives the zero at the origin. The degree must drop from 4 to 1, and
// findZeros then checks that entries 1 to 5 were not written.
TEST(Rpoly, NoConvergenceKeepsTheZerosFoundSoFar) {
  logging::testing::LogCapture log;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One zero at the origin, then a cubic that no shift can converge on.
  const auto found = findZeros({1, nan, 1, 1, 0}, 4);
  EXPECT_EQ(found.degree, 1);
  EXPECT_EQ(found.zeros[0], 0.0);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_TRUE(lines[0].ends_with("[warning] Polynom root finding terminated. No convergence after 20 shifts."))
      << lines[0];
}

TEST(Rpoly, KnownZerosOfVariousDegrees) {
  using C = std::complex<double>;
  struct Case {
    std::vector<C> zeros;
    double lead;
    // A double zero moves by about the square root of a rounding error, some 1e-8 for doubles,
    // hence the wider 1e-7 in its row.
    double tolerance;
  };
  const Case cases[] = {
      {{1.0, 2.0, 3.0}, 1.0, 1e-12},
      {{C(-1, 2), C(-1, -2), 0.5}, 3.0, 1e-12},
      {{-4.0, C(0.1, 10), C(0.1, -10), 7.0, -0.001}, -2.0, 1e-10},
      {{1.0, 1.0, -2.0}, 1.0, 1e-7},  // a double zero
      {{C(0.3, 0.4), C(0.3, -0.4), C(-2, 1), C(-2, -1), 5.0, -5.0, 1e-3, 100.0}, 1.0, 1e-9},
      // Coefficients of at least 2^105: the scale factor is computed from an underflow to 0.
      {{1.0, 2.0, 3.0}, std::ldexp(1.0, 110), 1e-12},
      {{1e-4, 2e-4, 3e-4, 4e-4}, 1e-3, 1e-8},
  };
  for (const auto& c : cases) {
    const auto p = polynomialFromZeros(c.zeros, c.lead);
    const int degree = static_cast<int>(c.zeros.size());
    const auto found = findZeros(p, degree);
    ASSERT_EQ(found.degree, degree);
    expectSameZeros(found.zeros, c.zeros, c.tolerance);
  }
}

TEST(Rpoly, RandomPolynomialsUpToTheLimit) {
  // The fixed seed repeats the same generator output in each run, but how normal_distribution
  // turns it into coefficients depends on the standard library.
  std::mt19937 generator(7);
  std::normal_distribution<double> coefficient;
  for (const int degree : {5, 12, 30, 60, 100}) {
    std::vector<double> p(static_cast<size_t>(degree) + 1);
    for (auto& c : p) {
      c = coefficient(generator);
    }
    const auto found = findZeros(p, degree);
    ASSERT_EQ(found.degree, degree);
    for (const auto& z : found.zeros) {
      std::complex<double> value = 0.0;
      double scale = 0.0;
      for (const double c : p) {
        // Horner's scheme, with `scale` summing the sizes of the same terms, so the bound below
        // does not depend on how large the coefficients are. For {1, -3, 2} at z = 2, `value` runs
        // 1, -1, 0 and `scale` 1, 5, 12.
        value = value * z + c;
        scale = scale * std::abs(z) + std::fabs(c);
      }
      // Each deflation passes its rounding on to the zeros found after it; over a hundred zeros
      // close to the unit circle the last ones keep about six digits.
      EXPECT_LT(std::abs(value), (degree <= 60 ? 1e-9 : 1e-3) * scale) << degree << " " << z;
    }
    // Complex zeros of a real polynomial come in conjugate pairs.
    for (const auto& z : found.zeros) {
      // A real zero is its own conjugate and needs no partner.
      if (z.imag() != 0.0) {
        const auto conjugate = std::find_if(found.zeros.begin(), found.zeros.end(),
                                            [&](const auto& other) { return std::abs(other - std::conj(z)) < 1e-9; });
        EXPECT_NE(conjugate, found.zeros.end()) << z;
      }
    }
  }
}

}  // namespace
}  // namespace oxmira
