#include "device/types/device_family.h"
#include "device/types/device_serial.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

#include <boost/lexical_cast.hpp>

#include "errors/exception.h"

namespace oxmira {
namespace {

TEST(DeviceFamilyTest, FamilyOfNames) {
  struct Case {
    const char* name;
    DeviceFamily family;
  };
  const Case cases[] = {
      {"", DeviceFamily::None},       {"none", DeviceFamily::None},      {"NONE", DeviceFamily::Unknown},
      {"DEFAULT", DeviceFamily::Nx4}, {"KVTNOJ4", DeviceFamily::Kvtgib}, {"KVTNOJ", DeviceFamily::Kvt},
      {"KVTNOJ8", DeviceFamily::Kvt}, {"kvtut2", DeviceFamily::Unknown}, {"PZOR", DeviceFamily::Pz},
      {"KVTGIBX", DeviceFamily::Kvt}, {"A", DeviceFamily::Unknown},      {"ZZZ", DeviceFamily::Unknown},
      {"RMDNEW", DeviceFamily::Rmd},  {"HWMOCK", DeviceFamily::Hwmock},  {"DX", DeviceFamily::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toDeviceFamily(std::string_view(c.name)), c.family) << c.name;
  }
}

TEST(DeviceFamilyTest, EveryCodeTextRoundTripsAndNamesItsFamily) {
  const DeviceFamily families[] = {
      DeviceFamily::None,   DeviceFamily::Nx4,    DeviceFamily::Nx4,    DeviceFamily::Nx4,
      DeviceFamily::Rmd,    DeviceFamily::Rmd,    DeviceFamily::Rmd,    DeviceFamily::Rmd,
      DeviceFamily::Rmd,    DeviceFamily::Pz,     DeviceFamily::Pz,     DeviceFamily::Pz,
      DeviceFamily::Wkfeb,  DeviceFamily::Wkfeb,  DeviceFamily::Wkfeb,  DeviceFamily::Kvt,
      DeviceFamily::Kvt,    DeviceFamily::Kvt,    DeviceFamily::Kvt,    DeviceFamily::Kvt,
      DeviceFamily::Kvt,    DeviceFamily::Kvt,    DeviceFamily::Kvt,    DeviceFamily::Zelm,
      DeviceFamily::Kvtgib, DeviceFamily::Kvtgib, DeviceFamily::Kvtgib, DeviceFamily::Blq,
      DeviceFamily::Blq,    DeviceFamily::Hwmock, DeviceFamily::Mirv,   DeviceFamily::Dxr,
      DeviceFamily::Dxr,    DeviceFamily::Unknown};
  for (int code = 0; code <= 33; ++code) {
    const auto text = toString(static_cast<DeviceTypeCode>(code));
    EXPECT_EQ(toDeviceTypeCode(text), static_cast<DeviceTypeCode>(code)) << code;
    EXPECT_EQ(toDeviceFamily(std::string_view(text)), families[code]) << text;
  }
  EXPECT_EQ(toDeviceTypeCode("none"), DeviceTypeCode::None);
  EXPECT_EQ(toDeviceTypeCode("DEFAULT"), DeviceTypeCode::Unknown);
  EXPECT_EQ(toDeviceTypeCode("pzor"), DeviceTypeCode::Unknown);
  EXPECT_EQ(toString(static_cast<DeviceTypeCode>(34)), "unknown");
  EXPECT_EQ(toString(static_cast<DeviceTypeCode>(-1)), "unknown");
}

TEST(DeviceFamilyTest, NumbersTextsAndExpansion) {
  EXPECT_EQ(toDeviceFamily(0u), DeviceFamily::None);
  EXPECT_EQ(toDeviceFamily(1024u), DeviceFamily::Dxr);
  EXPECT_EQ(toDeviceFamily(3u), DeviceFamily::Unknown);
  EXPECT_EQ(toDeviceFamily(2048u), DeviceFamily::Unknown);
  EXPECT_EQ(toString(DeviceFamily::None), "");
  EXPECT_EQ(toString(DeviceFamily::Hwmock), "HWMOCK");
  EXPECT_EQ(toString(DeviceFamily::Nx4 | DeviceFamily::Rmd), "unknown");
  std::ostringstream out;
  out << DeviceFamily::Kvtgib;
  EXPECT_EQ(out.str(), "KVTGIB");

  using V = std::vector<DeviceFamily>;
  EXPECT_EQ(expand(DeviceFamily::None), V{});
  EXPECT_EQ(expand(DeviceFamily::Nx4), V{DeviceFamily::Nx4});
  EXPECT_EQ(expand(DeviceFamily::Unknown), V{DeviceFamily::Unknown});
  EXPECT_EQ(expand(DeviceFamily::Dxr | DeviceFamily::Nx4), (V{DeviceFamily::Nx4, DeviceFamily::Dxr}));
  EXPECT_EQ(expand(DeviceFamily::Unknown | DeviceFamily::Rmd), (V{DeviceFamily::Rmd, DeviceFamily::Unknown}));
  EXPECT_EQ(toStrings({DeviceFamily::Pz, DeviceFamily::None}), (std::vector<std::string>{"PZ", ""}));
}

TEST(DeviceFamilyTest, SerialRangeBoundaries) {
  struct Case {
    bool (*predicate)(std::uint32_t);
    std::uint32_t first, last;
  };
  const Case ranges[] = {
      {isNx4Serial, 0, 1999},        {isNx4Serial, 18000, 19999},    {isRmdSerial, 2000, 2999},
      {isRmdSerial, 20000, 21999},   {isPzSerial, 3000, 7999},       {isPzSerial, 30000, 39999},
      {isWkfebSerial, 8000, 9999},   {isWkfebSerial, 80000, 89999},  {isZelmSerial, 10000, 11999},
      {isKvtSerial, 12000, 12999},   {isKvtSerial, 120000, 129999},  {isDxrSerial, 13000, 13999},
      {isDxrSerial, 130000, 139999}, {isKvtgibSerial, 16000, 16999}, {isKvtgibSerial, 160000, 169999},
      {isBlqSerial, 22000, 22999},   {isBlqSerial, 220000, 229999},  {isMirvSerial, 24000, 24999},
      {isMirvSerial, 240000, 249999}};
  for (const auto& r : ranges) {
    EXPECT_TRUE(r.predicate(r.first)) << r.first;
    EXPECT_TRUE(r.predicate(r.last)) << r.last;
    if (r.first > 0) {
      EXPECT_FALSE(r.predicate(r.first - 1)) << r.first - 1;
    }
    EXPECT_FALSE(r.predicate(r.last + 1)) << r.last + 1;
  }
  EXPECT_FALSE(isZelmSerial(12000));
  for (auto* p : {isNx4Serial, isRmdSerial, isPzSerial, isWkfebSerial, isZelmSerial, isKvtSerial, isDxrSerial,
                  isKvtgibSerial, isBlqSerial, isMirvSerial}) {
    EXPECT_FALSE(p(15000));
    EXPECT_FALSE(p(50000));
  }
}

TEST(DeviceFamilyTest, AllDevicesHoldsCodesZeroToThirtyTwo) {
  const auto& all = allDevices();
  ASSERT_EQ(all.size(), 33u);
  EXPECT_EQ(*all.begin(), DeviceTypeCode::None);
  EXPECT_EQ(*all.rbegin(), DeviceTypeCode::Dxren);
  EXPECT_EQ(&all, &allDevices());
}

TEST(DeviceSerialTest, ParsesAndPrints) {
  for (const char* text : {"dev1234", "DEV1234", "Dev1234", "1234", "DEV0001234"}) {
    const DeviceSerial serial{std::string_view(text)};
    EXPECT_EQ(serial.number(), 1234u) << text;
    EXPECT_EQ(serial.toString(), "DEV1234");
    EXPECT_EQ(serial.toStringLowerCase(), "dev1234");
    EXPECT_EQ(toString(serial), "DEV1234");
  }
  EXPECT_EQ(DeviceSerial(std::string_view("4294967295")).number(), 4294967295u);
  EXPECT_THROW(DeviceSerial(std::string_view("4294967296")), boost::bad_lexical_cast);
  EXPECT_THROW(DeviceSerial(std::string_view("dev4294967296")), boost::bad_lexical_cast);
}

TEST(DeviceSerialTest, BadTextsNameTheWholeText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Empty device serial supplied."},
      {"dev", "Invalid device serial supplied ('dev')."},
      {"12a", "Invalid device serial supplied ('12a')."},
      {"-5", "Invalid device serial supplied ('-5')."},
      {" 12", "Invalid device serial supplied (' 12')."},
      {"DEVx1", "Invalid device serial supplied ('DEVx1')."},
      {"dev\xc3\xa9" "1", "Invalid device serial supplied ('dev\xc3\xa9" "1')."},
  };
  for (const auto& c : cases) {
    try {
      DeviceSerial serial{std::string_view(c.text)};
      ADD_FAILURE() << "no error for '" << c.text << "'";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(DeviceSerialTest, FromPathTakesTheFirstElement) {
  EXPECT_EQ(DeviceSerial::fromPath("/dev1234/demods/0/sample").number(), 1234u);
  EXPECT_EQ(DeviceSerial::fromPath("dev42").number(), 42u);
  EXPECT_EQ(DeviceSerial::fromPath("//DEV7//x").number(), 7u);
  for (const char* path : {"", "///"}) {
    try {
      DeviceSerial::fromPath(path);
      ADD_FAILURE() << path;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Can't extract device serial from path ") + path);
    }
  }
  try {
    DeviceSerial::fromPath("/vx/about");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid device serial supplied ('vx').");
  }
}

TEST(DeviceSerialTest, ValueSemantics) {
  DeviceSerial a(7);
  DeviceSerial b(9);
  EXPECT_EQ(a.toString(), "DEV7");  // fills the cache before the swap
  swap(a, b);
  EXPECT_EQ(a.toString(), "DEV9");
  EXPECT_EQ(b.toString(), "DEV7");
  EXPECT_TRUE(b < a);
  EXPECT_EQ(DeviceSerial(std::string_view("dev9")), a);
  std::unordered_set<DeviceSerial> set{a, DeviceSerial(9), b};
  EXPECT_EQ(set.size(), 2u);

  std::istringstream in(" dev55 rest");
  DeviceSerial read;
  in >> read;
  EXPECT_EQ(read.number(), 55u);
  std::istringstream empty("");
  EXPECT_THROW(empty >> read, Exception);
  std::ostringstream out;
  out << read;
  EXPECT_EQ(out.str(), "DEV55");
}

}  // namespace
}  // namespace oxmira
