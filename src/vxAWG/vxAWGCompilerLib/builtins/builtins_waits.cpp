// Built-ins that make the sequencer wait: for cycles, for the end of output, for a grid, sync or timestamp
// event, and at a point of the sequencer's time counter.

#include <algorithm>

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"

namespace oxmira {

using builtin::newRegister;
using builtin::R0;

namespace {

// Sequencer addresses of the waits.
constexpr uint32_t kWaitTriggerCycles = 26;
constexpr uint32_t kTimestampWait = 27;
constexpr uint32_t kTimeCounterNow = 28;
constexpr uint32_t kTimeCounterAt = 29;
constexpr uint32_t kWaitCycles = 105;
// Written by setWaitCyclesReg alone. The plain waits made by wait and addWaitCycles use the
// separate address above.
constexpr uint32_t kBuiltInWaitCycles = 111;
constexpr uint32_t kSyncWait = 146;

void expectNoArguments(const EvalValues& args, const char* name) {
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), name));
}

// One var, const or cvar; a truth value is taken as a count, with a warning.
void expectSingleCount(const EvalValues& args, const char* name,
                       const CustomFunctions::WarningCallback& warn) {
  // A wrong number of arguments and a wrong type give the same message; a truth value only warns,
  // and compilation goes on.
  if (args.size() != 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(67), name));
  if (!builtin::isNumber(args[0])) throw CustomFunctionsException(errMsg.format(ErrorMessageT(67), name));
  if (args[0].varSubType == eSUBBOOL) warn(errMsg.format(ErrorMessageT(54), name));
}

}  // namespace

// Takes one of three routes. Off Pelmora the count is written to one address and nothing more is
// needed. On Pelmora the count is written and a wtrig then waits for the trigger, except that
// short constant waits are made of nops. The device overhead is subtracted for constants only, as
// a variable's value is unknown at compile time.
CustomFunctions::Result CustomFunctions::wait(const Arguments& args, Scope /*resources*/) {
  if (args.size() != 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(67), "wait"));
  auto result = makeEvalResults(eVOID);
  const EvalResultValue& count = args[0];
  // A function parameter yields an empty result before its type is looked at, so no instruction
  // and no warning come from it.
  if (count.varSubType == eSUBARG) return result;
  if (!builtin::isNumber(count)) throw CustomFunctionsException(errMsg.format(ErrorMessageT(67), "wait"));
  if (count.varSubType == eSUBBOOL) warningCallback(errMsg.format(ErrorMessageT(54), "wait"));
  const AsmCommands& asmc = *asmCommands;
  if (count.varType == eVAR) {
    if (isPelmora()) {
      const AsmRegister trigger = newRegister();
      // The trigger value is loaded before the count is written, so that wtrig follows the suser
      // directly. An instruction placed between them would add to the waiting time.
      asmc.addi(result->asmList, trigger, R0, Immediate(readConstInt("AWG_WAIT_TRIGGER")));
      result->addAssembler(asmc.suser(count.reg, kWaitTriggerCycles));
      result->addAssembler(asmc.wtrig(trigger, trigger));
    } else {
      result->addAssembler(asmc.suser(count.reg, kWaitCycles));
    }
    return result;
  }
  const double cycles = builtin::toDouble(args, 0, "wait");
  // The sign is tested on the double, before the conversion to an integer, so -0.5 is refused as
  // well.
  if (cycles < 0) throw CustomFunctionsValueException(errMsg[ErrorMessageT(228)], 0);
  const int32_t whole = builtin::toInt(args, 0, "wait");
  if (!isPelmora()) {
    const AsmRegister reg = newRegister();
    asmc.addi(result->asmList, reg, R0, Immediate(whole));
    result->addAssembler(asmc.suser(reg, kWaitCycles));
    return result;
  }
  const auto overhead = static_cast<int32_t>(deviceConstants.waitOverhead);
  // At or below the overhead the difference computed further down would be zero or negative, so
  // each cycle becomes one nop. With an overhead of 6, for example, wait(6) gives six nops,
  // wait(0) gives none, and wait(10) takes the trigger route with a count of 4.
  if (cycles <= static_cast<double>(overhead)) {
    for (int32_t i = 0; i < whole; ++i) result->addAssembler(asmc.nop());
    return result;
  }
  const AsmRegister trigger = newRegister();
  // As in the variable case, both registers are loaded first and the count is written last before
  // wtrig.
  result->asmList.append(asmc.addi(trigger, R0, Immediate(readConstInt("AWG_WAIT_TRIGGER"))));
  const AsmRegister reg = newRegister();
  // `whole` is at least 7 here, so the difference cannot overflow.
  result->asmList.append(asmc.addi(reg, R0, Immediate(whole - overhead)));
  result->addAssembler(asmc.suser(reg, kWaitTriggerCycles));
  result->addAssembler(asmc.wtrig(trigger, trigger));
  return result;
}

CustomFunctions::Result CustomFunctions::waitWave(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("waitWave", kinds::allButQa);
  expectNoArguments(args, "waitWave");
  auto result = makeEvalResults(eVOID);
  result->addAssembler(asmCommands->wwvf());
  return result;
}

CustomFunctions::Result CustomFunctions::waitOnGrid(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("waitOnGrid", kinds::lockIn);
  expectNoArguments(args, "waitOnGrid");
  auto result = makeEvalResults(eVOID);
  // The instruction is a placeholder that carries the grid trigger's value, which is read from the
  // global resources by name.
  result->addAssembler(asmCommands->asmWtrigLSPlaceholder(readConstInt("AWG_GRID_TRIGGER")));
  return result;
}

CustomFunctions::Result CustomFunctions::waitOnSync(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("waitOnSync", kinds::lockIn);
  expectNoArguments(args, "waitOnSync");
  auto result = makeEvalResults(eVOID);
  // The source is R0, so no register has to be allocated; the address alone selects this wait.
  result->addAssembler(asmCommands->st(R0, kSyncWait));
  return result;
}

// Arguments are ignored rather than refused, so waitTimestamp(1) compiles to the same store as
// waitTimestamp().
CustomFunctions::Result CustomFunctions::waitTimestamp(const Arguments& /*args*/, Scope /*resources*/) {
  checkFunctionSupported("waitTimestamp", kinds::wkfeb);
  auto result = makeEvalResults();
  result->addAssembler(asmCommands->st(R0, kTimestampWait));
  return result;
}

CustomFunctions::Result CustomFunctions::waitPlayQueueEmpty(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("waitPlayQueueEmpty", kinds::wkfeb);
  expectNoArguments(args, "waitPlayQueueEmpty");
  auto result = makeEvalResults(eVOID);
  // Uses wwvfq, where waitWave uses wwvf; the two instructions are not interchangeable, and the
  // supported device types differ too.
  result->addAssembler(asmCommands->wwvfq());
  return result;
}

CustomFunctions::Result CustomFunctions::now(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("now", kinds::pelmora);
  expectNoArguments(args, "now");
  auto result = makeEvalResults();
  // R0 is the register that constants are added to when they are loaded, so it serves here as a
  // zero source. The call emits this write alone and doesn't wait.
  result->addAssembler(asmCommands->suser(R0, kTimeCounterNow));
  return result;
}

// Stores the target time first and only then waits for the time trigger, because the wait needs
// the target to be in place. at(100) loads 100, writes it to address 29, loads the trigger value
// and ends with wtrig. A variable is written straight from its own register.
CustomFunctions::Result CustomFunctions::at(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("at", kinds::pelmora);
  expectSingleCount(args, "at", warningCallback);
  auto result = makeEvalResults();
  const AsmCommands& asmc = *asmCommands;
  if (args[0].varType == eVAR) {
    result->addAssembler(asmc.suser(args[0].reg, kTimeCounterAt));
  } else {
    const AsmRegister reg = newRegister();
    result->asmList.append(asmc.addi(reg, R0, Immediate(builtin::toInt(args, 0, "at"))));
    result->addAssembler(asmc.suser(reg, kTimeCounterAt));
  }
  const AsmRegister trigger = newRegister();
  result->asmList.append(asmc.addi(trigger, R0, Immediate(readConstInt("AWG_TIME_TRIGGER"))));
  result->addAssembler(asmc.wtrig(trigger, trigger));
  return result;
}

CustomFunctions::Result CustomFunctions::setWaitCyclesReg(const Arguments& args, Result results,
                                                          Scope /*resources*/, const std::string& function) {
  // Leaves results untouched on Pelmora and whenever there is no second argument, so callers can
  // pass their arguments on without testing for the optional count.
  if (isPelmora() || args.size() != 2) return results;
  AsmRegister reg = args[1].reg;
  // A variable is used from its own register; anything else is converted at compile time and
  // loaded into a new one. The function name serves that conversion only.
  if (args[1].varType != eVAR) {
    reg = newRegister();
    asmCommands->addi(results->asmList, reg, R0, Immediate(builtin::toInt(args, 1, function)));
  }
  results->addAssembler(asmCommands->suser(reg, kBuiltInWaitCycles));
  return results;
}

// Appends a fixed wait to results in place. It uses the address that wait uses off Pelmora and
// does not check the device type itself.
CustomFunctions::Result CustomFunctions::addWaitCycles(int32_t cycles, Result results, Scope /*resources*/) {
  const AsmRegister reg = newRegister();
  asmCommands->addi(results->asmList, reg, R0, Immediate(cycles));
  results->addAssembler(asmCommands->suser(reg, kWaitCycles));
  return results;
}

// Turns a length in samples at a rate index into sequencer cycles, where each rate step doubles
// the time. The padding rounds up to whole cycles and is scaled along with the samples. Outside
// wkfeb, 10 samples give 13 / 4 = 3 at rate 0 and 26 / 4 = 6 at rate 1.
int32_t CustomFunctions::getWaitTime(int32_t samples, int32_t rate) const {
  // Shifts beyond the word would be undefined; no rate index comes near.
  const int32_t shift = std::clamp(rate, 0, 31);
  if (kind() == AwgDeviceType::wkfeb) {
    // The 64-bit arithmetic is needed: even the largest sample count shifted by 31 stays below
    // 2^63, while 32 bits would overflow.
    const int64_t cycles = ((static_cast<int64_t>(samples) + 7) * (int64_t{1} << shift)) / 8;
    // Three cycles are taken off, with 0 as the floor. At rate 0, 32 samples give 39 / 8 = 4 and
    // so 1, while 16 samples give 2 and so 0.
    return cycles >= 4 ? static_cast<int32_t>(cycles - 3) : 0;
  }
  return static_cast<int32_t>(((static_cast<int64_t>(samples) + 3) * (int64_t{1} << shift)) / 4);
}

}  // namespace oxmira
