// Objects in custody: read from other threads, freed on the loop thread after the last holder, and never
// read once their collector is gone.

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "errors/client_exceptions.h"
#include "logging/log_capture.h"
#include "utils/kj/garbage_collector.h"

namespace oxmira {
namespace {

using kj_asio::CrossThreadSharedPtr;
using kj_asio::GarbageCollector;

// Records the thread that destroys it.
struct Tracked {
  explicit Tracked(std::atomic<std::thread::id>* freedOn) : freedOn(freedOn) {}
  ~Tracked() { freedOn->store(std::this_thread::get_id()); }
  std::atomic<std::thread::id>* freedOn;
  int value = 42;
};

class Custody : public ::testing::Test {
 protected:
  // Runs the loop until the collector holds nothing, with a generous bound.
  bool drain(GarbageCollector& collector) {
    for (int i = 0; i < 10000 && !collector.isEmpty(); ++i) {
      io->provider->getTimer().afterDelay(1 * kj::MILLISECONDS).wait(io->waitScope);
    }
    return collector.isEmpty();
  }

  std::unique_ptr<kj::AsyncIoContext> io = std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  std::atomic<std::thread::id> freedOn{};
};

TEST_F(Custody, TheLastHolderOnAnyThreadSendsTheObjectBackToTheLoop) {
  logging::testing::LogCapture log;
  GarbageCollector collector;
  CrossThreadSharedPtr<Tracked> shared(collector.doTakeIntoCustody(std::make_unique<Tracked>(&freedOn)));
  std::vector<CrossThreadSharedPtr<Tracked>> copies(3, shared);
  shared.reset();
  std::vector<std::thread> threads;
  for (auto& copy : copies) {
    threads.emplace_back([copy = std::move(copy)]() mutable {
      EXPECT_EQ(copy.access()->value, 42);
      copy.reset();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(freedOn.load(), std::thread::id());  // not yet: the loop has not run
  ASSERT_TRUE(drain(collector));
  EXPECT_EQ(freedOn.load(), std::this_thread::get_id());
  EXPECT_EQ(log.text().find("Capnp object deletion"), std::string::npos) << log.text();
}

TEST_F(Custody, AHolderOutlivingItsCollectorRaisesInsteadOfReading) {
  auto collector = std::make_unique<GarbageCollector>();
  CrossThreadSharedPtr<Tracked> shared(collector->doTakeIntoCustody(std::make_unique<Tracked>(&freedOn)));
  collector.reset();
  EXPECT_EQ(freedOn.load(), std::this_thread::get_id());
  EXPECT_THROW(shared.access(), ApiConnectionException);
  std::thread([shared = std::move(shared)]() mutable { shared.reset(); }).join();
}

}  // namespace
}  // namespace oxmira
