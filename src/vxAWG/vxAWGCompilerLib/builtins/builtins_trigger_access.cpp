// Built-ins that drive the trigger outputs and read the trigger inputs and the pulse counters.

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"

namespace oxmira {

using builtin::newRegister;
using builtin::R0;

CustomFunctions::Result CustomFunctions::setTrigger(const Arguments& args, Scope resources) {
  checkFunctionSupported("setTrigger", 0x3F);
  return storeTrigger(args, resources, ErrorMessageT(207), false);
}

CustomFunctions::Result CustomFunctions::setInternalTrigger(const Arguments& args, Scope resources) {
  checkFunctionSupported("setInternalTrigger", kinds::lockIn);
  return storeTrigger(args, resources, ErrorMessageT(208), true);
}

// One const or var stored to the trigger outputs or the internal trigger.
CustomFunctions::Result CustomFunctions::storeTrigger(const Arguments& args, Scope /*resources*/,
                                                      ErrorMessageT refusal, bool internal) {
  if (args.size() != 1) throw CustomFunctionsException(errMsg[refusal]);
  auto result = makeEvalResults(eVOID);
  AsmRegister reg;
  if (args[0].varType == eVAR) {
    reg = args[0].reg;
  } else if (builtin::isConstant(args[0])) {
    reg = loadRegister(*result, builtin::toInt(args, 0, internal ? "setInternalTrigger" : "setTrigger"));
  } else {
    throw CustomFunctionsException(errMsg[refusal]);
  }
  result->addAssembler(internal ? asmCommands->sinttrig(reg) : asmCommands->strig(reg));
  return result;
}

// The trigger word AND `mask` into a new register; with `label` set, reduced to 0 or 1.
CustomFunctions::Result CustomFunctions::readTrigger(int32_t mask, const std::string& labelPrefix) {
  const AsmRegister value = newRegister();
  const AsmRegister maskReg = newRegister();
  auto result = makeEvalResults();
  asmCommands->addi(result->asmList, maskReg, R0, Immediate(mask));
  result->addAssembler(asmCommands->ltrig(value));
  result->addAssembler(asmCommands->andr(value, maskReg));
  if (!labelPrefix.empty()) {
    const std::string label = Resources::newLabel(labelPrefix);
    result->addAssembler(asmCommands->brz(value, label, false));
    result->addAssembler(asmCommands->asmOne(value));
    result->addAssembler(asmCommands->asmLabel(label));
  }
  result->setValue(eVAR, value.number());
  return result;
}

CustomFunctions::Result CustomFunctions::getTrigger(const Arguments& args, Scope /*resources*/) {
  expectConstants(args, 1, ErrorMessageT(62), "getTrigger");
  return readTrigger(builtin::toInt(args, 0, "getTrigger"), "");
}

CustomFunctions::Result CustomFunctions::getAnaTrigger(const Arguments& args, Scope /*resources*/) {
  const std::string name = "getAnaTrigger";
  checkFunctionSupported(name, kinds::pelmora);
  expectConstants(args, 1, ErrorMessageT(62), name);
  const int32_t index = builtin::toInt(args, 0, name);
  if (index != 1 && index != 2) throw CustomFunctionsException(errMsg.format(ErrorMessageT(217), name, "1 or 2"));
  return readTrigger(readConstInt(index == 1 ? "AWG_ANA_TRIGGER1" : "AWG_ANA_TRIGGER2"), "atzero");
}

CustomFunctions::Result CustomFunctions::getDigTrigger(const Arguments& args, Scope /*resources*/) {
  const std::string name = "getDigTrigger";
  expectConstants(args, 1, ErrorMessageT(62), name);
  const int32_t index = builtin::toInt(args, 0, name);
  if (index != 1 && index != 2) {
    if (kind() == AwgDeviceType::wkfeb && index >= 3 && index <= 8) {
      // Only the two digital trigger inputs have a bit of the trigger word; the further indices of this
      // kind would read nothing.
      throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
    }
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(217), name,
                                                 kind() == AwgDeviceType::wkfeb ? "between 1 and 8" : "1 or 2"));
  }
  return readTrigger(readConstInt(index == 1 ? "AWG_DIG_TRIGGER1" : "AWG_DIG_TRIGGER2"), "dtzero");
}

CustomFunctions::Result CustomFunctions::getCnt(const Arguments& args, Scope /*resources*/) {
  const std::string name = "getCnt";
  checkFunctionSupported(name, kinds::wkfeb);
  if (args.size() != 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(67), name));
  if (!builtin::isConstant(args[0])) throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  int32_t counter = 0;
  if (!builtin::isOpenParameter(args[0])) counter = builtin::toInt(args, 0, name);
  if (counter < 0 || counter >= static_cast<int32_t>(deviceConstants.counterCount)) {
    // A parameter's value is not the one the calls will pass; its load stands for counter 0.
    if (args[0].varSubType != eSUBARG) throw CustomFunctionsValueException(errMsg[ErrorMessageT(107)], 0);
    counter = 0;
  }
  const AsmRegister reg = newRegister();
  auto result = makeEvalResults();
  result->addAssembler(asmCommands->lcnt(reg, static_cast<uint32_t>(counter)));
  result->setValue(eVAR, reg.number());
  return result;
}

}  // namespace oxmira
