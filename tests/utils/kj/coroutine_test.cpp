#include <gtest/gtest.h>
#include <kj/debug.h>

#include "errors/exception.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/kj/hopefully_coroutine.h"

namespace oxmira::kj_asio {
namespace {

Hopefully<int> later(int value) {
  return Hopefully<int>(kj::evalLater([value] { return ExceptionOr<int>(value); }));
}

Hopefully<int> sum(int a, int b) {
  co_return co_await later(a) + co_await later(b);
}

Hopefully<int> failing() {
  co_await later(1);
  OXMIRA_THROW(VXIOTimeoutException("step failed"));
}

Hopefully<int> recovering() {
  try {
    co_return co_await failing();
  } catch (const VXIOTimeoutException&) {
    co_return -1;
  }
}

Hopefully<void> awaitBroken() {
  co_await Hopefully<int>(kj::Promise<ExceptionOr<int>>(KJ_EXCEPTION(DISCONNECTED, "library")));
}

class CoroutineTest : public ::testing::Test {
 protected:
  ThreadLocalExecutor<AsyncBehavior::deferred> local;
  kj::WaitScope& waitScope = local.waitScope();
};

TEST_F(CoroutineTest, AwaitsValuesAndTurnsExceptionsIntoErrorValues) {
  EXPECT_EQ(sum(20, 22).wait(waitScope).unwrap(), 42);
  auto failed = failing().wait(waitScope);
  EXPECT_THROW(failed.unwrap(), VXIOTimeoutException);
  EXPECT_EQ(recovering().wait(waitScope).unwrap(), -1);
  EXPECT_THROW(awaitBroken().wait(waitScope).unwrap(), kj::Exception);
}

TEST_F(CoroutineTest, BodyStartsAtTheCallAndDroppingTheResultIsSafe) {
  int reached = 0;
  auto body = [&]() -> Hopefully<void> {
    reached = 1;
    co_await later(0);
    reached = 2;
  };
  {
    auto dropped = body();
    EXPECT_EQ(reached, 1);
  }
  kj::evalLater([] {}).wait(waitScope);
  kj::evalLater([] {}).wait(waitScope);
  EXPECT_EQ(reached, 1);  // the dropped coroutine is never resumed
  body().wait(waitScope);
  EXPECT_EQ(reached, 2);
}

// Work that a dropped coroutine awaited is cancelled with it (a connect towards a host that does not answer
// would otherwise hold its socket until the system gives up).
TEST_F(CoroutineTest, DroppingTheResultCancelsTheAwaitedStep) {
  bool stepGone = false;
  auto never = kj::newPromiseAndFulfiller<ExceptionOr<int>>();
  auto body = [&]() -> Hopefully<int> {
    co_return co_await Hopefully<int>(kj::mv(never.promise).attach(kj::defer([&] { stepGone = true; })));
  };
  {
    auto dropped = body();
    kj::evalLater([] {}).wait(waitScope);
    EXPECT_FALSE(stepGone);
  }
  EXPECT_TRUE(stepGone);
  // The cancelled step's failure reaches a frame that is gone: it resumes nothing.
  kj::evalLater([] {}).wait(waitScope);
  kj::evalLater([] {}).wait(waitScope);
}

}  // namespace
}  // namespace oxmira::kj_asio
