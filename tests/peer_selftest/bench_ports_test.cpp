// The benchmark baselines of the test peer answer as their benchmarks expect.

#include <capnp/any.h>
#include <capnp/ez-rpc.h>
#include <gtest/gtest.h>

#include <kj/async-io.h>

#include <algorithm>
#include <vector>

#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

// Talks to four raw ports in turn, each over its own connection, so bytes left over on one cannot
// disturb the next.
TEST(TestPeerBench, RawBaselinesEchoSinkAndBlast) {
  PeerProcess peer({"--front", "binmsg", "--bench"});
  // Declared before the streams and so destroyed after them, since they depend on its event loop.
  auto io = kj::setupAsyncIo();
  auto& network = io.provider->getNetwork();
  const auto connect = [&](const char* name) {
    return network.parseAddress("127.0.0.1", peer.port(name))
        .wait(io.waitScope)
        ->connect()
        .wait(io.waitScope);
  };

  auto echo = connect("echo");
  echo->write("ping", 4).wait(io.waitScope);
  char back[4];
  echo->read(back, 4).wait(io.waitScope);
  EXPECT_EQ(std::string(back, 4), "ping");

  // Puts the lowest byte first whatever the host's byte order: 100000 (0x186A0) becomes a0 86 01
  // and five zeros.
  const auto littleEndian = [](uint64_t value, kj::byte* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<kj::byte>(value >> (8 * i));
  };
  auto sink = connect("sink");
  const uint64_t length = 100000;
  kj::byte header[8];
  littleEndian(length, header);
  sink->write(header, 8).wait(io.waitScope);
  // The body gets no particular content, because the test looks at nothing but the single byte the
  // sink answers after the announced length.
  const auto body = kj::heapArray<kj::byte>(length);
  sink->write(body.begin(), body.size()).wait(io.waitScope);
  kj::byte done = 0;
  sink->read(&done, 1).wait(io.waitScope);
  EXPECT_EQ(done, 1);

  auto blast = connect("blast");
  auto zeros = kj::heapArray<kj::byte>(65536);
  // No request goes out first: this port is expected to send as soon as it is connected. The read
  // completes once the whole buffer is filled.
  blast->read(zeros.begin(), zeros.size()).wait(io.waitScope);
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](kj::byte b) { return b == 0; }));

  // The paced port sends zeros at the rate asked for (here about 0.1 s for the buffer).
  auto paced = connect("paced");
  kj::byte rate[8];
  // Asks for 655360 bytes per second, ten times the buffer. The test checks the content, not the
  // time taken.
  littleEndian(zeros.size() * 10, rate);
  paced->write(rate, 8).wait(io.waitScope);
  // The buffer still holds zeros from the blast port, so it is overwritten with ones; otherwise
  // the check below would pass without any data arriving.
  std::fill(zeros.begin(), zeros.end(), kj::byte{1});
  paced->read(zeros.begin(), zeros.size()).wait(io.waitScope);
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](kj::byte b) { return b == 0; }));
}

TEST(TestPeerBench, TheAcknowledgingSinkAnswersEveryFrameUnderItsReference) {
  PeerProcess peer({"--front", "binmsg", "--bench"});
  auto io = kj::setupAsyncIo();
  auto acks = io.provider->getNetwork()
                  .parseAddress("127.0.0.1", peer.port("acks"))
                  .wait(io.waitScope)
                  ->connect()
                  .wait(io.waitScope);
  // Three frames (12-byte header: type, 0, length, reference, 0) written in pieces that cut a header and a
  // payload: a frame of 12 bytes, one of 1,036 and one of 20.
  std::vector<kj::byte> frames;
  // Length includes the 12-byte header, so it must be at least 12. Two bytes of it are filled in,
  // which is enough below 65536: 1036 becomes 0c 04.
  const auto frame = [&frames](uint16_t reference, uint32_t length) {
    const kj::byte header[12] = {31,
                                 0,
                                 0,
                                 0,
                                 static_cast<kj::byte>(length),
                                 static_cast<kj::byte>(length >> 8),
                                 0,
                                 0,
                                 static_cast<kj::byte>(reference),
                                 static_cast<kj::byte>(reference >> 8),
                                 0,
                                 0};
    frames.insert(frames.end(), header, header + 12);
    // A frame of length 12 gets no payload bytes here.
    frames.resize(frames.size() + length - 12, kj::byte{0xAB});
  };
  // The two bytes of each reference differ, so an answer with swapped bytes would fail.
  frame(0x0102, 12);
  frame(0x0304, 1036);
  frame(0x0506, 20);
  size_t sent = 0;
  // The cuts are end positions in the whole buffer, not sizes. Position 5 lies in the first
  // header; 30 lies 6 bytes into the second payload, which starts at 24. The last write sends the
  // remaining 1038 of 1068 bytes.
  for (const size_t cut : {size_t{5}, size_t{30}, frames.size()}) {
    acks->write(frames.data() + sent, cut - sent).wait(io.waitScope);
    sent = cut;
  }
  kj::byte answers[36];
  // Waits for all three 12-byte answers, which must come in the order of the frames.
  acks->read(answers, sizeof answers).wait(io.waitScope);
  const uint16_t references[] = {0x0102, 0x0304, 0x0506};
  for (size_t i = 0; i < 3; ++i) {
    const kj::byte* answer = answers + 12 * i;
    EXPECT_EQ(answer[0], 32) << i;
    EXPECT_EQ(answer[4], 12) << i;
    EXPECT_EQ(answer[8] | answer[9] << 8, references[i]) << i;
  }
}

TEST(TestPeerBench, CapnpEchoAnswersAnyCallWithItsParameters) {
  PeerProcess peer({"--front", "binmsg", "--bench"});
  capnp::EzRpcClient client("127.0.0.1", peer.port("capnp-echo"));
  auto main = client.getMain();
  // The interface id and method number belong to no schema used here. A typeless request carries
  // any pointer as its parameters, so the echo has to work without knowing the type.
  auto request = main.typelessRequest(0x1234567890abcdefull, 3, nullptr);
  request.setAs<capnp::Text>("echo me");
  auto response = request.send().wait(client.getWaitScope());
  EXPECT_EQ(std::string(response.getAs<capnp::Text>().cStr()), "echo me");
}

}  // namespace
}  // namespace oxmira::testing
