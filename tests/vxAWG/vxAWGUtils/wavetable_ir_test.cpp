// The back-end wave table: implicit wave indices and fillers, rounded sizes, direct placement (packing into
// cache lines, the table area, the leading cache lines), FIFO placement, the visiting orders, the JSON form's
// round trip, the program file's waveform index, and the cancel callback the copy of large waveforms asks.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "errors/exception.h"
#include "support/exception_message.h"
#include "vxAWG/cancel_test_support.h"
#include "vxAWG/vxAWGCompilerLib/wave_table_fixture.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

namespace oxmira::testing {
namespace {

// A front-end table of one-channel waveforms "w0", "w1", ... of the given lengths, each marked for load.
struct Tables {
  Tables(AwgDeviceType kind, const std::vector<uint64_t>& lengths, Address32 base = 0)
      : front(std::make_shared<WavetableFront>(fixtureConstants(kind), base)), base(base) {
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const auto waveform =
          front->newWaveform("w" + std::to_string(i), Signal(SampleValues(lengths[i], 0.5), 1), "vect",
                             {Value(static_cast<int32_t>(i))});
      waveform->load = true;
    }
  }

  // The back-end table with the named waveforms used, in that order.
  std::shared_ptr<WavetableIR> back(const std::vector<std::string>& used) {
    auto table = std::make_shared<WavetableIR>(*front, front->deviceConstants(), base, 0, "",
                                               std::weak_ptr<CancelCallback>());
    std::vector<std::shared_ptr<WaveformIR>> waveforms;
    for (const std::string& name : used) waveforms.push_back(table->getWaveformByName(name));
    table->setUsedWaveforms(waveforms);
    return table;
  }

  std::shared_ptr<WavetableFront> front;
  Address32 base;
};

std::vector<uint32_t> addresses(const WavetableIR& table) {
  std::vector<uint32_t> made;
  for (const auto& waveform : table.usedWaveforms()) made.push_back(waveform->globalAddress);
  return made;
}

std::vector<int32_t> indices(const WavetableIR& table) {
  std::vector<int32_t> made;
  for (const auto& waveform : table.usedWaveforms()) made.push_back(waveform->waveIndex);
  return made;
}

void place(WavetableIR& table, bool fifo, bool noTableArea) {
  table.assignWaveIndexImplicit();
  table.alignWaveformSizes();
  table.assignWaveformAllocationSizes();
  table.updateWaveforms(fifo, noTableArea);
}

TEST(WavetableIR, ImplicitIndicesAndFillers) {
  struct Row {
    std::vector<int32_t> explicitIndices;  // per waveform w0, w1, ...; -1 for none
    std::vector<std::string> used;
    std::vector<int32_t> expected;  // the used waveforms' indices, fillers appended
  };
  for (const Row& row : {
           Row{{0, 3, -1}, {"w0", "w1", "w2"}, {0, 3, 1, 2}},
           Row{{-1, -1, -1}, {"w2", "w0", "w1"}, {0, 1, 2}},
           // An index taken by a waveform that is not played still leaves its holes to fillers.
           Row{{-1, -1, 5}, {"w0", "w1"}, {0, 1, 2, 3, 4}},
       }) {
    Tables tables(AwgDeviceType::kvtys, std::vector<uint64_t>(row.explicitIndices.size(), 64));
    for (std::size_t i = 0; i < row.explicitIndices.size(); ++i) {
      if (row.explicitIndices[i] >= 0) {
        tables.front->assignWaveIndex(tables.front->getWaveformByName("w" + std::to_string(i)),
                                      row.explicitIndices[i]);
      }
    }
    const auto table = tables.back(row.used);
    table->assignWaveIndexImplicit();
    EXPECT_EQ(indices(*table), row.expected);
  }
  // A filler: a placeholder of the shortest length, marked for load, named from the table's counter.
  Tables tables(AwgDeviceType::kvtys, {64, 64});
  tables.front->setLineNr(9);
  tables.front->assignWaveIndex(tables.front->getWaveformByName("w1"), 2);
  const auto table = tables.back({"w0", "w1"});
  table->assignWaveIndexImplicit();
  ASSERT_EQ(table->usedWaveforms().size(), 3u);
  const auto& filler = table->usedWaveforms().back();
  EXPECT_EQ(filler->name, "__filler_9_0");
  EXPECT_TRUE(filler->load);
  EXPECT_TRUE(filler->signal.deferredAllocation);
  EXPECT_EQ(filler->signal.length, 32u);
  EXPECT_EQ(table->getWaveformByName("__filler_9_0"), filler);
  EXPECT_EQ(table->size(), 3u);
  EXPECT_EQ(table->getWaveformByName("nowhere"), nullptr);
  EXPECT_EQ(table->getWaveformByName(std::nullopt), nullptr);
}

TEST(WavetableIR, DirectPlacementPacksIntoCacheLines) {
  // Kind 1: 4096-byte lines, 8-sample granularity, 16 samples at least.
  Tables packed(AwgDeviceType::rmden, {512, 512, 2528, 16, 0, 13}, 0x10000);
  const auto table = packed.back({"w0", "w1", "w2", "w3", "w4", "w5"});
  place(*table, false, true);
  // 1024 bytes, then 1024 more in the same line; 5056 do not fit the line's rest; after a waveform longer
  // than a line the next starts a new one. Length 0 takes no space; 13 samples grow to 16.
  EXPECT_EQ(addresses(*table), (std::vector<uint32_t>{0x10000, 0x10000 + 1024, 0x10000 + 4096,
                                                      0x10000 + 12288, 0x10000 + 12352, 0x10000 + 12352}));
  std::vector<uint32_t> alignments;
  for (const auto& waveform : table->usedWaveforms()) alignments.push_back(waveform->alignment);
  EXPECT_EQ(alignments, (std::vector<uint32_t>{4096, 64, 4096, 4096, 64, 64}));
  EXPECT_EQ(table->usedWaveforms()[4]->allocationSize, 0u);
  EXPECT_EQ(table->usedWaveforms()[5]->signal.length, 16u);
  EXPECT_EQ(table->getFirstWaveformOffset(), 0x10000u);
  EXPECT_EQ(table->getNextSegmentAddress(), 0x10000u + 12352 + 64);
  // The leading lines: w1 shares w0's line and is not cached; w4 has no bytes.
  std::vector<bool> cached;
  for (const auto& waveform : table->usedWaveforms()) cached.push_back(waveform->fifoFlag);
  EXPECT_EQ(cached, (std::vector<bool>{true, false, true, true, false, false}));

  // With a table area the waveforms lie in wave-index order behind it: 84 + 32 per waveform, whole lines.
  for (const auto& [count, area] :
       std::vector<std::pair<std::size_t, uint32_t>>{{0, 4096}, {125, 4096}, {126, 8192}}) {
    Tables many(AwgDeviceType::rmden, std::vector<uint64_t>(count, 16));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("w" + std::to_string(i));
    const auto areaTable = many.back(names);
    place(*areaTable, false, false);
    EXPECT_EQ(areaTable->getFirstWaveformOffset(), area) << count;
    EXPECT_EQ(areaTable->getNextSegmentAddress(), area + 64 * count) << count;
  }
  // Kind 128's lines are 48 bytes: the waveforms keep their places (144 samples take 320 bytes, so the second
  // starts 7 lines in) and state the power of two their addresses bear, which the program file needs.
  for (const auto& [base, bears] : std::vector<std::pair<Address32, uint32_t>>{{0, 16}, {8, 8}}) {
    Tables narrow(AwgDeviceType::blqen, {144, 96}, base);
    const auto narrowTable = narrow.back({"w0", "w1"});
    place(*narrowTable, false, true);
    EXPECT_EQ(addresses(*narrowTable), (std::vector<uint32_t>{base, base + 336})) << base;
    std::vector<uint32_t> stated;
    for (const auto& waveform : narrowTable->usedWaveforms()) stated.push_back(waveform->alignment);
    EXPECT_EQ(stated, (std::vector<uint32_t>{bears, bears})) << base;
    EXPECT_EQ(narrowTable->getNextSegmentAddress(), base + 528) << base;
  }

  Tables none(AwgDeviceType::kvtys, {});
  const auto empty = none.back({});
  place(*empty, false, true);
  EXPECT_EQ(empty->getFirstWaveformOffset(), 0u);
  EXPECT_EQ(empty->getNextSegmentAddress(), 0u);
}

TEST(WavetableIR, OrdersAndRefusals) {
  Tables tables(AwgDeviceType::rmden, {16, 16, 16});
  tables.front->assignWaveIndex(tables.front->getWaveformByName("w0"), 3);
  tables.front->assignWaveIndex(tables.front->getWaveformByName("w2"), 1);
  const auto table = tables.back({"w0", "w1", "w2"});
  table->assignWaveIndexImplicit();
  table->usedWaveforms()[0]->globalAddress = 64;
  table->usedWaveforms()[1]->globalAddress = 0;
  table->usedWaveforms()[2]->globalAddress = 64;
  const auto visit = [&](WaveOrder order) {
    std::vector<std::string> names;
    table->forEachUsedWaveform(
        [&](const std::shared_ptr<WaveformIR>& waveform) { names.push_back(waveform->name); }, order);
    return names;
  };
  EXPECT_EQ(visit(WaveOrder::Listed), (std::vector<std::string>{"w0", "w1", "w2", "__filler_0_0"}));
  EXPECT_EQ(visit(WaveOrder::ByWaveIndex), (std::vector<std::string>{"w1", "w2", "__filler_0_0", "w0"}));
  EXPECT_EQ(visit(WaveOrder::ByAddress), (std::vector<std::string>{"w1", "__filler_0_0", "w0", "w2"}));
  EXPECT_EQ(visit(WaveOrder::Listed), (std::vector<std::string>{"w0", "w1", "w2", "__filler_0_0"}));

  table->usedWaveforms()[1]->load = false;
  EXPECT_EQ(messageOf<WavetableException>([&] { table->assignWaveformAllocationSizes(); }),
            "waveform w1 is in the used waveforms list but is not marked for load");
  EXPECT_EQ(messageOf<WavetableException>([&] { table->allocateWaveforms(true); }),
            "waveform w1 is in the used waveforms list but is not marked for load");
}

TEST(WavetableIR, FifoPlacementPlacesFixedWaveformsFirst) {
  // Kind 2: a ring of 256 lines of 4096 bytes, two leading lines per block.
  Tables tables(AwgDeviceType::wkfeb, {96, 8192});
  const auto table = tables.back({"w0", "w1"});
  table->assignWaveIndexImplicit();
  table->alignWaveformSizes();
  table->assignWaveformAllocationSizes();
  table->usedWaveforms()[1]->fixedAllocation = true;
  table->updateWaveforms(true, true);
  EXPECT_EQ(addresses(*table), (std::vector<uint32_t>{16384, 0}));
  EXPECT_TRUE(table->usedWaveforms()[0]->fifoFlag);
  EXPECT_TRUE(table->usedWaveforms()[1]->fifoFlag);
  EXPECT_EQ(table->getNextSegmentAddress(), 16384u + 192);
  EXPECT_EQ(table->getFirstWaveformOffset(), 0u);

  // At the top of the address space nothing fits.
  for (const bool fixed : {true, false}) {
    Tables top(AwgDeviceType::wkfeb, {8192}, 0xFFFFF000u);
    const auto full = top.back({"w0"});
    full->assignWaveIndexImplicit();
    full->alignWaveformSizes();
    full->assignWaveformAllocationSizes();
    full->usedWaveforms()[0]->fixedAllocation = fixed;
    EXPECT_EQ(messageOf<WavetableException>([&] { full->updateWaveforms(true, true); }),
              fixed
                  ? "Waveform allocation error: Waveforms requiring fixed allocation exceed cache memory size"
                  : "Waveform allocation error: Out of memory");
  }
}

TEST(WavetableIR, JsonRoundTripAndIndex) {
  Tables tables(AwgDeviceType::kvtys, {1024, 16, 0});
  tables.front->setLineNr(4);
  const auto file =
      tables.front->newWaveformFromFile("pulse", Signal({0.5, 0.5}, {1, 0}, MarkerBitsPerChannel{1, 0}),
                                        "/data/pulse.wave", Waveform::File::Type::raw);
  file->load = true;
  tables.front->getWaveformByName("w1")->signal = Signal({0.1, 0.2}, {1, 2}, MarkerBitsPerChannel{3});
  tables.front->getWaveformByName("w0")->functionArgs = "vect(0)";
  tables.front->getWaveformByName("w0")->playConfig = 17;
  tables.front->assignWaveIndex(tables.front->getWaveformByName("w0"), 3);
  EXPECT_EQ(tables.back({})->getJsonIndex(SampleFormat::vantok16), R"({"waveforms":""})");
  const auto table = tables.back({"w0", "w1", "w2", "pulse"});

  const auto rebuilt = WavetableIR::fromJson(table->toJson(), fixtureConstants(), 0, 0, "", {});
  EXPECT_EQ(*rebuilt, *table);
  EXPECT_TRUE(rebuilt->usedWaveforms().empty());
  EXPECT_NE(rebuilt->getWaveformByName("w0"), table->getWaveformByName("w0"));
  EXPECT_EQ(rebuilt->manager().lineNr, 4);
  EXPECT_EQ(rebuilt->manager().waveIndex, table->manager().waveIndex);
  EXPECT_EQ(rebuilt->getWaveformByName("pulse")->file->path, "/data/pulse.wave");
  table->getWaveformByName("w1")->genFunc = "changed";
  EXPECT_FALSE(*rebuilt == *table);
  table->getWaveformByName("w1")->genFunc = "vect";

  table->assignWaveIndexImplicit();
  EXPECT_EQ(
      table->getJsonIndex(SampleFormat::vantok16),
      R"({"waveforms":[{"name":"w1","filename":"","function":"","channels":"1","marker_bits":"2",)"
      R"("length":"2","timestamp":"0000000000000000","play_config":"0"},)"
      R"({"name":"pulse","filename":"\/data\/pulse.wave","function":"","channels":"2","marker_bits":"1;1",)"
      R"("length":"1","timestamp":"0000000000000000","play_config":"0"},)"
      R"json({"name":"w0","filename":"","function":"vect(0)","channels":"1","marker_bits":"0",)json"
      R"("length":"1024","timestamp":"0000000000000000","play_config":"17"}]})");
  EXPECT_FALSE(*table == *rebuilt);  // the table's waveforms carry their indices now
}

// The back-end table copies every waveform of the front end: for a program of large waveforms that copy asks
// the cancel callback as it goes, and a cancellation ends it.
TEST(WavetableIR, CopyingLargeWaveformsAsksTheCancelCallback) {
  Tables tables(AwgDeviceType::kvtys, {100000, 100000, 100000, 64});
  const auto going = std::make_shared<CountingCancel>(999);
  const auto table = std::make_shared<WavetableIR>(*tables.front, tables.front->deviceConstants(), 0, 0, "", going);
  EXPECT_EQ(going->asked(), 3);
  EXPECT_EQ(table->getWaveformByName("w2")->signal.samples.size(), 100000u);
  const auto stopping = std::make_shared<CountingCancel>(1);
  EXPECT_THROW(WavetableIR(*tables.front, tables.front->deviceConstants(), 0, 0, "", stopping), VXInterruptException);
  EXPECT_EQ(stopping->asked(), 2);
}

}  // namespace
}  // namespace oxmira::testing
