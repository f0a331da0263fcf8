// The client session over the binary-message front of the loopback test peer: connecting, values, device
// information, streamed samples into node trees, sample loss, and reading nodes over poll.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "errors/client_exceptions.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/client_connection_factory.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/results/kvt_containers.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "session/client_command.h"
#include "session/client_session.h"
#include "session/fake_client_connection.h"
#include "support/peer_process.h"
#include "support/unanswered_port.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using std::chrono::milliseconds;
using testing::PeerProcess;
using testing::RecordingSink;

const SessionConfig peerConfig(ReportStreamingError::report, OnKestroVersionMismatch::accept, KvtVectorParsing::off);
const std::string demodPath = "/dev1234/demods/0/sample";

template <typename T>
std::vector<T> valuesOf(const CoreNodeTree& tree, const std::string& path) {
  std::vector<T> result;
  const auto found = tree.find(path);
  if (found == tree.end()) return result;
  for (const auto& chunk : dynamic_cast<const VxData<T>&>(*found->second)) {
    result.insert(result.end(), chunk->data.begin(), chunk->data.end());
  }
  return result;
}

// The (x, y) samples of every demodulator vector of the newest family in a node, in order.
std::vector<XyPair> kvtSamplesOf(const VxNode& node) {
  std::vector<XyPair> result;
  for (const auto& chunk : dynamic_cast<const VxData<KvtDemodulatorVectorData>&>(node)) {
    for (const auto& vector : chunk->data) {
      vector.forEachSample([&](double x, double y) { result.push_back({x, y}); });
    }
  }
  return result;
}

// The peer's sample k holds x = k and y = -k.
void expectSamplesFrom(const std::vector<XyPair>& samples, size_t count, double firstK) {
  ASSERT_EQ(samples.size(), count);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(samples[i].x, firstK + i) << i;
    EXPECT_EQ(samples[i].y, -(firstK + i)) << i;
  }
}

std::vector<CoreDemodSample> samplesOf(const CoreNodeTree& tree, const std::string& path) {
  return valuesOf<CoreDemodSample>(tree, path);
}

// Polls into `tree` until the path holds `count` values; bounded by a generous watchdog.
template <typename T = CoreDemodSample>
void pollUntil(ClientSession& session, CoreNodeTree& tree, const std::string& path, size_t count,
               PollFlags flags = PollFlags::DEFAULT) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (valuesOf<T>(tree, path).size() < count && std::chrono::steady_clock::now() < deadline) {
    pollAndAppend(session, Seconds(0.2), milliseconds(50), tree, flags);
  }
}

class PeerSession : public ::testing::Test {
 protected:
  explicit PeerSession(std::vector<std::string> args = {"--front", "binmsg", "--devices", "dev1234,dev5678",
                                                        "--clock-paused"},
                       VXAPIVersion_enum level = VX_API_LEVEL6)
      : peer(std::move(args)), session("127.0.0.1", peer.port("front"), peerConfig, level) {
    session.setApiCommandInfoSink(&sink);
    session.connect();
  }

  PeerProcess peer;
  RecordingSink sink;
  ClientSession session;
};

TEST_F(PeerSession, ReadsAndWritesValuesAndKnowsItsDevices) {
  EXPECT_TRUE(session.isConnected());
  EXPECT_EQ(sink.names().front(), "connect server");
  const NodePath rate("/dev1234/demods/0/rate");
  session.setDouble(rate, 1234.567);
  EXPECT_DOUBLE_EQ(session.getDouble(rate), 1234.57) << "the peer rounds rates to 0.01";
  EXPECT_DOUBLE_EQ(session.syncSetDouble(rate, 10), 10);
  session.syncSetString(NodePath("/dev1234/test/string"), "hello");
  EXPECT_EQ(session.getString(NodePath("/dev1234/test/string")), "hello");
  EXPECT_TRUE(session.isDeviceConnected("DEV1234"));
  EXPECT_FALSE(session.isDeviceConnected("dev123"));
  EXPECT_DOUBLE_EQ(session.getTimeBase("/vx/about/version"), 1 / 6e7);
  EXPECT_EQ(session.getDeviceFamilyFromPath("/dev1234/demods/0/rate").empty(), false);
  session.disconnect();
  EXPECT_FALSE(session.isConnected());
  session.connect();
  EXPECT_TRUE(session.isConnected());
}

TEST_F(PeerSession, StreamedSamplesBecomeANodeTreeWithTheirTimestamps) {
  peer.ok("rate " + demodPath + " 0");
  session.subscribe(NodePath(demodPath));
  peer.ok("emit " + demodPath + " 5");
  CoreNodeTree tree;
  pollUntil(session, tree, demodPath, 5);
  const auto samples = samplesOf(tree, demodPath);
  ASSERT_EQ(samples.size(), 5u);
  const uint64_t dt = samples[1].timestamp - samples[0].timestamp;
  EXPECT_GT(dt, 0u);
  for (size_t k = 0; k < samples.size(); ++k) {
    EXPECT_EQ(samples[k].timestamp, samples[0].timestamp + k * dt);
    EXPECT_EQ(samples[k].y, -samples[k].x);
  }
  EXPECT_EQ(session.currentTimestamp("dev1234"), samples.back().timestamp);
  EXPECT_NEAR(tree.at(demodPath)->timeBase(), 1 / 6e7, 1e-20);
  session.unsubscribe(NodePath(demodPath));
}

TEST_F(PeerSession, LostSamplesAreFilledAndFlagged) {
  peer.ok("rate " + demodPath + " 0");
  session.subscribe(NodePath(demodPath));
  peer.ok("emit " + demodPath + " 3");
  peer.ok("gap " + demodPath + " 2");
  peer.ok("emit " + demodPath + " 3");
  CoreNodeTree tree;
  // The gap is detected within one PollAndAppend, which must see both emissions.
  pollUntil(session, tree, demodPath, 8, PollFlags::FILL | PollFlags::DETECT);
  const auto samples = samplesOf(tree, demodPath);
  ASSERT_EQ(samples.size(), 8u);
  EXPECT_TRUE(std::isnan(samples[3].x));
  EXPECT_TRUE(std::isnan(samples[4].x));
  EXPECT_FALSE(std::isnan(samples[5].x));
  const auto& node = dynamic_cast<const VxData<CoreDemodSample>&>(*tree.at(demodPath));
  EXPECT_TRUE(node.lastDataChunk().time.dataLoss);
}

TEST_F(PeerSession, UnreachableServersReportAConnectionError) {
  ClientSession lost("127.0.0.1", peer.port("front"), peerConfig, VX_API_LEVEL6);
  peer.ok("fault front accept close count=always");
  // The binary-message attempt fails, then the broker's: its connection error is passed on unchanged.
  try {
    lost.connect();
    ADD_FAILURE() << "no exception";
  } catch (const VXIOConnectionResetException& e) {
    EXPECT_NE(std::string(e.what()).find("Issues connecting to the server: "), std::string::npos) << e.what();
  }
  EXPECT_FALSE(lost.isConnected());
}

// The API level the session tells is that of its last connection, or, once connect(host, port, level) was
// given another, that level, with which connect() connects; whether connected or not, and also to another
// thread that asks while the session connects (through the broker, after the binary-message attempt).
TEST(PeerSessionLevel, TheApiLevelToldIsTheOneConnectConnectsWith) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  ClientSession session("127.0.0.1", peer.port("front"), peerConfig, VX_API_LEVEL5);
  std::atomic<bool> connecting{true};
  std::atomic<int> otherLevels{0};
  std::thread asking([&] {
    while (connecting) {
      if (session.connectionApiLevel() != VX_API_LEVEL5) ++otherLevels;
    }
  });
  session.connect();
  connecting = false;
  asking.join();
  EXPECT_EQ(otherLevels, 0);
  EXPECT_EQ(session.connectionApiLevel(), VX_API_LEVEL5);
  session.disconnect();
  EXPECT_EQ(session.connectionApiLevel(), VX_API_LEVEL5);
  peer.ok("fault front accept close count=always");
  EXPECT_THROW(session.connect("127.0.0.1", peer.port("front"), VX_API_LEVEL4), std::exception);
  EXPECT_FALSE(session.isConnected());
  EXPECT_EQ(session.connectionApiLevel(), VX_API_LEVEL4);
  peer.ok("unfault all");
  session.connect();
  EXPECT_EQ(session.connectionApiLevel(), VX_API_LEVEL4);
}

// A peer that accepts and never says hello costs one connect time-out in all, the binary-message attempt and
// the broker's together, and the time-out is the one its message names, with what did not come and what the
// binary-message attempt met.
TEST(PeerSessionSilent, ASilentPeerEndsTheConnectWithinTheTimeOutItsMessageNames) {
  PeerProcess peer({"--front", "binmsg", "--devices", "dev1234"});
  peer.ok("fault front accept stall count=always");
  SessionConfig config = peerConfig;
  config.callTimeout = std::chrono::seconds(2);
  ClientSession session("127.0.0.1", peer.port("front"), config, VX_API_LEVEL6);
  const auto started = std::chrono::steady_clock::now();
  try {
    session.connect();
    ADD_FAILURE() << "connected";
  } catch (const VXTimeoutException& e) {
    EXPECT_EQ(std::string(e.what()), "Execution of connect took longer than 2s. No data server's hello from 127.0.0.1 "
                                     "port " + std::to_string(peer.port("front")) +
                                         " within 2 s; the binary-message attempt met: No hello line from the "
                                         "data server within 2s.");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(session.isConnected());
}

// Towards a host that does not answer the TCP connect, the connect ends at the time-out its message names, on
// both roads: the session's (the binary-message attempt, then the broker's with what is left: its message says
// what the first attempt met) and the broker connection's own.
TEST(PeerSessionSilent, AnUnansweredConnectEndsWithinTheTimeOutItsMessageNames) {
  testing::UnansweredPort port;
  SessionConfig config = peerConfig;
  config.callTimeout = std::chrono::seconds(1);
  auto factory = std::make_shared<MainClientConnectionFactory>();
  ClientSession session("127.0.0.1", port.port(), factory, config, VX_API_LEVEL6);
  const auto broker = factory->makeClientConnection(DataServerKind::broker, config);
  const std::string where = "127.0.0.1 port " + std::to_string(port.port());
  const std::string tcp = "127.0.0.1:" + std::to_string(port.port());
  const struct {
    const char* name;
    std::function<void()> connect;
    std::string message;
  } roads[] = {
      {"session", [&] { session.connect(); },
       "Execution of connect took longer than 1s. No data server's hello from " + where +
           " within 1 s; the binary-message attempt met: No connection to " + tcp + " within 1s."},
      {"broker", [&] { broker->connect("127.0.0.1", port.port(), VX_API_LEVEL6); },
       "Execution of connect took longer than 1s. No data server's hello from " + where + " within 1 s."},
  };
  for (const auto& [name, connect, message] : roads) {
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    try {
      connect();
      ADD_FAILURE() << "connected";
    } catch (const VXTimeoutException& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_FALSE(port.connecting());
  }
  EXPECT_FALSE(session.isConnected());
}

// A peer that answers with bytes no data server sends first (an HTTP status line, an SSH banner, a prompt or a
// binary greeting without a line end) is no data server: the connect ends at once, with what it answered, and the
// broker is not tried on its port.
TEST(PeerSessionSilent, AnAnswerOfAnotherServiceEndsTheConnectAtOnceWithWhatCameBack) {
  const struct {
    const char* raw;
    const char* answer;
  } services[] = {
      {"485454502f312e31203430302042616420526571756573740d0a0d0a", "HTTP/1.1 400 Bad Request"},
      {"5353482d322e302d4f70656e5353485f392e320d0a", "SSH-2.0-OpenSSH_9.2"},
      {"57656c636f6d6520746f2074686520696e737472756d656e74207368656c6c3e20", "Welcome to the instrument shell>"},
      {"76784461746153657276657221", "vxDataServer!"},
      {"deadbeef0102", "??????"},
  };
  for (const auto& service : services) {
    SCOPED_TRACE(service.answer);
    PeerProcess peer({"--front", "binmsg", "--devices", "dev1234"});
    peer.ok(std::string("fault front accept raw=") + service.raw + " count=always");
    ClientSession session("127.0.0.1", peer.port("front"), peerConfig, VX_API_LEVEL6);
    const auto started = std::chrono::steady_clock::now();
    try {
      session.connect();
      ADD_FAILURE() << "connected";
    } catch (const ApiConnectionException& e) {
      EXPECT_NE(std::string(e.what()).find("Could not connect to a Oxmira data server on host '127.0.0.1' and port " +
                                           std::to_string(peer.port("front")) + ". The peer answered '" +
                                           service.answer +
                                           "' instead of a data server's hello: make sure that host and port are "
                                           "those of a data server."),
                std::string::npos)
          << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    size_t accepted = 0;
    for (const auto& line : peer.log()) accepted += line.find("\"kind\":\"accept\"") != std::string::npos;
    EXPECT_EQ(accepted, 1u) << "one connection: no broker attempt";
  }
}

// A JSON hello without a line end cannot be the binary-message hello: the broker is tried at once, not after the
// hello line's deadline.
TEST(PeerSessionSilent, AJsonHelloWithoutALineEndGoesToTheBrokerAtOnce) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  peer.ok("hello front nolf count=always");
  ClientSession session("127.0.0.1", peer.port("front"), peerConfig, VX_API_LEVEL6);
  const auto started = std::chrono::steady_clock::now();
  session.connect();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_DOUBLE_EQ(session.getDouble(NodePath("/dev1234/demods/0/rate")), 1000);
}

// A connect that runs out of time says what did not come: the hello of the data server or of its kernel, the
// answer to the HTTP upgrade request, or the answer to the orchestrator's call; and only when the hello did not
// come, what the binary-message attempt met.
TEST(PeerSessionSilent, AConnectThatRunsOutOfTimeSaysWhatDidNotCome) {
  const struct {
    const char* front;
    std::vector<std::string> commands;
    std::function<std::string(PeerProcess&)> missing;
  } cases[] = {
      {"orch-http", {"http vx=silent"},
       [](PeerProcess& p) {
         return "No answer to the HTTP upgrade request for /api/v1/kernel/vx?apiLevel=6 from 127.0.0.1 port " +
                std::to_string(p.port("front")) + " within 1 s.";
       }},
      {"orch-capnp", {"fault front request=getSelfKernelInfo stall"},
       [](PeerProcess& p) {
         return "No answer to getSelfKernelInfo from the orchestrator at 127.0.0.1 port " +
                std::to_string(p.port("front")) + " within 1 s.";
       }},
      {"orch-capnp", {"fault vx accept stall"},
       [](PeerProcess& p) {
         return "No hello from the kernel at 127.0.0.1 port " + std::to_string(p.port("vx")) + " within 1 s.";
       }},
      {"orch-http", {"fault front accept stall count=always"},
       [](PeerProcess& p) {
         return "No data server's hello from 127.0.0.1 port " + std::to_string(p.port("front")) +
                " within 1 s; the binary-message attempt met: No hello line from the data server within 1s.";
       }},
  };
  SessionConfig config = peerConfig;
  config.callTimeout = std::chrono::seconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commands.front());
    PeerProcess peer({"--front", c.front, "--devices", "dev1234"});
    for (const auto& command : c.commands) peer.ok(command);
    ClientSession session("127.0.0.1", peer.port("front"), config, VX_API_LEVEL6);
    try {
      session.connect();
      ADD_FAILURE() << "connected";
    } catch (const VXTimeoutException& e) {
      EXPECT_EQ(std::string(e.what()), "Execution of connect took longer than 1s. " + c.missing(peer));
    }
    EXPECT_FALSE(session.isConnected());
  }
}

// A call that runs out of time keeps its first sentence and says after it what did not come, naming the call
// as the user made it and its path: the kernel's answer, or the orchestrator's answer to the look-up of the
// device's kernel that the call waited for.
TEST(PeerSessionSilent, ACallThatRunsOutOfTimeSaysWhatDidNotCome) {
  const std::string rate = "/dev1234/demods/0/rate";
  const struct {
    const char* fault;
    bool kernelFirst;
    std::function<std::string(PeerProcess&)> missing;
  } cases[] = {
      {"fault dev1234 request=getValue stall count=always", true,
       [&](PeerProcess&) { return "No answer to getDouble of " + rate + " from the kernel of dev1234 within 1 s."; }},
      {"fault front request=getKernelInfo stall count=always", false,
       [&](PeerProcess& p) {
         return "No answer to getKernelInfo for DEV1234 from the orchestrator at 127.0.0.1 port " +
                std::to_string(p.port("front")) + " (asked for getDouble of " + rate + ") within 1 s.";
       }},
  };
  SessionConfig config = peerConfig;
  config.callTimeout = std::chrono::seconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
    ClientSession session("127.0.0.1", peer.port("front"), config, VX_API_LEVEL6);
    session.connect();
    if (c.kernelFirst) (void)session.getDouble(NodePath(rate));
    peer.ok(c.fault);
    try {
      (void)session.getDouble(NodePath(rate));
      ADD_FAILURE() << "answered";
    } catch (const VXTimeoutException& e) {
      EXPECT_EQ(std::string(e.what()), "Execution of getDoubleData took longer than 1s. " + c.missing(peer));
    }
  }
}

// A call that goes to every kernel a path may name (a path without a token, or with a wildcard in its first one)
// and runs out of time names the kernels it waited for.
TEST(PeerSessionSilent, ACallOfSeveralKernelsThatRunsOutOfTimeNamesTheKernels) {
  SessionConfig config = peerConfig;
  config.callTimeout = std::chrono::seconds(1);
  for (const std::string pattern : {"/", "/dev*/demods/0/rate", "/*/demods/0/rate"}) {
    SCOPED_TRACE(pattern);
    PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
    ClientSession session("127.0.0.1", peer.port("front"), config, VX_API_LEVEL6);
    session.connect();
    session.subscribe(NodePath("/dev1234/demods/0/rate"));
    peer.ok("fault dev1234 request=listNodes stall count=always");
    try {
      session.unsubscribe(NodePath(pattern));
      ADD_FAILURE() << "answered";
    } catch (const VXTimeoutException& e) {
      EXPECT_EQ(std::string(e.what()), "Execution of unsubscribe took longer than 1s. No answer to unsubscribe of " +
                                           pattern + " from the kernels within 1 s.");
    }
  }
}

// Another thread's interrupt (its disconnect()) ends a connect at once, in the binary-message attempt's TCP
// connect or its wait for the hello, in the words of an interrupted call, and the broker is not tried after it.
TEST(PeerSessionSilent, AnInterruptEndsAConnectWithoutTheBroker) {
  testing::UnansweredPort unanswered;
  PeerProcess silent({"--front", "binmsg", "--devices", "dev1234"});
  silent.ok("fault front accept stall count=always");
  SessionConfig config = peerConfig;
  config.callTimeout = std::chrono::seconds(20);
  for (const auto& [name, port] :
       {std::pair{"unanswered", unanswered.port()}, std::pair{"silent", silent.port("front")}}) {
    SCOPED_TRACE(name);
    ClientSession session("127.0.0.1", port, config, VX_API_LEVEL6);
    std::string failure = "no failure";
    std::thread connecting([&] {
      try {
        session.connect();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto interrupted = std::chrono::steady_clock::now();
    session.interrupt();
    connecting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(1));
    EXPECT_NE(failure.find(kInterruptedCallText), std::string::npos) << failure;
    EXPECT_FALSE(unanswered.connecting());
    EXPECT_FALSE(session.isConnected());
    session.disconnect();
  }
  size_t accepted = 0;
  for (const auto& line : silent.log()) accepted += line.find("\"kind\":\"accept\"") != std::string::npos;
  EXPECT_EQ(accepted, 1u) << "one connection: no broker attempt";
}

// A server whose hello names a revision below its family's minimum is refused with that reason at once: the
// broker is not tried on a port that speaks the binary-message hello (it would wait there for a hello of its
// own until the call time-out).
TEST(PeerSessionRevision, AServerTooOldIsRefusedByItsRevisionWithoutTheBroker) {
  struct Case {
    std::vector<std::string> args;
    VXAPIVersion_enum level;
    const char* minimum;
  };
  const Case cases[] = {
      {{"--revision", "99999"}, VX_API_LEVEL6, "0.0.27000"},
      {{"--nx4", "--revision", "34346"}, VX_API_LEVEL1, "0.0.34346"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimum);
    std::vector<std::string> args{"--front", "binmsg", "--devices", "dev1234"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PeerProcess peer(args);
    ClientSession session("127.0.0.1", peer.port("front"), peerConfig, c.level);
    RecordingSink sink;
    session.setApiCommandInfoSink(&sink);
    try {
      session.connect();
      ADD_FAILURE() << "connected";
    } catch (const VXAPIException& e) {
      EXPECT_EQ(std::string(e.what()), "Could not connect to a Oxmira data server on host '127.0.0.1' and port " +
                                           std::to_string(peer.port("front")) +
                                           ". VXAPIVersionMismatchException with status code: 32780 - The "
                                           "Data Server version is below " + c.minimum +
                                           ". Please update the Oxmira Data Server.");
    }
    EXPECT_FALSE(session.isConnected());
    EXPECT_TRUE(sink.records.empty());
    size_t accepted = 0;
    for (const auto& line : peer.log()) accepted += line.find("\"kind\":\"accept\"") != std::string::npos;
    EXPECT_EQ(accepted, 1u) << "one connection: no broker attempt";
  }
}

// The oldest family's own server has no multi-node get of its own.
class OldestServerSession : public PeerSession {
 protected:
  OldestServerSession()
      : PeerSession({"--front", "binmsg", "--devices", "dev1234", "--clock-paused", "--nx4", "--revision", "220200000"},
                    VX_API_LEVEL1) {}
};

TEST_F(OldestServerSession, ReadsNodesOverPollAndKeepsStreamedDataForTheNextPoll) {
  ASSERT_FALSE(session.connection()->hasNewGetSupport());
  peer.ok("rate " + demodPath + " 0");
  session.subscribe(NodePath(demodPath));
  peer.ok("emit " + demodPath + " 4");
  session.setDouble(NodePath("/dev1234/demods/0/rate"), 100);
  const auto nodes = session.getNodesOverPoll(NodePaths("/dev1234/demods/0/rate,/dev1234/sigouts/0/on"),
                                              milliseconds(20000), milliseconds(5000), 0);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->name(), "/dev1234/demods/0/rate");
  EXPECT_DOUBLE_EQ(nodes[0]->toDouble(), 100);
  EXPECT_EQ(nodes[1]->name(), "/dev1234/sigouts/0/on");
  // The samples that streamed in meanwhile were not consumed by the get.
  CoreNodeTree tree;
  pollUntil(session, tree, demodPath, 4);
  EXPECT_EQ(samplesOf(tree, demodPath).size(), 4u);
}

// Kernels behind an orchestrator stream over Cap'n Proto: scope shots as vector transfers, the newest family's
// demodulator vectors as whole records with physical samples rather than as the device's vector-transfer blocks.
class OrchestratedSession : public PeerSession {
 protected:
  OrchestratedSession() : PeerSession({"--front", "orch-capnp", "--devices", "dev1234", "--clock-paused"}) {}
};

// Bytes before a get's answer that no message can begin end the kernel's connection on the get: at once for a
// frame beyond a message's limits, at the get's time-out for one that took the answer's bytes as its own (a
// segment table of 512 segments, a segment of 8 MiB). The get's ConnectionError says the stream cannot be read;
// the server is still up, so the next call reaches the kernel on a new connection.
TEST(OrchestratedSessionStreams, AKernelStreamThatCannotBeReadEndsItsConnectionOnTheCallItBelongsTo) {
  const struct {
    const char* garbage;
    bool atOnce;
    const char* reason;
  } cases[] = {
      {"00000000ffffff1f", true, "a message announces 4294967288 bytes, more than the 2147483648 a message may hold"},
      {"ffffffe001000000", true, "a message announces 3774873600 segments, more than the 512 a message may have"},
      {"ff01000001000000", false,
       "no reply came within 2s, and the stream stopped inside a message's segment table after "},
      {"0000000000001000", false, "no reply came within 2s, and the stream stopped inside a message of 8388616 bytes "
                                  "after "},
  };
  // A second of quiet inside the message at the time-out: the peer's answer may come late on a busy machine.
  SessionConfig config = peerConfig;
  config.callTimeout = std::chrono::seconds(2);
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  ClientSession session("127.0.0.1", peer.port("front"), config, VX_API_LEVEL6);
  session.connect();
  const NodePath rate("/dev1234/demods/0/rate");
  EXPECT_DOUBLE_EQ(session.getDouble(rate), 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.garbage);
    peer.ok(std::string("fault dev1234 request=getValue garbage=") + c.garbage);
    const auto started = std::chrono::steady_clock::now();
    try {
      session.getDouble(rate);
      ADD_FAILURE() << "the get returned";
    } catch (const ApiConnectionException& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("The stream from the data server cannot be read: ") + c.reason),
                std::string::npos)
          << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.atOnce) {
      EXPECT_LT(took, config.callTimeout);
    } else {
      EXPECT_GE(took, config.callTimeout);
    }
    EXPECT_DOUBLE_EQ(session.getDouble(rate), 1000);
  }
}

TEST_F(OrchestratedSession, ScopeShotsArriveWithTheirHeaderAndScaledSamples) {
  const std::string scopePath = "/dev1234/scopes/0/wave";
  constexpr uint32_t length = 2048;
  constexpr int32_t preTrigger = 512;
  session.subscribe(NodePath(scopePath));
  peer.ok("emit " + scopePath + " 2 length=2048 pretrigger=512");
  CoreNodeTree tree;
  pollUntil<KvtScopeVectorData>(session, tree, scopePath, 2);
  const auto shots = valuesOf<KvtScopeVectorData>(tree, scopePath);
  ASSERT_EQ(shots.size(), 2u);
  for (const auto& shot : shots) {
    EXPECT_FALSE(shot.hasTransferError());
    EXPECT_EQ(shot.timestamp, shot.header.timestamp);
    EXPECT_EQ(shot.header.triggerTimestamp, shot.header.timestamp + preTrigger * uint64_t{shot.header.timestampDiff});
    // The shot's volts are those of the binary-message frames: sample i reads i / 32768 V.
    EXPECT_DOUBLE_EQ(shot.header.scaling, 1.0 / 32768);
    EXPECT_EQ(shot.header.numSegments, 1u);
    const auto values = shot.getVectorData<double>();
    ASSERT_EQ(values.size(), length);
    for (uint32_t i = 0; i < length; i += 97) {
      EXPECT_DOUBLE_EQ(values[i], static_cast<double>(i) / 32768) << i;
    }
    EXPECT_DOUBLE_EQ(values[length - 1], (length - 1) / 32768.0);
  }
  EXPECT_GT(shots[1].timestamp, shots[0].timestamp);
  session.unsubscribe(NodePath(scopePath));
}

TEST_F(OrchestratedSession, DemodulatorVectorsKeepTheirSamplesOnEveryPollRoad) {
  peer.ok("rate " + demodPath + " 0");
  session.subscribe(NodePath(demodPath));

  peer.ok("emit " + demodPath + " 5");
  const auto event = session.pollEvent(milliseconds(20000));
  ASSERT_EQ(event->name(), demodPath);
  expectSamplesFrom(kvtSamplesOf(*event), 5, 0);

  peer.ok("emit " + demodPath + " 3");
  CoreNodeTree vectors;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (vectors.find(demodPath) == vectors.end() && std::chrono::steady_clock::now() < deadline) {
    pollAndAppend(session, Seconds(0.2), milliseconds(50), vectors, PollFlags::DEFAULT);
  }
  ASSERT_NE(vectors.find(demodPath), vectors.end());
  expectSamplesFrom(kvtSamplesOf(*vectors.at(demodPath)), 3, 5);

  ConfigurePollNodeData asSamples;
  asSamples.setConvertKvtDemodVectorToSamples(true);
  session.execute(asSamples);
  peer.ok("emit " + demodPath + " 2");
  CoreNodeTree tree;
  pollUntil(session, tree, demodPath, 2);
  const auto samples = samplesOf(tree, demodPath);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].x, 8);
  EXPECT_EQ(samples[1].y, -9);
  EXPECT_GT(samples[1].timestamp, samples[0].timestamp);
  session.unsubscribe(NodePath(demodPath));
}

// What a user reads of the newest family's result vectors in a node, value by value: the samples (complex ones
// as real and imaginary part; PID samples as value, error and shift; boxcar values), then a few header fields.
std::vector<double> readingsOf(const VxNode& node) {
  std::vector<double> out;
  const auto each = [&](const auto* data, auto read) {
    if (data == nullptr) return;
    for (const auto& chunk : *data) {
      for (const auto& value : chunk->data) read(value);
    }
  };
  const auto complexSamples = [&](const CoreVectorData& value) {
    for (const auto& sample : value.getVectorData<std::complex<double>>()) {
      out.push_back(sample.real());
      out.push_back(sample.imag());
    }
  };
  each(dynamic_cast<const VxData<KvtScopeVectorData>*>(&node), [&](const KvtScopeVectorData& value) {
    for (const double sample : value.getVectorData<double>()) out.push_back(sample);
    out.insert(out.end(), {value.header.scaling, static_cast<double>(value.header.timestampDiff)});
  });
  each(dynamic_cast<const VxData<KvtResultLoggerVectorData>*>(&node), [&](const KvtResultLoggerVectorData& value) {
    complexSamples(value);
    out.push_back(value.header.jobId);
  });
  each(dynamic_cast<const VxData<KvtWaveformVectorData>*>(&node), complexSamples);
  each(dynamic_cast<const VxData<KvtPidVectorData>*>(&node), [&](const KvtPidVectorData& value) {
    value.forEachSample([&](uint64_t, double sample, double error, double shift) {
      out.insert(out.end(), {sample, error, shift});
    });
    out.insert(out.end(), {value.centerPoint(), value.header.setPoint, static_cast<double>(value.header.timestampDiff)});
  });
  each(dynamic_cast<const VxData<KvtBoxcarVectorData>*>(&node), [&](const KvtBoxcarVectorData& value) {
    std::vector<uint64_t> timestamps;
    value.forEachSample([&](uint64_t timestamp, double sample) {
      timestamps.push_back(timestamp);
      out.push_back(sample);
    });
    out.push_back(timestamps.size() > 1 ? static_cast<double>(timestamps[1] - timestamps[0]) : 0.0);
    out.push_back(value.header.burstLength);
  });
  return out;
}

// The kernels can stream the result vectors decoded: every kind arrives whole, with its samples in physical
// units, on both poll roads (an event at a time, and node trees).
TEST_F(OrchestratedSession, ResultRecordsReachTheUserOnEveryPollRoad) {
  struct Case {
    const char* kind;
    std::string path;
    std::vector<double> readings;
  };
  const std::vector<Case> cases = {
      {"scope", "/dev1234/scopes/0/wave", {0, 0.5, 1, 1.5, 0.5, 4}},
      {"reslog", "/dev1234/demods/1/sample", {0, 0, 0.5, -0.5, 1, -1, 1.5, -1.5, 7}},
      {"pid", "/dev1234/pids/0/stream/value", {0, 0, -0.25, 0.5, -0.5, 0.25, 1, -1, 0.75, 1.5, -1.5, 1.25, 0.25, 1.5, 8}},
      {"boxcar", "/dev1234/cnts/0/sample", {0, 0.5, 1, 1.5, 1, 4}},
      {"waveform", "/dev1234/demods/0/sample", {0, 0, 0.5, -0.5, 1, -1, 1.5, -1.5}},
  };
  peer.ok("rate /dev1234/* 0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    session.subscribe(NodePath(c.path));
    peer.ok("emit " + c.path + " 1 record=" + c.kind);
    const auto event = session.pollEvent(milliseconds(20000));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name(), c.path);
    EXPECT_EQ(readingsOf(*event), c.readings);

    peer.ok("emit " + c.path + " 1 record=" + c.kind);
    CoreNodeTree tree;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tree.find(c.path) == tree.end() && std::chrono::steady_clock::now() < deadline) {
      pollAndAppend(session, Seconds(0.2), milliseconds(50), tree, PollFlags::DEFAULT);
    }
    ASSERT_NE(tree.find(c.path), tree.end());
    EXPECT_EQ(readingsOf(*tree.at(c.path)), c.readings);
    session.unsubscribe(NodePath(c.path));
  }
}

}  // namespace
}  // namespace oxmira
