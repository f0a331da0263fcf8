#include "threading/unique_runnable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logging/log_capture.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;

// run() blocks until released, so a join with a short time-out fails.
class Stubborn : public Runnable {
 public:
  Stubborn(ExceptionHandler& handler, std::atomic<bool>& release)
      : Runnable("stubborn", handler, 20ms), m_release(release) {}
  std::atomic<bool> running{false};

 protected:
  void run() override {
    running = true;
    while (!m_release) std::this_thread::sleep_for(1ms);
  }

 private:
  std::atomic<bool>& m_release;
};

TEST(UniqueRunnable, LastOwnerStopsTheRunnableAndOnlyLogsAJoinTimeOut) {
  logging::testing::LogCapture capture;
  ExceptionCarrier carrier(4);
  std::atomic<bool> release{false};
  auto stubborn = std::make_shared<Stubborn>(carrier, release);
  stubborn->start();
  while (!stubborn->running) std::this_thread::sleep_for(1ms);
  {
    SharedRunnable<Stubborn> owner = std::make_shared<UniqueRunnable<Stubborn>>(stubborn);
    auto copy = owner;
  }  // never throws although the join timed out
  EXPECT_TRUE(stubborn->isStopRequested());
  EXPECT_NE(
      capture.text().find("UniqueRunnable dtor: Caught exception: Joining loop thread timed out for runner "
                          "stubborn"),
      std::string::npos)
      << capture.text();
  release = true;
  stubborn->join();
  EXPECT_FALSE(stubborn->isRunning());
}

}  // namespace
}  // namespace oxmira
