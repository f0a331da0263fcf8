// A 10,000-block timeline run on the test peer's simulated KVTEN with the AWG option, from its text set as
// "sequence/sourcestring" to the sequencer enable (the module's experiment running), beside what a user would
// do by hand in the same run: the timeline read to program text, that program compiled in one call
// (compileTarv) and the program file's words sent with a bare `setVector` to the same ELF data node. Both are
// wall time; the counter "ratio" is the module's time over the hand-made one (goal: at most 1.3). The
// module's part also writes the document and the timeline's node settings to the instrument and waits for the
// internal AWG module, whose status it looks at again on the module's notice of a change, at the latest after
// its polling period: the default 100 ms (argument 100, the figure of the goal), and 10 ms (argument 10), which
// shows that the period no longer counts. Only the wait limit is raised, so that a loaded machine does not end
// a run early. The counter "document_s" is the bare write of the document to the instrument's sequence node
// in the same run, a step the module takes and the hand-made road does not. The medians of the repetitions are
// the figures.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/common/compile_tarv.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/timeline/timeline_module.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "threading/exception_carrier.h"
#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/timeline.h"
#include "utils/path/node_path.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oxmira::testing::PeerProcess;

constexpr const char* kDevice = "dev1001";
constexpr const char* kDataNode = "/dev1001/raw/awgs/0/elf/data";
constexpr const char* kSequenceNode = "/dev1001/raw/timeline/sequence/data";
constexpr int kBlocks = 10000;

// `blocks` blocks: every fourth a demodulator measurement, every twentieth a pulse and a trigger gate before
// it, the others a pause on the signal output. Measuring in every block would ask for more instruction words
// than the AWG core holds.
std::string timelineText(int blocks) {
  const std::string measured = R"("demod0": [{"type": "measurement", "rate": 1e6, "duration": 1e-5}])";
  const std::string played =
      R"("sigout0": [{"type": "delay", "duration": 1e-7}, {"type": "pulse", "waveform": "gauss", "amplitude": 0.5,
         "peak": 0.5, "width": 0.2, "duration": 6.4e-8}], "trigout0": [{"type": "delay", "duration": 1e-7},
         {"type": "triggerGate", "duration": 6.4e-8}])";
  const std::string paused = R"("sigout0": [{"type": "delay", "duration": 1e-6}])";
  std::string sequence;
  for (int i = 0; i < blocks; ++i) {
    std::string signals = i % 20 == 0 ? played : i % 4 == 0 ? measured : paused;
    if (i % 20 == 0) signals += ", " + measured;
    sequence += (i == 0 ? "" : ", ") + std::string(R"({"type": "block", "iterations": 1, "sequence": [)") +
                R"({"type": "section", "signals": {)" + signals + "}}]}";
  }
  return R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", "sequence": [)" + sequence +
         "]}}";
}

PeerProcess& peer() {
  static PeerProcess process({"--front", "binmsg", "--sim", "--devices", "dev1001:KVTEN"});
  static const bool withAwg = (process.ok("awg dev1001 option=on"), true);
  (void)withAwg;
  return process;
}

std::unique_ptr<oxmira::ClientSession> session() {
  return oxmira::makeModuleSession("127.0.0.1", peer().port("front"), VX_API_LEVEL6);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// By hand: program text, program file, bare upload of its words.
double byHandSeconds(const std::string& text, oxmira::ClientSession& client) {
  const auto start = Clock::now();
  oxmira::Timeline timeline(true, std::make_unique<oxmira::Timing>(oxmira::kvtConstants));
  timeline.readJson(text);
  const auto compiled = oxmira::compileTarv(timeline.getTarv(), "KVTEN", "AWG", 0, R"({"waveforms":""})");
  std::vector<uint32_t> words(compiled.first.size() / 4);
  std::memcpy(words.data(), compiled.first.data(), words.size() * 4);
  client.setVector(oxmira::NodePath(kDataNode), words.data(), VX_VECTOR_ELEMENT_TYPE_UINT32, words.size());
  return secondsSince(start);
}

double documentSeconds(const std::string& text, oxmira::ClientSession& client) {
  const auto start = Clock::now();
  client.setByte(oxmira::NodePath(kSequenceNode), std::vector<unsigned char>(text.begin(), text.end()));
  return secondsSince(start);
}

// Through the module: from the document's set to the experiment running (the sequencer enabled).
double moduleSeconds(oxmira::TimelineModule& module, oxmira::ExceptionCarrier& carrier,
                     const std::string& text) {
  using State = oxmira::TimelineModule::ExperimentState;
  const auto start = Clock::now();
  module.set("timelineModule/sequence/sourcestring", text);
  module.execute();
  const auto wait = [&](State state) {
    while (module.experimentState() != state) {
      if (const auto error = carrier.popException()) std::rethrow_exception(error);
      if (Clock::now() - start > 300s) throw std::runtime_error("the timeline did not start");
      std::this_thread::sleep_for(1ms);
    }
  };
  wait(State::StartRequested);
  wait(State::Running);
  const double seconds = secondsSince(start);
  module.finish();
  return seconds;
}

void TimelineStartOverCompileAndUpload(benchmark::State& state) {
  oxmira::ExceptionCarrier carrier(16);
  oxmira::testing::TempDir folder;
  oxmira::DefaultModuleFactory factory;
  const oxmira::TimelineTimeouts timeouts{std::chrono::milliseconds(300000),
                                          std::chrono::milliseconds(state.range(0))};
  auto module =
      oxmira::TimelineModule::makeShared(carrier, std::make_shared<oxmira::ClientModuleSession>(session()),
                                         folder.path().string(), "", &factory, 10000ms, timeouts);
  module->start();
  module->set("timelineModule/device", std::string(kDevice));
  auto client = session();
  // Two texts of one timeline, set in turn: a set of the text the parameter holds would not read it again.
  const std::string texts[] = {timelineText(kBlocks), timelineText(kBlocks) + " "};
  size_t turn = 0;
  double byHand = 0;
  double through = 0;
  double document = 0;
  try {
    (void)byHandSeconds(texts[0], *client);
    (void)moduleSeconds(*module, carrier, texts[turn++ % 2]);
    for (auto _ : state) {
      byHand = byHandSeconds(texts[0], *client);
      document = documentSeconds(texts[0], *client);
      through = moduleSeconds(*module, carrier, texts[turn++ % 2]);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  module->stop();
  state.counters["by_hand_s"] = byHand;
  state.counters["module_s"] = through;
  state.counters["document_s"] = document;
  state.counters["ratio"] = byHand > 0 ? through / byHand : 0.0;
  state.counters["text_bytes"] = static_cast<double>(texts[0].size());
}
BENCHMARK(TimelineStartOverCompileAndUpload)
    ->ArgName("poll_ms")
    ->Arg(100)
    ->Arg(10)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
