// The API session, each figure beside a baseline measured in the same run:
//   GetDouble:        ApiSession::getDouble over the binary-message front of the test peer beside
//                     ClientSession::getDouble on the same connection (the session's own client session),
//                     alternating; counter ratio of the medians (goal: at most 1.05).
//   GetDoubleLogged:  the same with the command log on in the Python style (goal: at most 1.1).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "api/session/api_session.h"
#include "api/session/api_session_state.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "io/protocol/session/client/session_config.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "utils/path/node_path.h"

namespace {

using Clock = std::chrono::steady_clock;
using oxmira::testing::PeerProcess;

const std::string freqPath = "/dev1234/oscs/0/freq";

PeerProcess& peer() {
  static PeerProcess process({"--front", "binmsg", "--devices", "dev1234"});
  return process;
}

double median(std::vector<double>& samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void measureGetDouble(benchmark::State& state, bool logged) {
  oxmira::ApiSession session;
  const std::string folder = (std::filesystem::temp_directory_path() / "oxmira_bench_XXXXXX").string();
  std::string pattern = folder;
  const std::string dir = mkdtemp(pattern.data());
  session.init("127.0.0.1", peer().port("front"),
               oxmira::SessionConfig(oxmira::ReportStreamingError::drop, oxmira::OnKestroVersionMismatch::accept,
                                     oxmira::KvtVectorParsing::off),
               VX_API_LEVEL6, dir + "/save");
  if (logged) session.enableLogging(oxmira::LOG_ALL, dir + "/log.py", oxmira::LOG_STYLE_PYTHON);
  oxmira::ClientSession& client = session.apiSessionState()->clientSession();
  const oxmira::NodePath path(freqPath);
  std::vector<double> api;
  std::vector<double> direct;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(session.getDouble(freqPath));
    api.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    benchmark::DoNotOptimize(client.getDouble(path));
    direct.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["api_p50_us"] = median(api) * 1e6;
  state.counters["client_p50_us"] = median(direct) * 1e6;
  state.counters["ratio"] = median(api) / median(direct);
  session.disconnect();
  std::filesystem::remove_all(dir);
}

void GetDouble(benchmark::State& state) {
  measureGetDouble(state, false);
}

void GetDoubleLogged(benchmark::State& state) {
  measureGetDouble(state, true);
}

BENCHMARK(GetDouble)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetDoubleLogged)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
