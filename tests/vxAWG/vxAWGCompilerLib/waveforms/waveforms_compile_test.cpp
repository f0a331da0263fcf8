// Programs that generate waveforms and read wave files, compiled through the compiler: the generators'
// samples reach the program, file waveforms are read on first use, random waveforms repeat from one
// compilation to the next, compilers on two threads at once keep to their own tables and random engines, the
// samples of a compilation's waveforms stay within its budget and leave nothing with the general allocator
// once it is over, and the back end copies the samples of the waveforms the program loads.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/exception_message.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"
#include "vxAWG/vxAWGUtils/sample_store.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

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
  SampleValues random;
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

// A message names a waveform as the program does: by the variable first bound to it, a temporary by the
// call that made it.
TEST(WaveformsInPrograms, MessagesNameAWaveformByTheProgramsName) {
  const std::string aligned =
      "' size 1000 is not aligned to 16 samples and will be zero-extended to 1008 samples";
  struct Row {
    std::string program;
    LineMessage message;
  };
  for (const Row& row : {
           Row{"wave w = gauss(1000, 500, 100);\nplayWave(w);", {2, "waveform 'w" + aligned}},
           Row{"wave a = gauss(1000, 500, 100);\nwave b = a;\nplayWave(b);", {3, "waveform 'a" + aligned}},
           Row{"playWave(gauss(1000, 500, 100));", {1, "waveform 'gauss(1000, 500, 100)" + aligned}},
           Row{"wave tiny = ones(20);\nplayWave(tiny);",
               {2,
                "waveform 'tiny' size 20 is below the minimal waveform length and will be zero-extended to "
                "32 "
                "samples"}},
       }) {
    SCOPED_TRACE(row.program);
    EXPECT_EQ(evaluateProgram(row.program).messages, std::vector<LineMessage>{row.message});
  }
}

// Every waveform a compilation holds, and every copy, counts its samples of all channels (a placeholder by
// its shape) against the budget, for as long as something refers to it: a temporary that no name refers to
// any more is given back at the end of its statement (once the count grew by a sixteenth of the budget). The
// first waveform past the budget ends the compilation at its line with the bound's one message, which names
// it and the largest waveforms held by the program's names. Waveforms reused by an identical call count once,
// and every compilation has a budget of its own.
TEST(WaveformsInPrograms, TheSamplesOfACompilationsWaveformsStayWithinItsBudget) {
  constexpr uint64_t kBudget = 1024;
  struct Row {
    const char* name;
    std::string program;
    // The line the bound ends the compilation at (0: it compiles), the waveform being made and its samples,
    // and the largest held.
    int line = 0;
    std::string making = {};
    uint64_t samples = 0;
    std::string held = {};
  };
  const Row rows[] = {
      {"up to the budget", "wave a = ones(640);\nwave b = zeros(384);\nplayWave(a);\nplayWave(b);\n"},
      {"past the budget", "wave a = ones(640);\nwave b = zeros(400);\nplayWave(a);\n", 2,
       "a new one made by zeros", 400, "a (640 samples)"},
      {"an identical call reuses", "wave a = ones(640);\nwave b = ones(640);\nplayWave(b);\n"},
      // ones(400) goes once the first line is over; the scaled one, a, stays.
      {"what the names hold, not the temporaries",
       "wave a = ones(400) * 0.5;\nwave b = add(a, a);\nwave c = b * 0.5;\nplayWave(c);\n", 3,
       "a new one made by scale", 400, "a (400 samples) and b (400 samples)"},
      {"a copy for an element", "wave a = ones(640);\nwave b = ones(640);\nb[0] = 0.5;\nplayWave(b);\n", 3,
       "a copy of a", 640, "a (640 samples)"},
      {"a placeholder by its shape", "wave p = placeholder(1040);\nplayWave(zeros(64));\n", 1,
       "a new one made by placeholder", 1040, "none"},
      {"all channels of a merge", "wave a = ones(320);\nwave b = zeros(320);\nplayWave(1, a, 2, b);\n", 3,
       "a new one made by playWave", 640, "a (320 samples) and b (320 samples)"},
      {"the temporaries of a statement until it ends",
       "wave a = ones(304);\nwave b = add(a * 0.5, ones(496));\n", 2, "a new one made by ones", 496,
       "a (304 samples) and __scale_2_3 (304 samples)"},
      // Each turn's waveform goes with the turn's scope, or once its variable names another.
      {"a loop's waveforms, turn by turn",
       "cvar i;\nfor (i = 0; i < 20; i++) {\n  wave w = ones(100 + i);\n}\n"},
      {"one waveform built by steps",
       "cvar i;\nwave w = zeros(208);\nfor (i = 0; i < 20; i++) w = add(w, ones(208) * (i * 0.001));\n"
       "playWave(w);\n"},
      {"... within a function",
       "wave build() {\n  cvar i;\n  wave w = zeros(160);\n  for (i = 0; i < 20; i++) {\n"
       "    w = add(w, ones(160) * (i * 0.001));\n  }\n  return w;\n}\nplayWave(build());\n"},
      // A value the call's caller holds (a random waveform, which nothing could make again) stays while the
      // body gives back its own.
      {"a call's caller keeps its values",
       "wave steps() {\n  cvar i;\n  wave w = zeros(112);\n"
       "  for (i = 0; i < 20; i++) w = add(w, ones(112) * (i * 0.001));\n"
       "  return w;\n}\nplayWave(add(randomUniform(112, 0.1), steps()));\n"},
      {"loaded waveforms stay",
       "wave a = ones(304) * 0.5;\nplayWave(a);\n"
       "a = ones(304) * 0.25;\nplayWave(a);\n"
       "a = ones(304) * 0.125;\nplayWave(a);\n",
       5, "a new one made by scale", 304, "a (304 samples), a (304 samples) and ones(304) (304 samples)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestCompiler compiler;
    compiler.config().maxWaveformSamples = kBudget;
    if (row.line == 0) {
      EXPECT_NO_THROW(compiler->compile(row.program));
      EXPECT_EQ(compiler.messages(), std::vector<LineMessage>{});
      EXPECT_FALSE(compiler->getAssemblerCommands().empty());
    } else {
      EXPECT_EQ(messageOf<CompilerException>([&] { compiler->compile(row.program); }),
                "Compilation passed a bound on its cost");
      const std::string bound = fmt::format(limitMessages::kTooManyWaveformSamples, kBudget, row.making,
                                            row.samples, 196608, row.held);
      EXPECT_EQ(compiler.messages(), (std::vector<LineMessage>{{row.line, bound}}));
    }
  }
  // The next compilation counts afresh, though the table keeps the waveforms of the last one.
  TestCompiler compiler;
  compiler.config().maxWaveformSamples = kBudget;
  compiler->compile("wave a = ones(640);\nplayWave(a);\n");
  compiler->compile("wave b = zeros(800);\nplayWave(b);\n");
  EXPECT_TRUE(compiler.messages().empty());

  // Without a configured bound, 256 wave memories of the kind.
  for (const auto& [kind, samples] : {std::pair{AwgDeviceType::rmden, uint64_t{16} << 20},
                                      std::pair{AwgDeviceType::wkfeb, uint64_t{128} << 20},
                                      std::pair{AwgDeviceType::kvtys, uint64_t{48} << 20}}) {
    AWGCompilerConfig config;
    config.deviceType = kind;
    EXPECT_EQ(waveformSampleBudget(config, getDeviceConstants(kind)), samples);
  }
}

// Giving samples back changes nothing the program file holds: a waveform made again by an identical call
// keeps its name, so that the calls made from it find theirs again (a play of the same sum every turn stays
// one waveform, and steps alike to an earlier waveform's end in it), and the code, the played waveforms'
// names, indices, places and samples are those of a compilation that gives nothing back.
TEST(WaveformsInPrograms, GivingSamplesBackChangesNothingThatIsCompiled) {
  struct Played {
    std::string name;
    std::string function;
    int32_t index;
    Address32 address;
    SampleValues samples;
    bool operator==(const Played&) const = default;
  };
  // Waveforms of 16384 samples come from buffers the memory given back serves again (SampleStore).
  for (const int samples : {256, 16384}) {
    SCOPED_TRACE(samples);
    const std::string program = fmt::format(
        "cvar i;\nwave w = zeros({0});\n"
        "for (i = 0; i < 8; i++) {{\n"
        "  playWave(add(gauss({0}, 0.5, {1}, {2}), sine({0}, 0.5, 0, 2)));\n"
        "  w = add(w, ones({0}) * (i * 0.01));\n"
        "}}\n"
        "playWave(w);\n"
        "wave v = zeros({0});\n"
        "for (i = 0; i < 8; i++) v = add(v, ones({0}) * (i * 0.01));\n"
        "playWave(2, v);\n",
        samples, samples / 2, samples / 8);
    std::vector<std::string> code[2];
    std::vector<Played> played[2];
    std::size_t released[2] = {};
    for (const int giving : {0, 1}) {
      SCOPED_TRACE(giving != 0 ? "giving back" : "holding all");
      TestCompiler compiler;
      // A budget of a sixteenth a waveform is due to give back after every new one; one of 2^40, never.
      compiler.config().maxWaveformSamples = giving != 0 ? uint64_t{16} * samples : uint64_t{1} << 40;
      compiler->compile(program);
      EXPECT_EQ(compiler.messages(), std::vector<LineMessage>{});
      for (const Assembler& command : compiler->getAssemblerCommands())
        code[giving].push_back(command.str(true));
      for (const auto& used : compiler->getWavetableIR()->usedWaveforms()) {
        played[giving].push_back(
            {used->name, used->functionArgs, used->waveIndex, used->globalAddress, used->signal.samples});
      }
      for (const auto& waveform : compiler.wavetable()) released[giving] += waveform->released ? 1 : 0;
    }
    EXPECT_EQ(released[0], 0u);
    EXPECT_GT(released[1], 10u);
    EXPECT_EQ(code[1], code[0]);
    // The sum played every turn, and w, which v's steps, alike to w's, find again.
    ASSERT_EQ(played[0].size(), 2u);
    EXPECT_EQ(played[1], played[0]);
  }
}

// Once its compilations are over a process holds none of their samples with the general allocator: the
// memory given back waits in the sample store's range of its own for the next compilation, so that no buffer
// kept across compilations holds the free memory around it from going back (the process grew to 2 to 3
// times what it uses), and a compilation's buffers beyond what the range holds go back when freed.
TEST(WaveformsInPrograms, CompilationsLeaveNoSamplesWithTheGeneralAllocator) {
  // What the general allocator hands out, from its heaps and as mappings of their own.
  const auto handedOut = [] {
    const struct mallinfo2 held = ::mallinfo2();
    return held.uordblks + held.hblkhd;
  };
  const std::size_t before = handedOut();
  // 30 sums of a sine, of another length each compilation as a user's edits make them: some 100 MB of
  // buffers given back a compilation.
  for (const int samples : {196608, 163840, 131072, 98304}) {
    SCOPED_TRACE(samples);
    TestCompiler compiler;
    // Given back every four waveforms.
    compiler.config().maxWaveformSamples = uint64_t{16} * 4 * samples;
    compiler->compile(
        fmt::format("cvar i;\nwave w = zeros({0});\n"
                    "for (i = 0; i < 30; i++) w = add(w, sine({0}, 0.004, 0, i + 1));\nplayWave(w);\n",
                    samples));
    EXPECT_EQ(compiler.messages(), std::vector<LineMessage>{});
    EXPECT_GT(std::count_if(compiler.wavetable().begin(), compiler.wavetable().end(),
                            [](const auto& waveform) { return waveform->released; }),
              30);
  }
  EXPECT_LT(handedOut(), before + (std::size_t{4} << 20));
  EXPECT_EQ(SampleStore::usedBytes(), 0u);
}

// A waveform warns once, when it is first made: an identical call that makes its samples again, once they
// were given back, says nothing more, as one that finds them held does (before, each such line repeated the
// first one's warning).
TEST(WaveformsInPrograms, AWaveformMadeAgainDoesNotWarnAgain) {
  const std::string higher = "add has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0";
  struct Row {
    std::string waveform;
    std::string warning;
  };
  const Row rows[] = {
      // The sum's own warning, after its operands are made again.
      {"add(ones(256), ones(256))", higher},
      {"ones(256) + ones(256)", higher},
      // Warnings of a generator's arguments.
      {"sine(512, 1.5, 0, 2)",
       "sine has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"},
      {"gauss(512, 600, 8)", "argument 2 (position) of gauss is larger than the waveform length"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.waveform);
    for (const bool giving : {false, true}) {
      SCOPED_TRACE(giving ? "giving back" : "holding all");
      TestCompiler compiler;
      // A sixteenth of 4096 is due after every line; 2^40 never is.
      compiler.config().maxWaveformSamples = giving ? 4096 : uint64_t{1} << 40;
      // Each line that names another waveform leaves the one before to nobody.
      compiler->compile(
          fmt::format("wave t = {0};\nt = zeros(512);\nt = {0};\nt = zeros(512);\nt = {0};\n", row.waveform));
      EXPECT_EQ(compiler.messages(), (std::vector<LineMessage>{{1, row.warning}}));
      std::size_t released = 0;
      for (const auto& waveform : compiler.wavetable()) released += waveform->released ? 1 : 0;
      EXPECT_EQ(released > 0, giving);
    }
  }
}

// The back-end table holds the samples of the waveforms the program loads; of the others their shape alone,
// unless the table's JSON form is asked for (its dump or round trip), which shows them whole.
TEST(WaveformsInPrograms, TheBackEndCopiesTheSamplesOfLoadedWaveforms) {
  const std::string program =
      "wave unplayed = ones(4992) * 0.5;\nwave played = join(unplayed, zeros(64));\nplayWave(played);\n";
  // The played waveforms as placed: names, addresses and samples.
  std::vector<std::tuple<std::string, Address32, SampleValues>> placed[2];
  for (const bool roundTrip : {false, true}) {
    SCOPED_TRACE(roundTrip ? "with the round trip" : "alone");
    TestCompiler compiler;
    compiler.config().roundTrip = roundTrip;
    compiler->compile(program);
    EXPECT_EQ(compiler.messages(), std::vector<LineMessage>{});
    const std::shared_ptr<WavetableIR>& table = compiler->getWavetableIR();
    ASSERT_NE(table, nullptr);
    for (const auto& used : table->usedWaveforms()) {
      placed[roundTrip ? 1 : 0].emplace_back(used->name, used->globalAddress, used->signal.samples);
    }
    for (const auto& front : compiler.wavetable()) {
      SCOPED_TRACE(front->name);
      const std::shared_ptr<WaveformIR> back = table->getWaveformByName(front->name);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->signal.channels, front->signal.channels);
      if (front->load) continue;  // resized by the back end
      EXPECT_EQ(back->signal.length, front->signal.length);
      EXPECT_EQ(back->signal.markerBits, front->signal.markerBits);
      if (roundTrip) {
        EXPECT_EQ(back->signal, front->signal);
      } else {
        EXPECT_TRUE(back->signal.samples.empty());
        EXPECT_TRUE(back->signal.deferredAllocation);
      }
    }
  }
  ASSERT_EQ(placed[0].size(), 1u);
  EXPECT_EQ(std::get<2>(placed[0].front()).size(), 5056u);
  EXPECT_EQ(placed[0], placed[1]);
}

}  // namespace
}  // namespace oxmira::testing
