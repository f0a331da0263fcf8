// Connecting, the hello exchange and the reply wait of the binary-message connection, against a scripted
// server on 127.0.0.1.

#include <gtest/gtest.h>
#include <kj/io.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <kj/exception.h>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/binmsg/client/scripted_server.h"
#include "io/protocol/session/client/execution_flow.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "logging/log_capture.h"
#include "support/unanswered_port.h"
#include "utils/path/node_path.h"
#include "utils/typed_value.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using oxmira::testing::Bytes;
using oxmira::testing::frame;
using oxmira::testing::Packer;
using oxmira::testing::ScriptedServer;

// Bounds each wait, so that a test whose peer stays silent fails within seconds. Tests that need
// other limits change single fields of the returned copy. The 200ms of noPoll also appears in a
// log text that a test below searches for, so the two must change together.
BinmsgTimeouts shortTimeouts() {
  BinmsgTimeouts t;
  t.reply = 2s;
  t.helloLine = 1s;
  t.noPoll = 200ms;
  t.sync = 2s;
  t.device = 2s;
  t.echo = 2s;
  return t;
}

// Builds the text line a server sends first. The version text is fixed and only the revision
// varies: helloLine("vxServer", 34346) gives "vxServer V26.07 revision 34346" and a line feed, and
// the line feed is what ends the line.
std::string helloLine(const char* kind, uint32_t revision) {
  return std::string(kind) + " V26.07 revision " + std::to_string(revision) + "\n";
}

// The plain cast lets tests also ask for levels that connect must refuse, such as 2, 3 and 7.
VXAPIVersion_enum level(uint32_t n) {
  return static_cast<VXAPIVersion_enum>(n);
}

// The result of one connect attempt as a plain value, so that a table of cases can hold the
// expected one and EXPECT_EQ can compare it.
enum class Outcome { connected, levelError, connectionError, mismatch };

// Turns the exception of a failed connect into an Outcome. The level and mismatch handlers stand
// before the general connection handler, so that a refusal is reported by its reason. An exception
// of another type passes through and fails the test.
Outcome connectOnce(BinmsgConnection& connection, uint16_t port, uint32_t apiLevel) {
  try {
    connection.connect("127.0.0.1", port, level(apiLevel));
    return Outcome::connected;
  } catch (const ApiLevelException&) {
    return Outcome::levelError;
  } catch (const ApiVersionMismatchException&) {
    return Outcome::mismatch;
  } catch (const ApiConnectionException&) {
    return Outcome::connectionError;
  }
}

TEST(BinmsgHello, HelloLinesApiLevelsAndRevisions) {
  // The two switch lines are spelled out here and compared with the connection's own functions
  // first. The table below can then use them as the expected answers.
  const std::string v4 = "proto bin v4 r436674565\n";
  const std::string v1 = "proto bin r436674565\n";
  EXPECT_EQ(BinmsgConnection::protoSwitchBinV4Rev(), v4);
  EXPECT_EQ(BinmsgConnection::protoSwitchBinRev(), v1);
  struct Case {
    const char* kind;
    uint32_t revision;
    uint32_t apiLevel;
    Outcome outcome;
    std::string answer;
    // Capabilities after a successful hello: transactions, transaction time-out, trusted sync-set replies.
    bool transactions = false;
    // The capability fields default to false, and rows that expect a refusal leave them out,
    // because the loop moves on before it reads them.
    bool transactionTimeout = false;
    bool trusted = false;
  };
  // The API level picks the answer line: towards vxDataServer, levels 4 to 6 get v4 and levels 0
  // and 1 get v1. The revision picks the capabilities: 220400000 has the transaction time-out and
  // 220300000 does not, while 220300000 has trusted sync-set replies and 220100000 does not. A
  // vxServer refuses level 4, and both kinds refuse a revision that is too low even though the
  // connection accepts version mismatches.
  const std::vector<Case> cases = {
      {"vxDataServer", 260720005, 6, Outcome::connected, v4, true, true, true},
      {"vxDataServer", 260720005, 5, Outcome::connected, v4, true, true, true},
      {"vxDataServer", 260720005, 4, Outcome::connected, v4, true, true, true},
      {"vxDataServer", 260720005, 1, Outcome::connected, v1, true, true, true},
      {"vxDataServer", 260720005, 0, Outcome::connected, v1, true, true, true},
      {"vxDataServer", 220400000, 6, Outcome::connected, v4, true, true, true},
      {"vxDataServer", 220300000, 6, Outcome::connected, v4, true, false, true},
      {"vxDataServer", 220100000, 6, Outcome::connected, v4, true, false, false},
      {"vxDataServer", 99999, 6, Outcome::mismatch, ""},
      {"vxServer", 220200000, 1, Outcome::connected, "proto bin\n", false, false, true},
      {"vxServer", 220200000, 0, Outcome::connected, "proto bin 0\n", false, false, true},
      {"vxServer", 220200000, 4, Outcome::levelError, ""},
      {"vxServer", 34346, 1, Outcome::mismatch, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.revision) + " level " + std::to_string(c.apiLevel));
    // A new server and connection for each row, so that the answer line and the capabilities read
    // below cannot stem from an earlier row.
    ScriptedServer server(ScriptedServer::Script{helloLine(c.kind, c.revision)});
    BinmsgConnection connection(OnKestroVersionMismatch::accept, shortTimeouts());
    // Fatal on purpose: the checks after it depend on whether the connection is open.
    ASSERT_EQ(connectOnce(connection, server.port(), c.apiLevel), c.outcome);
    EXPECT_EQ(connection.isConnected(), c.outcome == Outcome::connected);
    if (c.outcome != Outcome::connected) {
      // A refused connect leaves the level at 1, not at the level that was asked for.
      EXPECT_EQ(connection.connectionApiLevel(), level(1));
      continue;
    }
    EXPECT_EQ(server.answerLine(), c.answer);
    EXPECT_EQ(connection.connectionApiLevel(), level(c.apiLevel));
    EXPECT_EQ(connection.isNx4Server(), std::string(c.kind) == "vxServer");
    EXPECT_EQ(connection.hasTransactionSupport(), c.transactions);
    // Has no column of its own, since in each row it is expected to go together with transaction
    // support.
    EXPECT_EQ(connection.hasNewGetSupport(), c.transactions);
    EXPECT_EQ(connection.hasTransactionTimeoutSupport(), c.transactionTimeout);
    EXPECT_EQ(connection.trustsSyncSetReplies(), c.trusted);
  }
}

TEST(BinmsgHello, RefusalsNameTheirReason) {
  {
    // The capture has to exist before the connect, because the refusal is logged during it.
    logging::testing::LogCapture capture;
    ScriptedServer server(ScriptedServer::Script{helloLine("vxServer", 34346)});
    BinmsgConnection connection(OnKestroVersionMismatch::accept, shortTimeouts());
    EXPECT_EQ(connectOnce(connection, server.port(), 1), Outcome::mismatch);
    // The log shows revision 34346 as v0.0.3, and the text names the required minimum as well as
    // the client's own version.
    EXPECT_NE(capture.text().find("Data Server v0.0.3 is below minimum v0.0.34346 required by API 26.7.2 (client "
                                  "version 26.7.2.5)"),
              std::string::npos)
        << capture.text();
  }
  {
    logging::testing::LogCapture capture;
    // The blanks around the word are there to show that the log quotes the line trimmed, as
    // 'HELLO'.
    ScriptedServer server(ScriptedServer::Script{"  HELLO \n"});
    BinmsgConnection connection(OnKestroVersionMismatch::accept, shortTimeouts());
    EXPECT_EQ(connectOnce(connection, server.port(), 6), Outcome::connectionError);
    EXPECT_NE(capture.text().find("Data Server hello string is not recognized: 'HELLO'"), std::string::npos);
  }
  // With raise, a server newer or older than the client's 26.7 is refused, here 270100000 and
  // 251000000. A difference further down in the number, as in 260799999, still connects.
  for (const auto& [revision, expected] : {std::pair{270100000u, Outcome::mismatch}, {251000000u, Outcome::mismatch},
                                          {260799999u, Outcome::connected}}) {
    ScriptedServer server(ScriptedServer::Script{helloLine("vxDataServer", revision)});
    BinmsgConnection connection(OnKestroVersionMismatch::raise, shortTimeouts());
    EXPECT_EQ(connectOnce(connection, server.port(), 6), expected) << revision;
  }
  {
    // The same revision that raise refused above, now with accept: the mode alone decides the
    // outcome.
    ScriptedServer server(ScriptedServer::Script{helloLine("vxDataServer", 270100000)});
    BinmsgConnection connection(OnKestroVersionMismatch::accept, shortTimeouts());
    EXPECT_EQ(connectOnce(connection, server.port(), 6), Outcome::connected) << "mode 0 accepts any version";
  }
}

TEST(BinmsgHello, UnsupportedLevelsOpenNoSocket) {
  ScriptedServer server;
  BinmsgConnection connection(OnKestroVersionMismatch::accept, shortTimeouts());
  for (uint32_t bad : {2u, 3u, 7u}) {
    EXPECT_EQ(connectOnce(connection, server.port(), bad), Outcome::levelError);
  }
  // Gives the server's side time to notice a connection, if one was opened. Without the pause,
  // accepted() could be false merely because it was asked too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(server.accepted());
}

TEST(BinmsgHello, ABrokenHelloCostsItsDeadlineAndLeavesTheConnectionClosed) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    // Runs the connect itself and checks how it fails, so that a case can look into the exception
    // and not only at its type.
    std::function<void(BinmsgConnection&, uint16_t)> expect;
  };
  // Builds the check for cases where the exception type is enough. The argument serves only to
  // name that type through decltype, and its value is not used. EXPECT_THROW also accepts types
  // derived from it.
  const auto raises = [](auto exampleException) {
    return [](BinmsgConnection& connection, uint16_t port) {
      EXPECT_THROW(connection.connect("127.0.0.1", port, VX_API_LEVEL6), decltype(exampleException));
    };
  };
  std::vector<Case> cases;
  cases.push_back({"silent server", {"", {}, false}, raises(ApiConnectionException())});
  // A line that begins as a hello and never ends costs its bound of 1 KiB.
  cases.push_back({"endless hello line", {"vxDataServer V" + std::string(2000, 'x'), {}, false},
                   raises(ApiConnectionException())});
  // An HTTP server's status line is no hello of either protocol: told apart, with what it said (made printable).
  cases.push_back({"HTTP status line", {std::string("HTTP/1.1 400 Bad\x01Request\xff\r\n"), {}, false},
                   [](BinmsgConnection& connection, uint16_t port) {
                     try {
                       connection.connect("127.0.0.1", port, VX_API_LEVEL6);
                       FAIL();
                     } catch (const ApiNotADataServerException& e) {
                       // The bytes 0x01 and 0xff each become a question mark, and the line end is
                       // dropped.
                       EXPECT_EQ(e.answer(), "HTTP/1.1 400 Bad?Request?");
                     }
                   }});
  cases.push_back({"HTTP line without a status", {std::string("HTTP/1.1 OK\n"), {}, false},
                   raises(ApiConnectionException())});
  // A server that said this protocol's hello line and then nothing: the time-out names what did not come.
  cases.push_back({"binary hello never sent", {helloLine("vxDataServer", 260720005), {}, true},
                   [](BinmsgConnection& connection, uint16_t port) {
                     try {
                       connection.connect("127.0.0.1", port, VX_API_LEVEL6);
                       FAIL();
                     } catch (const VXTimeoutException& e) {
                       // The 300ms in the text comes from the time-outs that the loop below sets,
                       // so changing them there means changing this text too.
                       EXPECT_STREQ(e.what(), "No binary hello from the data server within 300ms.");
                     }
                   }});
  // A well-formed frame, but of type 6 where the hello is due: the connect must fail on the type
  // and not take the content for a hello.
  cases.push_back({"binary hello of another type",
                   {helloLine("vxDataServer", 260720005), frame(6, 0, Packer().u32(1).bytes()), true},
                   raises(ApiConnectionException())});
  // The payload is the error code, the text length 4 and the four bytes of "busy". The server's
  // own code and text must reach the caller instead of a general connection failure.
  cases.push_back({"binary hello replaced by an error reply",
                   {helloLine("vxDataServer", 260720005), frame(16, 0, Packer().u16(0x8015).u32(4).raw("busy").bytes()),
                    true},
                   [](BinmsgConnection& connection, uint16_t port) {
                     try {
                       connection.connect("127.0.0.1", port, VX_API_LEVEL6);
                       FAIL();
                     } catch (const ApiServerException& e) {
                       EXPECT_EQ(e.code().value(), 0x8015);
                       EXPECT_NE(std::string(e.what()).find("busy"), std::string::npos);
                     }
                   }});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    BinmsgTimeouts timeouts = shortTimeouts();
    // Cases with a silent peer run until one of these two limits, so both are cut down to keep the
    // whole loop short.
    timeouts.reply = 300ms;
    timeouts.helloLine = 300ms;
    BinmsgConnection connection(OnKestroVersionMismatch::accept, timeouts);
    const auto start = std::chrono::steady_clock::now();
    c.expect(connection, server.port());
    // A wide bound that only tells a limited wait from an endless one. It leaves room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(connection.isConnected());
    // A request after the failed connect must be refused with an exception.
    EXPECT_THROW(connection.getDoubleData(NodePath("/dev1/x")), ApiConnectionException);
  }
}

// A first line that is neither this protocol's hello nor the start of the JSON hello of a Cap'n Proto data
// server comes from another service: the connect ends at once, quoting it (made printable, its start only when
// long), and no other protocol is worth trying. A JSON start or an empty line leaves the other protocol to try.
TEST(BinmsgHello, AFirstLineThatIsNoDataServersHelloIsToldAtOnce) {
  // Longer than what is quoted: of the 500 characters, the expected answer keeps the first 120 and
  // adds three dots.
  const std::string longLine(500, 'x');
  const struct {
    std::string line;
    // The quoted answer; empty: a plain connection failure, after which the session tries the other protocol.
    std::string answer;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\n", "SSH-2.0-OpenSSH_9.2"},
      {"220 mail.example.com ESMTP\r\n", "220 mail.example.com ESMTP"},
      {"HTTP/1.1 OK\n", "HTTP/1.1 OK"},
      {"  HELLO \n", "HELLO"},
      {longLine + "\n", std::string(120, 'x') + "..."},
      {"{\"kind\":\"orchestrator\",\"protocol\":\"capnp\"}\n", ""},
      {"  {\"kind\":\"orchestrator\"}\n", ""},
      {"\r\n", ""},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the 500-character line does not flood the failure output.
    SCOPED_TRACE(c.line.substr(0, 40));
    ScriptedServer server(ScriptedServer::Script{c.line, {}, false});
    BinmsgConnection connection(OnKestroVersionMismatch::accept, shortTimeouts());
    const auto start = std::chrono::steady_clock::now();
    // The handler for another service must come first, since its exception is also an
    // ApiConnectionException. The second handler then sees only plain connection failures, which
    // are right just for the cases with an empty answer.
    try {
      connection.connect("127.0.0.1", server.port(), VX_API_LEVEL6);
      ADD_FAILURE() << "connected";
    } catch (const ApiNotADataServerException& e) {
      EXPECT_EQ(e.answer(), c.answer);
    } catch (const ApiConnectionException& e) {
      EXPECT_EQ(c.answer, "") << "not told as another service: " << e.what();
    }
    // The hello line's own time-out is 1s here, so ending sooner shows that the line itself was
    // judged and no wait ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(connection.isConnected());
  }
}

// The TCP connect and the hello line share the connect time-out: towards a host that does not answer, or a
// peer that accepts and stays silent, the connect fails at that time-out, however long the hello line's own.
TEST(BinmsgHello, TheConnectTimeOutBoundsTheTcpConnectAndTheHelloLine) {
  testing::UnansweredPort unanswered;
  ScriptedServer silent(ScriptedServer::Script{""});
  for (const auto& [name, port] : {std::pair{"unanswered", unanswered.port()}, std::pair{"silent", silent.port()}}) {
    SCOPED_TRACE(name);
    BinmsgTimeouts timeouts = shortTimeouts();
    // The hello line's limit is far above the connect limit. If the silent peer were given its
    // full 15s, the 2s bound below would fail.
    timeouts.connect = 400ms;
    timeouts.helloLine = 15s;
    BinmsgConnection connection(OnKestroVersionMismatch::accept, timeouts);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(connection.connect("127.0.0.1", port, VX_API_LEVEL6), ApiConnectionException);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the connect really waited and was not refused at once. It lies
    // 50ms under the 400ms limit to allow for timer slack.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(connection.isConnected());
  }
}

// Another thread's interrupt ends a connect at once, in its TCP connect (towards a host that does not answer)
// or in the wait for the hello line, in the words of an interrupted call; an interrupt from before a connect does
// not end it.
TEST(BinmsgHello, AnInterruptEndsAConnectAtOnce) {
  testing::UnansweredPort unanswered;
  ScriptedServer silent(ScriptedServer::Script{""});
  for (const auto& [name, port] : {std::pair{"unanswered", unanswered.port()}, std::pair{"silent", silent.port()}}) {
    SCOPED_TRACE(name);
    BinmsgTimeouts timeouts = shortTimeouts();
    // Both limits are far longer than the test, so an end within 1s of the interrupt cannot be a
    // time-out.
    timeouts.connect = 20s;
    timeouts.helloLine = 15s;
    BinmsgConnection connection(OnKestroVersionMismatch::accept, timeouts);
    // Read while the other thread is still running, hence atomic. The failure text is a plain
    // string, because it is read only after the join.
    std::atomic<bool> ended{false};
    std::string failure;
    // The port is copied through an init-capture, since a structured binding cannot portably be
    // captured by the default reference capture.
    std::thread connecting([&, port = port] {
      try {
        connection.connect("127.0.0.1", port, VX_API_LEVEL6);
        failure = "connected";
      } catch (const ApiConnectionException& e) {
        failure = e.what();
      } catch (const std::exception& e) {
        failure = std::string("another failure: ") + e.what();
      }
      ended = true;
    });
    // Well inside the TCP connect or the hello wait.
    std::this_thread::sleep_for(300ms);
    // Without this check, a connect that had already failed by itself would pass for an
    // interrupted one.
    EXPECT_FALSE(ended);
    const auto interrupted = std::chrono::steady_clock::now();
    connection.interrupt();
    connecting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
    EXPECT_NE(failure.find(kInterruptedCallText), std::string::npos) << failure;
    EXPECT_FALSE(connection.isConnected());
    // The abandoned TCP connect must not linger: nothing may still be trying to reach the
    // unanswered port.
    EXPECT_FALSE(unanswered.connecting());
    // Disconnecting after a connect that never finished must not throw.
    connection.disconnect();
  }
  ScriptedServer server(ScriptedServer::Script{helloLine("vxDataServer", 260720005)});
  BinmsgConnection connection(OnKestroVersionMismatch::accept, shortTimeouts());
  // Nothing is being connected at this point, so this interrupt has no call to end and must not be
  // kept for the next one.
  connection.interrupt();
  EXPECT_EQ(connectOnce(connection, server.port(), 6), Outcome::connected) << "an earlier interrupt is forgotten";
}

TEST(BinmsgHello, AcceptedSocketsSkipTheHelloLine) {
  // The revision handed to accept takes the place of the one in a hello line, so the version check
  // can refuse before anything has been sent.
  for (const auto& [revision, connects] : {std::pair{CalVer(26, 7, 2), true}, {CalVer(0, 0, 3), false}}) {
    ScriptedServer server(ScriptedServer::Script{""});
    // The test opens the TCP connection itself, because accept takes over a socket that is already
    // connected.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    BinmsgConnection connection(OnKestroVersionMismatch::raise, shortTimeouts());
    // From here the descriptor has an owner, which is moved into accept. The refused case checks
    // below that the descriptor is closed even when accept throws.
    kj::AutoCloseFd owned(fd);
    if (connects) {
      connection.accept(std::move(owned), VX_API_LEVEL6, revision);
      EXPECT_TRUE(connection.isConnected());
      // The switch line is still sent, although no hello line was read before it.
      EXPECT_EQ(server.answerLine(), BinmsgConnection::protoSwitchBinV4Rev());
    } else {
      EXPECT_THROW(connection.accept(std::move(owned), VX_API_LEVEL6, revision), ApiVersionMismatchException);
      EXPECT_FALSE(connection.isConnected());
      EXPECT_TRUE(server.waitForClose(5s)) << "the taken-over socket is closed";
      EXPECT_EQ(server.answerLine(), "") << "nothing written before the refusal";
    }
  }
}

// A server that answers gets of doubles and acknowledges plain integer sets with an error reply.
ScriptedServer::Handler getsAndFailingSets() {
  // Each reply repeats the reference of its request, by which the client can match them. Type 4 is
  // answered with a status and then the value 2.5, type 7 with an error, and type 11 with an empty
  // frame of type 12. Requests of other types get no answer.
  return [](const ScriptedServer::Request& request, ScriptedServer& server) {
    using oxmira::testing::statusReply;
    if (request.type == 4) {
      server.send(statusReply(6, request.reference, 1));
      server.send(oxmira::testing::doubleValue(request.reference, request.path, 2.5));
    } else if (request.type == 7) {
      server.send(oxmira::testing::errorReply(request.reference, 0x8013, "read-only"));
    } else if (request.type == 11) {
      server.send(frame(12, request.reference));
    }
  };
}

TEST(BinmsgReplyWait, ReferencesCountFromOneAndErrorsOfOtherRequestsSurfaceInTheNextWait) {
  ScriptedServer server({}, getsAndFailingSets());
  BinmsgConnection connection(OnKestroVersionMismatch::accept, shortTimeouts());
  connection.connect("127.0.0.1", server.port(), VX_API_LEVEL6);
  EXPECT_EQ(connection.getDoubleData(NodePath("/dev1/a")), 2.5);
  EXPECT_EQ(connection.getDoubleData(NodePath("/dev1/b")), 2.5);
  // The set does not wait for its reply, so the server's error cannot surface in this call. It
  // stays on the socket for the next call that reads.
  EXPECT_FALSE(connection.setIntegerData(NodePath("/dev1/ro"), 1, SetValueMode::asynchronous));
  try {
    connection.getDoubleData(NodePath("/dev1/c"));
    FAIL() << "the error reply to the asynchronous set is raised here";
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.code().value(), 0x8013);
  }
  // The replies to the get of /dev1/c still arrive under its own reference after that get has
  // thrown. They must not disturb this wait.
  EXPECT_EQ(connection.getDoubleData(NodePath("/dev1/d")), 2.5) << "the connection stays usable";
  const auto requests = server.requests();
  // Fatal, because the loop and the path check below index into the first five requests.
  ASSERT_GE(requests.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    // Expects 1 to 5 for a, b, ro, c and d: the hello uses up no reference, and a get that ended
    // in an exception keeps the one it took.
    EXPECT_EQ(requests[i].reference, i + 1);
  }
  EXPECT_EQ(requests[0].path, "/dev1/a");
}

TEST(BinmsgReplyWait, StreamedValuesNobodyPollsAreDroppedOnce) {
  logging::testing::LogCapture capture;
  ScriptedServer server({}, getsAndFailingSets());
  BinmsgConnection connection(OnKestroVersionMismatch::accept, shortTimeouts());
  connection.connect("127.0.0.1", server.port(), VX_API_LEVEL6);
  connection.subscribe(SubscriptionGroupId(1), NodePath("/dev1/s"));
  for (int i = 0; i < 3; ++i) {
    // Reference 0 marks a value that answers no request. Each frame carries a count of 1 and one
    // 8-byte integer.
    server.send(frame(15, 0, oxmira::testing::valuePayload(2, 1, "/dev1/s", Packer().i64(i).bytes())));
  }
  // Twice the 200ms of noPoll, so the limit has surely passed before the gets below, which must
  // still find their own replies.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(connection.getDoubleData(NodePath("/dev1/a")), 2.5);
  EXPECT_EQ(connection.getDoubleData(NodePath("/dev1/b")), 2.5);
  const std::string text = capture.text();
  const auto first = text.find("No poll within 200ms. Dropped pending data to avoid memory overflow.");
  EXPECT_NE(first, std::string::npos) << text;
  // Searches on from just behind the first match, so a second message, for instance from the
  // second get, would be found.
  EXPECT_EQ(text.find("No poll within", first + 1), std::string::npos) << "logged once";
  EXPECT_NE(text.find("Dropped pending data for paths: /dev1/s"), std::string::npos);
}

TEST(BinmsgPoll, AStreamedCountBeyondItsBytesIsCorruptedDataAndTheStreamGoesOn) {
  ScriptedServer server({}, getsAndFailingSets());
  BinmsgConnection connection(OnKestroVersionMismatch::accept, shortTimeouts());
  connection.connect("127.0.0.1", server.port(), VX_API_LEVEL6);
  connection.subscribe(SubscriptionGroupId(1), NodePath("/dev1/s"));
  // Claims 5 values, which would take 40 bytes, but carries only 8. The frame after it is sound
  // and holds the single value 2.
  server.send(frame(15, 0, oxmira::testing::valuePayload(2, 5, "/dev1/s", Packer().i64(1).bytes())));
  server.send(frame(15, 0, oxmira::testing::valuePayload(2, 1, "/dev1/s", Packer().i64(2).bytes())));
  auto allocator = DynamicVxEventAllocator::create();
  bool corrupted = false;
  std::optional<VxEventHolder> event;
  // At most 100 polls of 50ms, so about 5s. An exception does not end the loop, because the sound
  // value is expected from a poll after the one that reports the corrupted frame.
  for (int i = 0; i < 100 && !event; ++i) {
    try {
      event = connection.poll(SubscriptionGroupId(1), *allocator, 50ms);
    } catch (const Exception& e) {
      corrupted = std::string(e.what()).find("Corrupted data") != std::string::npos;
    }
  }
  EXPECT_TRUE(corrupted);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->rawEvent().count, 1u);
  int64_t value = 0;
  // The payload is raw bytes, so the integer is copied out instead of being read through a cast
  // pointer.
  std::memcpy(&value, event->rawEvent().payload, 8);
  EXPECT_EQ(value, 2);
}

// Little-endian field of `size` bytes at `at`.
uint64_t readField(const Bytes& bytes, size_t at, size_t size) {
  uint64_t value = 0;
  // The cast comes before the shift, since a byte would otherwise be widened only to int, too
  // narrow for the upper half of an 8-byte field. Bytes 0x88 0x13 give 0x88 + 0x1300 = 5000.
  // Reading past the end throws through at().
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(bytes.at(at + i)) << (8 * i);
  return value;
}

// A vector set leaves in chunks of at most 1,024 bytes under one reference, in order, and returns only once
// every chunk was acknowledged: a server that keeps the last acknowledgement back, or sends none, ends the
// set with the reply time-out (here a short one) after its last acknowledgement.
TEST(BinmsgSetVector, ChunksOfAtMost1024BytesUnderOneReferenceEachAcknowledged) {
  struct Case {
    const char* name;
    // Chunks, from the last, whose acknowledgement the server keeps back.
    size_t withheld;
  };
  const Case cases[] = {{"every chunk acknowledged", 0},
                        {"the last acknowledgement kept back", 1},
                        {"no acknowledgement", 1000}};
  std::vector<double> values(5000);
  // No two elements are equal, so a chunk that is lost, repeated or out of order shows up in the
  // final comparison.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) + 0.25;
  // Rounds up: 5000 doubles are 40,000 bytes, and (40,000 + 1,023) / 1,024 gives 40 chunks. The
  // first 39 are full and the last one holds 64 bytes, which is 8 elements.
  const size_t chunks = (values.size() * sizeof(double) + 1023) / 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> seen{0};
    ScriptedServer server({}, [&](const ScriptedServer::Request& request, ScriptedServer& peer) {
      // Counts only vector chunks, as the type is tested first. With one withheld, chunks 0 to 38
      // are acknowledged and the last is not, since 39 + 1 is not below 40. With 1000 withheld the
      // condition never holds.
      if (request.type == 31 && seen++ + c.withheld < chunks) peer.send(frame(32, request.reference));
    });
    BinmsgTimeouts timeouts = shortTimeouts();
    timeouts.reply = 300ms;
    BinmsgConnection connection(OnKestroVersionMismatch::accept, timeouts);
    connection.connect("127.0.0.1", server.port(), VX_API_LEVEL6);
    const auto start = std::chrono::steady_clock::now();
    const auto set = [&] {
      connection.setVector(NodePath("/dev1/v"), values.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, values.size(),
                           SetValueMode::synchronous);
    };
    if (c.withheld == 0) {
      EXPECT_NO_THROW(set());
    } else {
      EXPECT_THROW(set(), ApiTimeoutException);
      // The wait for an acknowledgement must use up the full reply time-out and not give up early.
      EXPECT_GE(std::chrono::steady_clock::now() - start, timeouts.reply);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    Bytes elements;
    uint64_t offset = 0;
    std::vector<ScriptedServer::Request> sent;
    for (const auto& request : server.requests()) {
      if (request.type == 31) sent.push_back(request);
    }
    // Holds for the withheld cases too: all 40 chunks leave even when none is acknowledged, so the
    // client does not wait for one acknowledgement before it sends the next chunk.
    ASSERT_EQ(sent.size(), chunks);
    for (const auto& chunk : sent) {
      EXPECT_EQ(chunk.reference, sent.front().reference);
      EXPECT_NE(chunk.reference, 0);
      EXPECT_EQ(chunk.path, "/dev1/v");
      // The header takes 21 bytes: total element count (8), offset (8), elements in this chunk (4)
      // and element type (1). The elements start at byte 21.
      ASSERT_GE(chunk.data.size(), 21u);
      EXPECT_EQ(readField(chunk.data, 0, 8), values.size());
      EXPECT_EQ(readField(chunk.data, 8, 8), offset);
      const uint64_t count = readField(chunk.data, 16, 4);
      EXPECT_EQ(chunk.data[20], VX_VECTOR_ELEMENT_TYPE_DOUBLE);
      // The limit of 1,024 bytes applies to the elements alone, without the 21 header bytes.
      EXPECT_LE(chunk.data.size() - 21, 1024u);
      EXPECT_EQ(chunk.data.size() - 21, count * sizeof(double));
      elements.insert(elements.end(), chunk.data.begin() + 21, chunk.data.end());
      // Offsets count elements, not bytes: a full chunk moves the next offset on by 128.
      offset += count;
    }
    ASSERT_EQ(elements.size(), values.size() * sizeof(double));
    EXPECT_EQ(std::memcmp(elements.data(), values.data(), elements.size()), 0);
  }
}

TEST(BinmsgSetVector, APeerThatStopsReadingEndsTheSendWithinTheTransferLimit) {
  logging::testing::LogCapture capture;
  // Declared before the server, whose handler holds a reference to it, so that it outlives the
  // server.
  std::atomic<bool> resume{false};
  // After the first request the server stops reading: the client's writes fill the socket and stall.
  ScriptedServer server({}, [&resume](const ScriptedServer::Request&, ScriptedServer&) {
    while (!resume) std::this_thread::sleep_for(10ms);
  });
  BinmsgTimeouts timeouts = shortTimeouts();
  // The warning comes before the limit, as it would in real use, and both are short enough for the
  // stall to end quickly.
  timeouts.transferWarning = 200ms;
  timeouts.transferLimit = 500ms;
  BinmsgConnection connection(OnKestroVersionMismatch::accept, timeouts);
  connection.connect("127.0.0.1", server.port(), VX_API_LEVEL6);
  // 8,388,608 doubles, or 64 MiB, which is meant to be far more than the socket buffers take while
  // the peer is not reading.
  std::vector<double> values(8u << 20, 1.0);
  const auto start = std::chrono::steady_clock::now();
  // The failure comes from the stalled write and has another type than the missing acknowledgement
  // in the test above.
  EXPECT_THROW(connection.setVector(NodePath("/dev1/v"), values.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, values.size(),
                                    SetValueMode::synchronous),
               VXIOInternalException);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_NE(capture.text().find("timed out during TCP Write"), std::string::npos) << capture.text();
  // Lets the handler leave its loop, which would otherwise keep running while the server is being
  // taken down.
  resume = true;
}

// A flow that stands for a fiber being cancelled while the poll waits.
class CancelledFlow : public ExecutionFlow {
 public:
  // Throws instead of waiting. kj::CanceledException does not derive from std::exception, so a
  // handler for that base lets it pass, but a catch-all that does not rethrow would swallow it.
  void suspendFor(std::chrono::milliseconds) const override { throw kj::CanceledException(); }
};

TEST(BinmsgPoll, ACancelledFiberIsNotCaughtOnTheWay) {
  ScriptedServer server({}, getsAndFailingSets());
  BinmsgConnection connection(OnKestroVersionMismatch::accept, shortTimeouts());
  connection.connect("127.0.0.1", server.port(), VX_API_LEVEL6);
  auto allocator = DynamicVxEventAllocator::create();
  // Nothing has been streamed, so the poll has to wait and thereby calls the flow, whose exception
  // must come out unchanged.
  EXPECT_THROW(connection.pollWithYield(SubscriptionGroupId(1), *allocator, 100ms, CancelledFlow()),
               kj::CanceledException);
  // After the cancelled poll the connection must still work: a poll without a wait finds no event,
  // and a get still receives its reply.
  EXPECT_FALSE(connection.poll(SubscriptionGroupId(1), *allocator, 0ms));
  EXPECT_EQ(connection.getDoubleData(NodePath("/dev1/a")), 2.5);
}

}  // namespace
}  // namespace oxmira
