/*
 * Keeps the peer's nodes in a map keyed by lower-case path, while each node remembers its path as
 * written for listings. Single paths go through find, patterns through matchLeaves and list, and a
 * root limits any of these to one server's nodes. Writes enter by setNumeric or setBytes, which
 * check access and type, store the value and then notify the node's sim and its onWrite hook;
 * preset stores a value from text without the access check or the hook. version_ rises when nodes
 * are added or removed, not when values change.
 */
#include "node_tree.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <set>

#include "device_clock.h"
#include "sim_device.h"
#include "text_util.h"

namespace oxmira::testpeer {

namespace {

// 256 MiB of doubles: far beyond any event, well within one message.
constexpr uint64_t kMaxRampElements = uint64_t{1} << 25;

std::vector<std::string> pathTokens(std::string_view path) {
  return split(path, '/', true);
}

// Joins the tokens from `from` up to but not including `to`, without a leading slash; an empty
// range gives an empty text.
std::string joinTokens(const std::vector<std::string>& tokens, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('/');
    out += tokens[i];
  }
  return out;
}

bool hasWildcard(std::string_view token) {
  return token.find('*') != std::string_view::npos;
}

// A channel token other than "0" (a plain number) marks a node outside the base channel.
bool isBaseChannel(const std::vector<std::string>& tokens) {
  // `demods/1/rate` is outside the base channel and `demods/0/rate` inside it. A token such as
  // `dev1234` has letters and does not count as a channel.
  for (const auto& t : tokens) {
    if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        t != "0") {
      return false;
    }
  }
  return true;
}

struct PatternScan {
  std::vector<std::string> tokens;
  size_t base = 0;  // leading tokens cut from relative listings
};

PatternScan scanPattern(std::string_view pattern, bool namesLeaf) {
  PatternScan scan{pathTokens(trim(pattern)), 0};
  size_t fixed = 0;
  while (fixed < scan.tokens.size() && !hasWildcard(scan.tokens[fixed])) ++fixed;
  // Like `ls`: a pattern that names a leaf lists that leaf by its name.
  scan.base = (namesLeaf && fixed == scan.tokens.size() && fixed > 0) ? fixed - 1 : fixed;
  return scan;
}

// A pattern matches as a prefix: `/dev1/demods` takes every node below it. Tokens are compared one
// to one, so a `*` cannot reach across a slash.
bool tokensMatch(const std::vector<std::string>& pattern, const std::vector<std::string>& node) {
  if (node.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (!globMatch(pattern[i], node[i])) return false;
  }
  return true;
}

// Whether the node belongs to the server whose first token is `root` (empty: every node).
bool heldBy(const Node& node, std::string_view root) {
  if (root.empty()) return true;
  const auto tokens = pathTokens(node.path);
  return !tokens.empty() && toLower(tokens.front()) == toLower(root);
}

// Keywords an integer node takes as text.
std::optional<int64_t> keywordValue(std::string_view text) {
  // Case and outer spaces do not matter. Text that is no keyword must parse as an integer,
  // otherwise the result is nullopt.
  const auto lower = toLower(trim(text));
  if (lower == "on" || lower == "enabled" || lower == "true") return 1;
  if (lower == "off" || lower == "disabled" || lower == "false") return 0;
  return parseInt(lower);
}

std::optional<int64_t> roundToInt(double v) {
  // The bound lies just under 2^63 (about 9.22e18), so llround cannot overflow; infinities and NaN
  // are refused too.
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(std::llround(v));  // half away from zero
}

double clampRate(double v) {
  return std::round(std::clamp(v, 1.0, 1e6) * 100.0) / 100.0;
}

}  // namespace

// A type beyond the table gives 0, so a caller that divides by the size must test for that first.
size_t elementSize(uint8_t elementType) {
  static constexpr size_t kSizes[] = {1, 2, 4, 8, 4, 8, 1, 8, 16};
  return elementType < std::size(kSizes) ? kSizes[elementType] : 0;
}

// Several kinds share a name, so the text cannot be mapped back to a kind: EchoRead and SyncTick
// read as integers, and QaResult as a vector.
std::string_view nodeTypeName(NodeKind kind) {
  switch (kind) {
    case NodeKind::Int:
    case NodeKind::Bool:
    case NodeKind::EchoRead:
    case NodeKind::SyncTick:
      return "Integer (64 bit)";
    case NodeKind::Double:
      return "Double";
    case NodeKind::Complex:
      return "Complex Double";
    case NodeKind::String:
      return "String";
    case NodeKind::Bytes:
      return "Byte Array";
    case NodeKind::Vector:
      return "Vector";
    case NodeKind::DemodStream:
      return "Demodulator Sample";
    case NodeKind::PidStream:
      return "Double (timestamped)";
    case NodeKind::CounterStream:
      return "Counter Sample";
    case NodeKind::ImpedanceStream:
      return "Impedance Sample";
    case NodeKind::ScopeStream:
      return "Scope Wave";
    case NodeKind::PwaStream:
      return "PWA Wave";
    case NodeKind::QaResult:
      return "Vector";
  }
  return "Unknown";
}

// The order of the words is fixed by the tests here, not by the caller: a readable and writable
// setting gives `Read, Write, Setting`, and no access bits give an empty text.
std::string nodePropertiesText(unsigned access) {
  std::vector<std::string_view> parts;
  if (access & kRead) parts.push_back("Read");
  if (access & kWrite) parts.push_back("Write");
  if (access & kSetting) parts.push_back("Setting");
  if (access & kStreaming) parts.push_back("Stream");
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Adding a path that exists, in whatever case, replaces the whole node with its value and hooks.
// The returned reference is to the stored node, so callers fill in the value after the call.
Node& NodeTree::add(std::string path, NodeKind kind, unsigned access, std::string unit) {
  Node node;
  node.kind = kind;
  node.access = access;
  node.unit = std::move(unit);
  node.description = "Test peer node of kind " + std::string(nodeTypeName(kind)) + ".";
  node.path = std::move(path);
  // hasRate is asked only once the kind is set. Scope streams start at rate 0 and the other kinds
  // with a rate at 1000.
  if (node.hasRate()) {
    node.rate = kind == NodeKind::ScopeStream ? 0.0 : 1000.0;
  }
  // The key must be made before the node, and its path with it, is moved into the map.
  auto key = toLower(node.path);
  ++version_;
  return nodes_.insert_or_assign(std::move(key), std::move(node)).first->second;
}

// Drops every node, including those added or preset since the last build, and starts again.
// version_ is not reset but keeps rising, so a rebuilt tree never shows an earlier number.
void NodeTree::buildFixture(const std::vector<std::string>& devices, uint64_t revision,
                            std::string_view version) {
  ++version_;
  nodes_.clear();
  add("/vx/about/version", NodeKind::String, kRead).textValue = std::string(version);
  add("/vx/about/revision", NodeKind::Int, kRead).intValue = static_cast<int64_t>(revision);
  add("/vx/clockbase", NodeKind::Double, kRead, "Hz").doubleValue = kTickRate;
  // Must exist before the device loop, because setDeviceConnected does nothing when this node is
  // missing.
  add("/vx/devices/connected", NodeKind::String, kRead);
  add("/vx/raw/debug/writedebuglog", NodeKind::String, kWrite);
  for (const auto& d : devices) {
    addDevice(d);
    setDeviceConnected(d, true);
  }
}

void NodeTree::addDevice(std::string_view serial) {
  const auto d = "/" + toLower(serial);
  // The serial node stands for the whole device: if it is there, nothing is added again and the
  // values already written survive. Listing the device as connected is a separate step.
  if (find(d + "/features/serial")) return;
  add(d + "/system/properties/timebase", NodeKind::Double, kRead, "s").doubleValue = 1.0 / kTickRate;
  add(d + "/system/properties/maxdemodrate", NodeKind::Double, kRead, "1/s").doubleValue = 15e6;
  add(d + "/system/properties/freqscaling", NodeKind::Double, kRead).doubleValue = 1.0;
  add(d + "/system/properties/centerfreqstepsize", NodeKind::Double, kRead, "Hz").doubleValue = 0.5;
  add(d + "/system/properties/sampleduration", NodeKind::Double, kRead, "s").doubleValue =
      1.0 / kTickRate;
  add(d + "/features/devtype", NodeKind::String, kRead).textValue = "TESTDEV";
  add(d + "/features/serial", NodeKind::String, kRead).textValue = toLower(serial);
  add(d + "/features/options", NodeKind::String, kRead);
  for (const char* demod : {"0", "1"}) {
    const auto base = d + "/demods/" + demod;
    auto& rate = add(base + "/rate", NodeKind::Double, kSettingAccess, "1/s");
    rate.doubleValue = 1000.0;
    // Makes takeNumeric pass written rates through clampRate, so the value stored can differ from
    // the value sent.
    rate.clampsRate = true;
    // Lower case, the form of the map's keys.
    rate.rateTarget = toLower(base + "/sample");
    add(base + "/enable", NodeKind::Int, kSettingAccess).intValue = 1;
    add(base + "/sample", NodeKind::DemodStream, kStreamAccess);
  }
  add(d + "/sigouts/0/on", NodeKind::Int, kSettingAccess);
  add(d + "/oscs/0/freq", NodeKind::Double, kSettingAccess, "Hz").doubleValue = 1e6;
  add(d + "/pids/0/stream/value", NodeKind::PidStream, kStreamAccess);
  add(d + "/cnts/0/sample", NodeKind::CounterStream, kStreamAccess);
  add(d + "/scopes/0/wave", NodeKind::ScopeStream, kStreamAccess);
  add(d + "/scopes/1/wave", NodeKind::ScopeStream, kStreamAccess);
  add(d + "/pwas/0/wave", NodeKind::PwaStream, kStreamAccess);
  auto& vector = add(d + "/test/vector", NodeKind::Vector, kSettingAccess);
  // Packs straight into the stored node's bytes: the doubles 0 to 3, 32 bytes in all.
  LePacker packer(vector.vector.bytes);
  for (int i = 0; i < 4; ++i) packer.f64(i);
  add(d + "/test/complex", NodeKind::Complex, kSettingAccess);
  add(d + "/test/string", NodeKind::String, kSettingAccess).textValue = "test";
  // The length is given because the first byte is NUL; without it the text would end there and be
  // empty.
  add(d + "/test/bytes", NodeKind::Bytes, kSettingAccess).textValue = std::string("\x00\x01\x02\x03", 4);
  add(d + "/test/flag", NodeKind::Bool, kSettingAccess);
  add(d + "/test/readonly", NodeKind::Int, kRead).intValue = 42;
  add(d + "/test/writeonly", NodeKind::Int, kWrite);
  // Found under any spelling, but listed with its capital letter.
  add(d + "/test/mixedCase", NodeKind::Int, kSettingAccess).intValue = 7;
  add(d + "/status/echowrite", NodeKind::Int, kWrite).echoTarget = toLower(d + "/status/echoread");
  add(d + "/status/echoread", NodeKind::EchoRead, kStreamAccess);
  add(d + "/raw/stats/sync", NodeKind::SyncTick, kRead);
  // The device time the oldest servers stream beside scope shots (`emit` sends the current tick).
  add(d + "/status/time", NodeKind::SyncTick, kStreamAccess);
}

// Null means either that there is no such node or that it belongs to another root. `
// /DEV1/Test/Flag/ ` finds `/dev1/test/flag`, but a missing leading slash is not added.
Node* NodeTree::find(std::string_view path, std::string_view root) {
  auto key = toLower(trim(path));
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  const auto it = nodes_.find(key);
  return it == nodes_.end() || !heldBy(it->second, root) ? nullptr : &it->second;
}

bool NodeTree::remove(std::string_view path) {
  const auto* node = find(path);
  if (!node) return false;
  ++version_;
  // Pointers to this node that find or matchLeaves returned earlier dangle from here on.
  nodes_.erase(toLower(node->path));
  return true;
}

// Results follow the order of the patterns, then that of the map. A node that several patterns
// match appears once, at its first match.
std::vector<Node*> NodeTree::matchLeaves(std::string_view patterns, std::string_view root) {
  std::vector<Node*> out;
  std::set<const Node*> seen;
  for (const auto& pattern : split(patterns, ',')) {
    const auto scan = scanPattern(pattern, false);
    for (auto& [key, node] : nodes_) {
      if (heldBy(node, root) && tokensMatch(scan.tokens, pathTokens(node.path)) && seen.insert(&node).second)
        out.push_back(&node);
    }
  }
  return out;
}

// Each flag set can only rule nodes out, so they combine as a logical and, and a node passes when
// no flag is set.
bool NodeTree::passesFilters(const Node& node, uint32_t flags,
                             const std::function<bool(const Node&)>& subscribed) const {
  using namespace listflags;
  if ((flags & kSettingsOnly) && !(node.access & kSetting)) return false;
  if ((flags & kStreamingOnly) && !node.isStream()) return false;
  // Without a predicate nothing counts as subscribed, and this flag rules out every node.
  if ((flags & kSubscribedOnly) && !(subscribed && subscribed(node))) return false;
  if ((flags & kBaseChannel) && !isBaseChannel(pathTokens(node.path))) return false;
  // Streams are ruled out here even when they are readable.
  if ((flags & kGetOnly) && (!node.readable() || node.isStream())) return false;
  if ((flags & kExcludeStreaming) && node.isStream()) return false;
  if ((flags & kExcludeVectors) && node.kind == NodeKind::Vector) return false;
  return true;
}

// Starts from leaves and cuts each path down to the level asked for, so a branch is listed only if
// some leaf below it passes the filters. For `/dev1/demods`, the leaf `/dev1/demods/0/rate` gives
// `0`, with kRecursive `0/rate`, and with kAbsolute `/dev1/demods/0`.
std::vector<std::string> NodeTree::list(std::string_view patterns, uint32_t flags,
                                        const std::function<bool(const Node&)>& subscribed, std::string_view root) {
  using namespace listflags;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& pattern : split(patterns, ',')) {
    // Whether the pattern is itself a node decides how scanPattern sets the base.
    const auto scan = scanPattern(pattern, find(pattern, root) != nullptr);
    const size_t depth = scan.tokens.size();
    for (auto& [key, node] : nodes_) {
      const auto tokens = pathTokens(node.path);
      if (!heldBy(node, root) || !tokensMatch(scan.tokens, tokens) || !passesFilters(node, flags, subscribed))
        continue;
      size_t end = tokens.size();
      // When the pattern reaches the leaf itself, depth equals the token count and the full path
      // stays.
      if (!(flags & kRecursive) && depth < tokens.size()) {
        end = depth + 1;
        // The path was cut above its leaf, so the entry would be a branch.
        if ((flags & kLeavesOnly) && end < tokens.size()) continue;
      }
      auto entry =
          (flags & kAbsolute) ? "/" + joinTokens(tokens, 0, end) : joinTokens(tokens, scan.base, end);
      // Many leaves shorten to the same entry, and the set keeps the first. It spans all patterns,
      // so relative names that agree under two patterns also appear once.
      if (seen.insert(entry).second) out.push_back(std::move(entry));
    }
  }
  return out;
}

// Describes whole leaves whatever the level: of the flags only those that passesFilters tests
// matter here, and kRecursive, kLeavesOnly and kAbsolute change nothing. Members are keyed by the
// path as written, while `Node` holds it in upper case.
std::string NodeTree::listJson(std::string_view patterns, uint32_t flags,
                               const std::function<bool(const Node&)>& subscribed, std::string_view root) {
  boost::json::object members;
  for (auto* node : matchLeaves(patterns, root)) {
    if (!passesFilters(*node, flags, subscribed)) continue;
    boost::json::object entry;
    entry["Node"] = toUpper(node->path);
    entry["Description"] = node->description;
    entry["Properties"] = nodePropertiesText(node->access);
    entry["Type"] = nodeTypeName(node->kind);
    entry["Unit"] = node->unit;
    members[node->path] = std::move(entry);
  }
  return boost::json::serialize(members);
}

// The value is stored first, then the sim hears of it, then the hook, so both see the new value. A
// refused write reaches neither.
SetOutcome NodeTree::setNumeric(Node& node, const Numeric& value) {
  const auto outcome = takeNumeric(node, value);
  if (outcome == SetOutcome::Taken && node.sim) node.sim->taken(node);
  if (outcome == SetOutcome::Taken && node.onWrite) node.onWrite(node);
  return outcome;
}

SetOutcome NodeTree::takeNumeric(Node& node, const Numeric& value) {
  // A stream refuses writes even if its access bits allow them.
  if (!node.writable() || node.isStream()) return SetOutcome::ReadOnly;
  const auto* complex = std::get_if<std::complex<double>>(&value);
  // A complex value gives its real part, which only the Double and Complex cases use, and they
  // turn to the original where that matters.
  const double real = std::visit(
      [](const auto& v) -> double {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::complex<double>>) {
          return v.real();
        } else {
          return static_cast<double>(v);
        }
      },
      value);
  switch (node.kind) {
    case NodeKind::Int:
    case NodeKind::Bool: {
      if (complex) return SetOutcome::WrongType;
      // Integers are taken from the original value, because a double holds them exactly only up to
      // 2^53. A double is rounded, so 2.5 stores 3.
      std::optional<int64_t> v = std::holds_alternative<int64_t>(value)
                                     ? std::optional<int64_t>(std::get<int64_t>(value))
                                     : roundToInt(std::get<double>(value));
      if (!v) return SetOutcome::WrongType;
      // A Bool keeps only 0 or 1. Rounding came first, so 0.4 counts as false.
      node.intValue = node.kind == NodeKind::Bool ? (*v != 0 ? 1 : 0) : *v;
      return SetOutcome::Taken;
    }
    case NodeKind::Double:
      if (complex) return SetOutcome::WrongType;
      node.doubleValue = node.clampsRate ? clampRate(real) : real;
      return SetOutcome::Taken;
    case NodeKind::Complex:
      // A real number is accepted with an imaginary part of 0.
      node.complexValue = complex ? *complex : std::complex<double>(real, 0.0);
      return SetOutcome::Taken;
    default:
      return SetOutcome::WrongType;
  }
}

// Follows the same order as setNumeric: store, sim, then hook.
SetOutcome NodeTree::setBytes(Node& node, std::string_view bytes) {
  const auto outcome = takeBytes(node, bytes);
  if (outcome == SetOutcome::Taken && node.sim) node.sim->taken(node);
  if (outcome == SetOutcome::Taken && node.onWrite) node.onWrite(node);
  return outcome;
}

SetOutcome NodeTree::takeBytes(Node& node, std::string_view bytes) {
  if (!node.writable() || node.isStream()) return SetOutcome::ReadOnly;
  switch (node.kind) {
    case NodeKind::String:
    case NodeKind::Bytes:
      // Copied by length, so NUL bytes inside the value are kept.
      node.textValue = std::string(bytes);
      return SetOutcome::Taken;
    case NodeKind::Int:
    case NodeKind::Bool: {
      const auto v = keywordValue(bytes);
      // Tells a text that means nothing to an integer node apart from a node that takes no text at
      // all, such as a Double.
      if (!v) return SetOutcome::BadKeyword;
      node.intValue = node.kind == NodeKind::Bool ? (*v != 0 ? 1 : 0) : *v;
      return SetOutcome::Taken;
    }
    default:
      return SetOutcome::WrongType;
  }
}

// Works on read-only nodes too, since access is not checked. The sim is told, except for streams,
// but onWrite is not called.
bool NodeTree::preset(Node& node, std::string_view text) {
  const bool taken = presetValue(node, text);
  if (taken && node.sim && !node.isStream()) node.sim->taken(node);
  return taken;
}

bool NodeTree::presetValue(Node& node, std::string_view text) {
  switch (node.kind) {
    case NodeKind::Int:
    case NodeKind::Bool:
    case NodeKind::EchoRead: {
      const auto v = keywordValue(text);
      if (!v) return false;
      node.intValue = *v;
      return true;
    }
    case NodeKind::Double: {
      const auto v = parseDouble(text);
      if (!v) return false;
      // Stored as given: clampRate applies to writes, not to presets.
      node.doubleValue = *v;
      return true;
    }
    case NodeKind::Complex: {
      const auto parts = split(text, ',');
      // Exactly two parts are needed: `1,-2` gives 1 - 2i, and a lone `1` is refused.
      const auto re = parts.size() == 2 ? parseDouble(parts[0]) : std::nullopt;
      const auto im = parts.size() == 2 ? parseDouble(parts[1]) : std::nullopt;
      if (!re || !im) return false;
      node.complexValue = {*re, *im};
      return true;
    }
    case NodeKind::String:
      node.textValue = percentDecode(text);
      return true;
    case NodeKind::Bytes: {
      const auto bytes = fromHex(text);
      if (!bytes) return false;
      node.textValue.assign(bytes->begin(), bytes->end());
      return true;
    }
    case NodeKind::Vector: {
      Bytes packed;
      LePacker packer(packed);
      // `bytes:T:HEX`: the element bytes as given, of element type T (6 a text, 1 16-bit words).
      if (text.starts_with("bytes:")) {
        // The search starts behind the six characters of `bytes:`. In `bytes:1:0a00` the colon is
        // at 7, the type is the one character before it and the hex starts at 8.
        const auto colon = text.find(':', 6);
        if (colon == std::string_view::npos) return false;
        const auto type = parseUnsigned(text.substr(6, colon - 6));
        auto bytes = fromHex(text.substr(colon + 1));
        // The type is stored in one byte, hence the bound of 255.
        if (!type || *type > 255 || !bytes) return false;
        // The framing a read serves the node in stays.
        node.vector = {static_cast<uint8_t>(*type), std::move(*bytes), 0, node.vector.frames};
        return true;
      }
      // `ramp:N`: the doubles 0 to N - 1, a vector too long to spell out on one control line.
      if (text.starts_with("ramp:")) {
        const auto n = parseUnsigned(text.substr(5));
        // Checked before reserve, so an oversized count costs no memory.
        if (!n || *n > kMaxRampElements) return false;
        packed.reserve(*n * sizeof(double));
        for (uint64_t i = 0; i < *n; ++i) packer.f64(static_cast<double>(i));
        node.vector = {kElementDouble, std::move(packed)};
        return true;
      }
      // The values collect in a local buffer, so a bad one in the middle leaves the node's old
      // vector in place. `1,2,3` becomes 24 bytes.
      for (const auto& part : split(text, ',', true)) {
        const auto v = parseDouble(part);
        if (!v) return false;
        packer.f64(*v);
      }
      node.vector = {kElementDouble, std::move(packed)};
      return true;
    }
    default:
      return false;
  }
}

// Changes only the list of connected serials; the device's own nodes stay as they are.
void NodeTree::setDeviceConnected(std::string_view serial, bool connected) {
  auto* list = find("/vx/devices/connected");
  if (!list) return;
  auto serials = split(list->textValue, ',', true);
  const auto lower = toLower(serial);
  // Removed first in either case, so connecting twice leaves one entry. A device that connects
  // again moves to the end: `dev1,dev2` becomes `dev2,dev1`.
  std::erase(serials, lower);
  if (connected) serials.push_back(lower);
  std::string text;
  for (const auto& s : serials) {
    if (!text.empty()) text.push_back(',');
    text += s;
  }
  list->textValue = std::move(text);
}

}  // namespace oxmira::testpeer
