// The API session over fake connections and test modules: state, refusals, revision check, node forwarding,
// module handles, module-thread exceptions and the concurrent use of modules and the command log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "api/session/api_session.h"
#include "api/session/api_session_state.h"
#include "api/session/set_vector_dispatcher.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "io/protocol/session/client/session_config.h"
#include "logging/logger.h"
#include "logging/severity.h"
#include "modules/common/module_test_support.h"
#include "session/client_session.h"
#include "session/fake_client_connection.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using testing::FakeClientConnection;
using testing::FakeConnectionFactory;
using testing::TestModule;

const SessionConfig fakeConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off);

// Returns the text of an E or of a class derived from it; other exceptions pass through and fail
// the test. The fixed text for a call that throws nothing lets a comparison show the missing
// refusal.
template <typename E, typename F>
std::string messageOf(F&& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// The fake factory for sessions made on several threads at once.
class LockedFactory final : public ClientConnectionFactory {
 public:
  explicit LockedFactory(std::shared_ptr<FakeConnectionFactory> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind, const SessionConfig& config) override {
    // Modules made on several threads reach this at the same time, and the fake keeps a list of
    // what it made, so the whole call runs under the lock.
    const std::lock_guard lock(mutex_);
    return inner_->makeClientConnection(kind, config);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<FakeConnectionFactory> inner_;
};

// A session on fake connections whose modules are test modules.
class FakeApiSession : public ::testing::Test {
 protected:
  // options() only stores lambdas that capture this; they use the factory and nextStep when the
  // session calls them, and both members are built before the session.
  FakeApiSession() : session(options()) {}

  detail::ApiSessionOptions options() {
    detail::ApiSessionOptions result;
    result.connectionFactoryMaker = [this] { return std::make_shared<LockedFactory>(factory); };
    // Whatever type is asked for, the module made is a TestModule; the type and the two strings
    // are ignored. The type that moduleType() reports therefore comes from the session, not from
    // the module.
    result.moduleMaker = [this](CoreModuleType, ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> moduleSession,
                                const std::string&, const std::string&) -> std::shared_ptr<CoreModule> {
      auto module = TestModule::makeShared(carrier, std::move(moduleSession));
      // The step is set before start(), because the module's thread may run it at once. It is
      // taken from nextStep here, so a test must set nextStep before it makes the module.
      module->step = nextStep;
      module->start();
      return module;
    };
    return result;
  }

  // Connects the session to a fake server of the given revision. The default is the revision that
  // the API itself reports, so it passes the check.
  void init(int64_t revision = 260720005) {
    // Installed before session.init(), which makes the first connection; the fake must already
    // hold the revision when the session reads it. Connections made later for modules are prepared
    // alike.
    factory->prepare = [revision](DataServerKind, FakeClientConnection& connection) {
      connection.integers["/vx/about/revision"] = revision;
      connection.doubles["/dev1/a"] = 1.5;
    };
    session.init("127.0.0.1", 8004, fakeConfig, VX_API_LEVEL6, "");
    // Kept now, because factory->last moves on as soon as a module gets a connection. When init()
    // throws, as for a refused revision, this line is not reached.
    main = factory->last;
  }

  // The order of these members matters: the session is declared after the factory and nextStep, so
  // it goes before them and its lambdas never see a destroyed member.
  std::shared_ptr<FakeConnectionFactory> factory = std::make_shared<FakeConnectionFactory>();
  std::function<void(TestModule&)> nextStep;
  ApiSession session;
  // Not owned, and null until init() has passed.
  FakeClientConnection* main = nullptr;
};

TEST_F(FakeApiSession, ASessionWithoutStateRefusesItsCalls) {
  // Without a state, disconnect() itself does nothing and raises nothing. The calls below stand
  // for nodes, connection data, the log and modules, and share one refusal.
  session.disconnect();
  const std::function<void()> calls[] = {
      [&] { session.getDouble("/dev1/a"); },
      [&] { session.connect(); },
      [&] { session.host(); },
      [&] { session.enableLogging(LOG_ALL, "x", LOG_STYLE_PYTHON); },
      [&] { session.makeModule(CoreModuleType::Sweep); },
      [&] { session.progress(1); },
  };
  for (const auto& call : calls) EXPECT_EQ(messageOf<VXAPIException>(call), "Session is not initialised.");
}

TEST_F(FakeApiSession, RevisionCheck) {
  // 99999 is the last revision refused and 100000 the first that passes. The check runs after the
  // connection is made, which is why a refused session can still read nodes.
  const std::string tooOld =
      messageOf<Exception>([&] { init(99999); });
  EXPECT_EQ(tooOld, "The Data Server version is below 0.0.15729. Please update the Oxmira Data Server.");
  // The state stays: the session is connected all the same.
  EXPECT_EQ(session.getDouble("/dev1/a"), 1.5);
  EXPECT_NO_THROW(init(100000));
  // The accepted range has an upper end too. Only the first 30 characters are compared.
  EXPECT_EQ(messageOf<Exception>([&] { init(1000000000); }).substr(0, 30), "The Data Server version is bel");
}

TEST_F(FakeApiSession, ForwardsNodeCallsWithValidatedPaths) {
  init();
  EXPECT_EQ(session.host(), "127.0.0.1");
  EXPECT_EQ(session.port(), 8004);
  session.subscribe("/dev1/a");
  session.subscribe(SubscriptionGroupId(1), "/dev1/a");
  // Subscribing without a group is the same call as subscribing with group 1: the connection
  // recorded two equal entries.
  EXPECT_EQ(main->calls[main->calls.size() - 2], main->calls.back());
  EXPECT_THROW(session.getDouble("/dev1/a b"), VXIllegalPathException);

  const double values[] = {1, 2};
  // The count shows that a vector for a wildcard path is refused before it reaches the connection.
  // A scalar set to the same path is forwarded with its wildcard, as the last check shows.
  const size_t before = main->calls.size();
  EXPECT_EQ(messageOf<VXInternalException>([&] { session.setVector("/dev1/*/a", values, VX_VECTOR_ELEMENT_TYPE_DOUBLE, 2); }),
            "Setting vector to wildcard paths is not supported.");
  EXPECT_THROW(session.setVectorT("/dev1/*/a", values, VX_VECTOR_ELEMENT_TYPE_DOUBLE, 2), VXInternalException);
  EXPECT_EQ(main->calls.size(), before);
  session.setDouble("/dev1/*/a", 2);
  EXPECT_EQ(main->calls.back(), "setDouble /dev1/*/a");
}

TEST_F(FakeApiSession, NodeCallsReachTheCommandLog) {
  init();
  testing::TempDir dir;
  session.enableLogging(LOG_ALL, dir.file("log.py"), LOG_STYLE_PYTHON);
  session.setDouble("/dev1/a", 2);
  // The log is ended before the file is read, so that its lines are complete.
  session.disableLogging();
  std::ifstream in(dir.file("log.py"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Four lines of header, the line that makes the connection, and the one set call. The value 2.0
  // is written as 2.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "daq = oxmira.core.vxDAQServer('127.0.0.1', 8004, 6)");
  EXPECT_EQ(lines[5], "daq.set('/dev1/a', 2)");
  // The directory "missing" does not exist, so the file cannot be opened, and the caller is told.
  EXPECT_EQ(messageOf<Exception>([&] { session.enableLogging(LOG_ALL, dir.file("missing/log.py"), LOG_STYLE_PYTHON); }),
            "Cannot open log file.");
}

TEST_F(FakeApiSession, ModulesLiveUnderHandlesThatAreNeverUsedTwice) {
  init();
  const VXModuleHandle first = session.makeModule(CoreModuleType::Sweep);
  const VXModuleHandle second = session.makeModule(CoreModuleType::ZoomFFT);
  EXPECT_NE(first, second);
  EXPECT_EQ(session.moduleType(second), CoreModuleType::ZoomFFT);
  // With a handle the path names a parameter of that module, not a node of the server.
  EXPECT_DOUBLE_EQ(session.getDouble(first, "/rate"), 1.5);
  session.setDouble(second, "/rate", 3);
  EXPECT_DOUBLE_EQ(session.getDouble(second, "/rate"), 3);

  session.clear(first);
  // A handle the session had is refused with what ended its module; one it never had, in the refusal alone.
  const std::string cleared = " This sweep module was ended by clear(): make a new one with sweep() to go on.";
  EXPECT_EQ(messageOf<Exception>([&] { session.clear(first); }), "No module found for the handle specified." + cleared);
  EXPECT_EQ(messageOf<Exception>([&] { session.getInt(first, "/mode"); }),
            "No module found for the handle specified." + cleared);
  // Setting has a refusal of its own that names the parameter, while reads and clear() share the
  // other text. Both add what ended the module if the handle was once in use.
  EXPECT_EQ(messageOf<Exception>([&] { session.setInt(first, "/mode", 1); }),
            "Illegal module handle encountered in attempt to set parameter '/mode'." + cleared);
  EXPECT_EQ(messageOf<Exception>([&] { session.requestedString(first, "/device"); }),
            "No module found for the handle specified." + cleared);
  // This handle was never given out, so there is no ending to tell and the message stops after the
  // refusal.
  EXPECT_EQ(messageOf<Exception>([&] { session.getInt(second + 1000, "/mode"); }),
            "No module found for the handle specified.");
  EXPECT_EQ(messageOf<Exception>([&] { session.setInt(second + 1000, "/mode", 1); }),
            "Illegal module handle encountered in attempt to set parameter '/mode'.");
  // moduleType() gives the plain refusal even for a handle that was cleared.
  EXPECT_EQ(messageOf<Exception>([&] { session.moduleType(first); }), "No module found for the handle specified.");
  const VXModuleHandle third = session.makeModule(CoreModuleType::Sweep);
  // A new module gets a new handle though one is free again; otherwise an old handle kept by a
  // caller would reach the wrong module.
  EXPECT_NE(third, first);
  EXPECT_THROW(session.progress(first), Exception);
  // The second and the third module; the first was cleared.
  EXPECT_EQ(session.apiSessionState()->moduleMap().size(), 2u);
  session.disconnect();
  EXPECT_EQ(session.apiSessionState()->moduleMap().size(), 0u);
}

TEST_F(FakeApiSession, UnknownModuleNamesMakeNothing) {
  init();
  VXModuleHandle handle = 0;
  EXPECT_THAT(messageOf<ApiNotFoundException>([&] { session.makeModule(handle, "noSuchModule"); }),
              ::testing::HasSubstr("Could not find module with id noSuchModule"));
  EXPECT_EQ(session.apiSessionState()->moduleMap().size(), 0u);
  // Only the main connection was made: the name is looked up before a module gets a connection of
  // its own.
  EXPECT_EQ(factory->made.size(), 1u);
}

TEST_F(FakeApiSession, AModuleThreadErrorSurfacesAtTheNextModuleCall) {
  init();
  std::atomic<bool> thrown{false};
  nextStep = [&thrown](TestModule&) {
    // exchange() lets only the first step throw, so a second error cannot blur the check that the
    // failure is reported once.
    if (!thrown.exchange(true)) throw Exception("module step failed");
  };
  const VXModuleHandle handle = session.makeModule(CoreModuleType::Sweep);
  // The error arises on the module's thread at an unknown time, so progress() is called until it
  // surfaces; the deadline turns a lost error into a failed check instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string message;
  while (message.empty() && std::chrono::steady_clock::now() < deadline) {
    try {
      session.progress(handle);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } catch (const Exception& e) {
      message = e.what();
    }
  }
  EXPECT_EQ(message, "module step failed");
  // Reporting the error used it up, so the next call is quiet.
  EXPECT_NO_THROW(session.progress(handle));
}

// What a module's owner does as it goes: the module is removed even while a module-thread failure is held, and
// that failure still reaches the next call; a handle the session no longer has, or a session without state,
// changes nothing and raises nothing.
TEST_F(FakeApiSession, ReleasingAModuleFreesItQuietly) {
  // This session never had init(), so it has no state to look a handle up in.
  ApiSession bare(options());
  EXPECT_NO_THROW(bare.releaseModule(1));
  init();
  std::atomic<bool> thrown{false};
  nextStep = [&thrown](TestModule&) {
    if (!thrown.exchange(true)) throw Exception("module step failed");
  };
  const VXModuleHandle failed = session.makeModule(CoreModuleType::Sweep);
  const VXModuleHandle other = session.makeModule(CoreModuleType::ZoomFFT);
  // The failure, once held, goes back to the carrier as it was.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::exception_ptr held;
  // popException() takes the failure out, which is how the test knows that the module has failed.
  // It must be put back before the release, or the release would not run with a failure held.
  while (!(held = session.carrier().popException()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(held);
  session.carrier().transferException(held);
  EXPECT_NO_THROW(session.releaseModule(failed));
  EXPECT_EQ(session.apiSessionState()->moduleMap().size(), 1u);
  // Asked before progress() on purpose: moduleType() answers for the handle and leaves the held
  // failure for the next line to receive.
  EXPECT_EQ(messageOf<Exception>([&] { session.moduleType(failed); }), "No module found for the handle specified.");
  EXPECT_EQ(messageOf<Exception>([&] { session.progress(other); }), "module step failed");
  EXPECT_NO_THROW(session.releaseModule(failed));
  session.disconnect();
  EXPECT_NO_THROW(session.releaseModule(other));
  EXPECT_EQ(session.apiSessionState()->moduleMap().size(), 0u);
}

// Gets skip their record while the log's flags drop it: what the log writes is the same as when every record
// was built, for paths given as text or as a NodePath.
TEST_F(FakeApiSession, GetsReachTheCommandLogOnlyWhileItsFlagsTakeThem) {
  init();
  for (const char* path : {"/dev1/before", "/dev1/a", "/dev1/b", "/dev1/after"}) main->doubles[path] = 1;
  main->integers["/dev1/int"] = 2;
  testing::TempDir dir;
  (void)session.getDouble("/dev1/before");
  // With this flag alone the two getDouble calls are logged, by text and by NodePath, and the
  // getInt between them is dropped.
  session.enableLogging(LOG_GET_DOUBLE, dir.file("log.py"), LOG_STYLE_PYTHON);
  (void)session.getDouble("/dev1/a");
  (void)session.getInt("/dev1/int");
  (void)session.getDouble(NodePath("/dev1/b"));
  // Starting the log again on the same file changes the flags but keeps the earlier lines: the
  // file ends with a, b and int, while "/dev1/after" is dropped.
  session.enableLogging(LOG_GET_INT, dir.file("log.py"), LOG_STYLE_PYTHON);
  (void)session.getDouble("/dev1/after");
  (void)session.getInt(NodePath("/dev1/int"));
  session.disableLogging();
  std::ifstream in(dir.file("log.py"));
  std::vector<std::string> gets;
  for (std::string line; std::getline(in, line);) {
    if (line.find("get") != std::string::npos) gets.push_back(line);
  }
  EXPECT_THAT(gets,
              ::testing::ElementsAre(::testing::HasSubstr("'/dev1/a'"), ::testing::HasSubstr("'/dev1/b'"),
                                     ::testing::HasSubstr("'/dev1/int'")));
}

// clear() and disconnect() end a module before they ask it to stop: its thread, when it sees the stop, finds the
// module ended, and so does a call that the stop meets under way, which then says what ended the module.
TEST_F(FakeApiSession, AModuleIsEndedBeforeItIsAskedToStop) {
  init();
  std::mutex seenMutex;
  std::vector<ModuleLife> seen;
  std::atomic<int> waiting{0};
  // A step that waits for the stop and notes the life the module has when the stop comes.
  nextStep = [&](TestModule& module) {
    // Counts the steps that have begun, so the test can tell when the modules are inside their
    // steps.
    ++waiting;
    while (!module.isStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::lock_guard lock(seenMutex);
    seen.push_back(module.life());
  };
  const VXModuleHandle cleared = session.makeModule(CoreModuleType::Sweep);
  // This shared pointer keeps the module object alive after clear() has taken it out of the map,
  // so that it can still be called below.
  const std::shared_ptr<CoreModule> module = session.apiSessionState()->moduleMap().find(cleared);
  for (int i = 0; i < 2; ++i) session.makeModule(CoreModuleType::ZoomFFT);
  // Waits up to a minute for three running steps. A module ended before its step began might never
  // note its life.
  for (int i = 0; i < 6000 && waiting.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(waiting.load(), 3);
  session.clear(cleared);
  EXPECT_EQ(messageOf<Exception>([&] { module->set("/rate", 1.0); }),
            "Module thread of m is not running. The module was ended by clear().");
  session.disconnect();
  const std::lock_guard lock(seenMutex);
  // The cleared module comes first, because its step ends before disconnect() stops the other two.
  EXPECT_EQ(seen, (std::vector<ModuleLife>{ModuleLife::cleared, ModuleLife::disconnected, ModuleLife::disconnected}));
}

// Two threads make and clear modules, a third reads whatever handles it finds, and a fourth writes
// log records. The test is about what these share: the module map and the log.
TEST_F(FakeApiSession, ModulesAndTheLogUnderConcurrentUse) {
  init();
  testing::TempDir dir;
  session.enableLogging(LOG_ALL, dir.file("log.txt"), LOG_STYLE_TELNET);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        const VXModuleHandle handle = session.makeModule(CoreModuleType::Sweep);
        session.setDouble(handle, "/rate", i);
        session.progress(handle);
        session.clear(handle);
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      // handles() is a list taken at one moment, so a module may be cleared before its turn; the
      // refusal is then expected and ignored.
      for (const auto handle : session.apiSessionState()->moduleMap().handles()) {
        try {
          session.getDouble(handle, "/rate");
        } catch (const Exception&) {
          // Cleared meanwhile.
        }
      }
    }
  });
  threads.emplace_back([&] {
    // Pushes into the log directly, without a call on the fake connection.
    for (int i = 0; !done; ++i) session.apiSessionState()->push(SetIntInfo("/dev1/x", i));
  });
  threads[0].join();
  threads[1].join();
  // Set only once the makers are done, as the other two threads loop until they see it; joining
  // those first would wait forever.
  done = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(session.apiSessionState()->moduleMap().size(), 0u);
}

TEST(SetVectorDispatcher, BuildsVectorValuesFromRawData) {
  const char text[] = "abc";
  const CoreVectorData chars = makeVectorValue(text, VX_VECTOR_ELEMENT_TYPE_ASCIIZ, 3);
  // Text is stored as plain bytes, and the three characters counted are copied without the closing
  // zero.
  EXPECT_EQ(chars.elementType, VX_VECTOR_ELEMENT_TYPE_UINT8);
  EXPECT_EQ(chars.vectorData(), (std::vector<uint8_t>{0x61, 0x62, 0x63}));
  const std::complex<double> complexes[] = {{1, 2}, {3, 4}};
  const CoreVectorData pairs = makeVectorValue(complexes, VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 2);
  // Two complex values of 16 bytes each, stored as real part, imaginary part, real part, imaginary
  // part.
  ASSERT_EQ(pairs.vectorData().size(), 32u);
  double parts[4];
  std::memcpy(parts, pairs.vectorData().data(), 32);
  EXPECT_EQ(std::vector<double>(parts, parts + 4), (std::vector<double>{1, 2, 3, 4}));
  // A null pointer is accepted with a count of 0, and the element type is kept though there is no
  // data.
  const CoreVectorData empty = makeVectorValue(nullptr, VX_VECTOR_ELEMENT_TYPE_FLOAT, 0);
  EXPECT_EQ(empty.elementType, VX_VECTOR_ELEMENT_TYPE_FLOAT);
  EXPECT_TRUE(empty.vectorData().empty());
  CoreVectorData target = makeVectorValue(text, VX_VECTOR_ELEMENT_TYPE_UINT8, 2);
  try {
    // 9 is no element type, so the dispatch throws with that number at the end of its message. The
    // dispatcher was given one byte to store, and the target keeping its two shows that it was not
    // touched.
    dispatchOnVectorType(static_cast<VXVectorElementType_enum>(9), SetVectorDispatcher(target, text, 1));
    FAIL();
  } catch (const VXTypeMismatchException& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with("9"));
  }
  EXPECT_EQ(target.vectorData().size(), 2u);
}

TEST(ApiSessionProcess, ASecondLogStartDoublesNoSink) {
  testing::TempDir home;
  testing::ScopedEnvironment environment;
  // Whatever the log puts under the home directory goes to a temporary one.
  environment.set("HOME", home.path().string());
  ::testing::internal::CaptureStderr();
  ApiSession::setDebugLevel(logging::Severity::info);
  // If this second call added another sink, the record below would appear twice in the captured
  // text.
  ApiSession::setDebugLevel(logging::Severity::info);
  ApiSession::writeDebugLog(logging::Severity::warning, "one-record-7f3a");
  // Closed before the capture is read, so that the record has been written by then.
  logging::closeLogs();
  const std::string text = ::testing::internal::GetCapturedStderr();
  size_t count = 0;
  for (size_t at = text.find("one-record-7f3a"); at != std::string::npos; at = text.find("one-record-7f3a", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << text;
}

TEST(ApiSessionProcess, TheFirstApiTypeWinsAndVersionsAreFixed) {
  // The type belongs to the process, not to a session: the second call changes nothing, and later
  // lookups of module names use Python.
  ApiSession::setApiType(ApiType::Python);
  ApiSession::setApiType(ApiType::MATLAB);
  EXPECT_EQ(ApiSession::apiType(), ApiType::Python);
  EXPECT_EQ(ApiSession::version(), "26.07");
  EXPECT_EQ(ApiSession::revision(), 260720005u);
  EXPECT_TRUE(std::regex_match(ApiSession::commit(), std::regex("[0-9a-f]{40}")));
  // Resolved by the Python names, where "record" is the trigger module; "trigger" is its user
  // interface name and is not found.
  EXPECT_EQ(ApiSession::getModuleType("record"), CoreModuleType::Trigger);
  EXPECT_THROW(ApiSession::getModuleType("trigger"), ApiNotFoundException);
}

}  // namespace
}  // namespace oxmira
