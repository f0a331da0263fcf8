// The impedance unit of a simulated device: the nodes the impedance module reads and writes around a
// compensation (wiring, inversion, enables of the output amplitudes, compensation enables, cable length,
// amplifier gains), the board revision, the compensation delays, the sinks that keep the last compensation
// blob uploaded, the user compensation the instrument holds (served in several vector blocks), and the
// reference standard mounted at the first impedance channel.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "node_tree.h"
#include "sim_device.h"
#include "text_util.h"

namespace oxmira::testpeer {

namespace {

constexpr uint8_t kElementBytes = 0;
constexpr uint32_t kUserDataFrames = 3;

}  // namespace

void SimDevice::addImpedanceUnit() {
  plain("system/boardrevisions/0", NodeKind::Bytes, kRead | kWrite | kSetting).textValue = "1.4";
  setting("system/compdelay/delays/0", NodeKind::Double, 1.5e-9, SimRole::Plain, "s");
  setting("system/compdelay/delays/1", NodeKind::Double, 2.5e-9, SimRole::Plain, "s");
  setting("system/impedance/filter", NodeKind::Int, 0, SimRole::Index);
  setting("system/impedance/application", NodeKind::Int, 1, SimRole::Index);
  setting("system/impedance/calib/user/valid", NodeKind::Int, 0, SimRole::Index);
  setting("system/impedance/calib/internal/store", NodeKind::Int, 0, SimRole::Index);
  // The user compensation the instrument holds: bytes, served in three vector blocks.
  plain("system/impedance/calib/user/data", NodeKind::Vector, kRead | kWrite | kSetting).vector =
      VectorValue{kElementBytes, {}, 0, kUserDataFrames};
  setting("system/impedance/calib/cablelength", NodeKind::Double, 1.0, SimRole::Plain, "m");
  setting("sigins/1/range", NodeKind::Double, 1.0, SimRole::Plain, "V");
  setting("zctrls/0/tamp/0/currentgain", NodeKind::Int, 1, SimRole::Index);
  setting("zctrls/0/tamp/0/voltagegain", NodeKind::Int, 1, SimRole::Index);
  setting("zctrls/0/tamp/0/offset", NodeKind::Double, 0.0, SimRole::Plain, "V");
  for (const char* kind : {"internal", "user"}) {
    plain(std::string("raw/impedance/calib/") + kind + "/binarydata", NodeKind::Vector, kRead | kWrite | kSetting);
    setting(std::string("imps/0/calib/") + kind + "/enable", NodeKind::Bool, 0);
  }
  setting("sigins/0/on", NodeKind::Bool, 1);
  for (const char* table : {"freqlimit4T", "freqlimit2T"}) {
    for (int i = 0; i < 8; ++i) {
      const auto base = std::string("raw/impedance/calib/") + table + "/" + std::to_string(i) + "/";
      setting(base + "freq", NodeKind::Double, 0, SimRole::Plain, "Hz");
      setting(base + "range", NodeKind::Double, 0, SimRole::Plain, "A");
    }
  }
  setting("imps/0/voltage/invert", NodeKind::Bool, 0);
  setting("imps/0/current/invert", NodeKind::Bool, 0);
  setting("imps/0/output/demod", NodeKind::Int, 1, SimRole::Index);
  setting("imps/0/output/select", NodeKind::Int, 0, SimRole::Index);
  setting("imps/0/auto/bw", NodeKind::Int, 1, SimRole::Index);
  for (int i = 0; i < 4; ++i) {
    const auto n = std::to_string(i);
    setting("sigouts/0/enables/" + n, NodeKind::Bool, 0);
    setting("sigouts/0/amplitudes/" + n, NodeKind::Double, i == 1 ? 0.3 : 0.0, SimRole::Plain, "V");
  }
}

std::complex<double> SimDevice::Standard::impedance(double frequency) const {
  if (r == 0 && c == 0) return 0;
  return r / std::complex<double>(1.0, 2 * std::numbers::pi * frequency * r * c);
}

void SimDevice::vectorTaken(Node& node) {
  devices_.awg().vectorTaken(*this, node);
  if (node.path != path("raw/impedance/calib/user/binarydata")) return;
  Node* data = devices_.tree().find(path("system/impedance/calib/user/data"));
  Node* valid = devices_.tree().find(path("system/impedance/calib/user/valid"));
  if (data == nullptr || valid == nullptr) return;
  data->vector.bytes = node.vector.bytes;
  devices_.tree().preset(*valid, "1");
}

}  // namespace oxmira::testpeer

namespace oxmira::testpeer {

namespace {

std::optional<double> number(const std::string& text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

}  // namespace

// `standard DEV short|open|none|R C`: short 0 ohm, open 1 Tohm parallel 10 pF, R ohm parallel C farad, none
// the resonance again.
std::string impedanceStandardCommand(const std::vector<SimDevice*>& devices, const std::vector<std::string>& words) {
  std::optional<SimDevice::Standard> standard;
  if (words.size() == 3 && words[2] == "short") {
    standard = SimDevice::Standard{0, 0};
  } else if (words.size() == 3 && words[2] == "open") {
    standard = SimDevice::Standard{1e12, 1e-11};
  } else if (words.size() == 4) {
    const auto r = number(words[2]);
    const auto c = number(words[3]);
    if (!r || !c) return "ERR bad standard " + words[2] + " " + words[3];
    standard = SimDevice::Standard{*r, *c};
  } else if (!(words.size() == 3 && words[2] == "none")) {
    return "ERR usage: standard DEV short|open|none|R C";
  }
  for (auto* device : devices) device->mountStandard(standard);
  return "OK";
}

// `blob PATH`: the element type and the bytes (hex) of a vector node, such as a compensation blob sink.
std::string impedanceBlobCommand(NodeTree& tree, const std::vector<std::string>& words) {
  if (words.size() != 2) return "ERR usage: blob PATH";
  const Node* node = tree.find(words[1]);
  if (node == nullptr || node->kind != NodeKind::Vector) return "ERR no vector node " + words[1];
  const Bytes& bytes = node->vector.bytes;
  const size_t skip = 0;
  return "OK blob " + std::to_string(node->vector.elementType) + " " + std::to_string(bytes.size() - skip) + " " +
         toHex(bytes.data() + skip, bytes.size() - skip);
}

}  // namespace oxmira::testpeer
