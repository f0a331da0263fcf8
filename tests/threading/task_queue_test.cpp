#include "threading/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace oxmira {
namespace {

class FunctionTask : public Task {
 public:
  explicit FunctionTask(std::function<void()> f) : m_f(std::move(f)) {}

 private:
  void doExecute() override { m_f(); }
  std::function<void()> m_f;
};

std::unique_ptr<Task> task(std::function<void()> f) {
  return std::make_unique<FunctionTask>(std::move(f));
}

TEST(TaskQueue, RunsAllInOrderAndReportsEachFailureOnce) {
  TaskQueue queue;
  std::vector<int> order;
  queue.addTask(task([&] {
    order.push_back(1);
    throw std::runtime_error("first failed");
  }));
  queue.addTask(task([&] { order.push_back(2); }));
  queue.addTask(task([&] {
    order.push_back(3);
    throw std::runtime_error("third failed");
  }));
  EXPECT_FALSE(queue.empty());
  EXPECT_NO_THROW(queue.executeAll());
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  try {
    queue.rethrowException();
    FAIL() << "expected the first task's exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first failed");
  }
  EXPECT_THROW(queue.rethrowException(), std::runtime_error);
  EXPECT_NO_THROW(queue.rethrowException());
}

TEST(TaskQueue, RethrowStopsAtTaskNotYetRun) {
  TaskQueue queue;
  queue.addTask(task([] { throw std::runtime_error("later"); }));
  EXPECT_NO_THROW(queue.rethrowException());  // still queued
  queue.executeAll();
  EXPECT_THROW(queue.rethrowException(), std::runtime_error);
}

TEST(TaskQueue, WaitFlush) {
  TaskQueue queue;
  EXPECT_TRUE(queue.waitFlush(std::chrono::milliseconds(0)));
  queue.addTask(task([] {}));
  EXPECT_FALSE(queue.waitFlush(std::chrono::milliseconds(5)));

  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.executeAll();
  });
  EXPECT_TRUE(queue.waitFlush(std::chrono::seconds(10)));
  worker.join();
}

// A task that takes long (a round trip to a server that does not answer) keeps the queue from being empty, but
// queuing, empty() and a bounded waitFlush() answer at once meanwhile instead of waiting for the task to end.
TEST(TaskQueue, CallersNeverWaitForARunningTask) {
  TaskQueue queue;
  std::promise<void> entered;
  std::promise<void> release;
  queue.addTask(task([&, released = release.get_future().share()] {
    entered.set_value();
    released.wait();
  }));
  std::thread worker([&] { queue.executeAll(); });
  entered.get_future().wait();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.empty());
  EXPECT_FALSE(queue.waitFlush(std::chrono::milliseconds(20)));
  bool ranSecond = false;
  queue.addTask(task([&] { ranSecond = true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  release.set_value();
  worker.join();
  EXPECT_FALSE(ranSecond);  // queued during a run: the next run takes it
  EXPECT_FALSE(queue.empty());
  queue.executeAll();
  EXPECT_TRUE(ranSecond);
  EXPECT_TRUE(queue.waitFlush(std::chrono::milliseconds(0)));
}

// The flag a caller reads as "work waits" goes with the tasks: cleared as a run takes them, set again only by a
// task queued after that take, which then waits for the next run. (A flag cleared before the take and set before
// the queuing could be left set by a task the run had already taken.)
TEST(TaskQueue, ThePendingFlagFollowsTheQueuedTasks) {
  TaskQueue queue;
  std::atomic<bool> pending{false};
  bool seenDuringRun = true;
  queue.addTask(task([&] {
                  seenDuringRun = pending.load();
                  std::thread([&] { queue.addTask(task([] {}), &pending); }).join();
                }),
                &pending);
  EXPECT_TRUE(pending.load());
  queue.executeAll(&pending);
  EXPECT_FALSE(seenDuringRun);  // taken: nothing waits any more
  EXPECT_TRUE(pending.load());  // queued during the run
  EXPECT_FALSE(queue.empty());
  queue.executeAll(&pending);
  EXPECT_FALSE(pending.load());
  EXPECT_TRUE(queue.empty());
}

TEST(TaskQueue, ExecutedFlagIsSetBeforeWork) {
  TaskQueue queue;
  auto owned = std::make_unique<FunctionTask>([] {});
  Task* raw = owned.get();
  EXPECT_FALSE(raw->executed());
  queue.addTask(std::move(owned));
  queue.executeAll();
  EXPECT_TRUE(raw->executed());
}

}  // namespace
}  // namespace oxmira
