// Built-ins that change an oscillator's frequency while the program runs: one frequency, a sweep (start
// and increment) and a step of that sweep. The compiler turns each frequency into the 64-bit phase
// increment word of the oscillator; the instrument acts on the stores of the words and the oscillator
// index.

#include <cmath>

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"

namespace oxmira {

namespace {

constexpr uint32_t kOscillatorIndex = 140;
constexpr uint32_t kSweepStep = 141;
constexpr uint32_t kFrequencyLow = 142;
constexpr uint32_t kFrequencyHigh = 143;
constexpr uint32_t kIncrementLow = 144;
constexpr uint32_t kIncrementHigh = 145;
constexpr int32_t kSettleCycles = 10;
constexpr double kMaxFrequency = 1e9;

}  // namespace

CustomFunctions::Result CustomFunctions::writeLS64bit(unsigned long long value, int lowAddress, int highAddress,
                                                      Result results, Scope /*resources*/) {
  const AsmRegister reg = builtin::newRegister();
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(value & 0xFFFFFFFFull));
  const auto high = static_cast<int32_t>(static_cast<uint32_t>(value >> 32));
  asmCommands->addi(results->asmList, reg, builtin::R0, Immediate(low));
  results->addAssembler(asmCommands->suser(reg, static_cast<uint32_t>(lowAddress)));
  asmCommands->addi(results->asmList, reg, builtin::R0, Immediate(high));
  results->addAssembler(asmCommands->suser(reg, static_cast<uint32_t>(highAddress)));
  return results;
}

// The oscillator index of argument 0, within the device's oscillators.
int32_t CustomFunctions::oscillatorIndex(const Arguments& args, const std::string& name) const {
  const double index = builtin::toDouble(args, 0, name);
  if (index < 0 || index > static_cast<double>(deviceConstants.oscillatorCount) - 1) builtin::invalidValue(0, name);
  return builtin::toInt(args, 0, name);
}

// A frequency argument within +-1 GHz.
double CustomFunctions::frequencyArgument(const Arguments& args, std::size_t index, const std::string& name) const {
  const double frequency = builtin::toDouble(args, index, name);
  if (std::fabs(frequency) > kMaxFrequency) builtin::invalidValue(index, name);
  return frequency;
}

void CustomFunctions::recordOscillatorNode(int32_t oscillator, bool qaChannels) {
  const std::string oscillatorPath = "oscs/" + std::to_string(oscillator) + "/freq";
  switch (kind()) {
    case AwgDeviceType::kvtut:
      if (qaChannels) recordNodeIfKnown("qachannels/" + std::to_string(config.awgIndex) + "/" + oscillatorPath, AccessMode::Custom);
      break;
    case AwgDeviceType::kvtys:
    case AwgDeviceType::kvtuwSg:
      recordNodeIfKnown("sgchannels/" + std::to_string(config.awgIndex) + "/" + oscillatorPath, AccessMode::Custom);
      break;
    case AwgDeviceType::kvten:
    case AwgDeviceType::blqen:
    case AwgDeviceType::dxren:
      recordNodeIfKnown(oscillatorPath, AccessMode::Custom);
      break;
    default:
      break;
  }
}

CustomFunctions::Result CustomFunctions::setOscFreq(const Arguments& args, Scope resources) {
  const std::string name = "setOscFreq";
  checkFunctionSupported(name, 0x1F8);
  if (args.size() != 2) throw CustomFunctionsException(errMsg.format(ErrorMessageT(68), name, 2, args.size()));
  auto result = makeEvalResults(eVOID);
  if (args[0].varType == eVAR || args[1].varType == eVAR) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(63), name));
  }
  const int32_t oscillator = oscillatorIndex(args, name);
  const double frequency = frequencyArgument(args, 1, name);
  const AsmRegister step = loadRegister(*result, 0);
  result->addAssembler(asmCommands->suser(step, kSweepStep));
  writeLS64bit(static_cast<uint64_t>(NodeMap::toFrequency(frequency, getSampleClock())), kFrequencyLow, kFrequencyHigh,
               result, resources);
  const AsmRegister index = loadRegister(*result, oscillator);
  result->addAssembler(asmCommands->suser(index, kOscillatorIndex));
  addWaitCycles(kSettleCycles, result, resources);
  recordOscillatorNode(oscillator, true);
  return result;
}

CustomFunctions::Result CustomFunctions::configFreqSweep(const Arguments& args, Scope resources) {
  const std::string name = "configFreqSweep";
  checkFunctionSupported(name, 0x1F8);
  if (args.size() != 3) throw CustomFunctionsException(errMsg.format(ErrorMessageT(68), name, 3, args.size()));
  auto result = makeEvalResults(eVOID);
  for (const EvalResultValue& arg : args) {
    if (arg.varType == eVAR) throw CustomFunctionsException(errMsg.format(ErrorMessageT(65), name));
  }
  const int32_t oscillator = oscillatorIndex(args, name);
  const double start = frequencyArgument(args, 1, name);
  const double increment = frequencyArgument(args, 2, name);
  writeLS64bit(static_cast<uint64_t>(NodeMap::toFrequency(start, getSampleClock())), kFrequencyLow, kFrequencyHigh,
               result, resources);
  writeLS64bit(static_cast<uint64_t>(NodeMap::toFrequency(increment, getSampleClock())), kIncrementLow,
               kIncrementHigh, result, resources);
  const AsmRegister index = loadRegister(*result, oscillator);
  result->addAssembler(asmCommands->suser(index, kOscillatorIndex));
  addWaitCycles(kSettleCycles, result, resources);
  recordOscillatorNode(oscillator, true);
  return result;
}

CustomFunctions::Result CustomFunctions::setSweepStep(const Arguments& args, Scope resources) {
  const std::string name = "setSweepStep";
  checkFunctionSupported(name, 0x1F8);
  if (args.size() != 2) throw CustomFunctionsException(errMsg.format(ErrorMessageT(68), name, 2, args.size()));
  auto result = makeEvalResults(eVOID);
  // The oscillator is known at compile time, the step may be a run-time value; a string or wave is neither.
  if (args[0].varType == eVAR || !builtin::isNumber(args[1])) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(64), name));
  }
  const int32_t oscillator = oscillatorIndex(args, name);
  if (args[1].varType == eVAR) {
    result->addAssembler(asmCommands->suser(args[1].reg, kSweepStep));
  } else {
    if (builtin::toDouble(args, 1, name) < 0) builtin::invalidValue(1, name);
    const AsmRegister step = loadRegister(*result, builtin::toInt(args, 1, name));
    result->addAssembler(asmCommands->suser(step, kSweepStep));
  }
  const AsmRegister index = loadRegister(*result, oscillator);
  result->setValue(eVAR, index.number());
  result->addAssembler(asmCommands->suser(index, kOscillatorIndex));
  addWaitCycles(kSettleCycles, result, resources);
  recordOscillatorNode(oscillator, true);
  return result;
}

}  // namespace oxmira
