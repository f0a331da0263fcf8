#include <gtest/gtest.h>
#include <kj/debug.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_capture.h"
#include "utils/kj/executors/any_executor.h"
#include "utils/kj/kj_io_context_thread.h"

namespace oxmira::kj_asio {
namespace {

using namespace std::chrono_literals;

std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// A kj exception caught on the calling thread: its description when it is one, else empty.
template <typename F>
std::string kjDescription(F&& f) {
  try {
    f();
  } catch (const kj::Exception& e) {
    return e.getDescription().cStr();
  } catch (...) {
  }
  return "";
}

TEST(KjIoContextThread, SpawnedThreadRunsWorkOnItsLoop) {
  auto thread = spawnKjThread("capnp_conn");
  std::string name;
  std::thread::id worker;
  (*thread)->executeSync([&] {
    name = threadName();
    worker = std::this_thread::get_id();
  });
  EXPECT_EQ(name, "capnp_conn");
  EXPECT_NE(worker, std::this_thread::get_id());

  // A promise returned by the work is awaited on the loop.
  bool timerFired = false;
  (*thread)->executeSync(
      [&] { return (*thread)->timer().afterDelay(5 * kj::MILLISECONDS).then([&] { timerFired = true; }); });
  EXPECT_TRUE(timerFired);
}

TEST(KjIoContextThread, FailuresOfWorkArriveAsKjExceptions) {
  auto thread = spawnKjThread("failing_work");
  EXPECT_THROW((*thread)->executeSync([] { KJ_FAIL_REQUIRE("thrown on the loop"); }), kj::Exception);
  try {
    (*thread)->executeSync([]() -> kj::Promise<void> {
      return kj::evalLater([]() -> kj::Promise<void> { return KJ_EXCEPTION(DISCONNECTED, "broken later"); });
    });
    FAIL();
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::DISCONNECTED);
  }
  // The loop survives failed work.
  int answer = 0;
  (*thread)->executeSync([&] { answer = 42; });
  EXPECT_EQ(answer, 42);
}

TEST(KjIoContextThread, LastOwnerStopsAndJoinsThread) {
  std::weak_ptr<KjIoContextThread> watch;
  {
    auto thread = spawnKjThread("short_lived");
    watch = thread->get();
    auto copy = thread;
    EXPECT_TRUE(watch.lock()->isRunning());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(KjIoContextThread, StopRequestBeforeStartupBreaksWaiters) {
  ExceptionCarrier carrier(4);
  auto thread = std::make_shared<KjIoContextThread>(true, "never_started", carrier);
  thread->requestStop();
  try {
    thread->waitStartup();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "never_started is requested to stop.");
  }
  EXPECT_THROW(thread->executeSync([] {}), Exception);

  // After a successful start-up a stop request leaves the published context alone.
  auto running = spawnKjThread("running", carrier);
  (*running)->requestStop();
  EXPECT_NO_THROW((*running)->waitStartup());
}

TEST(ThreadLocalExecutionContext, OnePerThreadWhileReferenced) {
  auto first = ThreadLocalExecutionContext::getThreadLocal();
  auto second = ThreadLocalExecutionContext::getThreadLocal();
  EXPECT_EQ(first.get(), second.get());
  std::thread([&] { EXPECT_NE(ThreadLocalExecutionContext::getThreadLocal().get(), first.get()); }).join();
  first = nullptr;
  second = nullptr;
  auto fresh = ThreadLocalExecutionContext::getThreadLocal();
  EXPECT_NE(fresh.get(), nullptr);
}

TEST(KjIoContextThread, HandlersOfSpawnedThreadsStayValid) {
  auto a = spawnKjThread("loop_a");
  auto b = spawnKjThread("loop_b");
  std::string nameA, nameB;
  (*a)->executeSync([&] { nameA = threadName(); });
  (*b)->executeSync([&] { nameB = threadName(); });
  EXPECT_EQ(nameA, "loop_a");
  EXPECT_EQ(nameB, "loop_b");
}

// A thread whose I/O service cannot be launched.
class FailingLaunch : public KjIoContextThread {
 public:
  using KjIoContextThread::KjIoContextThread;

 protected:
  kj::Promise<AnyMovable> doLaunchIo(IoProvider&) override {
    return KJ_EXCEPTION(DISCONNECTED, "no service");
  }
};

TEST(KjIoContextThread, FailedLaunchIsFatalForTheLoopNotForTheProcess) {
  logging::testing::LogCapture capture;
  auto handler = detail::newTerminatingExceptionHandler("failing_loop (spawned from here)");
  auto thread = std::make_shared<FailingLaunch>(true, "failing_loop", handler);
  handler->setFailureHook([weak = std::weak_ptr<KjIoContextThread>(thread)](std::exception_ptr failure) {
    if (auto failed = weak.lock()) failed->markFailed(failure);
  });
  try {
    spawnKjThread(thread);
    FAIL() << "the launch failure must reach the spawning caller";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "no service");
    EXPECT_EQ(e.code().value(), 2);  // DISCONNECTED
  }
  ASSERT_TRUE(thread->hasThrown());
  EXPECT_THROW(thread->executeSync([] {}), Exception);
  EXPECT_NE(capture.text().find("Unhandled exception thrown by the failing_loop (spawned from here). "),
            std::string::npos)
      << capture.text();

  // Without throwing, a failed launch is logged and the loop stays idle until stopped.
  ExceptionCarrier carrier(4);
  auto lenient = std::make_shared<FailingLaunch>(false, "lenient", carrier);
  lenient->start();
  EXPECT_THROW(lenient->waitStartup(), Exception);
  lenient->stop();
  EXPECT_FALSE(lenient->hasThrown());
  EXPECT_NE(capture.text().find("KjIoContextThread failed to launch the I/O service with the following "
                                "exception, which will not be propagated further: no service"),
            std::string::npos);
}

TEST(KjIoContextThread, FailureOfRunningLoopBreaksPendingAndLaterCalls) {
  logging::testing::LogCapture capture;
  auto thread = spawnKjThread("doomed");
  auto pending = std::async(std::launch::async, [&] {
    try {
      (*thread)->executeSync([]() -> kj::Promise<void> { return kj::NEVER_DONE; });
    } catch (...) {
      return true;
    }
    return false;
  });
  std::this_thread::sleep_for(20ms);
  (*thread)->markFailed(std::make_exception_ptr(VXIOConnectionResetException("loop broke")));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  EXPECT_THROW((*thread)->executeSync([] {}), VXIOConnectionResetException);
}

TEST(TerminatingErrorHandler, LogsFatalAndHandsFailureToHook) {
  logging::testing::LogCapture capture;
  TerminatingErrorHandler handler("loop n");
  std::exception_ptr seen;
  handler.setFailureHook([&](std::exception_ptr failure) { seen = failure; });
  auto kjException = KJ_EXCEPTION(FAILED, "task died");
  const std::string kjText = kj::str(kjException).cStr();
  handler.taskFailed(kj::mv(kjException));
  ASSERT_TRUE(seen);
  EXPECT_THROW(std::rethrow_exception(seen), kj::Exception);
  EXPECT_NE(capture.text().find("Unhandled exception thrown by the loop n. " + kjText), std::string::npos)
      << capture.text();
  EXPECT_NE(capture.text().find("fatal"), std::string::npos);
}

// ---- executors ----------------------------------------------------------------------------

TEST(Executors, RejectsUnknownBehaviour) {
  try {
    makeExecutor(RunLocally{static_cast<AsyncBehavior>(2)});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unrecognized async behavior option.");
  }
}

TEST(Executors, ImmediateRunsInsideTheCallDeferredInALaterTurn) {
  ThreadLocalExecutor<AsyncBehavior::immediate> immediate;
  ThreadLocalExecutor<AsyncBehavior::deferred> deferred;
  bool ranNow = false, ranLater = false;
  auto settled = immediate.executeAsync([&] { ranNow = true; });
  EXPECT_TRUE(ranNow);
  EXPECT_TRUE(settled.promise().poll(immediate.waitScope()));
  auto pending = deferred.executeAsync([&] { return 3; });
  EXPECT_FALSE(ranLater);
  auto later = deferred.executeAsync([&] { ranLater = true; });
  EXPECT_EQ(std::move(pending).wait(deferred.waitScope()).unwrap(), 3);
  std::move(later).wait(deferred.waitScope());
  EXPECT_TRUE(ranLater);

  auto local = makeExecutor(RunLocally{AsyncBehavior::immediate});
  EXPECT_EQ(local.asyncBehavior(), AsyncBehavior::immediate);
  EXPECT_EQ(local.execute([] { return Hopefully<int>(ExceptionOr<int>(8)); }).unwrap(), 8);
}

TEST(Executors, DedicatedExecutorSharesItsThreadAndReturnsErrorsAsValues) {
  std::weak_ptr<KjIoContextThread> watch;
  {
    auto thread = spawnKjThread("capnp_conn");
    watch = thread->get();
    auto executor = makeExecutor(RunInSeparateThread{thread});
    thread.reset();
    AnyExecutor copy = executor;
    EXPECT_EQ(copy.asyncBehavior(), AsyncBehavior::deferred);
    EXPECT_EQ(&getIoProviderOf(copy), static_cast<IoProvider*>(watch.lock().get()));

    auto value = copy.execute([] { return Hopefully<std::string>(ExceptionOr<std::string>(threadName())); });
    EXPECT_EQ(value.unwrap(), "capnp_conn");
    auto error = executor.execute([] { return Hopefully<int>(wrapException(VXIOTimeoutException("late"))); });
    EXPECT_THROW(error.unwrap(), VXIOTimeoutException);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Executors, ManyCallersOnOneExecutorAreSerialisedByTheLoop) {
  auto executor = makeExecutor(RunInSeparateThread{spawnKjThread("busy")});
  int counter = 0;  // touched only on the loop thread
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([executor, &counter]() mutable {
      for (int i = 0; i < 100; ++i) {
        auto result = executor.execute([&] {
          ++counter;
          return Hopefully<void>(kj::evalLater([] { return ok(); }));
        });
        result.unwrap();
      }
    });
  }
  for (auto& caller : callers) caller.join();
  int total = 0;
  executor.execute([&] {
    total = counter;
    return Hopefully<void>(ok());
  });
  EXPECT_EQ(total, 800);
}

// A blocked caller watches for its outcome a while before it sleeps, and the loop watches its queue a while
// before it sleeps: whether the outcome arrives while the caller watches, as it parks or long after, and
// whether a call arrives while the loop watches, just as its watch ends (1 µs: nearly every look is its
// last) or while it sleeps, every call is taken and settled once, with the failure's description, and
// nobody sleeps for good. Several callers at once make the loop settle while others park. The default
// watches (nullopt) judge from the recent calls, which here mix outcomes at once with 2 ms waits.
TEST(KjIoContextThread, BlockedCallersGetEveryOutcomeWhateverTheirWatch) {
  using Watch = std::optional<std::chrono::nanoseconds>;
  const Watch callerWatches[] = {std::nullopt, 0ns, 2us, 50us, 1s};
  const Watch loopWatches[] = {std::nullopt, 0ns, 1us, 50us, 1s};
  const auto text = [](Watch watch) { return watch ? std::to_string(watch->count()) + " ns" : "adaptive"; };
  for (auto [watch, loopWatch] : [&] {
         std::vector<std::pair<Watch, Watch>> rows;
         for (auto caller : callerWatches) {
           for (auto loop : loopWatches) rows.emplace_back(caller, loop);
         }
         return rows;
       }()) {
    SCOPED_TRACE("caller watch " + text(watch) + ", loop watch " + text(loopWatch));
    auto thread = spawnKjThread("watching");
    (*thread)->setCallerWatch(watch);
    (*thread)->setLoopWatch(loopWatch);
    auto run = std::async(std::launch::async, [&] {
      std::atomic<int> succeeded{0};
      std::atomic<int> failedAsThrown{0};
      std::vector<std::thread> callers;
      for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
          for (int i = 0; i < 40; ++i) {
            switch ((i + t) % 4) {
              case 0:  // settled inside the hand-over
                (*thread)->executeSync([] {});
                ++succeeded;
                break;
              case 1:  // settled a loop turn later
                (*thread)->executeSync([] { return kj::evalLater([] {}); });
                ++succeeded;
                break;
              case 2:  // settled well after a short watch ended
                (*thread)->executeSync([&] { return (*thread)->timer().afterDelay(2 * kj::MILLISECONDS); });
                ++succeeded;
                break;
              default:
                try {
                  (*thread)->executeSync([]() -> kj::Promise<void> {
                    return kj::evalLater(
                        []() -> kj::Promise<void> { return KJ_EXCEPTION(FAILED, "late failure"); });
                  });
                } catch (const kj::Exception& e) {
                  if (std::string(e.getDescription().cStr()) == "late failure") ++failedAsThrown;
                }
            }
          }
        });
      }
      for (auto& caller : callers) caller.join();
      return std::pair<int, int>(succeeded, failedAsThrown);
    });
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(run.get(), std::make_pair(90, 30));
  }
}

// A loop that watches its queue for a minute still fires its timers, completes its reads and takes a promise
// fulfilled from another thread (as a name lookup's) meanwhile, and a stop ends its watch at once: each would
// otherwise wait for the watch's end, far beyond the watchdogs.
TEST(KjIoContextThread, AWatchingLoopServesItsTimersReadsAndStop) {
  auto thread = spawnKjThread("watching");
  (*thread)->setLoopWatch(1min);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  kj::AutoCloseFd written(sockets[1]);

  std::promise<void> timerFired;
  std::promise<char> byteRead;
  kj::Maybe<kj::Promise<void>> timer;  // made, kept and dropped on the loop
  kj::Maybe<kj::Promise<void>> reading;
  kj::Own<kj::AsyncIoStream> stream;
  char byte = 0;
  std::promise<void> handedOver;
  kj::Maybe<kj::Promise<void>> crossing;
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> fulfiller;  // dropped after the loop dropped its promise
  (*thread)->executeSync([&] {
    auto crossThread = kj::newPromiseAndCrossThreadFulfiller<void>();
    fulfiller = kj::mv(crossThread.fulfiller);
    crossing = crossThread.promise.then([&] { handedOver.set_value(); }).eagerlyEvaluate(nullptr);
    stream = (*thread)->wrapSocketFd(kj::AutoCloseFd(sockets[0]));
    timer = (*thread)
                ->timer()
                .afterDelay(1 * kj::MILLISECONDS)
                .then([&] { timerFired.set_value(); })
                .eagerlyEvaluate(nullptr);
    reading =
        stream->tryRead(&byte, 1, 1).then([&](size_t) { byteRead.set_value(byte); }).eagerlyEvaluate(nullptr);
  });
  // The loop now watches: the call it settled started the watch, and nothing else is queued.
  ASSERT_EQ(timerFired.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(::write(written.get(), "x", 1), 1);
  auto read = byteRead.get_future();
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(read.get(), 'x');
  fulfiller->fulfill();
  ASSERT_EQ(handedOver.get_future().wait_for(30s), std::future_status::ready);
  (*thread)->executeSync([&] {  // settling this call starts a watch again
    timer = nullptr;
    reading = nullptr;
    crossing = nullptr;
    stream = nullptr;
  });
  fulfiller = nullptr;

  auto stopped = std::async(std::launch::async, [&] { (*thread)->stop(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE((*thread)->isRunning());
}

// Calls that follow each other closely keep the loop watching, and each slice of its watch is queued for the
// loop's last turn, ahead of work queued there before (kj's evalLast, as the RPC layer uses): that work must
// still get its turn while the calls go on.
TEST(KjIoContextThread, CallsThatKeepTheLoopWatchingLetItsLastTurnWorkRun) {
  auto thread = spawnKjThread("watching");
  (*thread)->setLoopWatch(1s);  // no pause between calls ends it: only the bound on one watch's length does
  std::atomic<bool> lastTurnRan{false};
  std::atomic<int> calls{0};
  std::vector<std::future<void>> busy;
  for (int t = 0; t < 3; ++t) {
    busy.push_back(std::async(std::launch::async, [&] {
      const auto giveUp = std::chrono::steady_clock::now() + 30s;
      while (!lastTurnRan && std::chrono::steady_clock::now() < giveUp) {
        (*thread)->executeSync([] {});
        ++calls;
      }
    }));
  }
  while (calls < 1000) std::this_thread::yield();
  kj::Maybe<kj::Promise<void>> lastTurn;  // made and dropped on the loop
  (*thread)->executeSync(
      [&] { lastTurn = kj::evalLast([&] { lastTurnRan = true; }).eagerlyEvaluate(nullptr); });
  for (auto& caller : busy) caller.get();
  EXPECT_TRUE(lastTurnRan);
  (*thread)->executeSync([&] { lastTurn = nullptr; });
}

TEST(Executors, StopWhileWorkIsQueuedNeverHangsCallers) {
  auto thread = spawnKjThread("stopping");
  auto executor = makeExecutor(RunInSeparateThread{thread});
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([executor, &done, &failed]() mutable {
      for (int i = 0; i < 200; ++i) {
        try {
          executor.execute([] { return Hopefully<void>(kj::evalLater([] { return ok(); })); }).unwrap();
          ++done;
        } catch (...) {
          ++failed;  // the loop has ended: a catchable failure
        }
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  (*thread)->stop();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(done + failed, 800);
  EXPECT_FALSE((*thread)->isRunning());
}

TEST(KjIoContextThread, StopBreaksPendingWorkOfBothKindsOfCaller) {
  auto thread = spawnKjThread("ending");
  auto blocked = std::async(std::launch::async, [&]() -> std::string {
    try {
      (*thread)->executeSync([]() -> kj::Promise<void> { return kj::NEVER_DONE; });
    } catch (const kj::Exception& e) {
      return e.getDescription().cStr();
    }
    return "returned";
  });
  ThreadLocalExecutor<AsyncBehavior::deferred> local;
  auto waiting = (*thread)->executeAsync([]() -> kj::Promise<void> { return kj::NEVER_DONE; });
  auto settled = std::move(waiting).release().then(
      [](ExceptionOr<void>&&) { return std::string("returned"); },
      [](kj::Exception&& e) { return std::string(e.getDescription().cStr()); });
  std::this_thread::sleep_for(20ms);
  auto stopper = std::async(std::launch::async, [&] { (*thread)->stop(); });

  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), "The event loop of ending has ended.");
  EXPECT_EQ(settled.wait(local.waitScope()), "The event loop of ending has ended.");
  ASSERT_EQ(stopper.wait_for(10s), std::future_status::ready);
  EXPECT_THROW((*thread)->executeSync([] {}), std::exception);
}

TEST(Executors, ExecuteAsyncFromAnotherLoop) {
  auto thread = spawnKjThread("target");
  ThreadLocalExecutor<AsyncBehavior::deferred> local;
  std::thread::id ranOn;
  auto result = (*thread)->executeAsync([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_FALSE(std::move(result).wait(local.waitScope()).hasException());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  (*thread)->onStartup().wait(local.waitScope());
}

// ---- a loop lent to its blocked callers ----------------------------------------------------------------

// Blocked calls back to back until one ran on the calling thread, which the loop's thread lends its loop to
// once it has nothing to do: whether one did within `calls`. Right after it did, the loop is still lent.
bool aCallRanOnTheCaller(KjIoContextThread& thread, int calls) {
  for (int i = 0; i < calls; ++i) {
    std::thread::id ranOn;
    thread.executeSync([&] { ranOn = std::this_thread::get_id(); });
    if (ranOn == std::this_thread::get_id()) return true;
  }
  return false;
}

TEST(KjIoContextThread, BlockedCallersRunTheLentLoopOnTheirOwnThread) {
  auto thread = spawnKjThread("lending");
  (*thread)->setLending(1min);
  ASSERT_TRUE(aCallRanOnTheCaller(**thread, 1000));

  // On the loop: its timers, nested blocking calls (which run in place), promises of later turns, failures
  // and the loop's thread-local view all work as on the loop's own thread.
  bool nestedInPlace = false;
  bool timerFired = false;
  (*thread)->executeSync([&] {
    nestedInPlace = (*thread)->contextForNonKjThread().isLoopThread();
    (*thread)->executeSync([] {});
    return (*thread)->timer().afterDelay(2 * kj::MILLISECONDS).then([&] { timerFired = true; });
  });
  EXPECT_TRUE(nestedInPlace);
  EXPECT_TRUE(timerFired);
  EXPECT_EQ(kj::str(kjDescription([&] {
              (*thread)->executeSync([]() -> kj::Promise<void> {
                return kj::evalLater([]() -> kj::Promise<void> { return KJ_EXCEPTION(FAILED, "later"); });
              });
            })),
            "later");
  // The calling thread has no loop of its own afterwards.
  EXPECT_FALSE((*thread)->contextForNonKjThread().isLoopThread());
  ThreadLocalExecutor<AsyncBehavior::deferred> own;  // would fail if the caller's thread kept the loop

  // Lending off: every call is handed over.
  (*thread)->setLending(0ns);
  std::this_thread::sleep_for(5ms);  // a loop lent before takes it back when no blocked call came
  EXPECT_FALSE(aCallRanOnTheCaller(**thread, 20));
}

// A call handed over to the loop's thread keeps its loop watched until it settled, however long the loop would
// stay lent: what it waits for is read when it arrives, not when the lending ends.
TEST(KjIoContextThread, AHandedOverCallIsServedWhileItWaits) {
  auto thread = spawnKjThread("handed_over");
  (*thread)->setLending(1min);
  (*thread)->setLendingGap(1h);  // lent after every call
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  kj::AutoCloseFd writer(ends[1]);
  // The first call of a new loop is handed over; the loop is lent from its end on, so the next one runs on the
  // caller's thread.
  for (int round = 0; round < 2; ++round) {
    auto reading = std::async(std::launch::async, [&] {
      (*thread)->executeSync([&]() -> kj::Promise<void> {
        auto stream = (*thread)->wrapSocketFd(kj::AutoCloseFd(::dup(ends[0])));
        auto buffer = kj::heapArray<char>(1);
        auto read = stream->read(buffer.begin(), 1);
        return read.attach(kj::mv(stream), kj::mv(buffer));
      });
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(writer.get(), "x", 1), 1);
    const bool served = reading.wait_for(10s) == std::future_status::ready;
    if (!served) (*thread)->stop();  // ends the waiting call
    ASSERT_TRUE(served) << "round " << round;
    reading.get();
  }
  ::close(ends[0]);
}

// Blocked calls that settle at once, back to back, never let the loop run out of work of its own accord (kj
// runs the newest work first, and such a caller leaves the loop as soon as its call settled). Work handed over
// meanwhile, here a read that waits for its byte, is still started and served when the byte comes, not when
// the lending ends.
TEST(KjIoContextThread, CallsThatSettleAtOnceKeepNoOtherWorkFromTheLoop) {
  auto thread = spawnKjThread("settling");
  (*thread)->setLending(1min);
  (*thread)->setLendingGap(1h);
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  kj::AutoCloseFd reader(ends[0]);
  kj::AutoCloseFd writer(ends[1]);
  std::atomic<bool> stop{false};
  std::promise<bool> lent;
  auto caller = std::async(std::launch::async, [&] {
    lent.set_value(aCallRanOnTheCaller(**thread, 1000));
    try {
      while (!stop) (*thread)->executeSync([] {});
    } catch (const kj::Exception&) {
      // the loop was stopped because the read was never served
    }
  });
  ASSERT_TRUE(lent.get_future().get());
  auto reading = std::async(std::launch::async, [&] {
    ThreadLocalExecutor<AsyncBehavior::deferred> local;  // a thread with a loop of ours hands its work over
    return !(*thread)
                ->executeAsync([&]() -> kj::Promise<void> {
                  auto stream = (*thread)->wrapSocketFd(kj::AutoCloseFd(::dup(reader.get())));
                  auto buffer = kj::heapArray<char>(1);
                  auto read = stream->read(buffer.begin(), 1);
                  return read.attach(kj::mv(stream), kj::mv(buffer));
                })
                .wait(local.waitScope())
                .hasException();
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::write(writer.get(), "x", 1), 1);
  const bool served = reading.wait_for(10s) == std::future_status::ready;
  stop = true;
  if (!served) (*thread)->stop();  // ends the waiting read
  caller.get();
  ASSERT_TRUE(served);
  EXPECT_TRUE(reading.get());
}

// While the loop is lent, the loop's thread takes it back for what no blocked caller runs: work from a thread
// with a loop of its own (of ours or not), timers set by a caller's turns, and a stop, which also breaks the
// work of a caller that runs the loop meanwhile.
TEST(KjIoContextThread, ALentLoopServesOtherCallersTimersAndStop) {
  auto thread = spawnKjThread("lent");
  (*thread)->setLending(1min);
  ASSERT_TRUE(aCallRanOnTheCaller(**thread, 1000));

  {  // a thread with a loop of ours
    ThreadLocalExecutor<AsyncBehavior::deferred> local;
    std::thread::id ranOn;
    auto result = (*thread)->executeAsync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_FALSE(std::move(result).wait(local.waitScope()).hasException());
    EXPECT_NE(ranOn, std::this_thread::get_id());
  }
  std::async(std::launch::async, [&] {  // a thread with a kj loop not of ours blocks as before
    auto foreign = kj::setupAsyncIo();
    for (int i = 0; i < 3; ++i) (*thread)->executeSync([] {});
  }).get();

  ASSERT_TRUE(aCallRanOnTheCaller(**thread, 1000));
  kj::Maybe<kj::Own<kj::TaskSet>> keep;
  struct Quiet : kj::TaskSet::ErrorHandler {
    void taskFailed(kj::Exception&&) override {}
  } quiet;
  std::promise<void> fired;
  (*thread)->executeSync([&] {
    keep = kj::heap<kj::TaskSet>(quiet);
    KJ_IF_MAYBE (tasks, keep) {
      (*tasks)->add((*thread)->timer().afterDelay(20 * kj::MILLISECONDS).then([&] { fired.set_value(); }));
    }
  });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  (*thread)->executeSync([&] { keep = nullptr; });

  std::atomic<bool> running{false};
  std::atomic<bool> ranOnCaller{false};
  auto blocked = std::async(std::launch::async, [&] {
    if (!aCallRanOnTheCaller(**thread, 1000)) return std::string("never lent");
    const auto caller = std::this_thread::get_id();
    return kjDescription([&] {
      (*thread)->executeSync([&]() -> kj::Promise<void> {
        ranOnCaller = std::this_thread::get_id() == caller;
        running = true;
        return kj::NEVER_DONE;
      });
    });
  });
  while (!running && blocked.wait_for(1ms) != std::future_status::ready) {
  }
  EXPECT_TRUE(ranOnCaller);
  auto stopper = std::async(std::launch::async, [&] { (*thread)->stop(); });
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), "The event loop of lent has ended.");
  ASSERT_EQ(stopper.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE((*thread)->isRunning());
}

// ---- kj exceptions that cross threads ----------------------------------------------------------------
//
// kj ties each exception it throws to the throwing thread and ends the process when another thread
// releases it. Every crossing runs in a child process, so an abort fails one case alone.

std::exception_ptr kjFailure(const char* text) {
  try {
    KJ_FAIL_REQUIRE(text);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(KjIoContextThreadDeathTest, LoopFailedOnOneThreadIsReleasedOnAnother) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto thread = spawnKjThread("failing_loop");
        // The failure is captured and handed over on a third thread, as the runner does on the loop's own.
        std::thread([&] { (*thread)->markFailed(kjFailure("loop broke")); }).join();
        const bool rethrown =
            kjDescription([&] { (*thread)->executeSync([] {}); }).find("loop broke") != std::string::npos;
        thread.reset();  // the last handle: the loop and its failure end on this thread
        std::exit(rethrown ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(KjIoContextThreadDeathTest, FailedWorkReachesBlockingAndAsyncCallers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto thread = spawnKjThread("work_fails");
        bool sync = kjDescription([&] {
                      (*thread)->executeSync([] { KJ_FAIL_REQUIRE("sync work"); });
                    }).find("sync work") != std::string::npos;
        // A caller on a loop of its own gets the failure through a cross-thread fulfiller.
        auto caller = spawnKjThread("caller");
        bool async = false;
        (*caller)->executeSync([&]() -> kj::Promise<void> {
          return (*thread)
              ->executeAsync([] { KJ_FAIL_REQUIRE("async work"); })
              .release()
              .then([](ExceptionOr<void>&&) {},
                    [&](kj::Exception&& e) {
                      async = std::string(e.getDescription().cStr()).find("async work") != std::string::npos;
                    });
        });
        caller.reset();
        thread.reset();
        std::exit(sync && async ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CrossThreadValueDeathTest, RejectionIsSettledOnAnotherLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto value = std::make_shared<CrossThreadValue<int>>();
        std::thread([&] {
          try {
            KJ_FAIL_REQUIRE("never produced");
          } catch (const kj::Exception& e) {
            value->reject(kj::cp(e));
          }
        }).join();
        auto waiter = spawnKjThread("waiter");
        bool rejected = false;
        (*waiter)->executeSync([&]() -> kj::Promise<void> {
          return value->get().then(
              [](int) {},
              [&](kj::Exception&& e) {
                rejected = std::string(e.getDescription().cStr()).find("never produced") != std::string::npos;
              });
        });
        waiter.reset();
        value.reset();
        std::exit(rejected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A loop whose worker fails after its stop, so that its handler is called late.
class FailingPost : public KjIoContextThread {
 public:
  using KjIoContextThread::KjIoContextThread;

 protected:
  void post() override { KJ_FAIL_REQUIRE("failed while stopping"); }
};

// The handler of a loop spawned by a thread that has ended since must still be there when the loop fails.
TEST(KjIoContextThreadDeathTest, HandlerOutlivesTheSpawningThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::shared_ptr<FailingPost> thread;
        std::thread([&] {
          auto handler = detail::newTerminatingExceptionHandler("late_failure (spawned from a helper)");
          thread = std::make_shared<FailingPost>(true, "late_failure", handler);
          handler->setFailureHook(
              [weak = std::weak_ptr<KjIoContextThread>(thread)](std::exception_ptr failure) {
                if (auto failed = weak.lock()) failed->markFailed(failure);
              });
          thread->start();
          thread->waitStartup();
        }).join();
        thread->stop();
        const bool failed = thread->hasFailed() && thread->hasThrown();
        thread.reset();
        std::exit(failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxmira::kj_asio
