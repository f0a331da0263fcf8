#include "threading/stack_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "errors/exception.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

// Recursion that touches about `bytes` of stack.
std::size_t descend(std::size_t bytes) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(bytes);
  return bytes <= sizeof(frame) ? frame[0] : descend(bytes - sizeof(frame)) + frame[0];
}

// Lets every idle helper end.
void endIdleHelpers() {
  setStackThreadLinger(std::chrono::milliseconds(0));
  for (int i = 0; i < 400 && idleStackThreads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(idleStackThreads(), 0u);
  setStackThreadLinger(std::chrono::seconds(10));
}

TEST(StackThread, GivesWorkTheStackItAsksFor) {
  constexpr std::size_t kStack = std::size_t{48} << 20;
  std::thread::id worker;
  runWithStack(kStack, "deep", [&worker, kStack] {
    worker = std::this_thread::get_id();
    descend(std::size_t{16} << 20);  // more than a default thread stack holds
    EXPECT_GE(currentHelperStackBytes(), kStack);
  });
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(currentHelperStackBytes(), 0u);
}

TEST(StackThread, RunsInlineWhereTheStackSuffices) {
  endIdleHelpers();  // an idle helper with a larger stack would take the inner call
  runWithStack(std::size_t{8} << 20, "outer", [] {
    const auto outer = std::this_thread::get_id();
    runWithStack(std::size_t{1} << 20, "inner", [outer] { EXPECT_EQ(std::this_thread::get_id(), outer); });
    runWithStack(std::size_t{16} << 20, "larger", [outer] {
      EXPECT_NE(std::this_thread::get_id(), outer);
      EXPECT_GE(currentHelperStackBytes(), std::size_t{16} << 20);
    });
  });
}

TEST(StackThread, HandsTheWorksExceptionBackUnchanged) {
  EXPECT_EQ(testing::messageOf<std::domain_error>(
                [] { runWithStack(1 << 20, "x", [] { throw std::domain_error("from the helper"); }); }),
            "from the helper");
  EXPECT_EQ(testing::messageOf<VXTimeoutException>(
                [] { runWithStack(1 << 20, "x", [] { throw VXTimeoutException("late"); }); }),
            "late");
}

TEST(StackThread, ReusesAnIdleHelperAndLetsItGo) {
  endIdleHelpers();
  std::thread::id first;
  std::thread::id second;
  runWithStack(std::size_t{2} << 20, "reuse", [&first] { first = std::this_thread::get_id(); });
  runWithStack(std::size_t{1} << 20, "reuse", [&second] { second = std::this_thread::get_id(); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(idleStackThreads(), 1u);
  // Two callers at once get a helper each.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  const auto work = [&running, &most] {
    most = std::max(most.load(), ++running);
    for (int i = 0; i < 100 && most < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
  };
  std::thread other([&work] { runWithStack(std::size_t{2} << 20, "other", work); });
  runWithStack(std::size_t{2} << 20, "this", work);
  other.join();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(idleStackThreads(), 2u);
  endIdleHelpers();
}

}  // namespace
}  // namespace oxmira
