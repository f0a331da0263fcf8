// Events far beyond the nominal 4 MiB from a Cap'n Proto kernel of the loopback peer: a 64 MiB vector get and
// a 64 MiB run of streamed values each arrive whole. Needs about 1 GiB between client and peer.

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <memory>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "api/common/lazy_node_event.h"
#include "io/protocol/session/capnp/client/capnp_connection.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"
#include "io/protocol/session/client-async/subscription_group_manager.h"
#include "nodes/common/instances/core_vector_data.h"
#include "support/peer_process.h"
#include "utils/kj/hopefully.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using testing::PeerProcess;

constexpr size_t k64MiB = size_t{64} << 20;
// The queue of one path holds every value of the run: a streamed double takes about 90 encoded bytes.
constexpr unsigned long long kQueueCap = 1ULL << 30;

class LargeEvents : public ::testing::Test {
 protected:
  LargeEvents() {
    connection = std::make_unique<CapnProtoConnection>(io->provider->getNetwork(), io->provider->getTimer(), groups);
    connection->connect("127.0.0.1", peer.port("dev1234"), VX_API_LEVEL6).wait(io->waitScope).unwrap();
  }

  PeerProcess peer{{"--front", "orch-capnp", "--devices", "dev1234", "--clock-paused"}};
  std::unique_ptr<kj::AsyncIoContext> io = std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  SubscriptionGroupManager groups{io->provider->getTimer(), VX_API_LEVEL6, kQueueCap, ReportStreamingError::report};
  std::unique_ptr<CapnProtoConnection> connection;
  std::shared_ptr<DynamicVxEventAllocator> allocator = DynamicVxEventAllocator::create();
};

TEST_F(LargeEvents, AVectorGetOf64MiBArrivesWhole) {
  constexpr size_t n = k64MiB / sizeof(double);
  peer.ok("set /dev1234/test/vector ramp:" + std::to_string(n));
  auto nodes = connection->getNodes(NodePaths("/dev1234/test/vector"), 0).wait(io->waitScope).unwrap();
  ASSERT_EQ(nodes.size(), 1u);
  const VxEventHolder event = nodes[0]->populate(*allocator);
  const VXVectorData* block = detail::vectorBlockAt(event.rawEvent(), 0);
  ASSERT_NE(block, nullptr);
  CoreVectorData vector;
  ASSERT_TRUE(vector.updateFrom(*block));
  const auto values = vector.getVectorData<double>();
  ASSERT_EQ(values.size(), n);
  for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(values[i], static_cast<double>(i)) << i;
  EXPECT_EQ(values.back(), static_cast<double>(n - 1));
}

TEST_F(LargeEvents, ARunOf64MiBOfStreamedValuesIsOneEventWithEveryValue) {
  const std::string pid = "/dev1234/pids/0/stream/value";
  const SubscriptionGroupId group(1);
  constexpr size_t n = k64MiB / sizeof(VXDoubleDataTS);
  peer.ok("rate " + pid + " 0");
  connection->subscribe(group, NodePath(pid)).wait(io->waitScope).unwrap();
  peer.ok("emit " + pid + " " + std::to_string(n));
  // The batches follow the client's flow control: the loop runs until every value is queued.
  auto& queue = groups.getQueue(group);
  for (int i = 0; i < 6000 && queue.getQueue(pid).size() < n; ++i) {
    io->provider->getTimer().afterDelay(10 * kj::MILLISECONDS).wait(io->waitScope);
  }
  ASSERT_EQ(queue.getQueue(pid).size(), n);

  auto event = queue.tryPopulate(*allocator).unwrap();
  ASSERT_TRUE(event);
  const auto samples = VxEventView<const VXDoubleDataTS>::createView(event->rawEvent());
  ASSERT_EQ(samples.size(), n);
  for (size_t k = 0; k < n; ++k) {
    ASSERT_EQ(samples[k].value, static_cast<double>(k) * 0.5) << k;
    if (k > 0) {
      ASSERT_GT(samples[k].timestamp, samples[k - 1].timestamp) << k;
    }
  }
  EXPECT_TRUE(queue.getQueue(pid).empty());
}

}  // namespace
}  // namespace oxmira
