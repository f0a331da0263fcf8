// The compiler behind the facade: listing and words, the device's limits, the FIFO check, reading program
// files, loading waveform folders, cancellation, the program file and its writing.

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "errors/exception.h"
#include "support/child_measure.h"
#include "support/exception_message.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"

namespace oxmira {
namespace {

namespace fs = std::filesystem;
using testing::ChildMeasure;
using testing::measureInChild;
using testing::messageOf;
using testing::TempDir;

// Settings that fit the device kind. fifoPlay has to match it, as compileString refuses wkfeb
// without it and kvtys with it. The other settings name the exceptions, so a kind not listed here
// gets the waveform cache, offset 0 and vantok16.
AWGCompilerConfig configFor(AwgDeviceType kind) {
  AWGCompilerConfig config;
  config.deviceType = kind;
  config.fifoPlay = kind == AwgDeviceType::wkfeb;
  config.waveformCache = kind != AwgDeviceType::rmden && kind != AwgDeviceType::rmdut && kind != AwgDeviceType::kvtut;
  config.memoryOffset = kind == AwgDeviceType::rmden ? 0xD0000000u : (kind == AwgDeviceType::wkfeb ? 0x80000000u : 0);
  config.sampleFormat = kind == AwgDeviceType::rmden ? SampleFormat::pelmora : SampleFormat::vantok16;
  return config;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty text, since
// the iterators meet the end at once; a comparison with expected content then fails without an
// exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A count of 0 gives an empty text, which the instruction limit test relies on when it needs no
// waits.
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
  // Rows with an empty report start must compile, the last two must fail. For the unclosed call
  // the expected text stops before the line number, so the row does not depend on the line the
  // parser blames.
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
    // 0x20 asks for the machine code. It is set for the failing rows too, where nothing at all may
    // be printed.
    config.debugFlags = 0x20;
    AWGCompilerImpl compiler(config);
    ::testing::internal::CaptureStdout();
    bool failed = false;
    // The exception is caught here because both outcomes have to go on to end the capture and read
    // the report.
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
      // rfind from position 0 can match only at the very start, so output ahead of the title fails
      // the test.
      EXPECT_EQ(printed.rfind("Generated machine code:\n" + std::string(47, '-') + "\n", 0), 0u);
      // The printed words carry their instructions' texts, not only the end word.
      std::istringstream words(printed);
      int withText = 0;
      for (std::string line; std::getline(words, line);) {
        // A word's line has ": " behind its first eight characters and its instruction's text
        // behind " \t". The title and the dashes do not match: the title's colon is followed by
        // the line's end, and the dashes have none.
        if (line.find(": ") == 8 && line.find(" \t") != std::string::npos &&
            line.find("\tend") == std::string::npos) {
          ++withText;
        }
      }
      EXPECT_GT(withText, 0) << printed;
      // Every listing line is an instruction behind the label column or behind a label.
      std::istringstream listing{std::string(compiler.getAssemblerListing())};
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
  // The setting is checked by compileString and not by the constructor, and an empty program is
  // enough to meet the check.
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
  // An unset device type is refused earlier, by the constructor itself, which is why this compiler
  // is made inside the lambda.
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
  // Each measurement takes a fresh compiler, so no words of an earlier program can enter the
  // count.
  const auto words = [&](const std::string& program) {
    AWGCompilerImpl compiler(config);
    compiler.compileString(program);
    return static_cast<int>(compiler.getOpcode().size());
  };
  // Two pairs less one pair is the cost of a pair alone. What a program of one pair has beyond
  // that is the frame, the words that do not grow with the statements.
  const int pairWords = words(repeated(pair, 2)) - words(pair);
  const int frame = words(pair) - pairWords;
  const int waitWords = words(pair + wait) - words(pair);
  ASSERT_GT(pairWords, 0);
  ASSERT_GT(waitWords, 0);
  // Looks for the fewest waits after which whole pairs fill the rest. With a frame of 5, pairs of
  // 4 words and waits of 3, the 1019 words left are 3 too many for whole pairs; one wait leaves
  // 1016, which is 254 pairs. Remainders repeat after pairWords waits, so trying more is
  // pointless.
  int waits = 0;
  while (waits < pairWords && (1024 - frame - waits * waitWords) % pairWords != 0) ++waits;
  // The loop also ends when no number of waits fits. The test then stops here and shows the three
  // sizes, since the program built below would miss the limit.
  ASSERT_EQ((1024 - frame - waits * waitWords) % pairWords, 0) << frame << " " << pairWords << " " << waitWords;
  const std::string fitting = repeated(pair, (1024 - frame - waits * waitWords) / pairWords) + repeated(wait, waits);
  // The sum above assumes that statements cost the same wherever they stand. This confirms it, and
  // shows that a program of exactly the maximum is accepted.
  EXPECT_EQ(words(fitting), 1024);
  AWGCompilerImpl over(config);
  // One more wait is the smallest step over the limit this program can take. The exception only
  // says that a step failed; the sizes are in the report.
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { over.compileString(fitting + wait); }),
            "Compiler error while generating assembly");
  EXPECT_EQ(over.getCompileReport(), "Compiler Error: program is too large to fit into memory - has " +
                                         std::to_string(1024 + waitWords) + " instructions, maximum is 1024\n");
  // What a caller shows: the error once, by its own message, without the line that only says a step failed.
  try {
    over.compileString(fitting + wait);
    ADD_FAILURE() << "compiles";
  } catch (const VXAWGCompilerException& failure) {
    EXPECT_EQ(over.getFailureReport(failure), over.getCompileReport());
  }
  // A refused program leaves nothing to take out: there is no waveform information, and writing
  // fails as if nothing had been compiled.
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
  // Linux lets a folder be opened for reading and fails only at the read, so the kind of the path
  // has to be looked at to give this reason.
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.compileFile(dir.string()); }),
            "Input file '" + dir.string() + "' cannot be read: it is a folder, not a file");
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
  // On a case-sensitive file system this is a second file beside a.csv. Its upper-case extension
  // is not taken, so the name "A" stays unknown below.
  std::ofstream(waves / "A.CSV") << "1\n";
  std::ofstream(waves / "c.unknown") << "1\n";
  std::ofstream(waves / "d.bin16") << "ab";
  std::ofstream(waves / "nested" / "n.csv") << "0.1\n";
  std::ofstream(waves / ".cache" / "cached.wave") << "abcd";
  // The cache folder's own files are left out, yet the walk still goes down into its sub-folders:
  // "deep" plays below, while "cached" does not.
  std::ofstream(waves / ".cache" / "deeper" / "deep.csv") << "0.2\n";
  {
    std::ofstream five(waves / "five.bin", std::ios::binary);
    // The length is given because the text holds zero bytes, at which a plain string output would
    // stop. The odd number of bytes must not keep the file from loading, as "five" is played
    // below.
    five.write("\x00\x40\x00\xC0\x7F", 5);
  }
  std::ofstream(dir.path() / "outside.csv") << "0.3\n";
  // The target is a good waveform outside the folder, so if "link" is unknown afterwards, that is
  // due to the link and not to the content.
  fs::create_symlink(dir.path() / "outside.csv", waves / "link.csv");

  AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
  config.fileCacheFolder = (waves / ".cache").string();
  AWGCompilerImpl compiler(config);
  // The second folder does not exist. That must neither throw nor cost the waveforms of the first.
  compiler.addWaveforms({waves.string(), (dir.path() / "missing").string()});
  // Every waveform that loaded plays; the others are unknown names.
  const std::string plays =
      "playWave(\"a\");\nplayWave(\"b\");\nplayWave(\"n\");\nplayWave(\"deep\");\nplayWave(\"five\");\n";
  compiler.compileString(plays);
  EXPECT_EQ(compiler.getCompileReport().find("Compiler Error"), std::string::npos) << compiler.getCompileReport();
  for (const char* refused : {"A", "c", "d", "cached", "link", "outside"}) {
    SCOPED_TRACE(refused);
    // Each name gets a compiler and a program of its own. In a shared program the first unknown
    // name would already cause the failure and hide a later one that loaded.
    AWGCompilerImpl again(config);
    again.addWaveforms({waves.string()});
    EXPECT_THROW(again.compileString(std::string("playWave(\"") + refused + "\");\n"), VXAWGCompilerException);
  }
}

// A file the compiler cannot take is refused unread and at once, in a child of its own so that a hang or a
// large allocation shows as such: a pipe without a writer, a sparse program text of 2 GiB, and a raw waveform
// of 60 MiB, far more words than the device's wave memory takes.
TEST(AWGCompilerImpl, RefusesFilesItCannotTakeUnreadAndAtOnce) {
  TempDir dir;
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. A compiler
  // that simply opened the file would hang.
  for (const char* name : {"pipe.seqc", "pipe.wave"}) ASSERT_EQ(::mkfifo(dir.file(name).c_str(), 0600), 0);
  std::ofstream(dir.file("big.seqc")).close();
  // The shift is done in 64 bits, as 2 << 30 is 2147483648 and one too large for an int. The same
  // number appears in the expected report.
  fs::resize_file(dir.file("big.seqc"), uint64_t{2} << 30);
  std::ofstream(dir.file("big.wave")).close();
  fs::resize_file(dir.file("big.wave"), uint64_t{60} << 20);
  const struct {
    const char* name;
    std::function<void(AWGCompilerImpl&)> call;
    // The text of the exception, while the next field is the compile report at that moment. Only
    // the oversized program text leaves a report; the other three refusals are told by the
    // exception alone.
    std::string failure;
    std::string report;
  } rows[] = {
      {"program text from a pipe", [&](AWGCompilerImpl& c) { c.compileFile(dir.file("pipe.seqc")); },
       "Input file '" + dir.file("pipe.seqc") + "' cannot be read: it is a pipe, not a file", ""},
      {"program text of 2 GiB", [&](AWGCompilerImpl& c) { c.compileFile(dir.file("big.seqc")); },
       "Program text too large",
       "Compiler Error: the program text has 2147483648 bytes, more than the 1048576 bytes the compiler "
       "takes; "
       "split the program\n"},
      {"raw waveform from a pipe", [&](AWGCompilerImpl& c) { c.addWaveforms({dir.file("pipe.wave")}); },
       "Waveform file '" + dir.file("pipe.wave") + "' cannot be read: it is a pipe, not a file", ""},
      {"raw waveform of 60 MiB", [&](AWGCompilerImpl& c) { c.addWaveforms({dir.file("big.wave")}); },
       "Waveform file '" + dir.file("big.wave") +
           "' holds more values than the wave memory of the device takes",
       ""},
  };
  const AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The child answers with a single string, so the exception's text and the report are joined by
    // a '|'. The ten seconds put an end to a call that hangs.
    const ChildMeasure measure = measureInChild(
        [&] {
          AWGCompilerImpl compiler(config);
          try {
            row.call(compiler);
          } catch (const VXAWGCompilerException& e) {
            return std::string(e.what()) + "|" + compiler.getCompileReport();
          }
          // A file that is accepted gives an answer of its own, which matches no row and so shows
          // up in the comparison.
          return std::string("no failure");
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(measure.finished);
    EXPECT_EQ(measure.answer, row.failure + "|" + row.report);
    EXPECT_LT(measure.wallSeconds, 5.0);
    // 32 MiB lies below the 60 MiB of the waveform and far below the 2 GiB of the text, so reading
    // either one whole into memory would exceed it.
    EXPECT_LT(measure.memoryGrowthBytes, uint64_t{32} << 20);
  }
}

// The calling thread's file accesses are an unprivileged user's while this lives, so that a folder of mode
// 000 is unreadable to the root user as well.
class UnprivilegedFileAccess {
 public:
  // Root alone needs the switch, as other users are held to the mode bits anyway. On Linux,
  // leaving file system user 0 also takes the thread's capabilities to override file permissions
  // out of effect, and going back to 0 restores them.
  UnprivilegedFileAccess() {
    if (::geteuid() == 0) ::setfsuid(65534);
  }
  ~UnprivilegedFileAccess() {
    // setfsuid leaves the effective user alone, so this condition comes out as it did in the
    // constructor and the rights are given back exactly when they were taken.
    if (::geteuid() == 0) ::setfsuid(0);
  }
  // A copy's destructor would give root its access back while the original is still in use.
  UnprivilegedFileAccess(const UnprivilegedFileAccess&) = delete;
  UnprivilegedFileAccess& operator=(const UnprivilegedFileAccess&) = delete;
};

// A sub-folder that cannot be read is left out with a warning that says why; the walk goes on with the rest,
// whatever the order it meets the folders in.
TEST(AWGCompilerImpl, LeavesOutAnUnreadableSubFolderWithAWarning) {
  TempDir dir;
  // When the test runs as root, the walk runs as a different user, who has to be able to read and
  // enter the folder above the waveforms.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path waves = dir.path() / "waves";
  // The order of a folder's entries is not fixed. With eight readable folders beside the locked
  // one, a walk that stopped at the locked one would very likely miss some of them.
  constexpr int kFolders = 8;
  for (int i = 0; i < kFolders; ++i) {
    fs::create_directories(waves / ("s" + std::to_string(i)));
    std::ofstream(waves / ("s" + std::to_string(i)) / ("w" + std::to_string(i) + ".csv")) << "0.5\n";
  }
  fs::create_directories(waves / "locked");
  std::ofstream(waves / "locked" / "hidden.csv") << "0.5\n";
  // The mode is taken away last, because the file inside could not be created afterwards by an
  // ordinary user.
  fs::permissions(waves / "locked", fs::perms::none);

  const AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
  AWGCompilerImpl compiler(config);
  ::testing::internal::CaptureStderr();
  {
    // The restricted access covers the loading alone. The compilation and the clean-up run with
    // the test's own rights again.
    const UnprivilegedFileAccess unprivileged;
    compiler.addWaveforms({waves.string()});
  }
  // The whole output is compared: one warning for the folder, and none for the file inside it,
  // which the walk cannot see.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: waveform file or folder '" +
                                                          (waves / "locked").string() +
                                                          "' cannot be read: Permission denied\n");
  std::string plays;
  for (int i = 0; i < kFolders; ++i) plays += "playWave(\"w" + std::to_string(i) + "\");\n";
  compiler.compileString(plays);
  EXPECT_EQ(compiler.getCompileReport().find("Compiler Error"), std::string::npos)
      << compiler.getCompileReport();
  // An ordinary user cannot empty a folder of mode 000, so the mode is given back before the
  // temporary folder is removed.
  fs::permissions(waves / "locked", fs::perms::owner_all);
}

TEST(AWGCompilerImpl, WritesTheProgramFileOnlyAfterSuccessAndKeepsAnEarlierOne) {
  TempDir dir;
  const std::string target = dir.file("p.elf");
  const AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
  AWGCompilerImpl compiler(config);
  // Before the first compilation there is nothing to write, and the refusal has to come before the
  // target is created.
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.writeToFile(target); }),
            "nothing to write, empty input");
  EXPECT_FALSE(fs::exists(target));
  compiler.compileString("setTrigger(1);\n");
  compiler.writeToFile(target);
  const auto goodSize = fs::file_size(target);
  EXPECT_GT(goodSize, 0u);
  // A failed compilation must drop the result of the good one before it. Otherwise the next write
  // would store the old program as if it were the new one.
  EXPECT_THROW(compiler.compileString("setTrigger(1)\n"), VXAWGCompilerException);  // syntax error
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.writeToFile(target); }),
            "nothing to write, empty input");
  // The unchanged size shows that the refused write did not even empty the earlier file.
  EXPECT_EQ(fs::file_size(target), goodSize);
  EXPECT_FALSE(fs::exists(target + ".part"));
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.writeAssemblerToFile(dir.file("l.asm")); }),
            "nothing to write, empty input");
  // A success after the failure makes the compiler able to write again, so the next two refusals
  // are due to their paths alone.
  compiler.compileString("setTrigger(1);\n");
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.writeToFile(dir.file("no/such/dir/p.elf")); }),
            "Could not write to file '" + dir.file("no/such/dir/p.elf") + "': No such file or directory");
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { compiler.writeToFile(""); }),
            "Could not write to file '': invalid path or filename");
  compiler.writeAssemblerToFile(dir.file("l.asm"));
  std::ifstream listing(dir.file("l.asm"));
  std::string first;
  std::getline(listing, first);
  // The listing file opens with a header, whose first line is two slashes and 78 stars, 80 columns
  // in all.
  EXPECT_EQ(first, "//" + std::string(78, '*'));
}

// The debug printouts of one compilation, each whole: the final instruction list (0x01), the planner's
// graph (0x08) and the program's variables (0x10); the machine code (0x20) is in the table above, the two
// trees (0x02, 0x04) in the pipeline's own tests. All of them at once come in the pipeline's order.
TEST(AWGCompilerImpl, PrintsEachDebugFormWhole) {
  const std::string dashes(47, '-');
  const std::string program = "var x = 1;\nwave w = ones(32);\nplayWave(w);\nsetTrigger(x);\n";
  struct Row {
    uint32_t flags;
    std::string printed;
  };
  // In the instruction list the first number follows the program's lines: 1 for the variable, 3
  // for playWave, 4 for setTrigger, and 0 where no statement stands behind it. The numbers in
  // parentheses are the ones the graph calls asmID; its nodes 5, 1 and 2 are the empty entries of
  // the list.
  const Row rows[] = {
      {0x01, "\nOutput file:\n" + dashes + "\n" + std::string(
                      "  0 (  4): \n"
                      "  0 (  9): \tcwvf 5242753\n"
                      "  0 ( 10): \taddi R2, R0, 0\n"
                      "  0 ( 11): \tst R0, 146\n"
                      "  0 (  5): \n"
                      "  1 (  0): \taddi R1, R0, 1\n"
                      "  1 (  1): \n"
                      "  3 ( 12): \twvfe R2, 64\n"
                      "  3 (  2): \n"
                      "  4 (  3): \tst R1, 34\n"
                      "  0 (  6): \twwvf\n"
                      "  0 (  7): \tnop\n"
                      "  0 (  8): \tend\n")},
      {0x08, "Generated Tree:\n" + dashes + "\n" + std::string(
                      "[       0]load asmID 5\n"
                      "[       0]load __ones_2_1 (1) @ 0 with R3 asmID 5 pointing to asmID 2 (32,0)\n"
                      "[       0]awg_ready asmID 5\n"
                      "[       0]setvar  R1 asmID 1\n"
                      "[   16382]play __ones_2_1 (1) @ 0 (load-asmID 5) with R3 asmID 2 rate ffffffff globalRate "
                      "ffffffff precompFlags 0\n")},
      // The scope's address is left out.
      {0x10, "scope global (0x, )\n" + std::string(36, '-') + "\nv: x(Reg: 1)\nw: w -> __ones_2_1\n\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
    config.debugFlags = row.flags;
    AWGCompilerImpl compiler(config);
    ::testing::internal::CaptureStdout();
    compiler.compileString(program);
    std::string printed = ::testing::internal::GetCapturedStdout();
    // The address differs from run to run, so its digits are cut out: "(0x7f12, )" loses what lies
    // between the x and the comma and becomes "(0x, )". The other two printouts contain no "(0x"
    // and stay whole.
    if (const std::size_t address = printed.find("(0x"); address != std::string::npos) {
      printed.erase(address + 3, printed.find_first_not_of("0123456789abcdef", address + 3) - address - 3);
    }
    EXPECT_EQ(printed, row.printed);
  }
  AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
  // 0x3F sets the six flags from 0x01 to 0x20 together.
  config.debugFlags = 0x3F;
  AWGCompilerImpl compiler(config);
  ::testing::internal::CaptureStdout();
  compiler.compileString(program);
  const std::string all = ::testing::internal::GetCapturedStdout();
  std::size_t at = 0;
  // Each title is searched from the place of the one before, so a title printed too early is not
  // found. The variables' printout is not part of this check.
  for (const char* title : {"Generated Abstract Syntax Tree (Parser):\n", "Generated Abstract Syntax Tree:\n",
                            "Generated Tree:\n", "\nOutput file:\n", "Generated machine code:\n"}) {
    const std::size_t found = all.find(title, at);
    // This has to stop the test, as the position found is where the next search starts.
    ASSERT_NE(found, std::string::npos) << title << all;
    at = found;
  }
}

// The debug round trip sends the instruction list and the wave table through their text forms before the
// planner; the program comes out the same. The dumps hold those forms.
TEST(AWGCompilerImpl, RoundTripKeepsTheProgramAndDumpsItsForms) {
  struct Row {
    AwgDeviceType kind;
    const char* program;
  };
  const Row rows[] = {
      {AwgDeviceType::kvtys,
       "wave w = gauss(256, 128, 32);\nwave v = ones(128);\nvar n = getUserReg(0);\nplayWave(w);\n"
       "if (n) { playWave(v); } else { playWave(w, v); }\nrepeat (3) { playWave(v); }\nwaitWave();\n"},
      {AwgDeviceType::rmden, "wave w = ramp(64, 0, 1);\nplayWave(w);\nwhile (getUserReg(1)) { playWave(w); }\n"},
      {AwgDeviceType::wkfeb, "wave w = sine(512, 1, 0, 4);\nplayWave(1, w);\nplayZero(1024);\nplayWave(1, w);\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    TempDir dir;
    const AWGCompilerConfig plain = configFor(row.kind);
    AWGCompilerImpl reference(plain);
    reference.compileString(row.program);

    // The two compilers differ in the round trip and the dump files only, so a difference in the
    // results must come from the text forms.
    AWGCompilerConfig config = plain;
    config.roundTrip = true;
    config.asmListDumpFile = dir.file("list.asm");
    config.wavetableDumpFile = dir.file("waves.json");
    AWGCompilerImpl compiler(config);
    compiler.compileString(row.program);
    // A loss in the instruction list's text would show in the words, and one in the wave table's
    // text in the waveform memory information.
    EXPECT_EQ(compiler.getOpcode(), reference.getOpcode());
    EXPECT_EQ(compiler.getJsonWaveformMemoryInfo(), reference.getJsonWaveformMemoryInfo());
    EXPECT_EQ(compiler.getCompileReport(), reference.getCompileReport());

    const std::string list = readFile(dir.file("list.asm"));
    EXPECT_NE(list.find("placeholder # "), std::string::npos) << list;
    // The dump must be readable by the same parser the round trip uses, not just by a person.
    EXPECT_NO_THROW(AsmList::deserialize(list));
    const boost::json::value table = boost::json::parse(readFile(dir.file("waves.json")));
    const boost::json::array& waves = table.at("wavetableManager").at("waveforms").as_array();
    EXPECT_FALSE(waves.empty());
    // Only the two dumps were written; no fresh file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

// Every file the compiler writes goes exactly where it is named: a link at the name is replaced, never
// followed; a name in a missing folder, or one that is a folder, fails with the reason and leaves nothing
// behind.
TEST(AWGCompilerImpl, WritesFilesOnlyWhereNamed) {
  const std::string program = "wave w = ones(64);\nplayWave(w);\n";
  struct Writer {
    const char* name;
    std::function<void(const std::string&)> write;
  };
  // Turns a setting into a writer. The dumps are written during the compilation, so for these two
  // a bad path makes compileString throw. The lambdas passed in capture nothing, which lets them
  // convert to the plain function pointer.
  const auto compileWith = [&](void (*name)(AWGCompilerConfig&, const std::string&)) {
    // The copy is needed: the parameter is gone by the time the writer is called, and a reference
    // to it would dangle.
    return [=](const std::string& path) {
      AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
      name(config, path);
      AWGCompilerImpl compiler(config);
      compiler.compileString(program);
    };
  };
  // The other two files are written by const methods after the compilation, so here the program
  // compiles even for a bad path and only the write fails.
  const auto compiled = [&](void (AWGCompilerImpl::*write)(const std::string&) const) {
    return [=](const std::string& path) {
      const AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
      AWGCompilerImpl compiler(config);
      compiler.compileString(program);
      (compiler.*write)(path);
    };
  };
  const Writer writers[] = {
      {"instruction list dump",
       compileWith([](AWGCompilerConfig& config, const std::string& path) { config.asmListDumpFile = path; })},
      {"wave table dump",
       compileWith([](AWGCompilerConfig& config, const std::string& path) { config.wavetableDumpFile = path; })},
      {"program file", compiled(&AWGCompilerImpl::writeToFile)},
      {"listing file", compiled(&AWGCompilerImpl::writeAssemblerToFile)},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    // The writers get a folder of their own, so that its entries can be counted at the end without
    // the link's target, which lies outside it.
    const fs::path inside = dir.path() / "out";
    fs::create_directories(inside);
    std::ofstream(dir.file("elsewhere")) << "keep";
    const std::string name = (inside / "file").string();
    fs::create_symlink(dir.path() / "elsewhere", name);
    writer.write(name);
    EXPECT_EQ(readFile(dir.file("elsewhere")), "keep");
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_GT(fs::file_size(name), 0u);

    // The third path runs through a file as though it were a folder, and its reason names that
    // file, so the user sees which part of the path is wrong.
    const std::pair<std::string, std::string> refused[] = {
        {(inside / "missing" / "file").string(), "No such file or directory"},
        {inside.string(), "it is a folder, not a file"},
        {(dir.path() / "elsewhere" / "file").string(),
         "'" + dir.file("elsewhere") + "' is a file, not a folder"},
    };
    for (const auto& [bad, reason] : refused) {
      EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { writer.write(bad); }),
                "Could not write to file '" + bad + "': " + reason);
    }
    // The one entry is the file from the successful write. The refused writes added nothing, nor
    // did any write leave a temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(inside), fs::directory_iterator()), 1);
  }
}

// Answers true from the Nth poll on.
class CancelAfter : public CancelCallback {
 public:
  explicit CancelAfter(int polls) : remaining_(polls) {}
  // fetch_sub gives the value from before the subtraction. With 2 polls allowed the calls see 2, 1
  // and 0, and the third is the first to answer true. The counter only falls, so later calls keep
  // answering true.
  bool cancel() const override { return remaining_.fetch_sub(1) <= 0; }

 private:
  // It is mutable because cancel is const, and atomic so that polls from different threads are
  // counted correctly.
  mutable std::atomic<int> remaining_;
};

TEST(AWGCompilerImpl, ACancelEndsTheCompilationWithTheInterruption) {
  // 0 cancels at the very first poll and 5 at the sixth, so compiling this program has to poll at
  // least six times for the last row to be interrupted.
  for (int polls : {0, 1, 2, 5}) {
    SCOPED_TRACE(polls);
    const AWGCompilerConfig config = configFor(AwgDeviceType::kvtys);
    AWGCompiler compiler(config);
    auto cancel = std::make_shared<CancelAfter>(polls);
    compiler.setCancelCallback(cancel);
    // The interruption must arrive as its own type, so that a caller can tell a cancel from a
    // program that does not compile.
    EXPECT_THROW(compiler.compileString("wave w = gauss(1024, 512, 100);\nplayWave(w);\nplayWave(w);\n"),
                 VXInterruptException);
    std::ostringstream out;
    // A cancelled compilation leaves nothing to write, and the refusal comes before a single byte
    // reaches the stream.
    EXPECT_THROW(compiler.writeToStream(out, "x"), VXAWGCompilerException);
    EXPECT_TRUE(out.str().empty());
  }
}

TEST(AWGCompiler, TwoThreadsCompileTheSameBytesAsOne) {
  // The random waveform makes the test strict: if compilers shared one generator, its values would
  // depend on what was compiled before or at the same time, and the bytes would differ.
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
  // Each thread fills its own string, and both are read only after the joins. The reference image
  // was made before either thread started.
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
