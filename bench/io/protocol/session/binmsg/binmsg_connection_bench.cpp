// The binary-message connection against the loopback test peer, each figure beside its baseline measured
// in the same run against the peer's raw ports:
//   RoundTrip:   getDoubleData round trips beside raw TCP ping-pongs on the echo port moving the reply's
//                byte count both ways, alternated; counters p50 of both and their ratio (goal: at most 1.3).
//   PollStream:  decoded demodulator sample bytes per second from polls of a burst of samples that the peer
//                queues at once, beside the byte rate of the raw blast port; counter ratio (goal: at least
//                0.6), and the same per CPU second of this process, which the peer's own speed does not bound.
//   PollFaults:  minor page faults per poll once buffers and the event are warm (goal: 0).
//   VectorSet:   a synchronous set of a 16 MiB vector (16,384 chunks of 1,024 bytes, each acknowledged)
//                beside a raw send of the same frames, built beforehand, to the peer's acknowledging sink
//                (`acks`) that counts every acknowledgement, alternated; counters the medians of both byte
//                rates and their ratio (goal: at least 0.5), and the client's CPU per MB over the raw send's
//                (goal: at most 2).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "support/bench_measures.h"
#include "support/peer_process.h"
#include "utils/path/node_path.h"
#include "utils/typed_value.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oxmira::testing::PeerProcess;
using oxmira::testing::RawSocket;
using oxmira::testing::AlternatedMedians;
using oxmira::testing::alternatedRounds;
using oxmira::testing::cpuSeconds;
using oxmira::testing::transferFigures;
using oxmira::testing::minorFaults;
using oxmira::testing::percentile50;

// One peer for the whole run, with its baseline ports.
PeerProcess& peer() {
  static PeerProcess process({"--front", "binmsg", "--bench", "--devices", "dev1234"});
  return process;
}

std::unique_ptr<oxmira::BinmsgConnection> connectClient() {
  auto connection = std::make_unique<oxmira::BinmsgConnection>(oxmira::OnKestroVersionMismatch::accept);
  connection->connect("127.0.0.1", peer().port("front"), VX_API_LEVEL6);
  return connection;
}

void RoundTrip(benchmark::State& state) {
  auto connection = connectClient();
  const oxmira::NodePath path("/dev1234/demods/0/rate");
  RawSocket echo(peer().port("echo"));
  // A get sends 36 bytes and receives 16 + 58; the raw ping-pong sends and receives the larger count.
  std::vector<uint8_t> bytes(74, 1);
  std::vector<uint8_t> buffer(bytes.size());
  std::vector<double> client;
  std::vector<double> raw;
  double clientCpu = 0;
  double rawCpu = 0;
  for (auto _ : state) {
    double cpu = cpuSeconds();
    auto start = Clock::now();
    benchmark::DoNotOptimize(connection->getDoubleData(path));
    client.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    clientCpu += cpuSeconds() - cpu;
    cpu = cpuSeconds();
    start = Clock::now();
    echo.sendAll(bytes.data(), bytes.size());
    echo.receiveAll(buffer.data(), buffer.size());
    raw.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    rawCpu += cpuSeconds() - cpu;
  }
  // CPU time of this process per exchange: what the client itself adds, whatever the peer takes to answer.
  state.counters["client_cpu_us"] = clientCpu * 1e6 / client.size();
  state.counters["raw_cpu_us"] = rawCpu * 1e6 / raw.size();
  const double clientP50 = percentile50(client);
  const double rawP50 = percentile50(raw);
  state.counters["client_p50_us"] = clientP50;
  state.counters["raw_p50_us"] = rawP50;
  state.counters["ratio"] = clientP50 / rawP50;
}
BENCHMARK(RoundTrip)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// Samples of one burst: queued by the peer at once, then written as fast as the socket takes them, so the
// figure is the client's, not the peer's generation rate.
constexpr uint64_t burstSamples = 1048576;
constexpr auto measureTime = 1s;

void PollStream(benchmark::State& state) {
  auto connection = connectClient();
  auto allocator = oxmira::DynamicVxEventAllocator::create();
  const oxmira::SubscriptionGroupId group(1);
  const oxmira::NodePath stream("/dev1234/demods/0/sample");
  double client = 0, raw = 0, clientPerCpu = 0, rawPerCpu = 0, faultsPerMB = 0;
  peer().ok("rate /dev1234/demods/0/sample 0");
  connection->subscribe(group, stream);
  for (auto _ : state) {
    {
      RawSocket blast(peer().port("blast"));
      std::vector<uint8_t> buffer(1 << 20);
      uint64_t bytes = 0;
      const double cpu = cpuSeconds();
      const auto start = Clock::now();
      while (Clock::now() - start < measureTime) bytes += blast.receiveSome(buffer.data(), buffer.size());
      raw = bytes / std::chrono::duration<double>(Clock::now() - start).count();
      rawPerCpu = bytes / (cpuSeconds() - cpu);
    }
    peer().ok("emit /dev1234/demods/0/sample " + std::to_string(burstSamples));
    uint64_t samples = 0;
    uint64_t firstCount = 0;
    Clock::time_point first;
    double cpu = 0;
    long faults = 0;
    while (samples < burstSamples) {
      auto event = connection->poll(group, *allocator, 5s);
      if (!event) break;
      if (samples == 0) {
        first = Clock::now();
        cpu = cpuSeconds();
        faults = minorFaults();
        firstCount = event->rawEvent().count;
      }
      samples += event->rawEvent().count;
    }
    const double bytes = static_cast<double>(samples - firstCount) * sizeof(VXDemodSample);
    client = bytes / std::chrono::duration<double>(Clock::now() - first).count();
    clientPerCpu = bytes / (cpuSeconds() - cpu);
    faultsPerMB = (minorFaults() - faults) / (bytes / 1e6);
  }
  connection->unsubscribe(group, stream);
  // Wall-clock rates, and bytes per CPU second of this process (which the peer's own speed does not bound).
  state.counters["client_MBps"] = client / 1e6;
  state.counters["raw_MBps"] = raw / 1e6;
  state.counters["ratio"] = client / raw;
  state.counters["client_MB_per_cpu_s"] = clientPerCpu / 1e6;
  state.counters["raw_MB_per_cpu_s"] = rawPerCpu / 1e6;
  state.counters["cpu_ratio"] = clientPerCpu / rawPerCpu;
  state.counters["faults_per_MB"] = faultsPerMB;
}
BENCHMARK(PollStream)->Iterations(3)->Unit(benchmark::kMillisecond);

// Every poll returns one value message of 1000 demodulator samples (a 64 KB frame that spans reads), which
// the peer sends on request; the event and every buffer of the connection are reused.
void PollFaults(benchmark::State& state) {
  auto connection = connectClient();
  auto event = std::unique_ptr<VXEvent>(static_cast<VXEvent*>(::operator new(sizeof(VXEvent))));
  std::memset(event.get(), 0, sizeof(VXEvent));
  oxmira::StaticallySizedVxEventAllocator allocator(*event);
  const oxmira::SubscriptionGroupId group(1);
  const oxmira::NodePath stream("/dev1234/demods/0/sample");
  peer().ok("rate /dev1234/demods/0/sample 0");
  connection->subscribe(group, stream);
  const auto pollOne = [&] {
    peer().ok("emit /dev1234/demods/0/sample 1000");
    while (!connection->poll(group, allocator, 1s)) {
    }
  };
  for (int i = 0; i < 300; ++i) pollOne();  // warm-up
  uint64_t polls = 0;
  const long before = minorFaults();
  for (auto _ : state) {
    pollOne();
    ++polls;
  }
  state.counters["faults_per_poll"] = static_cast<double>(minorFaults() - before) / polls;
  connection->unsubscribe(group, stream);
}
BENCHMARK(PollFaults)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The frames of a vector set as the client writes them: one reference, chunks of at most 1,024 bytes, each
// with the path, the total and offset in elements, its element count, the element type and the elements.
std::vector<uint8_t> vectorSetFrames(const std::string& path, const double* values, size_t count,
                                     size_t& frames) {
  constexpr size_t chunkElements = 1024 / sizeof(double);
  std::vector<uint8_t> bytes;
  const auto put = [&bytes](uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  frames = 0;
  for (size_t offset = 0; offset < count; offset += chunkElements) {
    const size_t n = std::min(chunkElements, count - offset);
    put(31, 2);
    put(0, 2);
    put(12 + 2 + path.size() + 21 + n * sizeof(double), 4);
    put(7, 2);
    put(0, 2);
    put(path.size(), 2);
    bytes.insert(bytes.end(), path.begin(), path.end());
    put(count, 8);
    put(offset, 8);
    put(n, 4);
    put(VX_VECTOR_ELEMENT_TYPE_DOUBLE, 1);
    const auto* elements = reinterpret_cast<const uint8_t*>(values + offset);
    bytes.insert(bytes.end(), elements, elements + n * sizeof(double));
    ++frames;
  }
  return bytes;
}

// Sends `bytes` on the non-blocking socket while it reads the 12-byte acknowledgements, until `frames` came
// back.
void sendCountingAcknowledgements(int fd, const std::vector<uint8_t>& bytes, size_t frames) {
  std::vector<uint8_t> acknowledgements(1 << 16);
  size_t sent = 0;
  size_t received = 0;
  while (received < frames * 12) {
    pollfd socket{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&socket, 1, 5000) <= 0) throw std::runtime_error("the acknowledging sink went silent");
    if (sent < bytes.size() && (socket.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if ((socket.revents & POLLIN) != 0) {
      const ssize_t n = ::recv(fd, acknowledgements.data(), acknowledgements.size(), MSG_DONTWAIT);
      if (n == 0) throw std::runtime_error("the acknowledging sink closed");
      if (n > 0) received += static_cast<size_t>(n);
    }
  }
}

void VectorSet(benchmark::State& state) {
  constexpr size_t kBytes = size_t{16} << 20;
  constexpr int kRounds = 9;
  auto connection = connectClient();
  const std::string path = "/dev1234/test/vector";
  std::vector<double> values(kBytes / sizeof(double));
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  size_t frames = 0;
  const std::vector<uint8_t> framed = vectorSetFrames(path, values.data(), values.size(), frames);
  RawSocket sink(peer().port("acks"));
  ::fcntl(sink.fd(), F_SETFL, ::fcntl(sink.fd(), F_GETFL) | O_NONBLOCK);
  const auto clientSet = [&] {
    connection->setVector(oxmira::NodePath(path), values.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, values.size(),
                          oxmira::SetValueMode::synchronous);
  };
  const auto rawSend = [&] { sendCountingAcknowledgements(sink.fd(), framed, frames); };
  clientSet();
  rawSend();
  AlternatedMedians spent;
  for (auto _ : state) spent = alternatedRounds(kRounds, clientSet, rawSend);
  for (const auto& [name, value] : transferFigures(spent, kBytes, "raw")) state.counters[name] = value;
}
BENCHMARK(VectorSet)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
