// The built-in library: its dispatch (deprecated names, FIFO refusals, device kinds, math functions and
// waveform generators), the wait built-ins, and calls through the compiler.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "builtin_test_support.h"
#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

// Checks the built-in functions at three levels. Most tests hand expectCalls a table whose rows
// give a device kind, a function name and its arguments, then the expected instructions, warnings
// and error text. Helpers that a table can't reach are called straight on a BuiltinLibrary, and
// the last test compiles whole programs through TestCompiler to see which line a message lands on.
// Register numbers and the random engine are static members of GlobalResources, so a test that
// depends on either sets it first.
TEST(CustomFunctions, DeviceKindNamesAndConstants) {
  // Both none and the number 3 give an empty string, so the name lookup answers for a kind without
  // a name instead of throwing.
  const std::vector<std::pair<AwgDeviceType, std::string>> names = {
      {kRmden, "RMDEN"},  {kWkfeb, "WKFEB"},          {kRmdut, "RMDUT"},
      {kKvtut, "KVTUT"},  {kKvtys, "KVTYS"},          {AwgDeviceType::kvtuwSg, "KVTUW (SG)"},
      {kKvten, "KVTEN"},  {AwgDeviceType::blqen, "BLQEN"}, {AwgDeviceType::dxren, "DXREN"},
      {AwgDeviceType::none, ""}, {static_cast<AwgDeviceType>(3), ""}};
  for (const auto& [kind, name] : names) EXPECT_EQ(AWGCompilerConfig::getAwgDeviceTypeString(kind), name);

  AWGCompilerConfig config;
  config.deviceType = kWkfeb;
  // The numbers 1, 2 and 4 each have a text on this kind; 3 lies between them and must give the
  // empty string, not the text of a neighbour.
  for (const auto& [grouping, text] : std::vector<std::pair<uint32_t, std::string>>{
           {1, "4x2"}, {2, "2x4"}, {4, "1x8"}, {3, ""}}) {
    config.channelGrouping = grouping;
    EXPECT_EQ(config.getChannelGroupingModeString(), text);
  }
  // Grouping 1 was "4x2" on kWkfeb just above. The same number gives nothing on kKvtys, so the
  // text depends on the kind as well as on the grouping.
  config.deviceType = kKvtys;
  config.channelGrouping = 1;
  EXPECT_EQ(config.getChannelGroupingModeString(), "");

  // Kinds that share their constants differ only in the kind.
  const DeviceConstants sg = getDeviceConstants(kKvtys);
  DeviceConstants qc = getDeviceConstants(AwgDeviceType::kvtuwSg);
  // The comparison includes deviceType, so it is made equal first; a mismatch that remains then
  // lies in one of the constants.
  qc.deviceType = sg.deviceType;
  EXPECT_TRUE(qc == sg);
  DeviceConstants dxren = getDeviceConstants(AwgDeviceType::dxren);
  dxren.deviceType = kKvten;
  EXPECT_TRUE(dxren == getDeviceConstants(kKvten));
  // The rows below fill these fields by position. The first nine after the kind share one type, so
  // a swapped column still compiles and shows up only as a wrong expectation.
  struct Row {
    AwgDeviceType kind;
    uint32_t minPlay, alignment, minTrigger, minIndexed, counters, userBase, shift, oscillators, resetDelay;
    double rate;
  };
  for (const Row& row : std::vector<Row>{{kRmden, 16, 8, 0, 16, 0, 0, 0, 0, 0, 1.8e9},
                                         {kWkfeb, 32, 16, 128, 32, 2, 1165, 10, 0, 5, 2.4e9},
                                         {kKvtut, 32, 16, 128, 32, 2, 1165, 10, 6, 0, 2.0e9},
                                         {kKvtys, 32, 16, 128, 16, 2, 1165, 12, 8, 3, 2.0e9},
                                         {AwgDeviceType::blqen, 96, 48, 384, 96, 2, 1165, 12, 8, 3, 12e9}}) {
    const DeviceConstants c = getDeviceConstants(row.kind);
    // Adds the kind's name to a failure in this pass of the loop, as the expectations themselves
    // print only numbers.
    SCOPED_TRACE(AWGCompilerConfig::getAwgDeviceTypeString(row.kind));
    EXPECT_EQ(c.minPlayLength, row.minPlay);
    EXPECT_EQ(c.playAlignment, row.alignment);
    EXPECT_EQ(c.minTriggerWaveLength, row.minTrigger);
    EXPECT_EQ(c.minIndexedWaveLength, row.minIndexed);
    EXPECT_EQ(c.counterCount, row.counters);
    EXPECT_EQ(c.userRegisterBase, row.userBase);
    EXPECT_EQ(c.externalDataShift, row.shift);
    EXPECT_EQ(c.oscillatorCount, row.oscillators);
    EXPECT_EQ(c.oscResetDelay, row.resetDelay);
    // Has no column in the table because the overhead is the same for the five kinds listed.
    EXPECT_EQ(c.waitOverhead, 6u);
    // An exact comparison works here: these rates are whole numbers that a double holds without
    // rounding.
    EXPECT_EQ(c.sampleRate, row.rate);
  }
  // Unlike the name lookup, which returns an empty string for none, asking for its constants
  // throws.
  EXPECT_THROW(getDeviceConstants(AwgDeviceType::none), VXAWGCompilerException);
}

TEST(CustomFunctions, DispatchWarnsOfDeprecatedNamesAndRefusesByKindAndFifo) {
  const auto fifo = [](AWGCompilerConfig& config) { config.fifoPlay = true; };
  const std::string fifoRefusal = "function 'playWaveNow' is deprecated as not compatible with AWG FIFO architecture";
  // Under FIFO play the refusal comes before the kind test and the arguments.
  expectCalls({{kWkfeb, "playWaveNow", {}, {}, {}, fifoRefusal},
               {kRmden, "prefetchIndexed", {waveArg("w")}, {}, {},
                "function 'prefetchIndexed' is deprecated as not compatible with AWG FIFO architecture"}},
              fifo);
  // Without the fifo hook, the prefetchIndexed call on kRmden that was refused for FIFO above now
  // gets as far as the kind test and is refused there instead.
  expectCalls({
      // Names sharing a handler are refused under the handler's own name.
      {kKvtut, "setReadoutRegisterAddress", {constArg(1)}, {},
       {"function 'setReadoutRegisterAddress' is deprecated, please use 'startQA'"},
       "function 'setID' not supported on KVTUT devices"},
      {kKvtut, "playWave", {waveArg("w")}, {}, {}, "function 'playWave' not supported on KVTUT devices"},
      {kRmden, "prefetchIndexed", {waveArg("w")}, {}, {}, "function 'prefetchIndexed' not supported on RMDEN devices"},
      {kKvten, "prefetchIndexed", {}, {}, {}, "function 'prefetchIndexed' not supported on KVTEN devices"},
      {AwgDeviceType::kvtuwSg, "waitOnGrid", {}, {}, {}, "function 'waitOnGrid' not supported on KVTUW (SG) devices"},
      {kRmden, "setWaveDIO", {constArg(1)}, {}, {}, "setWaveDIO is unsupported. Please use the command table instead."},
      // Math functions take compile-time numbers only.
      {kRmden, "sqrt", {varArg(3)}, {}, {}, "function 'sqrt' expects only const arguments"},
      // Not a one-argument call: the generators do not know the name either.
      {kRmden, "sqrt", {constArg(1), constArg(2)}, {}, {}, "calling unknown function 'sqrt'", 0},
      {kRmden, "max", {}, {}, {}, "called function 'max' without arguments; string or const arguments expected"},
      {kRmden, "generate", {constArg(5), constArg(1)}, {}, {},
       "generate(string, const...) expects a string as first argument"},
      {kRmden, "generate", {stringArg("rect"), varArg(2)}, {}, {}, "rect can't be called with var arguments"},
  });
  BuiltinLibrary library(kRmden);
  const Called root = library.call("sqrt", {constArg(2)});
  // An assertion that ends the test, since the next line reads values[0] and must not do so on an
  // empty list.
  ASSERT_EQ(root.values.size(), 1u);
  // Eleven characters cover "const " and 1.414, so the root of 2 is checked to three decimals and
  // the number of digits printed after them stays open.
  EXPECT_EQ(root.values[0].substr(0, 11), "const 1.414");
  // The root is worked out while compiling, so the call leaves a constant and no instruction.
  EXPECT_TRUE(root.listing.empty());
  // The names mix math functions, waveform generators and device functions. prefetchIndexed is
  // among them although a call to it on kRmden is refused: existence says nothing about support on
  // the kind.
  for (const std::string name : {"max", "zeros", "rect", "setUser", "playWave", "prefetchIndexed"}) {
    EXPECT_TRUE(library->functionExists(name)) << name;
  }
  EXPECT_FALSE(library->functionExists("foo"));
  // A parameter of a function evaluated for its shape stops the generator: a wave without a name.
  const Called shape = library.call("generate", {stringArg("rect"), constArg(1, eSUBARG), varArg(2)});
  EXPECT_EQ(shape.values, (std::vector<std::string>{"wave:arg "}));
}

TEST(CustomFunctions, WaitsAndTiming) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string logical = "function 'wait' called with logical value instead of cycle count";
  // On kRmden a short constant wait becomes one nop per cycle: 0 gives none and 6 gives six. The
  // cvar row of 7 stores 1, which is 7 less the waitOverhead of 6, and then waits on a trigger,
  // while a var's register is stored as it is. kWkfeb and kKvtys store the count at @105 even when
  // it is 0. Despite the word "positive" in the message, 0 is accepted and only negative counts
  // get that refusal. An eSUBARG count emits nothing, and a logical value warns but still
  // compiles.
  expectCalls({
      {kRmden, "wait", {constArg(0)}, {}, {}, ""},
      {kWkfeb, "wait", {constArg(0)}, {"addi R1, R0, 0", "st R1, @105"}, {}, ""},
      {kRmden, "wait", {constArg(6)}, {"nop", "nop", "nop", "nop", "nop", "nop"}, {}, ""},
      // The trigger mask is drawn before the count.
      {kRmden, "wait", {cvarArg(7)}, {"addi R1, R0, @0", "addiu R1, R1, @131072", "addi R2, R0, 1", "st R2, @26", "wtrig R1, R1"}, {}, ""},
      {kRmdut, "wait", {varArg(5)}, {"addi R1, R0, @0", "addiu R1, R1, @131072", "st R5, @26", "wtrig R1, R1"}, {}, ""},
      {kKvtys, "wait", {varArg(5)}, {"st R5, @105"}, {}, ""},
      {kKvtys, "wait", {constArg(1, eSUBBOOL)}, {"addi R1, R0, 1", "st R1, @105"}, {logical}, ""},
      {kKvtys, "wait", {constArg(3, eSUBARG)}, {}, {}, ""},
      {kKvtys, "wait", {constArg(-1)}, {}, {}, "wait expects a positive argument", 0},
      {kRmden, "wait", {constArg(-1)}, {}, {}, "wait expects a positive argument", 0},
      {kKvtys, "wait", {}, {}, {}, "function 'wait' expects a single const, cvar or var argument"},
      {kKvtys, "wait", {constArg(1), constArg(2)}, {}, {}, "function 'wait' expects a single const, cvar or var argument"},
      {kKvtys, "wait", {stringArg("x")}, {}, {}, "function 'wait' expects a single const, cvar or var argument"},
      // Values no integer conversion takes are refused at the argument.
      {kKvtys, "wait", {constArg(1e12)}, {}, {}, "invalid value for argument 0 of function wait", 0},
      {kRmden, "wait", {constArg(nan)}, {}, {}, "invalid value for argument 0 of function wait", 0},
      {kKvtys, "wait", {constArg(std::numeric_limits<double>::infinity())}, {}, {},
       "invalid value for argument 0 of function wait", 0},
      {kRmden, "waitWave", {}, {"wwvf"}, {}, ""},
      {kKvtut, "waitWave", {}, {}, {}, "function 'waitWave' not supported on KVTUT devices"},
      {kKvten, "waitOnGrid", {}, {"st R0, 96"}, {}, ""},
      {kKvten, "waitOnGrid", {constArg(1)}, {}, {}, "function 'waitOnGrid' expects no arguments"},
      {kWkfeb, "waitOnGrid", {}, {}, {}, "function 'waitOnGrid' not supported on WKFEB devices"},
      {kKvten, "waitOnSync", {}, {"st R0, @146"}, {}, ""},
      {kWkfeb, "waitTimestamp", {constArg(5)}, {"st R0, @27"}, {}, ""},
      {kKvtys, "waitTimestamp", {}, {}, {}, "function 'waitTimestamp' not supported on KVTYS devices"},
      {kRmden, "now", {}, {"st R0, @28"}, {}, ""},
      {kRmden, "at", {constArg(1000)},
       {"addi R1, R0, 1000", "st R1, @29", "addi R2, R0, @0", "addiu R2, R2, @524288", "wtrig R2, R2"}, {}, ""},
      {kRmdut, "at", {varArg(4, eSUBBOOL)}, {"st R4, @29", "addi R1, R0, @0", "addiu R1, R1, @524288", "wtrig R1, R1"},
       {"function 'at' called with logical value instead of cycle count"}, ""},
      {kKvtys, "at", {constArg(1)}, {}, {}, "function 'at' not supported on KVTYS devices"},
  });
  // The large trigger constants take two entries on this architecture; compare their shape only.
  BuiltinLibrary wkfeb(kWkfeb);
  EXPECT_EQ(wkfeb.call("waitPlayQueueEmpty", {}).listing.size(), 1u);
}

// Calls the helpers directly, on one library for each architecture, since the same inputs must
// give different results on the two.
TEST(CustomFunctions, WaitHelpers) {
  BuiltinLibrary vantok(kWkfeb);
  BuiltinLibrary pelmora(kRmden);
  struct Row {
    int32_t samples, rate, onWkfeb, onRmden;
  };
  // For 32 samples a rate of -3 gives the same wait as a rate of 0 on both kinds, whereas 2
  // lengthens it from 1 to 16 and from 8 to 35.
  for (const Row& row : std::vector<Row>{{1, 0, 0, 1}, {32, 0, 1, 8}, {32, 2, 16, 35}, {32, -3, 1, 8}}) {
    EXPECT_EQ(vantok->getWaitTime(row.samples, row.rate), row.onWkfeb) << row.samples << " " << row.rate;
    EXPECT_EQ(pelmora->getWaitTime(row.samples, row.rate), row.onRmden) << row.samples << " " << row.rate;
  }
  auto result = std::make_shared<EvalResults>();
  // The counter is shared by the whole process. Setting it to 1 makes the next register drawn R1,
  // which the listing below expects whatever earlier tests have drawn.
  GlobalResources::regNumber = 1;
  // Only a second argument on the newer architecture stores a cycle count.
  EXPECT_EQ(vantok->setWaitCyclesReg({constArg(1), constArg(100)}, result, nullptr, "f"), result);
  // The stored count is the second argument, 100; the first, 1, leaves no trace in the listing.
  EXPECT_EQ(renderListing(result->asmList), (std::vector<std::string>{"addi R1, R0, 100", "st R1, @111"}));
  // One result serves both calls below, two arguments on kRmden and three on kWkfeb, so an
  // instruction added by either would fail the check.
  auto untouched = std::make_shared<EvalResults>();
  pelmora->setWaitCyclesReg({constArg(1), constArg(100)}, untouched, nullptr, "f");
  vantok->setWaitCyclesReg({constArg(1), constArg(2), constArg(3)}, untouched, nullptr, "f");
  EXPECT_TRUE(untouched->asmList.entries.empty());
}

TEST(CustomFunctions, FrequencyWordsUseTheProgramsSampleRate) {
  // The configured rate of 1e9 has to win over the 2.0e9 that kKvtys has among its constants.
  BuiltinLibrary own(kKvtys, [](AWGCompilerConfig& config) { config.sampleRate = 1e9; });
  EXPECT_EQ(own->getSampleClock(), 1e9);
  EXPECT_TRUE(own->globalResources->deviceSampleRateUsed);
  // Kind 2 defines no such constant without a rate of the configuration: the kind's own rate holds.
  BuiltinLibrary kind(kWkfeb);
  EXPECT_EQ(kind->getSampleClock(), 2.4e9);
  // randomSeed draws a new seed for the engine the random waveforms use.
  GlobalResources::random.seed(5489);
  EXPECT_EQ(kind.call("randomSeed", {}).error, "");
  std::mt19937_64 fresh(5489);
  // Had randomSeed left the engine alone, both would return the same first number for seed 5489.
  EXPECT_NE(GlobalResources::random(), fresh());
}

TEST(CustomFunctions, ProgramsReportAtTheCallsLine) {
  TestCompiler compiler(kRmden);
  expectRows(compiler, {
      {"wait(3);\nwait(-2);", {"nop", "nop", "nop"}, {"void"}, {{2, "wait expects a positive argument"}}},
      {"var x = 1;\nplayWave(x);", {"addi R1, R0, 1", "setvar R1"}, {},
       {{2, "playWave expects the name of the waveform as a string or wave"}}},
  });
  // A value refused inside a function is reported where the program supplied it.
  TestCompiler fresh(kWkfeb);
  const Evaluated refused = evaluateWith(fresh, "void f(const k) {\n  wait(k);\n}\nf(2);\nf(-1);");
  EXPECT_EQ(refused.messages, (std::vector<LineMessage>{{5, "wait expects a positive argument"}}));
  // What one compilation recorded does not reach the next one of the same compiler.
  const std::string mixed = "DIO and Vorta external triggering can't be mixed in the same program";
  // Each trigger kind compiles without a message when alone. If the DIO use were remembered, the
  // next program would already report the mix; only the third, which holds both, does so, at its
  // second line.
  EXPECT_TRUE(evaluateWith(fresh, "waitDIOTrigger();").messages.empty());
  EXPECT_TRUE(evaluateWith(fresh, "waitVortaTrigger();").messages.empty());
  EXPECT_EQ(evaluateWith(fresh, "waitVortaTrigger();\nwaitDIOTrigger();").messages,
            (std::vector<LineMessage>{{2, mixed}}));
  // The plays of a program reach the play graph in program order; a bad call stops at its own line.
  TestCompiler sg(kKvtys);
  const Evaluated played =
      evaluateWith(sg, "wave w = rect(64, 0.5);\nplayWave(w);\nwait(10);\nplayWave(1, w, 2, w);\nplayWave(w, 1, 2);");
  EXPECT_EQ(played.graph, "play R0 -> play R0");
  EXPECT_EQ(played.messages,
            (std::vector<LineMessage>{{5, "mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed"}}));
  // A warning stands at the line of its call and compilation goes on.
  const Evaluated warned = evaluateWith(compiler, "var a = 1;\n\nwait(a < 2);");
  EXPECT_FALSE(warned.failed);
  EXPECT_EQ(warned.messages,
            (std::vector<LineMessage>{{3, "function 'wait' called with logical value instead of cycle count"}}));
}

}  // namespace
}  // namespace oxmira::testing
