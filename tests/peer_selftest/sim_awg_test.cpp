// The AWG cores of the simulated devices checked from the outside over Cap'n Proto: ELF data nodes that take
// 32-bit words only and log the CRC of what they took, the progress modes, the sequencer status of a running
// core, its error bit and its removable start time stamp.

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "capnp_raw_client.h"
#include "session/session_protocol.capnp.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

namespace oc = oxmira_capnp;
using peerwire::Client;

// A Cap'n Proto session to the kernel of a simulated KVTUW.
struct SimAwgKernel {
  SimAwgKernel()
      : io(kj::setupAsyncIo()),
        peer({"--front", "orch-capnp", "--sim", "--devices", "dev3001:KVTUW"}),
        client(io, peer.port("dev3001")),
        session((client.hello(), client.rpc<oc::Session>())) {}

  // 0 or the error code of a vector set.
  uint32_t setVector(const std::string& path, uint8_t type, const std::string& bytes) {
    auto set = session.setValueRequest();
    set.setPathExpression(path);
    auto vector = set.initValue().initVectorData();
    vector.setVectorElementType(type);
    vector.setData(kj::arrayPtr(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()));
    set.setLookupMode(oc::LookupMode::WITH_EXPANSION);
    auto answer = set.send().wait(client.wait());
    return answer.getResult()[0].isOk() ? 0 : answer.getResult()[0].getErr().getCode();
  }
  void setInt(const std::string& path, int64_t value) {
    auto set = session.setValueRequest();
    set.setPathExpression(path);
    set.initValue().setInt64(value);
    set.setLookupMode(oc::LookupMode::WITH_EXPANSION);
    ASSERT_TRUE(set.send().wait(client.wait()).getResult()[0].isOk());
  }
  // The value of a node as a double; none when the get fails.
  std::optional<double> get(const std::string& path) {
    auto request = session.getValueRequest();
    request.setPathExpression(path);
    auto answer = request.send().wait(client.wait());
    if (!answer.getResult()[0].isOk()) return std::nullopt;
    const auto value = answer.getResult()[0].getOk().getValue();
    return value.isDouble() ? value.getDouble() : static_cast<double>(value.getInt64());
  }

  kj::AsyncIoContext io;
  PeerProcess peer;
  Client client;
  oc::Session::Client session;
  const std::string data = "/dev3001/qachannels/0/generator/elf/data";
  const std::string progress = "/dev3001/qachannels/0/generator/elf/progress";
  const std::string status = "/dev3001/raw/awgs/0/sequencer/status";
};

TEST(SimAwgPeer, ElfDataTakesWordsAndLogsTheirCrc) {
  SimAwgKernel k;
  EXPECT_NE(k.setVector(k.data, 5, "12345678"), 0U);
  EXPECT_EQ(k.get(k.progress), 0.0);
  // The check value of CRC-16/CCITT-FALSE.
  EXPECT_EQ(k.setVector(k.data, 2, "123456789"), 0U);
  EXPECT_NE(k.peer.awaitLog("elf-upload dev3001 0 bytes=9 crc16=0x29b1"), "");
  EXPECT_EQ(k.get(k.progress), 100.0);
  EXPECT_EQ(k.setVector("/dev3001/sgchannels/3/awg/elf/data", 2, std::string(8, '\0')), 0U);
  EXPECT_NE(k.peer.awaitLog("elf-upload dev3001 3 bytes=8 crc16=0x"), "");
}

TEST(SimAwgPeer, ProgressModes) {
  SimAwgKernel k;
  k.peer.ok("awg dev3001 0 progress=ramp:30");
  ASSERT_EQ(k.setVector(k.data, 2, "abcd"), 0U);
  std::vector<double> readings;
  for (int i = 0; i < 5; ++i) readings.push_back(k.get(k.progress).value_or(-1));
  EXPECT_EQ(readings, (std::vector<double>{30, 60, 90, 100, 100}));
  k.peer.ok("awg dev3001 0 progress=stall");
  ASSERT_EQ(k.setVector(k.data, 2, "abcd"), 0U);
  EXPECT_EQ(k.get(k.progress), 40.0);
  EXPECT_EQ(k.get(k.progress), 40.0);
  k.peer.ok("awg dev3001 1 progress=preset:100");
  EXPECT_EQ(k.get("/dev3001/qachannels/1/generator/elf/progress"), 100.0);
  EXPECT_EQ(k.peer.command("awg dev3001 7 progress=instant").rfind("ERR", 0), 0U);
  EXPECT_EQ(k.peer.command("awg dev3001 0 progress=slow").rfind("ERR", 0), 0U);
}

// A core's chunk delay holds every vector offered to its ELF data node (here the one set of Cap'n Proto) and
// no other core's; the vector is still taken.
TEST(SimAwgPeer, ChunkDelayHoldsTheCoresTransfers) {
  SimAwgKernel k;
  const auto secondsOf = [&](const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(k.setVector(path, 2, "abcd"), 0U);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  k.peer.ok("awg dev3001 0 chunkdelay=1000");
  EXPECT_GE(secondsOf(k.data), 1.0);
  EXPECT_NE(k.peer.awaitLog("elf-upload dev3001 0 bytes=4"), "");
  EXPECT_LT(secondsOf("/dev3001/sgchannels/2/awg/elf/data"), 1.0);
  k.peer.ok("awg dev3001 0 chunkdelay=0");
  EXPECT_LT(secondsOf(k.data), 1.0);
  EXPECT_EQ(k.peer.command("awg dev3001 0 chunkdelay=1001").rfind("ERR", 0), 0U);
  EXPECT_EQ(k.peer.command("awg dev3001 0 chunkdelay=-1").rfind("ERR", 0), 0U);
}

TEST(SimAwgPeer, SequencerStatusFollowsEnableRunAndErrorBit) {
  SimAwgKernel k;
  EXPECT_EQ(k.get(k.status), 0.0);
  k.setInt("/dev3001/qachannels/0/generator/enable", 1);
  EXPECT_EQ(k.get(k.status), 1.0);
  EXPECT_GT(k.get("/dev3001/raw/awgs/0/sequencer/starttimestamp").value_or(0), 0.0);
  k.peer.ok("awg dev3001 0 error=on");
  EXPECT_EQ(k.get(k.status), 9.0);
  k.peer.ok("awg dev3001 0 error=off");
  k.peer.ok("awg dev3001 0 run=0");
  EXPECT_EQ(k.get(k.status), 0.0);
  EXPECT_EQ(k.get("/dev3001/qachannels/0/generator/enable"), 0.0);
  k.peer.ok("awg dev3001 0 starttimestamp=off");
  EXPECT_FALSE(k.get("/dev3001/raw/awgs/0/sequencer/starttimestamp"));
}

TEST(SimAwgModels, AwgOptionBuildsTheRawCores) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--devices", "dev4001:KVTEN"});
  EXPECT_EQ(peer.command("set /dev4001/raw/awgs/0/elf/progress 1").rfind("ERR", 0), 0U);
  peer.ok("awg dev4001 option=on");
  peer.ok("set /dev4001/raw/awgs/0/elf/progress 1");
  peer.ok("awg dev4001 option=off");
  EXPECT_EQ(peer.command("set /dev4001/raw/awgs/0/elf/progress 1").rfind("ERR", 0), 0U);
}

}  // namespace
}  // namespace oxmira::testing
