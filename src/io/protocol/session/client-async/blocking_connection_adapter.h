#pragma once
// The blocking connection interface on top of an asynchronous connection.
//
// The client session calls a `ClientConnection` on its own thread. This adapter answers a few plain queries
// there directly and hands every other operation to the event-loop thread through its executor, where it
// runs under a deadline; the caller blocks until the value, the operation's exception or the time-out is
// known, and gets it returned or thrown unchanged:
//
//   BlockingConnectionAdapter connection(makeExecutor(setup), std::make_unique<BrokerClientConnection>(...),
//                                        config.callTimeout);
//   connection.connect("localhost", 8004, VX_API_LEVEL6);
//   double value = connection.getDoubleData(NodePath("/dev1234/demods/0/rate"));
//
// A time-out is a VXTimeoutException "Execution of <operation> took longer than <time-out>."; the operation is
// cancelled on the loop and not retried. A time-out that finds a stream of the connection stopped inside a
// message ends that stream (AsyncClientConnection::endStalledStreams) and fails with its ApiConnectionException
// instead: no later call waits on it. On a thread with an interruption check (threading/interruption.h) a
// wait is asked about every slice and ends with VXInterruptException when the check says so, the operation
// cancelled as at a time-out. `setVector` waits longer for large vectors (32,000 bytes per ms, at
// least the default time-out), and `endTransaction` for the vectors set since the last one. `poll` has no
// time-out of the adapter: the asynchronous poll ends within its own duration. A time-out counts from when the
// user's call was made: what it waited before the session took it (CallWaitedBefore) is spent of it.
//
// Any number of threads may call one adapter at once; each blocks only itself. It must not be called on the
// event-loop thread itself. `interrupt` (from any thread) fails the operations in progress at once with an
// ApiConnectionException, and every later one until the next `disconnect` or `connect`.

#include <kj/async.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "io/protocol/session/client-async/async_client_connection.h"
#include "io/protocol/session/client-async/precise_timeout.h"
#include "io/protocol/session/client/client_connection.h"
#include "utils/kj/executors/any_executor.h"

namespace oxmira {

class BlockingConnectionAdapter final : public ClientConnection {
 public:
  BlockingConnectionAdapter(kj_asio::AnyExecutor executor, std::unique_ptr<AsyncClientConnection> connection,
                            std::chrono::milliseconds defaultTimeout);
  // Destroys the asynchronous connection on the event-loop thread; never throws.
  ~BlockingConnectionAdapter() override;

  // The larger of four times the estimate and the default time-out.
  std::chrono::milliseconds calculateTimeout(std::chrono::milliseconds estimate) const;
  // The transfer-time estimate of a vector: its bytes at 32,000 bytes per ms.
  static std::chrono::milliseconds vectorTransferEstimate(VXVectorElementType_enum elementType, size_t count);

  std::unique_ptr<ClientConnection> doClone() const override;
  // A connect that runs out of time says what did not come (AsyncClientConnection::connectAwaits, else the
  // server's hello): "Execution of connect took longer than 20s. No answer to getSelfKernelInfo from the
  // orchestrator at 127.0.0.1 port 8004 within 20 s."
  void connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) override;
  // The connect's time-out less `spent`; a time-out names the whole time-out, and, when the server's hello did
  // not come, `earlierAttempt` after it.
  void connectRemaining(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel,
                        std::chrono::milliseconds spent, const std::string& earlierAttempt) override;
  bool isConnected() const override;
  bool isServerGone() const override;
  int64_t getIntegerData(const NodePath& path) override;
  void disconnect() override;
  void interrupt() noexcept override;
  bool isNx4Server() const override;
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  VXAPIVersion_enum connectionApiLevel() const override;
  void updateDevices() override;
  void disconnectDevice(const DeviceSerial& serial) override;
  void sync() override;
  void echoDevice(const DeviceSerial& serial) override;
  void connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                     const std::string& parameters) override;
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) override;
  JsonString listNodesJson(const NodePaths& paths, uint32_t flags) override;
  bool hasNewGetSupport() const override;
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths, uint32_t flags) override;
  void getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) override;
  double getDoubleData(const NodePath& path) override;
  std::complex<double> getComplexData(const NodePath& path) override;
  std::vector<unsigned char> getBinaryData(const NodePath& path) override;
  std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) override;
  std::optional<std::complex<double>> setComplexData(const NodePath& path, const std::complex<double>& value,
                                                     SetValueMode mode) override;
  std::optional<int64_t> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) override;
  void setBinaryData(const NodePath& path, const std::vector<unsigned char>& value, SetValueMode mode) override;
  void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override;
  bool hasTransactionSupport() const override;
  void beginTransaction() override;
  void endTransaction() override;
  std::optional<VxEventHolder> poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                    std::chrono::milliseconds timeout) override;
  // Always throws "Unimplemented function called".
  std::optional<VxEventHolder> pollWithYield(SubscriptionGroupId group, VxEventAllocator& allocator,
                                             std::chrono::milliseconds timeout, const ExecutionFlow& flow) override;
  void setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType, size_t count,
                 SetValueMode mode) override;
  SubscriptionGroupId createSubscriptionGroup() override;
  void subscribe(SubscriptionGroupId group, const NodePath& path) override;
  std::vector<std::string> unsubscribe(SubscriptionGroupId group, const NodePath& path) override;
  void deleteSubscriptionGroup(SubscriptionGroupId group) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override;
  void getValueAsPollData(const NodePath& path, SubscriptionGroupId group) override;
  bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId group) override;
  bool isServerRevisionAvailable() const override;

 private:
  // Runs the connection's operation on the event-loop thread under `timeout` and returns its value or
  // throws its exception on the caller's thread. A caller with an interruption check installed (the Python
  // layer's main thread) is asked between slices of the wait; when it ends the wait, the operation is
  // cancelled on the loop as at a time-out and VXInterruptException is thrown.
  template <class Op, class... Args>
  auto wait(const std::string& name, std::chrono::milliseconds timeout, Op operation, Args&&... args) const;
  // The same for an operation on a node: its time-out says after the first sentence what did not come, the call
  // named as the user made it ("Execution of getDoubleData took longer than 20s. No answer to getDouble of
  // /dev1234/demods/0/rate from the kernel of dev1234 within 20 s.").
  template <class Op, class... Args>
  auto waitOn(const std::string& name, std::chrono::milliseconds timeout, const NodePath& path, Op operation,
              Args&&... args) const;
  // The same for an operation on several paths (a listing, a get of nodes), named by their joined text.
  template <class Op, class... Args>
  auto waitOnPaths(const std::string& name, std::chrono::milliseconds timeout, const NodePaths& paths, Op operation,
                   Args&&... args) const;
  // `pathText` names the paths; `routed` is the path whose kernels the call waits for.
  template <class Op, class... Args>
  auto waitNamed(const std::string& name, std::chrono::milliseconds timeout, std::string_view pathText,
                   const NodePath& routed, Op operation, Args&&... args) const;
  // On the event-loop thread: the operation that `start` starts, failed by interrupt(); once interrupted,
  // a failure without starting it.
  template <class Start>
  auto interruptibly(Start&& start) const;
  // The same for an operation of which `spent` of the time-out has passed before it started, whose time-out
  // `atExpiry` may turn into another failure (see preciseTimeoutAfter).
  template <class Op, class... Args>
  auto waitRemaining(const std::string& name, std::chrono::milliseconds timeout, std::chrono::milliseconds spent,
                     AtExpiry atExpiry, Op operation, Args&&... args) const;
  void connectWithin(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel,
                     std::chrono::milliseconds spent, const std::string& earlierAttempt);

  mutable kj_asio::AnyExecutor executor_;
  std::unique_ptr<AsyncClientConnection> connection_;
  const std::chrono::milliseconds defaultTimeout_;
  // Sum of the estimates of the vectors set since the last endTransaction, in ms.
  std::atomic<std::int64_t> vectorTransferEstimate_{0};
  // Set by interrupt(), cleared by disconnect() and connect().
  std::atomic<bool> interrupted_{false};
  // On the event-loop thread only: wraps every operation in progress, so that interrupt() fails them.
  std::unique_ptr<kj::Canceler> inProgress_ = std::make_unique<kj::Canceler>();
};

}  // namespace oxmira
