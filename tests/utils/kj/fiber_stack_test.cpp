#include "utils/kj/fiber_stack.h"

#include <gtest/gtest.h>
#include <kj/async.h>
#include <kj/exception.h>

#include <cstring>
#include <stdexcept>

namespace oxmira::kj_asio {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

constexpr size_t stackSize = 256 * 1024;

// Frames whose arrays the sanitizer guards, nested `depth` deep, waiting at the bottom.
__attribute__((noinline)) int waitBelowGuardedFrames(const FiberStackNotice& notice, kj::Promise<int>& promise,
                                                     kj::WaitScope& waitScope, int depth) {
  volatile char guarded[96];
  guarded[0] = static_cast<char>(depth);
  if (depth == 0) {
    return notice.wait(kj::mv(promise), waitScope) + guarded[0];
  }
  return waitBelowGuardedFrames(notice, promise, waitScope, depth - 1) + guarded[0];
}

// Writes over the stack below the caller, where the frames above lay.
__attribute__((noinline)) int fillStack() {
  volatile char area[32 * 1024];
  std::memset(const_cast<char*>(area), 1, sizeof area);
  return area[sizeof area - 1];
}

// A loop and a pool of fiber stacks (kj's destructors may throw: a local, not a fixture).
struct FiberLoop {
  kj::EventLoop loop;
  kj::WaitScope waitScope{loop};
  kj::FiberPool pool{stackSize};
};

TEST(FiberStackNotice, WaitPassesValuesAndExceptionsThrough) {
  FiberLoop fibers;
  auto& [loop, waitScope, pool] = fibers;
  auto values = startNoticedFiber(pool, stackSize, [](const FiberStackNotice& notice, kj::WaitScope& fiberScope) {
    EXPECT_EQ(notice.active(), addressSanitizer);
    int sum = notice.wait(kj::Promise<int>(40), fiberScope);
    notice.wait(kj::evalLater([] {}), fiberScope);
    sum += notice.wait(kj::evalLater([] { return 2; }), fiberScope);
    try {
      // kj runs the continuation on the fiber, inside the wait, and hands its exception on as its own.
      notice.wait(kj::evalLater([]() -> int { throw std::runtime_error("failed below"); }), fiberScope);
      ADD_FAILURE() << "no exception";
    } catch (const kj::Exception& e) {
      EXPECT_TRUE(kj::StringPtr(e.getDescription()).endsWith("failed below"));
    }
    return sum;
  });
  EXPECT_EQ(values.wait(waitScope), 42);
}

TEST(FiberStackNotice, PooledStackIsCleanAfterAFiberEndedByAnException) {
  // The exception comes out of a continuation kj runs inside the wait, below frames the sanitizer guards; the
  // next fiber on the pooled stack writes where they lay.
  FiberLoop fibers;
  auto& [loop, waitScope, pool] = fibers;
  for (int round = 0; round < 3; ++round) {
    auto failing = startNoticedFiber(pool, stackSize, [](const FiberStackNotice& notice, kj::WaitScope& fiberScope) {
      auto failed = kj::evalLater([]() -> int { throw std::runtime_error("no value"); });
      return waitBelowGuardedFrames(notice, failed, fiberScope, 8);
    });
    EXPECT_THROW(failing.wait(waitScope), kj::Exception);
    auto filling = startNoticedFiber(pool, stackSize, [](const FiberStackNotice&, kj::WaitScope&) {
      return fillStack();
    });
    EXPECT_EQ(filling.wait(waitScope), 1);
  }
}

TEST(FiberStackNotice, AFiberDroppedInAWaitUnwindsThroughKjAndItsStackStaysClean) {
  // Dropping the fiber's promise resumes the fiber with kj's exception of cancellation, thrown inside the wait
  // below guarded frames; kj catches and rethrows it above the fiber's function, on the fiber's stack.
  FiberLoop fibers;
  auto& [loop, waitScope, pool] = fibers;
  for (int round = 0; round < 3; ++round) {
    int unwound = 0;
    {
      auto waiting = startNoticedFiber(pool, stackSize, [&unwound](const FiberStackNotice& notice,
                                                                   kj::WaitScope& fiberScope) {
        struct Count {
          int& count;
          ~Count() { ++count; }
        } count{unwound};
        kj::Promise<int> never = kj::NEVER_DONE;
        return waitBelowGuardedFrames(notice, never, fiberScope, 8);
      });
      EXPECT_FALSE(waiting.poll(waitScope));
    }
    EXPECT_EQ(unwound, 1);
    auto filling = startNoticedFiber(pool, stackSize, [](const FiberStackNotice&, kj::WaitScope&) {
      return fillStack();
    });
    EXPECT_EQ(filling.wait(waitScope), 1);
  }
}

}  // namespace
}  // namespace oxmira::kj_asio
