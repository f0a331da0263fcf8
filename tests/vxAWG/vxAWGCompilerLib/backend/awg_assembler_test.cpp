// The assembler: instruction words of the builders' entries on both sequencer generations and of
// assembler text, each checked against words packed field by field; the error report of every message;
// labels, the end word, the warnings for messages and the listing; the source-file and program-file entry
// points.

#include <gtest/gtest.h>

#include <elf.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "backend_test_support.h"
#include "support/exception_message.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/common/resources_exception.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "word_packer.h"

namespace oxmira::testing {
namespace {

using namespace words;

// Operands shared by the builder rows. Their numbers, 5 and 6, reappear as the register fields of
// the expected words.
const AsmRegister a(5);
const AsmRegister b(6);
// R0 is a real register and not the same as AsmRegister(), which is an absent one. Adding to R0 is
// how the builders load a constant.
const AsmRegister r0(0);

// The words a program of these words assembles to: the end word appended unless there is none.
std::vector<uint32_t> program(std::vector<uint32_t> body) {
  // An empty body stays empty, because assembling nothing gives no words at all rather than a lone
  // end word. A body of one nop becomes the nop and 0.
  if (!body.empty()) body.push_back(0);
  return body;
}

// What a builder gives on one generation: its words, or the text it refuses with.
struct Outcome {
  // No outcome given: the row's other column holds.
  Outcome() : given(false) {}
  // This constructor has to stay implicit: the rows initialise their columns from braced lists,
  // and an explicit constructor would be rejected there.
  Outcome(std::vector<uint32_t> madeWords) : words(std::move(madeWords)) {}  // NOLINT: rows list words alone
  Outcome(std::vector<uint32_t> madeWords, std::string text)
      : words(std::move(madeWords)), refusal(std::move(text)) {}
  // Empty when the builder refuses, so a refusal must come without words.
  std::vector<uint32_t> words;
  // Empty when the builder accepts; otherwise the exact text of the exception.
  std::string refusal;
  // False only after default construction. An Outcome made from an empty vector is still given,
  // and then means that no words are expected.
  bool given = true;
};

// Runs a builder for one device type and returns either the assembled words or the refusal. The
// label "top" goes in front so that the branch rows have a target; it makes no word itself, so
// "top" is address 0 and the expected words start with the builder's own.
Outcome build(AwgDeviceType kind, const std::function<AsmList(const AsmCommands&)>& builder) {
  const AsmCommands commands(kind);
  AsmList list;
  list.append(commands.asmLabel("top"));
  // Only the builder runs inside the try. A ResourcesException thrown while the list is assembled
  // below would escape and fail the test instead of passing for a refusal.
  try {
    list.append(builder(commands));
  } catch (const ResourcesException& refusal) {
    return {std::vector<uint32_t>{}, refusal.what()};
  }
  return {wordsOf(list, kind)};
}

// Some builders return a single entry and others a list. This wraps the former so that all rows
// fit the one Build signature.
AsmList one(AsmList::Asm entry) {
  AsmList list;
  list.append(entry);
  return list;
}

// Makes an immediate of the unsigned address kind, which the addiu, andiu, oriu and xnoriu rows
// pass, in place of the signed integer the other rows use.
Immediate address(uint32_t value) {
  return Immediate(detail::AddressImpl<unsigned int>{value});
}

// A row states what one builder gives on both generations. Words and refusal are both compared, so
// a builder that refuses must give no words, and one that accepts must give no text.
TEST(AwgAssembler, BuildersMakeTheWordsOfEachGeneration) {
  using Build = std::function<AsmList(const AsmCommands&)>;
  struct Row {
    const char* name;
    Build build;
    // Expected for AwgDeviceType::rmden; the column after it is for AwgDeviceType::kvtys.
    Outcome pelmora;
    // Not given: as on Pelmora.
    Outcome vantok;
  };
  // Default constructed, so its given flag is false and the loop below takes the first column for
  // both types.
  const Outcome same;
  // Negative immediates appear as their low 20 bits: -1 is 0xFFFFF and -7 is 0xFFFF9. Values too
  // wide for the field split at bit 12, so 600000 becomes 1984 and 146, since 146 * 4096 + 1984 =
  // 600000. The addi32 row makes two words even for 5, with an upper part of 0. The end row is not
  // wrapped in program(), because an explicit end gets no second end word after it. On the newer
  // type, wprf is accepted but leaves no words.
  const std::vector<Row> rows = {
      {"addi",
       [](auto& c) { return c.addi(a, b, Immediate(5)); },
       {program({aluWord(kAddi, 5, 6, 5)})},
       same},
      {"addi split",
       [](auto& c) { return c.addi(a, b, Immediate(524287)); },
       {program({aluWord(kAddi, 5, 6, 4095), aluWord(kAddiu, 5, 5, 127)})},
       same},
      {"addi -1",
       [](auto& c) { return c.addi(a, b, Immediate(-1)); },
       {program({aluWord(kAddi, 5, 6, 0xFFFFF)})},
       same},
      {"andi split",
       [](auto& c) { return c.andi(a, b, Immediate(0x12345678)); },
       {program({aluWord(kAddi, 5, 0, 0x678), aluWord(kAddiu, 5, 5, 0x12345), aluWord(kAndr, 5, 6)})},
       same},
      {"andi",
       [](auto& c) { return c.andi(a, b, Immediate(7)); },
       {program({aluWord(kAndi, 5, 6, 7)})},
       same},
      {"ori", [](auto& c) { return c.ori(a, b, Immediate(7)); }, {program({aluWord(kOri, 5, 6, 7)})}, same},
      {"xnori",
       [](auto& c) { return c.xnori(a, b, Immediate(-7)); },
       {program({aluWord(kXnori, 5, 6, 0xFFFF9)})},
       same},
      {"addiu",
       [](auto& c) { return one(c.addiu(a, b, address(0xFFFFF))); },
       {program({aluWord(kAddiu, 5, 6, 0xFFFFF)})},
       same},
      {"andiu",
       [](auto& c) { return one(c.andiu(a, b, address(1))); },
       {program({aluWord(kAndiu, 5, 6, 1)})},
       same},
      {"oriu",
       [](auto& c) { return one(c.oriu(a, b, address(2))); },
       {program({aluWord(kOriu, 5, 6, 2)})},
       same},
      {"xnoriu",
       [](auto& c) { return one(c.xnoriu(a, b, address(3))); },
       {program({aluWord(kXnoriu, 5, 6, 3)})},
       same},
      {"addi32",
       [](auto& c) { return c.addi32(a, b, Immediate(5)); },
       {program({aluWord(kAddi, 5, 6, 5), aluWord(kAddiu, 5, 5, 0)})},
       same},
      {"addr", [](auto& c) { return one(c.addr(a, b)); }, {program({aluWord(kAddr, 5, 6)})}, same},
      {"subr", [](auto& c) { return one(c.subr(a, b)); }, {program({aluWord(kSubr, 5, 6)})}, same},
      {"andr", [](auto& c) { return one(c.andr(a, b)); }, {program({aluWord(kAndr, 5, 6)})}, same},
      {"orr", [](auto& c) { return one(c.orr(a, b)); }, {program({aluWord(kOrr, 5, 6)})}, same},
      {"xnorr", [](auto& c) { return one(c.xnorr(a, b)); }, {program({aluWord(kXnorr, 5, 6)})}, same},
      {"ssl",
       [](auto& c) { return one(c.ssl(a)); },
       {program({aluWord(kSsl, 5, 5)})},
       {program({aluWord(kSsl, 5, 0)})}},
      {"ssr",
       [](auto& c) { return one(c.ssr(a)); },
       {program({aluWord(kSsr, 5, 5)})},
       {program({aluWord(kSsr, 5, 0)})}},
      {"asmZero", [](auto& c) { return one(c.asmZero(a)); }, {program({aluWord(kAddi, 5, 0, 0)})}, same},
      {"asmOne", [](auto& c) { return one(c.asmOne(a)); }, {program({aluWord(kAddi, 5, 0, 1)})}, same},
      {"ld", [](auto& c) { return one(c.ld(a, 7)); }, {program({ldWord(5, 7)})}, same},
      {"st", [](auto& c) { return one(c.st(a, 1023)); }, {program({controlWord(kSt, 5, 1023)})}, same},
      {"ldio", [](auto& c) { return one(c.ldio(a, true)); }, {program({ldWord(5, 510)})}, same},
      {"sdio", [](auto& c) { return one(c.sdio(a, false)); }, {program({controlWord(kSt, 5, 32)})}, same},
      {"sid", [](auto& c) { return one(c.sid(a, false)); }, {program({controlWord(kSt, 5, 33)})}, same},
      {"ltrig", [](auto& c) { return one(c.ltrig(a)); }, {program({ldWord(5, 34)})}, same},
      {"strig", [](auto& c) { return one(c.strig(a)); }, {program({controlWord(kSt, 5, 34)})}, same},
      {"sinttrig", [](auto& c) { return one(c.sinttrig(a)); }, {program({controlWord(kSt, 5, 35)})}, same},
      {"lcnt", [](auto& c) { return one(c.lcnt(a, 3)); }, {program({ldWord(5, 103)})}, same},
      {"ldiotrig",
       [](auto& c) { return one(c.ldiotrig(a)); },
       {program({ldWord(5, 96)})},
       {program({ldWord(5, 104)})}},
      {"wait on trigger bit",
       [](auto& c) { return one(c.asmWtrigLSPlaceholder(3)); },
       {program({controlWord(kSt, 0, 67)})},
       same},
      {"sync Vantok",
       [](auto& c) { return one(c.asmSyncVantok()); },
       {program({controlWord(kSt, 0, 110)})},
       same},
      {"smap",
       [](auto& c) { return c.smap(a, b, 5); },
       {program({aluWord(kAddi, 5, 0, 5), controlWord(kSt, 5, 98), controlWord(kSt, 6, 99)})},
       same},
      {"smap split",
       [](auto& c) { return c.smap(a, b, 600000); },
       {program({aluWord(kAddi, 5, 0, 600000 & 0xFFF), aluWord(kAddiu, 5, 5, 600000 >> 12),
                 controlWord(kSt, 5, 98), controlWord(kSt, 6, 99)})},
       same},
      {"unsyncPelmora",
       [](auto& c) { return c.unsyncPelmora(); },
       {program({controlWord(kSt, 0, 68), controlWord(kSt, 0, 69)})},
       same},
      {"prf", [](auto& c) { return one(c.prf(a, b, 100)); }, {program({aluWord(kPrf, 5, 6, 100)})}, same},
      {"wvf", [](auto& c) { return one(c.wvf(a, b, 9)); }, {program({aluWord(kWvf, 5, 6, 9)})}, same},
      {"wvf from R0",
       [](auto& c) { return one(c.wvf(a, r0, 9)); },
       {program({aluWord(kWvf, 5, 0, 9)})},
       {program({controlWord(kWvfe, 5, 9)})}},
      {"wvfi",
       [](auto& c) { return one(c.wvfi(a, r0, 9)); },
       {program({aluWord(kWvfi, 5, 0, 9)})},
       {{}, "WVFI is not a valid opcode"}},
      {"wvfi on a register",
       [](auto& c) { return one(c.wvfi(a, b, 9)); },
       {{}, "WVFI command without valid register"},
       {{}, "WVFI is not a valid opcode"}},
      {"wvfs",
       [](auto& c) { return one(c.wvfs(Assembler::playDummy, a, 8)); },
       {{}, "WVFS is not a valid opcode"},
       {program({wvfsWord(1, 5, 8)})}},
      {"wvfs without register",
       [](auto& c) { return one(c.wvfs(Assembler::playWave, AsmRegister(), 8)); },
       {{}, "WVFS is not a valid opcode"},
       {program({wvfsWord(0, 0, 8)})}},
      {"wvft",
       [](auto& c) { return one(c.wvft(a, 9)); },
       {{}, "WVFT is not a valid opcode"},
       {program({controlWord(kWvfet, 5, 9)})}},
      {"cwvf",
       [](auto& c) { return one(c.cwvf(0xFFFFFF)); },
       {program({controlWord(kCwvf, 0, 0xFFFFFF)})},
       same},
      {"cwvfr", [](auto& c) { return one(c.cwvfr(a)); }, {program({controlWord(kCwvfr, 5)})}, same},
      {"wtrig", [](auto& c) { return one(c.wtrig(a, b)); }, {program({aluWord(kWtrig, 5, 6)})}, same},
      {"wtrigi", [](auto& c) { return one(c.wtrigi(31)); }, {program({kWtrigi | 31})}, same},
      {"fb", [](auto& c) { return one(c.fb(0xFFFFFF)); }, {program({kFb | 0xFFFFFF})}, same},
      {"trap", [](auto& c) { return one(c.trap()); }, {program({kTrap})}, same},
      {"irpt", [](auto& c) { return one(c.irpt()); }, {program({kIrpt})}, same},
      {"wwvf", [](auto& c) { return one(c.wwvf()); }, {program({kWwvf})}, same},
      {"nop", [](auto& c) { return one(c.nop()); }, {program({kNop})}, same},
      {"end", [](auto& c) { return one(c.end()); }, {{0}}, same},
      // One code, two uses: the older generation prefetches explicitly, the newer waits for its play queue.
      {"wprf", [](auto& c) { return one(c.wprf()); }, {program({kWprf})}, Outcome{std::vector<uint32_t>{}}},
      {"wwvfq",
       [](auto& c) { return one(c.wwvfq()); },
       {{}, "WWVFQ is not a valid opcode"},
       {program({kWprf})}},
      // Branches to "top", the first word's address.
      {"br",
       [](auto& c) { return one(c.br("top", false)); },
       {program({controlWord(kBrz, 0, 0)})},
       {program({kJmp})}},
      {"brz",
       [](auto& c) { return one(c.brz(a, "top", false)); },
       {program({controlWord(kBrz, 5, 0)})},
       same},
      {"brnz",
       [](auto& c) { return one(c.brnz(a, "top", false)); },
       {program({controlWord(kBrnz, 5, 0)})},
       same},
      {"brgz",
       [](auto& c) { return one(c.brgz(a, "top", false)); },
       {program({controlWord(kBrgz, 5, 0)})},
       same},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Picks the second column only if the row supplies one. A row that expects nothing on the
    // newer type must therefore pass an empty vector, not a default Outcome.
    const Outcome& vantok = row.vantok.given ? row.vantok : row.pelmora;
    for (const auto& [kind, expected] :
         {std::pair{AwgDeviceType::rmden, row.pelmora}, std::pair{AwgDeviceType::kvtys, vantok}}) {
      const Outcome got = build(kind, row.build);
      EXPECT_EQ(got.words, expected.words) << AWGCompilerConfig::getAwgDeviceTypeString(kind);
      EXPECT_EQ(got.refusal, expected.refusal) << AWGCompilerConfig::getAwgDeviceTypeString(kind);
    }
  }
  // The synchronisation of the older generation: 10 words for the first core, 9 for the others.
  EXPECT_EQ(build(AwgDeviceType::rmden, [](auto& c) { return c.syncPelmora(a, b, true); }).words,
            program({aluWord(kAddi, 6, 0, 0), aluWord(kAddiu, 6, 6, 1024), aluWord(kAddi, 5, 0, 1),
                     controlWord(kSt, 5, 68), aluWord(kAddi, 5, 0, 0), aluWord(kAddiu, 5, 5, 2048),
                     aluWord(kWtrig, 5, 5), controlWord(kSt, 0, 68), aluWord(kWtrig, 6, 6),
                     controlWord(kSt, 0, 68)}));
  // Here the order turns round: the wait with 0x800000 comes first, and only then is R5 reused for
  // the 1 stored to 69. Both variants end with the wait on R6 and a store of R0 that clears their
  // own address.
  EXPECT_EQ(build(AwgDeviceType::rmden, [](auto& c) { return c.syncPelmora(a, b, false); }).words,
            program({aluWord(kAddi, 6, 0, 0), aluWord(kAddiu, 6, 6, 1024), aluWord(kAddi, 5, 0, 0),
                     aluWord(kAddiu, 5, 5, 2048), aluWord(kWtrig, 5, 5), aluWord(kAddi, 5, 0, 1),
                     controlWord(kSt, 5, 69), aluWord(kWtrig, 6, 6), controlWord(kSt, 0, 69)}));
}

// Runs whole texts through the parser and the encoder. The failure text is checked before the
// words, so a text that does not assemble shows its reason first.
TEST(AwgAssembler, TextMakesTheWordsOfItsLines) {
  struct Row {
    std::string text;
    std::vector<uint32_t> words;
  };
  // Mnemonics and registers ignore case, and R01 is register 1. Label addresses count words, not
  // lines: three nops put loop at 3, while blank lines and comments add nothing. nop accepts
  // operands and drops them, and wprf and wwvfq give the same word. Text without instructions
  // gives no words, not even an end word.
  for (const Row& row : {
           Row{"addi R1, R0, 5\nend\n", {aluWord(kAddi, 1, 0, 5), 0}},
           Row{"addi R1, R0, 5", {aluWord(kAddi, 1, 0, 5), 0}},  // the last line needs no line break
           Row{"l15: addi r15, R0, -1 // a comment\n\n   \njmp l15",
               {aluWord(kAddi, 15, 0, 0xFFFFF), kJmp, 0}},
           Row{"ADDI R01, R00, 0x10\nAddiU R1, R1, 1048575",
               {aluWord(kAddi, 1, 0, 16), aluWord(kAddiu, 1, 1, 0xFFFFF), 0}},
           Row{"nop\nnop\nnop\nloop:\nbrz R2, loop", {kNop, kNop, kNop, controlWord(kBrz, 2, 3), 0}},
           Row{"wvfs 1, R4, 8\nwvfs 0, R4, 8", {wvfsWord(1, 4, 8), wvfsWord(0, 4, 8), 0}},
           Row{"ld R2, 0xFFFFF\nst R3, 1023\ncwvf 16777215\nfb 0\nwtrigi 31",
               {ldWord(2, 0xFFFFF), controlWord(kSt, 3, 1023), kCwvf | 0xFFFFFF, kFb, kWtrigi | 31, 0}},
           Row{"wprf\nwwvfq\nnop R1, R2, 7", {kWprf, kWprf, kNop, 0}},
           Row{"ssl R1, R2\nwvfe R3, 12\ncwvfr R4\nst R5",
               {aluWord(kSsl, 1, 2), controlWord(kWvfe, 3, 12), controlWord(kCwvfr, 4), controlWord(kSt, 5),
                0}},
           Row{"/* a block\n comment over lines */ addi R1, R0, 1", {aluWord(kAddi, 1, 0, 1), 0}},
           Row{"addi R1, R0, 1 #disableOpt\nend", {aluWord(kAddi, 1, 0, 1), 0}},
           Row{"", {}},
           Row{"\n\n", {}},
       }) {
    SCOPED_TRACE(row.text);
    const TextAssembly outcome = assembleText(row.text);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.words, row.words);
  }
}

// Checks two channels: the report, which names the line and the cause, and the exception, whose
// text is the same for all the rows.
TEST(AwgAssembler, ReportsEachErrorAtItsLine) {
  struct Row {
    std::string text;
    std::string report;
  };
  // Builds one line of the report, including its line break, so a row with two errors can join two
  // calls.
  const auto at = [](int line, const std::string& text) {
    return "Assembler Error (line: " + std::to_string(line) + "): " + text + "\n";
  };
  // The range rows sit one past their field: 32 for 5 bits, 2 for 1 bit, 1048576 for 20 and
  // 16777216 for 24. st has two limits: 1024 fits 20 bits but names no user register, while
  // 1048576 breaks both and is reported as out of range. Numbers beyond 32 bits are quoted as they
  // were written. The two-byte character gives two errors, one for each byte.
  for (const Row& row : {
           Row{"addi R16, R0, 5", at(1, "register does not exist")},
           Row{"nop\naddi R1, R0, 1048576", at(2, "value 1048576 is out of range for 20 bits")},
           Row{"wtrigi 32", at(1, "value 32 is out of range for 5 bits")},
           Row{"wvfs 2, R1, 0", at(1, "value 2 is out of range for 1 bits")},
           Row{"cwvf 16777216", at(1, "value 16777216 is out of range for 24 bits")},
           Row{"st R1, 1024", at(1, "user register does not exist, just 1024 registers available")},
           Row{"st R1, 1048576", at(1, "value 1048576 is out of range for 20 bits")},
           Row{"brz R1", at(1, "instruction brz (opcode 4) expects 2 arguments")},
           Row{"brz R1, a, b", at(1, "instruction brz (opcode 4) expects 2 arguments")},
           Row{"addr R1, R2, 3", at(1, "addr, subr, andr, orr and xnorr expect exactly 2 arguments")},
           Row{"addi R1",
               at(1, "instruction addi (opcode 3) expects at least 2 argument(s), 1 argument(s) given")},
           Row{"cwvf",
               at(1, "instruction cwvf (opcode 4) expects at least 1 argument(s), 0 argument(s) given")},
           Row{"end 5", at(1, "instruction end (opcode 0) expects 0 arguments")},
           Row{"ld R1", at(1, "instruction ld (opcode 1) expects 2 arguments")},
           Row{"addi 5, R0, 1", at(1, "wrong argument type, expected register")},
           Row{"addi R1, R0, R2", at(1, "wrong argument type, expected value")},
           Row{"jmp nowhere", at(1, "label 'nowhere' not found")},
           Row{"foo R1", at(1, "unknown command: foo")},
           Row{"a:\na: nop", at(2, "label a defined multiple times")},
           // Numbers beyond 32 bits, and what is no assembler text at all.
           Row{"addi R1, R0, 4294967296", at(1, "value 4294967296 is out of range for 32 bits")},
           Row{"addi R1, R0, 0x100000000", at(1, "value 0x100000000 is out of range for 32 bits")},
           Row{"addi R99999999999, R0, 1", at(1, "value R99999999999 is out of range for 32 bits")},
           Row{"addi R1,, R2", at(1, "syntax error, unexpected ',', expecting REGISTER or STRING or NUMBER")},
           Row{"nop\naddi R1, R0,",
               at(2, "syntax error, unexpected end of file, expecting REGISTER or STRING or NUMBER")},
           Row{"nop R1 R2", at(1, "syntax error, unexpected REGISTER, expecting end of file")},
           Row{"#disableOpt", at(1, "syntax error, unexpected DISABLE_OPT, expecting end of file")},
           Row{"nop */", at(1, "unexpected token '*/'")},
           Row{"nop . \"open", at(1, "Unexpected character") + at(1, "Unexpected character")},
           Row{"nop\n\xC3\xA9", at(2, "Unexpected character") + at(2, "Unexpected character")},
           Row{"placeholder # a # b", at(1, "line needs to contain exactly one '#' character")},
       }) {
    SCOPED_TRACE(row.text);
    const TextAssembly outcome = assembleText(row.text);
    EXPECT_EQ(outcome.report, row.report);
    EXPECT_EQ(outcome.failure, "Syntax error while assembling machine code");
  }
  // A line as long as a line can get, and nesting the grammar never stacks: no bound is reached.
  const std::string longLine = "nop " + std::string(1 << 20, ' ') + std::string(100000, ',');
  // About a million spaces and then 100000 commas: the line must end in the ordinary syntax error.
  EXPECT_EQ(assembleText(longLine).failure, "Syntax error while assembling machine code");
  // 100001 operands on one line are still read. nop drops them, so one nop word and the end word
  // remain.
  std::string manyOperands = "nop R1";
  for (int i = 0; i < 100000; ++i) manyOperands += ", R1";
  EXPECT_EQ(assembleText(manyOperands).words, (std::vector<uint32_t>{kNop, 0}));
}

// Feeds hand-built records to the assembler without going through text, then checks the listing
// printed from them.
TEST(AwgAssembler, BindsLabelsAndEndsThePrograms) {
  // Builds a record from its fields. A register left out is an absent one, not R0, and a label
  // name serves both to define a label and to name a branch target.
  const auto record = [](Assembler::Command command, AsmRegister dest = {}, AsmRegister src = {},
                         std::vector<Immediate> immediates = {}, std::string label = "") {
    Assembler made;
    made.command = command;
    made.destReg = dest;
    made.srcReg = src;
    made.immediates.assign(immediates.begin(), immediates.end());
    made.labelName = std::move(label);
    return made;
  };
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::wkfeb);
  // Takes a new assembler for each list, so no words or labels can carry over between these
  // checks.
  const auto assemble = [&](const std::vector<Assembler>& records) {
    AWGAssembler assembler(constants);
    assembler.assembleAsmList(records);
    return assembler.getOpcode();
  };
  // No records means no words; the end word is appended only to a program that has some.
  EXPECT_EQ(assemble({}), std::vector<uint32_t>{});
  const Assembler addi = record(Assembler::addi, AsmRegister(1), r0, {Immediate(5)});
  // With or without an explicit end record the result is the same: a program closes with one end
  // word. In 0x41000005 the second hex digit is the destination R1, the third the source R0, and
  // the rest the immediate 5.
  EXPECT_EQ(assemble({addi, record(Assembler::end)}), (std::vector<uint32_t>{0x41000005, 0}));
  EXPECT_EQ(assemble({addi}), (std::vector<uint32_t>{0x41000005, 0}));
  const Assembler nop = record(Assembler::nop);
  // Three words, then the label: the branch targets word 3; a second label of that name changes nothing.
  EXPECT_EQ(assemble({nop, nop, nop, record(Assembler::label, {}, {}, {}, "l"),
                      record(Assembler::brz, {}, AsmRegister(2), {}, "l"),
                      record(Assembler::label, {}, {}, {}, "l")}),
            (std::vector<uint32_t>{kNop, kNop, kNop, 0xF3200003, 0}));

  // One assembler for the listings below: each assembly prints its own program's words only.
  AWGAssembler assembler(constants);
  // Assembles and returns the listing. The address given shifts the printed addresses only after
  // assembly, so with 0x100 the first word prints as 00000100.
  const auto printed = [&](const std::vector<Assembler>& records, int firstAddress) {
    ::testing::internal::CaptureStdout();
    assembler.assembleAsmList(records);
    // Warnings and errors go to standard output, so an empty capture means that the assembly had
    // nothing to report.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::ostringstream listing;
    assembler.printOpcode(firstAddress, listing);
    return listing.str();
  };
  // A label behind the last instruction names the appended end word, which the listing prints.
  EXPECT_EQ(printed({record(Assembler::label, {}, {}, {}, "start"), addi, nop, nop,
                     record(Assembler::label, {}, {}, {}, "done")},
                    0x100),
            "start\n"
            "00000100: 41000005 \taddi R1, R0, 5\n"
            "00000101: 40000000 \tnop\n"
            "00000102: 40000000 \tnop\n"
            "done\n"
            "00000103: 00000000 \tend\n");
  // The same assembler on a second list.
  EXPECT_EQ(printed({nop, record(Assembler::addi, AsmRegister(2), r0, {Immediate(7)})}, 0),
            "00000000: 40000000 \tnop\n"
            "00000001: 42000007 \taddi R2, R0, 7\n"
            "00000002: 00000000 \tend\n");
  // Without the kept listing the words print alone, labels still named.
  assembler.setListingKept(false);
  // Words now print without their instruction text, except the appended end word, which still
  // shows its mnemonic.
  EXPECT_EQ(printed({record(Assembler::label, {}, {}, {}, "top"), nop, addi}, 0),
            "top\n"
            "00000000: 40000000\n"
            "00000001: 41000005\n"
            "00000002: 00000000 \tend\n");
}

// A message record only warns; what makes the first assembly fail is the operand that does not
// fit. Afterwards the same assembler is used again to show that the failure does not stick.
TEST(AwgAssembler, MessagesWarnAndCommentsMakeNoWord) {
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::kvten);
  AWGAssembler assembler(constants);
  Assembler message;
  message.command = Assembler::msg;
  // The text of a message travels as a string immediate.
  message.immediates.emplace_back(std::string("hello"));
  Assembler comment;
  comment.command = Assembler::comment;
  comment.commentText = "a note";
  Assembler nop;
  nop.command = Assembler::nop;
  Assembler wrong;
  wrong.command = Assembler::wtrigi;
  // wtrigi has a 5-bit operand, so 31 is the largest value it takes.
  wrong.immediates.emplace_back(99);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] {
              assembler.assembleAsmList({nop, message, wrong, comment});
            }),
            "Syntax error while assembling machine code");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The details appear only in this output, since the exception has a fixed text. The report is
  // followed by one extra line break.
  EXPECT_EQ(printed,
            "Warning (line: 2): contains asm print statement (msg or err)! \n"
            "Assembler Error (line: 3): value 99 is out of range for 5 bits\n\n");
  // The comment between the two nops takes no address and leaves no word behind.
  assembler.assembleAsmList({nop, comment, nop});
  EXPECT_EQ(assembler.getOpcode(), (std::vector<uint32_t>{kNop, kNop, 0}));
}

// A list assembles as its records copied out without the placeholders (entries without a command): the
// same words, listing and report, the lines of its messages counted without the placeholders.
TEST(AwgAssembler, AListAssemblesAsItsRecordsWithoutPlaceholders) {
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::kvten);
  const auto record = [](Assembler::Command command, std::vector<Immediate> immediates = {},
                         std::string label = "") {
    Assembler made;
    made.command = command;
    made.immediates.assign(immediates.begin(), immediates.end());
    made.labelName = std::move(label);
    return made;
  };
  // Everything one assembly can be observed by. It hides the Outcome of the builder test within
  // this function.
  struct Outcome {
    std::vector<uint32_t> words;
    std::string printed;
    std::string listing;
    std::string failure;
    // Compares all the members, so a single EXPECT_EQ covers words, output, listing and failure. A
    // new member joins the comparison by itself.
    bool operator==(const Outcome&) const = default;
  };
  // Generic over its argument, so the same steps run for an AsmList and for a vector of records.
  // Each run has its own assembler.
  const auto run = [&](const auto& program) {
    AWGAssembler assembler(constants);
    Outcome outcome;
    ::testing::internal::CaptureStdout();
    // The failure is caught and kept because one of the programs is meant to fail. It also lets
    // the code reach the end of the output capture, which has to be closed before the next run
    // starts one.
    try {
      assembler.assembleAsmList(program);
    } catch (const VXAWGCompilerException& failure) {
      outcome.failure = failure.what();
    }
    outcome.printed = ::testing::internal::GetCapturedStdout();
    // Read after a failure as well, so whatever words the assembler then holds must agree between
    // the two forms.
    outcome.words = assembler.getOpcode();
    std::ostringstream listing;
    assembler.printOpcode(0, listing);
    outcome.listing = listing.str();
    return outcome;
  };
  // An empty program, one with a label and a branch back to it, and one that warns and then fails
  // on 99.
  const std::vector<std::vector<Assembler>> programs = {
      {},
      {record(Assembler::label, {}, "top"), record(Assembler::nop), record(Assembler::brz, {}, "top"),
       record(Assembler::end)},
      {record(Assembler::nop), record(Assembler::msg, {Immediate(std::string("hello"))}),
       record(Assembler::wtrigi, {Immediate(99)}), record(Assembler::comment)},
  };
  // For the empty program the list still holds one placeholder, which must count as nothing. The
  // others get one more placeholder than they have records.
  for (const std::vector<Assembler>& records : programs) {
    SCOPED_TRACE(records.size());
    // A placeholder in front, between every two records and behind.
    AsmList list;
    list.append(AsmList::Asm{});
    for (const Assembler& one : records) {
      AsmList::Asm entry;
      entry.instruction = one;
      list.append(std::move(entry));
      list.append(AsmList::Asm{});
    }
    EXPECT_EQ(run(list), run(records));
  }
  // The messages above: their lines are those of the records.
  EXPECT_EQ(run(programs[2]).printed,
            "Warning (line: 2): contains asm print statement (msg or err)! \n"
            "Assembler Error (line: 3): value 99 is out of range for 5 bits\n\n");
}

// A record is encoded straight from its fields when it has the usual shape of its command; any other record
// goes through the operand line its text makes. Either way a record makes the words and the report its text
// makes: every command with every shape of registers and operand, in range or not, the label known or not.
TEST(AwgAssembler, RecordsMakeTheWordsAndReportOfTheirText) {
  // The generations encode some commands differently and refuse others, so each device type goes
  // through the full set of shapes.
  for (const AwgDeviceType kind : {AwgDeviceType::rmden, AwgDeviceType::wkfeb, AwgDeviceType::kvtys}) {
    const DeviceConstants constants = getDeviceConstants(kind);
    // Collects words, report and failure for records in the same structure that assembleText
    // returns, so the two can be compared member by member.
    const auto viaRecords = [&constants](const std::vector<Assembler>& records) {
      return assembleBy(constants, [&records](AWGAssembler& assembler) { assembler.assembleAsmList(records); });
    };
    // Register numbers start at 0, so the count itself is the first number that does not exist,
    // and beyond - 1 is the last valid one.
    const auto beyond = static_cast<int32_t>(constants.registerCount);
    // A shape is a list of register fields to set, as pointers to members, with their numbers.
    // Fields that are not listed stay absent, which gives commands too few, too many or misplaced
    // registers as well as their usual ones.
    const std::vector<std::vector<std::pair<AsmRegister Assembler::*, int32_t>>> registerShapes = {
        {},
        {{&Assembler::destReg, 3}},
        {{&Assembler::srcReg, 3}},
        {{&Assembler::srcReg, beyond}},
        {{&Assembler::destReg, 3}, {&Assembler::srcReg, 0}},
        {{&Assembler::firstReg, 2}, {&Assembler::srcReg, 4}},
        {{&Assembler::destReg, beyond}, {&Assembler::srcReg, 1}},
        {{&Assembler::firstReg, 1}, {&Assembler::srcReg, beyond - 1}},
        {{&Assembler::destReg, 1}, {&Assembler::firstReg, 2}, {&Assembler::srcReg, 3}},
    };
    const auto immediate = [](int32_t value) { return Immediate(value); };
    // The values lie on both sides of the limits: 31 and 32 for 5 bits, 1023 and 1024 for user
    // registers, 2^20 - 1 and 2^20, and 2^24. The labels are one that exists, one that does not,
    // and one next to an immediate.
    const std::vector<std::pair<std::vector<Immediate>, std::string>> operandShapes = {
        {{}, ""},
        {{immediate(7)}, ""},
        {{immediate(-1)}, ""},
        {{immediate(31)}, ""},
        {{immediate(32)}, ""},
        {{immediate(1023)}, ""},
        {{immediate(1024)}, ""},
        {{immediate((1 << 20) - 1)}, ""},
        {{immediate(1 << 20)}, ""},
        {{immediate(1 << 24)}, ""},
        {{Immediate(detail::AddressImpl<unsigned int>{4095})}, ""},
        {{}, "top"},
        {{}, "nowhere"},
        {{immediate(1), immediate(2)}, ""},
        {{immediate(1)}, "top"},
    };
    // Goes first in each program and makes no word, so a branch to "top" targets address 0.
    Assembler top;
    top.command = Assembler::label;
    top.labelName = "top";
    // Walks the table of mnemonics itself, so a command added there is tested without a change
    // here.
    for (const auto& [mnemonic, command] : Assembler::cmdMap()) {
      // Messages are left out; the test of warnings above covers a msg record.
      if (command == Assembler::msg || command == Assembler::err) continue;
      for (const auto& registers : registerShapes) {
        for (const auto& [immediates, label] : operandShapes) {
          // 9 register shapes, 15 operand shapes and these 2 variants make 270 records for each
          // mnemonic and device type.
          for (const bool lead : {false, true}) {
            Assembler record;
            record.command = command;
            for (const auto& [field, number] : registers) record.*field = AsmRegister(number);
            record.immediates.assign(immediates.begin(), immediates.end());
            record.labelName = label;
            if (lead) record.leadImmediates.emplace_back(1);
            const std::string text = "top:\n" + record.str(false) + "\n";
            SCOPED_TRACE(::testing::Message() << static_cast<int>(kind) << ": " << text);
            const TextAssembly fromText = assembleText(text, kind);
            const TextAssembly fromRecords = viaRecords({top, record});
            // No expected values are written down: the test demands agreement between the two
            // paths, and the tables above pin the words and messages themselves.
            EXPECT_EQ(fromRecords.words, fromText.words);
            EXPECT_EQ(fromRecords.report, fromText.report);
            EXPECT_EQ(fromRecords.failure, fromText.failure);
          }
        }
      }
    }
  }
}

// Follows one assembler through several programs. The order matters, because what writeToFile does
// depends on whether the last assembly left words behind.
TEST(AwgAssembler, SourceFilesAndItsOwnProgramFile) {
  TempDir folder;
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::wkfeb);
  AWGAssembler assembler(constants);
  const std::string missing = folder.file("missing.asm");
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { assembler.assembleFile(missing); }),
            "Input file '" + missing + "' does not exist");
  const std::string source = folder.file("prog.asm");
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before assembleFile opens it.
  std::ofstream(source) << "start: addi R1, R0, 5\nbrnz R1, start\n";
  assembler.assembleFile(source);
  EXPECT_EQ(assembler.getOpcode(), (std::vector<uint32_t>{0x41000005, controlWord(kBrnz, 1, 0), 0}));
  assembler.setMemoryOffset(0xFFFFFFFFu);  // plus 128 wraps in 32 bits
  const std::string image = folder.file("prog.elf");
  assembler.writeToFile(image);
  // The reader's fuzz target starts from this file too, when asked to write its seeds.
  if (const char* seeds = std::getenv("OXMIRA_ELF_SEED_DIR")) {
    // Without overwrite_existing the copy would fail as soon as a seed from an earlier run is
    // there.
    std::filesystem::copy_file(image, std::string(seeds) + "/assembler.elf",
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Writing the file uses up the words. The first check with none.elf below relies on this, as it
  // writes again without assembling.
  EXPECT_TRUE(assembler.getOpcode().empty());
  const ElfReader reader(image);
  // 0xFFFFFFFF + 128 is 127 modulo 2^32, the same 0x7f that readelf reports as the entry point
  // further down. 0xF4100000 is the brnz on R1 back to start at address 0.
  EXPECT_EQ(reader.getCode(), (std::pair<uint32_t, std::vector<uint32_t>>{127, {0x41000005, 0xF4100000, 0}}));
  EXPECT_EQ(reader.getSection(".comment").bytes(), "VX AWG Assembler Version 26.07");
  // Only the file name is stored, without the folder it was read from.
  EXPECT_EQ(reader.getSection(".filename").bytes(), "prog.asm");
  // The source is kept unchanged, line breaks included.
  EXPECT_EQ(reader.getSection(".asm").bytes(), "start: addi R1, R0, 5\nbrnz R1, start\n");
  // A second opinion from an independent reader, which needs readelf to be installed. Its error
  // output must be empty as well, since it can complain about a file and still exit with 0.
  const CommandResult readelf = runCommand({"readelf", "-hSW", image});
  EXPECT_EQ(readelf.exitStatus, 0);
  EXPECT_EQ(readelf.err, "");
  EXPECT_NE(readelf.out.find("Entry point address:               0x7f"), std::string::npos);

  // Nothing written without words, after a failed assembly, or to a folder that does not exist.
  const std::string none = folder.file("none.elf");
  assembler.writeToFile(none);
  EXPECT_FALSE(std::filesystem::exists(none));
  ::testing::internal::CaptureStdout();
  // After the failed assembly the assembler has nothing to write, so the call that follows must
  // again leave no file.
  EXPECT_THROW(assembler.assembleString("jmp nowhere"), VXAWGCompilerException);
  ::testing::internal::GetCapturedStdout();
  assembler.writeToFile(none);
  EXPECT_FALSE(std::filesystem::exists(none));
  // A successful assembly has to come first: without words writeToFile would return before it
  // tried the path, and the error for the missing folder would never appear.
  assembler.assembleString("nop");
  EXPECT_EQ(
      messageOf<VXAWGCompilerException>([&] { assembler.writeToFile(folder.file("no/such/file.elf")); }),
      "Could not write to file '" + folder.file("no/such/file.elf") + "': invalid path or filename");
}

}  // namespace
}  // namespace oxmira::testing
