// The compiler behind the facade: listing and words, the device's limits, the FIFO check, reading program
// files, loading waveform folders, cancellation, the program file and its writing.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "errors/exception.h"
#include "support/exception_message.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"

namespace oxmira {
namespace {

namespace fs = std::filesystem;
using testing::messageOf;
using testing::TempDir;

AWGCompilerConfig configFor(AwgDeviceType kind) {
  AWGCompilerConfig config;
  config.deviceType = kind;
  config.fifoPlay = kind == AwgDeviceType::wkfeb;
  config.waveformCache = kind != AwgDeviceType::rmden && kind != AwgDeviceType::rmdut && kind != AwgDeviceType::kvtut;
  config.memoryOffset = kind == AwgDeviceType::rmden ? 0xD0000000u : (kind == AwgDeviceType::wkfeb ? 0x80000000u : 0);
  config.sampleFormat = kind == AwgDeviceType::rmden ? SampleFormat::pelmora : SampleFormat::vantok16;
  return config;
}

std::string repeated(const std::string& statement, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += statement;
  return text;
}

TEST(AWGCompilerImpl, CompilesToListingWordsAndReport) {
  struct Row {
    AwgDeviceType kind;
    const char* program;
    // The report's first line, or empty for a program without messages.
    const char* reportStart;
  };
  const Row rows[] = {
      {AwgDeviceType::kvtys, "setTrigger(1);\nsetTrigger(0);\n", ""},
      {AwgDeviceType::rmden, "setTrigger(1);\r\nwait(100);\r\n", ""},
      {AwgDeviceType::kvtys, "wave w = zeros(64);\nplayWave(w);\n", ""},
      {AwgDeviceType::kvtys, "var x = 1;\nsetTrigger(x);\nsetTrigger(\n", "Compiler Error (line: "},
      {AwgDeviceType::kvtys, "setTrigger(y);\n", "Compiler Error (line: 1): tried to access unknown variable 'y'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    AWGCompilerConfig config = configFor(row.kind);
    config.debugFlags = 0x20;
    AWGCompilerImpl compiler(config);
    ::testing::internal::CaptureStdout();
    bool failed = false;
    try {
      compiler.compileString(row.program);
    } catch (const VXAWGCompilerException&) {
      failed = true;
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string report = compiler.getCompileReport();
    if (std::string(row.reportStart).empty()) {
      ASSERT_FALSE(failed) << report;
      EXPECT_EQ(report, "");
      EXPECT_EQ(printed.rfind("Generated machine code:\n" + std::string(47, '-') + "\n", 0), 0u);
      // Every listing line is an instruction behind the label column or behind a label.
      std::istringstream listing(compiler.getAssemblerListing());
      int lines = 0;
      for (std::string line; std::getline(listing, line); ++lines) {
        EXPECT_TRUE(line.rfind(std::string(8, ' '), 0) == 0 || line.find(':') != std::string::npos) << line;
      }
      // One line per instruction; an instruction may take more than one word.
      EXPECT_GT(lines, 0);
      EXPECT_LE(static_cast<std::size_t>(lines), compiler.getOpcode().size());
    } else {
      EXPECT_TRUE(failed);
      EXPECT_EQ(report.rfind(row.reportStart, 0), 0u) << report;
      EXPECT_EQ(printed, "");
    }
  }
}

TEST(AWGCompilerImpl, RefusesAFifoSettingTheDeviceDoesNotHave) {
  AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
  config.fifoPlay = true;
  AWGCompilerImpl kvtys(config);
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { kvtys.compileString(""); }),
            "FIFO play mode is not supported on device type 'KVTYS'");
  AWGCompilerConfig wkfebConfig = configFor(AwgDeviceType::wkfeb);
  wkfebConfig.fifoPlay = false;
  AWGCompilerImpl wkfeb(wkfebConfig);
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { wkfeb.compileString(""); }),
            "FIFO play mode is required on device type 'WKFEB'");
  AWGCompilerConfig none;
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { AWGCompilerImpl bad(none); }),
            "Instantiated compiler for unsupported device type");
}

TEST(AWGCompilerImpl, HoldsTheProgramToTheInstructionLimit) {
  // Kind 1 takes 1024 words. The words of a trigger pair and of a short wait are measured first, then a
  // program of exactly 1024 words is put together from them.
  const AWGCompilerConfig config = configFor(AwgDeviceType::rmden);
  const std::string pair = "setTrigger(1);\nsetTrigger(0);\n";
  const std::string wait = "wait(1);\n";
  const auto words = [&](const std::string& program) {
    AWGCompilerImpl compiler(config);
    compiler.compileString(program);
    return static_cast<int>(compiler.getOpcode().size());
  };
  const int pairWords = words(repeated(pair, 2)) - words(pair);
  const int frame = words(pair) - pairWords;
  const int waitWords = words(pair + wait) - words(pair);
  ASSERT_GT(pairWords, 0);
  ASSERT_GT(waitWords, 0);
  int waits = 0;
  while (waits < pairWords && (1024 - frame - waits * waitWords) % pairWords != 0) ++waits;
  ASSERT_EQ((1024 - frame - waits * waitWords) % pairWords, 0) << frame << " " << pairWords << " " << waitWords;
  const std::string fitting = repeated(pair, (1024 - frame - waits * waitWords) / pairWords) + repeated(wait, waits);
  EXPECT_EQ(words(fitting), 1024);
  AWGCompilerImpl over(config);
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { over.compileString(fitting + wait); }),
            "Compiler error while generating assembly");
  EXPECT_EQ(over.getCompileReport(), "Compiler Error: program is too large to fit into memory - has " +
                                         std::to_string(1024 + waitWords) + " instructions, maximum is 1024\n");
  EXPECT_TRUE(over.getJsonWaveformMemoryInfo().empty());
  std::ostringstream out;
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { over.writeToStream(out, "x.elf"); }),
            "nothing to write, empty input");
}

TEST(AWGCompilerImpl, ReadsProgramFilesAndRefusesOthers) {
  TempDir dir;
  std::ofstream(dir.file("p.seqc")) << "setTrigger(1);\n";
  const AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
  AWGCompilerImpl compiler(config);
  compiler.compileFile(dir.file("p.seqc"));
  EXPECT_FALSE(compiler.getOpcode().empty());
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.compileFile(dir.file("none.seqc")); }),
            "Input file '" + dir.file("none.seqc") + "' does not exist");
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.compileFile(dir.string()); }),
            "no such file or directory: '" + dir.string() + "'");
  // The listing names the source file once compileFile was used.
  compiler.compileFile(dir.file("p.seqc"));
  EXPECT_NE(compiler.getAssemblerHeader("l.asm").find("// Source file : " + dir.file("p.seqc") + "\n"),
            std::string::npos);
}

TEST(AWGCompilerImpl, LoadsWaveformFoldersWithoutTheCacheAndLinksOut) {
  TempDir dir;
  const fs::path waves = dir.path() / "waves";
  fs::create_directories(waves / "nested");
  fs::create_directories(waves / ".cache" / "deeper");
  std::ofstream(waves / "a.csv") << "0.5\n-0.5\n";
  std::ofstream(waves / "b.txt") << "0.25\n";
  std::ofstream(waves / "A.CSV") << "1\n";
  std::ofstream(waves / "c.unknown") << "1\n";
  std::ofstream(waves / "d.bin16") << "ab";
  std::ofstream(waves / "nested" / "n.csv") << "0.1\n";
  std::ofstream(waves / ".cache" / "cached.wave") << "abcd";
  std::ofstream(waves / ".cache" / "deeper" / "deep.csv") << "0.2\n";
  {
    std::ofstream five(waves / "five.bin", std::ios::binary);
    five.write("\x00\x40\x00\xC0\x7F", 5);
  }
  std::ofstream(dir.path() / "outside.csv") << "0.3\n";
  fs::create_symlink(dir.path() / "outside.csv", waves / "link.csv");

  AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
  config.fileCacheFolder = (waves / ".cache").string();
  AWGCompilerImpl compiler(config);
  compiler.addWaveforms({waves.string(), (dir.path() / "missing").string()});
  // Every waveform that loaded plays; the others are unknown names.
  const std::string plays =
      "playWave(\"a\");\nplayWave(\"b\");\nplayWave(\"n\");\nplayWave(\"deep\");\nplayWave(\"five\");\n";
  compiler.compileString(plays);
  EXPECT_EQ(compiler.getCompileReport().find("Compiler Error"), std::string::npos) << compiler.getCompileReport();
  for (const char* refused : {"A", "c", "d", "cached", "link", "outside"}) {
    SCOPED_TRACE(refused);
    AWGCompilerImpl again(config);
    again.addWaveforms({waves.string()});
    EXPECT_THROW(again.compileString(std::string("playWave(\"") + refused + "\");\n"), VXAWGCompilerException);
  }
}

TEST(AWGCompilerImpl, WritesTheProgramFileOnlyAfterSuccessAndKeepsAnEarlierOne) {
  TempDir dir;
  const std::string target = dir.file("p.elf");
  const AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
  AWGCompilerImpl compiler(config);
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.writeToFile(target); }),
            "nothing to write, empty input");
  EXPECT_FALSE(fs::exists(target));
  compiler.compileString("setTrigger(1);\n");
  compiler.writeToFile(target);
  const auto goodSize = fs::file_size(target);
  EXPECT_GT(goodSize, 0u);
  EXPECT_THROW(compiler.compileString("setTrigger(1)\n"), VXAWGCompilerException);  // syntax error
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.writeToFile(target); }),
            "nothing to write, empty input");
  EXPECT_EQ(fs::file_size(target), goodSize);
  EXPECT_FALSE(fs::exists(target + ".part"));
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.writeAssemblerToFile(dir.file("l.asm")); }),
            "nothing to write, empty input");
  compiler.compileString("setTrigger(1);\n");
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.writeToFile(dir.file("no/such/dir/p.elf")); }),
            "Could not write to file '" + dir.file("no/such/dir/p.elf") + "': invalid path or filename");
  compiler.writeAssemblerToFile(dir.file("l.asm"));
  std::ifstream listing(dir.file("l.asm"));
  std::string first;
  std::getline(listing, first);
  EXPECT_EQ(first, "//" + std::string(78, '*'));
}

// Answers true from the Nth poll on.
class CancelAfter : public CancelCallback {
 public:
  explicit CancelAfter(int polls) : remaining_(polls) {}
  bool cancel() const override { return remaining_.fetch_sub(1) <= 0; }

 private:
  mutable std::atomic<int> remaining_;
};

TEST(AWGCompilerImpl, ACancelEndsTheCompilationWithTheInterruption) {
  for (int polls : {0, 1, 2, 5}) {
    SCOPED_TRACE(polls);
    const AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
    AWGCompiler compiler(config);
    auto cancel = std::make_shared<CancelAfter>(polls);
    compiler.setCancelCallback(cancel);
    EXPECT_THROW(compiler.compileString("wave w = gauss(1024, 512, 100);\nplayWave(w);\nplayWave(w);\n"),
                 VXInterruptException);
    std::ostringstream out;
    EXPECT_THROW(compiler.writeToStream(out, "x"), VXAWGCompilerException);
    EXPECT_TRUE(out.str().empty());
  }
}

TEST(AWGCompiler, TwoThreadsCompileTheSameBytesAsOne) {
  const std::string program = "wave w = randomUniform(256);\nplayWave(w);\nwaitWave();\n";
  const auto image = [&] {
    const AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
    AWGCompiler compiler(config);
    compiler.compileString(program);
    std::ostringstream out;
    compiler.writeToStream(out, "x.elf");
    return out.str();
  };
  const std::string alone = image();
  std::string first, second;
  std::thread a([&] { first = image(); });
  std::thread b([&] { second = image(); });
  a.join();
  b.join();
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, alone);
}

}  // namespace
}  // namespace oxmira
