// Built-ins for locks of waveforms in the cache, the synchronisation point of a group, the real-time
// logger's timestamp, and the program's own messages (`error`, `info`) with their format strings.

#include <cmath>

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {

CustomFunctions::Result CustomFunctions::lockWave(const Arguments& args, bool lock) {
  checkFunctionSupported(lock ? "lock" : "unlock", kinds::pelmora);
  if (args.size() != 1) throw CustomFunctionsException(errMsg[ErrorMessageT(lock ? 121 : 222)]);
  if (args[0].varType != eWAVE) throw CustomFunctionsException(errMsg[ErrorMessageT(lock ? 122 : 223)]);
  const std::string name = builtin::waveName(args[0]);
  const auto wave = wavetable->getWaveformByName(name);
  if (!wave) throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(229), name), 0);
  auto result = makeEvalResults();
  const auto core = static_cast<int32_t>(config.deviceIndex);
  const AsmList::Asm entry =
      lock ? asmCommands->asmLockPlaceholder(wave, core) : asmCommands->asmUnlockPlaceholder(wave, core);
  result->addAssembler(entry);
  result->node = entry.node;
  return result;
}

CustomFunctions::Result CustomFunctions::lock(const Arguments& args, Scope /*resources*/) {
  return lockWave(args, true);
}

CustomFunctions::Result CustomFunctions::unlock(const Arguments& args, Scope /*resources*/) {
  return lockWave(args, false);
}

CustomFunctions::Result CustomFunctions::sync(const Arguments& args, Scope resources) {
  checkFunctionSupported("sync", kinds::allButQa);
  auto result = makeEvalResults(eVOID);
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), "sync"));
  return addSyncCommand(result, resources);
}

CustomFunctions::Result CustomFunctions::resetRTLoggerTimestamp(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("resetRTLoggerTimestamp", 0x1F6);
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), "resetRTLoggerTimestamp"));
  auto result = makeEvalResults(eVOID);
  result->addAssembler(asmCommands->st(builtin::R0, kind() == AwgDeviceType::rmdut ? 98u : 109u));
  return result;
}

CustomFunctions::Result CustomFunctions::error(const Arguments& args, Scope /*resources*/) {
  auto result = makeEvalResults();
  result->addAssembler(asmCommands->asmMessage(printF(args, "error"), true));
  return result;
}

CustomFunctions::Result CustomFunctions::info(const Arguments& args, Scope /*resources*/) {
  auto result = makeEvalResults();
  result->addAssembler(asmCommands->asmMessage(printF(args, "info"), false));
  return result;
}

std::string CustomFunctions::printF(const Arguments& args, const std::string& builtinName) const {
  if (args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(136), builtinName));
  std::vector<ErrorMessages::Argument> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const EvalResultValue& arg = args[i];
    if (arg.varType == eSTRING) {
      if (i > 0) values.emplace_back(arg.value.toString());
    } else if (i > 0 && builtin::isConstant(arg)) {
      const double number = builtin::toDouble(args, i, builtinName, true);
      // Whole numbers within 32 bits print without a fraction; -2^31 is one of them.
      if (number == std::round(number) && number >= -2147483648.0 && number <= 2147483647.0) {
        values.emplace_back(static_cast<long long>(number));
      } else {
        values.emplace_back(number);
      }
    } else {
      throw CustomFunctionsException(errMsg.format(ErrorMessageT(70), str(arg.varType), builtinName, i + 1, "string"));
    }
  }
  try {
    return formatProgramText(args[0].value.toString(), values);
  } catch (const ProgramTextFormatError& failure) {
    switch (failure.failure) {
      case ProgramTextFormatError::tooFewArguments:
        throw CustomFunctionsException(errMsg.format(ErrorMessageT(166), builtinName));
      case ProgramTextFormatError::tooManyArguments:
        throw CustomFunctionsException(errMsg.format(ErrorMessageT(167), builtinName));
      case ProgramTextFormatError::unreadable:
        break;
    }
    throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(168), builtinName), 0);
  }
}

}  // namespace oxmira
