/*
 * Adds the nodes a timeline run uses to a simulated device and turns writes to its AWG enable
 * nodes into bursts on gated demodulator streams. The burst command stores a gate under the
 * stream's lower-case path; a later nonzero enable write reaches enabled(), which appends bursts
 * to each gate of that device. Stream code then asks gate() for the entry and uses burstOf and
 * nextStartAfter to tell samples from silence. Both searches rely on the bursts staying in
 * ascending order of start.
 */
#include "sim_timeline.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "sim_daq_bursts.h"
#include "sim_device.h"
#include "text_util.h"

namespace oxmira::testpeer {

namespace {

constexpr uint32_t kWaves = 64;
constexpr uint32_t kTriggerOutputs = 4;
constexpr uint32_t kScopes = 2;

}  // namespace

// ---- nodes of a device ---------------------------------------------------------------------------

void SimDevice::addTimelineNodes() {
  auto& tree = devices_.tree();
  // Comes before the early return below, so a device without AWG cores loses its old gates too.
  devices_.timeline().forget(*this);
  const auto core = [](uint32_t k) { return "raw/awgs/" + std::to_string(k) + "/"; };
  // Cores are counted upward from 0 until the first index without an elf/data node, so their
  // numbering must have no gaps.
  uint32_t cores = 0;
  while (tree.find(path(core(cores) + "elf/data")) != nullptr) ++cores;
  if (cores == 0) return;
  // A node that already exists is left as it is, with its value and handlers.
  const auto add = [&](const std::string& relative, NodeKind kind, double initial) {
    if (tree.find(path(relative)) == nullptr) setting(relative, kind, initial);
  };
  Node& sequence = plain("raw/timeline/sequence/data", NodeKind::Bytes, kSettingAccess);
  sequence.onWrite = [this](Node& node) {
    devices_.notify(SettingUpdate{node.path, false, 0, applyTick(), node.textValue});
  };
  for (uint32_t i = 0; i < kDemods; ++i) {
    const std::string base = "demods/" + std::to_string(i) + "/";
    add(base + "trigger/triggeracq", NodeKind::Int, 0);
    add(base + "trigger/source", NodeKind::Int, 0);
    add(base + "burstlen", NodeKind::Int, 1);
  }
  for (uint32_t i = 0; i < kPids; ++i) {
    const std::string base = "pids/" + std::to_string(i) + "/stream/";
    // A PID without a stream rate node has no stream to trigger and gets none of these settings.
    if (tree.find(path(base + "rate")) == nullptr) continue;
    add(base + "trigger/triggeracq", NodeKind::Int, 0);
    add(base + "trigger/source", NodeKind::Int, 0);
    add(base + "burstlen", NodeKind::Int, 1);
  }
  for (uint32_t i = 0; i < kScopes; ++i) {
    const std::string base = "scopes/" + std::to_string(i) + "/";
    for (const char* name : {"trigger/enable", "trigger/channel", "length", "single", "enable"}) {
      add(base + name, NodeKind::Int, 0);
    }
    add(base + "rate", NodeKind::Double, 0);
  }
  for (uint32_t k = 0; k < cores; ++k) {
    add(core(k) + "gridsource", NodeKind::Int, 0);
    add(core(k) + "demodgridrate", NodeKind::Double, 0);
    add(core(k) + "gain", NodeKind::Double, 1);
    add(core(k) + "single", NodeKind::Int, 1);
    add(core(k) + "modulation", NodeKind::Int, 0);
    for (uint32_t w = 0; w < kWaves; ++w) {
      plain(core(k) + "waveform/waves/" + std::to_string(w), NodeKind::Vector, kSettingAccess)
          .vector.elementType = 1;
    }
  }
  for (uint32_t n = 0; n < kTriggerOutputs; ++n)
    add("trigouts/" + std::to_string(n) + "/source", NodeKind::Int, 0);
  // Runs only when at least one core was found, as the burst trigger hangs on the cores' enable
  // nodes.
  devices_.timeline().attachCores(*this, cores);
}

// ---- bursts --------------------------------------------------------------------------------------

const SimBurstGate::Burst* SimBurstGate::burstOf(uint64_t ts, uint64_t dt) const {
  // The bursts lie apart: the last one that started at or before `ts`.
  const auto after = std::upper_bound(bursts.begin(), bursts.end(), ts,
                                      [](uint64_t t, const Burst& b) { return t < b.start; });
  // No burst has started yet at this timestamp, and std::prev would step before the first element.
  if (after == bursts.begin()) return nullptr;
  const Burst& burst = *std::prev(after);
  // The end is exclusive: a burst from tick 1000 with 3 samples spaced 100 covers 1000 to 1299,
  // and 1300 is outside.
  return ts - burst.start < burst.samples * dt ? &burst : nullptr;
}

// Strictly after: a burst that starts exactly at the given tick is not returned, but the one
// behind it.
uint64_t SimBurstGate::nextStartAfter(uint64_t ts) const {
  const auto after = std::upper_bound(bursts.begin(), bursts.end(), ts,
                                      [](uint64_t t, const Burst& b) { return t < b.start; });
  return after == bursts.end() ? UINT64_MAX : after->start;
}

// Wraps each core's existing enable handler instead of replacing it. The new handler keeps a
// reference to the device, so the device must outlive its nodes' handlers.
void SimTimeline::attachCores(SimDevice& device, uint32_t cores) {
  auto& tree = devices_.tree();
  for (uint32_t k = 0; k < cores; ++k) {
    Node* enable = tree.find("/" + device.serial() + "/raw/awgs/" + std::to_string(k) + "/enable");
    if (enable == nullptr) continue;
    // The core's own model (sim_awg) runs first.
    enable->onWrite = [this, &device, before = std::move(enable->onWrite)](Node& node) {
      if (before) before(node);
      if (node.intValue != 0) enabled(device);
    };
  }
}

void SimTimeline::enabled(SimDevice& device) {
  // The closing slash keeps a serial from matching a longer one that begins with the same
  // characters.
  const std::string prefix = "/" + toLower(device.serial()) + "/";
  const uint64_t start = device.applyTick();
  for (auto& [path, gate] : gates_) {
    if (!path.starts_with(prefix)) continue;
    uint64_t samples = gate.samples;
    // Zero stands for the word burstlen: the length is read from the node beside the stream at
    // each enable, so later writes to it count. A missing node or a value of 0 or below gives no
    // burst, and the gate's existing bursts then stay untouched.
    if (samples == 0) {
      const Node* length = devices_.tree().find(path.substr(0, path.rfind('/')) + "/burstlen");
      samples = length == nullptr
                    ? 0
                    : static_cast<uint64_t>(std::clamp<int64_t>(length->intValue, 0, kMaxBurstSamples));
    }
    // An enable while a burst runs cuts it short there; the bursts an earlier enable has yet to give, this
    // enable's replace.
    if (samples > 0) {
      // Dropping everything from the new start onward also keeps the list ascending for the
      // appends below. With count=3 and every=1000, an enable at 5000 gives 5000, 6000 and 7000;
      // another at 6000 keeps 5000 and adds 6000, 7000 and 8000.
      std::erase_if(gate.bursts, [&](const SimBurstGate::Burst& burst) { return burst.start >= start; });
      // The count is at least 1, so the subtraction cannot wrap; a single burst is its own last
      // one.
      const uint64_t last = start + (gate.count - 1) * gate.every;
      for (uint64_t j = 0; j < gate.count; ++j) gate.bursts.push_back({start + j * gate.every, samples, last});
    }
  }
}

// The pointer leads into the map and holds until that entry is erased, by the off command or by
// forget.
const SimBurstGate* SimTimeline::gate(const Node& stream) const {
  if (gates_.empty()) return nullptr;
  const auto found = gates_.find(toLower(stream.path));
  return found == gates_.end() ? nullptr : &found->second;
}

void SimTimeline::forget(const SimDevice& device) {
  const std::string prefix = "/" + toLower(device.serial()) + "/";
  std::erase_if(gates_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

// Checks the whole command before it touches a gate, so a usage, range or lookup error leaves the
// earlier gate in force.
std::string SimTimeline::command(const std::vector<std::string>& words) {
  const std::string usage = "usage: burst DEV demod K N|burstlen|off [count=C every=T]";
  if ((words.size() != 5 && words.size() != 7) || words[2] != "demod") return controlError(usage);
  uint64_t count = 1;
  uint64_t every = 0;
  if (words.size() == 7) {
    // A wrong key, an unreadable number and a plain 0 all come back as 0, which the range check
    // refuses. The two options must therefore come together and in this order.
    const auto valueOf = [&](const std::string& word, const char* key) {
      return word.starts_with(key) ? parseUnsigned(std::string_view(word).substr(std::strlen(key))).value_or(0) : 0;
    };
    count = valueOf(words[5], "count=");
    every = valueOf(words[6], "every=");
    // The upper limit on the spacing keeps its product with the burst count within 64 bits in
    // enabled().
    if (count == 0 || count > kMaxBurstsPerEnable || every == 0 || every > UINT64_MAX / kMaxBurstsPerEnable) {
      return controlError(usage + " (C from 1 to " + std::to_string(kMaxBurstsPerEnable) + ", T above 0)");
    }
  }
  SimDevice* device = devices_.find(words[1]);
  const auto index = parseUnsigned(words[3]);
  if (device == nullptr || !index) return controlError("no demodulator " + words[1] + " " + words[3]);
  Node* node = devices_.tree().find("/" + device->serial() + "/demods/" + words[3] + "/sample");
  if (node == nullptr || node->sim == nullptr || !node->isStream()) {
    return controlError("no demodulator " + words[1] + " " + words[3]);
  }
  // Must be lower-cased just as in gate(), or the stream would not find its entry.
  const std::string key = toLower(node->path);
  if (words[4] == "off") {
    gates_.erase(key);
    (void)setBurstIndexing(node->path, {"off"});
    return "OK";
  }
  // Only the word burstlen may yield 0, the mark for reading the length at the enable; a typed 0
  // is refused below.
  const auto samples = words[4] == "burstlen" ? std::optional<uint64_t>(0) : parseUnsigned(words[4]);
  if (!samples || (*samples == 0 && words[4] != "burstlen") || *samples > kMaxBurstSamples) {
    return controlError("bad burst length " + words[4] + " (1 to " + std::to_string(kMaxBurstSamples) +
                    ", or burstlen)");
  }
  // Replaces an earlier gate together with its pending bursts, so the stream is silent until the
  // next enable.
  gates_[key] = SimBurstGate{*samples, count, every, {}};
  if (const auto refused = setBurstIndexing(node->path, {"start=1"})) return controlError(*refused);
  return "OK";
}

}  // namespace oxmira::testpeer
