#include "device/types/device_interface.h"
#include "device/types/time_constant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "errors/exception.h"

namespace oxmira {
namespace {

using DI = DeviceInterface;

TEST(DeviceInterfaceTest, ParsingAndTexts) {
  struct Case {
    const char* text;
    DI interface;
  };
  const Case cases[] = {{" usb\t", DI::Usb},  {"USB", DI::Usb},    {"eousb", DI::EthOUsb},
                        {"", DI::None},       {"NONE", DI::None},  {"NativeUSB", DI::Unknown},
                        {"   ", DI::Unknown}, {"1gbe", DI::Eth1g}, {"pcie", DI::Pcie}};
  for (const auto& c : cases) {
    EXPECT_EQ(toDeviceInterface(c.text), c.interface) << '"' << c.text << '"';
  }
  using S = DeviceInterfaces;
  EXPECT_EQ(fromUnparsedDeviceInterface(UnparsedDeviceInterface("usb")), (S{DI::Usb, DI::EthOUsb}));
  EXPECT_EQ(fromUnparsedDeviceInterface(UnparsedDeviceInterface("nativeusb")), S{DI::Usb});
  EXPECT_EQ(fromUnparsedDeviceInterface(UnparsedDeviceInterface("")), S{});
  EXPECT_EQ(fromUnparsedDeviceInterface(UnparsedDeviceInterface("Ethernet")), S{DI::Unknown});

  EXPECT_EQ(toUserString(DI::EthOUsb), "USB");
  EXPECT_EQ(toInternalString(DI::EthOUsb), "EoUSB");
  EXPECT_EQ(toUserString(DI::None), "");
  EXPECT_EQ(toInternalString(DI::None), "none");
  EXPECT_EQ(toUserString(static_cast<DI>(4)), "unknown");
  EXPECT_EQ(toInternalString(static_cast<DI>(4)), "unknown");

  std::ostringstream out;
  out << S{DI::Usb, DI::EthOUsb} << '|' << S{DI::Pcie, DI::Eth1g} << '|' << S{};
  EXPECT_EQ(out.str(), "USB,USB|1GbE,PCIe|");
}

TEST(DeviceInterfaceTest, PriorityValiditySetsFromMasks) {
  EXPECT_TRUE(comparePriority(DI::Pcie, DI::Usb));
  EXPECT_FALSE(comparePriority(DI::Usb, DI::Pcie));
  EXPECT_FALSE(comparePriority(DI::Usb, DI::Usb));
  EXPECT_TRUE(comparePriority(DI::Eth1g, DI::None));
  EXPECT_FALSE(comparePriority(DI::None, DI::Unknown));
  EXPECT_TRUE(comparePriority(DI::EthOUsb, DI::Usb));

  EXPECT_EQ(toDeviceInterfaces(0x0B), (DeviceInterfaces{DI::Usb, DI::Eth1g, DI::Pcie}));
  EXPECT_EQ(toDeviceInterfaces(0), DeviceInterfaces{});
  EXPECT_EQ(toDeviceInterfaces(4), DeviceInterfaces{static_cast<DI>(4)});
  EXPECT_EQ(toDeviceInterfaces(0x80000000u), DeviceInterfaces{DI::Unknown});

  EXPECT_TRUE(isValidCombination({}));
  EXPECT_TRUE(isValidCombination({DI::Usb, DI::Pcie}));
  EXPECT_FALSE(isValidCombination({DI::Usb, DI::None}));
  EXPECT_FALSE(isValidCombination({DI::Unknown}));
  EXPECT_EQ(knownDeviceInterfaces().size(), 4u);
}

struct FamilyRange {
  DeviceFamily family;
  double minTc, switchTc, maxTc;
};

TEST(TimeConstantTest, FamilyConstantsAndRangeEnds) {
  const FamilyRange rows[] = {
      {DeviceFamily::Nx4, 7.831859283e-07, 0.1422717371, 582.8884185},
      {DeviceFamily::Rmd, 1.025927766e-07, 0.01863676556, 76.35497412},
      {DeviceFamily::Wkfeb, 1.025927766e-07, 0.01863676556, 76.35497412},
      {DeviceFamily::Pz, 3.366325481e-07, 0.06115188698, 250.5397588},
      {DeviceFamily::Kvt, 2.885421841e-08, 0.005241590312, 21.47483647},
      {DeviceFamily::Dxr, 2.885421841e-08, 0.005241590312, 21.47483647},
      {DeviceFamily::Blq, 2.885421841e-08, 0.005241590312, 21.47483647},
  };
  for (const auto& r : rows) {
    const hw::TimeConstant tc(r.family);
    EXPECT_NEAR(tc.minTc / r.minTc, 1.0, 1e-9) << r.family;
    EXPECT_NEAR(tc.switchTc / r.switchTc, 1.0, 1e-9) << r.family;
    EXPECT_NEAR(tc.maxTc / r.maxTc, 1.0, 1e-9) << r.family;
    EXPECT_EQ(tc.tc2eps(tc.minTc), 0x3FFFFu);
    EXPECT_EQ(tc.tc2eps(tc.maxTc), 1u);
    EXPECT_EQ(tc.tc2eps(tc.minTc / 10), 0x3FFFFu);
    EXPECT_EQ(tc.tc2eps(tc.maxTc * 10), 1u);
    EXPECT_DOUBLE_EQ(tc.eps2tc(0x3FFFF), tc.minTc);
    EXPECT_DOUBLE_EQ(tc.eps2tc(1), tc.maxTc);
    // Requests that are not numbers never reach an integer conversion.
    EXPECT_EQ(tc.tc2eps(std::numeric_limits<double>::quiet_NaN()), 0x3FFFFu);
    EXPECT_EQ(tc.tc2eps(std::numeric_limits<double>::infinity()), 1u);
    EXPECT_EQ(tc.tc2eps(-std::numeric_limits<double>::infinity()), 0x3FFFFu);
  }
}

TEST(TimeConstantTest, NearestCodesOfTheRmdFamily) {
  const hw::TimeConstant tc(DeviceFamily::Rmd);
  struct Case {
    double seconds;
    std::uint32_t code;
  };
  for (const Case& c : {Case{0.001, 0x20013}, Case{1.0, 76}, Case{0.1, 764}, Case{0.0186, 0x1001},
                        Case{1e-9, 0x3FFFF}, Case{10000, 1}}) {
    EXPECT_EQ(tc.tc2eps(c.seconds), c.code) << c.seconds;
  }
  EXPECT_NEAR(tc.eps2tc(0x20013), 0.000981, 1e-6);
  EXPECT_NEAR(tc.eps2tc(76), 1.0047, 1e-4);
  EXPECT_EQ(tc.eps2tc(0), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(tc.isEqual(1.0, 1.001));
  EXPECT_FALSE(tc.isEqual(1.0, 1.1));
  // Between the two shortest codes the result stays 0x3FFFE, also nearer to 0x3FFFF.
  const double nearShortest = tc.eps2tc(0x3FFFF) * 1.00001;
  EXPECT_EQ(tc.tc2eps(nearShortest), 0x3FFFEu);
}

TEST(TimeConstantTest, FamiliesWithoutConstantsFail) {
  struct Case {
    DeviceFamily family;
    const char* message;
  };
  const Case cases[] = {
      {DeviceFamily::Zelm, "Unable to set h/w time constants for family ZELM."},
      {DeviceFamily::None, "Unable to set h/w time constants for family ."},
      {DeviceFamily::Unknown, "Unable to set h/w time constants for unknown family."},
      {DeviceFamily::Nx4 | DeviceFamily::Rmd, "Unable to set h/w time constants for unknown family 3."},
  };
  for (const auto& c : cases) {
    try {
      hw::TimeConstant tc(c.family);
      ADD_FAILURE() << c.message;
    } catch (const VXAPIException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace oxmira
