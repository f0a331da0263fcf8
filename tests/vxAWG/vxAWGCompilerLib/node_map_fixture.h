#pragma once
// A small node map for the tests of the node-writing built-ins: one entry of each value type, with and
// without fast address, direct and by register-set name, and the path of a node the map lacks.

#include <map>
#include <memory>
#include <string>

#include "vxAWG/vxAWGCompilerLib/nodemaps/node_map.h"

namespace oxmira::testing {

inline constexpr const char* kMissingNodePath = "sigouts/9/missing";

inline std::map<std::string, NodeMapItem> nodeMapFixtureItems() {
  std::map<std::string, NodeMapItem> items;
  const auto direct = [&](const std::string& path, uint32_t address, NodeMapType type,
                          std::optional<uint32_t> fast = std::nullopt) {
    items.emplace(path, NodeMapItem(std::make_unique<DirectAddrNodeMapData>(address), type, fast));
  };
  const auto named = [&](const std::string& path, const std::string& set, std::vector<int32_t> index,
                         NodeMapType type) {
    items.emplace(path, NodeMapItem(std::make_unique<VirtAddrNodeMapData>(set, std::move(index)), type));
  };
  direct("sigouts/0/enables/0", 0x1200, NodeMapType::Integer, 0x40);  // fast, one word
  direct("triggers/out/0/delay", 0x1300, NodeMapType::Long, 0x41);     // fast, two words
  direct("dios/0/output", 0x1400, NodeMapType::Integer);              // direct only
  named("awgs/0/outputs/0/amplitude", "AWGAMPL", {0, 0}, NodeMapType::Float);
  named("sigouts/0/offset", "SIGOUTOFFS", {0}, NodeMapType::Double);
  named("oscs/0/freq", "OSCFREQ", {0}, NodeMapType::Frequency);
  named("sines/0/phaseshift", "SINEPHASE", {0}, NodeMapType::Phase);
  return items;
}

inline std::unique_ptr<NodeMap> nodeMapFixture() {
  return std::make_unique<NodeMap>(nodeMapFixtureItems());
}

}  // namespace oxmira::testing
