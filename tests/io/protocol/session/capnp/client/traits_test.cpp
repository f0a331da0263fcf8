// Conversions between the system's values and the Cap'n Proto structures.

#include <capnp/message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/uuid/uuid.hpp>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "errors/client_exceptions.h"
#include "errors/exception_utils.h"
#include "io/protocol/device/vxcom/kvt_data.h"
#include "io/protocol/session/capnp/client/capnp_messages.h"
#include "io/protocol/session/capnp/client/capnp_traits.h"
#include "io/protocol/session/capnp/client/orchestrator.h"
#include "io/protocol/session/capnp/client/uuid.h"
#include "logging/log_capture.h"

namespace oxmira {

// A kernel descriptor as the broker keeps it, reduced to what these tests read.
struct TestDescriptor {
  std::string host;
  uint16_t port = 0;
};

// This specialization sits outside the anonymous namespace because an explicit specialization must
// be declared in a scope that encloses the primary template. It has to come before the
// ExceptionOr<TestDescriptor> conversion in the kernel query test, which uses it to read the ok
// branch.
template <>
struct CapnpTrait<TestDescriptor, oxmira_capnp::KernelDescriptor> {
  static void fromCapnp(const oxmira_capnp::KernelDescriptor::Reader& reader, TestDescriptor& descriptor) {
    // A magic host name makes the conversion fail on demand. The kernel query test uses it to
    // check that an exception thrown while reading a descriptor ends up inside the ExceptionOr
    // instead of leaving the trait.
    if (reader.getHost() == "unreadable") {
      throwWithLocation(Exception("host cannot be read"));
    }
    descriptor.host = reader.getHost();
    descriptor.port = reader.getPort();
  }
};

namespace {

using testing::bytesOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The header keeps the real byte length while the byte buffer is filled with zeros up to a
// multiple of eight. Six bytes give totalByteLength 6 and a buffer of 8, so code that needs the
// payload size must take it from the header and not from bytes.size().
TEST(CapnpTraits, VectorDataFromCapnpIsOneFramePaddedToWords) {
  capnp::MallocMessageBuilder message;
  auto wire = message.initRoot<oxmira_capnp::VectorData>();
  const uint8_t six[] = {1, 2, 3, 4, 5, 6};
  wire.setVectorElementType(VX_VECTOR_ELEMENT_TYPE_UINT16);
  wire.setData(kj::arrayPtr(six, 6));
  wire.setValueType(12);
  vxcom::VectorData vector;
  fromCapnp<oxmira_capnp::VectorData::Reader, vxcom::VectorData, oxmira_capnp::VectorData>(wire.asReader(),
                                                                                           vector);
  EXPECT_EQ(vector.header, vxcom::VectorHeader(1, 0, VX_VECTOR_ELEMENT_TYPE_UINT16, 6, 0));
  EXPECT_EQ(vector.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));

  // Calling initRoot again replaces the root of the message, so the earlier builder `wire` must
  // not be used from here on.
  auto large = message.initRoot<oxmira_capnp::LargeVectorData>();
  large.setVectorElementType(VX_VECTOR_ELEMENT_TYPE_UINT8);
  // Segments are joined without gaps and padded once at the end: 3 + 2 bytes give length 5 and
  // three zero bytes. Padding each segment by itself would put zeros between 3 and 4.
  auto segments = large.initDataSegments(2);
  segments.set(0, kj::arrayPtr(six, 3));
  segments.set(1, kj::arrayPtr(six + 3, 2));
  // The target still holds the previous frame. The expected zero at index 5, where a 6 stood
  // before, shows that the conversion replaces old content.
  CapnpTrait<vxcom::VectorData, oxmira_capnp::LargeVectorData>::fromCapnp(large.asReader(), vector);
  EXPECT_EQ(vector.header.totalByteLength, 5u);
  EXPECT_EQ(vector.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));

  // A non-zero value is set here because the frames read above carry 0 in this field, which could
  // not show whether toCapnp copies it.
  vector.header.extraHeaderInfo = 0x1234;
  auto out = message.initRoot<oxmira_capnp::VectorData>();
  CapnpTrait<vxcom::VectorData, oxmira_capnp::VectorData>::toCapnp(vector, out);
  EXPECT_EQ(out.getValueType(), VX_VALUE_TYPE_VECTOR_DATA);
  EXPECT_EQ(out.getExtraHeaderInfo(), 0x1234u);
  EXPECT_EQ(out.getVectorElementType(), VX_VECTOR_ELEMENT_TYPE_UINT8);
  // The padding travels too: the data on the wire is the full 8-byte buffer, although the header
  // says 5 bytes.
  EXPECT_EQ(bytesOf(out.getData()), vector.bytes);
  // This overload writes from a header alone and takes the value type from the caller, whereas the
  // overload for a whole vector sets VX_VALUE_TYPE_VECTOR_DATA by itself.
  CapnpTrait<vxcom::VectorHeader, oxmira_capnp::VectorData>::toCapnp(vector.header,
                                                                     VX_VALUE_TYPE_SCOPE_VECTOR, out);
  EXPECT_EQ(out.getValueType(), VX_VALUE_TYPE_SCOPE_VECTOR);
}

TEST(CapnpTraits, GeneratorWaveformsMustStayInsideTheUnitCircle) {
  capnp::MallocMessageBuilder message;
  auto samples = message.initRoot<oxmira_capnp::KvtGeneratorWaveformVectorData>().initComplex(2);
  samples[0].setReal(0.5);
  samples[0].setImag(0.5);
  // The imaginary part is left unset and reads as 0, so this sample is (-1, 0). It lies exactly on
  // the unit circle and must still be accepted: the limit is inclusive.
  samples[1].setReal(-1);
  vxcom::VectorData vector;
  // The reader is a view of the builder's memory, not a snapshot. The samples changed further down
  // are therefore seen through this same reader.
  const auto reader = message.getRoot<oxmira_capnp::KvtGeneratorWaveformVectorData>().asReader();
  CapnpTrait<vxcom::VectorData, oxmira_capnp::KvtGeneratorWaveformVectorData>::fromCapnp(reader, vector);
  // Two complex samples become four 32-bit words, real part before imaginary part: 2 * 2 * 4 = 16
  // bytes, which needs no padding.
  EXPECT_EQ(vector.header, vxcom::VectorHeader(1, 0, VX_VECTOR_ELEMENT_TYPE_UINT32, 16, 0));
  int32_t words[4];
  // The vector stores raw bytes, so the words are copied out instead of reading the buffer through
  // an int32_t pointer, which would break the aliasing rules.
  std::memcpy(words, vector.bytes.data(), sizeof(words));
  EXPECT_THAT(words, ElementsAre(vxcom::toKvtWaveformFixedPoint(0.5), vxcom::toKvtWaveformFixedPoint(0.5),
                                 vxcom::toKvtWaveformFixedPoint(-1), 0));

  // Each part alone is within [-1, 1], but 0.8 * 0.8 + 0.8 * 0.8 = 1.28 is above 1. A check of the
  // parts one by one would let this sample through.
  samples[1].setReal(0.8);
  samples[1].setImag(0.8);
  try {
    CapnpTrait<vxcom::VectorData, oxmira_capnp::KvtGeneratorWaveformVectorData>::fromCapnp(reader, vector);
    // Reached only if the conversion did not throw. The try block is used instead of EXPECT_THROW
    // because the message text is checked as well.
    ADD_FAILURE();
  } catch (const VXOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "The vector elements for KVT waveforms must be within the unit circle.");
  }
}

TEST(CapnpTraits, SamplesConvertMemberForMember) {
  capnp::MallocMessageBuilder message;
  // The list is sized by the caller before the conversion; toCapnp fills the existing elements and
  // does not resize it.
  auto list = message.initRoot<oxmira_capnp::Value>().initVectorCntSamples(2);
  const std::vector<vxcom::CntSample> device = {{1, 2, -3}, {4, 5, -6}};
  CapnpTrait<std::vector<vxcom::CntSample>, capnp::List<oxmira_capnp::CntSample>>::toCapnp(device, list);
  EXPECT_EQ(list[1].getTimestamp(), 4u);
  EXPECT_EQ(list[1].getTrigger(), 5u);
  EXPECT_EQ(list[1].getCounter(), -6);
  // The target starts with one element to show that fromCapnp appends to the vector. A caller that
  // reuses a vector must clear it first if it wants only the new samples.
  std::vector<vxcom::CntSample> back = {{9, 9, 9}};
  CapnpTrait<std::vector<vxcom::CntSample>, capnp::List<oxmira_capnp::CntSample>>::fromCapnp(list.asReader(),
                                                                                             back);
  EXPECT_THAT(back, ElementsAre(vxcom::CntSample{9, 9, 9}, device[0], device[1]));
  // Three samples do not fit the list of two, and the mismatch is reported by an exception instead
  // of a shortened copy. The extra parentheses keep the commas of the template arguments from
  // splitting the macro's argument.
  EXPECT_THROW((CapnpTrait<std::vector<VXCntSample>, capnp::List<oxmira_capnp::CntSample>>::toCapnp(
                   std::vector<VXCntSample>(3), list)),
               Exception);

  auto triggers = message.initRoot<oxmira_capnp::Value>().initVectorTriggerSamples(1);
  // Seven different numbers make swapped members visible when the samples are compared after the
  // round trip.
  const std::vector<vxcom::TriggerSample> sent = {{1, 2, 3, 4, 5, 6, 7}};
  CapnpTrait<std::vector<vxcom::TriggerSample>, capnp::List<oxmira_capnp::TriggerSample>>::toCapnp(sent,
                                                                                                   triggers);
  std::vector<vxcom::TriggerSample> received;
  CapnpTrait<std::vector<vxcom::TriggerSample>, capnp::List<oxmira_capnp::TriggerSample>>::fromCapnp(
      triggers.asReader(), received);
  EXPECT_EQ(received, sent);
  VXTrigSample api{};
  // The same wire struct can also be read into the API's own sample type, one element at a time.
  // The second and seventh values, 2 and 7, land in sampletick and sequenceindex.
  CapnpTrait<VXTrigSample, oxmira_capnp::TriggerSample>::fromCapnp(triggers[0].asReader(), api);
  EXPECT_EQ(api.sampletick, 2u);
  EXPECT_EQ(api.sequenceindex, 7u);
}

// An event of `valueType` with `count` records copied from `records`.
template <class T>
VxEventHolder eventOf(VxEventAllocator& allocator, VXValueType_enum valueType,
                      const std::vector<T>& records) {
  // The records are copied as raw memory, so T must be trivially copyable and laid out exactly as
  // the event payload of `valueType`. Nothing here checks that the two match.
  std::vector<uint8_t> bytes(records.size() * sizeof(T));
  std::memcpy(bytes.data(), records.data(), bytes.size());
  // The count passed on is the number of records, not of bytes. The path is in upper case on
  // purpose: the conversion is expected to deliver it in lower case.
  return allocateFromRawData(allocator, "/DEV2/SIGOUTS/0/ON", valueType,
                             static_cast<uint32_t>(records.size()), bytes);
}

TEST(CapnpTraits, EventsBecomeTheirFirstElement) {
  auto allocator = DynamicVxEventAllocator::create();
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<oxmira_capnp::AnnotatedValue>();
  using ToValue = CapnpTrait<VXEvent, oxmira_capnp::AnnotatedValue>;

  // Two records are stored, but an annotated value holds one. The first, timestamp 5 and value 7,
  // is taken and the second is dropped.
  const auto integers =
      eventOf(*allocator, VX_VALUE_TYPE_INTEGER_DATA_TS, std::vector<VXIntegerDataTS>{{5, 7}, {6, 8}});
  ToValue::toCapnp(integers.rawEvent(), value);
  EXPECT_EQ(std::string(value.getMetadata().getPath().cStr()), "/dev2/sigouts/0/on");
  EXPECT_EQ(value.getMetadata().getTimestamp(), 5u);
  EXPECT_EQ(value.getValue().getInt64(), 7);

  // The holder is a temporary that lives until the end of the full expression, so the raw event
  // stays valid throughout the call. Plain doubles carry no timestamp; the expected 0 also shows
  // that the 5 of the previous event does not linger in the reused builder.
  ToValue::toCapnp(eventOf(*allocator, VX_VALUE_TYPE_DOUBLE_DATA, std::vector<double>{1.5}).rawEvent(),
                   value);
  EXPECT_EQ(value.getValue().getDouble(), 1.5);
  EXPECT_EQ(value.getMetadata().getTimestamp(), 0u);
  ToValue::toCapnp(
      eventOf(*allocator, VX_VALUE_TYPE_COMPLEX_DATA, std::vector<VXComplexData>{{3, 1, 2}}).rawEvent(),
      value);
  EXPECT_EQ(value.getValue().getComplex().getImag(), 2);

  auto text = VxEventView<VXByteArrayTS>::allocate(*allocator, "/dev2/features/code", 3);
  // The view points into the event's own memory, so writing through it fills in the event. `text`
  // must stay alive while the view is used.
  auto textView = VxEventView<VXByteArrayTS>::createView(text.mutableRawEvent());
  textView.record->timestamp = 44;
  // Exactly three bytes are copied, without a terminating zero. The string's length therefore has
  // to come from the event's stored length.
  std::memcpy(textView.bytes.data(), "xyz", 3);
  ToValue::toCapnp(text.rawEvent(), value);
  EXPECT_EQ(std::string(value.getValue().getString().cStr()), "xyz");
  EXPECT_EQ(value.getMetadata().getTimestamp(), 44u);

  // The length 4 counts bytes, not elements: it is two 16-bit elements, and four bytes are
  // expected back, without padding to a full word.
  auto vector = VxEventView<VXVectorData>::allocate(*allocator, "/dev2/awgs/0/waveform", 4,
                                                    VX_VECTOR_ELEMENT_TYPE_UINT16, VX_VALUE_TYPE_VECTOR_DATA);
  auto vectorView = VxEventView<VXVectorData>::createView(vector.mutableRawEvent());
  vectorView.record->timestamp = 1;
  std::fill(std::begin(vectorView.record->extraHeader), std::end(vectorView.record->extraHeader), 0);
  std::memcpy(vectorView.data, "\x01\x02\x03\x04", 4);
  ToValue::toCapnp(vector.rawEvent(), value);
  // Stops the test if another union member is set, since the vector getter below is valid only for
  // the vector member.
  ASSERT_TRUE(value.getValue().isVectorData());
  EXPECT_EQ(value.getValue().getVectorData().getValueType(), VX_VALUE_TYPE_VECTOR_DATA);
  EXPECT_EQ(bytesOf(value.getValue().getVectorData().getData()), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(CapnpTraits, EventsThatCannotBeWrittenBecomeErrorResults) {
  auto allocator = DynamicVxEventAllocator::create();
  // The capture has to exist before the conversion runs, because the log line is written during
  // that call.
  logging::testing::LogCapture log;
  capnp::MallocMessageBuilder message;
  auto result = message.initRoot<oxmira_capnp::Result<oxmira_capnp::AnnotatedValue, oxmira_capnp::Error>>();
  const auto samples = eventOf(*allocator, VX_VALUE_TYPE_CNT_SAMPLE, std::vector<VXCntSample>{{1, 2, 3}});
  // With a Result as target, an event that cannot be converted does not throw. The failure is
  // stored in the error branch and is also logged.
  CapnpTrait<VXEvent, oxmira_capnp::Result<oxmira_capnp::AnnotatedValue, oxmira_capnp::Error>>::toCapnp(
      samples.rawEvent(), result);
  ASSERT_TRUE(result.isErr());
  const auto error = result.asReader().getErr();
  EXPECT_EQ(error.getCode(), VX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(error.getCategory().cStr()), "vx:api");
  EXPECT_EQ(std::string(error.getMessage().cStr()),
            "Unsupported valueType in VXEvent: 46. Conversion to AnyNodeContent not yet implemented.");
  EXPECT_EQ(error.getKind(), oxmira_capnp::ErrorKind::BAD_REQUEST);
  EXPECT_FALSE(error.hasSource());
  EXPECT_THAT(log.text(), HasSubstr("[error] Unsupported valueType in VXEvent: 46"));

  // The same builder is used again after an error. Writing a good event must switch the union from
  // its error branch back to ok.
  const auto integers = eventOf(*allocator, VX_VALUE_TYPE_INTEGER_DATA, std::vector<long long>{3});
  CapnpTrait<VXEvent, oxmira_capnp::Result<oxmira_capnp::AnnotatedValue, oxmira_capnp::Error>>::toCapnp(
      integers.rawEvent(), result);
  ASSERT_TRUE(result.isOk());
  EXPECT_EQ(result.getOk().getValue().getInt64(), 3);
}

TEST(CapnpTraits, AnnotatedValuesAndVectorValuesAreCopiedDeep) {
  // The source message and its root are on the heap so that both can be destroyed before the copy
  // is examined.
  auto source = kj::heap<capnp::MallocMessageBuilder>();
  auto sourceRoot =
      kj::heap<oxmira_capnp::AnnotatedValue::Builder>(source->initRoot<oxmira_capnp::AnnotatedValue>());
  sourceRoot->initMetadata().setPath("/dev3/x");
  sourceRoot->initValue().setString("copied");
  capnp::MallocMessageBuilder target;
  auto copy = target.initRoot<oxmira_capnp::AnnotatedValue>();
  CapnpTrait<kj::Own<oxmira_capnp::AnnotatedValue::Builder>, oxmira_capnp::AnnotatedValue>::toCapnp(
      sourceRoot, copy);
  // The root builder points into the message, so it goes first. The reads that follow work only if
  // the copy owns its text and does not refer to the source.
  sourceRoot = nullptr;
  source = nullptr;
  EXPECT_EQ(std::string(copy.getValue().getString().cStr()), "copied");
  EXPECT_EQ(std::string(copy.getMetadata().getPath().cStr()), "/dev3/x");

  CoreVectorDataExtended vector;
  vector.setVectorData(std::vector<double>{1.0});
  vector.path = "/dev3/vector";
  // The target still holds the copied string, which the vector must replace. One double gives 8
  // data bytes, and the timestamp is 0 because none was set.
  CapnpTrait<CoreVectorDataExtended, oxmira_capnp::AnnotatedValue>::toCapnp(vector, copy);
  EXPECT_EQ(std::string(copy.getMetadata().getPath().cStr()), "/dev3/vector");
  EXPECT_EQ(copy.getMetadata().getTimestamp(), 0u);
  EXPECT_EQ(copy.getValue().getVectorData().getVectorElementType(), VX_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(copy.getValue().getVectorData().getData().size(), 8u);
}

TEST(CapnpTraits, ErrorsPrintKindCategoryCodeMessageAndSource) {
  capnp::MallocMessageBuilder message;
  auto error = message.initRoot<oxmira_capnp::Error>();
  error.setKind(oxmira_capnp::ErrorKind::NOT_FOUND);
  error.setCategory("vx:api");
  error.setCode(32788);
  error.setMessage("Device is not visible");
  std::ostringstream text;
  text << error.asReader();
  EXPECT_EQ(text.str(), "Not Found [vx:api:32788]: Device is not visible");
  // The source is optional: the suffix in parentheses appears only once it is set, and the rest of
  // the line stays the same.
  error.setSource("kernel");
  std::ostringstream withSource;
  withSource << error.asReader();
  EXPECT_EQ(withSource.str(), "Not Found [vx:api:32788]: Device is not visible (source: kernel)");

  ErrorKind kind{};
  CapnpTrait<ErrorKind>::fromCapnp(oxmira_capnp::ErrorKind::TIMEOUT, kind);
  EXPECT_EQ(kind, ErrorKind::timeout);
}

TEST(CapnpTraits, OrchestratorCodesMapBothWays) {
  using Code = oxmira_capnp::Orchestrator::ErrorCode;
  // The position in this table is the numeric wire code, so the order matters: index 9 gives
  // 0x8015, for example. Codes 3 and 11 share 0x801F, and 1, 12 and 13 share the general 0x8000,
  // so the mapping cannot be inverted.
  const std::vector<uint32_t> expected = {0,      0x8000, 0x801B, 0x801F, 0x8014, 0x800E, 0x8019,
                                          0x8016, 0x8018, 0x8015, 0x801C, 0x801F, 0x8000, 0x8000};
  for (uint16_t code = 0; code < expected.size(); ++code) {
    EXPECT_EQ(orchestrator::getVxApiError(static_cast<Code>(code)), expected[code]) << code;
  }
  // The way back is lossy as well: two different API errors end in the same launch failure code.
  EXPECT_EQ(orchestrator::getCapnpError(VX_ERROR_NOT_SUPPORTED), Code::KERNEL_LAUNCH_FAILURE);
  EXPECT_EQ(orchestrator::getCapnpError(VX_ERROR_COMMAND), Code::KERNEL_LAUNCH_FAILURE);
  EXPECT_EQ(orchestrator::getCapnpError(VX_ERROR_INVALID_ARGUMENT), Code::ILLEGAL_DEVICE_IDENTIFIER);
  EXPECT_EQ(orchestrator::getCapnpError(VX_ERROR_DEVICE_IN_USE), Code::DEVICE_IN_USE);
  EXPECT_EQ(orchestrator::getCapnpError(VX_SUCCESS), Code::OK);
}

TEST(CapnpTraits, KernelQueryAnswersBecomeDescriptorsOrFailures) {
  using Trait = CapnpTrait<ExceptionOr<TestDescriptor>, KernelQueryResult>;
  using Code = oxmira_capnp::Orchestrator::ErrorCode;
  capnp::MallocMessageBuilder message;
  auto result = message.initRoot<KernelQueryResult>();
  // One object is reused for every conversion below. It starts with a value, so the first failure
  // case also shows that an error replaces a stored value.
  ExceptionOr<TestDescriptor> read{TestDescriptor{}};

  auto descriptor = result.initOk();
  descriptor.setHost("127.0.0.2");
  descriptor.setPort(8004);
  Trait::fromCapnp(result.asReader(), read);
  ASSERT_TRUE(read.hasValue());
  EXPECT_EQ(read.unwrap().host, "127.0.0.2");
  EXPECT_EQ(read.unwrap().port, 8004);

  // Fills the shared result, converts it and hands back the stored exception. The conversion
  // itself is expected not to throw. Each `fill` picks its union branch again with an init call,
  // which discards what the case before it left there.
  const auto failure = [&](auto fill) -> std::exception_ptr {
    fill(result);
    Trait::fromCapnp(result.asReader(), read);
    EXPECT_TRUE(read.hasException());
    return read.hasException() ? read.exception() : nullptr;
  };
  const auto codeOf = [](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const ApiServerException& server) {
      return static_cast<uint32_t>(server.code().value());
    } catch (...) {
      // An exception of another type gives 0, which matches none of the expected codes, so a wrong
      // type shows up as a failed comparison.
      return 0u;
    }
  };
  const auto errorWith = [](Code code, const char* text) {
    // The captures are by value because this lambda runs after errorWith has returned. The text is
    // kept as a pointer only, which is fine for string literals.
    return [=](KernelQueryResult::Builder r) {
      auto error = r.initErr();
      error.setCode(code);
      error.setMessage(text);
    };
  };
  const auto inUse = failure(errorWith(Code::DEVICE_IN_USE, "taken"));
  EXPECT_EQ(codeOf(inUse), 0x8015u);
  EXPECT_THAT(extractMessage(inUse), HasSubstr("taken"));
  // Number 12 stands for a code this client has no mapping for, as a newer server might send. It
  // falls back to the general 0x8000 instead of being rejected.
  EXPECT_EQ(codeOf(failure(errorWith(static_cast<Code>(12), "future"))), 0x8000u);
  // An error that names no failure still fails, with the general code.
  EXPECT_EQ(codeOf(failure(errorWith(Code::OK, ""))), 0x8000u);

  // The ok branch is chosen, but reading it throws in the TestDescriptor trait above. The caller
  // gets an ApiInternalException that keeps the original reason behind a prefix.
  const auto unreadable = failure([](KernelQueryResult::Builder r) { r.initOk().setHost("unreadable"); });
  EXPECT_THROW(std::rethrow_exception(unreadable), ApiInternalException);
  EXPECT_THAT(extractMessage(unreadable), HasSubstr("Failed to parse message from the server: "));
  EXPECT_THAT(extractMessage(unreadable), HasSubstr("host cannot be read"));
  // The user's text names no source file.
  EXPECT_THAT(extractMessage(unreadable), Not(HasSubstr("Source:")));

  const auto withoutError = failure([](KernelQueryResult::Builder r) {
    // initErr selects the error branch and disownErr then takes its content away. The union still
    // says error while the pointer is null, a state that must give a clear failure and not an
    // empty error.
    r.initErr();
    r.disownErr();
  });
  EXPECT_THAT(extractMessage(withoutError), HasSubstr("Received non-conformant response from server."));
}

TEST(CapnpTraits, WireProtocolsAndDeviceInterfaces) {
  using Wire = oxmira_capnp::DeviceInterface;
  struct Row {
    DeviceInterface system;
    Wire sent;
  };
  // Two interfaces share one wire value: EthOUsb is sent as USB and so comes back as Usb. Number
  // 4, which has no counterpart on the wire, is sent as UNKNOWN instead of throwing.
  for (const auto& row : std::vector<Row>{{DeviceInterface::None, Wire::NONE},
                                          {DeviceInterface::Usb, Wire::USB},
                                          {DeviceInterface::EthOUsb, Wire::USB},
                                          {DeviceInterface::Eth1g, Wire::ETH1G},
                                          {DeviceInterface::Pcie, Wire::PCIE},
                                          {DeviceInterface::Unknown, Wire::UNKNOWN},
                                          {static_cast<DeviceInterface>(4), Wire::UNKNOWN}}) {
    Wire sent{};
    CapnpTrait<DeviceInterface>::toCapnp(row.system, sent);
    EXPECT_EQ(sent, row.sent);
  }
  struct Back {
    // The wire value is kept as a plain number so that a row can hold one without an enumerant,
    // such as 7, which has to be read as Unknown.
    uint16_t wire;
    DeviceInterface system;
  };
  for (const auto& row : std::vector<Back>{{0, DeviceInterface::None},
                                           {1, DeviceInterface::Usb},
                                           {2, DeviceInterface::Eth1g},
                                           {3, DeviceInterface::Pcie},
                                           {4, DeviceInterface::Unknown},
                                           {7, DeviceInterface::Unknown}}) {
    DeviceInterface system{};
    CapnpTrait<DeviceInterface>::fromCapnp(static_cast<Wire>(row.wire), system);
    EXPECT_EQ(system, row.system) << row.wire;
  }

  oxmira_capnp::ClientWireProtocol wire{};
  CapnpTrait<vxcom::ClientWireProtocol>::toCapnp(vxcom::ClientWireProtocol::capnp, wire);
  EXPECT_EQ(wire, oxmira_capnp::ClientWireProtocol::CAPNP);
  vxcom::ClientWireProtocol system{};
  CapnpTrait<vxcom::ClientWireProtocol>::fromCapnp(oxmira_capnp::ClientWireProtocol::BINMSG, system);
  EXPECT_EQ(system, vxcom::ClientWireProtocol::binmsg);
  try {
    // Unlike device interfaces, a wire protocol has no unknown value to fall back on. Number 2 is
    // refused with an exception in both directions.
    CapnpTrait<vxcom::ClientWireProtocol>::fromCapnp(static_cast<oxmira_capnp::ClientWireProtocol>(2),
                                                     system);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown client wire protocol");
  }
  EXPECT_THROW(
      CapnpTrait<vxcom::ClientWireProtocol>::toCapnp(static_cast<vxcom::ClientWireProtocol>(2), wire),
      Exception);
}

TEST(CapnpTraits, SetModesBecomeTheTwoUsedEnumerants) {
  using When = oxmira_capnp::ReturnFromSetWhen;
  // Only mode 0 returns without waiting for the device. Every other number tried here, even 7,
  // asks for the device's acknowledgement.
  for (const auto& [mode, expected] : std::vector<std::pair<uint32_t, When>>{{0, When::ASAP},
                                                                             {1, When::DEVICE_ACK},
                                                                             {2, When::DEVICE_ACK},
                                                                             {3, When::DEVICE_ACK},
                                                                             {7, When::DEVICE_ACK}}) {
    // The start value is neither of the two expected results, so a conversion that leaves its
    // output untouched fails in each row.
    When written = When::UNUSED_TRANSACTIONAL;
    CapnpTrait<SetValueMode>::toCapnp(static_cast<SetValueMode>(mode), written);
    EXPECT_EQ(written, expected) << mode;
  }
}

TEST(CapnpTraits, UuidsAreSixteenBytes) {
  // All sixteen bytes differ, so a changed byte order would be noticed in the round trip.
  const boost::uuids::uuid id = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  capnp::MallocMessageBuilder message;
  // The vector's data field merely serves as a place for bytes in a message; the vector itself has
  // no meaning here.
  auto params = message.initRoot<oxmira_capnp::AnnotatedValue>().initValue().initVectorData();
  // The caller allocates the 16 bytes and the trait fills them. It cannot resize the builder it is
  // given, so the size must be right beforehand.
  CapnpTrait<boost::uuids::uuid, capnp::Data>::toCapnp(id, params.initData(16));
  boost::uuids::uuid back{};
  CapnpTrait<boost::uuids::uuid, capnp::Data>::fromCapnp(params.asReader().getData(), back);
  EXPECT_EQ(back, id);

  const uint8_t fifteen[15] = {};
  try {
    // One byte short is refused before a UUID is built from it, and the message names the actual
    // length.
    CapnpTrait<boost::uuids::uuid, capnp::Data>::fromCapnp(capnp::Data::Reader(fifteen, 15), back);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.code().value(), VX_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "Cannot deserialize UUID from capnp. The capnp data is 15 bytes instead of 16");
  }
  // The size must match exactly when writing too: a target of 17 bytes is refused, although the
  // UUID would fit.
  EXPECT_THROW((CapnpTrait<boost::uuids::uuid, capnp::Data>::toCapnp(id, params.initData(17))), Exception);
}

}  // namespace
}  // namespace oxmira
