// Callers on many threads while an endless sweep of either sweeper runs and saves: every call is served or refused with the
// system's error, the sweep goes on, and (under ThreadSanitizer) nothing races.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "sweeper_test_support.h"

namespace oxmira {
namespace {

using testing::SweeperHarness;

// The general sweeper on an older device, the lock-in sweeper on a KVTEN behind the orchestrator.
struct ThreadsCase {
  const char* name;
  const char* front;
  const char* device;
  bool lockin;
};

class SweeperThreads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(SweeperThreads, MixedCallsOnASavingSweep) {
  const ThreadsCase& c = GetParam();
  SweeperHarness harness({"--front", c.front, "--sim", "--devices", c.device});
  auto sweeper = harness.makeSweeper();
  sweeper->set("device", std::string("dev1234"));
  sweeper->set("samplecount", int64_t{20});
  sweeper->set("start", 5e4);
  sweeper->set("stop", 1.5e5);
  sweeper->set("endless", int64_t{1});
  sweeper->set("save/directory", harness.directory.string());
  sweeper->set("save/fileformat", int64_t{4});
  sweeper->set("save/saveonread", int64_t{1});
  sweeper->subscribe("/dev1234/demods/0/sample");
  ASSERT_TRUE(c.lockin ? static_cast<bool>(SweeperHarness::lockin(*sweeper))
                       : static_cast<bool>(SweeperHarness::general(*sweeper)));
  sweeper->execute();

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint64_t timestamp = 0;
      for (int i = 0; !stop.load(); ++i) {
        try {
          switch ((t + i) % 8) {
            case 0: {
              CoreNodeTree tree;
              sweeper->readNodes(tree);
              ++reads;
              break;
            }
            case 1:
              sweeper->progress();
              sweeper->finished();
              break;
            case 2:
              sweeper->timestamp(timestamp);
              break;
            case 3:
              sweeper->getDouble("remainingtime");
              break;
            case 4:
              // A change that prepares the running sweep again.
              sweeper->set("averaging/sample", int64_t{1 + i % 3});
              break;
            case 5:
              sweeper->listNodesJson("*", 0);
              break;
            case 6:
              sweeper->save("threads");
              break;
            default:
              sweeper->getString("device");
              break;
          }
        } catch (const Exception&) {
          ++refusals;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (auto& thread : threads) thread.join();
  sweeper->finish();
  EXPECT_TRUE(testing::waitFinished(*sweeper));
  EXPECT_GT(reads.load(), 0);
  // Refusals are the system's own errors (a read that waits too long under a slow tool), never most calls.
  EXPECT_LT(refusals.load(), reads.load() + 100);
  harness.rethrowModuleError();
}

INSTANTIATE_TEST_SUITE_P(Sweepers, SweeperThreads,
                         ::testing::Values(ThreadsCase{"general", "binmsg", "dev1234:RMDEN", false},
                                           ThreadsCase{"lockin", "orch-capnp", "dev1234:KVTEN", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oxmira
