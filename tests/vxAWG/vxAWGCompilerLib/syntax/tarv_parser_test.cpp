// The grammar: syntax-error messages with their lines, the shape of the parse tree, the parser's limits,
// and the parser context's comment flags and message fallback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/log_capture.h"
#include "vxAWG/vxAWGCompilerLib/tarv_test_support.h"

namespace oxmira::testing {
namespace {

std::string repeated(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

struct ParseCase {
  std::string text;
  std::vector<LineMessage> messages;
  bool syntaxError;
  std::string tree = "_";
};

class TarvParserErrors : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TarvParserErrors, ReportsAtTheLine) {
  const ParseCase& row = GetParam();
  const ParsedProgram parsed = parseProgram(row.text);
  EXPECT_EQ(parsed.messages, row.messages);
  EXPECT_EQ(parsed.syntaxError, row.syntaxError);
  EXPECT_EQ(parsed.tree, row.syntaxError ? "" : row.tree);
}

const std::string k65Ones(65, '1');

INSTANTIATE_TEST_SUITE_P(
    Cases, TarvParserErrors,
    ::testing::Values(
        ParseCase{"var x = ;", {{1, "syntax error, unexpected ';'"}}, true},
        ParseCase{
            "var x = 1", {{1, "syntax error, unexpected end of the program, expecting ',' or ';'"}}, true},
        ParseCase{"f(a", {{1, "syntax error, unexpected end of the program, expecting ')' or ','"}}, true},
        ParseCase{"x y;", {{1, "syntax error, unexpected name 'y', expecting ';'"}}, true},
        ParseCase{"}", {{1, "syntax error, unexpected '}', expecting end of the program"}}, true},
        ParseCase{"var ;", {{1, "syntax error, unexpected ';', expecting a name"}}, true},
        ParseCase{"const var x;", {{1, "syntax error, unexpected 'var', expecting a name"}}, true},
        ParseCase{"switch (x) ;", {{1, "syntax error, unexpected ';', expecting '{'"}}, true},
        ParseCase{"void f();", {{1, "syntax error, unexpected ';', expecting '{'"}}, true},
        ParseCase{"x = 1, y = 2;", {{1, "syntax error, unexpected ',', expecting ';'"}}, true},
        ParseCase{"for (x) ;", {{1, "syntax error, unexpected ')', expecting ';'"}}, true},
        ParseCase{"case 1;", {{1, "syntax error, unexpected ';', expecting ':'"}}, true},
        ParseCase{"(1", {{1, "syntax error, unexpected end of the program, expecting ')'"}}, true},
        ParseCase{"a.b;", {{1, "syntax error, unexpected '.', expecting ';'"}}, true},
        ParseCase{"a + b = c;", {{1, "syntax error, unexpected '=', expecting ';'"}}, true},
        ParseCase{"var a[x = 1];", {{1, "syntax error, unexpected '=', expecting ']'"}}, true},
        ParseCase{"void f() {\n  void g() { }\n}",
                  {{2, "syntax error, unexpected '(', expecting ',' or ';'"}},
                  true},
        ParseCase{
            "do { } while (x)", {{1, "syntax error, unexpected end of the program, expecting ';'"}}, true},
        ParseCase{"if (x) ; else", {{1, "syntax error, unexpected end of the program"}}, true},
        // The unexpected end is reported at the last token's line, not the empty one a final newline opens
        // nor one of comments after it; an error is reported once, at its line.
        ParseCase{
            "x = 1;\ny = 2\n", {{2, "syntax error, unexpected end of the program, expecting ';'"}}, true},
        ParseCase{"while (true) {\n  playWave(zeros(64));\n",
                  {{2, "syntax error, unexpected end of the program, expecting '}'"}},
                  true},
        ParseCase{"f(a\n// unfinished\n\n",
                  {{1, "syntax error, unexpected end of the program, expecting ')' or ','"}},
                  true},
        // Names, numbers and strings with their text (a long one cut short), keywords and operators as
        // written.
        ParseCase{"x = 1 2;", {{1, "syntax error, unexpected number 2, expecting ';'"}}, true},
        ParseCase{"x = 'a' \"b\";", {{1, "syntax error, unexpected string \"b\", expecting ';'"}}, true},
        ParseCase{"x " + std::string(40, 'n') + ";",
                  {{1, "syntax error, unexpected name '" + std::string(32, 'n') + "...', expecting ';'"}},
                  true},
        ParseCase{"x = <= 1;", {{1, "syntax error, unexpected '<='"}}, true},
        ParseCase{"x = while;", {{1, "syntax error, unexpected 'while'"}}, true},
        ParseCase{"a;\nb;\nc;\nd;\ne;\nf;\ng h;\ni j;",
                  {{7, "syntax error, unexpected name 'h', expecting ';'"}},
                  true},
        // Scanner messages alone do not fail the parse.
        ParseCase{"a;\nb;\nc;\n# d;", {{4, "Unexpected character"}}, false, "(eSTMTLIST a b c d)"},
        ParseCase{"", {}, false}, ParseCase{" // only\n/* comments */\n", {}, false},
        // Bad input: the compiler's own message at the line, and the parse fails as on a syntax error.
        ParseCase{"x = 1;\ny = 0b" + k65Ones + ";",
                  {{2, "value 0b" + k65Ones + " is out of range for 64 bits"}},
                  true},
        ParseCase{std::string("x = 1;\0y = 2;", 13),
                  {{1, "Unexpected character"}},
                  false,
                  "(eSTMTLIST (= x 1) (= y 2))"},
        ParseCase{"x = 2147483648 + 0x100000000;", {}, false, "(= x (+ 2147483648 4294967296))"}));

struct ShapeCase {
  std::string text;
  std::string tree;
};

class TarvParserTrees : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(TarvParserTrees, BuildTheTree) {
  const ParsedProgram parsed = parseProgram(GetParam().text);
  EXPECT_EQ(parsed.tree, GetParam().tree);
  EXPECT_TRUE(parsed.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarvParserTrees,
    ::testing::Values(
        ShapeCase{"x = 3;", "(= x 3)"}, ShapeCase{"a - b - c;", "(- (- a b) c)"},
        ShapeCase{"a = b = c;", "(= a (= b c))"},
        ShapeCase{"a ? b : c ? d : e;", "(eCONDEXPR a b (eCONDEXPR c d e))"},
        ShapeCase{"a || b && c | d ^ e & f == g < h << i + j * -k;",
                  "(|| a (&& b (| c (^ d (& e (== f (< g (<< h (+ i (* j (eNEG k)))))))))))"},
        ShapeCase{"a * b % c / d; !~+x;", "(eSTMTLIST (/ (% (* a b) c) d) (eNOT (eINV (ePOS x))))"},
        ShapeCase{"++x; x++; --x; x--;", "(eSTMTLIST (++ _ x) (++ x _) (-- _ x) (-- x _))"},
        ShapeCase{"a <<= 2; a >> 1; a -= b += 1;",
                  "(eSTMTLIST (= a (<< a 2)) (>> a 1) (= a (- a (= b (+ b 1)))))"},
        ShapeCase{"if (a) if (b) x; else y;", "(eIF a (eIFELSE b x y))"},
        ShapeCase{"do s; while (c);", "(eDOWHILE s c)"},
        ShapeCase{"for (var i = 0; i < 4; i++) s;", "(eFOR (=:var i 0) (< i 4) (++ i _) s)"},
        ShapeCase{"for (;;) s; for (i = 0; i;) ;", "(eSTMTLIST (eFOR _ _ _ s) (eFOR (= i 0) i _ _))"},
        ShapeCase{"while (c) { x; } repeat (3) y;", "(eSTMTLIST (eWHILE c x) (eREPEAT 3 y))"},
        ShapeCase{"{ a; b; } c;", "(eSTMTLIST a b c)"},
        ShapeCase{"a; { b; c; } {} ;", "(eSTMTLIST a (eSTMTLIST b c) _ _)"},
        ShapeCase{"var x; const c = 1, d; wave w[4], v[];",
                  "(eSTMTLIST x:var (eDECLLIST (=:const c 1) d:const) (eDECLLIST (eARRAY:wave w 4) "
                  "(eARRAY:wave v _)))"},
        ShapeCase{"f(); f(a); f(a, b, 2); a[1](x);",
                  "(eSTMTLIST (eFUNCTIONCALL f _) (eFUNCTIONCALL f a) (eFUNCTIONCALL f (eARGLIST a b 2)) "
                  "(eFUNCTIONCALL (eARRAY a 1) x))"},
        ShapeCase{"void main() { } var f(var a, const) { return a; } string s() { return; }",
                  "(eSTMTLIST (eFUNCTION (eFUNCTIONCALL main) _ _ type:void) "
                  "(eFUNCTION (eFUNCTIONCALL f) (ePARAMLIST a:var type:const) (eRETURN a) type:var) "
                  "(eFUNCTION (eFUNCTIONCALL s) _ (eRETURN) type:string))"},
        ShapeCase{"switch (x) { case 1: y; z; default: }",
                  "(eSWITCH x (eSTMTLIST (eCASE 1 y) z (eCASE _ _)))"},
        ShapeCase{"case 1: case 2: break; default: continue;",
                  "(eSTMTLIST (eCASE 1 _) (eCASE 2 (eBREAK)) (eCASE _ (eCONTINUE)))"},
        ShapeCase{"s = \"a\\\"b\" + 'c';", "(= s (+ \"a\\\"b\" 'c'))"},
        ShapeCase{"(a) = 1; 1 = 2;", "(eSTMTLIST (= a 1) (= 1 2))"}));

TEST(TarvParser, NamesTerminalsInSymbolOrder) {
  const std::vector<std::string> expected = {
      "$end",       "error",      "$undefined", "CONSTANT",   "IDENTIFIER",  "STRING_LITERAL",
      "INC_OP",     "DEC_OP",     "LSH_OP",     "RSH_OP",     "LE_OP",       "GE_OP",
      "EQ_OP",      "NE_OP",      "AND_OP",     "OR_OP",      "MUL_ASSIGN",  "DIV_ASSIGN",
      "MOD_ASSIGN", "ADD_ASSIGN", "SUB_ASSIGN", "LSH_ASSIGN", "RSH_ASSIGN",  "AND_ASSIGN",
      "XOR_ASSIGN", "OR_ASSIGN",  "KW_CONST",   "KW_CVAR",    "KW_STRING",   "KW_VAR",
      "KW_VOID",    "KW_WAVE",    "KW_CASE",    "KW_DEFAULT", "KW_IF",       "KW_ELSE",
      "KW_SWITCH",  "KW_WHILE",   "KW_DO",      "KW_FOR",     "KW_CONTINUE", "KW_BREAK",
      "KW_RETURN",  "KW_REPEAT",  "'('",        "')'",        "'['",         "']'",
      "','",        "'-'",        "'+'",        "'~'",        "'!'",         "'*'",
      "'/'",        "'%'",        "'<'",        "'>'",        "'&'",         "'^'",
      "'|'",        "'?'",        "':'",        "'='",        "';'",         "'{'",
      "'}'"};
  EXPECT_EQ(tarvTerminalNames(), expected);
  EXPECT_EQ(CONSTANT, 258);
  EXPECT_EQ(KW_REPEAT, 298);
}

TEST(TarvParser, MarksAssignmentTargets) {
  TestCompiler compiler;
  const auto plain = compiler->parse("x = 3;");
  EXPECT_EQ(plain->children[0]->valueCategory, eLVALUE);
  EXPECT_EQ(plain->children[0]->direction, eIN);
  EXPECT_EQ(plain->children[1]->valueCategory, eRVALUE);
  // In a compound assignment the marked node is the operand of the arithmetic; the target is a copy taken
  // before the marking.
  const auto compound = compiler->parse("x <<= 2;");
  EXPECT_EQ(compound->children[0]->valueCategory, eNOVALUECATEGORY);
  EXPECT_EQ(compound->children[0]->direction, eINOUT);
  EXPECT_EQ(compound->children[1]->op, eOP_SHL);
  EXPECT_EQ(compound->children[1]->children[0]->valueCategory, eLVALUE);
  EXPECT_EQ(compound->children[1]->children[0]->direction, eIN);
}

TEST(TarvParser, StampsNodesWithTheLineOfTheirReduction) {
  TestCompiler compiler;
  const auto root = compiler->parse("if (a)\n  x;\ny;\nswitch (s) {\n  case 1:\n    z;\n  default:\n}");
  // A reduction that needed a look-ahead records the look-ahead's line.
  EXPECT_EQ(root->children[0]->line, 3);
  EXPECT_EQ(root->children[0]->children[1]->line, 2);
  const auto& cases = root->children[2]->children[1];
  EXPECT_EQ(cases->children[0]->line, 5);  // with statements: the line before the current one
  EXPECT_EQ(cases->children[1]->line, 8);
  EXPECT_EQ(compiler->getSourceLines(), (std::vector<std::string>{"if (a)", "  x;", "y;", "switch (s) {",
                                                                  "  case 1:", "    z;", "  default:", "}"}));
}

TEST(TarvParser, LimitsNestingWithMemoryExhausted) {
  // A left-recursive chain deepens the tree without the parser's stack: the actions stop it at 10000 levels.
  const std::string accepted = "\na" + repeated(" + a", kMaxExpressionDepth - 1) + ";";
  const ParsedProgram deepest = parseProgram(accepted);
  EXPECT_FALSE(deepest.syntaxError);
  EXPECT_TRUE(deepest.messages.empty());
  const ParsedProgram deeper = parseProgram("\n\na" + repeated(" + a", kMaxExpressionDepth) + ";");
  EXPECT_TRUE(deeper.syntaxError);
  EXPECT_EQ(deeper.messages, (std::vector<LineMessage>{{3, "memory exhausted"}}));
  EXPECT_TRUE(parseProgram("f" + repeated("()", kMaxExpressionDepth) + ";").syntaxError);
  EXPECT_TRUE(parseProgram("x" + repeated("++", kMaxExpressionDepth) + ";").syntaxError);
  // Right nesting fills the parser's stack (room for 10000 entries).
  const ParsedProgram nested = parseProgram("x = " + repeated("(", 12000) + "1" + repeated(")", 12000) + ";");
  EXPECT_TRUE(nested.syntaxError);
  EXPECT_EQ(nested.messages, (std::vector<LineMessage>{{1, "memory exhausted"}}));
  EXPECT_FALSE(parseProgram("x = " + repeated("(", 9000) + "1" + repeated(")", 9000) + ";").syntaxError);
  EXPECT_TRUE(parseProgram(repeated("-", 20000) + "1;").syntaxError);
}

TEST(TarvParserContext, ResetClearsTheParseButKeepsTheCallback) {
  TarvParserContext context;
  std::vector<LineMessage> messages;
  context.setErrorCallback(
      [&messages](int line, const std::string& text) { messages.emplace_back(line, text); });
  context.incrementLineNumber();
  context.startBlockComment();
  tarv_error(&context, nullptr, nullptr, "syntax error");
  EXPECT_TRUE(context.hadSyntaxError());
  context.reset();
  EXPECT_FALSE(context.hadSyntaxError());
  EXPECT_FALSE(context.isComment());
  EXPECT_EQ(context.currentLineNumber(), 1);
  context.raiseError("again");
  EXPECT_EQ(messages, (std::vector<LineMessage>{{2, "syntax error"}, {1, "again"}}));
}

TEST(TarvParserContext, CommentKindsExcludeEachOther) {
  TarvParserContext context;
  context.startLineComment();
  context.startBlockComment();
  context.endBlockComment();
  EXPECT_TRUE(context.isComment());  // a block marker inside a line comment changes nothing
  context.endLineComment();
  EXPECT_FALSE(context.isComment());
  context.startBlockComment();
  context.startLineComment();
  context.endLineComment();
  EXPECT_TRUE(context.isComment());  // nor does a line comment inside a block comment
  context.endBlockComment();
  EXPECT_FALSE(context.isComment());
}

TEST(TarvParserContext, WithoutCallbackLogsAWarning) {
  logging::testing::LogCapture capture;
  TarvParserContext context;
  context.incrementLineNumber();
  context.incrementLineNumber();
  context.raiseError("x");
  const std::string text = capture.text();
  EXPECT_NE(text.find("Line 3: Warning not tracked: x"), std::string::npos) << text;
  EXPECT_NE(text.find("warning"), std::string::npos) << text;
}

}  // namespace
}  // namespace oxmira::testing
