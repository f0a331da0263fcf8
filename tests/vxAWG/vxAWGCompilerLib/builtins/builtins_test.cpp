// The built-in families called one by one on the device kinds they serve: the instructions each call
// emits (registers from R1 as a compilation draws them), its warnings, or its refusal with the argument
// it names.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "builtin_test_support.h"

namespace oxmira::testing {
namespace {

// Calls built-ins on one device kind after another and compares what comes back: the instruction
// listing, the warnings, the error text and, where a row ends in a number, the zero-based argument
// that a refusal points at. The bulk of the calls are rows of tables run through expectCalls,
// which can also take a function that changes the compiler configuration first. Where calls affect
// each other, or where nodes, masks or printed text matter, a test builds a BuiltinLibrary, calls
// it by name and reads its state. That state, such as triggerMode, outlives a single call, so
// cases that must start clean get a library of their own.
TEST(Builtins, TriggerWaits) {
  // waitTrigger(3, 3) loads one register and uses it as both mask and value, while unequal
  // constants take two. For waitAnaTrigger the second argument only chooses a level: 5 counts as
  // set and becomes the mask itself, so index 2 waits for value 2. waitCntTrigger accepts 1.7 but
  // refuses 2, so the index is truncated and not rounded. waitDemodSample waits twice on one mask,
  // first for the bit to be set and then for zero, which is why its listing ends in two wtrig
  // instructions.
  expectCalls({
      {kRmden, "waitTrigger", {constArg(3), constArg(3)}, {"addi R1, R0, 3", "wtrig R1, R1"}, {}, ""},
      // The value gets a register of its own, also when it is 0.
      {kRmden, "waitTrigger", {constArg(5), constArg(0)}, {"addi R1, R0, 5", "addi R2, R0, 0", "wtrig R1, R2"}, {}, ""},
      {kRmden, "waitTrigger", {constArg(5), varArg(2)}, {}, {}, "function 'waitTrigger' expects (const, const) as arguments"},
      {kRmdut, "waitAnaTrigger", {constArg(2), constArg(0)}, {"addi R1, R0, 2", "addi R2, R0, 0", "wtrig R1, R2"}, {}, ""},
      {kRmdut, "waitAnaTrigger", {constArg(2), constArg(5)}, {"addi R1, R0, 2", "addi R2, R0, 2", "wtrig R1, R2"}, {}, ""},
      {kRmdut, "waitAnaTrigger", {constArg(3), constArg(1)}, {}, {}, "'waitAnaTrigger' index must be 1 or 2"},
      {kRmdut, "waitAnaTrigger", {constArg(3, eSUBARG), constArg(1)}, {}, {}, ""},
      {kWkfeb, "waitDigTrigger", {constArg(1)}, {"st R0, 66"}, {}, ""},
      {kWkfeb, "waitDigTrigger", {constArg(1), constArg(1)}, {}, {}, "function 'waitDigTrigger' expects (const) as argument"},
      {kKvtys, "waitDigTrigger", {constArg(3)}, {}, {}, "'waitDigTrigger' index must be either 1 or 2"},
      {kRmden, "waitDigTrigger", {constArg(1)}, {}, {}, "function 'waitDigTrigger' expects (const, const) as arguments"},
      {kRmdut, "waitDigTrigger", {constArg(2), constArg(0)}, {"addi R1, R0, 8", "wtrig R1, R0"}, {}, ""},
      {kRmdut, "waitDigTrigger", {constArg(0), constArg(1)}, {}, {}, "'waitDigTrigger' index must be 1 or 2"},
      {kKvtys, "waitDIOTrigger", {}, {"st R0, 92"}, {}, ""},
      {kKvtys, "waitDIOTrigger", {constArg(1)}, {}, {}, "function 'waitDIOTrigger' expects no arguments"},
      {kKvtut, "waitVortaTrigger", {}, {"st R0, 89"}, {}, ""},
      {kBlqen, "waitVortaTrigger", {}, {"st R0, 92"}, {}, ""},
      {kRmden, "waitVortaTrigger", {}, {}, {}, "function 'waitVortaTrigger' not supported on RMDEN devices"},
      {kWkfeb, "waitCntTrigger", {constArg(1.7)}, {"st R0, 91"}, {}, ""},
      {kWkfeb, "waitCntTrigger", {constArg(2)}, {}, {}, "'waitCntTrigger' index must be either 0 or 1"},
      {kWkfeb, "waitCntTrigger", {}, {}, {}, "function 'waitCntTrigger' expects a single const, cvar or var argument"},
      {kRmden, "waitDemodSample", {constArg(3)},
       {"addi R1, R0, 32768", "addi R2, R0, 32768", "addi R3, R0, 0", "wtrig R1, R2", "wtrig R1, R3"}, {}, ""},
      {kRmden, "waitDemodSample", {constArg(9)}, {}, {}, "'waitDemodSample' index must be between 1 and 8", 0},
      {kRmdut, "waitQAResultTrigger", {}, {"addi R1, R0, 32", "wtrig R1, R1"}, {}, ""},
      {kRmden, "waitDemodSample", {constArg(kNan)}, {}, {}, "invalid value for argument 0 of function waitDemodSample", 0},
  });
}

TEST(Builtins, TriggerFamiliesDoNotMix) {
  // One text serves both directions, whichever of the two families is claimed first.
  const std::string mixed = "DIO and Vorta external triggering can't be mixed in the same program";
  // The four lines below need one shared library, because the claim on a trigger family is kept in
  // it from call to call.
  BuiltinLibrary library(kWkfeb);
  EXPECT_EQ(library.call("waitDIOTrigger", {}).error, "");
  // A second call of the family already claimed passes; only a change of family is refused.
  EXPECT_EQ(library.call("getDIO", {}).error, "");
  EXPECT_EQ(library.call("waitVortaTrigger", {}).error, mixed);
  // The refused Vorta call has not overwritten the claim: the mode is still the 1 that the DIO
  // calls left.
  EXPECT_EQ(library->triggerMode, 1);

  // The claim comes before the argument count, and stays when the call then fails.
  BuiltinLibrary vorta(kKvtys);
  EXPECT_EQ(vorta.call("waitVortaTrigger", {constArg(1)}).error, "function 'waitVortaTrigger' expects no arguments");
  // The argument here is one that setDIO accepts on another kind of device, so the earlier Vorta
  // claim is what refuses the call. It also shows that writing DIO counts as use of the family,
  // not just waiting on it.
  EXPECT_EQ(vorta.call("setDIO", {constArg(1)}).error, mixed);
  // The ID word belongs to neither family.
  EXPECT_EQ(vorta.call("setID", {constArg(3)}).error, "");
  // A DIO claim before the kind test: playWaveDIO refused on kind 1 has claimed DIO all the same.
  BuiltinLibrary rmden(kRmden);
  EXPECT_EQ(rmden.call("playWaveDIO", {}).error, "function 'playWaveDIO' not supported on RMDEN devices");
  EXPECT_EQ(rmden->triggerMode, 1);
}

// Covers writing the trigger outputs, reading the trigger inputs and reading the counters. Writes
// and reads of triggers both go through address @34.
TEST(Builtins, TriggerAndCounterAccess) {
  // getTrigger returns the masked bits as they are, so mask 3 can give 0 to 3. getAnaTrigger and
  // getDigTrigger reduce the result to 0 or 1: after the andr, brz jumps over the load of 1 when
  // R1 is already 0. The masks differ for the same index: analog input 2 is bit value 2, digital
  // input 2 is bit value 8. A variable is stored straight from its own register, so setTrigger
  // with R4 needs no addi.
  expectCalls({
      {kWkfeb, "setTrigger", {constArg(1)}, {"addi R1, R0, 1", "st R1, @34"}, {}, ""},
      {kWkfeb, "setTrigger", {varArg(4)}, {"st R4, @34"}, {}, ""},
      {kWkfeb, "setTrigger", {stringArg("x")}, {}, {}, "setTrigger expects a single const or var argument"},
      {kKvten, "setTrigger", {constArg(1)}, {}, {}, "function 'setTrigger' not supported on KVTEN devices"},
      {kBlqen, "setInternalTrigger", {constArg(1)}, {"addi R1, R0, 1", "st R1, @35"}, {}, ""},
      {kBlqen, "setInternalTrigger", {}, {}, {}, "setInternalTrigger expects a single const or var argument"},
      // The result register is drawn before the mask's.
      {kKvtys, "getTrigger", {constArg(3)}, {"addi R2, R0, 3", "ld R1, @34", "andr R1, R2"},
       {"function 'getTrigger' is deprecated, please use 'getDigTrigger' or 'getAnaTrigger'"}, ""},
      {kRmden, "getAnaTrigger", {constArg(2)},
       {"addi R2, R0, 2", "ld R1, @34", "andr R1, R2", "brz R1, atzero0", "addi R1, R0, 1", "atzero0:"}, {}, ""},
      {kWkfeb, "getAnaTrigger", {constArg(1)}, {}, {}, "function 'getAnaTrigger' not supported on WKFEB devices"},
      {kKvtys, "getDigTrigger", {constArg(2)},
       {"addi R2, R0, 8", "ld R1, @34", "andr R1, R2", "brz R1, dtzero0", "addi R1, R0, 1", "dtzero0:"}, {}, ""},
      // Only the two digital inputs have a bit to read; the further indices are refused, not read as 0.
      {kWkfeb, "getDigTrigger", {constArg(3)}, {}, {}, "function 'getDigTrigger' expects (const) as argument"},
      {kWkfeb, "getDigTrigger", {constArg(9)}, {}, {}, "'getDigTrigger' index must be between 1 and 8"},
      {kRmden, "getDigTrigger", {constArg(3)}, {}, {}, "'getDigTrigger' index must be 1 or 2"},
      {kWkfeb, "getDigTrigger", {varArg(3)}, {}, {}, "function 'getDigTrigger' expects (const) as argument"},
      {kWkfeb, "getCnt", {constArg(1)}, {"ld R1, @101"}, {}, ""},
      {kWkfeb, "getCnt", {constArg(2)}, {}, {}, "getCnt counter argument must be either 0 or 1", 0},
      {kWkfeb, "getCnt", {constArg(-1)}, {}, {}, "getCnt counter argument must be either 0 or 1", 0},
      {kWkfeb, "getCnt", {varArg(2)}, {}, {}, "function 'getCnt' expects (const) as argument"},
      {kWkfeb, "getCnt", {}, {}, {}, "function 'getCnt' expects a single const, cvar or var argument"},
  });
}

// Covers the user registers, the sweeper length and two calls whose effect is a node. The number
// of a user register is also its address, so register 3 is stored at @3 and register 5 is read
// from @5.
TEST(Builtins, UserRegistersRateAndPrecompensation) {
  // setUserReg stores the value first, then 11 at @16 and the register number at @17, and traps
  // last, when all three are in place. The limit of 15 matters because register 16 would fall on
  // the address where the call puts its own 11. On kWkfeb a load and store of @0 come before the
  // trap. For getUserReg, -1 fails the range test, while 1e20 fits no 32-bit integer and is
  // refused earlier with a different text.
  expectCalls({
      {kRmden, "setUserReg", {constArg(3), constArg(7)},
       {"addi R1, R0, 7", "st R1, @3", "addi R1, R0, 11", "st R1, @16", "addi R1, R0, 3", "st R1, @17", "trap"}, {}, ""},
      {kWkfeb, "setUserReg", {constArg(3), varArg(9)},
       {"st R9, @3", "addi R1, R0, 11", "st R1, @16", "addi R1, R0, 3", "st R1, @17", "ld R2, @0", "st R2, @0", "trap"},
       {}, ""},
      {kRmden, "setUser", {constArg(3), constArg(7)},
       {"addi R1, R0, 7", "st R1, @3", "addi R1, R0, 11", "st R1, @16", "addi R1, R0, 3", "st R1, @17", "trap"},
       {"function 'setUser' is deprecated, please use 'setUserReg'"}, ""},
      {kRmden, "setUserReg", {constArg(16), constArg(0)}, {}, {}, "setUserReg register must be in the range of 0 to 15", 0},
      {kRmden, "setUserReg", {constArg(3), stringArg("text")}, {}, {}, "setUserReg expects a var or const as second argument"},
      {kRmden, "setUserReg", {varArg(3), constArg(1)}, {}, {}, "setUserReg expects a const as first argument"},
      {kRmden, "setUserReg", {constArg(3)}, {}, {}, "setUserReg expects exactly two arguments"},
      {kRmdut, "getUserReg", {constArg(5)}, {"ld R1, @5"}, {}, ""},
      {kWkfeb, "getUserReg", {constArg(5)}, {"ld R1, @5", "addi R2, R0, 1165", "st R2, @105"}, {}, ""},
      {kRmdut, "getUserReg", {constArg(-1)}, {}, {}, "getUserReg register arguments must be in the range of 0 to 15", 0},
      {kRmdut, "getUserReg", {constArg(1e20)}, {}, {}, "invalid value for argument 0 of function getUserReg", 0},
      {kRmden, "getSweeperLength", {constArg(1)}, {"ld R1, @35"}, {}, ""},
      {kRmden, "getSweeperLength", {constArg(0)}, {}, {}, "getSweeperLength argument must be 1", 0},
      {kWkfeb, "getSweeperLength", {constArg(1)}, {}, {}, "function 'getSweeperLength' not supported on WKFEB devices"},
      {kRmden, "setRate", {varArg(1)}, {}, {}, "setRate expects a const argument"},
      {kWkfeb, "setPrecompClear", {constArg(1), constArg(1)}, {}, {}, "setPrecompClear expects just one const argument"},
  });
  // With a group of cores the user-register built-ins end with the group's synchronisation.
  const auto grouped = [](AWGCompilerConfig& config) { config.channelGrouping = 2; };
  // The same call as in the table above with one instruction more: st R0, @110 is also what sync
  // emits on this kind.
  expectCalls({{kWkfeb, "getUserReg", {constArg(5)}, {"ld R1, @5", "addi R2, R0, 1165", "st R2, @105", "st R0, @110"},
                {}, ""}},
              grouped);
  // For setRate and setPrecompClear the outcome to check is the node attached to the result, so
  // they are called directly and not through the table.
  BuiltinLibrary pelmora(kRmden);
  const Called rate = pelmora.call("setRate", {constArg(3)});
  // This has to stop the test when it fails, because the next line reads entry 0.
  ASSERT_EQ(rate.result->asmList.entries.size(), 1u);
  // The result and its only entry must refer to the same node, not to two nodes with equal
  // content.
  EXPECT_EQ(rate.result->node, rate.result->asmList.entries[0].node);
  // Two null nodes would have passed the comparison above, and the line below dereferences the
  // pointer.
  ASSERT_NE(rate.result->node, nullptr);
  EXPECT_EQ(rate.result->node->type, Node::rate);
  // A library for another device kind, since setPrecompClear is tried on kWkfeb while setRate was
  // tried on kRmden.
  BuiltinLibrary vantok(kWkfeb);
  const Called precomp = vantok.call("setPrecompClear", {constArg(5)});
  ASSERT_NE(precomp.result->node, nullptr);
  EXPECT_EQ(precomp.result->node->type, Node::setprecomp);
}

// Covers seeding, the value range and reading of the generator, which use the neighbouring
// addresses @116 to @119, and the separate randomSeed, which emits no instruction.
TEST(Builtins, PseudoRandomNumbers) {
  // A constant seed must lie in 1 to 65535, and each way of missing that has its own text: too
  // large, zero or negative. With a lower bound of 0, the second word of setPRNGRange is one above
  // the upper bound: 65534 is stored as 65535, the largest 16-bit value. An upper bound of 65535
  // would need 65536, and there the refusal names argument 1; equal bounds give the same text but
  // name no argument.
  expectCalls({
      {kWkfeb, "setPRNGSeed", {constArg(1)}, {"addi R1, R0, 1", "st R1, @116"}, {}, ""},
      {kWkfeb, "setPRNGSeed", {constArg(65535)}, {"addi R1, R0, 65535", "st R1, @116"}, {}, ""},
      {kWkfeb, "setPRNGSeed", {varArg(3)}, {"st R3, @116"}, {}, ""},
      {kWkfeb, "setPRNGSeed", {constArg(65536)}, {}, {}, "PRNG seed exceeded maximum of 65535 (0xFFFF)", 0},
      {kWkfeb, "setPRNGSeed", {constArg(0)}, {}, {}, "PRNG seed equal to zero is not valid", 0},
      {kWkfeb, "setPRNGSeed", {constArg(-1)}, {}, {}, "PRNG seed expected to be positve", 0},
      // A text or a waveform is no seed: refused, where it would otherwise emit nothing and succeed.
      {kWkfeb, "setPRNGSeed", {stringArg("s")}, {}, {}, "function 'setPRNGSeed' expects a single const, cvar or var argument"},
      {kWkfeb, "setPRNGSeed", {}, {}, {}, "function 'setPRNGSeed' expects a single const, cvar or var argument"},
      {kWkfeb, "setPRNGSeed", {constArg(kNan)}, {}, {}, "invalid value for argument 0 of function setPRNGSeed", 0},
      {kKvtys, "setPRNGRange", {constArg(0), constArg(65534)},
       {"addi R1, R0, 0", "st R1, @117", "addi R1, R0, 65535", "st R1, @118"}, {}, ""},
      {kKvtys, "setPRNGRange", {constArg(10), constArg(10)}, {}, {},
       "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper"},
      {kKvtys, "setPRNGRange", {constArg(0), constArg(65535)}, {}, {},
       "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper", 1},
      {kKvtys, "setPRNGRange", {varArg(1), constArg(5)}, {}, {},
       "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper"},
      {kKvtys, "getPRNGValue", {}, {"ld R1, @119"}, {}, ""},
      {kKvtys, "getPRNGValue", {constArg(1)}, {}, {}, "function 'getPRNGValue' expects no arguments"},
      {kWkfeb, "randomSeed", {constArg(1)}, {}, {}, "function 'randomSeed' expects 0 arguments, 1 given"},
      {kKvtut, "randomSeed", {}, {}, {}, "function 'randomSeed' not supported on KVTUT devices"},
      {kWkfeb, "randomSeed", {}, {}, {}, ""},
  });
}

// Covers starting and reading the quantum analyzer, the command table and feedback processing. A
// deprecated name adds its warning even when the call is then refused, as the startQAResult row
// shows.
TEST(Builtins, QuantumAnalyzerAndCommandTable) {
  // The number that ends a row counts from zero, but the startQA texts count from one, so
  // "argument 3" goes with 2; the configureFeedbackProcessing texts count from zero. Without
  // arguments startQA builds its word from two parts, 16368 * 4096 + 16 = 67043344, which is 1023
  // * 65536 + 16, stores it at @34 and then stores 0 there. startQAMonitor(5) does likewise with
  // 37, which is 5 with the bit of value 32 added, and then 5 without it.
  expectCalls({
      {kRmdut, "startQA", {},
       {"addi R1, R0, 0", "st R1, @33", "addi R1, R0, @16", "addiu R1, R1, @16368", "st R1, @34", "addi R1, R0, 0",
        "st R1, @34"},
       {}, ""},
      {kRmdut, "startQA", {constArg(1023), constArg(0), constArg(32)}, {}, {},
       "invalid value for argument 3 of function startQA", 2},
      {kRmdut, "startQA", {constArg(2048)}, {}, {}, "invalid value for argument 1 of function startQA", 0},
      // Negative result IDs and triggers are refused as well.
      {kRmdut, "startQA", {constArg(1023), constArg(0), constArg(-1)}, {}, {},
       "invalid value for argument 3 of function startQA", 2},
      {kRmdut, "startQA", {constArg(1023), constArg(0), constArg(0), constArg(-1)}, {}, {},
       "invalid value for argument 4 of function startQA", 3},
      {kKvtut, "startQA", {}, {}, {}, "function 'startQA' expects 1 to 5 arguments, 0 argument(s) given"},
      {kRmdut, "startQA", {varArg(1)}, {}, {}, "function 'startQA' expects (const) as argument"},
      {kRmdut, "startQAMonitor", {constArg(5)}, {"addi R1, R0, 37", "st R1, @34", "addi R1, R0, 5", "st R1, @34"},
       {"function 'startQAMonitor' is deprecated, please use 'startQA'"}, ""},
      {kRmdut, "startQAResult", {constArg(1), constArg(2), constArg(3)}, {},
       {"function 'startQAResult' is deprecated, please use 'startQA'"},
       "function 'startQAResult' expects 2 or fewer argument(s), 3 arguments given"},
      {kRmdut, "getQAResult", {}, {"ld R1, @97"}, {}, ""},
      {kKvtut, "getQAResult", {}, {}, {}, "function 'getQAResult' not supported on KVTUT devices"},
      {kWkfeb, "executeTableEntry", {constArg(1100)}, {}, {}, "Invalid table index used for executeTableEntry"},
      {kWkfeb, "executeTableEntry", {constArg(-1)}, {}, {}, "Invalid table index used for executeTableEntry"},
      {kWkfeb, "executeTableEntry", {stringArg("x")}, {}, {}, "executeTableEntry expects a single const or var argument"},
      {kWkfeb, "executeTableEntry", {}, {}, {}, "function 'executeTableEntry' expects at least 1 argument(s), 0 arguments given"},
      // A third argument would be dropped unseen; it is refused.
      {kWkfeb, "executeTableEntry", {constArg(3), constArg(1), constArg(2)}, {}, {},
       "executeTableEntry expects a single const or var argument"},
      // The raw quantum-analyzer data is no table entry; its refusal has a text.
      {kKvtuw, "executeTableEntry", {constArg(4099)}, {}, {}, "Invalid constant argument used for executeTableEntry"},
      {kWkfeb, "configureFeedbackProcessing", {constArg(1026), constArg(3), constArg(17), constArg(5)}, {}, {},
       "invalid value for argument 2 of function configureFeedbackProcessing", 2},
      {kKvtys, "configureFeedbackProcessing", {constArg(4100), constArg(3), constArg(16), constArg(5)}, {}, {},
       "invalid value for argument 0 of function configureFeedbackProcessing", 0},
      {kWkfeb, "configureFeedbackProcessing", {varArg(1), constArg(3), constArg(16), constArg(5)}, {}, {},
       "function 'configureFeedbackProcessing' expects (const, const, const) as arguments"},
      {kWkfeb, "configureFeedbackProcessing", {constArg(1026), constArg(3), constArg(16)}, {}, {},
       "function 'configureFeedbackProcessing' expects 4 arguments, 3 arguments given"},
  });
}

// Covers sync, the logger timestamp, locking of waveforms and the error and info messages. The
// same call can differ widely by kind: sync emits nothing on kRmdut, one store on kWkfeb, and is
// refused on kKvtut.
TEST(Builtins, LocksSyncAndProgramMessages) {
  // The first argument of error and info must be the format string, and the number of values after
  // it must match the placeholders exactly, neither fewer nor more. A var is refused as a value
  // because its content is known only when the program runs, whereas a constant can be printed at
  // compile time. The argument numbers in these texts count from one.
  expectCalls({
      {kRmdut, "sync", {}, {}, {}, ""},
      {kWkfeb, "sync", {}, {"st R0, @110"}, {}, ""},
      {kKvtut, "sync", {}, {}, {}, "function 'sync' not supported on KVTUT devices"},
      {kWkfeb, "sync", {constArg(1)}, {}, {}, "function 'sync' expects no arguments"},
      {kRmdut, "resetRTLoggerTimestamp", {}, {"st R0, @98"}, {}, ""},
      {kWkfeb, "resetRTLoggerTimestamp", {}, {"st R0, @109"}, {}, ""},
      {kRmden, "resetRTLoggerTimestamp", {}, {}, {}, "function 'resetRTLoggerTimestamp' not supported on RMDEN devices"},
      {kRmden, "lock", {constArg(5)}, {}, {}, "it's just possible to lock variables of type wave"},
      {kRmden, "lock", {}, {}, {}, "lock expects exactly one argument"},
      {kRmden, "unlock", {waveArg("nowhere")}, {}, {}, "waveform 'nowhere' does not exist", 0},
      {kWkfeb, "lock", {waveArg("w")}, {}, {}, "function 'lock' not supported on WKFEB devices"},
      {kWkfeb, "error", {}, {}, {}, "function 'error' accepts a single argument"},
      {kWkfeb, "info", {constArg(5)}, {}, {}, "invalid argument type const in function 'info'; expects argument '1' to be string"},
      {kWkfeb, "error", {stringArg("%1%"), varArg(2)}, {}, {},
       "invalid argument type var in function 'error'; expects argument '2' to be string"},
      {kWkfeb, "info", {stringArg("%1% and %2%"), constArg(1)}, {}, {},
       "function 'info' expected more arguments with the given string"},
      {kWkfeb, "info", {stringArg("x"), constArg(1)}, {}, {}, "function 'info' expected less arguments with the given string"},
      // A format the formatter cannot read is the built-in's own message, never the formatter's exception.
      {kWkfeb, "info", {stringArg("%")}, {}, {}, "function 'info' can't interpret the format of the given string", 0},
      {kWkfeb, "info", {stringArg("%1$")}, {}, {}, "function 'info' can't interpret the format of the given string", 0},
  });
  // printF returns the finished text, so the formatting can be compared without going through a
  // whole call.
  BuiltinLibrary library(kWkfeb);
  EXPECT_EQ(library->printF({stringArg("x=%1%"), constArg(3)}, "info"), "x=3");
  EXPECT_EQ(library->printF({stringArg("x=%1%"), constArg(2.5)}, "info"), "x=2.5");
  // Placeholders are numbered from the first value after the format, so %2% picks the -4 and %1%
  // the "a". A cvar prints like a constant.
  EXPECT_EQ(library->printF({stringArg("%2% %1%"), stringArg("a"), cvarArg(-4)}, "info"), "-4 a");
  // Whole numbers print as integers over the whole 32-bit range, its lower end included; beyond it they
  // keep the floating-point form.
  const std::vector<std::pair<double, std::string>> bounds = {{-2147483648.0, "-2147483648"},
                                                              {2147483647.0, "2147483647"},
                                                              {-2147483649.0, "-2.14748e+09"},
                                                              {2147483648.0, "2.14748e+09"}};
  // The last two pairs lie one step outside the 32-bit range. There the stream's default of six
  // significant digits applies, so 2147483648 loses its last digits and prints as 2.14748e+09.
  for (const auto& [number, printed] : bounds) {
    EXPECT_EQ(library->printF({stringArg("%1%"), cvarArg(number)}, "info"), printed) << number;
  }
}

// Covers reading and writing DIO and the feedback data, where the address read depends on both the
// device kind and the data type asked for.
TEST(Builtins, DioVortaAndFeedbackData) {
  // The warning comes with a call that still succeeds: the row that expects it also expects the
  // store to @510.
  const std::string liSetDio = "Executing setDIO on a LI device, which is not implemented and only present for debugging purposes";
  // A constant for setDIO is loaded in two parts even when it is small: 5 gives @5 and then @0 for
  // the upper part. With a second argument getFeedback stores it at @111 before it loads the data,
  // so the result lands in R2 instead of R1. The value 4100 is accepted by getFeedback on kKvtuw
  // but refused by the deprecated getVortaData on the same kind, so the two names are not
  // interchangeable. A refused setSeqIndex reports itself under the name setID.
  expectCalls({
      {kWkfeb, "setDIO", {constArg(5)}, {"addi R1, R0, @5", "addiu R1, R1, @0", "st R1, @32"}, {}, ""},
      {kKvten, "setDIO", {varArg(4)}, {"st R4, @510"}, {liSetDio}, ""},
      {kKvtys, "setDIO", {stringArg("x")}, {}, {}, "function 'setDIO' expects a single const, cvar or var argument"},
      {kRmden, "getDIO", {}, {"ld R1, @32"}, {}, ""},
      {kBlqen, "getDIO", {}, {"ld R1, @510"},
       {"Executing getDIO on a LI device, which is not implemented and only present for debugging purposes"}, ""},
      {kRmdut, "getDIOTriggered", {}, {"ld R1, 96"}, {}, ""},
      {kKvtys, "getDIOTriggered", {}, {"ld R1, 104"}, {}, ""},
      {kKvtys, "getFeedback", {constArg(4098), constArg(100)}, {"addi R1, R0, 100", "st R1, @111", "ld R2, @108"}, {}, ""},
      {kKvtuw, "getFeedback", {constArg(4100)}, {"ld R1, @193"}, {}, ""},
      {kKvtuw, "getVortaData", {constArg(4100)}, {}, {"function 'getVortaData' is deprecated, please use 'getFeedback'"},
       "Invalid Vorta data_type provided"},
      {kKvtut, "getFeedback", {constArg(0)}, {"ld R1, @106"}, {}, ""},
      {kKvtut, "getFeedback", {constArg(1)}, {}, {}, "Invalid Feedback data_type provided"},
      {kRmdut, "getFeedback", {constArg(0)}, {"ld R1, 96"}, {}, ""},
      {kRmdut, "getFeedback", {constArg(0), constArg(10)}, {}, {},
       "function 'getFeedback' expects 1 argument(s), 2 argument(s) given"},
      {kWkfeb, "getFeedback", {cvarArg(1024)}, {}, {}, "function 'getFeedback' expects (const) as argument"},
      {kWkfeb, "getFeedback", {constArg(1024), constArg(1), constArg(2)}, {}, {},
       "function 'getFeedback' expects 1 or 2 arguments, 3 argument(s) given"},
      // The lock-in kinds define no data-type constant: the read of the constant is refused at the call.
      {kKvten, "getFeedback", {constArg(4096)}, {}, {}, "tried to access uninitialized variable 'VORTA_DATA_RAW'"},
      {kKvtys, "setSeqIndex", {constArg(3)}, {"addi R1, R0, 3", "st R1, @33"}, {}, ""},
      {kKvtut, "setSeqIndex", {constArg(3)}, {}, {}, "function 'setID' not supported on KVTUT devices"},
  });
}

// Covers waiting for an oscillator phase and resetting phases, first by table and then for the
// masks that core grouping allows.
TEST(Builtins, OscillatorPhase) {
  // waitOscPhaseOfDemod ignores its second argument, so passing 7 changes only the warnings and
  // not the listing. On kKvten waitSineOscPhase does not look at its arguments, and even a text
  // passes. Without an argument resetOscPhase selects all oscillators: 255 is eight bits on kKvtys
  // and 63 is six on kKvtut, so 256 is out of range on kKvtys. On kRmdut the reset is a pulse, 1
  // and then 0 written to the same address.
  expectCalls({
      {kRmden, "waitDemodOscPhase", {constArg(3)}, {"addi R1, R0, 64", "wtrig R1, R1"}, {}, ""},
      {kRmden, "waitOscPhaseOfDemod", {constArg(3), constArg(7)}, {"addi R1, R0, 64", "wtrig R1, R1"},
       {"function 'waitOscPhaseOfDemod' is deprecated, please use 'waitDemodOscPhase'",
        "second argument to waitDemodOscPhase is deprecated and will be ignored"},
       ""},
      {kRmden, "waitDemodOscPhase", {constArg(9)}, {}, {}, "'waitDemodOscPhase' index must be between 1 and 8", 0},
      {kRmden, "waitDemodOscPhase", {}, {}, {}, "function 'waitDemodOscPhase' expects (const) as argument"},
      {kWkfeb, "waitSineOscPhase", {constArg(2)}, {"st R0, 69"}, {}, ""},
      {kKvtys, "waitSineOscPhase", {}, {"st R0, 68"}, {}, ""},
      {kKvtys, "waitSineOscPhase", {constArg(1)}, {}, {}, "function 'waitSineOscPhase' expects no arguments"},
      {kKvten, "waitSineOscPhase", {constArg(1), stringArg("x")}, {"st R0, 64"}, {}, ""},
      {kKvtys, "resetOscPhase", {}, {"addi R1, R0, 255", "st R1, @120", "addi R2, R0, 3", "st R2, @105"}, {}, ""},
      {kKvtut, "resetOscPhase", {}, {"addi R1, R0, 63", "st R1, @122"}, {}, ""},
      {kKvtys, "resetOscPhase", {constArg(256)}, {}, {}, "invalid resetOscPhase argument"},
      {kKvtys, "resetOscPhase", {constArg(-1)}, {}, {}, "invalid resetOscPhase argument"},
      {kKvtys, "resetOscPhase", {constArg(1), constArg(2)}, {}, {}, "resetOscPhase expects a single const argument"},
      {kRmdut, "resetOscPhase", {}, {"addi R1, R0, 1", "st R1, @95", "st R0, @95"}, {}, ""},
      {kRmdut, "resetOscPhase", {constArg(1)}, {}, {}, "function 'resetOscPhase' expects no arguments"},
  });
  const auto twoByFour = [](AWGCompilerConfig& config) { config.channelGrouping = 2; };
  // The same call with the same argument succeeds in the table above; only the grouping of 2 makes
  // it fail.
  expectCalls({{kWkfeb, "waitSineOscPhase", {constArg(2)}, {}, {}, "waitSineOscPhase is not supported in 2x4 channel grouping mode"}},
              twoByFour);
  // The oscillators a group may reset, with and without the option that gives each core more of them.
  struct Row {
    // The number of cores in a group, and the index of the group, which is passed on as awgIndex.
    uint32_t grouping, group;
    // With the option each core has four oscillators instead of one.
    bool pz;
    // The mask with a bit for each oscillator of the group, as the set-all function must return
    // it.
    uint32_t all;
    // A mask inside the group and one outside it. A 0 in both marks the row where no mask is
    // expected to pass.
    uint32_t accepted, refused;
  };
  // The mask is as wide as the oscillators of the group and is shifted past those of the groups
  // before it. Two cores in group 1 give two bits shifted by two, 0xC; with the option they give
  // eight bits shifted by eight, 0xFF00. The refused 0x80 is then the last bit of group 0.
  for (const Row& row : std::vector<Row>{{2, 1, false, 0xC, 0x4, 0x1},
                                         {2, 1, true, 0xFF00, 0x100, 0x80},
                                         {1, 1, false, 0x2, 0x2, 0x1},
                                         {4, 0, false, 0xF, 0xF, 0x10},
                                         {1, 4, false, 0x10, 0x0, 0x0}}) {
    // The rows share the checks below, so a failure has to say which grouping, group and option it
    // belongs to.
    SCOPED_TRACE(std::to_string(row.grouping) + "/" + std::to_string(row.group) + (row.pz ? " PZ" : ""));
    BuiltinLibrary library(kWkfeb, [&](AWGCompilerConfig& config) {
      config.channelGrouping = row.grouping;
      config.awgIndex = row.group;
      if (row.pz) config.deviceOptions = {"PZ"};
    });
    EXPECT_EQ(library->oscMaskSetAllVantok(), row.all);
    // A single core with a group index above 3 has no mask that passes, so the last row skips this
    // check, although the set-all function still returns 0x10 for it.
    if (row.grouping != 1 || row.group <= 3) {
      EXPECT_TRUE(library->oscMaskCheckVantok(row.accepted));
    }
    // The last row has 0 as its refused mask, and 1 is tried in its place.
    EXPECT_FALSE(library->oscMaskCheckVantok(row.refused == 0 ? 1 : row.refused));
    // Checked after the mask functions have run: the option is recorded as used exactly when the
    // configuration contains it.
    EXPECT_EQ(library->usedOptions.contains("PZ"), row.pz);
  }
}

// Covers setting an oscillator frequency, configuring a sweep and stepping through it. In the
// listings shown, the oscillator number goes to @140 after the other values, and a store of 10 to
// @105 ends the call.
TEST(Builtins, OscillatorFrequencyAndSweeps) {
  // These two entries close the setOscFreq listing. They use R4 because the step, the frequency
  // words and the oscillator number have taken R1 to R3.
  const std::vector<std::string> wait = {"addi R4, R0, 10", "st R4, @105"};
  // 100 MHz at 2 GHz: the word 14073748835532, low word -858993460 (two entries), high word 3276.
  std::vector<std::string> oscFreq = {"addi R1, R0, 0",    "st R1, @141",  "addi R2, R0, @3276", "addiu R2, R2, @838860",
                                      "st R2, @142",       "addi R2, R0, 3276", "st R2, @143",  "addi R3, R0, 0",
                                      "st R3, @140"};
  // The frequency word is the fraction of the clock scaled by 2^48: 0.05 * 2^48 =
  // 14073748835532.8, with the fraction dropped. Its low half is 838860 * 4096 + 3276 =
  // 3435973836, which reads as -858993460 when signed, and its high half is 3276.
  oscFreq.insert(oscFreq.end(), wait.begin(), wait.end());
  // Index 6 is refused on kKvtut, which agrees with the six-bit mask of resetOscPhase on that
  // kind. The limit of 1 GHz is exact: 1000000001 is refused here, while 1e9 passes below. The
  // text of setSweepStep asks for a var, but a constant is accepted too and then checked for its
  // range, which is why -1 gets a different refusal from a text argument.
  expectCalls({
      {kKvtys, "setOscFreq", {constArg(0), constArg(100e6)}, oscFreq, {}, ""},
      {kKvtut, "setOscFreq", {constArg(6), constArg(1e6)}, {}, {}, "invalid value for argument 0 of function setOscFreq", 0},
      {kKvtys, "setOscFreq", {constArg(-1), constArg(1e6)}, {}, {}, "invalid value for argument 0 of function setOscFreq", 0},
      // A frequency is held to +-1 GHz here as in a sweep, and a non-number never reaches the conversion.
      {kKvtys, "setOscFreq", {constArg(0), constArg(5e9)}, {}, {}, "invalid value for argument 1 of function setOscFreq", 1},
      {kKvtys, "setOscFreq", {constArg(0), constArg(kNan)}, {}, {}, "invalid value for argument 1 of function setOscFreq", 1},
      {kKvtys, "setOscFreq", {constArg(0)}, {}, {}, "function 'setOscFreq' expects 2 arguments, 1 arguments given"},
      {kWkfeb, "setOscFreq", {constArg(0)}, {}, {}, "function 'setOscFreq' not supported on WKFEB devices"},
      {kKvtys, "setOscFreq", {constArg(0), varArg(2)}, {}, {}, "function 'setOscFreq' expects (const, const) as arguments"},
      {kKvtys, "configFreqSweep", {constArg(0), constArg(1000000001), constArg(0)}, {}, {},
       "invalid value for argument 1 of function configFreqSweep", 1},
      {kKvtys, "configFreqSweep", {constArg(0), constArg(0), varArg(1)}, {}, {},
       "function 'configFreqSweep' expects (const, const, const) as arguments"},
      {kKvtys, "setSweepStep", {constArg(2), varArg(7)},
       {"st R7, @141", "addi R1, R0, 2", "st R1, @140", "addi R2, R0, 10", "st R2, @105"}, {}, ""},
      {kKvtys, "setSweepStep", {constArg(2), constArg(-1)}, {}, {}, "invalid value for argument 1 of function setSweepStep", 1},
      // A text or waveform step would store nothing and report success; it is refused.
      {kKvtys, "setSweepStep", {constArg(2), stringArg("s")}, {}, {}, "function 'setSweepStep' expects (const, var) as arguments"},
      {kKvtys, "setSweepStep", {varArg(2), constArg(1)}, {}, {}, "function 'setSweepStep' expects (const, var) as arguments"},
  });
  BuiltinLibrary library(kKvtys);
  // Both frequencies sit exactly on the limits of +1 GHz and -1 GHz, which are still allowed, and
  // the fractional oscillator number checks how it is converted.
  const Called sweep = library.call("configFreqSweep", {constArg(2.5), constArg(1e9), constArg(-1e9)});
  EXPECT_EQ(sweep.error, "");
  // Guards the indexing below: with fewer than four entries, size() - 4 would wrap around to a
  // huge unsigned index.
  ASSERT_GE(sweep.listing.size(), 4u);
  // 1 GHz at 2 GHz is 2^47: low word 0, high word 32768.
  EXPECT_EQ(sweep.listing[0], "addi R1, R0, 0");
  EXPECT_EQ(sweep.listing[2], "addi R1, R0, 32768");
  // The fraction of 2.5 is dropped, giving oscillator 2. The entry is counted from the end because
  // the number of entries before it varies: a frequency half takes one or two, depending on its
  // value. The four last entries are the load and store of the oscillator number and the closing
  // pair for @105.
  EXPECT_EQ(sweep.listing[sweep.listing.size() - 4], "addi R3, R0, 2");
  // A constant step is accepted although the refusal text mentions only a var.
  const Called step = library.call("setSweepStep", {constArg(2), constArg(5)});
  // The value is in R2 although the sweep call before it on the same library had used R1 and R3,
  // so register numbering does not run on from one call to the next.
  EXPECT_EQ(step.values, (std::vector<std::string>{"var R2"}));
}

}  // namespace
}  // namespace oxmira::testing
