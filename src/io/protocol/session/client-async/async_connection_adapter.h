#pragma once
// A blocking connection offered as an asynchronous one, on the calling thread's event loop.
//
// A kernel that speaks the binary-message protocol is reached through the blocking `BinmsgConnection`; this
// adapter lets the broker use it like every other kernel connection. Operations run at once, inside the call,
// and hand back a promise that is already settled with the value or the exception: while the blocking
// connection works, the loop does not run. Only `poll` gives way: it runs the blocking poll on a fiber that
// pauses for 1 ms at a time, so other events of the loop run while it waits for data.
//
// Operations on the one blocking connection never overlap: an operation started while a poll's fiber is
// paused waits until that poll has ended (its promise then settles later), and polls run one after the
// other, so no caller consumes frames meant for another. `needsDirectPolling` is always true: values reach
// the broker only through this connection's own poll.
//
// Everything but the plain queries runs on the thread that made the adapter; the adapter must outlive every
// promise it handed out.

#include <deque>
#include <memory>

#include <kj/async.h>

#include "io/protocol/session/client-async/async_client_connection.h"
#include "io/protocol/session/client/client_connection.h"
#include "utils/kj/destructor_catcher.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/kj/kj_signal.h"

namespace oxmira {

namespace detail {

// Lets one operation at a time use a resource on one event loop; the others wait in call order.
class OperationSerializer {
 public:
  // Held while an operation runs; letting it go admits the next waiting operation.
  class Lease {
   public:
    explicit Lease(OperationSerializer& owner) : owner_(owner) {}
    ~Lease() { owner_.release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    OperationSerializer& owner_;
  };

  bool busy() const noexcept { return busy_; }
  // Ready at once when nobody holds a lease; otherwise when the earlier operations have ended.
  kj::Promise<kj::Own<Lease>> acquire();

 private:
  void release();

  bool busy_ = false;
  std::deque<kj::Own<kj::PromiseFulfiller<kj::Own<Lease>>>> waiters_;
};

}  // namespace detail

class AsyncConnectionAdapter final : public AsyncClientConnection {
 public:
  using Executor = kj_asio::ThreadLocalExecutor<kj_asio::AsyncBehavior::immediate>;

  // Stack size of the fibers that run polls.
  static constexpr size_t fiberStackSize = 1000000;

  AsyncConnectionAdapter(Executor executor, std::unique_ptr<ClientConnection> connection);
  ~AsyncConnectionAdapter() override;

  std::unique_ptr<AsyncClientConnection> doClone() const override;
  Hopefully<void> connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) override;
  // Settles when `disconnect` ends the connection; always with success.
  Hopefully<void> onDisconnect() override;
  bool isConnected() const override;
  Hopefully<int64_t> getIntegerData(const NodePath& path) override;
  void disconnect() override;
  Hopefully<bool> isNx4Server() const override;
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  VXAPIVersion_enum connectionApiLevel() const override;
  Hopefully<void> updateDevices() override;
  Hopefully<void> disconnectDevice(const DeviceSerial& serial) override;
  // Never delivers timestamps: an empty list on success.
  Hopefully<std::vector<SyncTimestamp>> sync() override;
  Hopefully<void> echoDevice(const DeviceSerial& serial) override;
  Hopefully<void> connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                                const std::string& parameters) override;
  Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths, uint32_t flags) override;
  Hopefully<JsonString> listNodesJson(const NodePaths& paths, uint32_t flags) override;
  Hopefully<bool> asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId group) override;
  bool hasNewGetSupport() const override;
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
  // Starts on a later turn of the loop, on a fiber; dropping the promise unwinds the blocking poll.
  Hopefully<std::optional<VxEventHolder>> poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                               std::chrono::milliseconds duration) override;
  Hopefully<void> setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType,
                            size_t count, SetValueMode mode) override;
  SubscriptionGroupId createSubscriptionGroup() override;
  Hopefully<void> subscribe(SubscriptionGroupId group, const NodePath& path) override;
  Hopefully<std::vector<std::string>> unsubscribe(SubscriptionGroupId group, const NodePath& path) override;
  Hopefully<void> deleteSubscriptionGroup(SubscriptionGroupId group) override;
  Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override;
  Hopefully<void> getValueAsPollData(const NodePath& path, SubscriptionGroupId group) override;
  bool isServerRevisionAvailable() const override;
  bool needsDirectPolling() const override { return true; }

 private:
  // Runs `call` on the blocking connection now, or after the running poll; its outcome as a Hopefully.
  template <class F>
  auto asHopefully(F call) const;

  mutable Executor executor_;
  utils::DestructorCatcher<kj::FiberPool> fiberPool_;
  std::unique_ptr<ClientConnection> connection_;
  mutable detail::OperationSerializer serializer_;
  kj_asio::KjSignal disconnected_;
};

}  // namespace oxmira
