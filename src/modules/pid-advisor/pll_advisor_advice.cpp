// The PLL advisor's gain search: demodulator bandwidth from a table per filter order, the loop rate
// from that bandwidth, the proportional gain that puts the open-loop crossover where the plant's
// phase reaches the target margin, and the largest integral gain that keeps the margin.

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "logging/log_record.h"
#include "modules/pid-advisor/pll_advisor.h"
#include "modules/pid-advisor/pll_control_math.h"
#include "modules/pid-advisor/pll_model.h"

namespace oxmira {

namespace detail {

// Rows: upper target bandwidth, fallback bandwidth, then a2, a1, a0 of the quadratic in the target
// bandwidth that gives the demodulator bandwidth (Hz).
using DemodBwRow = std::array<double, 5>;

// Column 0 has to rise from row to row, because the lookup takes the first row whose bound is at
// or above the target. Here the first row has a2 and a0 at zero, so the bandwidth is proportional
// to the target: 100 Hz gives about 142.2 Hz.
const std::vector<DemodBwRow> demod_bw_lut_1 = {{
    {183.6999, 263.5917, 0.0, 1.421575, 0.0},
    {940.4364, 1417.387, 3.973522e-05, 1.462177, -2.136208},
    {6543.147, 10645.75, 3.268153e-05, 1.410311, 41.65317},
    {14786.27, 27049.14, 2.847526e-05, 1.389166, 288.0282},
    {37645.81, 106922.4, 7.034468e-05, -0.2434331, 15675.86},
    {51827.79, 236741.0, 0.0003156288, -19.1939, 382849.9},
    {60766.37, 471459.7, 0.001640168, -158.7185, 4057946.0},
    {65439.58, 804194.3, 0.005325029, -600.3738, 17290350.0},
}};
const std::vector<DemodBwRow> demod_bw_lut_2 = {{
    {559.5925, 907.1196, 0.0, 1.629959, 0.0},
    {785.2381, 1308.37, -0.001046815, 3.108542, -485.6322},
    {21632.89, 45005.39, 2.563451e-05, 1.534464, 124.1615},
    {27917.47, 63069.69, 2.661814e-05, 1.48659, 845.1678},
    {52712.13, 206215.2, 0.000116673, -3.72884, 77126.45},
    {65085.82, 415397.3, 0.0006599811, -61.07746, 1592957.0},
    {73353.68, 820332.4, 0.002841668, -344.3729, 10790310.0},
}};
const std::vector<DemodBwRow> demod_bw_lut_3 = {{
    {97.02669, 172.5277, 0.0, 1.763842, 0.0},
    {1892.343, 3419.477, 1.496898e-05, 1.774529, 2.246274},
    {19814.07, 44191.2, 2.45658e-05, 1.732308, 100.1325},
    {40666.35, 127279.0, 6.59961e-05, -0.03160975, 19226.06},
    {57121.05, 269019.4, 0.0002199271, -12.95668, 291045.4},
    {68008.85, 495114.6, 0.0008643345, -87.4384, 2443877.0},
    {74559.84, 815082.8, 0.002420797, -296.2948, 9449285.0},
}};
const std::vector<DemodBwRow> demod_bw_lut_4 = {{
    {226.2468, 433.8571, 0.0, 1.908153, 0.0},
    {1973.597, 3829.597, 6.897579e-06, 1.923558, 2.547241},
    {15281.8, 34495.38, 2.402676e-05, 1.883812, 54.45345},
    {39584.14, 127882.1, 5.69247e-05, 0.6937186, 10887.96},
    {57318.62, 276464.6, 0.0001944767, -10.53299, 240582.2},
    {69978.92, 538135.7, 0.0007899987, -80.07643, 2271344.0},
    {75952.25, 808051.6, 0.001679754, -199.9417, 6304001.0},
}};
const std::vector<DemodBwRow> demod_bw_lut_5 = {{
    {1696.669, 3419.528, 0.0, 2.005585, 0.0},
    {18879.82, 45647.31, 2.468903e-05, 1.942033, 91.73691},
    {41231.88, 137507.5, 5.674718e-05, 0.6692941, 13119.64},
    {60212.39, 298799.3, 0.0001825163, -10.06442, 242720.4},
    {72208.2, 533467.8, 0.0006900298, -71.97628, 2131652.0},
    {79137.99, 814829.3, 0.00134241, -162.5669, 5272774.0},
}};
const std::vector<DemodBwRow> demod_bw_lut_6 = {{
    {1930.149, 4083.69, 0.0, 2.105883, 0.0},
    {13800.76, 32978.78, 2.367261e-05, 2.056056, 56.09572},
    {40679.55, 138590.4, 5.002668e-05, 1.179838, 7412.908},
    {59911.08, 295525.7, 0.000161467, -8.123347, 202313.7},
    {72366.77, 515334.9, 0.0005517691, -55.41653, 1635550.0},
    {80439.26, 812038.1, 0.001155136, -139.757, 4579706.0},
}};
const std::vector<DemodBwRow> demod_bw_lut_7 = {{
    {149.4024, 326.9951, 0.0, 2.198296, 0.0},
    {1707.905, 3758.131, 4.241943e-05, 2.114814, 12.64076},
    {9030.626, 21348.88, 2.086162e-05, 2.182047, -53.04432},
    {24495.1, 69210.53, 4.023528e-05, 1.734058, 2508.004},
    {46656.89, 179126.4, 7.004392e-05, -0.04705043, 28641.8},
    {64131.89, 350753.7, 0.000206128, -13.06181, 340298.5},
    {81531.43, 813231.5, 0.0008695683, -100.6892, 3233496.0},
}};
// At a 10000 Hz target the fifth row applies: 3096.1 + 21159.4 + 462.7 = 24718.1 Hz, against
// 17027.2 Hz from the order 1 table.
const std::vector<DemodBwRow> demod_bw_lut_8 = {{
    {31.41637, 72.61086, 0.0, 2.306793, 0.0},
    {44.80934, 102.1465, 0.007969232, 1.6297, 13.08514},
    {519.5234, 1182.301, -4.217902e-06, 2.264001, 1.477881},
    {3148.596, 7333.593, 4.930132e-05, 2.140065, 65.00194},
    {20203.77, 56006.84, 3.096084e-05, 2.115935, 462.6885},
    {39846.28, 141930.1, 5.44043e-05, 1.075488, 12484.92},
    {63551.0, 344626.5, 0.0001575708, -7.815966, 204044.2},
    {82224.89, 808476.2, 0.0007484286, -84.73421, 2708482.0},
}};

}  // namespace detail

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr double kPllPi = 3.141592653589793;
// Has to equal the number of points in g2 in advise(), since scanWindow() pairs that many
// controller and plant points by index.
constexpr size_t kCoarseWindow = 32;
// The fine controller grid has 384 points, 256 below the plant window plus these 128; changing
// this value means changing that grid too.
constexpr size_t kFineWindow = 128;
// Caps the coarse search. On an untrimmed grid of 256 points each unsuccessful pass moves the
// integral corner down by 224 grid steps.
constexpr int kPasses = 15;

// Entry 0 repeats table 1 so that the order can be the index directly. An order outside 2 to 8
// gets table 1, which agrees with advise() later replacing an illegal order by 1.
const std::vector<detail::DemodBwRow>& demodBwTable(int64_t order) {
  static const std::array<const std::vector<detail::DemodBwRow>*, 9> tables = {
      &detail::demod_bw_lut_1, &detail::demod_bw_lut_1, &detail::demod_bw_lut_2,
      &detail::demod_bw_lut_3, &detail::demod_bw_lut_4, &detail::demod_bw_lut_5,
      &detail::demod_bw_lut_6, &detail::demod_bw_lut_7, &detail::demod_bw_lut_8};
  return order >= 2 && order <= 8 ? *tables[static_cast<size_t>(order)] : detail::demod_bw_lut_1;
}

// Target phase margin and its offset (degrees) per filter order; false for an illegal order.
bool phaseTargets(int64_t order, double& target, double& offset) {
  // Indexed by order - 1. The search aims at target minus offset: order 4 gives 62.7 - 0.12 =
  // 62.58 degrees.
  static const std::array<std::array<double, 2>, 8> rows = {
      {{65.3, 0.15}, {63.5, 0.14}, {63.1, 0.13}, {62.7, 0.12}, {61.95, 0.11}, {61.6, 0.1}, {61.3, 0.09}, {61.1, 0.08}}};
  if (order < 1 || order > 8) {
    target = 68.8;
    offset = 0;
    return false;
  }
  target = rows[static_cast<size_t>(order - 1)][0];
  offset = rows[static_cast<size_t>(order - 1)][1];
  return true;
}

struct Response {
  std::vector<double> db;
  std::vector<double> deg;
};

// The phase is the chain's plain sum over its stages, so it can run below -180 degrees without
// jumping to positive values. The margin comparisons, which add 180 to it, rely on that.
Response plantResponse(const detail::PllModel& model, uint64_t order, const std::vector<double>& grid) {
  std::vector<double> gains;
  std::vector<double> phases;
  detail::freqzChain(model.plantChain(order), grid, gains, phases);
  Response r;
  for (size_t k = 0; k < grid.size(); ++k) {
    r.db.push_back(20 * std::log10(gains[k]));
    r.deg.push_back(phases[k] / kPllPi * 180);
  }
  return r;
}

// Unlike the plant's phase, this one comes from a single arctangent and stays within -180 to 180
// degrees.
Response controllerResponse(const detail::PllModel& model, const std::vector<double>& grid) {
  const auto h = detail::freqz(model.controllerTf, grid);
  return {detail::gainDB(h), detail::phaseDeg(h)};
}

// One window of the integral-corner search: controller indices c0 ... c0 + n - 1 against plant
// indices 0 ... n - 1. The bound tests first; then the first crossing of the open-loop gain and
// the phase margin interpolated at it.
struct Window {
  // Reported apart from bounded so that the coarse search can tell a grid where no window gets
  // down to the target phase from one where other tests failed.
  bool passesT1 = false;
  bool bounded = false;
  // Index into the plant grid, not into the controller grid; advise() uses it to look up the
  // frequency in g2.
  size_t crossing = 0;
  double margin = 0;
};

// On two logarithmic grids with equal steps, changing the integral gain shifts the controller
// curve along the frequency axis. Pairing controller point c0 + j with plant point j therefore
// evaluates the loop for a lower integral gain as c0 grows, without computing a new response.
Window scanWindow(const Response& c, const Response& plant, size_t c0, size_t n, double target) {
  Window w;
  const double gF = plant.db.front();
  const double gL = plant.db.at(n - 1);
  const double phiF = plant.deg.front();
  const double phiL = plant.deg.at(n - 1);
  // The tests pair opposite ends of the two curves, so a window that cannot hold the wanted
  // crossing is rejected from four sums. The negated comparisons also reject NaN.
  w.passesT1 = phiL + c.deg.at(c0) + 180 <= target;
  if (!w.passesT1 || !(c.deg.at(c0 + n - 1) + phiF + 180 >= target) || !(c.db.at(c0) + gL <= 0) ||
      !(c.db.at(c0 + n - 1) + gF >= 0)) {
    return w;
  }
  w.bounded = true;
  size_t g = 0;
  double b = 0;
  // Keeps the last point before the gain falls below 0 dB. Sums of 3, 1 and -1 dB leave g = 1 and
  // b = 1. Stopping at n - 2 keeps g + 1 inside the window.
  for (size_t j = 0; j + 1 < n; ++j) {
    const double v = c.db.at(c0 + j) + plant.db.at(j);
    if (g == 0 || (v > 0 && v < b)) {
      g = j;
      b = v;
    }
    if (v < 0) break;
  }
  const double vNext = c.db.at(c0 + g + 1) + plant.db.at(g + 1);
  const double p0 = c.deg.at(c0 + g) + plant.deg.at(g) + 180;
  const double p1 = c.deg.at(c0 + g + 1) + plant.deg.at(g + 1) + 180;
  w.crossing = g;
  // Linear interpolation to 0 dB: with b = 1, vNext = -1, p0 = 62 and p1 = 60, the crossing lies
  // halfway and the margin is 61 degrees.
  w.margin = p0 + (p1 - p0) * b / (b - vNext);
  return w;
}

}  // namespace

// The steps depend on their order: the bandwidth fixes the rate, both shape the plant, the plant
// fixes the proportional gain, and that gain is held while the integral gain is searched, first
// coarsely and then finely. Results go straight into the working members. The coarse search can
// throw when too few frequencies lie below half the rate.
void PllAdvisor::advise() {
  // Demodulator bandwidth from the table of the order.
  const std::vector<detail::DemodBwRow>& table = demodBwTable(order_);
  double y = targetBandwidth_;
  size_t row = 0;
  while (row < table.size() && !(table[row][0] >= y)) ++row;
  // A target above the last bound is evaluated at that bound, so the quadratic is not extrapolated
  // upwards.
  if (row == table.size()) {
    row = table.size() - 1;
    y = table[row][0];
  }
  // For order 1 and a target of 10000 Hz the fourth row gives 2847.5 + 13891.7 + 288.0 = 17027.2
  // Hz, and the 2 percent surplus added below makes it about 17367.8 Hz.
  double w = (y * y * table[row][2] + y * table[row][3]) + table[row][4];
  if (w <= 0) w = row == 0 ? 10 : table[row - 1][1];
  demodBandwidth_ = 1.02 * w;
  d_ = 0;

  double phiT = 0;
  double delta = 0;
  // An illegal order is modelled as order 1 from here on, while the margin stays at the 68.8
  // degrees set by phaseTargets().
  if (!phaseTargets(order_, phiT, delta)) {
    LogRecord(Severity::warning) << "Illegal demodulator order " << order_ << ".";
    order_ = 1;
  }
  const double phiW = phiT - delta;
  const auto order = static_cast<uint64_t>(order_);
  const double orderF = static_cast<double>(order);

  // Picks the fastest rate, in halvings of the base rate, that does not exceed 256 times the
  // demodulator bandwidth. The search stops at 1/128 of the base rate even if that is still
  // faster.
  uint64_t e = 0;
  while (e < 7 && !(detail::kPllBaseRate / static_cast<double>(uint64_t{1} << e) <= 256 * demodBandwidth_)) ++e;
  rateExponent_ = e;
  const double fs = detail::kPllBaseRate / static_cast<double>(uint64_t{1} << e);
  // Frequency ratio of two grid points as seen by the sampled integrator.
  const auto corner = [fs](double f, double f0) { return std::sin(kPllPi * f / fs) / std::sin(kPllPi * f0 / fs); };

  const detail::PllModel m0(1, 0, 0, order, demodBandwidth_, e);
  // For order 1 and a 10000 Hz target the grid runs from 100 Hz to about 173.7 kHz.
  const std::vector<double> g0 = detail::logspace(std::log10(targetBandwidth_ / 100 / orderF),
                                                  std::log10(demodBandwidth_ * 10 / orderF), 128);
  const Response r0 = plantResponse(m0, order, g0);
  size_t a = 0;
  while (a < g0.size() && !(phiT - 180 > r0.deg[a])) ++a;
  // The limits keep a - 2 and a + 1 inside the grid. For a crossing outside them the gain search
  // is skipped, and p_ and i_ are left as they are.
  if (a >= 2 && a <= 124) {
    const std::vector<double> g1 = detail::linspace(g0[a - 2], g0[a + 1], 128);
    std::vector<double> gains1;
    std::vector<double> phases1;
    detail::freqzChain(m0.plantChain(order), g1, gains1, phases1);
    // Scanning down from the top finds the highest frequency whose phase still leaves more than
    // the target margin.
    size_t m = 127;
    while (m > 0 && !(phases1[m] / kPllPi * 180 > phiT - 180)) --m;
    // The plant was modelled with unit proportional gain, so the reciprocal of its gain at this
    // point puts the open-loop crossover there.
    const double kp = 1 / gains1[m];
    LogRecord(Severity::debug) << "Kp search: " << kp << " at " << static_cast<uint64_t>(m);
    // A per-sample sum with this gain matches kp at about half the crossover frequency; the later
    // factor 0.25 moves that corner to about an eighth.
    double ki = kPllPi * g1[m] * kp / fs;

    const std::vector<double> g2 = detail::logspace(std::log10(g1[0]), std::log10(g1[127]), 32);
    // The coarse controller grid reuses this logarithmic step. With a different step, index shifts
    // between the two grids would no longer stand for frequency shifts.
    const double d2 = std::log10(g2[1]) - std::log10(g2[0]);
    const Response r2 = plantResponse(m0, order, g2);

    ki = 0.25 * ki;
    const detail::PllModel m1(kp, ki, 0, order, demodBandwidth_, e);
    const std::vector<double> g3 = detail::logspace(
        std::log10(g2[0]), std::min(std::log10(0.5 * fs), std::log10(g2[31]) + 3), 64);
    const Response c3 = controllerResponse(m1, g3);
    const double gF = r2.db.front();
    const double gL = r2.db.back();
    const double phiF = r2.deg.front();
    const double phiL = r2.deg.back();
    // A first rough placement, using the same four end tests as scanWindow(). If nothing matches,
    // l ends at 64 and the shift below uses the last grid point; l = 0 leaves ki alone.
    size_t l = 0;
    while (l < g3.size() && !(phiW >= phiL + c3.deg[l] + 180 && c3.deg[l] + phiF + 180 >= phiW &&
                               0 >= gL + c3.db[l] && c3.db[l] + gF >= 0)) {
      ++l;
    }
    if (l < g3.size()) LogRecord(Severity::debug) << "Idx search: " << static_cast<uint64_t>(l);
    if (l > 0) ki = ki / corner(g3[l - 1], g3[0]);

    // The trial gain is the integral gain until a window improves on it: the result never depends
    // on the gain the advisor held before.
    i_ = ki;
    p_ = kp;
    bool refine = false;
    size_t crossing = 0;
    for (int pass = 0; pass < kPasses && !refine; ++pass) {
      LogRecord(Severity::debug) << "Start Ki loop " << pass << ", Kp " << kp << ", Kitmp " << ki;
      const detail::PllModel mk(kp, ki, 0, order, demodBandwidth_, e);
      std::vector<double> gk = detail::logspace(
          std::log10(g2[0]), std::log10(g2[0]) + static_cast<double>(8 * kCoarseWindow - 1) * d2, 8 * kCoarseWindow);
      // Removing points at or above half the rate can shorten the grid, so the loops below work
      // from its actual size.
      gk.erase(std::remove_if(gk.begin(), gk.end(), [&](double f) { return !(f < 0.5 * fs); }), gk.end());
      if (gk.size() < kCoarseWindow) {
        throw std::out_of_range("PLL advice: too few frequencies below the Nyquist frequency.");
      }
      const Response ck = controllerResponse(mk, gk);
      bool anyT1 = false;
      bool success = false;
      // A larger s means a smaller integral gain, so the first window that keeps the margin gives
      // the largest gain on this grid.
      for (size_t s = 0; s + kCoarseWindow <= gk.size(); ++s) {
        const Window win = scanWindow(ck, r2, s, kCoarseWindow, phiW);
        anyT1 = anyT1 || win.passesT1;
        if (win.bounded && win.margin > phiW) {
          i_ = ki / corner(gk[s], gk[0]);
          crossing = win.crossing;
          success = true;
          break;
        }
      }
      // If no window brings the phase at the plant's upper end down to the target, lowering the
      // gain only raises that phase, so the trial gain goes to the fine search as it is.
      if (success || !anyT1) {
        if (!success) i_ = ki;
        refine = true;
      } else {
        // Continues from the last window of this pass, so the next pass covers lower gains.
        ki = ki / corner(gk[gk.size() - kCoarseWindow], gk[0]);
      }
    }

    if (refine) {
      // Seven coarse steps around the crossing are split into 127 intervals, a step about 18 times
      // finer.
      const std::vector<double> gs = detail::logspace(std::log10(g2[crossing]) - 3 * d2,
                                                      std::log10(g2[crossing]) + 4 * d2, kFineWindow);
      const Response rs = plantResponse(m0, order, gs);
      const detail::PllModel mq(kp, i_, 0, order, demodBandwidth_, e);
      const double ds = std::log10(gs[1]) - std::log10(gs[0]);
      // This grid has the same step ds, and its point 256 falls on gs[0]. Window 256 therefore
      // stands for the present i_, and lower windows stand for larger gains.
      const std::vector<double> gc =
          detail::logspace(std::log10(gs[0]) - 256 * ds, std::log10(gs[0]) + 127 * ds, 384);
      const Response cc = controllerResponse(mq, gc);
      size_t winner = 256;
      for (size_t k = 256; k-- > 0;) {
        const Window win = scanWindow(cc, rs, k, kFineWindow, phiW);
        if (!win.bounded) continue;
        if (win.margin > phiW) {
          winner = k;
          continue;
        }
        // The first bounded window that misses the margin ends the climb, and the last one that
        // kept it sets the gain. With winner still 256 the ratio is 1; below 256 it is under 1, so
        // i_ grows.
        const double ratio = corner(gc[winner], gc[256]);
        LogRecord(Severity::debug) << fmt::format("Correcting the winning Ki by {:0.4f} on {}", ratio, winner);
        i_ = i_ / ratio;
        break;
      }
    }
    LogRecord(Severity::debug) << "End of loops, Kp " << kp << ", Ki_i " << i_;
  }
  // Set even when the gain search was skipped, but not when it throws.
  rate_ = fs;
}

}  // namespace oxmira
