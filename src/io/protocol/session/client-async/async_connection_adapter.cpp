// GCC 12 at -O2 reports the members of kj's holder of a settled ExceptionOr as maybe uninitialised in its
// destructor, which destroys only what it holds; the pragma must come before the standard headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "io/protocol/session/client-async/async_connection_adapter.h"

#include <kj/exception.h>

#include <utility>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "device/types/device_serial.h"
#include "errors/exception.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"
#include "io/protocol/session/client/execution_flow.h"
#include "io/protocol/session/client/json_string.h"
#include "logging/log_record.h"
#include "utils/kj/async.h"
#include "utils/kj/fiber_stack.h"
#include "utils/path/node_path.h"

namespace oxmira {

namespace detail {

// Grants exclusive use of the connection in order of request. On an idle connection the promise is
// ready at once; otherwise it settles when the earlier holders have let go.
kj::Promise<kj::Own<OperationSerializer::Lease>> OperationSerializer::acquire() {
  if (!busy_) {
    // Set before the lease is handed out, so a second request in the same turn of the loop already
    // queues.
    busy_ = true;
    return kj::heap<Lease>(*this);
  }
  auto pair = kj::newPromiseAndFulfiller<kj::Own<Lease>>();
  waiters_.push_back(kj::mv(pair.fulfiller));
  return kj::mv(pair.promise);
}

// Example: A holds the lease, B has dropped its promise, C waits. A's release discards B, hands a
// new lease to C and returns with busy_ still true, so a request arriving before C runs queues
// behind C.
void OperationSerializer::release() {
  // The lease passes straight to the oldest waiter still waiting; a waiter dropped after being handed the
  // lease gives it back through the lease's destruction.
  while (!waiters_.empty()) {
    auto next = kj::mv(waiters_.front());
    waiters_.pop_front();
    if (next->isWaiting()) {
      next->fulfill(kj::heap<Lease>(*this));
      return;
    }
  }
  // Reached only with an empty queue. Clearing the flag while someone waits would let a newcomer
  // overtake and run at the same time.
  busy_ = false;
}

}  // namespace detail

namespace {

// Pauses a poll's fiber: the loop runs other events until the precise deadline.
class KjFiberExecutionFlow final : public ExecutionFlow {
 public:
  // Keeps references only, so it must not outlive the fiber function whose notice and wait scope
  // it uses.
  KjFiberExecutionFlow(const kj_asio::FiberStackNotice& notice, kj::WaitScope& waitScope, kj::Timer& timer)
      : notice_(notice), waitScope_(waitScope), timer_(timer) {}
  // Waiting on the fiber's own scope switches away from its stack, which is how a poll written in
  // blocking style can share the thread with the event loop.
  void suspendFor(std::chrono::milliseconds delay) const override {
    notice_.wait(preciseAfterDelay(timer_, delay), waitScope_);
  }

 private:
  const kj_asio::FiberStackNotice& notice_;
  kj::WaitScope& waitScope_;
  kj::Timer& timer_;
};

}  // namespace

// Runs a blocking call under the lease and turns what it throws into a failed value. The callers
// capture their arguments by copy, because a queued call runs after the caller's references may
// have gone. The captured `this` means that the adapter must outlive the promise.
template <class F>
auto AsyncConnectionAdapter::asHopefully(F call) const {
  using R = std::invoke_result_t<F&>;
  using Result = decltype(runCatchingExceptions(call));
  // An idle connection is used on the spot: getDoubleData then returns an already settled promise,
  // having blocked the loop for the length of the call. While a poll holds the lease, the same
  // call returns an unsettled promise and runs when the poll is over.
  if (!serializer_.busy()) {
    // The ready lease keeps the connection marked busy for the length of the call.
    auto lease = serializer_.acquire();
    return Hopefully<R>(runCatchingExceptions(call));
  }
  // Eagerly: the call runs, and lets the connection go, as soon as its turn comes, awaited or not.
  return Hopefully<R>(serializer_.acquire()
                          .then([call = std::move(call)](kj::Own<detail::OperationSerializer::Lease>&& lease) mutable
                                -> Result {
                            // Moved into a local so that the lease ends with this lambda, after
                            // the result has been computed, and not whenever the promise chain is
                            // destroyed.
                            auto held = kj::mv(lease);
                            return runCatchingExceptions(call);
                          })
                          .eagerlyEvaluate(nullptr));
}

AsyncConnectionAdapter::AsyncConnectionAdapter(Executor executor, std::unique_ptr<ClientConnection> connection)
    : executor_(std::move(executor)), fiberPool_(fiberStackSize), connection_(std::move(connection)) {}

AsyncConnectionAdapter::~AsyncConnectionAdapter() = default;

// The clone gets a copy of the executor handle and a clone of the wrapped connection, but its own
// serializer and disconnect signal. Operations on the two adapters therefore do not queue behind
// each other.
std::unique_ptr<AsyncClientConnection> AsyncConnectionAdapter::doClone() const {
  return std::make_unique<AsyncConnectionAdapter>(executor_, connection_->clone());
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::connect(const std::string& host, uint16_t port,
                                                         VXAPIVersion_enum apiLevel) {
  return asHopefully([this, host, port, apiLevel] { connection_->connect(host, port, apiLevel); });
}

// Settles with success on both branches: if the wait itself fails, the reason goes to the debug
// log and not to the caller.
kj_asio::Hopefully<void> AsyncConnectionAdapter::onDisconnect() {
  return Hopefully<void>(disconnected_.wait().then([] { return ok(); }, [](kj::Exception&& e) {
    logging::detail::LogRecord(logging::Severity::debug)
        << "onDisconnect completed with an exception: " << e.getDescription().cStr();
    return ok();
  }));
}

// Goes past the serializer, as the other plain queries below do, so it answers at once even while
// a poll holds the lease.
bool AsyncConnectionAdapter::isConnected() const {
  return connection_->isConnected();
}

kj_asio::Hopefully<int64_t> AsyncConnectionAdapter::getIntegerData(const NodePath& path) {
  return asHopefully([this, path] { return connection_->getIntegerData(path); });
}

// Does not queue either: it acts even when a poll's fiber is suspended in the middle of its work,
// instead of waiting for the poll's duration to run out.
void AsyncConnectionAdapter::disconnect() {
  const bool wasConnected = connection_->isConnected();
  connection_->disconnect();
  // Comparing the state before and after signals only a real change from connected to
  // disconnected; calling this again on a closed connection fulfils nothing.
  if (wasConnected && !connection_->isConnected()) {
    disconnected_.fulfill();
  }
}

kj_asio::Hopefully<bool> AsyncConnectionAdapter::isNx4Server() const {
  return asHopefully([this] { return connection_->isNx4Server(); });
}

// The weak pointer is captured as it is, so a queued call does not keep the callback alive.
kj_asio::Hopefully<void> AsyncConnectionAdapter::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  return asHopefully([this, callback] { connection_->setCancelCallback(callback); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  return asHopefully([this, callback] { connection_->setProgressCallback(callback); });
}

VXAPIVersion_enum AsyncConnectionAdapter::connectionApiLevel() const {
  return connection_->connectionApiLevel();
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::updateDevices() {
  return asHopefully([this] { connection_->updateDevices(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::disconnectDevice(const DeviceSerial& serial) {
  return asHopefully([this, serial] { connection_->disconnectDevice(serial); });
}

// The blocking sync returns no timestamps, so success yields an empty vector here; callers must
// not expect an entry for each device.
kj_asio::Hopefully<std::vector<SyncTimestamp>> AsyncConnectionAdapter::sync() {
  return asHopefully([this] { connection_->sync(); }).then([] { return std::vector<SyncTimestamp>(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::echoDevice(const DeviceSerial& serial) {
  return asHopefully([this, serial] { connection_->echoDevice(serial); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::connectDevice(const DeviceSerial& serial,
                                                               const UnparsedDeviceInterface& interface,
                                                               const std::string& parameters) {
  return asHopefully(
      [this, serial, interface, parameters] { connection_->connectDevice(serial, interface, parameters); });
}

kj_asio::Hopefully<std::vector<std::string>> AsyncConnectionAdapter::listNodes(const NodePaths& paths,
                                                                               uint32_t flags) {
  return asHopefully([this, paths, flags] { return connection_->listNodes(paths, flags); });
}

kj_asio::Hopefully<JsonString> AsyncConnectionAdapter::listNodesJson(const NodePaths& paths, uint32_t flags) {
  return asHopefully([this, paths, flags] { return connection_->listNodesJson(paths, flags); });
}

kj_asio::Hopefully<bool> AsyncConnectionAdapter::asyncGetValueAsPollData(const NodePath& path, uint32_t tag,
                                                                         SubscriptionGroupId group) {
  return asHopefully([this, path, tag, group] { return connection_->asyncGetValueAsPollData(path, tag, group); });
}

bool AsyncConnectionAdapter::hasNewGetSupport() const {
  return connection_->hasNewGetSupport();
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> AsyncConnectionAdapter::getNodes(
    const NodePaths& paths, uint32_t flags) {
  return asHopefully([this, paths, flags] { return connection_->getNodes(paths, flags); });
}

// The path is copied but the buffer is captured as a bare pointer. If a 500 ms poll is running,
// the write into it happens only after that poll, long after this call has returned.
kj_asio::Hopefully<void> AsyncConnectionAdapter::getSample(const NodePath& path, void* buffer, size_t size,
                                                           uint16_t valueType) {
  return asHopefully([this, path, buffer, size, valueType] { connection_->getSample(path, buffer, size, valueType); });
}

kj_asio::Hopefully<double> AsyncConnectionAdapter::getDoubleData(const NodePath& path) {
  return asHopefully([this, path] { return connection_->getDoubleData(path); });
}

kj_asio::Hopefully<std::complex<double>> AsyncConnectionAdapter::getComplexData(const NodePath& path) {
  return asHopefully([this, path] { return connection_->getComplexData(path); });
}

kj_asio::Hopefully<std::vector<uint8_t>> AsyncConnectionAdapter::getBinaryData(const NodePath& path) {
  return asHopefully([this, path] { return connection_->getBinaryData(path); });
}

kj_asio::Hopefully<std::optional<double>> AsyncConnectionAdapter::setDoubleData(const NodePath& path, double value,
                                                                                SetValueMode mode) {
  return asHopefully([this, path, value, mode] { return connection_->setDoubleData(path, value, mode); });
}

kj_asio::Hopefully<std::optional<std::complex<double>>> AsyncConnectionAdapter::setComplexData(
    const NodePath& path, const std::complex<double>& value, SetValueMode mode) {
  return asHopefully([this, path, value, mode] { return connection_->setComplexData(path, value, mode); });
}

kj_asio::Hopefully<std::optional<int64_t>> AsyncConnectionAdapter::setIntegerData(const NodePath& path,
                                                                                  int64_t value, SetValueMode mode) {
  return asHopefully([this, path, value, mode] { return connection_->setIntegerData(path, value, mode); });
}

// The lambda takes its own copy of the bytes, so the caller may change or free its vector as soon
// as this returns; setVector below makes no such copy.
kj_asio::Hopefully<void> AsyncConnectionAdapter::setBinaryData(const NodePath& path,
                                                               const std::vector<uint8_t>& value,
                                                               SetValueMode mode) {
  return asHopefully([this, path, value, mode] { connection_->setBinaryData(path, value, mode); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setStringData(const NodePath& path, const std::string& value,
                                                               SetValueMode mode) {
  return asHopefully([this, path, value, mode] { connection_->setStringData(path, value, mode); });
}

kj_asio::Hopefully<bool> AsyncConnectionAdapter::hasTransactionSupport() const {
  return asHopefully([this] { return connection_->hasTransactionSupport(); });
}

// The lease covers this one call and not the whole transaction. Operations issued between
// beginTransaction and endTransaction run in between, in the order in which they reach the
// serializer.
kj_asio::Hopefully<void> AsyncConnectionAdapter::beginTransaction() {
  return asHopefully([this] { connection_->beginTransaction(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::endTransaction() {
  return asHopefully([this] { connection_->endTransaction(); });
}

// Because even the acquire is put off to a later turn, an operation issued right after poll in the
// same turn goes first: on an idle connection, poll followed by getDoubleData reads the value
// before the poll begins. The allocator is captured by reference and must live until the promise
// settles or is dropped.
kj_asio::Hopefully<std::optional<VxEventHolder>> AsyncConnectionAdapter::poll(SubscriptionGroupId group,
                                                                               VxEventAllocator& allocator,
                                                                               std::chrono::milliseconds duration) {
  using Result = ExceptionOr<std::optional<VxEventHolder>>;
  // Nothing runs inside the call: the fiber starts on a later turn, once earlier operations have ended.
  auto started = kj::evalLater([this] { return serializer_.acquire(); })
                     .then([this, group, &allocator, duration](kj::Own<detail::OperationSerializer::Lease>&& lease) {
                       // Polling needs a stack of its own, since pollWithYield pauses in the
                       // middle of ordinary blocking code; a plain continuation could not be
                       // suspended there.
                       return kj_asio::startNoticedFiber(
                                  *fiberPool_, fiberStackSize,
                                  [this, group, &allocator, duration](const kj_asio::FiberStackNotice& notice,
                                                                      kj::WaitScope& waitScope) {
                                    // Lives on the fiber's stack, next to the notice and wait
                                    // scope it refers to, and is gone before they are.
                                    KjFiberExecutionFlow flow(notice, waitScope, executor_.ioProvider().timer());
                                    // Only the system's exceptions are results: the unwinding of a cancelled fiber
                                    // must pass.
                                    try {
                                      // The lease stays held across the pauses too. The loop can
                                      // serve other connections meanwhile, but serialized
                                      // operations on this one wait until the poll returns.
                                      return Result(connection_->pollWithYield(group, allocator, duration, flow));
                                    } catch (const Exception&) {
                                      // An exception of another type is not turned into a result;
                                      // it leaves the fiber and rejects the underlying kj promise
                                      // instead.
                                      return Result(std::current_exception());
                                    }
                                  })
                           .then([lease = kj::mv(lease)](Result&& result) mutable {
                             // The continuation owns the lease so that it lasts as long as the
                             // fiber. Without this reset it would be freed only when the
                             // continuation is destroyed.
                             lease = nullptr;  // the next operation may use the connection now
                             return kj::mv(result);
                           });
                     })
                     .eagerlyEvaluate(nullptr);
  return Hopefully<std::optional<VxEventHolder>>(kj::mv(started));
}

// `data` is passed on as a bare pointer, with no copy of the elements, so a queued call reads the
// caller's memory when its turn comes.
kj_asio::Hopefully<void> AsyncConnectionAdapter::setVector(const NodePath& path, const void* data,
                                                           VXVectorElementType_enum elementType, size_t count,
                                                           SetValueMode mode) {
  return asHopefully(
      [this, path, data, elementType, count, mode] { connection_->setVector(path, data, elementType, count, mode); });
}

// Called directly, so an exception from the wrapped connection is thrown to the caller here and
// not delivered through a promise.
SubscriptionGroupId AsyncConnectionAdapter::createSubscriptionGroup() {
  return connection_->createSubscriptionGroup();
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::subscribe(SubscriptionGroupId group, const NodePath& path) {
  return asHopefully([this, group, path] { connection_->subscribe(group, path); });
}

kj_asio::Hopefully<std::vector<std::string>> AsyncConnectionAdapter::unsubscribe(SubscriptionGroupId group,
                                                                                 const NodePath& path) {
  return asHopefully([this, group, path] { return connection_->unsubscribe(group, path); });
}

// Serialized, unlike the creation above: a deletion issued during a poll takes effect after it, so
// the group is not removed under a poll that is still reading it.
kj_asio::Hopefully<void> AsyncConnectionAdapter::deleteSubscriptionGroup(SubscriptionGroupId group) {
  return asHopefully([this, group] { connection_->deleteSubscriptionGroup(group); });
}

// Although it does not wait for the server, the request still takes its turn, and a running poll
// delays it.
kj_asio::Hopefully<bool> AsyncConnectionAdapter::asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) {
  return asHopefully([this, path, subscribe, tag] { return connection_->asyncSubscribe(path, subscribe, tag); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::getValueAsPollData(const NodePath& path, SubscriptionGroupId group) {
  return asHopefully([this, path, group] { connection_->getValueAsPollData(path, group); });
}

bool AsyncConnectionAdapter::isServerRevisionAvailable() const {
  return connection_->isServerRevisionAvailable();
}

}  // namespace oxmira
