// Values, results and errors of a kernel's answers as the programming interface's values and exceptions.

#include <capnp/any.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/capnp_api_deserializer.h"
#include "io/protocol/session/capnp/client/capnp_messages.h"
#include "io/protocol/session/capnp/client/server_error.h"
#include "logging/log_capture.h"

namespace oxmira {
namespace {

using oxmira_capnp::AnnotatedValue;
using oxmira_capnp::Session;
using oxmira_capnp::Value;
using oxmira_capnp::ValueResult;
using testing::AnnotatedMessage;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::makeResponse;
using D = CapnpApiDeserializer;

// Builds capnp messages and responses in memory and checks the values, set outcomes, events and
// exceptions that the deserializer makes of them. Single values are handed as readers to the
// static functions of D, whole answers go through resultsOf or makeResponse into parseResponse.
// Answers to a get take two steps: the first parseResponse yields a variant over the current and
// the deprecated reply, the second converts its first node to the requested type. Log output is
// read through a LogCapture, which has to exist before the call it observes.
constexpr const char* kRatePath = "/dev1234/demods/0/rate";
constexpr const char* kNonConformant = "Received non-conformant response from server.";

// Runs `call` and returns the system exception it raised.
template <class E = Exception, class F>
E caught(F&& call) {
  // An exception that does not derive from E passes through this handler, so the test fails with
  // the type that was really raised instead of a misleading match.
  try {
    call();
  } catch (const E& e) {
    // The copy has the static type E. A test that depends on a derived type has to name it, as in
    // caught<ApiTypeMismatchException>; the default accepts every class below Exception.
    return e;
  }
  // ADD_FAILURE records the failure and goes on, which a function with a return value needs, since
  // FAIL would return without one. The throw that follows ends the function.
  ADD_FAILURE() << "nothing raised";
  throw std::logic_error("nothing raised");
}

// Only the end of each line is compared, so whatever the logger writes in front of the level and
// text does not matter. An empty log gives false.
bool warned(logging::testing::LogCapture& log, const std::string& text) {
  for (const auto& line : log.lines()) {
    if (line.ends_with(text)) return true;
  }
  return false;
}

TEST(CapnpDeserializer, IntegersAndDoublesConvertIntoEachOther) {
  AnnotatedMessage integer(kRatePath, 17);
  // The same integer node serves the integer, the floating point and the timestamped form; the
  // last also takes 17 from the metadata.
  integer.value().setInt64(7);
  EXPECT_EQ(D::convertTo<long long>(integer.reader()), 7);
  EXPECT_EQ(D::convertTo<double>(integer.reader()), 7.0);
  const auto ts = D::convertTo<VXIntegerDataTS>(integer.reader());
  EXPECT_EQ(ts.timestamp, 17u);
  EXPECT_EQ(ts.value, 7);

  // 2^53 + 1 is 9007199254740993, the first positive integer that a double cannot hold, so the
  // read gives 9007199254740992. Unlike the opposite direction, this loss is not logged.
  integer.value().setInt64((1LL << 53) + 1);
  logging::testing::LogCapture log;
  EXPECT_EQ(D::convertTo<double>(integer.reader()), static_cast<double>((1LL << 53) + 1));
  EXPECT_TRUE(log.lines().empty());

  // Unwritten values read as integer 0, with the metadata's timestamp.
  AnnotatedMessage unwritten(kRatePath, 5);
  EXPECT_EQ(D::convertTo<long long>(unwritten.reader()), 0);
  EXPECT_EQ(D::convertTo<VXDoubleDataTS>(unwritten.reader()).timestamp, 5u);
  // An unwritten value counts as a number in the kind check too, so a complex read is refused with
  // the same hint as for a written integer.
  EXPECT_THAT(caught([&] { D::convertTo<std::complex<double>>(unwritten.reader()); }).what(),
              HasSubstr("it holds a number, which getDouble and getInt read"));
}

TEST(CapnpDeserializer, DoubleAsIntegerRoundsHalfAwayFromZeroAndWarnsOnLoss) {
  struct Row {
    double value;
    long long expected;
    bool warns;
  };
  // Halves go away from zero: 2.5 gives 3, where rounding to even would give 2. Values outside the
  // range of long long stop at its limits, and NaN gives 0. Only 2.0 survives unchanged and stays
  // silent. The minimum is written as a subtraction because 9223372036854775808 does not fit a
  // long long literal.
  const std::vector<Row> rows = {{2.5, 3, true},
                                 {-2.5, -3, true},
                                 {2.0, 2, false},
                                 {1e300, 9223372036854775807LL, true},
                                 {-1e300, -9223372036854775807LL - 1, true},
                                 {std::nan(""), 0, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // A new capture for each row keeps the warning of an earlier row from satisfying a later one,
    // and from breaking the silent row.
    logging::testing::LogCapture log;
    AnnotatedMessage message(kRatePath, 0);
    message.value().setDouble(row.value);
    EXPECT_EQ(D::convertTo<long long>(message.reader()), row.expected);
    // {:f} prints six decimals, so 2.5 appears as 2.500000. Building the expected text with the
    // same format also covers the long digits of 1e300 and the spelling of NaN.
    const std::string warning =
        fmt::format("[warning] Getting the double value {:f} from path '{}' as an integer loses precision.",
                    row.value, kRatePath);
    EXPECT_EQ(warned(log, warning), row.warns) << ::testing::PrintToString(log.lines());
  }
}

TEST(CapnpDeserializer, ComplexAndBytesAcceptOnlyTheirOwnKind) {
  AnnotatedMessage complex(kRatePath, 3);
  auto number = complex.value().initComplex();
  number.setReal(1.5);
  number.setImag(-2.0);
  EXPECT_EQ(D::convertTo<std::complex<double>>(complex.reader()), std::complex<double>(1.5, -2.0));

  AnnotatedMessage text(kRatePath, 3);
  // The bytes come back without a terminating zero: two letters and the value 1. Byte array events
  // differ here, as they carry the terminator in their payload.
  text.value().setString("ab\x01");
  EXPECT_EQ(D::convertTo<std::vector<unsigned char>>(text.reader()),
            (std::vector<unsigned char>{'a', 'b', 1}));
  // Empty text is a valid value that gives an empty vector, not a mismatch. It still counts as
  // text, so the integer read below is refused.
  text.value().setString("");
  EXPECT_TRUE(D::convertTo<std::vector<unsigned char>>(text.reader()).empty());
  EXPECT_THROW(D::convertTo<long long>(text.reader()), ApiTypeMismatchException);
}

TEST(CapnpDeserializer, MismatchNamesPathWhatTheGetterReadsAndWhatTheNodeHolds) {
  // Each row pairs a setter for the node's kind with a getter that cannot read it. The two text
  // fragments are the variable parts of the message: what the getter wanted and what the node
  // holds.
  struct Row {
    std::function<void(Value::Builder)> set;
    std::function<void(AnnotatedValue::Reader)> convert;
    const char* reads;
    const char* holds;
  };
  // The converted results are dropped, as these calls matter only for the exception they raise.
  const auto asInteger = [](AnnotatedValue::Reader v) { D::convertTo<long long>(v); };
  const auto asDouble = [](AnnotatedValue::Reader v) { D::convertTo<double>(v); };
  const auto asComplex = [](AnnotatedValue::Reader v) { D::convertTo<std::complex<double>>(v); };
  const auto asBytes = [](AnnotatedValue::Reader v) { D::convertTo<std::vector<unsigned char>>(v); };
  const char* const number = "a number, which getDouble and getInt read";
  const char* const streamed = "streamed data, which poll reads after subscribe";
  // The hint depends on what the node holds, not on the getter: a boolean, a double and an integer
  // all count as numbers, while sample lists and most vector records share the hint about poll.
  // Demodulator data has a hint of its own.
  const std::vector<Row> rows = {
      {[](auto v) { v.setBool(true); }, asComplex, "a complex number", number},
      {[](auto v) { v.setDouble(1); }, asComplex, "a complex number", number},
      {[](auto v) { v.setInt64(1); }, asBytes, "bytes or text", number},
      {[](auto v) { v.initComplex(); }, asDouble, "a number", "a complex number, which getComplex reads"},
      {[](auto v) { v.setString("x"); }, asInteger, "a number", "bytes or text, which getByte and getString read"},
      {[](auto v) { v.initStreamingError(); }, asDouble, "a number",
       "an error of its data stream, which poll reports after subscribe"},
      {[](auto v) { v.initNone(); }, asBytes, "bytes or text", "no value, which no getter reads"},
      {[](auto v) { v.initVectorData(); }, asDouble, "a number", "a vector, which get reads (or poll after subscribe)"},
      {[](auto v) { v.initLargeVectorData(); }, asBytes, "bytes or text",
       "a vector, which get reads (or poll after subscribe)"},
      {[](auto v) { v.initVectorCntSamples(2); }, asInteger, "a number", streamed},
      {[](auto v) { v.initVectorTriggerSamples(1); }, asDouble, "a number", streamed},
      {[](auto v) { v.initCntSample(); }, asDouble, "a number", streamed},
      {[](auto v) { v.initKvtBoxcarData(); }, asComplex, "a complex number", streamed},
      {[](auto v) { v.initKvtScopeData(); }, asBytes, "bytes or text", streamed},
      {[](auto v) { v.initKvtDemodData(); }, asInteger, "a number",
       "demodulator samples, which poll reads after subscribe"},
  };
  for (const auto& row : rows) {
    // The path contains %s to show that it reaches the message as plain text and is not taken for
    // a format string.
    AnnotatedMessage message("/dev1/100%s", 0);
    row.set(message.value());
    const auto e = caught<ApiTypeMismatchException>([&] { row.convert(message.reader()); });
    EXPECT_EQ(e.code().value(), VX_ERROR_NOT_SUPPORTED);
    // The whole description is compared, so the order of path, wanted kind and held kind is fixed,
    // as is the final full stop.
    EXPECT_EQ(e.descriptionText(),
              fmt::format("Node /dev1/100%s cannot be read as {}: it holds {}.", row.reads, row.holds));
  }
  // Without metadata the path reads as empty and appears as '' in the message, while a path that
  // is present appears without quotes. The missing metadata does not replace the mismatch as the
  // reported error.
  AnnotatedMessage withoutMetadata;
  withoutMetadata.value().setString("x");
  EXPECT_THAT(caught([&] { D::convertTo<double>(withoutMetadata.reader()); }).what(),
              HasSubstr("Node '' cannot be read as a number"));
}

TEST(CapnpDeserializer, SetOutcomeNeverRefusesAKind) {
  AnnotatedMessage message(kRatePath, 0);
  message.value().setInt64(4);
  // The type of the literal selects what the expected outcome holds: 4LL an integer here, 0.5 a
  // double below.
  EXPECT_EQ(D::convertTo<D::SetOutcome>(message.reader()), D::SetOutcome(4LL));
  message.value().setDouble(0.5);
  EXPECT_EQ(D::convertTo<D::SetOutcome>(message.reader()), D::SetOutcome(0.5));
  // Only the imaginary part is written; the real part keeps its default of 0, hence the expected
  // (0, 1).
  message.value().initComplex().setImag(1);
  EXPECT_EQ(D::convertTo<D::SetOutcome>(message.reader()), D::SetOutcome(std::complex<double>(0, 1)));
  // These kinds give an empty outcome where the getters would raise a mismatch or, for a boolean,
  // read a number. One message is reused, since each setter switches the union to its own
  // alternative.
  for (const auto& set : std::vector<std::function<void(Value::Builder)>>{
           [](auto v) { v.setBool(true); }, [](auto v) { v.setString("s"); },
           [](auto v) { v.initStreamingError(); }, [](auto v) { v.initNone(); }}) {
    set(message.value());
    EXPECT_FALSE(D::convertTo<D::SetOutcome>(message.reader()).has_value());
  }
}

TEST(CapnpDeserializer, SyncTimestampReadsDeviceAndTimestampOfThePath) {
  AnnotatedMessage message("/dev1234/raw/stats/sync", 99);
  // The value itself does not show up in the result: the serial 1234 comes from the path and 99
  // from the metadata timestamp.
  message.value().setBool(true);
  EXPECT_EQ(D::convertTo<SyncTimestamp>(message.reader()), (SyncTimestamp{DeviceSerial(1234), 99}));
  // The path starts with vx instead of a device name, so there is no serial to read and the
  // conversion raises.
  AnnotatedMessage server("/vx/raw/stats/sync", 1);
  EXPECT_THROW(D::convertTo<SyncTimestamp>(server.reader()), Exception);
}

TEST(CapnpDeserializer, KindBeyondTheSchemaIsRefused) {
  AnnotatedMessage message(kRatePath, 0);
  auto value = message.value();
  // The generated setters can only select kinds that the schema knows, so the test writes the
  // union's discriminant directly. It follows the eight bytes of the integer, and its low byte is
  // byte 8 of the data section.
  capnp::AnyStruct::Builder(std::move(value)).getDataSection()[8] = 19;
  // SetOutcome is included because it accepts each known kind it is tested with; a kind outside
  // the schema is refused even there.
  for (const auto& convert :
       std::vector<std::function<void()>>{[&] { D::convertTo<double>(message.reader()); },
                                          [&] { D::convertTo<D::SetOutcome>(message.reader()); }}) {
    EXPECT_STREQ(caught(convert).what(), "Value::Reader contains an unknown union alternative");
  }
}

TEST(CapnpDeserializer, ServerErrorsBecomeNotFoundOrServerExceptions) {
  struct Row {
    uint32_t code;
    oxmira_capnp::ErrorKind kind;
    bool notFound;
    uint32_t raised;
  };
  using K = oxmira_capnp::ErrorKind;
  // The code decides the exception type, not the kind: 0x8000 with NOT_FOUND still gives a server
  // exception. The kind OK does not suppress the error either. Code 0 would mean success, so it is
  // raised as 0x8000, while the unusual 0x123456 passes unchanged.
  for (const auto& row : std::vector<Row>{{0x4003, K::NOT_FOUND, true, 0x4003},
                                          {0x8000, K::NOT_FOUND, false, 0x8000},
                                          {0x8010, K::OK, false, 0x8010},
                                          {0x123456, K::UNKNOWN, false, 0x123456},
                                          {0, K::UNKNOWN, false, 0x8000}}) {
    capnp::MallocMessageBuilder message;
    auto error = message.initRoot<oxmira_capnp::Error>();
    error.setCode(row.code);
    error.setKind(row.kind);
    error.setMessage("no such node");
    try {
      rethrowServerError(error.asReader());
      // Reached only if rethrowServerError returns, which it must not do for any error, whatever
      // its code or kind.
      ADD_FAILURE();
    } catch (const ClientException& e) {
      // Both types are tested through the common base, so each row proves that one of them is
      // raised and the other is not.
      EXPECT_EQ(dynamic_cast<const ApiNotFoundException*>(&e) != nullptr, row.notFound) << row.code;
      EXPECT_EQ(dynamic_cast<const ApiServerException*>(&e) != nullptr, !row.notFound) << row.code;
      EXPECT_EQ(static_cast<uint32_t>(e.code().value()), row.raised);
      EXPECT_THAT(e.what(), HasSubstr("no such node"));
    }
  }
  // An Error without data raises the general code, never the success code.
  capnp::MallocMessageBuilder empty;
  const auto e =
      caught<ApiServerException>([&] { rethrowServerError(empty.initRoot<oxmira_capnp::Error>()); });
  EXPECT_EQ(e.code().value(), VX_ERROR_GENERAL);
}

void fillResults(capnp::List<ValueResult>::Builder results,
                 const std::vector<std::function<void(ValueResult::Builder)>>& fills) {
  // The list must already have room for all fills, which resultsOf ensures by taking its length
  // from the same vector.
  for (unsigned i = 0; i < fills.size(); ++i) fills[i](results[i]);
}

// The closure keeps its own copy of the value, so it can be stored in a std::function and run
// later, when resultsOf builds the message. No metadata is written, so path and timestamp stay at
// their defaults.
auto okValue(double value) {
  return [value](ValueResult::Builder r) { r.initOk().initValue().setDouble(value); };
}
// The message is kept as a pointer, not copied, so the text must outlive the closure; string
// literals do. The kind stays unset, because the code alone picks the exception.
auto errWith(uint32_t code, const char* message) {
  return [code, message](ValueResult::Builder r) {
    auto error = r.initErr();
    error.setCode(code);
    error.setMessage(message);
  };
}
// `err` selected, its Error pointer null.
template <class ResultBuilder>
void selectErrWithoutError(ResultBuilder result) {
  // initErr has to come first, as it sets the discriminant. Disowning then detaches the Error but
  // leaves `err` selected, a state that the setters alone do not produce.
  result.initErr();
  result.disownErr();
}
auto errWithoutError() {
  return [](ValueResult::Builder r) { selectErrWithoutError(r); };
}

template <class Results>
capnp::Response<Results> resultsOf(const std::vector<std::function<void(ValueResult::Builder)>>& fills) {
  // An empty vector still creates a list, of length zero. That differs from a response whose
  // result was never initialised, and the tests below cover both.
  return makeResponse<Results>([&](auto root) { fillResults(root.initResult(fills.size()), fills); });
}

TEST(CapnpDeserializer, GetResponsesYieldTheFirstNodesValue) {
  // The index tells which form the server answered with: 0 for the current reply, 1 for the
  // deprecated one. The second node's 2.5 is ignored.
  auto current = D::parseResponse(resultsOf<Session::GetValueResults>({okValue(1.5), okValue(2.5)}));
  EXPECT_EQ(current.index(), 0u);
  EXPECT_EQ(D::parseResponse<VXDoubleDataTS>(current).value, 1.5);
  auto old = D::parseResponse(resultsOf<Session::DeprecatedGetValuesResults>({okValue(3.5)}));
  EXPECT_EQ(old.index(), 1u);
  // The integer form follows the same rounding as a direct conversion: 3.5 becomes 4.
  EXPECT_EQ(D::parseResponse<VXIntegerDataTS>(old).value, 4);

  // The first step accepts a reply whose first node failed; the error is raised only on
  // conversion. The valid value of the second node does not stand in for it.
  auto failed = D::parseResponse(resultsOf<Session::GetValueResults>({errWith(0x4003, "gone"), okValue(1)}));
  EXPECT_THROW(D::parseResponse<VXDoubleDataTS>(failed), ApiNotFoundException);
}

TEST(CapnpDeserializer, AnswersWithoutTheirContentAreNonConformant) {
  // Three sorts of emptiness are covered: a result that was never set, a list without elements,
  // and an `err` without its Error. Get answers run through both steps, so the test leaves open
  // which of them refuses.
  const std::vector<std::function<void()>> answers = {
      [] { D::parseResponse(makeResponse<Session::GetValueResults>([](auto) {})); },
      [] { D::parseResponse(makeResponse<Session::DeprecatedGetValuesResults>([](auto) {})); },
      [] { D::parseResponse<VXDoubleDataTS>(D::parseResponse(resultsOf<Session::GetValueResults>({}))); },
      [] {
        D::parseResponse<VXDoubleDataTS>(
            D::parseResponse(resultsOf<Session::GetValueResults>({errWithoutError()})));
      },
      [] { D::parseResponse(resultsOf<Session::SetValueResults>({})); },
      [] {
        // One good value does not rescue the answer: the incomplete second result makes the whole
        // of it non-conformant.
        D::parseResponse(resultsOf<Session::SetValueResults>({okValue(1), errWithoutError()}));
      },
      [] { D::parseResponse(makeResponse<Session::SetValueResults>([](auto) {})); },
      [] { D::parseResponse(makeResponse<Session::DeprecatedSetValue2Results>([](auto) {})); },
      [] { D::parseResponse(makeResponse<Session::SubscribeResults>([](auto) {})); },
      [] {
        D::parseResponse(
            makeResponse<Session::SubscribeResults>([](auto r) { selectErrWithoutError(r.initResult()); }));
      },
      [] {
        D::parseResponse(makeResponse<Session::DeprecatedSetValueResults>(
            [](auto r) { selectErrWithoutError(r.initResult()); }));
      },
      [] { D::parseResponse(makeResponse<Session::ListNodesResults>([](auto) {})); },
  };
  for (size_t i = 0; i < answers.size(); ++i) {
    logging::testing::LogCapture log;
    // Each answer must both raise and log. The index is appended because the lambdas have no names
    // to identify a failing one.
    EXPECT_THAT(caught<ApiInternalException>(answers[i]).what(), HasSubstr(kNonConformant)) << i;
    EXPECT_TRUE(warned(log, "Server returned an empty response, which is not allowed")) << i;
  }
}

TEST(CapnpDeserializer, SetResultsRaiseTheLastErrorAndLogTheOthers) {
  logging::testing::LogCapture log;
  // Of the errors 0x8001, 0x8002 and 0x8003 the last is raised, and the other two are logged in
  // their order. The raised one is not logged as well, hence exactly two lines.
  auto three = resultsOf<Session::SetValueResults>(
      {errWith(0x8001, "first"), okValue(1), errWith(0x8002, "second"), errWith(0x8003, "third")});
  EXPECT_EQ(caught<ApiServerException>([&] { D::parseResponse(std::move(three)); }).code().value(), 0x8003);
  const auto lines = log.lines();
  // ASSERT stops the test here if the count is wrong, as the next checks index into the lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], EndsWith("[error] first"));
  EXPECT_THAT(lines[1], EndsWith("[error] second"));

  // Values that follow an error do not hide it: 0x8004 is raised although the last two nodes were
  // set.
  auto errorThenValues = resultsOf<Session::SetValueResults>({errWith(0x8004, "x"), okValue(1), okValue(2)});
  EXPECT_EQ(caught<ApiServerException>([&] { D::parseResponse(std::move(errorThenValues)); }).code().value(),
            0x8004);
  // Without errors the outcome is the value of the last node, 2.0.
  EXPECT_EQ(D::parseResponse(resultsOf<Session::SetValueResults>({okValue(1), okValue(2)})),
            D::SetOutcome(2.0));

  // A streamed error inside an `ok` result is a value without a number, so it gives an empty
  // outcome and no exception.
  auto streamedError = resultsOf<Session::SetValueResults>(
      {[](ValueResult::Builder r) { r.initOk().initValue().initStreamingError(); }});
  EXPECT_FALSE(D::parseResponse(std::move(streamedError)).has_value());

  EXPECT_EQ(D::parseResponse(makeResponse<Session::DeprecatedSetValue2Results>(
                [](auto r) { r.initResult().initOk().initValue().setInt64(9); })),
            D::SetOutcome(9LL));
  EXPECT_THROW(D::parseResponse(makeResponse<Session::DeprecatedSetValue2Results>(
                   [](auto r) { r.initResult().initErr().setCode(0x4003); })),
               ApiNotFoundException);
}

TEST(CapnpDeserializer, SubscribeAndOldestSetResults) {
  EXPECT_NO_THROW(
      D::parseResponse(makeResponse<Session::SubscribeResults>([](auto r) { r.initResult().initOk(); })));
  // initResult alone leaves the union at its default alternative, and that counts as success; this
  // reply carries no value to check.
  EXPECT_NO_THROW(
      D::parseResponse(makeResponse<Session::DeprecatedSetValueResults>([](auto r) { r.initResult(); })));
  EXPECT_EQ(caught<ApiServerException>([] {
              D::parseResponse(makeResponse<Session::SubscribeResults>(
                  [](auto r) { r.initResult().initErr().setCode(0x8015); }));
            })
                .code()
                .value(),
            0x8015);
  // The result's discriminant sits at the start of its data section. The value 2 lies past the
  // known alternatives, so it is refused instead of being read as success or error.
  EXPECT_STREQ(caught([] {
                 D::parseResponse(makeResponse<Session::SubscribeResults>(
                     [](auto r) { capnp::AnyStruct::Builder(r.initResult()).getDataSection()[0] = 2; }));
               }).what(),
               "Result::Reader contains an unknown union alternative");
}

TEST(CapnpDeserializer, ListingsKeepTheServersOrder) {
  // The paths are deliberately unsorted and include an empty one, so sorting or dropping entries
  // would show.
  auto response = makeResponse<Session::ListNodesResults>([](auto r) {
    auto paths = r.initPaths(3);
    paths.set(0, "/dev1/b");
    paths.set(1, "/dev1/a");
    paths.set(2, "");
  });
  EXPECT_EQ(D::parseResponse(std::move(response)), (std::vector<std::string>{"/dev1/b", "/dev1/a", ""}));
}

TEST(CapnpDeserializer, MalformedAnswersAreNonConformant) {
  // The value pointer of the annotated value holds a list where a structure belongs.
  auto response = resultsOf<Session::GetValueResults>({[](ValueResult::Builder r) {
    auto annotated = r.initOk();
    capnp::AnyStruct::Builder(std::move(annotated)).getPointerSection()[1].initAs<capnp::List<uint32_t>>(3);
  }});
  // The first step does not follow the broken pointer, so it succeeds. The fault surfaces when the
  // value is read, and arrives as the system's own exception type.
  auto get = D::parseResponse(std::move(response));
  const auto e = caught<ApiInternalException>([&] { D::parseResponse<VXDoubleDataTS>(get); });
  EXPECT_THAT(e.what(), HasSubstr(kNonConformant));
  // The text from the capnp library stays in the message next to the general sentence, so the
  // cause can still be found.
  EXPECT_THAT(e.what(), HasSubstr("struct pointer"));
}

TEST(CapnpDeserializer, EventsOfGetRepliesUseLevelSixAndQueuesTheirOwnLevel) {
  auto allocator = DynamicVxEventAllocator::create();
  AnnotatedMessage integer(kRatePath, 8);
  integer.value().setInt64(3);
  // The static call has no level argument and gives the timestamped type. The object built with
  // VX_API_LEVEL1 below gives the plain type for the same value.
  EXPECT_EQ(D::fillEvent(integer.reader(), *allocator).valueType(), VX_VALUE_TYPE_INTEGER_DATA_TS);
  AnnotatedMessage text(kRatePath, 8);
  text.value().setString("t");
  EXPECT_EQ(D::fillEvent(text.reader(), *allocator).valueType(), VX_VALUE_TYPE_BYTE_ARRAY_TS);

  // Both entries refer to the same message, which suffices for a run: two integers are packed into
  // one event and both count as used.
  const std::vector<AnnotatedValue::Reader> queue = {integer.reader(), integer.reader()};
  const auto [event, used] = D(VX_API_LEVEL1).fillEvent(queue.begin(), queue.end(), *allocator);
  EXPECT_EQ(event.valueType(), VX_VALUE_TYPE_INTEGER_DATA);
  EXPECT_EQ(used, 2u);
}

}  // namespace
}  // namespace oxmira
