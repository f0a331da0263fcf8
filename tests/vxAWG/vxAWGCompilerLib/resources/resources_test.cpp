// The symbol table: scopes, declarations, reads and writes with their messages, registers, return state,
// user functions, labels and listings.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGCompilerLib/tarv_test_support.h"

namespace oxmira::testing {
namespace {

// A program-level scope over a static scope that predefines "M_PI" and "false".
class ResourcesTest : public ::testing::Test {
 protected:
  // Names added here reach every test even though global was built first, because lookup asks the
  // static scope at the time of each read.
  ResourcesTest() {
    staticScope->addConst("M_PI", 3.14, eSUBNONE);
    staticScope->addConst("false", 0, eSUBBOOL);
  }

  // Runs the call and returns the text of the ResourcesException it raises, so the tests can
  // compare whole messages rather than just the exception type.
  template <class F>
  static std::string resourcesMessage(F&& call) {
    return messageOf<ResourcesException>(std::forward<F>(call));
  }

  // Must stay declared ahead of global: members are initialised in declaration order, and the
  // initialiser of global reads this pointer.
  std::shared_ptr<StaticResources> staticScope = std::make_shared<StaticResources>(nullptr);
  std::shared_ptr<GlobalResources> global = std::make_shared<GlobalResources>(staticScope);
};

// Lookup starts in the asking scope and moves outward, so the nearest declaration wins: inner sees
// 2, global still sees 1, and M_PI is found two levels up.
TEST_F(ResourcesTest, InnerDeclarationsHideOuterOnes) {
  global->addConst("x", 1, eSUBNONE);
  const auto inner = global->createSubScope("loop");
  // A child's name is its parent's name, a colon and its own name.
  EXPECT_EQ(inner->getName(), "global:loop");
  inner->addConst("x", 2, eSUBNONE);
  EXPECT_EQ(inner->readConst("x", eOUT).value.toDouble(), 2);
  EXPECT_EQ(global->readConst("x", eOUT).value.toDouble(), 1);
  EXPECT_EQ(inner->readConst("M_PI", eOUT).value.toDouble(), 3.14);
  EXPECT_TRUE(inner->variableExists("x"));
  EXPECT_TRUE(inner->getChildren().empty());
  EXPECT_EQ(global->getChildren(), std::vector<std::shared_ptr<Resources>>{inner});

  // Names of the static scope are refused at every depth tried here, unlike "x", which inner could
  // declare over global's. The cast gives both list entries one type, which the braced list needs.
  for (const auto& scope : {std::static_pointer_cast<Resources>(global), inner}) {
    EXPECT_EQ(resourcesMessage([&] { scope->addVar("M_PI", eSUBNONE); }),
              "tried to define 'M_PI' but it is already defined");
    EXPECT_EQ(resourcesMessage([&] { scope->addString("false", "text"); }),
              "tried to define 'false' but it is already defined");
  }
  // A second declaration in the same scope is refused even when it is of another kind, here a cvar
  // over a const.
  EXPECT_EQ(resourcesMessage([&] { inner->addCvar("x", eSUBNONE); }),
            "tried to define 'x' but it is already defined");
  EXPECT_EQ(resourcesMessage([&] { global->getVariableType("nope"); }),
            "tried to access unknown variable 'nope'");
  // getVariable answers null for an unknown name where getVariableType throws, so callers of the
  // former have to test the result.
  EXPECT_EQ(global->getVariable("nope"), nullptr);
}

// Each var draws the next number from a shared counter as it is declared, so "arg" gets 1 and
// "plain" gets 2.
TEST_F(ResourcesTest, VarsTakeRegistersFromOne) {
  global->addVar("arg", eSUBARG);
  global->addVar("plain", eSUBNONE);
  EXPECT_EQ(global->getRegister("arg"), 1);
  EXPECT_EQ(global->getRegister("plain"), 2);
  EXPECT_EQ(global->getVariable("plain")->subType, eSUBNONE);
  // An argument counts as initialized from its declaration, while a plain var does so only after
  // updateVar.
  global->checkVar("arg");
  EXPECT_EQ(resourcesMessage([&] { global->checkVar("plain"); }),
            "tried to access uninitialized variable 'plain'");
  global->updateVar("plain");
  global->checkVar("plain");
  // A refused declaration takes no register.
  EXPECT_THROW(global->addVar("plain", eSUBNONE), ResourcesException);
  // Asking for a number also uses it up: this call takes 3, which is why the next one handed out
  // below is 4.
  EXPECT_EQ(Resources::getRegisterNumber(), 3);
  // Register 0 stands for no register, so getRegister draws a fresh number instead of returning
  // it.
  global->getVariable("plain")->reg = AsmRegister(0);
  EXPECT_EQ(global->getRegister("plain"), 4);

  global->addString("text", "abc");
  EXPECT_EQ(resourcesMessage([&] { global->checkVar("text"); }), "type mismatch, can't read string as var");
  EXPECT_EQ(resourcesMessage([&] { global->updateVar("text"); }), "type mismatch, can't write var to string");
  // Writing to an unknown name is reported as uninitialized, not as unknown as in getVariableType.
  EXPECT_EQ(resourcesMessage([&] { global->updateVar("nope"); }),
            "tried to access uninitialized variable 'nope'");
}

TEST_F(ResourcesTest, ReadsCheckInitialisationAndType) {
  global->addConst("unset", eSUBNONE);
  // Read with eIN, a const without a value yields 0; the same read with eOUT insists on
  // initialization and throws.
  EXPECT_EQ(global->readConst("unset", eIN).value.toDouble(), 0);
  EXPECT_EQ(resourcesMessage([&] { global->readConst("unset", eOUT); }),
            "tried to access uninitialized variable 'unset'");
  global->addWave("w", "__w_0_0");
  EXPECT_EQ(resourcesMessage([&] { global->readConst("w", eOUT); }),
            "type mismatch, can't write const to wave");
  EXPECT_EQ(resourcesMessage([&] { global->readCvar("w", eOUT); }),
            "type mismatch, can't write CVAR to wave");
  EXPECT_EQ(resourcesMessage([&] { global->readString("w", eOUT); }),
            "type mismatch, can't read wave as string");
  // A wave's value is its name as text, and the result carries no valid register.
  const EvalResultValue wave = global->readWave("w", eOUT);
  EXPECT_EQ(wave.varType, eWAVE);
  EXPECT_EQ(wave.value.toString(), "__w_0_0");
  EXPECT_FALSE(wave.reg.isValid());
  global->addString("t", "abc");
  EXPECT_EQ(global->readString("t", eOUT).value.toString(), "abc");
  // Declaring with a value also marks the variable initialized, so the eOUT read below succeeds.
  global->addCvar("c", 1.5, eSUBNONE);
  EXPECT_EQ(global->readCvar("c", eOUT).value.toDouble(), 1.5);
}

TEST_F(ResourcesTest, WritesKeepTheirOrderOfChecks) {
  global->addConst("k", 1, eSUBNONE);
  global->addCvar("c", eSUBNONE);
  global->addString("s", eSUBNONE);
  // The last argument decides whether a const that already has a value may be overwritten; without
  // it the write is refused and the value stays 1.
  EXPECT_EQ(resourcesMessage([&] { global->updateConst("k", 2, eSUBNONE, false); }),
            "tried to modify const value");
  // A forced write replaces the subtype along with the value.
  global->updateConst("k", 2, eSUBBOOL, true);
  EXPECT_EQ(global->readConst("k", eOUT).value.toDouble(), 2);
  EXPECT_EQ(global->getVariableSubType("k"), eSUBBOOL);
  EXPECT_EQ(resourcesMessage([&] { global->updateCvar("k", 1, eSUBNONE); }),
            "type mismatch, can't write cvar to const");
  EXPECT_EQ(resourcesMessage([&] { global->updateString("nope", "x", eSUBNONE); }),
            "tried to access uninitialized variable 'nope'");

  // Inside a run-time loop, or below one, compile-time values declared outside cannot change.
  const auto loop = global->createSubScope("loop");
  // Only this scope is marked. The body below keeps its own state unmarked, so its refusals must
  // come from looking at the scopes above it.
  loop->setState(Resources::Loop);
  const auto body = loop->createSubScope("body");
  for (const auto& scope : {loop, body}) {
    EXPECT_EQ(resourcesMessage([&] { scope->updateCvar("c", 1, eSUBNONE); }),
              "can't modify a cvar variable depending on a var or inside of a repeat loop");
    EXPECT_EQ(resourcesMessage([&] { scope->updateString("s", "x", eSUBNONE); }),
              "can't modify a string variable depending on a var or inside of a repeat loop");
  }
  // The search for a loop ends at the scope that declares the variable. "local" belongs to body,
  // so the loop mark further out is not met and the write goes through.
  body->addCvar("local", eSUBNONE);
  body->updateCvar("local", 3, eSUBNONE);
  // The answer depends on the asking scope: nothing lies between global and its own "c", but the
  // way from body to M_PI in the static scope passes the loop.
  EXPECT_FALSE(global->variableDependsOnVar("c"));
  EXPECT_TRUE(body->variableDependsOnVar("M_PI"));

  // Through a scope whose values are frozen a write only marks the variable initialized.
  const auto frozen = global->createSubScope("frozen");
  frozen->valuesFrozen = true;
  frozen->updateCvar("c", 7, eSUBBOOL);
  // This eOUT read would throw had the frozen write not marked "c" initialized; the value is still
  // the default 0, not 7.
  EXPECT_EQ(global->readCvar("c", eOUT).value.toDouble(), 0);
  EXPECT_EQ(global->getVariable("c")->subType, eSUBNONE);
  // The freeze belongs to the scope the write goes through, not to the variable, so the same write
  // made directly on global takes effect.
  global->updateCvar("c", 7, eSUBBOOL);
  EXPECT_EQ(global->readCvar("c", eOUT).value.toDouble(), 7);
}

// setState adds to the present state instead of replacing it, so marking a scope twice is not the
// same as marking it once: Branch upon Branch gives LoopedBranch.
TEST_F(ResourcesTest, StateMarksAccumulate) {
  const auto scope = global->createSubScope("s");
  EXPECT_EQ(scope->getState(), Resources::None);
  scope->setState(Resources::Branch);
  EXPECT_EQ(scope->getState(), Resources::Branch);
  scope->setState(Resources::Branch);
  EXPECT_EQ(scope->getState(), Resources::LoopedBranch);
  // A child needs a shared pointer to its parent, which an object on the stack cannot supply;
  // creating one therefore throws std::bad_weak_ptr.
  Resources unowned("unowned", {});
  EXPECT_THROW(unowned.createSubScope("x"), std::bad_weak_ptr);
}

TEST_F(ResourcesTest, ReturnStateLivesInTheFunctionScope) {
  const auto function = global->addFunction("f", "()", eCONST);
  const auto body = function->getScope()->createSubScope("if");
  // Return value, type and register are looked up outward to the function's scope, so a return
  // inside a nested block is visible to the function and to its other blocks.
  body->setReturnValue(5.0);
  EXPECT_EQ(body->getReturnValue().toDouble(), 5);
  EXPECT_EQ(function->getScope()->getReturnValue().toDouble(), 5);
  EXPECT_EQ(body->getReturnType(), eCONST);
  body->setReturnReg(9);
  EXPECT_EQ(function->getScope()->getReturnReg(), 9);
  const auto trial = function->getScope()->createSubScope("trial");
  // The freeze also covers scopes below: the value 1 written from "inner" is dropped on its way up
  // and the function keeps 5.
  trial->valuesFrozen = true;
  trial->createSubScope("inner")->setReturnValue(Value(int32_t{1}));
  EXPECT_EQ(function->getScope()->getReturnValue().toDouble(), 5);
  // No function encloses global, so setting a value, reading the type and setting a register all
  // end in the same message.
  for (const auto& call : std::vector<std::function<void()>>{[&] { global->setReturnValue(1.0); },
                                                             [&] { global->getReturnType(); },
                                                             [&] { global->setReturnReg(1); }}) {
    EXPECT_EQ(resourcesMessage(call), "return statement not in a function");
  }
}

// Signatures are matched by compatibility, not by text: var, const and cvar stand in for one
// another, string does not accept wave, and the number of arguments has to agree unless the
// function takes none.
TEST_F(ResourcesTest, FunctionsMatchBySignature) {
  const auto byVar = global->addFunction("f", "(var)", eVOID);
  EXPECT_EQ(global->getFunction("f", "(const)"), byVar);
  EXPECT_EQ(global->getFunction("f", "(cvar)"), byVar);
  EXPECT_EQ(global->getFunction("f", "(var, var)"), nullptr);
  // "(const)" already matches the "(var)" version, so a second definition would be ambiguous and
  // is refused although the two texts differ.
  EXPECT_EQ(resourcesMessage([&] { global->addFunction("f", "(const)", eVOID); }),
            "tried to define 'f' but it is already defined");
  global->addFunction("s", "(string)", eVOID);
  EXPECT_EQ(global->getFunction("s", "(wave)"), nullptr);
  const auto none = global->addFunction("g", "()", eVOID);
  // A function declared with "()" is found for every argument list tried, here one of two vars, so
  // a caller cannot take a match as proof of the right argument count.
  EXPECT_EQ(global->getFunction("g", "(var, var)"), none);

  const auto inner = global->createSubScope("inner");
  const auto innerF = inner->addFunction("f", "(const)", eVAR);
  // The inner scope is searched first and its "(const)" accepts a var, so it hides global's
  // function even though that one has the exact signature.
  EXPECT_EQ(inner->getFunction("f", "(var)"), innerF);
  inner->addFunction("s", "(var)", eVOID);
  // Candidates are listed from the inner scope outward.
  EXPECT_EQ(inner->getPossibleFunctions("s"), (std::vector<std::string>{"s(var)", "s(string)"}));
  // functionExists goes on to the outer scopes while functionExistsInScope stops at its own, so
  // "g" is found by the first and not by the second.
  EXPECT_TRUE(inner->functionExists("g", ""));
  EXPECT_FALSE(inner->functionExistsInScope("g", "()"));
  EXPECT_FALSE(inner->functionExists("h", ""));
  EXPECT_TRUE(inner->functionExists("f", "(cvar)"));
  global->addFunction("main", "()", eVOID);
  EXPECT_TRUE(global->hasMain());
  // hasMain looks at the scope's own functions; a main in the parent does not count.
  EXPECT_FALSE(inner->hasMain());
}

TEST_F(ResourcesTest, FunctionArgumentsDependOnTheReturnType) {
  const auto function = global->addFunction("f", "(var, string)", eSTRING);
  // The check concerns the argument being added and the return type; the signature given to
  // addFunction names a var and was accepted all the same.
  EXPECT_EQ(resourcesMessage([&] { function->addArgument("a", eVAR); }),
            "function 'f' can't have a var argument with a string return value");
  EXPECT_EQ(resourcesMessage([&] { function->addArgument("v", eVOID); }),
            "invalid argument type void in function 'f'; expects argument 'v' to be const, cvar, string, "
            "wave or var");
  // Refused arguments leave no trace in the list.
  EXPECT_TRUE(function->getArguments().empty());

  TestCompiler compiler;
  const auto definition = toTarvAst(compiler->parse("void g(var a, const b, string s, wave w, cvar c) { }"));
  const auto procedure = global->addFunction("g", "(var, const, string, wave, cvar)", eVOID);
  // The parameter list is a part of the parsed tree that definition owns, so definition has to
  // outlive this call.
  procedure->addArguments(dynamic_cast<TarvFunction*>(definition.get())->params());
  ASSERT_EQ(procedure->getArguments().size(), 5u);
  EXPECT_EQ(procedure->getArguments()[3].name, "w");
  EXPECT_EQ(procedure->getScope()->getVariableSubType("b"), eSUBARG);
  // Must not throw: a var argument gets its value from the caller and so counts as initialized.
  procedure->getScope()->checkVar("a");
  EXPECT_EQ(resourcesMessage([&] { procedure->addArgument("a", eCONST); }),
            "tried to define 'a' but it is already defined");

  // Exists to be lost: resetScope drops whatever the body declared and declares the arguments
  // anew.
  procedure->getScope()->addVar("local", eSUBNONE);
  procedure->resetScope();
  const auto& fresh = procedure->getScope();
  EXPECT_EQ(fresh->getName(), "g(var, const, string, wave, cvar)");
  EXPECT_FALSE(fresh->variableExists("local"));
  // Despite its name, constIsSet answers for all five kinds of argument, each of which has to be
  // marked as set again after the reset.
  for (const char* name : {"a", "b", "s", "w", "c"}) EXPECT_TRUE(fresh->constIsSet(name)) << name;
  // The return type and the parent scope are carried over the reset.
  EXPECT_EQ(fresh->getReturnType(), eVOID);
  EXPECT_EQ(fresh->getParent(), global);
}

TEST_F(ResourcesTest, FunctionBodiesAreClonedEachTime) {
  const auto function = global->addFunction("f", "()", eVOID);
  // A function without a body gives null, so callers have to check before using it.
  EXPECT_EQ(function->getBody(), nullptr);
  TestCompiler compiler;
  const auto body = toTarvAst(compiler->parse("x = 1;"));
  function->addBody(*body);
  // Every call hands out a separate copy, so a caller may change or free its tree without touching
  // the stored body or another caller's copy.
  const auto first = function->getBody();
  const auto second = function->getBody();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(captureStdout([&] { first->print(); }), "Assign");
}

TEST_F(ResourcesTest, LabelsAndRegistersCountPerThread) {
  // One counter serves all prefixes, so the numbers run on from "ret0" to "label1"; an empty
  // prefix is replaced by "label".
  EXPECT_EQ(Resources::newLabel("ret"), "ret0");
  EXPECT_EQ(Resources::newLabel(""), "label1");
  EXPECT_EQ(Resources::newLabel(""), "label2");
  std::vector<std::string> other;
  std::thread thread([&other, this] {
    // Building a global scope starts the counters of the thread it is built in: labels from 0,
    // registers from 1.
    GlobalResources own(staticScope);
    other = {Resources::newLabel("x"), std::to_string(Resources::getRegisterNumber())};
  });
  // The thread writes into "other" by reference, so it has to finish before the vector is read.
  thread.join();
  EXPECT_EQ(other, (std::vector<std::string>{"x0", "1"}));
  // The label drawn in the other thread has not moved this thread's counter: 0, 1 and 2 are gone,
  // so 3 follows.
  EXPECT_EQ(Resources::newLabel("ret"), "ret3");
  // A second global scope in the same thread starts the count again, so labels are unique only as
  // long as no further one is built.
  GlobalResources again(staticScope);
  EXPECT_EQ(Resources::newLabel(""), "label0");
}

TEST_F(ResourcesTest, ALabelNumberDrawnAloneKeepsItsPlaceAndNamesAsNewLabelWould) {
  // Reserves 0 for a label to be named later, so the label drawn next gets 1. labelName only joins
  // prefix and number and leaves the counter alone.
  const int32_t end = Resources::newLabelNumber();
  EXPECT_EQ(Resources::newLabel("if"), "if1");
  EXPECT_EQ(Resources::labelName("end", end), "end0");
  EXPECT_EQ(Resources::labelName("", end), "label0");
  // Drawing a number that is never named still moves the counter on.
  Resources::newLabelNumber();
  // 0 went to the reserved number, 1 to "if1" and 2 to the unused draw, which leaves 3.
  EXPECT_EQ(Resources::newLabel("end"), "end3");
  EXPECT_EQ(Resources::labelName("x", 123456789), "x123456789");
}

TEST_F(ResourcesTest, ListsScopesAndLeavesPredefinedNamesOut) {
  global->addVar("v", eSUBNONE);
  global->addString("s", "text");
  global->addConst("k", 0.1, eSUBNONE);
  global->addWave("w", "__w_0_0");
  global->addCvar("c", 2, eSUBNONE);
  global->addFunction("f", "(var)", eVOID);
  const auto loop = global->createSubScope("loop");
  loop->setState(Resources::Loop);
  // Freezing stops writes of values, not declarations: the const added next still appears in the
  // listing, with the default value 0.
  loop->valuesFrozen = true;
  loop->addConst("unset", eSUBARG);
  loop->createSubScope("body");

  // Scope headers show the scope's address.
  const auto listing = [](const std::function<void()>& print) {
    std::string text = captureStdout(print);
    // Puts "@" in place of the address, which differs from run to run: "(0x55d0, Loop L)" becomes
    // "(@, Loop L)". The text gets shorter, but the search goes on from just behind the bracket,
    // so no header is skipped.
    for (std::size_t at = text.find("(0x"); at != std::string::npos; at = text.find("(0x", at + 1)) {
      text.replace(at + 1, text.find(',', at) - at - 1, "@");
    }
    return text;
  };
  const std::string dashes(36, '-');
  // printAll goes down into the child scopes, whereas print below lists the enclosing scopes first
  // and leaves "body" out.
  EXPECT_EQ(listing([&] { global->printAll(); }),
            "scope global (@, )\n" + dashes + "\nv: v(Reg: 1)\ns: s -> text\nc: k -> 0.1\nw: w -> __w_0_0\n" +
                "cv:c -> 2\nf: f(var)\n\n" + "scope global:loop (@, Loop L)\n" + dashes +
                "\nc: unset -> 0\n\n" + "scope global:loop:body (@, )\n" + dashes + "\n\n");
  EXPECT_EQ(listing([&] { loop->print(); }),
            "scope global (@, )\n" + dashes + "\nv: v(Reg: 1)\ns: s -> text\nc: k -> 0.1\nw: w -> __w_0_0\n" +
                "cv:c -> 2\nf: f(var)\n\n" + "scope global:loop (@, Loop L)\n" + dashes +
                "\nc: unset -> 0\n\n");
  // The static scope holds M_PI and false at this point, yet its listing shows only the header.
  EXPECT_EQ(listing([&] { std::cout << staticScope->toString(); }), "scope static (@, )\n" + dashes + "\n\n");
}

}  // namespace
}  // namespace oxmira::testing
