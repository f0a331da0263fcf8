// The sweeper's real waits, once each.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "support/exception_message.h"
#include "sweeper_test_support.h"

namespace oxmira {
namespace {

using testing::messageOf;
using testing::SweeperHarness;

TEST(GeneralSweeperSlow, AReadGivesUpAfterEightSeconds) {
  SweeperHarness harness({"--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN"});
  auto sweeper = harness.makeSweeper();
  sweeper->set("device", std::string("dev1234"));
  sweeper->set("gridnode", std::string("sigouts/0/amplitude"));
  sweeper->set("start", 0.2);
  sweeper->set("stop", 1.0);
  sweeper->subscribe("/dev1234/demods/0/sample");
  const std::string answer =
      harness.peer.ok("fault front request=syncSetDoubleRequest path=/dev1234/sigouts/0/amplitude stall");
  sweeper->execute();
  harness.peer.awaitLog("\"path\":\"/dev1234/sigouts/0/amplitude\"");
  CoreNodeTree tree;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(messageOf<VXAPIException>([&] { sweeper->readNodes(tree); }), "Timeout during read.");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(7900));
  EXPECT_LT(waited, std::chrono::seconds(12));
  harness.peer.ok("release " + answer.substr(answer.rfind(' ') + 1));
}

}  // namespace
}  // namespace oxmira
