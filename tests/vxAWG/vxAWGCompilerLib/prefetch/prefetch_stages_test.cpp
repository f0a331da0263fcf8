// The planning stages on play graphs made by compiling Tarv text: the preparation (loads, branch levels,
// play sizes and segments), the memory fit with its messages, the placement of the loads, the
// play-configuration checks and the cache allocation, each as the graph listing or the planner's findings.

#include "prefetch_test_support.h"

namespace oxmira::testing {
namespace {

// A row's initialisers are positional, so a new field belongs at the end. Two expectations can be
// switched off: an empty tree and a maxBranchLevel of 0 are skipped.
struct StageRow {
  const char* name;
  std::string program;
  PlanOptions options;
  // The graph listing after the stage (asmIDs and registers renumbered), empty when not compared.
  std::vector<std::string> tree;
  // Compared in every row, as the full list in order and without line numbers. An empty list
  // therefore demands that the compilation reports nothing; it does not mean "not compared".
  std::vector<std::string> messages;
  // The planner's value once the loads were placed, also in rows that compare the listing of the
  // preparation. 0 leaves it unchecked.
  int32_t maxBranchLevel = 0;
};

// Compiles each row with a compiler of its own, so no row depends on another. `prepared` picks
// which of the two captured listings is compared: the one after the preparation, or the one after
// the loads were placed. It has no effect on the messages or on the branch level.
void expectStages(const std::vector<StageRow>& rows, bool prepared) {
  for (const StageRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Planned planned = planProgram(row.program, row.options);
    if (!row.tree.empty()) {
      // normalizeTree counts ids and registers separately, each from 0 and anew for each row, so a
      // row starts at "asmID #0" and "R#0" whatever numbers the front end drew. The "(load-asmID
      // ...)" references go through the same numbering, which is how a row pins the load that
      // serves a play.
      EXPECT_EQ(normalizeTree(prepared ? planned.prepared : planned.tree), row.tree);
    }
    EXPECT_EQ(messageTexts(planned.messages), row.messages);
    if (row.maxBranchLevel != 0) {
      EXPECT_EQ(planned.maxBranchLevel, row.maxBranchLevel);
    }
  }
}

// In the listings `a` appears as __rect_2_1 and `b` as __rect_3_3. Those names and the setvar line
// of `x` follow from these declarations, so a change here changes the expected rows that use them.
const std::string kWaves = "var x = getUserReg(0);\nwave a = rect(1000, 0.5);\nwave b = rect(64, 0.5);\n";

// The first figure in "(2064,0)" is summed from the end of the program backwards, at two bytes a
// sample. The last play of `a` takes 1000 off and its load adds 2000, giving 1000; the pair for
// `b` adds 128 - 64, giving 1064; the first pair for `a` gives 2064. The expected branch levels
// grow by the bodies less one: 1 + 2 = 3 for three bodies, then 3 + 1 = 4 with two more inside one
// of them. The 50000-sample wave takes 100000 bytes, more than a third of 128 KiB, hence 3
// segments and 16667 samples, rounded up.
TEST(PlanStages, Preparation) {
  // Used cache in the listing: a load adds its waveform's bytes, a play takes its length in samples off.
  expectStages(
      {
          {"a load in front of every play; no branch keeps level 1", kWaves + "playWave(a);\nplayWave(b);\nplayWave(a);",
           {.kind = AwgDeviceType::rmden},
           {"[       0]load asmID #0", "[       0]setvar  R#0 asmID #1",
            "[       0]load __rect_2_1 (1) with R#1 asmID #2 pointing to asmID #2 (2064,0)",
            "[   16382]play __rect_2_1 (1) (load-asmID #2) with R#1 asmID #2 rate ffffffff globalRate ffffffff precompFlags 0",
            "[       0]load __rect_3_3 (1) with R#2 asmID #3 pointing to asmID #3 (1064,0)",
            "[   16382]play __rect_3_3 (1) (load-asmID #3) with R#2 asmID #3 rate ffffffff globalRate ffffffff precompFlags 0",
            "[       0]load __rect_2_1 (1) with R#3 asmID #4 pointing to asmID #4 (1000,0)",
            "[   16382]play __rect_2_1 (1) (load-asmID #4) with R#3 asmID #4 rate ffffffff globalRate ffffffff precompFlags 0"},
           {}, 1},
          {"three bodies at level 1 give 3",
           kWaves + "switch (x) {\n  case 0: playWave(a);\n  case 1: playWave(b);\n  default: playWave(a);\n}",
           {.kind = AwgDeviceType::rmden}, {}, {}, 3},
          {"two bodies inside one of three give 4",
           kWaves + "switch (x) {\n  case 0: playWave(a);\n  case 1: if (x) { playWave(b); } else { playWave(a); }\n"
                    "  default: playWave(a);\n}",
           {.kind = AwgDeviceType::rmden}, {}, {}, 4},
          {"a play longer than its share of the cache gets segments and a register its load shares",
           "var x = getUserReg(0);\nwave big = rect(50000, 0.5);\nwave b = rect(64, 0.5);\n"
           "switch (x) {\n  case 0: playWave(big);\n  case 1: playWave(b);\n  default: playWave(b);\n}",
           {.kind = AwgDeviceType::rmden},
           {"[       0]load asmID #0", "[       0]setvar  R#0 asmID #1", "[       0]branch",
            "[       0]  load __rect_2_1 (3) with R#1 asmID #2 pointing to asmID #2 (16667,0)",
            "[   16382]  play __rect_2_1 (3) (load-asmID #2) with R#1 asmID #2 rate ffffffff globalRate ffffffff precompFlags 0",
            "          branch",
            "[       0]  load __rect_3_3 (1) with R#2 asmID #3 pointing to asmID #3 (64,0)",
            "[   16382]  play __rect_3_3 (1) (load-asmID #3) with R#2 asmID #3 rate ffffffff globalRate ffffffff precompFlags 0",
            "          branch",
            "[       0]  load __rect_3_3 (1) with R#3 asmID #4 pointing to asmID #4 (64,0)",
            "[   16382]  play __rect_3_3 (1) (load-asmID #4) with R#3 asmID #4 rate ffffffff globalRate ffffffff precompFlags 0"},
           {}, 3},
          {"a dummy play gets no load", "playZero(96);", {.kind = AwgDeviceType::rmden},
           {"[       0]load asmID #0", "[   16383]play"}, {}, 1},
          {"a set-variable node is repeated at the start of the loop bodies around it, not outside them",
           "var x = getUserReg(0);\nwave b = rect(64, 0.5);\nx = x + 1;\n"
           "repeat (3) { repeat (2) { playWave(b); x = x + 2; } }\nx = x + 3;",
           {.kind = AwgDeviceType::rmden},
           {"[       0]load asmID #0", "[       0]setvar  R#0 asmID #1", "[       0]setvar  R#0 asmID #2",
            "[       0]loop", "[       0]  setvar  R#0 asmID #3", "[       0]  loop", "[       0]    setvar  R#0 asmID #3",
            "[       0]    load __rect_2_1 (1) with R#1 asmID #4 pointing to asmID #4 (64,0)",
            "[   16382]    play __rect_2_1 (1) (load-asmID #4) with R#1 asmID #4 rate ffffffff globalRate ffffffff precompFlags 0",
            "[       0]    setvar  R#0 asmID #3", "[       0]setvar  R#0 asmID #5"},
           {}, 1},
      },
      true);
}

TEST(PlanStages, PlaysArePaddedToTheirPlayLength) {
  // Kind 16 plays in steps of 16 samples and at least 32.
  const Planned planned = planProgram(
      "wave a = rect(1000, 0.5);\nwave s = rect(10, 0.5);\nplayWave(a);\nplayWave(s);", {.kind = AwgDeviceType::kvtys});
  // Stops the test here, since the lengths below say nothing about padding if the compilation was
  // aborted.
  ASSERT_EQ(planned.failure, "");
  std::vector<uint64_t> lengths;
  std::vector<uint32_t> bytes;
  // Both vectors are filled in the same callback, so equal positions describe the same waveform,
  // and the wave index order puts `a` before `s`.
  planned.wavetable->forEachUsedWaveform(
      [&](const std::shared_ptr<WaveformIR>& wave) {
        lengths.push_back(wave->signal.length);
        bytes.push_back(wave->getSizePerDevice());
      },
      WaveOrder::ByWaveIndex);
  // 1000 samples are 62.5 steps of 16 and become 63 steps, 1008. 10 samples would round to 16, but
  // the minimum raises them to 32.
  EXPECT_EQ(lengths, (std::vector<uint64_t>{1008, 32}));
  // Two bytes a sample, counted on the padded length: 1008 samples give 2016 bytes and 32 give 64.
  EXPECT_EQ(bytes, (std::vector<uint32_t>{2016, 64}));
}

TEST(PlanStages, WaveformsPlayedAgainAreUsedAndLoadedAsAtTheirFirstPlay) {
  // The waveforms a program uses, in the order of their first play, each marked as loaded: plays that
  // come back to waveforms (more of them than the planner remembers) give what first plays alone give.
  constexpr int kWaves = 20;
  std::string declarations;
  for (int w = 0; w < kWaves; ++w) {
    // The lengths run from 64 to 672 and are all different, so a length identifies its waveform in
    // the comparison below. They are multiples of 32, so padding to steps of 16 leaves them as
    // they are.
    declarations += "wave w" + std::to_string(w) + " = rect(" + std::to_string(64 + 32 * w) + ", 0.5);\n";
  }
  std::vector<int> order;
  for (int round = 0; round < 3; ++round) {
    // 7 and 20 share no factor, so each round plays every waveform exactly once in a scattered
    // order: 0, 7, 14, 1, 8 and so on. The next round is the same sequence shifted by 3. A wave
    // count divisible by 7 would leave waveforms unplayed.
    for (int w = 0; w < kWaves; ++w) order.push_back((7 * w + 3 * round) % kWaves);
  }
  std::string again = declarations;
  std::string once = declarations;
  std::vector<bool> played(kWaves, false);
  for (const int w : order) {
    const std::string play = "playWave(w" + std::to_string(w) + ");\n";
    again += play;
    // `played` is set only after this test, so `once` receives a waveform's first play and no
    // later one. Both programs then meet the waveforms in the same first-play order, 60 plays
    // against 20.
    if (!played[w]) once += play;
    played[w] = true;
  }
  // Pairs each used waveform's length with its load mark, so one vector comparison covers which
  // waveforms are used, their order and whether they are loaded.
  const auto used = [](const Planned& planned) {
    std::vector<std::pair<uint64_t, bool>> waves;
    for (const auto& wave : planned.wavetable->usedWaveforms()) waves.emplace_back(wave->signal.length, wave->hasLoad);
    return waves;
  };
  // One kind whose cache the compiler manages and one whose device manages it, as planProgram sets
  // them by default.
  for (const AwgDeviceType kind : {AwgDeviceType::rmden, AwgDeviceType::kvtys}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Planned first = planProgram(once, {.kind = kind});
    const Planned repeated = planProgram(again, {.kind = kind});
    ASSERT_EQ(first.failure, "");
    ASSERT_EQ(repeated.failure, "");
    // Without this count, two equally empty lists would pass the comparison and the loop after it.
    ASSERT_EQ(used(first).size(), std::size_t{kWaves});
    EXPECT_EQ(used(repeated), used(first));
    // The comparison above would also hold if both programs left a waveform unmarked, so the mark
    // itself is checked here.
    for (const auto& [length, loaded] : used(repeated)) EXPECT_TRUE(loaded) << length;
  }
}

// Sizes are chosen around the limits at two bytes a sample. 70000 samples are 140000 bytes against
// 131072, and two waves of 300000 are 1200000 bytes against 1048576. On kind 16, two waves of
// 114688 make 229376 samples, 32768 over the 196608 allowed, printed as 32.8 and 196.6 kSa. In the
// fitting row, the three plays take off 1128 samples and the load of `a` adds 2000, giving 872;
// the load of `b` adds 128, giving 1000. Its 128 bytes are also why `a` starts at 128.
TEST(PlanStages, MemoryFitAndLoadPlacement) {
  const std::string fifty = "waveforms are not fitting into cache memory, gapless playback is not guaranteed";
  // Expected in place of the other text when the channel grouping is 2; that row's listing also
  // shows the added sync_vantok node.
  const std::string fortyNine =
      "waveforms are not fitting into cache memory, load not aligned across AWGs - every play will be prepended by sync";
  expectStages(
      {
          {"everything fits: one load per waveform after the root, in first-use order, the cache entries in a row",
           kWaves + "playWave(b);\nplayWave(a);\nplayWave(b);", {.kind = AwgDeviceType::rmden},
           {"[       0]load asmID #0",
            "[       0]load __rect_3_3 (1) @ 0 with R#0 asmID #0 pointing to asmID #1 #2 (1000,0)",
            "[       0]load __rect_2_1 (1) @ 128 with R#1 asmID #0 pointing to asmID #3 (872,0)",
            "[       0]setvar  R#2 asmID #4",
            "[   16382]play __rect_3_3 (1) @ 0 (load-asmID #0) with R#0 asmID #1 rate ffffffff globalRate ffffffff precompFlags 0",
            "[   16382]play __rect_2_1 (1) @ 128 (load-asmID #0) with R#1 asmID #3 rate ffffffff globalRate ffffffff precompFlags 0",
            "[   16382]play __rect_3_3 (1) @ 0 (load-asmID #0) with R#0 asmID #2 rate ffffffff globalRate ffffffff precompFlags 0"},
           {}, 1},
          {"a single core that does not fit: message 50", kWaves + "wave big = rect(70000, 0.5);\nplayWave(big);\nplayWave(big);",
           {.kind = AwgDeviceType::rmden}, {}, {fifty}, 1},
          {"two cores of kind 2 that do not fit: message 49 and a synchronisation after the root",
           "var x = getUserReg(0);\nwave big = rect(300000, 0.5);\nwave big2 = rect(300000, 0.25);\nplayWave(big);\n"
           "playWave(big2);",
           {.kind = AwgDeviceType::wkfeb, .waveformCache = false, .channelGrouping = 2},
           {"[       0]load asmID #0", "[       0]sync_vantok asmID #0", "[       0]setvar  R#0 asmID #1",
            "[       0]load __rect_2_1 (1) @ 0 with R#1 asmID #2 pointing to asmID #2 (600000,0)",
            "[   16382]play __rect_2_1 (1) @ 0 (load-asmID #2) with R#1 asmID #2 rate ffffffff globalRate ffffffff precompFlags 0",
            "[   16382]load __rect_3_3 (1) @ 600000 with R#2 asmID #3 pointing to asmID #3 (300000,0)",
            "[   16382]play __rect_3_3 (1) @ 600000 (load-asmID #3) with R#2 asmID #3 rate ffffffff globalRate ffffffff precompFlags 0"},
           {fortyNine}, 1},
          {"a device-managed cache always fits",
           "wave big = rect(300000, 0.5);\nwave big2 = rect(300000, 0.25);\nplayWave(big);\nplayWave(big2);",
           {.kind = AwgDeviceType::wkfeb}, {}, {}, 1},
          {"kind 16 beyond its wave memory: message 51 with one decimal",
           "wave p = rect(114688, 0.5);\nwave q = rect(114688, 0.25);\nplayWave(p);\nplayWave(q);",
           {.kind = AwgDeviceType::kvtys}, {},
           {"waveforms are not fitting into wave memory (32.8 kSa over a maximum of 196.6 kSa)"}, 1},
      },
      false);
}

// What counts is whether a play is reached while the flags could have either value. In the first
// row the `if` has no else, so the path around it keeps the old flags. Setting them again helps
// only ahead of the next play: the second row is silent, the last one still reports. In the loop
// row, the play in the body meets the initial flags on the first pass and the changed ones on
// later passes.
TEST(PlanStages, PrecompensationFlagsMustBeKnownAfterBranchesAndLoops) {
  const std::string waves = "var x = getUserReg(0);\nwave a = rect(64, 0.5);\n";
  const std::string branches = "final value of precompensation flags must be consistent in all branches";
  const std::string loops = "precompensation flags are indeterminate after loop execution";
  // These rows give neither a listing nor a branch level, so the messages alone decide them.
  expectStages(
      {
          {"one body sets other flags, a play follows", waves + "if (x) { setPrecompClear(1); }\nplayWave(a);",
           {.kind = AwgDeviceType::wkfeb}, {}, {branches}},
          {"the flags set again right after the branch",
           waves + "if (x) { setPrecompClear(1); }\nsetPrecompClear(0);\nplayWave(a);", {.kind = AwgDeviceType::wkfeb},
           {}, {}},
          {"a loop body that changes the flags before a play",
           waves + "while (x) { playWave(a); setPrecompClear(1); x = x - 1; }\nplayWave(a);",
           {.kind = AwgDeviceType::wkfeb}, {}, {loops}},
          {"the flags set again only after a play", waves + "if (x) { setPrecompClear(1); }\nplayWave(a);\nsetPrecompClear(0);",
           {.kind = AwgDeviceType::wkfeb}, {}, {branches}},
      },
      false);
}

TEST(PlanStages, OneConfigurationForTheWholeProgram) {
  const std::string waves = "wave a = rect(64, 0.5);\nwave b = rect(128, 0.5);\n";
  // The waveforms differ in name and length, 64 and 128 samples, and the plays still count as one
  // configuration.
  EXPECT_TRUE(planProgram(waves + "playWave(a);\nplayWave(b);\nplayWave(a);", {.kind = AwgDeviceType::rmden})
                  .singleGlobalConfig);
  // The leading 2 in the second play is what breaks the single configuration; the waveforms are
  // those of the case above.
  EXPECT_FALSE(planProgram(waves + "playWave(a);\nplayWave(2, b);", {.kind = AwgDeviceType::rmden}).singleGlobalConfig);
  // A play of nothing at the base rate keeps the configuration in force where the device allows it.
  EXPECT_FALSE(planProgram("playZero(64);", {.kind = AwgDeviceType::kvtys}).singleGlobalConfig);
  // Same program as the line before; the device kind alone turns the answer round.
  EXPECT_TRUE(planProgram("playZero(64);", {.kind = AwgDeviceType::rmden}).singleGlobalConfig);
}

}  // namespace
}  // namespace oxmira::testing
