/*
 * Feeds hand-built messages into a FairQueue and checks which events come out, in what order and
 * when. Values go in through push under a path. They leave either at once through tryPopulate or
 * through populate, which waits for a value or a deadline. The fixture gives each test a fresh
 * queue on the thread's own event loop, and a test that needs another byte cap or error setting
 * replaces it with makeQueue. Nothing asynchronous moves until a test waits on the loop, and
 * several tests rely on this.
 */
#include "io/protocol/session/client-async/fair_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "io/protocol/session/capnp/client/capnp_api_deserializer.h"
#include "io/protocol/session/capnp/client/capnp_messages.h"
#include "utils/kj/executors/thread_local_executor.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using testing::AnnotatedMessage;

// A fair queue on the test thread's own event loop, and the means to feed and drain it.
class FairQueueTest : public ::testing::Test {
 protected:
  // The cap of 320000000 bytes is far above what the tests push into this queue, so dropping by
  // size shows up just in the tests that build a smaller one.
  explicit FairQueueTest(ReportStreamingError flag = ReportStreamingError::report)
      : context_(kj_asio::ThreadLocalExecutionContext::getThreadLocal()) {
    makeQueue(320000000, flag);
  }

  // Replaces the current queue, so values still held by the old one are gone and the test goes on
  // with an empty queue.
  void makeQueue(unsigned long long cap, ReportStreamingError flag = ReportStreamingError::report) {
    queue_ = std::make_unique<FairQueue>(context_->timer(), std::make_unique<CapnpApiDeserializer>(VX_API_LEVEL6),
                                         cap, flag);
  }

  ~FairQueueTest() noexcept override = default;

  static std::unique_ptr<AnnotatedMessage> doubleValue(const std::string& path, uint64_t timestamp,
                                                       double value = 1.0) {
    auto message = std::make_unique<AnnotatedMessage>(path, timestamp);
    message->value().setDouble(value);
    return message;
  }
  // The temporary message lives until the end of the statement, so its reader is valid during push
  // and not after it.
  void pushDouble(const std::string& path, uint64_t timestamp, double value = 1.0) {
    queue_->push(doubleValue(path, timestamp, value)->reader());
  }
  void pushStreamingError(const std::string& path) {
    AnnotatedMessage message(path, 1);
    message.value().initStreamingError().setMessage("lost samples");
    queue_->push(message.reader());
  }

  // The path of the next event tryPopulate hands out, "" for none.
  std::string nextPath() {
    auto event = queue_->tryPopulate(*allocator_).unwrap();
    return event ? event->getPathLower() : std::string();
  }

  // Iterating leaves the values in the queue, so a test can look at the same path again after a
  // further push.
  std::vector<uint64_t> timestamps(const std::string& path) {
    std::vector<uint64_t> result;
    for (const auto& v : queue_->getQueue(path)) result.push_back(v.timestamp());
    return result;
  }

  kj::WaitScope& waitScope() { return context_->waitScope(); }

  // Declared before queue_ so that it is destroyed after it, because the queue is built on this
  // context's timer.
  kj::Own<kj_asio::ThreadLocalExecutionContext> context_;
  std::shared_ptr<DynamicVxEventAllocator> allocator_ = DynamicVxEventAllocator::create();
  std::unique_ptr<FairQueue> queue_;
};

TEST_F(FairQueueTest, ServesPathsInACycleOneEventPerPath) {
  // Pushed out of order, so that /a coming first shows the cycle follows the paths and not the
  // order of arrival.
  for (const char* path : {"/c", "/a", "/b"}) pushDouble(path, 1);
  EXPECT_EQ(nextPath(), "/a");
  // /a has a value again before /b had its turn, yet /b must come next.
  pushDouble("/a", 2);
  EXPECT_EQ(nextPath(), "/b");
  pushDouble("/b", 2);
  EXPECT_EQ(nextPath(), "/c");
  pushDouble("/ab", 2);  // joins the cycle at its place: after /c comes /a, then /ab
  EXPECT_EQ(nextPath(), "/a");
  EXPECT_EQ(nextPath(), "/ab");
  EXPECT_EQ(nextPath(), "/b");
  EXPECT_EQ(nextPath(), "");
  // nextPath returns the same empty string for a missing event and an empty path, so this checks
  // for the missing event directly.
  EXPECT_TRUE(queue_->tryPopulate(*allocator_).unwrap() == std::nullopt);
}

TEST_F(FairQueueTest, TheByteCapDropsTheOldestValues) {
  // Measured and not written as a number, so the caps below are exact multiples of one encoded
  // value.
  const uint64_t size = detail::encodedSize(doubleValue("/p", 1)->reader());
  makeQueue(2 * size);
  pushDouble("/p", 1);
  pushDouble("/p", 2);
  EXPECT_EQ(queue_->getQueue("/p").bytesHeld(), 2 * size);
  // Two values fill the cap exactly and both stay. The third would need 3 * size, so timestamp 1
  // goes.
  pushDouble("/p", 3);
  EXPECT_EQ(timestamps("/p"), (std::vector<uint64_t>{2, 3}));

  makeQueue(size);
  pushDouble("/p", 1);
  EXPECT_EQ(timestamps("/p"), std::vector<uint64_t>{1});
  // Eight bytes short of one value: the queue stays empty and does not exceed its cap for a single
  // value.
  makeQueue(size - 8);
  pushDouble("/p", 1);
  EXPECT_TRUE(queue_->getQueue("/p").empty());
}

TEST_F(FairQueueTest, ASteadyPathKeepsItsValuesWhileAnotherFloods) {
  const uint64_t size = detail::encodedSize(doubleValue("/fast", 1)->reader());
  makeQueue(10 * size);
  std::vector<double> slowDelivered;
  for (int round = 0; round < 20; ++round) {
    // Timestamps keep rising across rounds: round 3 pushes 300 to 399. A hundred values against a
    // cap of ten force drops in each round.
    for (int i = 0; i < 100; ++i) pushDouble("/fast", round * 100 + i);
    pushDouble("/slow", round, round);
    EXPECT_LE(queue_->getQueue("/fast").bytesHeld(), 10 * size);
    // Both paths hold values here, so two polls give each path one turn, and /slow is emptied
    // before its next push.
    for (int poll = 0; poll < 2; ++poll) {
      auto event = queue_->tryPopulate(*allocator_).unwrap();
      ASSERT_TRUE(event);
      if (event->getPathLower() == "/slow") {
        for (const auto& v : VxEventView<const VXDoubleDataTS>::createView(event->rawEvent())) {
          slowDelivered.push_back(v.value);
        }
      }
    }
  }
  // Must stop the test on a mismatch, since the next loop indexes up to element 19.
  ASSERT_EQ(slowDelivered.size(), 20u);
  for (int round = 0; round < 20; ++round) EXPECT_EQ(slowDelivered[round], round);
}

TEST_F(FairQueueTest, PathsWithoutAQueueOfTheirOwnStillGetOne) {
  pushDouble("/dev1234/demods/0/sample", 1);
  EXPECT_NO_THROW(pushDouble("/dev1234/demods", 2));
  EXPECT_NO_THROW(pushDouble("/", 3));
  EXPECT_NO_THROW(pushDouble("", 4));
  std::vector<std::string> served;
  // Four values were pushed, but three non-empty paths are expected before the first empty result
  // ends the loop.
  for (std::string path; !(path = nextPath()).empty();) served.push_back(path);
  EXPECT_EQ(served.size(), 3u);
  EXPECT_NE(std::find(served.begin(), served.end(), "/dev1234/demods"), served.end());
}

TEST_F(FairQueueTest, AValueThatCannotBeConvertedFailsOncePollsOfItsPathGoOn) {
  AnnotatedMessage broken("/p", 1);
  broken.value().initNone();
  queue_->push(broken.reader());
  pushDouble("/p", 2, 7.0);
  // The bad value is accepted by push and fails when polled. That poll uses it up, so the next one
  // reaches 7.0.
  EXPECT_TRUE(queue_->tryPopulate(*allocator_).hasException());
  auto event = queue_->tryPopulate(*allocator_).unwrap();
  ASSERT_TRUE(event);
  EXPECT_EQ(VxEventView<const VXDoubleDataTS>::createView(event->rawEvent())[0].value, 7.0);
}

TEST_F(FairQueueTest, StreamingErrorsAreQueuedUnlessDropped) {
  pushStreamingError("/errors");
  EXPECT_FALSE(queue_->empty());
  EXPECT_EQ(nextPath(), "/errors");

  makeQueue(320000000, ReportStreamingError::drop);
  // Started before the push, so a wake-up caused by the dropped error would be noticed.
  auto waiting = queue_->populate(*allocator_, 50ms);
  pushStreamingError("/errors");
  EXPECT_TRUE(queue_->empty());
  auto result = std::move(waiting).wait(waitScope()).unwrap();
  EXPECT_FALSE(result);  // nobody was woken for it: the deadline ended the poll
}

TEST_F(FairQueueTest, PopulateWaitsForAValueOrItsDeadline) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue_->populate(*allocator_, 100ms).wait(waitScope()).unwrap());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  auto first = queue_->populate(*allocator_, 5000ms);
  auto second = queue_->populate(*allocator_, 100ms);
  // Fires after 20 ms, inside both deadlines, so two polls compete for one value. The first gets
  // it and the second runs into its own deadline.
  auto late = context_->timer().afterDelay(20 * kj::MILLISECONDS).then([this] { pushDouble("/late", 1); });
  late.wait(waitScope());
  auto event = std::move(first).wait(waitScope()).unwrap();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->getPathLower(), "/late");
  EXPECT_FALSE(std::move(second).wait(waitScope()).unwrap());
}

TEST_F(FairQueueTest, CutOffDropsOlderValuesAndRefusesLaterOldOnes) {
  for (uint64_t t : {900, 950, 1000, 1100}) pushDouble("/p", t);
  // The limit itself is kept: 1000 stays while 900 and 950 go. It also holds for later pushes, so
  // 999 is refused and 1000 is appended behind 1100.
  queue_->getQueue("/p").filterDataOlderThan(1000);
  EXPECT_EQ(timestamps("/p"), (std::vector<uint64_t>{1000, 1100}));
  pushDouble("/p", 999);
  pushDouble("/p", 1000);
  EXPECT_EQ(timestamps("/p"), (std::vector<uint64_t>{1000, 1100, 1000}));

  // A path emptied by the cut-off while ready is skipped and the next path is served in the same call.
  pushDouble("/q", 1);
  pushDouble("/r", 1);
  queue_->getQueue("/p").filterDataOlderThan(5000);
  EXPECT_EQ(nextPath(), "/q");
}

TEST_F(FairQueueTest, ClosingWakesWaitingPollsAndDropsLaterValues) {
  pushDouble("/p", 1);
  auto waiting = queue_->populate(*allocator_, 5000ms);
  auto event = std::move(waiting).wait(waitScope()).unwrap();
  ASSERT_TRUE(event);
  auto pending = queue_->populate(*allocator_, 5000ms);
  pushDouble("/p", 2);
  // The loop does not turn between the push and the close, so the poll is still pending and ends
  // without an event although value 2 came first.
  queue_->close();
  EXPECT_FALSE(std::move(pending).wait(waitScope()).unwrap());
  pushDouble("/p", 3);
  EXPECT_TRUE(queue_->empty());
}

}  // namespace
}  // namespace oxmira
