// Built-ins that set or advance a sine generator's phase and the waveform output gain while the program
// runs: the value becomes the instrument's register word, stored to a user register, and the node the
// value affects is recorded as reached by the program.

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"

namespace oxmira {

namespace {

constexpr uint32_t kSinePhase0 = 112;
constexpr uint32_t kSinePhase1 = 113;
constexpr uint32_t kSineIncrement0 = 114;
constexpr uint32_t kSineIncrement1 = 115;
constexpr uint32_t kGain = 115;
constexpr uint32_t kGainIncrement = 116;
constexpr uint32_t kGeneratorCount = 8;

}  // namespace

CustomFunctions::Result CustomFunctions::setSinePhase(const Arguments& args, Scope resources) {
  return sinePhase(args, resources, false);
}

CustomFunctions::Result CustomFunctions::incrementSinePhase(const Arguments& args, Scope resources) {
  return sinePhase(args, resources, true);
}

CustomFunctions::Result CustomFunctions::sinePhase(const Arguments& args, Scope /*resources*/, bool increment) {
  const std::string name = increment ? "incrementSinePhase" : "setSinePhase";
  checkFunctionSupported(name, kinds::sequencing);
  auto result = makeEvalResults(eVOID);
  const auto expectConstant = [&](std::size_t i) {
    if (!builtin::isConstant(args[i])) throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  };
  const auto degrees = [&](std::size_t i) { return builtin::toFloat(builtin::toDouble(args, i, name)); };
  std::string node;
  if (kind() == AwgDeviceType::wkfeb) {
    if (args.size() != 2) throw CustomFunctionsException(errMsg.format(ErrorMessageT(209), name));
    expectConstant(0);
    expectConstant(1);
    const int32_t sine = builtin::toInt(args, 0, name);
    if (sine < 0 || sine > 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(211), name));
    const int32_t phase = NodeMap::toPhase(degrees(1));
    const AsmRegister reg = builtin::newRegister();
    result->asmList.append(increment ? asmCommands->addi(reg, builtin::R0,
                                                         Immediate(detail::AddressImpl<unsigned>{
                                                             static_cast<uint32_t>(phase)}))
                                     : asmCommands->addi(reg, builtin::R0, Immediate(phase)));
    const uint32_t address = increment ? (sine == 0 ? kSineIncrement0 : kSineIncrement1)
                                       : (sine == 0 ? kSinePhase0 : kSinePhase1);
    result->addAssembler(asmCommands->suser(reg, address));
    const uint64_t unit = uint64_t{config.awgIndex} * std::max<uint32_t>(config.channelGrouping, 1) + config.deviceIndex;
    node = "sines/" + std::to_string(static_cast<uint64_t>(sine) + 2 * unit) + "/phaseshift";
  } else if (kind() == AwgDeviceType::kvtys || kind() == AwgDeviceType::kvtuwSg) {
    if (args.size() != 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(210), name));
    expectConstant(0);
    const int32_t phase = NodeMap::toPhase(degrees(0));
    const AsmRegister reg = builtin::newRegister();
    result->asmList.append(
        asmCommands->addi(reg, builtin::R0, Immediate(detail::AddressImpl<unsigned>{static_cast<uint32_t>(phase)})));
    result->addAssembler(asmCommands->suser(reg, increment ? kSineIncrement0 : kSinePhase0));
    node = "sgchannels/" + std::to_string(config.awgIndex) + "/sines/0/phaseshift";
  } else {
    if (args.size() != 2) throw CustomFunctionsException(errMsg.format(ErrorMessageT(209), name));
    expectConstant(0);
    expectConstant(1);
    const auto generator = static_cast<uint32_t>(builtin::toInt(args, 0, name));
    if (generator >= kGeneratorCount) throw CustomFunctionsException(errMsg.format(ErrorMessageT(212), name));
    const AsmRegister index = loadRegister(*result, static_cast<int32_t>(generator));
    result->addAssembler(asmCommands->suser(index, kSinePhase0));
    const auto phase = static_cast<int32_t>(static_cast<uint32_t>(NodeMap::toPhaseUnsignedLi(degrees(1))));
    const AsmRegister reg = loadRegister(*result, phase);
    result->addAssembler(asmCommands->suser(reg, increment ? kSineIncrement0 : kSinePhase1));
    node = "generators/" + std::to_string(generator) + "/phaseshift";
  }
  addNodeAccess(lookupNode(node), AccessMode::Custom);
  return result;
}

CustomFunctions::Result CustomFunctions::setWaveGain(const Arguments& args, Scope resources) {
  return waveGain(args, resources, false);
}

CustomFunctions::Result CustomFunctions::incrementWaveGain(const Arguments& args, Scope resources) {
  return waveGain(args, resources, true);
}

CustomFunctions::Result CustomFunctions::waveGain(const Arguments& args, Scope /*resources*/, bool increment) {
  const std::string name = increment ? "incrementWaveGain" : "setWaveGain";
  checkFunctionSupported(name, kinds::lockIn);
  if (args.size() != 1) throw CustomFunctionsException(errMsg.format(ErrorMessageT(213), name));
  if (!builtin::isConstant(args[0])) throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  const int32_t gain = NodeMap::toGainLi(builtin::toFloat(builtin::toDouble(args, 0, name)));
  auto result = makeEvalResults(eVOID);
  const AsmRegister reg = loadRegister(*result, gain);
  result->addAssembler(asmCommands->suser(reg, increment ? kGainIncrement : kGain));
  addNodeAccess(lookupNode("awg/gain"), AccessMode::Custom);
  return result;
}

}  // namespace oxmira
