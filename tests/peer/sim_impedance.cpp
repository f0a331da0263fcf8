// The impedance unit of a simulated device: the nodes the impedance module reads and writes around a
// compensation (wiring, inversion, enables of the output amplitudes, compensation enables), the board
// revision, the compensation delays, and the sinks that keep the last compensation blob uploaded.

#include <algorithm>
#include <string>
#include <vector>

#include "node_tree.h"
#include "sim_device.h"
#include "text_util.h"

namespace oxmira::testpeer {

void SimDevice::addImpedanceUnit() {
  plain("system/boardrevisions/0", NodeKind::Bytes, kRead | kWrite | kSetting).textValue = "1.4";
  setting("system/compdelay/delays/0", NodeKind::Double, 1.5e-9, SimRole::Plain, "s");
  setting("system/compdelay/delays/1", NodeKind::Double, 2.5e-9, SimRole::Plain, "s");
  setting("system/impedance/filter", NodeKind::Int, 0, SimRole::Index);
  setting("system/impedance/application", NodeKind::Int, 1, SimRole::Index);
  setting("system/impedance/calib/user/valid", NodeKind::Int, 0, SimRole::Index);
  setting("system/impedance/calib/internal/store", NodeKind::Int, 0, SimRole::Index);
  plain("system/impedance/calib/user/data", NodeKind::String, kRead | kWrite | kSetting);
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

}  // namespace oxmira::testpeer

namespace oxmira::testpeer {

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
