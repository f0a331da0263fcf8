// Multi-device sync of the simulated devices: the group lock nodes, the read-counted models (ready bits,
// clocks), the trigger wiring, the device times and their synchronisation, and the `mds` control refusals.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim_client.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

using namespace peerwire;

const std::vector<std::string> kArgs = {
    "--front",        "binmsg",    "--sim",
    "--clock-paused", "--devices", "dev1101:RMDEN,dev1102:RMDEN,dev1103:RMDEN,dev4401:WKFEB,dev4402:WKFEB"};

int64_t readInt(SimClient& client, const std::string& path) {
  return static_cast<int64_t>(getLe(client.get(path)->data, 8, 8));
}

TEST(SimMds, GroupLockFollowsKeepAliveReleaseHolderAndNoLock) {
  PeerProcess peer(kArgs);
  SimClient client(peer.port("front"));
  EXPECT_EQ(readInt(client, "/vx/mds/groups/0/locked"), 0);
  client.setInt("/vx/mds/groups/0/keepalive", 1);
  EXPECT_EQ(readInt(client, "/vx/mds/groups/0/locked"), 1);
  client.setInt("/vx/mds/groups/0/locked", 0);
  EXPECT_EQ(readInt(client, "/vx/mds/groups/0/locked"), 0);

  peer.ok("mds nolock 2 on");
  client.setInt("/vx/mds/groups/2/keepalive", 1);
  EXPECT_EQ(readInt(client, "/vx/mds/groups/2/locked"), 0);

  peer.ok("mds hold 3 status=2 devices=dev1101%2Cdev1102");
  EXPECT_EQ(readInt(client, "/vx/mds/groups/3/locked"), 1);
  EXPECT_EQ(readInt(client, "/vx/mds/groups/3/status"), 2);
  const auto devices = client.get("/vx/mds/groups/3/devices");
  ASSERT_TRUE(devices.has_value());
  EXPECT_NE(std::string(devices->data.begin(), devices->data.end()).find("dev1101,dev1102"),
            std::string::npos);
  peer.ok("mds release 3");
  EXPECT_EQ(readInt(client, "/vx/mds/groups/3/locked"), 0);
}

// Ready: 0 for n reads after a start code, then the done bit; the error bit on demand. External clock: 0 for
// n reads after a write of 1. Reference clock status: 1 for its first n reads.
TEST(SimMds, ModelsCountReads) {
  PeerProcess peer(kArgs);
  SimClient client(peer.port("front"));
  peer.ok("mds ready dev1101 2");
  client.setInt("/dev1101/raw/mds/start", 2);
  EXPECT_EQ(readInt(client, "/dev1101/raw/mds/ready"), 0);
  EXPECT_EQ(readInt(client, "/dev1101/raw/mds/ready"), 0);
  EXPECT_EQ(readInt(client, "/dev1101/raw/mds/ready"), 4);
  peer.ok("mds error dev1101 on");
  EXPECT_EQ(readInt(client, "/dev1101/raw/mds/ready"), 12);
  client.setInt("/dev1101/raw/mds/start", 3);
  EXPECT_EQ(readInt(client, "/dev1101/raw/mds/ready"), 8);

  peer.ok("mds settle dev1102 2");
  client.setInt("/dev1102/system/extclk", 1);
  EXPECT_EQ(readInt(client, "/dev1102/system/extclk"), 0);
  EXPECT_EQ(readInt(client, "/dev1102/system/extclk"), 0);
  EXPECT_EQ(readInt(client, "/dev1102/system/extclk"), 1);
  peer.ok("mds lose dev1102");
  EXPECT_EQ(readInt(client, "/dev1102/system/extclk"), 0);

  EXPECT_EQ(readInt(client, "/dev4401/system/clocks/referenceclock/status"), 1);
  EXPECT_EQ(readInt(client, "/dev4401/system/clocks/referenceclock/status"), 0);
  EXPECT_EQ(readInt(client, "/dev1103/raw/mds/measure"), 30);
  peer.ok("mds delay dev1103 -7");
  EXPECT_EQ(readInt(client, "/dev1103/raw/mds/measure"), -7);
}

// A trigger reaches the next device of the family's loop (or what `wire` says); a write of 0 clears what a
// device received. Start 15 sends the oscillator pulse (bit 1) to the devices at 14.
TEST(SimMds, TriggerWiringAndOscillatorPulse) {
  PeerProcess peer(kArgs);
  SimClient client(peer.port("front"));
  client.setInt("/dev1103/raw/mds/trigger", 1);
  EXPECT_EQ(readInt(client, "/dev1101/raw/mds/trigger"), 1);
  EXPECT_EQ(readInt(client, "/dev1102/raw/mds/trigger"), 0);
  client.setInt("/dev1101/raw/mds/trigger", 0);
  EXPECT_EQ(readInt(client, "/dev1101/raw/mds/trigger"), 0);

  peer.ok("mds wire dev1101>dev1103 dev1101>dev1102");
  client.setInt("/dev1101/raw/mds/trigger", 1);
  EXPECT_EQ(readInt(client, "/dev1102/raw/mds/trigger"), 1);
  EXPECT_EQ(readInt(client, "/dev1103/raw/mds/trigger"), 1);
  peer.ok("mds wire default");

  peer.ok("mds pulse dev4402 off");
  client.setInt("/dev4402/raw/mds/start", 14);
  client.setInt("/dev4401/raw/mds/start", 15);
  EXPECT_EQ(readInt(client, "/dev4401/raw/mds/trigger"), 2);
  EXPECT_EQ(readInt(client, "/dev4402/raw/mds/trigger"), 0);
}

// Device times: `mds time` sets one; a written timestamp is taken at start 7 (every device) or at dspreset
// (that device); a written sync time (seconds) at syncreset.
TEST(SimMds, DeviceTimesAndTheirSynchronisation) {
  PeerProcess peer(kArgs);
  SimClient client(peer.port("front"));
  peer.ok("mds time dev1101 9223372036854775000");
  EXPECT_EQ(readInt(client, "/dev1101/status/time"), 9223372036854775000);
  EXPECT_EQ(readInt(client, "/dev1101/raw/mds/timestamp"), 9223372036854775000);

  client.setInt("/dev1102/raw/mds/timestamp", 5000000000);
  client.setInt("/dev1103/raw/mds/timestamp", 5000000008);
  EXPECT_NE(readInt(client, "/dev1102/status/time"), 5000000000);
  client.setInt("/dev1101/raw/mds/start", 7);
  EXPECT_EQ(readInt(client, "/dev1102/status/time"), 5000000000);
  EXPECT_EQ(readInt(client, "/dev1103/status/time"), 5000000008);

  client.setInt("/dev1102/raw/mds/timestamp", 7000000000);
  client.setInt("/dev1102/raw/mds/dspreset", 1);
  EXPECT_EQ(readInt(client, "/dev1102/status/time"), 7000000000);

  client.setDouble("/dev1101/system/synctime", 1001.25);
  client.setInt("/dev1101/system/syncreset", 1);
  EXPECT_EQ(readInt(client, "/dev1101/status/time"), 60075000000);
}

TEST(SimMds, ControlRefusals) {
  PeerProcess peer(kArgs);
  for (const char* line :
       {"mds", "mds ready", "mds ready dev9999 1", "mds ready dev1101 x", "mds error dev1101 maybe",
        "mds hold 4", "mds nolock 0 sometimes", "mds wire dev1101-dev1102", "mds wire dev1101>dev9",
        "mds hold 0 colour=red", "mds frobnicate dev1101 1"}) {
    EXPECT_EQ(peer.command(line).substr(0, 3), "ERR") << line;
  }
}

}  // namespace
}  // namespace oxmira::testing
