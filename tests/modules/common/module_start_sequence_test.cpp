// Every module kind's start sequence (sets, subscribe, execute, read, finish) against the loopback server's
// simulated device while its demodulator 0 streams a million samples a second to the module (the kinds that
// take demodulator samples) or to a client beside it (the others). Each call must be served within a bound
// beyond the time the server itself answered late meanwhile: on a loaded machine the server falls behind its
// streams and answers everyone late, which a client on an idle connection measures. The bound grows with
// whatever slows this machine's code down (a sanitizer's checks, other programs): it is a number of the
// session starts measured beside the run, when that is longer than `kCallBound`. A module thread that worked
// through its stream, or asked the server behind it, kept callers waiting for seconds; a row whose calls all
// stay within the bound once in two runs has no such fault (one run may meet a machine that stalls the test
// itself).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "api/common/module_names.h"
#include "modules/common/core_module.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "nodes/common/core_node_tree.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "dev1234";
constexpr const char* kSample = "/dev1234/demods/0/sample";
constexpr double kRate = 1e6;
// The goal is 100 ms; the bound leaves room for a machine whose other work stalls the test's threads (several
// test programs at once), and still catches a module thread that keeps its callers waiting for seconds. Where
// this build or machine runs the client slower (a sanitizer's checks, cores shared with other programs), the
// bound is `kCallSessionStarts` times what starting a session (connect, hello, one set) takes, when that is
// longer: a start-sequence call costs a few session starts of client work (14 to 20 ms each under
// ThreadSanitizer, where a subscribe took 80 to 300 ms), a call kept behind a stream hundreds.
constexpr auto kCallBound = 250ms;
constexpr int kCallSessionStarts = 20;

using Value = std::variant<int64_t, double, std::string>;

struct StartSequence {
  CoreModuleType kind;
  std::vector<std::pair<std::string, Value>> sets;
  // the path the module subscribes; none for modules that take no streamed data
  std::optional<std::string> subscription;
};

const std::vector<StartSequence>& startSequences() {
  static const std::vector<StartSequence> sequences = {
      {CoreModuleType::Sweep,
       {{"device", std::string(kDevice)}, {"start", 5e4}, {"stop", 1.5e5}, {"samplecount", int64_t{50}}},
       kSample},
      {CoreModuleType::DataAcquisitionModule,
       {{"device", std::string(kDevice)}, {"type", int64_t{0}}, {"grid/cols", int64_t{1000}}},
       std::string(kSample) + ".x"},
      {CoreModuleType::Trigger,
       {{"device", std::string(kDevice)}, {"trigger/0/triggernode", std::string(kSample) + ".x"}},
       kSample},
      {CoreModuleType::ZoomFFT, {{"device", std::string(kDevice)}}, kSample},
      {CoreModuleType::ScopeModule, {{"mode", int64_t{1}}}, kSample},
      {CoreModuleType::QuantumAnalyzerModule, {}, "/dev1234/qas/0/result/data/0/wave"},
      {CoreModuleType::DataStreamingModule, {}, std::string(kSample) + ".x"},
      {CoreModuleType::PidAdvisor, {{"device", std::string(kDevice)}}, std::nullopt},
      {CoreModuleType::PllAdvisor, {}, std::nullopt},
      {CoreModuleType::PrecompensationAdvisor, {{"device", std::string(kDevice)}}, std::nullopt},
      {CoreModuleType::ImpedanceModule, {{"device", std::string(kDevice)}}, std::nullopt},
      {CoreModuleType::DeviceSettings, {{"device", std::string(kDevice)}}, std::nullopt},
      {CoreModuleType::MultiDeviceSyncModule, {{"group", int64_t{0}}}, std::nullopt},
      {CoreModuleType::SaveEngine, {}, std::nullopt},
  };
  return sequences;
}

// A client that takes demodulator 0's stream as a user's loop would, while it lives.
class StreamReader {
 public:
  explicit StreamReader(uint16_t port) : session_(makeModuleSession("127.0.0.1", port, VX_API_LEVEL6)) {
    session_->subscribe(NodePath(kSample));
    thread_ = std::thread([this] {
      while (running_) {
        try {
          (void)session_->pollData(10ms);
        } catch (const std::exception&) {
          // A poll that failed under load is retried; an exception leaving this thread would end the process.
        }
      }
    });
  }
  ~StreamReader() {
    running_ = false;
    thread_.join();
  }

 private:
  std::unique_ptr<ClientSession> session_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// How long the server keeps an idle connection waiting: a client asks a get after the other and keeps the
// stretches of time in which an answer took longer than `kPrompt`.
class ServerPulse {
 public:
  static constexpr auto kPrompt = 5ms;

  explicit ServerPulse(uint16_t port) : session_(makeModuleSession("127.0.0.1", port, VX_API_LEVEL6)) {
    thread_ = std::thread([this] {
      while (running_) {
        const auto start = Clock::now();
        try {
          (void)session_->getDouble(NodePath(std::string("/") + kDevice + "/demods/0/rate"));
        } catch (const std::exception&) {
          // A get that ran out of time is a stretch in which the server answered late, not the end of the test
          // process: an exception leaving this thread would terminate it.
        }
        const auto end = Clock::now();
        {
          std::lock_guard lock(mutex_);
          if (end - start > kPrompt) slow_.emplace_back(start, end);
          answered_ = end;
        }
        answer_.notify_all();
      }
    });
  }
  ~ServerPulse() {
    running_ = false;
    thread_.join();
  }
  // The time within [from, to] in which the server answered late, once an answer came after `to`.
  Clock::duration slowWithin(Clock::time_point from, Clock::time_point to) {
    std::unique_lock lock(mutex_);
    answer_.wait_for(lock, 30s, [&] { return answered_ > to; });
    Clock::duration slow{};
    for (const auto& [start, end] : slow_) {
      const auto a = std::max(start, from);
      const auto b = std::min(end, to);
      if (b > a) slow += b - a;
    }
    return slow;
  }

 private:
  std::unique_ptr<ClientSession> session_;
  std::mutex mutex_;
  std::condition_variable answer_;
  Clock::time_point answered_{};
  std::vector<std::pair<Clock::time_point, Clock::time_point>> slow_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class ModuleStartSequence : public ::testing::TestWithParam<StartSequence> {
 protected:
  static void SetUpTestSuite() {
    peer_ = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"--front", "binmsg", "--sim", "--devices", std::string(kDevice) + ":RMDEN"});
    pulse_ = std::make_unique<ServerPulse>(peer_->port("front"));
  }
  static void TearDownTestSuite() {
    pulse_.reset();
    peer_.reset();
  }
  void SetUp() override {
    // The median of three session starts (each sets the stream's rate), the server's own delays included: a
    // server that answers late makes the bound longer, never shorter.
    std::array<Clock::duration, 3> starts{};
    for (auto& took : starts) {
      const auto start = Clock::now();
      makeModuleSession("127.0.0.1", peer_->port("front"), VX_API_LEVEL6)
          ->setDouble(NodePath(std::string("/") + kDevice + "/demods/0/rate"), kRate);
      took = Clock::now() - start;
    }
    std::sort(starts.begin(), starts.end());
    sessionStart_ = starts[1];
  }

  // What a call took beyond the time the server answered late meanwhile.
  static Clock::duration beyondTheServer(const std::function<void()>& call) {
    const auto start = Clock::now();
    call();
    const auto end = Clock::now();
    const Clock::duration took = end - start;
    return took - std::min(took, pulse_->slowWithin(start, end));
  }
  Clock::duration callBound() const {
    return std::max<Clock::duration>(kCallBound, kCallSessionStarts * sessionStart_);
  }

  static inline std::unique_ptr<testing::PeerProcess> peer_;
  static inline std::unique_ptr<ServerPulse> pulse_;
  Clock::duration sessionStart_{};
};

// One run of the sequence: each call with what it took beyond the server's own delay.
std::vector<std::pair<std::string, Clock::duration>> runSequence(const StartSequence& sequence, uint16_t port,
                                                                 ExceptionCarrier& carrier,
                                                                 const std::function<Clock::duration(
                                                                     const std::function<void()>&)>& beyond) {
  std::optional<StreamReader> beside;
  if (!sequence.subscription) {
    beside.emplace(port);
  }
  auto session = std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", port, VX_API_LEVEL6));
  std::shared_ptr<CoreModule> module;
  std::vector<std::pair<std::string, Clock::duration>> calls;
  const auto call = [&](const std::string& name, const std::function<void()>& action) {
    calls.emplace_back(name, beyond(action));
  };
  call("make", [&] { module = makeModule(sequence.kind, carrier, session, "", ""); });
  for (const auto& [path, value] : sequence.sets) {
    call("set " + path, [&] { std::visit([&](const auto& v) { module->set("/" + path, v); }, value); });
  }
  if (sequence.subscription) {
    call("subscribe", [&] { module->subscribe(*sequence.subscription); });
    // The stream flows into the module before it is asked again.
    std::this_thread::sleep_for(300ms);
  }
  call("execute", [&] { module->execute(); });
  std::this_thread::sleep_for(300ms);
  CoreNodeTree tree;
  call("read", [&] { module->readNodes(tree); });
  call("progress", [&] { (void)module->progress(); });
  call("finish", [&] { module->finish(); });
  call("get", [&] { (void)module->getNodes("/*"); });
  module->stop();
  return calls;
}

TEST_P(ModuleStartSequence, EveryCallIsServedPromptly) {
  ExceptionCarrier carrier(16);
  std::string figures;
  bool withinBound = false;
  for (int run = 0; run < 2 && !withinBound; ++run) {
    const auto calls = runSequence(GetParam(), peer_->port("front"), carrier, &beyondTheServer);
    const auto bound = callBound();
    figures += fmt::format("{}bound={}ms (session start {}us):", run == 0 ? "" : " | again, ",
                           std::chrono::duration_cast<std::chrono::milliseconds>(bound).count(),
                           std::chrono::duration_cast<std::chrono::microseconds>(sessionStart_).count());
    withinBound = true;
    for (const auto& [name, took] : calls) {
      figures +=
          fmt::format(" {}={}ms", name, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
      withinBound = withinBound && took <= bound;
    }
  }
  RecordProperty("calls", figures);
  EXPECT_TRUE(withinBound) << figures;
  EXPECT_FALSE(carrier.popException());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ModuleStartSequence, ::testing::ValuesIn(startSequences()),
                         [](const ::testing::TestParamInfo<StartSequence>& info) {
                           return getModuleApiName(info.param.kind, ApiType::C);
                         });

}  // namespace
}  // namespace oxmira
