#pragma once
// The device nodes a sequencer program may write itself, per device kind: for each node path where the
// node lives in the device's register space (a direct address, or a register-set name with indices), how
// its value is encoded, and the fast address of the nodes that have one. Also the conversions of
// frequencies, phases and gains into register words.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"

namespace boost::json {
class object;
}

namespace oxmira {

enum class NodeMapType : uint32_t { Integer = 0, Long = 1, Float = 2, Double = 3, Frequency = 4, Phase = 5 };

// How a program reaches a node; the program file names them "soft", "direct" and "custom".
enum class AccessMode : int32_t { Soft = 0, Direct = 1, Custom = 2 };
// The name of the mode; a code outside 0 to 2 throws std::out_of_range.
std::string toString(AccessMode mode);

// Where an entry lives in the register space.
class NodeMapData {
 public:
  virtual ~NodeMapData() = default;
  virtual std::size_t hash() const = 0;
  virtual std::unique_ptr<NodeMapData> clone() const = 0;
  // Adds the address keys to `json`.
  virtual void getJson(boost::json::object& json) const = 0;
  // `other` is of the same class.
  virtual bool compareEq(const NodeMapData& other) const = 0;
};

// A register set by name ("QAOSCFREQ") and the indices within it.
class VirtAddrNodeMapData : public NodeMapData {
 public:
  VirtAddrNodeMapData(std::string name, std::vector<int32_t> index)
      : name(std::move(name)), index(std::move(index)) {}
  std::size_t hash() const override;
  std::unique_ptr<NodeMapData> clone() const override;
  void getJson(boost::json::object& json) const override;
  bool compareEq(const NodeMapData& other) const override;

  std::string name;
  std::vector<int32_t> index;
};

class DirectAddrNodeMapData : public NodeMapData {
 public:
  explicit DirectAddrNodeMapData(uint32_t directAddress) : directAddress(directAddress) {}
  std::size_t hash() const override;
  std::unique_ptr<NodeMapData> clone() const override;
  void getJson(boost::json::object& json) const override;
  bool compareEq(const NodeMapData& other) const override;

  uint32_t directAddress;
};

// One entry: a value copied by cloning its address data.
class NodeMapItem {
 public:
  NodeMapItem(std::unique_ptr<NodeMapData> data, NodeMapType type,
              std::optional<uint32_t> fastAddr = std::nullopt)
      : data(std::move(data)), type(type), fastAddr(fastAddr) {}
  NodeMapItem(const NodeMapItem& other);
  NodeMapItem& operator=(const NodeMapItem& other);
  NodeMapItem(NodeMapItem&&) noexcept = default;
  NodeMapItem& operator=(NodeMapItem&&) noexcept = default;
  ~NodeMapItem() = default;

  // The fast address, 0 when there is none.
  uint32_t fastAddress() const noexcept { return fastAddr.value_or(0); }
  // 32-bit words of the value: 2 for Long, Double and Frequency, 1 for every other code.
  uint32_t size() const noexcept;
  // Same type, same fast address (an absent one differs from 0), same class and content of address data.
  bool operator==(const NodeMapItem& other) const;
  // The address keys, then "size".
  boost::json::object toJson() const;

  std::unique_ptr<NodeMapData> data;
  NodeMapType type;
  std::optional<uint32_t> fastAddr;
};

class NodeMap {
 public:
  explicit NodeMap(std::map<std::string, NodeMapItem> items) : items_(std::move(items)) {}

  // A copy of the entry of exactly that path (no case folding, no trimming), or nothing.
  std::optional<NodeMapItem> retrieve(const std::string& path) const;

  // frequency x 2^48 / sampleRate, truncated toward zero. A non-finite result or one beyond 64 bits (a
  // sample rate of zero, a huge frequency) saturates at the signed 64-bit ends; NaN gives 0.
  static int64_t toFrequency(double frequency, double sampleRate);
  // A phase wrapped into 23-bit two's complement, +2^22 kept as it is.
  static int32_t pauPoffIwrap(uint32_t value);
  // Degrees as a 23-bit phase word: one turn is 2^23 units. Non-finite degrees give 0.
  static int32_t toPhase(float degrees);
  // Degrees as an unsigned 27-bit phase word, 0 to 2^27. Non-finite degrees give 0.
  static int64_t toPhaseUnsignedLi(float degrees);
  // A gain as a signed 18-bit word (-131072 to 131071); NaN gives 0.
  static int32_t toGainLi(float gain);

  std::size_t size() const noexcept { return items_.size(); }
  // Every entry, by path.
  const std::map<std::string, NodeMapItem>& items() const noexcept { return items_; }

 private:
  std::map<std::string, NodeMapItem> items_;
};

// The node map of one device kind, built anew by every call. The tables live in nodemaps/: the kinds 1 and 4
// address their nodes directly (direct_address_node_maps.cpp), the others by register set
// (register_set_node_maps.cpp).
template <AwgDeviceType Kind>
struct GetNodeMap {
  static std::unique_ptr<NodeMap> get();
};

template <>
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceType::rmden>::get();
template <>
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceType::wkfeb>::get();
template <>
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceType::rmdut>::get();
template <>
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceType::kvtut>::get();
template <>
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceType::kvtys>::get();
template <>
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceType::kvten>::get();
template <>
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceType::blqen>::get();
template <>
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceType::dxren>::get();

// The maps of the kinds from 8 upwards: 16 and 32 share one; any kind it does not know gets 256's.
struct GetNodeMapDispatcher {
  template <template <AwgDeviceType> class Getter>
  static std::unique_ptr<NodeMap> call(AwgDeviceType kind) {
    switch (kind) {
      case AwgDeviceType::kvtut:
        return Getter<AwgDeviceType::kvtut>::get();
      case AwgDeviceType::kvtys:
      case AwgDeviceType::kvtuwSg:
        return Getter<AwgDeviceType::kvtys>::get();
      case AwgDeviceType::kvten:
        return Getter<AwgDeviceType::kvten>::get();
      case AwgDeviceType::blqen:
        return Getter<AwgDeviceType::blqen>::get();
      default:
        return Getter<AwgDeviceType::dxren>::get();
    }
  }
};

// The map of the compilation's device kind; none for kind 0.
std::unique_ptr<NodeMap> makeNodeMap(AwgDeviceType kind);

}  // namespace oxmira

template <>
struct std::hash<oxmira::NodeMapItem> {
  std::size_t operator()(const oxmira::NodeMapItem& item) const;
};
