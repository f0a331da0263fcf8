#include "device/types/device_type.h"

#include <gtest/gtest.h>

#include <sstream>

#include "errors/exception.h"

namespace oxmira {
namespace {

std::vector<DeviceOption> listOptions(const DeviceOptionSet& set) {
  return {set.begin(), set.end()};
}

TEST(DeviceOptionTest, TextsDependOnFamilyOnlyForTwoOptions) {
  EXPECT_EQ(toString(DeviceOption::Rt, DeviceFamily::Rmd), "RT");
  EXPECT_EQ(toString(DeviceOption::Rt, DeviceFamily::Nx4), "PEX");
  EXPECT_EQ(toString(DeviceOption::Pz, DeviceFamily::Pz), "PZ");
  EXPECT_EQ(toString(DeviceOption::Pz, DeviceFamily::Nx4), "PZV");
  EXPECT_EQ(toString(DeviceOption::Pz, DeviceFamily::Nx4 | DeviceFamily::Rmd), "PZ");
  EXPECT_EQ(toString(DeviceOption::E10g, DeviceFamily::Kvt), "10G");
  EXPECT_EQ(toString(static_cast<DeviceOption>(31), DeviceFamily::Kvt), "");

  EXPECT_EQ(toDeviceOption("PZ"), DeviceOption::Pz);
  EXPECT_EQ(toDeviceOption("PZV"), DeviceOption::Pz);
  EXPECT_EQ(toDeviceOption("PEX"), DeviceOption::Rt);
  EXPECT_EQ(toDeviceOption("T300K"), DeviceOption::T300k);
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {Case{"", "Empty device option string."}, Case{"pll", "Unknown device option 'pll'."},
                        Case{"PLL ", "Unknown device option 'PLL '."}}) {
    try {
      toDeviceOption(c.text);
      ADD_FAILURE() << c.text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(DeviceOptionTest, SplitKeepsInnerEmptyPiecesAndTrimsEnds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitDeviceOptions("  PLL\nKQ\n"), (V{"PLL", "KQ"}));
  EXPECT_EQ(splitDeviceOptions(" \t \n "), V{});
  EXPECT_EQ(splitDeviceOptions("PLL\n\nKQ"), (V{"PLL", "", "KQ"}));
  EXPECT_EQ(splitDeviceOptions("PLL\r\nKQ"), (V{"PLL\r", "KQ"}));
}

TEST(DeviceOptionTest, SetIteratesInTextOrderAndComparesOptionsOnly) {
  DeviceOptionSet set({DeviceOption::Pll, DeviceOption::Awg, DeviceOption::E10g, DeviceOption::Awg},
                      DeviceFamily::Kvt);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(listOptions(set),
            (std::vector<DeviceOption>{DeviceOption::E10g, DeviceOption::Awg, DeviceOption::Pll}));
  EXPECT_EQ(toString(set, DeviceFamily::Kvt, "|"), "10G|AWG|PLL");
  DeviceOptionSet other({DeviceOption::Awg, DeviceOption::Pll, DeviceOption::E10g}, DeviceFamily::Nx4);
  EXPECT_EQ(set, other);
  EXPECT_EQ(toString(DeviceOptionSet(DeviceFamily::Kvt), DeviceFamily::Kvt, ","), "");
  const auto parsed = toDeviceOptions({"KQ", "bogus", "", "PEX"}, DeviceFamily::Nx4);
  EXPECT_EQ(listOptions(parsed), (std::vector<DeviceOption>{DeviceOption::Kq, DeviceOption::Rt}));
}

TEST(DeviceTypeTest, BuiltFromNameAndOptionText) {
  const DeviceType pzen("PZEN", "KQ\nIA\nXYZ");
  EXPECT_EQ(pzen.code(), DeviceTypeCode::Pzen);
  EXPECT_EQ(pzen.family(), DeviceFamily::Pz);
  EXPECT_EQ(pzen.options(), DeviceOptionSet({DeviceOption::Kq, DeviceOption::Ia}, DeviceFamily::Pz));
  EXPECT_TRUE(hasPz(pzen));
  EXPECT_TRUE(isIa(pzen));
  EXPECT_FALSE(isPzor(pzen));
  EXPECT_TRUE(isIa(DeviceType("PZOR", "KQ")));
  EXPECT_FALSE(isIa(DeviceType("RMDEN", "KQ")));
  EXPECT_FALSE(isIa(DeviceType("KVTUT2", "IA")));  // a model that never carries the option
  EXPECT_TRUE(isIa(DeviceType("KVTEN", "IA")));

  const DeviceType nx4("NX4EN", std::vector<std::string>{"PZV", "PEX"});
  EXPECT_TRUE(nx4.hasOption(DeviceOption::Pz));
  EXPECT_TRUE(hasPz(nx4));
  EXPECT_EQ(getOptionsAsString(nx4, ","), "PEX,PZV");

  const DeviceType empty("", "PLL");
  EXPECT_FALSE(isDefined(empty));
  EXPECT_TRUE(empty.options().empty());
  EXPECT_TRUE(empty.belongsTo(DeviceFamily::None));
  EXPECT_FALSE(empty.belongsTo(DeviceFamily::Nx4));

  const DeviceType newer("RMDNEW", "");
  EXPECT_EQ(newer.code(), DeviceTypeCode::Unknown);
  EXPECT_EQ(newer.family(), DeviceFamily::Rmd);
  const DeviceType deflt("DEFAULT", "");
  EXPECT_EQ(deflt.code(), DeviceTypeCode::Unknown);
  EXPECT_EQ(deflt.family(), DeviceFamily::Nx4);
}

TEST(DeviceTypeTest, FamilyDefaults) {
  struct Case {
    DeviceFamily family;
    DeviceTypeCode code;
    DeviceFamily resultFamily;
  };
  const Case cases[] = {
      {DeviceFamily::None, DeviceTypeCode::None, DeviceFamily::None},
      {DeviceFamily::Nx4, DeviceTypeCode::Nx4, DeviceFamily::Nx4},
      {DeviceFamily::Kvtgib, DeviceTypeCode::Kvtgib, DeviceFamily::Kvtgib},
      {DeviceFamily::Dxr, DeviceTypeCode::Dxr, DeviceFamily::Dxr},
      {DeviceFamily::Hwmock, DeviceTypeCode::Hwmock, DeviceFamily::Hwmock},
      {DeviceFamily::Unknown, DeviceTypeCode::Unknown, DeviceFamily::Unknown},
      {DeviceFamily::Nx4 | DeviceFamily::Pz, DeviceTypeCode::Unknown, DeviceFamily::Unknown},
  };
  for (const auto& c : cases) {
    const DeviceType type(c.family);
    EXPECT_EQ(type.code(), c.code);
    EXPECT_EQ(type.family(), c.resultFamily);
    EXPECT_EQ(type.hasOption(DeviceOption::Zb), c.family == DeviceFamily::Hwmock);
  }
  EXPECT_EQ(DeviceType(DeviceFamily::Hwmock).options().size(), 1u);
}

TEST(DeviceTypeTest, ValueSemanticsAndComparisons) {
  EXPECT_EQ(DeviceType("KVTUT4", "PLL"), DeviceType("KVTUT4", "AWG"));
  EXPECT_TRUE(DeviceType("RMDUT", "") < DeviceType("PZOR", ""));
  EXPECT_TRUE(DeviceType("BLQEN", "").belongsTo(DeviceFamily::Kvt | DeviceFamily::Blq));

  DeviceType type("PZEN", "KQ");
  const DeviceType& alias = type;
  type = alias;
  EXPECT_TRUE(type.hasOption(DeviceOption::Kq));

  DeviceType copy(DeviceFamily::Mirv);
  {
    const DeviceType source("KVTEN", "AWG");
    copy = source;
  }
  EXPECT_EQ(copy.code(), DeviceTypeCode::Kvten);
  EXPECT_TRUE(copy.hasOption(DeviceOption::Awg));
  EXPECT_TRUE(isKvten(copy));

  DeviceType moved(std::move(copy));
  copy = DeviceType("DXREN", "");
  EXPECT_TRUE(isDxren(copy));
  EXPECT_TRUE(isKvten(moved));
  swap(copy, moved);
  EXPECT_TRUE(isKvten(copy));
  std::ostringstream out;
  out << moved << '|' << DeviceType();
  EXPECT_EQ(out.str(), "DXREN|");
}

TEST(DeviceTypeTest, ModelPredicates) {
  struct Case {
    const char* name;
    bool (*predicate)(const DeviceType&);
    bool expected;
  };
  const Case cases[] = {
      {"RMDUT", isRmdut, true},    {"KVTUW", isKvtut, true},   {"KVTUT2", isKvtut, true},
      {"KVTYS4", isKvtys, true},   {"KVTUT4", isKvtys, false}, {"KVTUW", isKvtuw, true},
      {"KVTNOJ2", isKvtnoj, true}, {"BLQEN", isBlqen, true},   {"BLQ", isBlqen, false},
      {"DXREN", isDxren, true},    {"PZOR", isPzor, true},     {"PZ", isPzor, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.predicate(DeviceType(c.name, "")), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace oxmira
