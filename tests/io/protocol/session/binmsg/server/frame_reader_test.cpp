/*
 * Checks how a byte stream is cut into frames and how the storage behind the resulting records is
 * given back. Streams come from the shared fixture functions, pass through a small test reader
 * that plays the part of successive network reads, and end as records in a queue whose type, path,
 * data and buffer id are compared. Records point into storage they do not own, either a read or a
 * temporary buffer, so much of the code tests which buffer holds the data and when it may be
 * reused. The last tests drop the engine and work on hand-made queues and buffers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "errors/exception.h"
#include "io/interface/ethernet/transfer_buffers.h"
#include "io/protocol/session/binmsg/frame_builder.h"
#include "io/protocol/session/binmsg/server/block_header.h"
#include "io/protocol/session/binmsg/server/session_raw_sequence.h"
#include "io/protocol/session/binmsg/server/state_engine.h"
#include "logging/log_capture.h"

namespace oxmira::session_protocol {
namespace {

using oxmira::testing::Bytes;
using oxmira::testing::frame;
using oxmira::testing::header;
using oxmira::testing::Packer;

TEST(BlockHeader, SerializesFieldsLittleEndianAndReadsThemBack) {
  const BlockHeader h(MessageType::getValueRequest, 0x0102, Bytes(24, 0));
  // The byte already in the vector shows that serialize appends and does not overwrite.
  std::vector<uint8_t> out{0xAA};
  h.serialize(out);
  // The length counts the header too: 24 payload bytes + 12 = 36. The reference 0x0102 goes out
  // low byte first, as 2, 1.
  EXPECT_EQ(out, (Bytes{0xAA, 4, 0, 0, 0, 36, 0, 0, 0, 2, 1, 0, 0}));
  const auto back = BlockHeader::Header(out.data() + 1);
  EXPECT_EQ(back.type(), MessageType::getValueRequest);
  EXPECT_EQ(back.length(), 36u);
  EXPECT_EQ(back.reference(), 0x0102);
  // Reserved bytes are ignored when read.
  Bytes noisy = header(15, 0x01020304, 7);
  // Offsets 2 and 10 are the low bytes of the two u16 fields that the fixture writes as 0.
  noisy[2] = noisy[10] = 0xFF;
  EXPECT_EQ(BlockHeader::Header(noisy.data()).length(), 0x01020304u);
}

TEST(BlockHeader, PathRuleByTypeAndLength) {
  const std::set<int> withPath = {2,  4,  5,  7,  8,  9,  11, 13, 17, 18, 19, 20, 21, 26, 27, 28, 29, 30, 31, 33, 34,
                                  35, 37, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49};
  // Above 53 a path is expected for types that are not in the set, so the loop runs on to 70 to
  // cover that side of the boundary. With length 12 the frame is all header, which leaves no room
  // for a path whatever the type.
  for (int type = 0; type <= 70; ++type) {
    const bool expected = type > 53 || withPath.contains(type);
    EXPECT_EQ(blockHasPath(static_cast<MessageType>(type), 20), expected) << type;
    EXPECT_FALSE(blockHasPath(static_cast<MessageType>(type), 12)) << type;
  }
}

// Runs the reader over `stream` cut into reads at `cuts` and returns the queue.
class Reader {
 public:
  // Temporary buffers are numbered from 32768 while the reads are numbered from 0, so a record's
  // bufferId tells whether its data were copied or still lie in a read.
  explicit Reader(StateEngine::Source source = StateEngine::Source::any) : engine(32768, source) {}

  SessionRawSequenceQueue queue;
  StateEngine engine;
  // Keeps the reads alive, since records may point into them. A read's index here is the id the
  // engine was given for it.
  std::vector<std::unique_ptr<ethernet::ReadBuffer>> buffers;

  void feed(const Bytes& bytes) {
    auto buffer = std::make_unique<ethernet::ReadBuffer>(nullptr, 1 << 20);
    buffer->fill(bytes);
    // The id is taken before the push_back, so the first read is 0 and matches its later index.
    engine.process(*buffer, queue, static_cast<uint16_t>(buffers.size()));
    buffers.push_back(std::move(buffer));
  }
  // Cuts are ascending offsets into the stream. The end is added as the last one, so cuts {100,
  // 3000} of 5012 bytes give reads of 100, 2900 and 2012 bytes. A cut at 0 or at the end gives an
  // empty read.
  void feedCut(const Bytes& stream, std::vector<size_t> cuts) {
    size_t from = 0;
    cuts.push_back(stream.size());
    for (size_t cut : cuts) {
      feed(Bytes(stream.begin() + from, stream.begin() + cut));
      from = cut;
    }
  }
  std::string data(size_t i) const {
    const auto& r = queue.at(i);
    return r.start == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(r.start), r.length);
  }
};

// A stream with a frame of every shape: without payload, with a path and data, with a path and no data,
// a path type of length 12, and data without path.
Bytes mixedStream() {
  // The frames take 18, 24, 16, 12 and 21 bytes, so they start at offsets 0, 18, 42, 58 and 70 and
  // the stream ends at 91.
  return oxmira::testing::concat({
      frame(1, 0, Packer().u16(26).u16(7).u16(2).bytes()),
      frame(4, 7, Packer().text("/dev1/a").raw("xyz").bytes()),
      frame(11, 8, Packer().text("/p").bytes()),
      frame(26, 9),
      frame(16, 10, Packer().u16(0x4003).u32(3).raw("abc").bytes()),
  });
}

void expectMixed(const Reader& reader) {
  ASSERT_EQ(reader.queue.size(), 5u);
  const auto& q = reader.queue;
  EXPECT_EQ(q[0].type, MessageType::binaryHello);
  // The explicit count is needed because the text holds zero bytes, at which a plain literal would
  // end.
  EXPECT_EQ(reader.data(0), std::string("\x1a\0\x07\0\x02\0", 6));
  EXPECT_EQ(q[1].path, "/dev1/a");
  EXPECT_EQ(reader.data(1), "xyz");
  EXPECT_EQ(q[1].reference, 7);
  EXPECT_EQ(q[2].path, "/p");
  EXPECT_EQ(q[2].start, nullptr);
  EXPECT_EQ(q[2].length, 0u);
  EXPECT_EQ(q[3].type, MessageType::syncRequest);
  EXPECT_EQ(q[3].path, "");
  EXPECT_EQ(q[3].length, 0u);
  // Type 16 has no path, so value type and count stay at the front of the data: 2 + 4 + 3 = 9
  // bytes.
  EXPECT_EQ(reader.data(4), std::string("\x03\x40\x03\0\0\0abc", 9));
  for (size_t i = 0; i < q.size(); ++i) {
    EXPECT_EQ(q[i].serial, i);
    EXPECT_EQ(q[i].flags, 0);
  }
}

TEST(StateEngine, StreamCutAtEveryByteGivesTheSameFrames) {
  const Bytes stream = mixedStream();
  // Both ends are included, so an empty read before and after the stream is covered as well.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Reader reader;
    reader.feedCut(stream, {cut});
    SCOPED_TRACE(cut);
    expectMixed(reader);
    EXPECT_EQ(reader.engine.state(), StateEngine::MessageState::expectHeader);
  }
}

TEST(StateEngine, HeaderSplitAtEveryByteIsCompletedFromTheNextRead) {
  const Bytes stream = frame(15, 3, Packer().u16(1).u32(1).text("/x").f64(2.5).bytes());
  // Stops at 11, because a cut at 12 would leave the header whole in the first read. The 18
  // payload bytes therefore come entirely with read 1 and need no copy.
  for (size_t cut = 1; cut < 12; ++cut) {
    Reader reader;
    reader.feedCut(stream, {cut});
    ASSERT_EQ(reader.queue.size(), 1u) << cut;
    EXPECT_EQ(reader.queue[0].reference, 3);
    EXPECT_EQ(reader.queue[0].bufferId, 1) << "data lies whole in the second read";
    EXPECT_EQ(reader.data(0).size(), stream.size() - 12);
  }
}

TEST(StateEngine, DribbledStreamUsesTemporaryBuffersAndFreesTheReads) {
  const Bytes stream = mixedStream();
  Reader reader;
  for (uint8_t byte : stream) {
    reader.feed(Bytes{byte});
  }
  expectMixed(reader);
  // Frames with data spanning reads were copied: their reads were not kept.
  EXPECT_GE(reader.queue[1].bufferId, 32768);
  EXPECT_GE(reader.queue[4].bufferId, 32768);
  // Read 5 brought one byte of the first frame's header, and no record refers to it.
  EXPECT_EQ(reader.buffers[5]->size(), 0u);
}

TEST(StateEngine, FrameSpanningThreeReadsIsAssembledOnce) {
  Bytes data(5000);
  // The pattern repeats only after 256 bytes, so pieces put together in the wrong order or place
  // show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const Bytes stream = frame(3, 1, data);
  Reader reader;
  // The reads carry 88, 2900 and 2012 bytes of the data, together 5000.
  reader.feedCut(stream, {100, 3000});
  ASSERT_EQ(reader.queue.size(), 1u);
  const auto& r = reader.queue[0];
  EXPECT_GE(r.bufferId, 32768);
  EXPECT_EQ(Bytes(r.start, r.start + r.length), data);
  for (const auto& buffer : reader.buffers) {
    EXPECT_EQ(buffer->size(), 0u) << "no read keeps bytes a record points into";
  }
}

TEST(StateEngine, BadHeadersAreDroppedAndTheNextByteStartsAHeader) {
  struct Case {
    Bytes bad;
    const char* message;
  };
  const std::vector<Case> cases = {
      // A path type too short for the path length: the 13th byte belongs to the next header.
      {header(27, 13, 1), "Illegal path length detected. Serious protocol error."},
      // A path length beyond the frame.
      {oxmira::testing::concat({header(4, 16, 1), Packer().u16(9).bytes()}), "Block length too short. Serious protocol error."},
      // A length below the header size would claim a payload of nearly 4 GiB.
      {header(3, 5, 1), "Block length below the header size. Serious protocol error."},
      {header(15, 0, 1), "Block length below the header size. Serious protocol error."},
  };
  for (const auto& c : cases) {
    logging::testing::LogCapture capture;
    Reader reader;
    const Bytes good = frame(12, 5);
    // The good frame follows directly, without the payload the bad header claims. In the second
    // case the frame claims 4 payload bytes, but its path needs 2 + 9 = 11; the two bytes of path
    // length are consumed and the other two claimed bytes are not skipped, or the good header
    // would be misread.
    reader.feed(oxmira::testing::concat({c.bad, good}));
    ASSERT_EQ(reader.queue.size(), 1u) << c.message;
    EXPECT_EQ(reader.queue[0].type, MessageType::subscribeReply);
    EXPECT_EQ(reader.queue[0].reference, 5);
    EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
  }
}

TEST(StateEngine, HugeLengthWaitsForBytesWithoutClaimingThem) {
  Reader reader;
  // The claim is 4294967280 bytes in all, of which 112 arrive.
  reader.feed(oxmira::testing::concat({header(3, 0xFFFFFFF0u, 1), Bytes(100, 1)}));
  EXPECT_TRUE(reader.queue.empty());
  EXPECT_EQ(reader.engine.state(), StateEngine::MessageState::expectData);
  EXPECT_EQ(reader.buffers[0]->size(), 0u);
}

// Reading a data server, a header that no reply can begin makes the stream unreadable: the frames before it
// are kept, nothing after it is read (a good frame behind it included), and nothing of its claim is stored.
TEST(StateEngine, AHeaderNoReplyCanBeginMakesADataServersStreamUnreadable) {
  struct Case {
    Bytes bad;
    const char* reason;
  };
  // The first three are refused for their type, even when the length is a plain 12. The last three
  // have an accepted type and are one byte over its limit, for example 1048576 + 1 = 1048577.
  const Case cases[] = {
      {header(0x175a, 0x660f9db4u, 0xa871), "a frame header names the type 5978, which no data server sends"},
      {header(5, 0x7ffffff0u, 1), "a frame header names the type 5, which no data server sends"},
      {header(0, 12, 0), "a frame header names the type 0, which no data server sends"},
      {header(15, 4259860, 1),
       "a frame header of type 15 claims 4259860 bytes, more than the 4259859 of the longest such frame"},
      {header(6, (1u << 20) + 1, 1),
       "a frame header of type 6 claims 1048577 bytes, more than the 1048576 of the longest such frame"},
      {header(36, (256u << 20) + 1, 1),
       "a frame header of type 36 claims 268435457 bytes, more than the 268435456 of the longest such frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Reader reader(StateEngine::Source::dataServer);
    reader.feed(oxmira::testing::concat({frame(12, 4), c.bad, Bytes(64, 1), frame(12, 5)}));
    // A separate read, to show that the unreadable state outlasts the call that found it.
    reader.feed(frame(12, 6));
    ASSERT_EQ(reader.queue.size(), 1u);
    EXPECT_EQ(reader.queue[0].reference, 4);
    EXPECT_EQ(reader.engine.unreadable(), c.reason);
    // The claimed length must not be waited for: missing bytes and a frame under way would both
    // suggest that more input could complete it.
    EXPECT_EQ(reader.engine.missingDataBytes(), 0u);
    EXPECT_EQ(reader.engine.frameUnderWay(), "");
    EXPECT_EQ(reader.buffers[1]->remaining(), 0u) << "the bytes after it are dropped";
  }
  // The longest frames of their types are frames; an unchecked reader takes any type.
  for (const Bytes& longest : {header(15, 4259859, 1), header(3, 256u << 20, 1), header(16, 1u << 20, 1)}) {
    // Exactly at the limit the header is accepted, and the engine goes on to wait for the payload.
    Reader reader(StateEngine::Source::dataServer);
    reader.feed(longest);
    EXPECT_EQ(reader.engine.unreadable(), "");
    EXPECT_EQ(reader.engine.state(), StateEngine::MessageState::expectData);
  }
  Reader any;
  any.feed(frame(4, 7, Packer().text("/a").bytes()));
  EXPECT_EQ(any.queue.size(), 1u);
}

TEST(StateEngine, TellsWhereItIsInsideAFrameUnderWay) {
  Reader reader;
  EXPECT_EQ(reader.engine.frameUnderWay(), "");
  const Bytes value = header(15, 40, 2);
  reader.feed(Bytes(value.begin(), value.begin() + 5));
  EXPECT_EQ(reader.engine.frameUnderWay(), "inside a frame header after 5 of its 12 bytes");
  // The other 7 header bytes and 9 of the payload: 5 + 7 + 9 = 21. The 19 bytes fed next complete
  // the 40.
  reader.feed(oxmira::testing::concat({Bytes(value.begin() + 5, value.end()), Bytes(9, 0)}));
  EXPECT_EQ(reader.engine.frameUnderWay(), "inside a frame of type 15 and 40 bytes after 21 of them");
  reader.feed(Bytes(19, 0));
  EXPECT_EQ(reader.engine.frameUnderWay(), "");
  // The path is announced with 4 bytes but only 2 have come, so the engine stops inside the path:
  // 12 + 2 + 2 = 16.
  reader.feed(oxmira::testing::concat({header(4, 30, 3), Packer().u16(4).raw("/a").bytes()}));
  EXPECT_EQ(reader.engine.frameUnderWay(), "inside a frame of type 4 and 30 bytes after 16 of them");
  EXPECT_EQ(reader.queue.size(), 1u);
}

TEST(TemporaryBuffers, RecyclesSlotsKeepsFourAndRefusesIdsBeyond16Bits) {
  TemporaryBuffers buffers(32768);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 6; ++i) {
    AssemblyBytes bytes(10, static_cast<uint8_t>(i));
    // The buffer takes the contents over by swapping, which leaves the caller's vector empty.
    ids.push_back(buffers.swapIn(bytes));
    EXPECT_TRUE(bytes.empty());
  }
  EXPECT_EQ(ids.front(), 32768);
  EXPECT_EQ(ids.back(), 32773);
  EXPECT_EQ(buffers.data(ids[3])[0], 3);
  buffers.clear(ids[1]);
  AssemblyBytes again(1, 9);
  EXPECT_EQ(buffers.swapIn(again), ids[1]) << "first free slot";
  // This includes ids[1], which was handed out a second time above.
  for (auto id : ids) buffers.clear(id);
  EXPECT_EQ(buffers.slotCount(), 6u) << "storage a stream cycles through is kept for a while";
  // Clearing a slot that is already free is allowed, and the repeated calls are what brings the
  // count from 6 down to 4.
  for (int i = 0; i < 1000; ++i) buffers.clear(ids[0]);
  EXPECT_EQ(buffers.slotCount(), 4u) << "then the slots beyond 4 go";

  TemporaryBuffers last(65535);
  AssemblyBytes one(1), two(1);
  // 65535 is the largest 16-bit id; a further slot would need 65536, which would wrap to 0, so it
  // must throw.
  EXPECT_EQ(last.swapIn(one), 65535);
  EXPECT_THROW(last.swapIn(two), VXIOInternalException);
}

// A slot whose storage is shared is neither written nor handed out again, even after its frame's release,
// until the last sharer lets go; the storage outlives the buffers.
TEST(TemporaryBuffers, SharedStorageStaysAsItIsUntilLetGo) {
  // Held by pointer so that the buffers can be destroyed below while a share of their storage is
  // still held.
  auto buffers = std::make_unique<TemporaryBuffers>(32768);
  AssemblyBytes bytes(1000, 7);
  const uint16_t id = buffers->swapIn(bytes);
  auto shared = buffers->share(id);
  const uint8_t* data = shared->data();
  buffers->clear(id);
  AssemblyBytes next(10, 8);
  const uint16_t other = buffers->swapIn(next);
  EXPECT_NE(other, id) << "a shared slot is not reused";
  EXPECT_EQ(shared->size(), 1000u);
  EXPECT_EQ(data[999], 7);
  // Both slots are free after the next line, and the first one, which was shared, is chosen again.
  buffers->clear(other);
  shared.reset();
  AssemblyBytes third(5, 9);
  EXPECT_EQ(buffers->swapIn(third), id) << "free again once let go";
  // The swap hands back the slot's old 1000-byte storage, so a vector made with 5 elements now has
  // that capacity.
  EXPECT_GE(third.capacity(), 1000u) << "the frame's storage is recycled into the next assembly";

  AssemblyBytes last(10, 8);
  auto kept = buffers->share(buffers->swapIn(last));
  buffers.reset();
  EXPECT_EQ(kept->size(), 10u);
  EXPECT_EQ((*kept)[9], 8);
}

// Sets only what the release logic needs here; the record points to no data.
SessionRawSequence record(uint16_t bufferId, uint64_t serial, bool released) {
  SessionRawSequence r;
  r.bufferId = bufferId;
  r.serial = serial;
  if (released) r.set(SessionRawSequence::released);
  return r;
}

TEST(ReleaseSessionBuffers, ReleasesRunsOnceAllTheirRecordsAreReleased) {
  SessionRawSequenceQueue queue{record(0, 0, false), record(0, 1, true), record(0, 2, true),
                                record(1, 3, true)};
  std::vector<uint16_t> released;
  const auto release = [&](uint16_t id) { released.push_back(id); };
  // Buffer 1 goes back although it stands behind buffer 0, whose run is held by serial 0. Records
  // leave the queue only from the front, so all four stay.
  releaseSessionBuffers(queue, release);
  EXPECT_EQ(released, (std::vector<uint16_t>{1}));
  EXPECT_EQ(queue.size(), 4u) << "records behind an unreleased one stay";
  queue[0].set(SessionRawSequence::released);
  // Serial 0 was the last obstacle: buffer 0 goes back and the queue empties. Buffer 1 is not
  // reported a second time, which would free a buffer that may already be filled again.
  releaseSessionBuffers(queue, release);
  EXPECT_EQ(released, (std::vector<uint16_t>{1, 0}));
  EXPECT_TRUE(queue.empty());
}

TEST(ReleaseSessionBuffers, AReusedBufferIsNotHeldByItsEarlierLeftovers) {
  // Buffer 0 went back once; its leftovers stay queued behind an unreleased record. Buffer 0, filled again,
  // delivers new records right behind them: those must still be released on their own.
  SessionRawSequenceQueue queue{record(5, 0, false), record(0, 1, true), record(0, 2, true)};
  // The mark separates serial 1 from serial 2, which otherwise look like one run of buffer 0.
  queue[1].set(SessionRawSequence::bufferReleased);
  std::vector<uint16_t> released;
  releaseSessionBuffers(queue, [&](uint16_t id) { released.push_back(id); });
  EXPECT_EQ(released, (std::vector<uint16_t>{0}));
  // The new record is still queued behind serial 0 of buffer 5, so it needs the mark to keep later
  // calls from releasing the buffer again.
  EXPECT_TRUE(queue[2].has(SessionRawSequence::bufferReleased));
}

TEST(SessionRawSequenceQueueIndex, FollowsRemovalsAtTheFront) {
  SessionRawSequenceQueue queue;
  for (uint64_t s = 10; s < 30; ++s) queue.push_back(record(0, s, false));
  SessionRawSequenceQueueIndex a;
  a.adjust(queue);
  for (int i = 0; i < 5; ++i) ++a;
  // The copy keeps position 5 and is not adjusted until 7 records are gone, while the first index
  // is adjusted in two steps.
  SessionRawSequenceQueueIndex b = a;
  for (int i = 0; i < 3; ++i) queue.pop_front();
  a.adjust(queue);
  // 5 - 3 = 2: the index still names the same record, the one with serial 15.
  EXPECT_EQ(a(), 2u);
  for (int i = 0; i < 4; ++i) queue.pop_front();
  b.adjust(queue);
  // 5 - 7 would be negative, so an index whose record was removed moves to the new front.
  EXPECT_EQ(b(), 0u) << "lost 7 at the front";
  a.adjust(queue);
  EXPECT_EQ(a(), 0u);
  queue.clear();
  // An empty queue must be accepted too, and gives position 0.
  a.adjust(queue);
  EXPECT_EQ(a(), 0u);
}

}  // namespace
}  // namespace oxmira::session_protocol
