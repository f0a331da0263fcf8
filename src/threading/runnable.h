#pragma once
// Long-lived activities that run on their own named worker thread.
//
// A Runnable owns at most one worker thread at a time (through its
// detail::Runner) and runs the hooks pre(), run() repeatedly and post() on it.
// Runnables form trees: children start and stop with their parent, and every
// ancestor remembers the runners of all its descendants, so stopping a root
// joins every thread that any descendant ever started, each within the
// runnable's join time-out. Exceptions that escape the hooks never leave the
// worker thread: they go to the ExceptionHandler given at construction.
//
// A Runnable must be held by a std::shared_ptr before it is started or given
// children:
//
//   auto worker = std::make_shared<MyWorker>("saver", carrier, 10000ms);
//   worker->start();
//   ...
//   worker->stop();   // throws JoinTimeoutException when something did not join
//
// Destructors never throw: a failed join is logged at debug.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "errors/exception.h"
#include "threading/exception_carrier.h"

namespace oxmira {

class Runnable;

// A join of a runnable's thread or of a descendant's thread did not finish in time.
class JoinTimeoutException : public Exception {
 public:
  explicit JoinTimeoutException(const std::string& message);
};

namespace detail {
class Runner;
}

// Lets the runner reach the otherwise protected hooks of a runnable.
struct RunnableCoreAccess {
  static void translateRethrow(Runnable& runnable, std::exception_ptr exception);
  static void pre(Runnable& runnable);
  static void run(Runnable& runnable);
  static void post(Runnable& runnable);
};

class Runnable : public std::enable_shared_from_this<Runnable> {
 public:
  // Scheduling of the calling thread: 0 and 1 normal time-sharing, 2 real-time FIFO.
  enum class Priority : uint8_t { normal = 0, elevated = 1, realtime = 2 };
  using Children = std::unordered_map<const Runnable*, std::shared_ptr<Runnable>>;

  // `handler` may end before the worker thread (after a join time-out): later exceptions are then dropped.
  Runnable(std::string name, ExceptionHandler& handler, std::chrono::milliseconds joinTimeout);
  // The handler is shared: it lives as long as this runnable and every thread it started.
  Runnable(std::string name, std::shared_ptr<ExceptionHandler> handler, std::chrono::milliseconds joinTimeout);
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;
  virtual ~Runnable();

  // Starts the own thread (unless running) and every child; does nothing while a stop is requested.
  virtual void start();
  // Asks this runnable, its children and their threads to stop, without waiting.
  virtual void requestStop();
  // Stops and joins this runnable's thread and every descendant thread.
  virtual void stop();
  virtual bool hasThrown() const;
  virtual bool isStopRequested() const;
  virtual bool isRunning() const;

  // Asks only the own thread to stop; children are untouched.
  void requestThisStop();
  // Waits without bound until the own thread has finished.
  void join();

  // Adds a child and starts it unless it runs; false when the child is missing or
  // this runnable's stop is requested.
  bool addStartChild(const std::shared_ptr<Runnable>& child);
  // Adds a child without starting it.
  bool addChild(const std::shared_ptr<Runnable>& child);
  Children children() const;
  size_t numChildren() const;

  void print(std::ostream& out) const;
  void printChildren(std::ostream& out) const;
  void setParent(std::weak_ptr<Runnable> parent);

  // Applies the priority to the calling thread once this runnable has started;
  // meant to be called from its own thread (e.g. in pre()). Failures are logged.
  void setPriority(Priority priority);
  // Sets scheduling policy and priority of the calling thread; values above 2 are
  // ignored. Throws Exception with the system's text when the system refuses.
  static void setPriorityOfCurrentThread(Priority priority);

  const std::string& name() const { return m_name; }
  std::chrono::milliseconds joinTimeout() const { return m_joinTimeout; }

 protected:
  virtual void pre() {}
  virtual void run() {}
  virtual void post() {}
  // Rethrows the exception; an I/O exception becomes a device exception that
  // carries it as nested exception. Returning normally drops the exception.
  virtual void translateRethrow(std::exception_ptr exception);
  virtual void doPrint(std::ostream& out) const;

 private:
  friend struct RunnableCoreAccess;
  friend class detail::Runner;

  bool addStartChild(const std::shared_ptr<Runnable>& child, bool start);
  void trackRunner(const Runnable* identity, const std::shared_ptr<detail::Runner>& runner);
  void removeChild(const Runnable* child);
  void removeStoppedTree();
  void pruneTrackedRunners();
  void affirmStops();
  std::shared_ptr<detail::Runner> runner() const;
  std::shared_ptr<Runnable> parent() const;
  void setParentReference(std::weak_ptr<Runnable> parent);
  std::string displayName() const;

  const std::string m_name;
  const std::shared_ptr<ExceptionHandlerLink> m_handler;
  const std::shared_ptr<ExceptionHandler> m_handlerOwner;
  const std::chrono::milliseconds m_joinTimeout;

  std::shared_ptr<detail::Runner> m_runner;
  mutable std::mutex m_runnerLock;

  Children m_children;
  mutable std::shared_mutex m_childrenLock;

  std::weak_ptr<Runnable> m_parent;
  mutable std::mutex m_parentLock;

  std::unordered_map<const Runnable*, std::shared_ptr<detail::Runner>> m_trackedRunners;
  std::mutex m_trackedLock;
  std::list<const Runnable*> m_removedChildren;
  std::mutex m_removedLock;
  std::atomic<bool> m_hasRemovedChildren{false};

  std::atomic<bool> m_stopRequested{false};
  std::mutex m_stopLock;
  mutable std::mutex m_startLock;
};

// Names the calling thread: the log's "tname" gets the whole name, the
// operating system the first 15 bytes. Never throws.
void setThreadName(const std::string& name);

// Runs `f`; an exception is logged at debug with the context and swallowed.
template <typename F>
void tryAndLog(F&& f, const char* context = nullptr) noexcept;

// Runs `f`; an exception is written to the standard log stream and swallowed.
template <typename F>
void tryAndCatch(F&& f, const char* context = nullptr) noexcept;

}  // namespace oxmira

#include "threading/runnable_impl.h"
