#pragma once
// Multi-device synchronisation of the simulated devices: the server's group lock nodes and the MDS logic of
// every device. The models count client reads, never time, so that a client whose waits run short meets the
// same sequence as one that waits for real.
//
// Server: /vx/mds/groups/{0..3}/{locked,keepalive,status,devices}. A client's KEEPALIVE 1 on an unlocked
// group sets LOCKED 1 (unless the group is told never to lock); a client's LOCKED 0 releases it. STATUS and
// DEVICES keep what was written last. `mds hold N` plays another holder.
//
// Device (each simulated device, whatever its family):
//   raw/mds/start        operation code; writing one restarts the ready count. 7 makes every device whose
//                        raw/mds/timestamp or raw/system/mds/timestamp was written take that time; 15 sends
//                        the oscillator linking pulse (bit 1 of raw/mds/trigger) to every device of the
//                        family whose start reads 14 or 15
//   raw/mds/ready        0 for the first n reads after a start code (n = 1), then the done bit 4; | 8 while
//                        the error bit is on
//   raw/mds/measure      the measured trigger-line delay (10, 20, 30, ... by the device's place among
//                        the devices of its family)
//   raw/mds/trigger      write 1: every device the wiring feeds from this one gets bit 0; write 0: clears
//                        what the device received. Reads the bits received. Default wiring: the devices of
//                        one family in a loop in the order listed
//   raw/mds/syncvalid    1 while raw/mds/enable is 1 (0 when told so)
//   raw/mds/timestamp    reads the device time; a write is taken at the next start 7 or dspreset 1; a
//                        subscription gets the current value at once
//   raw/mds/{enable,source,drive,epsilonlow,epsilonhigh,dspreset,armed,oscresetmask,oscreset,trigdelay},
//   raw/mds/index, raw/system/mds/{mode,timestamp}, system/{syncenable,synctime,syncreset},
//   system/clocks/referenceclock/source
//                        kept as written (armed reads 1); syncreset 1 makes every device whose synctime was
//                        written take that time (seconds)
//   system/extclk        after a write of 1 it reads 0 for n reads (n = 1), then 1
//   system/clocks/referenceclock/status   1 for the first n reads after the device was built, then 0
//   status/time          the device time: the sim's clock plus the device's MDS offset (64-bit wrapping)
//   system/boardrevisions/0   (sim_impedance) the board revision text

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oxmira::testpeer {

class NodeTree;
class SimDevice;
class SimDevices;
struct Node;

class SimMds {
 public:
  static constexpr int kGroups = 4;

  explicit SimMds(SimDevices& devices);

  // The group nodes on the server.
  void addGroups(NodeTree& tree);
  // Hooks of the device's MDS nodes (built by SimDevice::addMds).
  void attach(SimDevice& device, Node& node, const std::string& relative);
  // `mds ...` of the control protocol; the reply line.
  std::string command(const std::vector<std::string>& words);

 private:
  struct DeviceState {
    uint32_t readyAfter = 1;
    uint32_t readyReads = 0;
    bool errorBit = false;
    uint32_t settleReads = 1;
    uint32_t extPending = 0;
    int64_t extclk = 0;
    uint32_t refPending = 1;
    std::optional<int64_t> delay;
    uint32_t received = 0;
    bool pulse = true;
    bool syncValid = true;
    int64_t enable = 0;
    uint64_t timeOffset = 0;
    std::optional<uint64_t> pendingTime;  // ticks
    int64_t start = 0;
  };
  struct GroupState {
    bool neverLock = false;
  };

  DeviceState& state(const SimDevice& device);
  uint64_t deviceTime(const SimDevice& device);
  void takePendingTime(SimDevice& device);
  // The devices that a trigger sent by `from` reaches.
  std::vector<SimDevice*> targets(const SimDevice& from);
  std::vector<SimDevice*> family(const SimDevice& device);
  Node* groupNode(int group, const char* name);

  std::string groupCommand(const std::vector<std::string>& words);
  std::string wireCommand(const std::vector<std::string>& words);

  SimDevices& devices_;
  NodeTree* tree_ = nullptr;
  std::map<std::string, DeviceState> states_;                              // by serial
  std::optional<std::map<std::string, std::vector<std::string>>> wiring_;  // source -> targets
  std::array<GroupState, kGroups> groups_{};
};

}  // namespace oxmira::testpeer
