// The syntax tree: conversion from the parse tree, the node classes' views, copies and printouts, and the
// debug listings of both trees.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_folders.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGCompilerLib/tarv_test_support.h"

namespace oxmira::testing {
namespace {

using Ptr = TarvAstNode::Ptr;

TarvAstNode::Ptr syntaxTree(const std::string& text) {
  TestCompiler compiler;
  return toTarvAst(compiler->parse(text));
}

Ptr variable(const std::string& name) {
  return std::make_unique<TarvVariable>(eNOVALUECATEGORY, 1, eINOUT, eNOTYPE, name);
}

std::string printed(const TarvAstNode& node) {
  return captureStdout([&node] { node.print(); });
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(TarvAst, ListsTheSyntaxTreeWhole) {
  TestCompiler compiler;
  const std::string program = readFile((testDataFolder() / "tarv/functions.tarv").string());
  const auto ast = toTarvAst(compiler->parse(program));
  ASSERT_NE(ast, nullptr);
  EXPECT_EQ(captureStdout([&ast] { printTarvAst(*ast); }),
            readFile((testDataFolder() / "tarv/functions.ast").string()));
}

// Taking the parse tree frees its nodes while converting; nodes held twice (the target of `a op= b` is a
// shallow copy sharing the target's children) stay whole for their other holder, down to their leaves.
TEST(TarvAst, TakingTheParseTreeConvertsAsKeepingIt) {
  TestCompiler compiler;
  const std::string program = readFile((testDataFolder() / "tarv/functions.tarv").string()) +
                              "\nvar a = 1;\nwave w[2];\na += 2;\nw[a + 1] *= a;\nw[(a - 1) * 2 + 1] -= "
                              "a;\n{ { a -= scaled(a, 3); } }\n"
                              "for (cvar i = 0; i < 3; i++) { if (i > 1) a <<= i; else { a |= 1; } }\n"
                              "switch (a) { case 1: a++; default: a = (a > 2) ? a : -a; }\n";
  const std::shared_ptr<Expression> kept = compiler->parse(program);
  const auto listing = [](const TarvAstNode::Ptr& root) {
    return captureStdout([&root] { printTarvAst(*root); });
  };
  const TarvAstNode::Ptr fromKept = toTarvAst(kept);
  ASSERT_NE(fromKept, nullptr);
  std::shared_ptr<Expression> taken = compiler->parse(program);
  const TarvAstNode::Ptr fromTaken = toTarvAst(std::move(taken));
  EXPECT_EQ(taken, nullptr);
  ASSERT_NE(fromTaken, nullptr);
  EXPECT_EQ(listing(fromTaken), listing(fromKept));
  // The kept tree is whole still.
  EXPECT_EQ(listing(toTarvAst(kept)), listing(fromKept));
}

// Taking the parse tree builds the syntax tree in the records of the parse tree it frees, in the compile
// arena as outside it: the tree lists as one converted from a kept parse tree, its nodes lie in the
// arena within a scope, and it is freed whole inside and after the scope (a sanitizer build checks that
// every record goes back once, to where it came from).
TEST(TarvAst, TakenParseTreeRecordsHoldTheSyntaxTree) {
  TestCompiler compiler;
  const auto listing = [](const TarvAstNode::Ptr& root) {
    return captureStdout([&root] { printTarvAst(*root); });
  };
  const std::string deep = std::string(120, '(') + "a + 1" + std::string(120, ')');
  const std::string program =
      "var a = 1;\nconst b = a * 2 + 3;\nfor (var i = 0; i < 4; i++) { a = a + i; }\n"
      "if (a > 2) { wait(a); } else { setUserReg(1, -a); }\nx = " +
      deep + ";\nw[a] *= b;\n";
  const std::shared_ptr<Expression> kept = compiler->parse(program);
  const std::string expected = listing(toTarvAst(kept));
  for (const bool inScope : {false, true}) {
    SCOPED_TRACE(inScope ? "in a scope" : "outside a scope");
    TarvAstNode::Ptr outlasting;
    {
      std::optional<CompileArena::Scope> scope;
      if (inScope) scope.emplace();
      std::shared_ptr<Expression> taken = compiler->parse(program);
      TarvAstNode::Ptr converted = toTarvAst(std::move(taken));
      ASSERT_NE(converted, nullptr);
      EXPECT_EQ(listing(converted), expected);
      const auto* statements = dynamic_cast<const TarvStmtList*>(converted.get());
      ASSERT_NE(statements, nullptr);
      // Outside a scope the parse tree's records come from the arena still (the compiler parses within
      // one) and the nodes that take no record from operator new: the tree mixes both.
      if (inScope) {
        for (const TarvAstNode* statement : statements->stmts()) EXPECT_TRUE(CompileArena::holds(statement));
      }
      // One tree goes within the scope, one after it.
      outlasting = toTarvAst(compiler->parse(program));
    }
    EXPECT_EQ(listing(outlasting), expected);
  }
}

// The conversion recurses for the levels programs nest and walks deeper subtrees with stacks of its own:
// nesting on both sides of that bound, also below a node held twice (the target of `a op= b`), converts
// into the same tree whether the parse tree is kept or taken.
TEST(TarvAst, ConvertsNestingAroundTheRecursionBoundAlike) {
  TestCompiler compiler;
  const auto listing = [](const TarvAstNode::Ptr& root) {
    return captureStdout([&root] { printTarvAst(*root); });
  };
  for (const int depth : {1, 94, 95, 96, 97, 98, 400}) {
    std::string negated;
    for (int i = 0; i < depth; ++i) negated += "-(";
    negated += "a";
    negated += std::string(static_cast<std::size_t>(depth), ')');
    const std::string program = "x = " + negated + ";\nw[" + negated + "] *= " + negated + ";\n";
    const std::shared_ptr<Expression> kept = compiler->parse(program);
    std::shared_ptr<Expression> taken = compiler->parse(program);
    const TarvAstNode::Ptr fromKept = toTarvAst(kept);
    const TarvAstNode::Ptr fromTaken = toTarvAst(std::move(taken));
    ASSERT_NE(fromKept, nullptr);
    ASSERT_NE(fromTaken, nullptr);
    const std::string listed = listing(fromTaken);
    EXPECT_EQ(listed, listing(fromKept)) << depth;
    // Three chains of Neg nodes, each down to its variable: the assignment's value, the index of the
    // target and that of its copy.
    std::size_t negations = 0;
    for (std::size_t at = listed.find("Neg"); at != std::string::npos; at = listed.find("Neg", at + 1)) {
      ++negations;
    }
    EXPECT_EQ(negations, 4 * static_cast<std::size_t>(depth)) << depth;
    const auto* statements = dynamic_cast<const TarvStmtList*>(fromTaken.get());
    ASSERT_NE(statements, nullptr);
    const TarvAstNode* node = statements->stmts()[0]->children()[1];
    for (int i = 0; i < depth; ++i) {
      ASSERT_NE(dynamic_cast<const TarvNeg*>(node), nullptr) << depth << " " << i;
      node = node->children()[0];
    }
    ASSERT_NE(dynamic_cast<const TarvVariable*>(node), nullptr) << depth;
    EXPECT_EQ(dynamic_cast<const TarvVariable*>(node)->name, "a");
    // The kept tree is whole still.
    EXPECT_EQ(listing(toTarvAst(kept)), listed) << depth;
  }
}

TEST(TarvAst, ListsTheParseTreeWhole) {
  TestCompiler compiler;
  const auto tree = compiler->parse("var x = -1;\nf(x, \"s\")[2]++;\nwhile (x) ;");
  EXPECT_EQ(captureStdout([&] { compiler->printAST(tree, ""); }),
            "eSTMTLIST  (line: 3)\n"
            "|-eOPERATOR (=)  (line: 1)\n"
            "| |-eVARIABLE = x [IN]  (line: 1)\n"
            "| `-eCOMMAND (eNEG)  (line: 1)\n"
            "|   `-eVALUE = 1 (VALUE)  (line: 1)\n"
            "`-eSTMTLIST  (line: 3)\n"
            "  |-eOPERATOR (++)  (line: 2)\n"
            "  | |-eARRAY  (line: 2)\n"
            "  | | |-eFUNCTIONCALL  (line: 2)\n"
            "  | | | |-eVARIABLE = f [INOUT]  (line: 2)\n"
            "  | | | `-eARGLIST  (line: 2)\n"
            "  | | |   |-eVARIABLE = x [INOUT]  (line: 2)\n"
            "  | | |   `-eVALUE = \"s\" (STRING)  (line: 2)\n"
            "  | | `-eVALUE = 2 (VALUE)  (line: 2)\n"
            "  | `-NULL\n"
            "  `-eCOMMAND (eWHILE)  (line: 3)\n"
            "    |-eVARIABLE = x [INOUT]  (line: 3)\n"
            "    `-NULL\n");
  EXPECT_EQ(captureStdout([&] { compiler->printAST(nullptr, ""); }), "NULL\n");
}

TEST(TarvAst, ConvertsEveryKindAndDropsUnknownOnes) {
  const auto ast = syntaxTree("do x; while (c); return; return 1; -a; +a; ~a; !a; a[1]; f();");
  const auto* list = dynamic_cast<TarvStmtList*>(ast.get());
  ASSERT_NE(list, nullptr);
  const auto statements = list->stmts();
  ASSERT_EQ(statements.size(), 9u);
  const auto* loop = dynamic_cast<TarvDoWhile*>(statements[0]);
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(dynamic_cast<TarvVariable*>(loop->cond())->name, "c");  // the condition first
  EXPECT_EQ(dynamic_cast<TarvVariable*>(loop->body())->name, "x");
  EXPECT_EQ(statements[1]->children(), std::vector<TarvAstNode*>{nullptr});
  EXPECT_NE(dynamic_cast<TarvValue*>(dynamic_cast<TarvReturnStatement*>(statements[2])->expr()), nullptr);
  EXPECT_NE(dynamic_cast<TarvNeg*>(statements[3]), nullptr);
  EXPECT_NE(dynamic_cast<TarvPos*>(statements[4]), nullptr);
  EXPECT_NE(dynamic_cast<TarvInv*>(statements[5]), nullptr);
  EXPECT_NE(dynamic_cast<TarvNotExpr*>(statements[6]), nullptr);
  EXPECT_EQ(dynamic_cast<TarvArray*>(statements[7])->array()->name, "a");
  const auto* call = dynamic_cast<TarvFunctionCall*>(statements[8]);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->arguments(), nullptr);

  for (const auto& [type, command, op] :
       {std::tuple{EOperationType(13), eNOCMD, eOP_NONE}, std::tuple{eCOMMAND, ECommandType(17), eOP_NONE},
        std::tuple{eOPERATOR, eNOCMD, EOperator(22)}}) {
    auto expression = std::make_shared<Expression>(type);
    expression->command = command;
    expression->op = op;
    expression->children.push_back(ExpressionRef(newExpression(eVARIABLE)));
    EXPECT_EQ(toTarvAst(expression), nullptr);
  }
  EXPECT_EQ(toTarvAst(nullptr), nullptr);
}

TEST(TarvAst, NarrowsTypedChildren) {
  // A callee that is no plain name is dropped; so is a header or return type of the wrong class.
  const auto ast = syntaxTree("a[1](x);");
  const auto* call = dynamic_cast<TarvFunctionCall*>(ast.get());
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->funName(), nullptr);
  EXPECT_NE(call->arguments(), nullptr);

  auto function = std::make_shared<Expression>(eFUNCTION);
  function->children = {ExpressionRef(newExpression(eVARIABLE)), nullptr, nullptr,
                        ExpressionRef(newExpression(eVARIABLE))};
  const auto converted = toTarvAst(function);
  EXPECT_EQ(converted->children(), (std::vector<TarvAstNode*>{nullptr, nullptr, nullptr, nullptr}));
}

TEST(TarvAst, ChildrenKeepFieldOrderAndAbsentEntries) {
  const auto ast = syntaxTree("for (i = 0; i < 3; i++) x; x++; ++x; y;");
  const auto statements = dynamic_cast<TarvStmtList*>(ast.get())->stmts();
  const auto loop = statements[0]->children();
  ASSERT_EQ(loop.size(), 4u);
  EXPECT_NE(dynamic_cast<TarvAssign*>(loop[0]), nullptr);
  EXPECT_NE(dynamic_cast<TarvLower*>(loop[1]), nullptr);
  EXPECT_NE(dynamic_cast<TarvInc*>(loop[2]), nullptr);
  EXPECT_NE(dynamic_cast<TarvVariable*>(loop[3]), nullptr);
  EXPECT_EQ(statements[1]->children()[1], nullptr);
  EXPECT_EQ(statements[2]->children()[0], nullptr);
  EXPECT_NE(statements[2]->children()[1], nullptr);

  const TarvNoOp noOp(eNOVALUECATEGORY, 1, eINOUT, eNOTYPE);
  EXPECT_EQ(noOp.children(), (std::vector<TarvAstNode*>{nullptr, nullptr}));
  const TarvContinueStatement next(eNOVALUECATEGORY, 1, eINOUT, eNOTYPE);
  EXPECT_TRUE(next.children().empty());
}

// A node's list of children holds two in place and more in a buffer it grows; moved, it takes its entries
// along wherever they lie and leaves the list it came from empty. Lists of every length up to past a few
// growths keep their entries, absent ones included, in order.
TEST(TarvAst, ChildListsKeepTheirEntriesInPlaceAndGrown) {
  const auto names = [](const TarvAstNode::Children& list) {
    std::vector<std::string> seen;
    for (const Ptr& entry : list) seen.push_back(entry ? static_cast<const TarvVariable&>(*entry).name : "-");
    return seen;
  };
  for (const std::size_t count : {0, 1, 2, 3, 4, 5, 17}) {
    SCOPED_TRACE(count);
    TarvAstNode::Children list;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
      const bool absent = i % 3 == 1;
      list.push_back(absent ? nullptr : variable("v" + std::to_string(i)));
      expected.push_back(absent ? "-" : "v" + std::to_string(i));
    }
    EXPECT_EQ(list.size(), count);
    EXPECT_GE(list.capacity(), std::max<std::size_t>(count, TarvAstNode::kChildrenInPlace));
    EXPECT_EQ(names(list), expected);
    TarvAstNode::Children moved(std::move(list));
    EXPECT_EQ(names(moved), expected);
    EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    const TarvStmtList node(eNOVALUECATEGORY, 1, eINOUT, eNOTYPE, std::move(moved));
    ASSERT_EQ(node.elementCount(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(node.element(i) == nullptr, expected[i] == "-");
    }
    EXPECT_EQ(node.element(count), nullptr);
  }
}

TEST(TarvAst, ClonesDeeplyAndLeavesAbsentListEntriesOut) {
  TarvAstNode::Children elements;
  elements.push_back(variable("a"));
  elements.push_back(nullptr);
  elements.push_back(variable("c"));
  const TarvStmtList list(eNOVALUECATEGORY, 4, eOUT, eVAR, std::move(elements));
  const auto copy = list.clone();
  EXPECT_EQ(list.children().size(), 3u);
  ASSERT_EQ(copy->children().size(), 2u);
  EXPECT_NE(copy->children()[0], list.children()[0]);
  EXPECT_EQ(dynamic_cast<TarvVariable*>(copy->children()[1])->name, "c");
  EXPECT_EQ(copy->line, 4);
  EXPECT_EQ(copy->direction, eOUT);
  EXPECT_EQ(dynamic_cast<TarvStmtList*>(copy.get())->varType, eVAR);

  const TarvFunctionCall noName(eRVALUE, 1, eINOUT, eNOTYPE, nullptr, variable("x"));
  const auto callCopy = noName.clone();
  EXPECT_EQ(dynamic_cast<TarvFunctionCall*>(callCopy.get())->funName(), nullptr);

  const auto function = syntaxTree("var f(var a) { return a; }");
  const auto functionCopy = function->clone();
  const auto* copied = dynamic_cast<TarvFunction*>(functionCopy.get());
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->call()->funName()->name, "f");
  EXPECT_EQ(copied->retType()->varType, eVAR);
  EXPECT_EQ(printed(*copied->body()), "ReturnStatement");
}

TEST(TarvAst, SwitchAndCaseViews) {
  const auto single = syntaxTree("switch (x) { case 1: y; }");
  const auto* switchSingle = dynamic_cast<TarvSwitchCase*>(single.get());
  ASSERT_NE(switchSingle, nullptr);
  EXPECT_TRUE(switchSingle->isSingleCase());
  EXPECT_TRUE(switchSingle->hasCases());
  EXPECT_EQ(switchSingle->cases(), nullptr);
  ASSERT_NE(switchSingle->singleCase(), nullptr);
  EXPECT_TRUE(switchSingle->singleCase()->validLabel());

  const auto several = syntaxTree("switch (x) { case y: a; default: b; }");
  const auto* switchList = dynamic_cast<TarvSwitchCase*>(several.get());
  EXPECT_FALSE(switchList->isSingleCase());
  ASSERT_NE(switchList->cases(), nullptr);
  const auto entries = switchList->cases()->stmts();
  const auto* named = dynamic_cast<TarvCaseEntry*>(entries[0]);
  EXPECT_TRUE(named->hasLabel());
  EXPECT_FALSE(named->validLabel());
  EXPECT_EQ(named->label(), nullptr);
  const auto* fallback = dynamic_cast<TarvCaseEntry*>(entries[1]);
  EXPECT_FALSE(fallback->hasLabel());
  EXPECT_FALSE(fallback->validLabel());

  const auto empty = syntaxTree("switch (x) { }");
  EXPECT_FALSE(dynamic_cast<TarvSwitchCase*>(empty.get())->hasCases());
}

TEST(TarvAst, NamesAndTypesOfListElements) {
  const auto call = syntaxTree("f(a, 3, b);");
  const auto* arguments = dynamic_cast<TarvFunctionCall*>(call.get())->arguments();
  EXPECT_EQ(arguments->getListElements(), (std::vector<std::string>{"a", "", "b"}));
  const auto value = syntaxTree("3;");
  EXPECT_EQ(value->getListElements(), std::vector<std::string>{""});
  const TarvArgList none(eNOVALUECATEGORY, 1, eINOUT, eNOTYPE, {});
  EXPECT_TRUE(none.getListElements().empty());

  const auto function = syntaxTree("void f(var a, const b, wave) { }");
  const auto* params = dynamic_cast<TarvParamList*>(dynamic_cast<TarvFunction*>(function.get())->params());
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->getVarTypes(), (std::vector<std::string>{"var", "const", "wave"}));
  const TarvOperation untyped(eNOVALUECATEGORY, 1, eINOUT, eNOTYPE);
  EXPECT_EQ(untyped.getVarTypes(), std::vector<std::string>{"notype"});
}

TEST(TarvAst, PrintsLabels) {
  EXPECT_EQ(printed(TarvVariable(eLVALUE, 1, eIN, eVAR, "x")), "Variable: x (var) [eIN]");
  EXPECT_EQ(printed(TarvVariable(eLVALUE, 1, eIN, eNOTYPE, "x")), "Variable: x [eIN]");
  EXPECT_EQ(printed(TarvVariable(eLVALUE, 1, EDirection(7), eNOTYPE, "x")), "Variable: x []");
  EXPECT_EQ(printed(TarvValue(eRVALUE, 1, eINOUT, eNOTYPE, 2.5)), "Value = 2.500000");
  EXPECT_EQ(printed(TarvValue(eRVALUE, 1, eINOUT, eNOTYPE, -1.0)), "Value = -1.000000");
  EXPECT_EQ(printed(TarvValue(eRVALUE, 1, eINOUT, eSTRING, std::string("abc"))), "Value = abc");
  EXPECT_EQ(printed(TarvOperation(eNOVALUECATEGORY, 1, eINOUT, eNOTYPE)), "Operation");
  EXPECT_EQ(printed(TarvCommand(eNOVALUECATEGORY, 1, eINOUT, eNOTYPE)), "Command");
  EXPECT_EQ(printed(TarvOperator(eNOVALUECATEGORY, 1, eINOUT, eNOTYPE, nullptr, nullptr)), "Operator");
  EXPECT_EQ(str(eLVALUE), "eLVALUE");
  EXPECT_EQ(str(EValueCategory(3)), "");
  EXPECT_EQ(str(eINOUT), "eINOUT");
  EXPECT_EQ(str(EDirection(-1)), "");
}

}  // namespace
}  // namespace oxmira::testing
