#pragma once
// Work that callers' threads queue and one worker thread executes in order.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

namespace oxmira {

// One unit of queued work.
class Task {
 public:
  virtual ~Task() = default;
  void execute() {
    m_executed = true;
    doExecute();
  }
  bool executed() const { return m_executed; }

 private:
  virtual void doExecute() = 0;
  bool m_executed = false;
};

// Tasks run in queuing order on the thread that calls executeAll(). A task's
// exception never leaves executeAll(); rethrowException() reports each failure
// once, in queuing order, on whichever thread calls it. The tasks run outside the
// queue's lock: queuing, empty() and waitFlush() never wait for a task that takes
// long (a round trip to a slow server), and the queue counts as empty only once
// the tasks taken for a run have ended.
//
// A caller's flag of waiting work (`pending`) is set as a task is queued and cleared as a run takes the tasks,
// both under the queue's lock: a task that is taken never leaves the flag set behind it, and a task queued
// after the take keeps it set for the next run.
class TaskQueue {
 public:
  void addTask(std::unique_ptr<Task> task, std::atomic<bool>* pending = nullptr);
  void executeAll(std::atomic<bool>* pending = nullptr);
  // Waits until the queue is empty or `timeout` passed; true when empty.
  bool waitFlush(std::chrono::milliseconds timeout);
  // Collects finished tasks oldest first; rethrows the first failure found and
  // stops at the first task that has not run yet.
  void rethrowException();
  bool empty();

 private:
  std::deque<std::packaged_task<void()>> m_tasks;
  // executeAll() is running tasks it took from m_tasks.
  bool m_running = false;
  std::mutex m_tasksLock;
  std::condition_variable m_flushed;
  std::deque<std::shared_future<void>> m_futures;
  std::mutex m_futuresLock;
};

}  // namespace oxmira
