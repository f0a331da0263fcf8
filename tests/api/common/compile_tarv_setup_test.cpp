// The keyword arguments of the one-call compile: each bad value a bad request with its own text, the
// defaults, the device kind, the warnings of what the device ignores or may lack, and the waveform list.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <gsl/narrow>
#include <unistd.h>

#include "api/common/compile_tarv.h"
#include "errors/exception.h"
#include "errors/result_codes.h"

namespace oxmira {
namespace {

namespace fs = std::filesystem;

// Calls makeTarvCompileSetup with tables of inputs and compares what it throws or returns, without
// compiling a program. The larger tables are arrays walked by one loop, so a new case is a new
// row. Rows of the first table carry the whole expected error text; the other tests look at the
// fields of the returned setup, its warnings and its waveform list. The last argument is the
// default waveform folder: the early tests pass paths that need not exist, the last one a
// temporary folder with real entries.
struct Refusal {
  const char* device;
  const char* kwargs;
  const char* message;
};

TEST(CompileTarvSetup, RefusesBadKeywordsWithTheirTexts) {
  const Refusal refusals[] = {
      {"KVTYS4", "", "Sequencer keyword arguments must be a valid JSON object."},
      {"KVTYS4", "[]", "Sequencer keyword arguments must be a valid JSON object."},
      {"KVTYS4", "{\"a\":1", "Sequencer keyword arguments must be a valid JSON object."},
      {"KVTYS4", "{} {}", "Sequencer keyword arguments must be a valid JSON object."},
      {"KVTYS4", "{\"a\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
       "Sequencer keyword arguments must be a valid JSON object."},
      {"KVTYS4", "{\"sequencer\":null}", "'sequencer' must be one of 'qa', 'sg', or 'auto'."},
      {"KVTYS4", "{\"sequencer\":\"sgx\"}", "'sequencer' must be one of 'qa', 'sg', or 'auto'."},
      {"KVTUW", "{}", "Unsupported device or sequencer type (KVTUW, sequencer: auto)."},
      {"NOSUCH", "{}", "Unsupported device or sequencer type (unknown device type 'NOSUCH', sequencer: auto)."},
      {"xyz123", "{\"sequencer\":\"qa\"}",
       "Unsupported device or sequencer type (unknown device type 'xyz123', sequencer: QA)."},
      {"", "{}", "Unsupported device or sequencer type (unknown device type '', sequencer: auto)."},
      {"WKFEB8", "{}", "'samplerate' is mandatory for WKFEB."},
      {"WKFEB8", "{\"samplerate\":2400000000}", "'samplerate' must be a floating point value."},
      {"WKFEB8", "{\"samplerate\":null}", "'samplerate' must be a floating point value."},
      {"KVTYS4", "{\"samplerate\":2.0e9}", "'samplerate' is relevant for WKFEB only."},
      {"KVTYS4", "{\"filename\":null}", "'filename' must be a valid string."},
      {"KVTYS4", "{\"wavepath\":3}", "'wavepath' must be a string."},
      {"KVTYS4", "{\"pipeliner\":\"yes\"}", "'pipeliner' must be a boolean."},
      {"KVTYS4", "{\"waveforms\":[\"a.csv\"]}", "'waveforms' must be a string."},
      {"KVTYS4", "{\"waveforms\":\"../secret.csv\"}",
       "Waveform file '../secret.csv' must name a file inside the waveform folder."},
      {"KVTYS4", "{\"waveforms\":\"a.csv;/etc/passwd\"}",
       "Waveform file '/etc/passwd' must name a file inside the waveform folder."},
      {"KVTYS4", "{\"waveforms\":\"sub/../../x.csv\"}",
       "Waveform file 'sub/../../x.csv' must name a file inside the waveform folder."},
      // A misspelt keyword would otherwise be ignored: refused, naming the keywords that exist.
      {"KVTEN", "{\"wavpath\":\"/nonexistent\"}",
       "Unknown keyword argument 'wavpath'; the keyword arguments are 'filename', 'pipeliner', 'samplerate', "
       "'sequencer', 'waveforms', 'wavepath'."},
      {"WKFEB8", "{\"samplrate\":2.4e9}",
       "Unknown keyword argument 'samplrate'; the keyword arguments are 'filename', 'pipeliner', 'samplerate', "
       "'sequencer', 'waveforms', 'wavepath'."},
      {"KVTYS4", "{\"sequencer\":\"qa\",\"\":1}",
       "Unknown keyword argument ''; the keyword arguments are 'filename', 'pipeliner', 'samplerate', "
       "'sequencer', 'waveforms', 'wavepath'."},
  };
  // The trace adds the keyword text to a failure's output, since the rows share the assertions
  // below and could not be told apart by line.
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.kwargs);
    try {
      // Options and core index stay neutral here, so that a refusal can come only from the device
      // name or the keywords.
      makeTarvCompileSetup(refusal.device, "", 0, refusal.kwargs, "/nonexistent/waves");
      // ADD_FAILURE records the failure and goes on, so one wrongly accepted row does not hide the
      // rows after it.
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code().value(), VX_ERROR_INVALID_ARGUMENT);
      EXPECT_EQ(std::string(e.what()), refusal.message);
    }
  }
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds. The error here is the
  // narrowing error itself, not an Exception with a code, which is why the case stands outside the
  // table.
  EXPECT_THROW(makeTarvCompileSetup("KVTYS4", "", 2147483648u, "{}", "/nonexistent"), gsl::narrowing_error);
}

TEST(CompileTarvSetup, BuildsTheConfigurationFromDeviceAndKeywords) {
  // The lower-case name must find the same device as the upper-case names used elsewhere.
  const TarvCompileSetup plain = makeTarvCompileSetup("kvtys4", "", 3, "{}", "/nonexistent/waves");
  EXPECT_EQ(plain.config.deviceType, AwgDeviceType::kvtys);
  EXPECT_EQ(plain.config.awgIndex, 3u);
  // NaN stands for a sample rate that was not given. It compares unequal even to itself, so
  // EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(plain.config.sampleRate));
  EXPECT_FALSE(plain.config.fifoPlay);
  EXPECT_TRUE(plain.config.waveformCache);
  EXPECT_EQ(plain.fileName, "output");
  EXPECT_TRUE(plain.waveforms.empty());  // a missing default folder is no error
  EXPECT_EQ(plain.props.maxElfSize, 0x80000000u);

  // The sequencer name is matched without regard to case. A null sample rate counts as absent on
  // this device, whereas the first table shows 2.0e9 refused here and null refused for WKFEB8.
  const TarvCompileSetup sg = makeTarvCompileSetup("KVTUW", "", 0, "{\"sequencer\":\"Sg\",\"samplerate\":null}", "/x");
  EXPECT_EQ(sg.config.deviceType, AwgDeviceType::kvtuwSg);
  // For this device the sequencer keyword leaves the type as it is, while KVTUW depends on it:
  // "sg" gives kvtuwSg above, and leaving it out is refused.
  EXPECT_EQ(makeTarvCompileSetup("KVTYS8", "", 0, "{\"sequencer\":\"qa\"}", "/x").config.deviceType,
            AwgDeviceType::kvtys);

  // The rate is written 2.4e9 because the integer form 2400000000 is refused as not being floating
  // point. The options are one string split at newlines, and come back in upper case.
  const TarvCompileSetup wkfeb = makeTarvCompileSetup(
      "WKFEB8", "me\nmf", 0, "{\"samplerate\":2.4e9,\"pipeliner\":true,\"filename\":\"p.elf\"}", "/x");
  EXPECT_EQ(wkfeb.config.deviceType, AwgDeviceType::wkfeb);
  EXPECT_TRUE(wkfeb.config.fifoPlay);
  EXPECT_DOUBLE_EQ(wkfeb.config.sampleRate, 2.4e9);
  EXPECT_TRUE(wkfeb.config.pipeliner);
  EXPECT_EQ(wkfeb.fileName, "p.elf");
  EXPECT_EQ(wkfeb.config.deviceOptions, (std::vector<std::string>{"ME", "MF"}));
  EXPECT_EQ(wkfeb.props.maxElfSize, 0x80000000u);
  // Null for 'pipeliner' means the default, false. This differs by keyword: the first table
  // expects null to be refused for 'filename' and 'sequencer'.
  EXPECT_FALSE(makeTarvCompileSetup("KVTYS4", "", 0, "{\"pipeliner\":null}", "/x").config.pipeliner);
}

// What the device ignores or may lack is compiled with a warning in the caller's words that names what the
// device has: option texts no option has (a device type drops them unread), and an AWG core beyond the one of
// an instrument with a single signal output on the kinds whose cores are those of their outputs.
TEST(CompileTarvSetup, WarnsOfWhatTheDeviceIgnoresOrMayLack) {
  const std::string options =
      "the device options are 10G, 4RV, AWG, BIK, BOX, CNT, DIG, FIQ, GOS, IA, JIT, KQ, LW, ME, MEXA, MOD, PC, "
      "PID, PLL, PLUS, PZ, QA, RT, T300K, T8P, UW2XN, UW4XN, UW6XN, WAP, WEB, ZB.";
  // The model is a parameter of its own because the warning spells it in upper case: the row for
  // "dxren" expects DXREN.
  const auto core = [](const std::string& model, int index) {
    const std::string n = std::to_string(index);
    return "AWG core " + n + " of a " + model + " is that of its signal output sigout" + n +
           ": an instrument with one signal output has core 0 only, and the AWG module refuses another there; the "
           "program is compiled for core " + n + " as asked.";
  };
  // The warnings are the complete expected list in order, so an empty list demands that there be
  // none.
  struct Row {
    const char* device;
    const char* options;
    uint64_t index;
    const char* kwargs;
    std::vector<std::string> warnings;
  };
  // In the second row "AWG\nnope\n\nme\nx y" splits into five lines: the empty one is skipped, AWG
  // and me are known in either case, and nope and 'x y' are reported as typed. The option warning
  // comes before the core warning when both apply. The last row has ten unknown names, of which
  // eight are quoted and the other two counted.
  const Row rows[] = {
      {"KVTEN", "NOPE", 0, "{}", {"Unknown device option(s) 'NOPE' ignored; " + options}},
      {"KVTEN", "AWG\nnope\n\nme\nx y", 0, "{}", {"Unknown device option(s) 'nope', 'x y' ignored; " + options}},
      {"KVTEN", "AWG", 1, "{}", {core("KVTEN", 1)}},
      {"dxren", "", 2, "{}", {core("DXREN", 2)}},
      {"BLQEN", "AWG\nNOPE", 1, "{}",
       {"Unknown device option(s) 'NOPE' ignored; " + options, core("BLQEN", 1)}},
      // Cores of their own per channel, or combined into groups: an index names one of several.
      {"KVTYS8", "", 7, "{}", {}},
      {"KVTUT4", "", 3, "{\"sequencer\":\"qa\"}", {}},
      {"WKFEB8", "ME\nPC\n", 3, "{\"samplerate\":2.4e9}", {}},
      {"KVTEN", "awg\nMe\n\n", 0, "{}", {}},
      {"KVTEN", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj", 0, "{}",
       {"Unknown device option(s) 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h' and 2 more ignored; " + options}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.device) + " " + row.options + " " + std::to_string(row.index));
    EXPECT_EQ(makeTarvCompileSetup(row.device, row.options, row.index, row.kwargs, "/x").warnings, row.warnings);
  }
}

TEST(CompileTarvSetup, ListsWaveformsInsideTheFolder) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const fs::path folder = fs::temp_directory_path() / ("tarv_setup_" + std::to_string(::getpid()));
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a.csv") << "1\n";
  const std::string base = folder.string();
  struct Row {
    const char* waveforms;
    std::vector<std::string> expected;
  };
  // Entries are split at ';' and joined to the folder. An empty entry between others is dropped,
  // but a leading one stands for the folder itself, as the third row shows. An empty string lists
  // nothing, while null and a missing keyword list the whole folder. The file sub/b.csv is never
  // created: being listed does not require it to exist.
  const Row rows[] = {
      {"{\"waveforms\":\"a.csv;;sub/b.csv\"}", {base + "/a.csv", base + "/sub/b.csv"}},
      {"{\"waveforms\":\"\"}", {}},
      {"{\"waveforms\":\";a.csv\"}", {base, base + "/a.csv"}},
      {"{\"waveforms\":null}", {base}},
      {"{}", {base}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.waveforms);
    const TarvCompileSetup setup = makeTarvCompileSetup("KVTYS4", "", 0, row.waveforms, base);
    EXPECT_EQ(setup.waveforms, row.expected);
    // The cache folder lies under the waveform folder whatever the list says, even when the list
    // is empty.
    EXPECT_EQ(setup.config.fileCacheFolder, base + "/.cache");
    EXPECT_EQ(setup.config.fileCacheSize, 0);
  }
  // A link inside the folder that leads out of it names no file inside.
  fs::create_symlink("/etc", folder / "out");
  // The text "out/passwd" has no ".." and is not absolute, so only following the link can show
  // that it leaves the folder.
  EXPECT_THROW(makeTarvCompileSetup("KVTYS4", "", 0, "{\"waveforms\":\"out/passwd\"}", base), Exception);
  // A given folder is listed even when it does not exist; the compiler then warns.
  EXPECT_EQ(makeTarvCompileSetup("KVTYS4", "", 0, "{\"wavepath\":\"/nonexistent/w\"}", base).waveforms,
            (std::vector<std::string>{"/nonexistent/w"}));
  // remove_all deletes the link "out" itself and does not follow it into /etc.
  fs::remove_all(folder);
}

}  // namespace
}  // namespace oxmira
