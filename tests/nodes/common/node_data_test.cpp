#include "nodes/common/node_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"

namespace oxmira {
namespace {

// Remembers which operation each record reached and how many elements it carried.
struct RecordingVisitor : NodeDataVisitor {
  std::vector<std::string> calls;
  void visit(const VxEventHolder& event) override { calls.push_back("event " + std::string(event.path())); }
  void visit(std::vector<CoreDemodSample>& data) override {
    calls.push_back("demod " + std::to_string(data.size()));
  }
  void visit(std::vector<CoreDouble>& data) override {
    calls.push_back("double " + std::to_string(data.size()));
    data.clear();  // records hand out their data by reference: a consumer may take it
  }
};

TEST(NodeData, EachRecordReachesTheOperationOfItsKind) {
  VXEvent raw{};
  StaticallySizedVxEventAllocator allocator(raw);
  VxEventHolder holder = allocateNominalSizeEvent(allocator);
  setPath(holder.mutableRawEvent(), "/dev1234/demods/0/sample");

  std::vector<std::unique_ptr<NodeData>> records;
  records.push_back(std::make_unique<NodeDataHolder<CoreDouble>>(
      "/dev1/a", std::vector<CoreDouble>{CoreDouble(1.0), CoreDouble(2.0)}));
  records.push_back(
      std::make_unique<NodeDataHolder<CoreDemodSample>>("/dev1/b", std::vector<CoreDemodSample>(3)));
  records.push_back(std::make_unique<VxEventWrapper>("/dev1234/demods/0/sample", std::move(holder)));

  RecordingVisitor visitor;
  for (auto& record : records) record->accept(visitor);
  ASSERT_EQ(visitor.calls.size(), 3u);
  EXPECT_EQ(visitor.calls[0], "double 2");
  EXPECT_EQ(visitor.calls[1], "demod 3");
  // Event records keep their path upper-cased.
  EXPECT_EQ(visitor.calls[2], "event /DEV1234/DEMODS/0/SAMPLE");
  EXPECT_EQ(records[0]->path(), "/dev1/a");
  EXPECT_TRUE(static_cast<NodeDataHolder<CoreDouble>&>(*records[0]).data().empty());

  // The default operations ignore every kind.
  NodeDataVisitor ignoring;
  for (auto& record : records) EXPECT_NO_THROW(record->accept(ignoring));
}

// An event of demodulator-sample records with the given timestamps (x = timestamp / 2).
VxEventHolder demodRecords(VxEventAllocator& allocator, const std::vector<TickType>& timestamps) {
  std::vector<uint8_t> bytes(timestamps.size() * sizeof(VXDemodSample));
  for (size_t i = 0; i < timestamps.size(); ++i) {
    VXDemodSample record{};
    record.timestamp = timestamps[i];
    record.x = static_cast<double>(timestamps[i]) / 2;
    record.dio = static_cast<uint32_t>(i);
    std::memcpy(bytes.data() + i * sizeof record, &record, sizeof record);
  }
  return allocateFromRawData(allocator, "/dev1/demods/0/sample", VX_VALUE_TYPE_DEMOD_SAMPLE,
                             static_cast<uint32_t>(timestamps.size()), bytes);
}

std::unique_ptr<NodeDataHolder<CoreDemodSample>> pendingSamples(VxEventAllocator& allocator,
                                                                const std::vector<TickType>& timestamps) {
  return std::make_unique<NodeDataHolder<CoreDemodSample>>(
      "/dev1/demods/0/sample", demodRecords(allocator, timestamps), timestamps.size(),
      sampleRecordDecoder<CoreDemodSample>());
}

// Samples handed on as their event's records: read without decoding, decoded once where the consumer asks.
TEST(NodeData, PendingSamplesAreDecodedOnceWhereAsked) {
  auto allocator = DynamicVxEventAllocator::create();
  const std::vector<TickType> stamps{100, 110, 130};

  const size_t blocks = allocator->size();
  auto samples = pendingSamples(*allocator, stamps);
  ASSERT_TRUE(samples->pending());
  EXPECT_EQ(samples->size(), 3u);
  EXPECT_EQ(samples->timestamps(), stamps);
  EXPECT_EQ(samples->timestampAt(2), 130u);
  // Straight into the consumer's storage, behind what it holds; the holder is spent.
  std::vector<CoreDemodSample> out(1);
  out.reserve(4);
  samples->appendTo(out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3].timestamp, 130u);
  EXPECT_EQ(out[3].x, 65.0);
  EXPECT_EQ(out[3].dio, 2u);
  EXPECT_FALSE(samples->pending());
  EXPECT_EQ(samples->size(), 0u);
  EXPECT_EQ(allocator->size(), blocks) << "the event went back once its records were decoded";

  // Asked for as elements (as a visitor of element vectors does), they are decoded once and stay decoded.
  samples = pendingSamples(*allocator, stamps);
  std::vector<CoreDemodSample>& decoded = samples->data();
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[1].timestamp, 110u);
  EXPECT_EQ(decoded[1].x, 55.0);
  EXPECT_FALSE(samples->pending());
  EXPECT_EQ(&samples->data(), &decoded);
  EXPECT_EQ(samples->timestampAt(0), 100u);
  RecordingVisitor visitor;
  samples = pendingSamples(*allocator, stamps);
  samples->accept(visitor);
  EXPECT_EQ(visitor.calls, std::vector<std::string>{"demod 3"});

  // Empty records and decoded elements behave alike.
  NodeDataHolder<CoreDemodSample> given("/dev1/demods/0/sample", std::vector<CoreDemodSample>(2));
  EXPECT_FALSE(given.pending());
  std::vector<CoreDemodSample> copied;
  given.appendTo(copied);
  EXPECT_EQ(copied.size(), 2u);
  EXPECT_TRUE(given.data().empty());
}

}  // namespace
}  // namespace oxmira
