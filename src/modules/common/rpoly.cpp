#include "modules/common/rpoly.h"

#include <cmath>

#include "logging/log_record.h"

// Every comparison with zero and every equality test below is exact on purpose, and the order in
// which sums and products are formed is part of the results: do not "simplify" the expressions.

namespace oxmira {

namespace {

constexpr int kRpolyArraySize = MAXDEGREE + 1;
constexpr double kRpolyEps = 2.220446049250313e-16;
constexpr double kRpolyLargest = 1.7976931348623157e308;
// The smallest normal number divided by eps.
constexpr double kRpolyLo = 1.0020841800044864e-292;
constexpr double kRpolySmallestNormal = 2.2250738585072014e-308;
constexpr double kRpolyCos94 = -0.06975647374412533;
constexpr double kRpolySin94 = 0.9975640502598242;

using RpolyArray = double[kRpolyArraySize];

// Divides the nn coefficients p by x^2 + u x + v: quotient into q, remainder into a and b.
void QuadSD_rp1(int nn, double u, double v, const double* p, double* q, double& a, double& b) noexcept {
  b = q[0] = p[0];
  a = q[1] = p[1] - b * u;
  for (int i = 2; i < nn; ++i) {
    q[i] = p[i] - (a * u + b * v);
    b = a;
    a = q[i];
  }
}

// The working state of one call: the polynomial being deflated, the shift polynomial K and the
// scalars that the stages hand to one another.
class RpolyWork {
 public:
  // Current degree and number of coefficients.
  int n = 0;
  int nn = 1;
  RpolyArray p{};
  RpolyArray qp{};
  RpolyArray K{};

  // Fixed-shift stage for at most l2 steps with the quadratic x^2 + u x + v; nz receives the number
  // of zeros found (0, 1 or 2).
  void Fxshfr_rp1(int l2, int& nz, double sr, double v, double u, double& lzi, double& lzr, double& szi,
                  double& szr) noexcept;

 private:
  // Remainders of p (a, b) and of K (c, d) by the current quadratic, and the normalisation scalars.
  double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0, a1 = 0, a3 = 0, a7 = 0;
  RpolyArray qk{};

  int calcSC_rp1(double u, double v) noexcept;
  void nextK_rp1(int type) noexcept;
  void newest_rp1(int type, double& uu, double& vv, double u, double v) const noexcept;
  void QuadIT_rp1(double uu, double vv, int& nz, double& szr, double& szi, double& lzr, double& lzi) noexcept;
  void RealIT_rp1(double& sss, int& nz, int& iflag, double& szr, double& szi) noexcept;
};

// Divides K by the quadratic and returns the calculation type: 3 when the quadratic is almost a
// factor of K, otherwise 1 or 2 by which remainder of K is larger.
int RpolyWork::calcSC_rp1(double u, double v) noexcept {
  QuadSD_rp1(n, u, v, K, qk, c, d);
  if (std::fabs(c) <= 100.0 * kRpolyEps * std::fabs(K[n - 1]) &&
      std::fabs(d) <= 100.0 * kRpolyEps * std::fabs(K[n - 2])) {
    return 3;
  }
  h = v * b;
  if (std::fabs(d) >= std::fabs(c)) {
    e = a / d;
    f = c / d;
    g = u * b;
    a3 = e * (g + a) + h * (b / d);
    a1 = f * b - a;
    a7 = h + (f + u) * a;
    return 2;
  }
  e = a / c;
  f = d / c;
  g = e * u;
  a3 = e * a + (g + h / c) * b;
  a1 = b - a * (d / c);
  a7 = g * d + h * f + a;
  return 1;
}

void RpolyWork::nextK_rp1(int type) noexcept {
  if (type == 3) {
    K[0] = K[1] = 0.0;
    for (int i = 2; i < n; ++i) {
      K[i] = qk[i - 2];
    }
    return;
  }
  const double temp = type == 1 ? b : a;
  if (std::fabs(a1) > 10.0 * kRpolyEps * std::fabs(temp)) {
    a7 /= a1;
    a3 /= a1;
    K[0] = qp[0];
    K[1] = qp[1] - a7 * qp[0];
    for (int i = 2; i < n; ++i) {
      K[i] = a3 * qk[i - 2] - a7 * qp[i - 1] + qp[i];
    }
  } else {
    K[0] = 0.0;
    K[1] = -a7 * qp[0];
    for (int i = 2; i < n; ++i) {
      K[i] = a3 * qk[i - 2] - a7 * qp[i - 1];
    }
  }
}

// The new estimate of the quadratic's coefficients; both 0 for type 3 or a vanishing denominator.
void RpolyWork::newest_rp1(int type, double& uu, double& vv, double u, double v) const noexcept {
  uu = vv = 0.0;
  if (type == 3) {
    return;
  }
  double a4;
  double a5;
  if (type == 2) {
    a4 = (a + g) * f + h;
    a5 = (f + u) * c + v * d;
  } else {
    a4 = a + u * b + h * f;
    a5 = c + (u + v * f) * d;
  }
  const double b1 = -K[n - 1] / p[n];
  const double b2 = -(K[n - 2] + b1 * p[n - 1]) / p[n];
  const double c1 = v * b2 * a1;
  const double c2 = b1 * a7;
  const double c3 = b1 * b1 * a3;
  const double c4 = c1 - (c2 + c3);
  const double temp = a5 + b1 * a4 - c4;
  if (temp != 0.0) {
    uu = u - (u * (c3 + c2) + v * (b1 * a1 + b2 * a7)) / temp;
    vv = v * (1.0 + c4 / temp);
  }
}

// Variable-shift iteration for a quadratic factor, starting from x^2 + uu x + vv.
void RpolyWork::QuadIT_rp1(double uu, double vv, int& nz, double& szr, double& szi, double& lzr,
                           double& lzi) noexcept {
  nz = 0;
  double u = uu;
  double v = vv;
  bool tried = false;
  int j = 0;
  double omp = 0.0;
  double relstp = 0.0;
  for (;;) {
    Quad_rp1(1.0, u, v, szr, szi, lzr, lzi);
    // Real zeros that are not close in modulus belong to a linear iteration.
    if (std::fabs(std::fabs(szr) - std::fabs(lzr)) > 0.01 * std::fabs(lzr)) {
      return;
    }
    QuadSD_rp1(nn, u, v, p, qp, a, b);
    const double mp = std::fabs(a - szr * b) + std::fabs(szi * b);
    // A bound on the rounding error of evaluating p at the zero.
    const double zm = std::sqrt(std::fabs(v));
    double ee = 2.0 * std::fabs(qp[0]);
    for (int i = 1; i < n; ++i) {
      ee = ee * zm + std::fabs(qp[i]);
    }
    const double t = -szr * b;
    ee = ee * zm + std::fabs(a + t);
    const double bound = kRpolyEps * (9.0 * ee - 7.0 * (std::fabs(a + t) + std::fabs(b) * zm) + 2.0 * std::fabs(t));
    if (mp <= 20.0 * bound) {
      nz = 2;
      return;
    }
    ++j;
    if (j > 20) {
      return;
    }
    if (j >= 2 && relstp <= 0.01 && mp >= omp && !tried) {
      // A cluster of zeros stalls the convergence: take five fixed-shift steps near it.
      relstp = relstp < kRpolyEps ? 1.4901161193847656e-08 : std::sqrt(relstp);
      u -= u * relstp;
      v += v * relstp;
      QuadSD_rp1(nn, u, v, p, qp, a, b);
      for (int i = 0; i < 5; ++i) {
        const int type = calcSC_rp1(u, v);
        nextK_rp1(type);
      }
      tried = true;
      j = 0;
    }
    omp = mp;
    int type = calcSC_rp1(u, v);
    nextK_rp1(type);
    type = calcSC_rp1(u, v);
    double ui;
    double vi;
    newest_rp1(type, ui, vi, u, v);
    if (vi == 0.0) {
      return;
    }
    relstp = std::fabs((vi - v) / vi);
    u = ui;
    v = vi;
  }
}

// Variable-shift iteration for a real zero, starting from sss. iflag reports a cluster of real
// zeros, with sss set to the last iterate.
void RpolyWork::RealIT_rp1(double& sss, int& nz, int& iflag, double& szr, double& szi) noexcept {
  iflag = nz = 0;
  double s = sss;
  int j = 0;
  double omp = 0.0;
  double t = 0.0;
  for (;;) {
    qp[0] = p[0];
    for (int i = 1; i < nn; ++i) {
      qp[i] = qp[i - 1] * s + p[i];
    }
    const double pv = qp[nn - 1];
    const double mp = std::fabs(pv);
    const double ms = std::fabs(s);
    double ee = 0.5 * std::fabs(qp[0]);
    for (int i = 1; i < nn; ++i) {
      ee = ee * ms + std::fabs(qp[i]);
    }
    if (mp <= 20.0 * kRpolyEps * (2.0 * ee - mp)) {
      nz = 1;
      szr = s;
      szi = 0.0;
      return;
    }
    ++j;
    if (j > 10) {
      return;
    }
    if (j >= 2 && std::fabs(t) <= 0.001 * std::fabs(s - t) && mp > omp) {
      iflag = 1;
      sss = s;
      return;
    }
    omp = mp;
    qk[0] = K[0];
    for (int i = 1; i < n; ++i) {
      qk[i] = qk[i - 1] * s + K[i];
    }
    double kv = qk[n - 1];
    if (std::fabs(kv) > std::fabs(K[n - 1]) * 10.0 * kRpolyEps) {
      t = -pv / kv;
      K[0] = qp[0];
      for (int i = 1; i < n; ++i) {
        K[i] = t * qk[i - 1] + qp[i];
      }
    } else {
      K[0] = 0.0;
      for (int i = 1; i < n; ++i) {
        K[i] = qk[i - 1];
      }
    }
    kv = K[0];
    for (int i = 1; i < n; ++i) {
      kv = kv * s + K[i];
    }
    t = std::fabs(kv) > std::fabs(K[n - 1]) * 10.0 * kRpolyEps ? -pv / kv : 0.0;
    s += t;
  }
}

void RpolyWork::Fxshfr_rp1(int l2, int& nz, double sr, double v, double u, double& lzi, double& lzr, double& szi,
                           double& szr) noexcept {
  nz = 0;
  double betav = 0.25;
  double betas = 0.25;
  double oss = sr;
  double ovv = v;
  double otv = 0.0;
  double ots = 0.0;
  bool firstBlock = true;
  RpolyArray svk{};
  QuadSD_rp1(nn, u, v, p, qp, a, b);
  int type = calcSC_rp1(u, v);
  for (int j = 0; j < l2; ++j) {
    nextK_rp1(type);
    type = calcSC_rp1(u, v);
    double ui;
    double vi;
    newest_rp1(type, ui, vi, u, v);
    const double vv = vi;
    const double ss = K[n - 1] != 0.0 ? -p[n] / K[n - 1] : 0.0;
    double ts = 1.0;
    double tv = 1.0;
    if (j != 0 && type != 3) {
      tv = vv != 0.0 ? std::fabs((vv - ovv) / vv) : 1.0;
      ts = ss != 0.0 ? std::fabs((ss - oss) / ss) : 1.0;
      const double tvv = tv < otv ? tv * otv : 1.0;
      const double tss = ts < ots ? ts * ots : 1.0;
      const bool vpass = tvv < betav;
      const bool spass = tss < betas;
      if (spass || vpass) {
        for (int i = 0; i < n; ++i) {
          svk[i] = K[i];
        }
        double s = ss;
        bool vtry = false;
        bool stry = false;
        enum class Step { Quad, Linear, Restore, Done };
        Step step = Step::Quad;
        if (spass && (!vpass || tss < tvv)) {
          // Linear first; after the first block of this stage it is tried only after a failed
          // quadratic iteration.
          step = firstBlock ? Step::Linear : Step::Restore;
        }
        firstBlock = false;
        while (step != Step::Done) {
          switch (step) {
            case Step::Quad:
              QuadIT_rp1(ui, vi, nz, szr, szi, lzr, lzi);
              if (nz > 0) {
                return;
              }
              vtry = true;
              betav *= 0.25;
              if (stry || !spass) {
                step = Step::Restore;
                break;
              }
              for (int i = 0; i < n; ++i) {
                K[i] = svk[i];
              }
              step = Step::Linear;
              break;
            case Step::Linear: {
              int iflag = 0;
              RealIT_rp1(s, nz, iflag, szr, szi);
              if (nz > 0) {
                return;
              }
              stry = true;
              betas *= 0.25;
              if (iflag != 0) {
                // A cluster of real zeros: try them as a quadratic, K as it stands.
                ui = -(s + s);
                vi = s * s;
                step = Step::Quad;
                break;
              }
              step = Step::Restore;
              break;
            }
            case Step::Restore:
              for (int i = 0; i < n; ++i) {
                K[i] = svk[i];
              }
              step = vpass && !vtry ? Step::Quad : Step::Done;
              break;
            case Step::Done:
              break;
          }
        }
        QuadSD_rp1(nn, u, v, p, qp, a, b);
        type = calcSC_rp1(u, v);
      }
    }
    ovv = vv;
    oss = ss;
    otv = tv;
    ots = ts;
  }
}

// Largest and smallest non-zero moduli of the coefficients, and the scaling by a power of two
// that keeps the coefficients away from overflow and underflow.
void rpolyScale(RpolyWork& work) noexcept {
  double max = 0.0;
  double min = kRpolyLargest;
  for (int i = 0; i < work.nn; ++i) {
    const double x = std::fabs(work.p[i]);
    if (x > max) {
      max = x;
    }
    if (x != 0.0 && x < min) {
      min = x;
    }
  }
  double sc = kRpolyLo / min;
  if ((sc <= 1.0 && max >= 10.0) || (sc > 1.0 && kRpolyLargest / sc >= max)) {
    if (sc == 0.0) {
      sc = kRpolySmallestNormal;
    }
    const int l = static_cast<int>(std::log(sc) / std::log(2.0) + 0.5);
    const double factor = std::pow(2.0, l);
    if (factor != 1.0) {
      for (int i = 0; i < work.nn; ++i) {
        work.p[i] *= factor;
      }
    }
  }
}

// A lower bound on the moduli of the zeros: the positive root of the Cauchy polynomial
// |p0| x^n + ... + |p(n-1)| x - |pn|, found by chopping and Newton's method.
double rpolyZeroBound(const RpolyWork& work) noexcept {
  const int n = work.n;
  RpolyArray pt;
  for (int i = 0; i < work.nn; ++i) {
    pt[i] = std::fabs(work.p[i]);
  }
  pt[n] = -pt[n];
  double x = std::exp((std::log(-pt[n]) - std::log(pt[0])) / n);
  if (pt[n - 1] != 0.0) {
    const double xm = -pt[n] / pt[n - 1];
    x = xm < x ? xm : x;
  }
  for (;;) {
    const double xm = 0.1 * x;
    double ff = pt[0];
    for (int i = 1; i < work.nn; ++i) {
      ff = ff * xm + pt[i];
    }
    if (!(ff > 0.0)) {
      break;
    }
    x = xm;
  }
  double dx;
  do {
    double ff = pt[0];
    double df = ff;
    for (int i = 1; i < n; ++i) {
      ff = x * ff + pt[i];
      df = x * df + ff;
    }
    ff = x * ff + pt[n];
    dx = ff / df;
    x -= dx;
  } while (std::fabs(dx / x) > 0.005);
  return x;
}

// The no-shift stage: five steps from the scaled derivative, which accentuate the small zeros.
void rpolyNoShiftStage(RpolyWork& work) noexcept {
  const int n = work.n;
  double* K = work.K;
  const double* p = work.p;
  K[0] = p[0];
  for (int i = 1; i < n; ++i) {
    K[i] = (n - i) * p[i] / n;
  }
  const double aa = p[n];
  const double bb = p[n - 1];
  bool zerok = K[n - 1] == 0.0;
  for (int step = 0; step < 5; ++step) {
    const double cc = K[n - 1];
    if (zerok) {
      for (int j = n - 1; j > 0; --j) {
        K[j] = K[j - 1];
      }
      K[0] = 0.0;
      zerok = K[n - 1] == 0.0;
    } else {
      const double t = -aa / cc;
      for (int j = n - 1; j > 0; --j) {
        K[j] = t * K[j - 1] + p[j];
      }
      K[0] = p[0];
      zerok = std::fabs(K[n - 1]) <= std::fabs(bb) * kRpolyEps * 10.0;
    }
  }
}

}  // namespace

void Quad_rp1(double a, double b1, double c, double& sr, double& si, double& lr, double& li) noexcept {
  sr = si = lr = li = 0.0;
  if (a == 0.0) {
    sr = b1 != 0.0 ? -c / b1 : 0.0;
    return;
  }
  if (c == 0.0) {
    lr = -b1 / a;
    return;
  }
  // The discriminant, formed so that it cannot overflow.
  const double b = b1 / 2.0;
  double e;
  double d;
  if (std::fabs(b) < std::fabs(c)) {
    e = b * (b / std::fabs(c)) - (c >= 0.0 ? a : -a);
    d = std::sqrt(std::fabs(e)) * std::sqrt(std::fabs(c));
  } else {
    e = 1.0 - (a / b) * (c / b);
    d = std::sqrt(std::fabs(e)) * std::fabs(b);
  }
  if (e >= 0.0) {
    if (b >= 0.0) {
      d = -d;
    }
    lr = (-b + d) / a;
    sr = lr != 0.0 ? (c / lr) / a : 0.0;
  } else {
    sr = lr = -b / a;
    si = std::fabs(d / a);
    li = -si;
  }
}

void rpoly(const double* op, int& degree, double* zeror, double* zeroi) {
  if (degree > MAXDEGREE) {
    logging::detail::LogRecord(logging::Severity::error)
        << "Polynom root finding terminated. The entered Degree is greater than MAXDEGREE.";
    degree = -1;
    return;
  }
  if (degree < 0) {
    degree = -1;
    return;
  }
  if (op[0] == 0.0) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Polynom root finding terminated. The leading coefficient is zero. No further action taken.";
    degree = 0;
    return;
  }
  RpolyWork work;
  int n = degree;
  // Zeros at the origin come first.
  int j = 0;
  while (op[n] == 0.0) {
    zeror[j] = zeroi[j] = 0.0;
    ++j;
    --n;
  }
  for (int i = 0; i <= n; ++i) {
    work.p[i] = op[i];
  }
  if (n == 0) {
    return;
  }
  work.n = n;
  work.nn = n + 1;
  // The rotation of the shift starts at 45 degrees below the real axis.
  double xx = 0.7071067811865476;
  double yy = -xx;
  while (work.n > 2) {
    rpolyScale(work);
    const double bnd = rpolyZeroBound(work);
    rpolyNoShiftStage(work);
    RpolyArray savedK;
    for (int i = 0; i < work.n; ++i) {
      savedK[i] = work.K[i];
    }
    bool found = false;
    for (int jj = 1; jj <= 20 && !found; ++jj) {
      const double xxx = kRpolyCos94 * xx - kRpolySin94 * yy;
      yy = kRpolySin94 * xx + kRpolyCos94 * yy;
      xx = xxx;
      const double sr = bnd * xx;
      const double u = -2.0 * sr;
      int nz = 0;
      double lzi = 0.0;
      double lzr = 0.0;
      double szi = 0.0;
      double szr = 0.0;
      work.Fxshfr_rp1(20 * jj, nz, sr, bnd, u, lzi, lzr, szi, szr);
      if (nz != 0) {
        const int k = degree - work.n;
        zeror[k] = szr;
        zeroi[k] = szi;
        if (nz == 2) {
          zeror[k + 1] = lzr;
          zeroi[k + 1] = lzi;
        }
        work.nn -= nz;
        work.n = work.nn - 1;
        for (int i = 0; i < work.nn; ++i) {
          work.p[i] = work.qp[i];
        }
        found = true;
      } else {
        for (int i = 0; i < work.n; ++i) {
          work.K[i] = savedK[i];
        }
      }
    }
    if (!found) {
      logging::detail::LogRecord(logging::Severity::warning)
          << "Polynom root finding terminated. No convergence after 20 shifts.";
      degree -= work.n;
      return;
    }
    if (work.nn <= 1) {
      return;
    }
  }
  const double* p = work.p;
  if (work.n == 1) {
    zeror[degree - 1] = -p[1] / p[0];
    zeroi[degree - 1] = 0.0;
  } else {
    Quad_rp1(p[0], p[1], p[2], zeror[degree - 2], zeroi[degree - 2], zeror[degree - 1], zeroi[degree - 1]);
  }
}

}  // namespace oxmira
