// The client session over an in-process fake connection: connecting and its fallback, command records, node
// values, device information, subscriptions and the gets.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <set>

#include "errors/client_exceptions.h"
#include "logging/log_capture.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/instances/core_vector_data.h"
#include "session/client_session.h"
#include "session/fake_client_connection.h"
#include "session/timestamp_manager.h"
#include "telemetry/metrics/counter_set.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using testing::FakeClientConnection;
using testing::FakeConnectionFactory;
using testing::RecordingSink;
using Names = std::vector<std::string>;
using std::chrono::milliseconds;

// Every session in these tests is built with this one configuration, so tests differ in the
// factory and the fake they prepare, not in session settings.
const SessionConfig defaultConfig(ReportStreamingError::report, OnKestroVersionMismatch::accept,
                                  KvtVectorParsing::off);

// Building the session already makes the factory hand out one binmsg connection, so fake() is
// usable before connect() and a test can fill in answers first. Many tests never call connect() at
// all: the fake answers requests whether or not it is connected.
class Session : public ::testing::Test {
 protected:
  Session() {
    // The lambda reads binmsgFails when a connection is made, not when the fixture is set up. A
    // test that assigns binmsgFails therefore has to build a new session; the connection made by
    // this constructor is not affected.
    factory->prepare = [this](DataServerKind kind, FakeClientConnection& connection) {
      if (kind == DataServerKind::binmsg && binmsgFails) {
        connection.onConnect = binmsgFails;
      }
    };
    // The factory needs its prepare hook before this line, because the session asks for its
    // connection while it is being constructed.
    session = std::make_unique<ClientSession>("localhost", 8004, factory, defaultConfig, VX_API_LEVEL6);
    session->setApiCommandInfoSink(&sink);
  }
  // Follows the newest connection the factory made. After a fallback or a replaced session it
  // refers to the new fake, so a reference kept from earlier may dangle.
  FakeClientConnection& fake() { return *factory->last; }

  std::function<void()> binmsgFails;
  std::shared_ptr<FakeConnectionFactory> factory = std::make_shared<FakeConnectionFactory>();
  RecordingSink sink;
  // Declared last so that it is destroyed first: its destructor may still call the connection, and
  // it was given the address of the sink.
  std::unique_ptr<ClientSession> session;
};

TEST_F(Session, ConnectsOnceWithARecordAndCountsTheConnection) {
  EXPECT_EQ(factory->made, std::vector<DataServerKind>{DataServerKind::binmsg});
  EXPECT_TRUE(fake().calls.empty()) << "construction sends nothing";
  session->connect();
  // The second call has to be a no-op, which the single "connect" call and the single record below
  // show.
  session->connect();
  EXPECT_TRUE(session->isConnected());
  EXPECT_EQ(fake().callCount("connect"), 1u);
  EXPECT_EQ(sink.names(), Names{"connect server"});
  // get yields null when the record holds another kind of command, hence the ASSERT before the
  // fields are read.
  const auto* record = sink.records[0].get<ConnectServerInfo>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->host, "localhost");
  EXPECT_EQ(record->port, 8004);
  session->disconnect();
  EXPECT_FALSE(session->isConnected());
  session->connect();
  EXPECT_EQ(factory->made.size(), 1u) << "a reconnect reuses the connection";
}

TEST_F(Session, FallsBackToTheBrokerWhenTheBinaryMessageProtocolIsRefused) {
  // The fixture's own session exists by now with a connection that accepts, so the refusal takes
  // effect on the session built next.
  binmsgFails = [] { throwWithLocation(ApiCommandException()); };
  session = std::make_unique<ClientSession>("localhost", 8004, factory, defaultConfig, VX_API_LEVEL6);
  session->setApiCommandInfoSink(&sink);
  session->connect();
  // The first binmsg belongs to the fixture's session, the second to the replacement, and the
  // broker entry is the fallback after the ApiCommandException.
  EXPECT_EQ(factory->made, (std::vector<DataServerKind>{DataServerKind::binmsg, DataServerKind::binmsg,
                                                         DataServerKind::broker}));
  EXPECT_TRUE(session->isConnected());
  EXPECT_TRUE(sink.records.empty()) << "no connect record on the fallback road";
}

TEST(SessionLifetime, StaysUsableWhenNoBrokerConnectionCanBeMade) {
  auto factory = std::make_shared<FakeConnectionFactory>();
  factory->prepare = [](DataServerKind kind, FakeClientConnection& connection) {
    // Throwing here makes the factory itself fail, so no broker connection object ever exists.
    // That differs from a broker which is made and then refuses in connect, as set up in the table
    // of connect failures below.
    if (kind == DataServerKind::broker) throwWithLocation(ApiConnectionException());
    connection.onConnect = [] { throwWithLocation(ApiCommandException()); };
  };
  ClientSession session("localhost", 8004, factory, defaultConfig, VX_API_LEVEL6);
  // The binmsg refusal sends the session to the broker, and the factory's exception then has to
  // come out of connect() as a VXAPIException.
  EXPECT_THROW(session.connect(), VXAPIException);
  EXPECT_FALSE(session.isConnected());
  EXPECT_THROW(session.getDouble(NodePath("/dev1/a")), ApiConnectionException) << "an error, not a crash";
  // Disconnecting after the failed connect must not throw either; an exception here would fail the
  // test.
  session.disconnect();
}

// Each row gives the failure of one or both protocols and a text that must occur in the resulting
// exception.
TEST_F(Session, MapsConnectFailuresToTheSystemsTexts) {
  struct Case {
    std::function<void()> binmsg;
    // A null function makes the broker accept. If the session wrongly fell back for such a row,
    // connect() would succeed and run into the ADD_FAILURE below.
    std::function<void()> broker;
    std::string text;
  };
  // Common beginning of the generic messages. The API level and unknown host rows do not use it,
  // since their texts are built differently.
  const std::string host = "Could not connect to a Oxmira data server on host 'localhost' and port 8004";
  const Case cases[] = {
      {[] { throwWithLocation(ApiLevelException()); }, nullptr,
       "Unsupported API level for specified server on host 'localhost' and port 8004. Make sure that the selected "
       "API level 6 is supported."},
      {[] { throwWithLocation(ApiVersionMismatchException("Version mismatch detected.")); }, nullptr,
       host + ". "},
      {[] { throwWithLocation(VXIOException("refused")); }, nullptr,
       host + " due to a connection error. Please make sure all required ports are accessible. refused"},
      {[] { throwWithLocation(ApiCommandException()); }, [] { throwWithLocation(ApiConnectionException()); },
       host + ". Make sure that the server is running, host / port names are correct, and API / DataServer "
              "versions match."},
      // A name without an address has none on any protocol: its text as it is, and no broker attempt.
      {[] { throwWithLocation(ApiUnknownHostException("Cannot connect to a data server at nohost:8004: no host")); },
       [] { ADD_FAILURE() << "the broker was tried for a host without an address"; },
       "Cannot connect to a data server at nohost:8004: no host"},
  };
  for (const auto& c : cases) {
    auto factory = std::make_shared<FakeConnectionFactory>();
    factory->prepare = [&](DataServerKind kind, FakeClientConnection& connection) {
      // Assigning a null function leaves onConnect empty, which the fake treats as an accepted
      // connection. Capturing the row by reference is fine because the session ends within the
      // same loop pass.
      connection.onConnect = kind == DataServerKind::binmsg ? c.binmsg : c.broker;
    };
    ClientSession failing("localhost", 8004, factory, defaultConfig, VX_API_LEVEL6);
    try {
      failing.connect();
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const VXAPIException& e) {
      // Searches for the text rather than comparing it whole, so the exception may carry more
      // around it.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_FALSE(failing.isConnected());
  }
}

TEST(SessionLifetime, DisconnectsOnDestructionOnlyWhenConnectWasCalled) {
  auto factory = std::make_shared<FakeConnectionFactory>();
  // The counter lives in the test because the fakes are destroyed together with their sessions. It
  // has to outlive both inner scopes.
  int disconnects = 0;
  factory->prepare = [&](DataServerKind, FakeClientConnection& connection) {
    connection.disconnectCount = &disconnects;
  };
  {
    ClientSession never("localhost", 8004, factory, defaultConfig, VX_API_LEVEL6);
    // Without connect() this is dropped silently: no exception, and nothing reaches the
    // connection.
    never.connectDevice("dev1234", "1GbE", "");
    EXPECT_TRUE(factory->last->calls.empty()) << "device operations need a connected session";
  }
  EXPECT_EQ(disconnects, 0);
  {
    ClientSession used("localhost", 8004, factory, defaultConfig, VX_API_LEVEL6);
    used.connect();
    used.connectDevice("dev1234", "1GbE", "");
    // The serial given as dev1234 arrives in upper case, so the session normalises it before the
    // request.
    EXPECT_EQ(factory->last->calls.back(), "connectDevice DEV1234 1GbE");
    // A clone copies the address and the factory but starts unconnected with a connection of its
    // own. That is the third one made, after those of never and used.
    const auto clone = used.doClone();
    EXPECT_FALSE(clone->isConnected());
    EXPECT_EQ(clone->port(), 8004);
    EXPECT_EQ(factory->made.size(), 3u) << "the clone shares the factory";
  }
  // The clone is destroyed before used and was not connected, so it adds nothing. The single
  // disconnect comes from the destructor of used.
  EXPECT_EQ(disconnects, 1);
}

TEST_F(Session, TimeBasesAreReadOncePerLowerCaseDevice) {
  // This node holds a frequency, so the session has to invert it: 6e7 Hz gives about 16.7 ns per
  // tick. The device node on the next line already holds seconds per tick and is passed on as it
  // is.
  fake().doubles["/vx/clockbase"] = 6e7;
  fake().doubles["/dev123/system/properties/timebase"] = 1.0 / 210e6;
  // Tested with isnan because NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(session->getTimeBase("errors")));
  EXPECT_TRUE(fake().calls.empty()) << "the errors time base costs no request";
  EXPECT_DOUBLE_EQ(session->getTimeBase("/vx/about/version"), 1 / 6e7);
  EXPECT_DOUBLE_EQ(session->getTimeBase("vx"), 1 / 6e7);
  EXPECT_DOUBLE_EQ(session->getTimeBase("/dev123/demods/0/sample"), 1 / 210e6);
  // Same device in another case and under another node: it must hit the value cached by the
  // previous line instead of asking again.
  EXPECT_DOUBLE_EQ(session->getTimeBase("/DEV123/demods/1/sample"), 1 / 210e6);
  EXPECT_DOUBLE_EQ(session->getTimeBase("DEV123"), 1 / 210e6);
  // Five lookups with a finite result lead to two requests, one per device, whether the argument
  // was a full path or a bare name.
  EXPECT_EQ(fake().calls, (Names{"getDouble /vx/clockbase", "getDouble /dev123/system/properties/timebase"}));
  EXPECT_EQ(sink.names(), (Names{"get double", "get double"}));
  try {
    session->getTimeBase("foo");
    ADD_FAILURE() << "no exception";
  } catch (const VXAPIException& e) {
    EXPECT_STREQ(e.what(), "Could not extract device ID from 'foo'.");
  }
}

TEST_F(Session, DeviceIsConnectedOnlyForWholeEntriesOfTheList) {
  // The list mixes upper and lower case, and the queries below do the same the other way round, so
  // the comparison has to ignore case in both operands.
  fake().texts["/vx/devices/connected"] = "DEV123,dev5";
  EXPECT_TRUE(session->isDeviceConnected("dev123"));
  EXPECT_TRUE(session->isDeviceConnected("DEV5"));
  EXPECT_FALSE(session->isDeviceConnected("dev12")) << "a prefix of a connected serial";
  // The opposite of the prefix case: the connected serial DEV123 is a prefix of the one asked for.
  EXPECT_FALSE(session->isDeviceConnected("dev1234"));
  EXPECT_FALSE(session->isDeviceConnected(""));
  fake().texts["/vx/devices/connected"] = "";
  EXPECT_FALSE(session->isDeviceConnected("dev123"));
  // For an nx4 server the list is not decisive: it is still empty here and the answer is true for
  // an arbitrary name.
  fake().nx4 = true;
  EXPECT_TRUE(session->isDeviceConnected("anything"));
}

// Runs the set variants in a row and then compares the modes the connection saw with the records
// the sink got. The two lists differ in length because beginning and ending a transaction leaves a
// record but no mode.
TEST_F(Session, SetsPickTheirModeAndRecord) {
  const NodePath path("/dev1/oscs/0/freq");
  session->setDouble(path, 1.5);
  EXPECT_EQ(session->syncSetDouble(path, 2.5), 2.5) << "no value reported back: the value set";
  fake().reportedDouble = 3.5;
  EXPECT_EQ(session->syncSetDouble(path, 2.5), 3.5);
  // The fake reports the value plus one, so 5 shows that the reported value is returned and not
  // the 4 that was sent.
  EXPECT_EQ(session->syncSetInt(path, 4), 5);
  session->asyncSetDouble(path, 1);
  session->asyncSetString(path, "x");
  // Outside a transaction the T variant falls back to a plain synchronous set, and its record
  // reads "set double" accordingly.
  session->setDoubleT(path, 1);
  // Support must be on before beginTransaction, otherwise the session ignores the call and the
  // following sets would not become transactional.
  fake().transactionSupport = true;
  session->beginTransaction();
  session->setDoubleT(path, 1);
  session->setStringT(path, "y");
  session->endTransaction();
  using M = SetValueMode;
  EXPECT_EQ(fake().modes, (std::vector<M>{M::synchronous, M::synchronous, M::synchronous, M::synchronous,
                                          M::asynchronous, M::asynchronous, M::synchronous, M::transactional,
                                          M::transactional}));
  // An asynchronous set is recorded under the same name as a plain one; the syncSet calls and the
  // sets within a transaction have names of their own.
  EXPECT_EQ(sink.names(),
            (Names{"set double", "sync set double", "sync set double", "sync set int", "set double", "set string",
                   "set double", "begin transaction", "transactional set double", "transactional set string",
                   "end transaction"}));
  fake().transactionSupport = false;
  sink.records.clear();
  const size_t calls = fake().calls.size();
  session->beginTransaction();
  session->endTransaction();
  EXPECT_TRUE(sink.records.empty());
  EXPECT_EQ(fake().calls.size(), calls) << "without transaction support nothing at all";
}

TEST_F(Session, RefusesByteValuesOfFourGibibytesBeforeTheConnection) {
  // The check takes a bare size, so the limit can be tested without allocating the memory:
  // 4294967296 bytes are refused and 4294967295, the largest 32-bit count, pass.
  EXPECT_THROW(detail::checkSetSize(uint64_t{1} << 32), ApiLengthException);
  EXPECT_NO_THROW(detail::checkSetSize((uint64_t{1} << 32) - 1));
  session->setByte(NodePath("/dev1/a"), {1, 2, 3});
  EXPECT_EQ(fake().calls.back(), "setBinary /dev1/a 3");
}

TEST_F(Session, SampleGetsCheckThePathAfterTheRecord) {
  const CoreDemodSample sample = session->getSample(NodePath("/dev1/demods/0/sample"));
  // The fake writes 77 into the first eight bytes of the buffer, where the sample keeps its
  // timestamp.
  EXPECT_EQ(sample.timestamp, 77u);
  // The two numbers are the buffer size in bytes and the value type requested. Both change with
  // the kind of sample, as the dio and auxin calls below show.
  EXPECT_EQ(fake().calls.back(), "getSample /dev1/demods/0/sample 64 3");
  EXPECT_EQ(session->getDioSample(NodePath("/dev1/dios/0/input")).timestamp, 77u);
  EXPECT_EQ(fake().calls.back(), "getSample /dev1/dios/0/input 16 6");
  session->getAuxInSample(NodePath("/dev1/auxins/0/sample"));
  EXPECT_EQ(fake().calls.back(), "getSample /dev1/auxins/0/sample 24 5");
  // Cleared so that the record checked at the end can come from nothing but the refused get.
  sink.records.clear();
  try {
    session->getSample(NodePath("/dev1/auxins/0/sample"));
    ADD_FAILURE() << "no exception";
  } catch (const VXAPIException& e) {
    EXPECT_STREQ(e.what(), "getSample is only supported for demod samples.");
  }
  // The refused get still left its record, so the record is pushed before the path is checked.
  // Swapping the two steps would break this.
  EXPECT_EQ(sink.names(), Names{"get demod"});
}

TEST_F(Session, VectorsGoThroughTheNodesPreprocessor) {
  const double plain[2] = {1, 2};
  session->setVector(NodePath("/dev1/test/vector"), plain, VX_VECTOR_ELEMENT_TYPE_DOUBLE, 2);
  // Compares addresses, not contents: the connection must receive the caller's own pointer,
  // without a copy in between.
  EXPECT_EQ(fake().lastVectorData, plain) << "no preprocessor: the caller's data unchanged";

  // Choosing the preprocessor for this path involves reading what the device is. A text left unset
  // would make the fake answer with ApiNotFoundException.
  fake().texts["/dev2/features/devtype"] = "KVT";
  fake().texts["/dev2/features/options"] = "";
  const std::complex<double> wave[1] = {{1, 0}};
  session->setVector(NodePath("/dev2/qachannels/0/generator/waveforms/1/wave"), wave,
                     VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 1);
  EXPECT_EQ(fake().lastVectorType, VX_VECTOR_ELEMENT_TYPE_UINT32);
  // One complex sample becomes two 32-bit words, so the element count doubles from 1 to 2 while
  // the type changes.
  EXPECT_EQ(fake().lastVectorCount, 2u);
  int32_t words[2];
  // Read from the fake's copy, because the converted buffer belongs to the call and need not exist
  // any more. Two elements of four bytes fill the two words exactly.
  std::memcpy(words, fake().lastVectorBytes.data(), sizeof(words));
  // The real part 1.0 becomes 2^17 - 1 = 131071.
  EXPECT_EQ(words[0], 131071);
  EXPECT_EQ(sink.names().front(), "set vector");
}

TEST_F(Session, ProgramsTheDeviceMemoryOnlyWhenTheImageFits) {
  const std::string file = ::testing::TempDir() + "session_program.mem";
  // The temporary stream is closed at the end of this statement, so the four bytes are on disk
  // before programRt opens the file.
  std::ofstream(file) << "01 02 03 04\n";
  // The session reads this node as the room available. Three is one byte less than the image, so
  // the call must throw before anything is written.
  fake().integers["/dev1/cpus/0/program"] = 3;
  EXPECT_THROW(session->programRt("dev1", file), Exception);
  EXPECT_EQ(fake().callCount("setBinary"), 0u);
  // Exactly as large as the image, which still counts as fitting.
  fake().integers["/dev1/cpus/0/program"] = 4;
  session->programRt("dev1", file);
  EXPECT_EQ(fake().calls.back(), "setBinary /dev1/cpus/0/program 4");
  try {
    session->programRt("dev1", file + ".missing");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Can't read mem file " + file + ".missing. IO error.");
  }
  std::remove(file.c_str());
}

TEST_F(Session, SubscriptionsTrackAsynchronousRequestsAndReleaseBuffers) {
  // The fake returns true for asyncSubscribe by default, meaning the reply comes later, so the
  // session keeps the request until that reply is polled.
  session->asyncSubscribe(NodePath("/dev1/demods/0/sample"));
  EXPECT_EQ(session->asyncRequests().size(), 1u);
  fake().asyncAnswers = false;
  session->asyncSubscribe(NodePath("/dev1/demods/1/sample"));
  EXPECT_EQ(session->asyncRequests().size(), 1u) << "a synchronous answer leaves nothing tracked";
  // The last number is the request tag. It is 2 although the first request is still open, so tags
  // count up per request.
  EXPECT_EQ(fake().calls.back(), "asyncSubscribe /dev1/demods/1/sample 2");
  // Paths the server reports as ended, in upper case although the request below is in lower case.
  fake().unsubscribed = {"/DEV1/DEMODS/0/SAMPLE"};
  session->unsubscribe(NodePath("/dev1/demods/0/sample"));
  // The 1 is the session's own subscription group, the same one the fake's queue() fills by
  // default.
  EXPECT_EQ(fake().calls.back(), "unsubscribe 1 /dev1/demods/0/sample");
  EXPECT_EQ(sink.names(), (Names{"subscribe", "subscribe", "unsubscribe"}));
}

TEST_F(Session, PollEventReturnsANodeWithoutDataWhenNothingCame) {
  // The fake's empty queue yields no event, and callers rely on getting an empty node rather than
  // a null pointer.
  auto none = session->pollEvent(milliseconds(0));
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->empty());
  // Needed because the first event from dev1 makes the session read that device's time base;
  // without the entry the fake would throw ApiNotFoundException.
  fake().doubles["/dev1/system/properties/timebase"] = 1e-6;
  fake().queue(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", {100, 200}));
  auto node = session->pollEvent(milliseconds(0));
  EXPECT_EQ(node->name(), "/dev1/demods/0/sample");
  // The event carries two samples, and the later of the two timestamps counts.
  EXPECT_EQ(node->latestTimestamp(), 200u);
  EXPECT_EQ(session->currentTimestamp("dev1"), 200u) << "demodulator data sets the device's current timestamp";
  // A double event has no timestamp of its own, so the session has to supply one.
  fake().queue(testing::doubleEvent("/DEV1/DEMODS/0/RATE", 10));
  auto setting = session->pollEvent(milliseconds(0));
  EXPECT_EQ(setting->latestTimestamp(), 200u) << "a setting takes its device's current timestamp";
  // The "get double" is the time base request caused by the first event. The last poll has none,
  // since the value is cached by then.
  EXPECT_EQ(sink.names(), (Names{"poll event", "poll event", "get double", "poll event"}));
}

TEST_F(Session, DirectGetsBuildOneNodePerRunOfAPath) {
  // Selects the direct road: the server expands the paths itself, so no listing is requested.
  fake().newGetSupport = true;
  fake().doubles["/dev1/system/properties/timebase"] = 1e-6;
  // The two neighbouring events of /DEV1/A form one run and merge into a node whose last value is
  // 2; /DEV1/B starts the second node.
  fake().getNodesEvents = {testing::doubleEvent("/DEV1/A", 1), testing::doubleEvent("/DEV1/A", 2),
                           testing::doubleEvent("/DEV1/B", 3)};
  const auto nodes = session->getNodes(NodePaths("/dev1/a,/dev1/b"), 0);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->name(), "/dev1/a");
  EXPECT_DOUBLE_EQ(nodes[0]->toDouble(), 2);
  EXPECT_EQ(nodes[1]->latestTimestamp(), 1u) << "stamped with the device's current timestamp";
  EXPECT_EQ(fake().callCount("listNodes"), 0u);
  EXPECT_EQ(sink.names().front(), "get");
}

// Turns the fake into a server that answers gets through the poll queue. newGetSupport stays
// false, so getNodes also has to list the leaves, request them one by one and collect the answers
// by polling.
class GetOverPoll : public Session {
 protected:
  GetOverPoll() {
    fake().doubles["/dev1/system/properties/timebase"] = 1e-6;
    // Each requested leaf answers with its reply and its value, except those listed as silent.
    fake().onAsyncGet = [this](const std::string& path, uint32_t tag) {
      if (silent.count(path) != 0) return;
      // The reply repeats the tag it was given, which ties it to its request. A failing leaf gets
      // a non-zero result code and no value event after it.
      fake().queue(testing::asyncReplyEvent(path, 6, tag, failing.count(path) ? 0x8003 : 0));
      if (failing.count(path) == 0) fake().queue(testing::doubleEvent(path, 1));
    };
  }
  // Compared with the path text exactly as the session sends it, so entries must match its case.
  std::set<std::string> silent;
  std::set<std::string> failing;
};

TEST_F(GetOverPoll, CollectsTheLeavesAndKeepsOtherStreamedDataForTheNextPoll) {
  // The first and last entries are the same leaf in different case, so three entries give two
  // nodes.
  fake().listings["/dev1/a"] = {"/DEV1/A/X", "/dev1/a/y", "/dev1/a/x"};
  // Queued before the get starts, so the first event its polling meets belongs to somebody else.
  fake().queue(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", {5}));
  const auto nodes = session->getNodesOverPoll(NodePaths("/dev1/a"), milliseconds(5000), milliseconds(2000), 0);
  ASSERT_EQ(nodes.size(), 2u) << "a leaf listed twice yields one node";
  EXPECT_EQ(nodes[0]->name(), "/dev1/a/x");
  EXPECT_EQ(nodes[1]->name(), "/dev1/a/y");
  // The caller passed flags 0 and the listing asks for 7, so the session adds listing flags of its
  // own.
  EXPECT_EQ(fake().calls[0], "listNodes /dev1/a 7");
  // The demodulator sample that arrived meanwhile was not ours: it comes with the next poll.
  auto kept = session->pollData(milliseconds(0));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->getPathLower(), "/dev1/demods/0/sample");
}

// Events a get sets aside are counted in bytes. Unsubscribing has to drop the matching ones and
// give their bytes back, or data nobody will poll would keep using up the allowance.
TEST_F(GetOverPoll, AnEndedSubscriptionsSetAsideDataNoLongerCountsAgainstTheBound) {
  fake().listings["/dev1/a"] = {"/dev1/a/x"};
  fake().queue(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", {5, 6, 7}));
  fake().queue(testing::demodEvent("/DEV1/DEMODS/1/SAMPLE", {8}));
  session->getNodesOverPoll(NodePaths("/dev1/a"), milliseconds(5000), milliseconds(2000), 0);
  const uint64_t bothHeld = session->deferredEventBytes();
  ASSERT_GT(bothHeld, 0u);
  // Lower case here, upper case in the queued event: matching the two must ignore case.
  fake().unsubscribed = {"/dev1/demods/0/sample"};
  session->unsubscribe(NodePath("/dev1/demods/0/sample"));
  const uint64_t oneHeld = session->deferredEventBytes();
  EXPECT_LT(oneHeld, bothHeld) << "the ended subscription's event is gone, and its bytes with it";
  // The connection's queue is empty by now, so this event can only come from those the session set
  // aside.
  auto kept = session->pollData(milliseconds(0));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->getPathLower(), "/dev1/demods/1/sample");
  EXPECT_EQ(session->deferredEventBytes(), 0u) << "nothing held once the last event set aside was polled";
}

TEST_F(GetOverPoll, RepliesToTheSessionsOwnRequestsStayForItsNextPoll) {
  session->asyncSubscribe(NodePath("/dev1/demods/0/sample"));
  ASSERT_EQ(session->asyncRequests().size(), 1u);
  // Answers the subscription, whose tag is 1 as the session's first request. It lies in the queue
  // ahead of the replies to the get.
  fake().queue(testing::asyncReplyEvent("/DEV1/DEMODS/0/SAMPLE", 4, 1));
  fake().listings["/dev1/a"] = {"/dev1/a/x"};
  EXPECT_EQ(session->getNodesOverPoll(NodePaths("/dev1/a"), milliseconds(5000), milliseconds(2000), 0).size(), 1u);
  // The get met the subscription's reply but must neither settle nor lose it, so the request is
  // still open here.
  EXPECT_EQ(session->asyncRequests().size(), 1u);
  CoreNodeTree tree;
  pollAndAppend(*session, Seconds(0), milliseconds(0), tree, PollFlags::DEFAULT);
  EXPECT_TRUE(session->asyncRequests().empty()) << "the poll after the get settled the subscription's reply";
}

TEST_F(GetOverPoll, AFailingReplyEndsTheWaitAndASilentLeafIsReportedAfterTheIdleTime) {
  fake().listings["/dev1/a"] = {"/dev1/a/x", "/dev1/a/bad"};
  failing.insert("/dev1/a/bad");
  // Both limits are a minute, so neither may be what ends this call: the error reply alone has to
  // settle the failed leaf.
  auto nodes = session->getNodesOverPoll(NodePaths("/dev1/a"), milliseconds(60000), milliseconds(60000), 0);
  ASSERT_EQ(nodes.size(), 1u) << "no wait for the failed leaf: the call would take 60 s otherwise";

  fake().listings["/dev1/a"] = {"/dev1/a/x", "/dev1/a/never"};
  silent.insert("/dev1/a/never");
  // Created after the first get so that the captured text belongs to the second one.
  logging::testing::LogCapture log;
  // The idle time of 200 ms ends this wait, long before the other limit of 60 s. The node that did
  // arrive is still returned.
  nodes = session->getNodesOverPoll(NodePaths("/dev1/a"), milliseconds(60000), milliseconds(200), 0);
  EXPECT_EQ(nodes.size(), 1u);
  EXPECT_NE(log.text().find("Unable to get node(s):\n/dev1/a/never"), std::string::npos) << log.text();
}

TEST_F(GetOverPoll, AssemblesAVectorLeafFromSeveralEvents) {
  fake().listings["/dev1/v"] = {"/dev1/v"};
  // Replaces the fixture's hook, so the silent and failing sets have no effect in this test.
  fake().onAsyncGet = [this](const std::string& path, uint32_t tag) {
    fake().queue(testing::asyncReplyEvent(path, 6, tag));
    // Elements 0 and 1 of 3. The next block starts at offset 2 and brings the last one, so the
    // transfer is complete at 2 + 1 = 3 elements.
    fake().queue(testing::vectorBlockEvent(path, 1, 0, 3, 0, {1, 2}));
    fake().queue(testing::vectorBlockEvent(path, 1, 1, 3, 2, {3}));
  };
  const auto nodes = session->getNodesOverPoll(NodePaths("/dev1/v"), milliseconds(5000), milliseconds(2000), 0);
  ASSERT_EQ(nodes.size(), 1u);
  // A cast to a reference throws std::bad_cast if the node has another type, which fails the test
  // without a null check.
  const auto& vector = dynamic_cast<const VxData<CoreVectorData>&>(*nodes[0]);
  // Two events, one entry: the blocks are joined into a single vector instead of being stored one
  // after the other.
  ASSERT_EQ(vector.lastDataChunk().data.size(), 1u);
  EXPECT_EQ(vector.lastDataChunk().data[0].getVectorData<double>(), (std::vector<double>{1, 2, 3}));
}

TEST_F(GetOverPoll, TheOldestServerGetsOnlyTheSettingsFlag) {
  fake().nx4 = true;
  session->getNodes(NodePaths("/dev1/a"), 0x1F);
  // 0x1F is 31 and the listing carries 15, so bit 0x10 is withheld from an nx4 server while bit 8
  // passes.
  EXPECT_EQ(fake().calls[0], "listNodes /dev1/a 15");
}

}  // namespace
}  // namespace oxmira
