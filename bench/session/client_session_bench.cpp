// The client session, each figure beside a baseline measured in the same run:
//   PollIntoTree:  demodulator samples polled into a node tree through PollAndAppend over the binary-message
//                  front of the test peer (each poll's samples taken out afterwards, as a module does), as
//                  bytes of samples per second, beside the byte rate of the peer's raw blast port; counter
//                  ratio (goal: at least 0.6).
//   TreeFaults:    minor page faults per PollAndAppend of one 1000-sample value message once warm (goal: 0).
//   ScalarUpdate:  CPU per polled scalar update converted into the tree, in process (goal: at most 2 us),
//                  beside the bare poll of the same event from the connection.
//   GetRoundTrip:  a session getDouble over the binary-message front beside a raw TCP ping-pong of the same
//                  byte count on the peer's echo port; counter ratio of the medians (goal: at most 1.3).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"
#include "session/client_command.h"
#include "session/client_session.h"
#include "session/fake_client_connection.h"
#include "support/bench_measures.h"
#include "support/peer_process.h"
#include "utils/path/node_path.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oxmira::testing::PeerProcess;
using oxmira::testing::RawSocket;
using oxmira::testing::cpuSeconds;
using oxmira::testing::minorFaults;

const oxmira::SessionConfig benchConfig(oxmira::ReportStreamingError::report, oxmira::OnKestroVersionMismatch::accept,
                                        oxmira::KvtVectorParsing::off);
const std::string demodPath = "/dev1234/demods/0/sample";

PeerProcess& peer() {
  static PeerProcess process({"--front", "binmsg", "--bench", "--devices", "dev1234"});
  return process;
}

std::unique_ptr<oxmira::ClientSession> connectSession() {
  auto session = std::make_unique<oxmira::ClientSession>("127.0.0.1", peer().port("front"), benchConfig,
                                                         VX_API_LEVEL6);
  session->connect();
  return session;
}

size_t sampleCount(const oxmira::CoreNodeTree& tree) {
  const auto found = tree.find(demodPath);
  if (found == tree.end()) return 0;
  size_t n = 0;
  for (const auto& chunk : dynamic_cast<const oxmira::VxData<oxmira::CoreDemodSample>&>(*found->second)) {
    n += chunk->data.size();
  }
  return n;
}

constexpr uint64_t burstSamples = 1048576;

void PollIntoTree(benchmark::State& state) {
  auto session = connectSession();
  peer().ok("rate " + demodPath + " 0");
  session->subscribe(oxmira::NodePath(demodPath));
  double client = 0, raw = 0;
  for (auto _ : state) {
    {
      RawSocket blast(peer().port("blast"));
      std::vector<uint8_t> buffer(1 << 20);
      uint64_t bytes = 0;
      const auto start = Clock::now();
      while (Clock::now() - start < 1s) bytes += blast.receiveSome(buffer.data(), buffer.size());
      raw = bytes / std::chrono::duration<double>(Clock::now() - start).count();
    }
    peer().ok("emit " + demodPath + " " + std::to_string(burstSamples));
    oxmira::CoreNodeTree tree;
    // The first poll waits for the burst to begin; the clock starts once data flows. Each poll's samples
    // are taken out of the tree afterwards, as a module does with what it read.
    oxmira::pollAndAppend(*session, oxmira::Seconds(0), 5000ms, tree, oxmira::PollFlags::DEFAULT);
    uint64_t samples = sampleCount(tree);
    const uint64_t first = samples;
    tree.at(demodPath)->clearLastBuffer();
    const auto start = Clock::now();
    const auto deadline = start + 60s;
    while (samples < burstSamples && Clock::now() < deadline) {
      oxmira::pollAndAppend(*session, oxmira::Seconds(0), 1000ms, tree, oxmira::PollFlags::DEFAULT);
      samples += sampleCount(tree);
      tree.at(demodPath)->clearLastBuffer();
    }
    const double bytes = static_cast<double>(samples - first) * sizeof(VXDemodSample);
    client = bytes / std::chrono::duration<double>(Clock::now() - start).count();
  }
  session->unsubscribe(oxmira::NodePath(demodPath));
  state.counters["tree_MBps"] = client / 1e6;
  state.counters["raw_MBps"] = raw / 1e6;
  state.counters["ratio"] = client / raw;
}
BENCHMARK(PollIntoTree)->Iterations(3)->Unit(benchmark::kMillisecond);

void TreeFaults(benchmark::State& state) {
  auto session = connectSession();
  peer().ok("rate " + demodPath + " 0");
  session->subscribe(oxmira::NodePath(demodPath));
  oxmira::CoreNodeTree tree;
  const auto pollOne = [&] {
    peer().ok("emit " + demodPath + " 1000");
    const size_t before = sampleCount(tree);
    while (sampleCount(tree) == before) {
      oxmira::pollAndAppend(*session, oxmira::Seconds(0), 1000ms, tree, oxmira::PollFlags::DEFAULT);
    }
    // The tree is emptied in place, as a module does between its reads.
    tree.at(demodPath)->clearLastBuffer();
  };
  for (int i = 0; i < 300; ++i) pollOne();
  uint64_t polls = 0;
  const long before = minorFaults();
  for (auto _ : state) {
    pollOne();
    ++polls;
  }
  state.counters["faults_per_poll"] = static_cast<double>(minorFaults() - before) / polls;
  session->unsubscribe(oxmira::NodePath(demodPath));
}
BENCHMARK(TreeFaults)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void ScalarUpdate(benchmark::State& state) {
  auto factory = std::make_shared<oxmira::testing::FakeConnectionFactory>();
  oxmira::ClientSession session("localhost", 1, factory, benchConfig, VX_API_LEVEL6);
  auto& fake = *factory->last;
  fake.doubles["/dev1234/system/properties/timebase"] = 1 / 6e7;
  const auto event = oxmira::testing::doubleEvent("/DEV1234/DEMODS/0/RATE", 1.0);
  auto allocator = oxmira::DynamicVxEventAllocator::create();
  constexpr int batch = 1000;
  double treeCpu = 0, pollCpu = 0;
  uint64_t updates = 0;
  oxmira::CoreNodeTree tree;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) fake.queue(event);
    double cpu = cpuSeconds();
    for (int i = 0; i < batch; ++i) {
      oxmira::PollToNodeTree step(oxmira::SubscriptionGroupId(1), 0ms, tree, oxmira::PollFlags::DEFAULT, nullptr);
      session.execute(step);
    }
    treeCpu += cpuSeconds() - cpu;
    tree.at("/dev1234/demods/0/rate")->clearLastBuffer();
    for (int i = 0; i < batch; ++i) fake.queue(event);
    cpu = cpuSeconds();
    for (int i = 0; i < batch; ++i) {
      benchmark::DoNotOptimize(fake.poll(oxmira::SubscriptionGroupId(1), *allocator, 0ms));
    }
    pollCpu += cpuSeconds() - cpu;
    updates += batch;
  }
  state.counters["tree_update_cpu_us"] = treeCpu * 1e6 / updates;
  state.counters["bare_poll_cpu_us"] = pollCpu * 1e6 / updates;
}
BENCHMARK(ScalarUpdate)->Iterations(200)->Unit(benchmark::kMillisecond);

void GetRoundTrip(benchmark::State& state) {
  auto session = connectSession();
  const oxmira::NodePath path("/dev1234/demods/0/rate");
  RawSocket echo(peer().port("echo"));
  // A get sends 36 bytes and receives 16 + 58; the raw ping-pong moves the larger count both ways.
  std::vector<uint8_t> bytes(74, 1);
  std::vector<uint8_t> buffer(bytes.size());
  std::vector<double> client, raw;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(session->getDouble(path));
    client.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    echo.sendAll(bytes.data(), bytes.size());
    echo.receiveAll(buffer.data(), buffer.size());
    raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double clientMedian = oxmira::testing::percentile50(client);
  const double rawMedian = oxmira::testing::percentile50(raw);
  state.counters["session_p50_us"] = clientMedian;
  state.counters["raw_p50_us"] = rawMedian;
  state.counters["ratio"] = clientMedian / rawMedian;
}
BENCHMARK(GetRoundTrip)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
