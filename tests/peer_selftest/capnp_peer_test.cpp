// The Cap'n Proto side of the test peer checked from the outside: the 256-byte hello read byte by
// byte, then RPC with the schema code generated for the peer, as a client would call it.

#include <capnp/rpc-twoparty.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orchestrator/orchestrator.capnp.h"
#include "session/session_protocol.capnp.h"
#include "streaming/streaming.capnp.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

namespace oc = oxmira_capnp;

constexpr uint64_t kOriginTick = 1'000'000'000;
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

// One client connection on the test's own kj event loop.
class Client {
 public:
  Client(kj::AsyncIoContext& io, uint16_t port)
      : io_(io),
        stream_(io.provider->getNetwork().parseAddress("127.0.0.1", port).wait(io.waitScope)->connect().wait(
            io.waitScope)) {}

  // Exactly `n` bytes; fewer when the peer closed first.
  std::string read(size_t n) {
    std::string out(n, '\0');
    const size_t got = stream_->tryRead(out.data(), n, n).wait(io_.waitScope);
    out.resize(got);
    return out;
  }
  void write(std::string_view bytes) { stream_->write(bytes.data(), bytes.size()).wait(io_.waitScope); }

  // Reads the hello, then starts RPC on the same stream.
  std::string hello() { return read(256); }
  template <typename Iface>
  typename Iface::Client rpc() {
    if (!rpc_) rpc_ = kj::heap<capnp::TwoPartyClient>(*stream_);
    return rpc_->bootstrap().castAs<Iface>();
  }
  kj::WaitScope& wait() { return io_.waitScope; }
  kj::AsyncIoStream& stream() { return *stream_; }

 private:
  kj::AsyncIoContext& io_;
  kj::Own<kj::AsyncIoStream> stream_;
  kj::Own<capnp::TwoPartyClient> rpc_;
};

// Collects the batches a kernel streams into a subscription.
class Handle final : public oc::StreamingHandle::Server {
 public:
  explicit Handle(std::vector<std::vector<std::string>>& batches) : batches_(batches) {}
  kj::Promise<void> sendValues(SendValuesContext context) override {
    std::vector<std::string> batch;
    for (const auto v : context.getParams().getValues()) {
      std::string text = std::string(v.getMetadata().getPath().cStr()) + "@" +
                         std::to_string(v.getMetadata().getTimestamp() - kOriginTick) + "=";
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
  EXPECT_EQ(got.getResult()[0].getOk().getMetadata().getTimestamp(), kOriginTick);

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
    auto result = set.send().wait(ws).getResult();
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

  // A relative sync path resolves against the kernel's device and reads the device tick.
  peer.ok("clock step 600");
  auto sync = session.getValueRequest();
  sync.setPathExpression("raw/stats/sync");
  auto synced = sync.send().wait(ws);
  ASSERT_TRUE(synced.getResult()[0].isOk());
  EXPECT_EQ(std::string(synced.getResult()[0].getOk().getMetadata().getPath().cStr()), "/dev1234/raw/stats/sync");
  EXPECT_EQ(synced.getResult()[0].getOk().getValue().getInt64(), static_cast<int64_t>(kOriginTick + 600));

  auto list = session.listNodesRequest();
  list.setPathExpression("/dev1234/demods/0");
  auto listed = list.send().wait(ws).getPaths();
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

}  // namespace
}  // namespace oxmira::testing
