/*
 * Gives simulated devices AWG cores that a client can upload to, enable and poll. A device first
 * builds the nodes, and attaching them keeps one shared state per lower-case serial and core index
 * and installs callbacks that look this state up again by key. An upload is checked for its
 * element type, and once stored it sets the progress and is logged with its checksum. Control
 * commands change the same state, so a new setting shows at a later read, write or upload. The
 * callbacks hold a bare device pointer, so the device must outlive their use.
 */
#include "sim_awg.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "recorder.h"
#include "sim_device.h"
#include "text_util.h"

namespace oxmira::testpeer {

namespace {

constexpr uint8_t kElfWordType = 2;
constexpr double kStallProgress = 40;
constexpr double kSampleClock = 2.4e9;
// A chunk delay beyond this is refused: the whole peer waits it.
constexpr uint64_t kMaxChunkDelayMs = 1000;

// The AWG cores of a model: the base of core K (with "{}" for K), their number, and the revision node.
struct AwgCoreRow {
  std::string base;
  uint32_t count;
};

// Exact names select the WKFEB rows, so a WKFEB device of another name gets no cores, while the
// whole RMD family gets one. An empty result means no AWG nodes at all. KVTUW yields two rows
// whose indexes overlap: 0 and 1 exist both as QA and as SG cores.
std::vector<AwgCoreRow> awgCoresOf(const DeviceModel& model) {
  const std::string& name = model.name;
  if (name == "WKFEB8") return {{"awgs/{}/", 4}};
  if (name == "WKFEB4") return {{"awgs/{}/", 2}};
  if (model.family == "RMD") return {{"awgs/{}/", 1}};
  if (name == "KVTUW") return {{"qachannels/{}/generator/", 2}, {"sgchannels/{}/awg/", 4}};
  if (name == "KVTUT2" || name == "KVTUT4") return {{"qachannels/{}/generator/", name == "KVTUT2" ? 2u : 4u}};
  if (name.starts_with("KVTYS")) return {{"sgchannels/{}/awg/", 4}};
  if (name == "KVTEN" || name == "BLQEN" || name == "DXREN") {
    const auto options = split(model.options, '\n');
    if (std::find(options.begin(), options.end(), "AWG") != options.end()) return {{"raw/awgs/{}/", 1}};
  }
  return {};
}

std::string coreBase(const std::string& pattern, uint32_t core) {
  std::string base = pattern;
  // The pattern must contain "{}", else replace throws std::out_of_range. With core 3,
  // "sgchannels/{}/awg/" becomes "sgchannels/3/awg/".
  base.replace(base.find("{}"), 2, std::to_string(core));
  return base;
}

// CRC-16/CCITT-FALSE, bit by bit: polynomial 0x1021, initial 0xFFFF, nothing reflected, no final XOR.
// CRC-16/CCITT-FALSE, a byte at a time through a table of the polynomial's remainders: the sum of a 16 MiB
// image must not keep the last chunk's reply waiting for long.
uint16_t crc16(const Bytes& bytes) {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> remainders{};
    for (unsigned value = 0; value < 256; ++value) {
      // Eight shifts turn the byte into its remainder. For value 1 the bit reaches 0x8000 after
      // seven shifts, and the eighth drops it and leaves 0x1021.
      auto crc = static_cast<uint16_t>(value << 8);
      for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
      }
      remainders[value] = crc;
    }
    return remainders;
  }();
  uint16_t crc = 0xFFFF;
  for (const uint8_t byte : bytes) {
    // The high byte of the sum and the next byte pick the remainder, and the cast drops the bits
    // shifted out. From 0xFFFF, byte 0xFE picks entry 1, and 0xFF00 ^ 0x1021 gives 0xEF21. Empty
    // input leaves 0xFFFF.
    crc = static_cast<uint16_t>((crc << 8) ^ table[static_cast<uint8_t>((crc >> 8) ^ byte)]);
  }
  return crc;
}



}  // namespace

// ---- nodes of a device ---------------------------------------------------------------------------

void SimDevice::addAwgCores() {
  const auto rows = awgCoresOf(model_);
  const bool wkfeb = model_.family == "WKFEB";
  if (rows.empty()) return;
  plain(wkfeb ? "system/slaverevision" : "system/fpgarevision", NodeKind::Int, kRead);
  if (wkfeb || model_.family == "RMD") setting("system/awg/channelgrouping", NodeKind::Int, 0);
  if (wkfeb) {
    plain("system/clocks/sampleclock/freq", NodeKind::Double, kRead, "Hz").doubleValue = kSampleClock;
    plain("raw/system/awg/fifoplay", NodeKind::Int, kRead).intValue = 1;
  }
  auto& tree = devices_.tree();
  for (const auto& row : rows) {
    for (uint32_t k = 0; k < row.count; ++k) {
      const std::string base = coreBase(row.base, k);
      // These references are still used after further nodes are added, so adding a node must not
      // move existing ones.
      Node& data = plain(base + "elf/data", NodeKind::Vector, kRead | kWrite);
      data.vector.elementType = kElfWordType;
      Node& progress = plain(base + "elf/progress", NodeKind::Double, kRead);
      if (tree.find(path(base + "enable")) == nullptr) setting(base + "enable", NodeKind::Int, 0);
      Node& enable = *tree.find(path(base + "enable"));
      const std::string sequencer = "raw/awgs/" + std::to_string(k) + "/sequencer/";
      // The sequencer path depends on the index alone. On KVTUW the SG cores 0 and 1 find the
      // nodes the QA cores already made and share them.
      if (tree.find(path(sequencer + "status")) == nullptr) {
        plain(sequencer + "status", NodeKind::Int, kRead);
        plain(sequencer + "starttimestamp", NodeKind::Int, kRead);
      }
      devices_.awg().attachCore(*this, k, data, progress, enable, *tree.find(path(sequencer + "status")),
                                *tree.find(path(sequencer + "starttimestamp")));
    }
  }
}

// ---- the cores -----------------------------------------------------------------------------------

SimAwg::CoreState* SimAwg::core(const std::string& serial, uint32_t index) {
  const auto it = cores_.find({toLower(serial), index});
  return it == cores_.end() ? nullptr : &it->second;
}

// Attaching a second node group with the same serial and index, as KVTUW does, joins the existing
// state rather than resetting it. Each data node maps to that shared core, and both enable paths
// are remembered so that a timed stop can clear them.
void SimAwg::attachCore(SimDevice& device, uint32_t index, Node& data, Node& progress, Node& enable, Node& status,
                        Node& startTimestamp) {
  const auto key = std::make_pair(toLower(device.serial()), index);
  CoreState& state = cores_[key];
  const std::string enablePath = toLower(enable.path);
  if (std::find(state.enablePaths.begin(), state.enablePaths.end(), enablePath) == state.enablePaths.end()) {
    state.enablePaths.push_back(enablePath);
  }
  dataNodes_[toLower(data.path)] = key;
  SimDevice* d = &device;
  progress.onRead = [this, key](Node& n) {
    auto it = cores_.find(key);
    if (it == cores_.end()) return;
    CoreState& s = it->second;
    // The step is added before the value is shown: after an upload, ramp:30 reads 30, 60, 90, then
    // 100.
    if (s.mode == ProgressMode::Ramp) s.progress = std::min(100.0, s.progress + s.step);
    if (s.mode == ProgressMode::Preset) s.progress = 100;
    n.doubleValue = s.progress;
  };
  enable.onWrite = [this, key, d](Node& n) {
    auto it = cores_.find(key);
    if (it == cores_.end()) return;
    CoreState& s = it->second;
    // Any non-zero value starts the core, and writing it again restarts the timing. Cores that
    // share an index share this flag, so a 0 on either enable stops both.
    s.running = n.intValue != 0;
    if (s.running) {
      s.startTick = devices_.clock().now();
      // Looked up at each enable because the starttimestamp=off command may have removed the node.
      // It takes the device's own time, whereas startTick is on the peer's clock used to measure
      // the run.
      if (Node* stamp = devices_.tree().find("/" + d->serial() + "/raw/awgs/" + std::to_string(key.second) +
                                             "/sequencer/starttimestamp")) {
        stamp->intValue = static_cast<int64_t>(d->now());
      }
    }
  };
  status.onRead = [this, key, d](Node& n) {
    auto it = cores_.find(key);
    if (it == cores_.end()) return;
    // The run time is checked when status is read, before the bits are built, so an expired run
    // already shows as stopped. Running with the error bit on reads 9.
    stopIfDone(*d, key.second, it->second);
    n.intValue = (it->second.running ? 1 : 0) | (it->second.error ? 8 : 0);
  };
  (void)startTimestamp;
}

void SimAwg::stopIfDone(SimDevice& device, uint32_t /*index*/, CoreState& state) {
  // Without a run time the core goes on until its enable is written 0.
  if (!state.running || !state.runMs) return;
  const uint64_t ticks = *state.runMs * (DeviceClock::kTicksPerSecond / 1000);
  if (devices_.clock().now() - state.startTick < ticks) return;
  state.running = false;
  for (const std::string& path : state.enablePaths) {
    if (Node* enable = devices_.tree().find(path)) {
      enable->intValue = 0;
      device.taken(*enable);
    }
  }
}

const SimAwg::CoreState* SimAwg::coreOfDataNode(const Node& node) const {
  const auto it = dataNodes_.find(toLower(node.path));
  if (it == dataNodes_.end()) return nullptr;
  const auto state = cores_.find(it->second);
  return state == cores_.end() ? nullptr : &state->second;
}

bool SimAwg::acceptsVector(const Node& node, uint8_t elementType) const {
  const CoreState* state = coreOfDataNode(node);
  // An unknown path is no ELF node and takes any type. A null state for a known path means there
  // is no core behind it, so the vector is refused.
  if (state == nullptr) return !dataNodes_.contains(toLower(node.path));
  if (elementType != kElfWordType) return false;
  // Blocking on purpose: the peer reads nothing meanwhile, so the client's socket fills as towards a slow device.
  if (state->chunkDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(state->chunkDelayMs));
  return true;
}

void SimAwg::vectorTaken(SimDevice& /*device*/, Node& node) {
  const auto it = dataNodes_.find(toLower(node.path));
  if (it == dataNodes_.end()) return;
  CoreState* state = core(it->second.first, it->second.second);
  if (state == nullptr) return;
  // Instant and preset finish at once, stall parks at its fixed value, and ramp restarts from 0 so
  // that the next read shows one step.
  if (state->mode == ProgressMode::Instant || state->mode == ProgressMode::Preset) {
    state->progress = 100;
  } else {
    state->progress = state->mode == ProgressMode::Stall ? kStallProgress : 0;
  }
  // Progress must be set before this return, since a peer without a recorder still has to report
  // it.
  if (recorder_ == nullptr) return;
  char crc[8];
  std::snprintf(crc, sizeof(crc), "0x%04x", static_cast<unsigned>(crc16(node.vector.bytes)));
  const std::string text = "elf-upload " + it->second.first + " " + std::to_string(it->second.second) +
                           " bytes=" + std::to_string(node.vector.bytes.size()) + " crc16=" + crc;
  recorder_->record(LogEvent("elf-upload").set("text", text));
}

std::string SimAwg::command(const std::vector<std::string>& words) {
  const std::string usage =
      "usage: awg DEV K progress=instant|ramp:STEP|stall|preset:100 | run=MS | error=on|off | starttimestamp=off |"
      " chunkdelay=MS; awg DEV option=on|off";
  if (words.size() == 3 && words[2].starts_with("option=")) {
    SimDevice* device = devices_.find(words[1]);
    if (device == nullptr) return controlError("no simulated device " + words[1]);
    const std::string value = words[2].substr(7);
    if (value != "on" && value != "off") return controlError(usage);
    DeviceModel model = device->model();
    auto options = split(model.options, '\n', true);
    // Removing first keeps a repeated "on" from listing AWG twice. Turning it on for entries X and
    // Y gives AWG, X, Y.
    options.erase(std::remove(options.begin(), options.end(), "AWG"), options.end());
    if (value == "on") options.insert(options.begin(), "AWG");
    model.options.clear();
    for (size_t i = 0; i < options.size(); ++i) model.options += (i ? "\n" : "") + options[i];
    device->setModel(model);
    return controlOk();
  }
  if (words.size() != 4) return controlError(usage);
  const auto index = parseUnsigned(words[2]);
  SimDevice* device = devices_.find(words[1]);
  if (device == nullptr || !index) return controlError("no AWG core " + words[1] + " " + words[2]);
  CoreState* state = core(device->serial(), static_cast<uint32_t>(*index));
  if (state == nullptr) return controlError("no AWG core " + words[1] + " " + words[2]);
  const std::string& arg = words[3];
  const auto eq = arg.find('=');
  if (eq == std::string::npos) return controlError(usage);
  const std::string key = arg.substr(0, eq);
  const std::string value = arg.substr(eq + 1);
  if (key == "progress") {
    if (value == "instant") {
      // Instant and stall leave the current progress alone until the next upload, while preset
      // shows 100 from now on.
      state->mode = ProgressMode::Instant;
    } else if (value == "stall") {
      state->mode = ProgressMode::Stall;
    } else if (value == "preset:100") {
      state->mode = ProgressMode::Preset;
      state->progress = 100;
    } else if (value.starts_with("ramp:")) {
      const auto step = parseDouble(value.substr(5));
      if (!step || *step <= 0) return controlError(usage);
      state->mode = ProgressMode::Ramp;
      state->step = *step;
    } else {
      return controlError(usage);
    }
    return controlOk();
  }
  if (key == "run") {
    const auto ms = parseUnsigned(value);
    if (!ms) return controlError(usage);
    // Also applies to a core that is already running, counted from its last enable.
    state->runMs = *ms;
    return controlOk();
  }
  if (key == "chunkdelay") {
    const auto ms = parseUnsigned(value);
    if (!ms || *ms > kMaxChunkDelayMs) return controlError(usage);
    state->chunkDelayMs = static_cast<uint32_t>(*ms);
    return controlOk();
  }
  if (key == "error" && (value == "on" || value == "off")) {
    state->error = value == "on";
    return controlOk();
  }
  if (key == "starttimestamp" && value == "off") {
    devices_.tree().remove("/" + device->serial() + "/raw/awgs/" + words[2] + "/sequencer/starttimestamp");
    return controlOk();
  }
  return controlError(usage);
}

}  // namespace oxmira::testpeer

namespace oxmira::testpeer {

// Passes the question on to the AWG state, which also answers for vector nodes that are no ELF
// data.
bool SimDevice::acceptsVector(const Node& node, uint8_t elementType) const {
  return devices_.awg().acceptsVector(node, elementType);
}

}  // namespace oxmira::testpeer
