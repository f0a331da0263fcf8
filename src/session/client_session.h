#pragma once
// The client object of one data server.
//
// The API session and each measurement module own one `ClientSession`; the Python layer reaches a data server
// only through the API session's. The session owns one `ClientConnection`, chosen at connect time (the
// binary-message protocol first, the broker as fallback) from its `ClientConnectionFactory`. It forwards
// every node operation on validated paths, records each call in the command log when a sink is set (the
// record goes out before the call), keeps per-session caches of device time bases and properties, tracks
// asynchronous requests and turns polled events into node data and node trees through its command
// processor.
//
//   ClientSession session("127.0.0.1", port, SessionConfig(...), VX_API_LEVEL6);
//   session.connect();
//   session.setDouble(NodePath("/dev1234/oscs/0/freq"), 1e6);
//   session.subscribe(NodePath("/dev1234/demods/0/sample"));
//   CoreNodeTree tree = poll(session, Seconds(0.1), std::chrono::milliseconds(10), PollFlags::DEFAULT);
//
// The session starts no thread and takes no lock: one thread uses it at a time (the callers' threads for
// the API session's session, each module's thread for its own). Its caches, poll objects, tag counter,
// deferred events and connection are unguarded, and a binary-message connection reads its socket on the
// calling thread, so callers that share one session between threads must serialise every call, polls
// included (the Python server object holds a lock per session for this). Threads that need to work in
// parallel use sessions of their own (`clone()`), as modules do.

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "io/protocol/session/client/fwd.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/session_config.h"
#include "nodes/common/fwd.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/vx_node.h"
#include "session/async_requests_container.h"
#include "session/fwd.h"
#include "telemetry/metrics/fwd.h"
#include "utils/clonable.h"
#include "utils/path/fwd.h"
#include "utils/typed_value.h"

namespace oxmira {

class ApiCommandInfo;
class Exception;
class ApiCommandInfoSink;
class ClientConnectionFactory;
class DynamicVxEventAllocator;
enum class DataServerKind : uint32_t;

// A recording time of a poll.
using Seconds = std::chrono::duration<double>;

namespace detail {
// Refuses a byte or text value of 2^32 bytes or more with ApiLengthException.
void checkSetSize(uint64_t size);
}  // namespace detail

class ClientSession : public utils::Clonable<ClientSession> {
 public:
  // A node list as gets return it.
  using Nodes = std::vector<std::unique_ptr<VxNode>>;

  ClientSession(std::string host, uint16_t port, std::shared_ptr<ClientConnectionFactory> factory,
                const SessionConfig& config, VXAPIVersion_enum apiLevel);
  // With a MainClientConnectionFactory of its own.
  ClientSession(std::string host, uint16_t port, const SessionConfig& config, VXAPIVersion_enum apiLevel);
  // Reports the metrics and disconnects when connect() was called; failures are logged, never thrown.
  ~ClientSession() override;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // A new, unconnected session of the same host, port, factory, configuration and API level; no sink, empty
  // caches.
  std::unique_ptr<ClientSession> doClone() const override;

  // ---- connection ----
  // Connects unless already connected: the binary-message connection first; when it fails with a plain
  // ClientException, a broker connection. Failures become VXAPIException with the texts of the system.
  void connect();
  // Only while disconnected (else VXAPIException): stores the three values, makes a new connection, connects.
  void connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel);
  void disconnect();
  // The one call another thread may make while a call is in progress (a stuck module thread, say): the
  // call in progress fails with a connection error; the owning thread disconnects afterwards. A connect that
  // it ends tries no other protocol.
  void interrupt() noexcept;
  bool isConnected() const;
  // The connection's API level; while disconnected (or after a lost connection) that of the last connection, or
  // the level a connect(host, port, level) since was given. Any thread, also while another one connects.
  VXAPIVersion_enum connectionApiLevel() const;
  bool isServerRevisionAvailable() const;
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback);
  // Not owned; it must outlive the session or be replaced by nullptr first.
  void setApiCommandInfoSink(ApiCommandInfoSink* sink);

  const std::string& host() const noexcept { return host_; }
  uint16_t port() const noexcept { return port_; }
  VXAPIVersion_enum apiLevel() const noexcept { return apiLevel_; }
  const SessionConfig& config() const noexcept { return config_; }
  CounterSet& counterSet() noexcept { return *counterSet_; }
  MetricsRegistry& metricsRegistry() noexcept { return *metricsRegistry_; }
  std::chrono::steady_clock::time_point lastPollAndAppend() const noexcept { return lastPollAndAppend_; }
  // The connection itself, for tests and adapters; null only after a failed fallback could not even make a
  // connection.
  ClientConnection* connection() const noexcept { return connection_.get(); }

  // ---- raw polls (no command record) ----
  // At most one event of group 1, from the session's allocator.
  std::optional<VxEventHolder> pollData(std::chrono::milliseconds timeout);
  std::optional<VxEventHolder> pollData(SubscriptionGroupId group, std::chrono::milliseconds timeout);
  // The event lives in the caller's allocator.
  std::optional<VxEventHolder> pollData(SubscriptionGroupId group, VxEventAllocator& allocator,
                                        std::chrono::milliseconds timeout);
  // The loss of the connection, met by a recording poll after it had received data (or by a single-event
  // poll looking past its event): that poll returns its data, and the next poll (of any group) raises the
  // loss before it asks the connection.
  void deferConnectionLoss(std::exception_ptr loss) noexcept { deferredConnectionLoss_ = std::move(loss); }
  // True when this client ended the connection's calls itself: interrupt() (another thread's disconnect) or
  // disconnect() was called since the last connect.
  bool endedByClient();
  // What a recording poll of `group` had received when its own client ended it: handed out by the next poll
  // of the group, before it asks the connection (poll); those of several such polls one by one, oldest first.
  void holdEndedPoll(SubscriptionGroupId group, CoreNodeTree tree);
  std::optional<CoreNodeTree> takeEndedPoll(SubscriptionGroupId group);

  // ---- devices and listing ----
  // The first three do nothing while the session is not connected.
  void connectDevice(const std::string& serial, const std::string& interface, const std::string& parameters);
  void disconnectDevice(const std::string& serial);
  void update();
  void sync();
  void echoDevice(const std::string& serial);
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags);
  JsonString listNodesJson(const NodePaths& paths, uint32_t flags);
  // True when the device is in the server's list of connected devices ("/vx/devices/connected"): whole
  // entries compared without regard to case, so dev12 is not connected because dev123 is. An empty serial is
  // never connected. Always true on the oldest family's server.
  bool isDeviceConnected(const std::string& serial);

  // ---- device information ----
  // Seconds per timestamp tick of the device a path or device id names; cached per lower-cased device id.
  double getTimeBase(const std::string& pathOrDevice);
  // The time base for data that a poll received: NaN, and not cached, when the connection is lost before it
  // could be read, so that values received before the loss still reach the caller (the poll after them
  // raises the loss).
  double timeBaseOfPolled(const std::string& path);
  // A device property node read once per path and cached for the session's life.
  double getDeviceSystemProperty(const std::string& path);
  const TimestampManager& currentTimestamps() const;
  // The device's current timestamp; 1 for an unknown device.
  uint64_t currentTimestamp(const std::string& device) const;
  // The family name of the device a path names ("" when it names none); reads the device type.
  std::string getDeviceFamilyFromPath(const std::string& path);

  // ---- node values ----
  double getDouble(const NodePath& path);
  std::complex<double> getComplex(const NodePath& path);
  int64_t getInt(const NodePath& path);
  std::vector<unsigned char> getByte(const NodePath& path);
  std::string getString(const NodePath& path);
  // Only "/demods/" paths: others throw VXAPIException "getSample is only supported for demod samples.".
  CoreDemodSample getSample(const NodePath& path);
  CoreDioSample getDioSample(const NodePath& path);
  CoreAuxInSample getAuxInSample(const NodePath& path);

  void setInt(const NodePath& path, int64_t value);
  void setDouble(const NodePath& path, double value);
  void setComplex(const NodePath& path, const std::complex<double>& value);
  void setByte(const NodePath& path, const std::vector<unsigned char>& value);
  // The value the device reports back, or the value set when the connection reports none.
  int64_t syncSetInt(const NodePath& path, int64_t value);
  double syncSetDouble(const NodePath& path, double value);
  void syncSetString(const NodePath& path, const std::string& value);
  void syncSetByte(const NodePath& path, const std::vector<unsigned char>& value);
  void asyncSetInt(const NodePath& path, int64_t value);
  void asyncSetDouble(const NodePath& path, double value);
  void asyncSetString(const NodePath& path, const std::string& value);
  void asyncSetByte(const NodePath& path, const std::vector<unsigned char>& value);
  // Inside the connection's transaction when it has transaction support, plain sets otherwise.
  void setIntT(const NodePath& path, int64_t value);
  void setDoubleT(const NodePath& path, double value);
  void setComplexT(const NodePath& path, const std::complex<double>& value);
  void setByteT(const NodePath& path, const std::vector<unsigned char>& value);
  void setStringT(const NodePath& path, const std::string& value);
  void setVectorT(const NodePath& path, const void* data, VXVectorElementType_enum type, size_t count);
  // Nothing at all without transaction support.
  void beginTransaction();
  void endTransaction();
  // Through the node's value preprocessor when its rule names one.
  void setVector(const NodePath& path, const void* data, VXVectorElementType_enum type, size_t count);
  // The preprocessor the node's rule names for the path's device family, or null.
  const ValuePreprocessor* getPreprocessor(const std::string& path);
  // Loads a memory-image file into the program memory of a device's processor.
  void programRt(const std::string& device, const std::string& fileName);

  // ---- reading several nodes ----
  // The current values of all leaves under the paths: served by the server, or built from polled data.
  Nodes getNodes(const NodePaths& paths, uint32_t flags);
  Nodes getNodesDefault(const NodePaths& paths, uint32_t flags);
  // The leaves' values requested as poll data of group 1 and collected until all came, `overall` passed or
  // nothing arrived for `idle`. Streamed events of other paths that arrive meanwhile stay for the next poll of
  // group 1.
  Nodes getNodesOverPoll(const NodePaths& paths, std::chrono::milliseconds overall, std::chrono::milliseconds idle,
                         uint32_t flags);

  // ---- subscriptions and polling ----
  SubscriptionGroupId createSubscriptionGroup();
  void deleteSubscriptionGroup(SubscriptionGroupId group);
  void subscribe(const NodePath& path);
  void subscribe(SubscriptionGroupId group, const NodePath& path);
  void unsubscribe(const NodePath& path);
  // Releases the poll buffers of every path the connection reports as unsubscribed.
  void unsubscribe(SubscriptionGroupId group, const NodePath& path);
  // With the next automatic tag; a reply that will come is tracked.
  void asyncSubscribe(const NodePath& path);
  bool asyncSubscribe(const NodePath& path, uint32_t tag);
  void asyncUnsubscribe(const NodePath& path);
  bool asyncUnsubscribe(const NodePath& path, uint32_t tag);
  void getAsEvent(const NodePath& path, SubscriptionGroupId group);
  void asyncGetAsEvent(const NodePath& path, SubscriptionGroupId group);
  bool asyncGetAsEvent(const NodePath& path, uint32_t tag, SubscriptionGroupId group);
  // One event of group 1 as a node; a node without data (VxNodeNone) when none came within the time-out.
  std::shared_ptr<VxNode> pollEvent(std::chrono::milliseconds timeout);
  // An empty node for the event's path and type, with `chunkCount` chunks, time base and flags; no data yet.
  std::pair<std::string, std::shared_ptr<VxNode>> makeNodeFromEvent(VxEventHolder& event, PollFlags flags,
                                                                   size_t chunkCount);
  // Stamps a node without timestamps with its device's current timestamp; a demodulator node's newest
  // timestamp becomes its device's current timestamp.
  void stealTimestamp(const std::pair<std::string, std::shared_ptr<VxNode>>& node);

  // ---- poll commands ----
  void execute(ClientCommand& command);
  // 1, 2, ..., 0xFFFFFFFF, 1, ...: 0 is never a tag.
  uint32_t nextAutoAsyncTag();
  AsyncRequestsContainer& asyncRequests() noexcept { return asyncRequests_; }

  // Events of group 1 that a get over poll set aside for the next poll, at most this many bytes of payload;
  // beyond it the oldest go, with a warning.
  static constexpr uint64_t maxDeferredEventBytes = 256ull << 20;
  // The payload bytes of the events set aside now, counted against that bound.
  uint64_t deferredEventBytes() const noexcept { return deferredEventBytes_; }

 private:

  ClientConnection& conn() const;
  // Builds the record only when a sink is set.
  template <typename Record, typename... Args>
  void record(Args&&... args);
  // The broker attempt of a connect whose binary-message attempt failed after `spent` with `firstFailure`; when
  // it fails too, the session is left with an unconnected binary-message connection, as before its first connect.
  void connectFallback(std::chrono::milliseconds spent, const std::string& firstFailure);
  void connectBroker(std::chrono::milliseconds spent, const std::string& firstFailure);
  // interrupt() was called since the connect began.
  bool interrupted();
  // The old connection goes first, then a new one of `kind` takes its place; locked against interrupt().
  void replaceConnection(DataServerKind kind);
  template <typename Value>
  std::optional<Value> setValue(const NodePath& path, Value value, SetValueMode mode);
  template <typename TransactionalRecord, typename PlainRecord, typename Value>
  void setValueT(const NodePath& path, const Value& value);
  void setBytes(const NodePath& path, const std::vector<unsigned char>& value, SetValueMode mode);
  void setString(const NodePath& path, const std::string& value, SetValueMode mode);
  void setVectorImpl(const NodePath& path, const void* data, VXVectorElementType_enum type, size_t count,
                     SetValueMode mode);
  template <typename Element, typename Record>
  Element readSample(const NodePath& path, uint16_t valueType);
  // Sends a subscribe or unsubscribe under the next automatic tag and tracks its reply when one will come.
  void trackedAsyncSubscribe(const NodePath& path, bool subscribe);
  void deferEvent(VxEventHolder event);
  std::optional<VxEventHolder> takeDeferredEvent(SubscriptionGroupId group);
  // Appends to `node`, made of the event of group 1 just polled (`first`), the events of its sample stream that
  // wait right behind it (the same path and value type), without waiting and for a slice at most, so that a
  // loop of single-event polls that gets one turn per call among other threads' calls keeps up with a stream
  // of many small events. Returns whether the node's last values are the last before a lost connection: with
  // nothing set aside, the looks at the connection do not wait; the event of another node or kind that one
  // finds is set aside for the next poll, and a failure one meets (the loss among them) is deferred to the
  // next poll, so the values in hand are not lost.
  bool appendEventsWaitingBehind(VxNode& node, const VxEventHolder& first);
  // One event handled by a get over poll; see getNodesOverPoll.
  struct OverPollState;
  void handleOverPollEvent(VxEventHolder event, OverPollState& state);
  void makeAndPlaceNode(VxEventHolder& event, OverPollState& state);

  std::shared_ptr<ClientConnectionFactory> connectionFactory_;
  SessionConfig config_;
  std::unique_ptr<ClientConnection> connection_;
  // Held by interrupt() and while `connection_` is replaced: the one member another thread reads.
  std::mutex interruptMutex_;
  // Set by interrupt(), cleared by connect() and disconnect(); under the mutex.
  bool interrupted_ = false;
  // Set by interrupt() and disconnect(), cleared by connect(); under the mutex.
  bool endedByClient_ = false;
  std::string host_;
  uint16_t port_;
  VXAPIVersion_enum apiLevel_;
  bool connectCalled_ = false;
  // The API level connectionApiLevel() tells: that of the last connection made, or, before the first one and
  // after connect(host, port, level), the level given, with which connect() connects. An atomic of its own, so
  // that a caller may ask for it while another thread connects (and replaces `connection_`).
  std::atomic<VXAPIVersion_enum> toldApiLevel_;
  std::map<std::string, double> timeBaseCache_;
  std::map<std::string, double> systemPropertyCache_;
  std::chrono::steady_clock::time_point lastPollAndAppend_;
  ApiCommandInfoSink* apiCommandInfoSink_ = nullptr;
  std::unique_ptr<MetricsRegistry> metricsRegistry_;
  std::unique_ptr<CounterSet> counterSet_;
  std::shared_ptr<DynamicVxEventAllocator> eventAllocator_;
  uint32_t autoAsyncTag_ = 0;
  std::shared_ptr<TimeTracker> timeTracker_;
  AsyncRequestsContainer asyncRequests_;
  std::unique_ptr<TimestampManager> timestampManager_;
  const NodeProps* nodeProps_;
  std::unique_ptr<detail::VxNodePostprocessor> postprocessor_;
  std::unique_ptr<detail::ClientCommandProcessor> commandProcessor_;
  std::deque<VxEventHolder> deferredEvents_;
  uint64_t deferredEventBytes_ = 0;
  std::exception_ptr deferredConnectionLoss_;
  std::vector<std::pair<SubscriptionGroupId, CoreNodeTree>> endedPolls_;
};

// The connection to the data server is gone: closed, reset or not there.
bool isConnectionLoss(const Exception& exception);
// The same of a thrown error; false for none and for one outside the system's family.
bool isConnectionLoss(const std::exception_ptr& error);

// The API levels a connection speaks: 0, 1, 4, 5 and 6 (a level 0 session speaks as level 1 to a server
// other than one of the NX4 family).
bool isSupportedApiLevel(uint64_t level);
// The refusal of an API level that the server on host and port does not take, or that no server takes:
// "Unsupported API level for specified server on host 'HOST' and port PORT. Make sure that the selected API
// level LEVEL is supported.".
std::string unsupportedApiLevelText(const std::string& host, uint16_t port, uint64_t level);

// Polls group `group` for `recordingTime` into a new tree; nodes without any chunk are left out. A negative
// recording time throws Exception "Recording time must be positive."; 0 polls once.
CoreNodeTree poll(ClientSession& session, SubscriptionGroupId group, Seconds recordingTime,
                  std::chrono::milliseconds timeout, PollFlags flags);
CoreNodeTree poll(ClientSession& session, Seconds recordingTime, std::chrono::milliseconds timeout,
                  PollFlags flags);
// The same into the caller's tree, without the time check and without removing anything.
void pollAndAppend(ClientSession& session, SubscriptionGroupId group, Seconds recordingTime,
                   std::chrono::milliseconds timeout, CoreNodeTree& tree, PollFlags flags);
void pollAndAppend(ClientSession& session, Seconds recordingTime, std::chrono::milliseconds timeout,
                   CoreNodeTree& tree, PollFlags flags);

// The process-wide node-property database with the session's preprocessors registered; built once by the
// first caller on any thread.
const NodeProps& theNodeProps();

}  // namespace oxmira
