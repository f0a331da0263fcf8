// The multi-device sync module against the simulated devices of the loopback peer: every family synchronised
// and monitored, the writes the steps make in their order (from the peer's log), the group lock protocol with
// another holder and with a server that never locks, take-over, the group check, trigger-loop discovery, and
// bad values from devices and server (time near 2^63, unparsable revisions, odd DEVICES, STATUS outside
// -1..2).

#include "modules/multi-device-sync/multi_device_sync_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modules/common/module_session.h"
#include "modules/multi-device-sync/mds_strategies.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Two NX4, three RMD, two PZ, three WKFEB devices and two of a family without a strategy.
const std::vector<std::string> kDevices = {
    "--front",
    "binmsg",
    "--sim",
    "--clock-paused",
    "--devices",
    "dev1101:NX4,dev1102:NX4,dev2201:RMDEN,dev2202:RMDEN,dev2203:RMDEN,"
    "dev3301:PZ,dev3302:PZ,dev4401:WKFEB,dev4402:WKFEB,dev4403:WKFEB,"
    "dev5501:KVT,dev5502:KVT"};

class MultiDeviceSyncPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_unique<testing::PeerProcess>(kDevices);
    module = makeModule();
  }
  void TearDown() override {
    for (auto& m : modules) m->stop();
  }

  std::shared_ptr<MultiDeviceSyncModule> makeModule(
      std::chrono::milliseconds lockWait = std::chrono::milliseconds(200)) {
    auto made =
        SharedOnly<MultiDeviceSyncModule>::makeShared(carrier,
                                                      std::make_shared<ClientModuleSession>(makeModuleSession(
                                                          "127.0.0.1", peer->port("front"), VX_API_LEVEL6)),
                                                      "", "");
    MultiDeviceSyncTimings timings;
    timings.pass = timings.lockPoll = timings.observer = std::chrono::milliseconds(1);
    timings.lockWait = lockWait;
    timings.strategySleep = std::chrono::milliseconds(1);
    made->setTimings(timings);
    made->start();
    made->execute();
    modules.push_back(made);
    return made;
  }

  void set(const std::string& name, int64_t value) { module->set("multiDeviceSyncModule/" + name, value); }
  void set(const std::string& name, const std::string& value) {
    module->set("multiDeviceSyncModule/" + name, value);
  }
  int64_t status() { return module->getInt("multiDeviceSyncModule/status"); }
  std::string message() { return module->getString("multiDeviceSyncModule/message"); }
  int64_t start() { return module->getInt("multiDeviceSyncModule/start"); }
  int64_t server(const std::string& node, int group = 0) {
    return client().getInt(NodePath("/vx/mds/groups/" + std::to_string(group) + "/" + node));
  }
  ClientSession& client() {
    if (!observer) observer = makeModuleSession("127.0.0.1", peer->port("front"), VX_API_LEVEL6);
    return *observer;
  }

  // Starts a synchronisation of `devices` in group 0 and waits until it succeeded (status 2) or failed.
  bool synchronise(const std::string& devices) {
    set("group", 0);
    set("devices", devices);
    set("start", 1);
    return waitUntil([&] { return status() == 2 || (status() == -1 && start() == 0); }) && status() == 2;
  }
  // Waits for a failure: status -1, `start` cleared and the group released.
  bool failed() {
    return waitUntil([&] { return status() == -1 && start() == 0 && server("locked") == 0; });
  }
  // The scalar sets since `since` whose path ends in `node`: (device, value) in order.
  std::vector<std::pair<std::string, int64_t>> sets(uint64_t since, const std::string& node) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& [path, value] : peer->numericSets(since)) {
      if (path.size() > node.size() && path.compare(path.size() - node.size(), node.size(), node) == 0) {
        out.emplace_back(path.substr(1, path.find('/', 1) - 1), static_cast<int64_t>(value));
      }
    }
    return out;
  }
  uint64_t mark() { return peer->log().size(); }

  ExceptionCarrier carrier{16};
  std::unique_ptr<testing::PeerProcess> peer;
  std::vector<std::shared_ptr<MultiDeviceSyncModule>> modules;
  std::shared_ptr<MultiDeviceSyncModule> module;
  std::unique_ptr<ClientSession> observer;
};

// Every family reaches status 2 with the group locked and its STATUS and DEVICES written; clearing `start`
// empties `message`, writes STATUS 0 and releases the group.
TEST_F(MultiDeviceSyncPeer, EveryFamilySynchronisesAndReleases) {
  const struct {
    std::string devices;
    std::string message;
  } cases[] = {
      {"dev1101,,dev1102,", "Sync Done. Monitoring..."},
      {"dev2201,dev2202,dev2203", "Synchronization done. Monitoring..."},
      {"dev3301, dev3302", "Sync Done. Monitoring..."},
      {"dev4401,dev4402,dev4403", "Synchronization done. Monitoring..."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(synchronise(c.devices)) << c.devices << ": " << message();
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(server("status"), 2);
    EXPECT_EQ(server("locked"), 1);
    EXPECT_EQ(client().getString(NodePath("/vx/mds/groups/0/devices")), c.devices);
    set("start", 0);
    ASSERT_TRUE(waitUntil([&] { return server("locked") == 0; })) << c.devices;
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(message(), "");
    EXPECT_EQ(server("status"), 0);
  }
}

// The RMD sequence as the devices see it: delays summed by applyDelay, then per device from the last for the
// timestamp preparation; the timestamps 8 ticks apart with device 0 last; disable writes start 0.
TEST_F(MultiDeviceSyncPeer, RmdWritesDelaysAndTimestampsInOrder) {
  const uint64_t since = mark();
  ASSERT_TRUE(synchronise("dev2201,dev2202,dev2203")) << message();
  const std::vector<std::pair<std::string, int64_t>> delays = {
      {"dev2202", 20}, {"dev2203", 50}, {"dev2203", 10}, {"dev2202", 40}, {"dev2201", 0}};
  EXPECT_EQ(sets(since, "/raw/mds/trigdelay"), delays);
  const auto stamps = sets(since, "/raw/mds/timestamp");
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_EQ(stamps[0].second - stamps[1].second, 16);
  EXPECT_EQ(stamps[2].second - stamps[1].second, 8);
  std::vector<int64_t> codes;
  for (const auto& [device, code] : sets(since, "/raw/mds/start")) {
    if (device == "dev2201") codes.push_back(code);
  }
  EXPECT_EQ(codes, (std::vector<int64_t>{0, 2, 3, 5, 10, 11, 7, 9}));

  const uint64_t before = mark();
  set("start", 0);
  ASSERT_TRUE(waitUntil([&] { return server("locked") == 0; }));
  EXPECT_EQ(sets(before, "/raw/mds/start"),
            (std::vector<std::pair<std::string, int64_t>>{{"dev2201", 0}, {"dev2202", 0}, {"dev2203", 0}}));
}

// Failures inside the steps: each ends with status -1, `start` 0, LOCKED 0 and the step's text.
TEST_F(MultiDeviceSyncPeer, StepFailuresReleaseTheGroup) {
  const struct {
    std::string setup;
    std::string undo;
    std::string devices;
    std::string message;
  } cases[] = {
      {"mds ready dev2202 1000000", "mds ready dev2202 1", "dev2201,dev2202,dev2203",
       "Timeout during trigger cable delay calibration. Please check the trigger cables."},
      {"mds settle dev2203 1000000", "mds settle dev2203 0", "dev2201,dev2202,dev2203",
       "Timeout during external lock wait. The following device(s) did not lock in time:\nDevice dev2203"},
      {"mds settle dev4402 1000000", "mds settle dev4402 0", "dev4401,dev4402,dev4403",
       "Timeout while waiting for extclock to be ready."},
      // The error bit fails the run at once, without a text of its own: the last progress text stays.
      {"mds error dev2202 on", "mds error dev2202 off", "dev2201,dev2202,dev2203",
       "Trigger line delay calibration..."},
  };
  for (const auto& c : cases) {
    peer->ok(c.setup);
    EXPECT_FALSE(synchronise(c.devices)) << c.setup;
    ASSERT_TRUE(failed()) << c.setup;
    EXPECT_EQ(message(), c.message) << c.setup;
    EXPECT_EQ(server("status"), -1);
    peer->ok(c.undo);
  }
}

// Trigger-loop discovery: the loop order renumbers and reorders the group; wiring faults are connection
// errors, also activity at a device already in the chain.
TEST_F(MultiDeviceSyncPeer, TriggerLoopDiscovery) {
  peer->ok("mds wire dev4401>dev4402 dev4402>dev4403 dev4403>dev4401");
  uint64_t since = mark();
  ASSERT_TRUE(synchronise("dev4401,dev4403,dev4402")) << message();
  EXPECT_EQ(sets(since, "/raw/mds/index"),
            (std::vector<std::pair<std::string, int64_t>>{{"dev4401", 0}, {"dev4402", 1}, {"dev4403", 2}}));
  // Delays 10, 20, 30 in loop order (S = 60): 3333 * 2 + 60 - 20 and 3333 + 60 - 50.
  EXPECT_EQ(sets(since, "/raw/mds/trigdelay").front(), (std::pair<std::string, int64_t>{"dev4401", 0}));
  // Only the measured delays are programmed (the timestamp preparation writes trigger delays on RMD only),
  // and the preparation runs from the last device of the loop to the first.
  const auto delays = sets(since, "/raw/mds/trigdelay");
  ASSERT_EQ(delays.size(), 3u);
  std::vector<std::string> preparation;
  for (const auto& [device, code] : sets(since, "/raw/mds/start")) {
    if (code == 10) preparation.push_back(device);
  }
  EXPECT_EQ(preparation, (std::vector<std::string>{"dev4403", "dev4402", "dev4401"}));
  EXPECT_EQ(delays[1], (std::pair<std::string, int64_t>{"dev4402", 6706}));
  EXPECT_EQ(delays[2], (std::pair<std::string, int64_t>{"dev4403", 3343}));
  set("start", 0);
  ASSERT_TRUE(waitUntil([&] { return server("locked") == 0; }));

  const std::string prefix = "Error: Check if devices are correctly connected! ";
  const struct {
    std::string wiring;
    std::string reason;
  } cases[] = {
      {"dev4401>dev4402 dev4401>dev4403", "(activity found at more than 1 device)"},
      {"dev4401>dev4402", "(no activity found)"},
      {"dev4401>dev4402 dev4402>dev4401", "(activity found at a device already in the chain)"},
      {"dev4401>dev4402 dev4402>dev4403 dev4403>dev4402", "(loop not closed)"},
  };
  for (const auto& c : cases) {
    peer->ok("mds wire " + c.wiring);
    EXPECT_FALSE(synchronise("dev4401,dev4402,dev4403")) << c.wiring;
    ASSERT_TRUE(failed()) << c.wiring;
    EXPECT_EQ(message(), prefix + c.reason) << c.wiring;
  }
}

// The group check's texts; the next pass puts status -1 on the group and releases it.
TEST_F(MultiDeviceSyncPeer, GroupCheckFailures) {
  const struct {
    std::string devices;
    std::string message;
  } cases[] = {
      {"dev1101", "Error: Too few devices detected!"},
      {"dev1101,dev3301", "Error: Devices are of incompatible types! dev1101 is of type NX4 (family NX4), dev3301 of "
                          "type PZ (family PZ); the devices of a group are of one family."},
      {"dev2201,dev2202,dev1102", "Error: Devices are of incompatible types! dev2201 is of type RMDEN (family RMD), "
                                  "dev1102 of type NX4 (family NX4); the devices of a group are of one family."},
      {"dev1101,dev9999", "Error: Could not connect all devices."},
      {"dev1101,../dev1102", "Error: Could not connect all devices."},
      {"dev1101,dev1102/raw", "Error: Could not connect all devices."},
      {"dev5501,dev5502", "Error: Unkown device family "},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(synchronise(c.devices)) << c.devices;
    ASSERT_TRUE(failed()) << c.devices;
    EXPECT_THAT(message(), StartsWith(c.message)) << c.devices;
  }
}

// Another holder: the module only mirrors STATUS (also one outside -1..2) and DEVICES (also an odd text).
TEST_F(MultiDeviceSyncPeer, AnotherHolderIsObserved) {
  peer->ok("mds hold 1 status=99 devices=dev1101,,..%2Fx,$group$");
  const uint64_t since = mark();
  set("group", 1);
  set("start", 1);
  // Status and devices are mirrored one after the other within a pass.
  ASSERT_TRUE(waitUntil([&] {
    return status() == 99 && module->getString("multiDeviceSyncModule/devices") == "dev1101,,../x,$group$";
  }));
  EXPECT_EQ(message(), "Devices are synchronized by another session.");
  EXPECT_TRUE(sets(since, "/keepalive").empty());
  EXPECT_EQ(server("locked", 1), 1);
}

// A server that never sets LOCKED: the claim gives up after its bound with an error, and a module stopped
// while it waits ends at once.
TEST_F(MultiDeviceSyncPeer, ServerThatNeverLocks) {
  peer->ok("mds nolock 0 on");
  EXPECT_FALSE(synchronise("dev1101,dev1102"));
  ASSERT_TRUE(failed());
  EXPECT_EQ(message(), "Error: The data server did not lock the group.");

  auto waiting = makeModule(std::chrono::minutes(10));
  waiting->set("multiDeviceSyncModule/group", int64_t{0});
  waiting->set("multiDeviceSyncModule/devices", std::string("dev1101,dev1102"));
  waiting->set("multiDeviceSyncModule/start", int64_t{1});
  ASSERT_TRUE(waitUntil(
      [&] { return waiting->getString("multiDeviceSyncModule/message") == "Starting Multi-Device Sync."; }));
  const auto before = std::chrono::steady_clock::now();
  waiting->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// Take-over with `recover`: a cut-off synchronisation (STATUS 1) is an error; a synchronised group (STATUS 2)
// is monitored again without synchronising, with the devices adopted from DEVICES.
TEST_F(MultiDeviceSyncPeer, RecoverTakesOverTheGroup) {
  set("recover", 1);
  peer->ok("set /vx/mds/groups/0/status 1");
  set("group", 0);
  ASSERT_TRUE(failed());
  EXPECT_EQ(message(), "Error during synchronization.");

  peer->ok("set /vx/mds/groups/0/devices dev1101,dev1102");
  peer->ok("set /vx/mds/groups/0/status 2");
  const uint64_t since = mark();
  // The message follows the status within the pass.
  ASSERT_TRUE(waitUntil([&] {
    return status() == 2 && start() == 1 && message() == "Multi-Device Sync done. Monitoring...";
  })) << message();
  EXPECT_EQ(module->getString("multiDeviceSyncModule/devices"), "dev1101,dev1102");
  EXPECT_TRUE(sets(since, "/system/syncreset").empty());
  EXPECT_EQ(server("locked"), 1);
}

// STATUS outside -1..2 on an unlocked group counts as an error status: the module claims the group.
TEST_F(MultiDeviceSyncPeer, UnknownServerStatusStillSynchronises) {
  peer->ok("set /vx/mds/groups/0/status 7");
  ASSERT_TRUE(synchronise("dev1101,dev1102")) << message();
}

// Monitoring: device times near 2^63 give the mismatch in 64-bit milliseconds; the tolerance of 0.1 s holds
// exactly on 6,000,000 ticks and fails on 6,000,001 (100 ms); a lost external clock ends the RMD monitoring.
TEST_F(MultiDeviceSyncPeer, MonitoringFailures) {
  const std::regex mismatch("Timestamp mismatch detected \\((\\d+) ms\\)\\.");
  ASSERT_TRUE(synchronise("dev1101,dev1102")) << message();
  peer->ok("mds time dev1101 1000000000000");
  peer->ok("mds time dev1102 1000006000000");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status(), 2) << message();
  peer->ok("mds time dev1102 1000006000001");
  ASSERT_TRUE(failed());
  EXPECT_EQ(message(), "Timestamp mismatch detected (100 ms).");

  ASSERT_TRUE(synchronise("dev1101,dev1102")) << message();
  peer->ok("mds time dev1102 9223372036854775000");
  ASSERT_TRUE(failed());
  std::smatch m;
  const std::string text = message();
  ASSERT_TRUE(std::regex_match(text, m, mismatch)) << text;
  EXPECT_GT(std::stoll(m[1]), int64_t{150'000'000'000'000});

  ASSERT_TRUE(synchronise("dev2201,dev2202,dev2203")) << message();
  peer->ok("mds lose dev2202");
  ASSERT_TRUE(failed());
  EXPECT_EQ(message(), "Lost external clock with dev2202.");
}

// The NX4 sync time is one second after the latest device time, on the other devices first, then device 0
// with its reset pulse; the devices' times agree afterwards.
TEST_F(MultiDeviceSyncPeer, Nx4SyncTime) {
  peer->ok("mds time dev1101 60000000000");
  peer->ok("mds time dev1102 60015000000");  // 1000.25 s
  const uint64_t since = mark();
  ASSERT_TRUE(synchronise("dev1101,dev1102")) << message();
  const auto syncTimes = peer->numericSets(since);
  std::vector<std::pair<std::string, double>> times;
  for (const auto& [path, value] : syncTimes) {
    if (path.find("synctime") != std::string::npos || path.find("syncreset") != std::string::npos) {
      times.emplace_back(path, value);
    }
  }
  const std::vector<std::pair<std::string, double>> expected = {{"/dev1102/system/synctime", 1001.25},
                                                                {"/dev1101/system/synctime", 1001.25},
                                                                {"/dev1101/system/syncreset", 1},
                                                                {"/dev1101/system/syncreset", 0}};
  EXPECT_EQ(times, expected);
  EXPECT_EQ(client().getInt(NodePath("/dev1101/status/time")),
            client().getInt(NodePath("/dev1102/status/time")));
}

// PZ: board revisions decide the warning after completion (different texts only); the phase reset writes the
// mask as 2^32 - 1.
TEST_F(MultiDeviceSyncPeer, PzRevisionsAndPhaseReset) {
  peer->ok("set /dev3301/system/boardrevisions/0 312e33");  // "1.3"
  peer->ok("set /dev3302/system/boardrevisions/0 616263");  // "abc"
  ASSERT_TRUE(synchronise("dev3301,dev3302")) << message();
  EXPECT_EQ(
      message(),
      "Sync Done. Monitoring...\nWarning: found 2 out of 2 devices with hardware revision < 1.4. Degraded "
      "precision is expected.");
  const uint64_t since = mark();
  set("phasesync", 1);
  ASSERT_TRUE(waitUntil([&] { return sets(since, "/raw/mds/oscreset").size() == 2; }));
  EXPECT_EQ(sets(since, "/raw/mds/oscresetmask"),
            (std::vector<std::pair<std::string, int64_t>>{{"dev3301", 4294967295}, {"dev3302", 4294967295}}));
  EXPECT_TRUE(waitUntil([&] { return module->getInt("multiDeviceSyncModule/phasesync") == 0; }));
}

// WKFEB oscillator linking: done when every device saw the pulse, otherwise start 18 and then 9 on all.
TEST_F(MultiDeviceSyncPeer, WkfebOscillatorLinking) {
  ASSERT_TRUE(synchronise("dev4401,dev4402,dev4403")) << message();
  set("phasesync", 1);
  ASSERT_TRUE(waitUntil([&] { return message() == "Osc phase sync done.\nMonitoring..."; })) << message();
  peer->ok("mds pulse dev4403 off");
  const uint64_t since = mark();
  set("phasesync", 1);
  ASSERT_TRUE(waitUntil([&] {
    return message() == "Not all devices received sync. pulse, review cabling and retry!\nMonitoring...";
  })) << message();
  std::vector<int64_t> codes;
  for (const auto& [device, code] : sets(since, "/raw/mds/start")) {
    if (device == "dev4403") codes.push_back(code);
  }
  EXPECT_EQ(codes, (std::vector<int64_t>{14, 18, 9}));
  EXPECT_EQ(status(), 2);
}

// Device access failures: an unreadable device time is the timestamp check's own text; a failed read outside
// the strategies' catches fails the run with the error and releases the group even when the devices cannot be
// reset, and the module works on; a
// timebase of 0 gives no PZ timestamp and fails the run instead of converting an infinite tick count.
TEST_F(MultiDeviceSyncPeer, DeviceAccessFailures) {
  ASSERT_TRUE(synchronise("dev1101,dev1102")) << message();
  peer->ok("fault front request=getValueRequest path=/dev1102/status/time error=0x8000 count=always");
  ASSERT_TRUE(failed());
  EXPECT_EQ(message(), "Unable to get timestamp from all devices.");
  peer->ok("unfault all");

  // The devices' reset fails too: the group is released all the same.
  ASSERT_TRUE(synchronise("dev2201,dev2202,dev2203")) << message();
  peer->ok("fault front path=/dev2203/raw/mds/start error=0x8000 count=always");
  peer->ok("fault front request=getValueRequest path=/dev2203/system/extclk error=0x8000 count=always");
  ASSERT_TRUE(failed());
  EXPECT_THAT(message(), StartsWith("Error: "));
  peer->ok("unfault all");
  ASSERT_TRUE(synchronise("dev2201,dev2202,dev2203")) << message();
  set("start", 0);
  ASSERT_TRUE(waitUntil([&] { return server("locked") == 0; }));

  peer->ok("set /dev3301/system/properties/timebase 0");
  EXPECT_FALSE(synchronise("dev3301,dev3302"));
  ASSERT_TRUE(failed());
  EXPECT_EQ(message(), "Error: The devices' timestamps and timebase give no common timestamp.");
}

// While monitored, the group gets its keep-alive every 11 passes and STATUS is not written again while it
// reads 2.
TEST_F(MultiDeviceSyncPeer, MonitoringHoldsTheGroupQuietly) {
  ASSERT_TRUE(synchronise("dev2201,dev2202,dev2203")) << message();
  const uint64_t since = mark();
  ASSERT_TRUE(waitUntil([&] { return sets(since, "/keepalive").size() >= 3; }));
  EXPECT_TRUE(sets(since, "/status").empty());
  EXPECT_EQ(status(), 2);
}

// The revision rule: below 1.4, or not two parsable pieces.
TEST(MultiDeviceSyncRevisions, OldRevisionsAndUnparsableTexts) {
  const std::pair<std::string, bool> cases[] = {{"1.3", true},
                                                {"1.4", false},
                                                {"2.0", false},
                                                {"0.9", true},
                                                {"1", true},
                                                {"1.5", false},
                                                {"abc", true},
                                                {"", true},
                                                {" 1.4x", false},
                                                {"1.", true},
                                                {"-1.9", true},
                                                {"1.-3", true},
                                                {"99999999999.1", true},
                                                {"1.99999999999", true},
                                                {"1.4.7", false}};
  for (const auto& [text, old] : cases) EXPECT_EQ(mds_detail::isOldBoardRevision(text), old) << text;
}

}  // namespace
}  // namespace oxmira
