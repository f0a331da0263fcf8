// The AWG device model against the simulated instruments of the loopback peer: the kind and the cores of
// every generation, channel groups of the WKFEB instruments, and synchronised groups read from the server's
// group nodes, including DEVICES texts that try to reach other nodes.

#include "modules/awg/awg_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "modules/awg/awg_peer.h"
#include "modules/awg/vantok_awg.h"

namespace oxmira {
namespace {

using awgtest::AwgPeer;
using detail::AwgDeviceAccessor;
using detail::AwgParams;
using ::testing::ElementsAreArray;

class AwgDevicePeer : public ::testing::Test {
 protected:
  // The accessor re-targeted to `device`; its error text when it has no device, else "".
  std::string reset(const std::string& device, AwgSequencerType sequencer = AwgSequencerType::automatic) {
    accessor.reset(env.client(), device, sequencer);
    try {
      accessor.get();
      return "";
    } catch (const Exception& e) {
      return e.what();
    }
  }
  // The update of the accessor's device with `index` (after `reset`).
  bool update(uint64_t index, bool throwOnError = false) {
    params.device = accessor.get()->serial;
    params.index = index;
    params.cores.clear();
    params.coreIndices.clear();
    params.masterIndex = 0;
    return accessor.get()->updateDevices(params, throwOnError);
  }
  std::vector<std::string> coreSerials() const {
    std::vector<std::string> serials;
    for (const auto& core : params.cores) serials.push_back(core->serial);
    return serials;
  }

  AwgPeer env;
  AwgDeviceAccessor accessor;
  AwgParams params;
};

// One row per model and sequencer type: the kind, its ELF data pattern and what `get` says without a device.
TEST_F(AwgDevicePeer, KindsAndPatternsPerModel) {
  const struct {
    std::string device;
    AwgSequencerType sequencer;
    AwgDeviceType kind;
    std::string elfData;
    std::string error;
  } rows[] = {
      {"dev1001", AwgSequencerType::automatic, AwgDeviceType::rmden, "/$device$/awgs/$index$/elf/data", ""},
      {"dev1004", AwgSequencerType::automatic, AwgDeviceType::rmdut, "/$device$/awgs/$index$/elf/data", ""},
      {"dev2001", AwgSequencerType::automatic, AwgDeviceType::wkfeb, "/$device$/awgs/$index$/elf/data", ""},
      {"dev3001", AwgSequencerType::automatic, AwgDeviceType::none, "", "The sequencertype node must be set."},
      {"dev3001", AwgSequencerType::qa, AwgDeviceType::kvtut, "/$device$/qachannels/$index$/generator/elf/data", ""},
      {"dev3001", AwgSequencerType::sg, AwgDeviceType::kvtuwSg, "/$device$/sgchannels/$index$/awg/elf/data", ""},
      {"dev4001", AwgSequencerType::automatic, AwgDeviceType::kvten, "/$device$/raw/awgs/$index$/elf/data", ""},
      {"dev5001", AwgSequencerType::automatic, AwgDeviceType::none, "", "Bad access in AwgDeviceAccessor."},
      {"", AwgSequencerType::automatic, AwgDeviceType::none, "", "The device node must be set."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.device + " sequencer " + toString(row.sequencer));
    EXPECT_EQ(reset(row.device, row.sequencer), row.error);
    EXPECT_EQ(accessor.hasDevice(), row.error.empty());
    if (!accessor.hasDevice()) continue;
    const detail::AwgDevice& device = *accessor.get();
    EXPECT_EQ(device.awgDeviceType, row.kind);
    EXPECT_EQ(device.pathPatterns.elfData, row.elfData);
    EXPECT_EQ(device.serial, row.device);
    // Only the WKFEB generation reports a sample rate and FIFO play.
    EXPECT_EQ(std::isnan(device.sampleRate()), row.kind != AwgDeviceType::wkfeb);
    EXPECT_EQ(device.hasFifoPlay(), row.kind == AwgDeviceType::wkfeb);
  }
}

TEST_F(AwgDevicePeer, SingleCoreInstrumentsAddressTheirIndex) {
  for (const std::string device : {"dev1001", "dev1004", "dev4001"}) {
    SCOPED_TRACE(device);
    ASSERT_EQ(reset(device), "");
    ASSERT_TRUE(update(3));
    EXPECT_THAT(params.deviceNames, ElementsAreArray({device}));
    EXPECT_EQ(params.coreCount, 1U);
    EXPECT_THAT(params.coreIndices, ElementsAreArray({uint64_t{3}}));
    ASSERT_EQ(params.cores.size(), 1U);
    // The module works on a copy, not on the accessor's object.
    EXPECT_NE(params.cores[0].get(), accessor.get());
  }
}

// Channel groups: one row per model, grouping and index. A WKFEB4 with grouping 2 lists four cores and lowers no
// index, as the instrument's software does (uploads to the two cores it lacks end in the session's error).
TEST_F(AwgDevicePeer, ChannelGroupsOfTheWkfebInstruments) {
  const struct {
    std::string device;
    int64_t grouping;
    uint64_t index;
    uint64_t indexAfter;
    std::vector<uint64_t> cores;
  } rows[] = {
      {"dev2001", 0, 1, 1, {1}},
      {"dev2001", 1, 1, 1, {2, 3}},
      {"dev2001", 1, 3, 1, {2, 3}},
      {"dev2001", 2, 1, 0, {0, 1, 2, 3}},
      {"dev2001", 5, 2, 2, {2}},
      {"dev2003", 0, 1, 1, {1}},
      {"dev2003", 1, 4, 0, {0, 1}},
      {"dev2003", 2, 0, 0, {0, 1, 2, 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.device + " grouping " + std::to_string(row.grouping) + " index " + std::to_string(row.index));
    env.setInt("/" + row.device + "/system/awg/channelgrouping", row.grouping);
    ASSERT_EQ(reset(row.device), "");
    ASSERT_TRUE(update(row.index));
    EXPECT_EQ(params.index, row.indexAfter);
    EXPECT_EQ(params.coreCount, row.cores.size());
    EXPECT_THAT(params.coreIndices, ElementsAreArray(row.cores));
    EXPECT_THAT(coreSerials(), ::testing::Each(row.device));
  }
}

TEST_F(AwgDevicePeer, FifoPlayOnlyWhereTheInstrumentListsItsNode) {
  env.peer.ok("del /dev2001/raw/system/awg/fifoplay");
  ASSERT_EQ(reset("dev2001"), "");
  EXPECT_FALSE(accessor.get()->hasFifoPlay());
  EXPECT_DOUBLE_EQ(accessor.get()->sampleRate(), 2.4e9);
  env.peer.ok("set /dev2001/system/clocks/sampleclock/freq 1.8e9");
  EXPECT_DOUBLE_EQ(accessor.get()->sampleRate(), 1.8e9);
}

// Synchronised groups led by an RMD: each DEVICES text with its outcome, with and without throwing.
TEST_F(AwgDevicePeer, GroupsOfRmdInstruments) {
  const struct {
    std::string devices;
    int64_t status;
    std::string error;
    std::vector<std::string> members;
  } rows[] = {
      {"", 2, "No synchronized devices found.", {}},
      {"dev1001", 2, "Not enough synchronized devices found.", {}},
      {"dev1001,dev1002", 1, "MDS devices not synchronized.", {}},
      {"dev1001,,dev1002", 2, "", {"dev1001", "dev1002"}},
      {"dev1001,dev1002,dev1003", 2, "", {"dev1001", "dev1002", "dev1003"}},
      {"dev1001,dev1002,", 2, "Devices to be synchronized are incompatible.", {}},
      {"dev1001,dev1004", 2, "Devices to be synchronized are incompatible.", {}},
      {"dev1001,dev5001", 2, "Devices to be synchronized are incompatible.", {}},
      // Texts that would make a grouping write reach another node.
      {"dev1001,dev1002/sigouts/0", 2, "Devices to be synchronized are incompatible.", {}},
      {"dev1001,dev1002/../vx", 2, "Devices to be synchronized are incompatible.", {}},
      {"dev1001,dev*", 2, "Devices to be synchronized are incompatible.", {}},
      {"dev1001, dev1002", 2, "Devices to be synchronized are incompatible.", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("DEVICES '" + row.devices + "'");
    for (const std::string member : {"dev1001", "dev1002", "dev1003"}) {
      env.setInt("/" + member + "/system/awg/channelgrouping", member == "dev1001" ? -1 : 0);
    }
    env.group(row.devices, row.status);
    ASSERT_EQ(reset("dev1001"), "");
    // Without throwing: false and nothing written.
    EXPECT_EQ(update(0, false), row.error.empty());
    EXPECT_EQ(env.getInt("/dev1002/system/awg/channelgrouping"), 0);
    if (!row.error.empty()) {
      try {
        update(0, true);
        ADD_FAILURE() << "no throw";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), row.error);
      }
      EXPECT_EQ(env.getInt("/dev1002/system/awg/channelgrouping"), 0);
      continue;
    }
    ASSERT_TRUE(update(0, true));
    EXPECT_THAT(params.deviceNames, ElementsAreArray(row.members));
    EXPECT_EQ(params.coreCount, row.members.size());
    EXPECT_THAT(params.coreIndices, ::testing::Each(uint64_t{0}));
    EXPECT_THAT(coreSerials(), ElementsAreArray(row.members));
    EXPECT_EQ(params.masterIndex, 0U);
    for (const auto& member : row.members) EXPECT_EQ(env.getInt("/" + member + "/system/awg/channelgrouping"), -1);
  }
}

// A group of two WKFEB8: every core of both, the leader the fourth core of the first.
TEST_F(AwgDevicePeer, GroupsOfWkfebInstrumentsListEveryCore) {
  env.setInt("/dev2001/system/awg/channelgrouping", -1);
  env.group("dev2001,dev2002");
  ASSERT_EQ(reset("dev2001"), "");
  ASSERT_TRUE(update(0, true));
  EXPECT_EQ(params.coreCount, 8U);
  EXPECT_THAT(params.coreIndices, ElementsAreArray<uint64_t>({0, 1, 2, 3, 0, 1, 2, 3}));
  EXPECT_THAT(coreSerials(), ElementsAreArray({"dev2001", "dev2001", "dev2001", "dev2001", "dev2002", "dev2002",
                                               "dev2002", "dev2002"}));
  EXPECT_EQ(params.masterIndex, 3U);
  env.group("dev2001,dev1001");
  EXPECT_FALSE(update(0, false));
}

TEST_F(AwgDevicePeer, SameKindComparison) {
  ASSERT_EQ(reset("dev3001", AwgSequencerType::qa), "");
  EXPECT_TRUE(accessor.get()->sameAwgTypeAs("dev3001"));
  ASSERT_EQ(reset("dev3001", AwgSequencerType::sg), "");
  EXPECT_TRUE(accessor.get()->sameAwgTypeAs("dev3001"));
  EXPECT_FALSE(accessor.get()->sameAwgTypeAs("dev4001"));
  EXPECT_TRUE(detail::areSameAwgDeviceType({}, env.client(), AwgSequencerType::automatic));
}

}  // namespace
}  // namespace oxmira
