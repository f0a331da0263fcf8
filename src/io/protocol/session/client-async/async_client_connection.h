#pragma once
// The asynchronous interface of one connection to a data server, or to one kernel of a data server.
//
// Its operations run on the event-loop thread and hand back a `Hopefully<T>`: a promise that settles with the
// value or with the exception the operation ended in. Errors travel as values; a connection with no usable
// session may also throw from the call itself, which callers on the loop treat like a settled exception.
//
// The operations mirror the blocking `ClientConnection`, which the blocking adapter rebuilds on top of this
// interface for the client session. Differences: `onDisconnect` and `needsDirectPolling` exist only here,
// `isNx4Server` and `hasTransactionSupport` are promises, `sync` yields one timestamp per device, and there is
// no `pollWithYield`.
//
// Threads: every operation returning a promise is started on the event-loop thread, and its promise is
// awaited and dropped there. The plain queries `isConnected`, `connectionApiLevel`, `hasNewGetSupport`,
// `isServerRevisionAvailable`, the call `createSubscriptionGroup` and `doClone` may be called from any thread
// while the loop uses the connection: implementations answer them from atomics, constants or a guarded table,
// without I/O. `disconnect` and the destructor run on the event-loop thread.
//
// Dropping an operation's promise before it settles cancels the operation on the client side; nothing of it
// is delivered afterwards. Results are moved out and delivered once.

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/types/fwd.h"
#include "io/protocol/session/capnp/client/fwd.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/fwd.h"
#include "utils/clonable.h"
#include "utils/kj/fwd.h"
#include "utils/path/fwd.h"

namespace oxmira {

class AsyncClientConnection : public utils::Clonable<AsyncClientConnection> {
 public:
  template <class T>
  using Hopefully = kj_asio::Hopefully<T>;

  // Releases the connection, its session and its pending promises; runs on the event-loop thread.
  ~AsyncClientConnection() override = default;

  // Constructs a connection of class `T` from `args`, connects it and hands it out only once connected. The
  // definition is in async_client_connection_launch.h, for the callers that build connections.
  template <class T, class... Args>
  static Hopefully<std::unique_ptr<AsyncClientConnection>> launch(const std::string& host, uint16_t port,
                                                                  VXAPIVersion_enum apiLevel, Args&&... args);

  // Settles when the connection is usable or has failed.
  virtual Hopefully<void> connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) = 0;
  // Settles once, when the connection has ended: success, or an exception that tells why.
  virtual Hopefully<void> onDisconnect() = 0;
  // Any thread.
  virtual bool isConnected() const = 0;
  // Any thread: ClientConnection::isServerGone.
  virtual bool isServerGone() const { return false; }
  virtual Hopefully<int64_t> getIntegerData(const NodePath& path) = 0;
  // Closes at once and drops the session; later operations fail. Nothing happens when not connected.
  virtual void disconnect() = 0;
  // A call on this connection got no answer within `timeout`: a stream of the connection that stopped inside a
  // message (no byte of it within stalledMessageQuiet) can bring no answer any more, and is ended, so that no
  // later call waits on it. Returns the failure it was ended with, "The stream from the data server cannot be
  // read: ...", or empty when no stream stopped so. A connection that reads its stream on the caller's thread
  // (the binary-message one) checks this in its own waits.
  virtual std::string endStalledStreams(std::chrono::milliseconds /*timeout*/) { return {}; }
  // Why the connection's stream ended when it could not be read ("The stream from the data server cannot be read:
  // ..."); empty while it can be, or when it ended otherwise.
  virtual std::string unreadableText() const { return {}; }
  // What a connect under way waits for now, as the object of "No ... within": "answer to getSelfKernelInfo
  // from the orchestrator at 127.0.0.1 port 8004". Empty while it waits for the server's hello (or the
  // connection before it), which its caller names itself.
  virtual std::string connectAwaits() const { return {}; }
  // What `call` ("getDouble of /dev1234/demods/0/rate") waits for now, when a time-out ends it: "answer to <call>
  // from the kernel of dev1234", or the step before the call could go ("answer to getKernelInfo for DEV1234 from
  // the orchestrator at 127.0.0.1 port 8004"); empty when the connection cannot tell. Event-loop thread.
  virtual std::string callAwaits(const std::string& /*call*/, const NodePath& /*path*/) const { return {}; }
  virtual Hopefully<bool> isNx4Server() const = 0;
  // A connection that cannot cancel transfers logs that and succeeds.
  virtual Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) = 0;
  // A connection without progress reports logs that and succeeds.
  virtual Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) = 0;
  // Any thread.
  virtual VXAPIVersion_enum connectionApiLevel() const = 0;
  virtual Hopefully<void> updateDevices() = 0;
  virtual Hopefully<void> disconnectDevice(const DeviceSerial& serial) = 0;
  // One timestamp per device.
  virtual Hopefully<std::vector<SyncTimestamp>> sync() = 0;
  virtual Hopefully<void> echoDevice(const DeviceSerial& serial) = 0;
  virtual Hopefully<void> connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                                        const std::string& parameters) = 0;
  // Flags: VXListNodes_enum.
  virtual Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths, uint32_t flags) = 0;
  virtual Hopefully<JsonString> listNodesJson(const NodePaths& paths, uint32_t flags) = 0;
  // True: a reply carrying the tag arrives later and the caller must track it; false: the request was
  // completed or handed off with no tagged reply to come.
  virtual Hopefully<bool> asyncGetValueAsPollData(const NodePath& path, uint32_t tag,
                                                  SubscriptionGroupId group) = 0;
  // Any thread.
  virtual bool hasNewGetSupport() const = 0;
  virtual Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths& paths,
                                                                           uint32_t flags) = 0;
  // Fills `buffer` with one sample record of the value type; the buffer stays valid until the promise
  // settles or is dropped.
  virtual Hopefully<void> getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) = 0;
  virtual Hopefully<double> getDoubleData(const NodePath& path) = 0;
  virtual Hopefully<std::complex<double>> getComplexData(const NodePath& path) = 0;
  virtual Hopefully<std::vector<uint8_t>> getBinaryData(const NodePath& path) = 0;
  // The value the server reports back for the node, when it reports one.
  virtual Hopefully<std::optional<double>> setDoubleData(const NodePath& path, double value,
                                                         SetValueMode mode) = 0;
  virtual Hopefully<std::optional<std::complex<double>>> setComplexData(const NodePath& path,
                                                                        const std::complex<double>& value,
                                                                        SetValueMode mode) = 0;
  virtual Hopefully<std::optional<int64_t>> setIntegerData(const NodePath& path, int64_t value,
                                                           SetValueMode mode) = 0;
  virtual Hopefully<void> setBinaryData(const NodePath& path, const std::vector<uint8_t>& value,
                                        SetValueMode mode) = 0;
  virtual Hopefully<void> setStringData(const NodePath& path, const std::string& value, SetValueMode mode) = 0;
  virtual Hopefully<bool> hasTransactionSupport() const = 0;
  virtual Hopefully<void> beginTransaction() = 0;
  virtual Hopefully<void> endTransaction() = 0;
  // Settles within `duration` with an event of what arrived, allocated from `allocator`, or empty.
  virtual Hopefully<std::optional<VxEventHolder>> poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                       std::chrono::milliseconds duration) = 0;
  // `data` stays valid until the promise settles or is dropped.
  virtual Hopefully<void> setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType,
                                    size_t count, SetValueMode mode) = 0;
  // Any thread. A connection without subscription groups throws.
  virtual SubscriptionGroupId createSubscriptionGroup() = 0;
  virtual Hopefully<void> subscribe(SubscriptionGroupId group, const NodePath& path) = 0;
  // The node paths whose subscriptions in the group ended.
  virtual Hopefully<std::vector<std::string>> unsubscribe(SubscriptionGroupId group, const NodePath& path) = 0;
  // A connection without subscription groups does nothing.
  virtual Hopefully<void> deleteSubscriptionGroup(SubscriptionGroupId group) = 0;
  // In the default group, without waiting for the server; the result means what asyncGetValueAsPollData's does.
  virtual Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) = 0;
  // The current values of the matching nodes arrive in the group's poll data as if streamed.
  virtual Hopefully<void> getValueAsPollData(const NodePath& path, SubscriptionGroupId group) = 0;
  // Any thread.
  virtual bool isServerRevisionAvailable() const = 0;
  // True when streamed data of the default group arrives only through this connection's own poll.
  virtual bool needsDirectPolling() const = 0;
};

}  // namespace oxmira
