// GCC 12 at -O2 reports the members of kj's holder of a settled ExceptionOr as maybe uninitialised in its
// destructor, which destroys only what it holds; the pragma must come before the standard headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "io/protocol/session/client-async/blocking_connection_adapter.h"

#include <kj/exception.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"
#include "io/protocol/session/client-async/connect_progress.h"
#include "io/protocol/session/client-async/precise_timeout.h"
#include "io/protocol/session/client/call_names.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/user_call.h"
#include "logging/log_record.h"
#include "threading/interruption.h"
#include "utils/kj/hopefully.h"
#include "utils/path/node_path.h"

namespace oxmira {

namespace {

template <class H>
struct BlockingAdapterValue;
template <class T>
struct BlockingAdapterValue<kj_asio::Hopefully<T>> {
  using type = T;
};

// `start` with a throw of it delivered like a settled failure.
template <class F>
auto guardedStart(F& start) {
  using H = std::invoke_result_t<F&>;
  using R = typename BlockingAdapterValue<H>::type;
  return [&start]() -> H {
    try {
      return start();
    } catch (...) {
      return H(ExceptionOr<R>(std::current_exception()));
    }
  };
}

// Runs `start` (which returns a Hopefully) on the executor's loop and blocks until it settled. A throw from
// `start` is delivered like a settled failure; a failure of the loop itself (stopped, never started)
// becomes an ApiConnectionException with the loop's description.
template <class F>
auto blockingAdapterRun(kj_asio::AnyExecutor& executor, F&& start) {
  auto guarded = guardedStart(start);
  try {
    return executor.execute(guarded);
  } catch (const kj::Exception& e) {
    throwWithLocation(ApiConnectionException(std::string(e.getDescription().cStr())));
  }
}

// What an interrupted operation fails with: the words of every connection.
constexpr const char* kInterrupted = kInterruptedCallText;

// An operation started on the loop that the caller waits for in slices. Lives on the caller's stack; its
// promise is created, waited for and dropped on the loop only.
template <class R>
class SlicedWait {
 public:
  explicit SlicedWait(kj_asio::AnyExecutor& executor) : executor_(executor) {}
  // Drops an operation that has not settled (the caller was interrupted) on the loop, which cancels it there.
  ~SlicedWait() {
    if (!running_) {
      return;
    }
    try {
      executor_.impl().doExecute([this] { running_ = nullptr; });
    } catch (...) {
      // The loop runs no more work: its promise cannot be destroyed safely from here.
      (void)running_.release();
    }
  }
  SlicedWait(const SlicedWait&) = delete;
  SlicedWait& operator=(const SlicedWait&) = delete;

  // Starts the operation at the first call (a throw of `start` settles it with that failure) and waits at most
  // one slice for it; true once it has settled, when nothing of it is left on the loop. A call that settles
  // within its first slice costs one trip to the loop, as an uninterruptible wait does.
  // Whether it settled is asked on the loop: the operation may settle there after the slice ended, while the
  // caller runs its interruption check.
  template <class F>
  bool settledWithinSlice(F& start) {
    return executor_
        .execute([&]() -> kj_asio::Hopefully<bool> {
          if (!running_) {
            running_ = std::make_unique<kj::ForkedPromise<void>>(
                start()
                    .release()
                    .then([this](ExceptionOr<R>&& settled) { result_.emplace(std::move(settled)); })
                    .fork());
          }
          auto slice = kj_asio::getIoProviderOf(executor_).timer().afterDelay(
              threading::kInterruptionSlice.count() * kj::MILLISECONDS);
          return kj_asio::Hopefully<bool>(running_->addBranch().exclusiveJoin(kj::mv(slice)).then([this] {
            const bool settled = result_.has_value();
            if (settled) {
              running_ = nullptr;
            }
            return ExceptionOr<bool>(settled);
          }));
        })
        .unwrap();
  }

  // Once settledWithinSlice was true: the loop writes the result no more.
  ExceptionOr<R> take() { return std::move(*result_); }

 private:
  kj_asio::AnyExecutor& executor_;
  std::unique_ptr<kj::ForkedPromise<void>> running_;
  // Written and tested on the loop; read by the caller only once a slice found it settled.
  std::optional<ExceptionOr<R>> result_;
};

// Runs `start` (which returns a Hopefully) on the executor's loop and blocks until it settled, like
// blockingAdapterRun, but asks the calling thread's interruption check between slices of the wait.
template <class F>
auto interruptibleAdapterRun(kj_asio::AnyExecutor& executor, F&& start) {
  using H = std::invoke_result_t<F&>;
  using R = typename BlockingAdapterValue<H>::type;
  if (!threading::interruptible()) {
    return blockingAdapterRun(executor, std::forward<F>(start));
  }
  auto guarded = guardedStart(start);
  try {
    SlicedWait<R> wait(executor);
    while (!wait.settledWithinSlice(guarded)) {
      threading::interruptionPoint();
    }
    return wait.take();
  } catch (const kj::Exception& e) {
    throwWithLocation(ApiConnectionException(std::string(e.getDescription().cStr())));
  }
}

}  // namespace

template <class Start>
auto BlockingConnectionAdapter::interruptibly(Start&& start) const {
  using H = std::invoke_result_t<Start&>;
  using R = typename BlockingAdapterValue<H>::type;
  if (interrupted_.load(std::memory_order_acquire)) {
    return H(ExceptionOr<R>(std::make_exception_ptr(ApiConnectionException(kInterrupted))));
  }
  return H(inProgress_->wrap(start().release()).catch_([](kj::Exception&& exception) -> ExceptionOr<R> {
    return ExceptionOr<R>(detail::eventLoopFailure(exception));
  }));
}

template <class Op, class... Args>
auto BlockingConnectionAdapter::wait(const std::string& name, std::chrono::milliseconds timeout, Op operation,
                                     Args&&... args) const {
  // A call that timed out while a stream stopped inside a message fails with that stream's end: its answer can
  // never come, and the calls after it would wait on the same stream.
  AtExpiry endStalled = [&connection = *connection_, timeout]() -> std::exception_ptr {
    const std::string ended = connection.endStalledStreams(timeout);
    return ended.empty() ? nullptr : std::make_exception_ptr(ApiConnectionException(ended));
  };
  return waitRemaining(name, timeout, CallWaitedBefore::take(), std::move(endStalled), operation,
                       std::forward<Args>(args)...);
}

template <class Op, class... Args>
auto BlockingConnectionAdapter::waitOn(const std::string& name, std::chrono::milliseconds timeout,
                                       const NodePath& path, Op operation, Args&&... args) const {
  return waitNamed(name, timeout, path.string(), path, operation, std::forward<Args>(args)...);
}

template <class Op, class... Args>
auto BlockingConnectionAdapter::waitOnPaths(const std::string& name, std::chrono::milliseconds timeout,
                                            const NodePaths& paths, Op operation, Args&&... args) const {
  // Several paths may be served by several kernels: they are waited for as a path that every kernel may serve.
  static const NodePath everyKernel("/");
  return waitNamed(name, timeout, paths.string(), paths.size() == 1 ? paths.paths().front() : everyKernel, operation,
                   std::forward<Args>(args)...);
}

template <class Op, class... Args>
auto BlockingConnectionAdapter::waitNamed(const std::string& name, std::chrono::milliseconds timeout,
                                          std::string_view pathText, const NodePath& routed, Op operation,
                                          Args&&... args) const {
  // What the time-out names, held on this frame for the wait, which ends (the operation settled, or was dropped
  // on the loop) before the frame does: the text is made only when the deadline comes, on the loop, from the
  // user's call that this thread named before it waits.
  struct CallOnNode {
    AsyncClientConnection& connection;
    const std::string& name;
    std::string_view pathText;
    const NodePath& routed;
    const UserCall* userCall;
    std::chrono::milliseconds timeout;
  };
  const CallOnNode call{*connection_, name, pathText, routed, UserCall::innermost(), timeout};
  AtExpiry sayWhatDidNotCome = [&call]() -> std::exception_ptr {
    const std::string ended = call.connection.endStalledStreams(call.timeout);
    if (!ended.empty()) {
      return std::make_exception_ptr(ApiConnectionException(ended));
    }
    const std::string named = UserCall::describe(call.userCall, call.name, call.pathText);
    std::string awaited = call.connection.callAwaits(named, call.routed);
    if (awaited.empty()) {
      awaited = "answer to " + named + " from the data server";
    }
    return detail::operationTimedOut(call.name, call.timeout, ConnectProgress::noneWithin(awaited, call.timeout));
  };
  // The bound counts from when the call was made: what it waited for the session is spent of it.
  return waitRemaining(name, timeout, CallWaitedBefore::take(), std::move(sayWhatDidNotCome), operation,
                       std::forward<Args>(args)...);
}

template <class Op, class... Args>
auto BlockingConnectionAdapter::waitRemaining(const std::string& name, std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds spent, AtExpiry atExpiry, Op operation,
                                              Args&&... args) const {
  auto& connection = *connection_;
  auto& executor = executor_;
  // The operation starts on the loop's thread: a refusal it makes there at once names the user's call.
  const UserCall* caller = UserCall::innermost();
  return interruptibleAdapterRun(executor, [&] {
           const UserCall carried(caller);
           auto started = interruptibly([&] { return std::invoke(operation, connection, std::forward<Args>(args)...); });
           return preciseTimeoutAfter(kj_asio::getIoProviderOf(executor).timer(), timeout, std::move(started), name,
                                      spent, std::move(atExpiry));
         })
      .unwrap();
}

void BlockingConnectionAdapter::connectWithin(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel,
                                              std::chrono::milliseconds spent, const std::string& earlierAttempt) {
  const auto timeout = defaultTimeout_;
  // What did not come: the hello (and what the attempt before this one met, which then matters), or what a
  // step after the hello waited for.
  AtExpiry sayWhatDidNotCome = [&connection = *connection_, host, port, timeout, earlierAttempt] {
    const std::string awaited = connection.connectAwaits();
    if (!awaited.empty()) {
      return detail::operationTimedOut("connect", timeout, ConnectProgress::noneWithin(awaited, timeout));
    }
    std::string sentence =
        ConnectProgress::noneWithin("data server's hello from " + ConnectProgress::serverText(host, port), timeout);
    if (!earlierAttempt.empty()) {
      sentence += "; " + earlierAttempt;
    }
    return detail::operationTimedOut("connect", timeout, sentence);
  };
  waitRemaining("connect", timeout, spent, std::move(sayWhatDidNotCome), &AsyncClientConnection::connect, host, port,
                apiLevel);
}

BlockingConnectionAdapter::BlockingConnectionAdapter(kj_asio::AnyExecutor executor,
                                                     std::unique_ptr<AsyncClientConnection> connection,
                                                     std::chrono::milliseconds defaultTimeout)
    : executor_(std::move(executor)), connection_(std::move(connection)), defaultTimeout_(defaultTimeout) {}

BlockingConnectionAdapter::~BlockingConnectionAdapter() {
  if (!connection_) {
    return;
  }
  try {
    executor_.impl().doExecute([this] {
      connection_.reset();
      inProgress_.reset();
    });
  } catch (...) {
    // The loop no longer runs work: its objects cannot be destroyed safely from here, so the connection is
    // left behind rather than torn down on the wrong thread. A canceler that wraps no call holds nothing of the
    // loop and is freed here; one that still wraps a call would reach into that call's promise, and stays.
    logging::detail::LogRecord(logging::Severity::debug)
        << "The event loop refused to destroy a connection: " << extractCurrentExceptionMessage();
    (void)connection_.release();
    if (inProgress_->isEmpty()) {
      inProgress_.reset();
    } else {
      (void)inProgress_.release();
    }
  }
}

std::chrono::milliseconds BlockingConnectionAdapter::calculateTimeout(std::chrono::milliseconds estimate) const {
  return std::max(estimate * 4, defaultTimeout_);
}

std::chrono::milliseconds BlockingConnectionAdapter::vectorTransferEstimate(VXVectorElementType_enum elementType,
                                                                            size_t count) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(getElementSize(elementType)) * count;
  return std::chrono::milliseconds(static_cast<std::int64_t>(bytes / 32000));
}

std::unique_ptr<ClientConnection> BlockingConnectionAdapter::doClone() const {
  return std::make_unique<BlockingConnectionAdapter>(executor_, connection_->clone(), defaultTimeout_);
}

void BlockingConnectionAdapter::connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) {
  interrupted_.store(false, std::memory_order_release);
  connectWithin(host, port, apiLevel, std::chrono::milliseconds(0), std::string());
}

void BlockingConnectionAdapter::connectRemaining(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel,
                                                 std::chrono::milliseconds spent, const std::string& earlierAttempt) {
  connectWithin(host, port, apiLevel, spent, earlierAttempt);
}

bool BlockingConnectionAdapter::isConnected() const {
  return connection_->isConnected();
}

bool BlockingConnectionAdapter::isServerGone() const {
  return connection_->isServerGone();
}

int64_t BlockingConnectionAdapter::getIntegerData(const NodePath& path) {
  return waitOn("getIntegerData", defaultTimeout_, path, &AsyncClientConnection::getIntegerData, path);
}

void BlockingConnectionAdapter::disconnect() {
  executor_.impl().doExecute([this] { connection_->disconnect(); });
  // Later operations meet the closed connection's own failure.
  interrupted_.store(false, std::memory_order_release);
}

void BlockingConnectionAdapter::interrupt() noexcept {
  // The flag first: an operation that starts on the loop after the cancellation finds it set.
  interrupted_.store(true, std::memory_order_release);
  try {
    executor_.impl().doExecute([this] { inProgress_->cancel(kInterrupted); });
  } catch (...) {
    // A loop that runs no more work runs no operation either.
    logging::detail::LogRecord(logging::Severity::debug)
        << "The event loop refused to interrupt a connection: " << extractCurrentExceptionMessage();
  }
}

bool BlockingConnectionAdapter::isNx4Server() const {
  return wait("isNx4Server", defaultTimeout_, &AsyncClientConnection::isNx4Server);
}

void BlockingConnectionAdapter::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  wait("setCancelCallback", defaultTimeout_, &AsyncClientConnection::setCancelCallback, std::move(callback));
}

void BlockingConnectionAdapter::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  wait("setProgressCallback", defaultTimeout_, &AsyncClientConnection::setProgressCallback, std::move(callback));
}

VXAPIVersion_enum BlockingConnectionAdapter::connectionApiLevel() const {
  return connection_->connectionApiLevel();
}

void BlockingConnectionAdapter::updateDevices() {
  wait("updateDevices", defaultTimeout_, &AsyncClientConnection::updateDevices);
}

void BlockingConnectionAdapter::disconnectDevice(const DeviceSerial& serial) {
  wait("disconnectDevice", defaultTimeout_, &AsyncClientConnection::disconnectDevice, serial);
}

void BlockingConnectionAdapter::sync() {
  (void)wait("sync", defaultTimeout_, &AsyncClientConnection::sync);
}

void BlockingConnectionAdapter::echoDevice(const DeviceSerial& serial) {
  wait("echoDevice", defaultTimeout_, &AsyncClientConnection::echoDevice, serial);
}

void BlockingConnectionAdapter::connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                                              const std::string& parameters) {
  wait("connectDevice", defaultTimeout_, &AsyncClientConnection::connectDevice, serial, interface, parameters);
}

std::vector<std::string> BlockingConnectionAdapter::listNodes(const NodePaths& paths, uint32_t flags) {
  return waitOnPaths("listNodes", defaultTimeout_, paths, &AsyncClientConnection::listNodes, paths, flags);
}

JsonString BlockingConnectionAdapter::listNodesJson(const NodePaths& paths, uint32_t flags) {
  return waitOnPaths("listNodesJson", defaultTimeout_, paths, &AsyncClientConnection::listNodesJson, paths, flags);
}

bool BlockingConnectionAdapter::hasNewGetSupport() const {
  return connection_->hasNewGetSupport();
}

std::vector<std::unique_ptr<LazyNodeEvent>> BlockingConnectionAdapter::getNodes(const NodePaths& paths,
                                                                                uint32_t flags) {
  return waitOnPaths("getNodes", defaultTimeout_, paths, &AsyncClientConnection::getNodes, paths, flags);
}

void BlockingConnectionAdapter::getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) {
  waitOn("getSample", defaultTimeout_, path, &AsyncClientConnection::getSample, path, buffer, size, valueType);
}

double BlockingConnectionAdapter::getDoubleData(const NodePath& path) {
  return waitOn("getDoubleData", defaultTimeout_, path, &AsyncClientConnection::getDoubleData, path);
}

std::complex<double> BlockingConnectionAdapter::getComplexData(const NodePath& path) {
  return waitOn("getComplexData", defaultTimeout_, path, &AsyncClientConnection::getComplexData, path);
}

std::vector<unsigned char> BlockingConnectionAdapter::getBinaryData(const NodePath& path) {
  return waitOn("getBinaryData", defaultTimeout_, path, &AsyncClientConnection::getBinaryData, path);
}

std::optional<double> BlockingConnectionAdapter::setDoubleData(const NodePath& path, double value,
                                                               SetValueMode mode) {
  return waitOn("setDoubleData", defaultTimeout_, path, &AsyncClientConnection::setDoubleData, path, value, mode);
}

std::optional<std::complex<double>> BlockingConnectionAdapter::setComplexData(const NodePath& path,
                                                                              const std::complex<double>& value,
                                                                              SetValueMode mode) {
  return waitOn("setComplexData", defaultTimeout_, path, &AsyncClientConnection::setComplexData, path, value, mode);
}

std::optional<int64_t> BlockingConnectionAdapter::setIntegerData(const NodePath& path, int64_t value,
                                                                 SetValueMode mode) {
  return waitOn("setIntegerData", defaultTimeout_, path, &AsyncClientConnection::setIntegerData, path, value, mode);
}

void BlockingConnectionAdapter::setBinaryData(const NodePath& path, const std::vector<unsigned char>& value,
                                              SetValueMode mode) {
  waitOn("setBinaryData", defaultTimeout_, path, &AsyncClientConnection::setBinaryData, path, value, mode);
}

void BlockingConnectionAdapter::setStringData(const NodePath& path, const std::string& value, SetValueMode mode) {
  waitOn("setStringData", defaultTimeout_, path, &AsyncClientConnection::setStringData, path, value, mode);
}

bool BlockingConnectionAdapter::hasTransactionSupport() const {
  return wait("hasTransactionSupport", defaultTimeout_, &AsyncClientConnection::hasTransactionSupport);
}

void BlockingConnectionAdapter::beginTransaction() {
  wait("beginTransaction", defaultTimeout_, &AsyncClientConnection::beginTransaction);
}

void BlockingConnectionAdapter::endTransaction() {
  const std::chrono::milliseconds estimate(vectorTransferEstimate_.exchange(0));
  wait("endTransaction", calculateTimeout(estimate), &AsyncClientConnection::endTransaction);
}

std::optional<VxEventHolder> BlockingConnectionAdapter::poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                             std::chrono::milliseconds timeout) {
  auto& connection = *connection_;
  return blockingAdapterRun(executor_, [&] {
           return interruptibly([&] { return connection.poll(group, allocator, timeout); });
         }).unwrap();
}

std::optional<VxEventHolder> BlockingConnectionAdapter::pollWithYield(SubscriptionGroupId, VxEventAllocator&,
                                                                      std::chrono::milliseconds,
                                                                      const ExecutionFlow&) {
  throwWithLocation(Exception("Unimplemented function called"));
}

void BlockingConnectionAdapter::setVector(const NodePath& path, const void* data,
                                          VXVectorElementType_enum elementType, size_t count, SetValueMode mode) {
  const auto estimate = vectorTransferEstimate(elementType, count);
  vectorTransferEstimate_ += estimate.count();
  waitOn("setVector", calculateTimeout(estimate), path, &AsyncClientConnection::setVector, path, data, elementType, count,
       mode);
}

SubscriptionGroupId BlockingConnectionAdapter::createSubscriptionGroup() {
  return connection_->createSubscriptionGroup();
}

void BlockingConnectionAdapter::subscribe(SubscriptionGroupId group, const NodePath& path) {
  waitOn("subscribe", defaultTimeout_, path, &AsyncClientConnection::subscribe, group, path);
}

std::vector<std::string> BlockingConnectionAdapter::unsubscribe(SubscriptionGroupId group, const NodePath& path) {
  return waitOn("unsubscribe", defaultTimeout_, path, &AsyncClientConnection::unsubscribe, group, path);
}

void BlockingConnectionAdapter::deleteSubscriptionGroup(SubscriptionGroupId group) {
  wait("deleteSubscriptionGroup", defaultTimeout_, &AsyncClientConnection::deleteSubscriptionGroup, group);
}

bool BlockingConnectionAdapter::asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) {
  return waitOn("asyncSubscribe", defaultTimeout_, path, &AsyncClientConnection::asyncSubscribe, path, subscribe, tag);
}

void BlockingConnectionAdapter::getValueAsPollData(const NodePath& path, SubscriptionGroupId group) {
  waitOn("getValueAsPollData", defaultTimeout_, path, &AsyncClientConnection::getValueAsPollData, path, group);
}

bool BlockingConnectionAdapter::asyncGetValueAsPollData(const NodePath& path, uint32_t tag,
                                                        SubscriptionGroupId group) {
  return waitOn("asyncGetValueAsPollData", defaultTimeout_, path, &AsyncClientConnection::asyncGetValueAsPollData, path, tag,
              group);
}

bool BlockingConnectionAdapter::isServerRevisionAvailable() const {
  return connection_->isServerRevisionAvailable();
}

}  // namespace oxmira
