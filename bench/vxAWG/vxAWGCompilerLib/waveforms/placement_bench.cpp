// The back end's waveform steps for the waves of a compiled program: the back-end table built from the
// front-end one, implicit indices, rounded sizes, allocation sizes and placement in wave memory. Programs of
// 1,000 and 10,000 lines, every 50 lines a generated waveform of 512 samples played and every 500 lines a
// waveform file of 1,024 played (200 generated and 20 file waveforms at 10,000 lines: 240 KiB of the 384 KiB
// wave memory of the kind, which the compiler refuses a program's played waveforms to pass). The goals: at
// 10,000 lines at most 100 ms (0.1 of the 1 s a whole compilation may take), and the cost per 1,000 lines at
// 10,000 at most 1.2 times that at 1,000.

#include <benchmark/benchmark.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGUtils/wavetable.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

namespace {

namespace fs = std::filesystem;

const fs::path& fileFolder() {
  static const oxmira::testing::TempDir folder;
  static const bool written = [] {
    for (int k = 0; k < 20; ++k) {
      std::ofstream file(folder.path() / ("file" + std::to_string(k) + ".csv"));
      for (int i = 0; i < 1024; ++i) file << (i % 64) / 64.0 << "\n";
    }
    return true;
  }();
  (void)written;
  return folder.path();
}

// Blocks of 50 lines: a generated waveform and its play, 48 lines of var arithmetic, and in every tenth block
// a file waveform's play in place of one arithmetic line.
std::string program(int lines) {
  std::string text;
  for (int block = 0; block < lines / 50; ++block) {
    const std::string n = std::to_string(block);
    text += "wave g" + n + " = gauss(512, 256, " + std::to_string(50 + block) + ");\n";
    text += "playWave(g" + n + ");\n";
    int arithmetic = 48;
    if (block % 10 == 0) {
      text += "playWave(\"file" + std::to_string(block / 10 % 20) + "\");\n";
      --arithmetic;
    }
    for (int i = 0; i < arithmetic; ++i) {
      text += "var v" + n + "_" + std::to_string(i) + " = " + std::to_string(i) + " + 1;\n";
    }
  }
  return text;
}

struct Compiled {
  explicit Compiled(int lines) {
    config.deviceType = oxmira::AwgDeviceType::kvtys;
    table = std::make_shared<oxmira::WavetableFront>(constants);
    for (int k = 0; k < 20; ++k) {
      const std::string name = "file" + std::to_string(k);
      table->newWaveformFromFile(name, (fileFolder() / (name + ".csv")).string(),
                                 oxmira::Waveform::File::Type::csv);
    }
    oxmira::Compiler compiler(config, constants, table);
    try {
      compiler.compile(program(lines));
    } catch (const std::exception& failure) {
      refusal = failure.what();
      for (const auto& message : compiler.getCompileMessages()) refusal += "; " + message.text;
    }
  }

  oxmira::AWGCompilerConfig config;
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(oxmira::AwgDeviceType::kvtys);
  std::shared_ptr<oxmira::WavetableFront> table;
  // What the compiler said when it refused the program; empty when it compiled.
  std::string refusal;
};

void BM_PlaceProgramWaves(benchmark::State& state) {
  const Compiled compiled(static_cast<int>(state.range(0)));
  if (!compiled.refusal.empty()) {
    state.SkipWithError(compiled.refusal.c_str());
    return;
  }
  std::size_t placed = 0;
  for (auto _ : state) {
    oxmira::WavetableIR back(*compiled.table, compiled.constants, 0, 0, "", {});
    std::vector<std::shared_ptr<oxmira::WaveformIR>> used;
    for (const auto& waveform : back) {
      if (waveform->load) used.push_back(waveform);
    }
    back.setUsedWaveforms(used);
    back.assignWaveIndexImplicit();
    back.alignWaveformSizes();
    back.assignWaveformAllocationSizes();
    back.updateWaveforms(false, compiled.constants.mappedWaveforms);
    placed = used.size();
    benchmark::DoNotOptimize(back.getNextSegmentAddress());
  }
  state.counters["lines"] = static_cast<double>(state.range(0));
  state.counters["waves"] = static_cast<double>(placed);
}
BENCHMARK(BM_PlaceProgramWaves)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
