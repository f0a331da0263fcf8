// The Cap'n Proto kernel connection against the loopback test peer, each figure beside its baseline measured
// in the same run against the peer's raw ports:
//   GetRoundTrip: getDoubleData round trips beside calls on the peer's bare Cap'n Proto echo carrying a reply
//   of
//                 the same shape both ways, alternated; counters p50 of both and their ratio (goal: at most
//                 1.15).
//   VectorSet:    a synchronous set of a 16 MiB vector beside a raw send of the same bytes to the sink port,
//                 which acknowledges them with one byte, alternated; counters the medians' byte rates and
//                 their ratio (goal: at least 0.5), the CPU of this process per set over the raw send's
//                 (goal: at most 2), and the time spent building the request, the client's own share of a
//                 set. The peer takes large vectors as the sink takes bytes (`vector-sink`): its answer
//                 carries no echo of them, so both sides of the ratio measure a send.

#include <benchmark/benchmark.h>
#include <kj/async-io.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "api/common/vx_event.h"
#include "io/protocol/capnp/session/session_protocol.capnp.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "io/protocol/session/capnp/client/capnp_connection.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "support/bench_measures.h"
#include "support/peer_process.h"
#include "utils/kj/async.h"
#include "utils/kj/hopefully.h"
#include "utils/kj/rpc_client.h"
#include "utils/path/node_path.h"

namespace {

using Clock = std::chrono::steady_clock;
using oxmira::testing::AlternatedMedians;
using oxmira::testing::alternatedRounds;
using oxmira::testing::cpuSeconds;
using oxmira::testing::transferFigures;
using oxmira::testing::PeerProcess;
using oxmira::testing::percentile50;

PeerProcess& peer() {
  static PeerProcess process({"--front", "orch-capnp", "--bench", "--devices", "dev1234"});
  return process;
}

struct NoSinks final : oxmira::SinkManager<oxmira_capnp::AnnotatedValue::Reader> {
  oxmira::Sink<oxmira_capnp::AnnotatedValue::Reader>& getSink(oxmira::SubscriptionGroupId) override {
    throw std::runtime_error("no groups here");
  }
};

// The loop of this thread, a connected kernel connection and raw streams to the baseline ports.
struct Fixture {
  Fixture() {
    connection = std::make_unique<oxmira::CapnProtoConnection>(io.provider->getNetwork(),
                                                               io.provider->getTimer(), sinks);
    connection->connect("127.0.0.1", peer().port("dev1234"), VX_API_LEVEL6).wait(io.waitScope).unwrap();
  }
  kj::Own<kj::AsyncIoStream> open(const char* port) {
    auto address = io.provider->getNetwork().parseAddress("127.0.0.1", peer().port(port)).wait(io.waitScope);
    return address->connect().wait(io.waitScope);
  }

  kj::AsyncIoContext io = kj::setupAsyncIo();
  NoSinks sinks;
  std::unique_ptr<oxmira::CapnProtoConnection> connection;
};

void GetRoundTrip(benchmark::State& state) {
  Fixture fixture;
  const oxmira::NodePath path("/dev1234/demods/0/rate");
  oxmira::kj_asio::RpcClient echo(fixture.open("capnp-echo"));
  auto echoCap = echo.getMain();
  std::vector<double> client;
  std::vector<double> raw;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(fixture.connection->getDoubleData(path).wait(fixture.io.waitScope));
    client.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    // The echo carries what a get's answer carries: one result with the node's path and a double.
    auto request = echoCap.typelessRequest(0xb9d445582da4a55cull, 10, nullptr);
    auto results = request.initAs<oxmira_capnp::Session::GetValueResults>().initResult(1);
    auto value = results[0].initOk();
    value.initMetadata().setPath("/dev1234/demods/0/rate");
    value.getMetadata().setTimestamp(1);
    value.initValue().setDouble(1674.0);
    benchmark::DoNotOptimize(request.send().wait(fixture.io.waitScope));
    raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double clientP50 = percentile50(client);
  const double rawP50 = percentile50(raw);
  state.counters["client_p50_us"] = clientP50;
  state.counters["echo_p50_us"] = rawP50;
  state.counters["ratio"] = clientP50 / rawP50;
}
BENCHMARK(GetRoundTrip)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void VectorSet(benchmark::State& state) {
  constexpr std::size_t kBytes = 16u << 20;
  constexpr int kRounds = 9;
  Fixture fixture;
  const oxmira::NodePath path("/dev1234/test/vector");
  peer().ok("vector-sink 1048576");
  std::vector<double> elements(kBytes / sizeof(double), 0.5);
  auto sink = fixture.open("sink");
  std::vector<uint8_t> answer(1);
  double buildSeconds = 0;
  int sets = 0;
  const auto clientSet = [&] {
    const auto start = Clock::now();
    auto pending = fixture.connection->setVector(path, elements.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE,
                                                 elements.size(), oxmira::SetValueMode::synchronous);
    buildSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++sets;
    std::move(pending).wait(fixture.io.waitScope).unwrap();
  };
  const auto rawSend = [&] {
    uint64_t length = kBytes;
    sink->write(&length, sizeof length).wait(fixture.io.waitScope);
    sink->write(elements.data(), kBytes).wait(fixture.io.waitScope);
    sink->read(answer.data(), 1).wait(fixture.io.waitScope);
  };
  clientSet();
  rawSend();
  AlternatedMedians spent;
  for (auto _ : state) spent = alternatedRounds(kRounds, clientSet, rawSend);
  for (const auto& [name, value] : transferFigures(spent, kBytes, "sink")) state.counters[name] = value;
  // The client's own share: building the request (the one copy of the elements) before it leaves.
  state.counters["build_ms"] = buildSeconds * 1e3 / sets;
}
BENCHMARK(VectorSet)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
