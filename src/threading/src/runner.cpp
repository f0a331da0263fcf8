#include "threading/runner.h"

#include <sstream>
#include <utility>

#include "errors/exception_or.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "threading/runnable.h"

namespace oxmira::detail {

namespace {

std::shared_future<void> readyFuture() {
  std::promise<void> done;
  done.set_value();
  return done.get_future().share();
}

bool isReady(const std::shared_future<void>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

Runner::Runner(std::weak_ptr<Runnable> runnable, std::string name, std::chrono::milliseconds joinTimeout,
               std::shared_ptr<ExceptionHandlerLink> handler, std::shared_ptr<ExceptionHandler> handlerOwner)
    : m_runnable(std::move(runnable)),
      m_name(std::move(name)),
      m_joinTimeout(joinTimeout),
      m_handler(std::move(handler)),
      m_handlerOwner(std::move(handlerOwner)),
      m_loopFinished(readyFuture()) {}

Runner::~Runner() {
  try {
    try {
      stop();
      if (isThisThreadRunnersThread()) {
        detachThread();
      }
    } catch (const JoinTimeoutException&) {
      logging::detail::LogRecord(logging::Severity::debug)
          << m_name << " runner failed to join its thread. It will be detached.";
      detachThread();
    } catch (const std::system_error& e) {
      logging::detail::LogRecord(logging::Severity::debug)
          << m_name << " runner failed to detach its thread: " << e.what();
    } catch (...) {
      logging::detail::LogRecord(logging::Severity::debug)
          << m_name << " runner failed to stop its thread. It will be detached.";
      detachThread();
    }
    logging::detail::LogRecord(logging::Severity::debug) << m_name << " runner exiting.";
  } catch (...) {
    detail::logExceptionToClog(std::current_exception(), "Runner dtor", false);
  }
}

void Runner::detachThread() noexcept {
  try {
    std::lock_guard lock(m_threadLock);
    if (m_thread.joinable()) {
      m_thread.detach();
    }
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                 "Runner failed to detach its thread.", false);
  }
}

void Runner::start() {
  std::unique_lock lock(m_startLock);
  if (!isReady(m_loopFinished)) {
    return;  // a loop is running
  }
  m_stopRequested = false;
  {
    std::lock_guard threadLock(m_threadLock);
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  std::packaged_task<void()> task([this] { loop(); });
  m_loopFinished = task.get_future().share();
  // The thread keeps the runner alive until its loop has returned.
  std::lock_guard threadLock(m_threadLock);
  m_thread = std::thread([self = shared_from_this(), task = std::move(task)]() mutable {
    self->m_threadId = std::this_thread::get_id();  // before the loop can ask who it is
    task();
    // Drop the task before the runner: its functor refers to the runner.
    task = {};
    self.reset();
  });
  m_threadId = m_thread.get_id();
}

void Runner::loop() {
  setThreadName(m_name);
  if (auto runnable = m_runnable.lock()) {
    std::exception_ptr failure;
    try {
      try {
        RunnableCoreAccess::pre(*runnable);
        while (!m_stopRequested) {
          RunnableCoreAccess::run(*runnable);
          if (runnable.use_count() == 1) {
            m_stopRequested = true;  // nobody but this loop holds the runnable any more
          }
        }
        RunnableCoreAccess::post(*runnable);
      } catch (const Exception&) {
        RunnableCoreAccess::translateRethrow(*runnable, std::current_exception());
      }
    } catch (...) {
      failure = stopOnLoopException(*runnable);
    }
    // Handed over once the handler block has ended, as the only reference: the exception ends on the thread
    // that takes it, not here after that thread read it.
    if (failure) {
      tryAndLog([&] { m_handler->handleException(std::move(failure)); });
    }
    logging::tryLog(logging::Severity::trace, "Runner thread of '" + m_name + "' exiting.");
  }
}

std::exception_ptr Runner::stopOnLoopException(Runnable& runnable) {
  m_hasThrown = true;
  // The handler's owner may rethrow on another thread: a kj exception leaves this thread as a copy.
  auto exception = threadNeutral(std::current_exception());
  bool stopRequested = false;
  tryAndLog([&] {
    runnable.requestStop();
    stopRequested = true;
  });
  // A stop request that failed is only logged, and the exception then goes to no handler.
  return stopRequested ? exception : nullptr;
}

void Runner::stop() {
  m_stopRequested = true;
  if (!tryJoinThreadFor(m_joinTimeout)) {
    throw JoinTimeoutException("Joining loop thread timed out for " + identity() + ".");
  }
}

bool Runner::tryJoinThreadFor(std::chrono::milliseconds timeout) {
  std::shared_lock lock(m_startLock);
  if (isThisThreadRunnersThread()) {
    return true;  // a thread never joins itself
  }
  if (m_loopFinished.wait_for(timeout) != std::future_status::ready) {
    return false;
  }
  joinThreadAfterLoopReturn();
  return true;
}

void Runner::joinThread() {
  std::shared_lock lock(m_startLock);
  if (isThisThreadRunnersThread()) {
    return;
  }
  m_loopFinished.wait();
  joinThreadAfterLoopReturn();
}

void Runner::joinThreadAfterLoopReturn() {
  std::lock_guard lock(m_threadLock);
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

bool Runner::isRunning() const {
  std::shared_lock lock(m_startLock);
  return !isReady(m_loopFinished);
}

bool Runner::isThisThreadRunnersThread() const {
  return m_threadId.load() == std::this_thread::get_id();
}

std::string Runner::identity() const {
  std::ostringstream text;
  if (!m_name.empty()) {
    text << "runner " << m_name << " with ";
  }
  text << "thread id " << m_threadId.load();
  return text.str();
}

}  // namespace oxmira::detail
