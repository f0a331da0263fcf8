// Copying and releasing node data: a container copy shares its chunks, and releasing either side keeps the
// other whole, for every container type with a visitor operation.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "all_node_types.h"
#include "nodes/common/chunk_header.h"

namespace oxmira {
namespace {

// Empty because typed tests need a fixture template; the suite below runs each test once per
// element type, so the bodies may use only what all of them support.
template <typename T>
class NodeCopy : public ::testing::Test {};
TYPED_TEST_SUITE(NodeCopy, VisitedElementTypes::Gtest);

template <typename T>
std::vector<VxDataChunk<T>*> chunksOf(const VxData<T>& node) {
  // Raw pointers serve for comparing identity and add no share, so the use counts stay
  // undisturbed. They are valid only while some node holds the chunks.
  std::vector<VxDataChunk<T>*> chunks;
  for (auto it = node.begin(); it != node.end(); ++it) {
    chunks.push_back(it->get());
  }
  return chunks;
}

template <typename T>
std::vector<long> useCountsOf(const VxData<T>& node) {
  std::vector<long> counts;
  for (auto it = node.begin(); it != node.end(); ++it) {
    // Read through the iterator, since copying the shared pointer first would raise the count
    // being measured.
    counts.push_back(it->use_count());
  }
  return counts;
}

TYPED_TEST(NodeCopy, ACopyWithoutChunksKeepsTheNodeSettings) {
  using T = TypeParam;
  VxData<T> node(false);
  node.setName("/dev1/copy");
  node.setTimeBase(2e-9);
  node.setChunked(true);
  node.setEquiSampled(true);
  ContinuousTime time;
  time.detectHoles = true;
  node.sampleLossDetector().missingTimestamps({42}, time);
  const VxData<T> copy(node);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.name(), "/dev1/copy");
  EXPECT_DOUBLE_EQ(copy.timeBase(), 2e-9);
  EXPECT_EQ(copy.pollFlags(), node.pollFlags());
  EXPECT_TRUE(copy.isChunked());
  EXPECT_TRUE(copy.isEquiSampled());
  EXPECT_FALSE(copy.hasTimestamp());
  // The accessor is not callable on a const node, hence the cast. The copy is a const object, so
  // nothing may be written through it.
  EXPECT_EQ(const_cast<VxData<T>&>(copy).sampleLossDetector().lastTimestamp(),
            node.sampleLossDetector().lastTimestamp());
}

TYPED_TEST(NodeCopy, ACopySharesEveryChunkAndReleasingItGivesTheSharesBack) {
  using T = TypeParam;
  auto node = std::make_shared<VxData<T>>(true);
  node->resize(3);
  // The counts are compared relative to this state, so the test does not depend on how many owners
  // a chunk has at first.
  const auto before = useCountsOf(*node);
  {
    const VxData<T> copy(*node);
    EXPECT_EQ(chunksOf(copy), chunksOf(*node));
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(useCountsOf(*node)[i], before[i] + 1);
    }
  }
  EXPECT_EQ(useCountsOf(*node), before);
}

TYPED_TEST(NodeCopy, ListsAreIndependentWhileChunkContentsAreShared) {
  using T = TypeParam;
  auto node = std::make_shared<VxData<T>>(true);
  node->resize(1);
  auto copy = std::make_shared<VxData<T>>(*node);
  node->pushBackChunk(node->lastValue());
  node->growBy(1);
  // The node's list grew after the copy was made, but the copy still has its single chunk.
  EXPECT_EQ(copy->size(), 1u);
  EXPECT_EQ(copy->lastDataChunk().data.size(), 1u);

  // Releasing the source keeps the shared chunk alive in the copy.
  std::weak_ptr<VxDataChunk<T>> shared = copy->lastDataChunkPtr();
  node.reset();
  EXPECT_FALSE(shared.expired());
  EXPECT_EQ(copy->lastDataChunk().data.size(), 1u);
  // The copy held the last share, so its release destroys the chunk; the weak pointer observes
  // this without keeping the chunk alive.
  copy.reset();
  EXPECT_TRUE(shared.expired());
}

}  // namespace
}  // namespace oxmira
