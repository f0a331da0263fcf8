// Tarv text to program file: the landed compiler's lowered list through both optimizer stages, register
// allocation, the assembler and the writer, read back by our reader; the words against words packed field
// by field, the line map against the list. Programs without plays (the cache planner comes later).

#include <gtest/gtest.h>

#include <elf.h>

#include "backend_test_support.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_optimize.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_writer.h"
#include "vxAWG/vxAWGCompilerLib/elf/program_sections.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGUtils/wavetable.h"
#include "word_packer.h"

namespace oxmira::testing {
namespace {

using namespace words;

struct Compiled {
  std::vector<uint32_t> words;
  std::vector<ElfReader::Line> lines;
  // Source line of each word-making entry of the final list.
  std::vector<int32_t> listLines;
};

// The back end as the driver runs it, with the list's text form read back before the second stage.
Compiled compileToFile(const std::string& text, AwgDeviceType kind) {
  AWGCompilerConfig config;
  config.deviceType = kind;
  const DeviceConstants constants = getDeviceConstants(kind);
  Compiler compiler(config, constants, nullptr);
  compiler.compile(text);
  AsmList list = compiler.getLoweringResult()->asmList;
  list.append(AsmCommands(kind).end());
  const auto ignore = [](const std::string&, int32_t) {};
  AsmOptimize optimizer(static_cast<int32_t>(constants.registerCount), config.optimizerFlags, ignore, ignore);
  list = optimizer.optimizePreWaveform(list);
  AsmList::Asm::createUniqueID(true);
  Node::idCounter_ = 0;
  list = AsmList::deserialize(list.serialize());
  list = optimizer.optimizePostWaveform(list);

  TempDir folder;
  const std::string path = folder.file("program.elf");
  ElfWriter writer(ET_EXEC);
  writer.setMemoryOffset(0x4000);
  writer.addCode(wordsOf(list, kind));
  const std::string lineMap = program_file::lineMap(list);
  writer.addData(lineMap.data(), lineMap.size(), ".linenr");
  EXPECT_TRUE(writer.writeFile(path));
  const ElfReader reader(path);
  Compiled compiled{reader.getCode().second, reader.getLineMap(), {}};
  EXPECT_EQ(reader.getCode().first, 0x4000u);
  for (const auto& entry : list.entries) {
    const Assembler::Command command = entry.instruction.command;
    if (command != Assembler::none && command != Assembler::label)
      compiled.listLines.push_back(entry.sourceLine);
  }
  return compiled;
}

TEST(EndToEnd, TarvTextToProgramFile) {
  const std::string userRegisters = "var a = 5;\nvar b = a + 1000000;\nsetUserReg(3, b);\n";
  const std::string loop = "var i = 0;\nwhile (i < 10) {\n  i = i + 1;\n}\nsetUserReg(2, i);\n";
  struct Row {
    const std::string& text;
    AwgDeviceType kind;
    std::vector<uint32_t> words;
  };
  for (const Row& row : {
           Row{userRegisters,
               AwgDeviceType::kvtys,
               {aluWord(kAddi, 1, 0, 5), aluWord(kAddi, 2, 1, 576), aluWord(kAddiu, 2, 2, 244),
                aluWord(kAddi, 1, 2, 0), controlWord(kSt, 1, 3), aluWord(kAddi, 1, 0, 11),
                controlWord(kSt, 1, 16), aluWord(kAddi, 1, 0, 3), controlWord(kSt, 1, 17), kTrap, 0}},
           // The copy into the loop variable folds into the add; the loop's jump is the generation's own.
           Row{loop,
               AwgDeviceType::kvtys,
               {aluWord(kAddi, 1, 0, 0), aluWord(kAddi, 2, 1, -9), aluWord(kAddi, 3, 0, 0),
                controlWord(kBrgz, 2, 5), aluWord(kAddi, 3, 0, 1), controlWord(kBrz, 3, 8),
                aluWord(kAddi, 1, 1, 1), kJmp | 1, controlWord(kSt, 1, 2), aluWord(kAddi, 1, 0, 11),
                controlWord(kSt, 1, 16), aluWord(kAddi, 1, 0, 2), controlWord(kSt, 1, 17), kTrap, 0}},
           Row{loop,
               AwgDeviceType::rmden,
               {aluWord(kAddi, 1, 0, 0), aluWord(kAddi, 2, 1, -9), aluWord(kAddi, 3, 0, 0),
                controlWord(kBrgz, 2, 5), aluWord(kAddi, 3, 0, 1), controlWord(kBrz, 3, 8),
                aluWord(kAddi, 1, 1, 1), controlWord(kBrz, 0, 1), controlWord(kSt, 1, 2),
                aluWord(kAddi, 1, 0, 11), controlWord(kSt, 1, 16), aluWord(kAddi, 1, 0, 2),
                controlWord(kSt, 1, 17), kTrap, 0}},
       }) {
    SCOPED_TRACE(row.text);
    const Compiled compiled = compileToFile(row.text, row.kind);
    EXPECT_EQ(compiled.words, row.words);
    ASSERT_EQ(compiled.lines.size(), compiled.listLines.size());
    for (std::size_t i = 0; i < compiled.lines.size(); ++i) {
      EXPECT_EQ(compiled.lines[i].wordIndex, static_cast<int32_t>(i));
      EXPECT_EQ(compiled.lines[i].sourceLine, compiled.listLines[i]);
    }
  }
}

}  // namespace
}  // namespace oxmira::testing
