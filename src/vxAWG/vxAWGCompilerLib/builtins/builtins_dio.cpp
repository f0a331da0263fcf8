// Built-ins that move single words between a register and the instrument's digital inputs and outputs,
// the data of the Vorta link and the quantum-analyzer feedback, and the sequencer's ID word.

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"

namespace oxmira {

namespace {

constexpr uint32_t kVortaWordQa = 106;
constexpr uint32_t kVortaProcessedA = 107;
constexpr uint32_t kVortaProcessedB = 108;
constexpr uint32_t kQaDataRaw = 192;
constexpr uint32_t kQaDataProcessed = 193;

std::string debugOnlyWarning(const char* name) {
  return std::string("Executing ") + name +
         " on a LI device, which is not implemented and only present for debugging purposes";
}

}  // namespace

bool CustomFunctions::isLockIn() const noexcept {
  return (static_cast<uint32_t>(kind()) & kinds::lockIn) != 0;
}

CustomFunctions::Result CustomFunctions::setDIO(const Arguments& args, Scope /*resources*/) {
  claimTriggerMode(1);
  if (args.size() != 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(67), "setDIO"));
  const bool debug = isLockIn();
  if (debug) warningCallback(debugOnlyWarning("setDIO"));
  auto result = makeEvalResults(eVOID);
  if (args[0].varType == eVAR) {
    result->addAssembler(asmCommands->sdio(args[0].reg, debug));
  } else if (builtin::isConstant(args[0])) {
    const AsmRegister reg = builtin::newRegister();
    result->asmList.append(asmCommands->addi32(reg, builtin::R0, Immediate(builtin::toInt(args, 0, "setDIO"))));
    result->addAssembler(asmCommands->sdio(reg, debug));
  } else {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(67), "setDIO"));
  }
  if (!debug) recordNodeIfKnown("_/dios/0/output", AccessMode::Custom);
  return result;
}

CustomFunctions::Result CustomFunctions::getDIO(const Arguments& args, Scope /*resources*/) {
  claimTriggerMode(1);
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), "getDIO"));
  const bool debug = isLockIn();
  if (debug) warningCallback(debugOnlyWarning("getDIO"));
  auto result = makeEvalResults();
  const AsmRegister reg = builtin::newRegister();
  result->addAssembler(asmCommands->ldio(reg, debug));
  result->setValue(eVAR, reg.number());
  return result;
}

CustomFunctions::Result CustomFunctions::getDIOTriggered(const Arguments& args, Scope /*resources*/) {
  claimTriggerMode(1);
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), "getDIOTriggered"));
  auto result = makeEvalResults();
  const AsmRegister reg = builtin::newRegister();
  result->addAssembler(asmCommands->ldiotrig(reg));
  result->setValue(eVAR, reg.number());
  return result;
}

CustomFunctions::Result CustomFunctions::getVortaData(const Arguments& args, Scope resources) {
  return readFeedback(args, resources, false);
}

CustomFunctions::Result CustomFunctions::getFeedback(const Arguments& args, Scope resources) {
  return readFeedback(args, resources, true);
}

// The data word of the Vorta link (raw or processed) or, with `feedback` on kind 32, of the quantum analyzer.
CustomFunctions::Result CustomFunctions::readFeedback(const Arguments& args, Scope resources, bool feedback) {
  const std::string name = feedback ? "getFeedback" : "getVortaData";
  checkFunctionSupported(name, kinds::allButRmden);
  claimTriggerMode(2);
  if (kind() == AwgDeviceType::rmdut) {
    if (args.size() != 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(91), name, 1, args.size()));
  } else if (args.empty() || args.size() > 2) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(92), name, 1, 2, args.size()));
  }
  if (args[0].varType != eCONST) throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  const int32_t dataType = builtin::toInt(args, 0, name);
  const bool processedKinds = kind() != AwgDeviceType::rmdut && kind() != AwgDeviceType::kvtut;
  enum class Source { raw, processedA, processedB, qaRaw, qaProcessed, none } source = Source::none;
  if (dataType == readConstInt("VORTA_DATA_RAW")) {
    source = Source::raw;
  } else if (processedKinds && dataType == readConstInt("VORTA_DATA_PROCESSED_A")) {
    source = Source::processedA;
  } else if (processedKinds && dataType == readConstInt("VORTA_DATA_PROCESSED_B")) {
    source = Source::processedB;
  } else if (feedback && kind() == AwgDeviceType::kvtuwSg && dataType == readConstInt("QA_DATA_RAW")) {
    source = Source::qaRaw;
  } else if (feedback && kind() == AwgDeviceType::kvtuwSg && dataType == readConstInt("QA_DATA_PROCESSED")) {
    source = Source::qaProcessed;
  }
  if (source == Source::none) throw CustomFunctionsException(errMsg[ErrorMessageT(feedback ? 118 : 117)]);
  auto result = makeEvalResults();
  setWaitCyclesReg(args, result, resources, name);
  const AsmRegister reg = builtin::newRegister();
  if (kind() == AwgDeviceType::kvtut) {
    result->addAssembler(asmCommands->ld(reg, kVortaWordQa));
  } else {
    switch (source) {
      case Source::raw:
        result->addAssembler(asmCommands->ldiotrig(reg));
        break;
      case Source::processedA:
        result->addAssembler(asmCommands->ld(reg, kVortaProcessedA));
        break;
      case Source::processedB:
        result->addAssembler(asmCommands->ld(reg, kVortaProcessedB));
        break;
      case Source::qaRaw:
        result->addAssembler(asmCommands->ld(reg, kQaDataRaw));
        break;
      case Source::qaProcessed:
      case Source::none:
        result->addAssembler(asmCommands->ld(reg, kQaDataProcessed));
        break;
    }
  }
  result->setValue(eVAR, reg.number());
  return result;
}

CustomFunctions::Result CustomFunctions::setID(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("setID", kinds::allButQa);
  const bool debug = isLockIn();
  if (debug) warningCallback(debugOnlyWarning("setID"));
  if (args.size() != 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(67), "setID"));
  auto result = makeEvalResults();
  if (args[0].varType == eVAR) {
    result->addAssembler(asmCommands->sid(args[0].reg, debug));
  } else if (builtin::isConstant(args[0])) {
    const AsmRegister reg = loadRegister(*result, builtin::toInt(args, 0, "setID"));
    result->addAssembler(asmCommands->sid(reg, debug));
  } else {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(67), "setID"));
  }
  return result;
}

}  // namespace oxmira
