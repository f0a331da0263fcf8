#pragma once
// What the sweeper tests against the simulated devices share: the devices' model of the measured signal, the
// sweeper parameters of a case, and readers of the results and of the peer's log.

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "modules/common/core_module.h"
#include "modules/sweeper/sweep_grids.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "support/peer_process.h"

namespace oxmira::testing::sweeps {

using ParamValue = std::variant<int64_t, double, std::string>;
using Params = std::vector<std::pair<std::string, ParamValue>>;

// The one resonance of the simulated devices.
inline std::complex<double> resonance(double f) {
  constexpr double f0 = 1e5;
  constexpr double q = 10;
  if (f == 0) return 0;
  return 1.0 / std::complex<double>(1.0, q * (f / f0 - f0 / f));
}

// The marker that the simulated device writes into x and y while a change settles.
constexpr double kMarker = 1e6;

inline void applyParams(CoreModule& module, const Params& params) {
  for (const auto& [path, value] : params) {
    std::visit([&, &path = path](const auto& v) { module.set(path, v); }, value);
  }
}

inline std::vector<CoreSweeperWave> recordings(const CoreNodeTree& tree, const std::string& path) {
  std::vector<CoreSweeperWave> waves;
  const auto found = tree.find(path);
  if (found == tree.end()) return waves;
  for (const auto& chunk : static_cast<const VxData<CoreSweeperWave>&>(*found->second)) {
    if (!chunk->data.empty()) waves.push_back(chunk->data.back());
  }
  return waves;
}

// What a node measures at a grid value: the signal pair and its names (a node of single values has no
// imaginary part: `imag` null).
struct Expectation {
  std::string path;
  std::function<std::complex<double>(double)> value;
  const char* real = "x";
  const char* imag = "y";
};

inline Expectation demod(const std::string& path, double amplitude = 1.0) {
  return {path, [amplitude](double f) { return amplitude * resonance(f); }};
}

inline void expectPoints(const CoreSweeperWave& wave, const std::vector<double>& grid, const Expectation& e,
                         uint64_t minimumCount) {
  EXPECT_EQ(wave.doubleSignal("grid"), grid) << e.path;
  const auto& real = wave.doubleSignal(e.real);
  const auto& counts = wave.uint64Signal("count");
  ASSERT_EQ(real.size(), grid.size());
  for (size_t i = 0; i < grid.size(); ++i) {
    const std::complex<double> expected = e.value(grid[i]);
    EXPECT_NEAR(real[i], expected.real(), 1e-9 * (1 + std::abs(expected))) << e.path << " point " << i;
    if (e.imag != nullptr) {
      EXPECT_NEAR(wave.doubleSignal(e.imag)[i], expected.imag(), 1e-9 * (1 + std::abs(expected)))
          << e.path << " point " << i;
    }
    EXPECT_NE(real[i], kMarker);
    EXPECT_GE(counts[i], minimumCount) << e.path << " point " << i;
  }
}

// Reads the finished sweeper's results and checks the first `count` recordings of every expected node.
inline void expectRecordings(CoreModule& sweeper, const std::vector<Expectation>& expected,
                             const std::vector<double>& grid, size_t count) {
  CoreNodeTree tree;
  sweeper.readNodes(tree);
  for (const auto& e : expected) {
    const auto waves = recordings(tree, e.path);
    ASSERT_GE(waves.size(), count) << e.path;
    for (size_t r = 0; r < count; ++r) {
      SCOPED_TRACE("recording " + std::to_string(r));
      expectPoints(waves[r], grid, e, 3);
    }
  }
}

inline std::vector<double> linear(double start, double stop, size_t n) {
  return detail::makeLinearGrid(start, stop, n);
}

inline Params with(Params params, const Params& more) {
  params.insert(params.end(), more.begin(), more.end());
  return params;
}

// A set as the peer received it: the node's path and the value's text.
struct PeerSet {
  std::string path;
  std::string value;
};

// The text of the member `key` of one JSON line of the peer's log, quoted or not; empty when it is missing.
inline std::string logMember(const std::string& line, const std::string& key) {
  const std::string prefix = "\"" + key + "\":";
  const auto at = line.find(prefix);
  if (at == std::string::npos) return {};
  size_t begin = at + prefix.size();
  if (begin < line.size() && line[begin] == '"') {
    ++begin;
    return line.substr(begin, line.find('"', begin) - begin);
  }
  return line.substr(begin, line.find_first_of(",}", begin) - begin);
}

// The sets of the sweep, in the order the peer received them.
inline std::vector<PeerSet> peerSets(testing::PeerProcess& peer) {
  std::vector<PeerSet> sets;
  for (const auto& line : peer.log()) {
    if (line.find("\"kind\":\"set") == std::string::npos &&
        line.find("\"kind\":\"syncSet") == std::string::npos) {
      continue;
    }
    std::string path = logMember(line, "path");
    if (path.empty()) continue;
    sets.push_back({std::move(path), logMember(line, "value")});
  }
  return sets;
}

// The paths of the sets of the preparation and of the first points, in the order the peer received them.
inline std::vector<std::string> setPaths(testing::PeerProcess& peer) {
  std::vector<std::string> paths;
  for (auto& set : peerSets(peer)) paths.push_back(std::move(set.path));
  return paths;
}

}  // namespace oxmira::testing::sweeps
