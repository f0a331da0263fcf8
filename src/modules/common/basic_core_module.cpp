#include "modules/common/basic_core_module.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/exception/exception.hpp>
#include <fmt/format.h>

#include "device/types/device_type.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "errors/exception_or.h"
#include "errors/exception_utils.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/wrong_getter.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "modules/common/chunk_name_generator.h"
#include "modules/common/module_node_props.h"
#include "modules/common/module_session.h"
#include "modules/common/set_module_param_wrapper.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_visitor.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "session/client_session.h"
#include "telemetry/metrics/counter_set.h"
#include "tracing/trace_provider.h"
#include "utils/filesystem/vx_folder.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_patterns.h"
#include "utils/path/path_signal_pair.h"
#include "utils/saturating_cast.h"
#include "utils/typed_value.h"

namespace oxmira {

using logging::Severity;
using logging::detail::LogRecord;

namespace {

constexpr const char* kTracerName = "modules_common";
// Node listing flags: absolute paths, subscribed nodes only.
constexpr uint32_t kListAbsolute = 2;
constexpr uint32_t kListSubscribedOnly = 32;

[[noreturn]] void throwNotFound(const std::string& path) {
  throwWithLocation(ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>(path)));
}

// The refusal of a text that names no keyword of an integer parameter (`local`, "/samplecount"): which
// parameter it was given to and what the parameter takes.
std::string unresolvedKeywordMessage(const std::string& keyword, const std::string& module, const std::string& local,
                                     const std::vector<std::string>& keywords) {
  std::string takes = "an integer";
  for (size_t i = 0; i < keywords.size(); ++i) {
    takes += i == 0 ? " or one of the keywords \"" : ", \"";
    takes += keywords[i] + "\"";
  }
  return fmt::format("Keyword \"{}\" could not be resolved for the {} module's parameter {}, which takes {}.", keyword,
                     module, local.substr(local.find_first_not_of('/')), takes);
}

// The value type codes of the nodes a module reports while a caller steps over its results.
class ValueTypeVisitor : public CoreNodeVisitor {
 public:
  VXValueType_enum type = VX_VALUE_TYPE_NONE;

  void visit(const VxData<CoreDouble>& node) override {
    type = node.hasTimestamp() ? VX_VALUE_TYPE_DOUBLE_DATA_TS : VX_VALUE_TYPE_DOUBLE_DATA;
  }
  void visit(const VxData<CoreInteger>& node) override {
    type = node.hasTimestamp() ? VX_VALUE_TYPE_INTEGER_DATA_TS : VX_VALUE_TYPE_INTEGER_DATA;
  }
  void visit(const VxData<CoreDemodSample>&) override { type = VX_VALUE_TYPE_DEMOD_SAMPLE; }
  void visit(const VxData<CoreScopeWave>& node) override {
    type = node.hasTimestamp() ? VX_VALUE_TYPE_SCOPE_WAVE_EX : VX_VALUE_TYPE_SCOPE_WAVE_OLD;
  }
  void visit(const VxData<CoreAuxInSample>&) override { type = VX_VALUE_TYPE_AUXIN_SAMPLE; }
  void visit(const VxData<CoreDioSample>&) override { type = VX_VALUE_TYPE_DIO_SAMPLE; }
  void visit(const VxData<CoreString>& node) override { text(node.hasTimestamp()); }
  void visit(const VxData<std::string>& node) override { text(node.hasTimestamp()); }
  void visit(const VxData<CorePwaWave>&) override { type = VX_VALUE_TYPE_PWA_WAVE; }
  void visit(const VxData<CoreTreeChange>& node) override {
    type = node.hasTimestamp() ? VX_VALUE_TYPE_TREE_CHANGE_DATA : VX_VALUE_TYPE_TREE_CHANGE_DATA_OLD;
  }
  void visit(const VxData<CoreComplex>&) override { type = VX_VALUE_TYPE_COMPLEX_DATA; }
  void visit(const VxData<CoreCounterSample>&) override { type = VX_VALUE_TYPE_CNT_SAMPLE; }
  void visit(const VxData<CoreTriggerSample>&) override { type = VX_VALUE_TYPE_TRIG_SAMPLE; }
  void visit(const VxData<CoreAsyncReply>&) override { type = VX_VALUE_TYPE_ASYNC_REPLY; }
  void visit(const VxData<CoreSweeperWave>&) override { type = VX_VALUE_TYPE_SWEEPER_WAVE; }
  void visit(const VxData<CoreSpectrumWave>&) override { type = VX_VALUE_TYPE_SPECTRUM_WAVE; }
  void visit(const VxData<CoreAdvisorWave>&) override { type = VX_VALUE_TYPE_ADVISOR_WAVE; }
  void visit(const VxData<CoreVectorData>&) override { type = VX_VALUE_TYPE_VECTOR_DATA; }
  void visit(const VxData<CoreImpedanceSample>&) override { type = VX_VALUE_TYPE_IMPEDANCE_SAMPLE; }
  void visit(const VxData<uint64_t>&) override { type = VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA; }

 private:
  void text(bool timestamps) { type = timestamps ? VX_VALUE_TYPE_BYTE_ARRAY_TS : VX_VALUE_TYPE_BYTE_ARRAY; }
};

// The newest value of a parameter node, for the typed gets.
class ParamValueVisitor : public CoreNodeVisitor {
 public:
  std::optional<int64_t> integer;
  std::optional<double> number;
  std::optional<std::complex<double>> complex;
  std::optional<std::string> text;
  std::optional<CoreVectorData> vector;

  void visit(const VxData<CoreInteger>& node) override { integer = node.last().value; }
  void visit(const VxData<CoreDouble>& node) override { number = node.last().value; }
  void visit(const VxData<CoreComplex>& node) override { complex = node.last().value; }
  void visit(const VxData<std::string>& node) override { text = node.last(); }
  void visit(const VxData<CoreString>& node) override { text = node.last().value; }
  void visit(const VxData<CoreVectorData>& node) override { vector = node.last(); }
};

// The module threads that were started, ended and joined at process exit before the logging and the other state
// made before the first start goes: a thread its owner never stopped would otherwise run on into torn-down state
// (its first or its next log record would then end the host process). Made at the first start, before that
// thread exists, so it goes before everything the thread finds made.
class RunningModuleThreads {
 public:
  static RunningModuleThreads& instance() {
    static RunningModuleThreads threads;
    return threads;
  }
  void add(std::weak_ptr<Runnable> module) {
    std::lock_guard lock(mutex_);
    std::erase_if(modules_, [](const std::weak_ptr<Runnable>& entry) { return entry.expired(); });
    modules_.push_back(std::move(module));
  }
  ~RunningModuleThreads() {
    std::vector<std::weak_ptr<Runnable>> modules;
    {
      std::lock_guard lock(mutex_);
      modules.swap(modules_);
    }
    for (const auto& entry : modules) {
      if (const auto module = std::dynamic_pointer_cast<BasicCoreModule>(entry.lock())) {
        module->endAtProcessExit();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Runnable>> modules_;
};

}  // namespace

// ---- tracing ----

ModuleTracer::ModuleTracer() : captured_(tracing::activeSpan()) {}

void ModuleTracer::capture() {
  captured_ = tracing::activeSpan();
}

ModuleTracer::~ModuleTracer() = default;

void ModuleTracer::attach() {
  detach();
  scope_ = std::make_unique<tracing::ActiveSpanScope>(captured_);
  thread_ = std::this_thread::get_id();
}

void ModuleTracer::detach() {
  scope_.reset();
  thread_ = std::thread::id();
}

// ---- construction ----

BasicCoreModule::BasicCoreModule(std::string name, ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                 const std::string& directory, std::string sessionDirectory,
                                 std::chrono::milliseconds joinTimeout)
    : CoreModule(std::move(name), carrier, joinTimeout),
      directory_(defaultDirectory(directory)),
      sessionDirectory_(std::move(sessionDirectory)),
      chunkNameGenerator_(std::make_shared<ChunkNameGenerator>()),
      session_(std::move(session)),
      finishLock_("finish", nullptr),
      subscribeLock_("subscribe", [this] { processSetException(ModuleCall::subscription); }),
      unsubscribeLock_("unsubscribe", [this] { processSetException(ModuleCall::subscription); }),
      executeLock_("execute", [this] { processSetException(ModuleCall::execute); }) {
  tracing::ScopedSpan span(kTracerName, this->name());
  // Captured inside the construction span: the module thread's spans become its children.
  tracer_.capture();
  if (session_) {
    session_->counterSet().increment("basic_core_modules_total", {{"name", this->name()}});
  }
}

BasicCoreModule::~BasicCoreModule() {
  endThreadTracing();
}

CounterSet& BasicCoreModule::counterSet() const {
  return session_->counterSet();
}

DeviceType BasicCoreModule::deviceType(const std::string& device) const {
  return session_->getDeviceType(device);
}

ModuleNodeProps* BasicCoreModule::nodeProps() {
  if (!nodePropsCache_) {
    std::vector<ModuleNodeProps::Node> nodes;
    nodes.reserve(params_.size());
    for (const auto& [path, param] : params_) {
      nodes.push_back({path, param->getTypeString(), param->isReadOnly()});
    }
    nodePropsCache_ = std::make_unique<ModuleNodeProps>(name(), std::move(nodes));
  }
  return nodePropsCache_.get();
}

void BasicCoreModule::awaitReadHandOver(CoreNodeTree& tree, CoreNodeTree& transfer,
                                        std::chrono::milliseconds timeout, const char* moduleName) {
  std::unique_lock lock(readMutex);
  if (isStopRequested()) {
    return;
  }
  tree.swap(transfer);
  readRequested.exchange(true);
  // In slices, so that a caller with an interruption check (Ctrl-C) is asked between them; an interrupted
  // read is withdrawn as a timed-out one.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto isDone = [this] { return readDone; };
  bool done = false;
  std::exception_ptr interrupted;
  while (!(done = readCondition.wait_until(
               lock, std::min(deadline, std::chrono::steady_clock::now() + threading::kInterruptionSlice), isDone)) &&
         std::chrono::steady_clock::now() < deadline) {
    if ((interrupted = threading::interruptionPointUnlocked(lock))) {
      done = isDone();
      break;
    }
  }
  if (!done) {
    // Withdrawn under the read mutex: the module thread moves nothing into a tree no reader waits for.
    readRequested.exchange(false);
  }
  if (interrupted) {
    readDone = false;
    tree.swap(transfer);
    std::rethrow_exception(interrupted);
  }
  if (isStopRequested()) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Thread exited during transfer lock of " << moduleName << ".";
  } else if (!done) {
    tree.swap(transfer);
    throwWithLocation(VXAPIException("Timeout during read."));
  }
  readDone = false;
  tree.swap(transfer);
}

void BasicCoreModule::serveReadHandOver(CoreNodeTree& output, CoreNodeTree& transfer,
                                        const std::function<void()>& afterHandOver) {
  serveReadHandOver([&] {
    transfer.swap(output);
    output.clear();
    for (const auto& [path, node] : transfer) {
      output.insert(path, node->copyLastDataChunk());
    }
    afterHandOver();
  });
}

void BasicCoreModule::serveReadHandOver(const std::function<void()>& handOver) {
  {
    std::lock_guard lock(readMutex);
    // A reader that gave up has taken its tree back.
    if (!readRequested.load()) {
      return;
    }
    handOver();
    readDone = true;
    readRequested.exchange(false);
  }
  readCondition.notify_one();
}

void BasicCoreModule::pauseIdle() {
  const auto now = std::chrono::steady_clock::now();
  if (now - idleLook_ >= kIdleLook) {
    idleLook_ = now;
    ClientSession* client = session_ ? session_->clientSession() : nullptr;
    const ClientConnection* connection = client != nullptr ? client->connection() : nullptr;
    if (connection != nullptr && connection->isServerGone()) {
      throwWithLocation(ApiConnectionException("The data server ended the connection of the " + name() + " module."));
    }
  }
  idle_.pause(requestPending_);
}

void BasicCoreModule::dropIdleStream(std::chrono::milliseconds pause) {
  ClientSession* client = session_ ? session_->clientSession() : nullptr;
  size_t dropped = 0;
  while (client != nullptr && dropped < kIdleDropEvents && client->pollData(std::chrono::milliseconds(0))) {
    ++dropped;
  }
  if (dropped == 0) {
    std::this_thread::sleep_for(pause);
  }
}

// ---- thread life ----

void BasicCoreModule::start() {
  // Known before the thread exists: a process that exits at once still waits for it.
  RunningModuleThreads::instance().add(weak_from_this());
  CoreModule::start();
}

void BasicCoreModule::pre() {
  threadId_ = std::this_thread::get_id();
  if (finishedByFailedRun_.exchange(false)) {
    // The run before ended on its error, which was handed over: it is over, and this thread does not run it again.
    finished_ = true;
  }
  bool lost = false;
  {
    std::lock_guard lock(lifeMutex_);
    // The error of the thread before is over; a loss stays until reconnect(), also one that connectionLost told
    // while a caller started the thread again.
    threadError_ = nullptr;
    lost = loss_ != nullptr;
  }
  if (lost) {
    // A lost module's thread does not run: it ends at once and answers its waiting callers with the loss.
    requestPending_ = true;
    requestThisStop();
  }
  {
    // The answer the thread before this one left for a reader as it ended is no answer of this thread's. A reader
    // that waits now asked this thread (the thread before withdrew the request it had not served).
    std::lock_guard lock(readMutex);
    readDone = false;
  }
  tracer_.attach();
  runSpan_.reset();
  runSpan_ = std::make_unique<tracing::ScopedSpan>(kTracerName, "Runner loop (" + name() + ")");
}

void BasicCoreModule::post() {
  releaseWaiters(heldLoss());
  endThreadTracing();
}

void BasicCoreModule::releaseWaiters(const std::exception_ptr& error) {
  finishLock_.abandon(error);
  subscribeLock_.abandon(error);
  unsubscribeLock_.abandon(error);
  executeLock_.abandon(error);
  {
    // A waiting reader is answered, its request withdrawn: the thread serves it no more.
    std::lock_guard lock(readMutex);
    if (readRequested.exchange(false)) {
      readDone = true;
    }
  }
  readCondition.notify_one();
}

std::exception_ptr BasicCoreModule::threadError() const {
  std::lock_guard lock(lifeMutex_);
  return loss_ ? ownCopy(loss_) : threadError_;
}

std::exception_ptr BasicCoreModule::doHeldLoss() const {
  std::lock_guard lock(lifeMutex_);
  return loss_ ? ownCopy(loss_) : nullptr;
}

void BasicCoreModule::rethrowConnectionLoss() const {
  if (const std::exception_ptr loss = heldLoss()) {
    std::rethrow_exception(loss);
  }
}

bool BasicCoreModule::becomeLost(const std::exception_ptr& loss) {
  std::lock_guard lock(lifeMutex_);
  // The first loss stays the module's until reconnect().
  if (loss_ || !loss) {
    return false;
  }
  // The module's own copy: the one given may be another thread's (the session's call that met the loss), and other
  // modules keep it as well.
  loss_ = ownCopy(loss);
  return true;
}

bool BasicCoreModule::doFinished() const {
  if (finished_.load()) {
    return true;
  }
  // The failed run's error went to the carrier before its loop returned: a caller asks the carrier first.
  return finishedByFailedRun_.load() && !isRunning();
}

void BasicCoreModule::setFinished(bool finished) {
  if (finished && std::uncaught_exceptions() > 0 && onModuleThread()) {
    finishedByFailedRun_ = true;
    return;
  }
  finishedByFailedRun_ = false;
  finished_ = finished;
}

void BasicCoreModule::doConnectionLost(std::exception_ptr loss) {
  if (!becomeLost(loss)) {
    return;
  }
  // The thread ends after its step (a call of its session in progress ends by its own time-out, or by the stop of
  // a reconnect), and answers the callers that wait for it as it ends. Nothing here waits for the thread: a
  // request slot's mutex is held while the thread serves.
  requestPending_ = true;
  Runnable::requestStop();
}

bool BasicCoreModule::doNeedsReconnect() {
  if (const ModuleLife now = life(); now != ModuleLife::live) {
    return now == ModuleLife::lost;
  }
  // The connection is the thread's while it runs (which finds an ended connection itself, also idle).
  ClientSession* client = session_ ? session_->clientSession() : nullptr;
  if (client != nullptr && !isRunning()) {
    const ClientConnection* connection = client->connection();
    if (!client->isConnected() || (connection != nullptr && connection->isServerGone())) {
      return true;
    }
  }
  const std::vector<CoreModule*> inner = innerModules();
  return std::any_of(inner.begin(), inner.end(), [](CoreModule* module) { return module->needsReconnect(); });
}

void BasicCoreModule::doReconnect(ReconnectScope scope) {
  ClientSession* client = session_ ? session_->clientSession() : nullptr;
  const bool finished = scope == ReconnectScope::lostAndFinished && life() == ModuleLife::live && finished_.load();
  if (client == nullptr || !(finished || doNeedsReconnect())) {
    return;
  }
  // A module whose connection ended without a call of it meeting that (a finished sweep, idle) is lost as well:
  // its next measurement would meet the ended connection.
  becomeLost(std::make_exception_ptr(ApiConnectionException("The connection of the " + name() +
                                                            " module to the data server may be lost.")));
  const std::exception_ptr loss = heldLoss();
  {
    // Stopped whole, also where its thread has ended already: its stop waits for every thread that it and its
    // inner modules ever started, and so waits no more once the inner modules start anew on their own below.
    stop();
    if (isRunning()) {
      // Still inside a call of its session, which the connect would swap under it: the module stays lost, and
      // the next connect() tries again.
      LogRecord(Severity::warning) << "The module thread of " << name()
                                   << " has not ended, so its connection to the data server is not made again: "
                                      "the module stays lost until a connect() after the thread has ended.";
      return;
    }
  }
  // The module's inner modules were on the same server: lost with it, they connect again first, so that the
  // module's thread finds them live.
  for (CoreModule* inner : innerModules()) {
    inner->connectionLost(loss);
    inner->reconnect(scope);
    if (inner->life() == ModuleLife::lost) {
      LogRecord(Severity::warning) << "An inner module of " << name()
                                   << " could not connect again, so the module stays lost until the next connect().";
      return;
    }
  }
  // The thread has ended: its session and its subscriptions are the caller's until the next start.
  client->disconnect();
  client->connect();
  for (const auto& [path, subscription] : pathSubscriptions_) {
    session_->subscribe(path);
  }
  // What the sets before the loss failed of belongs to the lost connection: it is not told after the connect.
  for (bool told = true; told;) {
    try {
      setQueue_.rethrowException();
      told = false;
    } catch (...) {
      // Told no more.
    }
  }
  {
    std::lock_guard lock(lifeMutex_);
    loss_ = nullptr;
    threadError_ = nullptr;
  }
  // As a module that was made: its thread runs and takes sets, and the measurement the loss ended is over, so
  // that the next execute starts a new one.
  finished_ = true;
  finishedByFailedRun_ = false;
  stop();
  start();
}

bool BasicCoreModule::waitThreadEnd(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (isRunning()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void BasicCoreModule::endThreadTracing() noexcept {
  // The run span and the attachment are scopes of the module thread: they end there, in reverse order.
  if (tracer_.attachedToThisThread()) {
    runSpan_.reset();
    tracer_.detach();
  }
}

void BasicCoreModule::translateRethrow(std::exception_ptr exception) {
  endThreadTracing();
  if (isStopRequested()) {
    // The step failed while the module was being stopped: the stop interrupted a call of its session, or ended
    // a child module the step was waiting for. That is the stop's doing, no failure to hand on: the thread
    // ends as stopped, and no other caller of the session hears of it. A debug record only: unlike the
    // exception logging, it does not fall back to the standard error stream while logging is off.
    logging::tryLog(Severity::debug, "Module thread ended by its stop: " + extractMessage(exception));
    releaseWaiters(heldLoss());
    return;
  }
  if (isConnectionLoss(exception)) {
    // The module is lost: the loss is its own state, which its calls tell until connect(), and no error of the
    // session's to hand on (the session's store of thread errors would tell it again after the connect). The stop
    // is asked for before the waiting callers are answered: a caller that comes after them finds the thread
    // ending, not a request slot that nobody serves.
    becomeLost(exception);
    requestPending_ = true;
    Runnable::requestStop();
    releaseWaiters(heldLoss());
    return;
  }
  CoreModule::translateRethrow(exception);
}

void BasicCoreModule::requestStop() {
  if (onModuleThread() && hasThrown()) {
    // The thread ends on an error (the runner asks for the stop while it handles it): every caller waiting
    // for the thread, and every later one, gets that error at once.
    const std::exception_ptr error = std::current_exception();
    // A loss makes the module lost (the first one stays); any other error is the thread's.
    if (isConnectionLoss(error)) {
      becomeLost(error);
    } else {
      std::lock_guard lock(lifeMutex_);
      threadError_ = error;
    }
    const std::exception_ptr loss = heldLoss();
    releaseWaiters(loss ? loss : error);
  }
  if (tracer_.attachedToThisThread()) {
    // The loop is ending here (a failure or the module's own request): no one else would run the queue.
    endThreadTracing();
  } else if (isRunning() && !hasThrown()) {
    try {
      flushSetQueue();
    } catch (...) {
      detail::logExceptionNoexcept(Severity::warning, std::current_exception(), "Stop of module", false);
    }
  }
  requestPending_ = true;
  Runnable::requestStop();
}

void BasicCoreModule::stop() {
  requestStop();
  if (!onModuleThread() && !waitThreadEnd(timeouts_.stopGrace)) {
    // The thread is inside a call of its session: interrupting it ends the call with a connection error.
    if (ClientSession* client = session_ ? session_->clientSession() : nullptr) {
      client->interrupt();
    }
  }
  try {
    CoreModule::stop();
  } catch (const JoinTimeoutException& e) {
    LogRecord(Severity::warning) << "Module thread of " << name() << " did not end in time and ends on its own: "
                                 << e.what();
  }
}

void BasicCoreModule::endAtProcessExit() noexcept {
  try {
    if (!isRunning()) {
      return;
    }
    Runnable::requestStop();
    if (!waitThreadEnd(timeouts_.stopGrace)) {
      if (ClientSession* client = session_ ? session_->clientSession() : nullptr) {
        client->interrupt();
      }
      if (!waitThreadEnd(std::chrono::seconds(1))) {
        return;
      }
    }
    // The loop has returned; the join waits for the rest of the thread's end (its thread-local state), which
    // would otherwise meet the statics as they go.
    join();
  } catch (...) {
    // Nothing is left to tell it to at exit.
  }
}

void BasicCoreModule::refuseWithoutThread() const {
  if (!isRunning()) {
    if (const std::exception_ptr error = threadError()) {
      std::rethrow_exception(error);
    }
    throwWithLocation(VXAPIException("Module thread of " + name() + " is not running."));
  }
}

// ---- hand-over, caller side ----

void BasicCoreModule::processSetException(ModuleCall call) {
  // The queue locks itself: a caller never waits for a step that holds the module mutex.
  try {
    setQueue_.rethrowException();
  } catch (const Exception& e) {
    if (!isConnectionLoss(e)) {
      throw;
    }
    // A set that met the loss of the module's connection (a change callback that wrote to the device): the module
    // is lost, and the call does what it does in that state.
    doConnectionLost(std::current_exception());
    admit(call);
  }
}

void BasicCoreModule::flushSetQueue(ModuleCall call) {
  if (setQueue_.empty() || isStopRequested() || !isRunning()) {
    return;
  }
  // Waited for in slices: a thread that ends meanwhile runs the queue no more, and the caller learns it at once.
  constexpr std::chrono::milliseconds kSlice{20};
  const auto deadline = std::chrono::steady_clock::now() + timeouts_.flush;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (setQueue_.waitFlush(std::clamp(left, std::chrono::milliseconds(0), kSlice))) {
      // A set that failed while this call waited is this call's error: the caller sees it at once.
      processSetException(call);
      return;
    }
    if (left <= kSlice || isStopRequested() || !isRunning()) {
      break;
    }
    // Ctrl-C from Python ends the wait; the queued sets stay queued for the module thread.
    threading::interruptionPoint();
  }
  // The thread ended meanwhile: on the loss of its connection, the call does what it does in that state; on
  // another error, it raises that.
  if (heldLoss()) {
    admit(call);
  } else if (const std::exception_ptr error = threadError()) {
    std::rethrow_exception(error);
  }
  if (!isStopRequested()) {
    throwWithLocation(VXAPIException("Timeout during set in " + name() + " module."));
  }
  LogRecord(Severity::warning) << "Thread exited during locked set of " << name() << " module.";
}

void BasicCoreModule::logLockedExit(const std::string& lockName) const {
  LogRecord(Severity::warning) << "Thread exited during locked " << lockName << " of " << name() << " module.";
}

void BasicCoreModule::throwLockTimeout(const std::string& lockName) const {
  throwWithLocation(VXAPIException("Timeout during " + lockName + " in " + name() + " module."));
}

void BasicCoreModule::doExecute() {
  const IdleStep::Caller caller(idle_);
  if (isRunning() && threadError()) {
    // The thread ends on an error that may have reached the caller already: the new run waits for its end
    // rather than go to a thread that serves no more requests.
    waitThreadEnd(timeouts_.stopGrace);
  }
  if (!isRunning()) {
    // A thread that ended (stopped or failed) starts again; stop() clears the stop request first. One that a lost
    // connection ended since the call was admitted would meet it again: the loss is told instead, until the
    // module reconnects.
    rethrowConnectionLoss();
    stop();
    start();
  }
  flushSetQueue(ModuleCall::execute);
  execLocked(executeLock_, detail::NoType{});
}

void BasicCoreModule::doFinish() {
  if (finished_.load()) {
    return;
  }
  // A module lost since the call was admitted has nothing it could finish.
  rethrowConnectionLoss();
  // A thread that ended on an error has no work left to finish, and its error went to the carrier, whose caller
  // has told it (or tells it at the next call): finishing tells it no second time.
  if (!isRunning() && threadError()) {
    return;
  }
  const IdleStep::Caller caller(idle_);
  refuseWithoutThread();
  flushSetQueue(ModuleCall::finish);
  execLocked(finishLock_, detail::NoType{});
}

template <typename V>
void BasicCoreModule::queueSet(const std::string& path, V value) {
  refuseWithoutThread();
  processSetException();
  const std::string local = oxmira::getLocalPath(name(), path);
  const auto found = params_.find(local);
  if (found == params_.end()) {
    // The same refusal as a get of the name gives.
    throwNotFound(path);
  }
  const std::shared_ptr<ModuleParam>& param = found->second;
  if (param->isReadOnly()) {
    throwWithLocation(VXAPIException("Path " + path + " is read-only."));
  }
  if (setQueue_.empty()) {
    // Every set queued before has run: the parameters hold their values themselves.
    queuedValues_.clear();
  }
  // The check runs only where the parameter takes the value's kind; the kind's refusal is the task's.
  const std::optional<ParameterValue> requested = checkApiSet(*param, value);
  setQueue_.addTask(detail::wrapSetCommand(param, std::move(value)), &requestPending_);
  if (requested) {
    queuedValues_.insert_or_assign(param.get(), *requested);
  }
  idle_.wake();
}

template <typename V>
std::optional<ParameterValue> BasicCoreModule::checkApiSet(ModuleParam& param, const V& value) {
  constexpr bool number = std::is_same_v<V, int64_t> || std::is_same_v<V, double>;
  if constexpr (number) {
    if (auto* integer = dynamic_cast<ModuleParamInt*>(&param)) {
      if (std::isnan(static_cast<double>(value))) {
        // The set keeps the value, with a warning.
        return std::nullopt;
      }
      const int64_t whole = saturatingCast<int64_t>(value);
      if (integer->apiCheck() && whole != requestedValue(*integer)) {
        integer->apiCheck()(integer->limits().clamp(whole));
      }
      return ParameterValue(whole);
    }
    if (auto* real = dynamic_cast<ModuleParamDouble*>(&param)) {
      const auto number = static_cast<double>(value);
      if (real->apiCheck() && significantDifference(requestedValue(*real), number)) {
        real->apiCheck()(real->limits().clamp(number));
      }
      if (std::isnan(number)) {
        // Unless the module's check refused it: the set keeps the value, with a warning.
        return std::nullopt;
      }
      return ParameterValue(number);
    }
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (auto* text = dynamic_cast<ModuleParamString*>(&param)) {
      if (text->apiCheck() && value != requestedValue(*text)) {
        text->apiCheck()(value);
      }
      return ParameterValue(value);
    }
  }
  return std::nullopt;
}

namespace {
template <typename T>
std::optional<T> queuedValue(const std::unordered_map<const ModuleParam*, ParameterValue>& queued,
                             const ModuleParam& param) {
  const auto found = queued.find(&param);
  if (found == queued.end()) {
    return std::nullopt;
  }
  return std::get<T>(found->second);
}
}  // namespace

int64_t BasicCoreModule::requestedValue(const ModuleParamInt& param) {
  if (const auto queued = queuedValue<int64_t>(queuedValues_, param)) {
    return param.limits().clamp(*queued);
  }
  std::lock_guard lock(valueMutex_);
  return param.getInt();
}

double BasicCoreModule::requestedValue(const ModuleParamDouble& param) {
  if (const auto queued = queuedValue<double>(queuedValues_, param)) {
    return param.limits().clamp(*queued);
  }
  std::lock_guard lock(valueMutex_);
  return param.getDouble();
}

std::string BasicCoreModule::requestedValue(const ModuleParamString& param) {
  if (auto queued = queuedValue<std::string>(queuedValues_, param)) {
    return std::move(*queued);
  }
  std::lock_guard lock(valueMutex_);
  return param.getString();
}

void BasicCoreModule::checkDeviceSets(ModuleParamString& param, const DeviceSetRule& rule) {
  param.setApiCheck([this, rule](const std::string& text) { checkDeviceText(text, rule, name(), session()); });
}

void BasicCoreModule::doSet(const std::string& path, const std::string& value) {
  const auto found = params_.find(oxmira::getLocalPath(name(), path));
  if (found != params_.end() && dynamic_cast<ModuleParamInt*>(found->second.get()) != nullptr) {
    const auto resolved = nodeProps()->resolveKeywordValue(path, value);
    if (!resolved) {
      throwWithLocation(ApiInvalidKeywordException(
          unresolvedKeywordMessage(value, name(), found->first, nodeProps()->keywords(path))));
    }
    LogRecord(Severity::debug) << "calling set with value = " << *resolved;
    queueSet(path, int64_t{*resolved});
    return;
  }
  if (found != params_.end() && dynamic_cast<ModuleParamString*>(found->second.get()) == nullptr) {
    throwWithLocation(VXAPIException("Path " + path + " is not a string parameter."));
  }
  queueSet(path, value);
}

void BasicCoreModule::doSet(const std::string& path, int64_t value) {
  queueSet(path, value);
}

void BasicCoreModule::doSet(const std::string& path, double value) {
  queueSet(path, value);
}

void BasicCoreModule::doSet(const std::string& path, const std::complex<double>& value) {
  queueSet(path, value);
}

void BasicCoreModule::doSet(const std::string& path, const CoreVectorData& value) {
  queueSet(path, value);
}

void BasicCoreModule::doSubscribe(const std::string& path) {
  subscription(path, true);
}

void BasicCoreModule::doUnsubscribe(const std::string& path) {
  subscription(path, false);
}

void BasicCoreModule::subscription(const std::string& path, bool subscribe) {
  refuseWithoutThread();
  processSetException(ModuleCall::subscription);
  flushSetQueue(ModuleCall::subscription);
  const std::string local = oxmira::getLocalPath(name(), path);
  if (isDeviceWildcard(local) || boost::regex_search(local, isDevicePath)) {
    execLocked(subscribe ? subscribeLock_ : unsubscribeLock_, local);
    return;
  }
  forEachModuleNode(local, subscribe);
}

void BasicCoreModule::forEachModuleNode(const std::string& local, bool subscribe) {
  const auto apply = [subscribe](ModuleParam& param) {
    LogRecord(Severity::debug) << (subscribe ? "Module: subscribed to " : "Module: unsubscribed to ")
                               << param.localPath();
    if (subscribe) {
      param.subscribe();
    } else {
      param.unsubscribe();
    }
  };
  if (isWildcardPath(local)) {
    const boost::regex pattern = makePathRegex(local, true);
    for (const auto& [path, param] : params_) {
      if (isBranch(path, pattern)) {
        apply(*param);
      }
    }
  } else if (const auto found = params_.find(local); found != params_.end()) {
    apply(*found->second);
  }
}

// ---- hand-over, module side ----

void BasicCoreModule::handleExternalRequests() {
  if (finishedByFailedRun_.exchange(false)) {
    // The error that was unwinding was caught inside the step, and the thread goes on.
    finished_ = true;
  }
  finishLock_.serve([this](const detail::NoType&) {
    finished_ = true;
    onFinish();
  });
  // The flag is cleared as the queued sets are taken: a set queued meanwhile keeps it for the next step, and one
  // taken now leaves it clear (a save served below would otherwise stop early for a set that already ran).
  setQueue_.executeAll(&requestPending_);
  subscribeLock_.serve([this](const std::string& path) { subscribeSignal(path, false); });
  unsubscribeLock_.serve([this](const std::string& path) { unsubscribeSignal(path, false); });
  executeLock_.serve([this](const detail::NoType&) { handleExecute(); });
  runDeferredWork();
}

bool BasicCoreModule::requestWaiting() const {
  return requestPending_.load() || finishLock_.pending() || subscribeLock_.pending() || unsubscribeLock_.pending() ||
         executeLock_.pending() || isStopRequested();
}

void BasicCoreModule::deferToStep(std::string name, std::function<void()> work) {
  deferSlicesToStep(std::move(name), [work = std::move(work)] {
    work();
    return true;
  });
}

void BasicCoreModule::deferSlicesToStep(std::string name, std::function<bool()> slice) {
  const auto waiting = std::find_if(deferredWork_.begin(), deferredWork_.end(),
                                    [&](const DeferredWork& entry) { return entry.name == name; });
  if (waiting != deferredWork_.end()) {
    waiting->slice = std::move(slice);
    return;
  }
  deferredWork_.push_back({std::move(name), std::move(slice), steps_});
}

void BasicCoreModule::runDeferredWork() {
  // Work deferred from here on (by the deferred work itself) waits for the next step.
  ++steps_;
  for (bool first = true; !deferredWork_.empty(); first = false) {
    if (deferredWork_.front().step >= steps_ || (!first && requestWaiting())) {
      return;
    }
    // Taken out while it runs: the work may defer work of its own, under its own name too.
    DeferredWork entry = std::move(deferredWork_.front());
    deferredWork_.erase(deferredWork_.begin());
    bool done = true;
    try {
      done = entry.slice();
    } catch (const std::exception&) {
      const std::string context = "Deferred " + entry.name + " of " + name() + " module";
      detail::logExceptionNoexcept(Severity::warning, std::current_exception(), context.c_str(), false);
    }
    const bool replaced = std::any_of(deferredWork_.begin(), deferredWork_.end(),
                                      [&](const DeferredWork& other) { return other.name == entry.name; });
    if (!done && !replaced) {
      deferredWork_.insert(deferredWork_.begin(), std::move(entry));
    }
  }
}

void BasicCoreModule::handleExecute() {
  tracing::ScopedSpan span(kTracerName, "BasicCoreModule::handleExecute (" + name() + ")");
  std::lock_guard lock(moduleMutex_);
  resetState();
  finished_ = false;
  finishedByFailedRun_ = false;
  onExecute();
}

// ---- reads and gets ----

CoreNodeTree BasicCoreModule::doGetNodes(const std::string& path) {
  processSetException(ModuleCall::parameterRead);
  flushSetQueue(ModuleCall::parameterRead);
  const std::string local = oxmira::getLocalPath(name(), path);
  CoreNodeTree result;
  std::lock_guard lock(valueMutex_);
  if (isWildcardPath(local)) {
    const boost::regex pattern = makePathRegex(local, true);
    for (const auto& [paramPath, param] : params_) {
      if (isBranch(paramPath, pattern) && !ModuleNodeProps::isHiddenNode(paramPath)) {
        if (auto node = param->get()) {
          result[paramPath] = std::move(node);
        }
      }
    }
  } else if (const auto found = params_.find(local); found != params_.end()) {
    if (auto node = found->second->get()) {
      result[local] = std::move(node);
    }
  } else {
    // A name no parameter has is refused as by the typed gets and the sets; a pattern may match nothing.
    throwNotFound(path);
  }
  return result;
}

namespace {
// The newest value of a parameter, and its value type for the text of a getter that cannot read it.
struct FoundParamValue : ParamValueVisitor {
  VXValueType_enum type = VX_VALUE_TYPE_NONE;
};

// The newest value of the node at the module-local form `local` of `path` in `tree`.
FoundParamValue paramValue(const CoreNodeTree& tree, const std::string& local, const std::string& path) {
  const auto found = tree.find(local);
  if (found == tree.end() || !found->second) {
    throwNotFound(path);
  }
  FoundParamValue value;
  found->second->accept(value);
  ValueTypeVisitor type;
  found->second->accept(type);
  value.type = type.type;
  return value;
}
}  // namespace

void BasicCoreModule::throwWrongGetter(const std::string& path, GetterReads reads, uint32_t valueType) const {
  // The session's refusal, with the path as the caller gave it.
  oxmira::throwWrongGetter(path, reads, nodeHoldsOfValueType(static_cast<uint16_t>(valueType)));
}

int64_t BasicCoreModule::doGetInt(const std::string& path) {
  const auto value = paramValue(getNodes(path), oxmira::getLocalPath(name(), path), path);
  if (value.integer) {
    return *value.integer;
  }
  if (value.number) {
    return saturatingCast<int64_t>(*value.number);
  }
  throwWrongGetter(path, GetterReads::number, value.type);
}

double BasicCoreModule::doGetDouble(const std::string& path) {
  const auto value = paramValue(getNodes(path), oxmira::getLocalPath(name(), path), path);
  if (value.number) {
    return *value.number;
  }
  if (value.integer) {
    return static_cast<double>(*value.integer);
  }
  throwWrongGetter(path, GetterReads::number, value.type);
}

std::complex<double> BasicCoreModule::doGetComplex(const std::string& path) {
  const auto value = paramValue(getNodes(path), oxmira::getLocalPath(name(), path), path);
  if (value.complex) {
    return *value.complex;
  }
  throwWrongGetter(path, GetterReads::complexValue, value.type);
}

std::string BasicCoreModule::doGetString(const std::string& path) {
  const auto value = paramValue(getNodes(path), oxmira::getLocalPath(name(), path), path);
  if (value.text) {
    return *value.text;
  }
  throwWrongGetter(path, GetterReads::bytes, value.type);
}

CoreVectorData BasicCoreModule::doGetVector(const std::string& path) {
  const auto value = paramValue(getNodes(path), oxmira::getLocalPath(name(), path), path);
  if (value.vector) {
    return *value.vector;
  }
  throwWrongGetter(path, GetterReads::vector, value.type);
}

std::string BasicCoreModule::defaultDirectory(const std::string& directory) {
  if (!directory.empty()) {
    return directory;
  }
  return VxFolder("WebServer").folderPath(VxFolder::vxFolder(VxFolder::modules), "");
}

std::map<std::string, ParameterValue> BasicCoreModule::doParameterValues() {
  std::map<std::string, ParameterValue> values;
  std::lock_guard lock(valueMutex_);
  for (const auto& [path, param] : params_) {
    if (const auto* number = dynamic_cast<const ModuleParamDouble*>(param.get())) {
      values.emplace(path, number->getDouble());
    } else if (const auto* integer = dynamic_cast<const ModuleParamInt*>(param.get())) {
      values.emplace(path, integer->getInt());
    } else if (const auto* text = dynamic_cast<const ModuleParamString*>(param.get())) {
      values.emplace(path, text->getString());
    }
  }
  return values;
}

std::optional<std::string> BasicCoreModule::doRequestedText(const std::string& path) {
  const auto found = params_.find(oxmira::getLocalPath(name(), path));
  if (found == params_.end()) return std::nullopt;
  auto* text = dynamic_cast<ModuleParamString*>(found->second.get());
  if (text == nullptr) return std::nullopt;
  return requestedValue(*text);
}

void BasicCoreModule::doReadNodes(CoreNodeTree& tree) {
  refuseWithoutThread();
  processSetException(ModuleCall::read);
  flushSetQueue(ModuleCall::read);
  readSpecifics(tree);
  // A loss that ended the thread while the read waited for it: the read got nothing, and says why.
  rethrowConnectionLoss();
  std::lock_guard lock(valueMutex_);
  for (const auto& [path, param] : params_) {
    param->update(tree);
  }
}

void BasicCoreModule::doReadAndCache(const std::string& path) {
  if (!path.empty()) {
    readCache_ = getNodes(path);
  } else {
    readNodes(readCache_);
  }
  readState_ = 1;
}

void BasicCoreModule::doSelectNextNode(std::string& path, VXValueType_enum& valueType, size_t& count) {
  if (readState_ == 2 && readPosition_ != readCache_.end()) {
    ++readPosition_;
  } else if (readState_ == 1) {
    readState_ = 2;
    readPosition_ = readCache_.begin();
  } else {
    throwNotFound(path);
  }
  if (readPosition_ == readCache_.end()) {
    throwNotFound(path);
  }
  const std::string& nodePath = readPosition_->first;
  ValueTypeVisitor visitor;
  if (readPosition_->second) {
    readPosition_->second->accept(visitor);
  }
  valueType = visitor.type;
  count = readPosition_->second ? readPosition_->second->size() : 0;
  path = nodePath;
}

CoreNodeTree::const_iterator& BasicCoreModule::doCurrentNode() {
  if (readState_ != 2 || readPosition_ == readCache_.end()) {
    throwNotFound("current node");
  }
  return readPosition_;
}

std::vector<std::string> BasicCoreModule::doListNodes(const std::string& path, uint32_t flags) {
  return nodeProps()->listNodes(path, flags);
}

std::string BasicCoreModule::doListNodesJson(const std::string& path, uint32_t flags) {
  return nodeProps()->listNodesJson(path, flags);
}

// ---- hooks ----

void BasicCoreModule::readSpecifics(CoreNodeTree&) {}

std::optional<std::shared_ptr<ModuleSigInfo>> BasicCoreModule::subscribeDetail(const PathSignalPair&, bool) {
  return std::shared_ptr<ModuleSigInfo>();
}

void BasicCoreModule::unsubscribeDetail(const PathSignalPair&, const std::shared_ptr<ModuleSigInfo>&, bool) {}

void BasicCoreModule::saveImpl(const std::string&) {}

void BasicCoreModule::saveLookupImpl(const CoreNodeTree&, const std::string&, const FileFormatProperties&,
                                     const DeviceType&) {}

// ---- signal subscriptions (module thread) ----

void BasicCoreModule::subscribeSignal(const std::string& path, bool internal) {
  subscribePrepare();
  LogRecord(Severity::debug) << "Module: subscribed to " << path;
  const PathSignalPair signal(boost::algorithm::to_lower_copy(path));
  session_->subscribe(signal.path());
  bool changed = false;
  for (const auto& listed : session_->listNodes(signal.path(), kListAbsolute | kListSubscribedOnly)) {
    const std::string node = boost::algorithm::to_lower_copy(listed);
    changed = pathSubscriptions_.try_emplace(node, node).second || changed;
    const PathSignalPair pair(node, signal.signal());
    const auto accepted = subscribeDetail(pair, internal);
    if (!accepted) {
      LogRecord(Severity::warning) << "Subscription to " << pair.pathSignal() << " rejected by the module.";
      continue;
    }
    // Looked up again: a module's subscribeDetail may subscribe nodes of its own, which can rehash the map.
    const auto entry = pathSubscriptions_.find(node);
    if (entry == pathSubscriptions_.end()) {
      continue;
    }
    auto [signalChanged, record] = entry->second.subscribeSignal(signal.signal(), internal);
    if (signalChanged) {
      record.sigInfo = *accepted;
      changed = true;
    }
    entry->second.updatePathGlobals();
  }
  if (changed && !finished_.load()) {
    resetState();
  }
}

void BasicCoreModule::unsubscribeSignal(const std::string& path, bool internal) {
  LogRecord(Severity::debug) << "Module: unsubscribed to " << path;
  const PathSignalPair signal(boost::algorithm::to_lower_copy(path));
  if (isBlanketWildcard(signal.pathSignal())) {
    session_->unsubscribe(signal.path());
    pathSubscriptions_.clear();
    unsubscribeDetail(signal, nullptr, internal);
    if (!finished_.load()) {
      resetState();
    }
    return;
  }
  bool changed = false;
  for (const auto& listed : session_->listNodes(signal.path(), kListAbsolute)) {
    const std::string node = boost::algorithm::to_lower_copy(listed);
    const auto entry = pathSubscriptions_.find(node);
    if (entry == pathSubscriptions_.end()) {
      continue;
    }
    auto [wasSubscribed, record] = entry->second.unsubscribeSignal(signal.signal(), internal);
    std::shared_ptr<ModuleSigInfo> info = record != nullptr ? record->sigInfo : nullptr;
    if (wasSubscribed) {
      unsubscribeDetail(PathSignalPair(node, signal.signal()), info, internal);
    }
    if (entry->second.isAllUnsubscribed()) {
      if (!internal) {
        unsubscribeDetail(PathSignalPair(node, ""), info, false);
      }
      session_->unsubscribe(node);
      pathSubscriptions_.erase(entry);
    } else {
      entry->second.updatePathGlobals();
    }
    changed = true;
  }
  if (changed && !finished_.load()) {
    resetState();
  }
}

bool BasicCoreModule::getTimeStampImpl(uint64_t& timestamp, uint64_t newTimestamp) {
  if (timestamp < newTimestamp) {
    timestamp = newTimestamp;
    if (finished_.load()) {
      LogRecord(Severity::debug) << "Measurement finished. Timestamp change.";
    }
    return true;
  }
  bool changed = false;
  for (const auto& [path, param] : params_) {
    if (param->hasSubscribers() && param->hasChanged()) {
      changed = true;
    }
  }
  timestamp = newTimestamp;
  return changed;
}

void BasicCoreModule::restart() {
  if (!finished_.load()) {
    resetState();
  }
}

}  // namespace oxmira
