// The Cap'n Proto side of the test peer checked from the outside: the 256-byte hello read byte by
// byte, then RPC with the schema code generated for the peer, as a client would call it.

#include <capnp/rpc-twoparty.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orchestrator/orchestrator.capnp.h"
#include "session/session_protocol.capnp.h"
#include "streaming/streaming.capnp.h"
#include "capnp_raw_client.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

namespace oc = oxmira_capnp;
using peerwire::Client;

constexpr uint64_t kCapnpOriginTick = 1'000'000'000;
const std::string kClient(16, '\x42');

std::string helloText(const std::string& json) {
  std::string out = json + "\n";
  out.append(255 - out.size(), ' ');
  out.push_back('\0');
  return out;
}

bool logHas(const std::vector<std::string>& log, std::initializer_list<std::string_view> needles) {
  return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
    return std::all_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return line.find(n) != std::string::npos; });
  });
}

// Collects the batches a kernel streams into a subscription.
class Handle final : public oc::StreamingHandle::Server {
 public:
  explicit Handle(std::vector<std::vector<std::string>>& batches) : batches_(batches) {}
  kj::Promise<void> sendValues(SendValuesContext context) override {
    std::vector<std::string> batch;
    for (const auto v : context.getParams().getValues()) {
      std::string text = std::string(v.getMetadata().getPath().cStr()) + "@" +
                         std::to_string(v.getMetadata().getTimestamp() - kCapnpOriginTick) + "=";
      const auto value = v.getValue();
      switch (value.which()) {
        case oc::Value::DOUBLE:
          text += std::to_string(value.getDouble());
          break;
        case oc::Value::INT64:
          text += std::to_string(value.getInt64());
          break;
        case oc::Value::VECTOR_CNT_SAMPLES:
          text += "cnt" + std::to_string(value.getVectorCntSamples().size());
          break;
        case oc::Value::KVT_DEMOD_DATA:
          text += "demod" + std::to_string(value.getKvtDemodData().getX().size()) + " x0=" +
                  std::to_string(value.getKvtDemodData().getX()[0]);
          break;
        default:
          text += "kind" + std::to_string(static_cast<int>(value.which()));
      }
      batch.push_back(text);
    }
    batches_.push_back(std::move(batch));
    return kj::READY_NOW;
  }

 private:
  std::vector<std::vector<std::string>>& batches_;
};

TEST(CapnpPeer, OrchestratorFrontAnnouncesItselfAndDescribesItsKernels) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234,dev5678"});
  EXPECT_EQ(peer.uid("vx"), "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(peer.uid("dev5678"), "00000000-0000-4000-8000-000000000003");
  Client client(io, peer.port("front"));
  const auto hello = client.hello();
  const std::string json = R"({"kind":"orchestrator","protocol":"capnp","schema":"1.17.0","k7Ver":"26.07.2"})";
  ASSERT_EQ(json.size(), 78u);
  EXPECT_EQ(hello, helloText(json));

  auto orchestrator = client.rpc<oc::Orchestrator>();
  auto self = orchestrator.getSelfKernelInfoRequest().send().wait(client.wait());
  ASSERT_TRUE(self.getResult().isOk());
  const auto vx = self.getResult().getOk();
  EXPECT_EQ(std::string(vx.getHost().cStr()), "127.0.0.2");
  EXPECT_EQ(vx.getPort(), peer.port("vx"));
  EXPECT_EQ(vx.getProtocol(), oc::ClientWireProtocol::CAPNP);
  EXPECT_EQ(std::string(vx.getVersion().cStr()), "1.17.0");
  ASSERT_EQ(vx.getUid().size(), 16u);
  EXPECT_EQ(vx.getUid()[15], 1);
  EXPECT_EQ(vx.getUid()[6], 0x40);

  auto request = orchestrator.getKernelInfoRequest();
  request.initDevice().setDeviceId("DEV5678");
  request.initDevConnSettings().setInterface(oc::DeviceInterface::ETH1G);
  auto dev = request.send().wait(client.wait());
  ASSERT_TRUE(dev.getResult().isOk());
  EXPECT_EQ(dev.getResult().getOk().getPort(), peer.port("dev5678"));
  EXPECT_EQ(dev.getResult().getOk().getUid()[15], 3);

  auto unknown = orchestrator.getKernelInfoRequest();
  unknown.initDevice().setDeviceId("DEV9999");
  auto missing = unknown.send().wait(client.wait());
  ASSERT_TRUE(missing.getResult().isErr());
  EXPECT_EQ(missing.getResult().getErr().getCode(), oc::Orchestrator::ErrorCode::KERNEL_NOT_FOUND);

  // The kernel settings change what later descriptors say.
  EXPECT_NE(peer.ok("kernel vx remote=1 version=9.9.9").find("host=127.0.0.1"), std::string::npos);
  auto again = orchestrator.getSelfKernelInfoRequest().send().wait(client.wait());
  EXPECT_EQ(std::string(again.getResult().getOk().getHost().cStr()), "127.0.0.1");
  EXPECT_EQ(std::string(again.getResult().getOk().getVersion().cStr()), "9.9.9");

  const auto log = peer.log();
  EXPECT_TRUE(logHas(log, {"\"kind\":\"getKernelInfo\"", "\"deviceId\":\"DEV5678\"", "\"interface\":\"eth1g\"",
                           "\"apiLevel\":6", "\"disableKernelAutoLaunch\":false"}));
  EXPECT_TRUE(logHas(log, {"\"kind\":\"rpc-start\"", "\"bootstrap\":\"Orchestrator\""}));
}

TEST(CapnpPeer, SessionGetsSetsAndListsByTheNodeTree) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp", "--clock-paused"});
  Client client(io, peer.port("dev1234"));
  EXPECT_EQ(client.hello(),
            helloText(R"({"kind":"drn","protocol":"capnp","schema":"1.17.0","k7Ver":"26.07.2"})"));
  auto session = client.rpc<oc::Session>();
  auto& ws = client.wait();

  auto get = session.getValueRequest();
  get.setPathExpression("/DEV1234/demods/0/rate");
  get.setClient(kj::arrayPtr(reinterpret_cast<const kj::byte*>(kClient.data()), kClient.size()));
  auto got = get.send().wait(ws);
  ASSERT_EQ(got.getResult().size(), 1u);
  ASSERT_TRUE(got.getResult()[0].isOk());
  EXPECT_EQ(got.getResult()[0].getOk().getValue().getDouble(), 1000.0);
  EXPECT_EQ(std::string(got.getResult()[0].getOk().getMetadata().getPath().cStr()), "/dev1234/demods/0/rate");
  EXPECT_EQ(got.getResult()[0].getOk().getMetadata().getTimestamp(), kCapnpOriginTick);

  // The acknowledged rate is clamped and rounded; errors carry the system's codes and kinds.
  struct SetCase {
    const char* path;
    std::function<void(oc::Value::Builder)> value;
    uint32_t code;  // 0: ok
  };
  const std::vector<SetCase> sets = {
      {"/dev1234/demods/0/rate", [](auto v) { v.setDouble(12.345); }, 0},
      {"/dev1234/test/readonly", [](auto v) { v.setInt64(1); }, 0x8013},
      {"/dev1234/sigouts/0/on", [](auto v) { v.setString("on"); }, 0x801C},
      {"/dev1234/test/string", [](auto v) { v.setInt64(3); }, 0x801C},
      {"/dev1234/no/such/node", [](auto v) { v.setInt64(3); }, 0x4003},
  };
  for (const auto& c : sets) {
    SCOPED_TRACE(c.path);
    auto set = session.setValueRequest();
    set.setPathExpression(c.path);
    c.value(set.initValue());
    set.setLookupMode(oc::LookupMode::WITH_EXPANSION);
    auto resultResponse = set.send().wait(ws);  // the response owns the message its readers see
    auto result = resultResponse.getResult();
    ASSERT_EQ(result.size(), 1u);
    if (c.code == 0) {
      ASSERT_TRUE(result[0].isOk());
      EXPECT_EQ(result[0].getOk().getValue().getDouble(), 12.35);
    } else {
      ASSERT_TRUE(result[0].isErr());
      EXPECT_EQ(result[0].getErr().getCode(), c.code);
      EXPECT_EQ(std::string(result[0].getErr().getCategory().cStr()), "vx:api");
      EXPECT_EQ(result[0].getErr().getKind(),
                c.code == 0x4003 ? oc::ErrorKind::NOT_FOUND : oc::ErrorKind::BAD_REQUEST);
    }
  }

  // A vector comes back in the answer, unless it is larger than the sink limit: then only its type does.
  peer.ok("vector-sink 16");
  for (const size_t bytes : {size_t{16}, size_t{24}}) {
    SCOPED_TRACE(bytes);
    const std::vector<kj::byte> data(bytes, 7);
    auto set = session.setValueRequest();
    set.setPathExpression("/dev1234/test/vector");
    auto vector = set.initValue().initVectorData();
    vector.setVectorElementType(5);
    vector.setData(kj::arrayPtr(data.data(), data.size()));
    set.setLookupMode(oc::LookupMode::WITH_EXPANSION);
    auto answer = set.send().wait(ws);
    ASSERT_EQ(answer.getResult().size(), 1u);
    ASSERT_TRUE(answer.getResult()[0].isOk());
    const auto echoed = answer.getResult()[0].getOk().getValue().getVectorData();
    EXPECT_EQ(echoed.getVectorElementType(), 5);
    EXPECT_EQ(echoed.getData().size(), bytes <= 16 ? bytes : 0u);
  }

  // A relative sync path resolves against the kernel's device and reads the device tick.
  peer.ok("clock step 600");
  auto sync = session.getValueRequest();
  sync.setPathExpression("raw/stats/sync");
  auto synced = sync.send().wait(ws);
  ASSERT_TRUE(synced.getResult()[0].isOk());
  EXPECT_EQ(std::string(synced.getResult()[0].getOk().getMetadata().getPath().cStr()), "/dev1234/raw/stats/sync");
  EXPECT_EQ(synced.getResult()[0].getOk().getValue().getInt64(), static_cast<int64_t>(kCapnpOriginTick + 600));

  auto list = session.listNodesRequest();
  list.setPathExpression("/dev1234/demods/0");
  auto listedResponse = list.send().wait(ws);
  auto listed = listedResponse.getPaths();
  std::vector<std::string> names;
  for (const auto p : listed) names.emplace_back(p.cStr());
  EXPECT_EQ(names, (std::vector<std::string>{"enable", "rate", "sample"}));

  auto expand = session.getValueRequest();
  expand.setPathExpression("/dev1234/demods/*/enable");
  expand.setLookupMode(oc::LookupMode::WITH_EXPANSION);
  EXPECT_EQ(expand.send().wait(ws).getResult().size(), 2u);

  const auto log = peer.log();
  EXPECT_TRUE(logHas(log, {"\"kind\":\"setValue\"", "\"valueKind\":\"double\"", "\"completeWhen\":\"deviceAck\"",
                           "\"lookupMode\":\"withExpansion\"", "\"result\":\"ok\""}));
  EXPECT_TRUE(logHas(log, {"\"kind\":\"getValue\"", "\"client\":\"42424242424242424242424242424242\""}));
}

// Each kernel holds its own nodes alone: a listing of the root names its own first token, and a node of another
// kernel is no node of its, for gets, sets and subscriptions alike.
TEST(CapnpPeer, EveryKernelHoldsItsOwnNodesAlone) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234,dev5678"});
  struct Case {
    const char* kernel;
    const char* own;    // a node of the kernel's
    const char* other;  // a node of another kernel's
  };
  for (const Case& c : {Case{"vx", "/vx/clockbase", "/dev1234/oscs/0/freq"},
                        Case{"dev1234", "/dev1234/oscs/0/freq", "/dev5678/oscs/0/freq"},
                        Case{"dev5678", "/dev5678/oscs/0/freq", "/vx/clockbase"}}) {
    SCOPED_TRACE(c.kernel);
    Client client(io, peer.port(c.kernel));
    client.hello();
    auto session = client.rpc<oc::Session>();
    auto& ws = client.wait();
    for (const char* pattern : {"/", "/*", "/*/*"}) {
      auto list = session.listNodesRequest();
      list.setPathExpression(pattern);
      list.setFlags(2);  // absolute
      auto listed = list.send().wait(ws);
      ASSERT_NE(listed.getPaths().size(), 0u) << pattern;
      for (const auto path : listed.getPaths()) {
        EXPECT_TRUE(std::string(path.cStr()).starts_with("/" + std::string(c.kernel))) << pattern << " " << path.cStr();
      }
    }
    const auto got = [&](const char* path) {
      auto get = session.getValueRequest();
      get.setPathExpression(path);
      auto answer = get.send().wait(ws);
      return answer.getResult()[0].isErr() ? answer.getResult()[0].getErr().getCode() : 0u;
    };
    EXPECT_EQ(got(c.own), 0u);
    EXPECT_EQ(got(c.other), 0x4003u);
    auto set = session.setValueRequest();
    set.setPathExpression(c.other);
    set.initValue().setDouble(1.0);
    set.setLookupMode(oc::LookupMode::WITH_EXPANSION);
    auto setAnswer = set.send().wait(ws);
    ASSERT_EQ(setAnswer.getResult().size(), 1u);
    EXPECT_EQ(setAnswer.getResult()[0].getErr().getCode(), 0x4003u);
  }
}

TEST(CapnpPeer, SubscriptionsStreamBatchesUntilUnsubscribed) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp", "--clock-paused"});
  peer.ok("rate /dev1234/* 0");
  Client client(io, peer.port("dev1234"));
  client.hello();
  auto session = client.rpc<oc::Session>();
  auto& ws = client.wait();
  std::vector<std::vector<std::string>> batches;
  oc::StreamingHandle::Client handle = kj::heap<Handle>(batches);
  const std::string group(16, '\x07');
  const auto id = kj::arrayPtr(reinterpret_cast<const kj::byte*>(group.data()), group.size());
  for (const char* path : {"/dev1234/pids/0/stream/value", "/dev1234/cnts/0/sample", "/dev1234/demods/0/sample",
                           "/dev1234/status/echoread"}) {
    auto sub = session.subscribeRequest();
    sub.initSubscription().setPath(path);
    sub.getSubscription().setStreamingHandle(handle);
    sub.getSubscription().setSubscriberId(id);
    ASSERT_TRUE(sub.send().wait(ws).getResult().isOk()) << path;
  }
  auto missing = session.subscribeRequest();
  missing.initSubscription().setPath("/dev1234/no/such");
  EXPECT_EQ(missing.send().wait(ws).getResult().getErr().getCode(), 0x4003u);

  EXPECT_EQ(peer.ok("emit /dev1234/pids/0/stream/value 3"), "emit 1");
  peer.ok("emit /dev1234/cnts/0/sample 4");
  peer.ok("emit /dev1234/demods/0/sample 2");
  auto echo = session.setValueRequest();
  echo.setPathExpression("/dev1234/status/echowrite");
  echo.initValue().setInt64(77);
  echo.send().wait(ws);
  // A get is answered after everything streamed before it, so its round trip flushes the batches.
  auto ping = session.getValueRequest();
  ping.setPathExpression("/dev1234/test/string");
  ping.send().wait(ws);
  const std::vector<std::vector<std::string>> expected = {
      {"/dev1234/pids/0/stream/value@0=0.000000", "/dev1234/pids/0/stream/value@60000=0.500000",
       "/dev1234/pids/0/stream/value@120000=1.000000"},
      {"/dev1234/cnts/0/sample@0=cnt4"},
      {"/dev1234/demods/0/sample@0=demod2 x0=0.000000"},
      {"/dev1234/status/echoread@0=77"},
  };
  EXPECT_EQ(batches, expected);

  // Subscribed-only listings report the subscriptions of the subscriber they name.
  auto listed = session.listNodesRequest();
  listed.setPathExpression("/dev1234");
  listed.setFlags(1 | 2 | 32);
  listed.setSubscriberId(id);
  EXPECT_EQ(listed.send().wait(ws).getPaths().size(), 4u);
  const std::string otherGroup(16, '\x08');
  auto other = session.listNodesRequest();
  other.setPathExpression("/dev1234");
  other.setFlags(1 | 2 | 32);
  other.setSubscriberId(kj::arrayPtr(reinterpret_cast<const kj::byte*>(otherGroup.data()), otherGroup.size()));
  EXPECT_EQ(other.send().wait(ws).getPaths().size(), 0u);

  auto unsub = session.unsubscribeRequest();
  unsub.setSubscriberId(id);
  unsub.send().wait(ws);
  EXPECT_EQ(peer.ok("emit /dev1234/pids/0/stream/value 3"), "emit 0");
  EXPECT_TRUE(logHas(peer.log(), {"\"kind\":\"stream-ended\"", "\"reason\":\"unsubscribed\""}));
}

TEST(CapnpPeer, CallFaultsShapeTheAnswers) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp"});
  Client client(io, peer.port("dev1234"));
  client.hello();
  auto session = client.rpc<oc::Session>();
  auto& ws = client.wait();
  const auto setRate = [&]() {
    auto set = session.setValueRequest();
    set.setPathExpression("/dev1234/demods/0/rate");
    set.initValue().setDouble(5);
    return set.send();
  };

  peer.ok("fault dev1234 request=setValue replace=errs=0x4003,0x8000");
  auto severalResponse = setRate().wait(ws);
  auto several = severalResponse.getResult();
  ASSERT_EQ(several.size(), 2u);
  EXPECT_EQ(several[0].getErr().getCode(), 0x4003u);
  EXPECT_EQ(several[1].getErr().getKind(), oc::ErrorKind::UNKNOWN);

  peer.ok("fault dev1234 request=setValue replace=errok=0x8000");
  auto mixedResponse = setRate().wait(ws);
  auto mixed = mixedResponse.getResult();
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_TRUE(mixed[0].isErr());
  EXPECT_TRUE(mixed[1].isOk());

  peer.ok("fault dev1234 request=setValue replace=null");
  EXPECT_FALSE(setRate().wait(ws).hasResult());

  peer.ok("fault dev1234 request=disconnectDevice replace=fail=disconnected");
  try {
    session.disconnectDeviceRequest().send().wait(ws);
    ADD_FAILURE() << "disconnectDevice did not fail";
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::DISCONNECTED);
  }

  // A stalled answer waits for `release`; the calls behind it are answered meanwhile.
  const auto stall = peer.ok("fault dev1234 request=setValue stall");
  auto held = setRate();
  auto list = session.listNodesRequest();
  list.setPathExpression("/dev1234/test");
  EXPECT_GT(list.send().wait(ws).getPaths().size(), 0u);
  EXPECT_FALSE(held.poll(ws));
  EXPECT_EQ(peer.ok("release " + stall.substr(6)), "released 1");
  EXPECT_TRUE(held.wait(ws).getResult()[0].isOk());

  peer.ok("fault dev1234 request=getValue error=0x8001,busy%20now");
  auto refused = session.getValueRequest();
  refused.setPathExpression("/dev1234/test/string");
  auto refusedResultResponse = refused.send().wait(ws);
  auto refusedResult = refusedResultResponse.getResult();
  EXPECT_EQ(refusedResult[0].getErr().getCode(), 0x8001u);
  EXPECT_EQ(std::string(refusedResult[0].getErr().getMessage().cStr()), "busy now");

  // Garbage between messages breaks the client's stream.
  peer.ok("fault dev1234 request=getValue garbage=ffffffff7f000000");
  auto broken = session.getValueRequest();
  broken.setPathExpression("/dev1234/test/string");
  EXPECT_THROW(broken.send().wait(ws), kj::Exception);

  // A connection dropped while a call is pending fails that call.
  Client second(io, peer.port("dev1234"));
  second.hello();
  auto other = second.rpc<oc::Session>();
  peer.ok("fault dev1234 request=getValue close");
  auto dropped = other.getValueRequest();
  dropped.setPathExpression("/dev1234/test/string");
  try {
    dropped.send().wait(ws);
    ADD_FAILURE() << "the call survived its connection";
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::DISCONNECTED);
  }
  EXPECT_TRUE(logHas(peer.log(), {"\"kind\":\"closed-by-peer\"", "\"how\":\"fin\""}));
}

// `close-after=N`: the N-th call is answered, then the connection ends with FIN (here `delay=` later).
TEST(CapnpPeer, CloseAfterNCallsAnswersTheNthThenEndsTheConnection) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp"});
  peer.ok("fault dev1234 close-after=2 delay=200");
  Client client(io, peer.port("dev1234"));
  client.hello();
  auto session = client.rpc<oc::Session>();
  auto& ws = client.wait();
  const auto get = [&]() {
    auto request = session.getValueRequest();
    request.setPathExpression("/dev1234/test/string");
    return request.send();
  };
  EXPECT_TRUE(get().wait(ws).getResult()[0].isOk());
  EXPECT_TRUE(get().wait(ws).getResult()[0].isOk());
  peer.awaitLog("\"kind\":\"closed-by-peer\"");
  try {
    get().wait(ws);
    ADD_FAILURE() << "a call after the close was answered";
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::DISCONNECTED);
  }
  size_t answered = 0;
  for (const auto& line : peer.log()) answered += line.find("\"kind\":\"getValue\"") != std::string::npos;
  EXPECT_EQ(answered, 2u);
}

// `close-kernels`: the matched call's connection ends unanswered, every other kernel connection `delay=` later,
// and the orchestrator's connection stays.
TEST(CapnpPeer, CloseKernelsEndsEveryKernelConnectionAndLeavesTheOrchestrator) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp"});
  Client front(io, peer.port("front"));
  front.hello();
  auto orchestrator = front.rpc<oc::Orchestrator>();
  Client server(io, peer.port("vx"));
  server.hello();
  auto vx = server.rpc<oc::Session>();
  Client device(io, peer.port("dev1234"));
  device.hello();
  auto dev = device.rpc<oc::Session>();
  auto& ws = device.wait();
  const auto get = [](oc::Session::Client& session, const char* path) {
    auto request = session.getValueRequest();
    request.setPathExpression(path);
    return request.send();
  };
  EXPECT_TRUE(get(vx, "/vx/about/version").wait(ws).getResult()[0].isOk());
  peer.ok("fault dev1234 nth=2 close-kernels delay=300");
  EXPECT_TRUE(get(dev, "/dev1234/test/string").wait(ws).getResult()[0].isOk());
  const auto met = std::chrono::steady_clock::now();
  EXPECT_THROW(get(dev, "/dev1234/test/string").wait(ws), kj::Exception);
  // The server's kernel still answers until its close comes.
  EXPECT_TRUE(get(vx, "/vx/about/version").wait(ws).getResult()[0].isOk());
  peer.awaitLog(R"("port":"vx","proto":"capnp","how":"fin")");
  EXPECT_GE(std::chrono::steady_clock::now() - met, std::chrono::milliseconds(250));
  try {
    get(vx, "/vx/about/version").wait(ws);
    ADD_FAILURE() << "the server's kernel answered after the kernels went";
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::DISCONNECTED);
  }
  EXPECT_TRUE(orchestrator.getSelfKernelInfoRequest().send().wait(ws).getResult().isOk());
  const auto log = peer.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.find("closed-by-peer") != std::string::npos; }),
            2);
}

TEST(CapnpPeer, StrictKernelsRefuseMethodsOutsideTheirSchema) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp", "--strict"});
  peer.ok("kernel dev1234 schema=1.4.0");
  Client client(io, peer.port("dev1234"));
  EXPECT_EQ(client.hello(), helloText(R"({"kind":"drn","protocol":"capnp","schema":"1.4.0","k7Ver":"26.07.2"})"));
  auto session = client.rpc<oc::Session>();
  auto& ws = client.wait();
  auto get = session.getValueRequest();
  get.setPathExpression("/dev1234/test/string");
  try {
    get.send().wait(ws);
    ADD_FAILURE() << "getValue answered at schema 1.4.0";
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::UNIMPLEMENTED);
  }
  auto old = session.deprecatedGetValuesRequest();
  old.initPaths(2).set(0, "/dev1234/test/string");
  old.getPaths().set(1, "/dev1234/nothing");
  auto valuesResponse = old.send().wait(ws);
  auto values = valuesResponse.getResult();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(std::string(values[0].getOk().getValue().getString().cStr()), "test");
  EXPECT_EQ(values[1].getErr().getCode(), 0x4003u);
  auto set2 = session.deprecatedSetValue2Request();
  set2.setPath("/dev1234/test/flag");
  set2.initValue().setInt64(1);
  set2.setCompleteWhen(oc::ReturnFromSetWhen::ASAP);
  EXPECT_TRUE(set2.send().wait(ws).getResult().getOk().getValue().getBool());
  const auto log = peer.log();
  EXPECT_TRUE(logHas(log, {"\"kind\":\"violation\"", "getValue is outside schema 1.4.0"}));
  EXPECT_TRUE(logHas(log, {"\"kind\":\"deprecatedSetValue2\"", "\"completeWhen\":\"asap\""}));
}

TEST(CapnpPeer, HelloVariantsFollowTheHelloCommand) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp"});
  struct Case {
    const char* spec;
    std::string expected;
  };
  const std::string padded = std::string(R"({"kind":"drn","protocol":"capnp","schema":"1.17.0","k7Ver":"26.07.2"})");
  const std::vector<Case> cases = {
      {"kind=drn schema=2.0.0 k7ver=-", helloText(R"({"kind":"drn","protocol":"capnp","schema":"2.0.0"})")},
      {"kindnum protocol=http", helloText(R"({"kind":1,"protocol":"http","schema":"1.17.0","k7Ver":"26.07.2"})")},
      {"kind=drn len255", padded + std::string(255 - padded.size(), ' ') + std::string(1, '\0')},
      {"kind=drn nonul", helloText(padded).substr(0, 255) + " "},
      {"short=100", helloText(R"({"kind":"orchestrator","protocol":"capnp","schema":"1.17.0","k7Ver":"26.07.2"})")
                        .substr(0, 100)},
      {"raw=7b7d", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    peer.ok(std::string("hello front ") + c.spec);
    Client client(io, peer.port("front"));
    EXPECT_EQ(client.read(c.expected.size()), c.expected);
  }
  // Without a prepared hello the front says who it is again.
  Client plain(io, peer.port("front"));
  EXPECT_EQ(plain.read(9), R"({"kind":")");
}

TEST(CapnpPeer, HttpFrontUpgradesRedirectsAndRefuses) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-http"});
  const auto request = [&](Client& client, const std::string& target) {
    EXPECT_EQ(client.hello().substr(0, 44), R"({"kind":"orchestrator","protocol":"http","sc)");
    client.write("GET " + target +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/capnp\r\nConnection: Upgrade\r\n"
                 "Upgrade: capnp,binmsg\r\nOxmira.Client.WantsCntAndTriggersAsVectors: true\r\n\r\n");
  };
  // 101 to a Cap'n Proto kernel: the head, then RPC with the kernel's Session on the same socket.
  {
    Client client(io, peer.port("front"));
    request(client, "/api/v1/kernel/vx?apiLevel=6");
    const std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: capnp\r\n"
        "Oxmira-Kernel-Uid: 00000000-0000-4000-8000-000000000001\r\nOxmira-Kernel-Version: 1.17.0\r\n\r\n";
    EXPECT_EQ(client.read(head.size()), head);
    auto session = client.rpc<oc::Session>();
    auto get = session.getValueRequest();
    get.setPathExpression("/vx/about/version");
    EXPECT_EQ(std::string(get.send().wait(client.wait()).getResult()[0].getOk().getValue().getString().cStr()),
              "26.07.2");
  }
  // 101 to the binary-message server: it waits for the answer line, then sends the binary hello.
  {
    peer.ok("http dev1234=101:binmsg");
    Client client(io, peer.port("front"));
    request(client, "/api/v1/kernel/devid/DEV1234?interface=&autolaunch=0&api=6");
    const std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: binmsg\r\n"
        "Oxmira-Kernel-Uid: 00000000-0000-4000-8000-000000000002\r\nOxmira-Kernel-Version: 26.7.2\r\n\r\n";
    EXPECT_EQ(client.read(head.size()), head);
    client.write("proto bin v4 r436674565\n");
    EXPECT_EQ(client.read(18), std::string("\x01\x00\x00\x00\x12\x00\x00\x00\x00\x00\x00\x00\x1a\x00\x07\x00\x02\x00", 18));
  }
  // 200: a descriptor in the body, then the peer closes.
  {
    peer.ok("http dev1234=200+-version");
    Client client(io, peer.port("front"));
    request(client, "/api/v1/kernel/devid/dev1234?interface=1GbE&autolaunch=1&api=6");
    std::string answer;
    for (std::string more = client.read(1); !more.empty(); more = client.read(1)) answer += more;
    const auto bodyAt = answer.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    const auto head = answer.substr(0, bodyAt);
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: application/capnp"), std::string::npos);
    EXPECT_NE(head.find("Connection: close"), std::string::npos);
    const auto body = answer.substr(bodyAt + 4);
    ASSERT_EQ(body.size() % 8, 0u);
    auto words = kj::heapArray<capnp::word>(body.size() / 8);
    memcpy(words.begin(), body.data(), body.size());
    capnp::FlatArrayMessageReader reader(words);
    const auto result = reader.getRoot<oc::Result<oc::KernelDescriptor, oc::Orchestrator::Error>>();
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(result.getOk().getPort(), peer.port("dev1234"));
  }
  // 404 with an error code in the body.
  {
    peer.ok("http reset");
    peer.ok("http *=404:err=deviceInUse");
    Client client(io, peer.port("front"));
    request(client, "/api/v1/kernel/devid/dev1234?interface=&autolaunch=0&api=6");
    EXPECT_EQ(client.read(24), "HTTP/1.1 404 Not Found\r\n");
  }
  const auto log = peer.log();
  EXPECT_TRUE(logHas(log, {"\"kind\":\"upgrade-request\"", "\"dest\":\"dev1234\"", "\"q.interface\":\"1GbE\"",
                           "\"h.upgrade\":\"capnp,binmsg\""}));
  EXPECT_FALSE(logHas(log, {"\"kind\":\"violation\""}));
}

}  // namespace
}  // namespace oxmira::testing
