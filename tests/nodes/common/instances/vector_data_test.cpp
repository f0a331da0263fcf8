// Vector nodes: reassembly of transfer blocks, buffers shared instead of copied, and stored vectors that keep
// their bytes when the node's working value completes the next transfer.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "event_builder.h"
#include "io/protocol/device/vxcom/vector_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/instances/core_vector_data.h"

namespace oxmira {
namespace {

using test::Block;
using test::blockEvent;
using test::wholeVector;
using Bytes = std::vector<uint8_t>;
using VectorNode = VxData<CoreVectorData>;

// Path given to the events; a node without a name takes it over with its first value, as the first
// test checks.
const std::string kPath = "/dev1/awgs/0/waveform/waves/0";

// Node with one empty chunk. Tests that expect nothing to be stored need it, because stored()
// reads the last chunk and there must be one to read.
std::shared_ptr<VectorNode> factoryNode() {
  auto node = std::make_shared<VectorNode>(true);
  node->resize(1);
  return node;
}

// Returns a reference into the node's last chunk, not a copy. Appending to the node may move the
// elements, so fetch it again after each append instead of keeping an element reference.
const std::vector<CoreVectorData>& stored(VectorNode& node) {
  return node.lastDataChunk().data;
}

TEST(VectorNode, SingleBlockCompletesOneValueAndResetsTheWorkingValue) {
  auto node = std::make_shared<VectorNode>(true);  // no chunk yet: the first value grows one
  node->appendData(*wholeVector(kPath, 7, {1, 2, 3}, 1234));
  ASSERT_EQ(node->size(), 1u);
  ASSERT_EQ(stored(*node).size(), 1u);
  const CoreVectorData& value = stored(*node)[0];
  EXPECT_EQ(value.vectorData(), (Bytes{1, 2, 3}));
  // The event's timestamp reaches both the stored value and the time record of its chunk.
  EXPECT_EQ(value.timestamp, 1234u);
  EXPECT_EQ(value.flags, 0u);
  EXPECT_EQ(node->lastDataChunk().time.lastTimestamp, 1234u);
  EXPECT_EQ(node->name(), kPath);
  // Once the value is stored, the working value starts over with no bytes and timestamp 0, so the
  // next transfer does not build on the old one.
  EXPECT_TRUE(node->lastValue().vectorData().empty());
  EXPECT_EQ(node->lastValue().timestamp, 0u);
}

TEST(VectorNode, ExtraHeaderSplitAcrossBlocksIsReassembledWhole) {
  // 3 words of extra header (12 bytes), version 1.3, header flags 0x5a; the stream is 20 bytes.
  const uint32_t info = 3u | (3u << 16) | (1u << 21) | (0x5au << 24);
  const Bytes stream{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 1, 2, 3, 4, 5, 6, 7, 8};
  auto node = factoryNode();
  uint64_t offset = 0;
  uint32_t number = 0;
  // The 12 header bytes end inside the second block: it brings stream bytes 8 to 15, of which 8 to
  // 11 are still header and 12 to 15 already vector data. The split can therefore only be made on
  // the assembled stream, not block by block.
  for (size_t length : {8u, 8u, 4u}) {
    // Each block repeats the sequence, the total and the header info; only the number, the offset
    // and the bytes advance.
    Block block{.sequence = 5,
                .number = number++,
                .total = stream.size(),
                .offset = offset,
                .bytes = Bytes(stream.begin() + offset, stream.begin() + offset + length),
                .extraHeaderInfo = info};
    node->appendData(*blockEvent(kPath, block));
    // Advances only after the block is built, because the offset selects both the slice and its
    // position in the transfer.
    offset += length;
  }
  ASSERT_EQ(stored(*node).size(), 1u);
  const CoreVectorData& value = stored(*node)[0];
  EXPECT_EQ(value.rawExtraHeader(), Bytes(stream.begin(), stream.begin() + 12));
  EXPECT_EQ(value.vectorData(), Bytes(stream.begin() + 12, stream.end()));
  EXPECT_EQ(value.extraHeaderFlags(), 0x5a);
  // The version is packed as major * 32 + minor: 1 * 32 + 3 = 35, the same bits that info carries
  // from bit 16 upwards.
  EXPECT_EQ(vxcom::encodeExtraHeaderVersion(value.extraHeaderVersion()), 35);
  // Only vector data counts as elements: 20 stream bytes less 12 of header leave 8.
  EXPECT_EQ(value.getSize(), 8u);
}

TEST(VectorNode, BrokenTransfersProduceTheValuesTheirBlocksAllow) {
  // One sequence of blocks sent to a fresh node, with the number of values it must leave behind
  // and the flags of the newest.
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    size_t values;      // values stored afterwards
    uint8_t lastFlags;  // flags of the newest stored value
  };
  // The two halves of a valid 8-byte transfer. Each broken variant below starts from one of them
  // and changes a single field, so the row fails for that reason alone.
  const Block first{.sequence = 5, .number = 0, .total = 8, .offset = 0, .bytes = {1, 2, 3, 4}};
  const Block second{.sequence = 5, .number = 1, .total = 8, .offset = 4, .bytes = {5, 6, 7, 8}};
  Block lost = second;
  // Number 2 straight after number 0 leaves a gap. The genuine second block that follows in the
  // row cannot repair it: the transfer has been given up.
  lost.number = 2;
  Block otherSequence = second;
  otherSequence.sequence = 6;
  Block overshoot = second;
  // Offset 4 plus 6 bytes ends at 10, past the announced total of 8.
  overshoot.bytes = {5, 6, 7, 8, 9, 10};
  Block failed = first;
  // A failure reported by the device stores a value at once, marked with the error flag, instead
  // of waiting for the remaining bytes. The transfer that follows it completes normally and
  // carries flags 0, hence two values in that row.
  failed.flags = 2;
  // Announced sizes that cannot be real are refused instead of reserved.
  Block beyondAddressable{.total = uint64_t{1} << 62, .bytes = {1, 2}};
  // The total counts elements, and 2^62 elements of 8 bytes are 2^65 bytes, which wraps in 64-bit
  // arithmetic. The size has to be refused before it is multiplied out or reserved.
  beyondAddressable.elementType = VX_VECTOR_ELEMENT_TYPE_UINT64;
  // One word of extra header takes 4 bytes, but the whole transfer announces only 2.
  const Block headerLongerThanTransfer{.total = 2, .bytes = {1, 2}, .extraHeaderInfo = 1};
  const std::vector<Case> cases{
      {"complete", {first, second}, 1, 0},
      {"lost block", {first, lost, second}, 0, 0},
      {"sequence changed", {first, otherSequence}, 0, 0},
      {"overshoot", {first, overshoot}, 0, 0},
      {"device failure then a good transfer", {failed, first, second}, 2, 0},
      {"device failure alone", {failed}, 1, CoreVectorData::kTransferErrorFlag},
      {"later block without a first", {second}, 0, 0},
      {"size beyond 64 bits", {beyondAddressable}, 0, 0},
      {"extra header longer than the transfer", {headerLongerThanTransfer}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node per row, since an unfinished transfer would otherwise carry over into the next
    // one.
    auto node = factoryNode();
    for (const auto& block : c.blocks) {
      node->appendData(*blockEvent(kPath, block));
    }
    // Stops the test on a mismatch, because back() on an empty vector below would be undefined.
    ASSERT_EQ(stored(*node).size(), c.values);
    if (c.values > 0) {
      EXPECT_EQ(stored(*node).back().flags, c.lastFlags);
    }
  }
}

TEST(VectorNode, BlockReachingPastThePayloadIsRefused) {
  auto node = factoryNode();
  auto event = blockEvent(kPath, Block{.total = 8, .bytes = {1, 2, 3, 4, 5, 6, 7, 8}});
  // Both counts are raised together, so they still agree with each other; only a comparison with
  // the 8 bytes actually present in the payload can reject the block.
  reinterpret_cast<VXVectorData*>(event->payload)->blockElements = 5'000'000;
  reinterpret_cast<VXVectorData*>(event->payload)->totalElements = 5'000'000;
  node->appendData(*event);
  EXPECT_TRUE(stored(*node).empty());
  // The refusal also leaves the assembler invalid, so a later block cannot continue this transfer.
  EXPECT_FALSE(node->lastValue().assembler().isValid());
}

TEST(VectorNode, CopiesShareBytesAndAppendNodeDataMovesThem) {
  // Constructing from a typed vector sets the element type from it; getSize then counts elements,
  // not bytes.
  const CoreVectorData value(std::vector<uint16_t>{1, 2, 3});
  EXPECT_EQ(value.elementType, VX_VECTOR_ELEMENT_TYPE_UINT16);
  EXPECT_EQ(value.getSize(), 3u);

  const VectorNode single(true, value);
  // The stored element shares the bytes of the value given to the constructor, while the node's
  // working value keeps a buffer of its own.
  EXPECT_EQ(single.lastDataChunk().data.at(0).vectorDataPtr(), value.vectorDataPtr());
  EXPECT_NE(single.lastValue().vectorDataPtr(), value.vectorDataPtr());

  auto node = factoryNode();
  std::vector<CoreVectorData> values{value, CoreVectorData(std::vector<double>{4.0})};
  // Raw addresses are noted before the append, because the shared pointers in values are null
  // afterwards. Finding the same addresses in the node proves that the buffers were moved and not
  // copied.
  const auto* firstBytes = values[0].vectorDataPtr().get();
  const auto* secondBytes = values[1].vectorDataPtr().get();
  values[1].timestamp = 77;
  // Takes the vector by reference and empties its elements, not the vector: two entries remain,
  // each without a buffer.
  node->appendNodeData(values);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].vectorDataPtr(), nullptr);
  EXPECT_EQ(values[1].vectorDataPtr(), nullptr);
  ASSERT_EQ(stored(*node).size(), 2u);
  EXPECT_EQ(stored(*node)[0].vectorDataPtr().get(), firstBytes);
  EXPECT_EQ(stored(*node)[1].vectorDataPtr().get(), secondBytes);
  // The time of the chunk comes from the last appended value, the only one given a timestamp here.
  EXPECT_EQ(node->lastDataChunk().time.lastTimestamp, 77u);
  // The working value now shares its buffer with the newest stored element. That sharing is what
  // the completed-transfer test further down guards against.
  EXPECT_EQ(node->lastValue().vectorDataPtr().get(), secondBytes);
}

// A value that counts how often its extra header is decoded.
class CountingVector : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;
  using CoreVectorData::operator=;
  // Replaces the decoding with a count, so the number of calls made by the assignment becomes
  // visible.
  void readExtraHeader() override { ++reads; }
  int reads = 0;
};

TEST(VectorNode, CopyAssignmentDecodesANonEmptyExtraHeaderOnce) {
  auto node = factoryNode();
  const uint32_t info = 1u;  // one word of extra header
  // Six bytes in all: 4 of extra header and 2 of vector data.
  node->appendData(
      *blockEvent(kPath, Block{.total = 6, .bytes = {1, 2, 3, 4, 5, 6}, .extraHeaderInfo = info}));
  const CoreVectorData& withHeader = stored(*node).at(0);
  ASSERT_EQ(withHeader.rawExtraHeader().size(), 4u);

  CountingVector target;
  // An empty extra header must not be decoded, so the counter stays at 0.
  target = CoreVectorData();
  EXPECT_EQ(target.reads, 0);
  // The assignment calls the virtual readExtraHeader once for the 4 header bytes, although the
  // vector bytes themselves are only shared.
  target = withHeader;
  EXPECT_EQ(target.reads, 1);
  EXPECT_EQ(target.vectorDataPtr(), withHeader.vectorDataPtr());
}

// Finishing a transfer must not change stored vectors that share the working value's buffers. Each operation
// below leaves the node's last value sharing the buffers of a stored vector; the next completed transfer must
// leave that vector's bytes (and byte vector) as they were.
TEST(VectorNode, CompletedTransferLeavesSharedStoredVectorsUnchanged) {
  using Share = std::function<void(std::shared_ptr<VectorNode>&)>;
  // A way of making the node's last value share buffers with a stored vector. The callback takes
  // the shared pointer itself because transfer needs one as its target.
  struct Case {
    const char* name;
    Share share;
  };
  const std::vector<Case> cases{
      {"setLastTestOnly", [](auto& node) { node->setLastTestOnly(stored(*node).back()); }},
      {"appendNodeData",
       [](auto& node) {
         // These bytes differ from both the first transfer and the last, so the check of the
         // earlier elements cannot be confused by equal contents.
         std::vector<CoreVectorData> values{CoreVectorData(std::vector<uint8_t>{4, 5})};
         values[0].timestamp = 2000;
         node->appendNodeData(values);
       }},
      {"clearLastBuffer", [](auto& node) { node->clearLastBuffer(); }},
      {"transfer into the node",
       [](auto& node) {
         // The stored vector becomes the last value of a second node, and transferring zero chunks
         // hands over just that last value, still sharing its buffers.
         auto source = std::make_shared<VectorNode>(true);
         source->setLastTestOnly(stored(*node).back());
         source->transfer(node, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = factoryNode();
    node->appendData(*wholeVector(kPath, 1, {1, 2, 3}, 1000));
    c.share(node);
    // This copy also keeps the buffer alive, so the address noted below cannot be reused by a new
    // allocation and the comparison of addresses stays meaningful.
    const CoreVectorData kept = node->lastValue();  // shares the buffers the next transfer completes into
    ASSERT_EQ(kept.vectorDataPtr(), node->lastValue().vectorDataPtr());
    // A real copy of the bytes. Comparing kept with itself after the transfer would prove nothing,
    // because it shares the buffer under test.
    const Bytes keptBytes = kept.vectorData();
    const auto* keptBuffer = kept.vectorDataPtr().get();

    // Four bytes instead of three or two: completing in place would change the length of the
    // shared vector as well as its contents.
    node->appendData(*wholeVector(kPath, 2, {9, 9, 9, 9}, 3000));

    EXPECT_EQ(kept.vectorData(), keptBytes);
    EXPECT_EQ(kept.vectorDataPtr().get(), keptBuffer);
    ASSERT_FALSE(stored(*node).empty());
    EXPECT_EQ(stored(*node).back().vectorData(), (Bytes{9, 9, 9, 9}));
    EXPECT_NE(stored(*node).back().vectorDataPtr().get(), keptBuffer);
    // Goes through the elements before the newest. Writing i + 1 on the left avoids size() - 1,
    // which wraps for an empty vector.
    for (size_t i = 0; i + 1 < stored(*node).size(); ++i) {
      EXPECT_NE(stored(*node)[i].vectorData(), (Bytes{9, 9, 9, 9})) << "element " << i;
    }
  }
}

TEST(VectorNode, HasNoScalarReadingAndNoInvalidEntries) {
  auto node = factoryNode();
  node->appendData(*blockEvent(kPath, Block{.total = 4, .bytes = {1, 2, 3, 4}, .flags = 2}));
  ASSERT_EQ(stored(*node).size(), 1u);
  EXPECT_TRUE(stored(*node)[0].hasTransferError());
  EXPECT_FALSE(node->hasNans());
  EXPECT_TRUE(std::isnan(node->toDouble()));
}

TEST(VectorNode, UnknownElementTypeMakesGetSizeThrow) {
  CoreVectorData value(std::vector<std::complex<float>>(3));
  // A complex number counts as one element, so three of them give 3, not 6.
  EXPECT_EQ(value.getSize(), 3u);
  value.elementType = static_cast<VXVectorElementType_enum>(9);
  // Caught by hand instead of with EXPECT_THROW, because the message has to name the offending
  // type number.
  try {
    (void)value.getSize();
    FAIL() << "no exception";
  } catch (const VXTypeMismatchException& e) {
    EXPECT_STREQ(e.what(), "Unknown vector element type 9");
  }
}


// Element bytes of a value, set directly so the conversion sees exactly these bytes.
template <typename E>
CoreVectorData rawVector(VXVectorElementType_enum type, const std::vector<E>& elements, size_t extraBytes = 0) {
  CoreVectorData value(elements);
  // Copies the bytes, since the buffer of a CoreVectorData may be shared.
  Bytes bytes(*value.vectorDataPtr());
  bytes.resize(bytes.size() + extraBytes, 0xEE);
  CoreVectorData result(bytes);
  // Set last: building from bytes has marked the value as uint8, and the requested type must
  // override that without touching the bytes.
  result.elementType = type;
  return result;
}

TEST(VectorData, GetVectorDataConvertsEveryRealElementType) {
  // Trailing bytes short of an element are ignored: 5 bytes of uint16 are two elements.
  EXPECT_EQ(rawVector(VX_VECTOR_ELEMENT_TYPE_UINT16, std::vector<uint16_t>{7, 65535}, 1).getVectorData<float>(),
            (std::vector<float>{7.0f, 65535.0f}));
  // Fractions are cut towards zero, so 2.9 becomes 2 and -0.5 becomes 0.
  EXPECT_EQ(CoreVectorData(std::vector<double>{2.9, -0.5}).getVectorData<uint8_t>(), (Bytes{2, 0}));
  // A double has 53 significant bits, so 2^64 - 1 rounds up to 2^64.
  EXPECT_EQ(CoreVectorData(std::vector<uint64_t>{UINT64_MAX}).getVectorData<double>(),
            (std::vector<double>{18446744073709551616.0}));
  EXPECT_EQ(CoreVectorData(std::vector<uint32_t>{1, 70000}).getVectorData<uint32_t>(),
            (std::vector<uint32_t>{1, 70000}));
  EXPECT_EQ(CoreVectorData(std::vector<float>{1.5f}).getVectorData<double>(), (std::vector<double>{1.5}));
  EXPECT_EQ(CoreVectorData(std::vector<double>{0.1}).getVectorData<float>(), (std::vector<float>{0.1f}));
  // Narrowing saturates instead of wrapping or reaching undefined conversions.
  EXPECT_EQ(CoreVectorData(std::vector<uint16_t>{300, 255}).getVectorData<uint8_t>(), (Bytes{255, 255}));
  // Negative values, including minus infinity, and NaN become 0; values above the range, including
  // infinity, become the maximum.
  EXPECT_EQ(CoreVectorData(std::vector<double>{-3.5, 1e30, std::nan(""), -INFINITY, INFINITY})
                .getVectorData<uint32_t>(),
            (std::vector<uint32_t>{0, UINT32_MAX, 0, 0, UINT32_MAX}));
  // 1e20 lies above 2^64, about 1.8e19, so even the widest integer type has to be clamped.
  EXPECT_EQ(CoreVectorData(std::vector<float>{1e20f}).getVectorData<uint64_t>(), (std::vector<uint64_t>{UINT64_MAX}));
  // Text bytes are signed characters.
  const auto text = rawVector(VX_VECTOR_ELEMENT_TYPE_ASCIIZ, Bytes{0x41, 0xFF});
  // 0xFF read as a signed character is -1. Converted to an unsigned type below, it saturates to 0
  // instead of becoming 65535.
  EXPECT_EQ(text.getVectorData<float>(), (std::vector<float>{65.0f, -1.0f}));
  EXPECT_EQ(text.getVectorData<uint16_t>(), (std::vector<uint16_t>{65, 0}));
}

TEST(VectorData, GetVectorDataPairsRealWithRealAndComplexWithComplex) {
  using CF = std::complex<float>;
  using CD = std::complex<double>;
  const CoreVectorData complexFloat(std::vector<CF>{{1.5f, -2.0f}});
  const CoreVectorData complexDouble(std::vector<CD>{{0.1, 3.0}, {-1.0, 0.0}});
  EXPECT_EQ(complexFloat.getVectorData<CD>(), (std::vector<CD>{{1.5, -2.0}}));
  EXPECT_EQ(complexFloat.getVectorData<CF>(), (std::vector<CF>{{1.5f, -2.0f}}));
  EXPECT_EQ(complexDouble.getVectorData<CF>(), (std::vector<CF>{{0.1f, 3.0f}, {-1.0f, 0.0f}}));
  // A mismatch of real and complex gives an empty result in both directions; neither is the
  // imaginary part dropped nor a zero one added.
  EXPECT_TRUE(complexDouble.getVectorData<double>().empty());
  EXPECT_TRUE(complexFloat.getVectorData<uint8_t>().empty());
  EXPECT_TRUE(CoreVectorData(std::vector<double>{1.0}).getVectorData<CD>().empty());

  CoreVectorData unknown(std::vector<double>{1.0});
  unknown.elementType = static_cast<VXVectorElementType_enum>(9);
  // The conversion answers an unknown type with an empty vector, whereas getSize throws for the
  // same value.
  EXPECT_TRUE(unknown.getVectorData<double>().empty());
  CoreVectorData movedFrom(std::vector<double>{1.0});
  CoreVectorData taker(std::move(movedFrom));
  // Moving takes the buffer along and leaves a null pointer, which the conversion must handle as
  // having no elements.
  EXPECT_TRUE(movedFrom.getVectorData<double>().empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(taker.getVectorData<double>(), (std::vector<double>{1.0}));
}

}  // namespace
}  // namespace oxmira
