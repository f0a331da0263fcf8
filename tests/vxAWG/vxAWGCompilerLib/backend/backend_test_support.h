#pragma once
// What the back end's tests share: a list's records assembled as the compile driver hands them to the
// assembler, assembler text assembled with its outcome, and lists written as assembler text.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/backend/awg_assembler.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"

namespace oxmira::testing {

// The words of a list's records, those without command left out; the appended end word included.
inline std::vector<uint32_t> wordsOf(const AsmList& list, AwgDeviceType kind = AwgDeviceType::kvtys) {
  std::vector<Assembler> records;
  for (const auto& entry : list.entries) {
    if (entry.instruction.command != Assembler::none) records.push_back(entry.instruction);
  }
  const DeviceConstants constants = getDeviceConstants(kind);
  AWGAssembler assembler(constants);
  ::testing::internal::CaptureStdout();
  assembler.assembleAsmList(records);
  ::testing::internal::GetCapturedStdout();
  return assembler.getOpcode();
}

// An assembly of text: its words, its report, and the message it failed with ("" when it did not).
struct TextAssembly {
  std::vector<uint32_t> words;
  std::string report;
  std::string failure;
};

// What `assemble(assembler)` makes of a fresh assembler for `constants`, its printing kept off the test's output.
template <class Assemble>
TextAssembly assembleBy(const DeviceConstants& constants, Assemble&& assemble) {
  AWGAssembler assembler(constants);
  TextAssembly outcome;
  ::testing::internal::CaptureStdout();
  try {
    assemble(assembler);
  } catch (const VXAWGCompilerException& failure) {
    outcome.failure = failure.what();
  }
  ::testing::internal::GetCapturedStdout();
  outcome.words = assembler.getOpcode();
  outcome.report = assembler.getReport();
  return outcome;
}

inline TextAssembly assembleText(const std::string& text, AwgDeviceType kind = AwgDeviceType::kvtys) {
  const DeviceConstants constants = getDeviceConstants(kind);
  return assembleBy(constants, [&text](AWGAssembler& assembler) { assembler.assembleString(text); });
}

// The list's entries as lines of assembler text (Assembler::str without its leading tab); placeholders as
// "<type node>", removed entries as "-".
inline std::vector<std::string> linesOf(const AsmList& list) {
  std::vector<std::string> lines;
  for (const auto& entry : list.entries) {
    if (entry.instruction.command == Assembler::none) {
      lines.push_back(entry.node ? std::string("<") + Node::type2str(entry.node->type) + ">" : "-");
      continue;
    }
    std::string text = entry.instruction.str(false);
    if (!text.empty() && text.front() == '\t') text.erase(0, 1);
    lines.push_back(text);
  }
  return lines;
}

}  // namespace oxmira::testing
