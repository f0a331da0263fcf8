#include "nodes/common/node_data.h"

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
}  // namespace oxmira
