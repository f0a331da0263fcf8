// Trigger indices of the simulated device's Cap'n Proto vector blocks (`burst`): numbered from a start,
// repeated, zeroed and skipped per block, index 0 for streams without numbering, and the refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capnp_raw_client.h"
#include "session/session_protocol.capnp.h"
#include "streaming/streaming.capnp.h"
#include "support/peer_process.h"

namespace oxmira::testing {
namespace {

using namespace peerwire;
namespace oc = oxmira_capnp;

constexpr const char* kBurstDemod = "/dev1234/demods/0/sample";
constexpr const char* kBurstPid = "/dev1234/pids/0/stream/value";

// The trigger index of every streamed vector block, per path.
class IndexCollector final : public oc::StreamingHandle::Server {
 public:
  explicit IndexCollector(std::vector<std::string>& seen) : seen_(seen) {}
  kj::Promise<void> sendValues(SendValuesContext context) override {
    for (const auto v : context.getParams().getValues()) {
      const auto value = v.getValue();
      if (value.isKvtDemodData()) {
        seen_.push_back("demod " + std::to_string(value.getKvtDemodData().getProperties().getTriggerIndex()));
      } else if (value.isKvtPidData()) {
        seen_.push_back("pid " + std::to_string(value.getKvtPidData().getProperties().getTriggerIndex()));
      }
    }
    return kj::READY_NOW;
  }

 private:
  std::vector<std::string>& seen_;
};

TEST(SimBursts, BlocksCarryTheNumberingOfTheirStream) {
  auto io = kj::setupAsyncIo();
  PeerProcess peer({"--front", "orch-capnp", "--sim", "--clock-paused", "--devices", "dev1234:KVTEN"});
  for (const char* bad : {"burst /dev1234/demods/0/sample skip=3", "burst /dev1234/demods/0/sample colour=1",
                          "burst /dev1234/demods/0/sample repeat=x", "burst /dev1234/nothing start=1",
                          "burst /dev1234/demods/0/sample"}) {
    EXPECT_EQ(peer.command(bad).rfind("ERR", 0), 0u) << bad;
  }
  peer.ok(std::string("burst ") + kBurstDemod + " start=7 repeat=2 skip=3:4 zero=5");
  Client client(io, peer.port("dev1234"));
  client.hello();
  auto session = client.rpc<oc::Session>();
  auto& ws = client.wait();
  std::vector<std::string> seen;
  oc::StreamingHandle::Client handle = kj::heap<IndexCollector>(seen);
  const std::string group(16, '\x07');
  for (const char* path : {kBurstDemod, kBurstPid}) {
    auto sub = session.subscribeRequest();
    sub.initSubscription().setPath(path);
    sub.getSubscription().setStreamingHandle(handle);
    sub.getSubscription().setSubscriberId(kj::arrayPtr(reinterpret_cast<const kj::byte*>(group.data()), group.size()));
    ASSERT_TRUE(sub.send().wait(ws).getResult().isOk()) << path;
  }
  // One block per stream and step; a get is answered after everything streamed up to its tick.
  for (int step = 0; step < 7; ++step) {
    peer.ok("clock step 60000");
    auto sync = session.getValueRequest();
    sync.setPathExpression("raw/stats/sync");
    sync.send().wait(ws);
  }
  std::vector<std::string> demod;
  std::vector<std::string> pid;
  for (const auto& s : seen) (s.rfind("demod", 0) == 0 ? demod : pid).push_back(s);
  // Blocks 0 to 6: 7, 8, 8 (repeated), 14 (four skipped from block 3 on), 15, 0, 17.
  const std::vector<std::string> expected = {"demod 7",  "demod 8", "demod 8", "demod 14",
                                             "demod 15", "demod 0", "demod 17", "demod 18"};
  ASSERT_GE(demod.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(demod.begin(), demod.begin() + 7),
            std::vector<std::string>(expected.begin(), expected.begin() + 7));
  // A stream without numbering carries index 0.
  ASSERT_FALSE(pid.empty());
  for (const auto& s : pid) EXPECT_EQ(s, "pid 0");
  peer.ok(std::string("burst ") + kBurstDemod + " off");
}

}  // namespace
}  // namespace oxmira::testing
