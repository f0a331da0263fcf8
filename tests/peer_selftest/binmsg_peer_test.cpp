// The test peer checked from the outside: raw sockets written here, no library code, the bytes of
// the binary-message protocol compared one by one.

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "binmsg_raw_client.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

using namespace peerwire;

// Plain substring search within single lines; a needle cannot span two entries.
bool logHas(const std::vector<std::string>& log, std::string_view needle) {
  for (const auto& line : log) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Runs the opening exchange for two server identities: the text hello from the peer, the client's
// answer line, then the first binary frame.
TEST(TestPeerBinmsg, HelloLineAnswerAndBinaryHelloBytes) {
  struct Case {
    std::vector<std::string> args;
    std::string hello;
    std::string answer;
    Bytes binaryHello;
  };
  // The binary hello is 18 bytes (0x12), a 12-byte header and three 16-bit words. The first two
  // words repeat the version of the text line: 0x1a and 7 for V26.07, 0x16 and 3 for V22.03.
  const std::vector<Case> cases = {
      {{"--front", "binmsg"},
       "vxDataServer V26.07 revision 260720005\n",
       kAnswerV4,
       {0x01, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x1a, 0, 0x07, 0, 0x02, 0}},
      {{"--front", "binmsg", "--nx4", "--revision", "220300000", "--k7ver", "22.03.0"},
       "vxServer V22.03 revision 220300000\n",
       "proto bin 0\n",
       {0x01, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x16, 0, 0x03, 0, 0x00, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello);
    PeerProcess peer(c.args);
    RawClient client(peer.port("front"));
    EXPECT_EQ(client.line(), c.hello);
    client.send(c.answer);
    EXPECT_EQ(client.receive(18), c.binaryHello);
    const auto log = peer.log();
    EXPECT_TRUE(logHas(log, "\"kind\":\"answer\"")) << log.size();
    // The log holds the answer without its line end, so the last character is cut off before
    // comparing.
    EXPECT_TRUE(logHas(log, "\"line\":\"" + c.answer.substr(0, c.answer.size() - 1) + "\",\"valid\":true"));
  }
}

TEST(TestPeerBinmsg, GetDoubleWorkedExampleByteForByte) {
  // The paused clock stays at kOriginTick, which lets the timestamp be compared exactly.
  PeerProcess peer({"--front", "binmsg", "--clock-paused"});
  RawClient client(peer.port("front"));
  client.handshake();
  const std::string path = "/dev1234/demods/0/rate";
  const auto request = frame(4, 1, pathPayload(path));
  // 12 bytes of header, 2 of path length and 22 of path; 36 is the 0x24 in the length field and 22
  // the 0x16 before the path.
  ASSERT_EQ(request.size(), 36u);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 14),
            (Bytes{0x04, 0, 0, 0, 0x24, 0, 0, 0, 0x01, 0, 0, 0, 0x16, 0}));
  client.send(request);

  // A 16-byte frame of type 6 precedes the value and carries the request's reference, so it has to
  // be read first.
  EXPECT_EQ(client.receive(16), (Bytes{0x06, 0, 0, 0, 0x10, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0}));
  // Header (12), value type 0x20 for a timestamped double (2), count (4), path length (2), path
  // (22), tick (8) and value (8) make 58 bytes, the 0x3a of the length field.
  Bytes expected{0x0f, 0, 0, 0, 0x3a, 0, 0, 0, 0x01, 0, 0, 0, 0x20, 0, 0x01, 0, 0, 0, 0x16, 0};
  expected.insert(expected.end(), path.begin(), path.end());
  putLe(expected, kOriginTick, 8);
  putLe(expected, std::bit_cast<uint64_t>(1000.0), 8);
  ASSERT_EQ(expected.size(), 58u);
  EXPECT_EQ(client.receive(58), expected);
}

TEST(TestPeerBinmsg, ListingsTextAndJson) {
  PeerProcess peer({"--front", "binmsg"});
  RawClient client(peer.port("front"));
  client.handshake();
  struct Case {
    std::string pattern;
    uint32_t flags;
    std::string text;
  };
  // The two cases with bit 2 set expect full paths in the node's own spelling, even for an
  // upper-case pattern; the first two expect paths relative to the fixed part of the pattern. An
  // unknown path gives an empty listing, not an error.
  const std::vector<Case> cases = {
      {"/dev1234/demods", 0, "0\n1"},
      {"/dev1234/demods/*/rate", 0, "0/rate\n1/rate"},
      {"/DEV1234/TEST/MIXEDCASE", 2, "/dev1234/test/mixedCase"},
      {"/dev1234/pids", 1 | 2 | 4, "/dev1234/pids/0/stream/value"},
      {"/dev1234/nothing", 1, ""},
      {"", 0, "dev1234\nvx"},
  };
  // Goes up with each request, so a reply that belongs to an earlier one is noticed.
  uint16_t ref = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto payload = pathPayload(c.pattern);
    putLe(payload, c.flags, 4);
    client.send(frame(2, ref, payload));
    const auto reply = client.next();
    EXPECT_EQ(reply.type, 3);
    EXPECT_EQ(reply.ref, ref);
    auto text = c.text;
    // The listing ends with a zero byte, so even an empty one has a payload of one byte.
    text.push_back('\0');
    EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), text);
    ++ref;
  }

  auto payload = pathPayload("/dev1234/demods/0/rate");
  putLe(payload, 0, 4);
  // Takes the same payload as the text listing, but type 35 is answered by type 36 with JSON. The
  // reference is the next one after the loop.
  client.send(frame(35, ref, payload));
  const auto json = client.next();
  EXPECT_EQ(json.type, 36);
  const std::string text(json.payload.begin(), json.payload.end());
  // Compared as text, so the order of the fields counts too. The key keeps the node's spelling
  // while "Node" is in upper case, and the closing zero byte is part of the payload.
  EXPECT_EQ(
      text,
      std::string(
          "{\"/dev1234/demods/0/rate\":{\"Node\":\"/DEV1234/DEMODS/0/RATE\",\"Description\":\"Test peer "
          "node of kind Double.\",\"Properties\":\"Read, Write, Setting\",\"Type\":\"Double\","
          "\"Unit\":\"1/s\"}}") +
          '\0');
}

TEST(TestPeerBinmsg, SetsEchoTheTakenValue) {
  PeerProcess peer({"--front", "binmsg", "--clock-paused"});
  RawClient client(peer.port("front"));
  client.handshake();

  // A rate is clamped and rounded: the echo differs from the value sent.
  auto payload = pathPayload("/dev1234/demods/0/rate");
  putLe(payload, std::bit_cast<uint64_t>(1234.567), 8);
  // A type 20 set is answered by two frames: a status, here 1, and then the value the node took.
  client.send(frame(20, 7, payload));
  const auto status = client.next();
  EXPECT_EQ(status.type, 10);
  EXPECT_EQ(status.ref, 7);
  EXPECT_EQ(getLe(status.payload, 0, 4), 1u);
  const auto echo = client.next();
  ASSERT_EQ(echo.type, 15);
  EXPECT_EQ(getLe(echo.payload, 0, 2), 1u);  // plain double
  EXPECT_EQ(getLe(echo.payload, 2, 4), 1u);
  // The value follows value type, count and path length (8 bytes) and the 22 characters of the
  // path. 1234.567 was sent and 1234.57 comes back, compared without tolerance.
  EXPECT_EQ(std::bit_cast<double>(getLe(echo.payload, 8 + 22, 8)), 1234.57);

  // A text naming no keyword of an integer node: status 3.
  payload = pathPayload("/dev1234/sigouts/0/on");
  // The text's length goes ahead of it as 32 bits and must match the 5 characters of "maybe".
  putLe(payload, 5, 4);
  for (char c : std::string("maybe")) payload.push_back(static_cast<uint8_t>(c));
  client.send(frame(21, 8, payload));
  const auto keyword = client.next();
  EXPECT_EQ(keyword.type, 10);
  EXPECT_EQ(getLe(keyword.payload, 0, 4), 3u);

  // A read-only numeric node: error reply 0x8013.
  payload = pathPayload("/dev1234/test/readonly");
  putLe(payload, 5, 8);
  client.send(frame(19, 9, payload));
  const auto readOnly = client.next();
  // The refusal arrives as type 16 in place of a status frame, with the code in its first two
  // bytes.
  EXPECT_EQ(readOnly.type, 16);
  EXPECT_EQ(getLe(readOnly.payload, 0, 2), 0x8013u);
}

TEST(TestPeerBinmsg, ControlProtocolPresetsClockAndLog) {
  // A command line the peer does not know ends it before READY, which the helper reports.
  EXPECT_THROW(PeerProcess({"--front", "nonsense"}), std::runtime_error);
  // A fresh peer, so that fault numbers start at 1 and the clock stands at the origin.
  PeerProcess peer({"--front", "binmsg", "--clock-paused"});
  EXPECT_EQ(peer.command("frobnicate"), "ERR unknown command frobnicate");
  EXPECT_TRUE(peer.command("set /dev1234/nothing 1").starts_with("ERR no node"));
  EXPECT_TRUE(peer.command("fault front nonsense close").starts_with("ERR"));
  // The answer names the fault's number, which unfault takes. Removing it works once; the second
  // try is an error.
  EXPECT_EQ(peer.ok("fault front request=getValueRequest stall"), "fault 1");
  EXPECT_EQ(peer.ok("unfault 1"), "");
  EXPECT_TRUE(peer.command("unfault 1").starts_with("ERR"));
  // Moves the paused clock by exactly 600 ticks. The get further down must show the same tick in
  // its timestamp.
  EXPECT_EQ(peer.ok("clock step 600"), "clock " + std::to_string(kOriginTick + 600));
  EXPECT_TRUE(peer.command("hello kind=drn").starts_with("ERR no port"));
  // Real part first, then the imaginary part; the value frame below has them in the same order.
  peer.ok("set /dev1234/test/complex 1.5,-2");

  RawClient client(peer.port("front"));
  client.handshake();
  client.send(frame(4, 3, pathPayload("/dev1234/test/complex")));
  EXPECT_EQ(client.next().type, 6);
  const auto value = client.next();
  ASSERT_EQ(getLe(value.payload, 0, 2), 34u);
  // The value data starts behind 8 fixed bytes and the path: the tick at +0, the real part at +8
  // and the imaginary part at +16.
  const size_t data = 8 + std::string("/dev1234/test/complex").size();
  EXPECT_EQ(getLe(value.payload, data, 8), kOriginTick + 600);
  EXPECT_EQ(std::bit_cast<double>(getLe(value.payload, data + 8, 8)), 1.5);
  EXPECT_EQ(std::bit_cast<double>(getLe(value.payload, data + 16, 8)), -2.0);

  const auto all = peer.log();
  ASSERT_GE(all.size(), 4u);
  // The argument is the number of entries to skip. Asking from two before the end must give
  // exactly two, which holds as long as nothing is logged between the two calls.
  const auto later = peer.log(all.size() - 2);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0], all[all.size() - 2]);
  EXPECT_TRUE(logHas(all, "\"kind\":\"getValueRequest\""));
}

TEST(TestPeerBinmsg, DribbledConnectionDeliversEveryByteSlowly) {
  PeerProcess peer({"--front", "binmsg"});
  // Must be set before the client connects, because the fault applies to connections as they are
  // accepted.
  peer.ok("fault front accept dribble=1");
  // Started before the connection so that the hello line counts. 69 bytes at 2 ms each take about
  // 138 ms, and the lower bound of 100 ms leaves some room.
  const auto start = std::chrono::steady_clock::now();
  RawClient client(peer.port("front"));
  client.handshake();
  client.send(frame(26, 5));
  const auto sync = client.next();
  EXPECT_EQ(sync.type, 27);
  EXPECT_EQ(sync.ref, 5);
  // 39 + 18 + 12 bytes, one every 2 ms at the least.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(TestPeerBinmsg, TruncatedReplyEndsTheConnection) {
  PeerProcess peer({"--front", "binmsg"});
  // The limit counts bytes over the whole reply, so it runs across the two frames that answer a
  // get.
  peer.ok("fault front request=getValueRequest truncate=20");
  RawClient client(peer.port("front"));
  client.handshake();
  client.send(frame(4, 1, pathPayload("/dev1234/demods/0/rate")));
  // Asks for more than can come; the connection ends after 20 bytes and the short result shows
  // where it was cut: 16 bytes of status and 4 of the value frame.
  const auto cut = client.receive(64);
  ASSERT_EQ(cut.size(), 20u);
  EXPECT_EQ(getLe(cut, 0, 2), 6u);    // the status reply whole,
  EXPECT_EQ(getLe(cut, 16, 2), 15u);  // then 4 bytes of the value frame
  EXPECT_TRUE(client.endsWithin(5s));
  // Waits for the entry instead of reading the log at once, since the client may see the end
  // before the peer has logged it. "fin" tells an orderly end from a reset.
  EXPECT_NE(peer.awaitLog("\"kind\":\"closed-by-peer\"").find("\"how\":\"fin\""), std::string::npos);
}

// `close-after=N`: the N-th request is answered whole, then the connection ends with FIN, at once or
// `delay=` later.
TEST(TestPeerBinmsg, CloseAfterNCallsAnswersTheNthThenEndsTheConnection) {
  // Without a delay the command leaves out the delay word altogether, so both forms of it are
  // covered.
  for (const int delayMs : {0, 300}) {
    SCOPED_TRACE(delayMs);
    PeerProcess peer({"--front", "binmsg"});
    peer.ok("fault front close-after=2" + (delayMs ? " delay=" + std::to_string(delayMs) : std::string()));
    RawClient client(peer.port("front"));
    client.handshake();
    // The delay runs from the answer, which the peer writes after the second request arrived: time taken
    // before that request went out, since reading the answer may take a while on a slow machine.
    auto asked = std::chrono::steady_clock::now();
    // Both requests must get their two frames in full. The second is the one that triggers the
    // close, and asked is left holding the time just before it was sent.
    for (uint16_t ref = 1; ref <= 2; ++ref) {
      asked = std::chrono::steady_clock::now();
      client.send(frame(4, ref, pathPayload("/dev1234/demods/0/rate")));
      EXPECT_EQ(client.next().type, 6);
      EXPECT_EQ(client.next().type, 15);
    }
    EXPECT_TRUE(client.endsWithin(5s));
    // Accepts nine tenths of the delay, 270 ms for 300, to allow for coarse timers. For a delay of
    // 0 the check always holds.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(delayMs * 9 / 10));
    EXPECT_NE(peer.awaitLog("\"kind\":\"closed-by-peer\"").find("\"how\":\"fin\""), std::string::npos);
  }
  PeerProcess peer({"--front", "binmsg"});
  // close-after already says how the connection ends, so a second action is refused, as is a count
  // that is not a number.
  EXPECT_TRUE(peer.command("fault front close-after=2 close").starts_with("ERR"));
  EXPECT_TRUE(peer.command("fault front close-after=x").starts_with("ERR"));
}

TEST(TestPeerBinmsg, StreamedDemodSamplesFollowTheirIndex) {
  PeerProcess peer({"--front", "binmsg", "--clock-paused"});
  // Rate 0 and the paused clock leave the emit commands as the source of samples, which makes the
  // frame count and the indexes predictable.
  peer.ok("rate /dev1234/demods/0/sample 0");
  RawClient client(peer.port("front"));
  client.handshake();
  client.send(frame(11, 1, pathPayload("/dev1234/demods/0/sample")));
  EXPECT_EQ(client.next().type, 12);
  EXPECT_EQ(peer.ok("emit /dev1234/demods/0/sample 3"), "emit 1");
  // Skips indexes 3 and 4, so the next sample emitted has index 5 and a timestamp to match.
  EXPECT_EQ(peer.ok("gap /dev1234/demods/0/sample 2"), "gap 1");
  EXPECT_EQ(peer.ok("emit /dev1234/demods/0/sample 1"), "emit 1");

  std::vector<uint64_t> indexes;
  // One frame per emit: the first with three samples, the second with one. The gap sends nothing
  // by itself.
  for (int i = 0; i < 2; ++i) {
    const auto f = client.next();
    ASSERT_EQ(f.type, 15);
    // Streamed values answer no request and carry reference 0.
    EXPECT_EQ(f.ref, 0);
    ASSERT_EQ(getLe(f.payload, 0, 2), 3u);
    const auto count = getLe(f.payload, 2, 4);
    // The path's length is read from the frame, so the offset holds for a path of any length.
    const size_t first = 8 + getLe(f.payload, 6, 2);
    for (size_t s = 0; s < count; ++s) {
      // Records of 64 bytes follow one another without padding. The double at +8 is the index
      // itself, from which the other fields can be worked out.
      const size_t at = first + 64 * s;
      const auto k = static_cast<uint64_t>(std::bit_cast<double>(getLe(f.payload, at + 8, 8)));
      // The timestamp follows the index and not the paused clock: sample 5 lies 300000 ticks after
      // the origin.
      EXPECT_EQ(getLe(f.payload, at, 8), kOriginTick + 60000 * k);  // 1000 samples per second
      EXPECT_EQ(std::bit_cast<double>(getLe(f.payload, at + 16, 8)), -static_cast<double>(k));
      indexes.push_back(k);
    }
  }
  EXPECT_EQ(indexes, (std::vector<uint64_t>{0, 1, 2, 5}));
}

// The value frame of a streamed value: its value type, count, and the offset of its value data.
struct StreamedValue {
  uint16_t valueType = 0;
  uint64_t count = 0;
  size_t data = 0;
};

StreamedValue streamedValue(const Frame& f) {
  // An EXPECT because a fatal assertion cannot be used in a function that returns a value; the
  // caller goes on with whatever the payload holds.
  EXPECT_EQ(f.type, 15);
  return {static_cast<uint16_t>(getLe(f.payload, 0, 2)), getLe(f.payload, 2, 4), 8 + getLe(f.payload, 6, 2)};
}

// A scope shot of 24-bit samples whose trigger lies a quarter sample after a sample, and the device time
// of the oldest servers, read from the frames: triggerTS = lastTS - (l - P - 1) * 2^R + T.
TEST(TestPeerBinmsg, ScopeShotOfWideSamplesWithASubSampleTriggerAndTheDeviceTime) {
  PeerProcess peer({"--front", "binmsg", "--clock-paused"});
  const std::string scope = "/dev1234/scopes/0/wave";
  const std::string time = "/dev1234/status/time";
  peer.ok("rate " + scope + " 0");
  RawClient client(peer.port("front"));
  client.handshake();
  // Subscribes to both nodes and reads each confirmation at once, so the frames that follow are
  // streamed values.
  for (const auto& path : {scope, time}) {
    client.send(frame(11, 1, pathPayload(path)));
    EXPECT_EQ(client.next().type, 12);
  }
  peer.ok("clock step 500");
  EXPECT_EQ(peer.ok("emit " + time + " 1"), "emit 1");
  auto value = client.next();
  auto v = streamedValue(value);
  // Type 2 is the integer without a timestamp, so the value data starts with the device time
  // itself.
  EXPECT_EQ(v.valueType, 2);
  EXPECT_EQ(getLe(value.payload, v.data, 8), kOriginTick + 500);

  // Type 3: 24-bit samples, 4 per 3 dwords; two frames of one packet give l = 8 samples, P = 2, R = 2.
  EXPECT_EQ(peer.ok("emit " + scope + " 1 type=3 dwords=3 frames=2 perpacket=2 pretrigger=2 rate=2 subsample=1"),
            "emit 1");
  const auto packet = client.next();
  v = streamedValue(packet);
  ASSERT_EQ(v.valueType, 35);
  ASSERT_EQ(v.count, 2U);
  EXPECT_EQ(getLe(packet.payload, v.data, 2), 3U);  // frame type
  // 52 bytes of frame header and 12 of samples, the 3 dwords asked for.
  const size_t frameSize = getLe(packet.payload, v.data + 10, 2);
  ASSERT_EQ(frameSize, 52U + 12U);
  const uint64_t lastTs = kOriginTick + 500;
  for (size_t f = 0; f < 2; ++f) {
    // The frames start behind a 12-byte packet header and lie frameSize bytes apart, at 12 and 76.
    const size_t at = v.data + 12 + f * frameSize;
    EXPECT_EQ(getLe(packet.payload, at + 8, 3), f);
    // The 64-bit trigger time is stored in two halves, the low one at +16 and the high one at +40.
    const uint64_t trigger = getLe(packet.payload, at + 16, 4) | getLe(packet.payload, at + 40, 4) << 32;
    // With l = 8, P = 2, R = 2 and T = 1 this is lastTs - 5 * 4 + 1, or 19 ticks before the last
    // sample. Both frames of the shot must give the same time.
    EXPECT_EQ(trigger, lastTs - (5 << 2) + 1);
    EXPECT_EQ(getLe(packet.payload, at + 44, 8), lastTs);
    for (size_t j = 0; j < 4; ++j) {
      // Samples take 3 bytes each with no padding, and the ramp runs on across frames: 0 to 3 in
      // the first, 4 to 7 in the second.
      EXPECT_EQ(getLe(packet.payload, at + 52 + 3 * j, 3), 4 * f + j);
    }
  }
}

// A vector shot over binary messages: value type 71 split into frames, the scope header first, then
// complex samples as word pairs, with the segment count of the header.
TEST(TestPeerBinmsg, ScopeVectorShotSplitOverFrames) {
  PeerProcess peer({"--front", "binmsg", "--clock-paused"});
  const std::string scope = "/dev1234/scopes/0/wave";
  peer.ok("rate " + scope + " 0");
  RawClient client(peer.port("front"));
  client.handshake();
  client.send(frame(11, 1, pathPayload(scope)));
  EXPECT_EQ(client.next().type, 12);
  // The reply counts value frames, not shots. The 144 bytes of header and samples split into three
  // pieces of 48 bytes.
  EXPECT_EQ(peer.ok("emit " + scope + " 1 vector vframes=3 length=10 pretrigger=4 complex segments=2"), "emit 3");
  Bytes whole;
  for (uint64_t i = 0; i < 3; ++i) {
    const auto f = client.next();
    const auto v = streamedValue(f);
    ASSERT_EQ(v.valueType, 71);
    // Skips the 8-byte timestamp and the 16-bit N to reach the 32-byte vector header.
    const size_t h = v.data + 10;
    EXPECT_EQ(getLe(f.payload, v.data, 8), kOriginTick);
    EXPECT_EQ(getLe(f.payload, h, 4), 3U);
    EXPECT_EQ(getLe(f.payload, h + 4, 4), i);
    EXPECT_EQ(getLe(f.payload, h + 8, 4), 2U);            // 32-bit words
    EXPECT_EQ(getLe(f.payload, h + 12, 4), 64U + 80U);    // header and 10 word pairs
    // The offset in words must equal what has been collected so far, 0, 12 and 24, so a gap, an
    // overlap or a wrong order fails.
    EXPECT_EQ(getLe(f.payload, h + 20, 4), whole.size() / 4);
    EXPECT_EQ(getLe(f.payload, h + 28, 4), 16U | 2U << 16);
    // N includes the 32-byte header; the rest is the data carried by this frame.
    const size_t n = getLe(f.payload, v.data + 8, 2) - 32;
    whole.insert(whole.end(), f.payload.begin() + static_cast<std::ptrdiff_t>(h + 32),
                 f.payload.begin() + static_cast<std::ptrdiff_t>(h + 32 + n));
  }
  ASSERT_EQ(whole.size(), 144U);
  // From here on offsets refer to the joined data, which starts with the 64-byte scope header; a
  // single frame would not hold all of it and the samples.
  EXPECT_EQ(getLe(whole, 12, 4), 1U);  // complex samples
  EXPECT_EQ(getLe(whole, 32, 8), kOriginTick + 4);
  EXPECT_EQ(getLe(whole, 48, 4), 2U);
  EXPECT_EQ(getLe(whole, 52, 4), 2U);
  // Scaled by 1/32768, the words i of the ramp read the volts of the 16-bit frames at gain 1.
  EXPECT_EQ(getLe(whole, 16, 8), std::bit_cast<uint64_t>(1.0 / 32768));
  // Each sample is a pair of 32-bit words, i and -i, from byte 64 on. The cast to int32_t brings
  // back the sign that getLe's unsigned result does not show.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(static_cast<int32_t>(getLe(whole, 64 + 8 * i, 4)), static_cast<int32_t>(i)) << i;
    EXPECT_EQ(static_cast<int32_t>(getLe(whole, 68 + 8 * i, 4)), -static_cast<int32_t>(i)) << i;
  }
}

// Pulse-width-analyser waves: one value type 8 record per value, wave k counting on from the last emit.
TEST(TestPeerBinmsg, PulseWidthWavesFollowTheirIndex) {
  PeerProcess peer({"--front", "binmsg", "--clock-paused"});
  const std::string pwa = "/dev1234/pwas/0/wave";
  RawClient client(peer.port("front"));
  client.handshake();
  client.send(frame(11, 1, pathPayload(pwa)));
  EXPECT_EQ(client.next().type, 12);
  // Unlike the samples above, each wave travels in a frame of its own, so two waves count as 2.
  // The next emit goes on with wave 2.
  EXPECT_EQ(peer.ok("emit " + pwa + " 2"), "emit 2");
  EXPECT_EQ(peer.ok("emit " + pwa + " 1"), "emit 1");
  for (uint64_t k = 0; k < 3; ++k) {
    const auto f = client.next();
    const auto v = streamedValue(f);
    ASSERT_EQ(v.valueType, 8);
    ASSERT_EQ(v.count, 1U);
    // The exact size, 48 bytes of head and 8 bins of 32, rules out trailing bytes.
    ASSERT_EQ(f.payload.size(), v.data + 48 + 8 * 32);
    // With the clock paused the waves share one timestamp; they are told apart by the count at +8,
    // which runs from 1000 to 1002.
    EXPECT_EQ(getLe(f.payload, v.data, 8), kOriginTick);
    EXPECT_EQ(getLe(f.payload, v.data + 8, 8), 1000 + k);
    EXPECT_EQ(getLe(f.payload, v.data + 28, 4), 8U);
    EXPECT_EQ(std::bit_cast<double>(getLe(f.payload, v.data + 32, 8)), 1e6);
    for (size_t i = 0; i < 8; ++i) {
      const size_t bin = v.data + 48 + 32 * i;
      // Eighths are exact in binary, so plain equality is enough. For wave 2, bin 3 reads phase
      // 0.375, x = 5, y = -5 and count 4.
      EXPECT_EQ(std::bit_cast<double>(getLe(f.payload, bin, 8)), i / 8.0);
      EXPECT_EQ(std::bit_cast<double>(getLe(f.payload, bin + 8, 8)), static_cast<double>(k + i));
      EXPECT_EQ(std::bit_cast<double>(getLe(f.payload, bin + 16, 8)), -static_cast<double>(k + i));
      EXPECT_EQ(getLe(f.payload, bin + 24, 4), i + 1);
    }
  }
}

}  // namespace
}  // namespace oxmira::testing
