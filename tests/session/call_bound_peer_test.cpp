// The bound of a call against the loopback test peer, over both protocols, when the calls of two threads are
// served one at a time as the Python server object serves them: a call made while another waits for an answer
// that does not come ends within its own bound counted from when it was made, and says so.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "errors/client_exceptions.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/client/client_connection_factory.h"
#include "io/protocol/session/client/user_call.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::PeerProcess;

// Short enough to keep the test short, long enough for a loaded machine to send and receive within it.
constexpr milliseconds kBound{3000};

// The factory of the Python server object with the bound of a call injected: the broker's call time-out, and
// the reply time-out of a binary-message connection.
class ShortBoundFactory final : public ClientConnectionFactory {
 public:
  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind, const SessionConfig& config) override {
    if (kind == DataServerKind::binmsg) {
      BinmsgTimeouts timeouts;
      timeouts.reply = kBound;
      return std::make_unique<BinmsgConnection>(config.onKestroVersionMismatch, timeouts);
    }
    return main_.makeClientConnection(kind, config);
  }

 private:
  MainClientConnectionFactory main_;
};

struct Protocol {
  const char* front;
  // The port whose gets the fault holds, and the request of a get there.
  const char* faultPort;
  const char* getRequest;
  // The first sentence of a get that runs out of time, and who did not answer (binary messages: the data server
  // at the front's port, which follows).
  std::string firstSentence;
  std::string source;
  bool sourceHasPort;
};

void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.front; }

std::string protocolName(const ::testing::TestParamInfo<Protocol>& info) {
  return std::string(info.param.front) == "binmsg" ? "binmsg" : "capnp";
}

class CallBound : public ::testing::TestWithParam<Protocol> {};

// The text of the time-out a get ends with (each protocol has its own class of it); empty when it answered or
// failed otherwise.
std::string timeOutOf(ClientSession& session, const NodePath& path) {
  try {
    (void)session.getDouble(path);
  } catch (const ApiTimeoutException& e) {
    return e.what();
  } catch (const VXTimeoutException& e) {
    return e.what();
  } catch (const Exception& e) {
    ADD_FAILURE() << e.what();
  }
  return {};
}

// The first thread's get waits for an answer that does not come; the second thread's get, made a while later,
// waits for the session (the Python server object's queue is a lock here) and then for its own answer. It ends
// within its bound from when it was made, not after the first get's bound and then its own; its text names the
// bound as the time it waited.
TEST_P(CallBound, ACallMadeWhileAnotherWaitsEndsWithinItsOwnBoundFromWhenItWasMade) {
  const Protocol& protocol = GetParam();
  PeerProcess peer({"--front", protocol.front, "--devices", "dev1234"});
  SessionConfig config(ReportStreamingError::report, OnKestroVersionMismatch::accept, KvtVectorParsing::off);
  config.callTimeout = kBound;
  ClientSession session("127.0.0.1", peer.port("front"), std::make_shared<ShortBoundFactory>(), config,
                        VX_API_LEVEL6);
  session.connect();
  const NodePath stalled("/dev1234/oscs/0/freq");
  const NodePath rate("/dev1234/demods/0/rate");
  (void)session.getDouble(rate);
  for (const auto* path : {"/dev1234/oscs/0/freq", "/dev1234/demods/0/rate"}) {
    peer.ok(std::string("fault ") + protocol.faultPort + " request=" + protocol.getRequest + " path=" + path +
            " stall count=always");
  }
  std::mutex oneCallAtATime;
  std::thread first([&] {
    const std::lock_guard held(oneCallAtATime);
    EXPECT_NE(timeOutOf(session, stalled), "");
  });
  std::this_thread::sleep_for(kBound / 2);
  const auto made = Clock::now();
  std::string text;
  {
    const std::lock_guard held(oneCallAtATime);
    const CallWaitedBefore waited(Clock::now() - made);
    text = timeOutOf(session, rate);
  }
  const auto took = Clock::now() - made;
  first.join();
  // Half the bound of slack for a loaded machine: without the time it waited counted, it takes half the bound
  // longer.
  EXPECT_GE(took, kBound - milliseconds(50));
  EXPECT_LT(took, kBound + kBound / 3);
  EXPECT_NE(text.find(protocol.firstSentence), std::string::npos) << text;
  const std::string source =
      protocol.source + (protocol.sourceHasPort ? " 127.0.0.1 port " + std::to_string(peer.port("front")) : "");
  EXPECT_NE(text.find("No answer to getDouble of /dev1234/demods/0/rate from " + source + " within 3 s."),
            std::string::npos)
      << text;
  peer.ok("unfault all");
}

INSTANTIATE_TEST_SUITE_P(
    BothProtocols, CallBound,
    ::testing::Values(
        Protocol{"binmsg", "front", "getValueRequest", "Command timed out. ", "the data server at", true},
        Protocol{"orch-capnp", "dev1234", "getValue", "Execution of getDoubleData took longer than 3s. ",
                 "the kernel of dev1234", false}),
    protocolName);

}  // namespace
}  // namespace oxmira
