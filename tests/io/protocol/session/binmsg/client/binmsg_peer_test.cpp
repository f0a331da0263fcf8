// The binary-message connection against the loopback test peer: gets, listings, bulk gets, sets, vectors,
// subscriptions and polls, scope shots, transactions, synchronisation, device operations and the faults the
// peer injects. What the client sent is read back from the peer's record of the connection.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "api/common/vx_event.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "logging/log_capture.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/core_scope_wave.h"
#include "support/peer_process.h"
#include "threading/interruption.h"
#include "utils/path/node_path.h"
#include "utils/typed_value.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

using testing::messageOf;

using namespace std::chrono_literals;
using oxmira::testing::PeerProcess;

// Bounds each of these waits to 3 seconds, so a reply that fails to come ends a test quickly.
// Fields not set here, such as scopeContinuation, keep their defaults; tests that need a shorter
// wait start from this value and lower single fields.
BinmsgTimeouts testTimeouts() {
  BinmsgTimeouts t;
  t.reply = 3s;
  t.helloLine = 3s;
  t.sync = 3s;
  t.device = 3s;
  t.echo = 3s;
  return t;
}

// Extra arguments go after the common ones. The single device dev1234 is what the node paths in
// most tests refer to; the tests that need two devices or an NX4 server pass a complete list of
// their own instead.
std::vector<std::string> peerArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--front", "binmsg", "--devices", "dev1234", "--clock-paused"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A peer and a connection to it.
struct PeerClient {
  // The peer is declared before the connection because members are built in this order and
  // destroyed in reverse: the peer is there before anything connects to it, and the connection is
  // gone before its peer is.
  PeerProcess peer;
  BinmsgConnection connection;
  // Group 1 is the one the connection works with; subscribing under group 2 is refused, as
  // SubscribePollAndUnsubscribe checks.
  const SubscriptionGroupId group{1};
  std::shared_ptr<DynamicVxEventAllocator> allocator = DynamicVxEventAllocator::create();

  // Connects during construction unless connectNow is false. Tests turn it off when a fault has to
  // be in place before the first byte of the handshake, or when the connect itself is expected to
  // throw.
  explicit PeerClient(std::vector<std::string> args = peerArgs(), VXAPIVersion_enum level = VX_API_LEVEL6,
                      BinmsgTimeouts timeouts = testTimeouts(), bool connectNow = true)
      : peer(std::move(args)), connection(OnKestroVersionMismatch::accept, timeouts) {
    if (connectNow) connect(level);
  }
  void connect(VXAPIVersion_enum level = VX_API_LEVEL6) {
    // The port is asked of the peer at each call, so the same method also serves to reconnect
    // after a disconnect.
    connection.connect("127.0.0.1", peer.port("front"), level);
  }

  // The requests the peer received, of one message type; waits (bounded) until there are at least `atLeast`.
  std::vector<boost::json::object> requests(int type, size_t atLeast = 0) {
    // After 5 seconds the method returns whatever it has, even if that is fewer than asked for,
    // and leaves it to the caller's size check to fail.
    const auto until = std::chrono::steady_clock::now() + 5s;
    auto found = recorded(type);
    // With atLeast at its default of 0 the loop body does not run, and the record is read exactly
    // once. Pass a count when the request may still be on its way, for instance after an
    // asynchronous set.
    while (found.size() < atLeast && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      found = recorded(type);
    }
    return found;
  }
  // Reads the peer's whole log afresh on each call, so counts run from the start of the peer.
  // Tests therefore take a count before an action and compare it with the count after.
  std::vector<boost::json::object> recorded(int type) {
    std::vector<boost::json::object> found;
    for (const auto& line : peer.log()) {
      const auto value = boost::json::parse(line);
      const auto& entry = value.as_object();
      const auto* dir = entry.if_contains("dir");
      const auto* t = entry.if_contains("type");
      // Log lines without a direction or a type, such as the one for a closed connection, give a
      // null pointer here and are skipped. Only incoming messages count, so a reply of the same
      // type number is not mistaken for a request.
      if (dir && dir->as_string() == "in" && t && t->to_number<int>() == type) found.push_back(entry);
    }
    return found;
  }
  // Polls until an event arrives or the wait runs out.
  std::optional<VxEventHolder> pollOne(std::chrono::milliseconds limit = 3s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Waits in slices of 50 ms, so the total can exceed the limit by about one slice. A single
      // empty poll does not mean the end: it may just have consumed a message that yields no
      // event.
      if (auto event = connection.poll(group, *allocator, 50ms)) return event;
    }
    return std::nullopt;
  }
};

NodePath path(const char* text) {
  return NodePath(text);
}

// ---- gets and listings ----

TEST(BinmsgPeer, GetsOfEveryKindInTimestampedAndPlainForms) {
  // Runs the same reads against both reply forms; the getters must give equal results whichever
  // form the server uses.
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "timestamped");
    PeerClient c(peerArgs(plain ? std::vector<std::string>{"--plain-gets"} : std::vector<std::string>{}));
    auto& conn = c.connection;
    c.peer.ok("set /dev1234/oscs/0/freq 2.9");
    EXPECT_EQ(conn.getDoubleData(path("/dev1234/oscs/0/freq")), 2.9);
    EXPECT_EQ(conn.getIntegerData(path("/dev1234/oscs/0/freq")), 2) << "truncated toward zero";
    c.peer.ok("set /dev1234/oscs/0/freq -2.9");
    // Together with 2.9 giving 2 this tells truncation from rounding down, which would give -3
    // here.
    EXPECT_EQ(conn.getIntegerData(path("/dev1234/oscs/0/freq")), -2);
    c.peer.ok("set /dev1234/sigouts/0/on 1");
    EXPECT_EQ(conn.getIntegerData(path("/dev1234/sigouts/0/on")), 1);
    // An integer node can also be read as a number: the getter converts 1 to 1.0.
    EXPECT_EQ(conn.getDoubleData(path("/dev1234/sigouts/0/on")), 1.0);
    c.peer.ok("set /dev1234/test/complex 1.5,-2");
    EXPECT_EQ(conn.getComplexData(path("/dev1234/test/complex")), std::complex<double>(1.5, -2));
    c.peer.ok("set /dev1234/test/string hello");
    const auto text = conn.getBinaryData(path("/dev1234/test/string"));
    EXPECT_EQ(std::string(text.begin(), text.end()), "hello");
    c.peer.ok("set /dev1234/test/bytes 00ff10");
    // The peer command takes the bytes as hex digits, so 00ff10 is three bytes. The leading zero
    // byte shows that the data is taken by length, not up to a terminator.
    EXPECT_EQ(conn.getBinaryData(path("/dev1234/test/bytes")), (std::vector<unsigned char>{0, 0xff, 0x10}));
    VXDemodSample sample{};
    // The caller passes its buffer, the buffer's size and the sample type it expects; asking for
    // another type than the node holds is refused, as GetErrors shows.
    conn.getSample(path("/dev1234/demods/0/sample"), &sample, sizeof(sample), VX_VALUE_TYPE_DEMOD_SAMPLE);
    EXPECT_EQ(sample.frequency, 1e6);
  }
}

TEST(BinmsgPeer, GetErrors) {
  PeerClient c;
  auto& conn = c.connection;
  c.peer.ok("set /dev1234/oscs/0/freq nan");
  EXPECT_THROW(conn.getIntegerData(path("/dev1234/oscs/0/freq")), ApiTypeMismatchException)
      << "NaN has no integer value";
  c.peer.ok("set /dev1234/oscs/0/freq 1e300");
  // 1e300 is finite but far beyond the 64-bit integer range, which ends near 9.2e18, so it is
  // refused just as NaN is.
  EXPECT_THROW(conn.getIntegerData(path("/dev1234/oscs/0/freq")), ApiTypeMismatchException);
  c.peer.ok("del /dev1234/oscs/0/freq");
  EXPECT_THROW(conn.getDoubleData(path("/dev1234/oscs/0/freq")), ApiNotFoundException);
  try {
    conn.getDoubleData(path("/dev1234/test/writeonly"));
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.code().value(), 0x8020);
  }
  // Each names the node, what the getter reads and what reads the node.
  const auto refusalOf = [](auto&& call) -> std::string {
    // Turns the outcome into text: the exception's description, or a fixed sentence if the call
    // returned. A missing exception then shows up as a plain text mismatch in the comparison.
    // Exceptions of other types pass through and fail the test.
    try {
      call();
    } catch (const ApiTypeMismatchException& e) {
      return e.descriptionText();
    }
    return "no ApiTypeMismatchException";
  };
  EXPECT_EQ(refusalOf([&] { conn.getComplexData(path("/dev1234/demods/0/rate")); }),
            "Node /dev1234/demods/0/rate cannot be read as a complex number: it holds a number, which getDouble "
            "and getInt read.");
  EXPECT_EQ(refusalOf([&] { conn.getDoubleData(path("/dev1234/test/complex")); }),
            "Node /dev1234/test/complex cannot be read as a number: it holds a complex number, which getComplex "
            "reads.");
  EXPECT_EQ(refusalOf([&] { conn.getBinaryData(path("/dev1234/demods/0/rate")); }),
            "Node /dev1234/demods/0/rate cannot be read as bytes or text: it holds a number, which getDouble and "
            "getInt read.");
  EXPECT_THROW(conn.getBinaryData(path("/dev1234/demods/0/rate")), ApiTypeMismatchException);
  VXAuxInSample aux{};
  EXPECT_EQ(refusalOf([&] {
              conn.getSample(path("/dev1234/demods/0/sample"), &aux, sizeof(aux), VX_VALUE_TYPE_AUXIN_SAMPLE);
            }),
            "Node /dev1234/demods/0/sample cannot be read as an auxiliary input sample: it holds demodulator "
            "samples, which poll reads after subscribe.");
  // This fault has no count and applies to one request: the get at the end of the test is answered
  // normally.
  c.peer.ok("fault front request=getValueRequest vcount=2");
  EXPECT_EQ(messageOf([&] { conn.getDoubleData(path("/dev1234/demods/0/rate")); }),
            "A get command should only return a single value.");
  c.peer.ok("fault front request=getValueRequest replace=6:*:01000000+15:*:0100");
  EXPECT_EQ(messageOf([&] { conn.getDoubleData(path("/dev1234/demods/0/rate")); }),
            "Corrupted data detected in the communication between an API session and the data server.");
  c.peer.ok("fault front request=getNodesRequest vpathlen=256");
  // The bulk get itself succeeds, because an event's content is decoded only on demand. The
  // overlong path is therefore found by populate, not by getNodes.
  auto events = conn.getNodes(NodePaths("/dev1234/demods/0/rate"), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(messageOf([&] { events[0]->populate(*c.allocator); }),
            "The node path contained in the message sequence is too large.");
  EXPECT_EQ(conn.getDoubleData(path("/dev1234/demods/0/rate")), 1000) << "the connection stays usable";
}

TEST(BinmsgPeer, Listings) {
  PeerClient c;
  auto& conn = c.connection;
  const auto rates = conn.listNodes(NodePaths("/dev1234/demods/0"), VX_LIST_NODES_RECURSIVE | VX_LIST_NODES_ABSOLUTE);
  EXPECT_NE(std::find(rates.begin(), rates.end(), "/dev1234/demods/0/rate"), rates.end());
  const auto test = conn.listNodes(NodePaths("/dev1234/test"), VX_LIST_NODES_RECURSIVE | VX_LIST_NODES_ABSOLUTE);
  // The plain listing gives this node in lower case, while the JSON listing below keeps the
  // server's own spelling, mixedCase.
  EXPECT_NE(std::find(test.begin(), test.end(), "/dev1234/test/mixedcase"), test.end()) << "lower-cased";
  // A path that matches nothing gives an empty listing, not an exception, unlike a get of such a
  // node.
  EXPECT_TRUE(conn.listNodes(NodePaths("/dev1234/nothing"), 3).empty());
  const std::string json = conn.listNodesJson(NodePaths("/dev1234/test/mixedcase"), 3).string();
  EXPECT_NE(json.find("mixedCase"), std::string::npos) << json;

  // The count before the refused call is compared with the count after it, to show that the path
  // check takes place in the client.
  const size_t before = c.requests(2).size();
  try {
    conn.listNodes(NodePaths("/dev1234/demods/0/rate,/dev1234/demods/1/rate"), 0);
    FAIL();
  } catch (const VXAPIException& e) {
    EXPECT_EQ(std::string(e.what()), "Multiple path expressions are not allowed in listNodes().");
    EXPECT_EQ(e.code().value(), 0x801C);
  }
  EXPECT_EQ(c.requests(2).size(), before) << "nothing sent";
  // The JSON listing accepts several paths and hands the comma-separated text to the server as it
  // stands, in one request.
  conn.listNodesJson(NodePaths("/dev1234/demods/0/rate,/dev1234/demods/1/rate"), 0);
  const auto json2 = c.requests(35);
  ASSERT_FALSE(json2.empty());
  EXPECT_EQ(json2.back().at("path").as_string(), "/dev1234/demods/0/rate,/dev1234/demods/1/rate");
}

TEST(BinmsgPeer, BulkGetsDecodeLazilyAndReportNodeFailures) {
  // Created before the failing call, since the per-node error code appears only in the log and the
  // exception merely points there.
  logging::testing::LogCapture capture;
  PeerClient c;
  auto& conn = c.connection;
  auto events = conn.getNodes(NodePaths("/dev1234/demods/*/rate"), 0);
  ASSERT_EQ(events.size(), 2u);
  for (auto& lazy : events) {
    // Each lazy event covers one node and holds one record, so one populate call exhausts it.
    EXPECT_FALSE(lazy->hasMoreData());
    const VxEventHolder event = lazy->populate(*c.allocator);
    // Event paths come in upper case whatever the case of the request. rfind with position 0
    // matches at the start only, so it acts as a prefix test.
    EXPECT_EQ(std::string(event.path()).rfind("/DEV1234/DEMODS/", 0), 0u);
    EXPECT_EQ(event.valueType(), VX_VALUE_TYPE_DOUBLE_DATA_TS);
  }
  // The events are kept across the disconnect on purpose: an event that has not been decoded
  // depends on its connection, and populate must report that instead of reading released data.
  conn.disconnect();
  EXPECT_THROW(events[0]->populate(*c.allocator), ApiConnectionException) << "its connection was closed";
  // The old connection's events are dropped before the same object connects again.
  events.clear();

  c.connect();
  c.peer.ok("fault front request=getNodesRequest path=* nodeerror=0x4003");
  EXPECT_EQ(messageOf([&] { conn.getNodes(NodePaths("/dev1234/demods/*/rate"), 0); }),
            "Getting one or more nodes from the data server failed. Refer to the log file for details.");
  // The log gives the code in decimal: 0x4003 is 4 × 4096 + 3 = 16387.
  EXPECT_NE(capture.text().find("failed with error 16387."), std::string::npos) << capture.text();

  BinmsgTimeouts timeouts = testTimeouts();
  timeouts.reply = 300ms;
  // Time-outs can be changed on an open connection and hold for the calls that follow; the stalled
  // get below then gives up after 300 ms instead of 3 seconds.
  conn.setTimeouts(timeouts);
  c.peer.ok("fault front request=getNodesRequest stall");
  EXPECT_THROW(conn.getNodes(NodePaths("/dev1234/demods/*/rate"), 0), ApiTimeoutException);
  const auto gets = c.requests(37);
  const auto cancels = c.requests(40);
  ASSERT_FALSE(cancels.empty()) << "the abandoned request is cancelled";
  // The cancel message has a reference of its own and names the abandoned get by that get's
  // reference. Comparing with the last get matters, since earlier ones were recorded too.
  EXPECT_EQ(cancels.back().at("cancels").to_number<int>(), gets.back().at("ref").to_number<int>());
  EXPECT_EQ(conn.getDoubleData(path("/dev1234/demods/0/rate")), 1000);
}

// ---- sets ----

TEST(BinmsgPeer, SetsByKindAndMode) {
  struct Case {
    // Wraps the differently typed setters in one signature, so a single table can cover them; a
    // value the setter does not return becomes nullopt.
    std::function<std::optional<double>(BinmsgConnection&, SetValueMode)> set;
    SetValueMode mode;
    int requestType;
    // The value expected back from a server whose replies are trusted, which the revision decides
    // further down.
    std::optional<double> trusted;
  };
  // Sends 1e7 but expects 1e6 back: the result is the value the server reports to have taken, not
  // an echo of the argument.
  const auto rate = [](BinmsgConnection& conn, SetValueMode mode) {
    return conn.setDoubleData(path("/dev1234/demods/0/rate"), 1e7, mode);
  };
  const auto onOff = [](BinmsgConnection& conn, SetValueMode mode) -> std::optional<double> {
    const auto v = conn.setIntegerData(path("/dev1234/sigouts/0/on"), 1, mode);
    return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
  };
  const auto complexValue = [](BinmsgConnection& conn, SetValueMode mode) -> std::optional<double> {
    const auto v = conn.setComplexData(path("/dev1234/test/complex"), {1.5, -2}, mode);
    // The imaginary part alone is enough to recognise the value: -2 out of {1.5, -2}.
    return v ? std::optional<double>(v->imag()) : std::nullopt;
  };
  const auto text = [](BinmsgConnection& conn, SetValueMode mode) -> std::optional<double> {
    conn.setStringData(path("/dev1234/test/string"), "abc", mode);
    return std::nullopt;
  };
  // The mode picks the message: a synchronous double set goes out as type 20, while asap and
  // asynchronous both use type 8. They differ in the result, since an asynchronous set returns
  // before any reply and so has no value.
  const std::vector<Case> cases = {
      {rate, SetValueMode::synchronous, 20, 1e6},    {rate, SetValueMode::asap, 8, 1e6},
      {rate, SetValueMode::asynchronous, 8, std::nullopt}, {onOff, SetValueMode::synchronous, 19, 1},
      {onOff, SetValueMode::asap, 7, 1},             {complexValue, SetValueMode::synchronous, 49, -2},
      {complexValue, SetValueMode::asap, 48, -2},    {text, SetValueMode::synchronous, 21, std::nullopt},
      {text, SetValueMode::asap, 9, std::nullopt},
  };
  for (const uint32_t revision : {260720005u, 220100000u}) {
    PeerClient c(peerArgs({"--revision", std::to_string(revision)}));
    // The two revisions lie on either side of 220200000. With 220100000 the setters must return
    // nothing even where the reply holds a value.
    const bool trusted = revision >= 220200000u;
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::to_string(revision) + " case " + std::to_string(i));
      const auto& row = cases[i];
      const size_t before = c.requests(row.requestType).size();
      const auto result = row.set(c.connection, row.mode);
      EXPECT_EQ(result, trusted ? row.trusted : std::nullopt);
      // Waiting for one more request is needed because an asynchronous set can return before the
      // peer has recorded it; the exact comparison also rules out a second message.
      EXPECT_EQ(c.requests(row.requestType, before + 1).size(), before + 1);
    }
    c.connection.sync();  // the replies to the asynchronous set are discarded
  }
}

TEST(BinmsgPeer, SetErrors) {
  PeerClient c;
  auto& conn = c.connection;
  c.peer.ok("del /dev1234/oscs/0/freq");
  // The node was deleted just before, so the code in the server's reply has to become the client's
  // not-found exception.
  EXPECT_THROW(conn.setDoubleData(path("/dev1234/oscs/0/freq"), 1, SetValueMode::synchronous), ApiNotFoundException);
  // The refused keyword must appear in the message, so that the user sees which text was wrong.
  EXPECT_NE(messageOf([&] { conn.setStringData(path("/dev1234/sigouts/0/on"), "bogus", SetValueMode::synchronous); })
                .find("bogus"),
            std::string::npos);
  EXPECT_THROW(conn.setStringData(path("/dev1234/sigouts/0/on"), "bogus", SetValueMode::synchronous),
               ApiInvalidKeywordException);
  // Text sent to a number node is a type mismatch, whereas an unknown word sent to a node with
  // keywords is an invalid keyword.
  EXPECT_THROW(conn.setStringData(path("/dev1234/demods/0/rate"), "x", SetValueMode::synchronous),
               ApiTypeMismatchException);
  // A read-only node refuses a set of every kind by its code, and a vector set of a node the server lacks is
  // not found: the server sends the code without a text, so the message names the node.
  const double values[] = {1, 2};
  // Pairs the expected text with the call. The first three rows cover the integer, string and
  // vector setters on one read-only node; the last covers a vector set of an absent node.
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"Attempt to set a read-only node: /dev1234/features/devtype",
       [&] { conn.setIntegerData(path("/dev1234/features/devtype"), 1, SetValueMode::synchronous); }},
      {"Attempt to set a read-only node: /dev1234/features/devtype",
       [&] { conn.setStringData(path("/dev1234/features/devtype"), "x", SetValueMode::synchronous); }},
      {"Attempt to set a read-only node: /dev1234/features/devtype",
       [&] {
         conn.setVector(path("/dev1234/features/devtype"), values, VX_VECTOR_ELEMENT_TYPE_DOUBLE, 2,
                        SetValueMode::synchronous);
       }},
      {"Could not find any node that matches path \"/dev1234/no/vector\"",
       [&] {
         conn.setVector(path("/dev1234/no/vector"), values, VX_VECTOR_ELEMENT_TYPE_DOUBLE, 2,
                        SetValueMode::synchronous);
       }},
  };
  for (const auto& [text, set] : refused) {
    try {
      set();
      ADD_FAILURE() << text;
    } catch (const ClientException& e) {
      EXPECT_EQ(e.descriptionText(), text);
      // The expected code follows from the text: rows that start with Attempt are read-only
      // refusals with 0x8013, the other row is not found with 0x4003.
      EXPECT_EQ(e.code().value(), std::string_view(text).starts_with("Attempt") ? 0x8013 : 0x4003);
    }
  }
  // After the refusals an ordinary set still works and reports its own value, so no error has been
  // left over for it.
  EXPECT_EQ(conn.setDoubleData(path("/dev1234/demods/0/rate"), 5, SetValueMode::synchronous), 5);
}

// A call that failed or timed out before all its replies came: the replies that still come (up to 511 chunk
// errors of a refused vector, a set's error after its time-out) are dropped and logged once, never raised on
// the next, unrelated calls.
// Answers true once its time has passed: a caller that ends its wait early (Ctrl-C).
class InterruptAfter final : public threading::InterruptionCheck {
 public:
  // The deadline is fixed at construction, so the object has to be created right before the call
  // it is meant to interrupt.
  explicit InterruptAfter(std::chrono::milliseconds after) : at_(std::chrono::steady_clock::now() + after) {}
  bool interrupted() override { return std::chrono::steady_clock::now() >= at_; }

 private:
  std::chrono::steady_clock::time_point at_;
};

TEST(BinmsgPeer, AnEndedCallsLateRepliesFailNoLaterCall) {
  struct Case {
    // Each call checks its own exception; the shared part of the test then looks only at what
    // happens after it.
    const char* name;
    const char* fault;
    std::function<void(BinmsgConnection&)> call;
  };
  // The chunk size follows from the numbers: 8 MiB over 8192 chunks is 1024 bytes, or 128 doubles,
  // each.
  const std::vector<double> wave(1 << 20, 0.5);  // 8 MiB: 8192 chunks, answered with errors as they come
  const Case cases[] = {
      {"a vector refused chunk by chunk", "fault front request=setVectorRequest error=0x8013 count=always",
       [&wave](BinmsgConnection& conn) {
         EXPECT_THROW(conn.setVector(path("/dev1234/awgs/0/waveform/waves/0"), wave.data(),
                                     VX_VECTOR_ELEMENT_TYPE_DOUBLE, wave.size(), SetValueMode::synchronous),
                      ApiServerException);
       }},
      {"a set refused after its time-out", "fault front request=syncSetIntegerRequest delay=600",
       [](BinmsgConnection& conn) {
         EXPECT_THROW(conn.setIntegerData(path("/dev1234/test/readonly"), 1, SetValueMode::synchronous),
                      ApiTimeoutException);
       }},
      {"a set refused after it was interrupted", "fault front request=syncSetIntegerRequest delay=600",
       [](BinmsgConnection& conn) {
         // 100 ms is shorter than the 300 ms reply time-out, so the interruption, not the
         // time-out, ends the call.
         InterruptAfter ask(100ms);
         // Declared after the check it refers to, and therefore destroyed before it.
         const threading::ScopedInterruptionCheck scope(ask);
         EXPECT_THROW(conn.setIntegerData(path("/dev1234/test/readonly"), 1, SetValueMode::synchronous),
                      VXInterruptException);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinmsgTimeouts timeouts = testTimeouts();
    // Half the 600 ms by which the delayed replies are held back, so that the call has ended
    // before its reply is sent.
    timeouts.reply = 300ms;
    PeerClient client(peerArgs(), VX_API_LEVEL6, timeouts);
    auto& conn = client.connection;
    // Starts after the connection is made, so that the captured text covers the ended call and
    // those after it.
    logging::testing::LogCapture capture;
    client.peer.ok(c.fault);
    c.call(conn);
    client.peer.ok("unfault all");
    std::this_thread::sleep_for(500ms);  // the late replies have come
    // Several gets give a leftover error more than one chance to surface, and a repeated log entry
    // a chance to appear.
    for (int get = 0; get < 3; ++get) {
      EXPECT_EQ(conn.getDoubleData(path("/dev1234/demods/0/rate")), 1000);
    }
    const std::string text = capture.text();
    const std::string late = "Dropped the late error replies of an ended request";
    const auto first = text.find(late);
    EXPECT_NE(first, std::string::npos) << text;
    // Searching again from one character past the first hit finds a second entry, if there is one.
    EXPECT_EQ(text.find(late, first + 1), std::string::npos) << "logged more than once: " << text;
  }
}

class CountingCallbacks : public CancelCallback, public ProgressCallback {
 public:
  explicit CountingCallbacks(int cancelAfter) : cancelAfter_(cancelAfter) {}
  // Lets cancelAfter + 1 queries pass before answering true. With 0 the first query compares 0 > 0
  // and the second 1 > 0, so one chunk goes out. A negative value switches cancelling off and
  // leaves the counter alone. The counter is mutable because the interface declares this method
  // const.
  bool cancel() const override { return cancelAfter_ >= 0 && calls_++ > cancelAfter_; }
  void setProgress(double fraction) override { fractions.push_back(fraction); }
  std::vector<double> fractions;

 private:
  int cancelAfter_;
  mutable int calls_ = 0;
};

TEST(BinmsgPeer, VectorsGoInChunksUnderOneReference) {
  PeerClient c;
  auto& conn = c.connection;
  auto callbacks = std::make_shared<CountingCallbacks>(-1);
  // The pointer passed on shares ownership with the callbacks object but points at its
  // ProgressCallback base, so the test can still read the recorded fractions while the connection
  // uses them.
  conn.setProgressCallback(std::shared_ptr<ProgressCallback>(callbacks, callbacks.get()));
  std::vector<double> values(2000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  conn.setVector(path("/dev1234/test/vector"), values.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, values.size(),
                 SetValueMode::synchronous);
  auto chunks = c.requests(31);
  // 2000 values in chunks of 128 make 15 full chunks, which is 1920 values, and one of 80.
  ASSERT_EQ(chunks.size(), 16u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The chunks of a vector share one reference, which ties an answer to any of them to the same
    // call.
    EXPECT_EQ(chunks[i].at("ref"), chunks[0].at("ref"));
    EXPECT_EQ(chunks[i].at("total").to_number<int>(), 2000);
    // Offsets and the total count elements, not bytes: the second chunk starts at 128 though it
    // lies 1024 bytes into the data.
    EXPECT_EQ(chunks[i].at("offset").to_number<int>(), static_cast<int>(i * 128));
    EXPECT_EQ(chunks[i].at("count").to_number<int>(), i < 15 ? 128 : 80);
  }
  ASSERT_FALSE(callbacks->fractions.empty());
  // The last progress report is exactly 1.0, so a caller can rely on it as the sign of completion.
  EXPECT_EQ(callbacks->fractions.back(), 1.0);

  conn.setVector(path("/dev1234/test/vector"), values.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, 0,
                 SetValueMode::asynchronous);
  chunks = c.requests(31);
  ASSERT_EQ(chunks.size(), 17u) << "an empty vector is one empty chunk";
  EXPECT_EQ(chunks.back().at("count").to_number<int>(), 0);

  std::string text(100, '\0');
  // Ten characters are followed by 90 zero bytes. Although a length of 100 is passed, the text
  // ends at the first zero, so the total sent is 10.
  std::memcpy(text.data(), "0123456789", 10);
  conn.setVector(path("/dev1234/test/string"), text.data(), VX_VECTOR_ELEMENT_TYPE_ASCIIZ, 100,
                 SetValueMode::synchronous);
  EXPECT_EQ(c.requests(31).back().at("total").to_number<int>(), 10);

  auto cancelling = std::make_shared<CountingCallbacks>(0);
  conn.setCancelCallback(std::shared_ptr<CancelCallback>(cancelling, cancelling.get()));
  conn.setVector(path("/dev1234/test/vector"), values.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, values.size(),
                 SetValueMode::synchronous);
  // 16 chunks of the first vector, one empty chunk and one for the text make 18; the cancelled
  // vector adds a single one. The cancelled call itself returns without an exception.
  EXPECT_EQ(c.requests(31, 19).size(), 19u) << "sending stops after the first chunk";
  // Removes the callback again; it would otherwise answer true to later queries and cut the
  // following vectors short.
  conn.setCancelCallback({});

  c.peer.ok("fault front request=setVectorRequest error=0x801F");
  try {
    conn.setVector(path("/dev1234/test/vector"), values.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, 10,
                   SetValueMode::synchronous);
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.code().value(), 0x801F);
  }
  // An element type the client does not know is refused with a length error.
  EXPECT_THROW(conn.setVector(path("/dev1234/test/vector"), values.data(), static_cast<VXVectorElementType_enum>(9), 1,
                              SetValueMode::synchronous),
               ApiLengthException);
}

// A peer that does not record the traffic takes the chunks after a vector's first straight from the bytes it
// read: the vector it keeps is the same either way, also when a second, shorter vector replaces it.
TEST(BinmsgPeer, AVectorArrivesWholeWhetherThePeerRecordsTheTrafficOrNot) {
  // Writes the bytes in memory order, two digits each, which is the form in which the peer's blob
  // command shows a stored vector.
  const auto hexOf = [](const std::vector<double>& values) {
    std::string hex;
    const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
    for (size_t i = 0; i < values.size() * sizeof(double); ++i) hex += fmt::format("{:02x}", bytes[i]);
    return hex;
  };
  std::vector<double> values(5000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 1.5;
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    PeerClient c(peerArgs(recorded ? std::vector<std::string>{} : std::vector<std::string>{"--bench"}));
    // The long vector goes first, so that any tail of it left behind by the shorter one would
    // show: 300 doubles must read back as 2400 bytes, not 40000. They take three chunks of 128,
    // 128 and 44, so this vector too has chunks after its first.
    for (const size_t count : {values.size(), size_t{300}}) {
      c.connection.setVector(path("/dev1234/test/vector"), values.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE,
                             count, SetValueMode::synchronous);
      const std::vector<double> sent(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
      EXPECT_EQ(c.peer.command("blob /dev1234/test/vector"),
                fmt::format("OK blob 5 {} {}", count * sizeof(double), hexOf(sent)));
    }
  }
}

// ---- subscriptions and polls ----

// Frames of 4 MiB span many reads: every sample of a burst of them arrives once and in order, and a small
// value queued behind the burst still follows it.
TEST(BinmsgPeer, PollsLargeFramesWhole) {
  PeerClient c;
  auto& conn = c.connection;
  // At rate 0 the emitted samples are the only ones, which the exact counts and sample numbers
  // below depend on.
  c.peer.ok("rate /dev1234/demods/0/sample 0");
  conn.subscribe(c.group, path("/dev1234/demods/0/sample"));
  constexpr uint32_t total = 300000;
  c.peer.ok("emit /dev1234/demods/0/sample " + std::to_string(total));
  // This single sample is queued behind the burst and brings the expected number to total + 1.
  c.peer.ok("emit /dev1234/demods/0/sample 1");
  // Every event is kept to the end: the records of a frame larger than a read are read where they were
  // received, and stay as they are while later frames arrive, after the connection's end as well.
  std::vector<VxEventHolder> events;
  uint32_t seen = 0;
  uint32_t largest = 0;
  size_t pointed = 0;
  // Counts samples, not events, because how many samples share an event depends on the framing.
  while (seen < total + 1) {
    auto event = c.pollOne(10s);
    ASSERT_TRUE(event) << seen << " samples seen";
    ASSERT_EQ(event->valueType(), VX_VALUE_TYPE_DEMOD_SAMPLE);
    const VXEvent& raw = event->rawEvent();
    largest = std::max(largest, raw.count);
    // Small records live inside the event itself; a payload pointer that differs from
    // inlinePayload means that the records lie elsewhere.
    pointed += raw.payload != raw.inlinePayload ? 1 : 0;
    seen += raw.count;
    events.push_back(std::move(*event));
  }
  // 1 << 21 is 2 MiB, so at least one event must have carried more than that.
  EXPECT_GT(largest * sizeof(VXDemodSample), 1u << 21) << "frames larger than a read";
  EXPECT_GT(pointed, 0u) << "records read where they were received";
  // With a limit of 0 the poll does not wait; it shows that no sample came twice after the
  // expected number was reached.
  EXPECT_FALSE(conn.poll(c.group, *c.allocator, 0ms));
  // Closes the connection before any sample is checked: the kept events have to own, or keep
  // alive, the memory their payload points to.
  conn.disconnect();
  seen = 0;
  for (const auto& event : events) {
    const VXEvent& raw = event.rawEvent();
    for (uint32_t i = 0; i < raw.count; ++i, ++seen) {
      VXDemodSample sample;
      // Copied out rather than read through a cast pointer, so nothing depends on how the payload
      // is aligned in the received bytes.
      std::memcpy(&sample, raw.payload + i * sizeof sample, sizeof sample);
      ASSERT_EQ(sample.x, seen) << "samples arrive once and in order";
    }
  }
}

TEST(BinmsgPeer, SubscribePollAndUnsubscribe) {
  PeerClient c;
  auto& conn = c.connection;
  c.peer.ok("rate /dev1234/demods/0/sample 0");
  conn.subscribe(c.group, path("/dev1234/demods/0/sample"));
  c.peer.ok("emit /dev1234/demods/0/sample 5");
  uint32_t seen = 0;
  // The five samples may come in one event or several, so the loop runs until five are counted and
  // checks each sample's number on the way.
  while (seen < 5) {
    auto event = c.pollOne();
    ASSERT_TRUE(event);
    ASSERT_EQ(event->valueType(), VX_VALUE_TYPE_DEMOD_SAMPLE);
    EXPECT_EQ(std::string(event->path()), "/DEV1234/DEMODS/0/SAMPLE");
    const auto* samples = reinterpret_cast<const VXDemodSample*>(event->rawEvent().payload);
    for (uint32_t i = 0; i < event->rawEvent().count; ++i, ++seen) {
      EXPECT_EQ(samples[i].x, seen) << "samples arrive in order";
    }
  }
  EXPECT_FALSE(conn.poll(c.group, *c.allocator, 0ms)) << "nothing more queued";
  // The result lists the subscriptions that were ended by their real paths, not the pattern that
  // was passed.
  EXPECT_EQ(conn.unsubscribe(c.group, path("/dev1234/demods/*")),
            std::vector<std::string>{"/dev1234/demods/0/sample"});

  // Taken so that the refused calls can be shown to send nothing: neither a foreign group nor a
  // new group reaches the server.
  const size_t subscribes = c.requests(11).size();
  EXPECT_THROW(conn.subscribe(SubscriptionGroupId(2), path("/dev1234/demods/0/sample")), VXAPIException);
  EXPECT_THROW(conn.createSubscriptionGroup(), VXAPIException);
  EXPECT_EQ(c.requests(11).size(), subscribes);
  // A path that names no node: the server's code without a text becomes the client's not-found words, and an
  // unsubscribe of it is refused alike (the server answers it as done), without sending it.
  for (const bool subscribe : {true, false}) {
    const size_t unsubscribes = c.requests(13).size();
    try {
      // The cast to void gives both branches of the conditional the same type, since unsubscribe
      // returns a list and subscribe does not.
      subscribe ? conn.subscribe(c.group, path("/dev1234/nothing")) : (void)conn.unsubscribe(c.group, path("/dev1234/nothing"));
      FAIL();
    } catch (const ApiNotFoundException& e) {
      EXPECT_EQ(e.descriptionText(), "Could not find any node that matches path \"/dev1234/nothing\"");
    }
    EXPECT_EQ(c.requests(13).size(), unsubscribes);
  }
  // A node that nothing subscribed, and a pattern that matches no subscription, are unsubscribed without a word.
  EXPECT_EQ(conn.unsubscribe(c.group, path("/dev1234/demods/1/sample")), std::vector<std::string>{});
  EXPECT_EQ(conn.unsubscribe(c.group, path("/dev1234/nothing/*")), std::vector<std::string>{});
}

TEST(BinmsgPeer, AsynchronousRequestsAnswerWithTaggedReplies) {
  PeerClient c;
  auto& conn = c.connection;
  // True means that the answer will come later through the poll, as an event that carries the tag
  // 77 given here.
  EXPECT_TRUE(conn.asyncSubscribe(path("/dev1234/pids/0/stream/value"), true, 77));
  auto reply = c.pollOne();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->valueType(), VX_VALUE_TYPE_ASYNC_REPLY);
  const auto& record = *reinterpret_cast<const VXAsyncReply*>(reply->rawEvent().payload);
  EXPECT_EQ(record.tag, 77u);
  EXPECT_EQ(record.command, 4);
  // The request goes out with reference 0; the tag, not the reference, links the reply to its
  // request.
  EXPECT_EQ(c.requests(28).back().at("ref").to_number<int>(), 0);

  c.peer.ok("set /dev1234/oscs/0/freq 3.5");
  conn.getValueAsPollData(path("/dev1234/oscs/0/freq"), c.group);
  bool value = false;
  // Other events may be queued ahead of the value, so up to 20 polls look for the one with the
  // right path.
  for (int i = 0; i < 20 && !value; ++i) {
    if (auto event = c.pollOne()) value = std::string(event->path()) == "/DEV1234/OSCS/0/FREQ";
  }
  EXPECT_TRUE(value);
  EXPECT_TRUE(conn.asyncGetValueAsPollData(path("/dev1234/oscs/0/freq"), 5, c.group));
  // The plain form waits for the server's answer and so can raise not found right away.
  EXPECT_THROW(conn.getValueAsPollData(path("/dev1234/nothing"), c.group), ApiNotFoundException);
}

// The poll reuses one full-size event block: a record that claims more than its frame holds reads none of the
// bytes an earlier, larger event left there.
TEST(BinmsgPeer, ARecordIsNeverCompletedFromThePreviousEventsBytes) {
  PeerClient c;
  auto& conn = c.connection;
  const std::string demod = "/dev1234/demods/0/sample";
  c.peer.ok("rate " + demod + " 0");
  conn.subscribe(c.group, path(demod.c_str()));
  // Fills the poll's block with far more bytes than the record below has, so that stale content
  // would be available to read.
  c.peer.ok("emit " + demod + " 5000");
  for (uint32_t seen = 0; seen < 5000;) {
    // The event is released at the end of each round, before the next poll needs the block.
    auto event = c.pollOne();
    ASSERT_TRUE(event);
    seen += event->rawEvent().count;
  }
  // Ends the stream, so that the next event polled is the crafted record and not another sample.
  conn.unsubscribe(c.group, path(demod.c_str()));

  // A timestamped byte array read as a pulse-width-analyser record: the frame holds exactly the record's
  // 48-byte head, whose bin count (byte 28, the array's byte 16) claims 2000 bins.
  const std::string head = std::string(32, '0') + "d0070000" + std::string(32, '0');
  // The text is 32 + 8 + 32 digits, or 36 bytes, and the timestamped form puts 12 bytes in front
  // of them: 48 in all. The count d0070000 is little-endian 0x07D0 = 2000 and lands at 12 + 16 =
  // 28.
  c.peer.ok("set /dev1234/test/bytes " + head);
  // Changes just the value type in the reply, so the client decodes the byte array as another kind
  // of record.
  c.peer.ok("fault front request=getValueAsPollDataRequest vtype=8");
  conn.getValueAsPollData(path("/dev1234/test/bytes"), c.group);
  auto event = c.pollOne();
  ASSERT_TRUE(event);
  ASSERT_EQ(event->valueType(), VX_VALUE_TYPE_PWA_WAVE);
  // The head is handed on unchanged, false count included. Code that reads the bins therefore has
  // to go by what the event really holds, which the conversion below does by returning none.
  EXPECT_EQ(reinterpret_cast<const VXPWAWave*>(event->rawEvent().payload)->binCount, 2000u);
  EXPECT_TRUE(pwaWaveFromEvent(event->rawEvent()).bins.empty());
}

TEST(BinmsgPeer, LateRepliesAreReleasedByThePollNeverReturned) {
  PeerClient c;
  auto& conn = c.connection;
  // Nobody waits for the replies to these sets, so they pile up among the incoming messages until
  // a poll or a sync removes them.
  for (int i = 0; i < 3; ++i) {
    conn.setIntegerData(path("/dev1234/sigouts/0/on"), i % 2, SetValueMode::asynchronous);
  }
  EXPECT_FALSE(conn.poll(c.group, *c.allocator, 200ms));
  // The poll found no event to return, yet it has to take the replies off the queue; otherwise a
  // client that only sets and polls would collect them without end.
  EXPECT_LT(conn.queuedMessages(), 2u);
}

TEST(BinmsgPeer, ScopeShotsAtEachApiLevel) {
  // The API level chosen at connect decides which scope record the client builds: the old one at
  // level 1, the plain one at level 4 and the extended one at level 6.
  for (const auto level : {VX_API_LEVEL1, VX_API_LEVEL4, VX_API_LEVEL6}) {
    SCOPED_TRACE(static_cast<int>(level));
    PeerClient c(peerArgs(), level);
    auto& conn = c.connection;
    conn.subscribe(c.group, path("/dev1234/scopes/*/wave"));
    c.peer.ok("emit /dev1234/scopes/*/wave 1");
    // A set, because the two scopes' events may come in either order; both paths must turn up
    // within two polls.
    std::set<std::string> paths;
    for (int i = 0; i < 2; ++i) {
      auto event = c.pollOne();
      ASSERT_TRUE(event);
      paths.insert(std::string(event->path()));
      const auto& raw = event->rawEvent();
      if (level == VX_API_LEVEL1) {
        ASSERT_EQ(event->valueType(), VX_VALUE_TYPE_SCOPE_WAVE_OLD);
        EXPECT_EQ(reinterpret_cast<const ScopeWave*>(raw.payload)->samplecount, 4096u);
      } else {
        // Used for both newer layouts, which works only as long as the fields read here lie at the
        // same place in the plain and the extended record.
        const auto& wave = *reinterpret_cast<const VXScopeWave*>(raw.payload);
        EXPECT_EQ(event->valueType(), level == VX_API_LEVEL4 ? VX_VALUE_TYPE_SCOPE_WAVE : VX_VALUE_TYPE_SCOPE_WAVE_EX);
        EXPECT_EQ(wave.samplecount, 4096u);
        EXPECT_EQ(wave.blockmarker, 1);
        EXPECT_EQ(wave.flags, 0);
        // The samples follow the record's head, which takes 88 bytes at level 4 and 376 at level
        // 6. The peer's samples form a ramp, so sample 1000 has the value 1000 and a wrong start
        // would show as another number.
        const auto* samples = reinterpret_cast<const int16_t*>(raw.payload + (level == VX_API_LEVEL4 ? 88 : 376));
        EXPECT_EQ(samples[1000], 1000);
      }
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/DEV1234/SCOPES/0/WAVE", "/DEV1234/SCOPES/1/WAVE"}));
  }
}

TEST(BinmsgPeer, ScopeFaults) {
  BinmsgTimeouts timeouts = testTimeouts();
  // Sets how long a partly received shot is kept waiting for its next packet; the warning checked
  // below quotes this value.
  timeouts.scopeContinuation = 300ms;
  PeerClient c(peerArgs(), VX_API_LEVEL6, timeouts);
  auto& conn = c.connection;
  conn.subscribe(c.group, path("/dev1234/scopes/0/wave"));
  c.peer.ok("emit /dev1234/scopes/0/wave 1 missing=3");
  auto event = c.pollOne();
  ASSERT_TRUE(event);
  // The shot is still delivered when a frame is lost, with flags set to 1, so that the caller can
  // tell it from a whole one.
  EXPECT_EQ(reinterpret_cast<const VXScopeWaveEx*>(event->rawEvent().payload)->flags, 1) << "a frame is missing";

  logging::testing::LogCapture capture;
  c.peer.ok("emit /dev1234/scopes/0/wave 1 nocontinuation");
  event = c.pollOne();
  ASSERT_TRUE(event);
  const auto& wave = *reinterpret_cast<const VXScopeWaveEx*>(event->rawEvent().payload);
  // After the wait the client hands out what it has: fewer samples than the shot's total, with the
  // block marker at 0 because the end of the shot was not reached.
  EXPECT_LT(wave.samplecount, wave.totalsamples);
  EXPECT_EQ(wave.blockmarker, 0);
  EXPECT_NE(capture.text().find("Scope continuation was not received within timeout (300ms)"), std::string::npos);

  c.peer.ok("emit /dev1234/scopes/0/wave 1 shortpacket");
  // Sent right after the short packet: the event polled next has to come from this whole shot,
  // since the short one yields none.
  c.peer.ok("emit /dev1234/scopes/0/wave 1");
  event = c.pollOne();
  ASSERT_TRUE(event) << "a short packet is dropped and the next shot still comes";
}

// The client sees a shot from its last frame on (frames 0 to 4998 were lost): the lost frames become zeros only
// beside the samples the packet holds, in one event flagged incomplete, and every later poll goes on with the
// next shot.
TEST(BinmsgPeer, AShotSeenFromALateFrameOnYieldsOneEvent) {
  PeerClient c;
  auto& conn = c.connection;
  conn.subscribe(c.group, path("/dev1234/scopes/0/wave"));
  // A frame holds 16000 double words, or 32000 samples of 16 bits. All 5000 frames would be 320
  // MB, so filling in the lost 4999 in full would cost far more than the packet that did arrive.
  c.peer.ok("emit /dev1234/scopes/0/wave 1 frames=5000 lost=4999 dwords=16000 perpacket=1");
  c.peer.ok("emit /dev1234/scopes/0/wave 1");
  std::vector<VXScopeWaveEx> waves;
  std::vector<int16_t> lastSamples;
  // Runs until a whole second passes without an event, so that surplus events would be collected
  // as well.
  while (auto event = c.pollOne(1s)) {
    const auto& raw = event->rawEvent();
    waves.push_back(*reinterpret_cast<const VXScopeWaveEx*>(raw.payload));
    const auto* samples = reinterpret_cast<const int16_t*>(raw.payload + sizeof(VXScopeWaveEx));
    // The last sample shows where in the shot the data lies: sample number 159999999 modulo 32768
    // is 26623.
    lastSamples.push_back(samples[waves.back().samplecount - 1]);
    // Stops a client that keeps producing events for the same shot, which would otherwise hold the
    // loop open.
    if (waves.size() > 4) break;
  }
  ASSERT_EQ(waves.size(), 2u);
  EXPECT_EQ(waves[0].flags, 1);
  EXPECT_EQ(waves[0].blockmarker, 1);
  // The shot's last sample, 5000 × 32000 − 1 modulo 32768.
  EXPECT_EQ(lastSamples[0], static_cast<int16_t>((5000ull * 32000 - 1) % 32768));
  EXPECT_EQ(waves[1].flags, 0);
  EXPECT_EQ(waves[1].samplecount, 4096u);
}

// ---- transactions, sync and devices ----

TEST(BinmsgPeer, TransactionsByServerRevision) {
  // Both revisions support transactions but with different messages: the newer one has a begin of
  // type 52 and an end of type 53, the older one uses type 50 for both, told apart by its control
  // value.
  for (const uint32_t revision : {260720005u, 220300000u}) {
    SCOPED_TRACE(revision);
    PeerClient c(peerArgs({"--revision", std::to_string(revision)}));
    auto& conn = c.connection;
    ASSERT_TRUE(conn.hasTransactionSupport());
    conn.beginTransaction();
    // Transactional sets return no value, since their replies are looked at only when the
    // transaction ends.
    EXPECT_FALSE(conn.setDoubleData(path("/dev1234/demods/0/rate"), 100, SetValueMode::transactional));
    EXPECT_FALSE(conn.setIntegerData(path("/dev1234/sigouts/0/on"), 1, SetValueMode::transactional));
    conn.endTransaction();
    if (revision == 260720005u) {
      EXPECT_EQ(c.requests(52).size(), 1u);
      const auto ends = c.requests(53);
      ASSERT_EQ(ends.size(), 1u);
      // The end message carries a limit for the server, 60 here.
      EXPECT_EQ(ends[0].at("timeout").to_number<int>(), 60);
    } else {
      const auto controls = c.requests(50);
      ASSERT_EQ(controls.size(), 2u);
      // Control 0 opens the transaction and 1 closes it; the opening message has reference 0.
      EXPECT_EQ(controls[0].at("control").to_number<int>(), 0);
      EXPECT_EQ(controls[0].at("ref").to_number<int>(), 0);
      EXPECT_EQ(controls[1].at("control").to_number<int>(), 1);
    }
    // Reading the node back proves that the sets took effect through either pair of messages.
    EXPECT_EQ(conn.getDoubleData(path("/dev1234/demods/0/rate")), 100);
  }
}

TEST(BinmsgPeer, TransactionFailuresAndMissingReplies) {
  PeerClient c;
  auto& conn = c.connection;
  c.peer.ok("del /dev1234/oscs/0/freq");
  conn.beginTransaction();
  conn.setDoubleData(path("/dev1234/demods/0/rate"), 7, SetValueMode::transactional);
  // Fails on the server because the node is gone, but must not throw here: the error is held back
  // until endTransaction.
  conn.setDoubleData(path("/dev1234/oscs/0/freq"), 1, SetValueMode::transactional);
  EXPECT_THROW(conn.endTransaction(), ApiNotFoundException) << "the failing set is judged after the end";
  conn.beginTransaction();
  conn.setDoubleData(path("/dev1234/demods/0/rate"), 8, SetValueMode::transactional);
  EXPECT_NO_THROW(conn.endTransaction()) << "nothing of the failed transaction is left";

  logging::testing::LogCapture capture;
  // The fault names the ordinary setDoubleRequest, which is the message a transactional double set
  // goes out as.
  c.peer.ok("fault front request=setDoubleRequest stall");
  conn.beginTransaction();
  conn.setDoubleData(path("/dev1234/demods/0/rate"), 9, SetValueMode::transactional);
  // A set without a reply is not an error of the transaction: the end returns normally, and a
  // warning that names the node is the only trace.
  EXPECT_NO_THROW(conn.endTransaction());
  EXPECT_NE(capture.text().find("[warning]"), std::string::npos);
  EXPECT_NE(capture.text().find("/dev1234/demods/0/rate was set in a transaction, but no reply was received."),
            std::string::npos)
      << capture.text();
}

TEST(BinmsgPeer, SyncDropsEarlierStreamedValuesSilently) {
  logging::testing::LogCapture capture;
  PeerClient c;
  auto& conn = c.connection;
  c.peer.ok("rate /dev1234/demods/0/sample 0");
  conn.subscribe(c.group, path("/dev1234/demods/0/sample"));
  c.peer.ok("emit /dev1234/demods/0/sample 3");
  // Values streamed before the sync are thrown away, so that a later poll returns only newer ones.
  // The samples are numbered on: the first three are 0 to 2, so the first one seen afterwards must
  // be 3.
  conn.sync();
  c.peer.ok("emit /dev1234/demods/0/sample 2");
  auto event = c.pollOne();
  ASSERT_TRUE(event);
  EXPECT_EQ(reinterpret_cast<const VXDemodSample*>(event->rawEvent().payload)[0].x, 3) << "samples 0-2 are gone";
  // Discarding the values on purpose must not log the complaint about a client that does not poll.
  EXPECT_EQ(capture.text().find("No poll within"), std::string::npos);
  conn.echoDevice(DeviceSerial(1234));
  // The sync above sent the first message of type 26, and the echo sends the second.
  EXPECT_EQ(c.requests(26).size(), 2u) << "echo of a data server is a sync";
}

TEST(BinmsgPeer, DeviceOperations) {
  PeerClient c;
  auto& conn = c.connection;
  conn.connectDevice(DeviceSerial(5678), UnparsedDeviceInterface("1GbE"), "");
  const auto connects = c.requests(22);
  ASSERT_EQ(connects.size(), 1u);
  // The numeric serial is sent as text with the DEV prefix, in upper case.
  EXPECT_EQ(connects[0].at("serial").as_string(), "DEV5678");
  EXPECT_EQ(connects[0].at("interface").as_string(), "1GbE");
  conn.disconnectDevice(DeviceSerial(5678));
  EXPECT_EQ(c.requests(24).at(0).at("serial").as_string(), "DEV5678");
  conn.updateDevices();
  EXPECT_EQ(c.requests(17).size(), 1u);
}

TEST(BinmsgPeer, Nx4ServersSynchroniseByEcho) {
  // The argument list is written out because two devices are needed, and level 1 is used because
  // an NX4 server refuses level 4, as BrokenHellosRefuseTheConnection shows.
  PeerClient c({"--front", "binmsg", "--devices", "dev1234,dev5678", "--nx4", "--revision", "220200000"},
               VX_API_LEVEL1);
  auto& conn = c.connection;
  ASSERT_TRUE(conn.isNx4Server());
  // False means that no tagged reply will follow, so a caller must not wait for one in the poll.
  EXPECT_FALSE(conn.asyncSubscribe(path("/dev1234/pids/0/stream/value"), true, 1)) << "carried out at once";
  conn.sync();
  const auto writes = c.requests(7);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].at("path").as_string(), "/dev1234/status/echowrite");
  EXPECT_EQ(writes[1].at("path").as_string(), "/dev5678/status/echowrite");
  // One sync writes the same value to each device, and each has to return it before the sync is
  // complete.
  EXPECT_EQ(writes[0].at("value"), writes[1].at("value"));
  EXPECT_EQ(c.requests(13).size(), 2u) << "both echo-read nodes unsubscribed";
  EXPECT_TRUE(c.requests(26).empty()) << "no sync message to an NX4-family server";

  // An echo that never comes costs the echo time-out and leaves no echo-read node subscribed.
  BinmsgTimeouts timeouts = testTimeouts();
  timeouts.echo = 300ms;
  conn.setTimeouts(timeouts);
  // Takes the echo away from the second device only, so the sync gets one answer and waits in vain
  // for the other.
  c.peer.ok("del /dev5678/status/echowrite");
  EXPECT_THROW(conn.sync(), ApiTimeoutException);
  // Two unsubscribes come from the first sync and two from the failed one; the last two show that
  // clean-up covers both devices, including the one that did not answer.
  const auto unsubscribes = c.requests(13, 4);
  ASSERT_EQ(unsubscribes.size(), 4u);
  EXPECT_EQ(unsubscribes[2].at("path").as_string(), "/dev1234/status/echoread");
  EXPECT_EQ(unsubscribes[3].at("path").as_string(), "/dev5678/status/echoread");
}

// ---- faults ----

TEST(BinmsgPeer, FaultsGiveTheirErrorWithinTheTimeout) {
  BinmsgTimeouts timeouts = testTimeouts();
  timeouts.reply = 300ms;
  {
    PeerClient c(peerArgs(), VX_API_LEVEL6, timeouts);
    // The answer holds an identifier after its first blank, which is cut out below to release this
    // particular fault.
    const std::string id = c.peer.ok("fault front request=getValueRequest path=/dev1234/oscs/0/freq stall");
    EXPECT_THROW(c.connection.getDoubleData(path("/dev1234/oscs/0/freq")), ApiTimeoutException);
    // Lets the held reply go only now, after its get has ended; the next get must not take it for
    // its own answer.
    c.peer.ok("release " + id.substr(id.find(' ') + 1));
    EXPECT_EQ(c.connection.getDoubleData(path("/dev1234/demods/0/rate")), 1000) << "the late reply is discarded";
  }
  {
    PeerClient c(peerArgs(), VX_API_LEVEL6, timeouts);
    c.peer.ok("fault front request=getValueRequest replace=16:4242:0180");
    try {
      c.connection.getDoubleData(path("/dev1234/demods/0/rate"));
      FAIL();
    } catch (const ApiServerException& e) {
      EXPECT_EQ(e.code().value(), 0x8001) << "an error reply of another request is raised";
    }
    // The foreign error is used up by the call that raised it, and the next get is answered
    // normally.
    EXPECT_EQ(c.connection.getDoubleData(path("/dev1234/demods/0/rate")), 1000);
  }
  for (const char* fault : {"fault front request=getValueRequest truncate=20", "fault front request=getValueRequest close"}) {
    SCOPED_TRACE(fault);
    PeerClient c(peerArgs(), VX_API_LEVEL6, timeouts);
    c.peer.ok(fault);
    EXPECT_THROW(c.connection.getDoubleData(path("/dev1234/demods/0/rate")), VXIOConnectionResetException);
    // Repeating the call shows that the closed state lasts: the second get fails alike, with no
    // attempt to reconnect.
    EXPECT_THROW(c.connection.getDoubleData(path("/dev1234/demods/0/rate")), VXIOConnectionResetException)
        << "the connection keeps reporting itself closed";
  }
  {
    logging::testing::LogCapture capture;
    PeerClient c(peerArgs(), VX_API_LEVEL6, timeouts);
    // Neither malformed frame ends the connection: the sync and the get both succeed, and the log
    // entries are the only sign. The next test covers bytes after which the stream cannot be
    // followed any more.
    c.peer.ok("fault front request=syncRequest garbage=1b0000000d00000000000000");
    c.peer.ok("fault front request=getValueRequest garbage=0f0000000500000001000000");
    c.connection.sync();
    EXPECT_EQ(c.connection.getDoubleData(path("/dev1234/demods/0/rate")), 1000);
    EXPECT_NE(capture.text().find("Illegal path length detected. Serious protocol error."), std::string::npos);
    EXPECT_NE(capture.text().find("Block length below the header size. Serious protocol error."), std::string::npos);
  }
}

// Bytes before a get's reply that no reply can begin end the connection at once, on the get, with a
// ConnectionError that says the stream cannot be read; a header that only looks like a reply's, whose claim
// takes the reply's bytes as its own, ends it at the get's time-out. Every later call says so at once, and the
// server sees the connection closed.
TEST(BinmsgPeer, AStreamThatCannotBeReadEndsTheConnectionOnTheCallItBelongsTo) {
  const struct {
    const char* garbage;
    // Tells whether the reading itself shows the stream to be broken, or only the silence at the
    // time-out does.
    bool atOnce;
    const char* reason;
  } cases[] = {
      {"5a17c3e2b49d0f6671a8c2d3e4f50617", true, "a frame header names the type 5978, which no data server sends"},
      {"05000000f0ffff7f01000000", true, "a frame header names the type 5, which no data server sends"},
      {"0f0000000000500001000000", true,
       "a frame header of type 15 claims 5242880 bytes, more than the 4259859 of the longest such frame"},
      {"0f0000000000100001000000", false,
       "no reply came within 2s, and the stream stopped inside a frame of type 15 and 1048576 bytes after "},
  };
  // A second of quiet inside the frame at the time-out: the peer's answer may come late on a busy machine.
  BinmsgTimeouts timeouts = testTimeouts();
  timeouts.reply = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.garbage);
    PeerClient client(peerArgs(), VX_API_LEVEL6, timeouts);
    client.peer.ok(std::string("fault front request=getValueRequest path=/dev1234/oscs/0/freq garbage=") + c.garbage);
    const std::string words = std::string("The stream from the data server cannot be read: ") + c.reason;
    // Runs a call and requires a connection error that contains this case's reason; the later
    // calls go through it as well, so they must repeat the first reason and not a general one.
    const auto expectUnreadable = [&](const std::function<void()>& call) {
      try {
        call();
        ADD_FAILURE() << "the call returned";
      } catch (const ApiConnectionException& e) {
        EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
      }
    };
    const auto started = std::chrono::steady_clock::now();
    expectUnreadable([&] { client.connection.getDoubleData(path("/dev1234/oscs/0/freq")); });
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.atOnce) {
      EXPECT_LT(took, timeouts.reply);
    } else {
      // The claimed length is acceptable for its type, so the client has to wait for the remaining
      // bytes and cannot know earlier that they will not come.
      EXPECT_GE(took, timeouts.reply);
    }
    // Starts a new clock: the four calls together must take less than one reply time-out, so none
    // of them can have waited for the server.
    const auto later = std::chrono::steady_clock::now();
    expectUnreadable([&] { client.connection.getDoubleData(path("/dev1234/demods/0/rate")); });
    expectUnreadable(
        [&] { client.connection.setDoubleData(path("/dev1234/oscs/0/freq"), 1, SetValueMode::synchronous); });
    expectUnreadable([&] { client.connection.poll(client.group, *client.allocator, 0ms); });
    expectUnreadable([&] { client.connection.listNodes(NodePaths("/dev1234/*"), 0); });
    EXPECT_LT(std::chrono::steady_clock::now() - later, timeouts.reply) << "each later call says so at once";
    // The client has to close its socket by itself, without a disconnect call.
    client.peer.awaitLog("\"kind\":\"closed-by-client\"");
  }
}

// A reply that never comes names the call as the user made it, with its path, whatever the call asks the server
// for on the way: an unsubscribe lists the nodes it ends, a string set is a set of bytes, an NX4-family sync sets
// and subscribes echo nodes.
TEST(BinmsgPeer, ATimeOutNamesTheCallAsTheUserMadeIt) {
  BinmsgTimeouts timeouts = testTimeouts();
  timeouts.reply = 1s;
  // Lowered along with the reply time-out because the NX4 sync waits by this one, and the expected
  // message says 1 s in each case.
  timeouts.echo = 1s;
  const std::vector<std::string> nx4 = {"--front", "binmsg", "--devices", "dev1234,dev5678", "--nx4",
                                        "--revision", "220200000"};
  const struct {
    std::vector<std::string> args;
    const char* fault;
    // The operation as the message must name it, which differs from the request that stalls: the
    // first row holds up a bytes request but expects setString.
    const char* call;
    std::function<void(PeerClient&)> make;
  } cases[] = {
      {peerArgs(), "fault front request=syncSetBytesRequest stall count=always", "setString of /dev1234/test/string",
       [](PeerClient& c) {
         c.connection.setStringData(path("/dev1234/test/string"), "x", SetValueMode::synchronous);
       }},
      {peerArgs(), "fault front request=unsubscribeRequest stall count=always",
       "unsubscribe of /dev1234/demods/0/rate",
       [](PeerClient& c) {
         // Gives the unsubscribe something to end; only the unsubscribe request is held up, so
         // this call is answered.
         c.connection.subscribe(c.group, path("/dev1234/demods/0/rate"));
         c.connection.unsubscribe(c.group, path("/dev1234/demods/0/rate"));
       }},
      {peerArgs(), "fault front request=getValueAsPollDataRequest stall count=always",
       "getValueAsPollData of /dev1234/demods/0/rate",
       [](PeerClient& c) { c.connection.getValueAsPollData(path("/dev1234/demods/0/rate"), c.group); }},
      {nx4, "del /dev5678/status/echowrite", "sync", [](PeerClient& c) { c.connection.sync(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Only the NX4 row connects at level 1, since such servers refuse the higher levels.
    PeerClient client(c.args, c.args == nx4 ? VX_API_LEVEL1 : VX_API_LEVEL6, timeouts);
    // An answered get shows that the connection works before the fault is set, so the time-out
    // that follows belongs to the fault.
    client.connection.getDoubleData(path("/dev1234/oscs/0/freq"));
    client.peer.ok(c.fault);
    try {
      c.make(client);
      ADD_FAILURE() << "answered";
    } catch (const ApiTimeoutException& e) {
      const std::string text = e.what();
      // The message also has to name the server's address, its port and the time waited.
      EXPECT_NE(text.find("Command timed out. No answer to " + std::string(c.call) + " from the data server at 127.0.0.1 port " +
                          std::to_string(client.peer.port("front")) + " within 1 s."),
                std::string::npos)
          << text;
    }
  }
}

// A frame whose bytes still come when a get's time-out ends it (a large listing sent slowly) leaves the
// connection as it is: the get times out, and once the listing has come the next call is answered.
TEST(BinmsgPeer, AFrameStillArrivingAtATimeOutKeepsTheConnection) {
  // The listing (some 6 KB in 4-byte pieces 2 ms apart) takes three times the time-out; its pieces come well
  // within the half second of quiet that would end the connection.
  BinmsgTimeouts timeouts = testTimeouts();
  timeouts.reply = 1s;
  PeerClient client(peerArgs(), VX_API_LEVEL6, timeouts);
  // About 1500 pieces of 4 bytes at 2 ms each take some 3 seconds, against a time-out of 1 second.
  client.peer.ok("fault front request=listNodesJsonRequest dribble=4");
  EXPECT_THROW(client.connection.listNodesJson(NodePaths("/dev1234/*"), 3), ApiTimeoutException);
  // Bounds the retries: if the connection did not recover, the loop ends after about 20 seconds
  // and the comparison below fails.
  const auto until = std::chrono::steady_clock::now() + 20s;
  double rate = 0;
  // 0 stands for no answer yet, which works because the node's real value is 1000.
  while (rate == 0 && std::chrono::steady_clock::now() < until) {
    try {
      rate = client.connection.getDoubleData(path("/dev1234/demods/0/rate"));
    } catch (const ApiTimeoutException&) {
      // The listing's bytes still come ahead of the get's reply.
    }
  }
  EXPECT_EQ(rate, 1000);
}

// Another thread ends a call stuck on a stalled server at once (the call's own time-out is a minute), and the
// connection keeps reporting itself closed until its owner disconnects it.
// Another thread's interrupt (its disconnect) ends the stuck call, and every call after it, in the words of an
// interrupted call, never as a server that closed the connection; after the disconnect each call says it was
// made after disconnect(), naming itself; a connect after that works.
TEST(BinmsgPeer, AnInterruptEndsAStuckCall) {
  BinmsgTimeouts timeouts = testTimeouts();
  // Far above the 30 seconds allowed below, so a call that ends in time can only have been ended
  // by the interrupt.
  timeouts.reply = std::chrono::seconds(60);
  PeerClient c(peerArgs(), VX_API_LEVEL6, timeouts);
  c.peer.ok("fault front request=getValueRequest path=/dev1234/oscs/0/freq stall");
  std::thread interrupter([&] {
    // Waits until the request has reached the peer, so that the interrupt meets a call that is
    // already waiting for its reply.
    c.peer.awaitLog("\"path\":\"/dev1234/oscs/0/freq\"");
    c.connection.interrupt();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto interruptedCall = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "the call returned";
    } catch (const ApiConnectionException& e) {
      EXPECT_NE(std::string(e.what()).find(kInterruptedCallText), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      // Catches other exceptions too: one that escaped during the first call would destroy the
      // thread object before its join, and that ends the whole test program.
      ADD_FAILURE() << "another failure: " << e.what();
    }
  };
  interruptedCall([&] { c.connection.getDoubleData(path("/dev1234/oscs/0/freq")); });
  // Joined before the further calls, so the interrupt has returned by the time they are made.
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The interrupted state lasts: until the disconnect, further calls fail in the same words
  // without being sent.
  interruptedCall([&] { c.connection.getDoubleData(path("/dev1234/demods/0/rate")); });
  interruptedCall([&] { c.connection.setDoubleData(path("/dev1234/oscs/0/freq"), 1, SetValueMode::synchronous); });
  c.connection.disconnect();
  c.connection.interrupt();  // without a socket: nothing to do
  // Each name is the operation as users know it, getDouble for getDoubleData for instance, because
  // the error text is built from it.
  const std::pair<const char*, std::function<void()>> afterDisconnect[] = {
      {"getDouble", [&] { c.connection.getDoubleData(path("/dev1234/demods/0/rate")); }},
      {"setInt", [&] { c.connection.setIntegerData(path("/dev1234/sigouts/0/on"), 1, SetValueMode::synchronous); }},
      {"poll", [&] { c.connection.poll(c.group, *c.allocator, 0ms); }},
      {"listNodes", [&] { c.connection.listNodes(NodePaths("/dev1234/*"), 0); }},
      {"sync", [&] { c.connection.sync(); }},
  };
  for (const auto& [operation, call] : afterDisconnect) {
    SCOPED_TRACE(operation);
    try {
      call();
      ADD_FAILURE() << "the call returned";
    } catch (const ApiConnectionException& e) {
      EXPECT_NE(std::string(e.what()).find(disconnectedCallText(operation)), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another failure: " << e.what();
    }
  }
  // Lifts the stall before the reconnect, since faults belong to the peer and outlast a single
  // connection.
  c.peer.ok("unfault all");
  // The same object connects again, which shows that the disconnect cleared the interrupted state.
  c.connect();
  EXPECT_EQ(c.connection.getDoubleData(path("/dev1234/demods/0/rate")), 1000);
}

TEST(BinmsgPeer, DribbledConnectionsWork) {
  for (const char* size : {"1", "5"}) {
    SCOPED_TRACE(size);
    // Created unconnected, so that the fault is in place before the handshake and the hello comes
    // in small pieces too.
    PeerClient c(peerArgs(), VX_API_LEVEL6, testTimeouts(), false);
    c.peer.ok(std::string("fault front accept dribble=") + size);
    c.connect();
    EXPECT_EQ(c.connection.getDoubleData(path("/dev1234/demods/0/rate")), 1000);
    EXPECT_FALSE(c.connection.listNodes(NodePaths("/dev1234/demods/0"), 3).empty());
    c.connection.subscribe(c.group, path("/dev1234/demods/0/sample"));
    c.peer.ok("emit /dev1234/demods/0/sample 3");
    EXPECT_TRUE(c.pollOne());
  }
}

TEST(BinmsgPeer, BrokenHellosRefuseTheConnection) {
  struct Case {
    const char* fault;
    // Receives the port because each case makes the connect call itself and checks how it fails.
    std::function<void(BinmsgConnection&, uint16_t)> expect;
  };
  const auto refuses = [](BinmsgConnection& conn, uint16_t port) {
    EXPECT_THROW(conn.connect("127.0.0.1", port, VX_API_LEVEL6), ApiConnectionException);
  };
  const std::vector<Case> cases = {
      {"fault front accept raw=48454c4c4f0a", refuses},
      {"fault front accept truncate=10", refuses},
      {"fault front after-hello error=0x8001,no%20license",
       [](BinmsgConnection& conn, uint16_t port) {
         try {
           conn.connect("127.0.0.1", port, VX_API_LEVEL6);
           FAIL();
         } catch (const ApiServerException& e) {
           EXPECT_EQ(e.code().value(), 0x8001);
           // The peer command writes the blank as %20; the exception must show the server's text
           // with a real blank.
           EXPECT_NE(std::string(e.what()).find("no license"), std::string::npos);
         }
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.fault);
    PeerClient c(peerArgs(), VX_API_LEVEL6, testTimeouts(), false);
    c.peer.ok(row.fault);
    row.expect(c.connection, c.peer.port("front"));
    // A refused handshake must not leave the object half connected.
    EXPECT_FALSE(c.connection.isConnected());
  }
  // Built without connecting, so that the level error is thrown inside the checked statement and
  // not by the constructor.
  PeerClient nx4({"--front", "binmsg", "--nx4"}, VX_API_LEVEL6, testTimeouts(), false);
  EXPECT_THROW(nx4.connect(VX_API_LEVEL4), ApiLevelException);
}

}  // namespace
}  // namespace oxmira
