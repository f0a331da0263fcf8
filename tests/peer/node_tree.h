#pragma once
// The node tree the test peer serves: a fixed fixture of server and device nodes, their values,
// listings and the rules by which client values are taken.
//
// Paths are matched case-insensitively; names are stored in lower case except
// /devN/test/mixedCase. `*` in a path token matches any run of characters.

#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "le_packer.h"

namespace oxmira::testpeer {

class SimDevice;

enum class NodeKind : uint8_t {
  Int,
  Double,
  Complex,
  String,
  Bytes,
  Bool,
  Vector,
  DemodStream,    // 64-byte demodulator samples
  PidStream,      // timestamped doubles
  CounterStream,  // 16-byte counter samples
  ImpedanceStream,  // 80-byte impedance samples
  ScopeStream,    // scope shots split into packets
  PwaStream,      // pulse-width-analyser waves, one record per value (only on `emit`)
  QaResult,       // quantum analyzer result vectors of a simulated device (sim_qa.h, only on `emit`)
  EchoRead,       // int, streamed back when the device's echowrite node is written
  SyncTick,       // int, always the current device tick
};

// Access bits of a node.
enum NodeAccess : unsigned {
  kRead = 1,
  kWrite = 2,
  kSetting = 4,
  kStreaming = 8,
};
inline constexpr unsigned kSettingAccess = kRead | kWrite | kSetting;
inline constexpr unsigned kStreamAccess = kRead | kStreaming;

// Listing flags as the client sends them.
namespace listflags {
inline constexpr uint32_t kRecursive = 1;
inline constexpr uint32_t kAbsolute = 2;
inline constexpr uint32_t kLeavesOnly = 4;
inline constexpr uint32_t kSettingsOnly = 8;
inline constexpr uint32_t kStreamingOnly = 16;
inline constexpr uint32_t kSubscribedOnly = 32;
inline constexpr uint32_t kBaseChannel = 64;
inline constexpr uint32_t kGetOnly = 128;
inline constexpr uint32_t kExcludeStreaming = 0x100000;
inline constexpr uint32_t kExcludeVectors = 0x1000000;
}  // namespace listflags

// Vector element type codes and their sizes (0 for an unknown code).
inline constexpr uint8_t kElementUint8 = 0;
inline constexpr uint8_t kElementDouble = 5;
inline constexpr uint8_t kElementAsciiz = 6;
size_t elementSize(uint8_t elementType);

struct VectorValue {
  uint8_t elementType = kElementDouble;
  Bytes bytes;
  uint32_t extraHeaderInfo = 0;  // the vector header's extra-header word; its header leads `bytes`
  uint32_t frames = 0;           // a get-as-event serves it in this many frames (0: as few as fit)
};

struct Node {
  std::string path;  // absolute, as stored
  NodeKind kind = NodeKind::Int;
  unsigned access = kRead;
  std::string description;
  std::string unit;

  int64_t intValue = 0;
  double doubleValue = 0;
  std::complex<double> complexValue;
  std::string textValue;  // strings and byte arrays
  VectorValue vector;

  // Streams: samples (scope: shots) per second; 0 = only on `emit`. `dtTicks` stays from the last
  // rate that was not 0, so `emit` at rate 0 still spaces its samples.
  double rate = 0;
  uint64_t dtTicks = 60000;

  bool clampsRate = false;  // demodulator rate: acknowledged value clamped and rounded
  std::string rateTarget;   // demodulator rate: the sample stream whose samples per second follow the value
  std::string echoTarget;   // echowrite: the echoread node that streams a written value back

  // A node of a simulated device (`--sim`): a setting or a stream of that device, by its index there.
  SimDevice* sim = nullptr;
  uint32_t simIndex = 0;

  // Models behind a node (sim_mds.h): `onRead` runs before a client's get answers the node, `onWrite` after a
  // client's write was taken. Control-protocol presets run neither.
  std::function<void(Node&)> onRead;
  std::function<void(Node&)> onWrite;
  void beforeRead() {
    if (onRead) onRead(*this);
  }

  bool isStream() const { return (access & kStreaming) != 0; }
  // A stream generated at a rate; the echo and the device time stream only the values they are sent.
  bool hasRate() const {
    return isStream() && kind != NodeKind::EchoRead && kind != NodeKind::SyncTick && kind != NodeKind::PwaStream &&
           kind != NodeKind::QaResult;
  }
  // Streams of records that a get does not answer.
  bool isWaveStream() const {
    return kind == NodeKind::ScopeStream || kind == NodeKind::PwaStream || kind == NodeKind::QaResult;
  }
  bool readable() const { return (access & kRead) != 0; }
  bool writable() const { return (access & kWrite) != 0; }
};

// A numeric value as a client set carries it.
using Numeric = std::variant<int64_t, double, std::complex<double>>;

enum class SetOutcome {
  Taken,
  ReadOnly,    // the node takes no writes
  WrongType,   // the node does not take this kind of value
  BadKeyword,  // a text for an integer node that names no known keyword
};

class NodeTree {
 public:
  // The server nodes and those of every device (lower-case serials such as "dev1234").
  void buildFixture(const std::vector<std::string>& devices, uint64_t revision, std::string_view version);
  void addDevice(std::string_view serial);

  // The lookups and listings take the node tree of one server: `root` is the first token a kernel behind an
  // orchestrator serves ("dev1234", or "vx" for the server kernel), whose answers hold its own nodes alone, as
  // each kernel of a data server holds one device; empty (the binary-message front, the control protocol) is
  // the whole tree.
  Node* find(std::string_view path, std::string_view root = {});
  bool remove(std::string_view path);
  // Changes whenever nodes are added, replaced or removed: a node found earlier is still that node while
  // the version stays.
  uint64_t version() const { return version_; }
  // Every leaf below the nodes that a comma-separated list of patterns names (leaves named
  // themselves included), in path order, each once.
  std::vector<Node*> matchLeaves(std::string_view patterns, std::string_view root = {});
  std::vector<std::string> list(std::string_view patterns, uint32_t flags,
                                const std::function<bool(const Node&)>& subscribed, std::string_view root = {});
  // One JSON object, one member per matched leaf, for `listNodesJson`.
  std::string listJson(std::string_view patterns, uint32_t flags,
                       const std::function<bool(const Node&)>& subscribed, std::string_view root = {});

  // Client writes: the value is converted to the node's kind; on `Taken` the node holds the
  // acknowledged value (of a simulated device: the value it applied).
  SetOutcome setNumeric(Node& node, const Numeric& value);
  SetOutcome setBytes(Node& node, std::string_view bytes);
  // Control-protocol preset: parses `text` by the node's kind, whatever its access.
  bool preset(Node& node, std::string_view text);
  // A client's vector of more than `bytes` bytes is taken as a sink takes bytes: the node keeps its
  // element type but no data, so the acknowledgement carries an empty vector. Benchmarks of the
  // client's send use it to measure the send, not the echo. No limit by default.
  void setVectorSinkAbove(uint64_t bytes) { vectorSinkAbove_ = bytes; }
  bool sinksVector(uint64_t bytes) const { return bytes > vectorSinkAbove_; }

  // The connected-devices list of the server node /vx/devices/connected.
  void setDeviceConnected(std::string_view serial, bool connected);

  // Whether a leaf passes the filter bits of listing `flags`.
  bool passesFilters(const Node& node, uint32_t flags,
                     const std::function<bool(const Node&)>& subscribed) const;

  // Adds (or replaces) one node; the simulated devices build their trees with it.
  Node& add(std::string path, NodeKind kind, unsigned access, std::string unit = {});

 private:
  // The writes without the simulated device's part.
  SetOutcome takeNumeric(Node& node, const Numeric& value);
  SetOutcome takeBytes(Node& node, std::string_view bytes);
  bool presetValue(Node& node, std::string_view text);

  std::map<std::string, Node> nodes_;  // key: lower-case path
  uint64_t vectorSinkAbove_ = UINT64_MAX;
  uint64_t version_ = 0;
};

std::string_view nodeTypeName(NodeKind kind);
std::string nodePropertiesText(unsigned access);

}  // namespace oxmira::testpeer
