/*
 * Checks ApiCommandInfo records: the variant position, log flag and name of a sample of kinds, the
 * step from a transactional set to its plain set, and the bytes a byte record keeps. Records are
 * built from their kinds and read back through index(), flag(), asString() and get<>(). flag()
 * holds either LogFlags or ModuleLogFlags, so a test has to ask for the matching type.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "api/common/api_command_info.h"

namespace oxmira {
namespace {

LogFlags nodeFlag(const ApiCommandInfo& record) {
  // std::get throws if the flag is a ModuleLogFlags, so a kind that moves to the module word fails
  // here.
  return std::get<LogFlags>(record.flag());
}

TEST(ApiCommandInfo, KindsCarryTheirFlagsNamesAndPlaceInTheVariant) {
  struct Case {
    ApiCommandInfo record;
    size_t index;
    uint32_t flag;
    const char* name;
  };
  // Up to index 30 the flag is 1 << index: index 8 gives 0x100, index 22 gives 0x400000. The kinds
  // at 31 and 37 add a small number to bit 0x40000000, and connecting has flag 0.
  const Case cases[] = {
      {SetDoubleInfo("/a", 1), 0, 0x1, "set double"},
      {GetDoubleInfo("/a"), 8, 0x100, "get double"},
      {ListNodesInfo("/a,/b", 3), 16, 0x10000, "list nodes"},
      {PollInfo(0.5, 100), 22, 0x400000, "poll"},
      {GetInfo("/a", 0), 27, 0x08000000, "get"},
      {TransactionBeginInfo(), 30, 0x40000000, "begin transaction"},
      {TransactionalSetDoubleInfo("/a", 1), 31, 0x40000002, "transactional set double"},
      {TransactionEndInfo(), 37, 0x40000001, "end transaction"},
      {ConnectServerInfo("host", 8004, VX_API_LEVEL6), 38, 0, "connect server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.record.index(), c.index) << c.name;
    EXPECT_EQ(nodeFlag(c.record), c.flag) << c.name;
    EXPECT_EQ(c.record.asString(), c.name);
  }
  const ApiCommandInfo vector = ModuleSetDoubleVectorInfo("/m", {1, 2});
  const ApiCommandInfo complexVector = ModuleSetComplexVectorInfo("/m", {{1, 2}});
  EXPECT_EQ(std::get<ModuleLogFlags>(vector.flag()), LOG_MODULE_SET_VECTOR);
  EXPECT_EQ(std::get<ModuleLogFlags>(complexVector.flag()), LOG_MODULE_SET_VECTOR);
  EXPECT_EQ(complexVector.index(), 40u);

  const ApiCommandInfo decorated = DecoratedModuleCommandInfo("sweeper", ModuleStartInfo());
  EXPECT_EQ(decorated.index(), 62u);
  EXPECT_EQ(decorated.asString(), "internal command");
  EXPECT_EQ(std::get<ModuleLogFlags>(decorated.flag()), LOG_MODULE_NONE);
  const ApiCommandInfo copy = decorated;
  EXPECT_EQ(copy.get<DecoratedModuleCommandInfo>()->command, decorated.get<DecoratedModuleCommandInfo>()->command)
      << "copies share the inner record";
}

TEST(ApiCommandInfo, TransactionalSetsNameTheirPlainSet) {
  EXPECT_FALSE(ApiCommandInfo(SetDoubleInfo("/a", 1)).toStandardSet());
  const auto plain = ApiCommandInfo(TransactionalSetVectorInfo("/v", VectorParams(VX_VECTOR_ELEMENT_TYPE_DOUBLE, 7)))
                         .toStandardSet();
  ASSERT_TRUE(plain);
  const auto* set = plain->get<SetVectorInfo>();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->path, "/v");
  EXPECT_EQ(set->params.elementType, VX_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(set->params.count, 7u);
  EXPECT_EQ(ApiCommandInfo(TransactionalSetIntInfo("/i", 5)).toStandardSet()->get<SetIntInfo>()->value, 5);
}

TEST(ApiCommandInfo, ByteRecordsKeepEveryByteOfTheirView) {
  using namespace std::string_view_literals;
  // The sv literal carries the length 3; a plain char pointer would end at the zero byte.
  const SetByteInfo withZero("/b", "a\0b"sv);
  EXPECT_EQ(withZero.bytes, (std::vector<uint8_t>{'a', 0, 'b'}));
  // A default view has a null data pointer and length 0.
  EXPECT_TRUE(SetByteInfo("/b", std::string_view()).bytes.empty());
}

}  // namespace
}  // namespace oxmira
