#pragma once
// The asynchronous client connection to one data-server kernel that speaks Cap'n Proto RPC.
//
// Made unconnected and connected with `connect` (TCP, the kernel's hello, the two-party RPC bootstrap), or
// over a stream that an HTTP protocol upgrade already produced, with the kernel's schema version. Every node
// operation goes to the asynchronous session over the kernel's `Session` capability; single-value gets are
// converted here. Streamed and polled values go to the sink of their subscription group, never through this
// connection's own poll, which refuses. Operations that need the session throw ApiConnectionException "Not
// connected to a data server." from the call when it is unconnected.
//
// Threads: event-loop thread only, except `isConnected`, `connectionApiLevel`, `hasNewGetSupport`,
// `isServerRevisionAvailable`, `needsDirectPolling`, `createSubscriptionGroup` and `doClone`, which may be
// called from any thread.

#include <kj/async-io.h>

#include <atomic>
#include <memory>
#include <string>

#include "io/protocol/capnp/common/value.capnp.h"
#include "io/protocol/session/client-async/async_client_connection.h"
#include "io/protocol/session/client-async/sink.h"
#include "utils/kj/fwd.h"
#include "version/version.h"

namespace oxmira {

class AsyncCapnpConnection;
class SubscriptionManager;
class VectorSetBuffers;

class CapnProtoConnection final : public AsyncClientConnection {
 public:
  using AnnotatedValueSinkManager = SinkManager<oxmira_capnp::AnnotatedValue::Reader>;

  // Logs the end of a connection made by `connect`: "Disconnecting from Kernel at <host>:<port>".
  class ConnectionLogger {
   public:
    ConnectionLogger(const std::string& host, uint16_t port);
    ~ConnectionLogger();
    // Logs "Successfully connected to Kernel at <host>:<port>".
    static std::unique_ptr<ConnectionLogger> successfulConnection(const std::string& host, uint16_t port);

   private:
    std::string address_;
  };

  CapnProtoConnection(kj::Network& network, kj::Timer& timer, AnnotatedValueSinkManager& sinks);
  // Connected at once over a stream whose hello has been dealt with.
  CapnProtoConnection(kj::Network& network, kj::Timer& timer, AnnotatedValueSinkManager& sinks,
                      kj::Own<kj::AsyncIoStream> stream, const SemVer& schemaVersion);
  ~CapnProtoConnection() override;

  // Starts RPC and the session on an open stream past its hello; a connected object starts afresh.
  void setup(kj::Own<kj::AsyncIoStream> stream, const SemVer& schemaVersion);
  // The session; ApiConnectionException "Not connected to a data server." when there is none.
  AsyncCapnpConnection& connection() const;
  // The session's subscription manager; the same exception as `connection` when there is none.
  SubscriptionManager& subscriptions() const;

  // The API level is accepted and not used: the connection always answers at level 6.
  Hopefully<void> connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) override;
  std::string unreadableText() const override;
  Hopefully<void> onDisconnect() override;
  bool isConnected() const override { return connected_.load(); }
  Hopefully<int64_t> getIntegerData(const NodePath& path) override;
  void disconnect() override;
  std::string endStalledStreams(std::chrono::milliseconds timeout) override;
  Hopefully<bool> isNx4Server() const override;
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  VXAPIVersion_enum connectionApiLevel() const override;
  Hopefully<void> updateDevices() override;
  Hopefully<void> disconnectDevice(const DeviceSerial& serial) override;
  // Waits for every outstanding set (a failure there is only logged), then reads "raw/stats/sync"; a kernel
  // without that node answers no timestamp (its answer is the synchronisation).
  Hopefully<std::vector<SyncTimestamp>> sync() override;
  Hopefully<void> echoDevice(const DeviceSerial& serial) override;
  Hopefully<void> connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                                const std::string& parameters) override;
  Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths, uint32_t flags) override;
  Hopefully<JsonString> listNodesJson(const NodePaths& paths, uint32_t flags) override;
  // Starts the poll-data read in the background and answers false at once.
  Hopefully<bool> asyncGetValueAsPollData(const NodePath& path, uint32_t tag,
                                          SubscriptionGroupId group) override;
  bool hasNewGetSupport() const override { return true; }
  // Asks with the caller's flags plus recursive, absolute, leavesonly, getonly and excludestreaming.
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths& paths,
                                                                  uint32_t flags) override;
  // Always refused: samples arrive by subscribing and polling.
  Hopefully<void> getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) override;
  Hopefully<double> getDoubleData(const NodePath& path) override;
  Hopefully<std::complex<double>> getComplexData(const NodePath& path) override;
  Hopefully<std::vector<uint8_t>> getBinaryData(const NodePath& path) override;
  Hopefully<std::optional<double>> setDoubleData(const NodePath& path, double value,
                                                 SetValueMode mode) override;
  Hopefully<std::optional<std::complex<double>>> setComplexData(const NodePath& path,
                                                                const std::complex<double>& value,
                                                                SetValueMode mode) override;
  Hopefully<std::optional<int64_t>> setIntegerData(const NodePath& path, int64_t value,
                                                   SetValueMode mode) override;
  Hopefully<void> setBinaryData(const NodePath& path, const std::vector<uint8_t>& value,
                                SetValueMode mode) override;
  Hopefully<void> setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override;
  Hopefully<bool> hasTransactionSupport() const override;
  Hopefully<void> beginTransaction() override;
  Hopefully<void> endTransaction() override;
  // Refused: the owner polls the group's queue.
  Hopefully<std::optional<VxEventHolder>> poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                               std::chrono::milliseconds duration) override;
  Hopefully<void> setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType,
                            size_t count, SetValueMode mode) override;
  // Refused: groups belong to the owner's group manager.
  SubscriptionGroupId createSubscriptionGroup() override;
  // Subscriptions are kept by the session's subscription manager, which a new session replaces (ending the
  // old session's subscriptions without telling the kernel).
  Hopefully<void> subscribe(SubscriptionGroupId group, const NodePath& path) override;
  Hopefully<std::vector<std::string>> unsubscribe(SubscriptionGroupId group, const NodePath& path) override;
  Hopefully<void> deleteSubscriptionGroup(SubscriptionGroupId group) override;
  // Subscribes or unsubscribes in group 1 in the background and answers false at once.
  Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override;
  // Reads the matching nodes and pushes their values into the group's sink; nodes answered with an error
  // are logged and skipped.
  Hopefully<void> getValueAsPollData(const NodePath& path, SubscriptionGroupId group) override;
  bool isServerRevisionAvailable() const override { return false; }
  bool needsDirectPolling() const override { return false; }
  // An unconnected connection over the same network, timer and sink manager.
  std::unique_ptr<AsyncClientConnection> doClone() const override;

 private:
  kj::Network& network_;
  kj::Timer& timer_;
  // The buffers large vector sets are sent from; destroyed after the RPC system, which may still be writing
  // from them.
  std::shared_ptr<VectorSetBuffers> vectorBuffers_;
  std::unique_ptr<kj_asio::RpcClient> rpcClient_;
  std::unique_ptr<AsyncCapnpConnection> session_;
  std::unique_ptr<ConnectionLogger> logger_;
  AnnotatedValueSinkManager& sinks_;
  // Goes before the session it works on.
  std::unique_ptr<SubscriptionManager> subscriptions_;
  std::unique_ptr<kj_asio::LoggingTaskSet> tasks_;
  std::atomic<bool> connected_{false};
};

}  // namespace oxmira
