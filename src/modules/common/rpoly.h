#pragma once
// Zeros of a polynomial with real coefficients: the three-stage Jenkins-Traub method (no shift,
// fixed shift on a circle of radius below the smallest zero modulus, then variable-shift
// iterations for a real zero or a quadratic factor), each zero or pair deflated out before the
// next is sought. Works on fixed stack arrays only: no heap allocation, no shared state, safe to
// call from any thread.

namespace oxmira {

// The largest degree that `rpoly` accepts.
inline constexpr int MAXDEGREE = 100;

// Zeros of op[0] x^n + op[1] x^(n-1) + ... + op[n], n = degree on entry (0 <= n).
// zeror and zeroi hold at least n doubles and receive the real and imaginary parts; op is not
// changed. The outcome is reported through degree (nothing is thrown):
//   n            all n zeros found (zeros at the origin come first);
//   0 ... n - 1  no convergence after 20 shifts: the number of zeros found and stored;
//   0            op[0] is 0 (a warning is logged), nothing stored;
//   -1           n > MAXDEGREE (an error is logged) or n < 0, nothing stored.
void rpoly(const double* op, int& degree, double* zeror, double* zeroi);

// Zeros of a x^2 + b1 x + c: the smaller one into (sr, si), the larger one into (lr, li).
void Quad_rp1(double a, double b1, double c, double& sr, double& si, double& lr, double& li) noexcept;

}  // namespace oxmira
