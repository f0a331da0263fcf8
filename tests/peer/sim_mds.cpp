// Multi-device synchronisation of the simulated devices and the server's group lock (sim_mds.h).

#include "sim_mds.h"

#include <cmath>
#include <string_view>

#include "node_tree.h"
#include "sim_device.h"
#include "text_util.h"

namespace oxmira::testpeer {

namespace {

constexpr unsigned kMdsAccess = kRead | kWrite;

// The MDS nodes of a device kept as written (the hooked ones are built by name below).
constexpr std::string_view kPlainMdsNodes[] = {"raw/mds/source",
                                               "raw/mds/drive",
                                               "raw/mds/epsilonlow",
                                               "raw/mds/epsilonhigh",
                                               "raw/mds/oscresetmask",
                                               "raw/mds/oscreset",
                                               "raw/mds/trigdelay",
                                               "raw/mds/index",
                                               "raw/system/mds/mode",
                                               "system/syncenable",
                                               "system/clocks/referenceclock/source"};
// Each name here needs a branch with the same spelling in SimMds::attach; a name without one would
// get no callbacks and act like a plain node.
constexpr std::string_view kHookedMdsNodes[] = {"raw/mds/start",
                                                "raw/mds/ready",
                                                "raw/mds/measure",
                                                "raw/mds/trigger",
                                                "raw/mds/syncvalid",
                                                "raw/mds/enable",
                                                "raw/mds/dspreset",
                                                "raw/system/mds/timestamp",
                                                "system/syncreset",
                                                "system/extclk",
                                                "system/clocks/referenceclock/status",
                                                "status/time"};

std::optional<bool> onOff(std::string_view word) {
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

}  // namespace

void SimDevice::addMds() {
  auto& mds = devices_.mds();
  for (const auto relative : kPlainMdsNodes) plain(relative, NodeKind::Int, kMdsAccess);
  plain("raw/mds/armed", NodeKind::Int, kMdsAccess).intValue = 1;
  for (const auto relative : kHookedMdsNodes) {
    mds.attach(*this, plain(relative, NodeKind::Int, kMdsAccess), std::string(relative));
  }
  mds.attach(*this, plain("system/synctime", NodeKind::Double, kMdsAccess, "s"), "system/synctime");
  // A setting, so that a subscriber gets its value at once; not listed among the device's settings.
  const uint32_t slot = setting("raw/mds/timestamp", NodeKind::Int, 0);
  Node& timestamp = *devices_.tree().find(settings_[slot].path);
  timestamp.access = kMdsAccess;
  mds.attach(*this, timestamp, "raw/mds/timestamp");
}

SimMds::SimMds(SimDevices& devices) : devices_(devices) {}

// Keeps the tree pointer that groupNode and the control commands use, so this must run before any
// of them.
void SimMds::addGroups(NodeTree& tree) {
  tree_ = &tree;
  for (int g = 0; g < kGroups; ++g) {
    const std::string base = "/vx/mds/groups/" + std::to_string(g) + "/";
    tree.add(base + "locked", NodeKind::Int, kMdsAccess);
    tree.add(base + "status", NodeKind::Int, kMdsAccess);
    tree.add(base + "devices", NodeKind::String, kMdsAccess);
    // A keepalive of 1 takes a free group's lock: locked goes from 0 to 1 at once. With nolock on
    // it stays 0, and a nonzero lock is left as it is.
    tree.add(base + "keepalive", NodeKind::Int, kMdsAccess).onWrite = [this, g](Node& node) {
      Node* locked = groupNode(g, "locked");
      if (node.intValue == 1 && !groups_[g].neverLock && locked->intValue == 0) locked->intValue = 1;
    };
  }
}

// Callers use the result without a null check, so the name must be one that addGroups created.
Node* SimMds::groupNode(int group, const char* name) {
  return tree_->find("/vx/mds/groups/" + std::to_string(group) + "/" + name);
}

// The state is created with its defaults on first use and is keyed by serial, so it does not
// depend on the device's nodes, which a model change builds anew.
SimMds::DeviceState& SimMds::state(const SimDevice& device) {
  auto [it, added] = states_.try_emplace(device.serial());
  return it->second;
}

// The offset is added modulo 2^64, which lets a device be set back: at now 1000 a time of 400
// stores the wrapped form of -600, and at now 1500 this gives 900.
uint64_t SimMds::deviceTime(const SimDevice& device) {
  return device.now() + state(device).timeOffset;
}

// A written time is only staged; this makes it the device's time as of this moment. Staging is
// used up here, so a second call without a new write changes nothing.
void SimMds::takePendingTime(SimDevice& device) {
  auto& s = state(device);
  if (!s.pendingTime) return;
  s.timeOffset = *s.pendingTime - device.now();
  s.pendingTime.reset();
}

// The devices of the same model family, in the order of all(). That order matters: it decides the
// default ring in targets and the default delays of raw/mds/measure.
std::vector<SimDevice*> SimMds::family(const SimDevice& device) {
  std::vector<SimDevice*> out;
  for (auto* d : devices_.all()) {
    if (d->model().family == device.model().family) out.push_back(d);
  }
  return out;
}

// The devices that a trigger from this one reaches. Explicit wiring replaces the ring entirely, so
// a device without an entry there reaches none. By default each device reaches the next of its
// family: with A, B and C, A reaches B and C reaches A, while a device alone reaches none.
std::vector<SimDevice*> SimMds::targets(const SimDevice& from) {
  std::vector<SimDevice*> out;
  if (wiring_) {
    const auto it = wiring_->find(from.serial());
    if (it == wiring_->end()) return out;
    for (const auto& serial : it->second) {
      if (auto* d = devices_.find(serial)) out.push_back(d);
    }
    return out;
  }
  const auto loop = family(from);
  for (size_t i = 0; i < loop.size(); ++i) {
    if (loop[i] == &from && loop.size() > 1) out.push_back(loop[(i + 1) % loop.size()]);
  }
  return out;
}

// The callbacks hold the device's address and look its state up on each access, so the device must
// outlive its nodes and control commands take effect on the next read.
void SimMds::attach(SimDevice& device, Node& node, const std::string& relative) {
  SimDevice* d = &device;
  if (relative == "raw/mds/start") {
    node.onWrite = [this, d](Node& n) {
      auto& s = state(*d);
      s.start = n.intValue;
      s.readyReads = 0;
      // Bit 2 of the received mask marks the pulse of step 15. Steps 13 and 14 clear it, so a
      // later read of raw/mds/trigger shows only a pulse that came after them.
      if (n.intValue == 13 || n.intValue == 14) s.received &= ~2u;
      if (n.intValue == 7) {
        // Step 7 takes the staged times of all devices, not just of the writer's family.
        for (auto* other : devices_.all()) takePendingTime(*other);
      } else if (n.intValue == 15) {
        // The pulse reaches the writer and those of its family already at step 14 or 15, each only
        // if its own pulse switch is on. With A and B at 14, A writing 15 marks both; with B still
        // at 13, only A.
        for (auto* other : family(*d)) {
          auto& o = state(*other);
          if (o.pulse && (other == d || o.start == 14 || o.start == 15)) o.received |= 2;
        }
      }
    };
  } else if (relative == "raw/mds/ready") {
    node.onRead = [this, d](Node& n) {
      auto& s = state(*d);
      ++s.readyReads;
      // The read is counted before the comparison, and a write to raw/mds/start restarts the
      // count. With readyAfter 2, the reads answer 0, 0 and then 4; the error bit adds 8
      // independently.
      n.intValue = (s.readyReads > s.readyAfter ? 4 : 0) | (s.errorBit ? 8 : 0);
    };
  } else if (relative == "raw/mds/measure") {
    node.onRead = [this, d](Node& n) {
      const auto loop = family(*d);
      int64_t place = 0;
      for (size_t i = 0; i < loop.size(); ++i) {
        if (loop[i] == d) place = static_cast<int64_t>(i);
      }
      // Without a delay set by command, the value follows the place in the family: 10 for the
      // first device, 20 for the second.
      n.intValue = state(*d).delay.value_or(10 * (place + 1));
    };
  } else if (relative == "raw/mds/trigger") {
    // Writing 0 clears the device's own mask, both the trigger bit and the pulse bit. Writing 1
    // sets bit 1 at the targets and leaves the writer's mask alone unless it is wired to itself.
    // Reads answer the mask, not the value written.
    node.onWrite = [this, d](Node& n) {
      if (n.intValue == 0) state(*d).received = 0;
      if (n.intValue == 1) {
        for (auto* target : targets(*d)) state(*target).received |= 1;
      }
    };
    node.onRead = [this, d](Node& n) { n.intValue = state(*d).received; };
  } else if (relative == "raw/mds/syncvalid") {
    node.onRead = [this, d](Node& n) {
      const auto& s = state(*d);
      n.intValue = s.syncValid && s.enable == 1 ? 1 : 0;
    };
  } else if (relative == "raw/mds/enable") {
    node.onWrite = [this, d](Node& n) { state(*d).enable = n.intValue; };
  } else if (relative == "raw/mds/timestamp") {
    node.onRead = [this, d](Node& n) { n.intValue = static_cast<int64_t>(deviceTime(*d)); };
    // The write does not move the clock: reads keep giving the running time until start 7,
    // dspreset 1 or syncreset 1 takes the staged value.
    node.onWrite = [this, d](Node& n) { state(*d).pendingTime = static_cast<uint64_t>(n.intValue); };
  } else if (relative == "raw/system/mds/timestamp") {
    node.onWrite = [this, d](Node& n) { state(*d).pendingTime = static_cast<uint64_t>(n.intValue); };
  } else if (relative == "raw/mds/dspreset") {
    node.onWrite = [this, d](Node& n) {
      if (n.intValue == 1) takePendingTime(*d);
    };
  } else if (relative == "system/synctime") {
    node.onWrite = [this, d](Node& n) {
      const double ticks = std::round(n.doubleValue * static_cast<double>(DeviceClock::kTicksPerSecond));
      // The bound lies just below 2^64 (about 1.845e19), so the cast to uint64_t stays defined. A
      // time that fails the check leaves an earlier staged one in place.
      if (std::isfinite(ticks) && ticks >= 0 && ticks < 1.8e19)
        state(*d).pendingTime = static_cast<uint64_t>(ticks);
    };
  } else if (relative == "system/syncreset") {
    node.onWrite = [this, d](Node& n) {
      if (n.intValue != 1) return;
      // Unlike dspreset, which takes the staged time of its own device, this one does so for the
      // whole family.
      for (auto* other : family(*d)) takePendingTime(*other);
    };
  } else if (relative == "system/extclk") {
    node.onWrite = [this, d](Node& n) {
      auto& s = state(*d);
      s.extclk = n.intValue;
      // Switching the external clock on makes the next settleReads reads answer 0 before the
      // written 1 shows: with 2, they give 0, 0, 1. Any other value reads back at once.
      s.extPending = n.intValue == 1 ? s.settleReads : 0;
    };
    node.onRead = [this, d](Node& n) {
      auto& s = state(*d);
      if (s.extPending > 0) {
        --s.extPending;
        n.intValue = 0;
      } else {
        n.intValue = s.extclk;
      }
    };
  } else if (relative == "system/clocks/referenceclock/status") {
    node.onRead = [this, d](Node& n) {
      auto& s = state(*d);
      // The status is taken before the countdown: a refPending of 2 answers 1, 1 and then 0. The
      // settle command starts this countdown; a write to system/extclk does not.
      n.intValue = s.refPending > 0 ? 1 : 0;
      if (s.refPending > 0) --s.refPending;
    };
  } else if (relative == "status/time") {
    node.onRead = [this, d](Node& n) { n.intValue = static_cast<int64_t>(deviceTime(*d)); };
  }
}

// ---- control -----------------------------------------------------------------------------------

std::string SimMds::command(const std::vector<std::string>& words) {
  if (words.size() < 2)
    return "ERR usage: mds ready|error|settle|delay|time|syncvalid|pulse|lose|wire|hold|release|nolock ...";
  const auto& what = words[1];
  // Group and wire commands branch off first because their third word is a group number or a wire,
  // not a device serial.
  if (what == "hold" || what == "release" || what == "nolock") return groupCommand(words);
  if (what == "wire") return wireCommand(words);
  if (words.size() < 3) return "ERR usage: mds " + what + " DEV ...";
  SimDevice* device = devices_.find(words[2]);
  if (device == nullptr) return "ERR no simulated device " + words[2];
  auto& s = state(*device);
  const std::string arg = words.size() > 3 ? words[3] : "";
  if (what == "lose") {
    s.extclk = 0;
    s.extPending = 0;
    if (Node* source = tree_->find("/" + device->serial() + "/system/clocks/referenceclock/source"))
      source->intValue = 0;
    return "OK";
  }
  if (what == "error" || what == "syncvalid" || what == "pulse") {
    const auto on = onOff(arg);
    if (!on) return "ERR usage: mds " + what + " DEV on|off";
    (what == "error" ? s.errorBit : what == "syncvalid" ? s.syncValid : s.pulse) = *on;
    return "OK";
  }
  // Every remaining command takes a number, so an unknown name is reported as such only when a
  // number follows it.
  const auto number = parseInt(arg);
  if (!number) return "ERR usage: mds " + what + " DEV NUMBER";
  if (what == "ready" || what == "settle") {
    if (*number < 0 || *number > 1000000) return "ERR count out of range";
    if (what == "ready") {
      s.readyAfter = static_cast<uint32_t>(*number);
    } else {
      // One count feeds two countdowns: settleReads is kept for each later write of 1 to
      // system/extclk, while refPending starts running now.
      s.settleReads = static_cast<uint32_t>(*number);
      s.refPending = static_cast<uint32_t>(*number);
    }
    return "OK";
  }
  if (what == "delay") {
    s.delay = *number;
    return "OK";
  }
  if (what == "time") {
    // Sets the time at once, past the staging. A time already staged stays pending and still
    // replaces this one when it is taken.
    s.timeOffset = static_cast<uint64_t>(*number) - device->now();
    return "OK";
  }
  return "ERR unknown mds command " + what;
}

std::string SimMds::groupCommand(const std::vector<std::string>& words) {
  const auto group = words.size() > 2 ? parseInt(words[2]) : std::nullopt;
  if (!group || *group < 0 || *group >= kGroups) return "ERR usage: mds " + words[1] + " GROUP (0 to 3) ...";
  const int g = static_cast<int>(*group);
  if (words[1] == "nolock") {
    const auto on = words.size() == 4 ? onOff(words[3]) : std::nullopt;
    if (!on) return "ERR usage: mds nolock GROUP on|off";
    groups_[g].neverLock = *on;
    return "OK";
  }
  if (words[1] == "release") {
    // Only the lock is cleared; the status and device list of an earlier hold stay readable.
    groupNode(g, "locked")->intValue = 0;
    return "OK";
  }
  // The lock is set before the options are read, and each option applies as it is read, so an ERR
  // for a later word does not undo the earlier ones.
  groupNode(g, "locked")->intValue = 1;
  for (size_t i = 3; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    const std::string key = words[i].substr(0, eq);
    // The value is percent-decoded, so devices=a%2Cb stores a,b. A key without an equals sign has
    // an empty value, which for devices clears the list.
    const std::string value = eq == std::string::npos ? "" : percentDecode(words[i].substr(eq + 1));
    if (key == "status") {
      const auto status = parseInt(value);
      if (!status) return "ERR bad status " + value;
      groupNode(g, "status")->intValue = *status;
    } else if (key == "devices") {
      groupNode(g, "devices")->textValue = value;
    } else {
      return "ERR unknown hold option " + key;
    }
  }
  return "OK";
}

std::string SimMds::wireCommand(const std::vector<std::string>& words) {
  if (words.size() == 3 && words[2] == "default") {
    wiring_.reset();
    return "OK";
  }
  // The wiring is built aside and replaces the current one only after every word has passed, so an
  // ERR leaves the old wiring in force. Repeated sources add up: A>B A>C makes A reach both. With
  // no pairs at all the map is empty and no trigger reaches a device, unlike default, which
  // restores the ring.
  std::map<std::string, std::vector<std::string>> wiring;
  for (size_t i = 2; i < words.size(); ++i) {
    const auto arrow = words[i].find('>');
    if (arrow == std::string::npos) return "ERR usage: mds wire SRC>DST ... | default";
    // Sources become keys in lower case, and targets looks them up by the exact serial, so a match
    // relies on serials kept in lower case.
    const auto source = toLower(words[i].substr(0, arrow));
    const auto target = toLower(words[i].substr(arrow + 1));
    if (!devices_.find(source) || !devices_.find(target)) return "ERR unknown device in " + words[i];
    wiring[source].push_back(target);
  }
  wiring_ = std::move(wiring);
  return "OK";
}

}  // namespace oxmira::testpeer
