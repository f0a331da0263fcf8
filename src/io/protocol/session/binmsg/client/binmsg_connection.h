#pragma once
// The client connection for data servers that speak the binary-message protocol.
//
// `BinmsgConnection` owns one raw session over TCP, performs the text hello and the protocol negotiation, and
// implements every operation of `ClientConnection` by sending framed requests and waiting, on the caller's
// thread, for the replies that carry the same 16-bit reference. It has no thread of its own and takes no
// lock: nothing is read from the socket except while one of its operations runs, and callers that share a
// connection between threads serialise the calls.
//
// Received messages wait in one queue. Three positions walk it: the reply search, the scan for error replies
// of other requests (raised in the next operation that waits for anything) and the poll, which turns streamed
// values into events. Streamed values that nobody polls for 10 s are dropped by the next reply wait.
//
//   BinmsgConnection connection(OnKestroVersionMismatch::raise);
//   connection.connect("127.0.0.1", 8005, VX_API_LEVEL6);
//   double rate = connection.getDoubleData(NodePath("/dev1234/demods/0/rate"));

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io/protocol/session/binmsg/server/block_header.h"
#include "io/protocol/session/binmsg/server/session_raw_sequence.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "utils/id_generator.h"
#include "utils/time.h"
#include "utils/type_names.h"
#include "version/version.h"

struct VXEvent;

namespace kj {
class AutoCloseFd;
}  // namespace kj

namespace oxmira::ethernet {
class HandleTcp;
}  // namespace oxmira::ethernet

namespace oxmira {

class IoSessionRaw;
class ScopeFramesTracker;
class SetReplyProcessor;
class UniqueSessionRawSequence;

// The waits of the connection. The defaults are the protocol's; tests inject short ones.
struct BinmsgTimeouts {
  // The TCP connect and the hello line together: a hello line waits at most for what the TCP connect left.
  std::chrono::milliseconds connect{20000};
  // Replies to requests and the binary hello.
  std::chrono::milliseconds reply{15000};
  // The text hello line of the server.
  std::chrono::milliseconds helloLine{15000};
  // Streamed values older than this without a poll are dropped by the next reply wait.
  std::chrono::milliseconds noPoll{10000};
  // A scope shot whose next frames do not arrive within this is returned as it is.
  std::chrono::milliseconds scopeContinuation{10000};
  // Connecting and disconnecting devices.
  std::chrono::milliseconds device{20000};
  // Synchronisation and the end of a transaction.
  std::chrono::milliseconds sync{60000};
  // The echo round trip of the oldest servers.
  std::chrono::milliseconds echo{15000};
  // A socket transfer is logged as late after `warning` and given up after `limit`.
  std::chrono::milliseconds transferWarning{10000};
  std::chrono::milliseconds transferLimit{60000};
};

class BinmsgConnection final : public ClientConnection {
 public:
  // What the server's hello line said.
  struct ServerInfo {
    // "vxServer": the NX4-family server; "vxDataServer": any other.
    bool nx4Server = false;
    CalVer revision;
  };

  // Lowest accepted revisions and the revisions from which capabilities exist. The first, second and fourth
  // numbers stand in the patch field: a decimal revision below 100000 compares below them, any revision with
  // a year or month above them.
  static constexpr CalVer minNx4ServerVersionWithSync{0, 0, 34346, 0};
  static constexpr CalVer minServerVersionWithGetAsEvent{0, 0, 27000, 0};
  static constexpr CalVer minServerVersionWithTrustedSyncSetReplies{22, 2, 0, 0};
  static constexpr CalVer minServerVersionWithTransactionSupport{0, 0, 63300, 0};
  static constexpr CalVer minServerVersionWithTransactionTimeout{22, 4, 0, 0};
  // The time-out, in seconds, that the end of a transaction asks the server to apply.
  static constexpr int64_t defaultTransactionTimeout = 60;

  explicit BinmsgConnection(OnKestroVersionMismatch onVersionMismatch, BinmsgTimeouts timeouts = {});
  ~BinmsgConnection() override;
  BinmsgConnection(const BinmsgConnection&) = delete;
  BinmsgConnection& operator=(const BinmsgConnection&) = delete;

  // An unconnected connection with the same version policy (and time-outs).
  std::unique_ptr<ClientConnection> doClone() const override;

  // An empty host means "localhost", port 0 means 8005. API levels 0, 1, 4, 5 and 6 are accepted. A server
  // whose revision is below its family's minimum is refused with ApiVersionMismatchException. A TCP connect
  // that has no connection within the connect time-out fails with ApiConnectionException; on a thread with an
  // interruption check, its wait ends with VXInterruptException, as the hello line's does. A peer whose first
  // line is neither this protocol's hello nor the start of another data server's hello is no data server:
  // ApiNotADataServerException, quoting what it sent, as soon as its first bytes cannot begin either hello. A
  // server whose binary hello does not follow its hello line within the reply time-out: VXTimeoutException
  // "No binary hello from the data server within 15s.".
  void connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) override;
  // Takes over a connected socket whose server revision is known (the hello line was read elsewhere): the
  // answer line is sent and the binary hello awaited as usual. The descriptor is taken in any case.
  void accept(kj::AutoCloseFd fd, VXAPIVersion_enum apiLevel, const CalVer& revision);
  bool isConnected() const override { return socket_ != nullptr; }
  // The socket has met the server's end (its FIN or reset), asked of the socket itself without reading: what
  // the server sent before its end is still there to be read. An interrupted socket is shut down by the
  // client, and is not counted.
  bool isServerGone() const override;
  // Afterwards every operation fails with the words of an operation called after disconnect().
  void disconnect() override;
  // Shuts the socket down in both directions, or ends the connect under way (its TCP connect included), so
  // that the call waiting on it fails at once; it and every later call until disconnect() fail with
  // ApiConnectionException in the words of an interrupted call. A later connect is not interrupted.
  void interrupt() noexcept override;
  bool isNx4Server() const override { return nx4Server_; }
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override {
    cancelCallback_ = std::move(callback);
  }
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override {
    progressCallback_ = std::move(callback);
  }
  VXAPIVersion_enum connectionApiLevel() const override { return apiLevel_; }
  bool hasNewGetSupport() const override { return newGetSupport_; }
  bool hasTransactionSupport() const override { return transactionSupport_; }
  bool isServerRevisionAvailable() const override { return true; }
  // Sync-set replies carry the value the device took.
  bool trustsSyncSetReplies() const noexcept { return trustSyncSetReplies_; }
  bool hasTransactionTimeoutSupport() const noexcept { return transactionTimeoutSupport_; }

  // Listing and getting values.
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) override;
  JsonString listNodesJson(const NodePaths& paths, uint32_t flags) override;
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths, uint32_t flags) override;
  void getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) override;
  double getDoubleData(const NodePath& path) override;
  // A double value is truncated toward zero; NaN and values beyond the 64-bit range raise
  // ApiTypeMismatchException.
  int64_t getIntegerData(const NodePath& path) override;
  std::complex<double> getComplexData(const NodePath& path) override;
  std::vector<unsigned char> getBinaryData(const NodePath& path) override;

  // Setting values.
  std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) override;
  std::optional<std::complex<double>> setComplexData(const NodePath& path, const std::complex<double>& value,
                                                     SetValueMode mode) override;
  std::optional<int64_t> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) override;
  void setBinaryData(const NodePath& path, const std::vector<unsigned char>& value, SetValueMode mode) override;
  void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override;
  void setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType, size_t count,
                 SetValueMode mode) override;

  // Subscriptions and polling. Only the default subscription group 1 exists.
  SubscriptionGroupId createSubscriptionGroup() override;
  void subscribe(SubscriptionGroupId group, const NodePath& path) override;
  std::vector<std::string> unsubscribe(SubscriptionGroupId group, const NodePath& path) override;
  // Does nothing: the default group cannot be deleted.
  void deleteSubscriptionGroup(SubscriptionGroupId group) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override;
  void getValueAsPollData(const NodePath& path, SubscriptionGroupId group) override;
  bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId group) override;
  std::optional<VxEventHolder> poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                    std::chrono::milliseconds timeout) override;
  std::optional<VxEventHolder> pollWithYield(SubscriptionGroupId group, VxEventAllocator& allocator,
                                             std::chrono::milliseconds timeout,
                                             const ExecutionFlow& flow) override;

  // Transactions, synchronisation and devices.
  void beginTransaction() override;
  void endTransaction() override;
  void sync() override;
  void echoDevice(const DeviceSerial& serial) override;
  void updateDevices() override;
  void connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                     const std::string& parameters) override;
  void disconnectDevice(const DeviceSerial& serial) override;

  const BinmsgTimeouts& timeouts() const noexcept { return timeouts_; }
  // The waits change at once; the transfer bounds of the socket apply from the next connect.
  void setTimeouts(const BinmsgTimeouts& timeouts);
  // The answer lines that connect sends to data servers other than the NX4 family.
  static const std::string& protoSwitchBinRev();
  static const std::string& protoSwitchBinV4Rev();
  // Messages received and not yet gone (for diagnostics and tests).
  size_t queuedMessages() const noexcept { return receivedMessages_.size(); }

 private:
  // Hello and life cycle.
  // `helloLine`: the longest wait for the server's hello line when it is not `given`.
  void doConnect(std::optional<ServerInfo> given, std::chrono::milliseconds helloLine);
  void doDisconnect();
  void replaceSocket(std::unique_ptr<IoSessionRaw> socket);
  // A connect begins: an interrupt() from before it is forgotten, one from now on ends it.
  void beginConnect();
  // Makes `handle` the one interrupt() reaches (none for null); interrupted at once after an interrupt().
  void watchForInterrupt(std::shared_ptr<ethernet::HandleTcp> handle);
  // `wait`: what is left of the hello line's time-out.
  ServerInfo readServerHelloMsg(std::chrono::milliseconds wait);
  // The time-out of the hello line of a connect: the connect's, when that is the shorter.
  std::chrono::milliseconds helloLineTimeout() const noexcept {
    return std::min(timeouts_.connect, timeouts_.helloLine);
  }
  std::string determineProtocol(const ServerInfo& info, VXAPIVersion_enum apiLevel) const;
  void deriveCapabilities(const ServerInfo& info);
  void checkBinaryHelloMsg(const SessionRawSequence& message);

  // Shared machinery of the operations.
  // The public call in progress, which a reply wait that times out names: made by the outermost public entry
  // only (an entry that another one calls, as setStringData calls setBinaryData, leaves its caller's call),
  // and given back to the one before it when it ends, however it ends.
  class CurrentCall {
   public:
    CurrentCall(const BinmsgConnection& connection, const char* operation, std::string_view path) noexcept;
    ~CurrentCall();
    CurrentCall(const CurrentCall&) = delete;
    CurrentCall& operator=(const CurrentCall&) = delete;

   private:
    const BinmsgConnection& connection_;
    const char* previousOperation_;
    std::string_view previousPath_;
  };
  // checkConnected(operation), then `operation` (the connection's own name, told by callName) and `path` are
  // the call in progress for as long as the result lives.
  [[nodiscard]] CurrentCall enterCall(const char* operation, std::string_view path = {}) const;
  // Raises ApiConnectionException without a socket: in the words of an operation called after disconnect()
  // when the caller disconnected, `operation` naming it.
  void checkConnected(const char* operation = nullptr) const;
  // A hello step that failed because another thread interrupted the connection raises the interrupted words.
  void raiseIfInterrupted() const;
  IoSessionRaw& socket() const;
  void appendStringToMessage(const std::string& text);
  template <class T>
  void appendToMessage(T value);
  session_protocol::MessageReference sendRequest(session_protocol::MessageType type);
  // The reference of the next request; one that an ended call left behind is forgotten (its late replies,
  // should any still come, could not be told from the new request's).
  session_protocol::MessageReference nextReference();
  // A call that failed, timed out or was cancelled before all replies of `reference` came: those that still
  // come are dropped by the reply waits, and their first error reply is logged, never raised on another call.
  void noteEndedReference(session_protocol::MessageReference reference) noexcept;
  // Drops a late reply of an ended call; false for a message of any other reference.
  bool drainLateReply(SessionRawSequence& message);
  UniqueSessionRawSequence pollAndWaitForMsgRef(session_protocol::MessageReference reference,
                                                std::chrono::milliseconds timeout);
  // A reply wait of `timeout` ended without its reply: ApiTimeoutException, unless the stream stopped inside a
  // frame, which ends the connection (IoSessionRaw::stalledFrame) with its ApiConnectionException.
  [[noreturn]] void raiseTimeout(std::chrono::milliseconds timeout);
  UniqueSessionRawSequence take(SessionRawSequence& message);
  void scanForOtherErrors(session_protocol::MessageReference reference);
  void dropPendingData(bool warn);
  void fetchData();
  void pollSocket();
  // Hands a message to the deferred processor of its reference; false when there is none.
  bool handToDeferredProcessor(SessionRawSequence& message);

  // Gets.
  std::string listNodesConcatenated(const NodePaths& paths, uint32_t flags, session_protocol::MessageType type,
                                    session_protocol::MessageType reply);
  UniqueSessionRawSequence requestValue(const NodePath& path);
  void getDoubleIntegerData(const NodePath& path, double* doubleValue, int64_t* integerValue);
  session_protocol::MessageReference requestNodes(const NodePaths& paths, uint32_t flags);
  uint32_t receiveNumNodes(session_protocol::MessageReference reference);
  std::vector<std::unique_ptr<LazyNodeEvent>> receiveNodeData(session_protocol::MessageReference reference,
                                                               uint32_t count);

  // Sets.
  template <class T>
  std::optional<T> setScalar(const NodePath& path, T value, SetValueMode mode);
  template <class T>
  std::optional<T> processSetNumericReply(session_protocol::MessageReference reference, const NodePath& path);
  bool defersReplies(SetValueMode mode) const noexcept;
  void deferSetReplies(session_protocol::MessageReference reference, std::unique_ptr<SetReplyProcessor> processor);
  // Takes what arrived while a vector is being sent (after each batch, while the replies' bytes are still in
  // the cache): the acknowledgements of its chunks are counted, an error reply raises at once, and data that
  // nobody polled for too long is dropped as in every wait.
  void collectWhileSending(session_protocol::MessageReference reference, const NodePath& path,
                           uint32_t& acknowledged);
  // The first bytes of every chunk frame of a vector set: the header (its length still 0), the path, the
  // total element count, the offset and element count (0 here) and the element type.
  static std::vector<uint8_t> vectorChunkPrefix(session_protocol::MessageReference reference,
                                                const std::string& path, uint64_t total,
                                                VXVectorElementType_enum elementType);
  // Appends the first bytes of one chunk frame to `heads`: the prefix with the chunk's length, offset and
  // count (its `bytes` of elements follow it on the wire); returns where they lie.
  static std::span<const uint8_t> appendVectorChunkHead(std::vector<uint8_t>& heads,
                                                        const std::vector<uint8_t>& prefix, uint64_t offset,
                                                        uint32_t count, size_t bytes);
  // Waits until `chunks` replies of the vector set `reference` have come (`acknowledged` of them already),
  // within the reply time-out after the last; ends early when the cancel callback says so.
  void awaitVectorAcknowledgements(session_protocol::MessageReference reference, uint32_t chunks,
                                   uint32_t acknowledged, SetReplyProcessor& processor,
                                   const CancelCallback* cancel);

  // Subscriptions and polling.
  void ensureDefaultSubscriptionGroup(SubscriptionGroupId group) const;
  void doSubscribe(const NodePath& path, bool subscribe);
  void noteSubscription();
  // Fills the holder's record from the next value frame; a frame of records assembled in storage of its own
  // is not copied: the record points at it and the holder keeps it.
  bool populateFromSequences(VxEventHolder& holder);
  void pauseFor(const ExecutionFlow& flow, std::chrono::milliseconds duration);
  ScopeFramesTracker& scopeTracker(const std::string& path);

  // Transactions, synchronisation and devices.
  void syncImpl();
  void syncNx4();
  void echoDevicesNx4(const std::vector<std::string>& devices);
  void waitResponseNx4(const std::vector<std::string>& devices, int64_t value);
  void sendDeviceRequest(session_protocol::MessageType type, session_protocol::MessageType reply,
                         std::chrono::milliseconds timeout);

  OnKestroVersionMismatch onVersionMismatch_;
  BinmsgTimeouts timeouts_;
  // The server as a time-out names it ("127.0.0.1 port 8004"), and the call in progress (CurrentCall) and its
  // path, null when none is (or the call has no path).
  std::string serverText_;
  mutable const char* callOperation_ = nullptr;
  // The path text of the call in progress (several paths joined with ','); empty for a call of none.
  mutable std::string_view callPath_;
  std::weak_ptr<CancelCallback> cancelCallback_;
  std::weak_ptr<ProgressCallback> progressCallback_;
  VXAPIVersion_enum apiLevel_;
  std::unique_ptr<IoSessionRaw> socket_;
  // What interrupt() reaches: the handle of `socket_`, or of the TCP connect under way; set and cleared under
  // the mutex, which interrupt() holds while it uses the handle, so it never touches a handle that went.
  std::mutex interruptMutex_;
  std::shared_ptr<ethernet::HandleTcp> interruptHandle_;
  // interrupt() was called since the connect began: a socket made meanwhile is interrupted at once. Under the
  // mutex.
  bool interrupted_ = false;
  // The connection was closed by disconnect() and not connected since.
  bool disconnectedByCaller_ = false;
  // Lives exactly as long as `socket_`: owners of received messages follow it.
  std::shared_ptr<const int> sessionToken_;
  SessionRawSequenceQueue receivedMessages_;
  SessionRawSequenceQueueIndex errorScanIndex_;
  SessionRawSequenceQueueIndex replyScanIndex_;
  SessionRawSequenceQueueIndex pollIndex_;
  IdGenerator<uint16_t, SkipZero, utils::detail::NullMutex> referenceGenerator_;
  // The references of ended calls whose replies may still come, and whether one of their late error replies
  // was logged.
  std::unordered_map<uint16_t, bool> endedReferences_;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::map<std::string, std::unique_ptr<ScopeFramesTracker>> scopeTrackers_;
  IntervalTimer noPollTimer_;
  IntervalTimer keepAliveTimer_;
  bool nx4Server_ = false;
  bool transactionSupport_ = false;
  bool transactionTimeoutSupport_ = false;
  bool newGetSupport_ = false;
  bool trustSyncSetReplies_ = false;
  bool firstSubscribe_ = true;
  std::unordered_map<uint16_t, std::unique_ptr<SetReplyProcessor>> deferredSetReplies_;
  // The references of deferredSetReplies_ in the order the sets were sent.
  std::vector<uint16_t> deferredSetOrder_;
};

}  // namespace oxmira
