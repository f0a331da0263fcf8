// The instruction record: its operand types, the command table with its columns, the mnemonic look-ups
// both ways and the record's assembler text.

#include <gtest/gtest.h>

#include <sstream>

#include "vxAWG/vxAWGCompilerLib/lowering/assembler.h"

namespace oxmira::testing {
namespace {

Assembler recordOf(Assembler::Command command) {
  Assembler record;
  record.command = command;
  return record;
}

TEST(Assembler, RegistersAndImmediates) {
  EXPECT_FALSE(AsmRegister(-5).isValid());
  EXPECT_EQ(AsmRegister(-5).number(), 0);
  EXPECT_EQ(AsmRegister(-5), AsmRegister(-1));
  EXPECT_TRUE(AsmRegister(0).isValid());
  EXPECT_FALSE(AsmRegister(0) == AsmRegister(-1));
  EXPECT_EQ(AsmRegister::magicSkipRegister().number(), 0x7FFFFFFF);

  const Immediate text(std::string("hi there"));
  EXPECT_EQ(static_cast<int32_t>(text), -1);
  EXPECT_EQ(static_cast<uint32_t>(text), 0u);
  const Immediate allOnes(detail::AddressImpl<unsigned int>{4294967295u});
  EXPECT_EQ(toString(allOnes), "4294967295");
  EXPECT_EQ(static_cast<int32_t>(allOnes), -1);
  EXPECT_TRUE(allOnes.holdsUnsigned());
  EXPECT_EQ(toString(Immediate(-1)), "-1");
  EXPECT_EQ(static_cast<uint32_t>(Immediate(-1)), 0xFFFFFFFFu);
  EXPECT_FALSE(Immediate(5) == Immediate(detail::AddressImpl<unsigned int>{5}));
  std::ostringstream out;
  out << text;
  EXPECT_EQ(out.str(), "hi there");
  // A text compares by its characters; an empty one is still a text, not the number it reads as.
  const Immediate empty(std::string{});
  EXPECT_EQ(empty.kind(), Immediate::Kind::text);
  EXPECT_FALSE(empty == Immediate(0));
  EXPECT_FALSE(empty == Immediate(-1));
  EXPECT_EQ(empty, Immediate(std::string{}));
  EXPECT_EQ(text, Immediate(std::string("hi there")));
  EXPECT_FALSE(text == Immediate(std::string("hi")));
  EXPECT_EQ(Immediate().kind(), Immediate::Kind::integer);
  EXPECT_EQ(Immediate().asInt(), 0);
  // Copies hold their own text; a moved operand keeps its kind and value in its new place.
  Immediate copy = text;
  Immediate moved = std::move(copy);
  EXPECT_EQ(moved, text);
  EXPECT_EQ(toString(moved), "hi there");
}

// The operands of a list, each followed by ";".
template <class Values>
std::string texts(const Values& values) {
  std::string joined;
  for (const Immediate& value : values) joined += toString(value) + ";";
  return joined;
}

// The list keeps one operand in the record and moves to its own array at the second: every way of filling,
// copying, moving and emptying it keeps the operands in order.
TEST(Assembler, ImmediateLists) {
  ImmediateList list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  list.emplace_back(7);
  EXPECT_EQ(texts(list), "7;");
  list.push_back(Immediate(std::string("two")));
  list.emplace_back(detail::AddressImpl<unsigned int>{4294967295u});
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(texts(list), "7;two;4294967295;");
  EXPECT_EQ(list.front(), Immediate(7));
  EXPECT_EQ(list.back().asUnsigned(), 4294967295u);
  EXPECT_EQ(list.at(1).text(), "two");
  EXPECT_THROW(list.at(3), std::out_of_range);

  ImmediateList copy = list;
  ImmediateList moved = std::move(list);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved list is empty
  EXPECT_EQ(copy, moved);
  copy[0] = Immediate(8);
  EXPECT_EQ(texts(moved), "7;two;4294967295;");
  EXPECT_FALSE(copy == moved);

  // Emptied and filled again, from one operand to several and back.
  moved.clear();
  EXPECT_TRUE(moved.empty());
  moved.emplace_back(std::string("only"));
  EXPECT_EQ(texts(moved), "only;");
  moved.assign({Immediate(1), Immediate(2)});
  EXPECT_EQ(texts(moved), "1;2;");
  ImmediateList single{Immediate(std::string("one"))};
  moved = single;
  EXPECT_EQ(texts(moved), "one;");
  single = std::move(copy);
  EXPECT_EQ(texts(single), "8;two;4294967295;");
  single = single;  // NOLINT(clang-diagnostic-self-assign-overloaded): a list assigned to itself stays
  EXPECT_EQ(texts(single), "8;two;4294967295;");
}

TEST(Assembler, LeadImmediates) {
  Assembler record;
  EXPECT_TRUE(record.leadImmediates.empty());
  EXPECT_EQ(record.leadImmediates.begin(), record.leadImmediates.end());
  record.leadImmediates.emplace_back(1);
  record.leadImmediates.emplace_back(std::string("two"));
  EXPECT_EQ(record.leadImmediates.size(), 2u);
  EXPECT_EQ(texts(record.leadImmediates), "1;two;");
  // A copy holds operands of its own; a moved record has none left; assigning replaces them all.
  Assembler copy = record;
  copy.leadImmediates.emplace_back(3);
  EXPECT_EQ(texts(record.leadImmediates), "1;two;");
  Assembler moved = std::move(copy);
  EXPECT_TRUE(copy.leadImmediates.empty());  // NOLINT(bugprone-use-after-move): a moved record has none
  EXPECT_EQ(texts(moved.leadImmediates), "1;two;3;");
  moved = record;
  EXPECT_EQ(texts(moved.leadImmediates), "1;two;");
  moved = Assembler();
  EXPECT_TRUE(moved.leadImmediates.empty());
  record.leadImmediates = record.leadImmediates;  // NOLINT(clang-diagnostic-self-assign-overloaded)
  EXPECT_EQ(texts(record.leadImmediates), "1;two;");
}

TEST(Assembler, RecordTexts) {
  Assembler record;
  EXPECT_TRUE(record.labelName.empty());
  EXPECT_EQ(record.labelName.str(), "");
  record.labelName = std::string("loop");
  EXPECT_FALSE(record.labelName.empty());
  EXPECT_EQ(record.labelName, std::string("loop"));
  // A copy is a record of its own: changing one leaves the other.
  Assembler copy = record;
  copy.labelName = std::string("other");
  EXPECT_EQ(record.labelName, std::string("loop"));
  record = copy;
  EXPECT_EQ(record.labelName, std::string("other"));
  // An empty text is the absent one.
  record.labelName = std::string();
  EXPECT_TRUE(record.labelName.empty());
  EXPECT_EQ(record.labelName, RecordText());
  copy.labelName.clear();
  EXPECT_TRUE(copy.labelName.empty());
  const std::string& read = copy.commentText;
  EXPECT_EQ(read, "");
}

TEST(Assembler, CommandTable) {
  EXPECT_EQ(Assembler::cmdMap().size(), 43u);
  EXPECT_EQ(Assembler::commandFromString("bRz"), Assembler::brz);
  EXPECT_EQ(Assembler::commandFromString("WWVFQ"), Assembler::wprf);
  for (const char* none : {"label", "comment", "none", "", " brz"}) {
    EXPECT_EQ(Assembler::commandFromString(none), Assembler::none) << none;
  }
  EXPECT_EQ(Assembler::commandToString(Assembler::wprf), "wprf");
  for (const auto code : {Assembler::label, Assembler::comment, Assembler::none}) {
    EXPECT_EQ(Assembler::commandToString(code), "");
  }
  // Every mnemonic leads back to its code.
  for (const auto& [mnemonic, code] : Assembler::cmdMap()) {
    EXPECT_EQ(Assembler::commandFromString(Assembler::commandToString(code)), code) << mnemonic;
  }
  struct Row {
    Assembler::Command command;
    int format;
    int cycles;
    int type;
    Assembler::RegOrder order;
  };
  for (const Row& row : {
           Row{Assembler::end, 0, 0, 0, Assembler::noRegister},
           Row{Assembler::nop, 3, 1, 0, Assembler::noRegister},
           Row{Assembler::label, 0, 0, 0, Assembler::noRegister},
           Row{Assembler::wvfs, 3, 1, 1, Assembler::source},
           Row{Assembler::addi, 3, 1, 3, Assembler::destinationThenSource},
           Row{Assembler::xorr, 3, 1, 7, Assembler::firstThenSource},
           Row{Assembler::ld, 1, 1, 2, Assembler::destination},
           Row{Assembler::brgz, 4, 3, 1, Assembler::source},
           Row{Assembler::wvfei, 4, 1, 1, Assembler::noRegister},
           Row{Assembler::jmp, 4, 1, 0, Assembler::noRegister},
           Row{Assembler::none, 0, 0, 0, Assembler::noRegister},
           Row{static_cast<Assembler::Command>(0x0F000000), 0, 0, 0, Assembler::noRegister},
       }) {
    EXPECT_EQ(Assembler::getOpcodeType(row.command), row.format) << row.command;
    EXPECT_EQ(Assembler::getCycles(row.command), row.cycles) << row.command;
    EXPECT_EQ(Assembler::getCmdType(row.command), row.type) << row.command;
    EXPECT_EQ(Assembler::getRegisterOrder(row.command), row.order) << row.command;
  }
}

TEST(Assembler, TextOfARecord) {
  Assembler prf = recordOf(Assembler::prf);
  prf.firstReg = AsmRegister(2);
  prf.srcReg = AsmRegister(3);
  prf.immediates.emplace_back(100);
  Assembler brz = recordOf(Assembler::brz);
  brz.srcReg = AsmRegister(1);
  brz.labelName = "loop";
  Assembler label = recordOf(Assembler::label);
  label.labelName = "loop";
  label.commentText = "never shown";
  Assembler wvfs = recordOf(Assembler::wvfs);
  wvfs.leadImmediates.emplace_back(1);
  wvfs.srcReg = AsmRegister(4);
  wvfs.immediates.emplace_back(8);
  Assembler cwvf = recordOf(Assembler::cwvf);
  cwvf.immediates.emplace_back(5);
  Assembler comment = recordOf(Assembler::comment);
  Assembler commented = prf;
  commented.immediates.front() = Immediate(1234567890);
  commented.commentText = "c";
  Assembler longer = commented;
  longer.immediates.assign({Immediate(1234567890), Immediate(1234567890)});
  Assembler message = recordOf(Assembler::msg);
  message.immediates.emplace_back(std::string("say \"hi\", \\ there\n"));
  // Texts longer than a line usually is: many numbers, a long label, a long message.
  Assembler many = recordOf(Assembler::prf);
  std::string manyText = "\tprf";
  for (int i = 0; i < 12; ++i) {
    many.immediates.emplace_back(-1000000000 - i);
    manyText += (i == 0 ? " " : ", ") + std::to_string(-1000000000 - i);
  }
  Assembler farBranch = brz;
  farBranch.labelName = std::string(150, 'l');
  Assembler longMessage = recordOf(Assembler::msg);
  longMessage.immediates.emplace_back(std::string(200, 'm'));
  struct Row {
    Assembler record;
    bool withComment;
    std::string text;
  };
  for (const Row& row : {
           Row{prf, true, "\tprf R2, R3, 100"},
           Row{brz, true, "\tbrz R1, loop"},
           Row{label, true, "loop:"},
           Row{wvfs, true, "\twvfs 1, R4, 8"},
           Row{cwvf, true, "\tcwvf 5"},
           Row{recordOf(Assembler::end), true, "\tend"},
           Row{comment, true, "\t" + std::string(24, ' ') + "// "},
           Row{comment, false, "\t"},
           Row{commented, true, "\tprf R2, R3, 1234567890  // c"},
           Row{longer, true, "\tprf R2, R3, 1234567890, 1234567890// c"},
           Row{commented, false, "\tprf R2, R3, 1234567890"},
           Row{message, true, R"(	msg "say \"hi\", \\ there\n")"},
           Row{many, false, manyText},
           Row{farBranch, true, "\tbrz R1, " + std::string(150, 'l')},
           Row{longMessage, true, "\tmsg \"" + std::string(200, 'm') + "\""},
       }) {
    EXPECT_EQ(row.record.str(row.withComment), row.text);
    // Short records are written on the stack, long ones in the text itself: either way behind what the
    // text held, the comment column counted from the record's start.
    std::string listing = "start:";
    row.record.appendTo(listing, row.withComment);
    EXPECT_EQ(listing, "start:" + row.text);
  }
  EXPECT_EQ(unquoteAsmText(quoteAsmText(std::string("a\"b\\c\nd\re\0f", 12))),
            std::string("a\"b\\c\nd\re\0f", 12));

  Assembler registers;
  registers.srcReg = AsmRegister(3);
  registers.destReg = AsmRegister(7);
  EXPECT_EQ(registers.highestRegisterNumber(), 7);
  EXPECT_EQ(Assembler().highestRegisterNumber(), std::nullopt);
}

}  // namespace
}  // namespace oxmira::testing
