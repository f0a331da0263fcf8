#pragma once
// Helpers of the compiler front end's tests: running the scanner alone, parsing through a compiler,
// rendering a parse tree in one line, and capturing what a call writes to standard output.

#include <fmt/format.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/scope_exit.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGCompilerLib/syntax/expression.h"
#include "vxAWG/vxAWGCompilerLib/syntax/parser_context.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_grammar.h"
#include "vxAWG/vxAWGUtils/wavetable.h"
#define YYSTYPE TARV_STYPE
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_scanner.h"

namespace oxmira::testing {

// (line, text) of a message.
using LineMessage = std::pair<int, std::string>;

// Everything written to standard output while `call` runs.
inline std::string captureStdout(const std::function<void()>& call) {
  std::ostringstream captured;
  std::streambuf* original = std::cout.rdbuf(captured.rdbuf());
  ScopeExit restore([original] { std::cout.rdbuf(original); });
  call();
  std::cout.flush();
  return captured.str();
}

// The name a syntax-error message gives the token `code`; a constant, identifier or literal with its value.
inline std::string tokenText(int code, const TARV_STYPE& value) {
  static const std::vector<std::string> names = tarvTerminalNames();
  switch (code) {
    case CONSTANT:
      return fmt::format("{}", value.number);
    case IDENTIFIER:
    case STRING_LITERAL:
      return fmt::format("{}({})", code == IDENTIFIER ? "ID" : "STR", value.text);
    case 0:
      return names[0];
    case TARV_error:
      return names[1];
  }
  return code >= 258 ? names[code - 255] : fmt::format("'{}'", static_cast<char>(code));
}

// The tokens the scanner gives for `text` (without the end of input), and the messages it raises.
inline std::vector<std::string> scanTokens(std::string_view text,
                                           std::vector<LineMessage>* messages = nullptr) {
  TarvParserContext context;
  context.setErrorCallback([messages](int line, const std::string& message) {
    if (messages != nullptr) messages->emplace_back(line, message);
  });
  yyscan_t scanner = nullptr;
  tarv_lex_init_extra(&context, &scanner);
  YY_BUFFER_STATE buffer = tarv__scan_bytes(text.data(), static_cast<int>(text.size()), scanner);
  std::vector<std::string> tokens;
  TARV_STYPE value{};
  for (int code = tarv_lex(&value, scanner); code != 0; code = tarv_lex(&value, scanner)) {
    tokens.push_back(tokenText(code, value));
  }
  tarv__delete_buffer(buffer, scanner);
  tarv_lex_destroy(scanner);
  return tokens;
}

// One line for a parse tree: leaves by name or value ("x", "x:var", "3", "\"s\""), nodes as
// "(label child ...)" with "_" for an empty child; operators by symbol, commands by name, the other kinds
// by operation type. Written into one text, so that a deep tree renders in linear time.
inline void renderTreeInto(const Expression* node, std::string& text) {
  if (node == nullptr) {
    text += "_";
    return;
  }
  switch (node->operationType) {
    case eVARIABLE:
      text += node->varType == eNOTYPE ? node->name : node->name + ":" + str(node->varType);
      return;
    case eVALUE:
      text += node->varType == eSTRING ? node->name : fmt::format("{}", node->value);
      return;
    case eVARIABLETYPE:
      text += "type:" + str(node->varType);
      return;
    case eOPERATOR:
      text += "(" + str(node->op);
      break;
    case eCOMMAND:
      text += "(" + str(node->command);
      break;
    default:
      text += "(" + str(node->operationType);
      break;
  }
  if (node->varType != eNOTYPE) text += ":" + str(node->varType);
  for (const auto& child : node->children) {
    text += " ";
    renderTreeInto(child.get(), text);
  }
  text += ")";
}

inline std::string renderTree(const Expression* node) {
  std::string text;
  renderTreeInto(node, text);
  return text;
}

// A compiler for one device kind with the configuration it keeps a reference to.
class TestCompiler {
 public:
  explicit TestCompiler(AwgDeviceType kind = AwgDeviceType::kvtys)
      : constants_(getDeviceConstants(kind)), compiler_(makeConfig(kind), constants_, wavetable_) {}

  Compiler& operator*() { return compiler_; }
  Compiler* operator->() { return &compiler_; }
  AWGCompilerConfig& config() { return config_; }
  // The front-end wave table the compiler works on; it keeps its waveforms from one compilation to the next.
  WavetableFront& wavetable() { return *wavetable_; }

  std::vector<LineMessage> messages() const {
    std::vector<LineMessage> lines;
    for (const auto& message : compiler_.getCompileMessages()) lines.emplace_back(message.line, message.text);
    return lines;
  }

 private:
  const AWGCompilerConfig& makeConfig(AwgDeviceType kind) {
    config_.deviceType = kind;
    return config_;
  }

  AWGCompilerConfig config_;
  DeviceConstants constants_;
  std::shared_ptr<WavetableFront> wavetable_ = std::make_shared<WavetableFront>(constants_);
  Compiler compiler_;
};

struct ParsedProgram {
  std::string tree;  // renderTree of the root
  std::vector<LineMessage> messages;
  bool syntaxError = false;
};

// Parses and renders on the compile thread: the deepest trees need its stack.
inline ParsedProgram parseProgram(std::string_view text) {
  TestCompiler compiler;
  ParsedProgram parsed;
  runOnCompileThread([&] {
    try {
      parsed.tree = renderTree(compiler->parse(std::string(text)).get());
    } catch (const CompilerException& failure) {
      parsed.syntaxError = std::string(failure.what()) == "Syntax error while parsing sequence";
    }
  });
  parsed.messages = compiler.messages();
  return parsed;
}

}  // namespace oxmira::testing
