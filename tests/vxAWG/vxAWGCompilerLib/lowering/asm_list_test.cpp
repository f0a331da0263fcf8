// The instruction list: its listing, its text form with placeholder nodes, and the text read back; lists
// from outside that are broken are refused with the reader's own message.

#include <gtest/gtest.h>

#include <sstream>

#include "errors/exception.h"
#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"

namespace oxmira::testing {
namespace {

// Entries are built by hand or through AsmCommands, turned into text by print or serialize, and
// compared with that text character for character. The way back goes through the parser, which
// rebuilds the entries and, from the JSON in placeholder lines, their nodes and the links between
// them. Entry ids and node ids come from two static counters that all tests in the process share,
// so a test that expects certain ids restarts them first. Text that must be refused goes to the
// parser directly, and the start of the exception's message is checked.
std::string printed(const AsmList& list, bool showPlaceholders, bool showLineAndId) {
  std::ostringstream out;
  list.print(showPlaceholders, out, showLineAndId);
  return out.str();
}

// Reads `text` with both counters restarted, as the driver's round trip does.
AsmList readBack(const std::string& text) {
  // Entries get their ids while the text is read; without this restart they would continue from
  // whatever ran before, and a count from 0 would not match.
  AsmList::Asm::createUniqueID(true);
  Node::idCounter_ = 0;
  ::testing::internal::CaptureStdout();
  AsmList list = AsmList::deserialize(text);
  ::testing::internal::GetCapturedStdout();
  return list;
}

TEST(AsmList, EmptyListAndIds) {
  const AsmList empty;
  EXPECT_EQ(printed(empty, true, true), "");
  EXPECT_EQ(empty.serialize(), "");
  EXPECT_TRUE(readBack("").entries.empty());
  EXPECT_EQ(empty.maxRegister(), 0);
  // A restart returns 0 without using it up: the next plain call hands out 0 again, and the one
  // after it 1.
  EXPECT_EQ(AsmList::Asm::createUniqueID(true), 0);
  EXPECT_EQ(AsmList::Asm::createUniqueID(false), 0);
  EXPECT_EQ(AsmList::Asm::createUniqueID(false), 1);
}

TEST(AsmList, ListingShowsLinesIdsAndPlaceholders) {
  AsmList list;
  AsmList::Asm addi;
  addi.id = 12;
  addi.sourceLine = 7;
  addi.instruction.command = Assembler::addi;
  addi.instruction.destReg = AsmRegister(3);
  addi.instruction.srcReg = AsmRegister(0);
  addi.instruction.immediates.emplace_back(1);
  list.append(addi);
  // Neither command nor node is set here, which the listing tells apart from a placeholder that
  // holds a node.
  AsmList::Asm empty;
  empty.id = 1234;
  list.append(empty);
  AsmList::Asm placeholder = empty;
  placeholder.id = 5;
  placeholder.node = std::make_shared<Node>(Node::play, 5);
  list.append(placeholder);
  // Line and id are padded to three places, and a longer id such as 1234 widens its column instead
  // of being cut. With placeholders hidden, both entries without a command still keep their line,
  // empty behind the prefix.
  EXPECT_EQ(printed(list, false, true), "  7 ( 12): \taddi R3, R0, 1\n  0 (1234): \n  0 (  5): \n");
  EXPECT_EQ(printed(list, true, false),
            "\taddi R3, R0, 1\n// <empty command>\n// placeholder: Node (asm id 5, type play)\n");
  EXPECT_EQ(list.maxRegister(), 3);
}

TEST(AsmList, TextFormReadsBack) {
  AsmList::Asm::createUniqueID(true);
  Node::idCounter_ = 0;
  AsmCommands commands(AwgDeviceType::wkfeb, {}, nullptr, 2);
  // This line number does not come back from the text: an entry read back has its position in the
  // list, 0 to 8, as its source line.
  commands.currentLine = 4;
  AsmList list;
  // Quotes, "//" and "#" have a meaning of their own in the text form, so the message must come
  // back whole from inside its quotes.
  list.append(commands.asmMessage("a \"quoted\" text, with // and #", false));
  list.append(commands.asmLabel("start"));
  list.append(commands.asmLoadPlaceholder());
  list.append(commands.addi(AsmRegister(1), AsmRegister(0), Immediate(5)));
  list.append(commands.brnz(AsmRegister(1), "start", true));
  list.append(commands.asmMessage("failed", true));
  list.append(
      commands.asmPlay({}, -1, false, true, false, 2, 0, false, AsmRegister(1), 32, AsmRegister(), 0));
  AsmList::Asm comment;
  comment.instruction.command = Assembler::comment;
  comment.instruction.commentText = "note";
  comment.disableOpt = true;
  list.append(comment);
  // Ten entries are appended but nine are read back, so from here on the positions in the two
  // lists differ: end is entry 9 here and entry 8 there.
  list.append(AsmList::Asm{});  // a placeholder without node writes no line
  list.append(commands.end());
  // The load holds the play, the play's entry its own wave named with a '#'.
  list.entries[2].node->next = list.entries[6].node;
  list.entries[6].node->parent = list.entries[2].node;
  // The '#' also separates the word placeholder from its JSON; inside a wave name it must not
  // split the line a second time.
  list.entries[6].node->wavesPerDev[0] = "w#1";
  const std::string text = list.serialize();
  EXPECT_EQ(text.substr(0, text.find("placeholder")),
            "\tmsg \"a \\\"quoted\\\" text, with // and #\"\n"
            "start:\n");
  EXPECT_NE(text.find("\tbrnz R1, start #disableOpt\n"), std::string::npos);
  EXPECT_NE(text.find("\t                        // note\n"), std::string::npos);

  const AsmList read = readBack(text);
  ASSERT_EQ(read.entries.size(), 9u);
  std::vector<Assembler::Command> commandsRead;
  // Entries 0 to 6 take the ids 0 to 6, the comment at 7 takes none, and end at position 8 gets id
  // 7.
  int32_t nextId = 0;
  for (std::size_t i = 0; i < read.entries.size(); ++i) {
    const AsmList::Asm& entry = read.entries[i];
    commandsRead.push_back(entry.instruction.command);
    EXPECT_EQ(entry.sourceLine, static_cast<int32_t>(i));
    // Ids in list order, comments aside (they have -1); every node's entry is its own.
    EXPECT_EQ(entry.id, entry.instruction.command == Assembler::comment ? -1 : nextId++);
    if (entry.node) {
      EXPECT_EQ(entry.node->asmId, entry.id);
    }
  }
  EXPECT_EQ(commandsRead,
            (std::vector<Assembler::Command>{Assembler::msg, Assembler::label, Assembler::none,
                                             Assembler::addi, Assembler::brnz, Assembler::err,
                                             Assembler::none, Assembler::comment, Assembler::end}));
  EXPECT_EQ(toString(read.entries[0].instruction.immediates.at(0)), "a \"quoted\" text, with // and #");
  // The message line was written without #disableOpt, yet its entry has the flag; the branch gets
  // it from its suffix, and addi, with neither, stays without.
  EXPECT_TRUE(read.entries[0].disableOpt);
  EXPECT_TRUE(read.entries[4].disableOpt);
  EXPECT_FALSE(read.entries[3].disableOpt);
  EXPECT_EQ(read.entries[3].instruction.str(false), "\taddi R1, R0, 5");
  EXPECT_EQ(read.entries[7].instruction.commentText, " note");  // the blank after "//" joins the comment
  // The comment's line does not show the flag either, so the reader sets it for comments by
  // itself.
  EXPECT_TRUE(read.entries[7].disableOpt);
  const Node& load = *read.entries[2].node;
  const Node& play = *read.entries[6].node;
  // Node ids are taken from the JSON, not from the restarted counter; the links between
  // placeholder lines rely on that.
  EXPECT_EQ(load.nodeId, list.entries[2].node->nodeId);
  // The link must lead to the very object that entry 6 holds, since a copy would let later edits
  // miss one of the two.
  EXPECT_EQ(load.next.get(), &play);
  EXPECT_EQ(play.parent.lock().get(), &load);
  // An unset slot is written as "" and read back as no wave, not as a wave with an empty name.
  EXPECT_EQ(play.wavesPerDev, (Node::WaveSlots{"w#1", std::nullopt}));
  EXPECT_EQ(play.config.rate, 2);
  EXPECT_EQ(play.indexOffsetReg, AsmRegister(1));
  // Written again, the same text but the comment's extra blank.
  std::string again = text;
  // The writer puts a blank after "//" and the reader keeps it as part of the comment, so this
  // round trip adds one.
  again.replace(again.find("// note"), 7, "//  note");
  EXPECT_EQ(read.serialize(), again);
}

TEST(AsmList, RefusesBrokenListText) {
  // A complete node line in which NEXT and CONFIG are filled in per row. It leaves out
  // incomingCwvf, which the reader accepts.
  const std::string node =
      R"({"nodeId":1,"asmId":0,"wavesPerDev":[""],"deviceIndex":-1,"type":"load","length":0,"lengthReg":-1,)"
      R"("indexOffsetReg":-1,"tableIndex":-1,"play":[],"next":NEXT,"branches":[],"loop":-1,"parent":-1,)"
      R"("globalRate":-1,"defaultPrecompFlags":0,"loopBodyRunsAtLeastOnce":false,"branchMaySkipAllBodies":false,)"
      R"("trig":0,"config":CONFIG,"currentCwvf":CONFIG})";
  const std::string config =
      R"({"channelMask":3,"rate":0,"suppress":0,"is4Channel":false,"markerBits":0,"trigger":0,"precompFlags":0,)"
      R"("now":false,"hold":false,"dummy":false})";
  const auto line = [&](const std::string& next, const std::string& type = "load") {
    std::string text = node;
    text.replace(text.find("NEXT"), 4, next);
    // CONFIG stands in the template twice; the loop ends because the pasted text does not contain
    // the word itself.
    for (std::size_t at; (at = text.find("CONFIG")) != std::string::npos;) text.replace(at, 6, config);
    text.replace(text.find("\"load\""), 6, "\"" + type + "\"");
    return "placeholder # " + text + "\n";
  };
  // The unbroken line has to be accepted first, otherwise the refusals below could come from the
  // template and not from the change made in each row.
  EXPECT_EQ(readBack(line("-1")).entries.size(), 1u);
  struct Row {
    std::string text;
    std::string message;
  };
  for (const Row& row : {
           Row{"nop\n" + line("-1").substr(0, 40) + "\n",
               "Assembler Error (line: 2): invalid placeholder node: "},
           Row{line("-1", "unknown"), "Assembler Error (line: 1): invalid placeholder node: "},
           Row{line("1.5"), "Assembler Error (line: 1): invalid placeholder node: "},
           // A node that owns itself, and two that own each other, would never be freed.
           Row{line("1"), "Assembler Error: placeholder nodes whose links do not form a tree"},
           Row{line("2") + line("1").replace(line("1").find("\"nodeId\":1"), 10, "\"nodeId\":2"),
               "Assembler Error: placeholder nodes whose links do not form a tree"},
           Row{"placeholder # {} # {}\n", "Syntax error while assembling machine code"},
           Row{"nop R1 R2\n", "Syntax error while assembling machine code"},
       }) {
    SCOPED_TRACE(row.text);
    ::testing::internal::CaptureStdout();
    const std::string message =
        messageOf<VXAWGCompilerException>([&] { AsmList::parseStringToAsmList(row.text); });
    ::testing::internal::GetCapturedStdout();
    // Some expected messages stop at a colon, and the detail that follows is left unchecked.
    EXPECT_EQ(message.substr(0, row.message.size()), row.message);
  }
}

}  // namespace
}  // namespace oxmira::testing
