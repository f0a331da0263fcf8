// Programs that play waveforms in branches, loops, locks and synchronisation, compiled whole (front end,
// both optimizer stages, the cache planner, the assembler and the program file writer), read back by our
// reader: the fetch, play and configuration words against words packed field by field, and the program
// file's loadable segments as binutils lists them.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../backend/word_packer.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"

namespace oxmira::testing {
namespace {

using namespace words;

struct Image {
  std::vector<uint32_t> words;
  // The LOAD lines of `readelf -lW`.
  int loadSegments = 0;
};

Image compileToImage(const std::string& program, AwgDeviceType kind) {
  AWGCompilerConfig config;
  config.deviceType = kind;
  config.fifoPlay = kind == AwgDeviceType::wkfeb;
  config.waveformCache = kind != AwgDeviceType::rmden;
  config.memoryOffset = kind == AwgDeviceType::rmden ? 0xD0000000u : 0;
  config.sampleFormat = kind == AwgDeviceType::rmden ? SampleFormat::pelmora : SampleFormat::vantok16;
  AWGCompilerImpl compiler(config);
  compiler.compileString(program);
  TempDir folder;
  const std::string path = folder.file("program.elf");
  compiler.writeToFile(path);
  Image image{ElfReader(path).getCode().second, 0};
  const CommandResult segments = runCommand({"readelf", "-lW", path});
  EXPECT_EQ(segments.exitStatus, 0);
  EXPECT_EQ(segments.err, "");
  std::istringstream lines(segments.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("  LOAD ") != std::string::npos) ++image.loadSegments;
  }
  return image;
}

TEST(PlanEndToEnd, PlaysInBranchesLoopsLocksAndSyncToProgramFile) {
  struct Row {
    const char* name;
    AwgDeviceType kind;
    std::string program;
    std::vector<uint32_t> words;
    // Placed waveforms; the code adds one segment.
    int waves;
  };
  const std::vector<Row> rows = {
      {"Pelmora: plays in both branches and a loop",
       AwgDeviceType::rmden,
       "wave a = rect(2048, 0.5);\nvar x = getUserReg(0);\nif (x) {\n  playWave(a);\n} else {\n  "
       "playWave(a);\n}\n"
       "repeat (3) {\n  playWave(a);\n}\n",
       // The load fetches the waveform into the cache at 0 (the upper address half through addiu, the lower
       // zeroing folded away); both branches and the loop play from the cache register.
       {kCwvf | 5242753,
        aluWord(kAddiu, 1, 0, 0xD0001),
        aluWord(kAddi, 2, 0, 0),
        aluWord(kPrf, 1, 2, 4096),
        kWprf,
        ldWord(1, 0),
        controlWord(kBrz, 1, 9),
        aluWord(kWvf, 2, 0, 4096),
        controlWord(kBrz, 0, 10),
        aluWord(kWvf, 2, 0, 4096),
        aluWord(kAddi, 1, 0, 3),
        aluWord(kWvf, 2, 0, 4096),
        aluWord(kAddi, 1, 1, -1),
        controlWord(kBrgz, 1, 11),
        kWwvf,
        kNop,
        0,
        controlWord(kSt, 0, 68),
        controlWord(kSt, 0, 69),
        0},
       1},
      {"Pelmora: a locked waveform across a synchronisation",
       AwgDeviceType::rmden,
       "wave a = rect(2048, 0.5);\nwave b = rect(1024, 0.5);\nlock(a);\nplayWave(a);\nsync();\nplayWave(b);\n"
       "playWave(a);\nunlock(a);\n",
       // Both waveforms fetched up front, the locked one first, each behind its own wait; a single core's
       // synchronisation makes no word.
       {kCwvf | 5242753, aluWord(kAddiu, 2, 0, 0xD0001), aluWord(kAddi, 1, 0, 0), aluWord(kPrf, 2, 1, 4096),
        kWprf, aluWord(kAddiu, 3, 0, 0xD0002), aluWord(kAddi, 2, 0, 4096), aluWord(kPrf, 3, 2, 2048), kWprf,
        aluWord(kWvf, 1, 0, 4096), aluWord(kWvf, 2, 0, 2048), aluWord(kWvf, 1, 0, 4096), kWwvf, kNop, 0,
        controlWord(kSt, 0, 68), controlWord(kSt, 0, 69), 0},
       2},
      {"Vantok with FIFO play: plays in a branch and a loop",
       AwgDeviceType::wkfeb,
       "wave a = rect(2048, 0.5);\nwave b = rect(4096, 0.5);\nvar x = getUserReg(0);\nif (x) {\n  "
       "playWave(a);\n}\n"
       "repeat (2) {\n  playWave(b);\n}\nsync();\n",
       // FIFO play: each load fetches from wave memory without a cache address and without a wait.
       {kCwvf | 5242753,
        aluWord(kAddi, 3, 0, 0),
        aluWord(kPrf, 3, 0, 4096),
        aluWord(kAddi, 4, 0, 8192),
        aluWord(kPrf, 4, 0, 8192),
        controlWord(kSt, 0, 146),
        ldWord(2, 0),
        aluWord(kAddi, 1, 0, 1165),
        controlWord(kSt, 1, 105),
        aluWord(kAddi, 1, 2, 0),
        controlWord(kBrz, 1, 12),
        controlWord(kWvfe, 3, 4096),
        aluWord(kAddi, 1, 0, 2),
        controlWord(kWvfe, 4, 8192),
        aluWord(kAddi, 1, 1, -1),
        controlWord(kBrgz, 1, 13),
        controlWord(kSt, 0, 110),
        kWwvf,
        kNop,
        0},
       2},
      {"Vantok with a device-managed cache, mapped placement",
       AwgDeviceType::kvtys,
       "wave a = rect(2048, 0.5);\nwave b = rect(4096, 0.5);\nvar x = getUserReg(0);\nif (x) {\n  "
       "playWave(a);\n} else {\n"
       "  playWave(b);\n}\nrepeat (2) {\n  playWave(a);\n}\n",
       // The device fetches what the mapped placement reserved: the loads only set the addresses.
       {kCwvf | 5242753, aluWord(kAddi, 2, 0, 0), aluWord(kAddi, 3, 0, 8192), controlWord(kSt, 0, 146),
        ldWord(1, 0), controlWord(kBrz, 1, 8), controlWord(kWvfe, 3, 4096), kJmp | 9,
        controlWord(kWvfe, 2, 8192), aluWord(kAddi, 1, 0, 2), controlWord(kWvfe, 3, 4096),
        aluWord(kAddi, 1, 1, -1), controlWord(kBrgz, 1, 10), kWwvf, kNop, 0},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Image image = compileToImage(row.program, row.kind);
    EXPECT_EQ(image.words, row.words);
    EXPECT_EQ(image.loadSegments, row.waves + 1);
  }
}

}  // namespace
}  // namespace oxmira::testing
