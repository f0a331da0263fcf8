/*
 * Checks that a Condition stays set until it is cleared and that creating a Notifier on it clears
 * it until notify(). The last test covers notifiers with no condition behind them.
 */
#include "threading/condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace oxmira {
namespace {

using std::chrono::milliseconds;

TEST(Condition, FreshConditionIsSet) {
  Condition condition;
  condition.wait();
  EXPECT_TRUE(condition.doWaitFor(milliseconds(0)));
}

TEST(Condition, NotifierArmsAndNotifySets) {
  Condition condition;
  Notifier notifier(condition);
  EXPECT_EQ(notifier.id(), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(condition.doWaitFor(milliseconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(10));

  // The worker holds a copy of the notifier, which sets the same condition.
  std::thread worker([notifier] {
    std::this_thread::sleep_for(milliseconds(10));
    notifier.notify();
  });
  condition.wait();
  worker.join();
  EXPECT_TRUE(condition.doWaitFor(milliseconds(0)));  // level-triggered
  condition.clear();
  EXPECT_FALSE(condition.doWaitFor(milliseconds(0)));
}

TEST(Condition, OneNotificationWakesEveryWaiter) {
  Condition condition;
  Notifier notifier(condition);
  std::atomic<int> woken{0};
  std::thread a([&] {
    condition.wait();
    ++woken;
  });
  std::thread b([&] {
    condition.wait();
    ++woken;
  });
  // Gives both threads time to block; one that comes late still passes, as the condition stays
  // set.
  std::this_thread::sleep_for(milliseconds(20));
  notifier.notify();
  a.join();
  b.join();
  EXPECT_EQ(woken, 2);
}

TEST(Notifier, DefaultAndOrphanedNotifiersDoNothing) {
  Notifier empty;
  EXPECT_EQ(empty.id(), -1);
  empty.notify();

  Notifier orphan;
  {
    Condition condition;
    Notifier armed(condition);
    orphan.swap(armed);
    EXPECT_EQ(orphan.id(), 0);
    EXPECT_EQ(armed.id(), -1);
  }
  // The condition is gone by now, so notify() must find that out and return.
  orphan.notify();
}

}  // namespace
}  // namespace oxmira
