// What the sweeper, spectrum and advisor nodes do particularly for whole waves: the default last value, waves
// moved in by appendNodeData, polled events ignored, and full copies of the last value handed to new nodes.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/common/vx_event.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"

namespace oxmira {
namespace {

// A wave carrying a result, and how many signals the default wave of the type has.
template <typename W>
struct WaveKind;

// Each specialisation lets the typed tests below treat its wave type alike: result() builds a
// filled wave with a given timestamp, and kDefaultSignals tells how many signals a
// default-constructed wave holds.
template <>
struct WaveKind<CoreSweeperWave> {
  static CoreSweeperWave result(uint64_t ts) {
    CoreSweeperWave w(CoreSweeperWave::Demod, 4, 1, 2, 3);
    w.updateTimestamp(ts);
    return w;
  }
  static constexpr size_t kDefaultSignals = 0;
};

template <>
struct WaveKind<CoreSpectrumWave> {
  static CoreSpectrumWave result(uint64_t ts) {
    CoreSpectrumWave w(CoreSpectrumWave::Demod, 4);
    w.updateTimestamp(ts);
    return w;
  }
  static constexpr size_t kDefaultSignals = 0;
};

template <>
struct WaveKind<CoreAdvisorWave> {
  // Wraps the differences of this type: its constructor takes other arguments and its timestamp
  // setter is spelled with a capital S.
  static CoreAdvisorWave result(uint64_t ts) {
    CoreAdvisorWave w(1, 4, 0);
    w.updateTimeStamp(ts);
    return w;
  }
  // A default advisor wave still has its three signals, all empty, so a test for "no signals"
  // would not recognise it.
  static constexpr size_t kDefaultSignals = 3;
};

template <typename W>
class WaveNode : public ::testing::Test {
 protected:
  using Kind = WaveKind<W>;
  static size_t signals(const W& w) { return w.doubleSignals().size(); }
  // All three conditions are needed. A filled advisor wave also has three signals, so for that
  // type the count alone cannot tell it from the default; the timestamp and the size do.
  static bool isDefault(const W& w) {
    return signals(w) == Kind::kDefaultSignals && w.timestamp() == 0 && w.size() == 0;
  }
};

using WaveTypes = ::testing::Types<CoreSweeperWave, CoreSpectrumWave, CoreAdvisorWave>;
TYPED_TEST_SUITE(WaveNode, WaveTypes);

TYPED_TEST(WaveNode, LastValueIsTheDefaultWaveUntilSet) {
  const VxData<TypeParam> fresh(true);
  // Without a stored wave, last() has nothing newer to offer than the default last value.
  EXPECT_TRUE(this->isDefault(fresh.last()));

  const auto result = TestFixture::Kind::result(7);
  auto node = std::make_shared<VxData<TypeParam>>(true, result);
  // The constructor puts the wave into a chunk and leaves the last value alone. last() prefers the
  // stored wave, so the two accessors differ here.
  EXPECT_TRUE(this->isDefault(node->lastValue()));
  EXPECT_EQ(node->last().timestamp(), 7u);
  EXPECT_EQ(this->signals(node->last()), this->signals(result));

  // Gives the last value something to lose: the two copies made next must start again from the
  // default, even though the source no longer does.
  node->setLastTestOnly(result);
  const auto empty = std::dynamic_pointer_cast<VxData<TypeParam>>(node->copyEmpty());
  const auto lastChunk = std::dynamic_pointer_cast<VxData<TypeParam>>(node->copyLastDataChunk());
  // The cast gives null if a copy has another node type, and the test must stop before it is
  // dereferenced.
  ASSERT_TRUE(empty && lastChunk);
  EXPECT_TRUE(this->isDefault(empty->lastValue()));
  EXPECT_TRUE(this->isDefault(lastChunk->lastValue()));
  EXPECT_EQ(this->signals(lastChunk->last()), this->signals(result));
}

TYPED_TEST(WaveNode, AppendNodeDataMovesTheWavesIn) {
  VxData<TypeParam> node(true);
  node.resize(1);
  std::vector<TypeParam> waves{TestFixture::Kind::result(10), TestFixture::Kind::result(20)};
  // Moves the waves out of the vector but leaves its two elements in place, so they can be
  // inspected below.
  node.appendNodeData(waves);
  ASSERT_EQ(waves.size(), 2u);
  for (const auto& moved : waves) {
    EXPECT_TRUE(moved.doubleSignals().empty());  // not even the advisor's default signals stay
    EXPECT_NE(moved.timestamp(), 0u);            // the header stays
  }
  EXPECT_EQ(node.lastDataChunk().data.size(), 2u);
  EXPECT_EQ(node.lastDataChunk().time.lastTimestamp, 20u);
  // The last value is a full wave as well, not just a timestamp: its signal count matches that of
  // a fresh result.
  EXPECT_EQ(node.lastValue().timestamp(), 20u);
  EXPECT_EQ(this->signals(node.lastValue()), this->signals(TestFixture::Kind::result(0)));
}

TYPED_TEST(WaveNode, PolledEventsChangeNothing) {
  VxData<TypeParam> node(true);
  node.resize(1);
  auto event = std::make_unique<VXEvent>();
  // A demodulator sample is no whole wave, so the node ignores the event entirely and does not
  // even take its path as a name.
  initEvent(*event, "/dev1/other/path", 3, VX_VALUE_TYPE_DEMOD_SAMPLE);
  node.appendData(*event);
  EXPECT_TRUE(node.name().empty());
  EXPECT_TRUE(node.lastDataChunk().data.empty());
}

TYPED_TEST(WaveNode, NewNodesCarryAFullCopyOfTheLastValue) {
  auto source = std::make_shared<VxData<TypeParam>>(true);
  source->resize(2);
  source->setLastTestOnly(TestFixture::Kind::result(30));
  auto target = std::make_shared<VxData<TypeParam>>(true);
  source->transfer(target, 1);
  EXPECT_EQ(target->lastValue().timestamp(), 30u);
  EXPECT_EQ(this->signals(target->lastValue()), this->signals(TestFixture::Kind::result(0)));

  auto recycled = std::make_shared<VxData<TypeParam>>(true);
  // Unlike transfer, the recycling variant does not pass on the last value, so the receiving node
  // keeps its default.
  source->transferRecycle(recycled, 1);
  EXPECT_TRUE(this->isDefault(recycled->lastValue()));

  // A piece that holds no wave still carries the source's last value.
  std::vector<std::shared_ptr<VxNode>> pieces;
  // Appends the new node to pieces and returns its chunk, which is why the chunk and the node are
  // checked separately.
  const auto piece = source->makeNodeAddEmptyChunk(ContinuousTime{}, pieces);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(piece->data.empty());
  const auto& made = dynamic_cast<const VxData<TypeParam>&>(*pieces[0]);
  EXPECT_EQ(made.lastValue().timestamp(), 30u);
  EXPECT_EQ(this->signals(made.lastValue()), this->signals(TestFixture::Kind::result(0)));
}

TYPED_TEST(WaveNode, UpdateTimestampOnAnEmptyChunkTouchesOnlyTheChunkRecords) {
  VxData<TypeParam> node(true);
  node.resize(1);
  // Timestamp 5 differs from the 123 used next, so a change of the last value would be seen. With
  // an empty chunk there is no wave to stamp; only the chunk header and the chunk's time record
  // move to 123.
  node.setLastTestOnly(TestFixture::Kind::result(5));
  node.updateTimestamp(123);
  EXPECT_EQ(node.lastChunkHeader()->changedTimestamp, 123u);
  EXPECT_EQ(node.lastDataChunk().time.lastTimestamp, 123u);
  EXPECT_EQ(node.lastValue().timestamp(), 5u);
  EXPECT_FALSE(node.hasNans());
}

}  // namespace
}  // namespace oxmira
