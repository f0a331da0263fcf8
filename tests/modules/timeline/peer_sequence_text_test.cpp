// What a listening timeline module takes from the events of the device's timeline node: the document a peer
// wrote, or the system's error for anything else, never a read past the record.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "modules/timeline/timeline_module_sequence.h"
#include "support/exception_message.h"

namespace oxmira::peer_sequence_text_test {
namespace {

using testing::messageOf;

constexpr const char* kNode = "/dev8/raw/timeline/sequence/data";

// A timestamped byte array: 8 bytes of timestamp, the length, the bytes and a zero.
std::vector<uint8_t> record(const std::string& text, uint32_t length) {
  std::vector<uint8_t> bytes(12 + text.size() + 1, 0);
  bytes[0] = 7;
  std::memcpy(bytes.data() + 8, &length, 4);
  std::memcpy(bytes.data() + 12, text.data(), text.size());
  return bytes;
}

VxEventHolder event(const char* path, VXValueType_enum type, const std::vector<uint8_t>& bytes) {
  static auto allocator = DynamicVxEventAllocator::create();
  VxEventHolder holder(allocator->allocate(bytes.size()));
  initEvent(holder.mutableRawEvent(), path, 1, type);
  if (!bytes.empty()) std::memcpy(holder.mutableRawEvent().payload, bytes.data(), bytes.size());
  return holder;
}

TEST(PeerSequenceText, TheDocumentEndsAtItsLengthOrItsFirstZero) {
  const std::string document = R"({"meta": {}})";
  struct Case {
    std::string text;
    uint32_t length;
    std::string expected;
  };
  const Case cases[] = {
      {document, static_cast<uint32_t>(document.size()), document},
      {std::string("{\"a\"\0tail", 9), 9, "{\"a\""},
      // a length beyond the record is cut at the record's end
      {document, 0xfffffff0u, document},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peerSequenceText(event("/DEV8/RAW/TIMELINE/SEQUENCE/DATA", VX_VALUE_TYPE_BYTE_ARRAY_TS,
                                     record(c.text, c.length)),
                               kNode),
              c.expected);
  }
}

TEST(PeerSequenceText, OtherPathsAndTypesAreUnexpectedEvents) {
  const auto bytes = record("{}", 2);
  EXPECT_EQ(messageOf<VXAPIException>([&] {
              peerSequenceText(event("/dev8/raw/timeline/sequence/other", VX_VALUE_TYPE_BYTE_ARRAY_TS, bytes),
                               kNode);
            }),
            "Unexpected event from pollData. path: /dev8/raw/timeline/sequence/other value type: 38.");
  EXPECT_EQ(messageOf<VXAPIException>(
                [&] { peerSequenceText(event(kNode, VX_VALUE_TYPE_BYTE_ARRAY, bytes), kNode); }),
            "Unexpected event from pollData. path: /dev8/raw/timeline/sequence/data value type: 7.");
}

}  // namespace
}  // namespace oxmira::peer_sequence_text_test
