/*
 * Checks how subscription groups live and die in one manager: which ids they get, what a refused
 * deletion leaves behind, and how a device cut-off reaches their queues. Samples go in through a
 * group's sink and are read back from the queue with the same id, and their timestamps tell them
 * apart. Most tests run on the event loop of the test thread, whose timer the manager needs. The
 * last one moves the manager to a loop thread of its own and creates groups from outside it.
 */
#include "io/protocol/session/client-async/subscription_group_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "device/types/device_serial.h"
#include "errors/exception.h"
#include "io/protocol/session/capnp/client/capnp_messages.h"
#include "logging/log_capture.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/kj/kj_io_context_thread.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using testing::AnnotatedMessage;

// The value is 1.0 each time, so a test can tell two samples of a path apart only by timestamp.
void pushDouble(StreamedValueSink& sink, const std::string& path, uint64_t timestamp) {
  AnnotatedMessage message(path, timestamp);
  message.value().setDouble(1.0);
  sink.push(message.reader());
}

std::vector<uint64_t> timestamps(FairQueue& queue, const std::string& path) {
  std::vector<uint64_t> result;
  for (const auto& v : queue.getQueue(path)) result.push_back(v.timestamp());
  return result;
}

// Member order matters: the manager's initializer takes the timer from context, so context has to
// come first. Destruction runs in reverse, which keeps the loop's context alive until the manager
// is gone.
struct ManagerFixture {
  kj::Own<kj_asio::ThreadLocalExecutionContext> context = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  SubscriptionGroupManager manager{context->timer(), VX_API_LEVEL6, SubscriptionGroupManager::defaultByteCap,
                                   ReportStreamingError::report};
};

TEST(SubscriptionGroupManager, GroupOneAlwaysExistsAndIdsAreNeverReused) {
  ManagerFixture f;
  EXPECT_NO_THROW(f.manager.getQueue(SubscriptionGroupId(1)));
  try {
    f.manager.getQueue(SubscriptionGroupId(2));
    FAIL();
  } catch (const VXAPIException& e) {
    EXPECT_EQ(e.code().value(), 0x801F);
    EXPECT_STREQ(e.what(), "Subscription group with id 2 was not found");
  }
  EXPECT_EQ(f.manager.createSubscriptionGroup().value(), 2u);
  EXPECT_EQ(f.manager.createSubscriptionGroup().value(), 3u);
  // With 2, 3 and 4 the highest id decides, not the lowest free one: after 2 is deleted the next
  // group is 4, and 2 stays unknown.
  f.manager.deleteSubscriptionGroup(SubscriptionGroupId(2));
  EXPECT_EQ(f.manager.createSubscriptionGroup().value(), 4u);
  EXPECT_THROW(f.manager.getSink(SubscriptionGroupId(2)), VXAPIException);
}

TEST(SubscriptionGroupManager, RefusedDeletionsAreLoggedAndChangeNothing) {
  ManagerFixture f;
  logging::testing::LogCapture capture;
  // This sample is the witness: if the refused deletion had cleared or replaced group 1, the queue
  // would be empty at the end.
  pushDouble(f.manager.getSink(SubscriptionGroupId(1)), "/p", 1);
  f.manager.deleteSubscriptionGroup(SubscriptionGroupId(1));
  f.manager.deleteSubscriptionGroup(SubscriptionGroupId(7));
  const auto text = capture.text();
  EXPECT_NE(text.find("Cannot delete the default subscription group. Ignoring request."), std::string::npos);
  EXPECT_NE(text.find("Subscription group with id 7 was not found. Ignoring request"), std::string::npos);
  EXPECT_FALSE(f.manager.getQueue(SubscriptionGroupId(1)).empty());
}

TEST(SubscriptionGroupManager, CutOffAppliesToEveryQueueOfTheDeviceInEveryGroup) {
  ManagerFixture f;
  // The literal 3 relies on a fresh manager: group 1 exists and the two creations below give 2 and
  // 3.
  const auto three = SubscriptionGroupId(3);
  f.manager.createSubscriptionGroup();
  f.manager.createSubscriptionGroup();
  // The third path belongs to dev12345, which merely begins with dev1234. It must keep both
  // samples, so the device has to be compared as a whole path element and not as a prefix.
  const std::vector<std::string> paths = {"/dev1234/demods/0/sample", "/dev1234/auxins/0/sample",
                                          "/dev12345/demods/0/sample"};
  for (auto group : {SubscriptionGroupId(1), three}) {
    for (const auto& path : paths) {
      pushDouble(f.manager.getSink(group), path, 10);
      pushDouble(f.manager.getSink(group), path, 20);
    }
  }
  // The serial is given in upper case while the paths are in lower case, and they still match. The
  // cut-off 15 lies between the two timestamps, so 10 is dropped and 20 stays.
  f.manager.filterDataOlderThan(DeviceSerial("DEV1234"), 15);
  for (auto group : {SubscriptionGroupId(1), three}) {
    auto& queue = f.manager.getQueue(group);
    EXPECT_EQ(timestamps(queue, paths[0]), std::vector<uint64_t>{20});
    EXPECT_EQ(timestamps(queue, paths[1]), std::vector<uint64_t>{20});
    EXPECT_EQ(timestamps(queue, paths[2]), (std::vector<uint64_t>{10, 20}));
  }
}

TEST(SubscriptionGroupManager, DeletingAGroupEndsItsPendingPollsAndIgnoresLatePushes) {
  ManagerFixture f;
  const auto group = f.manager.createSubscriptionGroup();
  auto& sink = f.manager.getSink(group);
  auto& queue = f.manager.getQueue(group);
  auto allocator = DynamicVxEventAllocator::create();
  // The loop does not run again until the wait below, so the push and the deletion both happen
  // while this poll is still open.
  auto pending = queue.populate(*allocator, 5000ms);
  pushDouble(sink, "/p", 1);
  f.manager.deleteSubscriptionGroup(group);
  // The poll started before the deletion completes empty; a streaming server that still holds the sink is
  // harmless.
  EXPECT_FALSE(std::move(pending).wait(f.context->waitScope()).unwrap());
  // Both references were taken before the deletion and are used after it, so the test depends on
  // sink and queue outliving the group's entry in the manager.
  EXPECT_NO_THROW(pushDouble(sink, "/p", 2));
  EXPECT_TRUE(queue.empty());
}

TEST(SubscriptionGroupManager, GroupsAreCreatedFromOtherThreadsWhileTheLoopUsesThem) {
  auto thread = kj_asio::spawnKjThread("groups_test");
  std::unique_ptr<SubscriptionGroupManager> manager;
  (*thread)->executeSync([&] {
    // Built on the loop thread because it uses that loop's timer, and reset there at the end for
    // the same reason.
    manager = std::make_unique<SubscriptionGroupManager>((*thread)->timer(), VX_API_LEVEL6, 1000000,
                                                         ReportStreamingError::report);
  });
  std::atomic<bool> done = false;
  // Written by the creator thread alone and read only after join, so it needs no lock.
  std::vector<uint64_t> created;
  std::thread creator([&] {
    for (int i = 0; i < 200; ++i) created.push_back(manager->createSubscriptionGroup().value());
    done = true;
  });
  while (!done) {
    (*thread)->executeSync([&] {
      pushDouble(manager->getSink(SubscriptionGroupId(1)), "/p", 1);
      manager->filterDataOlderThan(DeviceSerial("dev1"), 0);
      // Ids 2 to 9 may or may not exist yet, so both the real and the refused deletion can run
      // against the creations. Group 1 is never deleted, which keeps the getSink call above valid.
      for (uint64_t id = 2; id < 10; ++id) manager->deleteSubscriptionGroup(SubscriptionGroupId(id));
    });
  }
  creator.join();
  // A set drops duplicates, so 200 entries mean that no id was given twice, even with deletions in
  // between.
  EXPECT_EQ(std::set<uint64_t>(created.begin(), created.end()).size(), 200u);
  (*thread)->executeSync([&] { manager.reset(); });
}

}  // namespace
}  // namespace oxmira
