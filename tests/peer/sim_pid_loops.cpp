// The simulated device's PID and PLL nodes (every index a client may select) and the PID plant.

#include "sim_pid_loops.h"

#include <string>

#include "sim_device.h"

namespace {

constexpr uint32_t kAwgCores = 2;
constexpr uint32_t kAwgWaves = 4;
// The element type code of 16-bit words, the same code that simVectorValue packs with u16.
constexpr uint8_t kElementWord = 1;
constexpr unsigned kAwgAccess = oxmira::testpeer::kRead | oxmira::testpeer::kWrite | oxmira::testpeer::kSetting;

}  // namespace

namespace oxmira::testpeer {

// Takes the sample's parity from its timestamp instead of a counter, so the result depends on the
// arguments alone. With p = 1.5 and i = 220000 the spread is 1, and the samples alternate +1, -1
// around a mean of 0.
double PidPlant::error(double p, double i, uint64_t ts, uint64_t dt) {
  // The dt test must come first, as it guards the division; a zero spacing counts as an even
  // sample.
  const bool odd = dt != 0 && (ts / dt) % 2 == 1;
  const double spread = (i - kBestI) / kISpread;
  return (p - kBestP) + (odd ? -spread : spread);
}

void SimDevice::addPidLoops() {
  for (uint32_t k = 0; k < kPids; ++k) {
    const auto base = "pids/" + std::to_string(k) + "/";
    // Only indices from 1 up get enable and center from this loop; do not rely on it for those two
    // nodes of PID 0.
    if (k > 0) {
      setting(base + "enable", NodeKind::Bool, 0);
      setting(base + "center", NodeKind::Double, 0);
    }
    setting(base + "input", NodeKind::Int, 0, SimRole::Index);
    setting(base + "output", NodeKind::Int, 0, SimRole::Index);
    setting(base + "inputchannel", NodeKind::Int, 0, SimRole::Index);
    setting(base + "outputchannel", NodeKind::Int, 0, SimRole::Index);
    const uint32_t p = setting(base + "p", NodeKind::Double, PidPlant::kBestP);
    const uint32_t i = setting(base + "i", NodeKind::Double, PidPlant::kBestI);
    // Keeps what setting returned for the two gains of PID 0, the one loop whose gains drive the
    // plant; the other PIDs' gains are plain stored values.
    if (k == 0) {
      pidP_ = p;
      pidI_ = i;
    }
    setting(base + "d", NodeKind::Double, 0.0);
    // Only the NX4 family has its own default rate; any other family, "unknown" included, starts
    // at 1.40625e7.
    setting(base + "rate", NodeKind::Double, model_.family == "NX4" ? 426000 : 1.40625e7, SimRole::Plain, "1/s");
    setting(base + "dlimittimeconstant", NodeKind::Double, 0.0, SimRole::Plain, "s");
    setting(base + "demod/order", NodeKind::Int, 4, SimRole::Order);
    setting(base + "demod/timeconstant", NodeKind::Double, 1e-3, SimRole::TimeConstant, "s");
    setting(base + "demod/harmonic", NodeKind::Int, 1, SimRole::Harmonic);
    setting(base + "range", NodeKind::Double, 1.0);
    setting(base + "limitlower", NodeKind::Double, -1.0);
    setting(base + "limitupper", NodeKind::Double, 1.0);
  }
  // Nothing is kept from these calls, so the PLL gains have no link to the plant.
  for (uint32_t k = 0; k < kPlls; ++k) {
    const auto base = "plls/" + std::to_string(k) + "/";
    setting(base + "enable", NodeKind::Bool, 0);
    setting(base + "autotimeconstant", NodeKind::Int, 1, SimRole::Index);
    setting(base + "autopid", NodeKind::Int, 1, SimRole::Index);
    setting(base + "p", NodeKind::Double, 1.0);
    setting(base + "i", NodeKind::Double, 100000.0);
    setting(base + "d", NodeKind::Double, 0.0);
    setting(base + "timeconstant", NodeKind::Double, 1e-3, SimRole::TimeConstant, "s");
    setting(base + "order", NodeKind::Int, 4, SimRole::Order);
    setting(base + "harmonic", NodeKind::Int, 1, SimRole::Harmonic);
  }
}

// The sample clock and the AWG wave memory that the precompensation advisor reads: per AWG core a
// descriptor (a JSON text, empty until a control loads one) and four waves of 16-bit words.
void SimDevice::addAwgWaves() {
  // plain hands back the node it made, so the start value is written straight into it.
  plain("system/clocks/sampleclock/freq", NodeKind::Double, kAwgAccess, "Hz").doubleValue = 2.4e9;
  for (uint32_t core = 0; core < kAwgCores; ++core) {
    const auto base = "awgs/" + std::to_string(core) + "/waveform/";
    plain(base + "descriptors", NodeKind::Vector, kAwgAccess).vector = {kElementAsciiz, {}};
    // The waves start with no bytes but already carry their element type, so an empty wave still
    // reads as 16-bit words. The last path is awgs/1/waveform/waves/3.
    for (uint32_t wave = 0; wave < kAwgWaves; ++wave) {
      plain(base + "waves/" + std::to_string(wave), NodeKind::Vector, kAwgAccess).vector = {kElementWord, {}};
    }
  }
}

}  // namespace oxmira::testpeer
