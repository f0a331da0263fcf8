// The compiled schemas held against the tables they were written from: every type id, method ordinal, field
// ordinal, type, position (data bytes, Bool bit or pointer index), explicit default, union discriminant and
// declaration order. A test peer compiles the same schema files, so a change that moves anything shows here.

#include <capnp/dynamic.h>
#include <capnp/schema.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "io/protocol/capnp/common/hello_msg.capnp.h"
#include "io/protocol/capnp/common/kvt_vectors.capnp.h"
#include "io/protocol/capnp/common/kwargs.capnp.h"
#include "io/protocol/capnp/common/result.capnp.h"
#include "io/protocol/capnp/common/value.capnp.h"
#include "io/protocol/capnp/orchestrator/orchestrator.capnp.h"
#include "io/protocol/capnp/session/session_protocol.capnp.h"
#include "io/protocol/capnp/streaming/streaming.capnp.h"

namespace oxmira_capnp {
namespace {

using capnp::Schema;
using capnp::StructSchema;
namespace schema = capnp::schema;

std::string typeName(capnp::Type type);

std::string brandedName(capnp::Schema schema) {
  std::string name = schema.getShortDisplayName().cStr();
  const auto proto = schema.getProto();
  if (proto.getIsGeneric() && schema.isBranded()) {
    const auto args = schema.getBrandArgumentsAtScope(proto.getId());
    std::vector<std::string> names;
    for (uint i = 0; i < proto.getParameters().size(); ++i) {
      names.push_back(typeName(args[i]));
    }
    name += fmt::format("({})", fmt::join(names, ", "));
  }
  return name;
}

std::string typeName(capnp::Type type) {
  switch (type.which()) {
    case schema::Type::VOID:
      return "Void";
    case schema::Type::BOOL:
      return "Bool";
    case schema::Type::INT8:
      return "Int8";
    case schema::Type::INT16:
      return "Int16";
    case schema::Type::INT32:
      return "Int32";
    case schema::Type::INT64:
      return "Int64";
    case schema::Type::UINT8:
      return "UInt8";
    case schema::Type::UINT16:
      return "UInt16";
    case schema::Type::UINT32:
      return "UInt32";
    case schema::Type::UINT64:
      return "UInt64";
    case schema::Type::FLOAT32:
      return "Float32";
    case schema::Type::FLOAT64:
      return "Float64";
    case schema::Type::TEXT:
      return "Text";
    case schema::Type::DATA:
      return "Data";
    case schema::Type::LIST:
      return fmt::format("List({})", typeName(type.asList().getElementType()));
    case schema::Type::ENUM:
      return type.asEnum().getShortDisplayName();
    case schema::Type::STRUCT:
      return brandedName(type.asStruct());
    case schema::Type::INTERFACE:
      return type.asInterface().getShortDisplayName();
    case schema::Type::ANY_POINTER:
      return "AnyPointer";
  }
  return "?";
}

// A field typed by a parameter of its generic scope shows the parameter's name (only Result declares any).
std::string slotTypeName(StructSchema::Field field) {
  const auto declared = field.getProto().getSlot().getType();
  if (declared.isAnyPointer() && declared.getAnyPointer().isParameter()) {
    const auto parameter = declared.getAnyPointer().getParameter();
    const auto generic = Schema::from<Result<>>().getGeneric().getProto();
    EXPECT_EQ(parameter.getScopeId(), generic.getId());
    return generic.getParameters()[parameter.getParameterIndex()].getName();
  }
  return typeName(field.getType());
}

unsigned byteWidth(capnp::Type type) {
  switch (type.which()) {
    case schema::Type::INT8:
    case schema::Type::UINT8:
      return 1;
    case schema::Type::INT16:
    case schema::Type::UINT16:
    case schema::Type::ENUM:
      return 2;
    case schema::Type::INT32:
    case schema::Type::UINT32:
    case schema::Type::FLOAT32:
      return 4;
    default:
      return 8;
  }
}

std::string bytes(unsigned first, unsigned width) {
  return width == 1 ? fmt::format("data {}", first) : fmt::format("data {}-{}", first, first + width - 1);
}

std::string defaultText(StructSchema::Field field) {
  const auto slot = field.getProto().getSlot();
  if (!slot.getHadExplicitDefault()) {
    return "";
  }
  const auto value = slot.getDefaultValue();
  const auto type = field.getType();
  switch (value.which()) {
    case schema::Value::ENUM:
      return fmt::format(" = {}", type.asEnum().getEnumerants()[value.getEnum()].getProto().getName().cStr());
    case schema::Value::UINT8:
      return fmt::format(" = {}", value.getUint8());
    case schema::Value::UINT32:
      return fmt::format(" = {}", value.getUint32());
    case schema::Value::DATA:
      return fmt::format(" = {} bytes", value.getData().size());
    case schema::Value::STRUCT: {
      // A struct default is shown by the union member it holds.
      const auto content = value.getStruct().getAs<capnp::DynamicStruct>(type.asStruct());
      KJ_IF_MAYBE (member, content.which()) {
        return fmt::format(" = ({})", member->getProto().getName().cStr());
      }
      return " = ()";
    }
    default:
      return " = ?";
  }
}

// "<name> @<ordinal> :<type> <position>[ = <default>][ disc <n>]", group members behind "<group>.", each
// scope in declaration order.
void describeFields(StructSchema schema, const std::string& prefix, std::vector<std::string>& rows) {
  std::vector<StructSchema::Field> fields;
  for (const auto field : schema.getFields()) {
    fields.push_back(field);
  }
  std::sort(fields.begin(), fields.end(),
            [](auto a, auto b) { return a.getProto().getCodeOrder() < b.getProto().getCodeOrder(); });
  for (const auto field : fields) {
    const auto proto = field.getProto();
    const std::string name = prefix + proto.getName().cStr();
    const std::string disc = proto.getDiscriminantValue() == schema::Field::NO_DISCRIMINANT
                                 ? ""
                                 : fmt::format(" disc {}", proto.getDiscriminantValue());
    if (proto.isGroup()) {
      const auto group = field.getType().asStruct();
      std::string row = fmt::format("{} group {:#x}", name, proto.getGroup().getTypeId());
      const auto node = group.getProto().getStruct();
      if (node.getDiscriminantCount() != 0) {
        row += " union " + bytes(node.getDiscriminantOffset() * 2, 2);
      }
      rows.push_back(row + disc);
      describeFields(group, name + ".", rows);
      continue;
    }
    const auto type = field.getType();
    const unsigned offset = proto.getSlot().getOffset();
    std::string position;
    if (type.isBool()) {
      position = fmt::format("bit {}", offset);
    } else if (type.isText() || type.isData() || type.isList() || type.isStruct() || type.isInterface() ||
               type.isAnyPointer()) {
      position = fmt::format("ptr {}", offset);
    } else {
      position = bytes(offset * byteWidth(type), byteWidth(type));
    }
    const std::string ordinal =
        proto.getOrdinal().isExplicit() ? fmt::format("@{}", proto.getOrdinal().getExplicit()) : "@?";
    rows.push_back(fmt::format("{} {} :{} {}{}{}", name, ordinal, slotTypeName(field), position,
                               defaultText(field), disc));
  }
}

struct StructTable {
  const char* name;
  StructSchema schema;
  uint64_t id;
  unsigned dataWords;
  unsigned pointers;
  // "data a-b" for a struct whose top-level fields form a union
  const char* discriminant;
  std::vector<std::string> fields;
};

void checkStruct(const StructTable& table) {
  SCOPED_TRACE(table.name);
  const auto proto = table.schema.getProto();
  EXPECT_EQ(proto.getId(), table.id) << fmt::format("{:#x}", proto.getId());
  const auto node = proto.getStruct();
  EXPECT_EQ(node.getDataWordCount(), table.dataWords);
  EXPECT_EQ(node.getPointerCount(), table.pointers);
  const std::string discriminant =
      node.getDiscriminantCount() == 0 ? "" : bytes(node.getDiscriminantOffset() * 2, 2);
  EXPECT_EQ(discriminant, table.discriminant);
  std::vector<std::string> rows;
  describeFields(table.schema, "", rows);
  EXPECT_EQ(rows, table.fields);
}

template <class T>
StructSchema structOf() {
  return Schema::from<T>();
}

TEST(SchemaTable, ValueResultAndErrorStructures) {
  const std::vector<StructTable> tables = {
      {"Value",
       structOf<Value>(),
       0xb1838b4771be75ac,
       2,
       1,
       "data 8-9",
       {"int64 @0 :Int64 data 0-7 disc 0", "double @1 :Float64 data 0-7 disc 1",
        "complex @2 :Complex ptr 0 disc 2", "string @3 :Text ptr 0 disc 3",
        "vectorData @4 :VectorData ptr 0 disc 4", "cntSample @5 :CntSample ptr 0 disc 5",
        "triggerSample @6 :TriggerSample ptr 0 disc 6", "none @7 :VoidStruct ptr 0 disc 7",
        "streamingError @8 :Error ptr 0 disc 8", "kvtDemodData @9 :KvtDemodulatorVectorData ptr 0 disc 9",
        "kvtResultLoggerData @10 :KvtResultLoggerVectorData ptr 0 disc 10",
        "vectorCntSamples @11 :List(CntSample) ptr 0 disc 11",
        "vectorTriggerSamples @12 :List(TriggerSample) ptr 0 disc 12",
        "largeVectorData @13 :LargeVectorData ptr 0 disc 13", "bool @14 :Bool bit 0 disc 14",
        "kvtScopeData @15 :KvtScopeVectorData ptr 0 disc 15",
        "kvtGeneratorWaveformData @16 :KvtGeneratorWaveformVectorData ptr 0 disc 16",
        "kvtPidData @17 :KvtPidVectorData ptr 0 disc 17",
        "kvtBoxcarData @18 :KvtBoxcarVectorData ptr 0 disc 18"}},
      {"AnnotatedValue",
       structOf<AnnotatedValue>(),
       0xf408ee376e837cdc,
       0,
       2,
       "",
       {"metadata @0 :Metadata ptr 0", "value @1 :Value ptr 1"}},
      {"AnnotatedValue.Metadata",
       structOf<AnnotatedValue::Metadata>(),
       0xad53d8ca57af3018,
       1,
       1,
       "",
       {"timestamp @0 :UInt64 data 0-7", "path @1 :Text ptr 0"}},
      {"Result",
       Schema::from<Result<>>().getGeneric().asStruct(),
       0xbab0f33e1934323d,
       1,
       1,
       "data 0-1",
       {"ok @0 :Type ptr 0 disc 0", "err @1 :Error ptr 0 disc 1"}},
      {"Error",
       structOf<Error>(),
       0xc4e34e4c517d11d9,
       1,
       3,
       "",
       {"code @0 :UInt32 data 0-3", "message @1 :Text ptr 0", "category @2 :Text ptr 1",
        "kind @3 :ErrorKind data 4-5 = unknown", "source @4 :Text ptr 2"}},
      {"Complex",
       structOf<Complex>(),
       0xaaf1afaf97b4b157,
       2,
       0,
       "",
       {"real @0 :Float64 data 0-7", "imag @1 :Float64 data 8-15"}},
      {"VoidStruct", structOf<VoidStruct>(), 0xdf7fe8e981437816, 0, 0, "", {}},
      {"VectorData",
       structOf<VectorData>(),
       0x994c65b80df38978,
       1,
       1,
       "",
       {"valueType @0 :UInt16 data 0-1", "vectorElementType @1 :UInt8 data 2",
        "extraHeaderInfo @2 :UInt32 data 4-7", "data @3 :Data ptr 0"}},
      {"LargeVectorData",
       structOf<LargeVectorData>(),
       0xd948f7b09959b00a,
       1,
       1,
       "",
       {"valueType @0 :UInt16 data 0-1", "vectorElementType @1 :UInt8 data 2",
        "extraHeaderInfo @2 :UInt32 data 4-7", "dataSegments @3 :List(Data) ptr 0"}},
      {"CntSample",
       structOf<CntSample>(),
       0xe9370bd8287d6065,
       2,
       0,
       "",
       {"timestamp @0 :UInt64 data 0-7", "counter @1 :Int32 data 8-11", "trigger @2 :UInt32 data 12-15"}},
      {"TriggerSample",
       structOf<TriggerSample>(),
       0xdeb72097c27d0d95,
       5,
       0,
       "",
       {"timestamp @0 :UInt64 data 0-7", "sampleTick @1 :UInt64 data 8-15", "trigger @2 :UInt32 data 16-19",
        "missedTriggers @3 :UInt32 data 20-23", "awgTrigger @4 :UInt32 data 24-27",
        "dio @5 :UInt32 data 28-31", "sequenceIndex @6 :UInt32 data 32-35"}},
  };
  for (const auto& table : tables) {
    checkStruct(table);
  }
}

TEST(SchemaTable, VectorStructuresOfTheNewestFamily) {
  const std::vector<StructTable> tables = {
      {"KvtDemodulatorVectorData",
       structOf<KvtDemodulatorVectorData>(),
       0x9b03e3e3e6006582,
       8,
       2,
       "",
       {"properties group 0xd475786ca25c300d", "properties.timestamp @0 :UInt64 data 0-7",
        "properties.dt @1 :UInt64 data 8-15", "properties.burstLength @2 :UInt32 data 16-19",
        "properties.burstOffset @3 :UInt32 data 20-23", "properties.triggerIndex @4 :UInt32 data 24-27",
        "properties.triggerTimestamp @5 :UInt64 data 32-39", "properties.centerFreq @6 :Float64 data 40-47",
        "properties.rfPath @7 :Bool bit 224", "properties.oscillatorSource @8 :UInt16 data 30-31",
        "properties.harmonic @9 :UInt16 data 48-49", "properties.triggerSource @10 :UInt8 data 29",
        "properties.signalSource @11 :UInt16 data 50-51", "properties.oscillatorFreq @12 :Float64 data 56-63",
        "x @13 :List(Float64) ptr 0", "y @14 :List(Float64) ptr 1"}},
      {"KvtResultLoggerVectorData",
       structOf<KvtResultLoggerVectorData>(),
       0xbba061f579761ddd,
       9,
       1,
       "",
       {"properties group 0xddb7b421ea0eec5e", "properties.timestamp @0 :UInt64 data 0-7",
        "properties.jobId @1 :UInt32 data 8-11", "properties.repetitionId @2 :UInt32 data 12-15",
        "properties.scaling @3 :Float64 data 16-23", "properties.centerFrequency @4 :Float64 data 24-31",
        "properties.dataSource @5 :UInt32 data 32-35", "properties.numSamples @6 :UInt32 data 36-39",
        "properties.numSpectrSamples @7 :UInt32 data 40-43", "properties.numAverages @8 :UInt32 data 44-47",
        "properties.numAcquired @9 :UInt32 data 48-51",
        "properties.holdoffErrorsReslog @10 :UInt16 data 52-53",
        "properties.holdoffErrorsReadout @11 :UInt16 data 54-55",
        "properties.holdoffErrorsSpectr @12 :UInt16 data 56-57",
        "properties.firstSampleTimestamp @13 :UInt64 data 64-71",
        "vector group 0x980b68b5449bdf12 union data 58-59", "vector.real @14 :List(Float64) ptr 0 disc 0",
        "vector.complex @15 :List(Complex) ptr 0 disc 1"}},
      {"KvtScopeVectorData",
       structOf<KvtScopeVectorData>(),
       0xa9b07f1f82a93bc9,
       9,
       1,
       "",
       {"properties group 0xd707b876f9608924", "properties.timestamp @0 :UInt64 data 0-7",
        "properties.timestampDiff @1 :UInt32 data 8-11", "properties.flags @2 :UInt32 data 12-15",
        "properties.scaling @3 :Float64 data 16-23", "properties.centerFrequency @4 :Float64 data 24-31",
        "properties.triggerTimestamp @5 :UInt64 data 32-39", "properties.inputSelect @6 :UInt32 data 40-43",
        "properties.averageCount @7 :UInt32 data 44-47", "properties.numSegments @8 :UInt32 data 48-51",
        "properties.numTotalSegments @9 :UInt32 data 52-55",
        "properties.firstSegmentIndex @10 :UInt32 data 56-59",
        "properties.numMissedTriggers @11 :UInt32 data 60-63",
        "vector group 0xd10aab878c8e14bc union data 64-65", "vector.real @12 :List(Float64) ptr 0 disc 0",
        "vector.complex @13 :List(Complex) ptr 0 disc 1"}},
      {"KvtGeneratorWaveformVectorData",
       structOf<KvtGeneratorWaveformVectorData>(),
       0xedcfe06e81c4f3d0,
       0,
       1,
       "",
       {"complex @0 :List(Complex) ptr 0"}},
      {"KvtPidVectorData",
       structOf<KvtPidVectorData>(),
       0xff6ee171549a2870,
       8,
       2,
       "",
       {"properties group 0x9be09d0677995544", "properties.timestamp @0 :UInt64 data 0-7",
        "properties.timestampDiff @1 :UInt64 data 8-15", "properties.burstLength @2 :UInt32 data 16-19",
        "properties.burstOffset @3 :UInt32 data 20-23", "properties.triggerIndex @4 :UInt32 data 24-27",
        "properties.triggerTimestamp @5 :UInt64 data 32-39", "properties.centerPoint @6 :Float64 data 40-47",
        "properties.inputChannel @7 :UInt8 data 28", "properties.input @8 :UInt8 data 29",
        "properties.outputChannel @9 :UInt8 data 30", "properties.output @10 :UInt8 data 31",
        "properties.triggerSrc @11 :UInt8 data 48", "properties.setPoint @12 :Float64 data 56-63",
        "value @13 :List(Float64) ptr 0", "error @14 :List(Float64) ptr 1"}},
      {"KvtBoxcarVectorData",
       structOf<KvtBoxcarVectorData>(),
       0xaa617b23810823ed,
       11,
       2,
       "",
       {"properties group 0x82d28e65e85c793a", "properties.timestamp @0 :UInt64 data 0-7",
        "properties.burstLength @1 :UInt32 data 8-11", "properties.burstOffset @2 :UInt32 data 12-15",
        "properties.triggerIndex @3 :UInt32 data 16-19", "properties.triggerTimestamp @4 :UInt64 data 24-31",
        "properties.scaling @5 :Float64 data 32-39", "properties.windowStart @6 :Float64 data 40-47",
        "properties.windowDelay @7 :Float64 data 48-55", "properties.blsWindowStart @8 :Float64 data 56-63",
        "properties.blsWindowDelay @9 :Float64 data 64-71", "properties.windowWidth @10 :Float64 data 72-79",
        "properties.periodCount @11 :UInt32 data 20-23", "properties.blsEnable @12 :UInt8 data 80",
        "properties.refSelect @13 :UInt8 data 81", "properties.sigSrc @14 :UInt8 data 82",
        "properties.trigSrc @15 :UInt8 data 83", "timestamp @16 :List(UInt64) ptr 0",
        "value @17 :List(Float64) ptr 1"}},
  };
  for (const auto& table : tables) {
    checkStruct(table);
  }
}

TEST(SchemaTable, SessionParametersAndResults) {
  using S = Session;
  const std::vector<std::string> listing = {"pathExpression @0 :Text ptr 0", "flags @1 :UInt32 data 0-3",
                                            "subscriberId @2 :Data ptr 1"};
  const std::string valueResults = "result @0 :List(Result(AnnotatedValue, Error)) ptr 0";
  const std::vector<StructTable> tables = {
      {"listNodes$Params", structOf<S::ListNodesParams>(), 0x92035429255ef5a8, 1, 2, "", listing},
      {"listNodes$Results",
       structOf<S::ListNodesResults>(),
       0xebd34bdb74c961b0,
       0,
       1,
       "",
       {"paths @0 :List(Text) ptr 0"}},
      {"listNodesJson$Params", structOf<S::ListNodesJsonParams>(), 0xcd837fe86531f6c1, 1, 2, "", listing},
      {"listNodesJson$Results",
       structOf<S::ListNodesJsonResults>(),
       0xa8151642645bfa32,
       0,
       1,
       "",
       {"nodeProps @0 :Text ptr 0"}},
      {"deprecatedGetValues$Params",
       structOf<S::DeprecatedGetValuesParams>(),
       0xcd242e1bb990dfe7,
       0,
       2,
       "",
       {"paths @0 :List(Text) ptr 0", "client @1 :Data ptr 1 = 0 bytes"}},
      {"deprecatedGetValues$Results",
       structOf<S::DeprecatedGetValuesResults>(),
       0xe948518c129575bb,
       0,
       1,
       "",
       {valueResults}},
      {"deprecatedSetValue$Params",
       structOf<S::DeprecatedSetValueParams>(),
       0xa8f6fded40f38065,
       1,
       2,
       "",
       {"path @0 :Text ptr 0", "value @1 :Value ptr 1",
        "completeWhen @2 :ReturnFromSetWhen data 0-1 = deviceAck"}},
      {"deprecatedSetValue$Results",
       structOf<S::DeprecatedSetValueResults>(),
       0x8aef0146a9595df9,
       0,
       1,
       "",
       {"result @0 :Result(VoidStruct, Error) ptr 0"}},
      {"subscribe$Params",
       structOf<S::SubscribeParams>(),
       0xb9b18be9afb1b3e4,
       0,
       1,
       "",
       {"subscription @0 :Subscription ptr 0"}},
      {"subscribe$Results",
       structOf<S::SubscribeResults>(),
       0xa0ca6692df48c93f,
       0,
       1,
       "",
       {"result @0 :Result(VoidStruct, Error) ptr 0"}},
      {"disconnectDevice$Params", structOf<S::DisconnectDeviceParams>(), 0xe682e60b2cd90782, 0, 0, "", {}},
      {"unsubscribe$Params",
       structOf<S::UnsubscribeParams>(),
       0xb16a1640db91e61c,
       0,
       2,
       "",
       {"subscriberId @0 :Data ptr 0", "paths @1 :List(Text) ptr 1"}},
      {"getSessionVersion$Params", structOf<S::GetSessionVersionParams>(), 0xd77d14cf14b3405a, 0, 0, "", {}},
      {"getSessionVersion$Results",
       structOf<S::GetSessionVersionResults>(),
       0xcc68434da57cf6b3,
       0,
       1,
       "",
       {"version @0 :Text ptr 0"}},
      {"deprecatedSetValue2$Params",
       structOf<S::DeprecatedSetValue2Params>(),
       0xdae05cd32680aba1,
       1,
       3,
       "",
       {"path @0 :Text ptr 0", "value @1 :Value ptr 1",
        "completeWhen @2 :ReturnFromSetWhen data 0-1 = deviceAck", "client @3 :Data ptr 2 = 0 bytes"}},
      {"deprecatedSetValue2$Results",
       structOf<S::DeprecatedSetValue2Results>(),
       0xfd47648e56c0e689,
       0,
       1,
       "",
       {"result @0 :Result(AnnotatedValue, Error) ptr 0"}},
      {"setValue$Params",
       structOf<S::SetValueParams>(),
       0x9fe29a10493e27c7,
       1,
       3,
       "",
       {"pathExpression @0 :Text ptr 0", "value @1 :Value ptr 1",
        "lookupMode @2 :LookupMode data 0-1 = directLookup",
        "completeWhen @3 :ReturnFromSetWhen data 2-3 = deviceAck", "client @4 :Data ptr 2 = 0 bytes"}},
      {"setValue$Results", structOf<S::SetValueResults>(), 0x9474d85f26f63900, 0, 1, "", {valueResults}},
      {"getValue$Params",
       structOf<S::GetValueParams>(),
       0xc5e872236cc4917b,
       1,
       2,
       "",
       {"pathExpression @0 :Text ptr 0", "lookupMode @1 :LookupMode data 0-1 = directLookup",
        "flags @2 :UInt32 data 4-7 = 0", "client @3 :Data ptr 1 = 0 bytes"}},
      {"getValue$Results", structOf<S::GetValueResults>(), 0xce98719dbad0a401, 0, 1, "", {valueResults}},
      {"cancel$Params", structOf<S::CancelParams>(), 0xb77c3d30c74311fc, 0, 1, "", {"client @0 :Data ptr 0"}},
      {"Subscription",
       structOf<Subscription>(),
       0xedac21a53de1b1d4,
       0,
       4,
       "",
       {"path @0 :Text ptr 0", "streamingHandle @1 :StreamingHandle ptr 1", "subscriberId @2 :Data ptr 2",
        "kwargs @3 :Kwargs ptr 3"}},
      {"Kwargs", structOf<Kwargs>(), 0x8f25ce07a664cee0, 0, 1, "", {"entries @0 :List(Entry) ptr 0"}},
      {"Kwargs.Entry",
       structOf<Kwargs::Entry>(),
       0xa2644e6fd3dc2553,
       0,
       2,
       "",
       {"key @0 :Text ptr 0", "value @1 :Value ptr 1 = (none)"}},
      {"StreamingHandle.sendValues$Params",
       structOf<StreamingHandle::SendValuesParams>(),
       0xa30bad0f967c47b6,
       0,
       1,
       "",
       {"values @0 :List(AnnotatedValue) ptr 0"}},
  };
  for (const auto& table : tables) {
    checkStruct(table);
  }
}

TEST(SchemaTable, OrchestratorAndHelloStructures) {
  const std::vector<StructTable> tables = {
      {"getKernelInfo$Params",
       structOf<Orchestrator::GetKernelInfoParams>(),
       0xcbd1693fc328df64,
       0,
       2,
       "",
       {"device @0 :DeviceIdentifier ptr 0", "devConnSettings @1 :DeviceConnectionSettings ptr 1"}},
      {"getKernelInfo$Results",
       structOf<Orchestrator::GetKernelInfoResults>(),
       0xcb4a5fc6ade29f58,
       0,
       1,
       "",
       {"result @0 :Result(KernelDescriptor, Error) ptr 0"}},
      {"getSelfKernelInfo$Params",
       structOf<Orchestrator::GetSelfKernelInfoParams>(),
       0xab64c1f13848254b,
       0,
       0,
       "",
       {}},
      {"getSelfKernelInfo$Results",
       structOf<Orchestrator::GetSelfKernelInfoResults>(),
       0xecf8b39ed4af8d7a,
       0,
       1,
       "",
       {"result @0 :Result(KernelDescriptor, Error) ptr 0"}},
      {"getTovKernelInfo$Params",
       structOf<Orchestrator::GetTovKernelInfoParams>(),
       0xff568f8e2818705f,
       0,
       0,
       "",
       {}},
      {"getTovKernelInfo$Results",
       structOf<Orchestrator::GetTovKernelInfoResults>(),
       0x8dc8e251a374095e,
       0,
       1,
       "",
       {"result @0 :Result(KernelDescriptor, Error) ptr 0"}},
      {"getCapabilityVersion$Params",
       structOf<Orchestrator::GetCapabilityVersionParams>(),
       0x953829e6032f0e2a,
       0,
       0,
       "",
       {}},
      {"getCapabilityVersion$Results",
       structOf<Orchestrator::GetCapabilityVersionResults>(),
       0xa93cc9ba0f271aec,
       0,
       1,
       "",
       {"version @0 :Text ptr 0"}},
      {"Orchestrator.Error",
       structOf<Orchestrator::Error>(),
       0x8e3d8f0587488365,
       1,
       1,
       "",
       {"code @0 :ErrorCode data 0-1", "message @1 :Text ptr 0"}},
      {"DeviceConnectionSettings",
       structOf<DeviceConnectionSettings>(),
       0x9e93174950a60922,
       1,
       0,
       "",
       {"interface @0 :DeviceInterface data 0-1", "disableKernelAutoLaunch @1 :Bool bit 16",
        "apiLevel @2 :UInt8 data 3 = 6"}},
      {"DeviceIdentifier",
       structOf<DeviceIdentifier>(),
       0xad910ed0a4f023e7,
       0,
       1,
       "",
       {"deviceId @0 :Text ptr 0"}},
      {"KernelDescriptor",
       structOf<KernelDescriptor>(),
       0xb16d65575faa88ac,
       1,
       3,
       "",
       {"host @0 :Text ptr 0", "port @1 :UInt16 data 0-1", "protocol @2 :ClientWireProtocol data 2-3",
        "uid @4 :Data ptr 1", "isRemote @5 :Bool bit 48", "version @6 :Text ptr 2",
        "deprecatedSessionProtocolVersion @3 :UInt16 data 4-5"}},
      {"HelloMsg",
       structOf<HelloMsg>(),
       0xd62994dbff882318,
       1,
       2,
       "",
       {"kind @0 :Kind data 0-1", "protocol @1 :Protocol data 2-3 = capnp", "schema @2 :Text ptr 0",
        "k7Ver @3 :Text ptr 1"}},
  };
  for (const auto& table : tables) {
    checkStruct(table);
  }
}

struct MethodRow {
  unsigned ordinal;
  const char* name;
  uint64_t params;
  uint64_t results;
};

// Methods by ordinal with their parameter and result ids; `declared` the names in declaration order.
void checkInterface(capnp::InterfaceSchema schema, uint64_t id, const std::vector<MethodRow>& methods,
                    const std::vector<std::string>& declared) {
  SCOPED_TRACE(schema.getShortDisplayName().cStr());
  EXPECT_EQ(schema.getProto().getId(), id);
  EXPECT_EQ(schema.getProto().getInterface().getSuperclasses().size(), 0u);
  const auto actual = schema.getMethods();
  ASSERT_EQ(actual.size(), methods.size());
  std::vector<std::string> order(actual.size());
  for (const auto& row : methods) {
    const auto method = actual[row.ordinal];
    EXPECT_EQ(method.getOrdinal(), row.ordinal);
    EXPECT_EQ(std::string(method.getProto().getName().cStr()), row.name);
    EXPECT_EQ(method.getParamType().getProto().getId(), row.params) << row.name;
    EXPECT_EQ(method.getResultType().getProto().getId(), row.results) << row.name;
    order[method.getProto().getCodeOrder()] = row.name;
  }
  EXPECT_EQ(order, declared);
}

constexpr uint64_t kVoidStruct = 0xdf7fe8e981437816;

TEST(SchemaTable, Interfaces) {
  checkInterface(Schema::from<Session>(), 0xb9d445582da4a55c,
                 {{0, "listNodes", 0x92035429255ef5a8, 0xebd34bdb74c961b0},
                  {1, "deprecatedGetValues", 0xcd242e1bb990dfe7, 0xe948518c129575bb},
                  {2, "deprecatedSetValue", 0xa8f6fded40f38065, 0x8aef0146a9595df9},
                  {3, "subscribe", 0xb9b18be9afb1b3e4, 0xa0ca6692df48c93f},
                  {4, "disconnectDevice", 0xe682e60b2cd90782, kVoidStruct},
                  {5, "listNodesJson", 0xcd837fe86531f6c1, 0xa8151642645bfa32},
                  {6, "unsubscribe", 0xb16a1640db91e61c, kVoidStruct},
                  {7, "getSessionVersion", 0xd77d14cf14b3405a, 0xcc68434da57cf6b3},
                  {8, "deprecatedSetValue2", 0xdae05cd32680aba1, 0xfd47648e56c0e689},
                  {9, "setValue", 0x9fe29a10493e27c7, 0x9474d85f26f63900},
                  {10, "getValue", 0xc5e872236cc4917b, 0xce98719dbad0a401},
                  {11, "cancel", 0xb77c3d30c74311fc, kVoidStruct}},
                 {"getSessionVersion", "listNodes", "getValue", "setValue", "cancel", "subscribe",
                  "unsubscribe", "disconnectDevice", "listNodesJson", "deprecatedSetValue",
                  "deprecatedSetValue2", "deprecatedGetValues"});
  // A streaming method's result is the RPC library's StreamResult.
  checkInterface(Schema::from<StreamingHandle>(), 0xf51e28a7f5b41574,
                 {{0, "sendValues", 0xa30bad0f967c47b6, 0x995f9a3377c0b16e}}, {"sendValues"});
  checkInterface(Schema::from<Orchestrator>(), 0xc4f8eb57ff6a6601,
                 {{0, "getKernelInfo", 0xcbd1693fc328df64, 0xcb4a5fc6ade29f58},
                  {1, "getSelfKernelInfo", 0xab64c1f13848254b, 0xecf8b39ed4af8d7a},
                  {2, "getTovKernelInfo", 0xff568f8e2818705f, 0x8dc8e251a374095e},
                  {3, "getCapabilityVersion", 0x953829e6032f0e2a, 0xa93cc9ba0f271aec}},
                 {"getCapabilityVersion", "getKernelInfo", "getSelfKernelInfo", "getTovKernelInfo"});
}

void checkEnum(capnp::EnumSchema schema, uint64_t id, const std::vector<std::string>& enumerants) {
  SCOPED_TRACE(schema.getShortDisplayName().cStr());
  EXPECT_EQ(schema.getProto().getId(), id);
  std::vector<std::string> names;
  for (const auto enumerant : schema.getEnumerants()) {
    EXPECT_EQ(enumerant.getOrdinal(), names.size());
    EXPECT_EQ(enumerant.getProto().getCodeOrder(), names.size());
    names.push_back(enumerant.getProto().getName());
  }
  EXPECT_EQ(names, enumerants);
}

TEST(SchemaTable, Enumerations) {
  checkEnum(Schema::from<ReturnFromSetWhen>(), 0xdd2da53aac55edf9,
            {"asap", "deviceAck", "unusedAsync", "unusedTransactional"});
  checkEnum(Schema::from<LookupMode>(), 0xda5049b5e072f425, {"directLookup", "withExpansion"});
  checkEnum(Schema::from<ErrorKind>(), 0xb7e671e24a9802bd,
            {"ok", "cancelled", "unknown", "notFound", "overwhelmed", "badRequest", "unimplemented",
             "internal", "unavailable", "timeout"});
  checkEnum(Schema::from<Orchestrator::ErrorCode>(), 0xfbae13420614145a,
            {"ok", "unknown", "kernelNotFound", "illegalDeviceIdentifier", "deviceNotVisible",
             "kernelLaunchFailure", "firmwareUpdateRequired", "interfaceMismatch", "differentInterfaceInUse",
             "deviceInUse", "unsupportedApiLevel", "badRequest"});
  checkEnum(Schema::from<DeviceInterface>(), 0xb2cb5725fb3efecc, {"none", "usb", "eth1g", "pcie", "unknown"});
  checkEnum(Schema::from<ClientWireProtocol>(), 0xe1f874dc54525678, {"binmsg", "capnp"});
  checkEnum(Schema::from<HelloMsg::Kind>(), 0x8dc0ce66c2de04e2, {"unknown", "orchestrator", "drn", "client"});
  checkEnum(Schema::from<HelloMsg::Protocol>(), 0xe737d5f7b51820cf, {"unknown", "capnp", "http"});
}

uint64_t nestedId(capnp::Schema parent, kj::StringPtr name) {
  for (const auto nested : parent.getProto().getNestedNodes()) {
    if (nested.getName() == name) {
      return nested.getId();
    }
  }
  return 0;
}

TEST(SchemaTable, Constants) {
  EXPECT_EQ(nestedId(Schema::from<Session>(), "capabilityVersion"), 0xb750ae1c962f02d0u);
  EXPECT_EQ(std::string(Session::CAPABILITY_VERSION.get().cStr()), "1.17.0");
  EXPECT_EQ(nestedId(Schema::from<Orchestrator>(), "capabilityVersion"), 0xec935c8e365f8155u);
  EXPECT_EQ(std::string(Orchestrator::CAPABILITY_VERSION.get().cStr()), "1.8.0");
  EXPECT_EQ(nestedId(Schema::from<HelloMsg>(), "fixedLength"), 0x9e6be575b808b8a5u);
  EXPECT_EQ(HelloMsg::FIXED_LENGTH, 256);
  // The generic Result names its two parameters.
  const auto parameters = Schema::from<Result<>>().getGeneric().getProto().getParameters();
  ASSERT_EQ(parameters.size(), 2u);
  EXPECT_EQ(std::string(parameters[0].getName().cStr()), "Type");
  EXPECT_EQ(std::string(parameters[1].getName().cStr()), "Error");
}

}  // namespace
}  // namespace oxmira_capnp
