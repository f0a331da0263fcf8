// A poll whose thread lends the session while nothing arrives (threading::ScopedIdleLender): it takes the events
// that have come before it lends, its wait asks the lender between slices, counts the time lent as waited, and
// hands out the events in the order the server sent them whatever the session's other callers did meanwhile, a
// poll of theirs that looked past an event and left it for the next poll included.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_samples.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "threading/interruption.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using std::chrono::milliseconds;
using testing::PeerProcess;

const SessionConfig lendingConfig(ReportStreamingError::report, OnKestroVersionMismatch::accept,
                                  KvtVectorParsing::off);
const std::string lendingDemod = "/dev1234/demods/0/sample";

// Runs `meanwhile` at its first lend, as another caller's calls would run while the session is lent; counts
// the lends. A poll that `meanwhile` makes finds the lender installed too: it is not lent again.
class RecordingLender final : public threading::IdleLender {
 public:
  explicit RecordingLender(std::function<void()> meanwhile) : meanwhile_(std::move(meanwhile)) {}

  std::chrono::milliseconds lend() override {
    ++lends;
    if (meanwhile_ && !lending_) {
      lending_ = true;
      auto once = std::exchange(meanwhile_, nullptr);
      once();
      lending_ = false;
    }
    return threading::kInterruptionSlice;
  }

  void lendWhenKeptLong() override { ++busyPoints; }

  int lends = 0;
  int busyPoints = 0;

 private:
  std::function<void()> meanwhile_;
  bool lending_ = false;
};

// The x of the first sample of a polled event: the peer's sample k holds x = k.
double firstX(const VxNode& node) {
  const auto& samples = dynamic_cast<const VxData<CoreDemodSample>&>(node);
  return (*samples.begin())->data.front().x;
}

class PollLending : public ::testing::Test {
 protected:
  PollLending()
      : peer({"--front", "binmsg", "--devices", "dev1234", "--clock-paused"}),
        session("127.0.0.1", peer.port("front"), lendingConfig, VX_API_LEVEL6) {
    session.connect();
    peer.ok("rate " + lendingDemod + " 0");
    session.subscribe(NodePath(lendingDemod));
    (void)session.getDouble(NodePath("/dev1234/demods/0/rate"));
  }

  PeerProcess peer;
  ClientSession session;
};

TEST_F(PollLending, EventsThatHaveComeAreTakenBeforeTheSessionIsLent) {
  // Three events of two samples each reach the client before anybody polls. A caller that got the session
  // meanwhile would poll them away.
  for (int batch = 0; batch < 3; ++batch) peer.ok("emit " + lendingDemod + " 2");
  std::this_thread::sleep_for(milliseconds(300));
  bool otherGotSome = false;
  RecordingLender lender([&] { otherGotSome = !session.pollEvent(milliseconds(0))->empty(); });
  const threading::ScopedIdleLender lending(lender);
  // The single-event poll takes them in one node, the three events of one stream in a row, without lending.
  const auto node = session.pollEvent(milliseconds(1000));
  const auto& samples = dynamic_cast<const VxData<CoreDemodSample>&>(*node);
  std::vector<double> xs;
  for (const auto& sample : (*samples.begin())->data) xs.push_back(sample.x);
  EXPECT_EQ(xs, (std::vector<double>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(lender.lends, 0);
  EXPECT_GE(lender.busyPoints, 1);
  // A recording poll takes the three events that came meanwhile before it lends the session, which it does
  // while it waits for more.
  for (int batch = 0; batch < 3; ++batch) peer.ok("emit " + lendingDemod + " 2");
  std::this_thread::sleep_for(milliseconds(300));
  const CoreNodeTree tree = poll(session, Seconds(0.2), milliseconds(100), PollFlags::DEFAULT);
  ASSERT_EQ(tree.size(), 1u);
  const auto& recorded = dynamic_cast<const VxData<CoreDemodSample>&>(*tree.begin()->second);
  EXPECT_EQ((*recorded.begin())->data.size(), 6u);
  EXPECT_GE(lender.lends, 1);
  EXPECT_FALSE(otherGotSome);
}

TEST_F(PollLending, AnEventThatAnotherPollLeftMeanwhileComesFirst) {
  const std::string other = "/dev1234/demods/1/sample";
  peer.ok("rate " + other + " 0");
  session.subscribe(NodePath(other));
  (void)session.getDouble(NodePath("/dev1234/demods/0/rate"));
  std::vector<std::pair<std::string, double>> order;
  const auto take = [&order](const VxNode& node) { order.emplace_back(node.name(), firstX(node)); };
  // While the poll has lent the session, events of two streams come, and another caller polls the first one
  // and looks past it at the next, of the other stream, which it leaves for the next poll.
  RecordingLender lender([&] {
    peer.ok("emit " + lendingDemod + " 2");
    peer.ok("emit " + other + " 2");
    peer.ok("emit " + lendingDemod + " 2");
    std::this_thread::sleep_for(milliseconds(300));
    take(*session.pollEvent(milliseconds(0)));
  });
  {
    const threading::ScopedIdleLender lending(lender);
    take(*session.pollEvent(milliseconds(1000)));
  }
  take(*session.pollEvent(milliseconds(1000)));
  const std::vector<std::pair<std::string, double>> expected{{lendingDemod, 0}, {other, 0}, {lendingDemod, 2}};
  EXPECT_EQ(order, expected);
  EXPECT_GE(lender.lends, 1);
}

TEST_F(PollLending, TheTimeLentCountsAsWaitedAndTheLenderIsAskedEverySlice) {
  const milliseconds lent(300);
  RecordingLender lender([&] { std::this_thread::sleep_for(lent); });
  const threading::ScopedIdleLender lending(lender);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(session.pollEvent(milliseconds(200))->empty());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lend outlasted the time-out: the poll looks once more and ends.
  EXPECT_GE(took, lent);
  EXPECT_LT(took, lent + milliseconds(150));
  lender.lends = 0;
  EXPECT_TRUE(session.pollEvent(milliseconds(500))->empty());
  // A slice is 50 ms at most: ten slices, a lend before each.
  EXPECT_GE(lender.lends, 10);
}

}  // namespace
}  // namespace oxmira
