#include "threading/task_queue.h"

namespace oxmira {

void TaskQueue::addTask(std::unique_ptr<Task> task) {
  std::scoped_lock lock(m_tasksLock, m_futuresLock);
  std::shared_ptr<Task> shared = std::move(task);
  std::packaged_task<void()> packaged([shared] { shared->execute(); });
  m_futures.push_back(packaged.get_future().share());
  m_tasks.push_back(std::move(packaged));
}

void TaskQueue::executeAll() {
  {
    std::lock_guard lock(m_tasksLock);
    for (auto& task : m_tasks) {
      task();  // the packaged task captures the exception in its future
    }
    m_tasks.clear();
  }
  m_flushed.notify_one();
}

bool TaskQueue::waitFlush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_tasksLock);
  return m_flushed.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                              [this] { return m_tasks.empty(); });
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
  return m_tasks.empty();
}

}  // namespace oxmira
