// The front-end wave table's checks, renaming and explicit wave indices, the index tracker behind them, and
// the samples it counts against a compilation's budget and gives back.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/wave_table_fixture.h"
#include "vxAWG/vxAWGUtils/sample_store.h"
#include "vxAWG/vxAWGUtils/wave_index_tracker.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira::testing {
namespace {

TEST(WavetableFront, ChecksNamesAndSamples) {
  WaveTableFixture fixture;
  WavetableFront& table = *fixture.table;
  EXPECT_EQ(table.getWaveformSampleLength("odd33"), 33u);
  EXPECT_EQ(table.getWaveformSampleLength("stereo40"), 40u);
  EXPECT_NO_THROW(table.checkWaveformInitialized("min32"));
  EXPECT_EQ(messageOf<WavetableException>([&] { table.checkWaveformInitialized("nowhere"); }),
            "no waveform with the name 'nowhere' found");
  EXPECT_EQ(messageOf<WavetableException>([&] { table.getWaveformSampleLength("declared"); }),
            "tried to access uninitialized waveform");
  // A generated waveform of no samples is initialised.
  const auto empty = table.newWaveform(Signal{}, "zeros", {Value(0)});
  EXPECT_EQ(table.getWaveformSampleLength(empty->name), 0u);
  EXPECT_EQ(table.getWaveformByName(std::nullopt), nullptr);
}

TEST(WavetableFront, RenamingMovesTheNameEntry) {
  WaveTableFixture fixture;
  WavetableFront& table = *fixture.table;
  const auto waveform = table.getWaveformByName("min32");
  table.updateWave(waveform, "renamed");
  EXPECT_EQ(waveform->name, "renamed");
  EXPECT_EQ(table.getWaveformByName("renamed"), waveform);
  EXPECT_FALSE(table.waveformExists("min32"));
  // A name another waveform had now finds the renamed one.
  table.updateWave(waveform, "odd33");
  EXPECT_EQ(table.getWaveformByName("odd33"), waveform);
  table.updateWave(waveform, "odd33");
  EXPECT_EQ(table.getWaveformByName("odd33"), waveform);
}

TEST(WavetableFront, ExplicitWaveIndices) {
  WaveTableFixture fixture;
  WavetableFront& table = *fixture.table;
  const auto first = table.getWaveformByName("min32");
  const auto second = table.getWaveformByName("odd33");
  table.assignWaveIndex(first, 3);
  table.assignWaveIndex(first, 3);  // the same index again changes nothing
  EXPECT_EQ(first->waveIndex, 3);
  struct Row {
    std::function<void()> assign;
    std::string message;
  };
  for (const Row& row : {
           Row{[&] { table.assignWaveIndex(first, 4); }, "waveform min32 has already assigned index"},
           Row{[&] { table.assignWaveIndex(second, 3); }, "waveform index already used"},
           Row{[&] { table.assignWaveIndex(second, kWavetableSize); },
               "waveform index exceeds wavetable size"},
           Row{[&] { table.assignWaveIndex(second, 2147483647); }, "waveform index exceeds wavetable size"},
       }) {
    EXPECT_EQ(messageOf<WavetableException>(row.assign), row.message);
  }
  EXPECT_EQ(first->waveIndex, 3);
  EXPECT_EQ(second->waveIndex, -1);
  table.assignWaveIndex(second, kWavetableSize - 1);
  EXPECT_EQ(second->waveIndex, kWavetableSize - 1);
}

TEST(WavetableFront, NamesRegistrationAndReuse) {
  WavetableFront table(fixtureConstants());
  table.setLineNr(12);
  const auto declared = table.newEmptyWaveform("w");
  EXPECT_EQ(declared->name, "__w_12_0");
  const auto gauss = table.newWaveform(Signal({1.0}, 1), "gauss", {Value(8), Value(4.0), Value(1.0)});
  EXPECT_EQ(gauss->name, "__gauss_12_1");
  EXPECT_EQ(gauss->minLengthSamples, static_cast<int32_t>(fixtureConstants().minPlayLength));
  EXPECT_EQ(gauss->deviceConstants, &fixtureConstants());
  const auto copy = table.copyWaveform(*gauss);
  EXPECT_EQ(copy->name, "____gauss_12_1_12_2");
  EXPECT_EQ(copy->genFunc, "gauss");

  // The first unmodified waveform of an equal call, in registration order; other argument counts never match.
  EXPECT_EQ(table.getWaveformByFunDescr("gauss", {Value(8), Value(4.0), Value(1.0)}), gauss);
  gauss->modified = true;
  EXPECT_EQ(table.getWaveformByFunDescr("gauss", {Value(8), Value(4.0), Value(1.0)}), copy);
  copy->modified = true;
  EXPECT_EQ(table.getWaveformByFunDescr("gauss", {Value(8), Value(4.0), Value(1.0)}), nullptr);
  EXPECT_EQ(table.getWaveformByFunDescr("gauss", {Value(8), Value(4.0)}), nullptr);
  EXPECT_EQ(table.getWaveformByFunDescr("gauss", {Value(8), Value(4), Value(1.0)}), nullptr);

  // Two files of one stem: both marked, the name keeps finding the first.
  const auto first = table.newWaveformFromFile("pulse", "/a/pulse.csv", Waveform::File::Type::csv);
  const auto second =
      table.newWaveformFromFile("pulse", Signal({0.5}, 1), "/b/pulse.wave", Waveform::File::Type::raw);
  EXPECT_TRUE(first->notUnique);
  EXPECT_TRUE(second->notUnique);
  EXPECT_EQ(table.getWaveformByName("pulse"), first);
  EXPECT_EQ(second->type, Waveform::File::Type::raw);
  EXPECT_EQ(second->file->path, "/b/pulse.wave");
  EXPECT_EQ(table.size(), 5u);
  EXPECT_NO_THROW(table.checkWaveformInitialized("pulse"));
  // Loading a raw waveform, or a csv one that holds samples, reads no file.
  EXPECT_NO_THROW(table.loadWaveform(second));
  first->signal = Signal({0.25}, 1);
  EXPECT_NO_THROW(table.loadWaveform(first));
  EXPECT_EQ(table.toString(),
            "Name: __w_12_0 (GEN) 0 samples & 1 channels"
            "Name: __gauss_12_1 (GEN) 1 samples & 1 channels"
            "Name: ____gauss_12_1_12_2 (GEN) 1 samples & 1 channels"
            "Name: pulse (CSV) 1 samples & 1 channels"
            "Name: pulse (RAW) 1 samples & 1 channels");
}

TEST(WavetableFront, MemorySizeAndDioTableUsage) {
  const DeviceConstants& constants = fixtureConstants();
  ASSERT_EQ(constants.minPlayLength, 32u);
  ASSERT_EQ(constants.playAlignment, 16u);
  WavetableFront table(constants);
  const auto one = table.newWaveform(Signal({0.5}, 1), "vect", {Value(0.5)});
  const auto none = table.newWaveform(Signal(SampleValues{}, 1), "vect", {});
  const auto stereo = table.newWaveform(Signal(SampleValues(2 * 40, 0.0), 2), "zeros", {Value(80)});
  EXPECT_EQ(table.getMemorySize(), 0u);  // nothing marked for load
  one->load = true;
  none->load = true;
  EXPECT_EQ(table.getMemorySize(), 64u);  // one sample takes the shortest waveform, 32 samples of 16 bits
  stereo->load = true;
  EXPECT_EQ(table.getMemorySize(), 64u + 48 * 2 * 2);

  EXPECT_TRUE(table.updateDioTableUsage(1, 100));
  EXPECT_TRUE(table.updateDioTableUsage(1, 50));
  EXPECT_FALSE(table.updateDioTableUsage(2, constants.memorySize - 50));
  EXPECT_TRUE(table.updateDioTableUsage(2, 10));
}

// What the table gives back: the samples of a generated or copied waveform counted since the mark that no
// name, load, index, file or other holder keeps; its record stays a placeholder of its shape, found by its
// call and counted again once made again. The budget's refusal names the largest held, by the program's
// names where it gave them.
TEST(WavetableFront, GivesBackTheSamplesNothingRefersTo) {
  WavetableFront table(fixtureConstants());
  auto budget = std::make_shared<WaveSampleBudget>(1600, 196608);
  table.setSampleBudget(budget);
  // The records as the table holds them, without a share of them (which would keep them).
  const auto make = [&](uint64_t length, double value) {
    return table.newWaveform(Signal(SampleValues(length, value), 1), "ones", {Value(value)}).get();
  };
  WaveformFront* const before = make(100, 0.1);  // counted before the mark
  const uint64_t mark = table.chargeMark();
  WaveformFront* const named = make(100, 0.2);
  WaveformFront* const loaded = make(100, 0.3);
  loaded->load = true;
  WaveformFront* const indexed = make(100, 0.4);
  table.assignWaveIndex(table.getWaveformByName(indexed->name), 7);
  const std::shared_ptr<WaveformFront> heldElsewhere = table.getWaveformByName(make(100, 0.5)->name);
  WaveformFront* const stereo =
      table.newWaveform(Signal(SampleValues(2 * 150, 0.6), 2), "ones", {Value(0.6)}).get();
  WaveformFront* const copy = table.copyWaveform(*named).get();
  WaveformFront* const placeholder =
      table.newWaveform(Signal(Signal::ReserveOnly{}, 50, {0}), "placeholder", {}).get();
  EXPECT_EQ(budget->held(), 5 * 100u + 300 + 100 + 50);
  EXPECT_TRUE(budget->releaseDue());  // grown by more than a sixteenth of the budget

  const std::string namedName = named->name;
  table.releaseUnreferenced({namedName}, mark);
  for (const WaveformFront* kept : {before, named, loaded, indexed, heldElsewhere.get()}) {
    SCOPED_TRACE(kept->name);
    EXPECT_FALSE(kept->released);
    EXPECT_EQ(kept->signal.samples.size(), 100u);
  }
  for (const WaveformFront* given : {stereo, copy, placeholder}) {
    SCOPED_TRACE(given->name);
    EXPECT_TRUE(given->released);
    EXPECT_TRUE(given->signal.samples.empty());
    EXPECT_TRUE(given->signal.deferredAllocation);
  }
  EXPECT_EQ(stereo->signal.channels, 2);
  EXPECT_EQ(stereo->signal.length, 150u);
  EXPECT_EQ(table.getWaveformSampleLength(stereo->name), 150u);
  EXPECT_EQ(budget->held(), 500u);
  EXPECT_FALSE(budget->releaseDue());

  // Found by its call, made again under its name and counted again, and given back again.
  EXPECT_EQ(table.getWaveformByFunDescr("ones", {Value(0.6)}).get(), stereo);
  table.restore(table.getWaveformByFunDescr("ones", {Value(0.6)}), Signal(SampleValues(2 * 150, 0.6), 2));
  EXPECT_FALSE(stereo->released);
  EXPECT_EQ(budget->held(), 800u);
  table.releaseUnreferenced({namedName}, mark);
  EXPECT_TRUE(stereo->released);
  EXPECT_EQ(budget->held(), 500u);

  // The refusal names the largest held, the program's name before the call's text and the table's name; a
  // restore past the budget leaves the waveform released.
  table.setLabel(namedName, "w");
  table.setLabel(namedName, "v");  // the first variable's name stays
  table.setLabel(stereo->name, "s");
  loaded->functionArgs = "ones(100)";
  const std::string held = fmt::format(
      "{} (100 samples), w (100 samples), ones(100) (100 samples), {} (100 samples) and 1 more of 100 "
      "samples",
      before->name, indexed->name);
  EXPECT_EQ(messageOf<CompileLimitException>([&] {
              table.restore(table.getWaveformByName(stereo->name), Signal(SampleValues(2 * 600, 0.6), 2));
            }),
            fmt::format(limitMessages::kTooManyWaveformSamples, 1600, "s made again", 1200, 196608, held));
  EXPECT_TRUE(stereo->released);
  EXPECT_EQ(messageOf<CompileLimitException>([&] { make(1101, 0.7); }),
            fmt::format(limitMessages::kTooManyWaveformSamples, 1600, "a new one made by ones", 1101, 196608,
                        held));
  EXPECT_EQ(budget->held(), 500u);
  // A table leaves its budget when it is given another; the budget's message then names none of its
  // waveforms.
  table.setSampleBudget(nullptr);
  WavetableFront other(fixtureConstants());
  other.setSampleBudget(budget);
  EXPECT_EQ(messageOf<CompileLimitException>(
                [&] { other.newWaveform(Signal(SampleValues(1101, 0.0), 1), "zeros", {Value(1101)}); }),
            fmt::format(limitMessages::kTooManyWaveformSamples, 1600, "a new one made by zeros", 1101, 196608,
                        "none"));
}

// The memory of the samples given back goes back to the sample store and serves the next waveform, also
// one a little larger (the freed samples and markers beside them are one stretch).
TEST(WavetableFront, TheMemoryGivenBackServesTheWaveformsMadeNext) {
  WavetableFront table(fixtureConstants());
  table.setSampleBudget(std::make_shared<WaveSampleBudget>(16 * 80000, 196608));
  const std::size_t before = SampleStore::usedBytes();
  WaveformFront* const made =
      table.newWaveform(Signal(std::size_t{80000}, 0.5, 0, 1), "rect", {Value(80000), Value(0.5)}).get();
  const double* const samples = made->signal.samples.data();
  ASSERT_TRUE(SampleStore::holds(samples));
  ASSERT_TRUE(SampleStore::holds(made->signal.markers.data()));
  table.releaseUnreferenced({}, 0);
  ASSERT_TRUE(made->released);
  EXPECT_EQ(SampleStore::usedBytes(), before);
  const Signal next(uint64_t{81000}, MarkerBitsPerChannel{0});
  EXPECT_EQ(next.samples.data(), samples);
  EXPECT_TRUE(SampleStore::holds(next.markers.data()));
  EXPECT_TRUE(next.samples.empty());
}

TEST(WaveIndexTracker, TakesEachIndexOnceAndFindsTheFreeOnes) {
  WaveIndexTracker tracker;
  EXPECT_FALSE(tracker.hasGaps());
  EXPECT_EQ(tracker.assignAuto(5), 5);
  EXPECT_EQ(messageOf<WavetableException>([&] { tracker.assignAuto(5); }), "waveform index already used");
  EXPECT_EQ(messageOf<WavetableException>([&] { tracker.assignAuto(16000); }),
            "waveform index exceeds wavetable size");
  EXPECT_EQ(tracker.assignAuto(15999), 15999);

  WaveIndexTracker gaps;
  for (const int32_t index : {0, 1, 3}) gaps.assignAuto(index);
  EXPECT_EQ(gaps.getNextAutoIndex(), 2);
  EXPECT_TRUE(gaps.hasGaps());
  gaps.assignAuto(2);
  EXPECT_EQ(gaps.getNextAutoIndex(), 4);
  EXPECT_FALSE(gaps.hasGaps());
  gaps.assign(7);  // an explicit index restarts the search at 0
  EXPECT_TRUE(gaps.hasGaps());
  EXPECT_EQ(gaps.getNextAutoIndex(), 4);

  // Built from waveforms: their indices once each, unchecked, so a taken index beyond the table is
  // reported as taken.
  WavetableFront table(fixtureConstants());
  std::vector<std::shared_ptr<WaveformFront>> waveforms;
  for (const int32_t index : {4, 4, -1, 20000}) {
    waveforms.push_back(table.newEmptyWaveform("w"));
    waveforms.back()->waveIndex = index;
  }
  WaveIndexTracker rebuilt(16000, waveforms);
  EXPECT_EQ(messageOf<WavetableException>([&] { rebuilt.assignAuto(20000); }), "waveform index already used");
  EXPECT_EQ(messageOf<WavetableException>([&] { rebuilt.assignAuto(4); }), "waveform index already used");
  EXPECT_EQ(rebuilt.getNextAutoIndex(), 0);
  EXPECT_STREQ(WavetableException("").what(), "Wavetable Exception");
}

}  // namespace
}  // namespace oxmira::testing
