// The instructions the planner puts in front of the placeholders, over the architecture (Pelmora on kind 1,
// Vantok on kinds 2 and 16), a cache managed by the compiler or by the device, programs that fit or not,
// indexed plays, double buffers and FIFO play; and the helpers the selection shares.

#include <tuple>

#include "prefetch_test_support.h"
#include "support/exception_message.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"

namespace oxmira::testing {
namespace {

struct CommandRow {
  const char* name;
  std::string program;
  PlanOptions options;
  // The filled listing (registers and labels renumbered; entries without instruction left out).
  std::vector<std::string> listing;
};

void expectCommands(const std::vector<CommandRow>& rows) {
  for (const CommandRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Planned planned = planProgram(row.program, row.options);
    EXPECT_EQ(planned.failure, "");
    EXPECT_EQ(planned.messages, std::vector<LineMessage>{});
    EXPECT_EQ(planned.listing, row.listing);
  }
}

TEST(PlanCommands, SelectionOverArchitectureCacheAndFit) {
  const std::string one = "wave a = rect(2048, 0.5);\nplayWave(a);";
  // A load at the program start fetches the waveform (cache address only when the cache is the compiler's,
  // the wait only on Pelmora, where it is an instruction); the play reads the cache.
  expectCommands({
      {"Pelmora, compiler-managed cache, fits", one, {.kind = AwgDeviceType::rmden},
       {"start0:", "cwvf 5242753", "addi R1, R0, 4096", "addi R2, R0, 0", "prf R1, R2, 4096", "wprf", "[load]",
        "wvf R2, R0, 4096", "[play]", "wwvf", "nop", "end"}},
      {"Vantok, compiler-managed cache, fits", one,
       {.kind = AwgDeviceType::wkfeb, .waveformCache = false, .fifoPlay = false},
       {"start0:", "cwvf 5242753", "addi R1, R0, 0", "addi R2, R0, 0", "prf R1, R2, 4096", "st R0, @146", "[load]",
        "wvfe R2, 4096", "[play]", "wwvf", "nop", "end"}},
      {"Vantok, device-managed cache with FIFO play: the fetch in whole blocks", one, {.kind = AwgDeviceType::wkfeb},
       {"start0:", "cwvf 5242753", "addi R1, R0, 0", "prf R1, R0, 4096", "st R0, @146", "[load]", "wvfe R1, 4096",
        "[play]", "wwvf", "nop", "end"}},
      // The mapped placement reserves the leading cache lines of the waveform; the device fetches them
      // itself, so without FIFO play the load only sets the address.
      {"Vantok, device-managed cache without FIFO play: no fetch", one, {.kind = AwgDeviceType::kvtys},
       {"start0:", "cwvf 5242753", "addi R1, R0, 0", "st R0, @146", "[load]", "wvfe R1, 4096", "[play]", "wwvf",
        "nop", "end"}},
      {"Pelmora, indexed play that fits: the index shifted once per channel onto the cache address",
       "var i = getUserReg(0);\nwave a = rect(2048, 0.5);\nplayWaveIndexed(a, i, 512);", {.kind = AwgDeviceType::rmden},
       {"start0:", "cwvf 5242753", "addi R1, R0, 4096", "addi R2, R0, 0", "prf R1, R2, 4096", "wprf", "[load]",
        "ld R3, @0", "addi R4, R3, 0", "[setvar]", "addi R5, R4, 0", "ssl R5, R5", "addr R5, R2", "wvf R5, R0, 1024",
        "[play]", "wwvf", "nop", "end"}},
  });
}

// A waveform larger than the cache: its load fetches the first half of a double buffer, and the play
// streams through it, fetching each next half while the other plays, and plays the rest in a last block.
TEST(PlanCommands, DoubleBufferLoopComparedWhole) {
  const Planned planned = planProgram("wave big = rect(70000, 0.5);\nplayWave(big);", {.kind = AwgDeviceType::rmden});
  EXPECT_EQ(planned.failure, "");
  // 140000 bytes in an entry of 70016 (two halves of 35008, granularity 32 doubled): three whole halves of
  // 105024 bytes, then 34976 more; the toggle mask NOT(0 XOR 35008).
  EXPECT_EQ(planned.listing,
            (std::vector<std::string>{"start0:", "cwvf 5242753", "addi R1, R0, 4096", "addi R2, R0, 0",
                                      "prf R1, R2, 35008", "wprf", "[load]", "addi R3, R0, 109120", "addi R4, R2, 0",
                                      "addi R5, R1, 0", "play0:", "wvf R4, R0, 35008", "xnori R4, R4, -35009",
                                      "addi R5, R5, 35008", "addi R6, R5, 1", "subr R6, R3", "prf R5, R4, 35008",
                                      "wprf", "brgz R6, last0", "brz R0, play0", "last0:", "wvf R4, R0, 34976",
                                      "xnori R4, R4, -35009", "done0:", "[play]", "wwvf", "nop", "end"}));
  EXPECT_EQ(messageTexts(planned.messages),
            std::vector<std::string>{"waveforms are not fitting into cache memory, gapless playback is not guaranteed"});
}

// The frame's head (start label and root load) is kept out of the list until the planner puts it in front;
// a list written out as text is planned with the head in front all along. Both give the same filled list.
TEST(PlanCommands, HeadPlacedInFrontAsAListThatStartsWithIt) {
  TempDir folder;
  const std::vector<std::string> programs = {
      "var x = 1;",
      "wave a = rect(2048, 0.5);\nplayWave(a);",
      "wave a = rect(2048, 0.5);\nwave b = rect(4096, 0.25);\nvar i = getUserReg(0);\n"
      "if (i) {\n  playWave(a);\n} else {\n  playWave(b);\n}\nrepeat (3) {\n  playWave(1, a);\n}",
      "wave big = rect(70000, 0.5);\nplayWave(big);",
  };
  for (const AwgDeviceType kind : {AwgDeviceType::rmden, AwgDeviceType::wkfeb, AwgDeviceType::kvtys}) {
    for (const std::string& program : programs) {
      SCOPED_TRACE(program);
      const Planned apart = planProgram(program, {.kind = kind});
      const Planned whole = planProgram(program, {.kind = kind}, [&](TestCompiler& compiler) {
        compiler.config().asmListDumpFile = folder.file("list.asm");
      });
      EXPECT_EQ(apart.failure, "");
      EXPECT_EQ(apart.listing, whole.listing);
      EXPECT_EQ(apart.messages, whole.messages);
      EXPECT_EQ(apart.channelInfo, whole.channelInfo);
      // The head first: the start label, or the initial configuration in front of it.
      const auto start = std::find(apart.listing.begin(), apart.listing.end(), "start0:");
      ASSERT_NE(start, apart.listing.end());
      EXPECT_LE(start - apart.listing.begin(), 1);
    }
  }
}

// The placement finds each node's placeholder by entry id, whatever order the chain names them in: the
// next one in the list, the one found last (a load shares its play's entry), one further back or ahead.
// Each node's instructions go in front of its own placeholder and take its line; a node whose id no entry
// has is refused, also right after one that was found.
TEST(PlanCommands, PlaceholdersFoundInAnyOrder) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceType::rmden;
  const DeviceConstants& constants = getDeviceConstants(config.deviceType);
  const auto commands = std::make_shared<AsmCommands>(config.deviceType);
  // Entries: the root's placeholder, then placeholders at lines 10, 20 and 30 between instructions.
  const auto listWith = [&](std::vector<AsmList::Asm>& placeholders) {
    AsmList list;
    placeholders.clear();
    for (const int32_t line : {1, 10, 2, 20, 30, 3}) {
      commands->currentLine = line;
      if (line >= 10 || list.entries.empty()) {
        placeholders.push_back(commands->asmLoadPlaceholder());
        placeholders.back().sourceLine = line;
        list.append(placeholders.back());
      }
      if (line < 10) list.append(commands->nop());
    }
    return list;
  };
  struct Row {
    const char* name;
    // The placeholders the chain after the root names, by index (1: line 10, 2: line 20, 3: line 30); -1
    // for an id no entry has.
    std::vector<int> chain;
    // Per placeholder line, the instructions placed in front of it.
    std::map<int32_t, int> placed;
  };
  for (const Row& row : {
           Row{"in list order", {1, 2, 3}, {{10, 1}, {20, 1}, {30, 1}}},
           Row{"backwards", {3, 2, 1}, {{10, 1}, {20, 1}, {30, 1}}},
           Row{"one entry twice, then back to the start", {2, 2, 1, 3}, {{10, 1}, {20, 2}, {30, 1}}},
           Row{"skipping ahead", {3, 1}, {{10, 1}, {30, 1}}},
           Row{"an unknown id first", {-1}, {}},
           Row{"an unknown id behind a found one", {1, -1}, {}},
           Row{"an unknown id behind the last one", {3, -1}, {}},
       }) {
    SCOPED_TRACE(row.name);
    std::vector<AsmList::Asm> placeholders;
    AsmList list = listWith(placeholders);
    const std::shared_ptr<Node> root = placeholders[0].node;
    std::shared_ptr<Node> at = root;
    bool unknown = false;
    for (const int index : row.chain) {
      unknown = unknown || index < 0;
      at->next = std::make_shared<Node>(Node::awgReady, index < 0 ? 9999 : placeholders[index].id);
      at = at->next;
    }
    Prefetch planner(config, constants, commands, root, nullptr, {}, {});
    if (unknown) {
      EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { planner.fillInPlaceholders(std::move(list)); }),
                errMsg[ErrorMessageT::invalidPlaceholderId]);
      continue;
    }
    const AsmList filled = planner.fillInPlaceholders(std::move(list));
    std::map<int32_t, int> placed;
    int pending = 0;
    int32_t pendingLine = -1;
    for (const AsmList::Asm& entry : filled.entries) {
      if (entry.instruction.command == Assembler::st) {
        ++pending;
        pendingLine = entry.sourceLine;
      } else if (entry.node) {
        if (pending != 0) {
          EXPECT_EQ(pendingLine, entry.sourceLine);
          placed[entry.sourceLine] = pending;
        }
        pending = 0;
      }
    }
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(placed, row.placed);
  }
}

// The filled list of a long program goes over in runs between the placed instructions: each node's
// instructions right in front of its placeholder (two at one entry, one at the last entry), every other
// entry in its order, and the cancel callback asked as the list is put together,
// once in every 4,096 entries also where nothing is placed, so that a cancellation there ends the filling.
TEST(PlanCommands, LongListFilledInRunsAndAskedOnTheWay) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceType::rmden;
  const DeviceConstants& constants = getDeviceConstants(config.deviceType);
  const auto commands = std::make_shared<AsmCommands>(config.deviceType);
  struct Filling {
    std::vector<std::string> around;
    // Every entry's command and line, and whether it carries a node, in order.
    std::vector<std::tuple<int, int32_t, bool>> entries;
    std::size_t size = 0;
    int asked = 0;
    bool interrupted = false;
  };
  // The root's placeholder, then `nops` instructions with placeholders at position 4095 (placed at twice)
  // and at the end. The callback answers true from its ask after `after` on. A `tight` list has no room
  // beyond its entries.
  const auto fill = [&](std::size_t nops, int after, bool tight = false) {
    AsmList list;
    const AsmList::Asm root = commands->asmLoadPlaceholder();
    list.append(root);
    std::vector<int32_t> ids;
    const auto placeholderAt = [&](std::size_t line) {
      AsmList::Asm placeholder = commands->asmLoadPlaceholder();
      placeholder.sourceLine = static_cast<int32_t>(line);
      ids.push_back(placeholder.id);
      list.append(std::move(placeholder));
    };
    for (std::size_t i = 0; i < nops; ++i) {
      if (i == 4094) placeholderAt(i);
      list.append(commands->nop());
    }
    placeholderAt(nops);
    if (tight) list.entries.shrink_to_fit();
    std::shared_ptr<Node> at = root.node;
    for (const int32_t id : {ids[0], ids[1], ids[0]}) {
      at->next = std::make_shared<Node>(Node::awgReady, id);
      at = at->next;
    }
    auto cancel = std::make_shared<CountingCancel>(after);
    Prefetch planner(config, constants, commands, root.node, nullptr, {}, cancel);
    Filling result;
    try {
      const AsmList filled = planner.fillInPlaceholders(std::move(list));
      result.size = filled.entries.size();
      for (const AsmList::Asm& entry : filled.entries) {
        result.entries.emplace_back(static_cast<int>(entry.instruction.command), entry.sourceLine,
                                    entry.node != nullptr);
      }
      // The kinds of the entries around the placeholders: "st", "nop" or "[n]" for the one at line n.
      for (std::size_t i = 0; i < filled.entries.size(); ++i) {
        const AsmList::Asm& entry = filled.entries[i];
        if (!entry.node || entry.node == root.node) continue;
        for (std::size_t k = i - 3; k <= std::min(i + 1, filled.entries.size() - 1); ++k) {
          const AsmList::Asm& near = filled.entries[k];
          result.around.push_back(near.node ? "[" + std::to_string(near.sourceLine) + "]"
                                            : near.instruction.command == Assembler::st ? "st"
                                                                                         : "nop");
        }
      }
    } catch (const VXInterruptException&) {
      result.interrupted = true;
    }
    result.asked = cancel->asked();
    return result;
  };
  constexpr int kNever = 1000000;
  const Filling shortList = fill(5000, kNever);
  const Filling longList = fill(3 * 4096 + 10, kNever);
  EXPECT_EQ(shortList.around,
            (std::vector<std::string>{"nop", "st", "st", "[4094]", "nop", "nop", "nop", "st", "[5000]"}));
  // The instructions and placeholders, the three stores and the root's configuration word.
  EXPECT_EQ(shortList.size, 5000 + 3 + 3 + 1);
  EXPECT_EQ(longList.size, 3 * 4096 + 10 + 3 + 3 + 1);
  // The long list's entries 4095, 8191 and 12287 are asked at; the short one's entry 4095 only.
  EXPECT_EQ(longList.asked - shortList.asked, 2);
  EXPECT_FALSE(longList.interrupted);
  const Filling stopped = fill(3 * 4096 + 10, longList.asked - 1);
  EXPECT_TRUE(stopped.interrupted);
  EXPECT_EQ(stopped.asked, longList.asked);
  // A list with room for the placed instructions (as one that doubled as it grew) is filled where it lies,
  // one without into a list of its own: the same entries, asked as often, stopped alike.
  for (const std::size_t nops : {std::size_t{5000}, std::size_t{3 * 4096 + 10}}) {
    SCOPED_TRACE(nops);
    const Filling roomy = fill(nops, kNever);
    const Filling tight = fill(nops, kNever, true);
    EXPECT_EQ(tight.entries, roomy.entries);
    EXPECT_EQ(tight.around, roomy.around);
    EXPECT_EQ(tight.asked, roomy.asked);
    const Filling tightStopped = fill(nops, roomy.asked - 1, true);
    EXPECT_TRUE(tightStopped.interrupted);
    EXPECT_EQ(tightStopped.asked, roomy.asked);
  }
}

}  // namespace
}  // namespace oxmira::testing
