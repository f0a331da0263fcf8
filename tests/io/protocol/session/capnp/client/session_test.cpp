// The asynchronous session against an in-process kernel: requests per schema version, listings, gets and
// lazy events, sets, deprecated sets, outcome lists and transactions, subscriptions and the device
// disconnect.

#include <capnp/schema.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstring>
#include <optional>
#include <thread>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/basic_async_capnp_connection.h"
#include "io/protocol/session/capnp/client/capnp_messages.h"
#include "io/protocol/session/capnp/client/capnp_traits.h"
#include "io/protocol/session/capnp/client/fake_session.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "logging/log_capture.h"

namespace oxmira {
namespace {

using oxmira_capnp::Session;
using testing::deliver;
using ::testing::ElementsAre;
using testing::uuidOf;
using testing::failureOf;
using testing::FakeSession;
using testing::FakeSessionHarness;
using ::testing::HasSubstr;
using testing::listing;
using testing::RecordingSink;
using testing::refusal;
using S = oxmira_capnp::Session;
using ValueResultBuilder = oxmira_capnp::ValueResult::Builder;

// The versions lie around the two changes of method: sets use deprecatedSetValue at 1.1.0 and
// deprecatedSetValue2 at 1.2.0 and 1.4.9, and from 1.5.0 on gets and sets use getValue and
// setValue. 1.10.0 is there because it sorts before 1.5.0 when compared as text.
const SemVer kOldest{1, 1, 0};
const SemVer kAck{1, 2, 0};
const SemVer kOld{1, 4, 9};
const SemVer kNew{1, 5, 0};
const SemVer kNewer{1, 10, 0};

// Fills one result entry in place; initOk() also selects the success side of the union. The path
// has to be given since the tests read it back from the converted answer.
void okInteger(ValueResultBuilder result, const char* path, int64_t value, uint64_t timestamp = 0) {
  auto annotated = result.initOk();
  auto metadata = annotated.initMetadata();
  metadata.setPath(path);
  metadata.setTimestamp(timestamp);
  annotated.initValue().setInt64(value);
}

void okDouble(ValueResultBuilder result, const char* path, double value) {
  auto annotated = result.initOk();
  annotated.initMetadata().setPath(path);
  annotated.initValue().setDouble(value);
}

// An empty message is still written, and the set tests below rely on it to stand for a kernel that
// gives no text.
void errEntry(ValueResultBuilder result, uint32_t code, const char* message) {
  auto error = result.initErr();
  error.setCode(code);
  error.setMessage(message);
}

// The subscriber id of a group, recomputed from a recorded client id.
boost::uuids::uuid expectedSubscriberId(const boost::uuids::uuid& client, uint64_t group) {
  // The group number goes in as eight bytes, lowest first, whatever the byte order of the host:
  // group 1 is 01 followed by seven zeros.
  unsigned char name[8];
  for (int i = 0; i < 8; ++i) name[i] = static_cast<unsigned char>(group >> (8 * i));
  // A name-based UUID with the client id as its namespace, so the same group number gives
  // different ids for different clients.
  return boost::uuids::name_generator_sha1(client)(name, sizeof name);
}

// The raw data-section bytes of a 16-bit field of a parameter struct, as it travelled.
template <class Params>
uint16_t rawUint16(const testing::RecordedCall& call, const char* field) {
  // Cap'n Proto counts a slot's offset in units of the field's own size, so a 16-bit field with
  // offset n starts at byte 2n.
  const auto offset = capnp::Schema::from<Params>().getFieldByName(field).getProto().getSlot().getOffset();
  uint16_t raw = 0;
  // Copies the stored bits as they are. A generated getter would XOR them with the field's default
  // and hide what was sent.
  std::memcpy(&raw, call.dataSection.data() + 2 * offset, 2);
  return raw;
}

// Compares only the end of each line, so whatever the logger puts in front of the message does not
// matter.
int countLines(logging::testing::LogCapture& log, const std::string& text) {
  int count = 0;
  for (const auto& line : log.lines()) {
    if (line.ends_with(text)) ++count;
  }
  return count;
}

// Sessions opened in a test are locals and thus die before the fixture's harness, whose event loop
// and connection they depend on.
class CapnpSession : public ::testing::Test {
 protected:
  std::unique_ptr<BasicAsyncCapnpConnection> open(const SemVer& version) {
    return std::make_unique<BasicAsyncCapnpConnection>(harness.session(), version);
  }
  template <class T>
  ExceptionOr<T> wait(kj_asio::Hopefully<T>&& result) {
    // Client and fake kernel share one thread and one loop, so a request moves only while
    // something waits on that loop. Failures come back inside the ExceptionOr, for the test to
    // unwrap or inspect.
    return std::move(result).wait(harness.waitScope());
  }

  // Must stay the first of the three members: the two references below are bound to the object it
  // owns.
  std::unique_ptr<FakeSessionHarness> owned = std::make_unique<FakeSessionHarness>();
  FakeSessionHarness& harness = *owned;
  FakeSession& fake = harness.fake();
};

// ---- Version gates, identifiers, listings

TEST_F(CapnpSession, GetChoosesItsMethodByTheSchemaVersionNumbers) {
  // Both methods are scripted, so a wrong choice shows up as a wrong recorded name and not as an
  // unscripted call.
  fake.onDeprecatedGetValues.fallback = [](auto, auto results) {
    okInteger(results.initResult(1)[0], "/dev1/a", 1);
    return kj::READY_NOW;
  };
  fake.onGetValue.fallback = [](auto, auto results) {
    okInteger(results.initResult(1)[0], "/dev1/a", 2);
    return kj::READY_NOW;
  };
  for (const auto& [version, method] : std::vector<std::pair<SemVer, std::string>>{
           {kOld, "deprecatedGetValues"}, {kNew, "getValue"}, {kNewer, "getValue"}}) {
    // Each round starts with an empty record, which makes calls[0] the request of this version.
    // After the loop it is still the getValue call of the last round.
    fake.calls.clear();
    auto session = open(version);
    ASSERT_TRUE(wait(session->get("/dev1/a")).hasValue());
    ASSERT_EQ(fake.calls.size(), 1u) << toString(version);
    EXPECT_EQ(fake.calls[0].method, method);
  }
  const auto& getValue = fake.calls[0].as<S::GetValueParams>();
  EXPECT_EQ(std::string(getValue.getPathExpression()), "/dev1/a");
  // A get of a single path asks for a direct lookup; the bulk gets further down ask for expansion
  // instead.
  EXPECT_EQ(getValue.getLookupMode(), oxmira_capnp::LookupMode::DIRECT_LOOKUP);
  EXPECT_EQ(getValue.getFlags(), 0u);
  EXPECT_EQ(getValue.getClient().size(), 16u);
}

TEST_F(CapnpSession, IdentifiersOfClientAndSubscriptionGroups) {
  fake.onListNodes.fallback = listing({});
  fake.onGetValue.fallback = [](auto, auto results) {
    results.initResult(0);
    return kj::READY_NOW;
  };
  fake.onSubscribe.fallback = [](auto, auto results) {
    results.initResult().initOk();
    return kj::READY_NOW;
  };
  // Discards what it gets; this test looks only at the requests.
  struct Sink final : oxmira::Sink<oxmira_capnp::AnnotatedValue::Reader> {
    void push(oxmira_capnp::AnnotatedValue::Reader) override {}
  } sink;
  auto first = open(kNew);
  auto second = open(kNew);
  ASSERT_TRUE(wait(first->get("/a")).hasValue());
  ASSERT_TRUE(wait(first->listNodes("/a", VX_LIST_NODES_SUBSCRIBEDONLY)).hasValue());
  // Both lifetimes are kept to the end of the test, because dropping one ends its subscription.
  auto lifetime1 = wait(first->subscribe(SubscriptionGroupId(1), "/a", sink));
  auto lifetime2 = wait(first->subscribe(SubscriptionGroupId(2), "/b", sink));
  ASSERT_TRUE(wait(second->listNodes("/a", 0)).hasValue());

  // The id is taken from the wire first and compared with clientId() after, so the expected
  // subscriber ids below rest on what the kernel really received.
  const auto client = uuidOf(fake.callsOf("getValue")[0]->as<S::GetValueParams>().getClient());
  EXPECT_EQ(client.version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_EQ(client, first->clientId());
  EXPECT_NE(first->clientId(), second->clientId());

  const auto listings = fake.callsOf("listNodes");
  // listNodes takes no group, yet it sends a subscriber id: that of group 1, the same one the
  // first subscription uses.
  const auto group1 = uuidOf(listings[0]->as<S::ListNodesParams>().getSubscriberId());
  EXPECT_EQ(group1, expectedSubscriberId(client, 1));
  // The high half of byte 6 is the UUID's version, 5 for SHA-1 names; the top two bits of byte 8
  // are its variant, binary 10.
  EXPECT_EQ(group1.data[6] >> 4, 5);
  EXPECT_EQ(group1.data[8] >> 6, 2);
  const auto subscribes = fake.callsOf("subscribe");
  EXPECT_EQ(uuidOf(subscribes[0]->as<S::SubscribeParams>().getSubscription().getSubscriberId()), group1);
  EXPECT_EQ(uuidOf(subscribes[1]->as<S::SubscribeParams>().getSubscription().getSubscriberId()),
            expectedSubscriberId(client, 2));
  // This listing comes from the second session: the group is the same, but another client id as
  // namespace gives another subscriber id.
  EXPECT_NE(uuidOf(listings[1]->as<S::ListNodesParams>().getSubscriberId()), group1);
  // The listing's flags go out as given.
  EXPECT_EQ(listings[0]->as<S::ListNodesParams>().getFlags(), uint32_t{VX_LIST_NODES_SUBSCRIBEDONLY});
}

TEST_F(CapnpSession, ListingsConvertTheirAnswersAndReportFailures) {
  auto session = open(kNew);
  // Scripted answers are used up in order, one per call, so the three listNodes calls below have
  // to keep the order of these entries.
  fake.onListNodes.then(listing({"/dev1/a", "/dev1/b"}));
  // The paths pointer stays null, which is not the same as an empty list: the session takes an
  // empty list as a valid answer and reports this one as non-conformant.
  fake.onListNodes.then([](auto, auto) { return kj::READY_NOW; });  // no paths at all
  fake.onListNodes.fail(kj::Exception::Type::DISCONNECTED, "peer went away");
  // Each method has its own queue, so this answer does not depend on how many listNodes answers
  // are left.
  fake.onListNodesJson.then([](auto, auto results) {
    results.setNodeProps("{\"/dev1/a\":{}}");
    return kj::READY_NOW;
  });
  EXPECT_THAT(wait(session->listNodes("/DEV1/*,/dev2", 0)).unwrap(), ElementsAre("/dev1/a", "/dev1/b"));
  // The expression reaches the kernel as the caller wrote it: neither its case nor its comma is
  // touched.
  EXPECT_EQ(std::string(fake.calls[0].as<S::ListNodesParams>().getPathExpression()), "/DEV1/*,/dev2");
  EXPECT_THAT(failureOf<ApiInternalException>(wait(session->listNodes("/x", 0))).what(),
              HasSubstr("non-conformant"));
  // A failure of the RPC itself turns into a connection exception that keeps the text of the kj
  // exception.
  const auto lost = failureOf<ApiConnectionException>(wait(session->listNodes("/x", 0)));
  EXPECT_THAT(lost.what(), HasSubstr("peer went away"));
  EXPECT_EQ(wait(session->listNodesJson("/dev1/a", 0)).unwrap().string(), "{\"/dev1/a\":{}}");
}

// ---- Gets and lazy events

TEST_F(CapnpSession, BulkGetsOfOldKernelsListFirstAndFetchTheListedPaths) {
  auto session = open(kOld);
  // The listing is deliberately not in alphabetical order, so that the checks on the second
  // request show that its order is kept.
  fake.onListNodes.then(listing({"/dev1/b", "/dev1/a"}));
  fake.onDeprecatedGetValues.then([](auto, auto results) {
    auto list = results.initResult(2);
    okInteger(list[0], "/dev1/b", 1);
    okInteger(list[1], "/dev1/a", 2);
    return kj::READY_NOW;
  });
  auto events = wait(session->getNodes("/dev1/*", 0)).unwrap();
  EXPECT_EQ(events.size(), 2u);
  ASSERT_EQ(fake.calls.size(), 2u);
  // The caller passed 0 and the listing goes out with 6, so on this route the session adds flags
  // of its own.
  EXPECT_EQ(fake.calls[0].as<S::ListNodesParams>().getFlags(), 6u);
  // The values request names the two listed paths and no longer carries the pattern.
  const auto paths = fake.calls[1].as<S::DeprecatedGetValuesParams>().getPaths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(std::string(paths[0]), "/dev1/b");
  EXPECT_EQ(std::string(paths[1]), "/dev1/a");

  // A listing lost on the way sends no values request.
  fake.calls.clear();
  // The get is a chain of two requests; when the first one fails, its failure must become the
  // result and the second must not start.
  fake.onListNodes.fail(kj::Exception::Type::DISCONNECTED, "lost");
  EXPECT_THAT(failureOf<ApiConnectionException>(wait(session->getNodes("/dev1/*", 0))).what(),
              HasSubstr("lost"));
  EXPECT_TRUE(fake.callsOf("deprecatedGetValues").empty());
}

TEST_F(CapnpSession, BulkGetsOfNewKernelsExpandOnTheServer) {
  auto session = open(kNewer);
  // A list of length zero is a proper answer, meaning that nothing matched. The next script leaves
  // the list null, which is an error.
  fake.onGetValue.then([](auto, auto results) {
    results.initResult(0);
    return kj::READY_NOW;
  });
  fake.onGetValue.then([](auto, auto) { return kj::READY_NOW; });  // no result list
  // A single getValue call replaces the listing and the fetch. Here the caller's flags arrive
  // unchanged, 0x80 in and 0x80 out.
  EXPECT_TRUE(wait(session->getNodes("/dev1/*", 0x80)).unwrap().empty());
  const auto params = fake.calls[0].as<S::GetValueParams>();
  EXPECT_EQ(params.getLookupMode(), oxmira_capnp::LookupMode::WITH_EXPANSION);
  EXPECT_EQ(params.getFlags(), 0x80u);
  // The raw variant applies the same check to the reply as getNodes does.
  EXPECT_THAT(failureOf<ApiInternalException>(wait(session->getNodesRaw("/dev1/*", 0))).what(),
              HasSubstr("non-conformant"));
}

TEST_F(CapnpSession, LazyEventsDecodeTheirOwnEntryOnTheConsumersThread) {
  auto session = open(kNew);
  fake.onGetValue.then([](auto, auto results) {
    // One reply feeds three events. The failed entry in the middle must not spoil its neighbours,
    // nor make getNodes itself fail.
    auto list = results.initResult(3);
    okInteger(list[0], "/dev1/a", 7, 5);
    errEntry(list[1], 0x4003, "nothing there");
    okDouble(list[2], "/dev1/c", 2.5);
    return kj::READY_NOW;
  });
  auto events = wait(session->getNodes("/dev1/*", 0)).unwrap();
  ASSERT_EQ(events.size(), 3u);
  auto allocator = DynamicVxEventAllocator::create();
  // Populated on another thread, as the client session does.
  std::thread([&] {
    // A value can be taken once: after it the event has no more data, and a second populate()
    // throws.
    auto first = events[0]->populate(*allocator);
    EXPECT_EQ(first.rawEvent().valueType, VX_VALUE_TYPE_INTEGER_DATA_TS);
    EXPECT_FALSE(events[0]->hasMoreData());
    EXPECT_THROW(events[0]->populate(*allocator), VXInternalException);
    // An error entry is not used up by raising: both rounds throw the same error, and
    // hasMoreData() is still true afterwards.
    for (int i = 0; i < 2; ++i) {
      try {
        events[1]->populate(*allocator);
        ADD_FAILURE() << "an error entry populated";
      } catch (const ApiServerException& e) {  // the not-found code of one node is a server error here
        EXPECT_EQ(e.code().value(), 0x4003);
        EXPECT_THAT(e.what(), HasSubstr("nothing there"));
      }
    }
    EXPECT_TRUE(events[1]->hasMoreData());
    EXPECT_EQ(events[2]->populate(*allocator).rawEvent().valueType, VX_VALUE_TYPE_DOUBLE_DATA_TS);
    // The events are destroyed on this thread too, so whatever they hold of the reply must be
    // releasable away from the thread of the loop.
    events.clear();
  }).join();
}

TEST_F(CapnpSession, LazyEventsRebuildAGetReply) {
  auto session = open(kNew);
  fake.onGetValue.then([](auto, auto results) {
    auto list = results.initResult(2);
    okInteger(list[0], "/DEV1/A", 7, 5);
    okDouble(list[1], "/dev1/b", 2.5);
    return kj::READY_NOW;
  });
  const auto events = wait(session->getNodes("/dev1/*", 0)).unwrap();
  capnp::MallocMessageBuilder message;
  auto reply = message.initRoot<S::GetValueResults>();
  // Works on events that have not been populated, so the reply is rebuilt from the entries they
  // still hold.
  CapnpTrait<std::vector<std::unique_ptr<LazyNodeEvent>>, S::GetValueResults>::toCapnp(events, reply);
  const auto results = reply.asReader().getResult();
  ASSERT_EQ(results.size(), 2u);
  // The path comes back in lower case although the kernel sent "/DEV1/A"; timestamp and value pass
  // through as they were.
  EXPECT_EQ(std::string(results[0].getOk().getMetadata().getPath()), "/dev1/a");
  EXPECT_EQ(results[0].getOk().getMetadata().getTimestamp(), 5u);
  EXPECT_EQ(results[0].getOk().getValue().getInt64(), 7);
  EXPECT_EQ(results[1].getOk().getValue().getDouble(), 2.5);
}

TEST_F(CapnpSession, LazyEventsOutlivingTheirSessionRaiseInsteadOfReadingFreedMemory) {
  auto session = open(kNew);
  fake.onGetValue.then([](auto, auto results) {
    okInteger(results.initResult(1)[0], "/dev1/a", 7);
    return kj::READY_NOW;
  });
  auto events = wait(session->getNodes("/dev1/a", 0)).unwrap();
  // Only the session goes away. The harness and its connection live on, so the exception below is
  // due to the session's end and not to a lost peer.
  session.reset();
  auto allocator = DynamicVxEventAllocator::create();
  EXPECT_THROW(events[0]->populate(*allocator), ApiConnectionException);
}

// ---- Sets

TEST_F(CapnpSession, SetsOfNewKernelsSendOneExpandingRequest) {
  auto session = open(kNew);
  // Every answer reports 2.7 whatever was sent, so the results below show that a set returns the
  // kernel's value and not the caller's.
  fake.onSetValue.fallback = [](auto params, auto results) {
    okDouble(results.initResult(1)[0], params.getPathExpression().cStr(), 2.7);
    return kj::READY_NOW;
  };
  // 3 was sent and 2.7 reported; the integer set cuts that down to 2.
  EXPECT_EQ(wait(session->setIntegerData("/dev1/a", 3, SetValueMode::asap)).unwrap(), 2);
  EXPECT_EQ(wait(session->setIntegerData("/dev1/a", 3, SetValueMode::synchronous)).unwrap(), 2);
  EXPECT_EQ(wait(session->setDoubleData("/dev1/a", 3, SetValueMode::synchronous)).unwrap(), 2.7);
  // A double is no answer for a complex set, so the set succeeds without a reported value.
  EXPECT_EQ(wait(session->setComplexData("/dev1/a", {1, 2}, SetValueMode::synchronous)).unwrap(),
            std::nullopt);
  EXPECT_TRUE(wait(session->setStringData("/dev1/a", "text", SetValueMode::synchronous)).hasValue());
  ASSERT_EQ(fake.calls.size(), 5u);
  // The first call was made with asap, the second with synchronous: on this schema both ask for
  // DEVICE_ACK, and the requests do not differ.
  for (int i = 0; i < 2; ++i) {
    const auto params = fake.calls[i].as<S::SetValueParams>();
    EXPECT_EQ(std::string(params.getPathExpression()), "/dev1/a");
    EXPECT_EQ(params.getValue().getInt64(), 3);
    EXPECT_EQ(params.getLookupMode(), oxmira_capnp::LookupMode::WITH_EXPANSION);
    EXPECT_EQ(params.getCompleteWhen(), oxmira_capnp::ReturnFromSetWhen::DEVICE_ACK);
    // Both ends of this test share one schema, so the getter would agree with the sender under any
    // default. The raw bits show that deviceAck is stored as 0, that is, as the field's default.
    EXPECT_EQ(rawUint16<S::SetValueParams>(fake.calls[i], "completeWhen"), 0);  // deviceAck XOR its default
    EXPECT_EQ(uuidOf(params.getClient()), session->clientId());
  }
}

TEST_F(CapnpSession, ReportedValuesOfSetsConvertPerOperation) {
  auto session = open(kNew);
  fake.onSetValue.then([](auto, auto results) {
    // Tells cutting off from rounding down: -2.7 must become -2, not -3.
    okDouble(results.initResult(1)[0], "/a", -2.7);
    return kj::READY_NOW;
  });
  fake.onSetValue.then([](auto, auto results) {
    okInteger(results.initResult(1)[0], "/a", 5);
    return kj::READY_NOW;
  });
  fake.onSetValue.then([](auto, auto results) {
    // No integer corresponds to NaN, so the integer set below yields no value, yet it still counts
    // as a success.
    okDouble(results.initResult(1)[0], "/a", std::nan(""));
    return kj::READY_NOW;
  });
  EXPECT_EQ(wait(session->setIntegerData("/a", 1, SetValueMode::synchronous)).unwrap(), -2);
  // The conversion works the other way too: an integer 5 from the kernel is 5.0 for a double set.
  EXPECT_EQ(wait(session->setDoubleData("/a", 1, SetValueMode::synchronous)).unwrap(), 5.0);
  EXPECT_EQ(wait(session->setIntegerData("/a", 1, SetValueMode::synchronous)).unwrap(), std::nullopt);
}

TEST_F(CapnpSession, SetFailuresArriveAsValues) {
  auto session = open(kNew);
  fake.onSetValue.then([](auto, auto results) {
    errEntry(results.initResult(1)[0], 0x4003, "server text");
    return kj::READY_NOW;
  });
  fake.onSetValue.then([](auto, auto results) {
    // The same code as before but with no text, which makes the session build the message from the
    // path that was set.
    errEntry(results.initResult(1)[0], 0x4003, "");
    return kj::READY_NOW;
  });
  fake.onSetValue.then([](auto, auto results) {
    errEntry(results.initResult(1)[0], 0x8014, "not visible");
    return kj::READY_NOW;
  });
  // Here the call as a whole fails, instead of returning an error entry.
  fake.onSetValue.fail(kj::Exception::Type::FAILED, "refused");
  // A not-found answer keeps the kernel's text; one without a text names the node as a get's does.
  const auto missing = failureOf<ApiNotFoundException>(
      wait(session->setIntegerData("/dev1234/foo/bar", 1, SetValueMode::synchronous)));
  EXPECT_EQ(missing.descriptionText(), "server text");
  const auto unnamed = failureOf<ApiNotFoundException>(
      wait(session->setIntegerData("/dev1234/foo/bar", 1, SetValueMode::synchronous)));
  EXPECT_STREQ(
      unnamed.what(),
      ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>("/dev1234/foo/bar")).what());
  // This code has no exception type of its own, so it surfaces as the general server exception
  // with the number kept.
  EXPECT_EQ(failureOf<ApiServerException>(wait(session->setDoubleData("/a", 1, SetValueMode::synchronous)))
                .code()
                .value(),
            0x8014);
  // kj's FAILED maps to a connection exception just as DISCONNECTED does for the listings.
  EXPECT_THAT(
      failureOf<ApiConnectionException>(wait(session->setDoubleData("/a", 1, SetValueMode::synchronous)))
          .what(),
      HasSubstr("refused"));
}

TEST_F(CapnpSession, ModesOutsideTheFourAreRefusedBeforeAnythingIsSent) {
  // Old and new kernels take different routes to a set, and the mode has to be checked before
  // either one starts.
  for (const auto& version : {kOld, kNew}) {
    auto session = open(version);
    // The exception leaves the call itself and is not stored in the returned result, so there is
    // nothing to wait for.
    EXPECT_THAT([&] { session->setDoubleData("/a", 1, static_cast<SetValueMode>(7)); },
                ::testing::ThrowsMessage<Exception>(HasSubstr("Unknown SetValueMode with code 7.")));
    const uint8_t bytes[4] = {};
    EXPECT_THROW(
        session->setVector("/a", bytes, VX_VECTOR_ELEMENT_TYPE_UINT8, 4, static_cast<SetValueMode>(4)),
        Exception);
  }
  // A request that had been started would reach the fake only when the loop runs; without this the
  // empty record would prove nothing.
  harness.settle();
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(CapnpSession, ASynchronousSetWaitsForEveryOutstandingSetAndReturnsItsOwnOutcome) {
  auto session = open(kNew);
  // Holds back the answer to the first set until the test fulfils it, which fixes the order in
  // which the answers arrive.
  auto held = kj::newPromiseAndFulfiller<void>();
  fake.onSetValue.then([&](auto, auto results) {
    // The builder is only a view into the reply of the call. It can be filled in later because the
    // call stays open until this promise settles.
    return kj::mv(held.promise).then([results]() mutable {
      errEntry(results.initResult(1)[0], 0x8000, "first");
    });
  });
  fake.onSetValue.then([](auto, auto results) {
    okInteger(results.initResult(1)[0], "/b", 2);
    return kj::READY_NOW;
  });
  fake.onSetValue.then([](auto, auto results) {
    okInteger(results.initResult(1)[0], "/c", 3);
    return kj::READY_NOW;
  });
  logging::testing::LogCapture log;
  // Returns although the answer is still held back: an asynchronous set reports neither a value
  // nor a failure to its caller.
  EXPECT_EQ(wait(session->setIntegerData("/a", 1, SetValueMode::asynchronous)).unwrap(), std::nullopt);
  EXPECT_EQ(wait(session->setIntegerData("/b", 2, SetValueMode::asynchronous)).unwrap(), std::nullopt);
  // release() gives the plain kj promise, which can be polled without blocking.
  auto sync = session->setIntegerData("/c", 3, SetValueMode::synchronous).release();
  harness.settle();
  // By now /b and /c have been answered, so /a is the only thing that keeps the synchronous set
  // waiting.
  EXPECT_FALSE(sync.poll(harness.waitScope()));
  held.fulfiller->fulfill();
  // The result is that of /c alone; the failure of /a does not leak into it.
  EXPECT_EQ(sync.wait(harness.waitScope()).unwrap(), 3);
  // The log is the only place where the failure of an asynchronous set appears, and it must appear
  // there once.
  EXPECT_EQ(countLines(log, "Setting of path '/a' failed"), 1);
}

// ---- Deprecated sets

TEST_F(CapnpSession, DeprecatedSetsListTheSettingNodesAndSetEachOne) {
  for (const auto& [version, method] : std::vector<std::pair<SemVer, std::string>>{
           {kAck, "deprecatedSetValue2"}, {kOld, "deprecatedSetValue2"}, {kOldest, "deprecatedSetValue"}}) {
    fake.calls.clear();
    auto session = open(version);
    // Queued anew in each round, since every set takes one listing. The two set methods use
    // fallbacks because they answer three nodes per round.
    fake.onListNodes.then(listing({"/dev1/a/0", "/dev1/a/1", "/dev1/a/2"}));
    fake.onDeprecatedSetValue2.fallback = [](auto params, auto results) {
      okInteger(results.initResult(), params.getPath().cStr(), 9);
      return kj::READY_NOW;
    };
    // Succeeds without a value, and the session then has none to return: hence std::nullopt for
    // the oldest version and 9 for the others.
    fake.onDeprecatedSetValue.fallback = [](auto, auto results) {
      results.initResult().initOk();
      return kj::READY_NOW;
    };
    const auto result = wait(session->setIntegerData("/dev1/a/*", 5, SetValueMode::asap)).unwrap();
    EXPECT_EQ(result, version == kOldest ? std::nullopt : std::optional<int64_t>(9)) << toString(version);
    // One listing and three sets, one for each listed node.
    ASSERT_EQ(fake.calls.size(), 4u);
    // The listing for a set goes out with 14, where the one for a bulk get goes out with 6.
    EXPECT_EQ(fake.calls[0].as<S::ListNodesParams>().getFlags(), 14u);
    for (int i = 1; i < 4; ++i) {
      EXPECT_EQ(fake.calls[i].method, method);
    }
    if (version == kOldest) {
      // The last of the three sets carries the last listed path, so the nodes are set in the order
      // of the listing.
      const auto params = fake.calls[3].as<S::DeprecatedSetValueParams>();
      EXPECT_EQ(std::string(params.getPath()), "/dev1/a/2");
      // Unlike on new kernels, where asap becomes DEVICE_ACK, the mode reaches this method as it
      // was given.
      EXPECT_EQ(params.getCompleteWhen(), oxmira_capnp::ReturnFromSetWhen::ASAP);
      EXPECT_EQ(rawUint16<S::DeprecatedSetValueParams>(fake.calls[3], "completeWhen"),
                1);  // asap XOR deviceAck
    } else {
      const auto params = fake.calls[3].as<S::DeprecatedSetValue2Params>();
      EXPECT_EQ(std::string(params.getPath()), "/dev1/a/2");
      EXPECT_EQ(uuidOf(params.getClient()), session->clientId());
    }
  }
}

TEST_F(CapnpSession, AnExpandedDeprecatedSetRaisesTheLastFailureAmongItsNodes) {
  auto session = open(kOld);
  fake.onListNodes.then(listing({"/dev1/a/0", "/dev1/a/1", "/dev1/a/2"}));
  // Three different outcomes in listing order: a proper error, a malformed one and a success. They
  // decide which failure the caller gets to see.
  fake.onDeprecatedSetValue2.then([](auto, auto results) {
    auto error = results.initResult().initErr();
    error.setCode(0x8014);
    error.setMessage("node 0");
    return kj::READY_NOW;
  });
  fake.onDeprecatedSetValue2.then([](auto, auto results) {
    // initErr() selects the error side of the union, and disownErr() then takes its struct away
    // again. What remains is an entry marked as an error whose pointer is null.
    results.initResult().initErr(), results.getResult().disownErr();  // err without its Error
    return kj::READY_NOW;
  });
  fake.onDeprecatedSetValue2.then([](auto params, auto results) {
    okInteger(results.initResult(), params.getPath().cStr(), 1);
    return kj::READY_NOW;
  });
  logging::testing::LogCapture log;
  // The failure of node 1 replaces that of node 0, and the success of node 2 after it does not
  // clear it.
  const auto failure = failureOf<ApiInternalException>(
      wait(session->setIntegerData("/dev1/a/*", 5, SetValueMode::synchronous)));
  EXPECT_THAT(failure.what(), HasSubstr("non-conformant"));
  // Every failed node has its own log line, so the failure of node 0 is not lost although the
  // caller does not receive it.
  EXPECT_EQ(countLines(log, "Setting of path '/dev1/a/0' failed"), 1);
  EXPECT_EQ(countLines(log, "Setting of path '/dev1/a/1' failed"), 1);
}

TEST_F(CapnpSession, AnOldestSchemaSetWhoseErrCarriesNoErrorFails) {
  auto session = open(kOldest);
  // Even a path without a wildcard is listed first on this route.
  fake.onListNodes.then(listing({"/dev1/a"}));
  fake.onDeprecatedSetValue.then([](auto, auto results) {
    results.initResult().initErr(), results.getResult().disownErr();  // err without its Error
    return kj::READY_NOW;
  });
  // The empty error must not pass for a success; this test leaves the kind of exception open.
  EXPECT_TRUE(wait(session->setDoubleData("/dev1/a", 1, SetValueMode::synchronous)).hasException());
}

TEST_F(CapnpSession, DeprecatedSetsWithoutListedNodes) {
  auto session = open(kOld);
  // An empty list is a valid answer that names no node, so it is the set that has to report the
  // missing path.
  fake.onListNodes.fallback = listing({});
  logging::testing::LogCapture log;
  const auto missing =
      failureOf<ApiNotFoundException>(wait(session->setDoubleData("/dev1/x", 1, SetValueMode::synchronous)));
  EXPECT_THAT(missing.what(), HasSubstr("\"/dev1/x\""));
  // Neither of these two modes tells the caller about the missing node. Together with the
  // synchronous set they account for the three log lines counted below.
  EXPECT_TRUE(wait(session->setDoubleData("/dev1/x", 1, SetValueMode::asynchronous)).hasValue());
  EXPECT_TRUE(wait(session->setDoubleData("/dev1/x", 1, SetValueMode::transactional)).hasValue());
  EXPECT_EQ(countLines(log, "Path '/dev1/x' not found."), 3);
  // The transactional set has kept its failure for this call, although no beginTransaction() came
  // before it.
  EXPECT_THAT(failureOf<ApiNotFoundException>(wait(session->endTransaction())).what(),
              HasSubstr("\"/dev1/x\""));
  EXPECT_TRUE(fake.callsOf("deprecatedSetValue2").empty());
}

TEST_F(CapnpSession, DeprecatedVectorSetsCopyTheCallersElementsAtOnce) {
  auto session = open(kOld);
  auto answer = kj::newPromiseAndFulfiller<void>();
  // Withholds the listing, so the session cannot send the set request before the caller's buffer
  // is gone.
  fake.onListNodes.then([&](auto, auto results) {
    return kj::mv(answer.promise).then([results]() mutable { results.initPaths(1).set(0, "/dev1/wave"); });
  });
  fake.onDeprecatedSetValue2.then([](auto params, auto results) {
    okInteger(results.initResult(), params.getPath().cStr(), 0);
    return kj::READY_NOW;
  });
  // Owned on the heap so that the test can destroy it while the set is under way.
  auto buffer = std::make_unique<std::vector<uint16_t>>(std::vector<uint16_t>{1, 2, 3});
  auto set = session->setVector("/dev1/wave", buffer->data(), VX_VECTOR_ELEMENT_TYPE_UINT16, 3,
                                SetValueMode::synchronous);
  (*buffer)[0] = 99;
  // The first element has just been overwritten and now the memory goes too. Elements read any
  // later than the call to setVector() would be 99 or freed memory.
  buffer.reset();
  // Brings the listing request to the kernel, so that the set is really waiting for its answer
  // when that is released.
  harness.settle();
  answer.fulfiller->fulfill();
  ASSERT_TRUE(wait(std::move(set)).hasValue());
  const auto data =
      fake.callsOf("deprecatedSetValue2")[0]->as<S::DeprecatedSetValue2Params>().getValue().getVectorData();
  EXPECT_EQ(data.getVectorElementType(), VX_VECTOR_ELEMENT_TYPE_UINT16);
  const std::vector<uint8_t> sent(data.getData().begin(), data.getData().end());
  // Three 16-bit elements make six bytes, low byte first, and the first is still 1, not 99.
  EXPECT_THAT(sent, ElementsAre(1, 0, 2, 0, 3, 0));
}

// ---- Transactions

TEST_F(CapnpSession, EndTransactionJudgesItsSetsTogether) {
  // One transaction: how the kernel answers each of its sets, and the verdict expected from
  // endTransaction().
  struct Case {
    std::vector<std::pair<uint32_t, const char*>> errors;  // per set: code (0: success) and message
    // A part of the expected message; for the combined code 0x8000 it must also be the beginning.
    std::string expected;
    uint32_t code;
  };
  // The order of precedence: a single failure is raised as it is; as soon as a node was not found,
  // the verdict is 0x4003 and names only the missing paths, leaving out other errors; several
  // failures of other kinds are combined under 0x8000.
  const std::vector<Case> cases = {
      {{{0, ""}, {0, ""}}, "", 0},
      {{{0x8014, "one"}, {0, ""}}, "one", 0x8014},
      {{{0x4003, ""}, {0x4003, ""}}, "Could not find any node that matches paths /dev1/0, /dev1/1", 0x4003},
      {{{0x4003, ""}, {0x8014, "other"}}, "Could not find any node that matches paths /dev1/0", 0x4003},
      // The kernels' own texts stay beside their paths.
      {{{0x4003, "gone"}, {0x4003, ""}, {0x4003, "moved"}},
       "Could not find any node that matches paths /dev1/0 (gone), /dev1/1, /dev1/2 (moved)",
       0x4003},
      {{{0x8014, "first"}, {0x8015, "second"}},
       "Transaction failed for several paths: \n  - /dev1/0: ",
       0x8000},
  };
  for (const auto& c : cases) {
    auto session = open(kNew);
    for (const auto& [code, message] : c.errors) {
      // The handler runs after this loop has ended, so it takes copies of the code and the message
      // pointer.
      fake.onSetValue.then([code = code, message = message](auto params, auto results) {
        if (code == 0) {
          okInteger(results.initResult(1)[0], params.getPathExpression().cStr(), 1);
        } else {
          errEntry(results.initResult(1)[0], code, message);
        }
        return kj::READY_NOW;
      });
    }
    EXPECT_TRUE(wait(session->beginTransaction()).hasValue());
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      // The call succeeds even where its answer is an error: judgement is left to
      // endTransaction(). The index in the path ties each set to its entry in `errors`.
      EXPECT_TRUE(wait(session->setIntegerData("/dev1/" + std::to_string(i), 1, SetValueMode::transactional))
                      .hasValue());
    }
    const auto verdict = wait(session->endTransaction());
    if (c.code == 0) {
      EXPECT_TRUE(verdict.hasValue());
      continue;
    }
    const auto failure = failureOf<Exception>(verdict);
    EXPECT_EQ(failure.code().value(), static_cast<int>(c.code));
    EXPECT_THAT(failure.what(), HasSubstr(c.expected));
    if (c.code == 0x8000) {  // one line per failed path, each with the exception's own text, no final break
      const std::string text = failure.what();
      EXPECT_EQ(text.find(c.expected), 0u) << text;
      // The second path follows straight after the text of the first, with one line break between
      // them.
      EXPECT_NE(text.find("first\n  - /dev1/1: "), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("second")) << text;
    }
  }
}

TEST_F(CapnpSession, ASynchronisationDuringATransactionKeepsItsVerdict) {
  auto session = open(kNew);
  fake.onSetValue.then([](auto, auto results) {
    errEntry(results.initResult(1)[0], 0x8014, "failed in transaction");
    return kj::READY_NOW;
  });
  logging::testing::LogCapture log;
  EXPECT_TRUE(wait(session->beginTransaction()).hasValue());
  EXPECT_TRUE(wait(session->setIntegerData("/dev1/a", 1, SetValueMode::transactional)).hasValue());
  // Waits for the failed set while the transaction is still open. Its failure must be kept for the
  // verdict and not be consumed here.
  session->waitOutstandingSets().wait(harness.waitScope());
  // A second begin without an end only logs a warning; the failure gathered so far survives it, as
  // the next verdict shows.
  EXPECT_TRUE(wait(session->beginTransaction()).hasValue());
  EXPECT_EQ(countLines(log, "Previous transaction wasn't finalized!"), 1);
  EXPECT_EQ(failureOf<ApiServerException>(wait(session->endTransaction())).code().value(), 0x8014);
  // A verdict is given once: with the failure handed out, the next end has nothing left to report.
  EXPECT_TRUE(wait(session->endTransaction()).hasValue());
}

TEST_F(CapnpSession, DestroyingASessionWithPendingSetsNeitherWaitsNorThrows) {
  auto session = open(kNew);
  auto never = kj::newPromiseAndFulfiller<void>();
  // Two sets need a promise each, and the fork gives both a branch of the one that is not
  // fulfilled.
  auto forked = never.promise.fork();
  fake.onSetValue.fallback = [&forked](auto, auto) { return forked.addBranch(); };
  EXPECT_TRUE(wait(session->setIntegerData("/a", 1, SetValueMode::asynchronous)).hasValue());
  // Pending sets of both kinds, asynchronous and transactional, are open when the session goes.
  EXPECT_TRUE(wait(session->setIntegerData("/b", 1, SetValueMode::transactional)).hasValue());
  session.reset();
  // Lets the loop run on after the destruction, so that a continuation left behind by the session
  // would get its chance to run.
  harness.settle();
}

// ---- Subscriptions and the device

TEST_F(CapnpSession, SubscriptionsDeliverUntilTheirLifetimeEnds) {
  auto session = open(kNew);
  fake.onSubscribe.then([](auto, auto results) {
    results.initResult().initOk();
    return kj::READY_NOW;
  });
  RecordingSink sink;
  // Kept on the heap so that the test can end the subscription at a moment of its choice.
  auto lifetime = std::make_unique<SubscriptionLifetime>(
      wait(session->subscribe(SubscriptionGroupId(1), "/dev1234/demods/0/sample", sink)).unwrap());
  EXPECT_EQ(std::string(fake.calls[0].as<S::SubscribeParams>().getSubscription().getPath()),
            "/dev1234/demods/0/sample");
  auto& handle = fake.handles.at(0);
  deliver(harness, handle, {"/a", "/b"});
  // An empty batch is accepted and adds nothing to the sink.
  deliver(harness, handle, {});
  EXPECT_THAT(sink.paths, ElementsAre("/a", "/b"));
  lifetime.reset();
  // Gives the end of the lifetime time to take effect before the kernel sends again.
  harness.settle();
  const auto refused = refusal(harness, handle);
  ASSERT_TRUE(refused.has_value());
  // The kernel learns the reason from the failed stream: the type says that the receiver is gone,
  // the text names the node.
  EXPECT_EQ(refused->getType(), kj::Exception::Type::DISCONNECTED);
  EXPECT_THAT(refused->getDescription().cStr(),
              HasSubstr("Client requested to unsubscribe from node /dev1234/demods/0/sample"));
  // Neither of the two "/late" batches that refusal() sends has reached the sink.
  EXPECT_THAT(sink.paths, ElementsAre("/a", "/b"));
}

TEST_F(CapnpSession, RefusedSubscriptionsEndTheirLifetime) {
  auto session = open(kNew);
  fake.onSubscribe.then([](auto, auto results) {
    auto error = results.initResult().initErr();
    error.setCode(0x8014);
    error.setMessage("no");
    return kj::READY_NOW;
  });
  fake.onSubscribe.then([](auto, auto results) {
    results.initResult().initErr(), results.getResult().disownErr();  // err without its Error
    return kj::READY_NOW;
  });
  // The result pointer itself stays null here, one level above the missing Error of the script
  // before. Both count as non-conformant.
  fake.onSubscribe.then([](auto, auto) { return kj::READY_NOW; });  // no result at all
  RecordingSink sink;
  EXPECT_EQ(failureOf<ApiServerException>(wait(session->subscribe(SubscriptionGroupId(1), "/a", sink)))
                .code()
                .value(),
            0x8014);
  harness.settle();
  // The kernel received the streaming handle with the request. After its refusal that handle takes
  // no values either, although the caller was never given a lifetime to end.
  EXPECT_TRUE(refusal(harness, fake.handles.at(0)).has_value());
  EXPECT_TRUE(sink.paths.empty());
  EXPECT_THAT(
      failureOf<ApiInternalException>(wait(session->subscribe(SubscriptionGroupId(1), "/a", sink))).what(),
      HasSubstr("non-conformant"));
  EXPECT_THAT(
      failureOf<ApiInternalException>(wait(session->subscribe(SubscriptionGroupId(1), "/a", sink))).what(),
      HasSubstr("non-conformant"));
}

TEST_F(CapnpSession, UnsubscribeAndDeviceDisconnect) {
  auto session = open(kNew);
  fake.onUnsubscribe.fallback = [](auto, auto) { return kj::READY_NOW; };
  EXPECT_TRUE(wait(session->unsubscribe(SubscriptionGroupId(3), {})).hasValue());
  // The empty list is sent as a list of length zero. The size alone would not show this, since a
  // null list also reads as empty; hasPaths() does.
  EXPECT_EQ(fake.calls[0].as<S::UnsubscribeParams>().getPaths().size(), 0u);
  EXPECT_TRUE(fake.calls[0].as<S::UnsubscribeParams>().hasPaths());

  // Losing the connection counts as success for this call, as the first result below shows; other
  // failures are passed on.
  fake.onDisconnectDevice.fail(kj::Exception::Type::DISCONNECTED, "gone");
  fake.onDisconnectDevice.fail(kj::Exception::Type::UNIMPLEMENTED, "not here");
  EXPECT_TRUE(wait(session->disconnectDevice()).hasValue());
  const auto failed = wait(session->disconnectDevice());
  ASSERT_TRUE(failed.hasException());
  try {
    // The failure arrives as the kj exception itself, not translated into an API exception as with
    // listings and sets.
    std::rethrow_exception(failed.exception());
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::UNIMPLEMENTED);
  }
}

}  // namespace
}  // namespace oxmira
