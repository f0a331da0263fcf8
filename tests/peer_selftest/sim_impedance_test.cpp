// The impedance unit of the simulated device: its nodes exist with their defaults, settings take sets, and
// the `blob` control command shows what a vector sink holds.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace oxmira::testing
