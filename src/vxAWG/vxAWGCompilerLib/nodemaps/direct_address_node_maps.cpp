// The node maps of the kinds whose nodes sit at direct register addresses: kind 1 (RMDEN) and kind 4 (RMDUT).
//
// The registers come in subtrees of numbered units with equal layout ("demods/3/...", "pids/1/..."): a node's
// address is its unit's base (base + stride * unit) plus its leaf's offset, and a leaf with a number of its
// own
// ("sigouts/1/amplitudes/5") adds an inner stride per number. The tables below hold those rules; the map is
// generated from them. Kind 4 has the register layout of kind 1 for every node the two share: its map is a
// selection of kind 1's subtrees, the first oscillator and one node of its own.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/nodemaps/node_map.h"

namespace oxmira {
namespace direct_maps_detail {

constexpr NodeMapType I = NodeMapType::Integer;
constexpr NodeMapType L = NodeMapType::Long;
constexpr NodeMapType F = NodeMapType::Float;
constexpr NodeMapType D = NodeMapType::Double;
constexpr NodeMapType Q = NodeMapType::Frequency;

// A fast address per unit: base + stride * unit.
struct FastRule {
  uint32_t base;
  uint32_t stride;
};

// One leaf of a unit: "{}" in `leaf` stands for its own number 0 to count - 1, each `innerStride` further.
struct LeafRule {
  std::string_view leaf;
  uint32_t offset;
  NodeMapType type;
  uint32_t count = 1;
  uint32_t innerStride = 0;
  std::optional<FastRule> fast = std::nullopt;
};

// A subtree: "{}" in `prefix` stands for the unit number 0 to units - 1. A single unit without a number
// ("scopes/0") has base 0 and gives its leaves' addresses whole.
struct SubtreeRule {
  std::string_view prefix;
  uint32_t units;
  uint32_t base;
  uint32_t stride;
  std::vector<LeafRule> leaves;
};

// `first`, then `second`.
std::vector<LeafRule> withLeaves(std::vector<LeafRule> first, const std::vector<LeafRule>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

const std::vector<SubtreeRule>& rmdenSubtrees() {
  // The leaves the pulse-width analysers of both directions share, and the operands of the arithmetic units.
  static const std::vector<LeafRule> pwaLeaves = {
      {"enable", 0x00, I},      {"single", 0x04, I},   {"oscselect", 0x08, I}, {"insel", 0x0C, I},
      {"mode", 0x10, I},        {"harmonic", 0x14, I}, {"shift", 0x18, F},     {"termination", 0x1C, I},
      {"samplecount", 0x20, L}, {"holdoff", 0x28, F}};
  static const std::vector<LeafRule> opsLeaves = {{"ops/{}/demodselect", 0x10, I, 2, 0x10},
                                                  {"ops/{}/value", 0x14, I, 2, 0x10},
                                                  {"ops/{}/coeff", 0x18, I, 2, 0x10},
                                                  {"ops/{}/scale", 0x1C, F, 2, 0x10}};
  static const std::vector<SubtreeRule> subtrees = {
      {"oscs/{}", 8, 0x1400, 0x8, {{"freq", 0x00, Q, 1, 0, FastRule{0x0, 0x8}}}},
      {"demods/{}",
       8,
       0x1500,
       0x80,
       {{"adcselect", 0x00, I},
        {"order", 0x04, I},
        {"rate", 0x0C, F},
        {"oscselect", 0x10, I, 1, 0, FastRule{0x30000040, 0x4}},
        {"harmonic", 0x14, I},
        {"phaseshift", 0x18, I, 1, 0, FastRule{0x3000008C, 0x40}},
        {"sinc", 0x1C, I},
        {"bypass", 0x20, I},
        {"timeconstant", 0x24, F},
        {"enable", 0x28, I}}},
      {"scopes/0",
       1,
       0,
       0,
       {{"enable", 0x1A00, I},
        {"time", 0x1A04, I},
        {"trigenable", 0x1A08, I},
        {"trigrising", 0x1A0C, I},
        {"trigfalling", 0x1A10, I},
        {"triglevel", 0x1A14, F},
        {"length", 0x1A18, I},
        {"trigholdoff", 0x1A1C, F},
        {"trigchannel", 0x1A24, I},
        {"channels/{}/inputselect", 0x1A28, I, 2, 0x8},
        {"channels/{}/bwlimit", 0x1A2C, I, 2, 0x8},
        {"segments/count", 0x1A38, I},
        {"channel", 0x1A3C, I},
        {"single", 0x1A40, I},
        {"trighysteresis/absolute", 0x1A50, F},
        {"cont", 0x1A54, I},
        {"trighysteresis/relative", 0x1A5C, F},
        {"trighysteresis/mode", 0x1A60, I},
        {"trigforce", 0x1A64, I},
        {"segments/counts/enable", 0x1A6C, I},
        {"trigstate", 0x1A78, I},
        {"triggate/enable", 0x1A80, I},
        {"triggate/inputselect", 0x1A84, I},
        {"trigreference", 0x1A88, F},
        {"trigdelay", 0x1A8C, F},
        {"trigholdofftriggerenable", 0x1A90, I},
        {"trigholdofftrigger", 0x1A94, I},
        {"channels/{}/limitlower", 0x1AA0, F, 2, 0xC},
        {"channels/{}/limitupper", 0x1AA4, F, 2, 0xC},
        {"stream/enables/{}", 0xEC00, I, 2, 0x4},
        {"stream/rate", 0xEC08, I}}},
      {"_/dios/0", 1, 0, 0, {{"output", 0x1C0C, I}}},
      {"sigins/{}",
       2,
       0x1D00,
       0x80,
       {{"ac", 0x04, I},
        {"imp50", 0x08, I},
        {"bw", 0x20, I},
        {"on", 0x24, I},
        {"range", 0x28, I},
        {"diff", 0x3C, I},
        {"autorange", 0x40, I},
        {"scaling", 0x44, F}}},
      {"sigouts/{}",
       2,
       0x1E00,
       0x40,
       {{"on", 0x00, I},
        {"range", 0x04, F},
        {"imp50", 0x14, I},
        {"autorange", 0x20, I},
        {"offset", 0x30, F},
        {"enables/{}", 0x200, I, 8, 0x8},
        {"amplitudes/{}", 0x204, F, 8, 0x8}}},
      {"mods/{}",
       2,
       0x2200,
       0x100,
       {{"enable", 0x00, I},
        {"output", 0x04, I},
        {"mode", 0x08, I},
        {"sidebands/{}/mode", 0x0C, I, 2, 0x4},
        {"freqdevenable", 0x14, I},
        {"freqdev", 0x18, F},
        {"index", 0x1C, F},
        {"sampleenable", 0x20, I},
        {"operation", 0x24, I},
        {"rate", 0x28, F},
        {"trigger", 0x2C, I},
        {"carrier/inputselect", 0x30, I},
        {"sidebands/{}/inputselect", 0x34, I, 2, 0x4},
        {"carrier/order", 0x3C, I},
        {"sidebands/{}/order", 0x40, I, 2, 0x4},
        {"carrier/timeconstant", 0x48, F},
        {"sidebands/{}/timeconstant", 0x4C, F, 2, 0x4},
        {"carrier/oscselect", 0x54, I},
        {"sidebands/{}/oscselect", 0x58, I, 2, 0x4},
        {"carrier/harmonic", 0x60, I},
        {"sidebands/{}/harmonic", 0x64, I, 2, 0x4},
        {"carrier/phaseshift", 0x6C, F},
        {"sidebands/{}/phaseshift", 0x70, F, 2, 0x4},
        {"carrier_enable", 0x78, I},
        {"sidebands/{}/enable", 0x7C, I, 2, 0x4},
        {"carrier_gain", 0x84, F},
        {"sideband0_gain", 0x88, F},
        {"sideband1_gain", 0x8C, F}}},
      {"boxcars/{}",
       2,
       0x4200,
       0x80,
       {{"enable", 0x00, I},
        {"periods", 0x04, I},
        {"windowstart", 0x08, F},
        {"insel", 0x18, I},
        {"oscsel", 0x1C, I},
        {"limitrate", 0x2C, F},
        {"baseline/enable", 0x30, I},
        {"baseline/windowstart", 0x34, F},
        {"windowsize", 0x3C, F}}},
      {"outputpwas/{}", 2, 0x4300, 0x80, withLeaves(pwaLeaves, {{"progress", 0x2C, F}, {"status", 0x30, I}})},
      {"inputpwas/{}", 2, 0x4400, 0x80, pwaLeaves},
      {"pids/{}",
       4,
       0x4800,
       0x100,
       {{"enable", 0x00, I},
        {"demod/adcselect", 0x04, I},
        {"demod/order", 0x08, I},
        {"demod/timeconstant", 0x0C, F},
        {"setpoint", 0x10, F},
        {"dlimittimeconstant", 0x14, F},
        {"limitupper", 0x18, F},
        {"limitlower", 0x1C, F},
        {"p", 0x20, F},
        {"i", 0x24, F},
        {"d", 0x28, F},
        {"demod/harmonic", 0x2C, I},
        {"outputchannel", 0x34, I},
        {"output", 0x38, I},
        {"phaseunwrap", 0x48, I},
        {"stream/rate", 0x5C, F},
        {"rate", 0x64, F},
        {"mode", 0x68, I},
        {"inputsource", 0x6C, I},
        {"inputchannel", 0x70, I},
        {"center", 0x74, D},
        {"pll/automode", 0x94, I}}},
      {"awgs/0",
       1,
       0,
       0,
       {{"enable", 0x5000, I},
        {"single", 0x5004, I},
        {"time", 0x5008, I},
        {"userregs/{}", 0x5060, I, 16, 0x4},
        {"triggers/{}/level", 0x5200, F, 2, 0x40},
        {"triggers/{}/hysteresis/absolute", 0x5204, F, 2, 0x40},
        {"triggers/{}/hysteresis/relative", 0x5208, F, 2, 0x40},
        {"triggers/{}/hysteresis/mode", 0x520C, I, 2, 0x40},
        {"triggers/{}/rising", 0x5210, I, 2, 0x40},
        {"triggers/{}/falling", 0x5214, I, 2, 0x40},
        {"triggers/{}/channel", 0x5218, I, 2, 0x40},
        {"triggers/{}/force", 0x521C, I, 2, 0x40},
        {"triggers/{}/state", 0x5220, I, 2, 0x40},
        {"triggers/{}/gate/enable", 0x5224, I, 2, 0x40},
        {"triggers/{}/gate/inputselect", 0x5228, I, 2, 0x40},
        {"auxtriggers/{}/channel", 0x5300, I, 2, 0x10},
        {"auxtriggers/{}/rising", 0x5304, I, 2, 0x10},
        {"auxtriggers/{}/falling", 0x5308, I, 2, 0x10},
        {"auxtriggers/{}/state", 0x530C, I, 2, 0x10},
        {"outputs/{}/amplitude", 0x5500, F, 2, 0x40},
        {"outputs/{}/mode", 0x5504, I, 2, 0x40}}},
      {"auxouts/{}",
       4,
       0xD700,
       0x40,
       {{"preoffset", 0x00, D},
        {"offset", 0x08, F},
        {"scale", 0x10, F},
        {"limitlower", 0x20, F},
        {"limitupper", 0x24, F},
        {"outputselect", 0x34, I},
        {"demodselect", 0x38, I}}},
      {"triggers/in/{}", 4, 0xD900, 0x20, {{"imp50", 0x00, I}, {"level", 0x04, I}, {"dcc_fedge", 0x10, I}}},
      {"triggers/out/{}",
       4,
       0xDA00,
       0x20,
       {{"srcsel", 0x00, I},
        {"dir", 0x04, I},
        {"static_value", 0x08, I},
        {"hold", 0x10, I},
        {"delay", 0x14, F}}},
      {"aucarts/{}", 2, 0xE800, 0x40,
       withLeaves({{"mode", 0x00, I}, {"enable", 0x04, I}, {"rate", 0x08, F}}, opsLeaves)},
      {"aupolars/{}", 2, 0xEA00, 0x40,
       withLeaves(
           withLeaves({{"mode", 0x00, I}, {"enable", 0x04, I}, {"rate", 0x08, F}, {"reserved1", 0x0C, I}},
                      opsLeaves),
           {{"flags", 0x34, I}})},
  };
  return subtrees;
}

// "{}" in `pattern` replaced by `number`; a pattern without it stays as it is.
std::string numbered(std::string_view pattern, uint32_t number) {
  return fmt::format(fmt::runtime(pattern), number);
}

void addSubtree(std::map<std::string, NodeMapItem>& items, const SubtreeRule& subtree) {
  for (uint32_t unit = 0; unit < subtree.units; ++unit) {
    const std::string prefix = numbered(subtree.prefix, unit);
    const uint32_t base = subtree.base + subtree.stride * unit;
    for (const LeafRule& leaf : subtree.leaves) {
      std::optional<uint32_t> fast;
      if (leaf.fast) fast = leaf.fast->base + leaf.fast->stride * unit;
      for (uint32_t inner = 0; inner < leaf.count; ++inner) {
        const uint32_t address = base + leaf.offset + leaf.innerStride * inner;
        items.insert_or_assign(
            prefix + "/" + numbered(leaf.leaf, inner),
            NodeMapItem(std::make_unique<DirectAddrNodeMapData>(address), leaf.type, fast));
      }
    }
  }
}

std::map<std::string, NodeMapItem> rmdenItems() {
  std::map<std::string, NodeMapItem> items;
  for (const SubtreeRule& subtree : rmdenSubtrees()) addSubtree(items, subtree);
  return items;
}

// The subtrees kind 4 shares with kind 1, and the one oscillator it has.
bool sharedWithRmdut(const std::string& path) {
  for (const std::string_view prefix :
       {"scopes/0/", "sigins/", "sigouts/", "awgs/0/", "auxouts/", "triggers/in/", "triggers/out/"}) {
    if (path.starts_with(prefix)) return true;
  }
  return path == "oscs/0/freq";
}

}  // namespace direct_maps_detail

template <>
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceType::rmden>::get() {
  return std::make_unique<NodeMap>(direct_maps_detail::rmdenItems());
}

template <>
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceType::rmdut>::get() {
  std::map<std::string, NodeMapItem> items = direct_maps_detail::rmdenItems();
  std::erase_if(items, [](const auto& entry) { return !direct_maps_detail::sharedWithRmdut(entry.first); });
  items.insert_or_assign(
      "qas/0/integration/length",
      NodeMapItem(std::make_unique<DirectAddrNodeMapData>(0x673C), NodeMapType::Integer, 0x34));
  return std::make_unique<NodeMap>(std::move(items));
}

}  // namespace oxmira
