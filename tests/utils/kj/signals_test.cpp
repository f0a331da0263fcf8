/*
 * Checks cross-thread values, local signals and logged background tasks by driving a kj event loop
 * from the test's own thread. Each test builds promises first, triggers them by a set, a rejection
 * or the destruction of their source, and then waits on the fixture's wait scope, since
 * continuations run only while that loop is turned. Failures are compared through their
 * description text.
 */
#include <gtest/gtest.h>
#include <kj/debug.h>

#include <thread>
#include <vector>

#include "logging/log_capture.h"
#include "utils/kj/cross_thread_value.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/kj/kj_signal.h"
#include "utils/kj/task_sets.h"

namespace oxmira::kj_asio {
namespace {

class LoopTest : public ::testing::Test {
 protected:
  ThreadLocalExecutor<AsyncBehavior::deferred> local;
  // Must stay below the executor: members are initialised in declaration order, and this reference
  // is obtained from it.
  kj::WaitScope& waitScope = local.waitScope();
};

// Turns a rejection into its text. A promise that resolves gives an empty text, so a test that
// expects a message fails instead of passing unnoticed.
std::string description(kj::Promise<void>& promise, kj::WaitScope& waitScope) {
  try {
    promise.wait(waitScope);
  } catch (const kj::Exception& e) {
    return e.getDescription().cStr();
  }
  return "";
}

TEST_F(LoopTest, CrossThreadValueResolvesWaitersOldestFirstFromAnotherThread) {
  CrossThreadValue<int> value;
  std::vector<int> order;
  // The factors 1, 10 and 100 mark which waiter ran: with the value 2, oldest first gives 2, 20,
  // 200.
  auto first = value.get().then([&](int v) { order.push_back(v); });
  auto second = value.get().then([&](int v) { order.push_back(v * 10); });
  auto third = value.get().then([&](int v) { order.push_back(v * 100); });
  EXPECT_FALSE(first.poll(waitScope));
  // The join guarantees that set() has returned before the loop waits, and that the thread no
  // longer refers to the local value.
  std::thread([&] { value.set(2); }).join();
  first.wait(waitScope);
  second.wait(waitScope);
  third.wait(waitScope);
  EXPECT_EQ(order, (std::vector<int>{2, 20, 200}));
  EXPECT_EQ(value.get().wait(waitScope), 2);
  value.set(3);  // a later set replaces the value
  EXPECT_EQ(value.get().wait(waitScope), 3);
}

TEST_F(LoopTest, RejectionIsFinal) {
  CrossThreadValue<int> value;
  value.set(1);
  value.reject(KJ_EXCEPTION(FAILED, "gone"));
  // Neither the value stored before the rejection nor this later one may hide the error.
  value.set(2);
  auto promise = value.get().ignoreResult();
  EXPECT_EQ(description(promise, waitScope), "gone");
}

TEST_F(LoopTest, DestroyedValueBreaksWaiters) {
  auto value = std::make_unique<CrossThreadValue<int>>();
  auto waiting = value->get().ignoreResult();
  value.reset();
  EXPECT_EQ(description(waiting, waitScope), "Awaited value will not be produced.");

  CrossThreadSignal signal;
  // Unlike KjSignal below, this signal remembers: a second fulfill is harmless and a wait that
  // starts afterwards still completes.
  signal.fulfill();
  signal.fulfill();
  signal.wait().wait(waitScope);
}

TEST_F(LoopTest, KjSignalWakesOneOrAll) {
  KjSignal signal;
  int woken = 0;
  signal.fulfill();  // nobody waits: lost
  // Distinct addends make the sum name the waiters: 1 after the first wake, 111 once all three
  // have run exactly once.
  auto first = signal.wait().then([&] { woken += 1; });
  auto second = signal.wait().then([&] { woken += 10; });
  {
    auto dropped = signal.wait();  // leaves the queue when dropped
  }
  auto third = signal.wait().then([&] { woken += 100; });
  signal.fulfillOne();
  first.wait(waitScope);
  EXPECT_EQ(woken, 1);
  // Polling turns the loop, so a wrongly woken second waiter would show here.
  EXPECT_FALSE(second.poll(waitScope));
  signal.fulfillOne();
  second.wait(waitScope);
  signal.fulfill();
  third.wait(waitScope);
  EXPECT_EQ(woken, 111);
  EXPECT_TRUE(signal.empty());

  auto late = std::make_unique<KjSignal>();
  auto orphan = late->wait();
  late.reset();
  EXPECT_EQ(description(orphan, waitScope), "Awaited value will not be produced.");

  KjSignal rejecting;
  auto a = rejecting.wait();
  auto b = rejecting.wait();
  // Takes the oldest waiter only; the reject() that follows reaches the one still queued.
  rejecting.rejectOne(KJ_EXCEPTION(FAILED, "one"));
  rejecting.reject(KJ_EXCEPTION(FAILED, "all"));
  EXPECT_EQ(description(a, waitScope), "one");
  EXPECT_EQ(description(b, waitScope), "all");
}

TEST_F(LoopTest, LoggingTaskSetLogsFailuresByName) {
  logging::testing::LogCapture capture;
  LoggingTaskSet tasks;
  tasks.fireAndForget(kj::Promise<void>(KJ_EXCEPTION(FAILED, "d")), "x", logging::Severity::warning);
  tasks.fireAndForget(kj::Promise<void>(kj::READY_NOW), "quiet", logging::Severity::warning);
  tasks.fireAndForget(Hopefully<void>(wrapException(Exception("value error"))), "y",
                      logging::Severity::error);
  tasks.fireAndForget(Hopefully<void>(ok()), "fine", logging::Severity::error);
  // Drains all four tasks before the text is read; without it, log lines could still be missing.
  tasks.onEmpty().wait(waitScope);
  const auto text = capture.text();
  EXPECT_NE(text.find("[warning] An exception occurred when executing x: d"), std::string::npos) << text;
  EXPECT_NE(text.find("[error] An exception occurred when executing y: Exception: value error"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("quiet"), std::string::npos);
  EXPECT_EQ(text.find("fine"), std::string::npos);
}

}  // namespace
}  // namespace oxmira::kj_asio
