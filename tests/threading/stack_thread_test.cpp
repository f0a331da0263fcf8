#include "threading/stack_thread.h"

#include <gtest/gtest.h>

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

TEST(StackThread, GivesWorkTheStackItAsksFor) {
  constexpr std::size_t kStack = std::size_t{48} << 20;
  std::thread::id worker;
  runWithStack(kStack, "deep", [&worker, kStack] {
    worker = std::this_thread::get_id();
    descend(std::size_t{16} << 20);  // more than a default thread stack holds
    EXPECT_EQ(currentHelperStackBytes(), kStack);
  });
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(currentHelperStackBytes(), 0u);
}

TEST(StackThread, RunsInlineWhereTheStackSuffices) {
  runWithStack(std::size_t{8} << 20, "outer", [] {
    const auto outer = std::this_thread::get_id();
    runWithStack(std::size_t{1} << 20, "inner", [outer] { EXPECT_EQ(std::this_thread::get_id(), outer); });
    runWithStack(std::size_t{16} << 20, "larger", [outer] {
      EXPECT_NE(std::this_thread::get_id(), outer);
      EXPECT_EQ(currentHelperStackBytes(), std::size_t{16} << 20);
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

}  // namespace
}  // namespace oxmira
