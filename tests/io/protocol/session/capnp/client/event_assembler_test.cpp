// Event records assembled from annotated values: packing of runs, one event per value of the other kinds, the
// forms of the API levels, and refusal of what an event cannot hold.

#include <capnp/any.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/capnp_event_assembler.h"
#include "io/protocol/session/capnp/client/capnp_messages.h"
#include "logging/log_capture.h"

namespace oxmira {
namespace {

using oxmira_capnp::AnnotatedValue;
using oxmira_capnp::Value;
using testing::AnnotatedMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Turns annotated values into event records and reads them back through typed views. A test fills
// messages, passes their readers with an allocator and an API level to fillEvent, and gets an
// event; calls on a range also return how many values went into it, and the caller advances by
// that number to get the next event. Adjacent scalars of one type share an event, while text,
// lists and vectors take one each. The allocator limits the size of an event, and refused input
// raises instead of giving a partial one.
constexpr const char* kSamplePath = "/dev8/demods/0/sample";

// Hands out heap blocks of at most `payload` bytes of payload.
class LimitedAllocator final : public VxEventAllocator {
 public:
  // The limit counts payload only; maxAvailableSize adds the event header, so a test can state its
  // limit as a number of elements.
  explicit LimitedAllocator(ByteSize payload) : payload_(payload) {}
  ByteSize maxAvailableSize() const override { return payload_ + kEventHeaderSize; }

 protected:
  // The limit is announced through maxAvailableSize only; this function hands out whatever size it
  // is asked for.
  void* doAllocate(ByteSize size) override { return ::operator new(size); }
  // Blocks come from operator new, so they have to be given back one by one through doDeallocate,
  // which uses the matching operator delete.
  bool needsDeallocation() const override { return true; }
  void doDeallocate(void* block) override { ::operator delete(block); }

 private:
  ByteSize payload_;
};

// Values of one path, each in a message of its own, timestamps 100, 101, ...
class Values {
 public:
  Value::Builder add(const std::string& path = kSamplePath) {
    // The size is read before the new message is added, so the first value gets 100 and the second
    // 101.
    messages_.push_back(std::make_unique<AnnotatedMessage>(path, 100 + messages_.size()));
    // The builder points into a message that has its own heap block. It therefore stays usable
    // when later calls make the vector grow, which the tests rely on when they hold several
    // builders at once.
    return messages_.back()->value();
  }
  // The readers are views into the messages, so this object must outlive them. They are collected
  // anew on each call, in the order of adding.
  std::vector<AnnotatedValue::Reader> readers() const {
    std::vector<AnnotatedValue::Reader> result;
    for (const auto& message : messages_) result.push_back(message->reader());
    return result;
  }
  AnnotatedMessage& at(size_t i) { return *messages_.at(i); }

 private:
  std::vector<std::unique_ptr<AnnotatedMessage>> messages_;
};

std::shared_ptr<DynamicVxEventAllocator> heap() {
  return DynamicVxEventAllocator::create();
}

// Copies the elements out, so the result remains valid after the event is gone; one caller passes
// a temporary event. T must be the element type that the event was filled with.
template <class T>
std::vector<T> elements(const VxEventHolder& event) {
  const auto view = VxEventView<const T>::createView(event.rawEvent());
  return {view.begin(), view.end()};
}

TEST(CapnpEventAssembler, ScalarRunsArePackedWithTheirOwnTimestamps) {
  Values values;
  for (int i = 0; i < 5; ++i) values.add().setDouble(0.5 + i);
  // The integer ends the run of doubles, so both calls below use five of the six values.
  values.add().setInt64(9);
  const auto allocator = heap();

  auto [event, used] = fillEvent(values.readers(), *allocator, VX_API_LEVEL6);
  EXPECT_EQ(used, 5u);
  EXPECT_EQ(event.valueType(), VX_VALUE_TYPE_DOUBLE_DATA_TS);
  EXPECT_EQ(event.getPathLower(), kSamplePath);
  const auto stamped = elements<VXDoubleDataTS>(event);
  ASSERT_EQ(stamped.size(), 5u);
  // Each element keeps the timestamp of its own message, 104 for the fifth, instead of sharing
  // that of the first.
  EXPECT_EQ(stamped[4].timestamp, 104u);
  EXPECT_EQ(stamped[4].value, 4.5);

  // Level 1 packs bare doubles without timestamps; the number of values used is the same.
  auto [plain, plainUsed] = fillEvent(values.readers(), *allocator, VX_API_LEVEL1);
  EXPECT_EQ(plainUsed, 5u);
  EXPECT_THAT(elements<double>(plain), ElementsAre(0.5, 1.5, 2.5, 3.5, 4.5));
}

TEST(CapnpEventAssembler, BooleansJoinIntegerRunsAndOtherKindsEndThem) {
  Values values;
  // A boolean is stored as integer 1 or 0 and so can open an integer run. The double in third
  // place ends that run after two values.
  values.add().setBool(true);
  values.add().setInt64(7);
  values.add().setDouble(1);
  values.add().setInt64(2);
  auto readers = values.readers();
  const auto allocator = heap();

  auto [integers, used] = fillEvent(readers, *allocator, VX_API_LEVEL6);
  EXPECT_EQ(used, 2u);
  const auto stamped = elements<VXIntegerDataTS>(integers);
  ASSERT_EQ(stamped.size(), 2u);
  EXPECT_EQ(stamped[0].value, 1);
  EXPECT_EQ(stamped[1].value, 7);
  EXPECT_EQ(stamped[1].timestamp, 101u);

  // Starting at the double shows a run of length one: the integer behind it has another type and
  // is left for the next call.
  auto [single, singleUsed] = fillEvent(readers.begin() + 2, readers.end(), *allocator, VX_API_LEVEL1);
  EXPECT_EQ(singleUsed, 1u);
  EXPECT_THAT(elements<double>(single), ElementsAre(1.0));
}

TEST(CapnpEventAssembler, ValuesOfOlderSchemasWithoutDiscriminantAreIntegers) {
  Values values;
  values.add();
  values.add();
  // No data at all, then a single data word holding only the integer.
  capnp::AnyStruct::Builder(values.at(0).root()).getPointerSection()[1].initAsAnyStruct(0, 0);
  // One data word and no pointers leave no room for the discriminant. Data missing from a short
  // structure reads as zero, which selects the integer alternative.
  auto word = capnp::AnyStruct::Builder(values.at(1).root()).getPointerSection()[1].initAsAnyStruct(1, 0);
  // Only the lowest byte is written; the rest of the word is zero and the wire format is
  // little-endian, so the integer reads as 42. The value without any data reads as 0.
  word.getDataSection()[0] = 42;
  auto [event, used] = fillEvent(values.readers(), *heap(), VX_API_LEVEL1);
  EXPECT_EQ(used, 2u);
  EXPECT_THAT(elements<long long>(event), ElementsAre(0, 42));
}

TEST(CapnpEventAssembler, StringsMakeOneByteArrayEach) {
  Values values;
  for (int i = 0; i < 3; ++i) values.add().setString("abc");
  const auto allocator = heap();

  auto [plain, used] = fillEvent(values.readers(), *allocator, VX_API_LEVEL5);
  // Three equal strings are offered but only one is used, as byte arrays are not packed into runs.
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(plain.valueType(), VX_VALUE_TYPE_BYTE_ARRAY);
  const auto bytes = VxEventView<const VXByteArray>::createView(plain.rawEvent());
  // The payload includes the terminating zero, four bytes for abc. The expected string needs its
  // explicit length, since it would otherwise end before that zero.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("abc\0", 4));

  // The overload for a single reader returns just the event, with no count. Level 6 adds the
  // timestamp, here 101 for the second value.
  const auto stamped = fillEvent(values.at(1).reader(), *allocator, VX_API_LEVEL6);
  const auto view = VxEventView<const VXByteArrayTS>::createView(stamped.rawEvent());
  EXPECT_EQ(view.timestamp, 101u);
  // The last byte is the terminator, so it is left out before comparing.
  EXPECT_EQ(std::string(view.bytes.begin(), view.bytes.end() - 1), "abc");
}

TEST(CapnpEventAssembler, RunsLongerThanTheAllocatorHoldsAreSplit) {
  Values values;
  for (int i = 0; i < 250; ++i) values.add().setDouble(i);
  // Room for exactly 100 stamped doubles, so 250 values need three events.
  const auto allocator = std::make_shared<LimitedAllocator>(100 * sizeof(VXDoubleDataTS));
  auto readers = values.readers();
  std::vector<size_t> sizes;
  // The loop has no step of its own and moves on by the reported count: 100, 100, then 50. It ends
  // only because each call uses at least one value.
  for (auto first = readers.begin(); first != readers.end();) {
    auto [event, used] = fillEvent(first, readers.end(), *allocator, VX_API_LEVEL6);
    EXPECT_EQ(event.rawEvent().count, used);
    sizes.push_back(used);
    first += static_cast<std::ptrdiff_t>(used);
  }
  EXPECT_THAT(sizes, ElementsAre(100, 100, 50));

  // An allocator that cannot hold one element is refused instead of consuming nothing.
  const auto tiny = std::make_shared<LimitedAllocator>(sizeof(VXDoubleDataTS) - 1);
  // One byte less than an element is too small. Returning zero used values here would keep a loop
  // like the one above running forever.
  EXPECT_THROW(fillEvent(readers, *tiny, VX_API_LEVEL6), ApiInternalException);
}

TEST(CapnpEventAssembler, StreamedErrorsBecomeErrorEvents) {
  Values values;
  auto error = values.add("/dev1/demods/0/sample").initStreamingError();
  error.setCode(0x8014);
  // Twenty characters are more than the record's field takes. The result keeps 15 of them and a
  // terminator, without an error.
  error.setCategory("category-of-twenty!!");
  error.setMessage("device lost");
  const auto event = fillEvent(values.at(0).reader(), *heap(), VX_API_LEVEL6);
  EXPECT_EQ(event.valueType(), VX_VALUE_TYPE_ERROR);
  // The event itself goes to the path /errors; the node that the error belongs to is kept inside
  // the record.
  EXPECT_EQ(event.getPathLower(), "/errors");
  const auto view = VxEventView<const VXError>::createView(event.rawEvent());
  EXPECT_EQ(view.timestamp, 100u);
  EXPECT_STREQ(view.path.data(), "/dev1/demods/0/sample");
  EXPECT_STREQ(view.category.data(), "category-of-twe");
  EXPECT_EQ(view.code, 0x8014u);
  // The kind was never set on the streamed error and is reported as unknown.
  EXPECT_EQ(view.kind, VX_ERROR_KIND_UNKNOWN);
  EXPECT_STREQ(view.message.data(), "device lost");
}

TEST(CapnpEventAssembler, SampleListsMakeOneEventOfTheirLength) {
  Values values;
  auto counters = values.add().initVectorCntSamples(1000);
  for (unsigned i = 0; i < counters.size(); ++i) {
    counters[i].setTimestamp(i);
    // The cast comes before the minus sign, because negating the unsigned index would wrap to a
    // large positive number.
    counters[i].setCounter(-static_cast<int32_t>(i));
    counters[i].setTrigger(i * 2);
  }
  auto triggers = values.add().initVectorTriggerSamples(1);
  triggers[0].setSampleTick(5);
  triggers[0].setSequenceIndex(6);
  auto single = values.add().initCntSample();
  single.setTimestamp(1);
  const auto allocator = heap();
  auto readers = values.readers();

  auto [cnt, used] = fillEvent(readers, *allocator, VX_API_LEVEL6);
  // A list fills an event on its own, however many values follow it, so the count is 1 although
  // the event has 1000 samples.
  EXPECT_EQ(used, 1u);
  const auto samples = elements<VXCntSample>(cnt);
  ASSERT_EQ(samples.size(), 1000u);
  EXPECT_EQ(samples[999].counter, -999);
  EXPECT_EQ(samples[999].trigger, 1998u);

  // The event is a temporary here; the samples remain usable because elements copies them.
  const auto trig = elements<VXTrigSample>(fillEvent(readers[1], *allocator, VX_API_LEVEL6));
  ASSERT_EQ(trig.size(), 1u);
  EXPECT_EQ(trig[0].sampletick, 5u);
  EXPECT_EQ(trig[0].sequenceindex, 6u);

  // A list longer than the allocator holds is refused, not cut.
  const auto small = std::make_shared<LimitedAllocator>(10 * sizeof(VXCntSample));
  // Scalar runs are split because each element is a value of its own. One list has to become one
  // event, so 1000 samples with room for 10 raise an exception.
  EXPECT_THROW(fillEvent(readers, *small, VX_API_LEVEL6), ApiInternalException);
}

TEST(CapnpEventAssembler, VectorsKeepTheirTypesAndJoinTheirSegments) {
  Values values;
  // The builder is kept, as the end of the test changes this vector's types in place and converts
  // it again.
  auto vector = values.add().initVectorData();
  vector.setValueType(VX_VALUE_TYPE_VECTOR_DATA);
  vector.setVectorElementType(VX_VECTOR_ELEMENT_TYPE_UINT16);
  vector.setExtraHeaderInfo(0xABCD);
  const uint8_t bytes[] = {1, 2, 3, 4};
  vector.setData(kj::arrayPtr(bytes, 4));
  auto large = values.add().initLargeVectorData();
  large.setValueType(VX_VALUE_TYPE_VECTOR_DATA);
  // The segments hold 10, 0 and 6 bytes and are joined to 16. The empty one in the middle must
  // neither add bytes nor end the joining.
  auto segments = large.initDataSegments(3);
  const std::vector<uint8_t> first(10, 7), last = {1, 2, 3, 4, 5, 6};
  segments.set(0, kj::arrayPtr(first.data(), first.size()));
  segments.set(1, kj::ArrayPtr<const uint8_t>());
  segments.set(2, kj::arrayPtr(last.data(), last.size()));
  const auto allocator = heap();

  const auto small = fillEvent(values.at(0).reader(), *allocator, VX_API_LEVEL6);
  const auto view = VxEventView<const VXVectorData>::createView(small.rawEvent());
  EXPECT_EQ(view.timestamp, 100u);
  EXPECT_EQ(view.extraHeaderInfo, 0xABCDu);
  EXPECT_EQ(view.elementType, VX_VECTOR_ELEMENT_TYPE_UINT16);
  EXPECT_EQ(view.valueType, VX_VALUE_TYPE_VECTOR_DATA);
  EXPECT_EQ(std::vector<uint8_t>(view.data, view.data + view.dataSize),
            std::vector<uint8_t>(bytes, bytes + 4));

  const auto joined = fillEvent(values.at(1).reader(), *allocator, VX_API_LEVEL6);
  const auto joinedView = VxEventView<const VXVectorData>::createView(joined.rawEvent());
  ASSERT_EQ(joinedView.dataSize, 16u);
  // Index 9 is the last byte of the first segment, 10 the first byte of the last one and 15 its
  // end, so a gap or an overlap at the seam would show.
  EXPECT_EQ(joinedView.data[9], 7);
  EXPECT_EQ(joinedView.data[10], 1);
  EXPECT_EQ(joinedView.data[15], 6);

  // An unknown element type is refused instead of being passed on to the user of the event.
  vector.setVectorElementType(9);
  EXPECT_THROW(fillEvent(values.at(0).reader(), *allocator, VX_API_LEVEL6), ApiInternalException);
  // The element type is made valid again first, so that the next refusal can only come from the
  // value type.
  vector.setVectorElementType(0);
  vector.setValueType(77);
  EXPECT_THROW(fillEvent(values.at(0).reader(), *allocator, VX_API_LEVEL6), ApiInternalException);
}

TEST(CapnpEventAssembler, DemodulatorVectorsCarryHeaderAndBothLists) {
  Values values;
  auto demod = values.add().initKvtDemodData();
  auto properties = demod.getProperties();
  // Nearly all fields get a number of their own, so two fields swapped during copying would be
  // noticed.
  properties.setDt(3);
  properties.setTriggerIndex(4);
  properties.setRfPath(true);
  properties.setOscillatorSource(5);
  properties.setHarmonic(6);
  properties.setTriggerSource(7);
  properties.setSignalSource(8);
  properties.setOscillatorFreq(9.5);
  // Both lists need the same length; unequal ones are refused, as the next test shows.
  auto x = demod.initX(2);
  auto y = demod.initY(2);
  x.set(0, 1.0);
  x.set(1, 2.0);
  y.set(0, -1.0);
  y.set(1, -2.0);
  const auto event = fillEvent(values.at(0).reader(), *heap(), VX_API_LEVEL6);
  EXPECT_EQ(event.valueType(), VX_VALUE_TYPE_DEMOD_VECTOR);
  const auto view = VxEventView<const VXDemodVector>::createView(event.rawEvent());
  EXPECT_EQ(view.record->timestamp, 100u);
  VXDemodVectorHeader header;
  // The header is copied into a local object, so reading it does not depend on how it is aligned
  // within the payload.
  std::memcpy(&header, view.header, sizeof(header));
  EXPECT_EQ(header.dt, 3u);
  EXPECT_EQ(header.triggerIndex, 4u);
  // The boolean of the message becomes the integer 1 in the header.
  EXPECT_EQ(header.rfPath, 1);
  EXPECT_EQ(header.oscillatorSource, 5);
  EXPECT_EQ(header.harmonic, 6);
  EXPECT_EQ(header.triggerSource, 7);
  EXPECT_EQ(header.signalSource, 8);
  EXPECT_EQ(header.oscillatorFreq, 9.5);
  EXPECT_THAT(std::vector<double>(view.x.begin(), view.x.end()), ElementsAre(1.0, 2.0));
  EXPECT_THAT(std::vector<double>(view.y.begin(), view.y.end()), ElementsAre(-1.0, -2.0));
}

TEST(CapnpEventAssembler, ParallelListsOfUnequalLengthAreRefused) {
  Values values;
  auto demod = values.add().initKvtDemodData();
  // The lists have 2 and 100000 elements: relying on the length of one would read past the other
  // or drop data. The value and error lists and the value and timestamp lists below break the same
  // rule.
  demod.initX(2);
  demod.initY(100000);
  auto pid = values.add().initKvtPidData();
  pid.initValue(3);
  pid.initError(1);
  auto boxcar = values.add().initKvtBoxcarData();
  boxcar.initValue(1);
  boxcar.initTimestamp(5);
  const auto allocator = heap();
  for (size_t i = 0; i < 3; ++i) {
    try {
      fillEvent(values.at(i).reader(), *allocator, VX_API_LEVEL6);
      // The failure is recorded without leaving the loop, so the remaining vector types are still
      // checked.
      ADD_FAILURE() << i;
    } catch (const VXInternalException& e) {
      EXPECT_THAT(e.what(), HasSubstr("sample lists differ in length")) << i;
    }
  }
  // None of the three refused calls leaves an event behind in the allocator.
  EXPECT_EQ(allocator->size(), 0u);
}

TEST(CapnpEventAssembler, ResultLoggerScopePidBoxcarAndWaveformVectors) {
  Values values;
  auto logger = values.add().initKvtResultLoggerData();
  logger.getProperties().setJobId(11);
  logger.getProperties().setFirstSampleTimestamp(12);
  // Only the second element is written, so checking index 1 also shows that the position within
  // the list is kept.
  auto complex = logger.getVector().initComplex(2);
  complex[1].setReal(3);
  complex[1].setImag(4);
  auto scope = values.add().initKvtScopeData();
  scope.getProperties().setTimestampDiff(13);
  // A real vector has no imaginary part; the view below must give an empty list for it, not one
  // filled with zeros.
  scope.getVector().initReal(1).set(0, 5.5);
  auto pid = values.add().initKvtPidData();
  pid.getProperties().setTriggerSrc(14);
  pid.getProperties().setSetPoint(0.25);
  pid.initValue(1).set(0, 1.5);
  pid.initError(1).set(0, -1.5);
  auto boxcar = values.add().initKvtBoxcarData();
  boxcar.getProperties().setBurstLength(15);
  boxcar.getProperties().setTriggerTimestamp(16);
  boxcar.getProperties().setPeriodCount(99);
  boxcar.initValue(1).set(0, 2.5);
  boxcar.initTimestamp(1).set(0, 17);
  auto waveform = values.add().initKvtGeneratorWaveformData().initComplex(1);
  waveform[0].setReal(0.5);
  waveform[0].setImag(-0.5);
  const auto allocator = heap();

  const auto loggerEvent = fillEvent(values.at(0).reader(), *allocator, VX_API_LEVEL6);
  const auto loggerView = VxEventView<const VXResultLoggerVector>::createView(loggerEvent.rawEvent());
  VXResultLoggerVectorHeader loggerHeader;
  std::memcpy(&loggerHeader, loggerView.header, sizeof(loggerHeader));
  EXPECT_EQ(loggerHeader.jobId, 11u);
  EXPECT_EQ(loggerHeader.firstSampleTimestamp, 12u);
  // The size is asserted before the elements at index 1 are read.
  ASSERT_EQ(loggerView.imag.size(), 2u);
  EXPECT_EQ(loggerView.real[1], 3.0);
  EXPECT_EQ(loggerView.imag[1], 4.0);

  const auto scopeEvent = fillEvent(values.at(1).reader(), *allocator, VX_API_LEVEL6);
  const auto scopeView = VxEventView<const VXScopeVector>::createView(scopeEvent.rawEvent());
  VXScopeVectorHeader scopeHeader;
  std::memcpy(&scopeHeader, scopeView.header, sizeof(scopeHeader));
  EXPECT_EQ(scopeHeader.timestampDiff, 13u);
  EXPECT_TRUE(scopeView.imag.empty());
  EXPECT_THAT(std::vector<double>(scopeView.real.begin(), scopeView.real.end()), ElementsAre(5.5));

  const auto pidEvent = fillEvent(values.at(2).reader(), *allocator, VX_API_LEVEL6);
  const auto pidView = VxEventView<const VXPIDVector>::createView(pidEvent.rawEvent());
  VXPIDVectorHeader pidHeader;
  std::memcpy(&pidHeader, pidView.header, sizeof(pidHeader));
  EXPECT_EQ(pidHeader.triggerSrc, 14);
  EXPECT_EQ(pidHeader.setPoint, 0.25);
  EXPECT_EQ(pidView.error[0], -1.5);

  const auto boxcarEvent = fillEvent(values.at(3).reader(), *allocator, VX_API_LEVEL6);
  const auto boxcarView = VxEventView<const VXBoxcarVector>::createView(boxcarEvent.rawEvent());
  // The boxcar record has numbered header fields: the burst length arrives in header0 and the
  // trigger timestamp in header3.
  EXPECT_EQ(boxcarView.record->header0, 15u);
  EXPECT_EQ(boxcarView.record->header3, 16u);
  ASSERT_EQ(boxcarView.samples.size(), 1u);
  EXPECT_EQ(boxcarView.samples[0].timestamp, 17u);
  double boxcarValue = 0;
  // Copies the bits of the double out of the sample's field, with no numeric conversion and no
  // assumption about its alignment.
  std::memcpy(&boxcarValue, &boxcarView.samples[0].value, sizeof(boxcarValue));
  EXPECT_EQ(boxcarValue, 2.5);

  const auto waveformEvent = fillEvent(values.at(4).reader(), *allocator, VX_API_LEVEL6);
  const auto waveformView =
      VxEventView<const VXGeneratorWaveformVector>::createView(waveformEvent.rawEvent());
  // This is the fifth value added, hence 100 + 4.
  EXPECT_EQ(waveformView.record->timestamp, 104u);
  EXPECT_EQ(waveformView.imag[0], -0.5);

  // A vector alternative beyond the schema.
  capnp::AnyStruct::Builder(std::move(logger)).getDataSection()[58] = 2;
  // EXPECT_THROW checks only the type, so the inner handler checks the text first and then throws
  // the same exception on.
  EXPECT_THROW(
      {
        try {
          fillEvent(values.at(0).reader(), *allocator, VX_API_LEVEL6);
        } catch (const VXInternalException& e) {
          EXPECT_THAT(e.what(), HasSubstr("Unsupported result logger vector type."));
          throw;
        }
      },
      VXInternalException);
}

TEST(CapnpEventAssembler, IncompleteAndUnsupportedValuesAreRefusedWhole) {
  const auto allocator = heap();
  logging::testing::LogCapture log;
  // With an empty range there is nothing to build an event from, so the call raises instead of
  // returning a count of zero.
  EXPECT_THROW(fillEvent(std::vector<AnnotatedValue::Reader>{}, *allocator, VX_API_LEVEL6),
               ApiInternalException);
  AnnotatedMessage withoutMetadata;
  // The value is complete, but without metadata it has no path or timestamp, and that alone is
  // enough for a refusal.
  withoutMetadata.value().setInt64(1);
  EXPECT_THROW(fillEvent(withoutMetadata.reader(), *allocator, VX_API_LEVEL6), ApiInternalException);
  EXPECT_THAT(log.text(), HasSubstr("Server returned an empty response, which is not allowed"));

  // A broken value inside a run fails the whole call.
  Values run;
  run.add().setInt64(1);
  run.add().setInt64(2);
  // The first value could form a valid event alone. The call must still raise, not return a
  // shorter run that ends before the broken value.
  run.at(1).root().disownMetadata();
  EXPECT_THROW(fillEvent(run.readers(), *allocator, VX_API_LEVEL6), ApiInternalException);

  Values none;
  // A value that is known to the schema but that no event can hold raises an internal exception
  // naming its type.
  none.add().initNone();
  try {
    fillEvent(none.readers(), *allocator, VX_API_LEVEL6);
    ADD_FAILURE();
  } catch (const VXInternalException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Unable to parse unsupported type VoidStruct."));
  }

  Values unknown;
  // Sets the low byte of the value's discriminant, behind the eight bytes of the integer, to a
  // number that the schema does not define. The error differs from that for a known but
  // unsupported kind.
  capnp::AnyStruct::Builder(unknown.add()).getDataSection()[8] = 19;
  try {
    fillEvent(unknown.readers(), *allocator, VX_API_LEVEL6);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Value::Reader contains an unknown union alternative");
  }
  // Checked after all refusals together: none of them has left an event in the allocator.
  EXPECT_EQ(allocator->size(), 0u);
}

TEST(CapnpEventAssembler, EventsBeyondTheAllocatorAreRefusedWithTheSystemsException) {
  // Raw memory of one full event. The fixed allocator works on this storage and cannot grow,
  // unlike the heap allocator of the other tests.
  VXEvent* storage = static_cast<VXEvent*>(::operator new(kFullEventSize));
  const auto fixed = std::make_shared<StaticallySizedVxEventAllocator>(*storage);
  Values values;
  // The characters alone take kNominalPayloadSize bytes, and the record needs its timestamp and
  // terminator on top of that.
  values.add().setString(std::string(kNominalPayloadSize, 'x'));
  // The x list alone amounts to kNominalPayloadSize bytes, at eight bytes per double, and the y
  // list doubles that. Their lengths are equal, so the refusal is about size and not about unequal
  // lists.
  values.add().initKvtDemodData().initX(kNominalPayloadSize / 8);
  values.at(1).root().getValue().getKvtDemodData().initY(kNominalPayloadSize / 8);
  EXPECT_THROW(fillEvent(values.at(0).reader(), *fixed, VX_API_LEVEL6), ApiInternalException);
  EXPECT_THROW(fillEvent(values.at(1).reader(), *fixed, VX_API_LEVEL6), ApiInternalException);
  ::operator delete(storage);
}

}  // namespace

// A queue element as a fair queue keeps it: an owned copy of a streamed value, readable through the function
// that the assembler looks up in the element's namespace.
namespace queue_test {
// The builder is held by pointer because it can be neither copied nor moved, whereas a queue
// element has to be movable.
struct OwnedValue {
  std::unique_ptr<capnp::MallocMessageBuilder> message;
};
// The reader points into the message owned by the element, so it is valid only as long as the
// element is.
oxmira_capnp::AnnotatedValue::Reader annotatedValueReader(const OwnedValue& value) {
  return value.message->getRoot<oxmira_capnp::AnnotatedValue>().asReader();
}
}  // namespace queue_test

namespace {
TEST(CapnpEventAssembler, RangesOfQueuedElementsAreReadThroughTheirReader) {
  // A deque does not keep its elements in one block, so this also shows that the range is read
  // through its iterators alone.
  std::deque<queue_test::OwnedValue> queue;
  for (int i = 0; i < 3; ++i) {
    auto message = std::make_unique<capnp::MallocMessageBuilder>();
    auto root = message->initRoot<AnnotatedValue>();
    // A path without a timestamp is enough here, but the metadata must exist, since values without
    // it are refused.
    root.initMetadata().setPath(kSamplePath);
    root.initValue().setInt64(i);
    queue.push_back({std::move(message)});
  }
  // The range begins at the second element, so the event holds 1 and 2, and the count covers only
  // what was passed.
  auto [event, used] = fillEvent(queue.cbegin() + 1, queue.cend(), *heap(), VX_API_LEVEL1);
  EXPECT_EQ(used, 2u);
  EXPECT_THAT(elements<long long>(event), ElementsAre(1, 2));
}
}  // namespace

}  // namespace oxmira
