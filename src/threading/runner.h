#pragma once
// The holder of a runnable's worker thread. Internal to the threading folder.

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "threading/exception_carrier.h"

namespace oxmira {
class Runnable;
}

namespace oxmira::detail {

// Owns the thread that runs a Runnable's loop. Always held by a shared owner:
// the runnable, the tracked-runner entries of its ancestors, and the worker
// thread itself while it runs (so the runner outlives every use by its thread).
class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // `handler` reaches the runnable's handler for as long as it exists; `handlerOwner`, when set, keeps a
  // handler that the runnable owns alive as long as this runner (and so its thread).
  Runner(std::weak_ptr<Runnable> runnable, std::string name, std::chrono::milliseconds joinTimeout,
         std::shared_ptr<ExceptionHandlerLink> handler, std::shared_ptr<ExceptionHandler> handlerOwner);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  // Starts a new thread unless a loop is running.
  void start();
  void requestStop() { m_stopRequested = true; }
  // Requests a stop and joins within the join time-out; JoinTimeoutException otherwise.
  void stop();
  // True when the thread finished within `timeout`, or when called on the runner's own thread.
  bool tryJoinThreadFor(std::chrono::milliseconds timeout);
  void joinThread();
  void joinThreadAfterLoopReturn();

  bool isRunning() const;
  bool isStopRequested() const { return m_stopRequested; }
  bool hasThrown() const { return m_hasThrown; }
  bool isThisThreadRunnersThread() const;
  const std::string& name() const { return m_name; }

 private:
  void loop();
  // Inside the handler of the loop's exception: marks the runner thrown and asks the runnable to stop (it may
  // look at the exception being handled); returns the exception to hand to the handler, none when the stop
  // request failed.
  std::exception_ptr stopOnLoopException(Runnable& runnable);
  std::string identity() const;
  void detachThread() noexcept;

  std::weak_ptr<Runnable> m_runnable;
  const std::string m_name;
  const std::chrono::milliseconds m_joinTimeout;
  const std::shared_ptr<ExceptionHandlerLink> m_handler;
  const std::shared_ptr<ExceptionHandler> m_handlerOwner;
  std::thread m_thread;
  std::mutex m_threadLock;
  std::atomic<std::thread::id> m_threadId{};
  std::shared_future<void> m_loopFinished;
  mutable std::shared_mutex m_startLock;
  std::atomic<bool> m_hasThrown{false};
  std::atomic<bool> m_stopRequested{false};
};

}  // namespace oxmira::detail
