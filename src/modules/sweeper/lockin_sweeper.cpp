/*
 * Runs a lock-in sweep in short steps on the module thread. The grid point index ties the parts
 * together: subscriptions made in the constructor turn each change of it into progress and detect
 * the end of a pass. The end of a pass and outside changes merely raise flags, on which
 * `manageStrategy()` acts in a step. A reading thread leaves a task in `request_` and waits until
 * a step has run it.
 */
#include "modules/sweeper/lockin_sweeper.h"

#include <algorithm>
#include <thread>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_save.h"
#include "modules/common/module_session.h"
#include "modules/sweeper/device_lists.h"
#include "modules/sweeper/sweeper_data_saver.h"
#include "session/client_command.h"
#include "session/client_session.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira::detail {

namespace {
// How long a finished sweeper waits for streamed data to drop, and an idle one pauses.
constexpr std::chrono::milliseconds kIdlePoll{20};
}  // namespace

bool LockinSweeper::isSupported(DeviceFamily family) {
  return family == DeviceFamily::Kvt || family == DeviceFamily::Blq || family == DeviceFamily::Dxr;
}

LockinSweeper::LockinSweeper(const std::string& name, ExceptionCarrier& carrier,
                             std::shared_ptr<ModuleSession> session, const std::string& directory,
                             const std::string& sessionDirectory)
    : BasicCoreModule(name, carrier, std::move(session), directory, sessionDirectory, kJoinTimeout),
      nodes_(paramFactory(), name, client(), [this] { flagRestart(); }),
      sink_(nodes_.immutables(), nodes_.mutables(), *chunkNameGenerator()),
      strategy_(std::make_unique<SynchronousSweepStrategy>(client(), tasks_, sink_)) {
  SweeperParameters& hub = nodes_.mutables();
  progressSubscription_ = hub.subscribeToGridPointIndex(
      [this](size_t index) {
        // Index 50 of 200 points gives 0.25; an empty grid gives 0.0 instead of dividing by zero.
        const size_t points = nodes_.immutables().gridPoints.size();
        progress_ = points == 0 ? 0.0 : static_cast<double>(index) / static_cast<double>(points);
      },
      EvalGroup::Default);
  timestampSubscription_ = hub.subscribeToLastMeasuredTimestamp([this](uint64_t t) { lastTimestamp_ = t; });
  gridPointSubscription_ =
      hub.subscribeToGridPointIndex([this](size_t index) { onGridPoint(index); }, EvalGroup::Default);
  moduleSave_ = makeModuleSave(carrier, *this, sessionDirectory);
  registerSetChecks();
}

LockinSweeper::~LockinSweeper() = default;

void LockinSweeper::registerSetChecks() {
  // The parameters live as long as the module, whose map holds them.
  auto* device = dynamic_cast<ModuleParamString*>(params().at("/device").get());
  device->setApiCheck(deviceSetCheck(name(), session(), &LockinSweeper::isSupported,
                                     [this, device] { return requestedValue(*device); }));
  // The new value is ignored: once a device is requested, whatever is set reaches
  // `refuseSincFilter()`.
  dynamic_cast<ModuleParamInt&>(*params().at("/sincfilter")).setApiCheck([this, device](int64_t) {
    // Every device the lock-in sweeper serves is one of them.
    if (!requestedValue(*device).empty()) {
      refuseSincFilter();
    }
  });
}

// Already called by the member initialisers, so it may rely on the base class alone, which is
// built first. Without a client session, construction itself fails with this exception.
ClientSession& LockinSweeper::client() const {
  ClientSession* session = this->session().clientSession();
  if (session == nullptr) {
    throwWithLocation(VXInternalException("The sweeper needs a client session."));
  }
  return *session;
}

void LockinSweeper::setPollTimeout(std::chrono::milliseconds timeout) {
  nodes_.setPollTimeout(timeout);
}

DeviceTypeSource LockinSweeper::deviceType() const {
  const ConstSweeperParameters& c = nodes_.immutables();
  if (c.devices.empty()) {
    return [] { return DeviceType(); };
  }
  // The primary device counts only if it takes part in the sweep. With devices {3, 7} a primary 7
  // is used, while a primary 9 gives way to the first element of the set.
  const DeviceSerial first = c.devices.count(c.primaryDevice) != 0 ? c.primaryDevice : *c.devices.begin();
  // Taken here, on the module thread: the save engine may ask from its own thread.
  DeviceType type = c.deviceProps.type(first);
  return [type = std::move(type)] { return type; };
}

// Also forgets the completed loops, so a changed sweep runs its full loop count again. The old
// pass is stopped later, by `manageStrategy()`.
void LockinSweeper::flagRestart() {
  restart_ = true;
  loopCount_ = 0;
  progress_ = 0.0;
}

void LockinSweeper::pre() {
  BasicCoreModule::pre();
  moduleSave_->addStart(*this);
  ConfigurePollNodeData configure;
  configure.setConvertKvtDemodVectorToSamples(false);
  configure.setConvertVxEventSamples(true);
  client().execute(configure);
}

void LockinSweeper::run() {
  handleExternalRequests();
  if (nodes_.clearHistory()) {
    sink_.keepOnlyLastRecordings(0);
  }
  // Must come before `manageStrategy()`, which lowers the flag. Without devices the flag stays up,
  // so the sweep starts in the first step that finds one.
  if (restart_) {
    sink_.keepOnlyLastRecordings(nodes_.historyLength());
    sink_.clearLastUnfinishedRecordingData();
  }
  const bool sweeping = !nodes_.immutables().devices.empty();
  if (sweeping) {
    manageStrategy();
    nodes_.updateRemainingTime();
  }
  // Also without devices: a requested save is answered (there is nothing to save), not left waiting.
  sink_.save(*moduleSave_, deviceType());
  fulfilRequest();
  // Asked again here because the poll task of this very step may have completed the last pass.
  if (isFinished()) {
    // Streamed data of a finished sweep is taken off the queue and dropped.
    PollNodeData drop(SubscriptionGroupId(1), kIdlePoll);
    client().execute(drop);
  } else if (!sweeping) {
    std::this_thread::sleep_for(kIdlePoll);
  }
}

void LockinSweeper::manageStrategy() {
  // Tested before `restart_`: a finished sweeper stays stopped even when a restart is flagged,
  // until `resetState()` clears the finished flag.
  if (isFinished()) {
    strategy_->stop();
    tasks_.cancelPendingTasks();
    return;
  }
  // The old pass is stopped and its tasks are cancelled before the index is reset, so none of them
  // can run against the new pass. The flag is lowered before `start()`, so a restart requested
  // during it is kept for the next step.
  if (restart_) {
    strategy_->stop();
    tasks_.cancelPendingTasks();
    nodes_.mutables().resetGridPointIndex();
    restart_ = false;
    strategy_->start(nodes_.immutables(), nodes_.mutables());
  }
  if (tasks_.empty()) {
    // A pass whose polling ended waits for its restart or finish without spinning.
    std::this_thread::sleep_for(kIdlePoll);
    return;
  }
  // One task per step, so that saves, readers and outside requests get their turn between polls.
  tasks_.pollOne();
}

void LockinSweeper::onGridPoint(size_t index) {
  // With 100 points the indices 0 to 99 are measurements, and 100 says that the pass is complete.
  if (index != nodes_.immutables().gridPoints.size()) {
    return;
  }
  ++loopCount_;
  // With three loops the count reaches 1 and 2, which restart, then 3, which finishes. An endless
  // sweep ignores the count.
  if (loopCount_ < nodes_.numLoops() || nodes_.endless()) {
    sink_.markFinishedAndStartNewRecording();
    // Set directly, because `flagRestart()` would zero `loopCount_` and a sweep of several loops
    // would never end.
    restart_ = true;
  } else {
    sink_.markFinished();
    setFinished(true);
  }
}

bool LockinSweeper::doTimestamp(uint64_t& timestamp) {
  return getTimeStampImpl(timestamp, lastTimestamp_.load());
}

void LockinSweeper::readSpecifics(CoreNodeTree& tree) {
  if (!isRunning()) {
    return;
  }
  std::future<void> done;
  {
    std::lock_guard lock(requestMutex_);
    // The task refers to the caller's tree, which is sure to exist only until this call returns. A
    // reader that gives up must therefore withdraw the task first.
    request_ = std::packaged_task<void()>([this, &tree] { transferDataTo(tree); });
    done = request_.get_future();
  }
  if (done.wait_until(std::chrono::steady_clock::now() + readTimeout_) != std::future_status::ready) {
    handleReadSpecificsTimeout(done);
  }
  // The future is invalid if the request was withdrawn after the module thread ended; the tree is
  // then left unfilled. Otherwise `get()` rethrows whatever the transfer threw.
  if (done.valid()) {
    done.get();
  }
}

void LockinSweeper::handleReadSpecificsTimeout(std::future<void>& done) {
  // `fulfilRequest()` runs the task under this mutex, so a transfer in progress is waited out
  // here. Once the lock is held, the transfer is either complete or has not begun.
  std::lock_guard lock(requestMutex_);
  // The module thread may have finished the transfer just now: the caller's tree holds the data, so the read
  // succeeded.
  if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    return;
  }
  done = std::future<void>();
  request_ = std::packaged_task<void()>();
  if (isRunning()) {
    throwWithLocation(VXAPIException("Timeout while reading the " + name() + " results."));
  }
  logging::detail::LogRecord(logging::Severity::debug)
      << "Timeout while reading the " << name()
      << " results, the execution thread exited during the operation.";
}

// Looks at the request twice, since the mutex is released for the save in between. The save comes
// first because the transfer trims the recordings and moves data out of the sink.
void LockinSweeper::fulfilRequest() {
  {
    std::lock_guard lock(requestMutex_);
    if (!request_.valid()) {
      return;
    }
  }
  // A save on read may take long: no reader that gives up waits behind it.
  if (!nodes_.immutables().devices.empty()) {
    sink_.saveOnRead(*moduleSave_, deviceType());
  }
  std::lock_guard lock(requestMutex_);
  // The reader may have timed out and withdrawn its request during the save; its tree must not be
  // touched then.
  if (request_.valid()) {
    request_();
    request_ = std::packaged_task<void()>();
  }
}

void LockinSweeper::transferDataTo(CoreNodeTree& tree) {
  // A history length of 0 still keeps one recording, so that a read can return the latest; a
  // length of 5 stays 5.
  sink_.keepOnlyLastRecordings(std::max<uint64_t>(nodes_.historyLength(), 1));
  sink_.moveDataTo(tree, !isFinished());
}

std::optional<std::shared_ptr<ModuleSigInfo>> LockinSweeper::subscribeDetail(const PathSignalPair& signal,
                                                                             bool internal) {
  // Internal subscriptions go to the base class alone and add no path to the sweep.
  if (!internal) {
    nodes_.addSubscribedPath(NodePath(signal.path()));
  }
  return BasicCoreModule::subscribeDetail(signal, internal);
}

void LockinSweeper::unsubscribeDetail(const PathSignalPair& signal, const std::shared_ptr<ModuleSigInfo>&,
                                      bool) {
  if (isBlanketWildcard(signal.path())) {
    nodes_.clearSubscribedPaths();
  } else {
    nodes_.removeSubscribedPath(NodePath(signal.path()));
  }
  // The running pass would wait for the path forever: the chain is built anew without it.
  flagRestart();
}

void LockinSweeper::resetState() {
  // Both calls are needed: the restart flag has no effect on the strategy while the module counts
  // as finished.
  setFinished(false);
  flagRestart();
}

void LockinSweeper::saveImpl(const std::string& fileName) {
  moduleSave_->saveAndWait(fileName);
}

void LockinSweeper::saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName,
                                   const FileFormatProperties& properties, const DeviceType& deviceType) {
  // The type is captured by value, so the source does not depend on the caller's reference.
  moduleSave_->saveData(tree, fileName, properties, [deviceType] { return deviceType; });
}

}  // namespace oxmira::detail
