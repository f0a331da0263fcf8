// Column maps of node data: which columns each element type gives per value type, and the timestamps the
// saver numbers chunks by.

#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "hdf5_test_support.h"
#include "modules/common/hdf5_interface/hdf5_column_maps.h"
#include "modules/common/hdf5_interface/hdf5_core_node_visitor.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira {
namespace {

// Only the elements are filled in; the rest of the chunk stays default-constructed, so the maps
// checked below depend on the elements alone.
template <typename T>
VxDataChunk<T> chunkOf(std::vector<T> elements) {
  VxDataChunk<T> chunk;
  chunk.data = std::move(elements);
  return chunk;
}

// The names come in the map's own iteration order, so a comparison with a literal list checks that
// order as well as the set of names.
template <typename V>
std::vector<std::string> namesOf(const ColumnMap<V>& map) {
  std::vector<std::string> names;
  for (const auto& [name, values] : map) {
    names.push_back(name);
  }
  return names;
}

TEST(ColumnMapsTest, EachValueTypeGetsOnlyItsColumns) {
  const auto doubles = chunkOf<CoreDouble>({CoreDouble(1, 0.5), CoreDouble(2, 1.5), CoreDouble(3, 2.5)});
  // The second argument picks the column type by its C++ type; the tests pass a value-initialized
  // one.
  EXPECT_EQ(getDataAsMap(doubles, double{}).at("value"), (std::vector<double>{0.5, 1.5, 2.5}));
  EXPECT_EQ(getDataAsMap(doubles, uint64_t{}).at("timestamp"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(getDataAsMap(doubles, float{}).empty());
  EXPECT_TRUE(getDataAsMap(doubles, std::string{}).empty());

  const auto impedance = chunkOf<CoreImpedanceSample>({CoreImpedanceSample()});
  EXPECT_EQ(namesOf(getDataAsMap(impedance, uint32_t{})), (std::vector<std::string>{"flags", "trigger"}));
  EXPECT_EQ(namesOf(getDataAsMap(impedance, uint64_t{})), std::vector<std::string>{"timestamp"});
  // The eight are realz, imagz, frequency, phase, param0, param1, drive and bias.
  EXPECT_EQ(getDataAsMap(impedance, double{}).size(), 8u);
}

TEST(ColumnMapsTest, ScopeSamplesAppearUnderTheirOwnType) {
  CoreScopeWave wave;
  wave.int16Samples = {1, 2};
  CoreScopeWave second;
  second.int16Samples = {7, 8, 9};
  const auto chunk = chunkOf<CoreScopeWave>({wave, second});
  // The samples are int16, so the float map has no "wave" column here.
  EXPECT_EQ(namesOf(getDataAsMap(chunk, float{})), std::vector<std::string>{"channelscaling"});
  // Just the first wave's samples come out; 7, 8 and 9 of the second wave must not be appended.
  EXPECT_EQ(getDataAsMap(chunk, int16_t{}).at("wave"), (std::vector<int16_t>{1, 2}));
  EXPECT_TRUE(getDataAsMap(chunk, int32_t{}).empty());
}

TEST(ColumnMapsTest, SweeperTimestampReplacesASignalOfThatName) {
  CoreSweeperWave wave(CoreSweeperWave::Double, 2, 0, 0, 0);
  wave.insertData("timestamp", std::vector<uint64_t>{5, 6});
  // The inserted signal has two values, 5 and 6, but the wave's own timestamp is one number, so
  // the column shrinks to the single value 42.
  setTimestamp(wave, 42);
  const auto columns = getDataAsMap(chunkOf<CoreSweeperWave>({wave}), uint64_t{});
  EXPECT_EQ(columns.at("timestamp"), std::vector<uint64_t>{42});
  // Nothing was inserted for "count", yet it holds one zero for each of the wave's two samples.
  EXPECT_EQ(columns.at("count"), (std::vector<uint64_t>{0, 0}));
}

TEST(ColumnMapsTest, VectorsGiveOneColumnOfTheirOwnElementType) {
  const auto doubles = chunkOf<CoreVectorData>({CoreVectorData(std::vector<double>{1, 2})});
  EXPECT_EQ(getDataAsMap(doubles, double{}).at("vector"), (std::vector<double>{1, 2}));
  EXPECT_TRUE(getDataAsMap(doubles, float{}).empty());
  EXPECT_TRUE(getDataAsMap(doubles, std::complex<double>{}).empty());
  EXPECT_TRUE(getDataAsMap(doubles, uint64_t{}).empty());

  CoreVectorData text(std::vector<uint8_t>{'a', 'b'});
  // Marking the bytes as text must take them out of the uint8_t columns without giving a string
  // column instead.
  text.elementType = VX_VECTOR_ELEMENT_TYPE_ASCIIZ;
  const auto texts = chunkOf<CoreVectorData>({text});
  EXPECT_TRUE(getDataAsMap(texts, uint8_t{}).empty());
  EXPECT_TRUE(getDataAsMap(texts, std::string{}).empty());
}

TEST(ColumnMapsTest, PidRecordsAreDecodedAndConcatenated) {
  // Three whole samples in 48 bytes, and two in 40 (eight bytes short of a third).
  KvtPidVectorData first(std::vector<uint64_t>{10, 1, 20, 2, 30, 3});
  first.header.timestamp = 100;
  first.header.timestampDiff = 5;
  first.header.valueScaling = 1.0;
  first.header.errorScaling = 1.0;
  KvtPidVectorData second(std::vector<uint8_t>(40, 0));
  second.header.timestamp = 7;
  second.header.timestampDiff = 1;
  const auto chunk = chunkOf<KvtPidVectorData>({first, second});
  const auto doubles = getDataAsMap(chunk, double{});
  // With a scaling of 1 the raw numbers come through: the pairs (10, 1), (20, 2) and (30, 3) split
  // into value and error, and the two zero samples of the second record follow.
  EXPECT_EQ(doubles.at("value"), (std::vector<double>{10, 20, 30, 0, 0}));
  EXPECT_EQ(doubles.at("error"), (std::vector<double>{1, 2, 3, 0, 0}));
  EXPECT_EQ(doubles.at("shift").size(), 5u);
  // Each record counts from its own header: 100 plus 0, 5 and 10, then 7 plus 0 and 1.
  EXPECT_EQ(getDataAsMap(chunk, uint64_t{}).at("timestamp"), (std::vector<uint64_t>{100, 105, 110, 7, 8}));
}

TEST(ColumnMapsTest, ChunkTimestampsAreTheCreatedTimestampsOfAChunkedNode) {
  // The chunks hold no elements, so the timestamps can come just from what the chunks were created
  // with; they stay in chunk order, 30 before 20.
  auto node = testing::makeNode<CoreDouble>({{}, {}, {}}, true, {10, 30, 20});
  EXPECT_EQ(getTimeStampsOfNode(*node), (std::vector<uint64_t>{10, 30, 20}));
  node->setChunked(false);
  EXPECT_EQ(getTimeStampsOfNode(*node), std::vector<uint64_t>{0});
}

}  // namespace
}  // namespace oxmira
