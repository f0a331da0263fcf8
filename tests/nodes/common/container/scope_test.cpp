// The scope record container: one whole record per event whose samples the stored record owns.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scope_wave.h"

namespace oxmira {
namespace {

std::unique_ptr<VXEvent> scopeEvent(uint64_t timestamp, uint32_t samples, VXValueType_enum type) {
  auto event = std::make_unique<VXEvent>();
  initEvent(*event, "/dev1/scopes/0/wave", 1, type);
  auto* record = reinterpret_cast<VXScopeWave*>(event->payload);
  record->timestamp = timestamp;
  record->triggertimestamp = timestamp;
  record->dt = 1e-6;
  record->channelenable[0] = 1;
  record->samplecount = samples;
  record->totalsamples = samples;
  auto* data = reinterpret_cast<int16_t*>(event->payload + 88);
  for (uint32_t i = 0; i < samples && i < 1000; ++i) {
    data[i] = static_cast<int16_t>(i);
  }
  return event;
}

TEST(ScopeWaves, EachEventAppendsOneRecordOwningItsSamples) {
  VxData<CoreScopeWave> node(true);
  node.resize(1);
  auto event = scopeEvent(1000, 100, VX_VALUE_TYPE_SCOPE_WAVE);
  node.appendData(*event);
  std::memset(event->payload, 0xFF, 88 + 200);  // the event is reused by the next poll
  ASSERT_EQ(node.lastDataChunk().data.size(), 1u);
  const CoreScopeWave& wave = node.last();
  EXPECT_EQ(wave.timestamp, 1000u);
  EXPECT_EQ(wave.waveSize(), 100u);
  EXPECT_EQ(detail::getData<int16_t>(wave)[99], 99);
  EXPECT_EQ(node.latestTimestamp(), 1000u);
  EXPECT_EQ(node.lastValue().timestamp, 0u);  // scope decoding leaves the last value alone
  EXPECT_TRUE(std::isnan(node.toDouble()));
  EXPECT_FALSE(node.hasNans());

  // A sample count beyond the event's payload is truncated, not read past the record.
  node.appendData(*scopeEvent(2000, 0xFFFFFFFFu, VX_VALUE_TYPE_SCOPE_WAVE));
  EXPECT_LE(node.last().waveSize(), (kNominalPayloadSize - 88) / 2);

  auto foreign = scopeEvent(3000, 1, VX_VALUE_TYPE_DOUBLE_DATA);
  EXPECT_THROW(node.appendData(*foreign), Exception);
}

TEST(ScopeWaves, UpdateTimestampMovesTheRecordsTimestampsOnly) {
  VxData<CoreScopeWave> node(true);
  node.resize(1);
  node.updateTimestamp(7);  // empty chunk: only the chunk's last timestamp
  EXPECT_EQ(node.latestTimestamp(), 7u);
  node.appendData(*scopeEvent(1000, 10, VX_VALUE_TYPE_SCOPE_WAVE));
  node.updateTimestamp(5000);
  EXPECT_EQ(node.last().timestamp, 5000u);
  EXPECT_EQ(node.last().triggertimestamp, 5000u);
  EXPECT_EQ(node.lastChunkHeader()->changedTimestamp, 0u);
}

TEST(ScopeWaves, TransferAndCopiesKeepWholeRecords) {
  auto node = std::make_shared<VxData<CoreScopeWave>>(true);
  node->resize(1);
  node->appendData(*scopeEvent(1000, 10, VX_VALUE_TYPE_SCOPE_WAVE));
  node->clearLastBuffer();  // the last record becomes the last value, samples included
  EXPECT_EQ(node->lastValue().waveSize(), 10u);
  auto target = std::make_shared<VxData<CoreScopeWave>>(true);
  node->transfer(target, 1);
  EXPECT_EQ(target->lastValue().waveSize(), 10u);
}

}  // namespace
}  // namespace oxmira
