// Callers on many threads while an endless sweep runs and saves: every call is served or refused with the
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

TEST(GeneralSweeperThreads, MixedCallsOnASavingSweep) {
  SweeperHarness harness({"--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN"});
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
  ASSERT_TRUE(SweeperHarness::general(*sweeper));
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

}  // namespace
}  // namespace oxmira
