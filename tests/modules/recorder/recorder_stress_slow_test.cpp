// The recorder's set / execute / finish / clear sequence, again and again, on a demodulator streaming a million
// samples a second from the loopback server's simulated device, while busy threads take every core beside it:
// no call runs into a time-out, no error reaches the module's carrier, and the process's memory stays bounded
// while the module runs and comes back once it is gone.
//
// What "comes back" means: the poll road keeps spent sample buffers in its process-wide store (up to 512 MiB
// per element type, on purpose, for the next poll), and the allocator keeps freed heap pages for reuse. Both
// stay after the module, and neither is the module's. So the bound on what the recorder leaves is taken after
// the store has given its buffers back and the allocator has returned its free pages; what the store held is
// reported beside it.

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "api/common/module_names.h"
#include "modules/common/core_module.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "nodes/common/container/buffer_pool.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_node_tree.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSample = "/dev1234/demods/0/sample";
constexpr int kCycles = 6;
// Resident memory the runs may add while a module runs, and what may stay once every module is gone.
// AddressSanitizer keeps freed memory in its quarantine (256 MiB by default) instead of giving it back, so
// under it what stays may be that much larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kQuarantineMiB = 256;
#else
constexpr long kQuarantineMiB = 0;
#endif
constexpr long kRunningMiB = 400 + kQuarantineMiB;
constexpr long kAfterMiB = 100 + kQuarantineMiB;

// The process's resident memory in MiB.
long residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6)) / 1024;
    }
  }
  return 0;
}

// Threads that spin on every core while they live.
class BusyCores {
 public:
  BusyCores() {
    const unsigned cores = std::max(2U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t spin = 0;
        while (running_.load(std::memory_order_relaxed)) {
          spin = spin + 1;
        }
      });
    }
  }
  ~BusyCores() {
    running_ = false;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::vector<std::thread> threads_;
};

using Value = std::variant<int64_t, double, std::string>;

// Stops the module on every way out of a cycle, a failed assertion included: a module thread left running
// outlives the server it reads from and the process's logging, and a failure would end in a crash at exit.
// A stop that cannot join the thread is a failure of its own.
struct StopOnExit {
  std::shared_ptr<CoreModule>& module;
  ~StopOnExit() {
    if (!module) return;
    try {
      module->stop();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "stop: " << error.what();
    }
  }
};

// The parameters a user sets before and during a recording: an edge trigger on x with its window and grid.
const std::vector<std::pair<std::string, Value>>& parameterBattery() {
  static const std::vector<std::pair<std::string, Value>> battery = {
      {"device", std::string("dev1234")},
      {"0/triggernode", std::string(kSample) + ".x"},
      {"0/type", int64_t{1}},
      {"0/edge", int64_t{1}},
      {"0/level", 0.5},
      {"0/hysteresis", 0.1},
      {"0/delay", -0.001},
      {"0/duration", 0.002},
      {"0/bandwidth", 1000.0},
      {"0/holdoff/time", 0.01},
      {"0/holdoff/count", int64_t{0}},
      {"0/count", int64_t{1000}},
      {"0/retrigger", int64_t{0}},
      {"0/grid/mode", int64_t{0}},
      {"endless", int64_t{1}},
      {"historylength", int64_t{100}},
      {"buffersize", 0.2},
      {"flags", int64_t{1}},
  };
  return battery;
}

TEST(RecorderStress, TheSequenceHoldsUnderLoadWithBoundedMemory) {
  testing::PeerProcess peer({"--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN"});
  const uint16_t port = peer.port("front");
  makeModuleSession("127.0.0.1", port, VX_API_LEVEL6)->setDouble(NodePath("/dev1234/demods/0/rate"), 1e6);
  // x is a square wave between -1 and 1: the rising edge through 0.5 comes every 1000 samples.
  peer.ok(std::string("wave ") + kSample + " square period=1000 amp=1");
  const long before = residentMiB();
  long peak = before;
  {
    BusyCores busy;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      SCOPED_TRACE(cycle);
      ExceptionCarrier carrier(16);
      auto session = std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", port, VX_API_LEVEL6));
      std::shared_ptr<CoreModule> recorder = makeModule(CoreModuleType::Trigger, carrier, session, "", "");
      const StopOnExit stopper{recorder};
      const auto setAll = [&] {
        for (const auto& [path, value] : parameterBattery()) {
          std::visit([&](const auto& v) { recorder->set("trigger/" + path, v); }, value);
        }
      };
      ASSERT_NO_THROW(setAll());
      ASSERT_NO_THROW(recorder->subscribe(kSample));
      ASSERT_NO_THROW(recorder->execute());
      for (int step = 0; step < 5; ++step) {
        std::this_thread::sleep_for(200ms);
        ASSERT_NO_THROW(setAll());
        CoreNodeTree tree;
        ASSERT_NO_THROW(recorder->readNodes(tree));
        peak = std::max(peak, residentMiB());
      }
      ASSERT_NO_THROW(recorder->finish());
      CoreNodeTree tree;
      ASSERT_NO_THROW(recorder->readNodes(tree));
      recorder->stop();
      recorder.reset();
      EXPECT_FALSE(carrier.popException());
      peak = std::max(peak, residentMiB());
    }
  }
  const long after = residentMiB();
  auto& store = BufferPool<CoreDemodSample>::instance();
  const long storeMiB = static_cast<long>(store.keptBytes() >> 20);
  store.clear();
  ::malloc_trim(0);
  const long left = residentMiB();
  RecordProperty("memory", fmt::format("before {} MiB, peak {} MiB, after {} MiB (sample store {} MiB), "
                                       "left once the store and the allocator gave back their free storage {} MiB",
                                       before, peak, after, storeMiB, left));
  EXPECT_LE(peak - before, kRunningMiB) << "peak " << peak << " MiB from " << before << " MiB";
  EXPECT_LE(left - before, kAfterMiB) << "left " << left << " MiB from " << before << " MiB; after " << after
                                      << " MiB with " << storeMiB << " MiB in the sample store";
}

}  // namespace
}  // namespace oxmira
