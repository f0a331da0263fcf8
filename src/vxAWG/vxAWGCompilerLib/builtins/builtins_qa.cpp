// Built-ins that start the readout of quantum-analyzer sequencers and read their result, and the
// execution of a command-table entry (or of one of the special data-processing requests).

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"

namespace oxmira {

namespace {

constexpr uint32_t kQaStart = 120;
constexpr uint32_t kQaIntegration = 121;
constexpr uint32_t kQaResult = 97;
constexpr int32_t kResultIdCount = 32;
constexpr int32_t kTriggerCount = 256;

}  // namespace

std::optional<int32_t> CustomFunctions::definedConstInt(const std::string& name) const {
  if (!globalResources || !globalResources->variableExists(name)) return std::nullopt;
  return readConstInt(name);
}

CustomFunctions::Result CustomFunctions::startQA(const Arguments& args, Scope /*resources*/) {
  const std::string name = "startQA";
  checkFunctionSupported(name, 0xC);
  const bool qa = kind() == AwgDeviceType::kvtut;
  const std::size_t minimum = qa ? 1 : 0;
  if ((qa && args.empty()) || args.size() > minimum + 4) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(93), name, minimum, minimum + 4, args.size()));
  }
  for (const EvalResultValue& arg : args) {
    if (!builtin::isConstant(arg)) throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  }
  auto result = makeEvalResults(eVOID);
  // Argument p (from 1) as an integer, or `fallback` when the call ends before it.
  const auto argument = [&](std::size_t p, int32_t fallback) -> int32_t {
    if (p > args.size()) return fallback;
    return builtin::toInt(args, p - 1, name);
  };
  const auto invalid = [&](std::size_t p) {
    return CustomFunctionsValueException(errMsg.format(ErrorMessageT(110), p, name), p - 1);
  };
  std::size_t p = 1;
  uint32_t generators = 0;
  if (qa) {
    const auto all = static_cast<uint32_t>(readConstInt("QA_GEN_ALL"));
    generators = static_cast<uint32_t>(argument(p, 0));
    if ((generators & ~all) != 0) throw invalid(p);
    ++p;
  }
  const auto allIntegrations = static_cast<uint32_t>(readConstInt("QA_INT_ALL"));
  const auto integrations = static_cast<uint32_t>(argument(p, static_cast<int32_t>(allIntegrations)));
  if ((integrations & ~allIntegrations) != 0) throw invalid(p);
  ++p;
  const uint32_t monitor = argument(p, 0) != 0 ? 1 : 0;
  ++p;
  const int32_t resultId = argument(p, 0);
  if (resultId < 0 || resultId >= kResultIdCount) throw invalid(p);
  ++p;
  const int32_t trigger = argument(p, 0);
  if (trigger < 0 || trigger >= kTriggerCount) throw invalid(p);

  if (qa) {
    const AsmRegister start = loadRegister(*result, static_cast<int32_t>((static_cast<uint32_t>(trigger) << 24) | generators));
    result->addAssembler(asmCommands->suser(start, kQaStart));
    const uint32_t word = (monitor << 31) | (integrations != 0 ? 1u << 30 : 0u) |
                          (static_cast<uint32_t>(resultId) << 22) | (integrations & 0xFFFF);
    const AsmRegister words = builtin::newRegister();
    asmCommands->addi(result->asmList, words, builtin::R0, Immediate(detail::AddressImpl<unsigned>{word}));
    result->addAssembler(asmCommands->suser(words, kQaIntegration));
    return result;
  }
  const uint32_t startWord =
      ((integrations << 16) | (integrations != 0 ? 16u : 0u) | (monitor != 0 ? 32u : 0u)) + static_cast<uint32_t>(trigger);
  const AsmRegister reg = loadRegister(*result, resultId);
  result->addAssembler(asmCommands->sid(reg, false));
  result->asmList.append(asmCommands->addi32(reg, builtin::R0, Immediate(static_cast<int32_t>(startWord))));
  result->addAssembler(asmCommands->strig(reg));
  asmCommands->addi(result->asmList, reg, builtin::R0, Immediate(trigger));
  result->addAssembler(asmCommands->strig(reg));
  return result;
}

// The start word, then the plain trigger, to the trigger outputs.
CustomFunctions::Result CustomFunctions::startTriggerWords(uint32_t startWord, int32_t trigger) {
  auto result = makeEvalResults();
  const AsmRegister reg = loadRegister(*result, static_cast<int32_t>(startWord));
  result->addAssembler(asmCommands->strig(reg));
  asmCommands->addi(result->asmList, reg, builtin::R0, Immediate(trigger));
  result->addAssembler(asmCommands->strig(reg));
  return result;
}

CustomFunctions::Result CustomFunctions::startQAResult(const Arguments& args, Scope /*resources*/) {
  const std::string name = "startQAResult";
  checkFunctionSupported(name, 0x4);
  if (args.size() > 2) throw CustomFunctionsException(errMsg.format(ErrorMessageT(69), name, 2, args.size()));
  int32_t mask = readConstInt("QA_INT_ALL");
  for (const EvalResultValue& arg : args) {
    if (!builtin::isConstant(arg)) throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  }
  if (!args.empty()) mask = builtin::toInt(args, 0, name);
  const int32_t trigger = args.size() > 1 ? builtin::toInt(args, 1, name) : 0;
  return startTriggerWords((static_cast<uint32_t>(mask) << 16) + static_cast<uint32_t>(trigger) + 16u, trigger);
}

CustomFunctions::Result CustomFunctions::startQAMonitor(const Arguments& args, Scope /*resources*/) {
  const std::string name = "startQAMonitor";
  checkFunctionSupported(name, 0x4);
  if (args.size() > 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(69), name, 1, args.size()));
  if (!args.empty() && !builtin::isConstant(args[0])) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  }
  const int32_t trigger = args.empty() ? 0 : builtin::toInt(args, 0, name);
  return startTriggerWords(static_cast<uint32_t>(trigger) + 32u, trigger);
}

CustomFunctions::Result CustomFunctions::getQAResult(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("getQAResult", 0x4);
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), "getQAResult"));
  auto result = makeEvalResults();
  const AsmRegister reg = builtin::newRegister();
  result->addAssembler(asmCommands->ld(reg, kQaResult));
  result->setValue(eVAR, reg.number());
  return result;
}

CustomFunctions::Result CustomFunctions::executeTableEntry(const Arguments& args, Scope resources) {
  const std::string name = "executeTableEntry";
  checkFunctionSupported(name, kinds::sequencing);
  if (args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(61), name, 1, 0));
  // A third argument would be ignored; refuse it.
  if (args.size() > 2) throw CustomFunctionsException(errMsg[ErrorMessageT(45)]);
  const uint32_t width = deviceConstants.externalDataShift;
  auto result = makeEvalResults(eVOID);
  setWaitCyclesReg(args, result, resources, name);
  const EvalResultValue& index = args[0];
  if (index.varType == eVAR) {
    result->addAssembler(asmCommands->wvft(index.reg, int32_t{1} << (width + 1)));
    return result;
  }
  if (!builtin::isConstant(index)) throw CustomFunctionsException(errMsg[ErrorMessageT(45)]);
  const int32_t n = builtin::toInt(args, 0, name);
  if (index.varType == eCONST) {
    int32_t code = 0;
    if (n == definedConstInt("VORTA_DATA_RAW")) {
      code = 1;
    } else if (n == definedConstInt("VORTA_DATA_PROCESSED_A")) {
      code = 9;
    } else if (n == definedConstInt("VORTA_DATA_PROCESSED_B")) {
      code = 13;
    } else if (kind() == AwgDeviceType::kvtuwSg) {
      if (n == definedConstInt("QA_DATA_RAW")) throw CustomFunctionsException(errMsg[ErrorMessageT(46)]);
      if (n == definedConstInt("QA_DATA_PROCESSED")) code = 16;
    }
    if (code != 0) {
      result->addAssembler(asmCommands->wvft(builtin::R0, code << width));
      return result;
    }
  }
  if (n < 0 || n >= (int32_t{1} << width)) throw CustomFunctionsException(errMsg[ErrorMessageT(48)]);
  result->addAssembler(asmCommands->wvft(builtin::R0, n));
  return result;
}

CustomFunctions::Result CustomFunctions::configureFeedbackProcessing(const Arguments& args, Scope /*resources*/) {
  const std::string name = "configureFeedbackProcessing";
  checkFunctionSupported(name, kinds::sequencing);
  if (args.size() != 4) throw CustomFunctionsException(errMsg.format(ErrorMessageT(68), name, 4, args.size()));
  auto result = makeEvalResults(eVOID);
  // The source too is a compile-time number: a run-time value cannot select the processing.
  for (const EvalResultValue& arg : args) {
    if (!builtin::isConstant(arg)) throw CustomFunctionsException(errMsg.format(ErrorMessageT(65), name));
  }
  const int32_t base = int32_t{1} << deviceConstants.externalDataShift;
  const int32_t source = builtin::toInt(args, 0, name);
  uint32_t code = 0;
  if (source == base + 1) {
    code = 0;
  } else if (source == base + 2) {
    code = 1;
  } else if (source == base + 4 && kind() == AwgDeviceType::kvtuwSg) {
    code = 2;
  } else {
    builtin::invalidValue(0, name);
  }
  const int32_t shift = builtin::toInt(args, 1, name);
  if (shift < 0 || shift > 31) builtin::invalidValue(1, name);
  const int32_t count = builtin::toInt(args, 2, name);
  if (count < 1 || count > 16) builtin::invalidValue(2, name);
  const int32_t offset = builtin::toInt(args, 3, name);
  if (offset < 0 || offset > 4095) builtin::invalidValue(3, name);
  const uint32_t word = (code << 21) | (static_cast<uint32_t>(shift) << 16) |
                        (static_cast<uint32_t>(count - 1) << 12) | static_cast<uint32_t>(offset);
  result->addAssembler(asmCommands->fb(static_cast<int32_t>(word)));
  return result;
}

}  // namespace oxmira
