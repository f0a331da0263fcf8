// Event record layout, path handling, allocators, holders and typed views.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "api/common/pointer_repository.h"
#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "logging/log_capture.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

// A full-size record, zeroed, on the heap.
std::unique_ptr<VXEvent> makeFullEvent() {
  return std::make_unique<VXEvent>();
}

using testing::messageOf;

// The path is folded to upper case on storing, so the caller's spelling is not kept; getPathLower
// makes its lower-case form from what is stored.
TEST(EventRecord, PathIsStoredUpperCaseAndReadBack) {
  auto event = makeFullEvent();
  initEvent(*event, "/dev1234/demods/0/sample", 3, VX_VALUE_TYPE_DEMOD_SAMPLE);
  EXPECT_EQ(getPath(*event), "/DEV1234/DEMODS/0/SAMPLE");
  EXPECT_EQ(getPathLower(*event), "/dev1234/demods/0/sample");
  EXPECT_EQ(event->payload, event->inlinePayload);
  EXPECT_TRUE(isValid(*event));

  // Reset clears the path and makes the record invalid but must leave the payload pointer alone,
  // otherwise the record would lose its data area.
  uint8_t* payload = event->payload;
  resetEvent(*event);
  EXPECT_FALSE(isValid(*event));
  EXPECT_TRUE(getPathView(*event).empty());
  EXPECT_EQ(event->payload, payload);
}

TEST(EventRecord, PathLengthLimit) {
  auto event = makeFullEvent();
  // 255 characters plus the closing zero at path[255] fill the path field.
  const std::string longest(255, 'a');
  setPath(*event, longest);
  EXPECT_EQ(getPathView(*event).size(), 255u);
  EXPECT_EQ(event->path[255], '\0');

  // One character more is refused before anything is written: the size check at the end still
  // finds the earlier 255-character path.
  const std::string tooLong(256, 'b');
  const auto message = messageOf<ApiLengthException>([&] { setPath(*event, tooLong); });
  EXPECT_NE(
      message.find("The node path '" + tooLong + "...' is too long (256 bytes, max allowed is 255 bytes)"),
      std::string::npos)
      << message;
  EXPECT_EQ(getPathView(*event).size(), 255u);  // unchanged
}

TEST(EventRecord, ValidityAndCodeChecks) {
  auto event = makeFullEvent();
  // A valid record needs both a type and a count; each half alone is tried here.
  event->valueType = 3;
  event->count = 0;
  EXPECT_FALSE(isValid(*event));
  event->valueType = 0;
  event->count = 5;
  EXPECT_FALSE(isValid(*event));

  // 76 and 8 are the last codes accepted, and the next number up is refused in each case. A new
  // type or element code moves these limits.
  EXPECT_EQ(getValueType(76), VX_VALUE_TYPE_BOXCAR_VECTOR);
  EXPECT_THROW(getValueType(77), ApiInternalException);
  EXPECT_EQ(getElementType(8), VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
  EXPECT_THROW(getElementType(9), ApiInternalException);
}

TEST(EventRecord, FreeSpaceOfNominalPayload) {
  auto event = makeFullEvent();
  // 524288 doubles of 8 bytes are exactly the 4194304 bytes of the nominal payload. The span is
  // empty but still points at the payload's end.
  event->count = 524288;
  auto full = freeSpace<double>(*event);
  EXPECT_TRUE(full.empty());
  EXPECT_EQ(reinterpret_cast<uint8_t*>(full.data()), event->inlinePayload + kNominalPayloadSize);
  // One element too many gives a null span instead, so a full record can be told from one whose
  // count is beyond its payload.
  event->count = 524289;
  auto over = freeSpace<double>(*event);
  EXPECT_TRUE(over.empty());
  EXPECT_EQ(over.data(), nullptr);
  // The span is counted in whole elements: 4194304 / 40 bytes gives 104857, less the 10 already
  // used.
  event->count = 10;
  EXPECT_EQ(freeSpace<VXTrigSample>(*event).size(), 104857u - 10u);
}

TEST(EventRecord, ApiTypeAndAsyncCommand) {
  EXPECT_EQ(toString(ApiType::Python), "Python");
  EXPECT_EQ(toString(ApiType::PythonToolkit), "PythonToolkit");
  // The cast makes a value outside the enumeration, which toString must answer with an exception
  // and not with some name.
  EXPECT_EQ(messageOf<Exception>([] { toString(static_cast<ApiType>(7)); }), "Unknown API type with code 7.");
  EXPECT_TRUE(isValidApiAsyncCommand(ApiAsyncCommand{6}));
  EXPECT_FALSE(isValidApiAsyncCommand(ApiAsyncCommand{7}));
}

TEST(PointerRepository, TracksFreesAndReportsLeaks) {
  // The capture has to outlive the repository, because the leak message is logged when the
  // repository is destroyed at the end of the inner scope.
  logging::testing::LogCapture capture;
  {
    PointerRepository repository;
    // Only the first of the four pointers is kept, so that it can be freed; the other three stay
    // behind as the reported leaks.
    void* a = repository.allocate(16);
    repository.allocate(16);
    repository.allocate(16);
    repository.allocate(16);
    EXPECT_TRUE(repository.contains(a));
    repository.deallocate(a);
    EXPECT_EQ(repository.size(), 3u);
    // A pointer is forgotten once freed, so freeing it a second time is reported as untracked and
    // does not reach the heap again.
    EXPECT_EQ(messageOf<Exception>([&] { repository.deallocate(a); }), "Attempt to free untracked memory.");
  }
  EXPECT_NE(capture.text().find(
                "Memory leak detected: 3 pointers are still in repository on lifecycle end. They will "
                "be forcibly freed."),
            std::string::npos)
      << capture.text();
}

TEST(StaticallySizedAllocator, CapacitiesAndLimits) {
  auto record = makeFullEvent();
  StaticallySizedVxEventAllocator allocator(*record);
  EXPECT_EQ(allocator.maxPayloadSize(), 4194304u);
  struct Case {
    ByteSize asked;
    ByteSize capacity;
  };
  // Requests up to 1024 bytes get 1024; above that the capacity is just what was asked, so 1025
  // stays 1025 and is not rounded further.
  for (const Case& c :
       {Case{0, 1024}, Case{1000, 1024}, Case{1024, 1024}, Case{1025, 1025}, Case{4194304, 4194304}}) {
    auto event = allocator.allocate(c.asked);
    EXPECT_EQ(event.payloadSize(), c.capacity) << c.asked;
    // This allocator has a single record, the one passed in by the caller, and hands it out each
    // time. Tests that allocate twice from it therefore see the same memory through both handles.
    EXPECT_EQ(&*event, record.get());
    EXPECT_EQ(event->valueType, 0u);
    EXPECT_EQ(event->count, 0u);
  }
  // One byte beyond the nominal payload fails as an allocation, not with one of the API's own
  // exceptions.
  EXPECT_THROW(allocator.allocate(4194305), std::bad_alloc);
}

TEST(EventHolder, AccessChecksAndShrink) {
  VxEventHolder empty;
  EXPECT_TRUE(empty.empty());
  // Reading an empty holder throws with a message; ensureValidEvent below instead turns an empty
  // holder into an empty optional.
  EXPECT_EQ(messageOf<Exception>([&] { empty.rawEvent(); }), "Attempt to access empty event holder.");
  EXPECT_EQ(messageOf<Exception>([&] { empty.valueType(); }), "Attempt to access empty event holder.");
  EXPECT_FALSE(ensureValidEvent(std::move(empty)).has_value());

  auto record = makeFullEvent();
  StaticallySizedVxEventAllocator allocator(*record);
  auto holder = VxEventView<double>::allocate(allocator, "/dev1/x", 5, false);
  // Shrinking to the present count is allowed. Asking for 6 of 5 elements throws and leaves the
  // count at 5.
  holder.shrinkToCount(5);
  EXPECT_EQ(holder.rawEvent().count, 5u);
  EXPECT_EQ(messageOf<Exception>([&] { holder.shrinkToCount(6); }), "Attempt to increase element count.");
  EXPECT_EQ(holder.rawEvent().count, 5u);

  // 0 is the code of no type and 200 is above the last known code, 76. Both are dropped without an
  // exception.
  for (uint32_t code : {0u, 200u}) {
    holder.mutableRawEvent().valueType = code;
    // The copy refers to the same record as the holder, so the type is written again after this
    // allocation.
    auto copy = VxEventHolder(allocator.allocate(0));
    copy.mutableRawEvent().valueType = code;
    EXPECT_FALSE(ensureValidEvent(std::move(copy)).has_value()) << code;
  }
  // The loop wrote its codes into the shared record, so a known type has to be set before the
  // holder can pass.
  holder.mutableRawEvent().valueType = 3;
  auto valid = ensureValidEvent(std::move(holder));
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(valid->valueType(), VX_VALUE_TYPE_DEMOD_SAMPLE);
}

TEST(ManagedEvent, AccessAfterReleaseThrows) {
  auto record = makeFullEvent();
  StaticallySizedVxEventAllocator allocator(*record);
  auto event = allocator.allocate(0);
  // Release hands out the raw record and empties the handle. The memory still belongs to the
  // unique_ptr above, so nothing has to be given back here.
  EXPECT_EQ(event.release(), record.get());
  EXPECT_EQ(messageOf<Exception>([&] { event.tryGetEvent(); }), "Attempt to access freed event");
}

TEST(AllocateFromRawData, CopiesBytesAndRefusesCountsBeyondThem) {
  auto record = makeFullEvent();
  StaticallySizedVxEventAllocator allocator(*record);
  // 24 bytes hold exactly three doubles, so a claimed count of 3 fits and 4 does not.
  std::vector<uint8_t> bytes(24);
  const double values[3] = {1.5, 2.5, 3.5};
  std::memcpy(bytes.data(), values, sizeof(values));
  auto holder = allocateFromRawData(allocator, "/dev1/v", VX_VALUE_TYPE_DOUBLE_DATA, 3, bytes);
  auto view = VxEventView<const double>::createView(holder.rawEvent());
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view[2], 3.5);

  // Four doubles claimed over 24 bytes: decoders would read 8 bytes past the data.
  const auto message = messageOf<ApiInternalException>(
      [&] { allocateFromRawData(allocator, "/dev1/v", VX_VALUE_TYPE_DOUBLE_DATA, 4, bytes); });
  // The numbers in the message are bytes: 4 * 8 = 32 needed against 24 given.
  EXPECT_NE(message.find("due to size constraints. (32 > 24) "), std::string::npos) << message;

  // No elements and no bytes is a legal event, and its view is empty.
  auto none = allocateFromRawData(allocator, "/dev1/v", VX_VALUE_TYPE_DOUBLE_DATA, 0, {});
  EXPECT_TRUE(VxEventView<const double>::createView(none.rawEvent()).empty());
}

TEST(EventView, ArrayAllocationTruncatesOrRefuses) {
  auto record = makeFullEvent();
  StaticallySizedVxEventAllocator allocator(*record);
  // The last argument chooses what happens to an array that does not fit: true cuts the count to
  // the 524288 doubles that do, false throws. The message then gives element counts, not bytes.
  EXPECT_EQ(VxEventView<double>::allocate(allocator, "/a", 600000, true).rawEvent().count, 524288u);
  const auto message =
      messageOf<ApiInternalException>([&] { VxEventView<double>::allocate(allocator, "/a", 600000, false); });
  EXPECT_NE(
      message.find("Server returned a response, which cannot be deserialized into a VXEvent due to size "
                   "constraints. (600000 > 524288) "),
      std::string::npos)
      << message;

  // 4194304 / 24 bytes leaves room for 174762 whole elements. One more would need 4194312 bytes.
  EXPECT_EQ(VxEventView<VXComplexData>::allocate(allocator, "/a", 174762, false).rawEvent().count, 174762u);
  EXPECT_THROW(VxEventView<VXComplexData>::allocate(allocator, "/a", 174763, false), ApiInternalException);

  auto small = VxEventView<double>::allocate(allocator, "/a", 10, false);
  // Ten doubles need 80 bytes, and the capacity is raised to 1024 while the count stays at what
  // was asked.
  EXPECT_EQ(small.payloadSize(), 1024u);
  EXPECT_EQ(small.rawEvent().count, 10u);
  EXPECT_EQ(small.rawEvent().valueType, 1u);
}

TEST(EventView, ViewRefusesEventOfAnotherType) {
  auto record = makeFullEvent();
  StaticallySizedVxEventAllocator allocator(*record);
  auto holder = VxEventView<VXDoubleDataTS>::allocate(allocator, "/a", 2, false);
  // The expected and received numbers are the value type codes: 1 for plain doubles, 32 for the
  // type the record was allocated with.
  const auto message =
      messageOf<ApiTypeMismatchException>([&] { VxEventView<const double>::createView(holder.rawEvent()); });
  EXPECT_NE(message.find("Event type mismatch. Expected 1, but received 32."), std::string::npos) << message;
  EXPECT_EQ(VxEventView<VXDoubleDataTS>::createView(holder.mutableRawEvent()).size(), 2u);
}

TEST(EventView, ArrayViewStaysInsideNominalPayload) {
  auto record = makeFullEvent();
  initEvent(*record, "/a", 0xFFFFFFFFu, VX_VALUE_TYPE_DEMOD_SAMPLE);
  // The count in the record claims over four thousand million samples. The view is cut to 4194304
  // / 64 bytes = 65536, so that walking it cannot leave the payload.
  EXPECT_EQ(VxEventView<const VXDemodSample>::createView(*record).size(), 65536u);
}

TEST(EventView, TwoArrayVectorsPointIntoTheirPayload) {
  auto record = makeFullEvent();
  StaticallySizedVxEventAllocator allocator(*record);
  // Each record's two arrays of three doubles follow it at `at`; the view sees the same memory.
  auto check = [](const VXEvent& event, const double* first, const double* second, size_t at,
                  std::span<const double> viewFirst, std::span<const double> viewSecond) {
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(first), event.payload + at);
    // The second array begins right where the first one's three doubles end, with no gap.
    EXPECT_EQ(second, first + 3);
    EXPECT_EQ(viewFirst.data(), first);
    EXPECT_EQ(viewSecond.data(), second);
    EXPECT_EQ(viewFirst.size(), 3u);
    EXPECT_EQ(viewSecond.size(), 3u);
  };
  {
    auto holder = VxEventView<VXDemodVector>::allocate(allocator, "/a", 3);
    const auto& r = recordAt<VXDemodVector>(holder.rawEvent(), 0);
    auto view = VxEventView<const VXDemodVector>::createView(holder.rawEvent());
    check(holder.rawEvent(), r.x, r.y, 104, view.x, view.y);
    EXPECT_EQ(view.header, r.header);
  }
  {
    auto holder = VxEventView<VXPIDVector>::allocate(allocator, "/a", 3);
    const auto& r = recordAt<VXPIDVector>(holder.rawEvent(), 0);
    auto view = VxEventView<const VXPIDVector>::createView(holder.rawEvent());
    check(holder.rawEvent(), r.value, r.error, 104, view.value, view.error);
  }
  {
    auto holder = VxEventView<VXGeneratorWaveformVector>::allocate(allocator, "/a", 3);
    const auto& r = recordAt<VXGeneratorWaveformVector>(holder.rawEvent(), 0);
    auto view = VxEventView<const VXGeneratorWaveformVector>::createView(holder.rawEvent());
    // For this type the arrays start after the whole structure, while the two types above have
    // them at byte 104.
    check(holder.rawEvent(), r.real, r.imag, sizeof(VXGeneratorWaveformVector), view.real, view.imag);
  }
}

TEST(EventView, TextRecordLayouts) {
  auto record = makeFullEvent();
  StaticallySizedVxEventAllocator allocator(*record);

  // The five bytes of text follow a 4-byte length, so the closing zero is at payload byte 4 + 5 =
  // 9. The stored length leaves the zero out, but the view's size of 6 includes it.
  auto bytes = VxEventView<VXByteArray>::allocate(allocator, "/a", 5);
  uint32_t length = 0;
  std::memcpy(&length, bytes.rawEvent().payload, 4);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(bytes.rawEvent().payload[9], 0);
  auto text = VxEventView<const VXByteArray>::createView(bytes.rawEvent());
  EXPECT_EQ(text.size(), 6u);
  EXPECT_EQ(text.data(), bytes.rawEvent().payload + 4);

  record->payload[9] = 0x7F;  // the zero must be written by allocate
  auto error = VxEventView<VXError>::allocate(allocator, "/a", 10);
  auto view = VxEventView<VXError>::createView(error.mutableRawEvent());
  // The message starts at byte 292 and has 10 characters, which puts its closing zero at 302. As
  // with the byte array, the view counts that zero and messageLength does not.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(view.message.data()), error.rawEvent().payload + 292);
  EXPECT_EQ(view.message.size(), 11u);
  EXPECT_EQ(error.rawEvent().payload[302], 0);
  EXPECT_EQ(recordAt<VXError>(error.rawEvent(), 0).messageLength, 10u);
}

// A corrupt length reaches no further than the record's own payload: the nominal size for a full record, the
// size asked for (at least 1024 bytes) for a record of the dynamic allocator.
TEST(EventView, ByteArrayViewStopsAtRecordCapacity) {
  auto record = makeFullEvent();
  initEvent(*record, "/a", 1, VX_VALUE_TYPE_BYTE_ARRAY);
  // Believed as it stands, this length would reach almost 4 GiB past the record.
  const uint32_t huge = 0xFFFFFFF0u;
  std::memcpy(record->payload, &huge, 4);
  auto view = VxEventView<const VXByteArray>::createView(*record);
  EXPECT_EQ(view.data() + view.size(), record->inlinePayload + kNominalPayloadSize);

  auto allocator = DynamicVxEventAllocator::create();
  // Here the nominal size would be the wrong limit: the block has only 1024 bytes of payload
  // behind it, so the view must ask for the record's own capacity.
  VxEventHolder small(allocator->allocate(16));
  initEvent(small.mutableRawEvent(), "/a", 1, VX_VALUE_TYPE_BYTE_ARRAY);
  std::memcpy(small.mutableRawEvent().payload, &huge, 4);
  EXPECT_EQ(payloadCapacity(small.rawEvent()), 1024u);
  auto smallView = VxEventView<const VXByteArray>::createView(small.rawEvent());
  EXPECT_EQ(smallView.data() + smallView.size(), small.rawEvent().inlinePayload + 1024);
  EXPECT_EQ(
      byteArrayText(recordAt<VXByteArray>(small.rawEvent(), 0), payloadCapacity(small.rawEvent())).size(),
      1024u - 5);
}

TEST(EventView, VectorDataHeadAndElementTypeCheck) {
  auto record = makeFullEvent();
  StaticallySizedVxEventAllocator allocator(*record);
  // The size is given in bytes and stored in elements: 800 / 8 = 100 doubles. The view turns it
  // back into 800 bytes, starting after a head of 296.
  auto holder = VxEventView<VXVectorData>::allocate(allocator, "/a", 800, VX_VECTOR_ELEMENT_TYPE_DOUBLE,
                                                    VX_VALUE_TYPE_VECTOR_DATA);
  const auto& head = recordAt<VXVectorData>(holder.rawEvent(), 0);
  EXPECT_EQ(head.totalElements, 100u);
  EXPECT_EQ(head.blockElements, 100u);
  EXPECT_EQ(head.elementType, 5);
  auto view = VxEventView<const VXVectorData>::createView(holder.rawEvent());
  EXPECT_EQ(view.data, holder.rawEvent().payload + 296);
  EXPECT_EQ(view.dataSize, 800u);
  EXPECT_EQ(view.valueType, VX_VALUE_TYPE_VECTOR_DATA);

  const auto message = messageOf<ApiInternalException>([&] {
    // The cast makes the first code after the last known one, 8. Without a known element type
    // there is no element size to divide by, so the allocation is refused.
    VxEventView<VXVectorData>::allocate(allocator, "/a", 8, static_cast<VXVectorElementType_enum>(9),
                                        VX_VALUE_TYPE_VECTOR_DATA);
  });
  EXPECT_NE(message.find("Received invalid vector data with unkown type identifier '9'."), std::string::npos);
}

TEST(EventView, ScopeVectorArrays) {
  auto record = makeFullEvent();
  StaticallySizedVxEventAllocator allocator(*record);
  // The last argument says whether the samples are complex. Real ones need 104 + 1000 * 8 = 8104
  // bytes, and the imaginary span stays empty.
  auto real = VxEventView<VXScopeVector>::allocate(allocator, "/a", 1000, false);
  EXPECT_EQ(real.payloadSize(), 8104u);
  auto realView = VxEventView<const VXScopeVector>::createView(real.rawEvent());
  EXPECT_EQ(realView.real.size(), 1000u);
  EXPECT_TRUE(realView.imag.empty());

  // This takes the same record again, so the checks on the real vector have to come before it. A
  // second array of 8000 bytes brings the payload to 16104.
  auto complex = VxEventView<VXScopeVector>::allocate(allocator, "/a", 1000, true);
  EXPECT_EQ(complex.payloadSize(), 16104u);
  const auto& rec = recordAt<VXScopeVector>(complex.rawEvent(), 0);
  // The distance is in bytes: the imaginary part starts 1000 doubles after the real part.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(rec.imag) - reinterpret_cast<uint8_t*>(rec.real), 8000);
  auto complexView = VxEventView<const VXScopeVector>::createView(complex.rawEvent());
  EXPECT_EQ(complexView.imag.data(), rec.imag);
}

}  // namespace
}  // namespace oxmira
