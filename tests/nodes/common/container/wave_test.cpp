// Whole-record elements in the container: pulse-width-analyser waves and tree changes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"

namespace oxmira {
namespace {

// The announced bin count is separate from the number of bins written, so a test can claim more
// bins than the payload holds without writing past it.
std::unique_ptr<VXEvent> pwaEvent(uint64_t timestamp, uint32_t binCount, uint32_t binsWritten) {
  auto event = std::make_unique<VXEvent>();
  initEvent(*event, "/dev1/pwas/0/wave", 1, VX_VALUE_TYPE_PWA_WAVE);
  auto* record = reinterpret_cast<VXPWAWave*>(event->payload);
  record->timestamp = timestamp;
  record->harmonic = 3;
  record->frequency = std::nan("");
  record->binCount = binCount;
  for (uint32_t i = 0; i < binsWritten; ++i) {
    record->bins[i].x = 3.0;
    record->bins[i].y = 4.0;
    record->bins[i].countbin = i;
  }
  return event;
}

// The bins keep their default contents, whose x is NaN; the copy test relies on that.
CorePwaWave wave(TickType timestamp, size_t bins) {
  CorePwaWave w;
  w.timestamp = timestamp;
  w.bins.resize(bins);
  return w;
}

TEST(PwaWave, BinsAndHeaderSignals) {
  CorePwaSample bin;
  bin.x = 3;
  bin.y = 4;
  // The bin (3, 4) has the magnitude 5 at index 2 and its angle at index 3.
  EXPECT_EQ(selectSignal(bin, 2), 5.0);
  EXPECT_DOUBLE_EQ(selectSignal(bin, 3), std::atan2(4.0, 3.0));
  EXPECT_THROW(selectSignal(bin, 5), VXAPIException);
  const CorePwaWave w;
  EXPECT_EQ(selectSignal(w, 5), 1.0);  // harmonic of the default wave
  EXPECT_THROW(selectSignal(w, 10), VXAPIException);
}

TEST(PwaWave, OneWavePerEventWithItsBins) {
  VxData<CorePwaWave> node(true);
  node.resize(1);
  node.appendData(*pwaEvent(500, 3, 3));
  ASSERT_EQ(node.lastDataChunk().data.size(), 1u);
  EXPECT_EQ(node.last().bins.size(), 3u);
  EXPECT_EQ(node.last().harmonic, 3u);
  EXPECT_EQ(node.lastValue().bins.size(), 3u);
  EXPECT_EQ(node.latestTimestamp(), 500u);
  EXPECT_TRUE(std::isnan(node.toDouble()));
  EXPECT_FALSE(node.hasNans());  // a NaN frequency is no invalid entry

  // A bin count beyond the event's payload is bounded by it.
  node.appendData(*pwaEvent(600, 0xFFFFFFFFu, 0));
  // The payload less 48 bytes, divided by the size of one bin, is the largest number of whole bins
  // that fits; the integer division drops a partial one.
  EXPECT_EQ(node.last().bins.size(), (kNominalPayloadSize - 48) / sizeof(VXPWASample));

  // This node was never resized, so it has no chunk to append to and must throw.
  VxData<CorePwaWave> unchunked(true);
  EXPECT_THROW(unchunked.appendData(*pwaEvent(1, 1, 1)), VXAPIException);
}

TEST(PwaWave, CopiesOwnTheirBins) {
  VxData<CorePwaWave> node(true, wave(10, 2));
  auto copy = std::dynamic_pointer_cast<VxData<CorePwaWave>>(node.copyLastDataChunk());
  ASSERT_TRUE(copy);
  copy->lastDataChunk().data[0].bins[0].x = 42;
  EXPECT_TRUE(std::isnan(node.last().bins[0].x));
}

TEST(PwaWave, ShrinkKeepsWavesWithTheirBins) {
  VxDataChunk<CorePwaWave> chunk;
  chunk.data.reserve(100);
  for (int i = 0; i < 30; ++i) {
    chunk.data.push_back(wave(i, 1000));
  }
  // The shrink rule counts waves, not their bins: 100 is not more than twice 50, so the storage
  // stays, but it is more than twice 40. The reallocation must carry over all 30 waves with their
  // 1000 bins each.
  chunk.shrink(50);
  EXPECT_EQ(chunk.data.capacity(), 100u);
  chunk.shrink(40);
  EXPECT_EQ(chunk.data.capacity(), 40u);
  ASSERT_EQ(chunk.data.size(), 30u);
  EXPECT_EQ(chunk.data[29].bins.size(), 1000u);
}

TEST(PwaWave, GridPointsReceiveTheEarlierWaveWhole) {
  VxData<CorePwaWave> from(true);
  from.resize(1);
  // Both waves go into the single chunk created by resize(), since pushing an element does not add
  // a chunk.
  from.pushBackChunk(wave(100, 2));
  from.pushBackChunk(wave(200, 5));
  for (GridOperation operation : {GridOperation::replace, GridOperation::average, GridOperation::stdev}) {
    VxData<CorePwaWave> target(true);
    ChunkMetaData meta;
    // Grid point 150 lies halfway between the waves at 100 and 200. Even in linear mode nothing is
    // interpolated: replacing yields the wave at 100 with its own timestamp and its two bins.
    target.makeDataChunkResampled(&from, meta, 150, 1000, 0, 1, GridMode::linear, operation, true, 0, 1,
                                  GridDirection::forward);
    const CorePwaWave& point = target.lastDataChunk().data[0];
    if (operation == GridOperation::replace) {
      EXPECT_EQ(point.timestamp, 100u);
      EXPECT_EQ(point.bins.size(), 2u);
    } else {
      EXPECT_EQ(point.harmonic, 1u);  // still the default wave
      EXPECT_TRUE(point.bins.empty());
    }
    // The sample is counted for all three operations, even where averaging and deviation leave the
    // point at its default.
    EXPECT_EQ(meta.sampleCounts[0], 1u);
  }
}

TEST(TreeChanges, SplitTakesThePathForNodesWithoutTimestamps) {
  VxData<CoreTreeChange> node(false);
  node.resize(1);
  CoreTreeChange change;
  change.name = "/dev1/x";
  node.pushBackChunk(change);
  std::vector<std::shared_ptr<VxNode>> nodes;
  // The node has no timestamps to compare with 1000, so the one closing transition yields a whole
  // copy of its chunk.
  StreamingTransitions transitions{
      StreamingTransition({{"dev1", 1000}}, false, false, FileFormat::HDF5, "", "", "")};
  node.split(nodes, transitions, "dev1");
  ASSERT_EQ(nodes.size(), 1u);
  auto segment = std::dynamic_pointer_cast<VxData<CoreTreeChange>>(nodes[0]);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->last().name, "/dev1/x");

  auto copy = std::dynamic_pointer_cast<VxData<CoreTreeChange>>(node.copyLastDataChunk());
  // The copy must own its strings, so renaming its entry leaves the source's name as it was.
  copy->lastDataChunk().data[0].name = "changed";
  EXPECT_EQ(node.last().name, "/dev1/x");
}

}  // namespace
}  // namespace oxmira
