// The built-ins that write device nodes (on a small node map) and the play family (on a small wave table):
// the instructions, the records of accessed nodes, and the play and load nodes handed to the later stages.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "builtin_test_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/play_args.h"
#include "vxAWG/vxAWGCompilerLib/node_map_fixture.h"
#include "vxAWG/vxAWGCompilerLib/wave_table_fixture.h"

namespace oxmira::testing {
namespace {

// Passed as the `prepare` step of `expectCalls`, so it runs once for each row, after the library
// is built and before the call, and no row sees nodes another row has touched.
void useNodeFixture(BuiltinLibrary& library) {
  library->nodeMap = nodeMapFixture();
}

// Each row runs on a library of its own, so its list of accessed nodes starts empty and registers
// are drawn from R1. A constant is first loaded into a register, while a var such as R7 is stored
// from where it already lives. An `errorIndex` of 0 marks a refusal of the path argument; rows
// without it expect -1, a refusal of the whole call.
TEST(BuiltinNodes, WritesThroughTheFastRegistersOrTheController) {
  // These instructions rebuild 0x3F800000, the single-precision bits of 1.0, in two steps: the low
  // part is 0, then `addiu` adds 260096 (0x3F800) shifted left by 12. The result goes to user
  // register 20.
  const std::vector<std::string> oneFloat = {"addi R1, R0, @0", "addiu R1, R1, @260096", "st R1, @20"};
  // The three stores fill user registers 16, 17 and 18 with the command code, the node and the
  // value. 5120 is 0x1400, a node address; the float node further down has 0 in the same place.
  std::vector<std::string> trap = {"addi R1, R0, 1", "st R1, @16", "addi R1, R0, 5120", "st R1, @17",
                                   "addi R1, R0, 3", "st R1, @18"};
  trap.insert(trap.end(), oneFloat.begin(), oneFloat.end());
  // The copy must be taken before `trap` is appended to the shared list: the WKFEB sequence has
  // its extra load and store of user register 0 ahead of the trap, and the trap stays the last
  // instruction in both lists.
  std::vector<std::string> trapWkfeb = trap;
  for (const char* line : {"ld R2, @0", "st R2, @0", "trap"}) trapWkfeb.emplace_back(line);
  trap.emplace_back("trap");
  // The value 3.5 is written with the listing of 3, so the fraction is cut off, not rounded up to
  // 4; the loss shows up as a warning and the call still goes through.
  const std::string lostPrecision = "node 'dios/0/output' requires an integer value, therefore the double precision is lost";
  // The empty braces after the rows are an empty `adjust` function, which the library's
  // constructor skips; they are needed to reach the third parameter.
  expectCalls(
      {
          {kRmden, "setInt", {stringArg("sigouts/0/enables/0"), constArg(5)},
           {"addi R1, R0, 5", "st R1, @23", "addi R1, R0, 64", "st R1, @22"}, {}, ""},
          {kRmden, "setInt", {stringArg("sigouts/0/enables/0"), varArg(7)}, {"st R7, @23", "addi R1, R0, 64", "st R1, @22"},
           {}, ""},
          {kRmden, "setInt", {stringArg("triggers/out/0/delay"), varArg(7)},
           {"st R7, @23", "st R0, @25", "addi R1, R0, 65", "st R1, @24"}, {}, ""},
          {kRmden, "setInt", {stringArg("dios/0/output"), constArg(3)}, trap, {}, ""},
          {kWkfeb, "setInt", {stringArg("dios/0/output"), constArg(3)}, trapWkfeb, {}, ""},
          {kRmdut, "setInt", {stringArg("/0/dios/0/output"), constArg(3)}, trap, {}, ""},
          // A write for another core of the group is no write of this compilation.
          {kRmdut, "setInt", {stringArg("/1/dios/0/output"), constArg(3)}, {}, {}, ""},
          {kRmden, "setInt", {stringArg("dios/0/output"), constArg(3.5)}, trap, {lostPrecision}, ""},
          {kRmden, "setInt", {stringArg(kMissingNodePath), constArg(1)}, {}, {}, "node 'sigouts/9/missing' doesn't exist", 0},
          // A float node takes a var through the controller with a command code of its own.
          {kRmden, "setInt", {stringArg("awgs/0/outputs/0/amplitude"), varArg(2)},
           {"addi R1, R0, 12", "st R1, @16", "addi R1, R0, 0", "st R1, @17", "st R2, @18", "addi R1, R0, @0",
            "addiu R1, R1, @260096", "st R1, @20", "trap"},
           {}, ""},
          {kRmden, "setDouble", {stringArg("oscs/0/freq"), varArg(2)}, {}, {},
           "node 'oscs/0/freq' can only be written using setDouble"},
          {kRmden, "setDouble", {stringArg("sines/0/phaseshift"), varArg(2)}, {}, {},
           "phase node 'sines/0/phaseshift' can only be set using a const or cvar"},
          {kRmden, "setInt", {stringArg("dios/0/output"), constArg(std::numeric_limits<double>::quiet_NaN())}, {}, {},
           "invalid value for argument 0 of function setInt", 0},
          {kRmden, "setInt", {constArg(1), constArg(1)}, {}, {}, "setInt expects a string as first argument, const given"},
          {kRmden, "setInt", {stringArg("dios/0/output"), stringArg("x")}, {}, {},
           "setInt expects a var or const as second argument, string given"},
          {kRmden, "setDouble", {stringArg("dios/0/output"), constArg(1), varArg(3)}, {}, {},
           "setDouble expects a const as third argument, var given"},
          {kRmden, "setDouble", {stringArg("dios/0/output")}, {}, {}, "setDouble expects 2 or 3 arguments"},
          {kKvtys, "setInt", {stringArg("dios/0/output"), constArg(1)}, {}, {}, "function 'setInt' not supported on KVTYS devices"},
      },
      {}, useNodeFixture);
  // A sequencer writes only the units it drives.
  expectCalls({{kRmden, "setDouble", {stringArg("awgs/0/outputs/0/amplitude"), constArg(0.5)}, {}, {},
                "sequencer '1' can't drive 'awgs/0/outputs/0/amplitude'", 0}},
              [](AWGCompilerConfig& config) { config.awgIndex = 1; }, useNodeFixture);
}

// The calls here share one library on purpose. `call` resets the register counter, the label
// counter and the warnings, but leaves `accessedNodes` alone, so the records build up from one
// call to the next and their order is the order of first access.
TEST(BuiltinNodes, RecordsEveryNodeOnceWithEveryWayItWasReached) {
  BuiltinLibrary library(kWkfeb);
  // The fixture is taken as plain items because one more entry has to be added before the map is
  // built. The address 0x1400 is how the record made by `setDIO` is recognised below.
  std::map<std::string, NodeMapItem> items = nodeMapFixtureItems();
  items.emplace("_/dios/0/output", NodeMapItem(std::make_unique<DirectAddrNodeMapData>(0x1400), NodeMapType::Integer));
  library->nodeMap = std::make_unique<NodeMap>(std::move(items));
  // This first write fixes position 0 for the offset node, and the next one fixes position 1 for
  // the enable node. Swapping the calls would swap the expected indices below.
  EXPECT_EQ(library.call("setDouble", {stringArg("sigouts/0/offset"), constArg(0.5)}).error, "");
  EXPECT_EQ(library.call("setInt", {stringArg("sigouts/0/enables/0"), constArg(1)}).error, "");
  // Second write of the first node: its position stays, and a trap write names that position.
  const Called again = library.call("setDouble", {stringArg("sigouts/0/offset"), constArg(0.25)});
  // Stops the test before the listing is indexed, as reading entry 2 of a shorter vector would be
  // undefined.
  ASSERT_GE(again.listing.size(), 4u);
  // Entry 2 follows the load and store of the command code and loads the node's position. Had the
  // second write added a record of its own, that position would be 2 instead of 0.
  EXPECT_EQ(again.listing[2], "addi R1, R0, 0");
  EXPECT_EQ(library.call("setDIO", {constArg(1)}).error, "");
  // Four writes leave three records, since the offset node was written twice.
  ASSERT_EQ(library->accessedNodes.size(), 3u);
  EXPECT_EQ(library->getNodeAddress(library->accessedNodes[0]), 0u);
  EXPECT_EQ(library->getNodeAddress(library->accessedNodes[2]), 0x1400u);
  // The modes are a set, so two writes made the same way still give one element. The three records
  // show the three ways apart: through the trap, through the fast registers, and by a built-in
  // with its own way of writing.
  EXPECT_EQ(library->getAccessModes(library->accessedNodes[0]), (std::set<AccessMode>{AccessMode::Soft}));
  EXPECT_EQ(library->getAccessModes(library->accessedNodes[1]), (std::set<AccessMode>{AccessMode::Direct}));
  EXPECT_EQ(library->getAccessModes(library->accessedNodes[2]), (std::set<AccessMode>{AccessMode::Custom}));
  // A node the kind lacks is not recorded, and the call goes through.
  BuiltinLibrary empty(kWkfeb);
  // The map exists but holds no items. That is a different case from a library whose `nodeMap` was
  // never set, which this test does not cover.
  empty->nodeMap = std::make_unique<NodeMap>(std::map<std::string, NodeMapItem>{});
  EXPECT_EQ(empty.call("setDIO", {constArg(1)}).error, "");
  EXPECT_TRUE(empty->accessedNodes.empty());
}

// A wave table with one- and two-channel waveforms around the minimum and alignment of the kinds, and one
// declared without samples.
struct Waves {
  // Each member holds a waveform's name, and the digits give its length in samples; `stereo` has
  // two channels of 64 samples.
  std::string w64, w40, w20, w100, w128, stereo, empty;
};

// The lengths are chosen around the WKFEB limits seen in the warnings, a minimum of 32 and steps
// of 16: 64 and 128 fit, 40 is long enough but misaligned, 20 is too short. 100 and 128 also lie
// on either side of the 128-sample minimum of `playWaveDigTrigger`.
Waves addWaves(BuiltinLibrary& library) {
  WavetableFront& table = library.wavetable();
  for (const auto& [name, channels, length] : std::vector<std::tuple<std::string, uint16_t, uint64_t>>{
           {"w64", 1, 64}, {"w40", 1, 40}, {"w20", 1, 20}, {"w100", 1, 100}, {"w128", 1, 128}, {"stereo", 2, 64}}) {
    addWaveform(table, name, channels, length);
  }
  // The name becomes known to the table although no samples stand behind it. Playing it therefore
  // fails as uninitialized, whereas a name that was never added fails as nonexistent.
  table.updateWave(table.newEmptyWaveform("empty"), "empty");
  // The names are matched to the members by position. All of them are strings, so a swapped pair
  // would still compile and the tests would play the wrong waveform.
  return {"w64", "w40", "w20", "w100", "w128", "stereo", "empty"};
}

// The play node of the one entry a call made.
std::shared_ptr<Node> playNode(const Called& called) {
  // A refused call has no result, and an accepted one may emit nothing; both answer null here,
  // which also keeps `back()` off an empty list.
  if (!called.result || called.result->asmList.entries.empty()) return nullptr;
  // The last entry is taken because some calls, such as `playWaveIndexed`, emit instructions that
  // prepare the play ahead of it.
  return called.result->asmList.entries.back().node;
}

// The rows share one library and its wave table, but warnings are cleared at the start of each
// call, so a row sees just its own.
TEST(BuiltinPlays, ParsesChannelsAndChecksLengths) {
  BuiltinLibrary library(kWkfeb, [](AWGCompilerConfig& config) { config.waveformCache = true; });
  const Waves w = addWaves(library);
  struct Row {
    EvalValues args;
    std::vector<std::string> warnings;
    std::string error;
    int64_t errorIndex;
  };
  // One text serves all mixing rows; what tells them apart is the index of the argument at which
  // the mix is noticed.
  const std::string mixing = "mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed";
  // Unnumbered waveforms take the next free channels: `stereo` fills 1 and 2, so the waveform
  // after it lands on 3 and is refused at index 1. Several numbers before one waveform play it on
  // each of those channels. Length 40 is extended to 48, three steps of 16, while 20 goes to the
  // minimum of 32 and gets only the warning about the minimum. For a lone channel number the index
  // is 1, one past the list. Arguments marked `eSUBARG` are not looked up, so even an unknown name
  // passes.
  for (const Row& row : std::vector<Row>{
           {{waveArg(w.w64)}, {}, "", -1},
           {{constArg(1), constArg(2), waveArg(w.w64)}, {}, "", -1},
           {{waveArg(w.w40)}, {"waveform '" + w.w40 + "' size 40 is not aligned to 16 samples and will be zero-extended to 48 samples"}, "", -1},
           {{waveArg(w.w20)}, {"waveform '" + w.w20 + "' size 20 is below the minimal waveform length and will be zero-extended to 32 samples"}, "", -1},
           {{waveArg(w.stereo), waveArg(w.w64)}, {}, "can't play channel 3, valid values for channel are from 1 to 2", 1},
           {{constArg(2), constArg(2), waveArg(w.w64)}, {}, "Channel 2 has been defined multiple times", 1},
           {{constArg(3), waveArg(w.w64)}, {}, "can't play channel 3, valid values for channel are from 1 to 2", 0},
           {{constArg(0), waveArg(w.w64)}, {}, "can't play channel 0, valid values for channel are from 1 to 2", 0},
           {{constArg(1), waveArg(w.w64), waveArg(w.w40)}, {}, mixing, 2},
           {{waveArg(w.w64), constArg(1), waveArg(w.w40)}, {}, mixing, 1},
           {{constArg(1)}, {}, "no waveform found in function playWave", 1},
           {{constArg(1), waveArg(w.stereo)}, {}, "wave '" + w.stereo + "' expected to have 1 channel(s) but has 2", 1},
           {{waveArg(w.w64), waveArg(w.w40), constArg(3), constArg(4)}, {}, mixing, 3},
           {{waveArg(w.w64), varArg(3)}, {}, "playWave sample rate can only be described with a const, not with a var", -1},
           {{waveArg("nowhere")}, {}, "waveform 'nowhere' does not exist", 0},
           {{waveArg(w.empty)}, {}, "tried to access uninitialized waveform", 0},
           {{}, {}, "function 'playWave' expects at least 1 argument(s), 0 arguments given", -1},
           {{waveArg(w.w64, eSUBARG), waveArg("nowhere", eSUBARG)}, {}, "", -1},
       }) {
    // Refusals come back as text in `Called`, so a refused row does not end the loop.
    const Called called = library.call("playWave", row.args);
    SCOPED_TRACE(row.error);
    EXPECT_EQ(called.warnings, row.warnings);
    EXPECT_EQ(called.error, row.error);
    EXPECT_EQ(called.errorIndex, row.errorIndex);
  }
}

// The one-lookup length the plays use gives the table's length, and its errors, for every kind of name.
TEST(BuiltinPlays, SampleLengthsAgreeWithTheTable) {
  WaveTableFixture fixture;
  WavetableFront& table = *fixture.table;
  // The signal is empty, so this covers a waveform known by how it is generated. No name is passed
  // in, hence it is read back from the result.
  const std::string zeros = table.newWaveform(Signal{}, "zeros", {Value(0)})->name;
  // Turns a length or a table error into one string, so that both outcomes can be compared with a
  // single expectation. Other exception types are not caught and would fail the test.
  const auto outcome = [](const std::function<uint64_t()>& length) {
    try {
      return std::to_string(length());
    } catch (const WavetableException& failure) {
      return std::string("error: ") + failure.what();
    }
  };
  for (const std::string& name : {std::string("short16"), std::string("odd33"), std::string("stereo40"), zeros,
                                  std::string("declared"), std::string("nowhere"), std::string()}) {
    SCOPED_TRACE(name);
    const std::string expected = outcome([&] { return table.getWaveformSampleLength(name); });
    EXPECT_EQ(outcome([&] { return waveformSampleLength(table, name); }), expected);
    // Searching with `rfind` from position 0 tests whether the text starts with "error". Names the
    // table refuses have no waveform to compare, so the second check is left out for them.
    if (expected.rfind("error", 0) != 0) {
      EXPECT_EQ(sizedWaveform(table, name).wave, table.getWaveformByName(name));
    }
  }
  // Fixed results back up the comparison above, which would also hold if both lookups were wrong
  // in the same way.
  EXPECT_EQ(outcome([&] { return waveformSampleLength(table, "odd33"); }), "33");
  EXPECT_EQ(outcome([&] { return waveformSampleLength(table, "declared"); }),
            "error: tried to access uninitialized waveform");
}

// The test for an argument naming nothing agrees with the name the plays make of it, for every kind.
TEST(BuiltinPlays, ArgumentsNameNothingExactlyWhenTheirNameIsEmpty) {
  // The list pairs an empty value and an empty text with zeros and false, which could be mistaken
  // for empty. The two functions must give the same verdict on each of them, whatever it is.
  for (const Value& value : {Value(), Value(""), Value("w"), Value("0"), Value(int32_t{0}), Value(0.0),
                             Value::boolean(false)}) {
    const EvalResultValue argument{eWAVE, eSUBNONE, value, AsmRegister(-1)};
    SCOPED_TRACE(static_cast<int>(value.type()));
    EXPECT_EQ(builtin::namesNothing(argument), builtin::waveName(argument).empty());
    // `stringIf` must answer a pointer for the empty text too, so a null pointer means another
    // type and not a missing name.
    EXPECT_EQ(value.stringIf() != nullptr, value.type() == ValueType::String);
  }
}

TEST(BuiltinPlays, PlayNodesCarryWaveformsMasksAndRates) {
  BuiltinLibrary library(kWkfeb, [](AWGCompilerConfig& config) { config.waveformCache = true; });
  const Waves w = addWaves(library);
  const Called plain = library.call("playWave", {waveArg(w.w64)});
  ASSERT_EQ(plain.error, "");
  auto node = playNode(plain);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type, Node::play);
  // The result and the emitted entry must share one node object; comparing the pointers proves it
  // is no copy.
  EXPECT_EQ(plain.result->node, node);
  // There is one slot per core, and without channel grouping that is a single slot.
  EXPECT_EQ(node->wavesPerDev, (Node::WaveSlots{w.w64}));
  EXPECT_EQ(node->length, 64);

  // The second channel alone: the waveform plays on channel 2, the first stays empty.
  const Called second = library.call("playWave", {stringArg(""), waveArg(w.w64)});
  ASSERT_EQ(second.error, "");
  // The slot names `w64` itself, exactly as in the plain play, so the slot alone does not tell on
  // which channel the waveform is played.
  EXPECT_EQ(playNode(second)->wavesPerDev, (Node::WaveSlots{w.w64}));

  // Two waveforms of different lengths merge into one waveform of the longer length.
  const Called merged = library.call("playWave", {waveArg(w.w100), waveArg(w.w64)});
  ASSERT_EQ(merged.error, "");
  // The slot is optional, and it must hold a name before it is dereferenced in the lookup.
  ASSERT_TRUE(playNode(merged)->wavesPerDev[0].has_value());
  const auto both = library.wavetable().getWaveformByName(*playNode(merged)->wavesPerDev[0]);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->signal.channels, 2);
  // The merged signal keeps the longer length of 100. It is not rounded up to 112, the next
  // multiple of 16.
  EXPECT_EQ(both->signal.length, 100u);
  // The same merge again finds the same waveform.
  EXPECT_EQ(playNode(library.call("playWave", {waveArg(w.w100), waveArg(w.w64)}))->wavesPerDev, playNode(merged)->wavesPerDev);

  // 100 samples would do for a plain play after extension, but here a short waveform is refused
  // outright; 128 meets the limit exactly.
  EXPECT_EQ(library.call("playWaveDigTrigger", {constArg(1), waveArg(w.w100)}).error,
            "minimal waveform length for playWaveDigTrigger() command is 128 samples");
  EXPECT_EQ(library.call("playWaveDigTrigger", {constArg(3), waveArg(w.w128)}).error, "'playWaveDigTrigger' index must be 1 or 2");
  const Called triggered = library.call("playWaveDigTrigger", {constArg(1), waveArg(w.w128)});
  ASSERT_EQ(triggered.error, "");
  EXPECT_EQ(playNode(triggered)->config.trigger, 1u);
  EXPECT_EQ(library.call("prefetch", {}).error, "function 'prefetch' expects at least 1 argument(s), 0 arguments given");
  const Called fetched = library.call("prefetch", {waveArg(w.w64)});
  ASSERT_EQ(fetched.error, "");
  EXPECT_EQ(playNode(fetched)->wavesPerDev, (Node::WaveSlots{w.w64}));
}

// With two cores of two channels each, channels 1 and 2 belong to core 0 and channels 3 and 4 to
// core 1. Channel 3, refused on the single-core library above, is valid here.
TEST(BuiltinPlays, GroupsOfCoresPlayEachCoresWaveform) {
  for (const bool cache : {true, false}) {
    BuiltinLibrary group(kWkfeb, [&](AWGCompilerConfig& config) {
      // Set through `adjust`, because the library hands the grouping to `AsmCommands` while it is
      // being constructed; a later change would come too late for it.
      config.channelGrouping = 2;
      config.waveformCache = cache;
    });
    const Waves w = addWaves(group);
    // Channel 3 is core 1's: the own core plays nothing, which only a cached sequencer needs an entry for.
    const Called other = group.call("playWave", {constArg(3), waveArg(w.w64)});
    ASSERT_EQ(other.error, "");
    EXPECT_TRUE(other.warnings.empty());
    if (cache) {
      ASSERT_NE(playNode(other), nullptr);
      // Slot 0, the own core, is empty and slot 1 carries the waveform for core 1.
      EXPECT_EQ(playNode(other)->wavesPerDev, (Node::WaveSlots{std::nullopt, w.w64}));
    } else {
      EXPECT_TRUE(other.listing.empty());
    }
    // A two-channel waveform from core 0's last channel leaves core 1 a placeholder only.
    EXPECT_EQ(group.call("playWave", {stringArg(""), waveArg(w.stereo)}).error, "no waveform found in function playWave");
    EXPECT_EQ(group.call("playWaveDigTrigger", {constArg(1), waveArg(w.w128)}).error,
              "function 'playWaveDigTrigger' is not supported in multi-core mode");
  }
}

// Covers the plays that need no waveform first, each on a fresh library, and then the RMDEN plays
// on one library with a shared wave table.
TEST(BuiltinPlays, PlaysOfZerosHoldsAndTheOlderArchitecture) {
  const std::string below = "play length 10 is below minimum of 16 samples, will be extended";
  // The `playZero` limit is exclusive: 131072 is refused and 131064, one step of 8 lower, passes.
  // 3e9 does not fit a signed 32-bit integer and is refused earlier, by argument index. The
  // `playWaveVorta` deprecation warning is expected even where the call is then refused, so it has
  // to be raised before the arguments are checked. In the last row, 2355205 is 0x23F005: the
  // arguments 1026, 3, 16 and 5 appear as 2, 3, 15 and 5 at bits 20, 16, 12 and 0, the third
  // stored less one.
  expectCalls({
      {kRmden, "playZero", {constArg(10)}, {"play R0"}, {below}, ""},
      {kRmden, "playZero", {constArg(20)}, {"play R0"}, {"play length 20 is not aligned to 8 samples and will be extended to 24 samples"}, ""},
      {kRmden, "playZero", {constArg(131072)}, {}, {}, "function 'playZero' expects argument 1 to be less than 131072"},
      {kRmden, "playZero", {constArg(131064)}, {"play R0"}, {}, ""},
      {kRmden, "playZero", {varArg(3)}, {}, {}, "playZero can't be called with var arguments"},
      {kRmdut, "playZero", {varArg(3)}, {"play R0"}, {}, ""},
      {kRmden, "playZero", {constArg(32), constArg(3), constArg(4)}, {}, {},
       "function 'playZero' expects 2 or fewer argument(s), 3 arguments given"},
      {kRmden, "playZero", {constArg(3e9)}, {}, {}, "invalid value for argument 0 of function playZero", 0},
      {kWkfeb, "playHold", {constArg(32)}, {"play R0"}, {}, ""},
      {kRmden, "playHold", {constArg(32)}, {}, {}, "function 'playHold' not supported on RMDEN devices"},
      {kKvtut, "playWave", {}, {}, {}, "function 'playWave' not supported on KVTUT devices"},
      {kWkfeb, "playWaveDIO", {}, {"wvfet R0, 1024"}, {}, ""},
      {kKvtys, "playWaveDIO", {}, {"wvfet R0, 4096"}, {}, ""},
      {kWkfeb, "playWaveDIO", {constArg(1)}, {}, {}, "function 'playWaveDIO' expects no arguments"},
      {kWkfeb, "playWaveVorta", {constArg(1025)}, {"wvfet R0, 9216"}, {{"function 'playWaveVorta' is deprecated, please use 'executeTableEntry'"}}, ""},
      {kWkfeb, "playWaveVorta", {constArg(1024), constArg(100)}, {"addi R1, R0, 100", "st R1, @111", "wvfet R0, 1024"},
       {{"function 'playWaveVorta' is deprecated, please use 'executeTableEntry'"}}, ""},
      {kWkfeb, "playWaveVorta", {constArg(5)}, {}, {{"function 'playWaveVorta' is deprecated, please use 'executeTableEntry'"}},
       "Invalid Vorta data_type provided"},
      {kWkfeb, "playWaveVorta", {cvarArg(1024)}, {}, {{"function 'playWaveVorta' is deprecated, please use 'executeTableEntry'"}},
       "function 'playWaveVorta' expects (const) as argument"},
      {kWkfeb, "executeTableEntry", {constArg(3), constArg(100)}, {"addi R1, R0, 100", "st R1, @111", "wvfet R0, 3"}, {}, ""},
      {kWkfeb, "executeTableEntry", {varArg(5)}, {"wvfet R5, 2048"}, {}, ""},
      {kKvtys, "executeTableEntry", {constArg(4095)}, {"wvfet R0, 4095"}, {}, ""},
      {kWkfeb, "executeTableEntry", {constArg(1025)}, {"wvfet R0, 9216"}, {}, ""},
      {kWkfeb, "configureFeedbackProcessing", {constArg(1026), constArg(3), constArg(16), constArg(5)},
       {"fb 2355205"}, {}, ""},
  });
  BuiltinLibrary pelmora(kRmden);
  const Waves w = addWaves(pelmora);
  const Called aux = pelmora.call("playAuxWave", {waveArg(w.w100)});
  ASSERT_EQ(aux.error, "");
  const auto auxNode = playNode(aux);
  ASSERT_NE(auxNode, nullptr);
  // The four auxiliary channels, w100 and three of zeros, interleaved into one waveform of their own.
  const auto interleaved = pelmora.wavetable().getWaveformByName(*auxNode->wavesPerDev[0]);
  ASSERT_NE(interleaved, nullptr);
  // The interleaved data must get a name of its own, or other plays of `w100` would pick up the
  // four-channel version.
  EXPECT_NE(interleaved->name, w.w100);
  // The trailing constant is the sample rate: 6 is refused, while the call without it went
  // through.
  EXPECT_EQ(pelmora.call("playAuxWave", {waveArg(w.w100), constArg(6)}).error,
            "playAuxWave sample rate can not be greater than 14.0 MHz");
  // A two-channel waveform's further channel is carried by the waveform, not looked up by name.
  EXPECT_NE(pelmora.call("playAuxWave", {waveArg(w.stereo)}).error, "tried to access uninitialized waveform");
  // Here it is the other way round: leaving the rate out is refused as too fast, and 2 is
  // accepted.
  EXPECT_EQ(pelmora.call("playDIOWave", {waveArg(w.w64)}).error, "playDIOWave sample rate can not be greater than 450 MHz");
  EXPECT_EQ(pelmora.call("playDIOWave", {waveArg(w.w64), constArg(2)}).error, "");
  // Offset 8 and length 32 stay within the 64 samples of `w64`.
  const Called indexed = pelmora.call("playWaveIndexed", {waveArg(w.w64), constArg(8), constArg(32)});
  ASSERT_EQ(indexed.error, "");
  ASSERT_EQ(indexed.listing.size(), 3u);
  EXPECT_EQ(indexed.listing[0], "addi R1, R0, 8");
  // The call hands on a chain of two nodes, not a lone play: the result's node sets the variable
  // from the loaded offset, and its `next` is the play node found at the last entry. Later code
  // that starts from the result must follow `next` to reach the play.
  EXPECT_EQ(indexed.result->node->type, Node::setvar);
  EXPECT_EQ(indexed.result->node->next, playNode(indexed));
  // The refusal names argument 2, the length, and not the offset before it.
  EXPECT_EQ(pelmora.call("playWaveIndexed", {waveArg(w.w64), constArg(10), constArg(60)}).errorIndex, 2);
  EXPECT_EQ(pelmora.call("playWaveIndexed", {waveArg(w.w64), constArg(70), constArg(4)}).error,
            "playWaveIndexed offset is higher than the waveform length itself");
  // A length of zero is answered with a warning that nothing will be played.
  EXPECT_EQ(pelmora.call("playWaveIndexed", {waveArg(w.w64), constArg(0), constArg(0)}).warnings,
            (std::vector<std::string>{"playWaveIndexed length is 0, no wave will be played"}));
}

// The order of the calls matters, since an index or a name given to a waveform stays in the wave
// table and decides how later calls are answered.
TEST(BuiltinPlays, AssignWaveIndex) {
  BuiltinLibrary library(kWkfeb);
  const Waves w = addWaves(library);
  const Called indexed = library.call("assignWaveIndex", {waveArg(w.w64), constArg(3)});
  ASSERT_EQ(indexed.error, "");
  const auto wave = library.wavetable().getWaveformByName(w.w64);
  // The waveform itself is changed, not just the node: it is marked for loading, takes the index
  // and gets the minimum length of 32 samples.
  EXPECT_TRUE(wave->load);
  EXPECT_EQ(wave->waveIndex, 3);
  EXPECT_EQ(wave->minLengthSamples, 32);
  ASSERT_NE(indexed.result->node, nullptr);
  EXPECT_EQ(indexed.result->node->type, Node::load);
  EXPECT_EQ(indexed.result->node->wavesPerDev[0], std::optional<std::string>(w.w64));
  // Assigning the same index again is harmless; the refusal below comes from asking for a
  // different one.
  EXPECT_EQ(library.call("assignWaveIndex", {waveArg(w.w64), constArg(3)}).error, "");
  EXPECT_EQ(library.call("assignWaveIndex", {waveArg(w.w64), constArg(4)}).error,
            "waveform " + w.w64 + " has already assigned index");
  // The optional third argument gives a name, under which the table must afterwards find a
  // waveform.
  EXPECT_EQ(library.call("assignWaveIndex", {waveArg(w.w100), constArg(5), stringArg("named_1")}).error, "");
  EXPECT_NE(library.wavetable().getWaveformByName("named_1"), nullptr);
  EXPECT_EQ(library.call("assignWaveIndex", {waveArg(w.w128), constArg(6), stringArg("named_1")}).error,
            "waveform name named_1 is already in use, please make sure to use unique waveform names.");
  // The expected text is read from the message table by number, so rewording that message does not
  // break this test.
  const std::string invalidName = ErrorMessages::messages.at(ErrorMessageT(254));
  // The names break the rules in turn by a leading digit, a dash, a space and by being empty. An
  // empty name is refused like the rest and not treated as if it had been left out.
  for (const std::string name : {"1abc", "a-b", "a b", ""}) {
    EXPECT_EQ(library.call("assignWaveIndex", {waveArg(w.w128), constArg(7), stringArg(name)}).error, invalidName) << name;
  }
  EXPECT_EQ(library.call("assignWaveIndex", {waveArg(w.w128), varArg(2)}).error, "assignWaveIndex: only const waveform index allowed");
  EXPECT_EQ(library.call("assignWaveIndex", {waveArg(w.w128), constArg(3), constArg(4)}).error, "assignWaveIndex: unexpected arguments");
  EXPECT_EQ(library.call("assignWaveIndex", {}).error, "function 'assignWaveIndex' expects at least 2 argument(s), 0 arguments given");
  // The waveforms take every argument: no index to read, and nothing read past the list.
  EXPECT_EQ(library.call("assignWaveIndex", {waveArg(w.w128)}).error,
            "function 'assignWaveIndex' expects at least 2 argument(s), 1 arguments given");
  // The second waveform is taken as one more waveform, so no argument is left for the index. The
  // text still reports the plain count of 2, although it asks for at least 2.
  EXPECT_EQ(library.call("assignWaveIndex", {waveArg(w.w128), waveArg(w.w64)}).error,
            "function 'assignWaveIndex' expects at least 2 argument(s), 2 arguments given");
  // 1e300 lies far outside the range of any built-in integer type, and converting such a double in
  // C++ is undefined, so the range has to be checked before the conversion.
  EXPECT_EQ(library.call("assignWaveIndex", {waveArg(w.w128), constArg(1e300)}).error,
            "invalid value for argument 1 of function assignWaveIndex");
}

}  // namespace
}  // namespace oxmira::testing
