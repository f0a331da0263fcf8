// Programs that generate waveforms and read wave files, compiled through the compiler: the generators'
// samples reach the program, file waveforms are read on first use, random waveforms repeat from one
// compilation to the next, and compilers on two threads at once keep to their own tables and random engines.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

const std::string kProgram =
    "wave g = gauss(64, 32, 8);\n"
    "wave m = marker(64, 1);\n"
    "wave s = add(g, m);\n"
    "wave j = join(\"pulse\", s, 8);\n"
    "wave r = randomGauss(32, 0, 1);\n"
    "cvar first = j[0];\n"
    "cvar peak = j[4 + 8 + 32];\n"
    "cvar noise = r[5];";

struct Compiled {
  std::vector<std::string> values;
  std::vector<LineMessage> messages;
  std::vector<double> random;
};

Compiled compileWithFile(const std::string& wavePath) {
  TestCompiler compiler(AwgDeviceType::kvtys);
  compiler.wavetable().newWaveformFromFile("pulse", wavePath, Waveform::File::Type::csv);
  const Evaluated evaluated = evaluateWith(compiler, kProgram);
  Compiled compiled{evaluated.values, evaluated.messages, {}};
  // The last random waveform of the table.
  for (const auto& waveform : compiler.wavetable()) {
    if (waveform->genFunc == "randomGauss") compiled.random = waveform->signal.samples;
  }
  return compiled;
}

TEST(WaveformsInPrograms, GeneratorsAndFilesReachTheProgram) {
  TempDir folder;
  const std::string path = (folder.path() / "pulse.csv").string();
  std::ofstream(path) << "0.25\n0.5\n0.75\n1.0\n";
  const Compiled compiled = compileWithFile(path);
  for (const auto& [line, text] : compiled.messages) ADD_FAILURE() << line << ": " << text;
  ASSERT_EQ(compiled.values.size(), 8u);
  EXPECT_EQ(compiled.values[5], "cvar 0.25");
  EXPECT_EQ(compiled.values[6],
            "cvar 1");  // the gauss peak at its position, behind the pulse and the transition
  ASSERT_EQ(compiled.random.size(), 32u);
  // The random engine starts afresh with every compilation.
  EXPECT_EQ(compileWithFile(path).random, compiled.random);

  // A file that is no waveform file is reported where the program first needs it.
  const std::string broken = (folder.path() / "broken.csv").string();
  std::ofstream(broken) << "0.5\nabc\n";
  const Compiled refused = compileWithFile(broken);
  ASSERT_FALSE(refused.messages.empty());
  EXPECT_EQ(refused.messages.front(), (LineMessage{4, "wrong value in CSV file '" + broken +
                                                          "' (line 2), only numerical values are allowed"}));
}

TEST(WaveformsInPrograms, TwoCompilersAtOnceKeepToTheirOwn) {
  TempDir folder;
  const std::string path = (folder.path() / "pulse.csv").string();
  std::ofstream(path) << "0.25\n0.5\n0.75\n1.0\n";
  const Compiled alone = compileWithFile(path);
  std::vector<Compiled> results(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) results[i] = compileWithFile(path);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const Compiled& result : results) {
    EXPECT_EQ(result.values, alone.values);
    EXPECT_EQ(result.random, alone.random);
    EXPECT_TRUE(result.messages.empty());
  }
}

}  // namespace
}  // namespace oxmira::testing
