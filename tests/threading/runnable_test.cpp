/*
 * Checks the life of a Runnable: a named worker thread that calls pre() once, run() over and over
 * and post() at a normal end. requestStop() asks the loop to end, join() waits for the thread, and
 * stop() does both and makes the object ready for another start(). Exceptions from the hooks go to
 * the ExceptionHandler given at construction, here an ExceptionCarrier. Children start and stop
 * with their parent. Since the worker runs beside the test, state is polled with eventually() or
 * passed through promises.
 */
#include "threading/runnable.h"

#include "logging/log_capture.h"

#include <gtest/gtest.h>
#include <kj/debug.h>
#include <pthread.h>

#include <atomic>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace oxmira {
namespace {

using namespace std::chrono_literals;

// Counts its hooks; run() sleeps briefly or does what the test asks.
class TestRunnable : public Runnable {
 public:
  // The last argument bounds the wait for the thread in stop(). The long default keeps a loaded
  // machine from failing a test; the time-out tests pass 20 or 50 ms.
  TestRunnable(std::string name, ExceptionHandler& handler, std::chrono::milliseconds timeout = 10000ms)
      : Runnable(std::move(name), handler, timeout) {}

  // Set before start(): the worker calls them without a lock, so changing one while the thread
  // runs would be a data race.
  std::function<void()> onPre, onRun, onPost;
  // Atomic because the worker counts while the test thread polls.
  std::atomic<int> pres{0}, runs{0}, posts{0};
  std::atomic<bool> ranOnOtherThread{false};
  std::thread::id creator = std::this_thread::get_id();

 protected:
  void pre() override {
    ++pres;
    ranOnOtherThread = std::this_thread::get_id() != creator;
    if (onPre) onPre();
  }
  void run() override {
    ++runs;
    if (onRun) {
      onRun();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  void post() override {
    ++posts;
    if (onPost) onPost();
  }
};

// Whether a thread of this process carries `name` (as the runner names its thread).
bool threadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread that ended since the folder was listed has no readable name and is passed over.
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// Polls `predicate` on the calling thread until it holds, or gives false once `limit` has passed.
// It is tried at least once, even with a limit of zero.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Gives the text of what `f` throws, or an empty text when it returns normally; the exception ends
// here.
std::string exceptionMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Runnable, RunsHooksOnNamedWorkerThreadAndStops) {
  ExceptionCarrier carrier(8);
  auto runnable = std::make_shared<TestRunnable>("a-rather-long-thread-name", carrier);
  std::promise<std::string> osName;
  runnable->onPre = [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    osName.set_value(name);
  };
  runnable->start();
  EXPECT_EQ(osName.get_future().get(), "a-rather-long-t");  // first 15 bytes
  ASSERT_TRUE(eventually([&] { return runnable->runs > 2; }));
  EXPECT_TRUE(runnable->isRunning());
  runnable->stop();
  EXPECT_FALSE(runnable->isRunning());
  EXPECT_TRUE(runnable->ranOnOtherThread);
  EXPECT_EQ(runnable->pres, 1);
  EXPECT_EQ(runnable->posts, 1);
  EXPECT_FALSE(runnable->hasThrown());
  EXPECT_NO_THROW(carrier.rethrowException());
}

TEST(Runnable, LogRecordsOfTheThreadCarryItsName) {
  // The capture must be in place before the thread starts, and stop() joins the thread, so the
  // exit record is written when the text is read.
  logging::testing::LogCapture capture;
  ExceptionCarrier carrier(8);
  auto runnable = std::make_shared<TestRunnable>("a-rather-long-thread-name", carrier);
  runnable->start();
  runnable->stop();
  const auto text = capture.text();
  const auto exiting = text.find("Runner thread of 'a-rather-long-thread-name' exiting.");
  ASSERT_NE(exiting, std::string::npos) << text;
  const auto lineStart = text.rfind('\n', exiting);
  // The line format shows the first 15 characters of the thread name.
  EXPECT_NE(text.substr(lineStart == std::string::npos ? 0 : lineStart, exiting).find("/a-rather-long-t"),
            std::string::npos)
      << text;
}

TEST(Runnable, StartNeedsSharedOwnerAndStopOfIdleRunnableReturns) {
  ExceptionCarrier carrier(8);
  TestRunnable unowned("x", carrier);
  // start() needs shared ownership of the object for its thread; an object on the stack has no
  // shared_ptr to take it from.
  EXPECT_THROW(unowned.start(), std::bad_weak_ptr);
  auto idle = std::make_shared<TestRunnable>("idle", carrier);
  EXPECT_NO_THROW(idle->stop());
  EXPECT_FALSE(idle->isRunning());
}

TEST(Runnable, StartAfterRequestStopDoesNothingUntilStopped) {
  ExceptionCarrier carrier(8);
  auto runnable = std::make_shared<TestRunnable>("restart", carrier);
  runnable->start();
  ASSERT_TRUE(eventually([&] { return runnable->runs > 0; }));
  runnable->requestStop();
  EXPECT_TRUE(runnable->isStopRequested());
  // join() waits for the thread but leaves the stop request standing, so the next start() does
  // nothing; stop() clears the request.
  runnable->join();
  runnable->start();
  EXPECT_FALSE(runnable->isRunning());
  EXPECT_EQ(runnable->pres, 1);
  runnable->stop();
  runnable->start();
  ASSERT_TRUE(eventually([&] { return runnable->pres == 2; }));
  runnable->stop();
  EXPECT_EQ(runnable->posts, 2);
}

TEST(Runnable, HeldOnlyByItsThreadEndsAndDiesOnThatThread) {
  ExceptionCarrier carrier(8);
  std::promise<std::thread::id> postThread;
  // Shared with the probe, so the promise lives until set_value() has returned on the worker,
  // whatever the test does meanwhile.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    struct Probe : TestRunnable {
      using TestRunnable::TestRunnable;
      std::shared_ptr<std::promise<void>> onDestroyed;
      ~Probe() override { onDestroyed->set_value(); }
    };
    auto runnable = std::make_shared<Probe>("lonely", carrier);
    runnable->onDestroyed = done;
    runnable->onPost = [&] { postThread.set_value(std::this_thread::get_id()); };
    runnable->start();
    ASSERT_TRUE(eventually([&] { return runnable->pres > 0; }));  // the loop holds it now
  }
  // Nobody calls stop(): the loop notices that it holds the last pointer, ends, runs post() and
  // destroys the object.
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  EXPECT_NE(postThread.get_future().get(), std::this_thread::get_id());
  // The probe's signal comes from the most derived destructor: the base's and the runner's still run, and log,
  // on that thread. The test's process must not exit under them.
  EXPECT_TRUE(eventually([] { return !threadNamed("lonely"); }));
}

TEST(Runnable, ExceptionOfHookReachesHandlerAndStopsRunnable) {
  struct Case {
    std::function<void()> thrower;
    std::string message;
    bool asDeviceException;
  };
  // A VXIOTimeoutException reaches the handler as a VXDeviceException with the same message and
  // the original nested in it; the other two keep their message and are not turned into one.
  const Case cases[] = {
      {[] { OXMIRA_THROW(VXIOTimeoutException("link lost")); }, "link lost", true},
      {[] { OXMIRA_THROW(VXAPIException("api")); }, "api", false},
      {[] { throw std::runtime_error("plain"); }, "plain", false},
  };
  for (const auto& c : cases) {
    ExceptionCarrier carrier(8);
    auto runnable = std::make_shared<TestRunnable>("thrower", carrier);
    runnable->onRun = c.thrower;
    runnable->start();
    // hasThrown() alone does not say that the thread has ended, so the test waits for both.
    ASSERT_TRUE(eventually([&] { return runnable->hasThrown() && !runnable->isRunning(); }));
    // post() is left out when run() throws.
    EXPECT_EQ(runnable->posts, 0);
    EXPECT_TRUE(runnable->isStopRequested());
    auto exception = carrier.popException();
    ASSERT_TRUE(exception);
    try {
      std::rethrow_exception(exception);
    } catch (const VXDeviceException& e) {
      EXPECT_TRUE(c.asDeviceException);
      EXPECT_EQ(e.what(), c.message);
      auto nested = boost::get_error_info<boost::errinfo_nested_exception>(e);
      ASSERT_NE(nested, nullptr);
      EXPECT_THROW(boost::rethrow_exception(*nested), VXIOTimeoutException);
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.asDeviceException);
      EXPECT_EQ(e.what(), c.message);
    }
    runnable->stop();
  }
}

TEST(Runnable, ChildrenStartAndStopWithParent) {
  ExceptionCarrier carrier(8);
  auto parent = std::make_shared<TestRunnable>("parent", carrier);
  auto child = std::make_shared<TestRunnable>("child", carrier);
  auto late = std::make_shared<TestRunnable>("late", carrier);
  EXPECT_TRUE(parent->addChild(child));
  EXPECT_TRUE(parent->addChild(child));  // same child: one entry
  EXPECT_EQ(parent->numChildren(), 1u);
  EXPECT_FALSE(parent->addChild(nullptr));
  EXPECT_FALSE(child->isRunning());
  parent->start();
  ASSERT_TRUE(eventually([&] { return child->runs > 0; }));
  // The parent is already running, so addStartChild() starts this one without another start() of
  // the parent.
  EXPECT_TRUE(parent->addStartChild(late));
  ASSERT_TRUE(eventually([&] { return late->runs > 0; }));
  EXPECT_EQ(parent->children().size(), 2u);
  parent->stop();
  EXPECT_FALSE(child->isRunning());
  EXPECT_FALSE(late->isRunning());
  EXPECT_EQ(parent->numChildren(), 0u);  // the stopped tree is dropped
}

// A stop request of a parent ends its tree: its children are asked to stop and let go. A parent that is stopped
// and started again, and takes such a child again, starts it again (a module's saver with the module's thread).
TEST(Runnable, AChildThatAStopRequestLetGoStartsAgainWhenItsParentTakesItAgain) {
  ExceptionCarrier carrier(8);
  auto parent = std::make_shared<TestRunnable>("parent", carrier);
  auto child = std::make_shared<TestRunnable>("child", carrier);
  // pre() runs on the parent's thread at its start, so the child is added anew after a restart.
  // The pointer is captured by reference: a copy would make the parent own itself and keep it
  // alive for good.
  parent->onPre = [&] { parent->addStartChild(child); };
  parent->start();
  ASSERT_TRUE(eventually([&] { return child->runs > 0; }));
  parent->requestStop();
  parent->stop();
  // requestStop() has let the child go, so the parent's stop() need not have waited for it; poll
  // instead.
  ASSERT_TRUE(eventually([&] { return !child->isRunning(); }));
  EXPECT_EQ(parent->numChildren(), 0u);
  parent->start();
  EXPECT_TRUE(eventually([&] { return child->pres == 2 && child->isRunning(); }));
  parent->stop();
  EXPECT_FALSE(child->isRunning());
}

TEST(Runnable, AddingToStopRequestedParentIsRefused) {
  ExceptionCarrier carrier(8);
  auto parent = std::make_shared<TestRunnable>("parent", carrier);
  auto child = std::make_shared<TestRunnable>("child", carrier);
  // A request counts even though the parent never started: it stays until stop() and shuts out new
  // children.
  parent->requestStop();
  EXPECT_FALSE(parent->addStartChild(child));
  EXPECT_EQ(parent->numChildren(), 0u);
  EXPECT_FALSE(child->isRunning());
}

TEST(Runnable, AddChildFromParentConstructorThrows) {
  struct Eager : TestRunnable {
    // No shared_ptr owns the parent while its constructor runs; addChild() reports this with a
    // message of its own.
    Eager(ExceptionHandler& handler, std::shared_ptr<Runnable> child) : TestRunnable("eager", handler) {
      addChild(child);
    }
  };
  ExceptionCarrier carrier(8);
  auto child = std::make_shared<TestRunnable>("child", carrier);
  EXPECT_EQ(exceptionMessage([&] { std::make_shared<Eager>(carrier, child); }),
            "Attempt to add a child Runnable from parent's ctor");
}

TEST(Runnable, JoinTimeOutsOfDescendantsAreCollectedIntoOneException) {
  ExceptionCarrier carrier(8);
  std::atomic<bool> release{false};
  auto parent = std::make_shared<TestRunnable>("parent", carrier, 50ms);
  auto child = std::make_shared<TestRunnable>("child", carrier, 50ms);
  // Ignores the stop request, so the child cannot be joined until `release` is set.
  child->onRun = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  parent->start();
  ASSERT_TRUE(parent->addStartChild(child));
  ASSERT_TRUE(eventually([&] { return child->runs > 0; }));

  const auto message = exceptionMessage([&] {
    // Checks the type and code here, then passes the exception on so that the outer call can take
    // its text.
    try {
      parent->stop();
    } catch (const JoinTimeoutException& e) {
      EXPECT_EQ(e.code().value(), 0x8000);
      throw;
    }
  });
  // The child's own time-out must come first, followed by the parent's list of dependents that did
  // not end.
  const auto own = message.find("Joining loop thread timed out for runner child with thread id ");
  const auto tracked =
      message.find("parent failed to have the following dependent(s) join after 50ms: child");
  EXPECT_NE(own, std::string::npos) << message;
  EXPECT_NE(tracked, std::string::npos) << message;
  EXPECT_LT(own, tracked);
  EXPECT_FALSE(parent->isRunning());

  release = true;
  child->join();  // without bound: a loaded machine may need more than the 50 ms time-out
  EXPECT_NO_THROW(child->stop());
}

TEST(Runnable, DestructorLogsJoinTimeOutInsteadOfThrowing) {
  // The child's thread outlives its timed-out join, so what it uses must outlive this test's frame.
  static ExceptionCarrier carrier(8);
  static std::atomic<bool> release{false};
  // With an empty name the message goes straight from "timed out for" to the thread id, which the
  // prefix test below relies on.
  auto child = std::make_shared<TestRunnable>("", carrier, 20ms);
  child->onRun = [] {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  logging::testing::LogCapture capture;
  {
    auto parent = std::make_shared<TestRunnable>("", carrier, 20ms);
    parent->start();
    parent->addStartChild(child);
    ASSERT_TRUE(eventually([&] { return child->runs > 0; }));
    EXPECT_EQ(
        exceptionMessage([&] { child->stop(); }).rfind("Joining loop thread timed out for thread id ", 0),
        0u);
    // While its loop runs, the parent's own thread co-owns it and would run the
    // destructor there, after this scope; end that loop so it runs here.
    parent->requestThisStop();
    parent->join();
  }  // parent's destructor completes although its former child never joined
  EXPECT_NE(capture.text().find("Runnable failed to join its children."), std::string::npos) << capture.text();
  release = true;
  // Wait for the thread whose join timed out before the test tears down what it uses.
  child->join();
  child->stop();
  // The late worker still ran post() once run() returned.
  EXPECT_EQ(child->posts, 1);
}

TEST(Runnable, StopFromOwnThreadDoesNotWaitForItself) {
  ExceptionCarrier carrier(8);
  auto runnable = std::make_shared<TestRunnable>("self-stop", carrier, 5000ms);
  std::promise<void> stopped;
  runnable->onRun = [&] {
    if (runnable->runs == 1) {
      runnable->stop();
      stopped.set_value();
    }
  };
  runnable->start();
  // 2 s is well below the 5000 ms join time-out: a stop() that waited for its own thread would
  // miss it.
  ASSERT_EQ(stopped.get_future().wait_for(2s), std::future_status::ready);
  // From outside, stop() waits for the thread, so post() has run by the next line.
  runnable->stop();
  EXPECT_EQ(runnable->posts, 1);
}

TEST(Runnable, ConcurrentAddStartAndChildStopRequestDoNotDeadlock) {
  ExceptionCarrier carrier(64);
  auto parent = std::make_shared<TestRunnable>("parent", carrier);
  parent->start();
  for (int i = 0; i < 200; ++i) {
    auto child = std::make_shared<TestRunnable>("child", carrier);
    // Races with addStartChild() below: the request may come before or after the child's start.
    // Both are valid, so the test asks for no result, just that the calls return.
    auto stopper = std::async(std::launch::async, [&] { child->requestStop(); });
    parent->addStartChild(child);
    ASSERT_EQ(stopper.wait_for(10s), std::future_status::ready);
    child->stop();
  }
  parent->stop();
}

TEST(Runnable, ManyThreadsStartAndRequestStopAtOnce) {
  ExceptionCarrier carrier(64);
  auto root = std::make_shared<TestRunnable>("root", carrier);
  for (int i = 0; i < 4; ++i) root->addChild(std::make_shared<TestRunnable>("child", carrier));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Threads 0 and 2 start the tree while 1 and 3 ask it to stop, 50 times over. The outcome
        // depends on timing, so the checks come after the final stop().
        if (t % 2 == 0) {
          root->start();
        } else {
          root->requestStop();
        }
        (void)root->isRunning();
        (void)root->isStopRequested();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_NO_THROW(root->stop());
  EXPECT_FALSE(root->isRunning());
}

TEST(Runnable, PrintWritesStatusBlock) {
  ExceptionCarrier carrier(8);
  auto parent = std::make_shared<TestRunnable>("parent", carrier);
  parent->addChild(std::make_shared<TestRunnable>("kid", carrier));
  std::ostringstream out;
  // The stream is set to write bools as 0 and 1; print() must write false as a word all the same
  // and put the flag back.
  out << std::noboolalpha;
  parent->print(out);
  EXPECT_EQ(out.str(),
            "-- Runnable Log Data Start --------------------------\nRunnable:       parent\nChildren:       1"
            "\nStatus:  Threw: false\n       Stopped: false\n       Running: false"
            "\n-- Runnable Log Data End   --------------------------");
  EXPECT_FALSE(out.flags() & std::ios::boolalpha);
  std::ostringstream tree;
  parent->printChildren(tree);
  EXPECT_NE(tree.str().find("--------------------------\n-- Runnable Log Data Start"), std::string::npos);
  EXPECT_NE(tree.str().find("Runnable:       kid"), std::string::npos);
}

TEST(Runnable, PriorityChangesAreBestEffort) {
  // Reads the policy of the calling thread, so it has to be called on the thread in question, as
  // onPre does below.
  const auto policy = [] {
    int p = 0;
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &p, &parameters);
    return p;
  };
  const int before = policy();
  Runnable::setPriorityOfCurrentThread(static_cast<Runnable::Priority>(3));
  EXPECT_EQ(policy(), before);

  ExceptionCarrier carrier(8);
  auto runnable = std::make_shared<TestRunnable>("prio", carrier);
  runnable->setPriority(Runnable::Priority::realtime);  // never started: nothing happens
  EXPECT_EQ(policy(), before);
  std::promise<int> seen;
  runnable->onPre = [&] {
    runnable->setPriority(Runnable::Priority::realtime);  // may be refused by the machine: logged only
    seen.set_value(policy());
  };
  runnable->start();
  const int workerPolicy = seen.get_future().get();
  // Real-time scheduling needs a privilege that the test may lack, so the default policy passes as
  // well.
  EXPECT_TRUE(workerPolicy == SCHED_FIFO || workerPolicy == SCHED_OTHER);
  runnable->stop();
}

// A run() that lets a kj exception escape hands it to the caller's thread, which rethrows and releases it.
TEST(RunnableDeathTest, KjExceptionOfRunReachesTheCallerIntact) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 means that the worker never got as far as the test needs, 1 that the outcome was
  // wrong.
  EXPECT_EXIT(
      {
        ExceptionCarrier carrier(8);
        auto runnable = std::make_shared<TestRunnable>("kj_thrower", carrier);
        runnable->onRun = [] { KJ_FAIL_REQUIRE("run failed"); };
        runnable->start();
        if (!eventually([&] { return runnable->hasThrown(); })) std::exit(2);
        runnable->stop();
        runnable.reset();
        bool caught = false;
        try {
          carrier.rethrowException();
        } catch (const kj::Exception& e) {
          caught = std::string(e.getDescription().cStr()).find("run failed") != std::string::npos;
        }
        std::exit(caught ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A worker that outlives its stop() (join time-out) and fails later must not reach a handler that its owner
// has released in the meantime.
TEST(RunnableDeathTest, LateFailureAfterJoinTimeOutDoesNotReachReleasedHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> release{false};
        std::atomic<bool> running{false};
        std::atomic<bool> failed{false};
        auto runnable = [&] {
          // Owned by this lambda, so the handler is destroyed on return while the worker still
          // waits for `release`.
          auto carrier = std::make_unique<ExceptionCarrier>(8);
          auto stubborn = std::make_shared<TestRunnable>("stubborn", *carrier, 20ms);
          stubborn->onRun = [&] {
            running = true;
            while (!release) std::this_thread::sleep_for(1ms);
            // Shows that the throw below was reached. The exit code needs this and hasThrown():
            // the failure must still be recorded when no handler is left.
            failed = true;
            throw std::runtime_error("failed after its owner gave up");
          };
          stubborn->start();
          if (!eventually([&] { return running.load(); })) std::exit(2);  // stop only once run() blocks
          try {
            // Waits the 20 ms in vain; the time-out is expected and dropped.
            stubborn->stop();
          } catch (const JoinTimeoutException&) {
          }
          return stubborn;  // the carrier ends here, the worker runs on
        }();
        release = true;
        runnable->join();
        std::exit(failed && runnable->hasThrown() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxmira
