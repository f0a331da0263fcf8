// The fixed settings of a lock-in sweep and the per-device cache of type and time base.

#include <gtest/gtest.h>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/lockin_test_support.h"

namespace oxmira::detail {
namespace {

TEST(LockinConstParameters, NewRecordHoldsTheDefaults) {
  testing::FakeLockinSession fake;
  const ConstSweeperParameters p(*fake.session);
  EXPECT_EQ(p.pollTimeout.count(), 500);
  EXPECT_TRUE(p.gridPoints.empty());
  EXPECT_TRUE(p.gridSequence.empty());
  EXPECT_TRUE(p.devices.empty());
  EXPECT_EQ(p.primaryDevice.number(), 0u);
  EXPECT_EQ(p.bandwidthControl, 2);
  EXPECT_EQ(p.scan, 0);
  EXPECT_FALSE(p.phaseUnwrap);
  EXPECT_FALSE(p.sincFilter);
  EXPECT_FALSE(p.frequencyGrid);
}

TEST(LockinDeviceProps, EachPropertyIsReadOncePerDevice) {
  testing::FakeLockinSession fake;
  fake.addDevice("dev1", "KVTEN", 1.0 / 60e6);
  fake.addDevice("dev2", "DXREN", 1.0 / 1.8e9);
  const LazyDeviceProps props(*fake.session);
  const DeviceType& first = props.type(DeviceSerial(1));
  EXPECT_EQ(first.code(), DeviceTypeCode::Kvten);
  EXPECT_EQ(props.timebase(DeviceSerial(1)), 1.0 / 60e6);
  // The device changes: the cache still answers, and the reference survives more entries.
  fake.addDevice("dev1", "BLQEN", 1.0);
  EXPECT_EQ(props.type(DeviceSerial(2)).code(), DeviceTypeCode::Dxren);
  EXPECT_EQ(props.timebase(DeviceSerial(1)), 1.0 / 60e6);
  EXPECT_EQ(first.code(), DeviceTypeCode::Kvten);
  EXPECT_EQ(&props.type(DeviceSerial(1)), &first);
  EXPECT_EQ(fake.count("getDouble /dev1/system/properties/timebase"), 1u);
  EXPECT_EQ(fake.count("getBinary /dev1/features/devtype"), 1u);
}

TEST(LockinDeviceProps, FailedReadCachesNothingAndCopiesAreIndependent) {
  testing::FakeLockinSession fake;
  const LazyDeviceProps props(*fake.session);
  EXPECT_ANY_THROW(props.timebase(DeviceSerial(7)));
  fake.addDevice("dev7", "KVTEN", 2.0);
  EXPECT_EQ(props.timebase(DeviceSerial(7)), 2.0);

  LazyDeviceProps copy = props;
  fake.addDevice("dev7", "KVTEN", 3.0);
  fake.addDevice("dev8", "KVTEN", 4.0);
  EXPECT_EQ(copy.timebase(DeviceSerial(7)), 2.0);
  EXPECT_EQ(copy.timebase(DeviceSerial(8)), 4.0);
  fake.addDevice("dev8", "KVTEN", 5.0);
  EXPECT_EQ(props.timebase(DeviceSerial(8)), 5.0);  // the copy's entry is not the source's
  props.clearCache();
  EXPECT_EQ(props.timebase(DeviceSerial(7)), 3.0);
}

}  // namespace
}  // namespace oxmira::detail
