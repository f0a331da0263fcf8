// The requests of the binary-message server and the replies the client waits for.

#include <algorithm>
#include <span>

#include "binmsg_server.h"
#include "peer.h"
#include "sim_device.h"
#include "text_util.h"

namespace oxmira::testpeer {

using namespace binmsg;

namespace {

constexpr uint16_t kNotFound = 0x4003;
constexpr uint16_t kNotSupported = 0x801C;
constexpr uint16_t kReadOnly = 0x8013;
constexpr uint16_t kWriteOnly = 0x8020;
constexpr uint16_t kInvalidArgument = 0x801F;
constexpr uint16_t kLength = 0x8010;
// The largest vector a client may set (far above any test's needs).
constexpr uint64_t kMaxVectorBytes = 64u << 20;

bool isSetType(uint16_t type) {
  switch (type) {
    case msg::kSetIntegerRequest:
    case msg::kSetDoubleRequest:
    case msg::kSetBytesRequest:
    case msg::kSyncSetIntegerRequest:
    case msg::kSyncSetDoubleRequest:
    case msg::kSyncSetBytesRequest:
    case msg::kSetComplexRequest:
    case msg::kSyncSetComplexRequest:
    case msg::kSetVectorRequest:
      return true;
    default:
      return false;
  }
}

// "DEV1234" and the like: only such serials grow the node tree.
bool isDeviceSerial(std::string_view serial) {
  const auto lower = toLower(serial);
  return lower.size() > 3 && lower.starts_with("dev") &&
         std::all_of(lower.begin() + 3, lower.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isBytesSet(uint16_t type) {
  return type == msg::kSetBytesRequest || type == msg::kSyncSetBytesRequest;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text.push_back('\n');
    text += line;
  }
  return text;
}

// A listing as the client reads it: the text, then one terminating zero byte.
Bytes terminatedText(const std::string& text) {
  Bytes payload(text.begin(), text.end());
  payload.push_back(0);
  return payload;
}

// Writes a chunk's bytes at `at` of a vector being assembled. Chunks come in order as a rule: they are
// appended, so the storage is written once; a gap before a chunk is filled with zeros.
void placeChunk(Bytes& data, size_t at, std::span<const uint8_t> bytes) {
  if (at + bytes.size() <= data.size()) {
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    return;
  }
  data.resize(at);
  data.insert(data.end(), bytes.begin(), bytes.end());
}

}  // namespace

void BinmsgConnection::decode(Request& r) {
  const auto data = r.frame.data();
  LeReader in(data.data(), data.size());
  switch (r.frame.type) {
    case msg::kListNodesRequest:
    case msg::kListNodesJsonRequest:
    case msg::kGetNodesRequest:
      r.flags = in.u32();
      break;
    case msg::kAsyncSubscribeRequest:
    case msg::kAsyncUnsubscribeRequest:
    case msg::kAsyncGetValueAsPollDataRequest:
      r.tag = in.u32();
      break;
    case msg::kSetIntegerRequest:
    case msg::kSyncSetIntegerRequest:
      r.numeric = in.i64();
      break;
    case msg::kSetDoubleRequest:
    case msg::kSyncSetDoubleRequest:
      r.numeric = in.f64();
      break;
    case msg::kSetComplexRequest:
    case msg::kSyncSetComplexRequest: {
      const double re = in.f64();
      const double im = in.f64();
      r.numeric = std::complex<double>(re, im);
      break;
    }
    case msg::kSetBytesRequest:
    case msg::kSyncSetBytesRequest:
      r.bytes = std::string(in.take(in.u32()));
      break;
    case msg::kSetVectorRequest: {
      r.chunk.total = in.u64();
      r.chunk.offset = in.u64();
      r.chunk.count = in.u32();
      r.chunk.elementType = in.u8();
      r.chunk.elementsOffset = r.frame.dataOffset + in.position();
      break;
    }
    case msg::kCancelRequest:
      in.u32();
      r.cancels = in.u16();
      break;
    case msg::kTransactionControl:
      r.control = in.u8();
      break;
    case msg::kEndTransactionRequest:
      r.timeout = in.i64();
      break;
    case msg::kConnectDeviceRequest:
      for (int i = 0; i < 3; ++i) r.texts.push_back(in.text());
      break;
    case msg::kDisconnectDeviceRequest:
      r.texts.push_back(in.text());
      break;
    default:
      break;
  }
}

void BinmsgConnection::recordRequest(const Request& r) {
  const auto& f = r.frame;
  auto e = event(messageTypeName(f.type));
  e.set("dir", "in")
      .set("type", static_cast<unsigned>(f.type))
      .set("ref", static_cast<unsigned>(f.reference));
  if (f.hasPath) e.set("path", f.path);
  switch (f.type) {
    case msg::kListNodesRequest:
    case msg::kListNodesJsonRequest:
    case msg::kGetNodesRequest:
      e.set("flags", static_cast<uint64_t>(r.flags));
      break;
    case msg::kAsyncSubscribeRequest:
    case msg::kAsyncUnsubscribeRequest:
    case msg::kAsyncGetValueAsPollDataRequest:
      e.set("tag", static_cast<uint64_t>(r.tag));
      break;
    case msg::kSetBytesRequest:
    case msg::kSyncSetBytesRequest:
      e.set("text", r.bytes).hex("bytes", reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size());
      break;
    case msg::kSetVectorRequest:
      e.set("total", r.chunk.total)
          .set("offset", r.chunk.offset)
          .set("count", static_cast<uint64_t>(r.chunk.count))
          .set("elementType", static_cast<unsigned>(r.chunk.elementType));
      break;
    case msg::kCancelRequest:
      e.set("cancels", static_cast<unsigned>(*r.cancels));
      break;
    case msg::kTransactionControl:
      e.set("control", static_cast<unsigned>(*r.control));
      break;
    case msg::kEndTransactionRequest:
      e.set("timeout", *r.timeout);
      break;
    case msg::kConnectDeviceRequest:
      e.set("serial", r.texts[0]).set("interface", r.texts[1]).set("parameters", r.texts[2]);
      break;
    case msg::kDisconnectDeviceRequest:
      e.set("serial", r.texts[0]);
      break;
    default:
      break;
  }
  if (r.numeric) {
    std::visit(
        [&e](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::complex<double>>) {
            e.set("re", v.real()).set("im", v.imag());
          } else {
            e.set("value", v);
          }
        },
        *r.numeric);
  }
  e.hex("hex", f.raw.data(), f.raw.size());
  peer_.recorder().record(e);
}

void BinmsgConnection::handle(Request& r, uint64_t now) {
  const auto type = r.frame.type;
  const auto ref = r.frame.reference;
  if (isSetType(type) && inTransaction_ && !nx4_) {
    r.frame.keep();
    transaction_.push_back(std::move(r));
    return;
  }
  switch (type) {
    case msg::kListNodesRequest:
      return handleList(r, false);
    case msg::kListNodesJsonRequest:
      return handleList(r, true);
    case msg::kGetValueRequest:
      return handleGet(r, now);
    case msg::kGetNodesRequest:
      return handleGetNodes(r, now);
    case msg::kCancelRequest:
      return handleCancel(r);
    case msg::kSetVectorRequest:
      return handleSetVector(r);
    case msg::kSubscribeRequest:
      return handleSubscribe(r, true, now);
    case msg::kUnsubscribeRequest:
      return handleSubscribe(r, false, now);
    case msg::kAsyncSubscribeRequest:
      return handleAsyncSubscribe(r, true, now);
    case msg::kAsyncUnsubscribeRequest:
      return handleAsyncSubscribe(r, false, now);
    case msg::kGetValueAsPollDataRequest:
      return handleGetAsPollData(r, false, now);
    case msg::kAsyncGetValueAsPollDataRequest:
      return handleGetAsPollData(r, true, now);
    case msg::kSyncRequest:
      if (nx4_) violation("sync request to an NX4-family server");
      return reply(r, {makeFrame(msg::kSyncReply, ref)});
    case msg::kUpdateDevicesRequest:
    case msg::kConnectDeviceRequest:
    case msg::kDisconnectDeviceRequest:
      return handleDevice(r);
    case msg::kBeginTransactionRequest:
    case msg::kTransactionControl:
    case msg::kEndTransactionRequest: {
      if (nx4_) violation("transaction message to an NX4-family server");
      const bool begins =
          type == msg::kBeginTransactionRequest || (type == msg::kTransactionControl && *r.control == 0);
      if (begins) {
        inTransaction_ = true;
        transaction_.clear();
        return;
      }
      return handleTransactionEnd(r, now);
    }
    default:
      if (isSetType(type)) return handleSet(r, now);
      violation("request of unexpected type " + messageTypeName(type), r.frame.raw);
      if (ref != 0) reply(r, {errorFrame(ref, kNotSupported, "unexpected request type")});
  }
}

void BinmsgConnection::handleList(const Request& r, bool json) {
  const auto subscribed = [this](const Node& n) { return isSubscribed(n); };
  auto& tree = peer_.tree();
  const auto text = json ? tree.listJson(r.frame.path, r.flags, subscribed, root_)
                         : joinLines(tree.list(r.frame.path, r.flags, subscribed, root_));
  reply(r, {makeFrame(json ? msg::kListNodesJsonReply : msg::kListNodesReply, r.frame.reference,
                      terminatedText(text))});
}

void BinmsgConnection::handleGet(const Request& r, uint64_t now) {
  const auto ref = r.frame.reference;
  Node* node = peer_.tree().find(r.frame.path, root_);
  if (!node) return reply(r, {statusFrame(msg::kCommandStatus, ref, 0)});
  if (!node->readable()) return reply(r, {errorFrame(ref, kWriteOnly)});
  if (node->isWaveStream()) return reply(r, {errorFrame(ref, kNotSupported)});
  node->beforeRead();
  reply(r, {statusFrame(msg::kCommandStatus, ref, 1), valueFrame(ref, *node, now)});
}

void BinmsgConnection::handleGetNodes(const Request& r, uint64_t now) {
  const auto ref = r.frame.reference;
  const auto subscribed = [this](const Node& n) { return isSubscribed(n); };
  std::vector<const Node*> nodes;
  for (auto* node : peer_.tree().matchLeaves(r.frame.path, root_)) {
    if (node->readable() && !node->isWaveStream() &&
        peer_.tree().passesFilters(*node, r.flags, subscribed)) {
      node->beforeRead();
      nodes.push_back(node);
    }
  }
  Bytes count;
  LePacker(count).u32(static_cast<uint32_t>(nodes.size()));
  std::vector<Bytes> frames{makeFrame(msg::kGetNodesCount, ref, count)};
  for (const auto* node : nodes) {
    if (auto fault = peer_.faults().takeNodeError(port_, node->path)) {
      auto e = event("fault");
      e.set("fault", fault->id).set("spec", fault->spec).set("path", node->path);
      peer_.recorder().record(e);
      // Inside a getNodes reply an error carries the failing node's path instead of a message.
      Bytes payload;
      LePacker(payload).u16(*fault->actions.nodeError).text(node->path);
      frames.push_back(makeFrame(msg::kErrorReply, ref, payload));
    } else {
      frames.push_back(valueFrame(ref, *node, now));
    }
  }
  frames.push_back(makeFrame(msg::kGetNodesEnd, ref));
  reply(r, std::move(frames));
}

void BinmsgConnection::handleCancel(const Request& r) {
  const auto cancelled =
      std::erase_if(held_, [&r](const Held& h) { return h.reply.reference == *r.cancels; });
  auto e = event("cancelled");
  e.set("ref", static_cast<unsigned>(*r.cancels)).set("held", static_cast<uint64_t>(cancelled));
  peer_.recorder().record(e);
}

void BinmsgConnection::handleSet(const Request& r, uint64_t now) {
  const auto ref = r.frame.reference;
  auto& tree = peer_.tree();
  // A set that a fault answers with an error is not taken, as over Cap'n Proto.
  auto fault = takeFault(r);
  if (fault && fault->actions.error) return reply(r, {}, std::move(fault));
  Node* node = tree.find(r.frame.path, root_);
  if (!node) return reply(r, {statusFrame(msg::kSetStatus, ref, 0)}, std::move(fault));
  const bool bytes = isBytesSet(r.frame.type);
  const auto outcome = bytes ? tree.setBytes(*node, r.bytes) : tree.setNumeric(*node, *r.numeric);
  if (outcome != SetOutcome::Taken) {
    // A read-only node refuses every set alike, by the code that says so: the set status has no word for it.
    if (bytes && !nx4_ && outcome != SetOutcome::ReadOnly) {
      return reply(r, {statusFrame(msg::kSetStatus, ref, outcome == SetOutcome::BadKeyword ? 3 : 4)},
                   std::move(fault));
    }
    return reply(r, {errorFrame(ref, outcome == SetOutcome::ReadOnly ? kReadOnly : kNotSupported)},
                 std::move(fault));
  }
  // The echo carries the value the node took, in the node's own kind; a byte set echoes its count.
  Bytes echo;
  LePacker out(echo);
  uint16_t valueType = vt::kInteger;
  if (bytes) {
    out.i64(static_cast<int64_t>(r.bytes.size()));
  } else if (node->kind == NodeKind::Double) {
    valueType = vt::kDouble;
    out.f64(node->doubleValue);
  } else if (node->kind == NodeKind::Complex) {
    valueType = vt::kComplex;
    out.u64(now).f64(node->complexValue.real()).f64(node->complexValue.imag());
  } else {
    out.i64(node->intValue);
  }
  reply(r,
        {statusFrame(msg::kSetStatus, ref, 1),
         makeFrame(msg::kNodeValue, ref, valueFramePayload(valueType, 1, node->path, echo))},
        std::move(fault));
  peer_.afterSet(*node);
}

bool BinmsgConnection::VectorAssembly::continuedBy(std::string_view chunkPath, const VectorChunk& chunk,
                                                   size_t elementBytes, uint64_t treeVersion) const {
  return chunkPath == requestPath && chunk.elementType == elementType && chunk.total == total &&
         treeVersion == version && fitsVector(chunk, elementBytes);
}

bool BinmsgConnection::fitsVector(const VectorChunk& c, size_t elementBytes) {
  const size_t size = elementSize(c.elementType);
  return size != 0 && c.offset <= c.total && c.count <= c.total - c.offset &&
         c.total <= kMaxVectorBytes / size && static_cast<uint64_t>(c.count) * size == elementBytes;
}

void BinmsgConnection::handleSetVector(const Request& r) {
  const auto ref = r.frame.reference;
  const auto& c = r.chunk;
  Node* node = peer_.tree().find(r.frame.path, root_);
  if (!node) return reply(r, errorFrame(ref, kNotFound));
  // A read-only node refuses a vector as every other set, whatever its kind.
  if (!node->writable()) return reply(r, errorFrame(ref, kReadOnly));
  const bool takesVector =
      node->kind == NodeKind::Vector || node->kind == NodeKind::String || node->kind == NodeKind::Bytes;
  if (!takesVector) return reply(r, errorFrame(ref, kNotSupported));
  const size_t size = elementSize(c.elementType);
  if (size == 0 || c.offset > c.total || c.count > c.total - c.offset) {
    return reply(r, errorFrame(ref, kInvalidArgument));
  }
  if (c.total > kMaxVectorBytes / size) return reply(r, errorFrame(ref, kLength));
  if (node->sim && !node->sim->acceptsVector(*node, c.elementType))
    return reply(r, errorFrame(ref, kInvalidArgument));
  const auto elements = r.frame.raw.subspan(c.elementsOffset);
  if (static_cast<uint64_t>(c.count) * size != elements.size()) {
    violation("vector chunk whose element count does not match its bytes", r.frame.raw);
    return reply(r, errorFrame(ref, kInvalidArgument));
  }
  auto [it, fresh] = vectors_.try_emplace(ref);
  auto& assembly = it->second;
  if (fresh || assembly.total != c.total || assembly.elementType != c.elementType ||
      assembly.path != node->path) {
    assembly = VectorAssembly{};
    assembly.path = node->path;
    assembly.elementType = c.elementType;
    assembly.total = c.total;
    assembly.data.reserve(c.total * size);
  }
  // What a later chunk must name to be taken without these checks (takeVectorChunk).
  assembly.requestPath = r.frame.path;
  assembly.node = node;
  assembly.version = peer_.tree().version();
  placeVectorChunk(it, c, elements);
  reply(r, makeFrame(msg::kSetVectorReply, ref));
}

bool BinmsgConnection::takeVectorChunk(std::span<const uint8_t> bytes, size_t& consumed) {
  if (bytes.size() < kHeaderSize || readLe(bytes.data(), 2) != msg::kSetVectorRequest || recordTraffic_ ||
      inTransaction_ || !peer_.faults().empty()) {
    return false;
  }
  const auto length = static_cast<uint32_t>(readLe(bytes.data() + 4, 4));
  const auto ref = static_cast<uint16_t>(readLe(bytes.data() + 8, 2));
  const auto assembly = vectors_.find(ref);
  if (assembly == vectors_.end() || length > bytes.size() || length < kHeaderSize + 2) return false;
  LeReader in(bytes.data() + kHeaderSize, length - kHeaderSize);
  VectorChunk chunk;
  std::string_view path;
  try {
    path = in.take(in.u16());
    chunk.total = in.u64();
    chunk.offset = in.u64();
    chunk.count = in.u32();
    chunk.elementType = in.u8();
  } catch (const DecodeError&) {
    return false;  // the general way answers it
  }
  const auto elements = bytes.subspan(kHeaderSize + in.position(), in.remaining());
  if (!assembly->second.continuedBy(path, chunk, elements.size(), peer_.tree().version())) return false;
  // A simulated device looks at every chunk offered to it (an AWG core may hold each one, as a slow device).
  Node& node = *assembly->second.node;
  if (node.sim && !node.sim->acceptsVector(node, chunk.elementType)) return false;
  consumed = length;
  ++requests_;
  placeVectorChunk(assembly, chunk, elements);
  uint8_t acknowledgement[kHeaderSize] = {};
  writeLe(acknowledgement, msg::kSetVectorReply, 2);
  writeLe(acknowledgement + 4, kHeaderSize, 4);
  writeLe(acknowledgement + 8, ref, 2);
  outbox_->write(std::span<const uint8_t>(acknowledgement));
  return true;
}

void BinmsgConnection::placeVectorChunk(std::map<uint16_t, VectorAssembly>::iterator it, const VectorChunk& c,
                                        std::span<const uint8_t> elements) {
  auto& assembly = it->second;
  const size_t size = elementSize(assembly.elementType);
  placeChunk(assembly.data, c.offset * size, elements);
  assembly.received += c.count;
  if (assembly.received < assembly.total) return;
  assembly.data.resize(assembly.total * size);
  Node& node = *assembly.node;
  if (node.kind == NodeKind::Vector) {
    node.vector = VectorValue{assembly.elementType, std::move(assembly.data)};
    if (node.sim) node.sim->vectorTaken(node);
  } else {
    node.textValue.assign(assembly.data.begin(), assembly.data.end());
  }
  vectors_.erase(it);
}

void BinmsgConnection::handleSubscribe(const Request& r, bool subscribe, uint64_t now) {
  const auto leaves = peer_.tree().matchLeaves(r.frame.path, root_);
  if (subscribe) {
    if (leaves.empty()) return reply(r, {errorFrame(r.frame.reference, kNotFound)});
    std::vector<const Node*> fresh;
    for (const auto* leaf : leaves) {
      if (subs_.try_emplace(toLower(leaf->path), Subscription{now}).second) fresh.push_back(leaf);
    }
    reply(r, {makeFrame(msg::kSubscribeReply, r.frame.reference)});
    return streamSettingsOf(fresh, now);
  }
  for (const auto* leaf : leaves) subs_.erase(toLower(leaf->path));
  reply(r, {makeFrame(msg::kUnsubscribeReply, r.frame.reference)});
}

void BinmsgConnection::handleAsyncSubscribe(const Request& r, bool subscribe, uint64_t now) {
  const auto leaves = peer_.tree().matchLeaves(r.frame.path, root_);
  std::vector<const Node*> fresh;
  for (const auto* leaf : leaves) {
    if (subscribe) {
      if (subs_.try_emplace(toLower(leaf->path), Subscription{now}).second) fresh.push_back(leaf);
    } else {
      subs_.erase(toLower(leaf->path));
    }
  }
  Bytes record;
  LePacker out(record);
  packAsyncReply(out, now, subscribe ? kAsyncSubscribe : kAsyncUnsubscribe, leaves.empty() ? kNotFound : 0,
                 r.tag);
  reply(r, {makeFrame(msg::kNodeValue, 0, valueFramePayload(vt::kAsyncReply, 1, r.frame.path, record))});
  streamSettingsOf(fresh, now);
}

void BinmsgConnection::handleGetAsPollData(const Request& r, bool async, uint64_t now) {
  const auto ref = r.frame.reference;
  const Node* node = peer_.tree().find(r.frame.path, root_);
  const bool readable = node && node->readable() && !node->isWaveStream();
  // The value as events: a vector in the frames its node is served in.
  const auto valueFrames = [&](std::vector<Bytes>& frames) {
    if (node->kind != NodeKind::Vector) return frames.push_back(valueFrame(0, *node, now));
    VectorFrameOptions options;
    options.frames = node->vector.frames;
    const uint64_t tick = node->sim ? node->sim->answerTick(now) : now;
    for (auto& data : vectorFrames(tick, node->vector, options)) {
      frames.push_back(makeFrame(msg::kNodeValue, 0, valueFramePayload(vt::kVectorData, 1, node->path, data)));
    }
  };
  if (!async) {
    if (!node) return reply(r, {statusFrame(msg::kCommandStatus, ref, 0)});
    if (!readable) return reply(r, {errorFrame(ref, node->readable() ? kNotSupported : kWriteOnly)});
    std::vector<Bytes> frames{statusFrame(msg::kCommandStatus, ref, 1)};
    valueFrames(frames);
    return reply(r, std::move(frames));
  }
  std::vector<Bytes> frames;
  if (readable) valueFrames(frames);
  Bytes record;
  LePacker out(record);
  packAsyncReply(out, now, kAsyncGetAsEvent, readable ? 0 : (node ? kNotSupported : kNotFound), r.tag);
  frames.push_back(
      makeFrame(msg::kNodeValue, 0, valueFramePayload(vt::kAsyncReply, 1, r.frame.path, record)));
  reply(r, std::move(frames));
}

void BinmsgConnection::handleTransactionEnd(const Request& r, uint64_t now) {
  inTransaction_ = false;
  auto sets = std::move(transaction_);
  transaction_.clear();
  for (auto& set : sets) {
    if (set.frame.type == msg::kSetVectorRequest) {
      handleSetVector(set);
    } else {
      handleSet(set, now);
    }
  }
  reply(r, {makeFrame(msg::kTransactionReply, r.frame.reference)});
}

void BinmsgConnection::handleDevice(const Request& r) {
  auto& tree = peer_.tree();
  switch (r.frame.type) {
    case msg::kUpdateDevicesRequest:
      return reply(r, {makeFrame(msg::kUpdateDevicesReply, r.frame.reference)});
    case msg::kConnectDeviceRequest:
      if (isDeviceSerial(r.texts[0])) tree.addDevice(r.texts[0]);
      tree.setDeviceConnected(r.texts[0], true);
      return reply(r, {makeFrame(msg::kConnectDeviceReply, r.frame.reference)});
    default:
      tree.setDeviceConnected(r.texts[0], false);
      return reply(r, {makeFrame(msg::kDisconnectDeviceReply, r.frame.reference)});
  }
}

}  // namespace oxmira::testpeer
