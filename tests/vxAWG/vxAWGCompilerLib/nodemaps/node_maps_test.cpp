// The device kinds' node maps: their sizes and type counts, sample entries with their address data, the
// address rules of the directly addressed kinds, the index lists of the register-set kinds, which kinds share
// a table, and node writes that compile against the real maps.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/nodemaps/node_map.h"
#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

// Checks the tables that makeNodeMap returns for real device kinds, from whole-table counts
// through single entries to rules that hold across a table. The cast helpers tell which kind of
// address data an entry holds, and most tests use them before reading an address or index list.
// Direct tables are checked for overlapping words, register-set tables for index lists that match
// their paths. The closing tests compare tables between kinds and run small programs through the
// compiler, so that a lookup is also exercised from the language side.
const DirectAddrNodeMapData* directData(const NodeMapItem& item) {
  return dynamic_cast<const DirectAddrNodeMapData*>(item.data.get());
}

// Returns null when the entry is directly addressed. The pointer refers into the item, so the item
// must outlive its use.
const VirtAddrNodeMapData* virtData(const NodeMapItem& item) {
  return dynamic_cast<const VirtAddrNodeMapData*>(item.data.get());
}

// The numbers of a path, in path order ("a/3/b/12" gives 3, 12).
std::vector<int32_t> pathNumbers(const std::string& path) {
  std::vector<int32_t> numbers;
  std::size_t at = 0;
  // The end of the path closes the last part: find gives npos there, min turns it into the size,
  // and the next start lies one past it, which ends the loop. For "a/3" the parts start at 0 and
  // 2, and the loop stops at 4.
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, end - at);
    // The empty check has to come first: all_of is true for an empty range, and stoi would throw
    // on an empty part such as the one after a trailing slash.
    if (!part.empty() &&
        std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); })) {
      numbers.push_back(std::stoi(part));
    }
    at = end + 1;
  }
  return numbers;
}

// Expected totals of one kind's table. The perType counts add up to entries, so adding a node
// means changing both: for wkfeb 98 + 64 + 16 + 8 is 186.
struct KindCounts {
  AwgDeviceType kind;
  std::size_t entries;
  // Entries per type code 0 to 5.
  std::array<std::size_t, 6> perType;
  // Counts entries that have a fast address at all, including one whose fast address is 0, such as
  // oscs/0/freq of rmdut.
  std::size_t withFastAddress;
  // Either 0 or equal to entries in the rows below: a table holds one kind of address data
  // throughout.
  std::size_t direct;
  // First and last path in the order of items(). The underscore of "_/dios/0/output" sorts before
  // lower-case letters.
  std::string first;
  std::string last;
};

TEST(NodeMaps, SizesTypesAndOrderPerKind) {
  using K = AwgDeviceType;
  for (const KindCounts& row : {
           KindCounts{K::rmden,
                      566,
                      {376, 4, 170, 8, 8, 0},
                      24,
                      566,
                      "_/dios/0/output",
                      "triggers/out/3/static_value"},
           KindCounts{K::wkfeb, 186, {98, 0, 64, 0, 16, 8}, 41, 0, "_/dios/0/output", "sines/7/phaseshift"},
           KindCounts{K::rmdut,
                      209,
                      {144, 0, 60, 4, 1, 0},
                      2,
                      209,
                      "auxouts/0/demodselect",
                      "triggers/out/3/static_value"},
           KindCounts{K::kvtut,
                      24,
                      {0, 0, 0, 0, 24, 0},
                      0,
                      0,
                      "qachannels/0/oscs/0/freq",
                      "qachannels/3/oscs/5/freq"},
           KindCounts{K::kvtys,
                      72,
                      {0, 0, 0, 0, 64, 8},
                      0,
                      0,
                      "sgchannels/0/oscs/0/freq",
                      "sgchannels/7/sines/0/phaseshift"},
           KindCounts{K::kvten, 17, {0, 0, 1, 0, 8, 8}, 0, 0, "awg/gain", "oscs/7/freq"},
       }) {
    SCOPED_TRACE(static_cast<uint32_t>(row.kind));
    const auto map = makeNodeMap(row.kind);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size(), row.entries);
    // The braces zero the counters. The checked at() below throws on a type code above 5 instead
    // of counting outside the array.
    std::array<std::size_t, 6> perType{};
    std::size_t fast = 0;
    std::size_t direct = 0;
    for (const auto& [path, item] : map->items()) {
      ++perType.at(static_cast<std::size_t>(item.type));
      fast += item.fastAddr.has_value();
      direct += directData(item) != nullptr;
      // Stops the test at an entry whose data is missing or of neither known kind, which the
      // counters alone would not single out.
      ASSERT_TRUE(directData(item) != nullptr || virtData(item) != nullptr) << path;
    }
    EXPECT_EQ(perType, row.perType);
    EXPECT_EQ(fast, row.withFastAddress);
    EXPECT_EQ(direct, row.direct);
    EXPECT_EQ(map->items().begin()->first, row.first);
    EXPECT_EQ(map->items().rbegin()->first, row.last);
  }
}

// One entry: direct address (0 for none) or register set and index list, type and fast address.
struct EntryRow {
  // An empty set marks a directly addressed entry, and then index is not looked at. With a set
  // name it is address that is ignored.
  AwgDeviceType kind;
  std::string path;
  uint32_t address;
  std::string set;
  std::vector<int32_t> index;
  NodeMapType type;
  std::optional<uint32_t> fast;
};

TEST(NodeMaps, SampleEntries) {
  using K = AwgDeviceType;
  using T = NodeMapType;
  // Neighbouring rows show the spacing: oscs/5 and oscs/6 of rmden lie 8 bytes apart, at 0x1428
  // and 0x1430, because a Frequency takes two 4-byte words. Their fast addresses 0x28 and 0x30
  // keep the same step, as does 0x58 for oscs/11 of wkfeb, which is 11 * 8.
  const std::vector<EntryRow> rows = {
      {K::rmden, "demods/3/timeconstant", 0x16A4, "", {}, T::Float, std::nullopt},
      {K::rmden, "demods/7/enable", 0x18A8, "", {}, T::Integer, std::nullopt},
      {K::rmden, "sigouts/1/amplitudes/5", 0x206C, "", {}, T::Float, std::nullopt},
      {K::rmden, "oscs/6/freq", 0x1430, "", {}, T::Frequency, 0x30},
      {K::rmden, "oscs/5/freq", 0x1428, "", {}, T::Frequency, 0x28},
      {K::rmden, "demods/5/oscselect", 0x1790, "", {}, T::Integer, 0x30000054},
      {K::rmden, "demods/5/phaseshift", 0x1798, "", {}, T::Integer, 0x300001CC},
      {K::rmden, "scopes/0/channels/1/inputselect", 0x1A30, "", {}, T::Integer, std::nullopt},
      {K::rmden, "scopes/0/channels/1/limitlower", 0x1AAC, "", {}, T::Float, std::nullopt},
      {K::rmden, "scopes/0/stream/rate", 0xEC08, "", {}, T::Integer, std::nullopt},
      {K::rmden, "pids/2/stream/rate", 0x4A5C, "", {}, T::Float, std::nullopt},
      {K::rmden, "outputpwas/1/samplecount", 0x43A0, "", {}, T::Long, std::nullopt},
      {K::rmden, "outputpwas/1/holdoff", 0x43A8, "", {}, T::Float, std::nullopt},
      {K::rmden, "auxouts/2/preoffset", 0xD780, "", {}, T::Double, std::nullopt},
      {K::rmden, "pids/0/center", 0x4874, "", {}, T::Double, std::nullopt},
      {K::rmden, "pids/0/pll/automode", 0x4894, "", {}, T::Integer, std::nullopt},
      {K::rmden, "mods/1/sidebands/1/phaseshift", 0x2374, "", {}, T::Float, std::nullopt},
      {K::rmden, "aupolars/1/flags", 0xEA74, "", {}, T::Integer, std::nullopt},
      {K::rmden, "_/dios/0/output", 0x1C0C, "", {}, T::Integer, std::nullopt},
      {K::rmdut, "sigins/1/scaling", 0x1DC4, "", {}, T::Float, std::nullopt},
      {K::rmdut, "sigouts/1/amplitudes/7", 0x207C, "", {}, T::Float, std::nullopt},
      {K::rmdut, "awgs/0/triggers/1/gate/inputselect", 0x5268, "", {}, T::Integer, std::nullopt},
      {K::rmdut, "auxouts/3/preoffset", 0xD7C0, "", {}, T::Double, std::nullopt},
      {K::rmdut, "triggers/out/2/delay", 0xDA54, "", {}, T::Float, std::nullopt},
      {K::rmdut, "scopes/0/channels/1/limitupper", 0x1AB0, "", {}, T::Float, std::nullopt},
      {K::rmdut, "oscs/0/freq", 0x1400, "", {}, T::Frequency, 0x00},
      {K::rmdut, "qas/0/integration/length", 0x673C, "", {}, T::Integer, 0x34},
      {K::wkfeb, "sines/3/enables/1", 0, "SINEENABLE", {3, 1}, T::Integer, std::nullopt},
      {K::wkfeb,
       "awgs/2/outputs/1/modulation/carriers/3/phaseshift",
       0,
       "AWGMODPHASE",
       {2, 1, 3},
       T::Float,
       std::nullopt},
      {K::wkfeb, "oscs/11/freq", 0, "OSCFREQ", {11}, T::Frequency, 0x58},
      {K::wkfeb, "oscs/phasereset", 0, "OSCPHASERST", {}, T::Integer, 0x88},
      {K::wkfeb, "sines/5/phaseshift", 0, "SINEPHASE", {5}, T::Phase, 0xAC},
      {K::wkfeb, "sines/2/oscselect", 0, "SINEOSCSEL", {2}, T::Integer, 0x9C},
      {K::wkfeb, "sines/7/harmonic", 0, "SINEHARM", {7}, T::Integer, 0xB0},
      {K::wkfeb, "_/dios/0/output", 0, "DIOOUTPUT", {0}, T::Integer, std::nullopt},
      {K::kvtut, "qachannels/3/oscs/5/freq", 0, "QAOSCFREQ", {3, 5}, T::Frequency, std::nullopt},
      {K::kvtys, "sgchannels/6/sines/0/phaseshift", 0, "SGSINEPHASE", {6, 0}, T::Phase, std::nullopt},
      {K::kvtuwSg, "sgchannels/7/oscs/7/freq", 0, "SGOSCFREQ", {7, 7}, T::Frequency, std::nullopt},
      {K::blqen, "awg/gain", 0, "LIAWGGAIN", {0}, T::Float, std::nullopt},
      {K::dxren, "generators/7/phaseshift", 0, "LIGENPHASE", {7}, T::Phase, std::nullopt},
  };
  for (const EntryRow& row : rows) {
    SCOPED_TRACE(row.path);
    // The map is a temporary that dies with this statement. The entry found is a copy with its own
    // address data, so it stays valid.
    const auto found = makeNodeMap(row.kind)->retrieve(row.path);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->type, row.type);
    // Compares the optional itself, so a stored 0 does not pass for a missing fast address.
    EXPECT_EQ(found->fastAddr, row.fast);
    if (row.set.empty()) {
      ASSERT_NE(directData(*found), nullptr);
      EXPECT_EQ(directData(*found)->directAddress, row.address);
    } else {
      ASSERT_NE(virtData(*found), nullptr);
      EXPECT_EQ(virtData(*found)->name, row.set);
      EXPECT_EQ(virtData(*found)->index, row.index);
    }
  }
  // The index list follows the path, channel 2 then oscillator 1, and the size is 2 because a
  // frequency takes two words. The path without a number below keeps an empty list in its JSON
  // form.
  EXPECT_EQ(boost::json::serialize(
                makeNodeMap(AwgDeviceType::kvtut)->retrieve("qachannels/2/oscs/1/freq")->toJson()),
            R"({"name":"QAOSCFREQ","index":[2,1],"size":2})");
  EXPECT_EQ(boost::json::serialize(makeNodeMap(AwgDeviceType::wkfeb)->retrieve("oscs/phasereset")->toJson()),
            R"({"name":"OSCPHASERST","index":[],"size":1})");
}

TEST(NodeMaps, PathsBeyondTheTablesAreNotFound) {
  using K = AwgDeviceType;
  // Near misses for each kind: an index one past the last, a leading zero as in "demods/03", a
  // leading slash, upper case, and nodes that another kind has. "_/dios/0/output" is known to
  // rmden but not to rmdut, and rmden lacks it without the prefix.
  const std::map<AwgDeviceType, std::vector<std::string>> absent = {
      {K::rmden,
       {"demods/8/enable", "oscs/8/freq", "pids/4/enable", "auxouts/4/offset", "scopes/1/enable",
        "awgs/1/enable", "awgs/0/userregs/16", "dios/0/output", "/demods/0/enable", "demods/03/enable",
        "DEMODS/0/ENABLE", "inputpwas/0/progress", "aucarts/0/flags"}},
      {K::rmdut,
       {"sigins/2/ac", "sigouts/2/on", "sigouts/0/enables/8", "awgs/1/enable", "awgs/0/userregs/16",
        "auxouts/4/offset", "triggers/in/4/level", "oscs/1/freq", "scopes/1/enable", "demods/0/enable",
        "/oscs/0/freq", "OSCS/0/FREQ", "_/dios/0/output"}},
      {K::wkfeb,
       {"sines/8/enables/0", "sines/0/enables/2", "oscs/16/freq", "awgs/4/outputs/0/gains/0",
        "awgs/0/outputs/2/gains/0", "sines/00/enables/0", "/sines/0/enables/0", "SINES/0/ENABLES/0"}},
      {K::kvtut, {"qachannels/0/oscs/6/freq", "qachannels/4/oscs/0/freq"}},
      {K::kvtys, {"sgchannels/0/sines/1/phaseshift", "sgchannels/8/oscs/0/freq"}},
      {K::kvten, {"oscs/8/freq", "generators/8/phaseshift", "awg/0/gain", "sgchannels/0/oscs/0/freq"}},
  };
  for (const auto& [kind, paths] : absent) {
    const auto map = makeNodeMap(kind);
    for (const std::string& path : paths) EXPECT_FALSE(map->retrieve(path).has_value()) << path;
  }
}

// Direct addresses: multiples of 4 within the register range, one entry per word, and the second word of a
// two-word value left free.
TEST(NodeMaps, DirectAddressesOccupyDistinctWords) {
  for (const AwgDeviceType kind : {AwgDeviceType::rmden, AwgDeviceType::rmdut}) {
    SCOPED_TRACE(static_cast<uint32_t>(kind));
    // Maps each occupied word address to the path that claimed it, started afresh for each kind
    // since the two layouts overlap on purpose.
    std::map<uint32_t, std::string> words;
    const auto map = makeNodeMap(kind);
    for (const auto& [path, item] : map->items()) {
      ASSERT_NE(directData(item), nullptr) << path;
      const uint32_t address = directData(item)->directAddress;
      EXPECT_EQ(address % 4, 0u) << path;
      EXPECT_GE(address, 0x1400u) << path;
      // The upper bound is the address of scopes/0/stream/rate in the rmden table; a node placed
      // higher needs a new limit here.
      EXPECT_LE(address, 0xEC08u) << path;
      // Claims every word of the value. The two-word oscs/5/freq of rmden takes 0x1428 and 0x142C,
      // so the next entry may start at 0x1430 at the earliest.
      for (uint32_t word = 0; word < item.size(); ++word) {
        // emplace leaves an existing claim in place and returns it, which lets the message name
        // both colliding paths.
        const auto [at, fresh] = words.emplace(address + 4 * word, path);
        EXPECT_TRUE(fresh) << path << " meets " << at->second;
      }
    }
  }
  // Kind 4 shares kind 1's layout for every node both have.
  const auto rmden = makeNodeMap(AwgDeviceType::rmden);
  const auto rmdut = makeNodeMap(AwgDeviceType::rmdut);
  for (const auto& [path, item] : rmdut->items()) {
    // The one rmdut node left out of the comparison.
    if (path == "qas/0/integration/length") continue;
    // The comparison runs one way, as rmden has many more nodes than rmdut. Equality covers type
    // and fast address as well as the register address.
    const auto same = rmden->retrieve(path);
    ASSERT_TRUE(same.has_value()) << path;
    EXPECT_EQ(*same, item) << path;
  }
}

TEST(NodeMaps, RegisterSetIndicesAreThePathNumbers) {
  for (const AwgDeviceType kind :
       {AwgDeviceType::wkfeb, AwgDeviceType::kvtut, AwgDeviceType::kvtys, AwgDeviceType::kvten}) {
    const auto map = makeNodeMap(kind);
    for (const auto& [path, item] : map->items()) {
      ASSERT_NE(virtData(item), nullptr) << path;
      // awg/gain has no number in its path but still carries index 0, so it is the one exception
      // to the rule. For "awgs/2/outputs/1/modulation/carriers/3/phaseshift" the list is 2, 1, 3.
      const std::vector<int32_t> expected = path == "awg/gain" ? std::vector<int32_t>{0} : pathNumbers(path);
      EXPECT_EQ(virtData(item)->index, expected) << path;
    }
  }
}

TEST(NodeMaps, KindsShareTablesAndEveryCallBuildsAFreshOne) {
  // Compares paths and entry contents, not pointers, so two separately built tables can be equal.
  const auto equal = [](const NodeMap& a, const NodeMap& b) { return a.items() == b.items(); };
  const auto kind = [](uint32_t code) { return makeNodeMap(static_cast<AwgDeviceType>(code)); };
  EXPECT_TRUE(equal(*kind(16), *kind(32)));
  // Codes 3 and 512 end up with the same table as 64, 128 and 256.
  for (const uint32_t code : {128u, 256u, 3u, 512u}) EXPECT_TRUE(equal(*kind(64), *kind(code))) << code;
  // Called directly, the dispatcher gives none a table too, while makeNodeMap returns null for it.
  // Callers that rely on the null must go through makeNodeMap.
  EXPECT_TRUE(equal(*GetNodeMapDispatcher::call<GetNodeMap>(AwgDeviceType::none), *kind(256)));
  EXPECT_FALSE(equal(*kind(1), *kind(4)));
  EXPECT_FALSE(equal(*kind(8), *kind(16)));

  const auto first = GetNodeMap<AwgDeviceType::rmden>::get();
  const auto second = GetNodeMap<AwgDeviceType::rmden>::get();
  EXPECT_TRUE(equal(*first, *second));
  // Both maps are still alive here, so differing pointers prove separate address data; had the
  // first been freed, its address could have been reused.
  EXPECT_NE(first->items().at("oscs/0/freq").data.get(), second->items().at("oscs/0/freq").data.get());
}

// Node writes compile against the kinds' own maps.
TEST(NodeMaps, NodeWritesCompileOnRealKinds) {
  struct Row {
    AwgDeviceType kind;
    std::string program;
    // Messages the compiler must report, in order. An empty list means that the program has to
    // compile.
    std::vector<LineMessage> messages;
  };
  for (const Row& row : {
           Row{AwgDeviceType::rmden,
               "setInt(\"demods/0/oscselect\", 1);\nsetInt(\"sigouts/1/enables/3\", 0);",
               {}},
           Row{AwgDeviceType::rmden, "setDouble(\"demods/3/timeconstant\", 0.5);", {}},
           Row{AwgDeviceType::rmdut, "var v = 5;\nsetInt(\"qas/0/integration/length\", v);", {}},
           Row{AwgDeviceType::wkfeb,
               "setInt(\"sines/1/harmonic\", 2);\nsetDouble(\"sines/0/amplitudes/1\", 0.5);",
               {}},
           Row{AwgDeviceType::rmden,
               "setInt(\"demods/8/enable\", 1);",
               {{1, "node 'demods/8/enable' doesn't exist"}}},
       }) {
    SCOPED_TRACE(row.program);
    // A new compiler for each row keeps variables and messages of one program out of the next.
    TestCompiler compiler(row.kind);
    const Evaluated evaluated = evaluateWith(compiler, row.program);
    EXPECT_EQ(evaluated.messages, row.messages);
    // Failure must go hand in hand with messages: a program that fails silently, or reports
    // something and still succeeds, is caught here. The listing is checked for successful rows
    // only.
    EXPECT_EQ(evaluated.failed, !row.messages.empty());
    if (row.messages.empty()) {
      EXPECT_FALSE(evaluated.listing.empty());
    }
  }
}

}  // namespace
}  // namespace oxmira::testing
