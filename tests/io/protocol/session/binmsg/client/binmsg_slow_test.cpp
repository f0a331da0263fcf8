// The protocol's own time-outs, each once with its default value (ctest label "slow"). Every other test
// injects short ones.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/binmsg/client/scripted_server.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "logging/log_capture.h"
#include "nodes/common/core_scope_wave.h"
#include "support/peer_process.h"
#include "utils/path/node_path.h"
#include "utils/typed_value.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oxmira::testing::PeerProcess;
using oxmira::testing::ScriptedServer;

// The time `f` takes; it must raise `E`.
template <class E, class F>
std::chrono::duration<double> timeUntilThrown(F&& f) {
  // A steady clock keeps a change of the system time from stretching or shrinking the measured
  // wait.
  const auto start = Clock::now();
  // A missing or different exception is recorded as a failure without leaving the function, so the
  // caller still gets a duration to judge.
  EXPECT_THROW(f(), E);
  return Clock::now() - start;
}

// The lower bound shows that the wait was not cut short, and the 30 s above it absorb a slow
// machine. A 15 s time-out passes from 15 s up to, but not including, 45 s.
void expectWithin(std::chrono::duration<double> took, std::chrono::seconds timeout) {
  EXPECT_GE(took, timeout);
  EXPECT_LT(took, timeout + 30s);
}

// Member order matters here: the peer is constructed first, so its port exists when the
// constructor body connects, and it is destroyed last, so the connection closes while the peer is
// still there.
struct DefaultClient {
  PeerProcess peer;
  BinmsgConnection connection{OnKestroVersionMismatch::accept};
  explicit DefaultClient(std::vector<std::string> args = {"--front", "binmsg", "--devices", "dev1234"},
                         VXAPIVersion_enum level = VX_API_LEVEL6)
      : peer(std::move(args)) {
    connection.connect("127.0.0.1", peer.port("front"), level);
  }
};

TEST(BinmsgSlow, RepliesWaitFifteenSeconds) {
  DefaultClient c;
  // The stall is set up after the constructor has connected and names one request type, so the
  // time measured is that of this request alone.
  c.peer.ok("fault front request=getValueRequest stall");
  expectWithin(timeUntilThrown<ApiTimeoutException>([&] { c.connection.getDoubleData(NodePath("/dev1234/demods/0/rate")); }),
               15s);
}

TEST(BinmsgSlow, TheHelloLineWaitsFifteenSeconds) {
  ScriptedServer server(ScriptedServer::Script{"", {}, false});
  // Built by hand because DefaultClient connects in its constructor, where the wait could not be
  // timed. A time-out while connecting surfaces as ApiConnectionException, not as the
  // ApiTimeoutException of a request.
  BinmsgConnection connection(OnKestroVersionMismatch::accept);
  expectWithin(timeUntilThrown<ApiConnectionException>(
                   [&] { connection.connect("127.0.0.1", server.port(), VX_API_LEVEL6); }),
               15s);
}

TEST(BinmsgSlow, DeviceOperationsWaitTwentySeconds) {
  DefaultClient c;
  c.peer.ok("fault front request=connectDeviceRequest stall");
  expectWithin(timeUntilThrown<ApiTimeoutException>([&] {
                 c.connection.connectDevice(DeviceSerial(5678), UnparsedDeviceInterface("1GbE"), "");
               }),
               20s);
}

TEST(BinmsgSlow, SyncWaitsSixtySeconds) {
  DefaultClient c;
  c.peer.ok("fault front request=syncRequest stall");
  expectWithin(timeUntilThrown<ApiTimeoutException>([&] { c.connection.sync(); }), 60s);
}

TEST(BinmsgSlow, TheEchoOfTheOldestServersWaitsFifteenSeconds) {
  // These arguments replace the default list as a whole, so the front and the device have to be
  // named again.
  DefaultClient c({"--front", "binmsg", "--devices", "dev1234", "--nx4", "--revision", "220200000"}, VX_API_LEVEL1);
  c.peer.ok("del /dev1234/status/echowrite");
  expectWithin(timeUntilThrown<ApiTimeoutException>([&] { c.connection.echoDevice(DeviceSerial(1234)); }), 15s);
}

TEST(BinmsgSlow, StreamedValuesUnpolledForTenSecondsAreDropped) {
  logging::testing::LogCapture capture;
  DefaultClient c;
  c.peer.ok("rate /dev1234/demods/0/sample 0");
  c.connection.subscribe(SubscriptionGroupId(1), NodePath("/dev1234/demods/0/sample"));
  c.peer.ok("emit /dev1234/demods/0/sample 3");
  c.connection.getDoubleData(NodePath("/dev1234/demods/0/rate"));
  // Half a second past the 10 s limit, with no poll in between. The reads before and after it
  // matter for their traffic with the server; their values are ignored.
  std::this_thread::sleep_for(10500ms);
  c.connection.getDoubleData(NodePath("/dev1234/demods/0/rate"));
  c.connection.getDoubleData(NodePath("/dev1234/demods/0/rate"));
  EXPECT_NE(capture.text().find("No poll within 10s. Dropped pending data to avoid memory overflow."),
            std::string::npos)
      << capture.text();
}

TEST(BinmsgSlow, AScopeShotWithoutContinuationComesAfterTenSeconds) {
  DefaultClient c;
  auto allocator = DynamicVxEventAllocator::create();
  c.connection.subscribe(SubscriptionGroupId(1), NodePath("/dev1234/scopes/0/wave"));
  c.peer.ok("emit /dev1234/scopes/0/wave 1 nocontinuation");
  const auto start = Clock::now();
  std::optional<VxEventHolder> event;
  // The loop ends after 40 s, which is the upper bound expectWithin sets for a 10 s time-out, so a
  // shot that never comes fails at the assertion below instead of hanging the test.
  while (!event && Clock::now() - start < 40s) {
    event = c.connection.poll(SubscriptionGroupId(1), *allocator, 1s);
  }
  ASSERT_TRUE(event);
  expectWithin(Clock::now() - start, 10s);
  EXPECT_EQ(reinterpret_cast<const VXScopeWaveEx*>(event->rawEvent().payload)->blockmarker, 0);
}

TEST(BinmsgSlow, AWriteThePeerNeverTakesIsGivenUpAfterSixtySeconds) {
  logging::testing::LogCapture capture;
  // The server's handler holds a reference to this flag, so it is declared before the server and
  // outlives it.
  std::atomic<bool> resume{false};
  // A server that stops reading after the first request: the client's writes fill the socket and stall.
  ScriptedServer server({}, [&resume](const ScriptedServer::Request&, ScriptedServer&) {
    while (!resume) std::this_thread::sleep_for(10ms);
  });
  BinmsgConnection connection(OnKestroVersionMismatch::accept);
  connection.connect("127.0.0.1", server.port(), VX_API_LEVEL6);
  // 8 << 20 doubles are 8,388,608 values of 8 bytes, or 64 MiB, far more than socket buffers
  // usually take.
  std::vector<double> values(8u << 20, 1.0);
  const auto took = timeUntilThrown<VXIOInternalException>([&] {
    connection.setVector(NodePath("/dev1/v"), values.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, values.size(),
                         SetValueMode::synchronous);
  });
  // The upper bound is 120 s, wider than the 90 s that expectWithin would allow.
  EXPECT_GE(took, 60s);
  EXPECT_LT(took, 120s);
  EXPECT_NE(capture.text().find("timed out during TCP Write"), std::string::npos);
  // Lets the handler leave its loop, which has no other exit. The checks above are EXPECTs, so a
  // failing one still reaches this line.
  resume = true;
}

}  // namespace
}  // namespace oxmira
