// The one-call compile end to end: program text to padded program file bytes and the summary, read back by
// our reader and by binutils; failures as the caller sees them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "api/common/compile_tarv.h"
#include "errors/exception.h"
#include "errors/result_codes.h"
#include "support/run_command.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"

namespace oxmira {
namespace {

using testing::runCommand;
using testing::TempDir;

const std::string kProgram = "const n = 3;\nwave w = zeros(64);\nrepeat (n) {\n  playWave(w);\n}\nsetTrigger(1);\n";

class CompileTarv : public ::testing::Test {
 protected:
  void SetUp() override { environment.set("HOME", home.string()); }
  TempDir home;
  testing::ScopedEnvironment environment;
};

TEST_F(CompileTarv, WritesAProgramFileThatOutsideToolsRead) {
  const auto [bytes, summaryText] = compileTarv(kProgram, "KVTYS4", "", 0, "{\"filename\":\"dir/prog.elf\"}");
  EXPECT_EQ(bytes.size() % 4, 0u);
  const boost::json::object summary = boost::json::parse(summaryText).as_object();
  EXPECT_EQ(summary.at("messages").as_string(), "");
  EXPECT_EQ(summary.at("maxelfsize").to_number<uint64_t>(), 0x80000000u);
  EXPECT_TRUE(summary.at("wavemem").as_object().contains("fpgaMemoryUsed"));

  TempDir dir;
  const std::string path = dir.file("prog.elf");
  std::ofstream(path, std::ios::binary) << bytes;
  const ElfReader reader(path);
  EXPECT_FALSE(reader.getCode().second.empty());
  EXPECT_EQ(reader.getSection(".filename").bytes(), "prog.elf");
  EXPECT_EQ(reader.getSection(".c").bytes(), kProgram);
  EXPECT_EQ(reader.getSection(".arguments").bytes(), "{\"destination\":\"dir\\/prog.elf\",\"waves\":\"\"}");
  EXPECT_EQ(reader.getLineMap().size() * 16, reader.getSection(".linenr").size());

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"readelf", "-hlSW", path}, {"objdump", "-h", path},
        {"readelf", "-x", ".linenr", path}, {"readelf", "-p", ".version_json", path}}) {
    const auto result = runCommand(command);
    EXPECT_EQ(result.exitStatus, 0) << command[0] << " " << command[1];
    EXPECT_EQ(result.err, "") << command[0] << " " << command[1];
  }
  const auto dump = runCommand({"objcopy", "-I", "elf32-little", "--dump-section", ".c=" + dir.file("c.txt"), path,
                                dir.file("copy.elf")});
  EXPECT_EQ(dump.exitStatus, 0) << dump.err;
  std::ifstream source(dir.file("c.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(source), {}), kProgram);
}

// The setup's warnings begin the summary's messages, and reach a caller that asks for them also when the
// compilation fails.
TEST_F(CompileTarv, TellsTheSetupsWarnings) {
  std::vector<std::string> warnings;
  const auto [bytes, summaryText] =
      compileTarv(kProgram, "KVTYS4", "AWG\nNOPE", 0, "{\"waveforms\":\"\"}", {}, &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Unknown device option(s) 'NOPE' ignored; the device options are 10G, ", 0), 0u);
  const boost::json::object summary = boost::json::parse(summaryText).as_object();
  EXPECT_EQ(std::string(summary.at("messages").as_string()), "Warning: " + warnings[0] + "\n");
  warnings.clear();
  EXPECT_THROW(compileTarv("setTrigger(1)\n", "KVTEN", "AWG", 1, "{}", {}, &warnings), Exception);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("AWG core 1 of a KVTEN is that of its signal output sigout1", 0), 0u);
}

TEST_F(CompileTarv, ReportsFailuresInTheCallersTerms) {
  try {
    compileTarv("setTrigger(1)\n", "KVTYS4", "", 0, "{}");
    ADD_FAILURE() << "compiled";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code().value(), VX_ERROR_GENERAL);
    EXPECT_EQ(std::string(e.what()).rfind("Compilation failed: Compiler Error (line: ", 0), 0u) << e.what();
  }
  try {
    compileTarv("", "KVTYS4", "", 0, "[]");
    ADD_FAILURE() << "compiled";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code().value(), VX_ERROR_INVALID_ARGUMENT);
  }
  // Not the narrowing error itself: only the system's own exceptions leave the call.
  EXPECT_THROW(compileTarv("", "KVTYS4", "", 2147483648u, "{}"), VXAWGCompilerException);
  // Without "waveforms" and "wavepath" the default folder is read, its cache folder left out.
  const std::string waves = home.string() + "/Oxmira/Kestro/WebServer/awg/waves";
  std::filesystem::create_directories(waves + "/.cache");
  std::ofstream(waves + "/.cache/stale.wave") << "xxxx";
  std::ofstream(waves + "/mine.csv") << "0.5\n0.5\n";
  EXPECT_NO_THROW(compileTarv("playWave(\"mine\");\n", "KVTYS4", "", 0, "{}"));
  EXPECT_THROW(compileTarv("playWave(\"stale\");\n", "KVTYS4", "", 0, "{}"), Exception);
  // A waveform file that cannot be read ends the call at once, with the reason.
  ASSERT_EQ(::mkfifo((waves + "/pipe.wave").c_str(), 0600), 0);
  try {
    compileTarv("playWave(\"mine\");\n", "KVTYS4", "", 0, "{\"waveforms\":\"pipe.wave\"}");
    ADD_FAILURE() << "compiled";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Compilation failed: Waveform file '" + waves +
                                         "/pipe.wave' cannot be read: it is a pipe, not a file");
  }
}

}  // namespace
}  // namespace oxmira
