// What the schemas put on the wire: fields with non-zero defaults stored XOR their default, unwritten fields
// reading as their defaults, and fields that share a data word keeping their own bytes.

#include <capnp/any.h>
#include <capnp/compat/json.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "io/protocol/capnp/common/hello_msg.capnp.h"
#include "io/protocol/capnp/common/kvt_vectors.capnp.h"
#include "io/protocol/capnp/common/kwargs.capnp.h"
#include "io/protocol/capnp/common/result.capnp.h"
#include "io/protocol/capnp/common/value.capnp.h"
#include "io/protocol/capnp/orchestrator/orchestrator.capnp.h"
#include "io/protocol/capnp/session/session_protocol.capnp.h"

namespace oxmira_capnp {
namespace {

// Copies only the fixed-width fields, as little-endian bytes, and leaves out the pointer section.
// The copy does not follow later setters, so it has to be taken again after a write.
template <class Builder>
std::vector<uint8_t> dataSection(Builder builder) {
  const auto bytes = capnp::AnyStruct::Reader(builder.asReader()).getDataSection();
  return {bytes.begin(), bytes.end()};
}

// Joins two bytes lowest first: {0xEF, 0xCD} gives 0xCDEF. at() throws if a struct's data section
// ends before the tested offset, where operator[] would read past the end.
uint16_t word16(const std::vector<uint8_t>& data, size_t at) {
  return static_cast<uint16_t>(data.at(at) | data.at(at + 1) << 8);
}

TEST(SchemaWire, CompleteWhenIsStoredXorDeviceAck) {
  capnp::MallocMessageBuilder message;
  auto set = message.initRoot<Session::SetValueParams>();
  EXPECT_EQ(set.getCompleteWhen(), ReturnFromSetWhen::DEVICE_ACK);
  EXPECT_EQ(set.getLookupMode(), LookupMode::DIRECT_LOOKUP);
  EXPECT_FALSE(set.hasClient());
  EXPECT_EQ(set.getClient().size(), 0u);
  // ASAP reaches the wire as 1, its ordinal XOR that of the default DEVICE_ACK, and setting the
  // default again brings the word back to 0. Changing the default in the schema would change what
  // already written bytes mean.
  set.setCompleteWhen(ReturnFromSetWhen::ASAP);
  EXPECT_EQ(word16(dataSection(set), 2), 1);
  set.setCompleteWhen(ReturnFromSetWhen::DEVICE_ACK);
  EXPECT_EQ(word16(dataSection(set), 2), 0);
  set.setLookupMode(LookupMode::WITH_EXPANSION);
  EXPECT_EQ(word16(dataSection(set), 0), 1);

  // initRoot gives the message a new root struct, so `set` is not used beyond here. The deprecated
  // structs share the default, but their word sits at offset 0 instead of 2.
  auto old = message.initRoot<Session::DeprecatedSetValueParams>();
  EXPECT_EQ(old.getCompleteWhen(), ReturnFromSetWhen::DEVICE_ACK);
  old.setCompleteWhen(ReturnFromSetWhen::ASAP);
  EXPECT_EQ(word16(dataSection(old), 0), 1);
  auto old2 = message.initRoot<Session::DeprecatedSetValue2Params>();
  EXPECT_EQ(old2.getCompleteWhen(), ReturnFromSetWhen::DEVICE_ACK);
  old2.setCompleteWhen(ReturnFromSetWhen::ASAP);
  EXPECT_EQ(word16(dataSection(old2), 0), 1);

  auto get = message.initRoot<Session::GetValueParams>();
  EXPECT_EQ(get.getLookupMode(), LookupMode::DIRECT_LOOKUP);
  EXPECT_EQ(get.getFlags(), 0u);
  get.setFlags(0x01020304);
  EXPECT_EQ(dataSection(get).at(4), 0x04);
}

TEST(SchemaWire, ErrorKindIsStoredXorUnknown) {
  capnp::MallocMessageBuilder message;
  auto error = message.initRoot<Error>();
  EXPECT_EQ(error.getKind(), ErrorKind::UNKNOWN);
  error.setKind(ErrorKind::OK);
  EXPECT_EQ(word16(dataSection(error), 4), 2);
  error.setKind(ErrorKind::UNKNOWN);
  EXPECT_EQ(word16(dataSection(error), 4), 0);
}

TEST(SchemaWire, ConnectionSettingsAndHelloDefaults) {
  capnp::MallocMessageBuilder message;
  auto settings = message.initRoot<DeviceConnectionSettings>();
  EXPECT_EQ(settings.getInterface(), DeviceInterface::NONE);
  EXPECT_FALSE(settings.getDisableKernelAutoLaunch());
  EXPECT_EQ(settings.getApiLevel(), 6);
  // Writing the default explicitly stores 6 ^ 6 = 0 in byte 3, which on the wire looks the same as
  // a field that was not set. The single 1 is the auto-launch flag in byte 2.
  settings.setApiLevel(6);
  settings.setDisableKernelAutoLaunch(true);
  EXPECT_EQ(dataSection(settings), (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 0}));
  settings.setApiLevel(1);
  EXPECT_EQ(dataSection(settings).at(3), 1 ^ 6);

  auto hello = message.initRoot<HelloMsg>();
  EXPECT_EQ(hello.getProtocol(), HelloMsg::Protocol::CAPNP);
  hello.setProtocol(HelloMsg::Protocol::HTTP);
  EXPECT_EQ(word16(dataSection(hello), 2), 2 ^ 1);

  capnp::JsonCodec json;
  capnp::MallocMessageBuilder decoded;
  // Keys missing from the JSON leave the schema default visible. The second document below needs
  // its own fresh root, otherwise the DRN decoded here would hide its missing kind.
  auto withoutProtocol = decoded.initRoot<HelloMsg>();
  json.decode(R"({"kind":"drn","schema":"1.17.0","k7Ver":"26.7.2"})", withoutProtocol);
  EXPECT_EQ(withoutProtocol.getKind(), HelloMsg::Kind::DRN);
  EXPECT_EQ(withoutProtocol.getProtocol(), HelloMsg::Protocol::CAPNP);
  auto withoutKind = decoded.initRoot<HelloMsg>();
  json.decode(R"({"protocol":"http"})", withoutKind);
  EXPECT_EQ(withoutKind.getKind(), HelloMsg::Kind::UNKNOWN);
  EXPECT_EQ(withoutKind.getProtocol(), HelloMsg::Protocol::HTTP);
}

TEST(SchemaWire, UnwrittenStructuresReadAsTheirDefaults) {
  capnp::MallocMessageBuilder message;
  auto entry = message.initRoot<Kwargs::Entry>();
  // Read through asReader because a builder getter on a null struct pointer would allocate the
  // struct in the message. An unset value is none here but int64 0 in the annotated value below.
  EXPECT_TRUE(entry.asReader().getValue().isNone());

  auto annotated = message.initRoot<AnnotatedValue>();
  const auto value = annotated.asReader().getValue();
  EXPECT_EQ(value.which(), Value::INT64);
  EXPECT_EQ(value.getInt64(), 0);

  auto result = message.initRoot<Result<AnnotatedValue, Error>>();
  // isOk looks at the union tag, which selects ok while it is zero; hasOk looks at the pointer,
  // which is still null. A result can therefore be ok and carry no value.
  EXPECT_TRUE(result.isOk());
  EXPECT_FALSE(result.hasOk());
  result.initErr();
  EXPECT_EQ(result.asReader().getErr().getKind(), ErrorKind::UNKNOWN);

  auto logger = message.initRoot<KvtResultLoggerVectorData>();
  EXPECT_TRUE(logger.asReader().getVector().isReal());
  EXPECT_EQ(logger.asReader().getVector().getReal().size(), 0u);
  auto scope = message.initRoot<KvtScopeVectorData>();
  EXPECT_TRUE(scope.asReader().getVector().isReal());
}

TEST(SchemaWire, ValueKindsShareTheirDataWord) {
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<Value>();
  value.setBool(true);
  auto data = dataSection(value);
  EXPECT_EQ(data.at(0), 1);
  EXPECT_EQ(word16(data, 8), 14);
  // The bool and the integer share byte 0, and the tag at offset 8 drops from 14 to 0, the tag of
  // int64. Both must be overwritten to get 16 zero bytes.
  value.setInt64(0);
  EXPECT_EQ(dataSection(value), std::vector<uint8_t>(16, 0));
}

TEST(SchemaWire, DemodulatorPropertiesKeepTheirOwnBytesInSharedWord) {
  capnp::MallocMessageBuilder message;
  auto properties = message.initRoot<KvtDemodulatorVectorData>().getProperties();
  properties.setTriggerIndex(0x04030201);
  properties.setRfPath(true);
  properties.setTriggerSource(0xAB);
  properties.setOscillatorSource(0xCDEF);
  // The bytes set through `properties` are read from the parent's data section, so the fields live
  // in the parent itself. In the word at 24 the index takes four bytes, the RF path and trigger
  // source one each, and the oscillator source two.
  const auto data = dataSection(message.getRoot<KvtDemodulatorVectorData>());
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 24, data.begin() + 32),
            (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x01, 0xAB, 0xEF, 0xCD}));
}

}  // namespace
}  // namespace oxmira_capnp
