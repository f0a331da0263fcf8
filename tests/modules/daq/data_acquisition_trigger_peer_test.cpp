// The data acquisition module's trigger kinds against the loopback peer's simulated device: frames cut by
// edges, pulses and tracking edges of a demodulator's DIO bits, by its digital pattern, by hardware trigger
// bits on demodulator and counter samples, and by the steps of a pulse counter. The peer lays its patterns
// over the sample index k (demodulator x = k), so every frame's position follows from the pattern's formula.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "modules/daq/data_acquisition_module.h"
#include "nodes/common/container/vx_data.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace data_acquisition_trigger_peer_test {
namespace {

constexpr const char* kDemod = "/dev1234/demods/0/sample";
constexpr const char* kCounter = "/dev1234/cnts/0/sample";
// 10 kHz on the peer's 60 MHz clock, for both streams.
constexpr uint64_t kTicksPerSample = 6000;
constexpr size_t kCols = 30;
constexpr size_t kRows = 2;
// The frames start 10 samples (1 ms) before the trigger: column 10 is the first sample at or after it.
constexpr size_t kAt = 10;

// The rows of one finished grid, per subscribed signal.
using Rows = std::map<std::string, std::vector<std::vector<CoreDouble>>>;

struct TriggerCase {
  const char* name;
  std::vector<std::string> peer;  // pattern commands
  std::string triggerNode;
  int64_t type;
  std::vector<std::pair<std::string, std::variant<double, int64_t>>> settings;
  std::vector<std::string> signals;  // subscribed; the first is the one the grid is awaited on
  // Checks one row of every signal.
  std::function<void(const std::map<std::string, std::vector<CoreDouble>>& row)> check;
};

double at(const std::vector<CoreDouble>& row, size_t col) {
  return row.at(col).value;
}
uint64_t sampleIndex(const std::vector<CoreDouble>& row, size_t col) {
  return static_cast<uint64_t>(row.at(col).value);
}

class DaqTriggerPeer : public ::testing::TestWithParam<TriggerCase> {
 protected:
  void SetUp() override {
    auto client = makeModuleSession("127.0.0.1", port, VX_API_LEVEL6);
    client->setDouble(NodePath("/dev1234/demods/0/rate"), 10000.0);
    client->setDouble(NodePath("/dev1234/cnts/0/rate"), 10000.0);
    peer.ok(std::string("wave ") + kDemod + " saw period=1000000000 amp=1000000000");
    made = makeModule(CoreModuleType::DataAcquisitionModule, carrier,
                      std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", port, VX_API_LEVEL6)),
                      "", "");
    set("device", std::string("dev1234"));
    set("grid/mode", int64_t{4});
    set("grid/rows", int64_t{kRows});
    set("grid/cols", int64_t{kCols});
    set("count", int64_t{1});
    set("delay", -0.001);
    set("holdoff/time", 0.0);
  }
  void TearDown() override { made->stop(); }

  template <typename V>
  void set(const std::string& name, V value) {
    made->set(std::string(DataAcquisitionModule::kModuleName) + "/" + name, value);
  }

  // Reads until the first signal has a finished grid; the grids of every signal, cut into rows.
  Rows finishedGrid(const std::vector<std::string>& signals) {
    Rows rows;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rows.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      CoreNodeTree tree;
      made->readNodes(tree);
      auto* first = dynamic_cast<VxData<CoreDouble>*>(tree[signals.front()].get());
      if (first == nullptr || first->size() == 0 || !first->lastChunkHeader() ||
          !isFinished(*first->lastChunkHeader())) {
        continue;
      }
      for (const std::string& signal : signals) {
        auto* node = dynamic_cast<VxData<CoreDouble>*>(tree[signal].get());
        if (node == nullptr || node->size() == 0) throw std::runtime_error("no grid of " + signal);
        const std::vector<CoreDouble>& cells = node->lastDataChunk().data;
        if (cells.size() != kRows * kCols) throw std::runtime_error("grid of " + signal + " has the wrong size");
        for (size_t r = 0; r < kRows; ++r) {
          rows[signal].emplace_back(cells.begin() + static_cast<std::ptrdiff_t>(r * kCols),
                                    cells.begin() + static_cast<std::ptrdiff_t>((r + 1) * kCols));
        }
      }
    }
    return rows;
  }

  testing::PeerProcess peer{{"--front", "binmsg", "--sim"}};
  const uint16_t port = peer.port("front");
  ExceptionCarrier carrier{16};
  std::shared_ptr<CoreModule> made;
};

TEST_P(DaqTriggerPeer, FramesLieWhereThePatternFires) {
  const TriggerCase& c = GetParam();
  for (const std::string& command : c.peer) peer.ok(command);
  set("triggernode", c.triggerNode);
  set("type", c.type);
  for (const auto& [name, value] : c.settings) {
    std::visit([&, &name = name](auto v) { set(name, v); }, value);
  }
  for (const std::string& signal : c.signals) made->subscribe(signal);
  made->execute();
  const Rows rows = finishedGrid(c.signals);
  ASSERT_FALSE(rows.empty()) << "no finished grid";
  for (size_t r = 0; r < kRows; ++r) {
    // Hardware triggers are searched from the first sample on: the grid's first row may begin before the stream.
    if (r == 0 && c.type == 6 && std::isnan(rows.at(c.signals.front())[0][0].value)) {
      continue;
    }
    std::map<std::string, std::vector<CoreDouble>> row;
    for (const auto& [signal, grid] : rows) {
      row[signal] = grid[r];
      // Consecutive samples of the stream on the exact grid.
      for (size_t col = 1; col < kCols; ++col) {
        ASSERT_EQ(grid[r][col].timestamp - grid[r][col - 1].timestamp, kTicksPerSample) << signal << " row " << r;
      }
    }
    SCOPED_TRACE("row " + std::to_string(r));
    c.check(row);
  }
}

const std::string demodX = std::string(kDemod) + ".x";
const std::string demodDio = std::string(kDemod) + ".dio";
const std::string counterValue = std::string(kCounter) + ".value";

// The DIO bits of a row, before and from the trigger column on, are those of the pattern at the samples' indices.
void expectDioOf(const std::map<std::string, std::vector<CoreDouble>>& row, uint32_t (*dio)(uint64_t k)) {
  const auto& x = row.at(demodX);
  const auto& bits = row.at(demodDio);
  for (size_t col = 0; col < kCols; ++col) {
    EXPECT_EQ(at(bits, col), dio(sampleIndex(x, col))) << "column " << col;
  }
}

const TriggerCase kCases[] = {
    // A rising edge of DIO bit 0 through 0.5: the first sample at 1 follows the interpolated crossing.
    {"EdgeOnDioBits",
     {std::string("dio ") + kDemod + " square bits=1 period=200"},
     demodDio,
     1,
     {{"level", 0.5}},
     {demodX, demodDio},
     [](const auto& row) {
       EXPECT_EQ(sampleIndex(row.at(demodX), kAt) % 200, 0u);
       expectDioOf(row, [](uint64_t k) { return k % 200 < 100 ? 1u : 0u; });
     }},
    // Positive pulses of 5 samples (0.5 ms) within (0.4 ms, 0.6 ms]: the trigger is the pulse's falling end.
    {"PulseOfDioBits",
     {std::string("dio ") + kDemod + " pulse bits=1 period=150 width=5"},
     demodDio,
     3,
     {{"level", 0.5}, {"pulse/min", 0.0004}, {"pulse/max", 0.0006}},
     {demodX, demodDio},
     [](const auto& row) {
       EXPECT_EQ(sampleIndex(row.at(demodX), kAt) % 150, 5u);
       expectDioOf(row, [](uint64_t k) { return k % 150 < 5 ? 1u : 0u; });
     }},
    // The value 0 or 1 against its own baseline (about 0.5 at 2 Hz): rising crossings of 0.25 above it.
    {"TrackingEdgeOfDioBits",
     {std::string("dio ") + kDemod + " square bits=1 period=400"},
     demodDio,
     4,
     {{"level", 0.25}, {"bandwidth", 2.0}},
     {demodX, demodDio},
     [](const auto& row) {
       EXPECT_EQ(sampleIndex(row.at(demodX), kAt) % 400, 0u);
       expectDioOf(row, [](uint64_t k) { return k % 400 < 200 ? 1u : 0u; });
     }},
    // The masked bits reach the pattern: bit 2 of a count of k / 50 switches on at 4, 12, 20, ...
    {"DigitalPatternOfDioBits",
     {std::string("dio ") + kDemod + " count bits=7 period=50"},
     demodDio,
     2,
     {{"bits", int64_t{4}}, {"bitmask", int64_t{4}}},
     {demodX, demodDio},
     [](const auto& row) {
       EXPECT_EQ(sampleIndex(row.at(demodX), kAt) % 400, 200u);
       expectDioOf(row, [](uint64_t k) { return static_cast<uint32_t>(k / 50) & 7u; });
     }},
    // Trigger input 1 (bit 2) every 250 samples; bits from 18 carry the pulse's row index.
    {"HardwareTriggerOnDemodulatorSamples",
     {std::string("trig ") + kDemod + " bit=2 bit=18 every=250"},
     std::string(kDemod) + ".trigin1",
     6,
     {},
     {demodX, std::string(kDemod) + ".trigawgseq"},
     [](const auto& row) {
       const uint64_t k = sampleIndex(row.at(demodX), kAt);
       EXPECT_EQ(k % 250, 0u);
       const auto& seq = row.at(std::string(kDemod) + ".trigawgseq");
       // The signal reads bit 18, the lowest bit of the row index, on the pulse's sample alone.
       EXPECT_EQ(at(seq, kAt), static_cast<double>((k / 250) & 1));
       EXPECT_EQ(at(seq, kAt + 1), 0.0);
     }},
    // The same input on counter samples that count every sample (value = k).
    {"HardwareTriggerOnCounterSamples",
     {std::string("counter ") + kCounter + " every=1", std::string("trig ") + kCounter + " bit=2 every=300"},
     std::string(kCounter) + ".trigin1",
     6,
     {},
     {counterValue},
     [](const auto& row) { EXPECT_EQ(sampleIndex(row.at(counterValue), kAt) % 300, 0u); }},
    // Event count, incrementing: the counter steps every 300 samples and each step fires.
    {"EventCountOnCounterSteps",
     {std::string("counter ") + kCounter + " every=300 start=5"},
     counterValue,
     8,
     {{"eventcount/mode", int64_t{1}}},
     {counterValue},
     [](const auto& row) {
       const auto& v = row.at(counterValue);
       for (size_t col = 1; col < kCols; ++col) {
         EXPECT_EQ(at(v, col) - at(v, col - 1), col == kAt ? 1.0 : 0.0) << "column " << col;
       }
     }},
    // Event count, every sample: a counter that never steps fires all the same.
    {"EventCountOnEverySample",
     {std::string("counter ") + kCounter + " every=never start=-3"},
     counterValue,
     8,
     {{"eventcount/mode", int64_t{0}}},
     {counterValue},
     [](const auto& row) {
       for (const CoreDouble& cell : row.at(counterValue)) EXPECT_EQ(cell.value, -3.0);
     }},
};

INSTANTIATE_TEST_SUITE_P(Patterns, DaqTriggerPeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TriggerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace data_acquisition_trigger_peer_test
}  // namespace oxmira
