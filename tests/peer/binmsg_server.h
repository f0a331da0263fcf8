#pragma once
// One binary-message connection of the test peer: the text hello, the answer line, the binary
// hello, then framed requests answered under their references, streamed values of subscribed
// nodes, transactions and the faults armed for it.
//
// Choices where the protocol leaves the server open:
// - sets without device acknowledgement and asynchronous sets are answered like acknowledged ones;
// - inside a transaction sets are taken at its end and answered just before the transaction reply;
// - replies of path types with nothing to say (18, 27, 39) have no payload;
// - a cancel request is read raw (u32 1, u16 reference) and drops held replies of that reference;
// - a sync reply, and every answer carrying a value at tick T, follows every streamed value with
//   a timestamp up to T and precedes every later one.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <kj/async-io.h>
#include <kj/async.h>

#include "binmsg_frames.h"
#include "connection.h"
#include "faults.h"
#include "node_tree.h"
#include "outbox.h"
#include "recorder.h"
#include "scope_packets.h"
#include "sim_streams.h"
#include "value_records.h"

namespace oxmira::testpeer {

class Peer;

struct ServerIdentity;

// The binary hello frame: the server's version as three little-endian 16-bit words.
Bytes binaryHelloFrame(const ServerIdentity& server);

class BinmsgConnection final : public PeerConnection, private kj::TaskSet::ErrorHandler {
 public:
  BinmsgConnection(Peer& peer, uint64_t id, std::string port, kj::Own<kj::AsyncIoStream> stream);
  ~BinmsgConnection();

  // Sends the text hello (as the faults allow) and starts reading the answer line. Without
  // `textHello` (a stream taken over after a protocol upgrade) the server waits for the answer line
  // at once; `binaryHelloSent` says the binary hello went out already (with the upgrade's answer).
  void start(bool textHello = true, bool binaryHelloSent = false);
  uint64_t id() const override { return id_; }

  void tick(uint64_t now) override;
  // Scope packets of several nodes interleave.
  size_t emit(const std::vector<Node*>& nodes, uint64_t count, const EmitOptions& options) override;
  bool gap(const Node& node, uint64_t k) override;
  void streamEcho(const Node& echoRead) override;
  void streamSetting(const SettingUpdate& update) override;
  void rateChanged(const Node& node, uint64_t oldDtTicks) override;
  void drop(bool rst) override;
  size_t release(uint64_t faultId) override;

 private:
  enum class Phase { Hello, Frames, Closing };

  // Sample k of a subscription has timestamp baseTs + (k - baseK) * dt; the base moves when the
  // node's rate changes, so timestamps never go back.
  struct Subscription {
    uint64_t baseTs = 0;  // the tick at subscription, at first
    uint64_t baseK = 0;
    uint64_t k = 0;
    uint64_t pendingGap = 0;
    uint32_t scopeSequence = 1;
    SimCursor sim{};  // the place in a simulated device's stream
  };
  // The stamp of the newest quantum analyzer result sent (sim_qa.h).
  uint64_t qaStamp_ = 0;

  struct VectorChunk {
    uint64_t total = 0;
    uint64_t offset = 0;
    uint32_t count = 0;
    uint8_t elementType = 0;
    // Where the elements begin in the request's frame: they are read there, not copied out.
    size_t elementsOffset = 0;
  };

  // One client request, decoded.
  struct Request {
    binmsg::ClientFrame frame;
    uint64_t index = 0;
    uint32_t flags = 0;
    std::optional<Numeric> numeric;
    std::string bytes;
    uint32_t tag = 0;
    std::optional<uint8_t> control;
    std::optional<int64_t> timeout;
    std::optional<uint16_t> cancels;
    std::vector<std::string> texts;
    VectorChunk chunk;
  };

  // Frames ready to go, with the fault that shapes them.
  struct Reply {
    uint16_t reference = 0;
    std::vector<Bytes> frames;
    std::optional<Fault> fault;
    bool textHello = false;
  };

  struct Held {
    uint64_t seq = 0;
    uint64_t faultId = 0;
    bool stalled = false;
    Reply reply;
  };

  struct VectorAssembly {
    std::string path;
    uint8_t elementType = 0;
    uint64_t total = 0;
    uint64_t received = 0;
    Bytes data;
    // The path as the last checked chunk named it, the node it was checked against and the tree's version
    // then.
    std::string requestPath;
    Node* node = nullptr;
    uint64_t version = 0;

    // A later chunk may be taken without the checks: it names the same path, element type and total, the
    // tree keeps its nodes, and it fits the vector.
    bool continuedBy(std::string_view chunkPath, const VectorChunk& chunk, size_t elementBytes,
                     uint64_t treeVersion) const;
  };

  // Reading.
  kj::Promise<void> readLoop();
  void makeReadRoom();
  void onBytes();
  void onAnswerLine(const std::string& line);
  void onClientGone(const std::string& why);
  void onFrame(binmsg::ClientFrame frame);
  // Reads the fields of `request.frame`; raises DecodeError when they are not all there.
  static void decode(Request& request);
  void recordRequest(const Request& request);
  void violation(const std::string& what, std::span<const uint8_t> raw = {});

  // Requests.
  void handle(Request& request, uint64_t now);
  void handleList(const Request& request, bool json);
  void handleGet(const Request& request, uint64_t now);
  void handleGetNodes(const Request& request, uint64_t now);
  void handleSet(const Request& request, uint64_t now);
  void handleSetVector(const Request& request);
  // The chunks of a vector under way, after the first, are taken straight from the received bytes (no request
  // is built and no reply machinery runs): the thousands of chunks of a large vector would otherwise cost the
  // peer more than the client their sending. False, taking nothing, for anything else, which goes the general
  // way (also whenever the traffic is recorded, faults are armed or a transaction is open).
  bool takeVectorChunk(std::span<const uint8_t> bytes, size_t& consumed);
  // Places a checked chunk and hands the vector to its node once every element came.
  void placeVectorChunk(std::map<uint16_t, VectorAssembly>::iterator it, const VectorChunk& chunk,
                        std::span<const uint8_t> elements);
  static bool fitsVector(const VectorChunk& chunk, size_t elementBytes);
  void handleSubscribe(const Request& request, bool subscribe, uint64_t now);
  void handleAsyncSubscribe(const Request& request, bool subscribe, uint64_t now);
  void handleGetAsPollData(const Request& request, bool async, uint64_t now);
  void handleTransactionEnd(const Request& request, uint64_t now);
  void handleDevice(const Request& request);
  void handleCancel(const Request& request);

  // Replies.
  void reply(const Request& request, Bytes frame);
  void reply(const Request& request, std::vector<Bytes> frames);
  void reply(const Request& request, std::vector<Bytes> frames, std::optional<Fault> fault);
  // The fault armed for a request's reply, if one is (one of its counts is used up).
  std::optional<Fault> takeFault(const Request& request);
  void deliver(Reply reply);
  void push(Reply reply);
  // The FIN of a `close-after` fault, `delayMs` after its reply went out.
  void closeAfterReply(uint32_t delayMs);
  void hold(Reply reply, bool stalled, uint32_t delayMs);
  void recordOut(const Bytes& frame, bool textHello = false);
  Bytes valueFrame(uint16_t reference, const Node& node, uint64_t now);
  Bytes statusFrame(uint16_t type, uint16_t reference, uint32_t status);
  Bytes errorFrame(uint16_t reference, uint16_t code, std::string_view message = {});

  // Streaming.
  bool isSubscribed(const Node& node) const;
  size_t streamSamples(const Node& node, Subscription& sub, uint64_t count);
  // `count` shots of a scope node as vector shots (value type 71), each split into vector frames.
  size_t streamScopeVectors(const Node& node, uint64_t count, uint64_t now, const EmitOptions& options);
  void streamFrame(const Bytes& payload);
  // Writes the frames an `end=` emission held (the last cut to its first `bytesOfLast` bytes), then closes.
  void endWithHeldFrames(size_t bytesOfLast);
  void catchUp(uint64_t now) { tick(now); }
  // A simulated device's stream (sim_binmsg.cpp): its samples after the subscription's place, up to
  // device tick `until`, at most `max`; returns the frames written.
  size_t streamSim(const Node& node, Subscription& sub, uint64_t until, uint64_t max);
  // The current values of newly subscribed settings of simulated devices.
  void streamSettingsOf(const std::vector<const Node*>& subscribed, uint64_t now);

  void taskFailed(kj::Exception&& exception) override;
  LogEvent event(std::string_view kind) const;
  void releaseHeld(uint64_t seq);
  void sendHello();
  void sendBinaryHello();
  void onEnded(Outbox::End how);

  Peer& peer_;
  uint64_t id_;
  std::string port_;
  // The first path token of the nodes a kernel's port holds ("dev1234", "vx"); empty on the front, which holds
  // every node.
  std::string root_;
  kj::Own<kj::AsyncIoStream> stream_;
  Phase phase_ = Phase::Hello;
  bool binaryHelloSent_ = false;
  bool nx4_;
  // Requests and replies go to the recorder one event each, except under `--bench`: a benchmark reads
  // no traffic log, and building those events costs the peer several times what answering does.
  bool recordTraffic_;
  // The socket reads straight into `inbuf_` behind `inend_`, at least kMinReadRoom bytes at a time; the
  // bytes from `inpos_` to `inend_` are not taken yet.
  static constexpr size_t kReadRoom = size_t{1} << 20;
  static constexpr size_t kMinReadRoom = 65536;
  Bytes inbuf_ = Bytes(kReadRoom);
  size_t inpos_ = 0;
  size_t inend_ = 0;
  uint64_t requests_ = 0;
  bool inTransaction_ = false;
  std::vector<Request> transaction_;
  std::map<std::string, Subscription> subs_;  // key: lower-case node path
  std::map<uint16_t, VectorAssembly> vectors_;
  std::list<Held> held_;
  uint64_t heldSeq_ = 0;
  bool gone_ = false;
  // The frames of an emission that ends the connection, held until it is complete.
  std::optional<std::vector<Bytes>> heldFrames_;
  std::unique_ptr<Outbox> outbox_;
  kj::TaskSet tasks_;  // last: its tasks go before the stream and the outbox
};

}  // namespace oxmira::testpeer
