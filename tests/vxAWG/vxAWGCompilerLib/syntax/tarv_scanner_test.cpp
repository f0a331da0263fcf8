// The scanner alone: tokens, literal values, comments, line counting and its two messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_literals.h"
#include "vxAWG/vxAWGCompilerLib/tarv_test_support.h"

namespace oxmira::testing {
namespace {

struct ScanCase {
  std::string text;
  std::vector<std::string> tokens;
  std::vector<LineMessage> messages = {};
};

class TarvScanner : public ::testing::TestWithParam<ScanCase> {};

TEST_P(TarvScanner, GivesTokensAndMessages) {
  const ScanCase& row = GetParam();
  std::vector<LineMessage> messages;
  EXPECT_EQ(scanTokens(row.text, &messages), row.tokens);
  EXPECT_EQ(messages, row.messages);
}

const std::string k64Ones(64, '1');

INSTANTIATE_TEST_SUITE_P(
    Cases, TarvScanner,
    ::testing::Values(
        // Keywords are exact lower-case words; true and false are names.
        ScanCase{"const_x constx const x If WHILE true false",
                 {"ID(const_x)", "ID(constx)", "KW_CONST", "ID(x)", "ID(If)", "ID(WHILE)", "ID(true)",
                  "ID(false)"}},
        ScanCase{
            "var cvar string wave void break case continue default do else for if repeat return switch while",
            {"KW_VAR", "KW_CVAR", "KW_STRING", "KW_WAVE", "KW_VOID", "KW_BREAK", "KW_CASE", "KW_CONTINUE",
             "KW_DEFAULT", "KW_DO", "KW_ELSE", "KW_FOR", "KW_IF", "KW_REPEAT", "KW_RETURN", "KW_SWITCH",
             "KW_WHILE"}},
        // Numbers end where their pattern ends; no suffixes, no octal.
        ScanCase{"9a 1_000 5f 0x 0b2",
                 {"9", "ID(a)", "1", "ID(_000)", "5", "ID(f)", "0", "ID(x)", "0", "ID(b2)"}},
        ScanCase{"007 0123 08.5 1. 1.e5 .5 1.5.3 1e 12.5 2.5E-1",
                 {"7", "123", "8.5", "1", "100000", "0.5", "1.5", "0.3", "1", "ID(e)", "12.5", "0.25"}},
        ScanCase{"0xFFFFFFFF 0Xff 2147483647 0b101 0B0", {"4294967295", "255", "2147483647", "5", "0"}},
        // Beyond the 32-bit forms: the nearest double, silently; beyond the double range: infinity or zero.
        ScanCase{"2147483648 99999999999999999999 0x1FFFFFFFF 1e999 1e-999 0x" + std::string(300, 'F'),
                 {"2147483648", "1e+20", "8589934591", "inf", "0", "inf"}},
        ScanCase{"0b" + k64Ones + " 0b000" + k64Ones, {"1.8446744073709552e+19", "1.8446744073709552e+19"}},
        ScanCase{"a.b", {"ID(a)", "'.'", "ID(b)"}},
        ScanCase{"a<<=b a<<<b a+++b a>>=b",
                 {"ID(a)", "LSH_ASSIGN", "ID(b)", "ID(a)", "LSH_OP", "'<'", "ID(b)", "ID(a)", "INC_OP", "'+'",
                  "ID(b)", "ID(a)", "RSH_ASSIGN", "ID(b)"}},
        ScanCase{
            "+= -= *= /= %= &= ^= |= >> -- && || <= >= == !=",
            {"ADD_ASSIGN", "SUB_ASSIGN", "MUL_ASSIGN", "DIV_ASSIGN", "MOD_ASSIGN", "AND_ASSIGN", "XOR_ASSIGN",
             "OR_ASSIGN", "RSH_OP", "DEC_OP", "AND_OP", "OR_OP", "LE_OP", "GE_OP", "EQ_OP", "NE_OP"}},
        ScanCase{";{},:=()[].&!~-+*%/<>^|?",
                 {"';'", "'{'", "'}'", "','", "':'", "'='", "'('", "')'", "'['", "']'", "'.'", "'&'",
                  "'!'", "'~'", "'-'", "'+'", "'*'", "'%'", "'/'", "'<'", "'>'", "'^'", "'|'", "'?'"}},
        // Literals keep their prefix and quotes; both kinds are one token.
        ScanCase{"L\"abc\" L'a' 'abc' \"a\\\"b\" \"\"",
                 {"STR(L\"abc\")", "STR(L'a')", "STR('abc')", "STR(\"a\\\"b\")", "STR(\"\")"}},
        ScanCase{"''", {}, {{1, "Unexpected character"}, {1, "Unexpected character"}}},
        ScanCase{"\"open\nx", {"ID(open)", "ID(x)"}, {{1, "Unexpected character"}}},
        // Comments: tokens go on being matched inside them and are dropped.
        ScanCase{"a */ b", {"ID(a)", "ID(b)"}, {{1, "unexpected token '*/'"}}},
        ScanCase{"/* a \"*/\" b */ x", {"ID(x)"}}, ScanCase{"// /*\nx;", {"ID(x)", "';'"}},
        ScanCase{"/* // */ x /* /* */ y", {"ID(x)", "ID(y)"}}, ScanCase{"// line\ry", {"ID(y)"}},
        ScanCase{"/*\n\n*/ # /* unclosed", {}, {{3, "Unexpected character"}}},
        ScanCase{"/* # 0b" + k64Ones + "1 */", {}},
        // Bytes: UTF-8 sequences are name characters, anything else that starts no token is reported byte by
        // byte, NUL included, and scanning goes on.
        ScanCase{"\xC3\xA9 x\xC3\xA9"
                 "1 \xE2\x82\xAC \xF0\x9F\x98\x80",
                 {"ID(\xC3\xA9)",
                  "ID(x\xC3\xA9"
                  "1)",
                  "ID(\xE2\x82\xAC)", "ID(\xF0\x9F\x98\x80)"}},
        ScanCase{"\xC3 \xE2\x82x \x80 \xC0\xC1\xF5\xFF",
                 {"ID(x)"},
                 {{1, "Unexpected character"},
                  {1, "Unexpected character"},
                  {1, "Unexpected character"},
                  {1, "Unexpected character"},
                  {1, "Unexpected character"},
                  {1, "Unexpected character"},
                  {1, "Unexpected character"},
                  {1, "Unexpected character"}}},
        ScanCase{std::string("a\0b\n\x01\x7F$@`\\#", 11),
                 {"ID(a)", "ID(b)"},
                 {{1, "Unexpected character"},
                  {2, "Unexpected character"},
                  {2, "Unexpected character"},
                  {2, "Unexpected character"},
                  {2, "Unexpected character"},
                  {2, "Unexpected character"},
                  {2, "Unexpected character"},
                  {2, "Unexpected character"}}},
        ScanCase{std::string("\"a\0b\"", 5),
                 {"ID(a)", "ID(b)"},
                 {{1, "Unexpected character"}, {1, "Unexpected character"}, {1, "Unexpected character"}}},
        // A binary literal beyond 64 bits ends the parse as a syntax error, reported at its line.
        ScanCase{"x\n0b1" + k64Ones,
                 {"ID(x)", "error"},
                 {{2, "value 0b1" + k64Ones + " is out of range for 64 bits"}}}));

TEST(TarvScannerFatalError, IsACompilerExceptionNotAnExit) {
  EXPECT_EQ(messageOf<CompilerException>(
                [] { throwScannerFatalError("out of dynamic memory in yy_create_buffer()"); }),
            "out of dynamic memory in yy_create_buffer()");
}

}  // namespace
}  // namespace oxmira::testing
