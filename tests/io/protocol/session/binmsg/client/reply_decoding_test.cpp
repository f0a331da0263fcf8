// Reply status, value frames into events and set-reply processors, on byte fixtures.

#include <gtest/gtest.h>

#include <cstring>
#include <list>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/binmsg/client/api_deserializer.h"
#include "io/protocol/session/common/raw_vector_data_view.h"
#include "io/protocol/session/binmsg/client/reply_status.h"
#include "io/protocol/session/binmsg/client/set_reply_processors.h"
#include "io/protocol/session/binmsg/frame_builder.h"
#include "logging/log_capture.h"
#include "utils/path/node_path.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

using testing::messageOf;

using oxmira::testing::Bytes;
using oxmira::testing::Packer;
using oxmira::testing::valuePayload;
using session_protocol::MessageType;

// Compared as a whole message, so a changed wording in the decoder fails the tests that use it.
const char* corrupted = "Corrupted data detected in the communication between an API session and the data server.";

// Records over bytes that the fixture keeps alive.
class Records {
 public:
  // Both containers are lists because the returned reference and the start pointer must stay valid
  // while later calls add more records. A vector of records could reallocate and leave earlier
  // references dangling.
  SessionRawSequence& make(MessageType type, Bytes data, uint16_t reference = 1) {
    storage_.push_back(std::move(data));
    SessionRawSequence& record = records_.emplace_back();
    record.type = type;
    record.reference = reference;
    record.length = static_cast<uint32_t>(storage_.back().size());
    // An empty payload gives a null start with length 0, so code under test has to look at the
    // length before it reads.
    record.start = storage_.back().empty() ? nullptr : storage_.back().data();
    return record;
  }

 private:
  std::list<Bytes> storage_;
  std::list<SessionRawSequence> records_;
};

TEST(ReplyStatus, ErrorRepliesBecomeTheServersException) {
  Records r;
  // An error payload is a u16 code, optionally followed by a u32 text length and the text. Two
  // bytes are therefore complete, and the message is then absent rather than empty.
  const auto& codeOnly = r.make(MessageType::errorReply, Packer().u16(0x4003).bytes());
  try {
    checkReplyType(codeOnly, MessageType::commandStatus);
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.code().value(), 0x4003);
    EXPECT_FALSE(getErrorInformation(codeOnly).message);
  }
  const auto& withText = r.make(MessageType::errorReply, Packer().u16(0x8013).u32(4).raw("nope").bytes());
  EXPECT_EQ(*getErrorInformation(withText).message, "nope");
  // A text length of 0 counts as no message too, just like a missing length field.
  EXPECT_FALSE(getErrorInformation(r.make(MessageType::errorReply, Packer().u16(1).u32(0).bytes())).message);
  // Payloads shorter than their fields: 4 bytes, 5 bytes, a text running past the end, nothing at all.
  for (const Bytes& bad : {Bytes{1, 0, 0, 0}, Bytes{1, 0, 0, 0, 0}, Packer().u16(1).u32(9).raw("ab").bytes(), Bytes{}}) {
    // The 4- and 5-byte payloads cut the length field short after the code, and the third claims 9
    // characters but carries 2. Each must be refused rather than read past its end.
    EXPECT_EQ(messageOf([&] { getErrorInformation(r.make(MessageType::errorReply, bad)); }), corrupted);
  }
  // A reply that is neither the expected type nor an error reply gives ApiCommandException, which
  // sets a protocol mix-up apart from an error the server reported.
  EXPECT_THROW(checkReplyType(r.make(MessageType::nodeValue, {}), MessageType::commandStatus), ApiCommandException);
  EXPECT_EQ(checkReplyType(r.make(MessageType::syncReply, {}), MessageType::syncReply), MessageType::syncReply);
}

TEST(ReplyStatus, StatusesAndVectorCodes) {
  Records r;
  const NodePath path("/dev1/a");
  // The return type is spelled out because a plain lambda would return a copy of the record
  // instead of the reference.
  const auto status = [&](uint32_t value) -> SessionRawSequence& {
    return r.make(MessageType::setStatus, Packer().u32(value).bytes());
  };
  // A status is a count of matches or a failure code, depending on the last argument. With its
  // default, 7 is returned as a count; with false, 1 passes, 7 is an internal error and 4 a type
  // mismatch. Zero means that no node was found.
  EXPECT_EQ(handleCommandStatus(status(7), path), 7u);
  EXPECT_THROW(handleCommandStatus(status(0), path), ApiNotFoundException);
  EXPECT_THROW(handleCommandStatus(status(7), path, {}, false), ApiInternalException);
  EXPECT_EQ(handleCommandStatus(status(1), path, {}, false), 1u);
  EXPECT_THROW(handleCommandStatus(status(4), path, {}, false), ApiTypeMismatchException);
  // Status 3 rejects the value that was sent, so the bytes handed in must show up in the message.
  EXPECT_NE(messageOf([&] { handleCommandStatus(status(3), path, {'s', 'i', 'n', 'e'}, false); }).find("sine"),
            std::string::npos);
  EXPECT_EQ(messageOf([&] { handleCommandStatus(r.make(MessageType::setStatus, {1, 0}), path); }), corrupted);

  // extractCode reports through its result and does not throw here: 0 for a vector reply, the
  // server's code for an error reply, and 0x800E for a reply type that does not belong.
  EXPECT_EQ(extractCode(r.make(MessageType::setVectorReply, {})), 0u);
  EXPECT_EQ(extractCode(r.make(MessageType::errorReply, Packer().u16(0x801F).bytes())), 0x801Fu);
  EXPECT_EQ(extractCode(r.make(MessageType::nodeValue, {})), 0x800Eu);

  const Bytes empty = Packer().u16(0).bytes();
  EXPECT_EQ(getStringFromMessage(empty.data(), empty.data() + empty.size()), "");
  // The u16 prefix promises 5 characters while 3 follow, so the end pointer has to stop the read.
  const Bytes shortText = Packer().u16(5).raw("abc").bytes();
  EXPECT_EQ(messageOf([&] { getStringFromMessage(shortText.data(), shortText.data() + shortText.size()); }),
            corrupted);
}

// Members are initialised in this order: the holder needs the allocator, and the event pointer
// refers to the record inside the holder.
struct EventFixture {
  // A record of an allocator, as the connection fills: its capacity is tracked while it is held.
  std::shared_ptr<DynamicVxEventAllocator> allocator = DynamicVxEventAllocator::create();
  VxEventHolder holder = allocateNominalSizeEvent(*allocator);
  VXEvent* event = &holder.mutableRawEvent();
  Records records;

  void fill(const Bytes& payload) {
    // The payload is copied into the records, which live as long as the fixture, so callers may
    // pass a temporary and still inspect the event afterwards.
    ApiDeserializer::fillEvent(records.make(MessageType::nodeValue, payload, 0), *event);
  }
  // Meaningful after a vector frame has been filled in; for other value types the payload has a
  // different layout.
  const VXVectorData& vector() const { return *reinterpret_cast<const VXVectorData*>(event->payload); }
};

TEST(ValueFrames, PlainValuesArrayChecksAndPathLimits) {
  EventFixture f;
  f.fill(valuePayload(1, 1, "/dev1/demods/0/rate", Packer().f64(2.5).bytes()));
  EXPECT_EQ(f.event->valueType, 1u);
  EXPECT_EQ(f.event->count, 1u);
  // The path arrives in lower case and is stored in upper case, so comparisons with an event's
  // path must expect that.
  EXPECT_STREQ(f.event->path, "/DEV1/DEMODS/0/RATE");
  double value;
  std::memcpy(&value, f.event->payload, 8);
  EXPECT_EQ(value, 2.5);

  // 255 characters plus the terminator are the longest path an event takes; with 256 the frame is
  // refused instead of the path being cut.
  f.fill(valuePayload(1, 1, std::string(255, 'a'), Packer().f64(1).bytes()));
  EXPECT_EQ(std::strlen(f.event->path), 255u);
  EXPECT_EQ(messageOf([&] { f.fill(valuePayload(1, 1, std::string(256, 'a'), Packer().f64(1).bytes())); }),
            "The node path contained in the message sequence is too large.");
  EXPECT_EQ(messageOf([&] { ApiDeserializer::fillEvent(f.records.make(MessageType::commandStatus, {}), *f.event); }),
            "The message sequence contents do not represent a node value.");

  // Exactly one event's worth of value data is taken; one byte more is refused.
  f.fill(valuePayload(2, 524288, "/p", Bytes(4194304, 1)));
  // 524288 values of 8 bytes make 4194304 bytes, so index 4194303 is the last byte and shows that
  // the copy ran to the end.
  EXPECT_EQ(f.event->inlinePayload[4194303], 1);
  EXPECT_THROW(f.fill(valuePayload(7, 1, "/p", Bytes(4194305, 1))), ApiLengthException);

  // A count that claims more records than the bytes hold, a byte array longer than its bytes, fields cut.
  const std::vector<Bytes> hostile = {
      valuePayload(3, 2, "/d", Bytes(64, 0)),
      valuePayload(2, 0xFFFFFFFF, "/d", Bytes(8, 0)),
      valuePayload(7, 1, "/d", Packer().u32(100).raw("abc").bytes()),
      valuePayload(38, 1, "/d", Packer().u64(1).u32(5).bytes()),
      valuePayload(7, 1, "/d", Bytes{1, 0}),
      Packer().u16(1).u32(1).u16(10).raw("/abc").bytes(),
      Packer().u16(1).bytes(),
  };
  // The second case claims 0xFFFFFFFF values where 8 bytes hold one. The sixth announces a path of
  // 10 characters and has 4, and the last ends before its count.
  for (const auto& bytes : hostile) {
    EXPECT_EQ(messageOf([&] { f.fill(bytes); }), corrupted);
  }
}

// Records read where they were received are checked as copied records are; value data of other types, or not
// at an 8-byte boundary, are left to the copy with nothing changed.
TEST(ValueFrames, RecordsReadInPlaceAreCheckedAsCopiedOnes) {
  EventFixture f;
  constexpr size_t kRecord = sizeof(VXDemodSample);
  // The offset is 2 bytes of type, 4 of count, 2 of path length and 8 of path. Appending one
  // character moves the data to offset 17, which is what the misaligned case relies on.
  const std::string aligned = "/d/s/0/x";  // value data at offset 16 of the frame's payload
  // kPointed means the event refers to the received bytes, kLeft that the caller must copy, and
  // the other two that the frame is refused.
  enum Outcome { kPointed, kLeft, kCorrupted, kTooLong };
  struct Case {
    uint16_t valueType;
    uint32_t count;
    std::string path;
    size_t bytes;
    Outcome outcome;
  };
  const Case cases[] = {
      {VX_VALUE_TYPE_DEMOD_SAMPLE, 3, aligned, 3 * kRecord, kPointed},
      {VX_VALUE_TYPE_DOUBLE_DATA, 2, aligned, 16, kPointed},
      {VX_VALUE_TYPE_DEMOD_SAMPLE, 3, aligned, 2 * kRecord + 8, kCorrupted},
      {VX_VALUE_TYPE_DEMOD_SAMPLE, 0xFFFFFFFF, aligned, kRecord, kCorrupted},
      {VX_VALUE_TYPE_DEMOD_SAMPLE, 1, aligned, kNominalPayloadSize + kRecord, kTooLong},
      {VX_VALUE_TYPE_DEMOD_SAMPLE, 1, aligned + "y", kRecord, kLeft},
      {VX_VALUE_TYPE_BYTE_ARRAY, 1, aligned, 16, kLeft},
  };
  // The too-long case has a count of 1, which would fit; it is refused for the bytes it carries.
  // The corrupted cases claim more records than their bytes hold, one of them ending within its
  // third record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueType);
    SCOPED_TRACE(c.outcome);
    const Bytes payload = valuePayload(c.valueType, c.count, c.path, Bytes(c.bytes, 5));
    // Offset 16 is aligned only if the buffer itself starts on an 8-byte boundary, as heap memory
    // normally does.
    const uint8_t* cursor = payload.data();
    const uint8_t* end = cursor + payload.size();
    // Each reader moves the cursor past its field, so the calls must follow the frame's order:
    // type, count, path. Type and count must be in the event before pointEventAtRecords, which
    // takes them from there.
    f.event->valueType = getValueType(cursor, end);
    f.event->count = getCount(cursor, end);
    getPath(cursor, end);
    const uint8_t* data = cursor;
    // An earlier case may have left the payload pointing into its own bytes, which are gone by
    // now. The reset also gives the checks below a known value to compare with.
    f.event->payload = f.event->inlinePayload;
    switch (c.outcome) {
      case kPointed:
        ASSERT_TRUE(pointEventAtRecords(cursor, end, *f.event));
        EXPECT_EQ(f.event->payload, data);
        // Success consumes the whole frame, so the caller has nothing left to copy.
        EXPECT_EQ(cursor, end);
        break;
      case kLeft:
        EXPECT_FALSE(pointEventAtRecords(cursor, end, *f.event));
        EXPECT_EQ(f.event->payload, f.event->inlinePayload);
        // The cursor must not have moved, since the copy that follows starts reading from it.
        EXPECT_EQ(cursor, data);
        break;
      case kCorrupted:
        EXPECT_EQ(messageOf([&] { pointEventAtRecords(cursor, end, *f.event); }), corrupted);
        // A refused frame must leave the event on its own storage, not half switched to the
        // received bytes.
        EXPECT_EQ(f.event->payload, f.event->inlinePayload);
        break;
      case kTooLong:
        EXPECT_THROW(pointEventAtRecords(cursor, end, *f.event), ApiLengthException);
        EXPECT_EQ(f.event->payload, f.event->inlinePayload);
        break;
    }
  }
}

// Value data of a vector frame: u64 timestamp, u16 N, 32-byte header, payload.
Bytes vectorData(uint32_t frames, uint32_t index, uint32_t type, uint32_t totalBytes, uint32_t termination,
                 uint32_t wordOffset, const Bytes& payload, uint32_t extraHeader = 0) {
  Packer p;
  // N covers the eight u32 header words and the payload, so 16 payload bytes give 48. It is 16
  // bits wide: a payload above 65503 bytes would wrap it, so fixtures stay below that.
  p.u64(1234).u16(static_cast<uint16_t>(32 + payload.size()));
  p.u32(frames).u32(index).u32(type).u32(totalBytes).u32(termination).u32(wordOffset).u32(0).u32(extraHeader);
  p.raw(payload);
  return p.bytes();
}

TEST(ValueFrames, VectorBlocksAndErrorForms) {
  logging::testing::LogCapture capture;
  EventFixture f;
  // Element type 3 takes 8 bytes, so 800 bytes are 100 elements. The offset counts 4-byte words:
  // 50 words are 200 bytes, or element 25. The 16 payload bytes are 2 elements, and index 3 of 4
  // frames is the last, hence flag 1.
  f.fill(valuePayload(67, 1, "/v", vectorData(4, 3, 3, 800, 0, 50, Bytes(16, 9), 0x00210004)));
  const auto& v = f.vector();
  EXPECT_EQ(v.timestamp, 1234u);
  EXPECT_EQ(v.totalElements, 100u);
  EXPECT_EQ(v.blockOffset, 25u);
  EXPECT_EQ(v.blockElements, 2u);
  EXPECT_EQ(v.blockNumber, 3u);
  EXPECT_EQ(v.flags, 1) << "last frame";
  EXPECT_EQ(v.elementType, 3);
  EXPECT_EQ(v.extraHeader[0], 0x00210004u);
  // The elements follow directly after the VXVectorData header in the event's payload.
  EXPECT_EQ(f.event->payload[sizeof(VXVectorData)], 9);

  f.fill(valuePayload(72, 1, "/v", vectorData(4, 0, 5, 800, 1, 0, Bytes(8, 0))));
  EXPECT_EQ(f.vector().flags, 2) << "termination word set, not the last frame";
  // A block that runs past the vector's end counts only what lies inside.
  f.fill(valuePayload(67, 1, "/v", vectorData(1, 0, 0, 10, 0, 2, Bytes(6, 1))));
  // The offset of 2 words is 8 bytes into a vector of 10, so of the 6 bytes sent only 2 one-byte
  // elements count.
  EXPECT_EQ(f.vector().blockElements, 2u);

  // With N = 0 no header follows. The event is still filled, with flag 2 and zeroed sizes, so the
  // reader learns of the failed transfer instead of getting an exception.
  f.fill(valuePayload(67, 1, "/v", Packer().u64(5).u16(0).bytes()));
  EXPECT_EQ(f.vector().flags, 2);
  EXPECT_EQ(f.vector().totalElements, 0u);
  EXPECT_EQ(f.vector().elementType, 0);
  // N = 4 is the other error form: two u16 words in place of the header, again turned into flag 2.
  f.fill(valuePayload(71, 1, "/v", Packer().u64(5).u16(4).u16(3).u16(0).bytes()));
  EXPECT_EQ(f.vector().flags, 2);
  EXPECT_NE(capture.text().find("Found a vector transfer error by payload length 0, which will trigger a flag 0x02."),
            std::string::npos);
  EXPECT_NE(capture.text().find("Error on vector read: "), std::string::npos);

  // Value types 74 and 76 carry raw event bytes, not a vector frame.
  f.fill(valuePayload(74, 1, "/v", Bytes{1, 2, 3}));
  EXPECT_EQ(f.event->payload[2], 3);

  // An unknown element type is reported as a length error, not as corrupted data, because no
  // element size can be derived from it.
  EXPECT_THROW(f.fill(valuePayload(67, 1, "/v", vectorData(1, 0, 9, 8, 0, 0, Bytes(8, 0)))), ApiLengthException);
  // An offset past the total length, a payload past the frame, N below the header size, a nack form cut short.
  const std::vector<Bytes> hostile = {
      vectorData(1, 0, 0, 8, 0, 0x40000000, Bytes(4, 0)),
      Packer().u64(0).u16(32 + 100).zeros(32).zeros(10).bytes(),
      Packer().u64(0).u16(20).zeros(40).bytes(),
      Packer().u64(0).u16(4).u16(1).bytes(),
      Packer().u64(0).bytes(),
  };
  // In the first case 0x40000000 words are 2^32 bytes, which 32-bit arithmetic would wrap to
  // offset 0 and accept. The second claims N = 132 with 42 bytes left, and the third has enough
  // bytes but an N of 20, below the 32 of the header.
  for (const auto& data : hostile) {
    EXPECT_EQ(messageOf([&] { f.fill(valuePayload(67, 1, "/v", data)); }), corrupted);
  }
}

TEST(ValueFrames, TextVectorsAreTerminatedAndEmbeddedZerosReported) {
  logging::testing::LogCapture capture;
  EventFixture f;
  f.fill(valuePayload(67, 1, "/dev1/text", vectorData(1, 0, 6, 5, 0, 0, Bytes{'a', 'b', 0, 'c', 'd'})));
  // The embedded zero does not shorten the block: all 5 elements are kept, and the mismatch with
  // the string length of 2 goes to the log.
  EXPECT_EQ(f.vector().blockElements, 5u);
  // A terminator is written after the last element, although the frame did not send one, so the
  // text can be read as a C string.
  EXPECT_EQ(f.event->payload[sizeof(VXVectorData) + 5], 0);
  EXPECT_NE(capture.text().find("Vector frame of type ASCIIZ contains null-characters (/DEV1/TEXT). The number of "
                                "vector elements (5) does not match the string length (2)."),
            std::string::npos)
      << capture.text();

  const char text[] = "abc\0def";
  const RawVectorDataView view(text, VX_VECTOR_ELEMENT_TYPE_ASCIIZ, 7);
  // For text going out the first zero ends the data, so 3 bytes are sent although the length given
  // is 7.
  EXPECT_EQ(view.byteSize(), 3u);
  EXPECT_EQ(RawVectorDataView(text, VX_VECTOR_ELEMENT_TYPE_UINT16, 3).byteSize(), 6u);
  // A null pointer counts as no data, whatever length comes with it.
  EXPECT_EQ(RawVectorDataView(nullptr, VX_VECTOR_ELEMENT_TYPE_DOUBLE, 3).byteSize(), 0u);
}

TEST(SetReplies, ScalarStatusThenValues) {
  Records r;
  ScalarSetReplyProcessor p(NodePath("/d/x"));
  // The status carries no value of its own; it announces how many replies follow, here 2. The
  // processor does not stop at that number, so the test can go on feeding it frames.
  EXPECT_FALSE(hasValue(p.process(r.make(MessageType::setStatus, Packer().u32(2).bytes()))));
  EXPECT_EQ(p.followingReplies(), 2u);
  EXPECT_EQ(std::get<double>(p.process(r.make(MessageType::nodeValue, valuePayload(1, 1, "/d/x", Packer().f64(1.5).bytes())))),
            1.5);
  EXPECT_EQ(std::get<int64_t>(p.process(r.make(MessageType::nodeValue, valuePayload(2, 1, "/d/x", Packer().i64(-3).bytes())))),
            -3);
  const auto complexValue = p.process(r.make(
      MessageType::nodeValue, valuePayload(34, 1, "/d/x", Packer().u64(9).f64(1.5).f64(-2).bytes())));
  // The u64 in front is the sample's timestamp, which is skipped; the value is made of the two
  // doubles after it.
  EXPECT_EQ(std::get<std::complex<double>>(complexValue), std::complex<double>(1.5, -2));
  EXPECT_EQ(messageOf([&] { p.process(r.make(MessageType::nodeValue, valuePayload(32, 1, "/d/x", Bytes(16, 0)))); }),
            "Illegal data type in numeric reply during processing of set command.");
  EXPECT_EQ(messageOf([&] { p.process(r.make(MessageType::nodeValue, valuePayload(1, 2, "/d/x", Bytes(16, 0)))); }),
            "A set command should only return a single value as reply.");
  // One double needs 8 bytes and the frame has 7, so type and count pass but the length check does
  // not.
  EXPECT_EQ(messageOf([&] { p.process(r.make(MessageType::nodeValue, valuePayload(1, 1, "/d/x", Bytes(7, 0)))); }),
            corrupted);

  // Fresh processors are used for the failures, so that no status or value from an earlier reply
  // can affect them.
  ScalarSetReplyProcessor failing(NodePath("/d/x"));
  EXPECT_THROW(failing.process(r.make(MessageType::setStatus, Packer().u32(0).bytes())), ApiNotFoundException);
  ScalarSetReplyProcessor erring(NodePath("/d/x"));
  EXPECT_THROW(erring.process(r.make(MessageType::errorReply, Packer().u16(0x801C).bytes())), ApiServerException);
  ScalarSetReplyProcessor odd(NodePath("/d/x"));
  EXPECT_THROW(odd.process(r.make(MessageType::syncReply, {})), ApiCommandException);
}

TEST(SetReplies, BinaryEchoMustCountTheBytesSent) {
  Records r;
  // The server answers a binary set with the number of bytes it took, so for "abc" an echo of 3 is
  // right and 4 is an internal error.
  BinarySetReplyProcessor p(NodePath("/d/s"), {'a', 'b', 'c'}, false);
  p.process(r.make(MessageType::setStatus, Packer().u32(1).bytes()));
  EXPECT_EQ(p.status(), 1u);
  EXPECT_THROW(p.process(r.make(MessageType::nodeValue, valuePayload(2, 1, "/d/s", Packer().i64(4).bytes()))),
               ApiInternalException);
  p.process(r.make(MessageType::nodeValue, valuePayload(2, 1, "/d/s", Packer().i64(3).bytes())));
  EXPECT_EQ(messageOf([&] { p.process(r.make(MessageType::nodeValue, valuePayload(1, 1, "/d/s", Bytes(8, 0)))); }),
            "Illegal data type of reply of the binary set command.");
  // Three values would need 24 bytes and there are 8, yet the complaint is about the count, which
  // shows that it is checked before the length.
  EXPECT_EQ(messageOf([&] { p.process(r.make(MessageType::nodeValue, valuePayload(2, 3, "/d/s", Bytes(8, 0)))); }),
            "The binary set command should only return a single value.");
  BinarySetReplyProcessor keyword(NodePath("/d/s"), {'s', 'q'}, false);
  EXPECT_THROW(keyword.process(r.make(MessageType::setStatus, Packer().u32(3).bytes())), ApiInvalidKeywordException);
  // With the last argument true, a status above 1 is accepted as a count of replies.
  BinarySetReplyProcessor nx4(NodePath("/d/s"), {'s'}, true);
  nx4.process(r.make(MessageType::setStatus, Packer().u32(5).bytes()));
  EXPECT_EQ(nx4.status(), 5u) << "an NX4-family server announces the replies that follow";
}

TEST(SetReplies, VectorProcessorKeepsTheFirstErrorWithTheServersText) {
  Records r;
  DeferredVectorSetReplyProcessor p(NodePath("/d/v"));
  EXPECT_TRUE(p.empty());
  // The token stands for the session's lifetime. Its value is never looked at; what matters is
  // whether it still exists.
  auto token = std::make_shared<const int>(0);
  p.process(UniqueSessionRawSequence(r.make(MessageType::setVectorReply, {}), token));
  EXPECT_FALSE(hasValue(p.outcome()));
  auto& error = r.make(MessageType::errorReply, Packer().u16(0x801F).u32(3).raw("bad").bytes());
  p.process(UniqueSessionRawSequence(error, token));
  // The reply's bytes may be reused once it is released, so the processor must have copied the
  // code and text it needs by then.
  EXPECT_TRUE(error.has(SessionRawSequence::released)) << "the vector processor keeps no reply";
  // A later error must not replace the first, as the code 0x801F expected below confirms.
  p.process(UniqueSessionRawSequence(r.make(MessageType::errorReply, Packer().u16(0x8000).bytes()), token));
  try {
    // Errors are held back until the outcome is asked for; process itself did not throw on either
    // error reply.
    p.outcome();
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.code().value(), 0x801F);
    EXPECT_EQ(e.descriptionText(), "bad") << "the server's own text, not the code's";
  }
  // Successful and failed replies both count, including the second error that was otherwise
  // ignored.
  EXPECT_EQ(p.repliesTaken(), 3u);
  // A first error without a text names the node: in the not-found words for a node the server lacks, else with
  // the code's own message.
  const std::pair<uint16_t, std::string> codesAlone[] = {
      {0x4003, "Could not find any node that matches path \"/d/v\""},
      {0x8013, "Attempt to set a read-only node: /d/v"},
  };
  for (const auto& [code, text] : codesAlone) {
    DeferredVectorSetReplyProcessor codeOnly(NodePath("/d/v"));
    codeOnly.process(UniqueSessionRawSequence(r.make(MessageType::errorReply, Packer().u16(code).bytes()), token));
    try {
      codeOnly.outcome();
      // Records the failure without leaving the test, so the other code is still tried.
      ADD_FAILURE() << code;
    } catch (const ClientException& e) {
      EXPECT_EQ(e.code().value(), code);
      EXPECT_EQ(e.descriptionText(), text);
    }
  }
}

TEST(SetReplies, DeferredProcessorsJudgeTheirKeptReplies) {
  Records r;
  auto token = std::make_shared<const int>(0);
  DeferredScalarSetReplyProcessor scalar(NodePath("/d/x"));
  auto& status = r.make(MessageType::setStatus, Packer().u32(1).bytes());
  scalar.process(UniqueSessionRawSequence(status, token));
  // Unlike the vector processor, this one holds on to its replies and decodes them later, so the
  // record must stay in use until the outcome is read.
  EXPECT_TRUE(status.has(SessionRawSequence::inUse));
  scalar.process(UniqueSessionRawSequence(
      r.make(MessageType::nodeValue, valuePayload(2, 1, "/d/x", Packer().i64(8).bytes())), token));
  EXPECT_EQ(std::get<int64_t>(scalar.outcome()), 8);

  DeferredBinarySetReplyProcessor binary(NodePath("/d/s"), {'x'});
  // A status of 0 means not found, but process just stores it; the exception comes from outcome.
  binary.process(UniqueSessionRawSequence(r.make(MessageType::setStatus, Packer().u32(0).bytes()), token));
  EXPECT_THROW(binary.outcome(), ApiNotFoundException);

  // Once the session is gone the kept replies cannot be read, and nothing touches them.
  DeferredScalarSetReplyProcessor orphan(NodePath("/d/x"));
  auto& late = r.make(MessageType::setStatus, Packer().u32(1).bytes());
  orphan.process(UniqueSessionRawSequence(late, token));
  // This drops the last owner of the token, so the kept replies must not own it themselves, or the
  // end of the session would go unnoticed. The fixture's bytes are still alive, so the exception
  // is the sign that they were not used.
  token.reset();
  EXPECT_THROW(orphan.outcome(), ApiConnectionException);
}

}  // namespace
}  // namespace oxmira
