// Hostile counts and inner lengths in event records: raw bytes from a server are refused when their records
// reach past them, and every record knows its real payload capacity, so no decoder reads past a small record.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"

namespace oxmira {
namespace {

// Grows the buffer when the value would end past it, and copies bytewise because an offset need
// not be aligned for T.
template <typename T>
void put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T));
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Only ApiInternalException is turned into text; another exception passes through and fails the
// test that called.
std::string sizeErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ApiInternalException& e) {
    return e.what();
  }
  return "<accepted>";
}

// A refused case expects "(needed > given)", the sizes that the error message ends its explanation
// with.
struct RawCase {
  const char* name;
  VXValueType_enum valueType;
  uint32_t count;
  std::vector<uint8_t> bytes;
  const char* expected;  // nullptr: accepted
};

std::vector<RawCase> rawCases() {
  std::vector<RawCase> cases;
  std::vector<uint8_t> text;
  put<uint32_t>(text, 0, 5);
  text.resize(10);  // "length 5" + 5 bytes + zero
  cases.push_back({"text that fits", VX_VALUE_TYPE_BYTE_ARRAY, 1, text, nullptr});
  std::vector<uint8_t> longText = text;
  // A text needs 4 bytes of length, its characters and a closing zero: 4 + 4294967295 + 1 =
  // 4294967300. The sum no longer fits 32 bits, so it must be made in a wider type.
  put<uint32_t>(longText, 0, 0xFFFFFFFFu);
  cases.push_back({"text longer than the bytes", VX_VALUE_TYPE_BYTE_ARRAY, 1, longText, "(4294967300 > 10)"});
  // Two bytes cannot hold the 4-byte length, which is refused before it is read.
  cases.push_back({"text without its length", VX_VALUE_TYPE_BYTE_ARRAY, 1, {1, 2}, "(4 > 2)"});
  std::vector<uint8_t> textTs(16, 0);
  // Here the length follows an 8-byte timestamp: 8 + 4 + 100 + 1 = 113.
  put<uint32_t>(textTs, 8, 100);
  cases.push_back({"timestamped text too long", VX_VALUE_TYPE_BYTE_ARRAY_TS, 1, textTs, "(113 > 16)"});
  std::vector<uint8_t> errors(2 * sizeof(VXError), 0);
  // Writes the message length of the second record, 288 bytes into it. Its text starts at 292, so
  // the need is 296 + 292 + 1000 + 1 = 1589 bytes.
  put<uint32_t>(errors, 296 + 288, 1000);
  cases.push_back({"second error message too long", VX_VALUE_TYPE_ERROR, 2, errors, "(1589 > 592)"});
  // Now 296 + 292 + 3 + 1 = 592, which fills the buffer exactly.
  put<uint32_t>(errors, 296 + 288, 3);
  cases.push_back({"error messages that fit", VX_VALUE_TYPE_ERROR, 2, errors, nullptr});
  std::vector<uint8_t> vector(sizeof(VXVectorData), 0);
  put<uint8_t>(vector, 37, VX_VECTOR_ELEMENT_TYPE_DOUBLE);
  // 1000 doubles of 8 bytes after the 296-byte head make 8296.
  put<uint32_t>(vector, 32, 1000);
  cases.push_back({"vector block past the bytes", VX_VALUE_TYPE_VECTOR_DATA, 1, vector, "(8296 > 296)"});
  cases.push_back({"demodulator vector block", VX_VALUE_TYPE_DEMOD_VECTOR, 1, vector, "(8296 > 296)"});
  put<uint32_t>(vector, 32, 0);
  cases.push_back({"empty vector block", VX_VALUE_TYPE_VECTOR_DATA, 1, vector, nullptr});
  // The two sizes here are the record count, 2, and the 10 bytes given, since a byte array comes
  // as one record.
  cases.push_back({"two records of a single-record kind", VX_VALUE_TYPE_BYTE_ARRAY, 2, text, "(2 > 10)"});
  // A sample takes 64 bytes, so 200 need 12800.
  cases.push_back({"200 demodulator samples in 1600 bytes", VX_VALUE_TYPE_DEMOD_SAMPLE, 200,
                   std::vector<uint8_t>(1600), "(12800 > 1600)"});
  return cases;
}

TEST(RawEventData, InnerLengthsAreCheckedAgainstTheBytesGiven) {
  auto allocator = DynamicVxEventAllocator::create();
  for (const auto& c : rawCases()) {
    const auto message =
        sizeErrorOf([&] { allocateFromRawData(*allocator, "/dev1/x", c.valueType, c.count, c.bytes); });
    if (c.expected == nullptr) {
      EXPECT_EQ(message, "<accepted>") << c.name;
    } else {
      EXPECT_NE(message.find("due to size constraints. " + std::string(c.expected)), std::string::npos)
          << c.name << ": " << message;
    }
  }
  EXPECT_EQ(allocator->size(), 0u);  // refusals allocate nothing
}

// A record made from raw bytes is only as large as the bytes for every decoder, whatever its kind.
TEST(RawEventData, RecordCapacityIsTheBytesGiven) {
  auto allocator = DynamicVxEventAllocator::create();
  std::vector<uint8_t> bytes(40, 0);
  auto holder = allocateFromRawData(*allocator, "/dev1/x", VX_VALUE_TYPE_PWA_WAVE, 1, bytes);
  // Exactly the 40 bytes given, not the 1024 that a direct allocate(100) yields in the test below.
  EXPECT_EQ(payloadCapacity(holder.rawEvent()), 40u);
  auto holder2 =
      allocateFromRawData(*allocator, "/dev1/x", VX_VALUE_TYPE_DOUBLE_DATA, 1, std::vector<uint8_t>(8));
  EXPECT_EQ(boundedRecordCount(holder2.rawEvent(), 8), 1u);
  holder2.mutableRawEvent().count = 1000;  // corrupted later: still bounded by the 8 bytes given
  EXPECT_EQ(boundedRecordCount(holder2.rawEvent(), 8), 1u);
}

TEST(EventCapacity, SmallRecordsBoundEveryView) {
  auto allocator = DynamicVxEventAllocator::create();
  VxEventHolder holder(allocator->allocate(100));
  VXEvent& event = holder.mutableRawEvent();
  initEvent(event, "/a", 0xFFFFFFFFu, VX_VALUE_TYPE_DEMOD_SAMPLE);  // points the payload at the record
  EXPECT_EQ(payloadCapacity(event), 1024u);                         // the least a record gets
  // The count claims 4294967295 samples, but the view ends after the 16 that fit.
  EXPECT_EQ(VxEventView<const VXDemodSample>::createView(event).size(), 1024u / 64);

  // The same record is used again for each kind. initEvent must come first, as the head is then
  // written through the payload pointer it sets.
  initEvent(event, "/a", 1, VX_VALUE_TYPE_VECTOR_DATA);
  auto* head = reinterpret_cast<VXVectorData*>(event.payload);
  head->elementType = VX_VECTOR_ELEMENT_TYPE_DOUBLE;
  head->blockElements = 0xFFFFFFFFu;
  // Counted in bytes: 728 remain after the head, room for 91 doubles.
  EXPECT_EQ(VxEventView<const VXVectorData>::createView(event).dataSize, 1024u - 296);

  initEvent(event, "/a", 1, VX_VALUE_TYPE_BOXCAR_VECTOR);
  reinterpret_cast<VXBoxcarVector*>(event.payload)->count = 0xFFFFFFFFu;
  EXPECT_EQ(VxEventView<const VXBoxcarVector>::createView(event).samples.size(), (1024u - 48) / 16);

  initEvent(event, "/a", 1, VX_VALUE_TYPE_DEMOD_VECTOR);
  reinterpret_cast<VXDemodVector*>(event.payload)->count = 0xFFFFFFFFu;
  const auto demod = VxEventView<const VXDemodVector>::createView(event);
  // An x and a y value take 16 bytes together, so the 920 bytes after the head hold 57 pairs, with
  // 8 bytes left over. The end of y must still lie inside the record.
  EXPECT_EQ(demod.x.size(), (1024u - 104) / 16);
  EXPECT_LE(reinterpret_cast<const uint8_t*>(demod.y.data() + demod.y.size()), event.inlinePayload + 1024);

  initEvent(event, "/a", 1, VX_VALUE_TYPE_ERROR);
  reinterpret_cast<VXError*>(event.payload)->messageLength = 0xFFFFFFF0u;
  EXPECT_EQ(VxEventView<const VXError>::createView(event).message.size(), 1024u - 292);
}

// Sizes near the limits of their types are refused before any arithmetic that could wrap.
TEST(EventCapacity, HugeSizesAreRefusedNotWrapped) {
  auto allocator = DynamicVxEventAllocator::create();
  // The first length fits 32 bits but not together with its head. For UINT64_MAX - 4, adding the
  // 4-byte length and the closing zero would wrap to 0 and pass as a tiny record.
  for (const uint64_t length : {uint64_t{0xFFFFFFFFu}, UINT64_MAX, UINT64_MAX - 4}) {
    const auto message = sizeErrorOf([&] { VxEventView<VXByteArray>::allocate(*allocator, "/a", length); });
    EXPECT_NE(message.find("due to size constraints."), std::string::npos) << length << ": " << message;
    EXPECT_NE(message.find("> 4294967295)"), std::string::npos) << message;
  }
  // The same for a plain allocation, where a record head of more than 100 bytes would wrap the
  // sum.
  const auto message = sizeErrorOf([&] { allocator->allocate(UINT64_MAX - 100); });
  EXPECT_NE(message.find("due to size constraints."), std::string::npos) << message;
  EXPECT_EQ(allocator->size(), 0u);
}

}  // namespace
}  // namespace oxmira
