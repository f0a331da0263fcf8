#pragma once
// The assembler: turns a program into the sequencer's 32-bit instruction words. A list of instruction
// records is the road every compilation takes; assembler text and assembler source files reach the same
// encoding through the assembler-text parser. Labels name the index of the next word, counted from the
// first word as 0. Every error is recorded as a line-numbered message, and an assembly with errors fails
// once at its end with VXAWGCompilerException "Syntax error while assembling machine code" after printing
// its report. A program that does not end with `end` gets the word 0 appended.
//
//   AWGAssembler assembler(constants);
//   assembler.assembleAsmList(records);
//   const std::vector<uint32_t>& words = assembler.getOpcode();

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/lowering/assembler.h"

namespace oxmira {

class AsmList;
struct AsmExpression;
struct DeviceConstants;
class AWGAssemblerImpl;

class AWGAssembler {
 public:
  // `constants` (register and user-register counts) must outlive the assembler.
  explicit AWGAssembler(const DeviceConstants& constants);
  ~AWGAssembler();
  AWGAssembler(const AWGAssembler&) = delete;
  AWGAssembler& operator=(const AWGAssembler&) = delete;

  // Assembles instruction records: labels bind, `msg` and `err` records only warn (on standard output),
  // comment records make nothing; every other record makes one word and one listing line.
  void assembleAsmList(const std::vector<Assembler>& records);
  // Assembles the records of a list's entries as above, skipping the entries without a command
  // (placeholders): the same words and messages as the records copied out without them.
  void assembleAsmList(const AsmList& list);
  // Assembles assembler text, one instruction per line.
  void assembleString(const std::string& text);
  // Reads a source file (message 113 when it does not exist) and assembles it.
  void assembleFile(const std::string& path);
  // Parses assembler text into one expression per instruction, placeholder or comment-only line, without
  // encoding it; each carries the text after the first "//" of its line as its comment.
  std::vector<std::shared_ptr<AsmExpression>> assembleStringToExpressionsVec(const std::string& text);

  // The words of the last assembly.
  const std::vector<uint32_t>& getOpcode() const;
  // "Assembler Error (line: <n>): <text>" per message, each ending a line.
  std::string getReport() const;
  // The listing, words numbered from `firstAddress`: label names on lines of their own, then
  // "<address>: <word> <text>" in 8 hexadecimal digits each.
  void printOpcode(int firstAddress) const;
  void printOpcode(int firstAddress, std::ostream& out) const;
  // Whether assembling records keeps each word's text for printOpcode (kept by default); without it the
  // listing prints the words alone. Text assembly always keeps its lines.
  void setListingKept(bool kept);

  // The base the assembler's own program file loads its code at (plus 128).
  void setMemoryOffset(unsigned int offset);
  // Writes the words as a small program file (".text", ".comment", ".filename", ".asm") and empties them;
  // nothing after a failed assembly or without words. Message 148 when the file cannot be written.
  void writeToFile(const std::string& path);

 private:
  std::unique_ptr<AWGAssemblerImpl> impl_;
};

}  // namespace oxmira
