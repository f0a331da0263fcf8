// The quantum analyzer module: its IQ transformation, parameters, history entries and reads against the result
// vectors of the loopback peer's simulated device, the history bound, and a read that gives up while the module
// thread is stalled.

#include "modules/quantum-analyzer/quantum_analyzer_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "errors/exception.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/instances/core_vector_data.h"
#include "session/client_session.h"
#include "support/exception_message.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace {

using VectorNode = VxData<CoreVectorData>;
using Complex = std::complex<double>;

constexpr const char* kDevice = "dev1234";

TEST(QaTransform, ShiftsRotatesThenScalesEachAxis) {
  struct Case {
    detail::QaTransform transform;
    Complex input;
    Complex expected;
  };
  const std::vector<Case> cases = {
      {{}, {1.5, -2.0}, {1.5, -2.0}},
      {{0, 0, 90, 1, 1}, {1, 0}, {0, 1}},
      {{1, 0, 90, 1, 1}, {0, 0}, {0, 1}},
      {{0, 0, 0, 2, 3}, {1, 1}, {2, 3}},
      {{0, 0, -180, 1, 1}, {1, 2}, {-1, -2}},
      // The scaling comes after the rotation: I gets scalingi of the rotated value.
      {{0, 1, 90, 2, 1}, {1, 0}, {-2, 1}},
  };
  for (const Case& c : cases) {
    const Complex out = detail::applyQaTransform(c.transform, c.input);
    EXPECT_NEAR(out.real(), c.expected.real(), 1e-12) << c.input << " rotation " << c.transform.rotation;
    EXPECT_NEAR(out.imag(), c.expected.imag(), 1e-12) << c.input << " rotation " << c.transform.rotation;
  }
}

TEST(QaModuleFactory, KindThirteenIsTheQuantumAnalyzerWithItsDefaults) {
  ExceptionCarrier carrier{4};
  auto module = makeModule(CoreModuleType::QuantumAnalyzerModule, carrier,
                           std::make_shared<testing::RecordingModuleSession>(), "", "");
  ASSERT_NE(std::dynamic_pointer_cast<QuantumAnalyzerModule>(module), nullptr);
  const std::string base = "quantumAnalyzerModule/";
  EXPECT_EQ(module->getInt(base + "historylength"), 10);
  EXPECT_EQ(module->getInt(base + "clearhistory"), 0);
  EXPECT_EQ(module->getDouble(base + "scalingi"), 1.0);
  EXPECT_EQ(module->getDouble(base + "rotation"), 0.0);
  EXPECT_EQ(module->getString(base + "save/filename"), "quantumAnalyzerModule");
  module->set(base + "historylength", int64_t{-5});
  module->set(base + "clearhistory", int64_t{1});
  EXPECT_EQ(module->getInt(base + "historylength"), 0);
  EXPECT_EQ(module->getInt(base + "clearhistory"), 0);
  module->stop();
}

// The module on the peer's simulated device, whose result nodes stream vectors only on `emit`; the paused
// clock stamps the results of the module's connection T0, T0 + 1, ...
class QaPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"--front", "binmsg", "--sim", "--clock-paused", "--devices", kDevice});
    const std::string clock = peer->ok("clock");
    t0 = std::stoull(clock.substr(clock.rfind(' ') + 1));
    module = SharedOnly<QuantumAnalyzerModule>::makeShared(
        carrier,
        std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", peer->port("front"), VX_API_LEVEL6)),
        "", "");
    module->setIdleSleep(std::chrono::milliseconds(1));
    module->setStepHook([this] {
      ++steps;
      gate.pass();
    });
    module->start();
  }
  void TearDown() override {
    gate.open();
    module->stop();
  }

  static std::string result(const std::string& leaf) { return "/" + std::string(kDevice) + "/qas/0/result/" + leaf; }
  void set(const std::string& name, double value) { module->set("quantumAnalyzerModule/" + name, value); }
  void set(const std::string& name, int64_t value) { module->set("quantumAnalyzerModule/" + name, value); }
  // Emits `count` results of `path` and waits until the module took the n-th result of the connection.
  void emit(const std::string& path, int count) {
    peer->ok("emit " + path + " " + std::to_string(count));
    sent += count;
    ASSERT_TRUE(waitStamp(t0 + sent - 1));
  }
  bool waitStamp(uint64_t stamp) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint64_t newest = 0;
    while (module->timestamp(newest), newest < stamp) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  CoreNodeTree read() {
    CoreNodeTree tree;
    module->readNodes(tree);
    return tree;
  }
  static const VectorNode& node(const CoreNodeTree& tree, const std::string& path) {
    return dynamic_cast<const VectorNode&>(*tree.at(path));
  }
  // The element values of element e of entry `entry`.
  static std::vector<Complex> values(const VectorNode& node, size_t entry, size_t element) {
    return std::next(node.begin(), static_cast<std::ptrdiff_t>(entry))->get()->data.at(element).getVectorData<Complex>();
  }
  static bool finished(const VectorNode& node, size_t entry) {
    return (node.getChunkHeader(entry)->flags & kChunkFinished) != 0;
  }

  ExceptionCarrier carrier{16};
  testing::Gate gate;
  std::atomic<uint64_t> steps{0};
  std::unique_ptr<testing::PeerProcess> peer;
  std::shared_ptr<QuantumAnalyzerModule> module;
  uint64_t t0 = 0;
  int sent = 0;
};

// Three results give three entries, the first two finished; a read moves them and copies the open third, which
// the next read delivers again. The first running step asked the server for the subscribed node's value.
TEST_F(QaPeer, EntriesAreMovedToReadersExceptTheOpenOne) {
  const std::string path = result("data/0/wave");
  const uint64_t mark = peer->log().size();
  module->subscribe(path);
  module->execute();
  emit(path, 3);
  const CoreNodeTree first = read();
  const VectorNode& entries = node(first, path);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(finished(entries, 0));
  EXPECT_TRUE(finished(entries, 1));
  EXPECT_FALSE(finished(entries, 2));
  EXPECT_EQ(values(entries, 0, 0), (std::vector<Complex>{{0, 0}, {1, -1}, {2, -2}, {3, -3}}));
  EXPECT_EQ(values(entries, 2, 0).front(), Complex(2, 0));
  EXPECT_EQ(std::next(entries.begin(), 2)->get()->data.at(0).timestamp, t0 + 2);
  const CoreNodeTree second = read();
  ASSERT_EQ(node(second, path).size(), 1u);
  EXPECT_EQ(values(node(second, path), 0, 0).front(), Complex(2, 0));
  bool asked = false;
  for (const auto& line : peer->log(mark)) {
    asked = asked || (line.find("asyncGetValueAsPollDataRequest") != std::string::npos &&
                      line.find(path) != std::string::npos);
  }
  EXPECT_TRUE(asked);
}

// Only complex double elements are transformed; every processing pass (a newer vector on any node, a
// transformation change) adds an element to the open entry of every node; the result-logger vectors (value type 70) are collected like the others.
TEST_F(QaPeer, TransformationsTouchComplexDoublesOnlyAndAddElementsToOpenEntries) {
  const std::vector<std::string> paths = {result("data/0/wave"), result("data/1/wave"), result("data/2/wave"),
                                          result("logger/wave")};
  for (const auto& path : paths) module->subscribe(path);
  module->execute();
  for (const auto& path : paths) emit(path, 1);
  set("rotation", 90.0);
  // The change is processed in the step that serves the set; a read after it sees the new elements.
  (void)module->getDouble("quantumAnalyzerModule/rotation");
  const CoreNodeTree tree = read();
  // Every pass adds an element to the open entry of every node: data/0 saw four passes of new vectors, the
  // logger one, and both the pass of the rotation.
  for (const auto& [path, count] : {std::pair{paths[0], 5u}, std::pair{paths[3], 2u}}) {
    const VectorNode& entries = node(tree, path);
    ASSERT_EQ(entries.size(), 1u) << path;
    const auto& elements = entries.begin()->get()->data;
    ASSERT_EQ(elements.size(), count) << path;
    const std::vector<Complex> turned = values(entries, 0, count - 1);
    // (1, -1) turned by 90 degrees is (1, 1).
    EXPECT_NEAR(turned[1].real(), 1.0, 1e-12) << path;
    EXPECT_NEAR(turned[1].imag(), 1.0, 1e-12) << path;
    EXPECT_EQ(values(entries, 0, count - 2)[1], Complex(1, -1)) << path;
  }
  const VectorNode& doubles = node(tree, paths[1]);
  EXPECT_EQ(doubles.begin()->get()->data.back().getVectorData<double>(), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(doubles.begin()->get()->data.back().elementType, VX_VECTOR_ELEMENT_TYPE_DOUBLE);
  const VectorNode& floats = node(tree, paths[2]);
  EXPECT_EQ(floats.begin()->get()->data.back().elementType, VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT);
  EXPECT_EQ(floats.begin()->get()->data.back().getVectorData<std::complex<float>>()[1], std::complex<float>(1, -1));
}

// historylength bounds the entries: the oldest finished go, the open one stays even at 0. After finish a read
// takes every entry and the next read none; clearhistory then leaves the history alone.
TEST_F(QaPeer, HistoryLengthDropsTheOldestFinishedEntries) {
  const std::string path = result("data/0/wave");
  set("historylength", int64_t{2});
  module->subscribe(path);
  module->execute();
  emit(path, 5);
  {
    const CoreNodeTree tree = read();
    const VectorNode& entries = node(tree, path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(values(entries, 0, 0).front(), Complex(3, 0));
    EXPECT_EQ(values(entries, 1, 0).front(), Complex(4, 0));
  }
  set("historylength", int64_t{0});
  emit(path, 2);
  module->finish();
  set("clearhistory", int64_t{1});
  const CoreNodeTree all = read();
  ASSERT_EQ(node(all, path).size(), 1u);
  EXPECT_EQ(values(node(all, path), 0, 0).front(), Complex(6, 0));
  EXPECT_FALSE(read().contains(path));
  EXPECT_EQ(module->getInt("quantumAnalyzerModule/clearhistory"), 0);
}

// A reader that gives up while the module thread is stalled takes its request back: the thread, released later,
// never writes into the reader's freed tree (a memory checker would report it, and the entries would be lost),
// and serves the next read.
TEST_F(QaPeer, AReadThatTimesOutIsWithdrawnBeforeTheStalledThreadReturns) {
  const std::string path = result("data/0/wave");
  module->subscribe(path);
  module->execute();
  emit(path, 2);
  module->setTimeouts(ModuleTimeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(50)});
  gate.close();
  // A step that begins after the gate closed stays at it.
  const uint64_t before = steps.load();
  while (steps.load() <= before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    auto tree = std::make_unique<CoreNodeTree>();
    EXPECT_EQ(testing::messageOf<Exception>([&] { module->readNodes(*tree); }),
              "Timeout during read in quantumAnalyzerModule module.");
  }
  gate.open();
  // A whole step passes before the next read: a request left posted would be served into the freed tree then,
  // and its entries would be gone from the module.
  const uint64_t released = steps.load();
  while (steps.load() < released + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  module->setTimeouts(ModuleTimeouts{});
  const CoreNodeTree tree = read();
  ASSERT_EQ(node(tree, path).size(), 2u);
  EXPECT_TRUE(finished(node(tree, path), 0));
}

}  // namespace
}  // namespace oxmira
