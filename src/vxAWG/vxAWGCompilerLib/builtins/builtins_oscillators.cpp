// Built-ins on the phase of the instrument's oscillators: waits for an oscillator-phase trigger and the
// phase reset of a set of oscillators, with the masks of the oscillators a program may name.

#include "logging/log_record.h"
#include "logging/severity.h"
#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"

namespace oxmira {

namespace {

// The first three are the second operand of the stores in resetOscPhase, chosen by device kind:
// rmdut, then kvtut, then the kinds left for the last path. kWaitCycleCount is the operand of the
// suser commands that follow a reset. The wkfeb path writes a node and uses none of the first
// three.
constexpr uint32_t kPhaseResetRmdut = 95;
constexpr uint32_t kPhaseResetMaskQa = 122;
constexpr uint32_t kPhaseResetMask = 120;
constexpr uint32_t kWaitCycleCount = 105;

}  // namespace

// Shifts out the bits of the existing oscillators and accepts the mask if nothing is left. With 8
// oscillators 0xFF passes and 0x1FF leaves 1 and fails. The modulo keeps the shift below the width
// of the 32-bit operand.
bool CustomFunctions::oscMaskCheckSuldrax(uint32_t mask) const {
  return (mask >> (deviceConstants.oscillatorCount % 32)) == 0;
}

// Builds ones in the low oscillatorCount bits, so 8 oscillators give ~0xFFFFFF00 = 0xFF.
// resetOscPhase takes this as its default when no mask is given.
uint32_t CustomFunctions::oscMaskSetAllSuldrax() const {
  return ~(0xFFFFFFFFu << (deviceConstants.oscillatorCount % 32));
}

bool CustomFunctions::oscMaskCheckVantok(uint32_t mask) {
  const bool pz = optionAvailable("PZ");
  // A negative argument arrives here as a large unsigned number, so this bound turns it away too.
  if (mask > (pz ? 0xFFFFu : 15u)) return false;
  const uint32_t group = config.awgIndex;
  // A group outside the range of its channel grouping is logged at debug level and fails the
  // check, so the shifts below see small groups only.
  const auto unexpected = [&] {
    logging::detail::LogRecord(logging::Severity::debug)
        << "Unexpected groupIndex " << static_cast<int32_t>(group) << ".";
    return false;
  };
  switch (config.channelGrouping) {
    case 1:
      if (group > 3) return unexpected();
      // Each group owns one bit, or four with PZ. Group 2 may use 0x4, or 0xF00 with PZ, and a bit
      // outside that fails. A mask of 0 passes.
      return (mask & ~((pz ? 0xFu : 1u) << ((pz ? 4 : 1) * group))) == 0;
    case 2:
      if (group > 1) return unexpected();
      // Groups are twice as wide here: group 1 owns 0xC, or 0xFF00 with PZ.
      return (mask & ~((pz ? 0xFFu : 3u) << ((pz ? 8 : 2) * group))) == 0;
    case 4:
      // One group owns all the oscillators, so the bound at the top is the whole check.
      return true;
    default:
      return false;
  }
}

// Returns the widest mask that oscMaskCheckVantok accepts for this group, such as 0xC for grouping
// 2, group 1 without PZ. The group's range is not tested, but the modulo keeps each shift defined.
// An unknown grouping gives 0.
uint32_t CustomFunctions::oscMaskSetAllVantok() {
  const bool pz = optionAvailable("PZ");
  const uint32_t group = config.awgIndex;
  switch (config.channelGrouping) {
    case 1:
      return pz ? 0xFu << ((4 * group) % 32) : 1u << (group % 32);
    case 2:
      return pz ? 0xFFu << ((8 * group) % 32) : 3u << ((2 * group) % 32);
    case 4:
      return pz ? 0xFFFFu : 0xFu;
    default:
      return 0;
  }
}

CustomFunctions::Result CustomFunctions::waitDemodOscPhase(const Arguments& args, Scope /*resources*/) {
  const std::string name = "waitDemodOscPhase";
  checkFunctionSupported(name, 0x1);
  if (args.size() == 2) {
    warningCallback("second argument to waitDemodOscPhase is deprecated and will be ignored");
  } else if (args.size() != 1) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  }
  if (!builtin::isConstant(args[0])) throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  auto result = makeEvalResults(eVOID);
  if (builtin::isOpenParameter(args[0])) return result;
  const int32_t index = builtin::toInt(args, 0, name);
  if (index < 1 || index > 8) {
    // An out-of-range index of subtype eSUBARG yields the empty result, while the same index in an
    // ordinary constant is an error.
    if (args[0].varSubType == eSUBARG) return result;
    throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(217), name, "between 1 and 8"), 0);
  }
  // The trigger value comes from a named constant, AWG_DEMOD_TRIGGER3 for index 3, and the one
  // register serves as both operands of wtrig.
  const AsmRegister reg = loadRegister(*result, readConstInt("AWG_DEMOD_TRIGGER" + std::to_string(index)));
  result->addAssembler(asmCommands->wtrig(reg, reg));
  return result;
}

CustomFunctions::Result CustomFunctions::waitSineOscPhase(const Arguments& args, Scope /*resources*/) {
  const std::string name = "waitSineOscPhase";
  checkFunctionSupported(name, kinds::sequencing);
  if (config.channelGrouping >= 2) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(224), name, config.getChannelGroupingModeString()));
  }
  auto result = makeEvalResults(eVOID);
  // Stays 0 for a kind that neither branch below names.
  int32_t trigger = 0;
  if (kind() == AwgDeviceType::wkfeb) {
    if (args.size() != 1 || !builtin::isConstant(args[0])) {
      throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
    }
    if (builtin::isOpenParameter(args[0])) return result;
    const int32_t index = builtin::toInt(args, 0, name);
    if (index != 1 && index != 2) {
      if (args[0].varSubType == eSUBARG) return result;
      throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(217), name, "1 or 2"), 0);
    }
    trigger = readConstInt(index == 1 ? "AWG_DEMOD_TRIGGER1_INDEX" : "AWG_DEMOD_TRIGGER2_INDEX");
  } else if (kind() == AwgDeviceType::kvtys || kind() == AwgDeviceType::kvtuwSg) {
    if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), name));
    trigger = readConstInt("AWG_DEMOD_TRIGGER1_INDEX");
  }
  waitOnInput(*result, trigger);
  return result;
}

CustomFunctions::Result CustomFunctions::resetOscPhase(const Arguments& args, Scope resources) {
  const std::string name = "resetOscPhase";
  checkFunctionSupported(name, kinds::allButRmden);
  const auto resetWait = static_cast<int32_t>(deviceConstants.oscResetDelay);
  // This kind has no mask: the register holding 1 is stored first, then R0 to the same place. The
  // two stores must keep this order, and no wait follows.
  if (kind() == AwgDeviceType::rmdut) {
    if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), name));
    auto result = makeEvalResults();
    const AsmRegister reg = loadRegister(*result, 1);
    result->addAssembler(asmCommands->st(reg, kPhaseResetRmdut));
    result->addAssembler(asmCommands->st(builtin::R0, kPhaseResetRmdut));
    return result;
  }
  if (args.size() > 1) throw CustomFunctionsException(errMsg[ErrorMessageT(202)]);
  if (!args.empty() && !builtin::isConstant(args[0])) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  }
  if (kind() == AwgDeviceType::wkfeb) {
    EvalResultValue mask;
    if (args.empty()) {
      mask = EvalResultValue{eCONST, eSUBNONE, Value(static_cast<int32_t>(oscMaskSetAllVantok())), AsmRegister(-1)};
    } else {
      if (!oscMaskCheckVantok(static_cast<uint32_t>(builtin::toInt(args, 0, name)))) {
        throw CustomFunctionsException(errMsg[ErrorMessageT(201)]);
      }
      mask = args[0];
    }
    Result result = writeToNode(EvalResultValue{eSTRING, eSUBNONE, Value("oscs/phasereset"), AsmRegister(-1)}, mask,
                                EvalResultValue{eCONST, eSUBNONE, Value(1.0), AsmRegister(-1)}, resources);
    // A delay of 0 emits no wait. Otherwise the wait comes after the node write, so the program
    // pauses once the reset is requested.
    if (resetWait > 0) {
      const AsmRegister reg = loadRegister(*result, resetWait);
      result->addAssembler(asmCommands->suser(reg, kWaitCycleCount));
    }
    return result;
  }
  // Without an argument all oscillators are reset. A given mask replaces the default and must pass
  // the check before a command is made.
  uint32_t mask = oscMaskSetAllSuldrax();
  if (!args.empty()) {
    mask = static_cast<uint32_t>(builtin::toInt(args, 0, name));
    if (!oscMaskCheckSuldrax(mask)) throw CustomFunctionsException(errMsg[ErrorMessageT(201)]);
  }
  auto result = makeEvalResults();
  const AsmRegister reg = loadRegister(*result, static_cast<int32_t>(mask));
  result->addAssembler(asmCommands->st(reg, kind() == AwgDeviceType::kvtut ? kPhaseResetMaskQa : kPhaseResetMask));
  if (resetWait > 0) {
    const AsmRegister waitReg = loadRegister(*result, resetWait);
    result->addAssembler(asmCommands->suser(waitReg, kWaitCycleCount));
  }
  return result;
}

}  // namespace oxmira
