// The AWG module against the simulated instruments of the loopback peer: compile outcomes, file names and
// status text, uploads with their revision and size checks and the peer's own CRC, progress and cancellation,
// and the enable order of groups.

#include "modules/awg/awg_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/crc.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api/common/module_names.h"
#include "modules/awg/awg_peer.h"
#include "modules/common/module_factory.h"
#include "support/temp_dir.h"
#include "threading/exception_carrier.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_writer.h"

namespace oxmira {
namespace {

using awgtest::AwgPeer;
using awgtest::waitUntil;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kProgram = "wave w = zeros(64);\nplayWave(w);\nsetTrigger(1);\n";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint16_t crcOf(const std::string& bytes) {
  boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

// The line the peer logs when core `core` of `device` took `bytes` whole.
std::string uploadLine(const std::string& device, int core, const std::string& bytes) {
  char crc[8];
  std::snprintf(crc, sizeof(crc), "0x%04x", static_cast<unsigned>(crcOf(bytes)));
  return "elf-upload " + device + " " + std::to_string(core) + " bytes=" + std::to_string(bytes.size()) +
         " crc16=" + crc;
}

// An ELF image with `code` words of code (1, 2, 3, ...) and, when given, a ".version_bin" of these words.
void writeElf(const fs::path& path, const std::optional<std::vector<uint32_t>>& version, size_t code = 4) {
  ElfWriter writer(2);
  std::vector<uint32_t> words(code);
  for (size_t i = 0; i < code; ++i) words[i] = static_cast<uint32_t>(i + 1);
  writer.addCode(words);
  if (version) {
    writer.addData(reinterpret_cast<const char*>(version->data()), version->size() * 4, ".version_bin");
  }
  ASSERT_TRUE(writer.writeFile(path.string()));
}

class AwgModulePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    module = make();
  }
  void TearDown() override {
    if (module) module->stop();
  }

  std::shared_ptr<AwgModule> make() {
    auto made = SharedOnly<AwgModule>::makeShared(carrier, std::make_shared<ClientModuleSession>(env.connect()),
                                                  folder.path().string(), "");
    AwgUploadTimings timings;
    timings.progressPoll = std::chrono::milliseconds(1);
    timings.groupEnable = std::chrono::milliseconds(1);
    made->setUploadTimings(timings);
    made->start();
    return made;
  }

  void set(const std::string& name, int64_t value) { module->set("awgModule/" + name, value); }
  void set(const std::string& name, const std::string& value) { module->set("awgModule/" + name, value); }
  int64_t getInt(const std::string& name) { return module->getInt("awgModule/" + name); }
  std::string getString(const std::string& name) { return module->getString("awgModule/" + name); }
  std::string status() { return getString("compiler/statusstring"); }

  // Targets `device` and waits until the module took it.
  void target(const std::string& device, int64_t index = 0, int64_t sequencer = 0) {
    set("sequencertype", sequencer);
    set("index", index);
    set("device", device);
    ASSERT_EQ(getString("device"), device);
  }
  // Compiles `program` and waits for the end of the step (compile and, when enabled, upload).
  void compile(const std::string& program) {
    module->execute();
    set("compiler/sourcestring", program);
    ASSERT_TRUE(waitUntil(
        [&] { return getString("compiler/sourcestring").empty() && getInt("compiler/status") != -1; }));
    waitIdle();
  }
  void upload() {
    module->execute();
    set("elf/upload", 1);
    waitIdle();
  }
  void waitIdle() {
    ASSERT_TRUE(waitUntil([&] { return getInt("elf/upload") == 0 && getInt("elf/status") != 2 &&
                                       getString("compiler/sourcestring").empty(); }));
  }
  fs::path elfFolder() const { return folder.path() / "awg" / "elf"; }
  // The peer's "elf-upload" lines since `since`.
  std::vector<std::string> uploads(uint64_t since = 0) {
    std::vector<std::string> lines;
    for (const auto& line : env.peer.log(since)) {
      const auto at = line.find("\"text\":\"elf-upload ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 8, line.find('"', at + 8) - at - 8));
    }
    return lines;
  }

  AwgPeer env;
  testing::TempDir folder;
  ExceptionCarrier carrier{16};
  std::shared_ptr<AwgModule> module;
};

TEST_F(AwgModulePeer, FactoryMakesTheModule) {
  auto made = makeModule(CoreModuleType::AwgModule, carrier, std::make_shared<ClientModuleSession>(env.connect()),
                         folder.path().string(), "");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->getInt("awgModule/compiler/status"), -1);
  EXPECT_EQ(made->getInt("awgModule/compiler/upload"), 1);
  EXPECT_TRUE(fs::is_directory(folder.path() / "awg" / "waves" / ".cache"));
  made->stop();
}

// A program string for the KVTUW's SG sequencer: compiled, written as dev3001_0_awg_default.elf, uploaded, and the
// checksum the module publishes is the peer's own CRC of what it received.
TEST_F(AwgModulePeer, CompilesAndUploadsAProgramString) {
  target("dev3001", 0, 2);
  const uint64_t since = env.peer.log().size();
  compile(kProgram);
  EXPECT_EQ(getInt("compiler/status"), 0) << status();
  EXPECT_EQ(getInt("elf/status"), 0) << status();
  EXPECT_EQ(getString("elf/file"), "awg_default.elf");
  const fs::path elf = elfFolder() / "dev3001_0_awg_default.elf";
  ASSERT_TRUE(fs::exists(elf));
  const std::string bytes = readFile(elf);
  EXPECT_EQ(getInt("elf/checksum"), crcOf(bytes));
  EXPECT_THAT(uploads(since), ::testing::ElementsAre(uploadLine("dev3001", 0, bytes)));
  EXPECT_EQ(status(),
            "Compilation started\nDetected 1 devices with a total of 1 AWG cores.\nCompiling source string\n"
            "Compilation successful\nUploading ELF file to device dev3001\nFile successfully uploaded");
  EXPECT_DOUBLE_EQ(module->progress(), 1.0);
  EXPECT_EQ(getString("compiler/extrajson").rfind("[{\"wavemem\":", 0), 0U);
}

TEST_F(AwgModulePeer, CompileOutcomes) {
  const struct {
    std::string program;
    int64_t compilerStatus;
    int64_t elfStatus;
    std::string last;
  } rows[] = {
      {kProgram, 0, 0, "File successfully uploaded"},
      {"setTrigger(y);\n", 1, -1, "Compilation failed"},
      {"var x = 1;\nswitch (x) {\n}\nsetTrigger(1);\n", 2, 0, "File successfully uploaded"},
  };
  target("dev1001");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    compile(row.program);
    EXPECT_EQ(getInt("compiler/status"), row.compilerStatus) << status();
    EXPECT_EQ(getInt("elf/status"), row.elfStatus) << status();
    EXPECT_THAT(status(), ::testing::EndsWith(row.last));
  }
}

// A set that arrives while a long program compiles ends the compilation; the set is applied in the next step.
TEST_F(AwgModulePeer, SetDuringCompilationInterruptsIt) {
  std::string program;
  for (int i = 0; i < 65000; ++i) program += "setTrigger(1);\n";  // below the text cap
  target("dev1001");
  module->execute();
  const uint64_t since = env.peer.log().size();
  set("compiler/sourcestring", program);
  ASSERT_TRUE(waitUntil([&] { return status().find("Compiling source string") != std::string::npos; }));
  set("mds/group", 2);
  ASSERT_TRUE(waitUntil(
      [&] { return getString("compiler/sourcestring").empty() && getInt("compiler/status") != -1; }));
  EXPECT_EQ(getInt("compiler/status"), 1);
  EXPECT_THAT(status(), HasSubstr("Compiler interrupted."));
  EXPECT_THAT(status(), ::testing::EndsWith("\nCompilation failed"));
  EXPECT_EQ(getInt("mds/group"), 2);
  EXPECT_TRUE(uploads(since).empty());
}

TEST_F(AwgModulePeer, FileModeNamesAndMissingSource) {
  target("dev1001");
  module->execute();
  set("compiler/start", 1);
  ASSERT_TRUE(waitUntil([&] { return getInt("compiler/start") == 0; }));
  EXPECT_EQ(getInt("compiler/status"), 1);
  EXPECT_THAT(status(), ::testing::StartsWith("Compilation started\n"));
  EXPECT_THAT(status(), HasSubstr("Sequencer file to compile missing."));
  EXPECT_THAT(status(), ::testing::EndsWith("\nCompilation failed"));
  EXPECT_EQ(getInt("elf/status"), -1);

  std::ofstream(folder.path() / "awg" / "src" / "prog.tarv.txt") << kProgram;
  set("compiler/sourcefile", std::string("prog.tarv.txt"));
  set("compiler/start", 1);
  ASSERT_TRUE(waitUntil([&] { return getInt("compiler/start") == 0 && getInt("elf/status") != 2; }));
  EXPECT_EQ(getInt("compiler/status"), 0) << status();
  EXPECT_EQ(getString("elf/file"), "prog.tarv.elf");
  EXPECT_TRUE(fs::exists(elfFolder() / "dev1001_0_prog.tarv.elf"));
}

// A file the compiler cannot take ends the compilation at once with its reason and "Compilation failed", and
// the module goes on taking sets: a pipe as the source file or as a raw waveform, and a program file that
// cannot be written after a compilation with warnings.
TEST_F(AwgModulePeer, RefusedFilesEndTheCompilationWithTheirReason) {
  target("dev1001");
  const fs::path base = folder.path() / "awg";
  ASSERT_EQ(::mkfifo((base / "src" / "pipe.seqc").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((base / "waves" / "pipe.wave").c_str(), 0600), 0);
  fs::create_directories(elfFolder() / "dev1001_0_blocked.elf");
  const std::string warning = "var x = 1;\nswitch (x) {\n}\nsetTrigger(1);\n";
  const struct {
    const char* name;
    std::function<void()> run;
    std::string reason;
  } rows[] = {
      {"source file from a pipe",
       [&] {
         set("compiler/sourcefile", std::string("pipe.seqc"));
         module->execute();
         set("compiler/start", 1);
         ASSERT_TRUE(
             waitUntil([&] { return getInt("compiler/start") == 0 && getInt("compiler/status") != -1; }));
       },
       "Input file '" + (base / "src" / "pipe.seqc").string() + "' cannot be read: it is a pipe, not a file"},
      {"raw waveform from a pipe",
       [&] {
         set("compiler/waveforms", std::string("pipe.wave"));
         compile(kProgram);
       },
       "Detected 1 devices with a total of 1 AWG cores.\nWaveform file '" +
           (base / "waves" / "pipe.wave").string() + "' cannot be read: it is a pipe, not a file"},
      {"program file after warnings",
       [&] {
         set("compiler/waveforms", std::string());
         set("elf/file", std::string("blocked.elf"));
         compile(warning);
       },
       "Could not write to file '" + (elfFolder() / "dev1001_0_blocked.elf").string() +
           "': it is a folder, not a file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = std::chrono::steady_clock::now();
    row.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(getInt("compiler/status"), 1);
    EXPECT_THAT(status(), ::testing::EndsWith(row.reason + "\nCompilation failed"));
  }
  // The warnings stay beside the failure that followed them.
  EXPECT_THAT(status(), HasSubstr("Warning (line: "));
}

// Waveform names stay inside the "waves" folder; two names separated by two semicolons are two files there.
TEST_F(AwgModulePeer, WaveformNamesStayInTheirFolder) {
  target("dev1001");
  const fs::path waves = folder.path() / "awg" / "waves";
  std::ofstream(waves / "a.csv") << "0.5\n0.25\n";
  std::ofstream(waves / "b.csv") << "0.5\n0.25\n";
  set("compiler/waveforms", std::string("a.csv;;b.csv"));
  compile(kProgram);
  EXPECT_EQ(getInt("compiler/status"), 0) << status();
  for (const std::string names : {"../../etc/passwd", "a.csv;/etc/passwd", "x/../../b.csv"}) {
    SCOPED_TRACE(names);
    set("compiler/waveforms", names);
    compile(kProgram);
    EXPECT_EQ(getInt("compiler/status"), 1);
    EXPECT_THAT(status(), HasSubstr("must name a file inside the waveform folder."));
  }
}

TEST_F(AwgModulePeer, ElfFileNamesAreSanitised) {
  set("elf/file", std::string("../../x/y.elf"));
  ASSERT_TRUE(waitUntil([&] { return getString("elf/file") == "xy.elf"; }));
}

// One row per ELF file: the upload's outcome and the status line it ends with. Nothing reaches the instrument
// unless the upload succeeds.
TEST_F(AwgModulePeer, UploadChecks) {
  const auto elf = [&] { return elfFolder() / "dev1001_0_test.elf"; };
  const struct {
    std::string name;
    std::function<void()> write;
    std::string revision;
    int64_t elfStatus;
    std::string text;
  } rows[] = {
      {"no version section", [&] { writeElf(elf(), std::nullopt); }, "0", 1, "Elf upload failed."},
      {"three words", [&] { writeElf(elf(), std::vector<uint32_t>{1, 2, 3}); }, "0", 0, "File successfully uploaded"},
      {"revision above the device's", [&] { writeElf(elf(), std::vector<uint32_t>{1, 2, 5, 0}); }, "4", 1,
       "Elf upload failed. Cannot upload ELF file " + elf().string() +
           " compiled for min. bitstream revision 5 to device with bitstream revision 4"},
      {"revision the device's", [&] { writeElf(elf(), std::vector<uint32_t>{1, 2, 5, 0}); }, "5", 0,
       "File successfully uploaded"},
      {"device without revision", [&] { writeElf(elf(), std::vector<uint32_t>{1, 2, 5, 0}); }, "0", 0,
       "File successfully uploaded"},
      {"size not a multiple of 4",
       [&] {
         writeElf(elf(), std::vector<uint32_t>{1, 2, 3, 0});
         std::ofstream(elf(), std::ios::app | std::ios::binary) << 'x';
       },
       "0", 1, "Elf upload failed. File length does not match data type border."},
      {"sparse file beyond the device's memory",
       [&] {
         writeElf(elf(), std::vector<uint32_t>{1, 2, 3, 0});
         fs::resize_file(elf(), (uint64_t{1} << 28) + 4);
       },
       "0", 1, "Error: ELF file too big for device memory."},
  };
  target("dev1001");
  set("elf/file", std::string("test.elf"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.write();
    env.peer.ok("set /dev1001/system/fpgarevision " + row.revision);
    const uint64_t since = env.peer.log().size();
    upload();
    EXPECT_EQ(getInt("elf/status"), row.elfStatus) << status();
    EXPECT_THAT(status(), ::testing::EndsWith(row.text));
    EXPECT_EQ(uploads(since).size(), row.elfStatus == 0 ? 1U : 0U);
    if (row.elfStatus == 0) {
      EXPECT_EQ(getInt("elf/checksum"), crcOf(readFile(elf())));
    }
  }
}

TEST_F(AwgModulePeer, DeviceProgress) {
  target("dev1001");
  set("elf/file", std::string("test.elf"));
  writeElf(elfFolder() / "dev1001_0_test.elf", std::vector<uint32_t>{1, 2, 3});
  const struct {
    std::string mode;
    int64_t elfStatus;
    std::string text;
  } rows[] = {
      {"ramp:7", 0, "File successfully uploaded"},
      {"preset:100", 0, "File successfully uploaded"},
      {"stall", 1, "Elf upload failed. Timeout during ELF file download to device."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    env.peer.ok("awg dev1001 0 progress=" + row.mode);
    upload();
    EXPECT_EQ(getInt("elf/status"), row.elfStatus) << status();
    EXPECT_THAT(status(), ::testing::EndsWith(row.text));
  }
}

// A set during the transfer (each chunk of it delayed) ends the upload; the set is applied afterwards.
TEST_F(AwgModulePeer, SetDuringUploadInterruptsIt) {
  target("dev1001");
  set("elf/file", std::string("test.elf"));
  writeElf(elfFolder() / "dev1001_0_test.elf", std::vector<uint32_t>{1, 2, 3});
  env.peer.ok("awg dev1001 0 progress=ramp:0.01");
  module->execute();
  set("elf/upload", 1);
  ASSERT_TRUE(waitUntil([&] { return getInt("elf/status") == 2; }));
  set("mds/group", 1);
  waitIdle();
  EXPECT_EQ(getInt("elf/status"), 1);
  EXPECT_THAT(status(), ::testing::EndsWith("Elf upload interrupted."));
  EXPECT_EQ(getInt("mds/group"), 1);
}

// A set that arrives while the words are still on their way (the peer slowed to one chunk per 2 ms, so the
// 4 MiB image would need more than 8 s) is served at once: the transfer ends interrupted, and the instrument
// never takes the broken-off image. The session stays sound: the next uploads over it are checked against the
// device's revision and arrive whole, with the module's CRC the peer's own.
TEST_F(AwgModulePeer, SetMidTransferIsServedAndTheNextUploadIsWhole) {
  const fs::path elf = elfFolder() / "dev1001_0_big.elf";
  writeElf(elf, std::vector<uint32_t>{1, 2, 5, 0}, size_t{1} << 20);
  const std::string bytes = readFile(elf);
  target("dev1001");
  set("elf/file", std::string("big.elf"));
  env.peer.ok("set /dev1001/system/fpgarevision 5");
  env.peer.ok("awg dev1001 0 chunkdelay=2");
  const uint64_t since = env.peer.log().size();
  module->execute();
  set("elf/upload", 1);
  // Only the transfer moves "progress" below the first fifth.
  ASSERT_TRUE(waitUntil([&] { return getInt("elf/status") == 2 && module->progress() > 0.0; }));
  ASSERT_LT(module->progress(), 0.2);
  const auto asked = std::chrono::steady_clock::now();
  set("mds/group", 1);
  EXPECT_EQ(getInt("mds/group"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4));
  EXPECT_EQ(getInt("elf/status"), 1);
  EXPECT_THAT(status(), ::testing::EndsWith("Elf upload interrupted."));
  env.peer.ok("awg dev1001 0 chunkdelay=0");

  env.peer.ok("set /dev1001/system/fpgarevision 4");
  upload();
  EXPECT_EQ(getInt("elf/status"), 1);
  EXPECT_THAT(status(), HasSubstr("compiled for min. bitstream revision 5 to device with bitstream revision 4"));
  env.peer.ok("set /dev1001/system/fpgarevision 5");
  upload();
  EXPECT_EQ(getInt("elf/status"), 0) << status();
  EXPECT_EQ(getInt("elf/checksum"), crcOf(bytes));
  EXPECT_THAT(uploads(since), ::testing::ElementsAre(uploadLine("dev1001", 0, bytes)));
}

// Enabling a group writes the followers first and the leader last; disabling the leader first.
TEST_F(AwgModulePeer, GroupEnableOrder) {
  env.setInt("/dev1001/system/awg/channelgrouping", -1);
  env.group("dev1001,dev1002,dev1003");
  target("dev1001");
  module->execute();
  uint64_t since = env.peer.log().size();
  set("awg/enable", 1);
  ASSERT_TRUE(waitUntil([&] { return env.getInt("/dev1001/awgs/0/enable") == 1; }));
  const auto enables = [&](uint64_t from) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& [path, value] : env.peer.numericSets(from)) {
      if (path.ends_with("/awgs/0/enable")) out.emplace_back(path, value);
    }
    return out;
  };
  using Sets = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(enables(since), (Sets{{"/dev1002/awgs/0/enable", 1}, {"/dev1003/awgs/0/enable", 1},
                                  {"/dev1001/awgs/0/enable", 1}}));
  since = env.peer.log().size();
  set("awg/enable", 0);
  ASSERT_TRUE(waitUntil([&] { return env.getInt("/dev1003/awgs/0/enable") == 0; }));
  EXPECT_EQ(enables(since), (Sets{{"/dev1001/awgs/0/enable", 0}, {"/dev1002/awgs/0/enable", 0},
                                  {"/dev1003/awgs/0/enable", 0}}));
}

// "awg/enable" follows the instrument's enable node; with one device of two addressed cores it is the node
// of AWG index 2 x "index".
TEST_F(AwgModulePeer, EnableMirrorsTheInstrument) {
  env.setInt("/dev2001/system/awg/channelgrouping", 1);
  target("dev2001", 1);
  module->execute();
  env.setInt("/dev2001/awgs/2/enable", 1);
  EXPECT_TRUE(waitUntil([&] { return getInt("awg/enable") == 1; }));
  env.setInt("/dev2001/awgs/2/enable", 0);
  EXPECT_TRUE(waitUntil([&] { return getInt("awg/enable") == 0; }));
}

// Compiling for a channel group compiles and uploads each core, and the WKFEB4 with grouping 2 reaches the
// cores it lacks: the upload ends in the session's error.
TEST_F(AwgModulePeer, ChannelGroupsCompileEveryCore) {
  env.setInt("/dev2001/system/awg/channelgrouping", 1);
  target("dev2001", 1);
  compile(kProgram);
  EXPECT_EQ(getInt("elf/status"), 0) << status();
  EXPECT_THAT(status(), HasSubstr("Compiling source string for core 1 of 2\nCompilation successful\n"
                                  "Compiling source string for core 2 of 2\nCompilation successful"));
  EXPECT_THAT(status(), HasSubstr("Uploading ELF file to device dev2001, core 3\nFile successfully uploaded"));
  EXPECT_TRUE(fs::exists(elfFolder() / "dev2001_2_awg_default.elf"));
  EXPECT_TRUE(fs::exists(elfFolder() / "dev2001_3_awg_default.elf"));

  env.setInt("/dev2003/system/awg/channelgrouping", 2);
  target("dev2003", 0);
  compile(kProgram);
  EXPECT_EQ(getInt("compiler/status"), 0) << status();
  EXPECT_EQ(getInt("elf/status"), 1) << status();
  EXPECT_THAT(status(), HasSubstr("File successfully uploaded\nUploading ELF file to device dev2003, core 2\n"
                                  "Elf upload failed. "));
}

}  // namespace
}  // namespace oxmira
