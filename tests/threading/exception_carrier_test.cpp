#include "threading/exception_carrier.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace oxmira {
namespace {

std::exception_ptr error(const std::string& text) {
  return std::make_exception_ptr(std::runtime_error(text));
}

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
  EXPECT_EQ(held, 1000);
}

}  // namespace
}  // namespace oxmira
