// GCC 12 at -O2 reports the members of kj's holder of a settled ExceptionOr as maybe uninitialised in its
// destructor, which destroys only what it holds; the pragma must come before the standard headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "io/protocol/session/client-async/blocking_connection_adapter.h"

#include <gtest/gtest.h>
#include <kj/debug.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "errors/client_exceptions.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "io/protocol/session/client-async/fake_async_connection.h"
#include "io/protocol/session/client-async/precise_timeout.h"
#include "io/protocol/session/client/execution_flow.h"
#include "utils/kj/kj_io_context_thread.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using testing::FakeAsyncConnection;
using kj_asio::Hopefully;

// A blocking adapter over a scriptable connection, on an event-loop thread of its own.
struct AdapterFixture {
  // The fake is handed to the adapter, which owns it; the plain pointer stays for scripting.
  // Handlers run on the loop thread, so set them while no operation is in progress.
  explicit AdapterFixture(std::chrono::milliseconds timeout = 2000ms)
      : thread(kj_asio::spawnKjThread("adapter_test")),
        fake(new FakeAsyncConnection),
        adapter(kj_asio::makeExecutor(kj_asio::RunInSeparateThread{thread}),
                std::unique_ptr<AsyncClientConnection>(fake), timeout) {}

  kj::Timer& timer() { return (*thread)->timer(); }

  // Declared before the adapter and so released after it: the adapter needs a living loop to
  // destroy its connection there.
  SharedRunnable<kj_asio::KjIoContextThread> thread;
  FakeAsyncConnection* fake;
  BlockingConnectionAdapter adapter;
};

// Wraps a value as an operation that has settled before the adapter starts to wait for it.
template <class T>
Hopefully<T> ready(T value) {
  return Hopefully<T>(ExceptionOr<T>(std::move(value)));
}

// Catches E and what derives from it; another class escapes and fails the test. The text for no
// throw makes a failed comparison readable.
template <class E, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(BlockingConnectionAdapter, ReturnsValuesAndRethrowsTheConnectionsOwnExceptions) {
  AdapterFixture f;
  f.fake->on_getDoubleData = [](const NodePath& path) {
    EXPECT_EQ(path.string(), "/dev1234/demods/0/rate");
    return ready(1.5);
  };
  EXPECT_EQ(f.adapter.getDoubleData(NodePath("/dev1234/demods/0/rate")), 1.5);

  // The bytes come back in the buffer the connection produced, moved, never copied.
  const unsigned char* produced = nullptr;
  f.fake->on_getBinaryData = [&](const NodePath&) {
    std::vector<unsigned char> bytes(1000, 7);
    // Only the address is kept, to be compared with that of the buffer which the caller receives.
    produced = bytes.data();
    return ready(std::move(bytes));
  };
  const auto bytes = f.adapter.getBinaryData(NodePath("/a"));
  EXPECT_EQ(bytes.size(), 1000u);
  EXPECT_EQ(bytes.data(), produced);

  f.fake->on_getIntegerData = [](const NodePath&) {
    return Hopefully<int64_t>(
        ExceptionOr<int64_t>(std::make_exception_ptr(ApiNotFoundException("Node /a not found"))));
  };
  // The expected text is taken from an equal exception, so the test does not depend on how what()
  // is composed.
  EXPECT_EQ(messageOf<ApiNotFoundException>([&] { f.adapter.getIntegerData(NodePath("/a")); }),
            std::string(ApiNotFoundException("Node /a not found").what()));

  // A throw from the call itself reaches the caller with its class, not as a loop failure.
  f.fake->on_getComplexData = [](const NodePath&) -> Hopefully<std::complex<double>> {
    throw ApiConnectionException("Not connected to a data server.");
  };
  EXPECT_THROW(f.adapter.getComplexData(NodePath("/a")), ApiConnectionException);
}

TEST(BlockingConnectionAdapter, AnOperationThatOutlivesItsTimeOutIsCancelledAndNamed) {
  AdapterFixture f(100ms);
  // Written on the loop thread and read on this one, hence atomic; shared, because the deferred
  // action keeps its own reference.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  f.fake->on_getDoubleData = [&](const NodePath&) {
    // The attached action runs when the promise is destroyed, which for a promise that never
    // settles means that it was cancelled.
    return Hopefully<double>(kj::Promise<ExceptionOr<double>>(kj::NEVER_DONE).attach(kj::defer([cancelled] {
      *cancelled = true;
    })));
  };
  EXPECT_EQ(messageOf<VXTimeoutException>([&] { f.adapter.getDoubleData(NodePath("/a")); }),
            "Execution of getDoubleData took longer than 100ms. No answer to getDouble of /a from the data server "
            "within 0.1 s.");
  // Read right after the throw: the operation must already be cancelled when the caller gets its
  // exception.
  EXPECT_TRUE(*cancelled);
}

TEST(BlockingConnectionAdapter, LoopFailuresAreConnectionFailuresNotTimeOuts) {
  // The time-out is 60 s and the limit below 30 s, so a failure that merely waited for the
  // time-out would be noticed.
  AdapterFixture f(60000ms);
  f.fake->on_getDoubleData = [](const NodePath&) {
    // This breaks the promise itself instead of settling it with an exception in the result, the
    // other way in which an operation can fail.
    return Hopefully<double>(kj::Promise<ExceptionOr<double>>(KJ_EXCEPTION(DISCONNECTED, "peer went away")));
  };
  const auto start = std::chrono::steady_clock::now();
  const auto message = messageOf<ApiConnectionException>([&] { f.adapter.getDoubleData(NodePath("/a")); });
  EXPECT_NE(message.find("peer went away"), std::string::npos) << message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(BlockingConnectionAdapter, VectorTransfersRaiseTheirTimeOutAndEndTransactionTakesTheSum) {
  using Adapter = BlockingConnectionAdapter;
  EXPECT_EQ(Adapter::vectorTransferEstimate(VX_VECTOR_ELEMENT_TYPE_UINT8, 0), 0ms);
  // The estimate is 1 ms for 32,000 bytes, rounded down: 31,999 bytes give 0 and 8,000,000 give
  // 250. The count is in elements, so 25,000,000 doubles are 200,000,000 bytes and give 6250 ms.
  EXPECT_EQ(Adapter::vectorTransferEstimate(VX_VECTOR_ELEMENT_TYPE_UINT8, 31999), 0ms);
  EXPECT_EQ(Adapter::vectorTransferEstimate(VX_VECTOR_ELEMENT_TYPE_UINT8, 8000000), 250ms);
  EXPECT_EQ(Adapter::vectorTransferEstimate(VX_VECTOR_ELEMENT_TYPE_DOUBLE, 25000000), 6250ms);

  AdapterFixture f(50ms);
  // The time-out is four times the estimate, but never less than the configured one: 4 x 6250 is
  // 25000, whereas 4 x 10 is only 40 and the configured 50 applies.
  EXPECT_EQ(f.adapter.calculateTimeout(6250ms), 25000ms);
  EXPECT_EQ(f.adapter.calculateTimeout(10ms), 50ms);

  f.fake->on_setVector = [](const NodePath&, const void*, VXVectorElementType_enum, size_t, SetValueMode) {
    return Hopefully<void>(ok());
  };
  // Never settles, so the message of the time-out reveals which limit was in force.
  f.fake->on_endTransaction = [] { return Hopefully<void>(kj::Promise<ExceptionOr<void>>(kj::NEVER_DONE)); };
  // 800,000 bytes: 25 ms each, outside a transaction too; their sum times four is the next end's time-out.
  std::vector<double> data(100000);
  f.adapter.setVector(NodePath("/a"), data.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, data.size(), SetValueMode{});
  f.adapter.setVector(NodePath("/a"), data.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, data.size(), SetValueMode{});
  // Two estimates of 25 ms add up to 50, and four times that is 200 ms, above the configured 50.
  EXPECT_EQ(messageOf<VXTimeoutException>([&] { f.adapter.endTransaction(); }),
            "Execution of endTransaction took longer than 200ms.");
  // The first end used the sum up although it timed out, so the second falls back to the
  // configured time-out.
  EXPECT_EQ(messageOf<VXTimeoutException>([&] { f.adapter.endTransaction(); }),
            "Execution of endTransaction took longer than 50ms.");
}

TEST(BlockingConnectionAdapter, InterruptFailsTheOperationsInProgressAndLaterOnesUntilDisconnect) {
  // Without an interrupt both would end after 20 s: the get with its time-out, the poll with nothing.
  AdapterFixture f(20000ms);
  // Counts both cancellations, the get's and the poll's, on the loop thread.
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  f.fake->on_getDoubleData = [&](const NodePath&) {
    return Hopefully<double>(kj::Promise<ExceptionOr<double>>(kj::NEVER_DONE).attach(kj::defer([cancelled] {
      ++*cancelled;
    })));
  };
  f.fake->on_poll = [&](SubscriptionGroupId, VxEventAllocator&, std::chrono::milliseconds duration) {
    return Hopefully<std::optional<VxEventHolder>>(f.timer()
                                                       .afterDelay(duration.count() * kj::MILLISECONDS)
                                                       .then([] {
                                                         return ExceptionOr<std::optional<VxEventHolder>>(
                                                             std::optional<VxEventHolder>());
                                                       })
                                                       .attach(kj::defer([cancelled] { ++*cancelled; })));
  };
  auto allocator = DynamicVxEventAllocator::create();
  // A get and a poll that the connection never answers, each waiting on a thread of its own.
  auto get = std::async(std::launch::async, [&] {
    return messageOf<ApiConnectionException>([&] { f.adapter.getDoubleData(NodePath("/a")); });
  });
  auto poll = std::async(std::launch::async, [&] {
    return messageOf<ApiConnectionException>([&] { f.adapter.poll(SubscriptionGroupId(1), *allocator, 20000ms); });
  });
  // Gives both operations time to reach the loop. One that arrived after the interrupt would fail
  // with the same text but never start, and the count of cancellations would fall short of 2.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  f.adapter.interrupt();
  const std::string interrupted =
      ApiConnectionException("The call was interrupted: its connection to the data server is being closed.").what();
  EXPECT_EQ(get.get(), interrupted);
  EXPECT_EQ(poll.get(), interrupted);
  // Far below the 20 s after which both would have ended by themselves.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(*cancelled, 2) << "the interrupted operations are cancelled on the loop";

  // Later operations fail at once, without reaching the connection, until the owner disconnects.
  bool reached = false;
  f.fake->on_getIntegerData = [&](const NodePath&) {
    reached = true;
    return ready(int64_t{7});
  };
  // The interrupt is a lasting state and not a single event: the call fails with the same text and
  // the handler is not run.
  EXPECT_EQ(messageOf<ApiConnectionException>([&] { f.adapter.getIntegerData(NodePath("/a")); }), interrupted);
  EXPECT_FALSE(reached);
  // Disconnecting ends the interrupted state; the same get then reaches the connection and returns
  // its value.
  f.adapter.disconnect();
  EXPECT_EQ(f.adapter.getIntegerData(NodePath("/a")), 7);
}

TEST(BlockingConnectionAdapter, PollHasNoTimeOutOfTheAdapterAndPollWithYieldIsRefused) {
  // The configured time-out of 20 ms is much shorter than the poll of 150 ms, so the poll could
  // not end normally if the adapter applied it.
  AdapterFixture f(20ms);
  f.fake->on_poll = [&](SubscriptionGroupId group, VxEventAllocator&, std::chrono::milliseconds duration) {
    EXPECT_EQ(group.value(), 3u);
    return Hopefully<std::optional<VxEventHolder>>(
        f.timer().afterDelay(duration.count() * kj::MILLISECONDS).then([] {
          return ExceptionOr<std::optional<VxEventHolder>>(std::optional<VxEventHolder>());
        }));
  };
  auto allocator = DynamicVxEventAllocator::create();
  EXPECT_FALSE(f.adapter.poll(SubscriptionGroupId(3), *allocator, 150ms).has_value());

  BlockingExecutionFlow flow;
  EXPECT_EQ(messageOf<Exception>([&] { f.adapter.pollWithYield(SubscriptionGroupId(1), *allocator, 1ms, flow); }),
            "Unimplemented function called");
}

TEST(BlockingConnectionAdapter, SyncDropsTimestampsAndPassesFailures) {
  AdapterFixture f;
  // The blocking sync returns nothing, so the timestamp 42 has nowhere to go; only success or
  // failure reaches the caller.
  f.fake->on_sync = [] { return ready(std::vector<SyncTimestamp>{{DeviceSerial("dev1234"), 42}}); };
  EXPECT_NO_THROW(f.adapter.sync());
  f.fake->on_sync = [] {
    return Hopefully<std::vector<SyncTimestamp>>(
        ExceptionOr<std::vector<SyncTimestamp>>(std::make_exception_ptr(ApiServerException(VX_ERROR_GENERAL, "sync failed", std::nullopt))));
  };
  EXPECT_THROW(f.adapter.sync(), ApiServerException);
}

TEST(BlockingConnectionAdapter, ConcurrentCallersEachGetTheirOwnResult) {
  AdapterFixture f;
  f.fake->on_getIntegerData = [&](const NodePath& path) {
    // The path carries the expected answer: "/2013" yields 2013, the value that caller 2 asks for
    // in round 13.
    const auto value = static_cast<int64_t>(std::stoll(path.string().substr(1)));
    // Settles on a later turn, so the callers' operations interleave on the loop.
    return Hopefully<int64_t>(f.timer().afterDelay(1 * kj::MILLISECONDS).then([value] {
      return ExceptionOr<int64_t>(value);
    }));
  };
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < 4; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 50; ++i) {
        // With fewer than 1000 rounds per caller the numbers never coincide, so an answer given to
        // the wrong caller shows as a mismatch.
        const int64_t expected = t * 1000 + i;
        if (f.adapter.getIntegerData(NodePath("/" + std::to_string(expected))) != expected) return false;
      }
      return true;
    }));
  }
  // get also rethrows what a caller's thread threw, so an exception fails the test too.
  for (auto& caller : callers) EXPECT_TRUE(caller.get());
}

TEST(BlockingConnectionAdapter, DestroysItsConnectionOnTheLoopAndClonesUnconnected) {
  // Shared with the fake, whose destructor writes to it, and read after both the fake and the
  // fixture are gone.
  auto destroyedOn = std::make_shared<std::optional<const kj::Executor*>>();
  const kj::Executor* loop = nullptr;
  {
    AdapterFixture f;
    f.fake->destroyedOn = destroyedOn;
    f.fake->on_isConnected = [] { return true; };
    (*f.thread)->executeSync([&] { loop = &kj::getCurrentThreadExecutor(); });
    EXPECT_TRUE(f.adapter.isConnected());
    auto clone = f.adapter.clone();
    EXPECT_FALSE(clone->isConnected());
    EXPECT_EQ(*f.fake->clones, 1);
  }
  ASSERT_NE(loop, nullptr);
  // The comparison has to follow the scope above, because the connection is destroyed only
  // together with its adapter. An optional left empty would not equal the loop either.
  EXPECT_EQ(*destroyedOn, loop);  // on the loop, whichever thread ran it then
}

TEST(BlockingConnectionAdapter, AStoppedLoopFailsCallsWithAConnectionException) {
  auto destroyedOn = std::make_shared<std::optional<const kj::Executor*>>();
  FakeAsyncConnection* left = nullptr;
  {
    AdapterFixture f;
    f.fake->destroyedOn = destroyedOn;
    f.fake->on_getDoubleData = [](const NodePath&) { return ready(1.0); };
    (*f.thread)->requestStop();
    (*f.thread)->stop();
    // A call made after the loop has stopped must fail instead of waiting for a thread that no
    // longer serves it.
    EXPECT_THROW(f.adapter.getDoubleData(NodePath("/a")), ApiConnectionException);
    // Saved now, because the fixture and its pointer are gone when the fake is freed.
    left = f.fake;
  }
  // With its loop gone the adapter cannot destroy the connection where it lives, and it never does so on
  // another thread: the connection is left behind. This fake holds nothing of the loop, so the test frees it.
  EXPECT_FALSE(destroyedOn->has_value());
  // Comes after the check, since deleting runs the same destructor that records where the fake was
  // destroyed.
  delete left;
}

TEST(PreciseTimeoutAfter, RendersTheTimeOutInTheUnitsOfItsSize) {
  // Below 1000 ms the time-out is written in whole milliseconds, from there on in seconds without
  // trailing zeros and with at most six significant digits in these cases: 1,234,567 ms is
  // 1234.567 s and appears as 1234.57s.
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> cases = {
      {0ms, "0ms"}, {250ms, "250ms"}, {999ms, "999ms"}, {1000ms, "1s"},
      {1500ms, "1.5s"}, {20000ms, "20s"}, {1234567ms, "1234.57s"}};
  for (const auto& [timeout, text] : cases) {
    EXPECT_EQ(toException(detail::operationTimedOut("getDoubleData", timeout)).description().message,
              "Execution of getDoubleData took longer than " + text + ".");
  }
}

TEST(PreciseTimeoutAfter, ASettledResultWinsEvenAgainstAZeroTimeOut) {
  auto thread = kj_asio::spawnKjThread("timeout_test");
  // Starts at 0 so that the 5 can come only from the continuation. executeSync waits for the
  // promise returned by the lambda, which keeps the references valid and has the value written
  // before it is read.
  ExceptionOr<int> result(0);
  (*thread)->executeSync([&] {
    // The operation is settled before the time-out of 0 ms is armed, so both are due at once and
    // the result must be preferred.
    return preciseTimeoutAfter((*thread)->timer(), 0ms, Hopefully<int>(ExceptionOr<int>(5)), "op")
        .release()
        .then([&](ExceptionOr<int>&& r) { result = std::move(r); });
  });
  EXPECT_EQ(result.unwrap(), 5);
}

}  // namespace
}  // namespace oxmira
