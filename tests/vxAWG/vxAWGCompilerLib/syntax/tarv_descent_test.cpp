// The parse by descent beside the grammar's parser: for every text the same tree, node for node with every
// field and line, the same messages and the same syntax-error flag; and the syntax tree the descent builds
// itself beside the conversion of the parse tree, node for node. Texts: the fuzz seeds, constructs the
// descent treats apart, each with its tokens spread over lines so that a token read early or late shows in
// a node's line, and random programs, valid ones and broken ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/test_folders.h"
#include "utils/callbacks.h"
#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_parser.h"
#include "vxAWG/vxAWGCompilerLib/tarv_test_support.h"

namespace oxmira::testing {
namespace {

// Every field of every node, one node a line, children indented below their parent.
void listInto(const Expression* node, int indent, std::string& text) {
  text.append(static_cast<std::size_t>(indent), ' ');
  if (node == nullptr) {
    text += "_\n";
    return;
  }
  text += fmt::format("{} op={} cmd={} type={} dir={} cat={} line={} depth={} value={} name={}\n",
                      str(node->operationType), str(node->op), str(node->command), str(node->varType),
                      static_cast<int>(node->direction), static_cast<int>(node->valueCategory), node->line,
                      node->depth, node->value, node->name);
  for (const auto& child : node->children) listInto(child.get(), indent + 1, text);
}

// The same for a syntax tree: class, fields, line, name or value, then the children.
void listInto(const TarvAstNode* node, int indent, std::string& text) {
  text.append(static_cast<std::size_t>(indent), ' ');
  if (node == nullptr) {
    text += "_\n";
    return;
  }
  const auto* operation = dynamic_cast<const TarvOperation*>(node);
  text += fmt::format("{} cat={} line={} dir={} type={}", typeid(*node).name(),
                      static_cast<int>(node->valueCategory), node->line, static_cast<int>(node->direction),
                      operation != nullptr ? str(operation->varType) : "-");
  if (const auto* variable = dynamic_cast<const TarvVariable*>(node)) text += " name=" + variable->name;
  if (const auto* value = dynamic_cast<const TarvValue*>(node)) {
    text += std::holds_alternative<double>(value->value) ? fmt::format(" number={}", std::get<double>(value->value))
                                                         : " text=" + std::get<std::string>(value->value);
  }
  text += "\n";
  for (const TarvAstNode* child : node->children()) listInto(child, indent + 1, text);
}

struct Outcome {
  std::string listing;
  std::vector<LineMessage> messages;
  bool syntaxError = false;
  bool descentTookIt = false;
};

enum class Way { grammar, descent, both, converted, syntax, syntaxDescent };

Outcome parseWith(const std::string& text, Way way) {
  Outcome outcome;
  runOnCompileThread([&] {
    TarvParserContext context;
    context.setErrorCallback(
        [&outcome](int line, const std::string& message) { outcome.messages.emplace_back(line, message); });
    Expression* root = nullptr;
    switch (way) {
      case Way::grammar:
        root = parseTarvByGrammar(context, text);
        break;
      case Way::descent:
        outcome.descentTookIt = parseTarvByDescent(context, text, root);
        break;
      case Way::both:
        root = parseTarvProgram(context, text);
        break;
      case Way::converted: {
        // The compiler's way with the parse tree: converted unless the parse failed.
        std::shared_ptr<Expression> tree = adoptExpression(parseTarvProgram(context, text));
        TarvAstNode::Ptr syntaxRoot;
        if (!context.hadSyntaxError()) syntaxRoot = toTarvAst(std::move(tree));
        listInto(syntaxRoot.get(), 0, outcome.listing);
        outcome.syntaxError = context.hadSyntaxError();
        return;
      }
      case Way::syntax:
        listInto(parseTarvSyntaxTree(context, text).get(), 0, outcome.listing);
        outcome.syntaxError = context.hadSyntaxError();
        return;
      case Way::syntaxDescent: {
        TarvAstNode::Ptr syntaxRoot;
        outcome.descentTookIt = parseTarvSyntaxByDescent(context, text, syntaxRoot);
        listInto(syntaxRoot.get(), 0, outcome.listing);
        outcome.syntaxError = context.hadSyntaxError();
        return;
      }
    }
    listInto(adoptExpression(root).get(), 0, outcome.listing);
    outcome.syntaxError = context.hadSyntaxError();
  });
  return outcome;
}

// The compiler's parse gives what the grammar's parser gives; a text the grammar's parser takes without a
// message the descent takes too (unless it may nest too deep for the descent: `deep`), with the same tree.
void expectAlike(const std::string& text, bool deep = false) {
  const Outcome grammar = parseWith(text, Way::grammar);
  const Outcome both = parseWith(text, Way::both);
  EXPECT_EQ(both.listing, grammar.listing) << text;
  EXPECT_EQ(both.messages, grammar.messages) << text;
  EXPECT_EQ(both.syntaxError, grammar.syntaxError) << text;
  const Outcome descent = parseWith(text, Way::descent);
  EXPECT_TRUE(descent.messages.empty()) << text;
  if (descent.descentTookIt) {
    EXPECT_EQ(descent.listing, grammar.listing) << text;
    EXPECT_TRUE(grammar.messages.empty()) << text;
  } else if (!deep) {
    EXPECT_FALSE(grammar.messages.empty() && text.find_first_of("\r") == std::string::npos &&
                 std::all_of(text.begin(), text.end(), [](char c) { return c != 0 && (c & 0x80) == 0; }))
        << "the descent gave up on a text the grammar's parser takes: " << text;
  }
  // The syntax tree built by the descent is the converted parse tree, with the parse's messages; its
  // descent gives up where the other one does.
  const Outcome converted = parseWith(text, Way::converted);
  const Outcome syntax = parseWith(text, Way::syntax);
  EXPECT_EQ(syntax.listing, converted.listing) << text;
  EXPECT_EQ(syntax.messages, grammar.messages) << text;
  EXPECT_EQ(syntax.syntaxError, grammar.syntaxError) << text;
  const Outcome syntaxDescent = parseWith(text, Way::syntaxDescent);
  EXPECT_EQ(syntaxDescent.descentTookIt, descent.descentTookIt) << text;
  EXPECT_TRUE(syntaxDescent.messages.empty()) << text;
  if (syntaxDescent.descentTookIt) {
    EXPECT_EQ(syntaxDescent.listing, converted.listing) << text;
  }
}

// The text with a line break after every token boundary from `first` on, every `every`-th one: tokens
// separated by a space, split where a break changes nothing but the lines.
std::string spreadOverLines(const std::vector<std::string>& tokens, std::size_t first, std::size_t every) {
  std::string text;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    text += tokens[i];
    text += i >= first && (i - first) % every == 0 ? "\n" : " ";
  }
  return text;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  return tokens;
}

// Constructs written with a space between tokens, so that spreadOverLines can break between any two.
const std::string kConstructs[] = {
    "",
    "x ;",
    "; ; x ;",
    "x = a + b * c - d / e % f << 2 >> 1 ;",
    "y = a < b || c > d && e <= f | g >= h ^ i == j & k != l ;",
    "z = a ? b : c ? d : e ;",
    "z = ( a ? b = 1 : c ) ;",
    "a = b = c += d -= e *= f /= g %= h &= i ^= j |= k <<= l >>= m ;",
    "a [ i ] += 1 ; a [ i ] [ j ] = - ~ ! + b ;",
    "x ++ ; ++ x ; -- x ; x -- ; - - x ; y = x ++ + ++ x ;",
    "f ( ) ; f ( a ) ; f ( a , b = 2 , c ? d : e ) ; g ( ) ( 1 ) [ 2 ] ;",
    "s = \"text\" ; c = 'c' ; v = 0x1F + 0b101 + 1.5e3 + .5 ;",
    "var a ; const b = 1 , c = 2 , d ; wave w [ ] , v [ 3 ] [ 4 ] = 0 ; cvar e [ N + 1 ] ;",
    "if ( a ) b ; if ( a ) b ; else c ; if ( a ) if ( b ) c ; else d ; e ;",
    "if ( a ) { } else { if ( b ) { c ; } } x ;",
    "while ( a ) { b ; } do x ++ ; while ( x < 3 ) ; repeat ( 4 ) { wait ( 1 ) ; }",
    "for ( ; ; ) ; for ( i = 0 ; i < 4 ; i ++ ) { x ; } for ( var i = 0 ; i < 4 ; ) x ; for ( ; a ; ) { }",
    "for ( cvar i = 0 , j = 1 ; i < j ; i ++ ) if ( i ) break ; else continue ;",
    "switch ( x ) { case 0 : a ; case 1 : case 2 : { b ; } default : c ; d ; }",
    "switch ( x ) { default : } switch ( y ) { case - 1 : var z ; case 2 : ; }",
    "case 1 : x ; default : y ;",
    "void f ( ) { return ; } var g ( var a , const b [ ] , wave ) { return a + b [ 0 ] ; } g ( 1 , 2 ) ;",
    "var h ( var a [ 2 ] [ 3 ] ) { var t = a [ 0 ] [ 1 ] ; { { t ; } ; u ; } return t ; } x ;",
    "var a ; x ; y ; var b ; z ; void f ( ) { } w ;",
    "{ a ; b ; } { } { ; a ; } { var c ; { d ; e ; } f ; }",
    "x = a /* block */ + b ; // line\n y ;",
    "/* unclosed",
    "string s = \"a\" , t ; void main ( ) { playWave ( gauss ( 128 , 64 , 8 ) * 0.5 ) ; }",
    // Names and numbers as operands, each followed by every kind of token that may end or extend one.
    "f ( a , 1 ) ; g ( ( a ) , ( 2 ) ) ; a ; 1 ; x = a [ 1 ] ++ + 2 [ b ] - ! c * - 3 ;",
    "x = a ? 1 : b ; y = 1 ( 2 ) ( a ) ; z = - - a ++ + ~ 2 ; w = ( a ) = 1 ; a = 1 ; b [ 2 ] = c ;",
    // Broken texts: the descent gives up and the grammar's parser reports.
    "var x = ;",
    "a + b = c ;",
    "x y ;",
    "f ( a",
    "} ",
    "void f ( ) ;",
    "void f ( ) { void g ( ) { } }",
    "var a , f ( ) { }",
    "a . b ;",
    "x = 1 @ 2 ;",
    "*/ x ;",
    "x = 0b" + std::string(70, '1') + " ;",
    "case 1 ;",
    "a ? b : c = d ;",
    "for ( x ) ;",
    "if ( a ) else b ;",
    "do x ; while ( a )",
    "x = a , b ;",
    "f ( a , ) ;",
    "x = 1 ] ;",
    "x = a : b ;",
    "1 = ;",
};

TEST(TarvDescent, ParsesEveryConstructAsTheGrammar) {
  for (const std::string& construct : kConstructs) {
    expectAlike(construct);
    const std::vector<std::string> tokens = words(construct);
    for (std::size_t every = 1; every <= 3; ++every) {
      for (std::size_t first = 0; first < every && first < tokens.size(); ++first) {
        expectAlike(spreadOverLines(tokens, first, every));
      }
    }
  }
}

// Texts whose tokens touch: numbers of every form, literals with escapes and 'L', comment markers inside
// literals and literals inside comments, operators that prefix one another, keywords inside names. Each
// is parsed as written and with a line break put in at every place in turn.
const std::string kTouchingTokens[] = {
    "x=0x1F+0X1f+0b101+0B1+007+0+1.5+1.+.5+1e5+1E+5+1e-5+1.5e3+.5e-2+1.e2;",
    "x=0xg;",
    "x=0b2;",
    "x=0b1e5;",
    "x=0x1e5;",
    "x=1e;",
    "x=1.5.5;",
    "x=1..2;",
    "x=0.e;",
    "x=12abc;",
    // Integers the scanner reads in place, next to every kind of byte that ends one or sends it to the
    // reader of the other numbers, and at the end of the text.
    "x=7;y=(5)+a[6]-f(7,8)*8/9%1<2>3&4|5^6==7!=8&&9||0?1:2;z=00012;",
    "x=42_;",
    "x=5\xc3\xa9;",
    "x=8",
    "x=123456789012345;x=1234567890123456;x=12345678901234567890123;x=1e400;x=1e-400;x=0x" +
        std::string(300, 'F') + ";",
    "x=0b" + std::string(64, '1') + ";x=0b" + std::string(40, '0') + std::string(64, '1') + ";",
    "s=\"a\\\"b\";t='\\'';u=L\"w\";v=L'c';w=\"\";y='ab';z=L;",
    "x=a+++b---c;y=a<<=b>>=c<<d>>e<=f>=g==h!=i&&j||k&l|m^n;z+=1;z-=1;z*=1;z/=1;z%=1;z&=1;z|=1;z^=1;",
    "x=a/*c*/+b;// c */ \" '\ny=a/*\"*/\"*/+b;/* '*/' */z;",
    "/* a /*/ b */x;/**/y;/***/z;/* *=/ */w;/* // */v;// /* \nu;",
    "/* it's */x;/* \"*/\" */y;/* 'a*/' */z;/* L'*/' */w;/* \\ */v;",
    "// it's\nx;//\"\n//'\ny; // a // b /* c\nz;",
    "breakx;casey;constz;cvar cvar1;var var_;wave wave2;if1;elsewhere;do_;for4;whiles;returnx;"
    "repeatx;switchx;continuex;defaultx;voidx;stringx;",
    "f(a)(b)[c][d]++--;-(-a);!~+-a;a?b?c:d:e;",
    "x = a ; \t\v\f y = b ;\n\n\n z ;",
    "x=1 @ 2;",
    "x=a\\b;",
    "x=\"unclosed;",
    "x='';",
    "x=`a`;",
    "x=$a;",
    "x=#a;",
    "*/x;",
    "x=\"a\nb\";",
    std::string("x=a;\0y=b;", 10),
    "x=a;\ry=b;",
    "x=a; // \r\ny=b;",
    "x=\xc3\xa9;",
    "/* \xc3\xa9 */x;",
    "// \xc3\xa9\nx;",
    "x\xc3\xa9=1;",
    "s=\"\xc3\xa9\";",
};

TEST(TarvDescent, ScansEveryTokenAsTheScanner) {
  for (const std::string& text : kTouchingTokens) {
    expectAlike(text);
    for (std::size_t at = 0; at <= text.size(); ++at)
      expectAlike(text.substr(0, at) + "\n" + text.substr(at));
  }
}

TEST(TarvDescent, ParsesTheFuzzSeedsAsTheGrammar) {
  const std::filesystem::path folder = fuzzCorpusFolder() / "tarv_text";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Some seeds nest deeper than the descent goes.
    expectAlike(text, true);
  }
}

// Nesting near the limits: the descent hands the deepest texts to the grammar's parser, which ends them
// with "memory exhausted" as before.
TEST(TarvDescent, LeavesTheDeepestTextsToTheGrammar) {
  for (const int depth : {10, 400, 1200, 6000}) {
    expectAlike("x = " + std::string(static_cast<std::size_t>(depth), '(') + "1" +
                    std::string(static_cast<std::size_t>(depth), ')') + ";",
                true);
    std::string chain = "x = a";
    for (int i = 0; i < depth * 2; ++i) chain += " + a";
    expectAlike(chain + ";", true);
    std::string elses;
    for (int i = 0; i < depth; ++i) elses += "if (a) b; else ";
    expectAlike(elses + "c;", true);
  }
  // The most the grammar's parser stacks for one nested call of the descent, around both limits.
  for (const int depth : {990, 1000, 1010, 1105, 1115}) {
    std::string loops = "switch (x) {";
    for (int i = 0; i < depth; ++i) loops += " case 1: for (var i = 0; i < n; i++)";
    expectAlike(loops + " x; }", true);
  }
}

// Answers true from its `after`-th question on.
class CancelAfter : public CancelCallback {
 public:
  explicit CancelAfter(int after) : after_(after) {}
  bool cancel() const override { return ++asked_ >= after_; }

 private:
  int after_;
  mutable int asked_ = 0;
};

// A cancellation during the parse ends both ways without a tree and without a message: in the descent, and
// in the grammar's parser for a text the descent leaves to it (a name outside ASCII).
TEST(TarvDescent, EndsBothWaysWithoutATreeOnceCancelled) {
  struct Case {
    std::string text;
    int after;  // tokens read until the cancellation
  };
  const Case cases[] = {
      {"var a = 1; a = a + 2; wait(a); x = a * 3;", 1},
      {"var a = 1; a = a + 2; wait(a); x = a * 3;", 12},
      // The descent gives up at the 17th token; the grammar's parser reads from the first one again.
      {"var a = 1; a = a + 2; wait(a); x\xc3\xa9 = a * 3;", 3},
      {"var a = 1; a = a + 2; wait(a); x\xc3\xa9 = a * 3;", 20},
      {"var a = 1; a = a + 2; wait(a); x\xc3\xa9 = a * 3;", 30},
  };
  for (const Case& row : cases) {
    for (const bool syntaxTree : {false, true}) {
      runOnCompileThread([&] {
        const auto callback = std::make_shared<CancelAfter>(row.after);
        CancelPoll poll(callback, 1);
        TarvParserContext context;
        std::vector<LineMessage> messages;
        context.setErrorCallback(
            [&messages](int line, const std::string& message) { messages.emplace_back(line, message); });
        context.setCancelPoll(&poll);
        if (syntaxTree) {
          EXPECT_EQ(parseTarvSyntaxTree(context, row.text, &poll), nullptr) << row.text;
        } else {
          EXPECT_EQ(adoptExpression(parseTarvProgram(context, row.text)), nullptr) << row.text;
        }
        EXPECT_TRUE(context.cancelled()) << row.text;
        EXPECT_TRUE(messages.empty()) << row.text;
      });
    }
  }
}

// Random programs from the statements and expressions of the language, each token followed by a space or
// a line break and now and then a comment; every tenth one with a token dropped or doubled.
class RandomProgram {
 public:
  explicit RandomProgram(unsigned seed) : random_(seed) {}

  std::string make() {
    tokens_.clear();
    const int items = pick(1, 6);
    for (int i = 0; i < items; ++i) external();
    if (pick(0, 9) == 0 && !tokens_.empty()) {
      const std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(tokens_.size()) - 1));
      if (pick(0, 1) == 0) {
        tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        tokens_.insert(tokens_.begin() + static_cast<std::ptrdiff_t>(at), tokens_[at]);
      }
    }
    static const std::vector<std::string> kComments = {"/* c */", "// c\n", "/* '*/", "/* \"*/\" */",
                                                       "/*\n*/",  "//*/\n", "/**/",   "/* // */"};
    std::string text;
    for (const std::string& token : tokens_) {
      text += token + (pick(0, 2) == 0 ? "\n" : " ");
      if (pick(0, 19) == 0) text += kComments[static_cast<std::size_t>(pick(0, 7))];
    }
    return text;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  void put(const std::string& token) { tokens_.push_back(token); }
  void type() { put(std::vector<std::string>{"var", "const", "cvar", "wave", "string", "void"}[pick(0, 5)]); }

  void external() {
    switch (pick(0, 3)) {
      case 0:
        declaration(2);
        break;
      case 1:
        type();
        put("f" + std::to_string(pick(0, 3)));
        put("(");
        for (int p = pick(0, 2), i = 0; i < p; ++i) {
          if (i > 0) put(",");
          type();
          if (pick(0, 2) != 0) declarator(1);
        }
        put(")");
        compound(2);
        break;
      default:
        for (int s = pick(1, 3), i = 0; i < s; ++i) statement(3);
        break;
    }
  }

  void declarator(int depth) {
    put("v" + std::to_string(pick(0, 3)));
    for (int d = pick(0, 2), i = 0; i < d; ++i) {
      put("[");
      if (pick(0, 1) == 0) conditional(depth - 1);
      put("]");
    }
  }

  void declaration(int depth) {
    type();
    for (int n = pick(1, 3), i = 0; i < n; ++i) {
      if (i > 0) put(",");
      declarator(depth);
      if (pick(0, 1) == 0) {
        put("=");
        assignment(depth);
      }
    }
    put(";");
  }

  void compound(int depth) {
    put("{");
    for (int n = pick(0, 3), i = 0; i < n; ++i) {
      if (pick(0, 3) == 0) {
        declaration(depth);
      } else {
        statement(depth);
      }
    }
    put("}");
  }

  void statement(int depth) {
    const int kind = depth <= 0 ? pick(0, 1) : pick(0, 13);
    switch (kind) {
      case 0:
        expression(depth);
        put(";");
        break;
      case 1:
        put(";");
        break;
      case 2:
        compound(depth - 1);
        break;
      case 3:
      case 4:
        put("if");
        put("(");
        expression(depth - 1);
        put(")");
        statement(depth - 1);
        if (kind == 4) {
          put("else");
          statement(depth - 1);
        }
        break;
      case 5:
        put("switch");
        put("(");
        expression(depth - 1);
        put(")");
        put("{");
        for (int n = pick(0, 3), i = 0; i < n; ++i) {
          if (pick(0, 2) == 0) {
            put("default");
          } else {
            put("case");
            conditional(depth - 1);
          }
          put(":");
          for (int s = pick(0, 2), j = 0; j < s; ++j) statement(depth - 2);
        }
        put("}");
        break;
      case 6:
        put("while");
        put("(");
        expression(depth - 1);
        put(")");
        statement(depth - 1);
        break;
      case 7:
        put("do");
        statement(depth - 1);
        put("while");
        put("(");
        expression(depth - 1);
        put(")");
        put(";");
        break;
      case 8:
        put("for");
        put("(");
        if (pick(0, 1) == 0) {
          declaration(depth - 1);
        } else {
          if (pick(0, 1) == 0) expression(depth - 1);
          put(";");
        }
        if (pick(0, 1) == 0) expression(depth - 1);
        put(";");
        if (pick(0, 1) == 0) expression(depth - 1);
        put(")");
        statement(depth - 1);
        break;
      case 9:
        put("repeat");
        put("(");
        expression(depth - 1);
        put(")");
        statement(depth - 1);
        break;
      case 10:
        put(std::vector<std::string>{"break", "continue", "return"}[pick(0, 2)]);
        if (tokens_.back() == "return" && pick(0, 1) == 0) expression(depth - 1);
        put(";");
        break;
      case 11:
        put("case");
        conditional(depth - 1);
        put(":");
        if (pick(0, 1) == 0) statement(depth - 1);
        break;
      default:
        expression(depth);
        put(";");
        break;
    }
  }

  void expression(int depth) { assignment(depth); }

  void assignment(int depth) {
    if (depth > 0 && pick(0, 3) == 0) {
      unary(depth - 1);
      put(std::vector<std::string>{
          "=", "+=", "-=", "*=", "/=", "%=", "&=", "^=", "|=", "<<=", ">>="}[pick(0, 10)]);
      assignment(depth - 1);
      return;
    }
    conditional(depth);
  }

  void conditional(int depth) {
    binary(depth);
    if (depth > 0 && pick(0, 5) == 0) {
      put("?");
      expression(depth - 1);
      put(":");
      conditional(depth - 1);
    }
  }

  void binary(int depth) {
    unary(depth);
    static const std::vector<std::string> kOperators = {"||", "&&", "|",  "^",  "&", "==", "!=", "<", ">",
                                                        "<=", ">=", "<<", ">>", "+", "-",  "*",  "/", "%"};
    for (int n = depth > 0 ? pick(0, 3) : 0, i = 0; i < n; ++i) {
      put(kOperators[static_cast<std::size_t>(pick(0, static_cast<int>(kOperators.size()) - 1))]);
      unary(depth - 1);
    }
  }

  void unary(int depth) {
    if (depth > 0 && pick(0, 4) == 0) {
      put(std::vector<std::string>{"-", "+", "~", "!", "++", "--"}[pick(0, 5)]);
      unary(depth - 1);
      return;
    }
    postfix(depth);
  }

  void postfix(int depth) {
    primary(depth);
    for (int n = depth > 0 ? pick(0, 2) : 0, i = 0; i < n; ++i) {
      switch (pick(0, 3)) {
        case 0:
          put("[");
          expression(depth - 1);
          put("]");
          break;
        case 1:
          put("(");
          for (int a = pick(0, 3), j = 0; j < a; ++j) {
            if (j > 0) put(",");
            assignment(depth - 1);
          }
          put(")");
          break;
        default:
          put(pick(0, 1) == 0 ? "++" : "--");
          break;
      }
    }
  }

  void primary(int depth) {
    switch (depth > 0 ? pick(0, 4) : pick(0, 3)) {
      case 0:
      case 1:
        put("x" + std::to_string(pick(0, 3)));
        break;
      case 2:
        put(std::vector<std::string>{"1", "0x1F", "2.5e-3", ".5", "0b101", "7"}[pick(0, 5)]);
        break;
      case 3:
        put(pick(0, 1) == 0 ? "\"s\"" : "'c'");
        break;
      default:
        put("(");
        expression(depth - 1);
        put(")");
        break;
    }
  }

  std::mt19937 random_;
  std::vector<std::string> tokens_;
};

TEST(TarvDescent, ParsesRandomProgramsAsTheGrammar) {
  RandomProgram programs(20261219);
  for (int i = 0; i < 3000; ++i) expectAlike(programs.make());
}

}  // namespace
}  // namespace oxmira::testing
