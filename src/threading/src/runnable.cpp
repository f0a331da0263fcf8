#include "threading/runnable.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <vector>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/exception_ptr.hpp>

#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "logging/logger.h"
#include "threading/runner.h"

namespace oxmira {

namespace {

// Milliseconds below one second, floating seconds from there on.
std::string durationText(std::chrono::milliseconds duration) {
  std::ostringstream text;
  if (duration < std::chrono::seconds(1)) {
    text << duration.count() << "ms";
  } else {
    text << std::chrono::duration<double>(duration).count() << "s";
  }
  return text.str();
}

void logDebug(const std::string& text) {
  logging::detail::LogRecord(logging::Severity::debug) << text;
}

}  // namespace

JoinTimeoutException::JoinTimeoutException(const std::string& message) : Exception(message) {}

void RunnableCoreAccess::translateRethrow(Runnable& runnable, std::exception_ptr exception) {
  runnable.translateRethrow(exception);
}
void RunnableCoreAccess::pre(Runnable& runnable) {
  runnable.pre();
}
void RunnableCoreAccess::run(Runnable& runnable) {
  runnable.run();
}
void RunnableCoreAccess::post(Runnable& runnable) {
  runnable.post();
}

Runnable::Runnable(std::string name, ExceptionHandler& handler, std::chrono::milliseconds joinTimeout)
    : m_name(std::move(name)), m_handler(handler.link()), m_joinTimeout(joinTimeout) {}

Runnable::Runnable(std::string name, std::shared_ptr<ExceptionHandler> handler,
                   std::chrono::milliseconds joinTimeout)
    : m_name(std::move(name)),
      m_handler(handler->link()),
      m_handlerOwner(std::move(handler)),
      m_joinTimeout(joinTimeout) {}

Runnable::~Runnable() {
  try {
    try {
      Runnable::stop();
    } catch (const JoinTimeoutException&) {
      logDebug(displayName() + " failed to join its children.");
    }
    logDebug(displayName() + " exiting.");
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(), "Runnable dtor", false);
  }
}

std::string Runnable::displayName() const {
  return m_name.empty() ? "Runnable" : m_name;
}

std::shared_ptr<detail::Runner> Runnable::runner() const {
  std::lock_guard lock(m_runnerLock);
  return m_runner;
}

std::shared_ptr<Runnable> Runnable::parent() const {
  std::lock_guard lock(m_parentLock);
  return m_parent.lock();
}

void Runnable::setParentReference(std::weak_ptr<Runnable> parent) {
  std::lock_guard lock(m_parentLock);
  m_parent = std::move(parent);
}

Runnable::Children Runnable::children() const {
  std::shared_lock lock(m_childrenLock);
  return m_children;
}

size_t Runnable::numChildren() const {
  std::shared_lock lock(m_childrenLock);
  return m_children.size();
}

void Runnable::start() {
  if (m_stopRequested) {
    return;
  }
  std::lock_guard startLock(m_startLock);
  std::shared_ptr<detail::Runner> runner;
  {
    std::lock_guard runnerLock(m_runnerLock);
    if (!m_runner) {
      m_runner = std::make_shared<detail::Runner>(std::weak_ptr<Runnable>(shared_from_this()), m_name,
                                                  m_joinTimeout, m_handler, m_handlerOwner);
    }
    if (!m_stopRequested) {
      m_runner->start();
    }
    runner = m_runner;
  }
  for (auto& [identity, child] : children()) {
    child->start();
  }
  if (auto parentRunnable = parent()) {
    parentRunnable->trackRunner(this, runner);
  }
}

void Runnable::trackRunner(const Runnable* identity, const std::shared_ptr<detail::Runner>& runner) {
  std::lock_guard lock(m_trackedLock);
  m_trackedRunners.emplace(identity, runner);
  if (auto parentRunnable = parent()) {
    parentRunnable->trackRunner(identity, runner);
  }
}

void Runnable::requestStop() {
  if (m_stopRequested.exchange(true)) {
    return;
  }
  std::unique_lock stopLock(m_stopLock, std::try_to_lock);
  if (!stopLock.owns_lock()) {
    return;  // a concurrent stop or request is at work
  }
  std::lock_guard startLock(m_startLock);
  for (auto& [identity, child] : children()) {
    child->requestStop();
  }
  if (auto ownRunner = runner()) {
    ownRunner->requestStop();
  }
  removeStoppedTree();
}

void Runnable::requestThisStop() {
  if (auto ownRunner = runner()) {
    ownRunner->requestStop();
  }
}

void Runnable::join() {
  if (auto ownRunner = runner()) {
    ownRunner->joinThread();
  }
}

// Called with this runnable's start lock held.
void Runnable::removeStoppedTree() {
  if (auto parentRunnable = parent()) {
    parentRunnable->removeChild(this);
  }
  setParentReference({});
  Children removed;
  {
    std::unique_lock lock(m_childrenLock);
    removed.swap(m_children);
  }
  // Released without the children lock: a child whose last owner this was stops as it goes, taking its own
  // start lock, which a child's stop request takes before this lock (removeChild).
}

void Runnable::removeChild(const Runnable* child) {
  m_hasRemovedChildren = true;
  {
    std::lock_guard lock(m_removedLock);
    m_removedChildren.push_back(child);
  }
  std::shared_ptr<Runnable> removed;
  {
    std::unique_lock lock(m_childrenLock);
    auto it = m_children.find(child);
    if (it != m_children.end()) {
      removed = std::move(it->second);
      m_children.erase(it);
    }
  }
  // The child's parent reference is cleared by the caller, which is that child.
}

void Runnable::stop() {
  m_stopRequested = true;
  for (auto& [identity, child] : children()) {
    if (auto childRunner = child->runner()) {
      childRunner->requestStop();
    }
  }
  std::unique_lock stopLock(m_stopLock, std::try_to_lock);
  if (!stopLock.owns_lock()) {
    auto ownRunner = runner();
    if (ownRunner && ownRunner->isThisThreadRunnersThread()) {
      return;
    }
    stopLock.lock();
  }
  std::string errors;
  {
    std::lock_guard startLock(m_startLock);
    if (auto ownRunner = runner()) {
      try {
        ownRunner->stop();
      } catch (const JoinTimeoutException& e) {
        errors += e.what();
      }
    }
    try {
      std::string childErrors;
      for (auto& [identity, child] : children()) {
        try {
          child->stop();
        } catch (const JoinTimeoutException& e) {
          childErrors += e.what();
        }
      }
      if (!childErrors.empty()) {
        throw JoinTimeoutException(childErrors);
      }
    } catch (const JoinTimeoutException& e) {
      errors += e.what();
    }
    try {
      affirmStops();
    } catch (const JoinTimeoutException& e) {
      errors += e.what();
    }
    removeStoppedTree();
    m_stopRequested = false;
  }
  stopLock.unlock();
  if (!errors.empty()) {
    OXMIRA_THROW(JoinTimeoutException(errors));
  }
}

void Runnable::affirmStops() {
  std::lock_guard lock(m_trackedLock);
  std::vector<std::string> failed;
  for (auto& [identity, trackedRunner] : m_trackedRunners) {
    if (!trackedRunner->tryJoinThreadFor(m_joinTimeout)) {
      failed.push_back(trackedRunner->name());
    }
  }
  m_trackedRunners.clear();
  if (failed.empty()) {
    return;
  }
  std::string names;
  for (const auto& name : failed) {
    names += (names.empty() ? "" : ",") + name;
  }
  OXMIRA_THROW(JoinTimeoutException(displayName() + " failed to have the following dependent(s) join after " +
                                    durationText(m_joinTimeout) + ": " + names));
}

bool Runnable::addStartChild(const std::shared_ptr<Runnable>& child) {
  return addStartChild(child, true);
}
bool Runnable::addChild(const std::shared_ptr<Runnable>& child) {
  return addStartChild(child, false);
}

bool Runnable::addStartChild(const std::shared_ptr<Runnable>& child, bool start) {
  if (!child) {
    return false;
  }
  pruneTrackedRunners();
  auto self = weak_from_this().lock();
  if (!self) {
    OXMIRA_THROW(Exception("Attempt to add a child Runnable from parent's ctor"));
  }
  if (start && !child->isRunning() && child->isStopRequested()) {
    // Asked to stop with a parent that let it go (a stop request ends the tree): the request stays until the
    // child's own stop, and a start would do nothing. Its thread has ended; the stop completes the request
    // before the child joins this tree (a stop leaves its tree), so that it starts again here.
    tryAndLog([&] { child->stop(); }, "Stop of a child taken again");
  }
  {
    std::unique_lock lock(m_childrenLock);
    if (m_stopRequested) {
      return false;
    }
    m_children.emplace(child.get(), child);
  }
  // Parent and start are set after the children lock is released: a concurrent
  // stop request of the child holds its start lock and then takes ours.
  child->setParent(self);
  if (start && !child->isRunning()) {
    child->start();
  }
  return true;
}

void Runnable::setParent(std::weak_ptr<Runnable> parent) {
  std::lock_guard startLock(m_startLock);
  setParentReference(std::move(parent));
}

void Runnable::pruneTrackedRunners() {
  if (!m_hasRemovedChildren) {
    return;
  }
  std::scoped_lock lock(m_removedLock, m_trackedLock);
  if (m_removedChildren.empty()) {
    m_hasRemovedChildren = false;
    return;
  }
  const auto budget =
      std::chrono::milliseconds(std::min<int64_t>(10, 80 / int64_t(m_removedChildren.size())));
  for (auto it = m_removedChildren.begin(); it != m_removedChildren.end();) {
    auto tracked = m_trackedRunners.find(*it);
    if (tracked == m_trackedRunners.end()) {
      it = m_removedChildren.erase(it);
    } else if (!tracked->second->isRunning() && tracked->second->tryJoinThreadFor(budget)) {
      m_trackedRunners.erase(tracked);
      it = m_removedChildren.erase(it);
    } else {
      ++it;
    }
  }
  m_hasRemovedChildren = !m_removedChildren.empty();
}

bool Runnable::hasThrown() const {
  auto ownRunner = runner();
  return ownRunner && ownRunner->hasThrown();
}

bool Runnable::isStopRequested() const {
  std::lock_guard lock(m_runnerLock);
  return m_runner ? m_runner->isStopRequested() : m_stopRequested.load();
}

bool Runnable::isRunning() const {
  std::lock_guard lock(m_runnerLock);
  return m_runner && m_runner->isRunning();
}

void Runnable::translateRethrow(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const VXIOException& e) {
    VXDeviceException device(e.what());
    device << boost::errinfo_nested_exception(boost::current_exception());
    OXMIRA_THROW(device);
  }
}

void Runnable::doPrint(std::ostream& out) const {
  const auto flags = out.flags();
  out << std::boolalpha << "-- Runnable Log Data Start --------------------------"
      << "\nRunnable:       " << m_name << "\nChildren:       " << m_children.size()
      << "\nStatus:  Threw: " << hasThrown() << "\n       Stopped: " << isStopRequested()
      << "\n       Running: " << isRunning() << "\n-- Runnable Log Data End   --------------------------";
  out.flags(flags);
}

void Runnable::print(std::ostream& out) const {
  std::shared_lock lock(m_childrenLock);
  doPrint(out);
}

void Runnable::printChildren(std::ostream& out) const {
  print(out);
  for (auto& [identity, child] : children()) {
    out << "\n";
    child->printChildren(out);
  }
}

void Runnable::setPriority(Priority priority) {
  std::lock_guard startLock(m_startLock);
  if (!runner()) {
    return;
  }
  try {
    setPriorityOfCurrentThread(priority);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    logDebug("Failed to change priority of runnable " + m_name + (text.empty() ? "." : ": " + text));
  } catch (...) {
    logDebug("Failed to change priority of runnable " + m_name + ".");
  }
}

void Runnable::setPriorityOfCurrentThread(Priority priority) {
  if (static_cast<int>(priority) > 2) {
    return;
  }
  const bool realtime = priority == Priority::realtime;
  sched_param parameters{};
  parameters.sched_priority = realtime ? 50 : 0;
  const int error = pthread_setschedparam(pthread_self(), realtime ? SCHED_FIFO : SCHED_OTHER, &parameters);
  if (error != 0) {
    OXMIRA_THROW(Exception(std::strerror(error)));
  }
}

void setThreadName(const std::string& name) {
  try {
    logging::setThreadName(name);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                 "Runner::setThreadName()", false);
  }
}

}  // namespace oxmira
