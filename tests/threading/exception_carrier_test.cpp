/*
 * Checks the hand-over of exceptions from worker threads to an owner. Workers store them in an
 * ExceptionCarrier up to its maximum, and the owner takes them out oldest first, by rethrowing or
 * as a pointer. stop() shuts out new ones but leaves the held ones to be read; restart() empties
 * the carrier and opens it again. The death tests cover kj exceptions that cross threads.
 */
#include "threading/exception_carrier.h"

#include "errors/exception_or.h"

#include <gtest/gtest.h>
#include <kj/debug.h>

#include <cstdlib>
#include <optional>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace oxmira {
namespace {

std::exception_ptr error(const std::string& text) {
  return std::make_exception_ptr(std::runtime_error(text));
}

// An empty text means that the carrier had nothing to rethrow; exceptions other than runtime_error
// pass through.
std::string rethrownMessage(ExceptionCarrier& carrier) {
  try {
    carrier.rethrowException();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ExceptionCarrier, KeepsOldestUpToMaximumAndRethrowsInOrder) {
  ExceptionCarrier carrier(2);
  ExceptionHandler& handler = carrier;
  handler.handleException(error("first"));
  handler.handleException(error("second"));
  // The carrier is full with two, so the newest is dropped and the oldest are kept.
  handler.handleException(error("third"));
  EXPECT_EQ(rethrownMessage(carrier), "first");
  EXPECT_EQ(rethrownMessage(carrier), "second");
  EXPECT_NO_THROW(carrier.rethrowException());
  EXPECT_EQ(carrier.popException(), nullptr);
}

TEST(ExceptionCarrier, StopDropsNewOnesAndRestartForgetsHeldOnes) {
  ExceptionCarrier carrier(4);
  carrier.transferException(error("held"));
  carrier.stop();
  carrier.transferException(error("dropped"));
  EXPECT_EQ(rethrownMessage(carrier), "held");
  EXPECT_EQ(carrier.popException(), nullptr);

  carrier.transferException(error("still dropped"));
  carrier.restart();
  EXPECT_EQ(carrier.popException(), nullptr);
  carrier.transferException(error("accepted"));
  EXPECT_EQ(rethrownMessage(carrier), "accepted");
}

TEST(ExceptionCarrier, ManyThreadsHandInAtOnce) {
  ExceptionCarrier carrier(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        carrier.handleException(error("x"));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  int held = 0;
  while (carrier.popException()) {
    ++held;
  }
  // 8 * 200 = 1600 exceptions were handed in; 1000 is the maximum, so 600 were dropped.
  EXPECT_EQ(held, 1000);
}

}  // namespace
}  // namespace oxmira

namespace oxmira {
namespace {

// kj ties the exceptions it throws to their thread and ends the process when another thread releases one.
// Each crossing runs in a child process, so an abort fails that case alone.
TEST(ExceptionCarrierDeathTest, KjExceptionOfWorkerIsReleasedOnOwnerThread) {
  // Runs the test program afresh for the child rather than forking it as it stands, which matters
  // once threads are in use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ExceptionCarrier carrier(4);
        std::thread([&] {
          try {
            KJ_FAIL_REQUIRE("worker failed");
          } catch (...) {
            carrier.transferException(std::current_exception());
          }
        }).join();
        bool caught = false;
        try {
          // The worker has ended by now, so the exception is rethrown and released on a thread
          // that did not throw it.
          carrier.rethrowException();
        } catch (const kj::Exception& e) {
          caught = std::string(e.getDescription().cStr()).find("worker failed") != std::string::npos;
        }
        std::exit(caught ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExceptionOrDeathTest, KjFailureResultIsReadOnAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::optional<ExceptionOr<int>> result;
        std::thread([&] {
          // The failure is stored in the result instead of leaving the thread; unwrap() throws it
          // on the reading thread.
          result = runCatchingExceptions([]() -> int { KJ_FAIL_REQUIRE("no value"); });
        }).join();
        bool caught = false;
        try {
          (void)result->unwrap();
        } catch (const std::exception& e) {  // a kj exception is a std::exception too
          caught = std::string(e.what()).find("no value") != std::string::npos;
        }
        result.reset();
        std::exit(caught ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxmira
