#include "threading/task_queue.h"

namespace oxmira {

void TaskQueue::addTask(std::unique_ptr<Task> task, std::atomic<bool>* pending) {
  std::scoped_lock lock(m_tasksLock, m_futuresLock);
  if (pending != nullptr) *pending = true;
  std::shared_ptr<Task> shared = std::move(task);
  std::packaged_task<void()> packaged([shared] { shared->execute(); });
  m_futures.push_back(packaged.get_future().share());
  m_tasks.push_back(std::move(packaged));
}

void TaskQueue::executeAll(std::atomic<bool>* pending) {
  std::deque<std::packaged_task<void()>> taken;
  {
    std::lock_guard lock(m_tasksLock);
    if (pending != nullptr) *pending = false;
    taken.swap(m_tasks);
    m_running = true;
  }
  for (auto& task : taken) {
    task();  // the packaged task captures the exception in its future
  }
  // Let go of the tasks' shared states before the flush is seen: a caller that takes a failure from its future
  // after the flush holds the last reference, and the exception is not released on this thread while it reads it.
  taken.clear();
  {
    std::lock_guard lock(m_tasksLock);
    m_running = false;
  }
  m_flushed.notify_all();
}

bool TaskQueue::waitFlush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_tasksLock);
  return m_flushed.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                              [this] { return m_tasks.empty() && !m_running; });
}

void TaskQueue::rethrowException() {
  std::lock_guard lock(m_futuresLock);
  while (!m_futures.empty()) {
    auto& oldest = m_futures.front();
    if (oldest.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return;
    }
    auto finished = std::move(oldest);
    m_futures.pop_front();
    finished.get();
  }
}

bool TaskQueue::empty() {
  std::lock_guard lock(m_tasksLock);
  return m_tasks.empty() && !m_running;
}

}  // namespace oxmira
