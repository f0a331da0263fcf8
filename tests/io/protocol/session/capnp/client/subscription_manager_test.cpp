// The subscription manager of a kernel session against an in-process kernel: leaves subscribed per group,
// requests in flight together, partial failures, races of one leaf, unsubscribing, group deletion and the
// end of the manager.

#include "io/protocol/session/capnp/client/subscription_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/basic_async_capnp_connection.h"
#include "io/protocol/session/capnp/client/capnp_messages.h"
#include "io/protocol/session/capnp/client/fake_session.h"
#include "logging/log_capture.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using ::testing::ElementsAre;
using testing::uuidOf;
using testing::failureOf;
using testing::FakeSessionHarness;
using ::testing::HasSubstr;
using testing::listing;
using testing::RecordingSink;
using testing::refusal;
using S = oxmira_capnp::Session;
using Paths = std::vector<std::string>;

// Groups 1 to 3, each with a recording sink of its own.
struct GroupSinks final : SinkManager<oxmira_capnp::AnnotatedValue::Reader> {
  // The throw for an unknown id is what the test with group 9 relies on, down to the wording. The
  // returned reference points into the map, so it holds for as long as this object lives and the
  // entry stays.
  Sink<oxmira_capnp::AnnotatedValue::Reader>& getSink(SubscriptionGroupId group) override {
    auto found = sinks.find(group.value());
    if (found == sinks.end()) {
      throw VXAPIException("Subscription group with id " + std::to_string(group.value()) + " was not found");
    }
    return found->second;
  }
  // Indexing with an id other than 1 to 3 would insert a new sink and make that group known to
  // getSink, so the tests read only these three.
  std::map<uint64_t, RecordingSink> sinks{{1, {}}, {2, {}}, {3, {}}};
};

// Subscribe answers that wait until the test lets them go.
struct HeldAnswers {
  // The handler keeps a pointer to this object, so no subscribe request may reach it once the
  // object is gone. With accept set to false, a release answers with an error instead.
  auto script(bool accept = true) {
    return [this, accept](auto, S::SubscribeResults::Builder results) -> kj::Promise<void> {
      // One pair per request, stored in order of arrival. The request stays open because the
      // promise returned below is still pending.
      auto pair = kj::newPromiseAndFulfiller<void>();
      fulfillers.push_back(kj::mv(pair.fulfiller));
      // The results builder is copied into the continuation and filled in only after the release.
      // The lambda is mutable because initResult changes that copy.
      return pair.promise.then([results, accept]() mutable {
        if (accept) {
          results.initResult().initOk();
        } else {
          results.initResult().initErr().setCode(0x8014);
        }
      });
    };
  }
  // Fulfilling only schedules the continuations. The answers are written once the test runs the
  // event loop again, by waiting or settling.
  void releaseAll() {
    for (auto& fulfiller : fulfillers) fulfiller->fulfill();
    fulfillers.clear();
  }
  // Dropping a fulfiller that was never fulfilled rejects its promise, so clearing this list
  // before the release would turn held answers into failures.
  std::vector<kj::Own<kj::PromiseFulfiller<void>>> fulfillers;
};

kj::Promise<void> accept(S::SubscribeParams::Reader, S::SubscribeResults::Builder results) {
  results.initResult().initOk();
  return kj::READY_NOW;
}

// Only the pointer to the message is captured, so the text must outlive the handler; string
// literals do.
auto refuse(uint32_t code, const char* message) {
  return [code, message](auto, S::SubscribeResults::Builder results) -> kj::Promise<void> {
    auto error = results.initResult().initErr();
    error.setCode(code);
    error.setMessage(message);
    return kj::READY_NOW;
  };
}

class Subscriptions : public ::testing::Test {
 protected:
  // Spelled out as noexcept because an override may not have a looser exception specification than
  // the base destructor, whatever the members' destructors declare.
  ~Subscriptions() noexcept override = default;
  template <class T>
  ExceptionOr<T> wait(kj_asio::Hopefully<T>&& result) {
    // Runs the event loop until the result is there, so it must not be used on a request whose
    // answer is still held: nothing would release it.
    return std::move(result).wait(harness.waitScope());
  }
  ExceptionOr<void> subscribe(uint64_t group, const char* path) {
    return wait(manager->subscribe(SubscriptionGroupId(group), NodePath(path)));
  }
  ExceptionOr<Paths> unsubscribe(uint64_t group, const char* path) {
    auto result = wait(manager->unsubscribe(SubscriptionGroupId(group), NodePath(path)));
    harness.settle();  // the unsubscribe request goes out on a later turn
    return result;
  }
  std::vector<const testing::RecordedCall*> calls(const char* method) { return fake.callsOf(method); }
  // The three requests carry the subscriber id in different places; for subscribe it is nested in
  // the subscription. Any other method would be read as listNodes, so pass only these three.
  boost::uuids::uuid subscriberOf(const testing::RecordedCall* call) {
    if (call->method == "subscribe")
      return uuidOf(call->as<S::SubscribeParams>().getSubscription().getSubscriberId());
    if (call->method == "unsubscribe") return uuidOf(call->as<S::UnsubscribeParams>().getSubscriberId());
    return uuidOf(call->as<S::ListNodesParams>().getSubscriberId());
  }
  Paths unsubscribedPaths(const testing::RecordedCall* call) {
    Paths paths;
    for (const auto path : call->as<S::UnsubscribeParams>().getPaths()) paths.emplace_back(path);
    return paths;
  }
  boost::uuids::uuid group(uint64_t id) { return session.subscriberId(SubscriptionGroupId(id)); }
  // Streams one value on the handle of the n-th subscribe request.
  void stream(std::size_t n) { testing::deliver(harness, fake.handles.at(n), {"/v"}); }
  // Here and in stream, n counts subscribe requests from 0 across all groups, and at() throws if
  // there was no such request. A refusal is how the tests see that the client end of a
  // subscription is gone.
  bool refused(std::size_t n) { return refusal(harness, fake.handles.at(n)).has_value(); }

  // The order of these members matters: the session is built from the harness and the manager from
  // session and sinks. Destruction runs in reverse, so the manager goes first.
  FakeSessionHarness harness;
  testing::FakeSession& fake = harness.fake();
  BasicAsyncCapnpConnection session{harness.session(), SemVer{1, 17, 0}};
  GroupSinks sinks;
  // Held by pointer so that a test can end the manager while the session and the sinks live on.
  std::unique_ptr<SubscriptionManager> manager = std::make_unique<SubscriptionManager>(session, sinks);
};

TEST_F(Subscriptions, AWildcardSubscribesEveryLeafAtOnceAndEachLeafOncePerGroup) {
  HeldAnswers held;
  fake.onSubscribe.fallback = held.script();
  fake.onListNodes.then(listing({"/dev1/a", "/dev1/b", "/dev1/c"}));
  // Calls the manager directly, since the subscribe helper would wait for answers that are held
  // back.
  auto pending = manager->subscribe(SubscriptionGroupId(1), NodePath("/dev1/*"));
  harness.settle();
  // All three requests are out before the kernel has answered any.
  ASSERT_EQ(calls("subscribe").size(), 3u);
  Paths sent;
  for (const auto* call : calls("subscribe")) {
    sent.emplace_back(call->as<S::SubscribeParams>().getSubscription().getPath());
    EXPECT_EQ(subscriberOf(call), group(1));
  }
  EXPECT_THAT(sent, ElementsAre("/dev1/a", "/dev1/b", "/dev1/c"));
  EXPECT_EQ(calls("listNodes")[0]->as<S::ListNodesParams>().getFlags(), 7u);
  held.releaseAll();
  EXPECT_TRUE(wait(std::move(pending)).hasValue());

  fake.onSubscribe.fallback = accept;
  // The wildcard is resolved again on the second call, so it needs a listing of its own. The
  // request count then stays at 3 because group 1 already holds all three leaves.
  fake.onListNodes.then(listing({"/dev1/a", "/dev1/b", "/dev1/c"}));
  EXPECT_TRUE(subscribe(1, "/dev1/*").hasValue());
  EXPECT_EQ(calls("subscribe").size(), 3u);

  fake.onListNodes.then(listing({"/dev1/a"}));
  EXPECT_TRUE(subscribe(2, "/dev1/a").hasValue());
  ASSERT_EQ(calls("subscribe").size(), 4u);
  EXPECT_EQ(subscriberOf(calls("subscribe")[3]), group(2));
  EXPECT_NE(group(1), group(2));

  // Handles 0 and 3 are both for /dev1/a, one in group 1 and one in group 2. One value against two
  // shows that neither group receives the other's.
  stream(0);
  stream(3);
  stream(3);
  EXPECT_EQ(sinks.sinks[1].paths.size(), 1u);
  EXPECT_EQ(sinks.sinks[2].paths.size(), 2u);
}

TEST_F(Subscriptions, NoLeafOrAnUnknownGroupSendsNoSubscribe) {
  fake.onListNodes.then(listing({}));
  const auto none = failureOf<ApiNotFoundException>(subscribe(1, "/dev1/nothing*"));
  EXPECT_EQ(none.code().value(), 0x4003);
  EXPECT_THAT(none.what(), HasSubstr("\"/dev1/nothing*\""));

  // Two leaves match here, so the missing sink alone stops the requests. The exception from
  // getSink comes back as the failure of the result.
  fake.onListNodes.then(listing({"/dev1/a", "/dev1/b"}));
  EXPECT_THAT(failureOf<VXAPIException>(subscribe(9, "/dev1/*")).what(),
              HasSubstr("Subscription group with id 9 was not found"));
  EXPECT_TRUE(calls("subscribe").empty());
}

TEST_F(Subscriptions, TheFirstFailingLeafFailsTheCallAndTheLeavesThatSucceededStay) {
  // The capture has to exist before the subscribe, because the second failure is visible only in
  // the log.
  logging::testing::LogCapture log;
  const Paths leaves = {"/dev1/a", "/dev1/b", "/dev1/c", "/dev1/d", "/dev1/e"};
  fake.onListNodes.then(listing(leaves));
  fake.onSubscribe.then(accept);
  fake.onSubscribe.then(refuse(0x8014, "second leaf"));
  fake.onSubscribe.then(accept);
  fake.onSubscribe.then(refuse(0x8000, "fourth leaf"));
  fake.onSubscribe.then(accept);
  // The answers go to leaves a to e in order, so b fails with 0x8014 and d with 0x8000. The caller
  // gets the code of b, and d is merely logged.
  EXPECT_EQ(failureOf<ApiServerException>(subscribe(1, "/dev1/*")).code().value(), 0x8014);
  EXPECT_THAT(log.text(), HasSubstr("fourth leaf"));

  // The kernel reports every leaf subscribed; only those this manager holds are ended, in one request.
  fake.onListNodes.then(listing(leaves));
  fake.onUnsubscribe.fallback = [](auto, auto) { return kj::READY_NOW; };
  EXPECT_THAT(unsubscribe(1, "/dev1/*").unwrap(), ElementsAre("/dev1/a", "/dev1/c", "/dev1/e"));
  ASSERT_EQ(calls("unsubscribe").size(), 1u);
  EXPECT_THAT(unsubscribedPaths(calls("unsubscribe")[0]), ElementsAre("/dev1/a", "/dev1/c", "/dev1/e"));
  // 39 is the 7 of the subscribe listing plus 32, so the two listings differ in a single flag.
  EXPECT_EQ(calls("listNodes")[1]->as<S::ListNodesParams>().getFlags(), 39u);
}

TEST_F(Subscriptions, OfTwoRacingSubscribesOfOneLeafTheFirstAcceptedStays) {
  HeldAnswers held;
  // Holding the answers is what makes the race: neither subscription is accepted yet when the
  // second call checks, so both send a request. Had the first been accepted, the second would send
  // nothing.
  fake.onSubscribe.fallback = held.script();
  fake.onListNodes.fallback = listing({"/dev1/a"});
  auto first = manager->subscribe(SubscriptionGroupId(1), NodePath("/dev1/a"));
  auto second = manager->subscribe(SubscriptionGroupId(1), NodePath("/dev1/a"));
  harness.settle();
  ASSERT_EQ(calls("subscribe").size(), 2u);
  held.releaseAll();
  EXPECT_TRUE(wait(std::move(first)).hasValue());
  EXPECT_TRUE(wait(std::move(second)).hasValue());
  harness.settle();
  // Both callers see success, yet only handle 0 still delivers. The server of the second request
  // is dropped, so a value is not delivered twice.
  stream(0);
  EXPECT_EQ(sinks.sinks[1].paths.size(), 1u);
  EXPECT_TRUE(refused(1));

  fake.onUnsubscribe.fallback = [](auto, auto) { return kj::READY_NOW; };
  EXPECT_THAT(unsubscribe(1, "/dev1/a").unwrap(), ElementsAre("/dev1/a"));
  EXPECT_TRUE(refused(0));
  EXPECT_EQ(sinks.sinks[1].paths.size(), 1u);
}

// Each group is a subscriber of its own: unsubscribing in group 2 asks the kernel what group 2 holds.
TEST_F(Subscriptions, UnsubscribingInAGroupListsWithThatGroupsSubscriber) {
  fake.onSubscribe.fallback = accept;
  fake.onListNodes.then(listing({"/dev1/a"}));
  ASSERT_TRUE(subscribe(2, "/dev1/a").hasValue());
  fake.onListNodes.then(listing({"/dev1/a"}));
  fake.onUnsubscribe.fail(kj::Exception::Type::FAILED, "kernel trouble");  // only logged
  // The leaf is returned and handle 0 is refused even though the kernel's answer is a failure: the
  // local end does not depend on it.
  EXPECT_THAT(unsubscribe(2, "/dev1/a").unwrap(), ElementsAre("/dev1/a"));
  const auto listings = calls("listNodes");
  // The first listing comes from subscribing, the second from unsubscribing.
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(subscriberOf(listings[1]), group(2));
  ASSERT_EQ(calls("unsubscribe").size(), 1u);
  EXPECT_EQ(subscriberOf(calls("unsubscribe")[0]), group(2));
  EXPECT_TRUE(refused(0));
}

TEST_F(Subscriptions, UnsubscribingWhatIsNotSubscribed) {
  struct Case {
    const char* path;
    std::vector<Paths> listings;  // the subscribed-only listing, then the existence check
    bool notFound;
  };
  // An exact path with an empty first listing triggers a second one: /dev1/a exists, so the result
  // is empty, while /dev1/none fails with 0x4003. A wildcard without matches is no error and is
  // listed only once.
  for (const auto& c : std::vector<Case>{
           {"/dev1/a", {{}, {"/dev1/a"}}, false},
           {"/dev1/none", {{}, {}}, true},
           {"/dev1/*", {{}}, false},
           {"/dev1/b", {{"/dev1/b"}}, false},  // subscribed, but not by this manager in this group
       }) {
    // All rows share one fixture, so the recorded calls are cleared to make the counts below hold
    // per row.
    fake.calls.clear();
    for (const auto& answer : c.listings) fake.onListNodes.then(listing(answer));
    const auto result = unsubscribe(1, c.path);
    if (c.notFound) {
      EXPECT_EQ(failureOf<ApiNotFoundException>(result).code().value(), 0x4003) << c.path;
    } else {
      EXPECT_TRUE(result.unwrap().empty()) << c.path;
    }
    EXPECT_EQ(calls("listNodes").size(), c.listings.size()) << c.path;
    EXPECT_TRUE(calls("unsubscribe").empty()) << c.path;
  }
}

TEST_F(Subscriptions, DeletingAGroupEndsItsSubscriptionsOnly) {
  fake.onSubscribe.fallback = accept;
  fake.onUnsubscribe.fallback = [](auto, auto) { return kj::READY_NOW; };
  fake.onListNodes.fallback = listing({"/dev1/a"});
  ASSERT_TRUE(subscribe(1, "/dev1/a").hasValue());
  ASSERT_TRUE(subscribe(2, "/dev1/a").hasValue());
  EXPECT_TRUE(wait(manager->deleteSubscriptionGroup(SubscriptionGroupId(2))).hasValue());
  // Group 3 never subscribed to anything, yet its deletion succeeds and still sends a request
  // under its own subscriber id.
  EXPECT_TRUE(wait(manager->deleteSubscriptionGroup(SubscriptionGroupId(3))).hasValue());
  harness.settle();
  const auto requests = calls("unsubscribe");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(subscriberOf(requests[0]), group(2));
  EXPECT_EQ(subscriberOf(requests[1]), group(3));
  // The request names the subscriber and no paths, not even the /dev1/a that group 2 held.
  EXPECT_TRUE(unsubscribedPaths(requests[0]).empty());
  EXPECT_TRUE(refused(1));
  stream(0);
  EXPECT_EQ(sinks.sinks[1].paths.size(), 1u);
}

TEST_F(Subscriptions, TheEndOfTheManagerDetachesEveryServerAndSendsNothing) {
  fake.onListNodes.fallback = listing({"/dev1/a"});
  // Queued for group 1 alone; the request of group 2 falls through to the held fallback, so one
  // subscription is established and one is in flight when the manager ends.
  fake.onSubscribe.then(accept);
  ASSERT_TRUE(subscribe(1, "/dev1/a").hasValue());
  HeldAnswers held;
  fake.onSubscribe.fallback = held.script();
  auto pending = manager->subscribe(SubscriptionGroupId(2), NodePath("/dev1/a"));
  harness.settle();
  manager.reset();
  harness.settle();
  // The established subscription is refused right away, before the held answer is released.
  EXPECT_TRUE(refused(0));
  held.releaseAll();
  // The answer that arrives after the manager has gone finds nobody to keep the subscription.
  EXPECT_TRUE(failureOf<ApiConnectionException>(wait(std::move(pending))).code().value() == 0x800C);
  harness.settle();
  EXPECT_TRUE(refused(1));
  EXPECT_TRUE(calls("unsubscribe").empty());
  EXPECT_TRUE(sinks.sinks[1].paths.empty());
}

}  // namespace
}  // namespace oxmira
