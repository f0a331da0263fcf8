#pragma once
// The asynchronous client connection to a data server made of several kernels.
//
// A client session that cannot reach a data server over the binary-message protocol gets one of these behind
// the blocking adapter. `connect` opens one TCP connection, checks the orchestrator's hello, and by the hello's
// protocol keeps that stream for the orchestrator (Cap'n Proto) or reaches every kernel by HTTP upgrade. It
// then builds the subscription groups, the per-kernel connection factory, the provider and the connection
// manager (which connects the kernel of the server's own paths), and finally the `Broker`, through which every
// other operation is routed to one kernel, fanned out to several, or served from the subscription queues.
//
// Threads: construction stores references and copies only. Everything else runs on the event-loop thread,
// except `doClone`, `isConnected`, `isServerGone`, `connectionApiLevel`, `hasNewGetSupport`,
// `isServerRevisionAvailable` and `createSubscriptionGroup`, which the blocking adapter calls on its callers'
// threads. Dropping the broker (disconnect, a later connect, destruction) cancels every operation still pending
// on it.

#include <kj/async-io.h>
#include <kj/timer.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "io/protocol/capnp/common/hello_msg.capnp.h"
#include "io/protocol/session/client-async/async_client_connection.h"
#include "io/protocol/session/client/session_config.h"

namespace oxmira {

class Broker;
class AsyncClientConnectionFactory;
class SubscriptionGroupManager;
class CalVer;
class ConnectProgress;

class BrokerClientConnection final : public AsyncClientConnection {
 public:
  // Makes the per-kernel connection factory of a connect, whose kernel connections stream into the given
  // subscription groups; tests replace it.
  using FactoryMaker = std::function<std::unique_ptr<AsyncClientConnectionFactory>(kj::Network&, kj::Timer&,
                                                                                   SubscriptionGroupManager&)>;

  BrokerClientConnection(kj::Network& network, kj::Timer& timer, const SessionConfig& config);
  ~BrokerClientConnection() override;

  void setFactoryMaker(FactoryMaker maker) { factoryMaker_ = std::move(maker); }

  std::unique_ptr<AsyncClientConnection> doClone() const override;
  Hopefully<void> connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) override;
  Hopefully<void> onDisconnect() override;
  bool isConnected() const override;
  // Any thread: the orchestrator's connection (or its session) of the connected broker has ended, so no
  // kernel can be had any more.
  bool isServerGone() const override;
  Hopefully<int64_t> getIntegerData(const NodePath& path) override;
  void disconnect() override;
  std::string endStalledStreams(std::chrono::milliseconds timeout) override;
  // After the orchestrator's hello: the answer to the orchestrator's call for the server's kernel, or to the
  // HTTP upgrade request (or that connection's hello), then the kernel's hello, then the version note's set.
  std::string connectAwaits() const override;
  // The kernel's answer when a kernel serves the path; else the step of making its connection that did not end.
  std::string callAwaits(const std::string& call, const NodePath& path) const override;
  Hopefully<bool> isNx4Server() const override;
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  VXAPIVersion_enum connectionApiLevel() const override;
  Hopefully<void> updateDevices() override;
  Hopefully<void> disconnectDevice(const DeviceSerial& serial) override;
  Hopefully<std::vector<SyncTimestamp>> sync() override;
  Hopefully<void> echoDevice(const DeviceSerial& serial) override;
  Hopefully<void> connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                                const std::string& parameters) override;
  Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths, uint32_t flags) override;
  Hopefully<JsonString> listNodesJson(const NodePaths& paths, uint32_t flags) override;
  Hopefully<bool> asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId group) override;
  bool hasNewGetSupport() const override { return true; }
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths& paths, uint32_t flags) override;
  Hopefully<void> getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) override;
  Hopefully<double> getDoubleData(const NodePath& path) override;
  Hopefully<std::complex<double>> getComplexData(const NodePath& path) override;
  Hopefully<std::vector<uint8_t>> getBinaryData(const NodePath& path) override;
  Hopefully<std::optional<double>> setDoubleData(const NodePath& path, double value, SetValueMode mode) override;
  Hopefully<std::optional<std::complex<double>>> setComplexData(const NodePath& path,
                                                                const std::complex<double>& value,
                                                                SetValueMode mode) override;
  Hopefully<std::optional<int64_t>> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) override;
  Hopefully<void> setBinaryData(const NodePath& path, const std::vector<uint8_t>& value, SetValueMode mode) override;
  Hopefully<void> setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override;
  Hopefully<bool> hasTransactionSupport() const override;
  Hopefully<void> beginTransaction() override;
  Hopefully<void> endTransaction() override;
  Hopefully<std::optional<VxEventHolder>> poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                               std::chrono::milliseconds timeout) override;
  Hopefully<void> setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType,
                            size_t count, SetValueMode mode) override;
  // Any thread. Without a broker: the disconnected VXAPIException.
  SubscriptionGroupId createSubscriptionGroup() override;
  Hopefully<void> subscribe(SubscriptionGroupId group, const NodePath& path) override;
  Hopefully<std::vector<std::string>> unsubscribe(SubscriptionGroupId group, const NodePath& path) override;
  // Without a broker: throws the disconnected VXAPIException.
  Hopefully<void> deleteSubscriptionGroup(SubscriptionGroupId group) override;
  Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override;
  Hopefully<void> getValueAsPollData(const NodePath& path, SubscriptionGroupId group) override;
  bool isServerRevisionAvailable() const override { return false; }
  bool needsDirectPolling() const override { return true; }

 private:
  Hopefully<void> doConnect(std::string host, uint16_t port, OnKestroVersionMismatch onMismatch);
  Hopefully<void> launchConnectionManager(kj::Own<kj::AsyncIoStream> stream, const std::string& host, uint16_t port,
                                          oxmira_capnp::HelloMsg::Protocol protocol);
  Hopefully<void> writeLogToDataServerIfVersionMismatch(CalVer serverVersion);
  // `orchestratorFd`: the socket of the new broker's orchestrator connection, -1 when it keeps none.
  void replaceBroker(std::unique_ptr<Broker> broker, int orchestratorFd = -1);

  // Calls `call` with the broker, or answers with the disconnected failure of `name`.
  template <class F>
  auto withBroker(const char* name, F&& call) const;
  // Routes the path and calls `call(kernel, path)` on the chosen kernel connection.
  template <class F>
  auto routed(const NodePath& path, const char* name, F&& call);

  kj::Network& network_;
  kj::Timer& timer_;
  std::unique_ptr<Broker> broker_;
  std::atomic<VXAPIVersion_enum> apiLevel_;
  SessionConfig config_;
  FactoryMaker factoryMaker_;
  // What the connect under way (or the last one) waits for; the steps of the providers name theirs in it.
  std::shared_ptr<ConnectProgress> progress_;
  // Guards the broker's lifetime against `createSubscriptionGroup` and `isServerGone` on a caller's thread.
  mutable std::mutex brokerLock_;
  std::atomic<bool> connected_{false};
  // Loop thread only: the watch of the broker's orchestrator, which sets `orchestratorLost_`; it goes before
  // the broker it watches.
  std::unique_ptr<kj::Promise<void>> orchestratorWatch_;
  std::atomic<bool> orchestratorLost_{false};
  // Under `brokerLock_`: the held broker's orchestrator socket, -1 when none.
  int orchestratorFd_ = -1;
};

}  // namespace oxmira
