// The parse tree's records: copies, names, the node-building operations the grammar does not reach, and
// the release of a deep tree.

#include <gtest/gtest.h>

#include <memory>

#include "vxAWG/vxAWGCompilerLib/tarv_test_support.h"

namespace oxmira::testing {
namespace {

TEST(Expression, DeepCopiesLeaveTheOriginalAloneShallowCopiesShareChildren) {
  TestCompiler compiler;
  const auto tree = compiler->parse("x = f(a, b);");
  const auto deep = copyExpression(tree);
  EXPECT_EQ(renderTree(deep.get()), "(= x (eFUNCTIONCALL f (eARGLIST a b)))");
  // Changes a node two levels down, so a copy that shared anything below the root would show up in
  // the original's rendering.
  deep->children[1]->children[0]->name = "g";
  EXPECT_EQ(renderTree(tree.get()), "(= x (eFUNCTIONCALL f (eARGLIST a b)))");

  // The copy constructor duplicates the node but only the pointers to its children, so renaming a
  // child through the copy also changes the tree.
  const Expression shallow(*tree);
  shallow.children[0]->name = "y";
  EXPECT_EQ(renderTree(tree.get()), "(= y (eFUNCTIONCALL f (eARGLIST a b)))");

  // An absent child keeps its place as null in the copy, as positions carry meaning, and copying
  // null gives null.
  auto withEmpty = std::make_shared<Expression>(eSTMTLIST);
  withEmpty->children = {nullptr, ExpressionRef(newExpression(eVARIABLE))};
  EXPECT_EQ(copyExpression(withEmpty)->children[0], nullptr);
  EXPECT_EQ(copyExpression(nullptr), nullptr);
}

TEST(Expression, GivesTypesToDeclaratorsAndEmptyPlaces) {
  TarvParserContext context;
  context.incrementLineNumber();
  // An empty declarator becomes a type node; an empty type gives no type.
  const auto fromNothing = adoptExpression(addVariableType(context, nullptr, createVariableType(context, eWAVE), false));
  EXPECT_EQ(fromNothing->operationType, eVARIABLETYPE);
  EXPECT_EQ(fromNothing->varType, eWAVE);
  const auto untyped = adoptExpression(addVariableType(context, createVariable(context, "x"), nullptr, false));
  EXPECT_EQ(untyped->varType, eNOTYPE);
  EXPECT_EQ(untyped->line, 2);

  // The count of 0 wins over the child that is passed along, so the command ends up without
  // children.
  const auto command = adoptExpression(createCommand(context, eBREAK, 0, createVariable(context, "ignored")));
  EXPECT_TRUE(command->children.empty());
  // With no list to append to, the new one starts with an empty entry, rendered as "_".
  const auto list = adoptExpression(createOrAppendArgList(context, nullptr, createValue(context, 1)));
  EXPECT_EQ(renderTree(list.get()), "(eARGLIST _ 1)");
}

TEST(Expression, NamesItsEnumerations) {
  EXPECT_EQ(str(eVARIABLETYPE), "eVARIABLETYPE");
  // Values without a name give an empty string, negative ones included.
  EXPECT_EQ(str(EOperationType(13)), "");
  EXPECT_EQ(str(eOP_SHR), ">>");
  EXPECT_EQ(str(eOP_SHL), "<<");
  EXPECT_EQ(str(eOP_NONE), "");
  EXPECT_EQ(str(EOperator(22)), "");
  EXPECT_EQ(str(eDOWHILE), "eDOWHILE");
  EXPECT_EQ(str(ECommandType(-1)), "");
}

TEST(Expression, ReleasesAVeryDeepTreeWithoutRecursion) {
  TarvParserContext context;
  Expression* chain = createVariable(context, "a");
  // Each step wraps the chain in one more node, so the depth is 1 for the variable plus 200,000.
  for (int i = 0; i < 200'000; ++i) chain = createCommand(context, eNEG, 1, chain);
  EXPECT_EQ(chain->depth, 200'001);
  std::shared_ptr<Expression> root = adoptExpression(chain);
  const Expression shallow(*root);  // a second holder of the first child keeps it alive
  // Releasing one level per stack frame could exhaust the stack at this depth. The release also
  // has to stop at the child that "shallow" still holds.
  root.reset();
  EXPECT_EQ(shallow.children[0]->command, eNEG);
}

}  // namespace
}  // namespace oxmira::testing
