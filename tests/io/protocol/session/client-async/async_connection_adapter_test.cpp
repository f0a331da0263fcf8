/*
 * Exercises the adapter that gives a blocking ClientConnection the promise-based interface of an
 * asynchronous one. The tests script a fake blocking connection through its on_ handlers, call the
 * adapter and turn the thread's event loop by waiting on the returned promises. Plain operations
 * run the fake inside the call, while a poll runs on a fiber that lets the loop turn whenever the
 * fake suspends. An operation made while a poll is in progress waits until no poll is running.
 * Disconnecting or destroying the adapter settles the waits for a disconnect.
 */
#include "io/protocol/session/client-async/async_connection_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"
#include "io/protocol/session/client-async/fake_client_connection.h"
#include "logging/log_capture.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using testing::FakeClientConnection;

// The adapter owns the fake, and fake_ is only a view for scripting it, valid until adapter_ is
// reset. fake_ must stay declared before adapter_, whose initialiser reads it, and context_ comes
// first so that the loop outlives the adapter.
class AsyncAdapterTest : public ::testing::Test {
 protected:
  ~AsyncAdapterTest() noexcept override = default;
  AsyncAdapterTest()
      : fake_(new FakeClientConnection),
        adapter_(std::make_unique<AsyncConnectionAdapter>(AsyncConnectionAdapter::Executor(),
                                                          std::unique_ptr<ClientConnection>(fake_))) {}

  kj::WaitScope& waitScope() { return context_->waitScope(); }
  kj::Timer& timer() { return context_->timer(); }
  // Runs the loop for at least the given delay; fibers and timers make progress only while
  // something waits like this.
  void turn(std::chrono::milliseconds delay = 0ms) {
    timer().afterDelay(delay.count() * kj::MILLISECONDS).wait(waitScope());
  }

  kj::Own<kj_asio::ThreadLocalExecutionContext> context_ = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  FakeClientConnection* fake_;
  std::unique_ptr<AsyncConnectionAdapter> adapter_;
  std::shared_ptr<DynamicVxEventAllocator> allocator_ = DynamicVxEventAllocator::create();
};

TEST_F(AsyncAdapterTest, OperationsSettleInsideTheCallWithTheirValueOrException) {
  fake_->on_getDoubleData = [](const NodePath&) -> double { throw ApiNotFoundException("no such node"); };
  auto failed = adapter_->getDoubleData(NodePath("/a"));
  // Polling does not block: true means that the result is already there. The wait afterwards then
  // unwraps an exception that has kept its class.
  ASSERT_TRUE(failed.promise().poll(waitScope()));
  EXPECT_THROW(std::move(failed).wait(waitScope()).unwrap(), ApiNotFoundException);

  fake_->on_getIntegerData = [](const NodePath&) -> int64_t { return 42; };
  EXPECT_EQ(adapter_->getIntegerData(NodePath("/a")).wait(waitScope()).unwrap(), 42);

  bool synced = false;
  fake_->on_sync = [&] { synced = true; };
  // The blocking sync returns nothing, so the adapter answers with an empty list of timestamps.
  EXPECT_TRUE(adapter_->sync().wait(waitScope()).unwrap().empty());
  EXPECT_TRUE(synced);

  fake_->on_createSubscriptionGroup = []() -> SubscriptionGroupId {
    throw VXAPIException("The current connection does not support subscription groups.");
  };
  // Creating a group is not wrapped in a promise, so the exception leaves the call directly.
  EXPECT_THROW(adapter_->createSubscriptionGroup(), VXAPIException);
  EXPECT_TRUE(adapter_->needsDirectPolling());
}

TEST_F(AsyncAdapterTest, PollRunsOnAFiberAndLetsTheLoopTurn) {
  bool started = false;
  // suspendFor switches from the fiber back to the loop for 1 ms. Without it this loop would hold
  // the thread for the whole 100 ms and the ticks below could not run.
  fake_->on_pollWithYield = [&](SubscriptionGroupId, VxEventAllocator&, std::chrono::milliseconds duration,
                                const ExecutionFlow& flow) -> std::optional<VxEventHolder> {
    started = true;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) flow.suspendFor(1ms);
    return std::nullopt;
  };
  auto poll = adapter_->poll(SubscriptionGroupId(1), *allocator_, 100ms);
  EXPECT_FALSE(started);  // nothing runs inside the call

  int ticks = 0;
  // Counts once when called and then re-arms itself every 5 ms. The returned promise must be kept,
  // because dropping it cancels the chain.
  kj::Function<kj::Promise<void>()> tick = [&]() -> kj::Promise<void> {
    ++ticks;
    return timer().afterDelay(5 * kj::MILLISECONDS).then([&] { return tick(); });
  };
  auto ticking = tick();
  // Taken before the wait that starts the fiber. The fake computes its end only then, so at least
  // 100 ms must pass from here.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(std::move(poll).wait(waitScope()).unwrap());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(started);
  // The first tick counts at once; a later one shows the loop's timer fired while the fiber polled. How many fit
  // in the 100 ms depends on the machine's load, so only one more is asked for.
  EXPECT_GE(ticks, 2);
}

TEST_F(AsyncAdapterTest, PollFailuresOfTheSystemAreResultsOthersBreakThePromise) {
  fake_->on_pollWithYield = [](SubscriptionGroupId group, VxEventAllocator&, std::chrono::milliseconds,
                               const ExecutionFlow&) -> std::optional<VxEventHolder> {
    // Group 2 gets an exception of the library, which becomes the poll's result; group 1 gets a
    // foreign one, which breaks the promise, so that wait itself throws a kj::Exception and there
    // is nothing to unwrap.
    if (group.value() != 1) throw VXAPIException("The current connection does not support subscription groups.");
    throw std::runtime_error("not ours");
  };
  auto unsupported = adapter_->poll(SubscriptionGroupId(2), *allocator_, 10ms).wait(waitScope());
  EXPECT_THROW(unsupported.unwrap(), VXAPIException);
  EXPECT_THROW(adapter_->poll(SubscriptionGroupId(1), *allocator_, 10ms).wait(waitScope()), kj::Exception);
}

TEST_F(AsyncAdapterTest, ADroppedPollUnwindsItsFiberAndTheAdapterStaysUsable) {
  bool unwound = false;
  fake_->on_pollWithYield = [&](SubscriptionGroupId, VxEventAllocator&, std::chrono::milliseconds,
                                const ExecutionFlow& flow) -> std::optional<VxEventHolder> {
    // Lives on the fiber's stack. The loop below has no exit of its own, so the flag can be set
    // only by unwinding that stack.
    struct Unwind {
      bool& flag;
      ~Unwind() { flag = true; }
    } guard{unwound};
    for (;;) flow.suspendFor(1ms);
  };
  {
    auto poll = adapter_->poll(SubscriptionGroupId(1), *allocator_, 10000ms);
    // The fiber has to be running before the promise is dropped: one that never started has no
    // guard to unwind. The end of this scope then destroys it in the middle of a suspension.
    poll.promise().poll(waitScope());
    turn(20ms);
  }
  EXPECT_TRUE(unwound);
  fake_->on_pollWithYield = [](SubscriptionGroupId, VxEventAllocator&, std::chrono::milliseconds,
                               const ExecutionFlow&) -> std::optional<VxEventHolder> { return std::nullopt; };
  // If the dropped poll still held its turn, this poll and the get after it would never be served.
  EXPECT_FALSE(adapter_->poll(SubscriptionGroupId(1), *allocator_, 10ms).wait(waitScope()).unwrap());
  fake_->on_getIntegerData = [](const NodePath&) -> int64_t { return 7; };
  EXPECT_EQ(adapter_->getIntegerData(NodePath("/a")).wait(waitScope()).unwrap(), 7);
}

TEST_F(AsyncAdapterTest, OperationsWaitForTheRunningPollInsteadOfOverlappingIt) {
  bool polling = false;
  bool overlapped = false;
  fake_->on_pollWithYield = [&](SubscriptionGroupId, VxEventAllocator&, std::chrono::milliseconds duration,
                                const ExecutionFlow& flow) -> std::optional<VxEventHolder> {
    polling = true;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) flow.suspendFor(1ms);
    polling = false;
    return std::nullopt;
  };
  fake_->on_getDoubleData = [&](const NodePath&) {
    // The flag stays set once a get has run while a poll was between its start and its end,
    // suspensions included.
    overlapped = overlapped || polling;
    return 2.5;
  };
  auto first = adapter_->poll(SubscriptionGroupId(1), *allocator_, 50ms);
  auto second = adapter_->poll(SubscriptionGroupId(1), *allocator_, 50ms);
  first.promise().poll(waitScope());
  turn(10ms);
  // About 10 ms into a poll of 50 ms, so the first poll is suspended but not finished and the get
  // cannot settle yet. Whether it runs before or after the second poll is left open.
  auto get = adapter_->getDoubleData(NodePath("/a"));
  EXPECT_FALSE(get.promise().poll(waitScope()));
  EXPECT_EQ(std::move(get).wait(waitScope()).unwrap(), 2.5);
  std::move(first).wait(waitScope());
  std::move(second).wait(waitScope());
  EXPECT_FALSE(overlapped);
}

TEST_F(AsyncAdapterTest, DisconnectEndsTheWaitsTakenBeforeIt) {
  bool connected = true;
  fake_->on_isConnected = [&] { return connected; };
  // Changes what on_isConnected reports, so that the second disconnect finds the adapter
  // unconnected.
  fake_->on_disconnect = [&] { connected = false; };
  auto before = adapter_->onDisconnect();
  adapter_->disconnect();
  EXPECT_FALSE(std::move(before).wait(waitScope()).hasException());

  auto after = adapter_->onDisconnect();
  adapter_->disconnect();  // not connected: fulfils nothing
  EXPECT_FALSE(after.promise().poll(waitScope()));

  logging::testing::LogCapture capture;
  // Destroying the adapter drops the fulfiller of the wait that is left. kj breaks such a promise
  // with the text checked below; the adapter logs it and still settles the wait without an
  // exception.
  adapter_.reset();
  EXPECT_FALSE(std::move(after).wait(waitScope()).hasException());
  EXPECT_NE(capture.text().find("onDisconnect completed with an exception: Awaited value will not be produced."),
            std::string::npos);
}

TEST_F(AsyncAdapterTest, ACloneStartsUnconnected) {
  // Only the original's fake is scripted as connected, so a clone that shared it would report true
  // as well.
  fake_->on_isConnected = [] { return true; };
  auto clone = adapter_->clone();
  EXPECT_TRUE(adapter_->isConnected());
  EXPECT_FALSE(clone->isConnected());
  EXPECT_TRUE(clone->needsDirectPolling());
}

}  // namespace
}  // namespace oxmira
