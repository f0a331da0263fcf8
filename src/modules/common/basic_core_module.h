#pragma once
// BasicCoreModule: the common implementation of a measurement module, the base of every concrete module.
//
// The state of a module belongs to its thread. Callers' threads hand their requests over in two ways:
// - Parameter sets are queued as tasks and the caller returns at once; the module thread runs them at the
//   start of its next step (`handleExternalRequests`). Calls that must see earlier sets (gets, reads,
//   subscribe, unsubscribe, execute, finish) first wait, at most the flush time-out (5000 ms), for the queue
//   to empty. A value the parameter refuses is refused by the set itself: its kind when the task is made, its
//   value by the check the module declared with the parameter (ApiSetCheck), run here on the caller's thread,
//   against the values the parameters hold once the sets queued before have run (`requestedValue`). A set
//   that fails on the module thread all the same is thrown to the next caller that looks at the queue.
//   A change callback leaves round trips that can lag behind the module's stream to the step
//   (`deferToStep`), so such a set returns without waiting for them.
// - Subscribe and unsubscribe of device paths, execute and finish are posted through a request slot and
//   waited for at most the request time-out (5 s); their errors go to the waiting caller.
//
// Every concrete module implements `run()`, which begins with `handleExternalRequests()`, and `doProgress()`,
// and overrides the hooks it needs. Its constructor declares its parameters through `paramFactory()`.
//
// Locks, in this order: the API lock (callers only), a request slot's mutex, the set queue's locks,
// `moduleMutex`, `valueMutex`, a parameter's own mutex; `readMutex` is a leaf. `moduleMutex` guards short
// sections of the module thread only (the start of a measurement, the reset of the save state, sections a
// module's step marks), and callers never take it. No section calls the saving or the session, with one
// exception: execute runs `resetState()` and `onExecute()` inside a section, and a module's `resetState` may
// read and write the devices through the module's own session there (no caller ever waits on the mutex), but
// calls nothing that takes the mutex again (`ModuleSave::handleSaving`, `saveData`, `handleSaveParam`).
// Restarts (`restart()` from a parameter handler, a new subscription) run `resetState` outside any section.
// It is a checked lock: a second lock on the holding thread throws VXInternalException "Module mutex taken
// twice on one thread.".
//
// A module whose thread has ended refuses sets, subscriptions, finish and reads with VXAPIException "Module
// thread of <name> is not running.", or with the error that ended it; `execute` starts the thread again. A
// caller that waits for the thread when it ends is answered at once, with that error where there is one. A step
// that fails once the module's stop has been asked for (a clear while it waited for a child module, say) ends
// the thread as stopped: its error is logged, never handed to the exception carrier.
//
// The module's life across a lost connection (module_life.h) is its loss: a thread that ended because the
// module's connection to the data server was lost leaves the module lost, and so does `connectionLost`, the loss
// of the API session that made it (its thread is asked to end, the callers waiting for it get the loss). The loss
// is the module's own state, never handed to the exception carrier: the calls that the life's table makes raise
// it do so every time (a restart would only meet the lost connection again), the module's parameters and
// progress answer from what its thread wrote, and `reconnect()` (the API session's connect does it for its
// modules) connects the module's session and its inner modules (`innerModules`) again, forgets the loss and
// what the sets before it failed of, and starts the thread. The first loss stays, also over a start of the
// thread meanwhile (a lost module's thread ends at once). A `reconnect()` whose wait for the thread's end runs
// out leaves the module lost, so that the thread is never inside a call of its session while the session
// connects again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/common/pointer_repository.h"
#include "modules/common/core_module.h"
#include "modules/common/idle_step.h"
#include "modules/common/module_handover.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_set_checks.h"
#include "modules/common/module_signals.h"
#include "threading/task_queue.h"

namespace oxmira {

enum class GetterReads;

namespace tracing {
class Span;
class ScopedSpan;
class ActiveSpanScope;
}  // namespace tracing

class ChunkNameGenerator;
class CounterSet;
class ModuleNodeProps;
class ModuleSession;
class PathSignalPair;

// The tracing context of a module thread: the span that was active where the module was made becomes the
// active span of the module thread from `attach()` (in pre) to `detach()` (in post), so the thread's spans
// are children of it.
class ModuleTracer {
 public:
  // Captures the calling thread's active span.
  ModuleTracer();
  ~ModuleTracer();
  ModuleTracer(const ModuleTracer&) = delete;
  ModuleTracer& operator=(const ModuleTracer&) = delete;

  // Captures the calling thread's active span again.
  void capture();
  // On the module thread; an earlier attachment of the same thread is detached first.
  void attach();
  void detach();
  bool attachedToThisThread() const { return thread_.load() == std::this_thread::get_id(); }

 private:
  std::shared_ptr<tracing::Span> captured_;
  std::unique_ptr<tracing::ActiveSpanScope> scope_;
  std::atomic<std::thread::id> thread_{};
};

// The time-outs of the hand-over; fixed by the design, injectable for tests.
struct ModuleTimeouts {
  // the wait for queued sets
  std::chrono::milliseconds flush{5000};
  // the wait for a posted request
  std::chrono::nanoseconds request{std::chrono::seconds(5)};
  // how long `stop` lets the thread end its step before it interrupts the session's call in progress
  std::chrono::milliseconds stopGrace{500};
};

class BasicCoreModule : public CoreModule {
 public:
  // Join time-out of every module of the system.
  static constexpr std::chrono::milliseconds kJoinTimeout{10000};
  // The folder a module saves to: `directory`, or the default modules folder where it is empty.
  static std::string defaultDirectory(const std::string& directory);

  // `directory` empty: the folder "WebServer" of the user's module folder.
  BasicCoreModule(std::string name, ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                  const std::string& directory, std::string sessionDirectory, std::chrono::milliseconds joinTimeout);
  ~BasicCoreModule() override;

  // Asks the thread to end after its current step; never waits and never throws. From another thread, while
  // the module thread runs and has not failed, the queued sets are flushed first (a time-out is logged).
  void requestStop() override;
  // Starts (or restarts) the module thread; a thread left running is ended at process exit (`endAtProcessExit`).
  void start() override;
  // Ends the thread in bounded time and never throws for it: a thread still inside a call of its session after
  // the stop grace (a round trip to a slow server) has that call interrupted; a thread that has not ended by
  // the join time-out is logged and left to end on its own (it keeps what it uses).
  void stop() override;
  // At process exit, for a thread its owner left running: asks it to end, interrupts its session's call
  // after the stop grace, waits at most a second more and joins a thread that ended. Never throws.
  void endAtProcessExit() noexcept;

  ModuleSession& session() const { return *session_; }
  std::shared_ptr<ModuleSession> sharedSession() const { return session_; }
  CounterSet& counterSet() const;
  DeviceType deviceType(const std::string& device) const;
  ModuleNodeProps* nodeProps();
  const std::shared_ptr<ChunkNameGenerator>& chunkNameGenerator() const { return chunkNameGenerator_; }

  // The subscribed node paths (lower case) and their signals; module thread only.
  std::unordered_map<std::string, PathSubscriptionInfo>& pathSubscriptions() { return pathSubscriptions_; }
  void subscribeSignal(const std::string& path, bool internal);
  void unsubscribeSignal(const std::string& path, bool internal);
  bool getTimeStampImpl(uint64_t& timestamp, uint64_t newTimestamp);
  // Resets the state unless finished: the change callback of parameters that invalidate results.
  void restart();

  const std::string& directory() const { return directory_; }
  std::string& directoryRef() { return directory_; }
  const std::string& sessionDirectory() const { return sessionDirectory_; }
  bool isFinished() const { return finished_.load(); }
  // The error that ended the module thread, if one did (kept until the thread starts again), or the module's
  // loss.
  std::exception_ptr threadError() const;
  bool requestPending() const { return requestPending_.load(); }
  // The flag itself, for long calculations of the module thread that stop when a request arrives.
  const std::atomic<bool>& requestPendingFlag() const { return requestPending_; }
  // Module thread with nothing to do: pauses for at most kIdlePause, ended at once by a queued set, an
  // execute or a finish, so that a request is served as it comes instead of after the rest of the pause.
  static constexpr std::chrono::milliseconds kIdlePause{10};
  // An idle module reads nothing of its connection: the pause first looks whether the server ended it (closed or
  // reset), at most every kIdleLook, and then raises the loss, so that the module is lost as a reading one is.
  void pauseIdle();
  static constexpr std::chrono::milliseconds kIdleLook{100};
  ModuleMutex& moduleMutex() { return moduleMutex_; }
  ModuleParamFactory paramFactory() { return ModuleParamFactory(params_, valueMutex_); }
  ModuleParamMap& params() { return params_; }
  std::mutex& valueMutex() { return valueMutex_; }
  // The hand-over time-outs (tests shorten them).
  void setTimeouts(ModuleTimeouts timeouts) { timeouts_ = timeouts; }
  // For a set's check on the caller's thread (ApiSetCheck) of the module or of a part of it: the value `param`
  // holds once the sets queued before have run (the newest queued value, else the current one).
  int64_t requestedValue(const ModuleParamInt& param);
  double requestedValue(const ModuleParamDouble& param);
  std::string requestedValue(const ModuleParamString& param);

 protected:
  // Module thread: serves finish, the queued sets, subscribe, unsubscribe and execute, in this order, then goes on
  // with the work the sets deferred (`deferToStep`) as long as no further request waits.
  void handleExternalRequests();
  // Work that a parameter's change callback leaves to the module's step instead of doing it inside the queued
  // set: round trips to the data server (reading the device's settings a module follows, subscribing them on
  // the module's stream connection, whose answers come behind everything the connection streamed), so the set
  // returns at once and a caller's next call does not wait for them.
  // - Work deferred again under a name that still waits replaces it in its place (the device set last wins).
  // - The step serves the waiting requests first and runs the work after them, entry by entry; between two
  //   entries (or two slices of one entry) it stops as soon as a caller waits (a set, subscribe, unsubscribe,
  //   execute, finish or the stop), so a request waits for one slice at most, never for all the work. Each step
  //   runs at least one slice, so the work advances whatever the callers do. Work that the deferred work
  //   defers runs from the next step on.
  // - Work sliced by `deferSlicesToStep` is called again until it returns true (done), one slice a call.
  // - An error of the work is logged (the set that asked for it has returned) and ends that entry.
  // A module whose results depend on the work asks `hasDeferredWork()` and leaves its own work of the step
  // until the deferred work is done. Module thread only.
  void deferToStep(std::string name, std::function<void()> work);
  void deferSlicesToStep(std::string name, std::function<bool()> slice);
  bool hasDeferredWork() const { return !deferredWork_.empty(); }
  // Rethrows the first failure of the sets the module thread has run. A set that met the loss of the module's
  // connection makes the module lost, and `call` then does what the life's table says of it: raises the loss, or
  // (a parameter read) answers from the module's state.
  void processSetException(ModuleCall call = ModuleCall::set);
  // Waits for the queued sets (see the hand-over above); their failures as processSetException(call).
  void flushSetQueue(ModuleCall call = ModuleCall::set);
  // Refuses a typed get of `path` that reads `reads` where the parameter's value is of the type code
  // `valueType`, in the session's words for a node got as the wrong type.
  [[noreturn]] void throwWrongGetter(const std::string& path, GetterReads reads, uint32_t valueType) const;
  // Declares the set check of a device parameter: its text names devices by `rule` that the data server has
  // (module_set_checks.h).
  void checkDeviceSets(ModuleParamString& param, const DeviceSetRule& rule);
  // A run that ends on an error and says it finished as it unwinds (a scope exit) is finished for a caller only
  // once its thread has handed the error over and ended, so that finished() never says True before the error
  // can reach the caller; a step that caught the error and goes on publishes it at its start.
  void setFinished(bool finished);
  // A caller's request to the module thread through `lock`: nothing once the module's stop was requested (the
  // loss, for a module that a lost connection ends); a request not served within the request time-out raises
  // VXAPIException "Timeout during <lock> in <module> module."; a stop meanwhile logs "Thread exited during
  // locked <lock> of <module> module.". The error of serving it is raised here.
  template <typename T>
  void execLocked(AsymmetricLock<T>& lock, const T& argument);

  void pre() override;
  void post() override;
  void translateRethrow(std::exception_ptr exception) override;

  // Hooks.
  virtual void readSpecifics(CoreNodeTree& tree);
  virtual void onExecute() {}
  virtual void onFinish() {}
  virtual void subscribePrepare() {}
  // An engaged result accepts the signal (its pointer may stay empty); an empty one refuses it.
  virtual std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(const PathSignalPair& signal, bool internal);
  virtual void unsubscribeDetail(const PathSignalPair& signal, const std::shared_ptr<ModuleSigInfo>& info,
                                 bool internal);
  virtual void resetState() {}
  virtual void saveImpl(const std::string& fileName);
  virtual void saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName,
                              const FileFormatProperties& properties, const DeviceType& deviceType);

  void doExecute() override;
  void doTrigger() override {}
  void doFinish() override;
  // The finished flag.
  bool doFinished() const override;
  // Connects the session of a lost module (of a module of `scope`) again (its thread ended first, interrupted in a
  // call of its session when it does not end in time), and its inner modules before it, subscribes what the module had subscribed on
  // the new connection, forgets the loss and the failures of the sets made before it, and starts the thread,
  // with the measurement that the loss ended over (finished): the module takes sets and an execute as a new one
  // does. What the connect raises leaves the module lost. Nothing for any other module.
  void doReconnect(ReconnectScope scope) override;
  void doConnectionLost(std::exception_ptr loss) override;
  std::exception_ptr doHeldLoss() const override;
  // Lost, its thread ended on a connection known to be ended since, or an inner module that needs it.
  bool doNeedsReconnect() override;
  // The modules this one runs on sessions of their own (a recording's inner acquisition): a lost module's
  // reconnect makes them lost and connects them again before it starts its own thread. Called with the thread
  // stopped.
  virtual std::vector<CoreModule*> innerModules() { return {}; }
  bool doTimestamp(uint64_t&) override { return true; }
  void doSubscribe(const std::string& path) override;
  void doUnsubscribe(const std::string& path) override;
  std::vector<std::string> doListNodes(const std::string& path, uint32_t flags) override;
  std::string doListNodesJson(const std::string& path, uint32_t flags) override;
  void doSet(const std::string& path, const std::string& value) override;
  void doSet(const std::string& path, int64_t value) override;
  void doSet(const std::string& path, double value) override;
  void doSet(const std::string& path, const std::complex<double>& value) override;
  void doSet(const std::string& path, const CoreVectorData& value) override;
  CoreNodeTree doGetNodes(const std::string& path) override;
  int64_t doGetInt(const std::string& path) override;
  double doGetDouble(const std::string& path) override;
  std::complex<double> doGetComplex(const std::string& path) override;
  std::string doGetString(const std::string& path) override;
  CoreVectorData doGetVector(const std::string& path) override;
  void doSave(const std::string& fileName) override { saveImpl(fileName); }
  void doSaveNodes(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                   const DeviceType& deviceType) override {
    saveLookupImpl(tree, fileName, properties, deviceType);
  }
  void doReadNodes(CoreNodeTree& tree) override;
  void doReadAndCache(const std::string& path) override;
  void doSelectNextNode(std::string& path, VXValueType_enum& valueType, size_t& count) override;
  CoreNodeTree::const_iterator& doCurrentNode() override;
  PointerRepository& doModuleEventRepository() override { return eventRepository_; }
  std::map<std::string, ParameterValue> doParameterValues() override;
  // The queued value where a set of the parameter waits for the module thread.
  std::optional<std::string> doRequestedText(const std::string& path) override;

  // The reader's side of the read hand-shake: `tree` goes to the module thread in `transfer`, and the results
  // come back in it within `timeout`. A reader that times out takes its tree back (the module thread never hands
  // results to a reader that has gone) and gets "Timeout during read."; one whose module stopped meanwhile gets
  // what is there. `moduleName` names the module in the warning.
  void awaitReadHandOver(CoreNodeTree& tree, CoreNodeTree& transfer, std::chrono::milliseconds timeout,
                         const char* moduleName);
  // The module thread's side for modules that hand their output over whole: when a reader waits, `output` is
  // swapped into `transfer`, `output` keeps a copy of each node's last chunk, `afterHandOver` runs (under the read
  // mutex) and the reader is woken.
  void serveReadHandOver(CoreNodeTree& output, CoreNodeTree& transfer, const std::function<void()>& afterHandOver);
  // The module thread's side for any other hand-over: when a reader waits, `handOver` fills the transfer tree
  // under the read mutex and the reader is woken.
  void serveReadHandOver(const std::function<void()>& handOver);
  bool readWaiting() const { return readRequested.load(); }
  // Rethrows the module's loss, if it is lost: for a call that the loss meets on its way, after its admission.
  void rethrowConnectionLoss() const;
  // Whether the calling thread is the module thread.
  bool onModuleThread() const { return threadId_.load() == std::this_thread::get_id(); }
  // Module thread, while the module measures nothing: takes what its stream delivered off the connection and
  // drops it, at most `kIdleDropEvents` events a step, and sleeps `pause` when nothing came. A stream that
  // nobody reads would pile up in front of the module's next request on that connection, and the request
  // would wait until all of it was read.
  void dropIdleStream(std::chrono::milliseconds pause);
  static constexpr size_t kIdleDropEvents = 64;

  // The read hand-shake: a reader sets readRequested and waits for readDone.
  std::atomic<bool> readRequested{false};
  bool readDone = false;
  std::mutex readMutex;
  std::condition_variable readCondition;
  bool clearHistory = false;
  uint64_t historyLength = 100000;

 private:
  template <typename V>
  void queueSet(const std::string& path, V value);
  // Runs the parameter's set check when `value` would change it (the value converted as the set converts
  // it, clamped to its limits); returns that value, to be the requested one, for the kinds of parameter
  // that take `value`.
  template <typename V>
  std::optional<ParameterValue> checkApiSet(ModuleParam& param, const V& value);
  // VXAPIException "Module thread of <name> is not running." (or the error that ended it) unless the thread
  // runs.
  void refuseWithoutThread() const;
  // Makes the module lost by `loss`; false where it was lost already (the first loss stays) or `loss` is none.
  bool becomeLost(const std::exception_ptr& loss);
  // Module thread, as it ends: answers every waiting caller (posted requests with `error`, the reader); a thread
  // that ends on a stop answers with the module's loss where it holds one.
  void releaseWaiters(const std::exception_ptr& error);
  // True when the thread ended within `timeout`.
  bool waitThreadEnd(std::chrono::milliseconds timeout) const;
  void logLockedExit(const std::string& lockName) const;
  [[noreturn]] void throwLockTimeout(const std::string& lockName) const;
  void subscription(const std::string& path, bool subscribe);
  void forEachModuleNode(const std::string& local, bool subscribe);
  void runDeferredWork();
  // A caller waits for the module thread: a queued set, a posted request or the stop.
  bool requestWaiting() const;
  void handleExecute();
  void endThreadTracing() noexcept;

  std::atomic<bool> finished_{true};
  // Finished by a run that was unwinding on an error: see setFinished.
  std::atomic<bool> finishedByFailedRun_{false};
  std::string directory_;
  std::string sessionDirectory_;
  std::atomic<bool> requestPending_{false};
  IdleStep idle_{kIdlePause};
  ModuleMutex moduleMutex_;
  std::shared_ptr<ChunkNameGenerator> chunkNameGenerator_;
  std::unordered_map<std::string, PathSubscriptionInfo> pathSubscriptions_;
  std::mutex valueMutex_;
  ModuleParamMap params_;
  std::shared_ptr<ModuleSession> session_;
  PointerRepository eventRepository_;
  std::unique_ptr<ModuleNodeProps> nodePropsCache_;
  CoreNodeTree readCache_;
  int readState_ = 0;
  CoreNodeTree::const_iterator readPosition_;
  ModuleTimeouts timeouts_;
  AsymmetricLock<detail::NoType> finishLock_;
  AsymmetricLock<std::string> subscribeLock_;
  AsymmetricLock<std::string> unsubscribeLock_;
  AsymmetricLock<detail::NoType> executeLock_;
  TaskQueue setQueue_;
  // The values of the sets in the queue, by parameter (callers only, under the API lock).
  std::unordered_map<const ModuleParam*, ParameterValue> queuedValues_;
  // What the change callbacks of queued sets left to the step, in the order deferred.
  struct DeferredWork {
    std::string name;
    std::function<bool()> slice;
    // The run of deferred work in which it was deferred: a run takes only work deferred before it began.
    uint64_t step = 0;
  };
  std::vector<DeferredWork> deferredWork_;
  uint64_t steps_ = 0;
  // When an idle pause last looked at the connection (module thread only).
  std::chrono::steady_clock::time_point idleLook_{};
  ModuleTracer tracer_;
  std::unique_ptr<tracing::ScopedSpan> runSpan_;
  std::atomic<std::thread::id> threadId_{};
  // Guards the two errors below.
  mutable std::mutex lifeMutex_;
  // The loss that made the module lost (its own copy, handed out as copies), until reconnect(): set, the module
  // is lost.
  std::exception_ptr loss_;
  // Another error that ended the thread, until the thread starts again.
  std::exception_ptr threadError_;
};

template <typename T>
void BasicCoreModule::execLocked(AsymmetricLock<T>& lock, const T& argument) {
  if (isStopRequested()) {
    rethrowConnectionLoss();
    return;
  }
  const bool served = lock.request(argument, timeouts_.request);
  if (isStopRequested()) {
    rethrowConnectionLoss();
    logLockedExit(lock.name());
    return;
  }
  if (!served) {
    throwLockTimeout(lock.name());
  }
}

}  // namespace oxmira
