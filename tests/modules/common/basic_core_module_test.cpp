#include "modules/common/basic_core_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "errors/client_exceptions.h"
#include "logging/log_capture.h"
#include "logging/log_record.h"
#include "modules/common/module_test_support.h"
#include "session/client_session.h"
#include "session/fake_client_connection.h"
#include "nodes/common/instances/core_vector_data.h"
#include "tracing/ostream_exporter.h"
#include "tracing/trace_provider.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using logging::testing::LogCapture;
using testing::FakeConnectionFactory;
using testing::Gate;
using testing::RecordingModuleSession;
using testing::TestModule;

// Runs `f` on another thread and fails (instead of hanging) when it does not return within the watchdog.
template <typename F>
auto withinWatchdog(F&& f, std::chrono::seconds limit = 60s) {
  auto result = std::async(std::launch::async, std::forward<F>(f));
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "call did not return within the watchdog";
    std::abort();
  }
  return result.get();
}

// The message of the exception that `f` throws; empty when it throws none.
template <typename F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

class BasicCoreModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_shared<RecordingModuleSession>();
    module = TestModule::makeShared(carrier, session);
  }
  void TearDown() override {
    if (module) {
      gate.open();
      module->stop();
    }
  }
  void start() { module->start(); }

  ExceptionCarrier carrier{1024};
  std::shared_ptr<RecordingModuleSession> session;
  std::shared_ptr<TestModule> module;
  Gate gate;
};

TEST_F(BasicCoreModuleTest, SetsAreQueuedAndGetsSeeTheLastOne) {
  start();
  EXPECT_TRUE(module->finished());
  module->set("/m/rate", 2.0);
  module->set("m/RATE", 3.0);
  EXPECT_EQ(module->getDouble("/m/rate"), 3.0);
  module->set("/mode", 2.9);
  EXPECT_EQ(module->getInt("mode"), 2);
  module->set("/mode", int64_t{4});
  EXPECT_EQ(module->getDouble("/mode"), 4.0);
  module->set("/rate", 7.9);
  EXPECT_EQ(module->getInt("/rate"), 7);
  EXPECT_EQ(module->getString("/text"), "hello");
  EXPECT_THAT(messageOf([&] { module->getDouble("/text"); }),
              ::testing::EndsWith("Node /text cannot be read as a number: it holds bytes or text, which getByte and "
                                  "getString read."));
  EXPECT_THAT(messageOf([&] { module->getString("/rate"); }),
              ::testing::EndsWith("Node /rate cannot be read as bytes or text: it holds a number, which getDouble "
                                  "and getInt read."));
  EXPECT_THAT(messageOf([&] { module->getDouble("/nothing"); }),
              ::testing::HasSubstr("Could not find any node that matches path \"/nothing\""));
}

TEST_F(BasicCoreModuleTest, SetRefusals) {
  start();
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      // Refused as a get of the name is.
      {[&] { module->set("/nothing", 1.0); }, "Could not find any node that matches path \"/nothing\""},
      {[&] { module->set("/nothing", std::string("x")); }, "Could not find any node that matches path \"/nothing\""},
      {[&] { module->set("/status", int64_t{1}); }, "Path /status is read-only."},
      {[&] { module->set("/rate", std::string("x")); }, "Path /rate is not a string parameter."},
      {[&] { module->set("/save/fileformat", std::string("HDF5")); },
       "Keyword \"HDF5\" could not be resolved for the m module's parameter save/fileformat, which takes an integer "
       "or one of the keywords \"mat\", \"csv\", \"zview\", \"sxm\", \"hdf5\"."},
      {[&] { module->set("/mode", std::string("many")); },
       "Keyword \"many\" could not be resolved for the m module's parameter mode, which takes an integer."},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(messageOf(c.call), ::testing::EndsWith(c.message));
  }
  try {
    module->set("/save/fileformat", std::string("csv"));
  } catch (...) {
    ADD_FAILURE();
  }
  EXPECT_EQ(module->getInt("/save/fileformat"), 1);
  module->set("/save/fileformat", std::string("hdf5"));
  EXPECT_EQ(module->getInt("/save/fileformat"), 4);
}

// A value of a kind the parameter does not take is refused by its set, which names the parameter, its type and
// the value; the parameter keeps its value, and the calls after it are not touched.
TEST_F(BasicCoreModuleTest, AValueOfAKindTheParameterDoesNotTakeIsRefusedByItsSet) {
  start();
  struct Case {
    std::function<void()> set;
    std::string message;
  };
  const Case cases[] = {
      {[&] { module->set("/rate", std::complex<double>(1, 2)); },
       "Cannot set a Complex to a Double module parameter for the node /rate (the value given: (1+2j))."},
      {[&] { module->set("/rate", CoreVectorData(std::vector<double>{1.0, 2.0})); },
       "Cannot set a Vector to a Double module parameter for the node /rate (the value given: a vector of 2 "
       "elements)."},
      {[&] { module->set("/text", int64_t{1234}); },
       "Cannot set a Integer to a String module parameter for the node /text (the value given: 1234)."},
      {[&] { module->set("/text", 2.5); },
       "Cannot set a Double to a String module parameter for the node /text (the value given: 2.5)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(c.set), c.message);
    EXPECT_EQ(messageOf([&] { module->execute(); }), "");
  }
  EXPECT_EQ(module->getDouble("/rate"), 1.5);
  EXPECT_EQ(module->getString("/text"), "hello");
  module->set("/rate", 9.0);
  EXPECT_EQ(module->getDouble("/rate"), 9.0);
}

TEST_F(BasicCoreModuleTest, SubscriptionsOfDevicePathsGoToTheModuleThreadOthersStayOnTheCaller) {
  start();
  module->getNodes("/rate");
  module->subscribe("/dev1234/demods/0/sample");
  EXPECT_EQ(session->subscribedPaths(), std::vector<std::string>{"/dev1234/demods/0/sample"});
  module->subscribe("*");
  EXPECT_EQ(session->subscribedPaths().size(), 2u);

  module->unsubscribe("/m/rate");
  EXPECT_FALSE(module->rate->hasSubscribers());
  module->subscribe("/m/rate");
  EXPECT_TRUE(module->rate->hasSubscribers());
  module->unsubscribe("/save/*");
  EXPECT_FALSE(module->fileFormat->hasSubscribers());
  EXPECT_EQ(session->subscribedPaths().size(), 2u);
}

TEST_F(BasicCoreModuleTest, SignalBookkeepingRefusalsResetsAndBlanketUnsubscribe) {
  LogCapture log;
  session->listing["/dev1/demods/*/sample"] = {"/dev1/demods/0/sample", "/dev1/demods/1/sample"};
  module->detail = [](const PathSignalPair& signal) -> std::optional<std::shared_ptr<ModuleSigInfo>> {
    if (signal.signal() == "y") return std::nullopt;
    return std::shared_ptr<ModuleSigInfo>();
  };
  start();
  module->onExecuteHook = [] {};
  module->execute();
  const int resetsBefore = module->resets.load();
  module->subscribe("/dev1/demods/0/sample.y");
  EXPECT_NE(log.text().find("Subscription to /dev1/demods/0/sample.y rejected by the module."), std::string::npos);
  module->subscribe("/dev1/demods/*/sample.x");
  EXPECT_EQ(module->resets.load(), resetsBefore + 2);  // the refused one added an entry, the wildcard one reset once
  module->unsubscribe("*");
  EXPECT_EQ(session->unsubscribed, std::vector<std::string>{"/*"});
}

TEST_F(BasicCoreModuleTest, ATimedOutRequestStaysPendingAndIsServedLater) {
  module->setTimeouts({200ms, 200ms});
  gate.close();
  module->step = [this](TestModule&) { gate.pass(); };
  start();
  ASSERT_TRUE(gate.waitArrived());
  EXPECT_EQ(messageOf([&] { module->execute(); }), "Timeout during execute in m module.");
  gate.open();
  for (int i = 0; i < 6000 && module->executes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(module->executes.load(), 1);
  EXPECT_FALSE(module->finished());
}

TEST_F(BasicCoreModuleTest, ErrorsOfPostedRequestsReachTheWaitingCaller) {
  start();
  module->execute();
  module->onFinishHook = [] { throw VXAPIException("finish failed"); };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(messageOf([&] { module->finish(); }), "finish failed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // Already finished: returns at once without posting.
  module->onFinishHook = [] { throw VXAPIException("not again"); };
  EXPECT_NO_THROW(module->finish());
}

TEST_F(BasicCoreModuleTest, ASetReturnsWhileAStepHoldsTheModuleSection) {
  gate.close();
  module->step = [this](TestModule& m) {
    std::lock_guard section(m.moduleMutex());
    gate.pass();
  };
  start();
  ASSERT_TRUE(gate.waitArrived());
  withinWatchdog([&] { module->set("/rate", 5.0); });
  gate.open();
  EXPECT_EQ(module->getDouble("/rate"), 5.0);
}

// A change callback leaves round trips to the step, in slices. The sets and a get after them return while the
// work is inside its first round trip (a set that did the work itself would time the get out); work deferred again
// under the waiting name replaces it; an execute posted meanwhile is served after that one slice, not after all
// of them, and the work then goes on; the work's error is logged for no caller to meet.
TEST_F(BasicCoreModuleTest, WorkACallbackDefersRunsInTheStepWithoutHoldingTheCallers) {
  LogCapture log;
  module->setTimeouts({200ms, 10s});
  Gate roundTrip;
  std::vector<std::string> followed;  // module thread; read once `followedAll` is set
  std::atomic<bool> followedAll{false};
  constexpr int kSlices = 3;
  module->onText = [&](TestModule& m) {
    m.deferSlicesToStep("following", [&, text = m.text->getString(), slice = 0]() mutable {
      if (text == "fail") throw VXAPIException("no answer");
      roundTrip.pass();
      followed.push_back(text + std::to_string(slice));
      if (++slice < kSlices) return false;
      followedAll = true;
      return true;
    });
  };
  std::vector<std::string> followedAtExecute;
  module->onExecuteHook = [&] { followedAtExecute = followed; };
  // Both sets reach one step: the thread is held behind its first step.
  gate.close();
  module->step = [this](TestModule&) { gate.pass(); };
  start();
  ASSERT_TRUE(gate.waitArrived());
  roundTrip.close();
  module->set("/text", std::string("a"));
  module->set("/text", std::string("b"));
  gate.open();
  ASSERT_TRUE(roundTrip.waitArrived());
  EXPECT_EQ(withinWatchdog([&] { return module->getString("/text"); }), "b");
  auto executed = std::async(std::launch::async, [&] { module->execute(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(module->executes.load(), 0);  // the thread is inside the slice's round trip
  roundTrip.open();
  executed.get();
  EXPECT_EQ(followedAtExecute, std::vector<std::string>{"b0"});
  for (int i = 0; i < 6000 && !followedAll.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(followedAll.load());
  EXPECT_EQ(followed, (std::vector<std::string>{"b0", "b1", "b2"}));

  module->set("/text", std::string("fail"));
  module->execute();
  EXPECT_NO_THROW(module->getNodes("/*"));
  for (int i = 0; i < 6000 && log.text().find("no answer") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(log.text().find("no answer"), std::string::npos) << log.text();
  EXPECT_EQ(followed, (std::vector<std::string>{"b0", "b1", "b2"}));
}

TEST_F(BasicCoreModuleTest, ASecondLockOfTheModuleMutexOnOneThreadFailsInsteadOfHanging) {
  start();
  module->onExecuteHook = [this] { std::lock_guard again(module->moduleMutex()); };
  EXPECT_EQ(withinWatchdog([&] { return messageOf([&] { module->execute(); }); }),
            "Module mutex taken twice on one thread.");
  EXPECT_TRUE(module->isRunning());
}

TEST_F(BasicCoreModuleTest, AFailedThreadReachesTheCarrierAndRefusesCallsUntilExecute) {
  // Shared with the step: the module thread may still run a step after the test body has ended.
  const auto fail = std::make_shared<std::atomic<bool>>(false);
  gate.close();
  module->step = [this, fail](TestModule&) {
    gate.pass();
    if (fail->load()) throw VXAPIException("step failed");
  };
  start();
  ASSERT_TRUE(gate.waitArrived());
  module->set("/rate", 4.0);  // queued while the step waits: the failure must still reach the carrier
  *fail = true;
  gate.open();
  const std::exception_ptr error = testing::waitForException(carrier);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const VXDeviceException& e) {
    EXPECT_STREQ(e.what(), "step failed");
  }
  for (int i = 0; i < 6000 && module->isRunning(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(module->hasThrown());
  EXPECT_EQ(module->posts.load(), 0);
  // Later calls are refused at once with the error that ended the thread.
  EXPECT_EQ(messageOf([&] { module->set("/rate", 1.0); }), "step failed");
  EXPECT_EQ(messageOf([&] { module->subscribe("/dev1/demods/0/sample"); }), "step failed");
  // The carrier told the error: finishing the ended module does not tell it again.
  EXPECT_NO_THROW(module->finish());

  *fail = false;
  module->execute();
  EXPECT_TRUE(module->isRunning());
  EXPECT_EQ(module->executes.load(), 1);
  module->set("/rate", 6.0);
  EXPECT_EQ(module->getDouble("/rate"), 6.0);
}

// A step that fails once the module's stop was asked for (a child module it waited for was stopped with it,
// say) ends the thread as stopped: the failure is the stop's doing and reaches no carrier.
TEST_F(BasicCoreModuleTest, AStepFailingAfterItsStopWasAskedForReachesNoCarrier) {
  const auto fail = std::make_shared<std::atomic<bool>>(false);
  gate.close();
  module->step = [this, fail](TestModule&) {
    gate.pass();
    if (fail->load()) throw VXAPIException("the child module it waited for was stopped");
  };
  start();
  ASSERT_TRUE(gate.waitArrived());
  module->requestStop();
  *fail = true;
  gate.open();
  for (int i = 0; i < 6000 && module->isRunning(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(module->isRunning());
  EXPECT_FALSE(module->hasThrown());
  EXPECT_FALSE(carrier.popException());
}

// A caller that waits for the thread when the thread fails (a posted request, queued sets) gets the thread's
// error at once, not at the end of its wait.
TEST_F(BasicCoreModuleTest, CallersWaitingForAFailingThreadGetItsErrorAtOnce) {
  const std::vector<std::function<void(TestModule&)>> calls = {
      [](TestModule& m) { m.execute(); },
      [](TestModule& m) {
        m.set("/rate", 2.0);
        (void)m.getDouble("/rate");
      },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    auto failing = TestModule::makeShared(carrier, session);
    const auto fail = std::make_shared<std::atomic<bool>>(false);
    Gate held;
    held.close();
    failing->step = [&held, fail](TestModule&) {
      held.pass();
      if (fail->load()) throw VXAPIException("step failed");
    };
    failing->start();
    ASSERT_TRUE(held.waitArrived());
    auto waiting = std::async(std::launch::async, [&] { return messageOf([&] { calls[i](*failing); }); });
    std::this_thread::sleep_for(50ms);
    const auto failedAt = std::chrono::steady_clock::now();
    *fail = true;
    held.open();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - failedAt, 2s) << i;
    EXPECT_EQ(waiting.get(), "step failed") << i;
    failing->stop();
    (void)testing::waitForException(carrier);
  }
}

// A module that the loss of its API session's connection made lost raises that loss from every call that needs
// its thread, until reconnect(): while the thread still ends the step it was in, to a caller that waited for the
// thread when the loss came, once the thread has ended, and after the thread was started again.
TEST_F(BasicCoreModuleTest, ALostModuleRaisesTheLossFromEveryCallUntilReconnect) {
  const std::exception_ptr loss = std::make_exception_ptr(ApiConnectionException("the session's link is gone"));
  const std::string lost = messageOf([&] { std::rethrow_exception(loss); });
  CoreNodeTree tree;
  const std::vector<std::pair<const char*, std::function<void(TestModule&)>>> calls = {
      {"finish", [](TestModule& m) { m.finish(); }},
      {"subscribe", [](TestModule& m) { m.subscribe("/dev1/demods/0/sample"); }},
      {"unsubscribe", [](TestModule& m) { m.unsubscribe("/dev1/demods/0/sample"); }},
      {"subscribe of a module node", [](TestModule& m) { m.subscribe("/rate"); }},
      {"set", [](TestModule& m) { m.set("/rate", 2.0); }},
      {"execute", [](TestModule& m) { m.execute(); }},
      {"read", [&tree](TestModule& m) { m.readNodes(tree); }},
      {"finished", [](TestModule& m) { (void)m.finished(); }},
  };
  const auto expectLost = [&](TestModule& m, const char* when) {
    for (const auto& [name, call] : calls) {
      EXPECT_EQ(messageOf([&, c = call] { c(m); }), lost) << name << ", " << when;
    }
  };
  const auto held = [this] {
    auto made = TestModule::makeShared(carrier, session);
    const auto hold = std::make_shared<std::atomic<bool>>(false);
    auto waitAt = std::make_shared<Gate>();
    waitAt->close();
    made->step = [hold, waitAt](TestModule&) {
      if (hold->load()) waitAt->pass();
    };
    made->start();
    made->execute();
    *hold = true;
    EXPECT_TRUE(waitAt->waitArrived());
    return std::pair{made, waitAt};
  };

  {
    const auto [measuring, waitAt] = held();
    ASSERT_FALSE(measuring->finished());
    measuring->connectionLost(loss);
    expectLost(*measuring, "while the thread ends its step");
    waitAt->open();
    measuring->stop();
  }
  {
    const auto [measuring, waitAt] = held();
    auto waiting = std::async(std::launch::async, [&, m = measuring] {
      return messageOf([&] { m->subscribe("/dev1/demods/1/sample"); });
    });
    std::this_thread::sleep_for(50ms);
    measuring->connectionLost(loss);
    waitAt->open();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), lost);
    for (int i = 0; i < 6000 && measuring->isRunning(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(measuring->isRunning());
    expectLost(*measuring, "once the thread has ended");
    // A start of the thread (another caller's execute that looked before the loss came) keeps the loss: the
    // thread ends at once.
    measuring->stop();
    measuring->start();
    expectLost(*measuring, "after a start of the thread");
    for (int i = 0; i < 6000 && measuring->isRunning(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(measuring->isRunning());
    measuring->stop();
  }
  EXPECT_FALSE(carrier.popException());
}

// A module session that owns a client session on fake connections, which count their connects; `fake` is the
// connection made last.
struct ClientOwningSession : RecordingModuleSession {
  ClientOwningSession() {
    factory->prepare = [this](DataServerKind, testing::FakeClientConnection& connection) {
      connection.onConnect = [this] { ++connects; };
      fake = &connection;
    };
    client = std::make_unique<ClientSession>(
        "127.0.0.1", 8004, factory,
        SessionConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off),
        VX_API_LEVEL6);
    client->connect();
  }
  ClientSession* clientSession() override { return client.get(); }

  std::shared_ptr<FakeConnectionFactory> factory = std::make_shared<FakeConnectionFactory>();
  std::atomic<int> connects{0};
  testing::FakeClientConnection* fake = nullptr;
  std::unique_ptr<ClientSession> client;
};

// A reconnect whose wait for the module thread runs out connects nothing: the thread may still be inside a call
// of its session, whose connection a connect would swap under it. The module stays lost, and a reconnect once
// the thread has ended connects it again.
TEST_F(BasicCoreModuleTest, AReconnectWhileTheThreadDoesNotEndLeavesTheModuleLost) {
  auto owning = std::make_shared<ClientOwningSession>();
  const auto* connects = &owning->connects;
  const int connectsAtStart = connects->load();
  auto stuck = TestModule::makeShared(carrier, owning, 200ms);
  auto held = std::make_shared<Gate>();
  held->close();
  const auto hold = std::make_shared<std::atomic<bool>>(false);
  // A step that a stop cannot end: a call of the session that does not return.
  stuck->step = [hold, held](TestModule&) {
    if (hold->load()) held->pass();
  };
  stuck->start();
  *hold = true;
  ASSERT_TRUE(held->waitArrived());
  const std::exception_ptr loss = std::make_exception_ptr(ApiConnectionException("the session's link is gone"));
  const std::string lost = messageOf([&] { std::rethrow_exception(loss); });
  stuck->connectionLost(loss);

  LogCapture log;
  withinWatchdog([&] { stuck->reconnect(); });
  EXPECT_EQ(connects->load(), connectsAtStart) << "a connection was made while the thread was inside its session";
  EXPECT_TRUE(stuck->isRunning());
  EXPECT_EQ(messageOf([&] { (void)stuck->finished(); }), lost);
  EXPECT_NE(log.text().find("has not ended, so its connection to the data server is not made again"),
            std::string::npos)
      << log.text();

  *hold = false;
  held->open();
  for (int i = 0; i < 6000 && stuck->isRunning(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(stuck->isRunning());
  withinWatchdog([&] { stuck->reconnect(); });
  EXPECT_GT(connects->load(), connectsAtStart);
  EXPECT_EQ(messageOf([&] { (void)stuck->finished(); }), "");
  EXPECT_TRUE(stuck->isRunning());
  stuck->stop();
  EXPECT_FALSE(carrier.popException());
}

// The calls of a module by what its life's table makes of them (module_life.h).
struct LifeCall {
  const char* name;
  std::function<void(TestModule&)> call;
  // Needs the module's thread or tells the measurement's end: a lost module raises its loss.
  bool raisesLoss;
};

std::vector<LifeCall> lifeCalls() {
  return {
      {"execute", [](TestModule& m) { m.execute(); }, true},
      {"finish", [](TestModule& m) { m.finish(); }, true},
      {"finished", [](TestModule& m) { (void)m.finished(); }, true},
      {"read",
       [](TestModule& m) {
         CoreNodeTree tree;
         m.readNodes(tree);
       },
       true},
      {"subscribe", [](TestModule& m) { m.subscribe("/dev1/demods/0/sample"); }, true},
      {"unsubscribe of a module node", [](TestModule& m) { m.unsubscribe("/rate"); }, true},
      {"set", [](TestModule& m) { m.set("/rate", 2.0); }, true},
      {"trigger", [](TestModule& m) { m.trigger(); }, true},
      {"save", [](TestModule& m) { m.save("x"); }, true},
      {"get", [](TestModule& m) { EXPECT_EQ(m.getDouble("/rate"), 1.5); }, false},
      {"wildcard get", [](TestModule& m) { EXPECT_FALSE(m.getNodes("*").empty()); }, false},
      {"listing", [](TestModule& m) { EXPECT_FALSE(m.listNodes("*", 0).empty()); }, false},
      {"cached read of a parameter", [](TestModule& m) { m.readAndCache("/rate"); }, false},
      {"progress", [](TestModule& m) { EXPECT_EQ(m.progress(), 0.0); }, false},
  };
}

// A lost module raises its loss from every call that needs its thread or tells the measurement's end, the same
// every time, and answers its parameters and progress from its state; a module that its owner ended refuses every
// call, lost or not, and a loss after its end leaves it ended.
TEST_F(BasicCoreModuleTest, EachCallDoesWhatTheLifeTableSaysOfItsState) {
  const std::exception_ptr loss = std::make_exception_ptr(ApiConnectionException("the link is gone"));
  const std::string lost = messageOf([&] { std::rethrow_exception(loss); });
  start();
  module->connectionLost(loss);
  EXPECT_EQ(module->life(), ModuleLife::lost);
  for (int round = 0; round < 2; ++round) {
    for (const LifeCall& c : lifeCalls()) {
      EXPECT_EQ(messageOf([&] { c.call(*module); }), c.raisesLoss ? lost : "") << c.name << ", lost";
    }
  }
  for (const auto& [end, words] : {std::pair{ModuleLife::cleared, "clear()"},
                                   std::pair{ModuleLife::disconnected, "the session's disconnect()"}}) {
    for (const bool lostFirst : {false, true}) {
      auto ended = TestModule::makeShared(carrier, session);
      ended->start();
      if (lostFirst) ended->connectionLost(loss);
      ended->end(end);
      ended->end(ModuleLife::cleared);  // the first end stays
      ended->connectionLost(loss);
      EXPECT_EQ(ended->life(), end);
      const std::string refused = std::string("Module thread of m is not running. The module was ended by ") + words + ".";
      for (const LifeCall& c : lifeCalls()) {
        EXPECT_EQ(messageOf([&] { c.call(*ended); }), refused) << c.name << ", " << words;
      }
      ended->stop();
    }
  }
  EXPECT_FALSE(carrier.popException());
}

// A step that meets the loss of the module's connection ends the thread with the module lost: the loss is the
// module's, which its own calls tell, and never goes to the carrier, whose next reader (any module's call, also
// after a connect) would tell it again.
TEST_F(BasicCoreModuleTest, ALossThatEndsTheThreadIsTheModulesOwn) {
  const auto fail = std::make_shared<std::atomic<bool>>(false);
  module->step = [fail](TestModule&) {
    if (fail->load()) OXMIRA_THROW(ApiConnectionException("the module's link is gone"));
  };
  start();
  module->set("/rate", 4.0);
  *fail = true;
  for (int i = 0; i < 6000 && module->isRunning(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(module->isRunning());
  EXPECT_EQ(module->life(), ModuleLife::lost);
  EXPECT_FALSE(module->hasThrown());
  EXPECT_FALSE(carrier.popException());
  EXPECT_EQ(module->getDouble("/rate"), 4.0);
  EXPECT_EQ(messageOf([&] { module->execute(); }),
            messageOf([] { throw ApiConnectionException("the module's link is gone"); }));
}

// A set whose change callback meets the loss of the module's connection makes the module lost: the next get
// answers from the module's state, and the next set raises the loss.
TEST_F(BasicCoreModuleTest, ASetThatMeetsTheLossMakesTheModuleLost) {
  module->onText = [](TestModule&) { OXMIRA_THROW(ApiConnectionException("the device's link is gone")); };
  start();
  module->set("/text", std::string("x"));
  EXPECT_EQ(module->getString("/text"), "x");
  EXPECT_EQ(module->life(), ModuleLife::lost);
  EXPECT_EQ(messageOf([&] { module->set("/rate", 2.0); }),
            messageOf([] { throw ApiConnectionException("the device's link is gone"); }));
  EXPECT_EQ(module->getDouble("/rate"), 1.5);
}

// A reader that waits for the thread when the thread ends is answered and takes its request back: the next thread
// hands its results to the next reader, not to the request of one that has gone.
TEST_F(BasicCoreModuleTest, AReadThatTheThreadsEndAnsweredLeavesNoRequestForTheNextThread) {
  module->readsWait = true;
  start();
  auto waiting = std::async(std::launch::async, [this] {
    CoreNodeTree tree;
    module->readNodes(tree);
    return tree.find("/handed") != tree.end();
  });
  std::this_thread::sleep_for(50ms);
  module->requestStop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  for (int i = 0; i < 6000 && module->isRunning(); ++i) std::this_thread::sleep_for(10ms);
  module->handsOverReads = true;
  module->execute();
  // The new thread's steps run meanwhile: a request left behind would be served now, to nobody.
  std::this_thread::sleep_for(50ms);
  for (int read = 0; read < 3; ++read) {
    CoreNodeTree tree;
    module->readNodes(tree);
    EXPECT_NE(tree.find("/handed"), tree.end()) << read;
  }
}

// connect() makes a lost module live again: its inner modules first (lost with it, each on a new connection),
// then its own connection; what the sets before the loss failed of is not told after it, and the module takes
// sets and an execute as a new one does.
TEST_F(BasicCoreModuleTest, AReconnectConnectsTheInnerModulesFirstAndForgetsWhatTheLossLeft) {
  auto outerSession = std::make_shared<ClientOwningSession>();
  auto innerSession = std::make_shared<ClientOwningSession>();
  // A stop of the outer module waits as long as its join time-out for a thread it started that does not end.
  auto outer = TestModule::makeShared(carrier, outerSession, 300ms);
  auto inner = TestModule::makeShared(carrier, innerSession);
  outer->inner = {inner.get()};
  outer->start();
  // A set that the thread runs as the loss comes, and that fails.
  Gate setRuns;
  setRuns.close();
  outer->onText = [&setRuns](TestModule&) {
    setRuns.pass();
    throw VXAPIException("refused on the module thread");
  };
  outer->set("/text", std::string("x"));
  ASSERT_TRUE(setRuns.waitArrived());
  outer->connectionLost(std::make_exception_ptr(ApiConnectionException("the link is gone")));
  setRuns.open();
  for (int i = 0; i < 6000 && outer->isRunning(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(outer->isRunning());
  const int outerConnects = outerSession->connects.load();
  const int innerConnects = innerSession->connects.load();
  LogCapture log;
  withinWatchdog([&] { outer->reconnect(); });
  EXPECT_EQ(log.text().find("did not end in time"), std::string::npos) << log.text();
  EXPECT_EQ(outer->life(), ModuleLife::live);
  EXPECT_EQ(inner->life(), ModuleLife::live);
  EXPECT_EQ(outerSession->connects.load(), outerConnects + 1);
  EXPECT_EQ(innerSession->connects.load(), innerConnects + 1);
  EXPECT_TRUE(inner->isRunning());
  EXPECT_EQ(messageOf([&] { (void)outer->getString("/text"); }), "");
  outer->onText = nullptr;
  outer->execute();
  EXPECT_EQ(outer->executes.load(), 1);
  outer->stop();
  for (int i = 0; i < 6000 && inner->isRunning(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(inner->isRunning()) << "the outer module's stop left its inner module running";
  EXPECT_EQ(log.text().find("did not end in time"), std::string::npos) << log.text();
  EXPECT_FALSE(carrier.popException());
}

// What a connect() connects again besides a lost module: once the session met a loss
// (`ReconnectScope::lostAndFinished`), a finished module, whose connection may be dead without a sign, never one that
// measures on a connection that is up; and one whose thread has ended on a connection that ended since. An idle
// module whose connection the server ends finds that itself and is lost.
TEST_F(BasicCoreModuleTest, AReconnectTakesAFinishedModuleAfterALossAndAnEndedConnection) {
  auto owning = std::make_shared<ClientOwningSession>();
  auto idle = TestModule::makeShared(carrier, owning);
  idle->pausesIdle = true;
  idle->start();
  int connects = owning->connects.load();
  withinWatchdog([&] { idle->reconnect(ReconnectScope::lost); });
  EXPECT_EQ(owning->connects.load(), connects) << "a finished module with its connection up";
  withinWatchdog([&] { idle->reconnect(ReconnectScope::lostAndFinished); });
  EXPECT_EQ(owning->connects.load(), ++connects);
  EXPECT_TRUE(idle->isRunning());

  owning->fake->serverGone = true;
  for (int i = 0; i < 6000 && idle->life() != ModuleLife::lost; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(idle->life(), ModuleLife::lost) << "an idle module did not find that its connection ended";
  EXPECT_EQ(messageOf([&] { idle->execute(); }),
            messageOf([] { throw ApiConnectionException("The data server ended the connection of the m module."); }));
  EXPECT_FALSE(carrier.popException());
  withinWatchdog([&] { idle->reconnect(ReconnectScope::lost); });
  EXPECT_EQ(owning->connects.load(), ++connects);
  EXPECT_EQ(idle->life(), ModuleLife::live);

  idle->requestStop();
  for (int i = 0; i < 6000 && idle->isRunning(); ++i) std::this_thread::sleep_for(10ms);
  owning->fake->connected = false;
  EXPECT_TRUE(idle->needsReconnect());
  withinWatchdog([&] { idle->reconnect(ReconnectScope::lost); });
  EXPECT_EQ(owning->connects.load(), ++connects);
  EXPECT_FALSE(idle->needsReconnect());

  idle->execute();
  withinWatchdog([&] { idle->reconnect(ReconnectScope::lostAndFinished); });
  EXPECT_EQ(owning->connects.load(), connects) << "a measuring module with its connection up";
  EXPECT_FALSE(idle->finished());
  idle->stop();
  EXPECT_FALSE(carrier.popException());
}

TEST_F(BasicCoreModuleTest, RequestStopFromOutsideFlushesAndNeverThrows) {
  module->setTimeouts({100ms, 100ms});
  gate.close();
  module->step = [this](TestModule&) { gate.pass(); };
  start();
  ASSERT_TRUE(gate.waitArrived());
  module->set("/rate", 3.0);
  EXPECT_NO_THROW(withinWatchdog([&] { module->requestStop(); }));  // the flush times out: logged only
  gate.open();
  module->stop();
  EXPECT_FALSE(module->isRunning());
}

TEST_F(BasicCoreModuleTest, ReleasingTheLastOwnerEndsTheThreadOnItself) {
  std::atomic<bool> destroyed{false};
  module->destroyedFlag = &destroyed;
  start();
  module->getNodes("/rate");
  module.reset();
  for (int i = 0; i < 6000 && !destroyed.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(destroyed.load());
}

TEST_F(BasicCoreModuleTest, WildcardGetsSkipRawParametersAndStepping) {
  start();
  const auto all = module->getNodes("/*");
  EXPECT_EQ(all.contains("/raw/x"), false);
  EXPECT_EQ(all.contains("/rate"), true);
  EXPECT_EQ(module->getNodes("/raw/x").size(), 1u);

  std::string path = "/x";
  VXValueType_enum type;
  size_t count;
  EXPECT_THROW(module->selectNextNode(path, type, count), ApiNotFoundException);
  module->readAndCache("/save/*");
  module->selectNextNode(path, type, count);
  EXPECT_EQ(path, "/save/fileformat");
  EXPECT_EQ(type, VX_VALUE_TYPE_INTEGER_DATA);
  EXPECT_EQ(module->currentNode()->first, "/save/fileformat");
  EXPECT_THROW(module->selectNextNode(path, type, count), ApiNotFoundException);
  EXPECT_THROW(module->currentNode(), ApiNotFoundException);

  module->readAndCache("");
  std::vector<std::string> read;
  try {
    for (;;) {
      module->selectNextNode(path, type, count);
      read.push_back(path);
    }
  } catch (const ApiNotFoundException&) {
  }
  EXPECT_EQ(read, (std::vector<std::string>{"/mode", "/rate", "/raw/x", "/save/fileformat", "/status", "/text"}));
}

TEST_F(BasicCoreModuleTest, TimestampsAndRestart) {
  start();
  uint64_t timestamp = 5;
  EXPECT_TRUE(module->getTimeStampImpl(timestamp, 9));
  EXPECT_EQ(timestamp, 9u);
  EXPECT_TRUE(module->getTimeStampImpl(timestamp, 9));  // never read: every parameter counts as changed
  CoreNodeTree tree;
  module->readNodes(tree);
  EXPECT_FALSE(module->getTimeStampImpl(timestamp, 9));
  module->set("/rate", 8.0);
  module->getNodes("/rate");
  EXPECT_TRUE(module->getTimeStampImpl(timestamp, 9));

  const int resets = module->resets.load();
  module->restart();
  EXPECT_EQ(module->resets.load(), resets);  // finished: no reset
}

TEST_F(BasicCoreModuleTest, ListingThroughTheModule) {
  start();
  EXPECT_EQ(module->listNodes("m/save/fileformat", 0), std::vector<std::string>{"m/save/fileformat"});
  const std::string json = module->listNodesJson("/save/fileformat", 0);
  EXPECT_NE(json.find("\"Type\": \"Integer (enumerated)\""), std::string::npos) << json;
}

TEST_F(BasicCoreModuleTest, ConcurrentCallersAreSerialised) {
  start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        module->set("/rate", static_cast<double>(t));
        module->getDouble("/rate");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double rate = module->getDouble("/rate");
  EXPECT_GE(rate, 0.0);
  EXPECT_LE(rate, 3.0);
}

// A module thread that its owner never stopped is ended at process exit, before the logging goes: its errors
// and log records never meet torn-down state, and the process exits with its own code. The exit comes at once
// after the start: the thread may not have begun its first step (nor named itself to the logging) by then.
TEST(BasicCoreModuleExit, AThreadLeftRunningEndsBeforeTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static ExceptionCarrier carrier(16);
        auto module = TestModule::makeShared(carrier, std::make_shared<RecordingModuleSession>());
        module->step = [](TestModule&) {
          logging::detail::LogRecord(logging::Severity::error) << "still running";
          std::this_thread::sleep_for(1ms);
        };
        module->start();
        new std::shared_ptr<TestModule>(module);  // never stopped, never released
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(BasicCoreModuleTracing, TheModuleThreadSpanIsAChildOfTheSpanItWasMadeIn) {
  std::ostringstream out;
  auto& provider = tracing::TraceProvider::getInstance();
  provider.configure(std::make_unique<tracing::SimpleSpanProcessor>(std::make_unique<tracing::OstreamSpanExporter>(out)),
                     tracing::getDefaultKestroResource());
  ExceptionCarrier carrier(16);
  {
    std::shared_ptr<TestModule> module;
    {
      tracing::ScopedSpan outer("test", "outer");
      module = TestModule::makeShared(carrier, std::make_shared<RecordingModuleSession>());
    }
    module->start();
    module->execute();
    module->stop();
  }
  provider.disable();
  const std::string text = out.str();
  // span_id of a named span, and the parent of another.
  const auto field = [&](const std::string& name, const std::string& key) {
    const auto at = text.find("name          : " + name + "\n");
    if (at == std::string::npos) return std::string("missing");
    const auto keyAt = text.find(key, at);
    return text.substr(keyAt + key.size(), text.find('\n', keyAt) - keyAt - key.size());
  };
  EXPECT_EQ(field("m", "parent_span_id: "), field("outer", "span_id       : "));
  EXPECT_EQ(field("Runner loop (m)", "parent_span_id: "), field("m", "span_id       : "));
  EXPECT_EQ(field("BasicCoreModule::handleExecute (m)", "parent_span_id: "),
            field("Runner loop (m)", "span_id       : "));
}

}  // namespace
}  // namespace oxmira
