/* The Tarv grammar: an LALR(1) parser with default reductions whose actions build the parse tree through
   the node-building operations of expression.h. The order of the tokens and of the productions fixes the
   symbol numbers, and with them the order of the expected tokens in syntax-error messages. */

%code requires {
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/fwd.h"
}

%code provides {
// The Tarv scanner, the parser's token source (tarv_scanner.l).
int tarv_lex(TARV_STYPE* value, void* scanner);
int tarv_parse(oxmira::TarvParserContext* ctx, oxmira::Expression** result, void* scanner);

namespace oxmira {
// The grammar's names of the terminal symbols in symbol order ("$end", "IDENTIFIER", "KW_WHILE", "'('");
// syntax-error messages name them in the program's words instead.
std::vector<std::string> tarvTerminalNames();
}  // namespace oxmira
}

%code {
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/syntax/expression.h"
#include "vxAWG/vxAWGCompilerLib/syntax/parser_context.h"

// Ends the parse with "memory exhausted" when `node` makes the tree deeper than the parser accepts.
#define TARV_LIMIT_DEPTH(node)                                          \
  do {                                                                  \
    if ((node) != nullptr && (node)->depth > oxmira::kMaxExpressionDepth) { \
      oxmira::releaseExpression(node);                                  \
      (node) = nullptr;                                                 \
      YYNOMEM;                                                          \
    }                                                                   \
  } while (0)
}

%define api.prefix {tarv_}
%define api.pure full
%define parse.error custom
%lex-param {void* scanner}
%parse-param {oxmira::TarvParserContext* ctx} {oxmira::Expression** result} {void* scanner}

/* Settled by shifting: the dangling else (1), a case or default label followed by a statement, which
   becomes its body (2 x 21), and a top-level run of statements followed by another statement, which
   continues the run (23). */
%expect 66

%union {
  double number;
  const char* text;
  oxmira::Expression* node;
}

%token <number> CONSTANT
%token <text> IDENTIFIER STRING_LITERAL
%token INC_OP DEC_OP LSH_OP RSH_OP LE_OP GE_OP EQ_OP NE_OP AND_OP OR_OP
%token MUL_ASSIGN DIV_ASSIGN MOD_ASSIGN ADD_ASSIGN SUB_ASSIGN LSH_ASSIGN RSH_ASSIGN AND_ASSIGN XOR_ASSIGN
%token OR_ASSIGN
%token KW_CONST KW_CVAR KW_STRING KW_VAR KW_VOID KW_WAVE KW_CASE KW_DEFAULT KW_IF KW_ELSE KW_SWITCH KW_WHILE
%token KW_DO KW_FOR KW_CONTINUE KW_BREAK KW_RETURN KW_REPEAT

%type <node> primary_expression postfix_expression argument_expression_list unary_expression
%type <node> multiplicative_expression additive_expression shift_expression relational_expression
%type <node> equality_expression and_expression exclusive_or_expression inclusive_or_expression
%type <node> logical_and_expression logical_or_expression conditional_expression assignment_expression
%type <node> expression constant_expression declaration init_declarator_list init_declarator type_specifier
%type <node> declarator function_declarator parameter_list parameter_declaration identifier initializer
%type <node> statement unlabeled_statement labeled_statement compound_statement compound_body statement_list
%type <node> expression_statement selection_statement iteration_statement jump_statement translation_unit
%type <node> external_declaration_list external_declaration function_definition

/* Nodes still on the stack when the parse stops early. */
%destructor { oxmira::releaseExpression($$); } <node>

%start translation_unit

%%

primary_expression
  : identifier { $$ = $1; }
  | CONSTANT { $$ = oxmira::createValue(*ctx, $1); }
  | STRING_LITERAL { $$ = oxmira::createString(*ctx, $1); }
  | '(' expression ')' { $$ = $2; }
  ;

postfix_expression
  : primary_expression { $$ = $1; }
  | postfix_expression '[' expression ']' { $$ = oxmira::createArray(*ctx, $1, $3); TARV_LIMIT_DEPTH($$); }
  | postfix_expression '(' ')' { $$ = oxmira::createFunctionCall(*ctx, $1, nullptr); TARV_LIMIT_DEPTH($$); }
  | postfix_expression '(' argument_expression_list ')' {
      $$ = oxmira::createFunctionCall(*ctx, $1, $3); TARV_LIMIT_DEPTH($$); }
  | postfix_expression INC_OP {
      $$ = oxmira::createOperator(*ctx, $1, nullptr, oxmira::eOP_INC); TARV_LIMIT_DEPTH($$); }
  | postfix_expression DEC_OP {
      $$ = oxmira::createOperator(*ctx, $1, nullptr, oxmira::eOP_DEC); TARV_LIMIT_DEPTH($$); }
  ;

argument_expression_list
  : assignment_expression { $$ = $1; }
  | argument_expression_list ',' assignment_expression {
      $$ = oxmira::createOrAppendArgList(*ctx, $1, $3); TARV_LIMIT_DEPTH($$); }
  ;

unary_expression
  : postfix_expression { $$ = $1; }
  | INC_OP unary_expression {
      $$ = oxmira::createOperator(*ctx, nullptr, $2, oxmira::eOP_INC); TARV_LIMIT_DEPTH($$); }
  | DEC_OP unary_expression {
      $$ = oxmira::createOperator(*ctx, nullptr, $2, oxmira::eOP_DEC); TARV_LIMIT_DEPTH($$); }
  | '-' unary_expression { $$ = oxmira::createCommand(*ctx, oxmira::eNEG, 1, $2); TARV_LIMIT_DEPTH($$); }
  | '+' unary_expression { $$ = oxmira::createCommand(*ctx, oxmira::ePOS, 1, $2); TARV_LIMIT_DEPTH($$); }
  | '~' unary_expression { $$ = oxmira::createCommand(*ctx, oxmira::eINV, 1, $2); TARV_LIMIT_DEPTH($$); }
  | '!' unary_expression { $$ = oxmira::createCommand(*ctx, oxmira::eNOT, 1, $2); TARV_LIMIT_DEPTH($$); }
  ;

multiplicative_expression
  : unary_expression { $$ = $1; }
  | multiplicative_expression '*' unary_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_MUL); TARV_LIMIT_DEPTH($$); }
  | multiplicative_expression '/' unary_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_DIV); TARV_LIMIT_DEPTH($$); }
  | multiplicative_expression '%' unary_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_MOD); TARV_LIMIT_DEPTH($$); }
  ;

additive_expression
  : multiplicative_expression { $$ = $1; }
  | additive_expression '+' multiplicative_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_ADD); TARV_LIMIT_DEPTH($$); }
  | additive_expression '-' multiplicative_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_SUB); TARV_LIMIT_DEPTH($$); }
  ;

shift_expression
  : additive_expression { $$ = $1; }
  | shift_expression LSH_OP additive_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_SHL); TARV_LIMIT_DEPTH($$); }
  | shift_expression RSH_OP additive_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_SHR); TARV_LIMIT_DEPTH($$); }
  ;

relational_expression
  : shift_expression { $$ = $1; }
  | relational_expression '<' shift_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_LT); TARV_LIMIT_DEPTH($$); }
  | relational_expression '>' shift_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_GT); TARV_LIMIT_DEPTH($$); }
  | relational_expression LE_OP shift_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_LE); TARV_LIMIT_DEPTH($$); }
  | relational_expression GE_OP shift_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_GE); TARV_LIMIT_DEPTH($$); }
  ;

equality_expression
  : relational_expression { $$ = $1; }
  | equality_expression EQ_OP relational_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_EQ); TARV_LIMIT_DEPTH($$); }
  | equality_expression NE_OP relational_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_NE); TARV_LIMIT_DEPTH($$); }
  ;

and_expression
  : equality_expression { $$ = $1; }
  | and_expression '&' equality_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_BITAND); TARV_LIMIT_DEPTH($$); }
  ;

exclusive_or_expression
  : and_expression { $$ = $1; }
  | exclusive_or_expression '^' and_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_BITXOR); TARV_LIMIT_DEPTH($$); }
  ;

inclusive_or_expression
  : exclusive_or_expression { $$ = $1; }
  | inclusive_or_expression '|' exclusive_or_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_BITOR); TARV_LIMIT_DEPTH($$); }
  ;

logical_and_expression
  : inclusive_or_expression { $$ = $1; }
  | logical_and_expression AND_OP inclusive_or_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_LOGAND); TARV_LIMIT_DEPTH($$); }
  ;

logical_or_expression
  : logical_and_expression { $$ = $1; }
  | logical_or_expression OR_OP logical_and_expression {
      $$ = oxmira::createOperator(*ctx, $1, $3, oxmira::eOP_LOGOR); TARV_LIMIT_DEPTH($$); }
  ;

conditional_expression
  : logical_or_expression { $$ = $1; }
  | logical_or_expression '?' expression ':' conditional_expression {
      $$ = oxmira::createCondExpression(*ctx, $1, $3, $5); TARV_LIMIT_DEPTH($$); }
  ;

assignment_expression
  : conditional_expression { $$ = $1; }
  | unary_expression '=' assignment_expression {
      $$ = oxmira::createAssignment(*ctx, $1, $3); TARV_LIMIT_DEPTH($$); }
  | unary_expression ADD_ASSIGN assignment_expression {
      $$ = oxmira::createCompoundAssignment(*ctx, $1, $3, oxmira::eOP_ADD); TARV_LIMIT_DEPTH($$); }
  | unary_expression SUB_ASSIGN assignment_expression {
      $$ = oxmira::createCompoundAssignment(*ctx, $1, $3, oxmira::eOP_SUB); TARV_LIMIT_DEPTH($$); }
  | unary_expression MUL_ASSIGN assignment_expression {
      $$ = oxmira::createCompoundAssignment(*ctx, $1, $3, oxmira::eOP_MUL); TARV_LIMIT_DEPTH($$); }
  | unary_expression DIV_ASSIGN assignment_expression {
      $$ = oxmira::createCompoundAssignment(*ctx, $1, $3, oxmira::eOP_DIV); TARV_LIMIT_DEPTH($$); }
  | unary_expression MOD_ASSIGN assignment_expression {
      $$ = oxmira::createCompoundAssignment(*ctx, $1, $3, oxmira::eOP_MOD); TARV_LIMIT_DEPTH($$); }
  | unary_expression AND_ASSIGN assignment_expression {
      $$ = oxmira::createCompoundAssignment(*ctx, $1, $3, oxmira::eOP_BITAND); TARV_LIMIT_DEPTH($$); }
  | unary_expression XOR_ASSIGN assignment_expression {
      $$ = oxmira::createCompoundAssignment(*ctx, $1, $3, oxmira::eOP_BITXOR); TARV_LIMIT_DEPTH($$); }
  | unary_expression OR_ASSIGN assignment_expression {
      $$ = oxmira::createCompoundAssignment(*ctx, $1, $3, oxmira::eOP_BITOR); TARV_LIMIT_DEPTH($$); }
  | unary_expression LSH_ASSIGN assignment_expression {
      $$ = oxmira::createCompoundAssignment(*ctx, $1, $3, oxmira::eOP_SHL); TARV_LIMIT_DEPTH($$); }
  | unary_expression RSH_ASSIGN assignment_expression {
      $$ = oxmira::createCompoundAssignment(*ctx, $1, $3, oxmira::eOP_SHR); TARV_LIMIT_DEPTH($$); }
  ;

expression
  : assignment_expression { $$ = $1; }
  ;

constant_expression
  : conditional_expression { $$ = $1; }
  ;

declaration
  : type_specifier init_declarator_list ';' { $$ = oxmira::addVariableType(*ctx, $2, $1, false); }
  ;

init_declarator_list
  : init_declarator { $$ = $1; }
  | init_declarator_list ',' init_declarator {
      $$ = oxmira::createOrAppendDeclList(*ctx, $1, $3); TARV_LIMIT_DEPTH($$); }
  ;

init_declarator
  : declarator { $$ = $1; }
  | declarator '=' initializer {
      $$ = oxmira::createAssignment(*ctx, $1, $3); TARV_LIMIT_DEPTH($$); }
  ;

type_specifier
  : KW_VOID { $$ = oxmira::createVariableType(*ctx, oxmira::eVOID); }
  | KW_VAR { $$ = oxmira::createVariableType(*ctx, oxmira::eVAR); }
  | KW_STRING { $$ = oxmira::createVariableType(*ctx, oxmira::eSTRING); }
  | KW_CONST { $$ = oxmira::createVariableType(*ctx, oxmira::eCONST); }
  | KW_CVAR { $$ = oxmira::createVariableType(*ctx, oxmira::eCVAR); }
  | KW_WAVE { $$ = oxmira::createVariableType(*ctx, oxmira::eWAVE); }
  ;

declarator
  : identifier { $$ = $1; }
  | declarator '[' constant_expression ']' { $$ = oxmira::createArray(*ctx, $1, $3); TARV_LIMIT_DEPTH($$); }
  | declarator '[' ']' { $$ = oxmira::createArray(*ctx, $1, nullptr); TARV_LIMIT_DEPTH($$); }
  ;

function_declarator
  : declarator '(' parameter_list ')' { $$ = oxmira::createFunctionCall(*ctx, $1, $3); TARV_LIMIT_DEPTH($$); }
  | declarator '(' ')' { $$ = oxmira::createFunctionCall(*ctx, $1, nullptr); TARV_LIMIT_DEPTH($$); }
  ;

parameter_list
  : parameter_declaration { $$ = $1; }
  | parameter_list ',' parameter_declaration {
      $$ = oxmira::createOrAppendParamList(*ctx, $1, $3); TARV_LIMIT_DEPTH($$); }
  ;

parameter_declaration
  : type_specifier declarator { $$ = oxmira::addVariableType(*ctx, $2, $1, false); }
  | type_specifier { $$ = $1; }
  ;

identifier
  : IDENTIFIER { $$ = oxmira::createVariable(*ctx, $1); }
  ;

initializer
  : assignment_expression { $$ = $1; }
  ;

statement
  : labeled_statement { $$ = $1; }
  | unlabeled_statement { $$ = $1; }
  ;

unlabeled_statement
  : compound_statement { $$ = $1; }
  | expression_statement { $$ = $1; }
  | selection_statement { $$ = $1; }
  | iteration_statement { $$ = $1; }
  | jump_statement { $$ = $1; }
  ;

labeled_statement
  : KW_CASE constant_expression ':' unlabeled_statement {
      $$ = oxmira::createCase(*ctx, $2, $4); TARV_LIMIT_DEPTH($$); }
  | KW_DEFAULT ':' unlabeled_statement { $$ = oxmira::createCase(*ctx, nullptr, $3); TARV_LIMIT_DEPTH($$); }
  | KW_CASE constant_expression ':' { $$ = oxmira::createCase(*ctx, $2, nullptr); TARV_LIMIT_DEPTH($$); }
  | KW_DEFAULT ':' { $$ = oxmira::createCase(*ctx, nullptr, nullptr); }
  ;

compound_statement
  : '{' '}' { $$ = nullptr; }
  | '{' compound_body '}' { $$ = $2; }
  ;

compound_body
  : declaration { $$ = $1; }
  | statement { $$ = $1; }
  | compound_body declaration { $$ = oxmira::createOrAppendStmtList(*ctx, $1, $2); TARV_LIMIT_DEPTH($$); }
  | compound_body statement { $$ = oxmira::createOrAppendStmtList(*ctx, $1, $2); TARV_LIMIT_DEPTH($$); }
  ;

statement_list
  : statement { $$ = $1; }
  | statement_list statement { $$ = oxmira::createOrAppendStmtList(*ctx, $1, $2); TARV_LIMIT_DEPTH($$); }
  ;

expression_statement
  : ';' { $$ = nullptr; }
  | expression ';' { $$ = $1; }
  ;

selection_statement
  : KW_IF '(' expression ')' statement { $$ = oxmira::createIf(*ctx, $3, $5); TARV_LIMIT_DEPTH($$); }
  | KW_IF '(' expression ')' statement KW_ELSE statement {
      $$ = oxmira::createIfElse(*ctx, $3, $5, $7); TARV_LIMIT_DEPTH($$); }
  | KW_SWITCH '(' expression ')' compound_statement {
      $$ = oxmira::createSwitch(*ctx, $3, $5); TARV_LIMIT_DEPTH($$); }
  ;

iteration_statement
  : KW_WHILE '(' expression ')' statement { $$ = oxmira::createWhile(*ctx, $3, $5); TARV_LIMIT_DEPTH($$); }
  | KW_DO statement KW_WHILE '(' expression ')' ';' {
      $$ = oxmira::createDoWhile(*ctx, $5, $2); TARV_LIMIT_DEPTH($$); }
  | KW_FOR '(' declaration expression_statement ')' statement {
      $$ = oxmira::createFor(*ctx, $3, $4, nullptr, $6); TARV_LIMIT_DEPTH($$); }
  | KW_FOR '(' expression_statement expression_statement ')' statement {
      $$ = oxmira::createFor(*ctx, $3, $4, nullptr, $6); TARV_LIMIT_DEPTH($$); }
  | KW_FOR '(' declaration expression_statement expression ')' statement {
      $$ = oxmira::createFor(*ctx, $3, $4, $5, $7); TARV_LIMIT_DEPTH($$); }
  | KW_FOR '(' expression_statement expression_statement expression ')' statement {
      $$ = oxmira::createFor(*ctx, $3, $4, $5, $7); TARV_LIMIT_DEPTH($$); }
  | KW_REPEAT '(' expression ')' statement { $$ = oxmira::createRepeat(*ctx, $3, $5); TARV_LIMIT_DEPTH($$); }
  ;

jump_statement
  : KW_CONTINUE ';' { $$ = oxmira::createCommand(*ctx, oxmira::eCONTINUE, 0); }
  | KW_BREAK ';' { $$ = oxmira::createCommand(*ctx, oxmira::eBREAK, 0); }
  | KW_RETURN ';' { $$ = oxmira::createCommand(*ctx, oxmira::eRETURN, 0); }
  | KW_RETURN expression ';' {
      $$ = oxmira::createCommand(*ctx, oxmira::eRETURN, 1, $2); TARV_LIMIT_DEPTH($$); }
  ;

translation_unit
  : %empty { $$ = nullptr; }
  /* The root goes to the caller; the parser's own copy is cleared, as the accepted start symbol is
     discarded like any symbol left on the stack. */
  | external_declaration_list { *result = $1; $$ = nullptr; }
  ;

external_declaration_list
  : external_declaration { $$ = $1; }
  | external_declaration_list external_declaration {
      $$ = oxmira::createOrAppendStmtList(*ctx, $1, $2); TARV_LIMIT_DEPTH($$); }
  ;

external_declaration
  : function_definition { $$ = $1; }
  | declaration { $$ = $1; }
  | statement_list { $$ = $1; }
  ;

function_definition
  : type_specifier function_declarator compound_statement {
      $$ = oxmira::createFunction(*ctx, $2, $3, $1); TARV_LIMIT_DEPTH($$); }
  ;

%%

namespace {

// The grammar's names of the terminals: its own for the end of the input and for an unknown token.
const char* terminalName(yysymbol_kind_t symbol) {
  switch (symbol) {
    case YYSYMBOL_YYEOF:
      return "$end";
    case YYSYMBOL_YYUNDEF:
      return "$undefined";
    default:
      return yysymbol_name(symbol);
  }
}

// A terminal as a program writes it ("'while'", "'<='"), or, for the three that stand for what the program
// wrote and for the end, its kind ("name"); null for a single character, whose grammar name quotes it.
const char* terminalWords(yysymbol_kind_t symbol) {
  switch (symbol) {
    case YYSYMBOL_YYEOF: return "end of the program";
    case YYSYMBOL_IDENTIFIER: return "name";
    case YYSYMBOL_CONSTANT: return "number";
    case YYSYMBOL_STRING_LITERAL: return "string";
    case YYSYMBOL_INC_OP: return "'++'";
    case YYSYMBOL_DEC_OP: return "'--'";
    case YYSYMBOL_LSH_OP: return "'<<'";
    case YYSYMBOL_RSH_OP: return "'>>'";
    case YYSYMBOL_LE_OP: return "'<='";
    case YYSYMBOL_GE_OP: return "'>='";
    case YYSYMBOL_EQ_OP: return "'=='";
    case YYSYMBOL_NE_OP: return "'!='";
    case YYSYMBOL_AND_OP: return "'&&'";
    case YYSYMBOL_OR_OP: return "'||'";
    case YYSYMBOL_MUL_ASSIGN: return "'*='";
    case YYSYMBOL_DIV_ASSIGN: return "'/='";
    case YYSYMBOL_MOD_ASSIGN: return "'%='";
    case YYSYMBOL_ADD_ASSIGN: return "'+='";
    case YYSYMBOL_SUB_ASSIGN: return "'-='";
    case YYSYMBOL_LSH_ASSIGN: return "'<<='";
    case YYSYMBOL_RSH_ASSIGN: return "'>>='";
    case YYSYMBOL_AND_ASSIGN: return "'&='";
    case YYSYMBOL_XOR_ASSIGN: return "'^='";
    case YYSYMBOL_OR_ASSIGN: return "'|='";
    case YYSYMBOL_KW_CONST: return "'const'";
    case YYSYMBOL_KW_CVAR: return "'cvar'";
    case YYSYMBOL_KW_STRING: return "'string'";
    case YYSYMBOL_KW_VAR: return "'var'";
    case YYSYMBOL_KW_VOID: return "'void'";
    case YYSYMBOL_KW_WAVE: return "'wave'";
    case YYSYMBOL_KW_CASE: return "'case'";
    case YYSYMBOL_KW_DEFAULT: return "'default'";
    case YYSYMBOL_KW_IF: return "'if'";
    case YYSYMBOL_KW_ELSE: return "'else'";
    case YYSYMBOL_KW_SWITCH: return "'switch'";
    case YYSYMBOL_KW_WHILE: return "'while'";
    case YYSYMBOL_KW_DO: return "'do'";
    case YYSYMBOL_KW_FOR: return "'for'";
    case YYSYMBOL_KW_CONTINUE: return "'continue'";
    case YYSYMBOL_KW_BREAK: return "'break'";
    case YYSYMBOL_KW_RETURN: return "'return'";
    case YYSYMBOL_KW_REPEAT: return "'repeat'";
    default: return nullptr;
  }
}

// The longest text of a token a message quotes; a longer one is cut short with "...".
constexpr std::size_t kQuotedToken = 32;

// `before`, the token's text (cut short with "..." beyond kQuotedToken) and `after`.
std::string withToken(const char* before, const std::string& text, const char* after) {
  std::string words(before);
  words.append(text, 0, kQuotedToken);
  if (text.size() > kQuotedToken) words.append("...");
  words.append(after);
  return words;
}

// The token a syntax error did not expect, in the program's words: a name, number or string with its text
// ("name 'y'", "number 1e3", "string \"a\""), a character the language has no token for as it is written.
std::string unexpectedWords(yysymbol_kind_t symbol, const std::string& text) {
  switch (symbol) {
    case YYSYMBOL_IDENTIFIER:
      return withToken("name '", text, "'");
    case YYSYMBOL_CONSTANT:
      return withToken("number ", text, "");
    case YYSYMBOL_STRING_LITERAL:
      return withToken("string ", text, "");
    case YYSYMBOL_YYUNDEF:
      return withToken("'", text, "'");
    default:
      break;
  }
  const char* words = terminalWords(symbol);
  return words != nullptr ? words : terminalName(symbol);
}

// A token a syntax error expected: "a name", "a number", "a string", or as the program writes it.
std::string expectedWords(yysymbol_kind_t symbol) {
  const char* words = terminalWords(symbol);
  if (words == nullptr) return terminalName(symbol);
  const bool kind =
      symbol == YYSYMBOL_IDENTIFIER || symbol == YYSYMBOL_CONSTANT || symbol == YYSYMBOL_STRING_LITERAL;
  return withToken(kind ? "a " : "", words, "");
}

}  // namespace

// "syntax error, unexpected X", followed by ", expecting A or B ..." when one to four tokens could follow (or
// "'}'" for an end within a block), in the program's words. An unexpected end is reported at the line of the
// program's last token, where what it lacks belongs (the line a final newline opens holds nothing).
static int yyreport_syntax_error(const yypcontext_t* parseContext, oxmira::TarvParserContext* ctx,
                                 oxmira::Expression** result, void* scanner) {
  constexpr int kMostExpected = 4;
  yysymbol_kind_t expected[kMostExpected];
  int count = yypcontext_expected_tokens(parseContext, expected, kMostExpected);
  if (count < 0) {
    return count;
  }
  const yysymbol_kind_t unexpected = yypcontext_token(parseContext);
  // The end within a block, which could go on with many tokens: the one that closes it is what it lacks.
  if (count == 0 && unexpected == YYSYMBOL_YYEOF) {
    yysymbol_kind_t all[YYNTOKENS];
    const int allCount = yypcontext_expected_tokens(parseContext, all, YYNTOKENS);
    for (int i = 0; i < allCount; ++i) {
      if (std::string_view(yysymbol_name(all[i])) == "'}'") {
        expected[0] = all[i];
        count = 1;
      }
    }
  }
  std::string message = "syntax error, unexpected ";
  message += unexpectedWords(unexpected, ctx->lastTokenText());
  for (int i = 0; i < count; ++i) {
    message += i == 0 ? ", expecting " : " or ";
    message += expectedWords(expected[i]);
  }
  tarv_error(ctx, result, scanner, message.c_str(), unexpected == YYSYMBOL_YYEOF ? ctx->lastTokenLine() : -1);
  return 0;
}

std::vector<std::string> oxmira::tarvTerminalNames() {
  std::vector<std::string> names;
  for (int symbol = 0; symbol < YYNTOKENS; ++symbol) {
    names.emplace_back(terminalName(static_cast<yysymbol_kind_t>(symbol)));
  }
  return names;
}
