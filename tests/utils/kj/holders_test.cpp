/*
 * Exercises the small holders around kj: ones that contain a throwing destructor, settle a value
 * across threads, keep a moved value alive, and carry errors as values through promise chains. The
 * promise tests share one event loop, and their continuations run while the test waits on its
 * scope. A failure travels in two ways here: as an ExceptionOr inside a fulfilled promise, which
 * unwrap() throws, or as a broken kj promise, which wait() itself throws. Tests that expect a log
 * line, or none, capture the log before the code under test runs.
 */
#include <gtest/gtest.h>
#include <kj/async.h>
#include <kj/debug.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "logging/log_capture.h"
#include "utils/kj/any_movable.h"
#include "utils/kj/collapse.h"
#include "utils/kj/destructor_catcher.h"
#include "utils/kj/hopefully.h"
#include "utils/kj/standalone_promise.h"

namespace oxmira {
namespace {

using kj_asio::Hopefully;
using kj_asio::ifOk;

struct ThrowsOnDestruction {
  bool armed = true;
  ThrowsOnDestruction() = default;
  // Moving disarms the source, so a chain of moves leaves one object that throws, and the count of
  // logged lines shows how many destructors failed.
  ThrowsOnDestruction(ThrowsOnDestruction&& other) noexcept : armed(other.armed) { other.armed = false; }
  // Destructors are noexcept by default; without noexcept(false) the throw would end the process
  // before a holder could catch it.
  ~ThrowsOnDestruction() noexcept(false) {
    if (armed) throw std::runtime_error("dtor failed");
  }
};

TEST(DestructorCatcher, LogsAndSwallowsThrowingDestructor) {
  logging::testing::LogCapture capture;
  {
    utils::DestructorCatcher<ThrowsOnDestruction> holder;
    // Destroyed first, being declared last: it is the armed one and gives the single logged line.
    utils::DestructorCatcher<ThrowsOnDestruction> moved(
        std::move(holder));  // the moved-from one does nothing
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u) << capture.text();
  EXPECT_NE(lines[0].find("DestructorCatcher dtor: Caught exception: dtor failed"), std::string::npos);
}

TEST(StandalonePromise, EveryWaiterReturnsAndFirstSettlementWins) {
  utils::StandalonePromise<int> slot;
  std::atomic<int> sum{0};
  std::thread a([&] { sum += slot.get(); });
  std::thread b([&] { sum += slot.get(); });
  // Gives both threads time to block in get() before the value arrives. The sum does not depend on
  // it, as a late get() returns the settled value too.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  slot.set(21);
  // Neither this value nor the rejection after it replaces 21, so the two waiters add up to 21 +
  // 21 = 42.
  slot.set(5);
  slot.reject(Exception("late"));
  a.join();
  b.join();
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(slot.get(), 21);

  utils::StandalonePromise<int> rejected;
  rejected.reject(VXIOTimeoutException("gone"));
  rejected.set(1);
  EXPECT_THROW(rejected.get(), VXIOTimeoutException);
}

TEST(AnyMovable, KeepsValueAliveUntilLastHolder) {
  auto value = std::make_shared<int>(3);
  // Watches without owning: once the shared_ptr is moved into the holder, the holders alone decide
  // when the int dies.
  std::weak_ptr<int> watch = value;
  {
    AnyMovable holder(std::move(value));
    AnyMovable moved(std::move(holder));
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(AnyMovable().empty());
  }
  EXPECT_TRUE(watch.expired());
}

class HopefullyTest : public ::testing::Test {
 protected:
  // The order matters: the scope needs a living loop and must go before it, and the reference
  // below binds to the scope. The catcher keeps kj's throwing destructor from making the fixture's
  // own one throw, which gtest's base class does not permit.
  utils::DestructorCatcher<kj::EventLoop> loop;
  utils::DestructorCatcher<kj::WaitScope> scope{*loop};
  kj::WaitScope& waitScope = *scope;
};

TEST_F(HopefullyTest, ContinuationsRunOnlyOnSuccess) {
  int calls = 0;
  // 20 becomes 21, then "42". The second step returns a Hopefully itself, and the chain yields its
  // string rather than a nested promise.
  auto chained = Hopefully<int>(ExceptionOr<int>(20))
                     .then([&](int n) {
                       ++calls;
                       return n + 1;
                     })
                     .then([&](int n) {
                       ++calls;
                       return Hopefully<std::string>(ExceptionOr<std::string>(std::to_string(n * 2)));
                     });
  EXPECT_EQ(std::move(chained).wait(waitScope).unwrap(), "42");
  EXPECT_EQ(calls, 2);

  // The error crosses steps whose value types go from void to int and back, and keeps its own
  // exception type. Neither step runs, so the count stays at 2.
  auto failed = Hopefully<void>(wrapException(VXIOTimeoutException("lost")))
                    .then([&] {
                      ++calls;
                      return 1;
                    })
                    .then([&](int) { ++calls; });
  auto result = std::move(failed).wait(waitScope);
  EXPECT_EQ(calls, 2);
  EXPECT_THROW(result.unwrap(), VXIOTimeoutException);
}

TEST_F(HopefullyTest, ThrowingContinuationBecomesErrorValue) {
  auto result = Hopefully<int>(ExceptionOr<int>(1))
                    .then([](int) -> int { throw std::runtime_error("bad step"); })
                    .wait(waitScope);
  // wait() returned normally: the throw inside the step became the result's error, and unwrap()
  // gives it back with its original type.
  ASSERT_TRUE(result.hasException());
  EXPECT_THROW(result.unwrap(), std::runtime_error);

  // A broken promise is a library failure: it passes through without calling the step.
  bool called = false;
  kj::Promise<ExceptionOr<int>> broken = KJ_EXCEPTION(DISCONNECTED, "peer gone");
  auto chained = Hopefully<int>(std::move(broken)).then([&](int) { called = true; });
  EXPECT_THROW(std::move(chained).wait(waitScope), kj::Exception);
  EXPECT_FALSE(called);
}

TEST_F(HopefullyTest, CatchIgnoreResultAndFlattening) {
  int handled = 0;
  Hopefully<void>(wrapException(VXIOTimeoutException("slow")))
      .catch_([&](const Exception& e) {
        ++handled;
        EXPECT_STREQ(e.what(), "slow");
      })
      .wait(waitScope);
  Hopefully<void>(ok()).catch_([&](const Exception&) { ++handled; }).wait(waitScope);
  EXPECT_EQ(handled, 1);

  EXPECT_FALSE(Hopefully<int>(ExceptionOr<int>(5)).ignoreResult().wait(waitScope).hasException());
  // The inner Hopefully exists only once the loop runs the lambda, so the outer one has to wait
  // through both layers to reach 7.
  kj::Promise<Hopefully<int>> nested = kj::evalLater([] { return Hopefully<int>(ExceptionOr<int>(7)); });
  EXPECT_EQ(Hopefully<int>(std::move(nested)).wait(waitScope).unwrap(), 7);

  // A promise of ExceptionOr<T> from a failed void result.
  utils::DestructorCatcher<kj::Promise<ExceptionOr<int>>> fromFailure(wrapException(Exception("x")));
  EXPECT_TRUE(fromFailure->wait(waitScope).hasException());
}

TEST(CollapseArray, KeepsFirstFailureAndLogsTheDroppedOnes) {
  logging::testing::LogCapture capture;
  // No elements means no failure, so an empty array collapses to success.
  EXPECT_FALSE(kj_asio::collapseArray(kj::Array<ExceptionOr<void>>()).hasException());
  auto successes = kj::heapArray<ExceptionOr<void>>({ok(), ok()});
  EXPECT_FALSE(kj_asio::collapseArray(successes).hasException());

  auto one = kj::heapArray<ExceptionOr<void>>({ok(), wrapException(Exception("only"))});
  EXPECT_THROW(kj_asio::collapseArray(one).unwrap(), Exception);
  // A lone failure is returned whole; nothing was dropped, so nothing is logged.
  EXPECT_EQ(capture.text(), "");

  auto three = kj::heapArray<ExceptionOr<void>>({wrapException(VXIOTimeoutException("first")), ok(),
                                                 wrapException(Exception("second")),
                                                 wrapException(std::runtime_error("third"))});
  try {
    kj_asio::collapseArray(std::move(three)).unwrap();
    FAIL();
  } catch (const VXIOTimeoutException& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  // The 3 counts all elements, the success among them, while the list names just the two failures
  // that were not returned.
  EXPECT_NE(
      capture.text().find("Collapsing 3 ExceptionOr<void> objects into one. The dropped exceptions are:\n"
                          "second\nstd::exception occurred: third"),
      std::string::npos)
      << capture.text();
}

TEST_F(HopefullyTest, JoinPromisesWaitsForAllAndCollapses) {
  auto promises = kj::heapArrayBuilder<kj::Promise<ExceptionOr<int>>>(3);
  bool lateRan = false;
  promises.add(kj::evalLater([] { return ExceptionOr<int>(1); }));
  // Already failed when the join starts, ahead of the last promise, so lateRan shows that a
  // failure does not cut the waiting short.
  promises.add(ExceptionOr<int>(wrapException(Exception("broken"))));
  promises.add(kj::evalLater([&] {
    lateRan = true;
    return ExceptionOr<int>(3);
  }));
  auto joined = kj_asio::joinPromises<int>(promises.finish()).wait(waitScope);
  EXPECT_TRUE(lateRan);
  EXPECT_TRUE(joined.hasException());

  auto fine = kj::heapArrayBuilder<kj::Promise<ExceptionOr<int>>>(2);
  fine.add(ExceptionOr<int>(4));
  fine.add(kj::evalLater([] { return ExceptionOr<int>(5); }));
  auto values = kj_asio::joinPromises<int>(fine.finish()).wait(waitScope).unwrap();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0] + values[1], 9);
}

}  // namespace
}  // namespace oxmira
