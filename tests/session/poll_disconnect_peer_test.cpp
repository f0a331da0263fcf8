// A poll that waits on a connection ends at once with the connection's error when its server goes away: a
// killed server process, a server that closes the connection after some calls, or one that closes it right
// after it answered the subscription (before the poll began), a kernel whose session is gone while its
// connection stays open (met by any kind of call, to the subscribed kernel or to the server's own), or an
// orchestrator whose own connection closes while the kernels' stay open; over binary messages and over Cap'n Proto, for
// the single-event poll and for the recording poll, and over Cap'n Proto with the event loop lent to the
// blocked callers after every call or never lent, with the poll alone or while a second thread calls the
// same connection in a loop (whose calls then may be the first to meet the loss, and with the loop lent run
// the loop on their own thread).

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "io/protocol/session/client/client_connection_factory.h"
#include "nodes/common/chunk_header.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "utils/kj/kj_io_context_thread.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using std::chrono::milliseconds;
using testing::PeerProcess;

const SessionConfig lostServerConfig(ReportStreamingError::report, OnKestroVersionMismatch::accept,
                                     KvtVectorParsing::off);

// droppedUnderCalls: after its fourth answer to calls that the test's thread makes while the poll waits, the
// kernel's session is gone (every later call fails as disconnected) while its connection stays open: the
// calls are the first to learn of it. orchestratorClosed: the orchestrator's own connection closes while the
// kernel connections stay open.
enum class Ending { killed, closedAfterCalls, closedAtSubscribe, droppedUnderCalls, orchestratorClosed };
// The call of the test's thread that meets a dropped session: a get routed to the subscribed kernel, a
// listing fanned out to the kernels of its paths, a synchronisation of every device kernel, a get of the
// server's own node, whose kernel (not the subscribed one) then is the one whose session is gone, or a get of
// another device's node, for which the orchestrator is asked: its session is the one gone.
enum class FailingCall { get, listing, sync, serverGet, newDevice };
enum class Waiter { pollEvent, recordingPoll };
// Whether the event loop of the Cap'n Proto connections is lent to the blocked callers once they have
// nothing to do (then nobody reads what arrives unasked until the next call) or never.
enum class Lending { lent, never };
// Whether a second thread calls the session's connection in a loop while the poll waits.
enum class Caller { none, calling };

struct LostServerCase {
  const char* front;
  // Where the peer's faults name the connection that carries the subscription: its port, or the front
  // port for a kernel connection upgraded from HTTP there.
  const char* port;
  // The kernel that connection serves once upgraded from HTTP (nullptr: it was accepted on `port`).
  const char* upgradedTo;
  Ending ending;
  Waiter waiter;
  Lending lending;
  Caller caller;
  FailingCall call = FailingCall::get;
};

std::string describe(const LostServerCase& c) {
  const char* endings[] = {" killed", " closed after calls", " closed at the subscription",
                           " session dropped under another thread's calls", " orchestrator closed"};
  const char* calls[] = {" (get)", " (listing)", " (sync)", " (server's own node)", " (another device)"};
  return std::string(c.front) + endings[static_cast<int>(c.ending)] +
         (c.ending == Ending::droppedUnderCalls ? calls[static_cast<int>(c.call)] : "") +
         (c.waiter == Waiter::pollEvent ? " pollEvent" : " poll") +
         (c.lending == Lending::lent ? " loop lent" : " loop never lent") +
         (c.caller == Caller::calling ? " second thread calling" : "");
}

bool isBinmsg(const LostServerCase& c) {
  return std::string(c.front) == "binmsg";
}

// Every front with every ending and waiter; the broker fronts once with the loop lent and once without, each
// with and without a second caller.
std::vector<LostServerCase> lostServerCases() {
  struct Front {
    const char* name;
    const char* port;
    const char* upgradedTo;
  };
  const Front fronts[] = {
      {"binmsg", "front", nullptr}, {"orch-capnp", "dev1234", nullptr}, {"orch-http", "front", "dev1234"}};
  std::vector<LostServerCase> cases;
  for (const auto& front : fronts) {
    for (const auto ending : {Ending::killed, Ending::closedAfterCalls, Ending::closedAtSubscribe,
                              Ending::droppedUnderCalls, Ending::orchestratorClosed}) {
      for (const auto waiter : {Waiter::pollEvent, Waiter::recordingPoll}) {
        for (const auto lending : {Lending::lent, Lending::never}) {
          for (const auto caller : {Caller::none, Caller::calling}) {
            for (const auto call : {FailingCall::get, FailingCall::listing, FailingCall::sync, FailingCall::serverGet,
                                    FailingCall::newDevice}) {
              const LostServerCase c{front.name, front.port, front.upgradedTo, ending, waiter, lending, caller, call};
              // No event loop; a binary-message connection takes one caller at a time.
              if (isBinmsg(c) && (lending == Lending::lent || caller == Caller::calling)) continue;
              // A session that fails its calls as disconnected is Cap'n Proto's; the test's thread is the
              // caller. The server's own kernel has a port of its own, and the orchestrator a session, behind
              // the orchestrator front only.
              const bool orchestratorOnly = call == FailingCall::serverGet || call == FailingCall::newDevice;
              if (ending == Ending::droppedUnderCalls &&
                  (isBinmsg(c) || caller == Caller::calling ||
                   (orchestratorOnly && std::string(front.name) != "orch-capnp"))) {
                continue;
              }
              if (ending != Ending::droppedUnderCalls && call != FailingCall::get) continue;
              // Only the orchestrator front keeps a connection of the orchestrator's own.
              if (ending == Ending::orchestratorClosed && std::string(front.name) != "orch-capnp") continue;
              cases.push_back(c);
            }
          }
        }
      }
    }
  }
  return cases;
}

// The newest connection accepted on `port`, or upgraded to the kernel `upgradedTo`, as the peer's log names it
// ("\"conn\":N").
std::string newestConnection(const std::vector<std::string>& lines, const std::string& port, const char* upgradedTo) {
  const std::string opened = upgradedTo ? "\"kind\":\"upgrade-request\"" : "\"kind\":\"accept\"";
  const std::string onPort = upgradedTo ? "\"dest\":\"" + std::string(upgradedTo) + "\"" : "\"port\":\"" + port + "\"";
  std::string connection;
  for (const auto& line : lines) {
    if (line.find(opened) == std::string::npos || line.find(onPort) == std::string::npos) continue;
    const auto at = line.find("\"conn\":");
    connection = line.substr(at, line.find_first_of(",}", at) - at);
  }
  return connection;
}

// The requests the peer took on the newest connection of `port` (or upgraded to `upgradedTo`), as its log
// counts them.
uint64_t requestsOnNewestConnection(PeerProcess& peer, const std::string& port, const char* upgradedTo) {
  const auto lines = peer.log();
  const std::string connection = newestConnection(lines, port, upgradedTo);
  uint64_t requests = 0;
  for (const auto& line : lines) {
    if (line.find(connection + ",") == std::string::npos && line.find(connection + "}") == std::string::npos)
      continue;
    // Binary-message requests carry their direction and type (the hello's answer line has no type), Cap'n
    // Proto calls their method (an HTTP upgrade request its own, but it is no call).
    if (line.find("\"kind\":\"upgrade-request\"") != std::string::npos) continue;
    requests +=
        (line.find("\"dir\":\"in\"") != std::string::npos && line.find("\"type\":") != std::string::npos) ||
        line.find("\"method\":") != std::string::npos;
  }
  return requests;
}

// The same for the connection that carries the subscription.
uint64_t requestsOnNewestConnection(PeerProcess& peer, const LostServerCase& c) {
  return requestsOnNewestConnection(peer, c.port, c.upgradedTo);
}

// The fault that closes the connection of `c.port` with FIN right after it answered the subscription: a
// subscription takes one request over binary messages, a listing and the subscribe call over Cap'n Proto.
std::string closeAtSubscribe(PeerProcess& peer, const LostServerCase& c) {
  const uint64_t subscribeCall = requestsOnNewestConnection(peer, c) + (isBinmsg(c) ? 1 : 2);
  return "fault " + std::string(c.port) + " request=" + (isBinmsg(c) ? "subscribeRequest" : "subscribe") +
         " close-after=" + std::to_string(subscribeCall);
}

// A connection factory whose event loop lends itself to blocked callers after every call, however long they
// took between calls, or never.
std::shared_ptr<ClientConnectionFactory> factoryLending(Lending lending) {
  auto thread = kj_asio::spawnKjThread("capnp_conn");
  if (lending == Lending::lent) {
    (*thread)->setLending(std::chrono::minutes(1));
    (*thread)->setLendingGap(std::chrono::hours(1));
  } else {
    (*thread)->setLending(std::chrono::nanoseconds::zero());
  }
  return std::make_shared<MainClientConnectionFactory>(std::move(thread));
}

struct WaitOutcome {
  milliseconds took{0};
  std::optional<std::string> error;
};

// A second thread that gets a value through the session's connection again and again until stopped, whatever
// each get brings (the connection is thread-safe, the session is not).
class CallingThread {
 public:
  CallingThread(ClientConnection& connection, const NodePath& path)
      : thread_([this, &connection, path] {
          while (!stop_.load()) {
            try {
              (void)connection.getDoubleData(path);
            } catch (const Exception&) {
              // A lost connection fails the gets until a later one connects the kernel again.
            }
          }
        }) {}
  ~CallingThread() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

WaitOutcome waitOnPoll(ClientSession& session, Waiter waiter) {
  const auto start = std::chrono::steady_clock::now();
  WaitOutcome outcome;
  try {
    if (waiter == Waiter::pollEvent) {
      (void)session.pollEvent(milliseconds(15000));
    } else {
      (void)poll(session, Seconds(15), milliseconds(15000), PollFlags::DEFAULT);
    }
  } catch (const Exception& e) {
    outcome.error = e.what();
  }
  outcome.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  return outcome;
}

TEST(LostServerPoll, AWaitingPollEndsAtOnceWithTheConnectionError) {
  const std::string demod = "/dev1234/demods/0/sample";
  const NodePath rate("/dev1234/demods/0/rate");
  for (const auto& c : lostServerCases()) {
    SCOPED_TRACE(describe(c));
    PeerProcess peer({"--front", c.front, "--devices", "dev1234,dev5678", "--clock-paused"});
    ClientSession session("127.0.0.1", peer.port("front"), factoryLending(c.lending), lostServerConfig,
                          VX_API_LEVEL6);
    session.connect();
    (void)session.getDouble(rate);
    peer.ok("rate " + demod + " 0");  // nothing streams: the poll waits
    if (c.ending == Ending::closedAtSubscribe) {
      peer.ok(closeAtSubscribe(peer, c));
    }
    session.subscribe(NodePath(demod));
    if (c.ending == Ending::closedAfterCalls) {
      // The next call is answered; half a second later the server closes the connection.
      const uint64_t next = requestsOnNewestConnection(peer, c) + 1;
      peer.ok("fault " + std::string(c.port) + " close-after=" + std::to_string(next) + " delay=500");
      (void)session.getDouble(rate);
    }
    std::optional<CallingThread> caller;
    if (c.caller == Caller::calling) caller.emplace(*session.connection(), rate);
    auto waiting = std::async(std::launch::async, [&] { return waitOnPoll(session, c.waiter); });
    if (c.ending == Ending::killed) {
      std::this_thread::sleep_for(milliseconds(500));
      ASSERT_EQ(::kill(peer.pid(), SIGKILL), 0);
    }
    if (c.ending == Ending::orchestratorClosed) {
      std::this_thread::sleep_for(milliseconds(500));
      const std::string orchestrator = newestConnection(peer.log(), "front", nullptr);
      peer.ok("drop " + orchestrator.substr(orchestrator.find(':') + 1));
    }
    std::optional<std::chrono::steady_clock::time_point> failedCall;
    if (c.ending == Ending::droppedUnderCalls) {
      std::this_thread::sleep_for(milliseconds(200));  // the poll waits
      const bool serverKernel = c.call == FailingCall::serverGet;
      const std::string port = serverKernel ? "vx" : c.port;
      if (c.call == FailingCall::newDevice) {
        peer.ok("fault front request=getKernelInfo replace=fail=disconnected count=always");
      } else {
        const uint64_t answered = requestsOnNewestConnection(peer, port, serverKernel ? nullptr : c.upgradedTo);
        peer.ok("fault " + port + " from=" + std::to_string(answered + 5) +
                " replace=fail=disconnected count=always");
      }
      for (int call = 0; call < 20 && !failedCall; ++call) {
        try {
          ClientConnection& connection = *session.connection();
          switch (c.call) {
            case FailingCall::get:
              (void)connection.getDoubleData(rate);
              break;
            case FailingCall::listing:
              (void)connection.listNodes(NodePaths("/dev1234/demods/0/*"), 0);
              break;
            case FailingCall::sync:
              connection.sync();
              break;
            case FailingCall::serverGet:
              (void)connection.getDoubleData(NodePath("/vx/clockbase"));
              break;
            case FailingCall::newDevice:
              (void)connection.getDoubleData(NodePath("/dev5678/demods/0/rate"));
              break;
          }
        } catch (const Exception&) {
          failedCall = std::chrono::steady_clock::now();
        }
      }
      ASSERT_TRUE(failedCall.has_value()) << "no call failed";
      peer.ok("unfault all");  // the broker's next call connects the kernel again
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto ended = std::chrono::steady_clock::now();
    const auto outcome = waiting.get();
    EXPECT_TRUE(outcome.error.has_value()) << "the poll ended as if nothing had happened";
    if (failedCall) {
      // Within a second of the call that met the loss.
      EXPECT_LT(ended - *failedCall, milliseconds(1000)) << outcome.error.value_or("");
    } else {
      // Half a second of waiting before the loss at most, then a second to notice it, whoever does.
      EXPECT_LT(outcome.took, milliseconds(1500)) << outcome.error.value_or("");
    }
    // The second caller's last call ends as promptly, whichever thread ran the loop when it was made.
    const auto stopping = std::chrono::steady_clock::now();
    caller.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(4));
    // Later calls fail as well, at once; a broker connects a lost kernel of a server that is still up again.
    const auto start = std::chrono::steady_clock::now();
    if (c.ending == Ending::killed || isBinmsg(c)) {
      EXPECT_THROW((void)session.getDouble(rate), Exception);
    } else {
      EXPECT_NO_THROW((void)session.getDouble(rate));
      // The loss was told once: a later poll waits for what the server streams.
      EXPECT_NO_THROW((void)session.pollEvent(milliseconds(50)));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

}  // namespace
}  // namespace oxmira

namespace oxmira {
namespace {

// Samples received before the server closed the connection are handed out before the loss: a recording poll
// returns them with each node's last chunk marked as the stream's end (a header of its own, valid and
// finished) and the next poll raises; the single-event poll returns them (the events of one stream that wait in
// a row in one node), the last one marked the same way, then raises. The server closes right after the frame's
// last byte or 100 bytes into the next frame.
TEST(LostServerPoll, SamplesReceivedBeforeTheLossComeFirst) {
  const std::string demod = "/dev1234/demods/0/sample";
  const auto expectStreamEnd = [](const VxNode& node) {
    const auto header = node.lastChunkHeader();
    ASSERT_TRUE(header);
    EXPECT_TRUE(isValid(*header) && isFinished(*header)) << "the stream's end is not marked: " << header->flags;
    EXPECT_NE(header->createdTimestamp, 0u);
    EXPECT_LE(header->createdTimestamp, header->changedTimestamp);
  };
  for (const char* front : {"binmsg", "orch-capnp"}) {
    for (const char* end : {"end=0", "end=100"}) {
      for (const auto waiter : {Waiter::pollEvent, Waiter::recordingPoll}) {
        SCOPED_TRACE(std::string(front) + " " + end + (waiter == Waiter::pollEvent ? " pollEvent" : " poll"));
        PeerProcess peer({"--front", front, "--devices", "dev1234", "--clock-paused"});
        ClientSession session("127.0.0.1", peer.port("front"), factoryLending(Lending::never), lostServerConfig,
                              VX_API_LEVEL6);
        session.connect();
        peer.ok("rate " + demod + " 0");
        session.subscribe(NodePath(demod));
        (void)session.getDouble(NodePath("/dev1234/demods/0/rate"));
        peer.ok("emit " + demod + " 1000");
        peer.ok("emit " + demod + " 1 " + end);
        std::this_thread::sleep_for(milliseconds(300));  // everything the server sent has arrived
        if (waiter == Waiter::pollEvent) {
          const auto node = session.pollEvent(milliseconds(500));
          ASSERT_TRUE(node);
          EXPECT_EQ(node->name(), demod);
          expectStreamEnd(*node);
          EXPECT_THROW((void)session.pollEvent(milliseconds(500)), Exception);
        } else {
          const CoreNodeTree tree = poll(session, Seconds(0.05), milliseconds(500), PollFlags::DEFAULT);
          const auto found = tree.find(demod);
          ASSERT_NE(found, tree.end());
          expectStreamEnd(*found->second);
          const auto start = std::chrono::steady_clock::now();
          EXPECT_THROW((void)poll(session, Seconds(0.05), milliseconds(500), PollFlags::DEFAULT), Exception);
          EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
        }
      }
    }
  }
}

// A recording poll that its own client ends (another thread's interrupt, as a disconnect makes it) did not get
// the time it asked for: it raises, where it returned what had come as if it had recorded its time. What it
// received, its stream's end marked, comes with the next poll, before the connection is asked; the poll after
// that one asks it.
TEST(LostServerPoll, ARecordingPollItsClientEndsRaisesAndTheNextPollHandsOutWhatCame) {
  const std::string demod = "/dev1234/demods/0/sample";
  for (const char* front : {"binmsg", "orch-capnp"}) {
    SCOPED_TRACE(front);
    PeerProcess peer({"--front", front, "--devices", "dev1234", "--clock-paused"});
    ClientSession session("127.0.0.1", peer.port("front"), factoryLending(Lending::never), lostServerConfig,
                          VX_API_LEVEL6);
    session.connect();
    peer.ok("rate " + demod + " 0");
    session.subscribe(NodePath(demod));
    (void)session.getDouble(NodePath("/dev1234/demods/0/rate"));
    peer.ok("emit " + demod + " 100");
    auto recording = std::async(std::launch::async, [&session] {
      return poll(session, Seconds(10), milliseconds(100), PollFlags::DEFAULT);
    });
    std::this_thread::sleep_for(milliseconds(500));
    session.interrupt();
    ASSERT_EQ(recording.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_THROW((void)recording.get(), ApiConnectionException);
    session.disconnect();
    const CoreNodeTree held = poll(session, Seconds(10), milliseconds(100), PollFlags::DEFAULT);
    const auto found = held.find(demod);
    ASSERT_NE(found, held.end());
    const auto header = found->second->lastChunkHeader();
    ASSERT_TRUE(header);
    EXPECT_TRUE(isValid(*header) && isFinished(*header)) << header->flags;
    EXPECT_THROW((void)poll(session, Seconds(0.05), milliseconds(100), PollFlags::DEFAULT), Exception);
  }
}

}  // namespace
}  // namespace oxmira

namespace oxmira {
namespace {

// A kernel whose session stays gone fails every later call as disconnected: the waiting poll ends with the
// loss at the first of them, and a poll that waits after it is not ended again by the next ones (the loss is
// told once); it waits its time and ends empty.
TEST(LostServerPoll, ADroppedSessionEndsTheWaitingPollsOnce) {
  const NodePath rate("/dev1234/demods/0/rate");
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234", "--clock-paused"});
  ClientSession session("127.0.0.1", peer.port("front"), factoryLending(Lending::never), lostServerConfig,
                        VX_API_LEVEL6);
  session.connect();
  peer.ok("rate /dev1234/demods/0/sample 0");
  session.subscribe(NodePath("/dev1234/demods/0/sample"));
  peer.ok("fault dev1234 from=1 replace=fail=disconnected count=always");
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first loss" : "after it");
    auto waiting = std::async(std::launch::async, [&] {
      try {
        (void)session.pollEvent(milliseconds(1500));
        return false;
      } catch (const Exception&) {
        return true;
      }
    });
    std::this_thread::sleep_for(milliseconds(200));  // the poll waits
    for (int call = 0; call < 2; ++call) {
      EXPECT_THROW((void)session.connection()->getDoubleData(rate), Exception);
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(first ? 1 : 5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), first) << (first ? "the poll ended as if nothing had happened" : "told again");
  }
}

}  // namespace
}  // namespace oxmira
