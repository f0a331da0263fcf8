/* The assembler-text grammar: one line per parse, LALR(1) with default reductions. A line is empty, an
   instruction (an optional label, a mnemonic and its operands), a label alone or a placeholder line, and
   may end in the directive that keeps the optimiser away from it. The order of the tokens fixes the order
   of the expected tokens in syntax-error messages. */

%code requires {
#include <cstdint>
#include <string>

namespace oxmira {
struct AsmExpression;
class AsmParserContext;
}  // namespace oxmira
}

%code provides {
// The assembler-text scanner, the parser's token source (asm_scanner.l).
int asmlex(ASMSTYPE* value, void* scanner);
int asmparse(oxmira::AsmParserContext* context, oxmira::AsmExpression** result, void* scanner);
}

%code {
#include "vxAWG/vxAWGCompilerLib/backend/asm_expression.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_parser_context.h"
}

%define api.prefix {asm}
%define api.token.prefix {ASM_}
%define api.pure full
%define parse.error custom
%lex-param {void* scanner}
%parse-param {oxmira::AsmParserContext* context} {oxmira::AsmExpression** result} {void* scanner}

%union {
  int32_t number;
  const std::string* text;
  oxmira::AsmExpression* node;
}

%token <number> REGISTER
%token <text> STRING
%token <number> NUMBER
%token <text> PLACEHOLDER_LINE
%token DISABLE_OPT

%type <node> inst cmd argList arg
%type <text> placeholder lbl

/* Nodes still on the stack when a parse stops early. */
%destructor { delete $$; } <node>

%start line

%%

line
  : %empty { *result = nullptr; context->incrementLineNumber(); }
  | inst DISABLE_OPT { *result = $1; context->disableOpt(); context->incrementLineNumber(); }
  | inst { *result = $1; context->enableOpt(); context->incrementLineNumber(); }
  ;

inst
  : placeholder { $$ = oxmira::addNode(*context, $1); }
  | cmd {
      $$ = oxmira::addCommand(*context, nullptr, $1, context->programCounter(), nullptr);
      context->incrementProgramCounter(); }
  | cmd argList {
      $$ = oxmira::addCommand(*context, $2, $1, context->programCounter(), nullptr);
      context->incrementProgramCounter(); }
  | lbl cmd {
      $$ = oxmira::addCommand(*context, nullptr, $2, context->programCounter(), $1);
      context->incrementProgramCounter(); }
  | lbl cmd argList {
      $$ = oxmira::addCommand(*context, $3, $2, context->programCounter(), $1);
      context->incrementProgramCounter(); }
  | lbl {
      $$ = oxmira::addCommand(*context, nullptr, nullptr, context->programCounter(), $1);
      context->incrementProgramCounter(); }
  ;

placeholder
  : PLACEHOLDER_LINE { $$ = $1; }
  ;

lbl
  : STRING ':' { $$ = $1; }
  ;

cmd
  : STRING { $$ = oxmira::createName($1); }
  ;

argList
  : arg { $$ = oxmira::createArgList($1); }
  | argList ',' arg { $$ = oxmira::appendArgList($1, $3); }
  ;

arg
  : REGISTER { $$ = oxmira::createRegister($1); }
  | NUMBER { $$ = oxmira::createValue($1); }
  | STRING { $$ = oxmira::createName($1); }
  ;

%%

namespace {

// The names syntax-error messages print.
const char* asmTerminalName(yysymbol_kind_t symbol) {
  switch (symbol) {
    case YYSYMBOL_YYEOF:
      return "end of file";
    case YYSYMBOL_YYUNDEF:
      return "invalid token";
    default:
      return yysymbol_name(symbol);
  }
}

}  // namespace

// "syntax error, unexpected X", followed by ", expecting A or B ..." when one to four tokens could follow.
static int yyreport_syntax_error(const yypcontext_t* parseContext, oxmira::AsmParserContext* context,
                                 oxmira::AsmExpression** result, void* scanner) {
  constexpr int kMostExpected = 4;
  yysymbol_kind_t expected[kMostExpected];
  const int count = yypcontext_expected_tokens(parseContext, expected, kMostExpected);
  if (count < 0) return count;
  std::string message = "syntax error, unexpected ";
  message += asmTerminalName(yypcontext_token(parseContext));
  for (int i = 0; i < count; ++i) {
    message += i == 0 ? ", expecting " : " or ";
    message += asmTerminalName(expected[i]);
  }
  asmerror(context, result, scanner, message.c_str());
  return 0;
}
