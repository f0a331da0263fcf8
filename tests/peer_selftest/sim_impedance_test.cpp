// The impedance unit of the simulated device: its nodes exist with their defaults, settings take sets, and
// the `blob` control command shows what a vector sink holds.

#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <numbers>
#include <string>
#include <thread>

#include "sim_client.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

using namespace peerwire;

TEST(SimImpedance, UnitNodesExistAndTakeSets) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--devices", "dev1234:PZ"});
  SimClient client(peer.port("front"));
  for (const char* path :
       {"/dev1234/system/boardrevisions/0", "/dev1234/system/compdelay/delays/1", "/dev1234/system/impedance/filter",
        "/dev1234/system/impedance/calib/user/valid", "/dev1234/imps/0/voltage/invert", "/dev1234/imps/0/output/demod",
        "/dev1234/imps/0/calib/user/enable", "/dev1234/sigouts/0/amplitudes/3", "/dev1234/sigouts/0/enables/0"}) {
    EXPECT_TRUE(client.get(path).has_value()) << path;
  }
  EXPECT_FALSE(client.get("/dev1234/imps/0/calib/nothing").has_value());
  EXPECT_EQ(client.setInt("/dev1234/imps/0/output/select", 1), 1);
  EXPECT_EQ(client.setInt("/dev1234/imps/0/calib/internal/enable", 1), 1);
  EXPECT_EQ(client.setDouble("/dev1234/sigouts/0/amplitudes/1", 0.5), 0.5);
  EXPECT_EQ(peer.ok("history /dev1234/imps/0/calib/internal/enable").substr(0, 9), "history 2");
}

TEST(SimImpedance, BlobCommandShowsTheSinksContent) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--devices", "dev1234:PZ"});
  EXPECT_EQ(peer.ok("blob /dev1234/raw/impedance/calib/user/binarydata"), "blob 5 0");
  peer.ok("set /dev1234/raw/impedance/calib/internal/binarydata 1,2");
  EXPECT_EQ(peer.ok("blob /dev1234/raw/impedance/calib/internal/binarydata"),
            "blob 5 16 000000000000f03f0000000000000040");
  EXPECT_EQ(peer.command("blob /dev1234/imps/0/mode").substr(0, 3), "ERR");
  EXPECT_EQ(peer.command("blob").substr(0, 3), "ERR");
}

TEST(SimImpedance, MountedStandardDrivesTheImpedanceAndItsDemodulators) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--devices", "dev1234:PZ"});
  SimClient client(peer.port("front"));
  client.setDouble("/dev1234/oscs/0/freq", 1000);
  client.setDouble("/dev1234/sigouts/0/amplitude", 0.5);
  // R 100 ohm parallel C 1 uF: the impedance at 1 kHz, the voltage across it and the current through it
  // when 0.5 V drive it through 100 ohm.
  peer.ok("standard dev1234 100 1e-6");
  const std::complex<double> z = 100.0 / std::complex<double>(1, 2 * std::numbers::pi * 1000 * 100 * 1e-6);
  for (const char* path : {"/dev1234/imps/0/sample", "/dev1234/demods/0/sample", "/dev1234/demods/1/sample"}) {
    client.subscribe(path);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.sync();
  const auto expectLast = [&](const char* path, std::complex<double> value) {
    const auto samples = client.samples(path);
    ASSERT_FALSE(samples.empty()) << path;
    EXPECT_NEAR(samples.back().x, value.real(), 1e-9 * std::abs(value)) << path;
    EXPECT_NEAR(samples.back().y, value.imag(), 1e-9 * std::abs(value)) << path;
  };
  expectLast("/dev1234/imps/0/sample", z);
  expectLast("/dev1234/demods/0/sample", 0.5 * z / (z + 100.0));
  expectLast("/dev1234/demods/1/sample", 0.5 / (z + 100.0));

  peer.ok("standard dev1234 short");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.sync();
  expectLast("/dev1234/imps/0/sample", 0);
  expectLast("/dev1234/demods/1/sample", 0.005);
  peer.ok("standard dev1234 none");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.sync();
  client.samples("/dev1234/demods/0/sample");
  const auto resonance = client.samples("/dev1234/imps/0/sample");
  ASSERT_FALSE(resonance.empty());
  EXPECT_NEAR(resonance.back().x, 1000.0 / (1 + 100 * (0.01 - 100) * (0.01 - 100)), 1e-6);
  for (const char* bad : {"standard dev1234", "standard dev1234 -1 0", "standard dev1234 1 x", "standard dev9 short"}) {
    EXPECT_EQ(peer.command(bad).substr(0, 3), "ERR") << bad;
  }
}

TEST(SimImpedance, UserCompensationTakesBytes) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--devices", "dev1234:PZ"});
  peer.ok("set /dev1234/system/impedance/calib/user/data bytes:0:000102030405060708090a0b");
  EXPECT_EQ(peer.ok("blob /dev1234/system/impedance/calib/user/data"), "blob 0 12 000102030405060708090a0b");
}

}  // namespace
}  // namespace oxmira::testing
