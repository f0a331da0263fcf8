// The poll chain of the client session: event processors, missing-sample handling, conversion into nodes,
// the poll commands and the timestamps of nodes without their own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "api/common/event_view.h"
#include "errors/client_exceptions.h"
#include "logging/log_capture.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "session/client_command.h"
#include "session/client_session.h"
#include "session/converter_to_vx_node.h"
#include "session/fake_client_connection.h"
#include "session/missing_sample_handler.h"
#include "session/timestamp_manager.h"
#include "session/vx_event_processor.h"
#include "session/vx_node_postprocessor.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using testing::FakeClientConnection;
using testing::FakeConnectionFactory;
using testing::RecordingSink;
using std::chrono::milliseconds;

const SessionConfig pollChainConfig(ReportStreamingError::report, OnKestroVersionMismatch::accept,
                                  KvtVectorParsing::off);
// Without THROW, a gap is filled and noted in the returned record while the poll goes on. A test
// that wants an exception adds PollFlags::THROW to this set.
const PollFlags fillAndDetect = PollFlags::FILL | PollFlags::DETECT;

// Flattens the node's chunks into one list, so a check made with it says nothing about where one
// chunk ends and the next begins. The cast is to a reference: a node of another value type throws
// std::bad_cast and fails the test instead of giving an empty list.
std::vector<uint64_t> timestampsOf(const VxNode& node) {
  std::vector<uint64_t> result;
  for (const auto& chunk : dynamic_cast<const VxData<CoreDemodSample>&>(node)) {
    for (const auto& sample : chunk->data) result.push_back(sample.timestamp);
  }
  return result;
}

// Gives each test a session on a fake connection, which the test fills with events and answers
// through `fake`. Nothing reaches a network, and an event is polled in the order it was queued.
class PollChain : public ::testing::Test {
 protected:
  PollChain() {
    session = std::make_unique<ClientSession>("localhost", 8004, factory, pollChainConfig, VX_API_LEVEL6);
    // Read after the session is built, because building the session is what makes the factory
    // produce a connection. Before that there is nothing here to dereference.
    fake = factory->last;
    // The device's timebase and the server's clockbase are reciprocals, 1e-6 against 1e6, so both
    // describe ticks of the same length.
    fake->doubles["/dev1/system/properties/timebase"] = 1e-6;
    fake->doubles["/vx/clockbase"] = 1e6;
    allocator = DynamicVxEventAllocator::create();
  }
  VxEventHolder event(const testing::FakeEvent& e) {
    return allocateFromRawData(*allocator, e.path, e.valueType, e.count, e.bytes);
  }

  std::shared_ptr<FakeConnectionFactory> factory = std::make_shared<FakeConnectionFactory>();
  std::unique_ptr<ClientSession> session;
  // Not owned here: the pointer is good for as long as the session's connection lives, so it must
  // not be used after the session is replaced.
  FakeClientConnection* fake;
  std::shared_ptr<DynamicVxEventAllocator> allocator;
};

TEST_F(PollChain, ProcessorsDecodeSamplesAssembleVectorsAndPassOtherEventsOn) {
  using detail::makeVxEventProcessor;
  auto demod = makeVxEventProcessor("/dev1/demods/0/sample", VX_VALUE_TYPE_DEMOD_SAMPLE, {}, *session);
  // An event with zero samples gives a null result, not an empty holder, so whoever calls
  // process() has to test for null before using what it returns.
  EXPECT_EQ(demod->process(event(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", {}))), nullptr);
  auto samples = demod->process(event(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", {10, 20})));
  ASSERT_NE(samples, nullptr);
  auto& holder = dynamic_cast<NodeDataHolder<CoreDemodSample>&>(*samples);
  ASSERT_EQ(holder.data().size(), 2u);
  EXPECT_EQ(holder.data()[1].timestamp, 20u);

  detail::VxEventProcessorConfig raw;
  // With conversion off, even a demodulator sample event comes back as the wrapped raw event. Its
  // path is still the lower-case one, though the event itself carries upper case.
  raw.convertVxEventSamples = false;
  auto identity = makeVxEventProcessor("/dev1/demods/0/sample", VX_VALUE_TYPE_DEMOD_SAMPLE, raw, *session);
  auto wrapped = identity->process(event(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", {10})));
  EXPECT_NE(dynamic_cast<VxEventWrapper*>(wrapped.get()), nullptr);
  EXPECT_EQ(wrapped->path(), "/dev1/demods/0/sample");
  // The same double event goes to each of these processors. What comes out is settled by the type
  // code given when the processor was made.
  for (auto code : {VX_VALUE_TYPE_ERROR, VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA, VX_VALUE_TYPE_DOUBLE_DATA}) {
    auto other = makeVxEventProcessor("/dev1/x", code, {}, *session);
    EXPECT_NE(dynamic_cast<VxEventWrapper*>(other->process(event(testing::doubleEvent("/DEV1/X", 1))).get()),
              nullptr);
  }

  // This processor keeps state between calls. Transfer 4 announces three elements and brings one
  // per block, so the first two calls return null and the third returns the joined vector {1, 2,
  // 3}. Transfer 5 below announces a single element and is complete at once.
  auto vector = makeVxEventProcessor("/dev1/v", VX_VALUE_TYPE_VECTOR_DATA, {}, *session);
  EXPECT_EQ(vector->process(event(testing::vectorBlockEvent("/dev1/v", 4, 0, 3, 0, {1}))), nullptr);
  EXPECT_EQ(vector->process(event(testing::vectorBlockEvent("/dev1/v", 4, 1, 3, 1, {2}))), nullptr);
  auto complete = vector->process(event(testing::vectorBlockEvent("/dev1/v", 4, 2, 3, 2, {3})));
  ASSERT_NE(complete, nullptr);
  auto& vectors = dynamic_cast<NodeDataHolder<CoreVectorData>&>(*complete).data();
  ASSERT_EQ(vectors.size(), 1u);
  EXPECT_EQ(vectors[0].getVectorData<double>(), (std::vector<double>{1, 2, 3}));
  // The next transfer starts afresh.
  EXPECT_NE(vector->process(event(testing::vectorBlockEvent("/dev1/v", 5, 0, 1, 0, {9}))), nullptr);
}

TEST_F(PollChain, HostileVectorBlocksAreRefusedWithoutReadingPastThePayload) {
  auto vector = detail::makeVxEventProcessor("/dev1/v", VX_VALUE_TYPE_VECTOR_DATA, {}, *session);
  // A full-size record whose block claims twice the bytes a record can hold.
  auto record = std::make_unique<VXEvent>();
  // The allocator hands out the storage of `record`, so `record` is declared first and outlives
  // both the allocator and the holder made from it.
  auto fullSize = std::make_shared<StaticallySizedVxEventAllocator>(*record);
  VxEventHolder claim(fullSize->allocate(sizeof(VXVectorData)));
  VXEvent& raw = claim.mutableRawEvent();
  initEvent(raw, "/dev1/v", 1, VX_VALUE_TYPE_VECTOR_DATA);
  VXVectorData head{};
  head.sequenceNumber = 1;
  // Total and block count are equal, so the block presents itself as a whole transfer. A million
  // doubles would be 8,000,000 bytes, while the allocation above asked for the block's head alone.
  head.totalElements = 1000000;
  head.blockElements = 1000000;
  head.elementType = VX_VECTOR_ELEMENT_TYPE_DOUBLE;
  std::memcpy(raw.payload, &head, sizeof(head));
  // The capture has to exist before process() runs. Null is also the answer to a block whose
  // transfer is still incomplete, so the logged text is what tells a refusal from waiting for
  // more.
  logging::testing::LogCapture log;
  EXPECT_EQ(vector->process(std::move(claim)), nullptr);
  EXPECT_NE(log.text().find("reaches past the event payload"), std::string::npos) << log.text();
}

// Constant device properties, so that an extra header can be converted without a session or a
// connection. The time base is one tick of a 60 MHz clock, and the frequency factors are 1.
struct FixedProperties final : vxcom::PropertiesProvider {
  double timeBase() override { return 1 / 60e6; }
  double maxDemodRate() override { return 60e6 / 8; }
  double userToDeviceFreqScaling() override { return 1; }
  double deviceToUserFreqScaling() override { return 1; }
  double centerFreqStep() override { return 1; }
  double sampleDuration() override { return 1; }
};

// One vector-transfer block of a KVT demodulator vector: (x, y) word pairs behind a 48-byte extra header of
// version 0.1.
std::vector<uint8_t> kvtDemodBlock(uint64_t first, uint32_t divider, double scaling, const std::vector<int64_t>& xy) {
  constexpr size_t headerBytes = 48;
  // The buffer starts out zeroed, so each extra-header byte that is not written below reads as
  // zero.
  std::vector<uint8_t> block(sizeof(VXVectorData) + headerBytes + xy.size() * sizeof(int64_t));
  VXVectorData head{};
  head.timestamp = first;
  head.sequenceNumber = 1;
  // Counted in 64-bit words, with the extra header included: two (x, y) pairs give (48 + 32) / 8 =
  // 10 elements, of which 6 are header.
  head.totalElements = (headerBytes + xy.size() * sizeof(int64_t)) / 8;
  head.blockElements = static_cast<uint32_t>(head.totalElements);
  head.elementType = VX_VECTOR_ELEMENT_TYPE_UINT64;
  // The low 16 bits hold the header's length in 32-bit words and the bits above them the version:
  // 48 / 4 = 12 with version 0x01 gives 0x0001000C.
  head.extraHeader[0] = (headerBytes / 4) | (0x01u << 16);
  std::memcpy(block.data(), &head, sizeof(head));
  uint8_t* extra = block.data() + sizeof(head);
  // The three fields sit at fixed byte offsets in the extra header: first timestamp at 0, divider
  // at 8, scaling at 32. They are copied bytewise because the buffer is plain bytes, and the
  // sample words must follow exactly at 48.
  std::memcpy(extra, &first, 8);
  std::memcpy(extra + 8, &divider, 4);
  std::memcpy(extra + 32, &scaling, 8);
  std::memcpy(extra + headerBytes, xy.data(), xy.size() * sizeof(int64_t));
  return block;
}

KvtDemodulatorVectorData kvtDemodVector(uint64_t first, uint32_t divider, double scaling,
                                        const std::vector<int64_t>& xy) {
  const auto block = kvtDemodBlock(first, divider, scaling, xy);
  KvtDemodulatorVectorData value;
  // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which does not compile
  // in a function that returns one. The header is converted afterwards, since it is this call that
  // fills it.
  EXPECT_TRUE(value.updateFrom(*reinterpret_cast<const VXVectorData*>(block.data())));
  FixedProperties properties;
  value.convertExtraHeader(properties);
  return value;
}

TEST(ToSamples, TurnsKvtDemodulatorVectorsIntoScaledSamples) {
  // With scaling 0.5 the pairs (2, -4) and (6, -8) become (1, -2) and (3, -4). With 0.25 the pair
  // (40, 80) of the second vector becomes (10, 20). Together that makes three samples.
  const auto a = kvtDemodVector(1000, 1, 0.5, {2, -4, 6, -8});
  const auto b = kvtDemodVector(5000, 2, 0.25, {40, 80});
  const auto& headerA = a.extraHeader();
  ASSERT_EQ(headerA.scaling, 0.5);
  // With a dt of zero, the second sample would share the first one's timestamp and the check on
  // timestamp + dt below would prove nothing.
  ASSERT_NE(headerA.dt, 0u);
  const auto samples = toSamples({a, b});
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].timestamp, headerA.timestamp);
  EXPECT_EQ(samples[1].timestamp, headerA.timestamp + headerA.dt);
  EXPECT_EQ(samples[1].x, 3.0);
  EXPECT_EQ(samples[1].y, -4.0);
  EXPECT_EQ(samples[2].timestamp, b.extraHeader().timestamp) << "the second vector starts from its own header";
  EXPECT_EQ(samples[2].x, 10.0);
  // These vectors bring no phase, and the sample says so with NaN, where a zero would look like a
  // measured value.
  EXPECT_TRUE(std::isnan(samples[0].phase));
  EXPECT_EQ(samples[0].frequency, getDemodFrequency(headerA));
}

TEST(ToSamples, TakesDemodulatorRecordsWithTheirPhysicalSamplesBesideDeviceBlocks) {
  auto allocator = DynamicVxEventAllocator::create();
  // A record as a Cap'n Proto kernel's values arrive: a header in physical units, x and y as doubles.
  auto record = VxEventView<VXDemodVector>::allocate(*allocator, "/DEV1/DEMODS/0/SAMPLE", 2);
  auto& raw = record.mutableRawEvent();
  auto* fields = reinterpret_cast<VXDemodVector*>(raw.payload);
  // The record's own timestamp differs from the header's 7000. The vector keeps 7100, while its
  // samples count from the header: 7000, then 7000 + 30 = 7030.
  fields->timestamp = 7100;
  VXDemodVectorHeader header{};
  header.timestamp = 7000;
  header.dt = 30;
  header.harmonic = 2;
  header.oscillatorFreq = 1e3;
  header.centerFreq = 5;
  std::memcpy(fields->header, &header, sizeof(header));
  fields->x[0] = 1.5;
  fields->x[1] = 2.5;
  fields->y[0] = -1.5;
  fields->y[1] = -2.5;
  KvtDemodulatorVectorData taken;
  ASSERT_TRUE(taken.takeRecord(raw));
  EXPECT_EQ(taken.timestamp, 7100u);

  const auto samples = toSamples({kvtDemodVector(1000, 1, 0.5, {2, -4}), taken});
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].x, 1.0);
  EXPECT_EQ(samples[1].timestamp, 7000u);
  EXPECT_EQ(samples[2].timestamp, 7030u);
  EXPECT_EQ(samples[2].x, 2.5) << "a record's samples are not scaled again";
  EXPECT_EQ(samples[2].y, -2.5);
  // Harmonic times oscillator frequency plus centre frequency: 2 * 1000 + 5 = 2005.
  EXPECT_EQ(samples[2].frequency, 2 * 1e3 + 5);

  // A device block of the same value type is no record: it stays with the reassembler.
  const auto block = allocateFromRawData(*allocator, "/DEV1/DEMODS/0/SAMPLE", VX_VALUE_TYPE_DEMOD_VECTOR, 1,
                                         kvtDemodBlock(1000, 1, 0.5, {2, -4}));
  KvtDemodulatorVectorData untouched;
  // The value type alone does not make a record, as this event has the same one. A refusal returns
  // false and leaves the target empty, so the caller can still pass the event on.
  EXPECT_FALSE(untouched.takeRecord(block.rawEvent()));
  EXPECT_TRUE(untouched.vectorData().empty());
}

TEST(MissingSamples, FillsGapsBetweenPollsAndThrowsWhenAsked) {
  // The handler remembers the last timestamp and the spacing between calls, which is how it sees a
  // gap that lies between or after earlier batches. One handler therefore has to see the batches
  // of a path in order.
  detail::MissingSampleHandler handler;
  auto batch = [](std::vector<uint64_t> timestamps) {
    std::vector<CoreDemodSample> samples(timestamps.size());
    for (size_t i = 0; i < timestamps.size(); ++i) samples[i].timestamp = timestamps[i];
    return NodeDataHolder<CoreDemodSample>("/dev1/demods/0/sample", std::move(samples));
  };
  auto first = batch({0, 10, 20});
  handler.process(first, fillAndDetect);
  // The spacing of 10 is known from the first batch. 30 follows 20 regularly, but between 30 and
  // 60 two samples are missing, so 40 and 50 are put in with NaN values.
  auto second = batch({30, 60, 70});
  const ContinuousTime& time = handler.process(second, fillAndDetect);
  std::vector<uint64_t> got;
  for (const auto& s : second.data()) got.push_back(s.timestamp);
  EXPECT_EQ(got, (std::vector<uint64_t>{30, 40, 50, 60, 70}));
  EXPECT_TRUE(std::isnan(second.data()[1].x));
  EXPECT_TRUE(time.dataLoss);
  EXPECT_TRUE(time.blockLoss);
  EXPECT_EQ(time.lastTimestamp, 70u);

  // 80 follows 70 at the regular spacing, so this batch has no gap of its own. The exception tells
  // of the loss that the handler still holds from the batch before.
  auto third = batch({80});
  try {
    handler.process(third, fillAndDetect | PollFlags::THROW);
    ADD_FAILURE() << "no exception";
  } catch (const ApiSampleLossException& e) {
    EXPECT_NE(std::string(e.what()).find("Sample loss in '/dev1/demods/0/sample' detected."), std::string::npos);
  }

  // Doubles of a path that is no PID stream or boxcar are not examined.
  handler.clear();
  NodeDataHolder<CoreDouble> doubles("/dev1/demods/0/rate", {CoreDouble(0, 1), CoreDouble(50, 2)});
  handler.process(doubles, fillAndDetect);
  // After timestamps 0 and 50, the jump to 500 would count as a gap on an examined path. Here
  // nothing is filled in and no loss is reported.
  NodeDataHolder<CoreDouble> more("/dev1/demods/0/rate", {CoreDouble(500, 3)});
  EXPECT_FALSE(handler.process(more, fillAndDetect).dataLoss);
  EXPECT_EQ(more.data().size(), 1u);
}

TEST(MissingSamples, PlaceholdersGoBeforeTheirValuesAndTheBatchIsCut) {
  std::vector<CoreDouble> values = {CoreDouble(10, 1), CoreDouble(40, 4), CoreDouble(50, 5)};
  // Merged in order of time the list would be 10, 20, 30, 40, 50, 60. The cut leaves the first
  // four, so the value at 50 and the placeholder at 60 are dropped from the end.
  detail::doEquisampledDataVector(values, {10, 40, 50}, {20, 30, 60}, 2);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[1].timestamp, 20u);
  EXPECT_TRUE(std::isnan(values[1].value));
  EXPECT_EQ(values[3].timestamp, 40u);
}

TEST_F(PollChain, PollAndAppendConvertsAppendsAndRecordsOnce) {
  RecordingSink sink;
  session->setApiCommandInfoSink(&sink);
  fake->queue(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", {100, 110}));
  CoreNodeTree tree;
  pollAndAppend(*session, Seconds(0), milliseconds(0), tree, PollFlags::DEFAULT);
  ASSERT_EQ(tree.size(), 1u);
  // One entry for the poll, and behind it the double read that the poll itself causes, since
  // nothing in this test asks for one.
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"poll", "get double"}));
  const auto* record = sink.records[0].get<PollInfo>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->timeout, 0);

  fake->queue(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", {120}));
  // The command can be executed again and again on the same tree. Each run replaces what
  // appendedNode() tells, so it has to be read before the next run.
  PollToNodeTree step(SubscriptionGroupId(1), milliseconds(0), tree, PollFlags::DEFAULT, nullptr);
  session->execute(step);
  ASSERT_TRUE(step.appendedNode());
  EXPECT_FALSE(step.appendedNode()->second) << "the second poll of a path appends";
  EXPECT_EQ(timestampsOf(*tree.at("/dev1/demods/0/sample")), (std::vector<uint64_t>{100, 110, 120}));
  // Polled samples move the device's clock: it now stands at the last timestamp received from
  // dev1.
  EXPECT_EQ(session->currentTimestamp("dev1"), 120u);
  session->execute(step);
  EXPECT_FALSE(step.appendedNode()) << "a poll without data empties it";
  EXPECT_EQ(tree.size(), 1u);
}

// The last values a poll hands out before the connection is lost show the stream's end: their chunk gets a
// header of its own, valid and finished, created and changed at its first and last value. Earlier values, and
// values before another failure, show none; the failure comes with the next poll.
TEST_F(PollChain, TheLastValuesBeforeALossShowTheStreamsEnd) {
  const std::string demod = "/DEV1/DEMODS/0/SAMPLE";
  const std::string other = "/DEV1/DEMODS/1/SAMPLE";
  const auto loss = std::make_exception_ptr(ApiConnectionException());
  struct Case {
    const char* name;
    bool eventByEvent;
    // the path of the second event
    std::string second;
    std::exception_ptr failure;
    bool marked;
    // of the last chunk: its first timestamp and its sample count
    TickType created;
    size_t samples;
  };
  // The recording poll and the single-event poll both join the two events of one path into a chunk
  // of 100 to 400 with four samples. When the second event has another path, just its own two
  // samples, 300 and 400, are the last values. A failure that is no connection loss marks nothing.
  for (const Case& c : {Case{"recording poll, loss", false, demod, loss, true, 100, 4},
                        Case{"single-event poll of one stream in a row, loss", true, demod, loss, true, 100, 4},
                        Case{"single-event poll, loss", true, other, loss, true, 300, 2},
                        Case{"single-event poll, another failure", true, other,
                             std::make_exception_ptr(Exception("Unknown event type.")), false, 300, 2}}) {
    SCOPED_TRACE(c.name);
    fake->queue(testing::demodEvent(demod, {100, 200}));
    fake->queue(testing::demodEvent(c.second, {300, 400}));
    fake->failWhenEmpty = c.failure;
    // Shared ownership keeps the header usable after the node or tree it was read from has gone
    // out of scope, which is the case by the time it is checked.
    std::shared_ptr<ChunkHeader> last;
    if (c.eventByEvent) {
      if (c.second != demod) {
        const auto first = session->pollEvent(milliseconds(0))->lastChunkHeader();
        EXPECT_TRUE(first && first->flags == 0) << "an event that another follows ends nothing";
      }
      last = session->pollEvent(milliseconds(0))->lastChunkHeader();
    } else {
      // The recording time must be above zero: a zero-time poll takes a single round and would
      // return before it met the end of the queue.
      const CoreNodeTree tree = poll(*session, Seconds(0.05), milliseconds(0), PollFlags::DEFAULT);
      last = tree.at("/dev1/demods/0/sample")->lastChunkHeader();
    }
  ASSERT_TRUE(last);
    EXPECT_EQ(isValid(*last), c.marked);
    EXPECT_EQ(isFinished(*last), c.marked);
    if (c.marked) {
      EXPECT_EQ(last->createdTimestamp, c.created);
      EXPECT_EQ(last->changedTimestamp, 400u);
      EXPECT_EQ(last->chunkSizeBytes, c.samples * sizeof(CoreDemodSample));
      EXPECT_GT(last->systemTime, 0u);
    }
    try {
      (void)session->pollEvent(milliseconds(0));
      ADD_FAILURE() << "the failure did not come with the next poll";
    } catch (const Exception& failure) {
      // The failure was held back while there were values to hand out, and it arrives here with
      // its kind intact: a loss stays recognisable as a loss, and the other exception does not
      // turn into one.
      EXPECT_EQ(isConnectionLoss(failure), c.marked) << failure.what();
    }
    fake->failWhenEmpty = nullptr;
  }
  // Values without timestamps of their own keep their header, marked finished.
  VxData<std::string> text(false, std::string("last"));
  markStreamEnd(text);
  EXPECT_EQ(text.lastChunkHeader()->flags, uint32_t(kChunkFinished));
  // Of a chunk of frames, each of which shows its chunk's header, only the last ends the stream: it is moved into
  // a chunk of its own, which alone is marked.
  VxData<CoreVectorData> vectors(true);
  // The node needs a chunk before lastDataChunk() can be used to add frames.
  vectors.resize(1);
  for (const TickType timestamp : {10, 20, 30}) {
    vectors.lastDataChunk().data.emplace_back(std::vector<double>{1.0});
    vectors.lastDataChunk().data.back().timestamp = timestamp;
  }
  markStreamEnd(vectors);
  // Frames 10 and 20 stay in the first chunk with an unmarked header, and 30 moves to the second.
  // With one frame in it, the created and changed timestamps are both 30.
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ((*vectors.begin())->data.size(), 2u);
  EXPECT_FALSE(isValid(*vectors.getChunkHeader(0)));
  ASSERT_EQ(vectors.lastDataChunk().data.size(), 1u);
  EXPECT_EQ(vectors.lastDataChunk().data.front().timestamp, 30u);
  EXPECT_TRUE(isValid(*vectors.lastChunkHeader()) && isFinished(*vectors.lastChunkHeader()));
  EXPECT_EQ(vectors.lastChunkHeader()->createdTimestamp, 30u);
  EXPECT_EQ(vectors.lastChunkHeader()->changedTimestamp, 30u);
}

TEST_F(PollChain, NodesWithoutTimestampsFollowTheirDevicesClock) {
  CoreNodeTree tree;
  fake->queue(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", {500}));
  fake->queue(testing::doubleEvent("/DEV1/DEMODS/0/RATE", 1));
  fake->queue(testing::doubleEvent("/DEV1/DEMODS/0/RATE", 2));
  fake->queue(testing::doubleEvent("/VX/ABOUT/VALUE", 3));
  // One round per queued event. A round that found the queue empty would leave the tree as it is.
  for (int i = 0; i < 4; ++i) {
    PollToNodeTree step(SubscriptionGroupId(1), milliseconds(0), tree, PollFlags::DEFAULT, nullptr);
    session->execute(step);
  }
  const auto& rate = *tree.at("/dev1/demods/0/rate");
  // The samples set the device clock to 500. The first rate value takes 500, and the second would
  // get the same, so it is stamped 501 and the clock moves along with it.
  EXPECT_EQ(rate.latestTimestamp(), 501u) << "a second value at the same device time gets a tick of its own";
  EXPECT_EQ(session->currentTimestamp("dev1"), 501u);
  // Paths under /vx belong to no device, so their values take the server's time. It is read again
  // here, later than the stamp, hence an upper bound and not an exact value.
  EXPECT_LE(tree.at("/vx/about/value")->latestTimestamp(), fakeCurrentServerTimestamp());

  // A value newer than the device clock is an inversion: logged, and stamped with the older device time.
  session->currentTimestamps();
  // Sets the clock back from 501 to 100. The session gives out a const view, so the test casts
  // that away. The clock is kept per device, which is why storing under /dev1/x also affects the
  // rate node.
  const_cast<TimestampManager&>(session->currentTimestamps()).storeCurrentTimestamp(NodePath("/dev1/x"), 100);
  fake->queue(testing::doubleEvent("/DEV1/DEMODS/0/RATE", 4));
  logging::testing::LogCapture log;
  PollToNodeTree step(SubscriptionGroupId(1), milliseconds(0), tree, PollFlags::DEFAULT, nullptr);
  session->execute(step);
  EXPECT_NE(log.text().find("Timestamp inversion on path /dev1/demods/0/rate"), std::string::npos) << log.text();
  // `rate` refers to the node inside the tree and so sees the appended value. The latest timestamp
  // has gone backwards here, from 501 to 100, so code that reads it must not count on it rising.
  EXPECT_EQ(rate.latestTimestamp(), 100u);
}

TEST_F(PollChain, RepliesInPolledDataSettleTrackedRequests) {
  // The request stays tracked until its reply turns up among the polled events, so a session that
  // is not polled keeps it in the list.
  session->asyncSubscribe(NodePath("/dev1/demods/0/sample"));
  ASSERT_EQ(session->asyncRequests().size(), 1u);
  fake->queue(testing::asyncReplyEvent("/DEV1/DEMODS/0/SAMPLE", 4, 1));
  CoreNodeTree tree;
  pollAndAppend(*session, Seconds(0), milliseconds(0), tree, PollFlags::DEFAULT);
  EXPECT_TRUE(session->asyncRequests().empty());
  EXPECT_EQ(tree.size(), 1u) << "the reply event itself becomes a node of replies";
}

TEST_F(PollChain, PollsOnceForZeroAndRefusesNegativeRecordingTimes) {
  EXPECT_THROW(poll(*session, Seconds(-1), milliseconds(0), PollFlags::DEFAULT), Exception);
  EXPECT_TRUE(poll(*session, Seconds(0), milliseconds(0), PollFlags::DEFAULT).empty());
  // Two paths are queued, and each poll below takes one of them. NaN is neither refused as
  // negative nor treated as a long recording: it polls once, like zero.
  fake->queue(testing::doubleEvent("/DEV1/DEMODS/0/RATE", 1));
  fake->queue(testing::doubleEvent("/DEV1/DEMODS/1/RATE", 1));
  EXPECT_EQ(poll(*session, Seconds(0), milliseconds(0), PollFlags::DEFAULT).size(), 1u);
  EXPECT_EQ(poll(*session, Seconds(std::nan("")), milliseconds(0), PollFlags::DEFAULT).size(), 1u);
}

TEST_F(PollChain, ConfiguringAndReleasingDropTheProcessors) {
  detail::ClientCommandProcessor processor(*session, session->asyncRequests(),
                                           *std::make_unique<std::chrono::steady_clock::time_point>(),
                                           TimeTracker::makeShared(), VX_API_LEVEL6,
                                           const_cast<TimestampManager&>(session->currentTimestamps()));
  // The poll objects are made by the first poll, and releasing must not create them just to clear
  // them.
  processor.releasePollBuffers();
  EXPECT_FALSE(processor.hasPollObjects()) << "releasing before any poll makes nothing";

  fake->queue(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", {1}));
  PollNodeData poll(SubscriptionGroupId(1), milliseconds(0));
  processor.visit(poll);
  EXPECT_NE(poll.result(), nullptr);
  EXPECT_EQ(poll.result(), nullptr) << "a result is taken once";
  // The first event of a path makes its processor, which is kept for later events of that path.
  EXPECT_EQ(processor.sessionPollNodeData().processorCount(), 1u);
  ConfigurePollNodeData configure;
  // A processor fixes its choice of decoding or wrapping when it is made. The existing ones
  // therefore have to go when the setting changes, or this path would keep on decoding. The next
  // poll makes a new one, which wraps.
  configure.setConvertVxEventSamples(false);
  processor.visit(configure);
  EXPECT_EQ(processor.sessionPollNodeData().processorCount(), 0u);
  fake->queue(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", {2}));
  processor.visit(poll);
  EXPECT_NE(dynamic_cast<VxEventWrapper*>(poll.result().get()), nullptr);
  // Processors are found by the lower-case path, although the events arrive with the path in upper
  // case.
  processor.releasePollBuffers({"/dev1/demods/0/sample"});
  EXPECT_EQ(processor.sessionPollNodeData().processorCount(), 0u);
}

TEST_F(PollChain, ConversionMarksEquisampledPathsAndStampsTheChunkRecord) {
  ContinuousTime time{};
  time.dataLoss = true;
  time.lastTimestamp = 42;
  detail::ConverterToVxNode converter(*session, PollFlags::DETECT, VX_API_LEVEL6, time);
  NodeDataHolder<CoreDouble> pid("/dev1/pids/0/stream/value", {CoreDouble(42, 1)});
  auto node = converter.convert(pid);
  // The mark follows from the path, not the value type: /stream/value gets it, while
  // /stream/sample below does not, though both hold doubles.
  EXPECT_TRUE(node->isEquiSampled());
  EXPECT_EQ(node->size(), 1u);
  EXPECT_EQ(node->pollFlags(), PollFlags::DETECT);
  EXPECT_TRUE(pid.data().empty()) << "values are moved, not copied";
  NodeDataHolder<CoreDouble> vector("/dev1/pids/0/stream/sample", {CoreDouble(1, 1)});
  EXPECT_FALSE(converter.convert(vector)->isEquiSampled());

  logging::testing::LogCapture log;
  // Empty input still gives a node with one chunk, not null, and leaves a message in the log.
  NodeDataHolder<CoreDouble> empty("/dev1/demods/0/rate", {});
  auto emptyNode = converter.convert(empty);
  EXPECT_EQ(emptyNode->size(), 1u);
  EXPECT_NE(log.text().find("Received empty data for path"), std::string::npos);

  // The path fits but the type does not: a node of doubles cannot take demodulator samples, so the
  // transfer throws instead of dropping them.
  NodeDataHolder<CoreDemodSample> wrongKind("/dev1/pids/0/stream/value", {CoreDemodSample()});
  EXPECT_THROW(converter.transfer(wrongKind, *node), VXAPIException);
}

// Samples leave their processor as the records of their event: the gap detection reads their timestamps
// where they are, and they are decoded once, straight into the node's chunk, unless a gap is filled.
TEST_F(PollChain, PolledSamplesAreDecodedOnceIntoTheNode) {
  const std::string path = "/dev1/demods/0/sample";
  auto processor = detail::makeVxEventProcessor(path, VX_VALUE_TYPE_DEMOD_SAMPLE, {}, *session);
  auto samples = [&](const std::vector<uint64_t>& timestamps) {
    return processor->process(event(testing::demodEvent("/DEV1/DEMODS/0/SAMPLE", timestamps)));
  };
  // True while the samples still lie undecoded in their event's records. The cast throws if the
  // holder has another type.
  auto pending = [](NodeData& data) { return dynamic_cast<NodeDataHolder<CoreDemodSample>&>(data).pending(); };
  for (const PollFlags flags : {PollFlags::DEFAULT, fillAndDetect}) {
    SCOPED_TRACE(static_cast<int>(flags));
    detail::MissingSampleHandler handler;
    auto first = samples({0, 10, 20});
    ASSERT_TRUE(pending(*first));
    // A reference to the handler's own record, which the converter below also works from. The
    // second process() call updates it in place, so that call's result can be ignored and the
    // chunk still ends up with lastTimestamp 70.
    const ContinuousTime& time = handler.process(*first, flags);
    EXPECT_TRUE(pending(*first)) << "no gap to fill: nothing decoded";
    EXPECT_EQ(time.lastTimestamp, 20u);
    detail::ConverterToVxNode converter(*session, flags, VX_API_LEVEL6, time);
    auto node = converter.convert(*first);
    EXPECT_FALSE(pending(*first));

    auto second = samples({30, 60, 70});
    handler.process(*second, flags);
    EXPECT_EQ(pending(*second), flags == PollFlags::DEFAULT) << "a gap filled decodes the samples";
    // The gap from 30 to 60 is there in both rounds, but it is reported as a loss in the round
    // that asks for detection.
    EXPECT_EQ(time.dataLoss, flags != PollFlags::DEFAULT);
    converter.transfer(*second, *node);
    const auto& chunk = dynamic_cast<const VxData<CoreDemodSample>&>(*node).lastDataChunk();
    const std::vector<uint64_t> expected = flags == PollFlags::DEFAULT
                                               ? std::vector<uint64_t>{0, 10, 20, 30, 60, 70}
                                               : std::vector<uint64_t>{0, 10, 20, 30, 40, 50, 60, 70};
    EXPECT_EQ(timestampsOf(*node), expected);
    // A placeholder would have NaN here, so 70.0 shows that the last sample was decoded in full.
    EXPECT_EQ(chunk.data.back().x, 70.0);
    EXPECT_EQ(chunk.time.lastTimestamp, 70u);
    EXPECT_EQ(node->latestTimestamp(), 70u);
  }
}

TEST_F(PollChain, PostprocessingLeavesOtherNodesAloneWithoutRequests) {
  detail::VxNodePostprocessor postprocessor(*session);
  VxData<CoreDouble> doubles(true);
  doubles.resize(1);
  VxData<CoreVectorData> vectors(true);
  postprocessor.postprocess(doubles);
  postprocessor.postprocess(vectors);
  VxData<KvtDemodulatorVectorData> demod(true);
  demod.setName("/dev1/demods/0/sample");
  postprocessor.postprocess(demod);
  // Doubles, plain vectors and demodulator vectors are finished without asking the connection
  // anything. Only the scope node below does, so its answers have to be in place before it is
  // processed.
  EXPECT_TRUE(fake->calls.empty());

  VxData<KvtScopeVectorData> scope(true);
  scope.setName("/dev1/scopes/0/wave");
  fake->texts["/dev1/features/devtype"] = "KVTEN";
  fake->texts["/dev1/features/options"] = "";
  postprocessor.postprocess(scope);
  EXPECT_EQ(fake->callCount("getBinary /dev1/features/devtype"), 1u) << "a scope node reads the type once";
}

}  // namespace
}  // namespace oxmira
