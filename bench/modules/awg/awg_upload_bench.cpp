// A 16 MiB ELF image uploaded through the AWG module ("elf/upload" to "elf/status" 0) to the test peer's
// simulated RMD instrument, beside what a user would write instead: a bare `setVector` of the same 32-bit
// words to the same ELF data node on a client session of their own, in the same run. Both are measured as
// bytes per second of wall time; the module's part includes its checks (revision, size), reading the file,
// the CRC and the wait for the device's progress node, which the peer reports as 100 at once. The module's
// side ends when the module reports the upload done, as an owner waiting for "elf/status" learns it: through
// the module's status notice. (Looking at the progress after sleeps of a millisecond would add the bench
// thread's own sleep, half a millisecond on average, to the module's figure and to none of the bare ones.)
//
// Each repetition uploads the image several times each way, alternating which way goes first, and reports
// the median rate of each way; "ratio" is the module's median over the bare one (goal: at least 0.9). Both
// sessions stay open across the rounds, as a user's would.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "io/protocol/device/vxcom/vector_element_type.h"
#include "modules/awg/awg_module.h"
#include "modules/common/module_session.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "threading/condition.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_writer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oxmira::testing::PeerProcess;

constexpr size_t kWords = size_t{4} << 20;  // 16 MiB
constexpr const char* kDataNode = "/dev1001/awgs/0/elf/data";

// The peer keeps no log of the traffic (`--bench`): recording each of an upload's 16,384 chunks and their
// acknowledgements would make the peer, not the client, the limit. For the same reason its AWG core does not
// sum the image it took (that sum held the last acknowledgement for some 40 ms, two thirds of a bare set's
// time).
PeerProcess& peer() {
  static PeerProcess process({"--front", "binmsg", "--bench", "--sim", "--devices", "dev1001:RMDEN"});
  return process;
}

std::unique_ptr<oxmira::ClientSession> session() {
  return oxmira::makeModuleSession("127.0.0.1", peer().port("front"), VX_API_LEVEL6);
}

// The image the module uploads, written once into the module's ELF folder.
const std::filesystem::path& elfFolder() {
  static oxmira::testing::TempDir folder;
  static const bool written = [] {
    std::filesystem::create_directories(folder.path() / "awg" / "elf");
    oxmira::ElfWriter writer(2);
    writer.addCode(std::vector<uint32_t>(kWords - 64, 0x12345678));
    const std::vector<uint32_t> version{1, 2, 3, 0};
    writer.addData(reinterpret_cast<const char*>(version.data()), version.size() * 4, ".version_bin");
    return writer.writeFile((folder.path() / "awg" / "elf" / "dev1001_0_bench.elf").string());
  }();
  (void)written;
  return folder.path();
}

std::vector<uint32_t> imageWords() {
  const auto path = elfFolder() / "awg" / "elf" / "dev1001_0_bench.elf";
  std::vector<uint32_t> words(std::filesystem::file_size(path) / 4);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  const size_t read = std::fread(words.data(), 4, words.size(), file);
  std::fclose(file);
  words.resize(read);
  return words;
}

double bareBytesPerSecond(oxmira::ClientSession& client, const std::vector<uint32_t>& words) {
  const auto start = Clock::now();
  client.setVector(oxmira::NodePath(kDataNode), words.data(), VX_VECTOR_ELEMENT_TYPE_UINT32, words.size());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(words.size() * 4) / seconds;
}

// `statusChanged` is notified by the module at every status write.
double moduleBytesPerSecond(oxmira::AwgModule& module, oxmira::Condition& statusChanged, size_t bytes) {
  const auto start = Clock::now();
  module.set("awgModule/elf/upload", int64_t{1});
  // The set is applied (it resets "progress") before the first look. The flag is cleared before each look, so
  // a notice that comes between the look and the wait ends the wait at once; the period only bounds a wait
  // whose notice went to an earlier look.
  (void)module.getInt("awgModule/elf/upload");
  while (true) {
    statusChanged.clear();
    if (module.progress() >= 1.0) break;
    if (module.getInt("awgModule/elf/status") == 1) return 0.0;
    statusChanged.doWaitFor(10ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (module.getInt("awgModule/elf/status") != 0) return 0.0;
  return static_cast<double>(bytes) / seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

constexpr int kRounds = 6;  // per way and repetition

void AwgModuleElfUploadBytesPerSecond(benchmark::State& state) {
  oxmira::ExceptionCarrier carrier(16);
  const std::vector<uint32_t> words = imageWords();
  const size_t bytes = words.size() * 4;
  auto module = oxmira::SharedOnly<oxmira::AwgModule>::makeShared(
      carrier, std::make_shared<oxmira::ClientModuleSession>(session()), elfFolder().string(), "");
  oxmira::Condition statusChanged;
  module->noticeStatusTo(oxmira::Notifier(statusChanged));
  module->start();
  module->set("awgModule/device", std::string("dev1001"));
  module->set("awgModule/elf/file", std::string("bench.elf"));
  module->execute();
  auto client = session();
  (void)bareBytesPerSecond(*client, words);
  (void)moduleBytesPerSecond(*module, statusChanged, bytes);
  std::vector<double> bare;
  std::vector<double> through;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        bare.push_back(bareBytesPerSecond(*client, words));
        through.push_back(moduleBytesPerSecond(*module, statusChanged, bytes));
      } else {
        through.push_back(moduleBytesPerSecond(*module, statusChanged, bytes));
        bare.push_back(bareBytesPerSecond(*client, words));
      }
    }
  }
  module->stop();
  const double bareRate = median(bare);
  const double moduleRate = median(through);
  state.counters["bare_MiB_per_s"] = bareRate / (1 << 20);
  state.counters["module_MiB_per_s"] = moduleRate / (1 << 20);
  state.counters["ratio"] = bareRate > 0 ? moduleRate / bareRate : 0.0;
}
BENCHMARK(AwgModuleElfUploadBytesPerSecond)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace
