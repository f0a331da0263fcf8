// The instruction builders the front end uses: the split of an immediate that does not fit its field, the
// register checks and the clamping of a compile-time value to 32 bits.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/common/resources_exception.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"
#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"
#include "vxAWG/vxAWGCompilerLib/wave_table_fixture.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira::testing {
namespace {

// Calls the instruction builders directly and compares what they return: rendered text, entry
// fields, the nodes hung on placeholders, or the message of a thrown ResourcesException. Where a
// test walks a table of rows, the table is built first, so builder calls written straight into a
// row have run before the first check. Some state outlives a call: currentLine is stamped on
// encoded entries, ids keep rising, and the play, prefetch and table builders mark the waveform
// they are given. The two registers here print as R5 and R6; R0 serves as the zero source in the
// expected listings.
const AsmRegister a(5);
const AsmRegister b(6);

// A constant outside the single-instruction range becomes a low 12-bit part and an upper 20-bit
// part. 524287 is 127 * 4096 + 4095, hence @4095 and @127; -524288 is 0xFFF80000 as 32 bits, hence
// @0 and @1048448. The rows pin both edges: 524286 and -524287 still take one instruction.
TEST(AsmCommands, ImmediatesBeyondTheFieldAreSplit) {
  AsmCommands commands;
  commands.currentLine = 7;
  struct Row {
    AsmList list;
    std::vector<std::string> listing;
  };
  // Initializers in braces are evaluated in order, so the comma expression in the last row sets
  // regNumber to 20 right before its ori draws a register. That makes the fresh register R20
  // whatever the earlier rows drew.
  for (const Row& row : {
           Row{commands.addi(a, b, Immediate(524286)), {"addi R5, R6, 524286"}},
           Row{commands.addi(a, b, Immediate(524287)), {"addi R5, R6, @4095", "addiu R5, R5, @127"}},
           Row{commands.addi(a, b, Immediate(-524287)), {"addi R5, R6, -524287"}},
           Row{commands.addi(a, b, Immediate(-524288)), {"addi R5, R6, @0", "addiu R5, R5, @1048448"}},
           Row{commands.addi(a, b, Immediate(detail::AddressImpl<unsigned int>{5})), {"addi R5, R6, 5"}},
           Row{commands.andi(a, b, Immediate(0x12345678)),
               {"addi R5, R0, @1656", "addiu R5, R5, @74565", "andr R5, R6"}},
           // One register as both: the constant goes to a fresh register, so that the source is still there.
           Row{(GlobalResources::regNumber = 20, commands.ori(a, a, Immediate(0x12345678))),
               {"addi R20, R0, @1656", "addiu R20, R20, @74565", "orr R5, R20"}},
       }) {
    // The listing shows the split and the loop after it shows that the added instructions carry
    // the same source line as the first one.
    EXPECT_EQ(renderListing(row.list), row.listing);
    for (const auto& entry : row.list.entries) EXPECT_EQ(entry.sourceLine, 7);
  }
  // Ids rise from one builder call to the next, even when both calls build the same instruction.
  const int32_t first = commands.addi(a, b, Immediate(1)).entries[0].id;
  EXPECT_LT(first, commands.addi(a, b, Immediate(1)).entries[0].id);
}

// Either operand may be the absent one: addi is tried without its destination, orr without its
// second register. The message starts with the instruction's name, so each builder needs its own
// text.
TEST(AsmCommands, RefusesAbsentRegisters) {
  AsmCommands commands;
  EXPECT_EQ(messageOf<ResourcesException>([&] { commands.addi(AsmRegister(), b, Immediate(1)); }),
            "addi command without valid register");
  EXPECT_EQ(messageOf<ResourcesException>([&] { commands.orr(a, AsmRegister()); }),
            "orr command without valid register");
}

// Clamping with a warning applies to 5e9 and -5e9 only. The number 3e9 still fits 32 unsigned bits
// and keeps its bit pattern, 3000000000 - 4294967296 = -1294967296. The text "5000000000" is
// reduced modulo 2^32 to 705032704, also without a warning.
TEST(AsmCommands, ClampsValuesBeyond32BitsWithAWarning) {
  std::vector<std::string> warnings;
  AsmCommands commands(AwgDeviceType::rmden, [&](const std::string& text) { warnings.push_back(text); });
  EXPECT_EQ(commands.toInt32(Value(5e9)), 2147483647);
  EXPECT_EQ(commands.toInt32(Value(-5e9)), -2147483647 - 1);
  EXPECT_EQ(commands.toInt32(Value(3e9)), -1294967296);
  EXPECT_EQ(commands.toInt32(Value("5000000000")), 705032704);
  // Exactly two warnings, in call order, which proves that the 3e9 and the text conversions stayed
  // silent.
  EXPECT_EQ(warnings, (std::vector<std::string>{"value 5e+09 is out of range for 32 bits",
                                                "value -5e+09 is out of range for 32 bits"}));
  // A fractional value is cut toward zero, not rounded: 2.9 becomes 2.
  EXPECT_EQ(renderListing(commands.addi(a, AsmRegister(0), Value(2.9))),
            std::vector<std::string>{"addi R5, R0, 2"});
}

// The device type given to the constructor decides the encoding, so the same call can render
// differently on the two objects.
TEST(AsmCommands, BranchesAndShiftsFollowTheArchitecture) {
  const AsmCommands older(AwgDeviceType::rmden);
  const AsmCommands newer(AwgDeviceType::kvtys);
  // The older form of an unconditional branch tests R0, which is zero, so brz is taken each time;
  // the newer form is a plain jmp.
  EXPECT_EQ(renderEntry(older.br("ret0", true)), "brz R0, ret0");
  EXPECT_EQ(renderEntry(newer.br("ret0", true)), "jmp ret0");
  EXPECT_TRUE(newer.br("ret0", true).disableOpt);
  EXPECT_EQ(renderEntry(newer.brz(a, "l", false)), "brz R5, l");
  // The second operand of a shift depends on the architecture: the register itself on the older
  // one, R0 on the newer one.
  EXPECT_EQ(renderEntry(older.ssl(a)), "ssl R5, R5");
  EXPECT_EQ(renderEntry(newer.ssr(a)), "ssr R5, R0");
  EXPECT_EQ(messageOf<ResourcesException>([&] { newer.brnz(AsmRegister(), "l", false); }),
            "BRNZ command without valid register");
  EXPECT_EQ(renderEntry(older.asmLabel("ret0")), "ret0:");
  EXPECT_EQ(older.asmLabel("ret0").sourceLine, 0);
}

// The entry stands for a point in the list rather than for work at run time, so it costs 0 cycles,
// against 1 for addi and 3 for brz.
TEST(AsmCommands, SetVariablePlaceholderCarriesItsNode) {
  AsmCommands commands;
  const AsmList::Asm entry = commands.asmSetVarPlaceholder(a);
  ASSERT_NE(entry.node, nullptr);
  EXPECT_EQ(entry.node->type, Node::setvar);
  // The shared id is the link between the node and its list entry; a change that renumbers one has
  // to renumber the other.
  EXPECT_EQ(entry.node->asmId, entry.id);
  EXPECT_EQ(renderEntry(entry), "setvar R5");
  EXPECT_EQ(Assembler::getCycles(entry.instruction.command), 0);
  EXPECT_EQ(Assembler::getCycles(Assembler::brz), 3);
  EXPECT_EQ(Assembler::getCycles(Assembler::addi), 1);
}

// Each row pairs an entry from the older architecture with one from the newer. For ldio, sdio and
// sid the differing address follows the bool argument, @32 or @510 for the first two and @33 or
// @511 for sid. The asmWtrigLSPlaceholder argument is added to 64: 3 gives 67 and 25 gives 89.
TEST(AsmCommands, FixedAddressesAndPlainInstructions) {
  const AsmCommands older(AwgDeviceType::rmden);
  const AsmCommands newer(AwgDeviceType::wkfeb);
  struct Row {
    AsmList::Asm olderEntry;
    AsmList::Asm newerEntry;
    std::string olderText;
    std::string newerText;
  };
  for (const Row& row : {
           Row{older.ld(a, 7), newer.ld(a, 7), "ld R5, @7", "ld R5, @7"},
           Row{older.st(a, 7), newer.st(a, 7), "st R5, @7", "st R5, @7"},
           Row{older.luser(a, 3), newer.luser(a, 3), "ld R5, @3", "ld R5, @3"},
           Row{older.suser(a, 3), newer.suser(a, 3), "st R5, @3", "st R5, @3"},
           Row{older.ldio(a, false), newer.ldio(a, true), "ld R5, @32", "ld R5, @510"},
           Row{older.sdio(a, false), newer.sdio(a, true), "st R5, @32", "st R5, @510"},
           Row{older.sid(a, false), newer.sid(a, true), "st R5, @33", "st R5, @511"},
           Row{older.ltrig(a), newer.strig(a), "ld R5, @34", "st R5, @34"},
           Row{older.sinttrig(a), newer.lcnt(a, 3), "st R5, @35", "ld R5, @103"},
           // The architectures differ here only.
           Row{older.ldiotrig(a), newer.ldiotrig(a), "ld R5, 96", "ld R5, 104"},
           Row{older.asmWtrigLSPlaceholder(3), newer.asmWtrigLSPlaceholder(25), "st R0, 67", "st R0, 89"},
           Row{older.asmSyncVantok(), newer.asmSyncVantok(), "st R0, @110", "st R0, @110"},
           Row{older.trap(), newer.trap(), "trap", "trap"},
           Row{older.wwvf(), newer.wwvf(), "wwvf", "wwvf"},
           // One code: the older architecture's prefetch wait, the newer one's wait for its play queue.
           Row{older.wprf(), newer.wwvfq(), "wprf", "wprf"},
           Row{older.fb(-3), newer.fb(0x12345), "fb -3", "fb 74565"},
           Row{older.nop(), newer.wvft(a, 9), "nop", "wvfet R5, 9"},
       }) {
    EXPECT_EQ(renderEntry(row.olderEntry), row.olderText);
    EXPECT_EQ(renderEntry(row.newerEntry), row.newerText);
    EXPECT_EQ(row.olderEntry.node, nullptr);
    EXPECT_FALSE(row.olderEntry.disableOpt);
  }
  // An instruction the architecture lacks is refused by an exception when it is built, so it never
  // reaches a list.
  EXPECT_EQ(messageOf<ResourcesException>([&] { older.wvft(a, 9); }), "WVFT is not a valid opcode");
  EXPECT_EQ(messageOf<ResourcesException>([&] { older.wwvfq(); }), "WWVFQ is not a valid opcode");
  EXPECT_EQ(newer.wprf().instruction.command, Assembler::none);  // the newer architecture prefetches itself
  EXPECT_FALSE(older.isCWVFRSupported());
  EXPECT_TRUE(newer.isCWVFRSupported());
}

// Unlike addi, addi32 emits two instructions even for a constant that would fit one: 5 gives @5
// and @0. For -1 both fields are all ones, 4095 and 1048575.
TEST(AsmCommands, ThirtyTwoBitLoadsAndMessages) {
  AsmCommands commands;
  commands.currentLine = 12;
  const AsmList small = commands.addi32(a, b, Immediate(5));
  EXPECT_EQ(renderListing(small), (std::vector<std::string>{"addi R5, R6, @5", "addiu R5, R5, @0"}));
  EXPECT_EQ(renderListing(commands.addi32(a, AsmRegister(0), Immediate(-1))),
            (std::vector<std::string>{"addi R5, R0, @4095", "addiu R5, R5, @1048575"}));
  // Both halves are marked disableOpt, including the one that adds @0.
  for (const auto& entry : small.entries) {
    EXPECT_TRUE(entry.disableOpt);
    EXPECT_EQ(entry.sourceLine, 12);
  }
  for (const bool isError : {false, true}) {
    // The percent sign has to come through unchanged, so the text must not be used as a format
    // string.
    const AsmList::Asm message = commands.asmMessage("hello %", isError);
    EXPECT_EQ(renderEntry(message), isError ? "err \"hello %\"" : "msg \"hello %\"");
    EXPECT_EQ(message.sourceLine, 0);
    EXPECT_TRUE(message.disableOpt);
  }
}

// The calls throw, so they are stored as functions and run one at a time inside the loop; written
// directly into the table, the first would end the test. The tag in a message can differ from the
// method's name: sid reports SDI.
TEST(AsmCommands, BuildersRefuseAbsentRegistersByTheirTag) {
  const AsmCommands commands(AwgDeviceType::kvtut);
  const AsmRegister none;
  struct Row {
    std::function<void()> build;
    std::string message;
  };
  for (const Row& row : {
           Row{[&] { commands.addi32(none, b, Immediate(1)); }, "addi32 command without valid register"},
           Row{[&] { commands.addi32(a, none, Immediate(1)); }, "addi32 command without valid register"},
           Row{[&] { commands.ld(none, 1); }, "LD command without valid register"},
           Row{[&] { commands.st(none, 1); }, "ST command without valid register"},
           Row{[&] { commands.luser(none, 1); }, "LUSER command without valid register"},
           Row{[&] { commands.suser(none, 1); }, "SUSER command without valid register"},
           Row{[&] { commands.ldio(none, false); }, "LDIO command without valid register"},
           Row{[&] { commands.sdio(none, false); }, "SDIO command without valid register"},
           Row{[&] { commands.sid(none, false); }, "SDI command without valid register"},
           Row{[&] { commands.ltrig(none); }, "LTRIG command without valid register"},
           Row{[&] { commands.strig(none); }, "STRIG command without valid register"},
           Row{[&] { commands.sinttrig(none); }, "SINTTRIG command without valid register"},
           Row{[&] { commands.lcnt(none, 0); }, "LCNT command without valid register"},
           Row{[&] { commands.ldiotrig(none); }, "LDIOTRIG command without valid register"},
       }) {
    EXPECT_EQ(messageOf<ResourcesException>(row.build), row.message);
  }
}

// A table of waveforms with the given channels and marker bytes (one value per channel).
struct PlayFixture {
  // Makes a waveform with one zero sample per channel. The marker list is padded with zeros or cut
  // to the channel count first, so that samples, markers and marker bits agree in length; wave(2)
  // therefore has markers {0, 0}.
  std::shared_ptr<WaveformFront> wave(uint16_t channels, std::vector<uint8_t> markers = {}) {
    auto made = table->newEmptyWaveform("w");
    markers.resize(channels, 0);
    made->signal = Signal(SampleValues(channels, 0.0), SampleMarkers(markers.begin(), markers.end()),
                          MarkerBitsPerChannel(markers));
    return made;
  }
  // The table creates the waveforms and is also handed to AsmCommands, so builders and waveforms
  // in one test refer to the same table.
  std::shared_ptr<WavetableFront> table = makeWavetable();
};

// The channel mask has one bit per channel, so 2 channels give 3 and 4 give 15. A single channel
// moves up one place when the first channel is empty, giving 2 instead of 1; with two channels the
// flag changes nothing. Marker bits take two places per channel: {1, 2} yields 01 and 11, which is
// 1 + 3 * 4 = 13, and a lone 3 on the second channel yields 3 * 4 = 12.
TEST(AsmCommands, PlayConfigurationFromTheWaveform) {
  PlayFixture fixture;
  const AsmCommands older(AwgDeviceType::rmdut, {}, fixture.table);
  const AsmCommands newer(AwgDeviceType::kvtys, {}, fixture.table);
  struct Row {
    const AsmCommands* commands;
    std::shared_ptr<WaveformFront> wave;
    bool firstChannelEmpty;
    uint32_t channelMask;
    uint32_t markerBits;
  };
  for (const Row& row : {
           Row{&newer, fixture.wave(1), true, 2, 0},
           Row{&newer, fixture.wave(1), false, 1, 0},
           Row{&newer, fixture.wave(2), true, 3, 0},
           Row{&newer, fixture.wave(4), false, 15, 0},
           Row{&older, fixture.wave(2, {1, 2}), false, 3, 0},  // no marker bits in the older word
           Row{&newer, fixture.wave(2, {1, 2}), false, 3, 13},
           Row{&newer, fixture.wave(1, {3}), true, 2, 12},
           Row{&newer, fixture.wave(2, {1, 1}), true, 3, 5},  // 5 is not below 4: not shifted
           Row{&newer, fixture.wave(32, std::vector<uint8_t>(32, 3)), false, 0, 0xFFFFFFFFu},
           Row{&newer, nullptr, false, 0, 0},
       }) {
    // Rate, suppress, trigger and the flags are the same for each row, so the fields compared
    // after dummy must come out equal with or without a waveform.
    const PlayConfig config =
        row.commands->genPlayConfig(row.wave, row.firstChannelEmpty, true, true, false, 3, 4, false, 1);
    EXPECT_EQ(config.channelMask, row.channelMask);
    EXPECT_EQ(config.markerBits, row.markerBits);
    EXPECT_EQ(config.dummy, row.wave == nullptr);
    EXPECT_EQ(config.rate, 3);
    EXPECT_EQ(config.suppress, 4u);
    EXPECT_EQ(config.trigger, 1u);
    EXPECT_TRUE(config.now);
    EXPECT_EQ(config.precompFlags, 0u);
  }
  // A missing waveform alone does not make a dummy play: with the other flags and the trigger
  // cleared as well, dummy stays false.
  EXPECT_FALSE(newer.genPlayConfig(nullptr, false, false, false, false, -1, 0, false, 0).dummy);
}

// The last constructor argument, 2, is the number of cores in the group and so the number of
// waveform slots in a node. The core index passed to asmPlay picks the slot whose waveform is
// configured and marked for loading.
TEST(AsmCommands, PlayPlaceholderNamesItsWaveformsPerCore) {
  PlayFixture fixture;
  const AsmCommands commands(AwgDeviceType::wkfeb, {}, fixture.table, 2);
  const auto w0 = fixture.wave(2);
  const AsmList::Asm played = commands.asmPlay({w0, nullptr}, 0, false, true, false, -1, 0, false,
                                               AsmRegister(4), 64, AsmRegister(), 0);
  ASSERT_NE(played.node, nullptr);
  EXPECT_EQ(played.node->type, Node::play);
  EXPECT_EQ(played.node->asmId, played.id);
  EXPECT_EQ(played.node->wavesPerDev, (Node::WaveSlots{w0->name, std::nullopt}));
  EXPECT_EQ(played.node->deviceIndex, 0);
  EXPECT_EQ(played.node->config.channelMask, 3u);
  EXPECT_FALSE(played.node->config.dummy);
  EXPECT_EQ(played.node->indexOffsetReg, AsmRegister(4));
  EXPECT_EQ(played.node->length, 64);
  EXPECT_TRUE(w0->load);
  // The waveform stores the encoded form of the node's configuration, so the two must be derived
  // from the same PlayConfig.
  EXPECT_EQ(static_cast<uint32_t>(w0->playConfig), played.node->config.encodeCwvf(-1));

  // The other core's slot is empty: a dummy play, and the first core's waveform stays as it was.
  const auto w1 = fixture.wave(1);
  const AsmList::Asm other = commands.asmPlay({w1, nullptr}, 1, false, false, false, -1, 0, false,
                                              AsmRegister(), 0, AsmRegister(), 0);
  EXPECT_EQ(other.node->deviceIndex, 1);
  EXPECT_TRUE(other.node->config.dummy);
  EXPECT_EQ(other.node->config.channelMask, 0u);
  EXPECT_FALSE(w1->load);

  // No waves: the group's empty slots and no core.
  const AsmList::Asm silent =
      commands.asmPlay({}, 1, false, false, false, -1, 0, false, AsmRegister(), 0, AsmRegister(), 0);
  // Core 1 was asked for, but without waves the node reports -1.
  EXPECT_EQ(silent.node->deviceIndex, -1);
  EXPECT_EQ(silent.node->wavesPerDev.size(), 2u);
  EXPECT_TRUE(silent.node->config.dummy);

  // An indexed waveform keeps its configuration word; a core index beyond the waves plays nothing.
  const auto indexed = fixture.wave(1);
  indexed->waveIndex = 3;
  indexed->playConfig = 77;
  commands.asmPlay({indexed}, 0, false, false, false, -1, 0, false, AsmRegister(), 0, AsmRegister(), 0);
  EXPECT_TRUE(indexed->load);
  EXPECT_EQ(indexed->playConfig, 77);
  EXPECT_TRUE(
      commands.asmPlay({indexed}, 5, false, false, false, -1, 0, false, AsmRegister(), 0, AsmRegister(), 0)
          .node->config.dummy);
}

// These entries have no instruction of their own: the command is none and the meaning sits in the
// node. A core is recorded only together with a waveform, which is why the prefetch of nullptr for
// core 1 reports -1.
TEST(AsmCommands, PlaceholdersCarryTheirNodes) {
  PlayFixture fixture;
  const AsmCommands commands(AwgDeviceType::wkfeb, {}, fixture.table, 2);
  const auto wave = fixture.wave(1);
  struct Row {
    AsmList::Asm entry;
    Node::NodeType type;
    int32_t deviceIndex;
  };
  for (const Row& row : {
           Row{commands.asmLoadPlaceholder(), Node::load, -1},
           Row{commands.asmSyncPlaceholderPelmora(), Node::syncPelmora, -1},
           Row{commands.asmRate(5), Node::rate, -1},
           Row{commands.asmSetPrecompFlags(3), Node::setprecomp, -1},
           Row{commands.asmLockPlaceholder(wave, 1), Node::lock, 1},
           Row{commands.asmUnlockPlaceholder(wave, 0), Node::unlock, 0},
           Row{commands.asmPrefetch(nullptr, 1, -1, 0), Node::plainload, -1},
       }) {
    ASSERT_NE(row.entry.node, nullptr);
    EXPECT_EQ(row.entry.node->type, row.type);
    EXPECT_EQ(row.entry.node->asmId, row.entry.id);
    EXPECT_EQ(row.entry.instruction.command, Assembler::none);
    EXPECT_EQ(row.entry.node->wavesPerDev.size(), 2u);
    EXPECT_EQ(row.entry.node->deviceIndex, row.deviceIndex);
    // Only the lock and unlock rows name a core; the index is checked here before it is used to
    // look into the slots.
    if (row.deviceIndex >= 0) {
      EXPECT_EQ(row.entry.node->wavesPerDev[static_cast<std::size_t>(row.deviceIndex)], wave->name);
    }
  }
  EXPECT_EQ(commands.asmRate(5).node->globalRate, 5);
  EXPECT_EQ(commands.asmSetPrecompFlags(3).node->defaultPrecompFlags, 3u);
  // This check has to come before the prefetch below, which sets load on the same waveform.
  EXPECT_FALSE(wave->load);  // lock and unlock do not load

  const AsmList::Asm prefetch = commands.asmPrefetch(wave, 1, 7, 128);
  EXPECT_EQ(prefetch.node->wavesPerDev[1], wave->name);
  EXPECT_EQ(prefetch.node->indexOffsetReg, AsmRegister(7));
  EXPECT_EQ(prefetch.node->length, 128);
  EXPECT_TRUE(wave->load);
  // A register number of -1 means that there is no index register, and gives an invalid
  // AsmRegister.
  EXPECT_FALSE(commands.asmPrefetch(nullptr, 0, -1, 0).node->indexOffsetReg.isValid());

  // A slot outside the group, or a lock without waveform, is the compiler's own fault, never a write out
  // of bounds.
  for (const std::function<void()>& broken : std::vector<std::function<void()>>{
           [&] { commands.asmLockPlaceholder(wave, 2); },
           [&] { commands.asmUnlockPlaceholder(wave, -1); },
           [&] { commands.asmPrefetch(wave, 9, -1, 0); },
           [&] { commands.asmLockPlaceholder(nullptr, 0); },
       }) {
    EXPECT_EQ(messageOf<ResourcesException>(broken), "unexpected error");
  }
}

// A table entry is built like a play but also carries its table index, here 7, and takes no
// trigger, so that field stays 0.
TEST(AsmCommands, CommandTablePlaceholder) {
  PlayFixture fixture;
  const AsmCommands commands(AwgDeviceType::kvtys, {}, fixture.table, 2);
  const auto wave = fixture.wave(1, {1});
  const AsmList::Asm entry = commands.asmTable(7, wave, 1, true, true, 3, 4, true, AsmRegister(2), 64);
  ASSERT_NE(entry.node, nullptr);
  const Node& node = *entry.node;
  EXPECT_EQ(node.type, Node::table);
  EXPECT_EQ(node.asmId, entry.id);
  EXPECT_EQ(node.tableIndex, 7);
  EXPECT_EQ(node.deviceIndex, 1);
  EXPECT_EQ(node.wavesPerDev, (Node::WaveSlots{std::nullopt, wave->name}));
  EXPECT_EQ(node.config.channelMask, 2u);  // one channel, played on the second
  // The marker bits move with the channel, two places for one channel: 1 becomes 4.
  EXPECT_EQ(node.config.markerBits, 4u);
  EXPECT_EQ(node.config.rate, 3);
  EXPECT_EQ(node.config.suppress, 4u);
  EXPECT_TRUE(node.config.is4Channel);
  EXPECT_TRUE(node.config.now);
  EXPECT_FALSE(node.config.hold || node.config.dummy);
  EXPECT_EQ(node.config.trigger, 0u);
  EXPECT_EQ(node.indexOffsetReg, AsmRegister(2));
  EXPECT_EQ(node.length, 64);
  EXPECT_TRUE(wave->load);
  // Without a waveform the entry still has its index, and no core.
  const AsmList::Asm empty = commands.asmTable(3, nullptr, 0, false, false, -1, 0, false, AsmRegister(), 0);
  EXPECT_EQ(empty.node->tableIndex, 3);
  EXPECT_EQ(empty.node->deviceIndex, -1);
  EXPECT_EQ(empty.node->config.channelMask, 0u);
  // This differs from asmPlay, where an empty list of waves gives a dummy play.
  EXPECT_FALSE(empty.node->config.dummy);
}

// Encoded instructions take the line set on the builder, have no node and leave disableOpt off
// unless the caller asks for it, as the brz below does.
TEST(AsmCommands, EncodedEntriesCarryTheBuildersLine) {
  AsmCommands commands(AwgDeviceType::kvtys);
  commands.currentLine = 9;
  const AsmList::Asm first = commands.wvf(a, b, 1);
  const AsmList::Asm second = commands.ssl(a);
  for (const AsmList::Asm* entry : {&first, &second}) {
    EXPECT_EQ(entry->sourceLine, 9);
    EXPECT_EQ(entry->node, nullptr);
    EXPECT_FALSE(entry->disableOpt);
  }
  EXPECT_NE(first.id, second.id);
  EXPECT_TRUE(commands.brz(a, "l", true).disableOpt);
  // The cast forces a play type outside the two accepted values, to show that the builder checks
  // the number before encoding it.
  EXPECT_EQ(
      messageOf<ResourcesException>([&] { commands.wvfs(static_cast<Assembler::PlayDummyType>(2), a, 1); }),
      "WVFS play type 2 is neither 0 nor 1");
  EXPECT_EQ(messageOf<ResourcesException>([&] { commands.wvf(AsmRegister(), b, 1); }),
            "WVF command without valid register");
  EXPECT_EQ(messageOf<ResourcesException>([&] { commands.prf(a, AsmRegister(), 1); }),
            "PRF command without valid register");
  EXPECT_EQ(messageOf<ResourcesException>([&] { commands.smap(AsmRegister(), b, 1); }),
            "SMAP command without valid register");
}

}  // namespace
}  // namespace oxmira::testing
