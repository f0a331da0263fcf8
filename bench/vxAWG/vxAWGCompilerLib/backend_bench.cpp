// The back end of a compilation: lists lowered from 1,000 and 10,000 Tarv lines through both optimizer
// stages with register allocation, the assembler and the program file writer. Goals: the cost per 1,000
// lines at 10,000 lines at most 1.2 times the cost at 1,000 (linear growth), and at 10,000 lines at most
// 0.2 of the 1 s a whole compilation may take. The writer is measured against a plain std::ofstream::write
// of the very image it writes: at least half its bytes per second.

#include <benchmark/benchmark.h>
#include <elf.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarv_program_generator.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_optimize.h"
#include "vxAWG/vxAWGCompilerLib/backend/awg_assembler.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_writer.h"
#include "vxAWG/vxAWGCompilerLib/elf/program_sections.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGUtils/waveform.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace {

using oxmira::AsmList;

const oxmira::AwgDeviceType kBackEndKind = oxmira::AwgDeviceType::kvtys;

// The lowered list of `lines` lines of the shared program, with its end.
AsmList loweredList(int lines) {
  oxmira::AWGCompilerConfig config;
  config.deviceType = kBackEndKind;
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(config.deviceType);
  oxmira::Compiler compiler(config, constants, std::make_shared<oxmira::WavetableFront>(constants));
  compiler.compile(oxmira::bench::evaluatedTarvLines(lines / 10));
  AsmList list = compiler.getLoweringResult()->asmList;
  oxmira::AsmList::Asm end;
  end.instruction.command = oxmira::Assembler::end;
  list.append(end);
  return list;
}

std::string temporaryImagePath() {
  return "/tmp/oxmira-bench-image-" + std::to_string(::getpid()) + ".elf";
}

void BM_BackEnd(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const AsmList lowered = loweredList(lines);
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(kBackEndKind);
  const auto ignore = [](const std::string&, int32_t) {};
  const std::string path = temporaryImagePath();
  std::size_t words = 0;
  for (auto _ : state) {
    oxmira::AsmOptimize optimizer(static_cast<int32_t>(constants.registerCount), 0xFF, ignore, ignore);
    // The pre stage's list goes on to the post stage without a copy.
    AsmList list = optimizer.optimizePostWaveform(optimizer.optimizePreWaveform(lowered));
    std::vector<oxmira::Assembler> records;
    records.reserve(list.entries.size());
    for (const auto& entry : list.entries) {
      if (entry.instruction.command != oxmira::Assembler::none) records.push_back(entry.instruction);
    }
    oxmira::AWGAssembler assembler(constants);
    assembler.assembleAsmList(records);
    oxmira::ElfWriter writer(ET_EXEC);
    writer.setMemoryOffset(0x1000);
    writer.addCode(assembler.getOpcode());
    const std::string lineMap = oxmira::program_file::lineMap(list);
    writer.addData(lineMap.data(), lineMap.size(), ".linenr");
    if (!writer.writeFile(path)) state.SkipWithError("the image was not written");
    words = assembler.getOpcode().size();
  }
  ::unlink(path.c_str());
  state.counters["lines"] = lines;
  state.counters["words"] = static_cast<double>(words);
  state.counters["entries"] = static_cast<double>(lowered.entries.size());
}
BENCHMARK(BM_BackEnd)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Register allocation alone on loops nested as deep as the program is long (a quarter of its lines are
// loop heads, each closed by a jump back at the end): what the loops' live ranges cost must grow with the
// lines, not with the lines times the nesting depth. Goal as above: cost per 1,000 lines at 10,000 at most
// 1.2 times the cost at 1,000; the row of 100,000 lines shows the growth beyond the caches.
AsmList nestedLoops(int lines) {
  const int depth = lines / 4;
  std::string text;
  for (int level = 0; level < depth; ++level) {
    text += "loop" + std::to_string(level) + ":\naddi R1, R0, 1\nst R1, 1\n";
  }
  for (int level = depth - 1; level >= 0; --level) text += "jmp loop" + std::to_string(level) + "\n";
  return AsmList::deserialize(text);
}

void BM_RegisterAllocationNestedLoops(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const AsmList nested = nestedLoops(lines);
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(kBackEndKind);
  const auto ignore = [](const std::string&, int32_t) {};
  for (auto _ : state) {
    oxmira::AsmOptimize optimizer(static_cast<int32_t>(constants.registerCount), 0xFF, ignore, ignore);
    optimizer.list = nested;
    optimizer.registerAllocation(1);
    benchmark::DoNotOptimize(optimizer.list.entries.data());
  }
  state.counters["lines"] = lines;
}
BENCHMARK(BM_RegisterAllocationNestedLoops)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The image of a program with 64 waveforms of 65,536 two-channel samples (16 MiB) in mapped placement.
void fillLargeImage(oxmira::ElfWriter& writer, const std::vector<std::shared_ptr<oxmira::WaveformIR>>& waves,
                    const std::vector<uint32_t>& code) {
  oxmira::program_file::addWaveformsMapped(writer, waves, oxmira::SampleFormat::vantok16);
  writer.setMemoryOffset(uint64_t{64} * 262144);
  writer.addCode(code);
}

std::vector<std::shared_ptr<oxmira::WaveformIR>> largeWaveforms() {
  std::vector<std::shared_ptr<oxmira::WaveformIR>> waves;
  for (int i = 0; i < 64; ++i) {
    auto wave = std::make_shared<oxmira::WaveformIR>();
    wave->name = "w" + std::to_string(i);
    wave->waveIndex = i;
    wave->globalAddress = static_cast<uint32_t>(i) * 262144;
    wave->signal.channels = 2;
    wave->signal.length = 65536;
    wave->signal.samples.assign(131072, 0.5);
    wave->signal.markers.assign(131072, 1);
    waves.push_back(std::move(wave));
  }
  return waves;
}

// The writer's output of an image it holds: the bytes per second set against the plain write below.
void BM_ElfWriterWriteFile(benchmark::State& state) {
  const auto waves = largeWaveforms();
  const std::vector<uint32_t> code(10000, 0x41000005);
  oxmira::ElfWriter writer(ET_EXEC);
  fillLargeImage(writer, waves, code);
  const std::string path = temporaryImagePath();
  for (auto _ : state) {
    if (!writer.writeFile(path)) state.SkipWithError("the image was not written");
  }
  const auto bytes = static_cast<int64_t>(std::ifstream(path, std::ios::binary | std::ios::ate).tellg());
  ::unlink(path.c_str());
  state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_ElfWriterWriteFile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// For the record: the same image filled (the samples packed) and written.
void BM_ElfWriterPackAndWrite(benchmark::State& state) {
  const auto waves = largeWaveforms();
  const std::vector<uint32_t> code(10000, 0x41000005);
  const std::string path = temporaryImagePath();
  for (auto _ : state) {
    oxmira::ElfWriter writer(ET_EXEC);
    fillLargeImage(writer, waves, code);
    if (!writer.writeFile(path)) state.SkipWithError("the image was not written");
  }
  const auto bytes = static_cast<int64_t>(std::ifstream(path, std::ios::binary | std::ios::ate).tellg());
  ::unlink(path.c_str());
  state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_ElfWriterPackAndWrite)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// What a user would do instead: the same image's bytes, already in memory, written with one call.
void BM_OfstreamWriteOfTheImage(benchmark::State& state) {
  const auto waves = largeWaveforms();
  const std::vector<uint32_t> code(10000, 0x41000005);
  oxmira::ElfWriter writer(ET_EXEC);
  fillLargeImage(writer, waves, code);
  std::ostringstream image;
  writer.writeFile(image);
  const std::string bytes = image.str();
  const std::string path = temporaryImagePath();
  for (auto _ : state) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) state.SkipWithError("the image was not written");
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_OfstreamWriteOfTheImage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
