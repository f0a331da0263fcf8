// Built-ins on the user registers (which the instrument also reads and writes), and the two settings of
// the play path that travel as graph nodes to the plays that follow: the rate and the precompensation
// clear flag.

#include <algorithm>

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"

namespace oxmira {

using builtin::newRegister;
using builtin::R0;

namespace {

// User registers a program may name.
constexpr int32_t kUserRegisterCount = 16;
// The instrument learns of a written user register by this code and the register's number.
constexpr int32_t kUserRegisterChanged = 11;
// First address past the user registers, which take 0 to 15, so a notification can't overwrite a
// register the program may name.
constexpr uint32_t kNotifyCode = 16;
constexpr uint32_t kNotifyRegister = 17;
// Written by getUserReg on wkfeb only; setUserReg announces through the two addresses above
// instead.
constexpr uint32_t kUserRegisterMarker = 105;

}  // namespace

// Appends to the object that result points to and hands the same result back. setUserReg and
// getUserReg ignore the return value and rely on that in-place change. Device types other than the
// two tested here get no instruction.
CustomFunctions::Result CustomFunctions::addSyncCommand(Result result, Scope /*resources*/) {
  if (kind() == AwgDeviceType::wkfeb) {
    result->addAssembler(asmCommands->asmSyncVantok());
  } else if (kind() == AwgDeviceType::rmden) {
    // One entry supplies both the instruction and the graph node, so the two belong together.
    // Setting the node replaces one that result already held.
    const AsmList::Asm entry = asmCommands->asmSyncPlaceholderPelmora();
    result->node = entry.node;
    result->addAssembler(entry);
  }
  return result;
}

// Emits three writes in a fixed order: the value to its register, the change code, then the
// register's number. For setUserReg(3, 7) that is 7 to address 3, 11 to address 16 and 3 to
// address 17, followed by the trap.
CustomFunctions::Result CustomFunctions::setUserReg(const Arguments& args, Scope resources) {
  const std::string name = "setUserReg";
  checkFunctionSupported(name, kinds::all);
  if (args.size() != 2) throw CustomFunctionsException(errMsg[ErrorMessageT(199)]);
  // The number becomes the address operand of suser, which is fixed at compile time, so a run-time
  // variable can't be accepted here.
  if (!builtin::isConstant(args[0])) throw CustomFunctionsException(errMsg[ErrorMessageT(197)]);
  int32_t number = 0;
  // Only a number that is not a function parameter is range-checked with an error. An open
  // parameter has no value yet and leaves the number at 0.
  if (args[0].varSubType != eSUBARG) {
    number = builtin::toInt(args, 0, name);
    if (number < 0 || number >= kUserRegisterCount) {
      throw CustomFunctionsValueException(errMsg[ErrorMessageT(198)], 0);
    }
  } else if (!builtin::isOpenParameter(args[0])) {
    // A parameter's value stands in for the calls' values; keep its address among the user registers.
    number = std::clamp(builtin::toInt(args, 0, name), 0, kUserRegisterCount - 1);
  }
  auto result = makeEvalResults(eVOID);
  // Allocated even when the value already sits in a variable's register, because the notification
  // writes below load their constants into it. The variable's own register is never overwritten.
  const AsmRegister reg = newRegister();
  const auto address = static_cast<uint32_t>(number);
  if (args[1].varType == eVAR) {
    result->addAssembler(asmCommands->suser(args[1].reg, address));
  } else if (builtin::isConstant(args[1])) {
    asmCommands->addi(result->asmList, reg, R0, Immediate(builtin::toInt(args, 1, name)));
    result->addAssembler(asmCommands->suser(reg, address));
  } else {
    throw CustomFunctionsException(errMsg[ErrorMessageT(200)]);
  }
  // Reusing reg is possible only from here on, since the value has already been stored by the
  // suser above.
  asmCommands->addi(result->asmList, reg, R0, Immediate(kUserRegisterChanged));
  result->addAssembler(asmCommands->suser(reg, kNotifyCode));
  asmCommands->addi(result->asmList, reg, R0, Immediate(number));
  result->addAssembler(asmCommands->suser(reg, kNotifyRegister));
  if (kind() == AwgDeviceType::wkfeb) {
    // Address 0 is read and written back whatever register number was given; the fresh register
    // leaves reg alone.
    const AsmRegister readBack = newRegister();
    result->addAssembler(asmCommands->luser(readBack, 0));
    result->addAssembler(asmCommands->suser(readBack, 0));
  }
  // The trap follows the value and both notification writes, so keep it behind them when adding
  // further writes.
  result->addAssembler(asmCommands->trap());
  if (config.channelGrouping > 1) addSyncCommand(result, resources);
  return result;
}

// The register is read when the program runs, so the result is a variable bound to a newly
// allocated sequencer register and never a constant. The number itself is treated as in
// setUserReg: checked, clamped, or 0 for an open parameter.
CustomFunctions::Result CustomFunctions::getUserReg(const Arguments& args, Scope resources) {
  const std::string name = "getUserReg";
  checkFunctionSupported(name, kinds::all);
  if (args.size() != 1) throw CustomFunctionsException(errMsg[ErrorMessageT(104)]);
  auto result = makeEvalResults();
  if (!builtin::isConstant(args[0])) throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  int32_t number = 0;
  if (args[0].varSubType != eSUBARG) {
    number = builtin::toInt(args, 0, name);
    if (number < 0 || number >= kUserRegisterCount) {
      throw CustomFunctionsValueException(errMsg[ErrorMessageT(105)], 0);
    }
  } else if (!builtin::isOpenParameter(args[0])) {
    number = std::clamp(builtin::toInt(args, 0, name), 0, kUserRegisterCount - 1);
  }
  const AsmRegister reg = newRegister();
  result->addAssembler(asmCommands->luser(reg, static_cast<uint32_t>(number)));
  // From here the result names the register that luser filled; later code must take the value from
  // there.
  result->setValue(eVAR, reg.number());
  if (kind() == AwgDeviceType::wkfeb) {
    const AsmRegister marker = newRegister();
    result->asmList.append(
        asmCommands->addi(marker, R0, Immediate(static_cast<int32_t>(deviceConstants.userRegisterBase))));
    result->addAssembler(asmCommands->suser(marker, kUserRegisterMarker));
  }
  if (config.channelGrouping > 1) addSyncCommand(result, resources);
  return result;
}

CustomFunctions::Result CustomFunctions::getSweeperLength(const Arguments& args, Scope /*resources*/) {
  const std::string name = "getSweeperLength";
  checkFunctionSupported(name, kinds::pelmora);
  if (args.size() != 1) throw CustomFunctionsException(errMsg[ErrorMessageT(108)]);
  if (!builtin::isConstant(args[0])) throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  // An open parameter has no value to convert yet and counts as index 1.
  const int32_t index = builtin::isOpenParameter(args[0]) ? 1 : builtin::toInt(args, 0, name);
  if (index != 1 && args[0].varSubType != eSUBARG) {
    throw CustomFunctionsValueException(errMsg[ErrorMessageT(109)], 0);
  }
  // The address is looked up by name, so this call fails with an exception when no global
  // resources are set.
  const int32_t address = readConstInt(index == 2 ? "AWG_USERREG_SWEEP_COUNT1" : "AWG_USERREG_SWEEP_COUNT0");
  const AsmRegister reg = newRegister();
  auto result = makeEvalResults();
  result->addAssembler(asmCommands->luser(reg, static_cast<uint32_t>(address)));
  result->setValue(eVAR, reg.number());
  return result;
}

CustomFunctions::Result CustomFunctions::setRate(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("setRate", kinds::pelmora);
  if (args.size() != 1) throw CustomFunctionsException(errMsg[ErrorMessageT(192)]);
  if (!builtin::isConstant(args[0])) throw CustomFunctionsException(errMsg[ErrorMessageT(191)]);
  auto result = makeEvalResults();
  const AsmList::Asm entry = asmCommands->asmRate(builtin::toInt(args, 0, "setRate"));
  result->addAssembler(entry);
  // The node has to be handed on together with the instruction, otherwise the rate would be
  // missing from the graph.
  result->node = entry.node;
  return result;
}

CustomFunctions::Result CustomFunctions::setPrecompClear(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("setPrecompClear", kinds::wkfeb);
  if (args.size() != 1) throw CustomFunctionsException(errMsg[ErrorMessageT(194)]);
  if (!builtin::isConstant(args[0])) throw CustomFunctionsException(errMsg[ErrorMessageT(193)]);
  auto result = makeEvalResults();
  // Any non-zero argument is reduced to the flag value 1, so 5 and -1 both give 1 and only 0 gives
  // 0.
  const AsmList::Asm entry =
      asmCommands->asmSetPrecompFlags(builtin::toInt(args, 0, "setPrecompClear") != 0 ? 1u : 0u);
  result->addAssembler(entry);
  result->node = entry.node;
  return result;
}

}  // namespace oxmira
