// A poll that waits on a connection ends at once with the connection's error when its server goes away: a
// killed server process or a server that closes the connection after some calls, over binary messages and
// over Cap'n Proto, for the single-event poll and for the recording poll.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using std::chrono::milliseconds;
using testing::PeerProcess;

const SessionConfig lostServerConfig(ReportStreamingError::report, OnKestroVersionMismatch::accept,
                                     KvtVectorParsing::off);

enum class Ending { killed, closedAfterCalls };
enum class Waiter { pollEvent, recordingPoll };

struct LostServerCase {
  const char* front;
  // The peer port of the connection that carries the subscription.
  const char* port;
  Ending ending;
  Waiter waiter;
};

std::string describe(const LostServerCase& c) {
  return std::string(c.front) + (c.ending == Ending::killed ? " killed" : " closed after calls") +
         (c.waiter == Waiter::pollEvent ? " pollEvent" : " poll");
}

// The requests the peer took on the newest connection of `port`, as its log counts them.
uint64_t requestsOnNewestConnection(PeerProcess& peer, const std::string& port) {
  const auto lines = peer.log();
  const std::string onPort = "\"port\":\"" + port + "\"";
  std::string connection;
  for (const auto& line : lines) {
    if (line.find("\"kind\":\"accept\"") == std::string::npos || line.find(onPort) == std::string::npos)
      continue;
    const auto at = line.find("\"conn\":");
    connection = line.substr(at, line.find_first_of(",}", at) - at);
  }
  uint64_t requests = 0;
  for (const auto& line : lines) {
    if (line.find(connection + ",") == std::string::npos && line.find(connection + "}") == std::string::npos)
      continue;
    // Binary-message requests carry their direction and type (the hello's answer line has no type), Cap'n
    // Proto calls their method.
    requests +=
        (line.find("\"dir\":\"in\"") != std::string::npos && line.find("\"type\":") != std::string::npos) ||
        line.find("\"method\":") != std::string::npos;
  }
  return requests;
}

struct WaitOutcome {
  milliseconds took{0};
  std::optional<std::string> error;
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
  const LostServerCase cases[] = {
      {"binmsg", "front", Ending::killed, Waiter::pollEvent},
      {"binmsg", "front", Ending::killed, Waiter::recordingPoll},
      {"binmsg", "front", Ending::closedAfterCalls, Waiter::pollEvent},
      {"binmsg", "front", Ending::closedAfterCalls, Waiter::recordingPoll},
      {"orch-capnp", "dev1234", Ending::killed, Waiter::pollEvent},
      {"orch-capnp", "dev1234", Ending::killed, Waiter::recordingPoll},
      {"orch-capnp", "dev1234", Ending::closedAfterCalls, Waiter::pollEvent},
      {"orch-capnp", "dev1234", Ending::closedAfterCalls, Waiter::recordingPoll},
  };
  const std::string demod = "/dev1234/demods/0/sample";
  const NodePath rate("/dev1234/demods/0/rate");
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    PeerProcess peer({"--front", c.front, "--devices", "dev1234", "--clock-paused"});
    ClientSession session("127.0.0.1", peer.port("front"), lostServerConfig, VX_API_LEVEL6);
    session.connect();
    (void)session.getDouble(rate);
    peer.ok("rate " + demod + " 0");  // nothing streams: the poll waits
    session.subscribe(NodePath(demod));
    if (c.ending == Ending::closedAfterCalls) {
      // The next call is answered; half a second later the server closes the connection.
      const uint64_t next = requestsOnNewestConnection(peer, c.port) + 1;
      peer.ok("fault " + std::string(c.port) + " close-after=" + std::to_string(next) + " delay=500");
      (void)session.getDouble(rate);
    }
    auto waiting = std::async(std::launch::async, [&] { return waitOnPoll(session, c.waiter); });
    if (c.ending == Ending::killed) {
      std::this_thread::sleep_for(milliseconds(500));
      ASSERT_EQ(::kill(peer.pid(), SIGKILL), 0);
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto outcome = waiting.get();
    EXPECT_TRUE(outcome.error.has_value()) << "the poll ended as if nothing had happened";
    EXPECT_LT(outcome.took, milliseconds(4000)) << outcome.error.value_or("");
    // Later calls fail as well, at once; a broker connects a lost kernel of a server that is still up again.
    const auto start = std::chrono::steady_clock::now();
    if (c.ending == Ending::killed || std::string(c.front) == "binmsg") {
      EXPECT_THROW((void)session.getDouble(rate), Exception);
    } else {
      EXPECT_NO_THROW((void)session.getDouble(rate));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

}  // namespace
}  // namespace oxmira
