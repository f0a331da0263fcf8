/*
 * Maps a device type text to a DeviceModel and rounds a requested time constant to one the
 * family's filter can store. modelOf makes two independent lookups: the family by first matching
 * prefix, the limits and options by exact name. applyTimeConstant turns the request into a
 * coefficient code and back, so the rounding shows in its result. The functions keep no state and
 * read only constant tables.
 */
#include "sim_models.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "text_util.h"

namespace oxmira::testpeer {

namespace {

constexpr uint32_t kCoarseBit = 0x20000;
constexpr uint32_t kMaxMagnitude = 0x1FFFF;
constexpr double kCoarseScale = 262144.0;     // 2^18
constexpr double kFineScale = 1073741824.0;   // 2^30
// Time constants without filter constants: a range wide enough for any test.
constexpr double kPlainMinTc = 1e-7;
constexpr double kPlainMaxTc = 1e3;

double filterRate(const FilterClock& f) {
  return f.clock / f.divider;
}

// The time constant of a coefficient, in seconds.
double coefficientTc(const FilterClock& f, double coefficient) {
  // Inverts coefficient = 1 - exp(-1 / (tc * rate)), so a larger coefficient means a shorter time
  // constant. A coefficient of 0 would give minus infinity.
  return -1.0 / std::log(1.0 - coefficient) / filterRate(f);
}

double minTc(const FilterClock& f) {
  return coefficientTc(f, static_cast<double>(kMaxMagnitude) / kCoarseScale);
}
// Coarse magnitude 1 equals fine magnitude 4096 (both 2^-18), so the fine scale serves
// coefficients up to 4097 / 2^30; for RMD that means about 18.6 ms and longer.
double switchTc(const FilterClock& f) {
  return coefficientTc(f, 4097.0 / kFineScale);
}
double maxTc(const FilterClock& f) {
  return coefficientTc(f, 1.0 / kFineScale);
}

struct FamilyRow {
  std::string_view name;
  std::optional<FilterClock> filter;
  bool resultVectors;
};

// Longer names first where one begins another (KVTGIB before KVT).
constexpr std::array<FamilyRow, 11> kFamilies{{
    {"NX4", FilterClock{210e6, 114}, false},
    {"RMD", FilterClock{1.8e9, 128}, false},
    {"PZ", FilterClock{60e6, 14}, false},
    {"WKFEB", FilterClock{1.8e9, 128}, false},
    {"KVTGIB", std::nullopt, true},
    {"KVT", FilterClock{2e9, 40}, true},
    {"ZELM", std::nullopt, false},
    {"HWMOCK", std::nullopt, false},
    {"BLQ", FilterClock{4e9, 80}, true},
    {"MIRV", std::nullopt, false},
    {"DXR", FilterClock{2e9, 40}, true},
}};

struct ModelRow {
  std::string_view name;
  std::string_view options;
  double maxFrequency;
  bool negativeFrequency;
  bool multiband;
};

constexpr std::array<ModelRow, 10> kModels{{
    {"NX4", "PLL\nMOD", 1.02e6, false, false},
    {"RMDEN", "AWG\nBOX\nCNT\nIA\nPID", 6e8, true, false},
    {"PZ", "IA\nPID", 5e6, true, false},
    {"WKFEB", "AWG\nPID", 5e7, true, false},
    {"HWMOCK", "ZB", 5e7, true, false},
    {"KVTEN", "BOX\nPID", 8.5e9, true, true},
    {"KVT", "PID", 6e8, true, false},
    {"BLQEN", "PID", 5e6, true, false},
    {"DXREN", "PID", 6e8, true, false},
    {"ZELM", "", 1e6, false, false},
}};

}  // namespace

double codeToTimeConstant(const FilterClock& filter, uint32_t code) {
  const double magnitude = code & ~kCoarseBit;
  return coefficientTc(filter, (code & kCoarseBit) ? magnitude / kCoarseScale : magnitude / kFineScale);
}

uint32_t timeConstantToCode(const FilterClock& filter, double tc) {
  tc = tc < minTc(filter) ? minTc(filter) : std::min(tc, maxTc(filter));
  // The exact coefficient; its floor and the next step up bracket tc. RMD at 1 ms: x * 2^18 is
  // about 18.64, so lo is coarse 18 (1.036 ms) and hi coarse 19 (0.981 ms), and hi wins as the
  // nearer.
  const double x = 1.0 - std::exp(-static_cast<double>(filter.divider) / (tc * filter.clock));
  uint32_t lo = 0;
  uint32_t hi = 0;
  if (tc >= switchTc(filter)) {
    lo = static_cast<uint32_t>(std::min<double>(kMaxMagnitude, std::floor(x * kFineScale)));
    hi = lo < kMaxMagnitude - 1 ? lo + 1 : lo;
    // Comes after hi is derived from lo: near the longest time constant x can floor to 0, and code
    // 0 has no finite time constant.
    if (lo == 0) lo = 1;
  } else {
    const auto c = static_cast<uint32_t>(std::min<double>(kMaxMagnitude, std::floor(x * kCoarseScale)));
    hi = (c < kMaxMagnitude - 1 ? c + 1 : c) | kCoarseBit;
    // For c = 1 the lower neighbour is fine 4097, closer to x than coarse 1; x lies above it
    // because tc is below switchTc here.
    lo = c == 1 ? 0x1001 : (c | kCoarseBit);
  }
  if (hi == 0) hi = 1;
  const double tcLo = codeToTimeConstant(filter, lo);
  const double tcHi = codeToTimeConstant(filter, hi);
  return tcLo - tc > tc - tcHi ? hi : lo;
}

double DeviceModel::minTimeConstant() const {
  return filter ? minTc(*filter) : kPlainMinTc;
}

double DeviceModel::maxTimeConstant() const {
  return filter ? maxTc(*filter) : kPlainMaxTc;
}

double DeviceModel::applyTimeConstant(double tc) const {
  // Comparisons with NaN are false, so the clamp below would pass it through.
  if (std::isnan(tc)) tc = minTimeConstant();
  if (filter) return codeToTimeConstant(*filter, timeConstantToCode(*filter, tc));
  return std::clamp(tc, kPlainMinTc, kPlainMaxTc);
}

DeviceModel modelOf(std::string_view text) {
  DeviceModel model;
  model.name = toUpper(trim(text));
  model.family = "unknown";
  for (const auto& f : kFamilies) {
    if (model.name.starts_with(f.name)) {
      model.family = std::string(f.name);
      model.filter = f.filter;
      model.resultVectors = f.resultVectors;
      break;
    }
  }
  if (model.filter) model.sampleClock = model.filter->clock;
  // A text with a known prefix but no row here, such as "KVTX", keeps its family's filter and the
  // default limits, with empty options.
  for (const auto& m : kModels) {
    if (model.name == m.name) {
      model.options = std::string(m.options);
      model.maxFrequency = m.maxFrequency;
      model.negativeFrequency = m.negativeFrequency;
      model.multiband = m.multiband;
    }
  }
  return model;
}

std::string_view defaultModelName(bool nx4Server) {
  return nx4Server ? "NX4" : "RMDEN";
}

}  // namespace oxmira::testpeer
