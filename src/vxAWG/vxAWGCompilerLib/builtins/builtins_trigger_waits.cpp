// Built-ins that wait for a hardware trigger: a masked trigger word that must equal a value (the older
// architecture) or a trigger input bit (a store to 64 + the bit's number).

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"

namespace oxmira {

using builtin::newRegister;
using builtin::R0;

// A new register loaded with `value`.
AsmRegister CustomFunctions::loadRegister(EvalResults& result, int32_t value) const {
  const AsmRegister reg = newRegister();
  asmCommands->addi(result.asmList, reg, R0, Immediate(value));
  return reg;
}

void CustomFunctions::waitOnInput(EvalResults& result, int32_t bit) const {
  const AsmList::Asm entry = asmCommands->asmWtrigLSPlaceholder(bit);
  result.addAssembler(entry);
  result.node = entry.node;
}

void CustomFunctions::expectConstants(const Arguments& args, std::size_t count, ErrorMessageT message,
                                      const std::string& name) const {
  if (args.size() != count) throw CustomFunctionsException(errMsg.format(message, name));
  for (const EvalResultValue& arg : args) {
    if (!builtin::isConstant(arg)) throw CustomFunctionsException(errMsg.format(message, name));
  }
}

CustomFunctions::Result CustomFunctions::waitTrigger(const Arguments& args, Scope /*resources*/) {
  const std::string name = "waitTrigger";
  checkFunctionSupported(name, kinds::pelmora);
  expectConstants(args, 2, ErrorMessageT(63), name);
  auto result = makeEvalResults(eVOID);
  const int32_t mask = builtin::toInt(args, 0, name);
  const int32_t value = builtin::toInt(args, 1, name);
  const AsmRegister maskReg = loadRegister(*result, mask);
  const AsmRegister valueReg = mask == value ? maskReg : loadRegister(*result, value);
  result->addAssembler(asmCommands->wtrig(maskReg, valueReg));
  return result;
}

CustomFunctions::Result CustomFunctions::waitAnaTrigger(const Arguments& args, Scope /*resources*/) {
  const std::string name = "waitAnaTrigger";
  checkFunctionSupported(name, kinds::pelmora);
  expectConstants(args, 2, ErrorMessageT(63), name);
  auto result = makeEvalResults(eVOID);
  if (builtin::isOpenParameter(args[0])) return result;
  const int32_t index = builtin::toInt(args, 0, name);
  if (index != 1 && index != 2) {
    if (args[0].varSubType == eSUBARG) return result;
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(217), name, "1 or 2"));
  }
  const int32_t mask = readConstInt(index == 1 ? "AWG_ANA_TRIGGER1" : "AWG_ANA_TRIGGER2");
  const int32_t value = builtin::toBool(args, 1, name) ? mask : 0;
  const AsmRegister maskReg = loadRegister(*result, mask);
  const AsmRegister valueReg = loadRegister(*result, value);
  result->addAssembler(asmCommands->wtrig(maskReg, valueReg));
  return result;
}

CustomFunctions::Result CustomFunctions::waitDigTrigger(const Arguments& args, Scope /*resources*/) {
  const std::string name = "waitDigTrigger";
  if (!isPelmora()) {
    if (args.size() != 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
    if (!builtin::isConstant(args[0])) throw CustomFunctionsException(errMsg.format(ErrorMessageT(63), name));
    auto result = makeEvalResults(eVOID);
    const int32_t index = builtin::toInt(args, 0, name);
    if (index != 1 && index != 2) {
      throw CustomFunctionsException(errMsg.format(ErrorMessageT(217), name, "either 1 or 2"));
    }
    waitOnInput(*result, readConstInt("AWG_DIG_TRIGGER" + std::to_string(index) + "_INDEX"));
    return result;
  }
  if (args.size() != 2 || !builtin::isConstant(args[0])) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(63), name));
  }
  auto result = makeEvalResults(eVOID);
  const int32_t index = builtin::toInt(args, 0, name);
  if (!builtin::isConstant(args[1])) throw CustomFunctionsException(errMsg.format(ErrorMessageT(63), name));
  if (index != 1 && index != 2) throw CustomFunctionsException(errMsg.format(ErrorMessageT(217), name, "1 or 2"));
  const AsmRegister maskReg = loadRegister(*result, readConstInt(index == 1 ? "AWG_DIG_TRIGGER1" : "AWG_DIG_TRIGGER2"));
  result->addAssembler(asmCommands->wtrig(maskReg, builtin::toBool(args, 1, name) ? maskReg : R0));
  return result;
}

CustomFunctions::Result CustomFunctions::waitDIOTrigger(const Arguments& args, Scope /*resources*/) {
  claimTriggerMode(1);
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), "waitDIOTrigger"));
  auto result = makeEvalResults(eVOID);
  if (isPelmora()) {
    const AsmRegister reg = loadRegister(*result, readConstInt("AWG_MAP_TRIGGER"));
    result->addAssembler(asmCommands->wtrig(reg, reg));
  } else {
    waitOnInput(*result, readConstInt("AWG_MAP_TRIGGER_INDEX"));
  }
  return result;
}

CustomFunctions::Result CustomFunctions::waitVortaTrigger(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("waitVortaTrigger", kinds::allButRmden);
  claimTriggerMode(2);
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), "waitVortaTrigger"));
  auto result = makeEvalResults(eVOID);
  switch (kind()) {
    case AwgDeviceType::rmdut: {
      const AsmRegister reg = loadRegister(*result, readConstInt("AWG_MAP_TRIGGER"));
      result->addAssembler(asmCommands->wtrig(reg, reg));
      break;
    }
    case AwgDeviceType::kvtut:
    case AwgDeviceType::kvtys:
    case AwgDeviceType::kvtuwSg:
      waitOnInput(*result, readConstInt("AWG_VORTA_TRIGGER_INDEX"));
      break;
    default:
      waitOnInput(*result, readConstInt("AWG_MAP_TRIGGER_INDEX"));
      break;
  }
  return result;
}

CustomFunctions::Result CustomFunctions::waitCntTrigger(const Arguments& args, Scope /*resources*/) {
  const std::string name = "waitCntTrigger";
  checkFunctionSupported(name, kinds::wkfeb);
  if (args.size() != 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(67), name));
  if (!builtin::isConstant(args[0])) throw CustomFunctionsException(errMsg.format(ErrorMessageT(63), name));
  auto result = makeEvalResults(eVOID);
  const int32_t counter = builtin::toInt(args, 0, name);
  if (counter != 0 && counter != 1) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(217), name, "either 0 or 1"));
  }
  waitOnInput(*result, readConstInt("AWG_CNT_TRIGGER" + std::to_string(counter) + "_INDEX"));
  return result;
}

CustomFunctions::Result CustomFunctions::waitDemodSample(const Arguments& args, Scope /*resources*/) {
  const std::string name = "waitDemodSample";
  checkFunctionSupported(name, 0x1);
  expectConstants(args, 1, ErrorMessageT(62), name);
  auto result = makeEvalResults(eVOID);
  if (builtin::isOpenParameter(args[0])) return result;
  const int32_t index = builtin::toInt(args, 0, name);
  if (index < 1 || index > 8) {
    if (args[0].varSubType == eSUBARG) return result;
    throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(217), name, "between 1 and 8"), 0);
  }
  const int32_t mask = readConstInt("AWG_DEMODRATE_TRIGGER" + std::to_string(index));
  const AsmRegister maskReg = loadRegister(*result, mask);
  const AsmRegister high = loadRegister(*result, mask);
  const AsmRegister low = loadRegister(*result, 0);
  result->addAssembler(asmCommands->wtrig(maskReg, high));
  result->addAssembler(asmCommands->wtrig(maskReg, low));
  return result;
}

CustomFunctions::Result CustomFunctions::waitQAResultTrigger(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("waitQAResultTrigger", 0x4);
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), "waitQAResultTrigger"));
  auto result = makeEvalResults(eVOID);
  const AsmRegister reg = loadRegister(*result, readConstInt("AWG_DEMOD_TRIGGER2"));
  result->addAssembler(asmCommands->wtrig(reg, reg));
  return result;
}

}  // namespace oxmira
