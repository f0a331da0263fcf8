// Writes of device nodes from a program (`setInt`, `setDouble`) and the library's record of the nodes a
// program touches. A node with a fast address is written directly through the fast-write registers; any
// other node through the controller (a trap) with a command code, the node's address and the value.

#include <cmath>
#include <cstring>
#include <limits>

#include "logging/log_record.h"
#include "logging/severity.h"
#include "utils/numbers.h"
#include "utils/regex.h"
#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"

namespace oxmira {

namespace {

// Trap write: command code, node address, value low and high word, the third value.
constexpr uint32_t kTrapCode = 16;
constexpr uint32_t kTrapAddress = 17;
constexpr uint32_t kTrapLow = 18;
constexpr uint32_t kTrapHigh = 19;
constexpr uint32_t kTrapThird = 20;
// Fast write: the fast address of a one-word or a two-word node (written last) and the value's words.
constexpr uint32_t kFastAddress32 = 22;
constexpr uint32_t kFastLow = 23;
constexpr uint32_t kFastAddress64 = 24;
constexpr uint32_t kFastHigh = 25;

int32_t lowWord(uint64_t bits) {
  return static_cast<int32_t>(static_cast<uint32_t>(bits & 0xFFFFFFFFu));
}

int32_t highWord(uint64_t bits) {
  return static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
}

int32_t floatBits(double value) {
  const float single = builtin::toFloat(value);
  uint32_t bits = 0;
  std::memcpy(&bits, &single, sizeof bits);
  return static_cast<int32_t>(bits);
}

uint64_t doubleBits(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The value truncated to 64 bits; beyond the range the nearest end (NaN: 0).
int64_t toInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

void CustomFunctions::initNodeMap() {
  if (!nodeMap) nodeMap = makeNodeMap(kind());
}

NodeMapItem CustomFunctions::lookupNode(const std::string& name) {
  initNodeMap();
  std::optional<NodeMapItem> item = nodeMap ? nodeMap->retrieve(name) : std::nullopt;
  if (!item) throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(131), name), 0);
  return std::move(*item);
}

void CustomFunctions::addNodeAccess(const NodeMapItem& item, AccessMode mode) {
  nodeAccessModes[item].insert(mode);
  if (nodeIndex.try_emplace(item, static_cast<uint32_t>(accessedNodes.size())).second) {
    accessedNodes.push_back(item);
  }
}

uint32_t CustomFunctions::getNodeAddress(const NodeMapItem& item) const {
  if (const auto* direct = dynamic_cast<const DirectAddrNodeMapData*>(item.data.get())) return direct->directAddress;
  return nodeIndex.at(item);
}

const std::set<AccessMode>& CustomFunctions::getAccessModes(const NodeMapItem& item) const {
  return nodeAccessModes.at(item);
}

double CustomFunctions::getSampleClock() const {
  // The program's own sample rate, where the compilation defines one, governs frequency words.
  if (globalResources && globalResources->variableExists("DEVICE_SAMPLE_RATE")) {
    try {
      return globalResources->readConst("DEVICE_SAMPLE_RATE", eOUT).value.toDouble();
    } catch (const std::exception&) {
      return deviceConstants.sampleRate;
    }
  }
  return deviceConstants.sampleRate;
}

bool CustomFunctions::optionAvailable(const std::string& option) {
  for (const std::string& installed : config.deviceOptions) {
    if (installed == option) {
      usedOptions.insert(option);
      return true;
    }
  }
  return false;
}

void CustomFunctions::recordNodeIfKnown(const std::string& node, AccessMode mode) {
  try {
    addNodeAccess(lookupNode(node), mode);
  } catch (const std::exception&) {
    // A kind without the node simply has nothing to record.
  }
}

CustomFunctions::Result CustomFunctions::setInt(const Arguments& args, Scope resources) {
  checkFunctionSupported("setInt", 0x7);
  if (args.size() != 2) throw CustomFunctionsException(errMsg[ErrorMessageT(188)]);
  if (args[0].varType != eSTRING) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(189), str(args[0].varType)));
  }
  if (!builtin::isNumber(args[1])) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(190), str(args[1].varType)));
  }
  return writeToNode(args[0], args[1], EvalResultValue{eCONST, eSUBNONE, Value(1.0), AsmRegister(-1)},
                     resources);
}

CustomFunctions::Result CustomFunctions::setDouble(const Arguments& args, Scope resources) {
  checkFunctionSupported("setDouble", 0x7);
  if (args.size() != 2 && args.size() != 3) throw CustomFunctionsException(errMsg[ErrorMessageT(184)]);
  const EvalResultValue third =
      args.size() == 3 ? args[2] : EvalResultValue{eCONST, eSUBNONE, Value(1.0), AsmRegister(-1)};
  if (args[0].varType != eSTRING) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(185), str(args[0].varType)));
  }
  if (!builtin::isNumber(args[1])) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(186), str(args[1].varType)));
  }
  if (!builtin::isConstant(third)) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(187), str(third.varType)));
  }
  return writeToNode(args[0], args[1], third, resources);
}

CustomFunctions::Result CustomFunctions::writeToNode(EvalResultValue path, EvalResultValue value,
                                                     EvalResultValue third, Scope resources) {
  auto result = makeEvalResults();
  if (path.varSubType == eSUBARG) return result;
  const std::string written = path.value.toString();
  std::string name = written;
  static const boost::regex devicePrefix("/([0-9]+)/([\\w/]+[\\w])");
  boost::smatch match;
  if (boost::regex_match(written, match, devicePrefix)) {
    // A core number too long for 32 bits names no core of this group.
    const std::string core = match[1].str();
    const bool ours = core.size() <= 10 && std::stoull(core) == config.deviceIndex;
    if (!ours) return result;
    name = match[2].str();
  }
  const NodeMapItem item = lookupNode(name);
  const auto grouping = static_cast<int64_t>(std::max<uint32_t>(config.channelGrouping, 1));
  const auto refuseSequencer = [&] {
    return CustomFunctionsValueException(
        errMsg.format(ErrorMessageT(133), static_cast<int64_t>(config.deviceIndex) + grouping * config.awgIndex, name),
        0);
  };
  // Leading numbers of node paths are short; a longer one names no unit of this device.
  const auto unitNumber = [](const std::string& digits) -> int64_t {
    return digits.size() > 9 ? std::numeric_limits<int64_t>::max() : std::stoll(digits);
  };
  static const boost::regex awgNode("awgs/([0-9]+)/.*", boost::regex::icase);
  if (boost::regex_match(name, match, awgNode)) {
    int64_t n = unitNumber(match[1].str());
    if (grouping == 2) n /= 2;
    if (grouping == 4) n /= 4;
    if (n != static_cast<int64_t>(config.awgIndex)) throw refuseSequencer();
  }
  static const boost::regex sineNode("sines/([0-9]+)/.*", boost::regex::icase);
  if (boost::regex_match(name, match, sineNode)) {
    int64_t n = unitNumber(match[1].str());
    n /= grouping == 2 ? 4 : 2;
    if (grouping == 4) n /= 4;
    if (n != static_cast<int64_t>(config.awgIndex)) throw refuseSequencer();
  }
  static const boost::regex oscSelect("sines/[0-9]+/oscselect", boost::regex::icase);
  if (boost::regex_match(name, oscSelect) && !optionAvailable("PZ")) {
    throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(132), name), 0);
  }
  const bool fast = item.fastAddr.has_value();
  addNodeAccess(item, fast ? AccessMode::Direct : AccessMode::Soft);

  const bool isVar = value.varType == eVAR;
  const auto type = static_cast<uint32_t>(item.type);
  const EvalValues valueArgs{value};
  // The value converted for the node, checked: a value no conversion takes is message 110.
  const auto asDouble = [&] { return builtin::toDouble(valueArgs, 0, "setDouble", true); };
  const auto asInt = [&] {
    const int32_t converted = builtin::toInt(valueArgs, 0, "setInt");
    if (!floatEqual(asDouble(), static_cast<double>(converted))) {
      warningCallback(errMsg.format(ErrorMessageT(128), written, "integer"));
    }
    return converted;
  };
  const auto asLong = [&] {
    const double number = asDouble();
    const int64_t converted = toInt64(number);
    if (!std::isfinite(number) || number != static_cast<double>(converted)) {
      warningCallback(errMsg.format(ErrorMessageT(128), written, "long"));
    }
    return converted;
  };
  const auto refuseVar = [&](int key) {
    return CustomFunctionsException(errMsg.format(ErrorMessageT(key), written));
  };

  const AsmRegister reg = builtin::newRegister();
  AsmList entries;
  const auto store = [&](int32_t constant, uint32_t address) {
    asmCommands->addi(entries, reg, builtin::R0, Immediate(constant));
    entries.append(asmCommands->suser(reg, address));
  };
  const auto storeRegister = [&](AsmRegister source, uint32_t address) {
    entries.append(asmCommands->suser(source, address));
  };

  if (fast) {
    const auto fastAddress = static_cast<int32_t>(item.fastAddress());
    switch (item.type) {
      case NodeMapType::Integer:
        isVar ? storeRegister(value.reg, kFastLow) : store(asInt(), kFastLow);
        store(fastAddress, kFastAddress32);
        break;
      case NodeMapType::Long:
        if (isVar) {
          storeRegister(value.reg, kFastLow);
          storeRegister(builtin::R0, kFastHigh);
        } else {
          const auto bits = static_cast<uint64_t>(asLong());
          store(lowWord(bits), kFastLow);
          store(highWord(bits), kFastHigh);
        }
        store(fastAddress, kFastAddress64);
        break;
      case NodeMapType::Float:
        if (isVar) throw refuseVar(127);
        store(floatBits(asDouble()), kFastLow);
        store(fastAddress, kFastAddress32);
        break;
      case NodeMapType::Double: {
        if (isVar) throw refuseVar(127);
        const uint64_t bits = doubleBits(asDouble());
        store(lowWord(bits), kFastLow);
        store(highWord(bits), kFastHigh);
        store(fastAddress, kFastAddress64);
        break;
      }
      case NodeMapType::Frequency: {
        if (isVar) throw refuseVar(129);
        const auto bits = static_cast<uint64_t>(NodeMap::toFrequency(asDouble(), getSampleClock()));
        store(lowWord(bits), kFastLow);
        store(highWord(bits), kFastHigh);
        store(fastAddress, kFastAddress64);
        break;
      }
      case NodeMapType::Phase:
        if (isVar) throw refuseVar(130);
        store(NodeMap::toPhase(builtin::toFloat(asDouble())), kFastLow);
        store(fastAddress, kFastAddress32);
        break;
      default:
        logging::detail::LogRecord(logging::Severity::debug) << "Unknown NodeMapType with code " << type << ".";
        break;
    }
    result->asmList.append(entries);
    return result;
  }

  const auto address = static_cast<int32_t>(getNodeAddress(item));
  if (isVar && item.type == NodeMapType::Frequency) throw refuseVar(127);
  if (isVar && item.type == NodeMapType::Phase) throw refuseVar(130);
  static constexpr int32_t kConstCodes[] = {1, 2, 3, 4, 2, 3};
  static constexpr int32_t kVarCodes[] = {1, 2, 12, 13, 0, 0};
  if (type <= 5) {
    store(isVar ? kVarCodes[type] : kConstCodes[type], kTrapCode);
    store(address, kTrapAddress);
    switch (item.type) {
      case NodeMapType::Integer:
        isVar ? storeRegister(value.reg, kTrapLow) : store(asInt(), kTrapLow);
        break;
      case NodeMapType::Long:
        if (isVar) {
          storeRegister(value.reg, kTrapLow);
          storeRegister(builtin::R0, kTrapHigh);
        } else {
          const auto bits = static_cast<uint64_t>(asLong());
          store(lowWord(bits), kTrapLow);
          store(highWord(bits), kTrapHigh);
        }
        break;
      case NodeMapType::Float:
        isVar ? storeRegister(value.reg, kTrapLow) : store(floatBits(asDouble()), kTrapLow);
        break;
      case NodeMapType::Double:
        if (isVar) {
          storeRegister(value.reg, kTrapLow);
        } else {
          const uint64_t bits = doubleBits(asDouble());
          store(lowWord(bits), kTrapLow);
          store(highWord(bits), kTrapHigh);
        }
        break;
      case NodeMapType::Frequency: {
        const auto bits = static_cast<uint64_t>(NodeMap::toFrequency(asDouble(), getSampleClock()));
        store(lowWord(bits), kTrapLow);
        store(highWord(bits), kTrapHigh);
        break;
      }
      case NodeMapType::Phase:
        store(NodeMap::toPhase(builtin::toFloat(asDouble())), kTrapLow);
        break;
    }
    if (type <= 3) {
      const EvalValues thirdArgs{third};
      const double thirdValue = builtin::toDouble(thirdArgs, 0, "setDouble", true);
      if (!floatEqual(thirdValue, std::trunc(thirdValue))) {
        warningCallback(errMsg.format(ErrorMessageT(128), written, "integer"));
      }
      store(floatBits(thirdValue), kTrapThird);
    }
  } else {
    logging::detail::LogRecord(logging::Severity::debug) << "Unknown NodeMapType with code " << type << ".";
  }
  if (kind() == AwgDeviceType::wkfeb) {
    const AsmRegister readBack = builtin::newRegister();
    entries.append(asmCommands->luser(readBack, 0));
    entries.append(asmCommands->suser(readBack, 0));
  }
  entries.append(asmCommands->trap());
  result->asmList.append(entries);
  if (config.channelGrouping > 1) addSyncCommand(result, resources);
  return result;
}

}  // namespace oxmira
