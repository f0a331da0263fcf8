// The sequencer's pseudo-random generator (seed, range and value through its user registers) and the
// re-seeding of the compiler's own random engine, which the random waveforms draw from.

#include <array>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <cstring>

#include "utils/filesystem/files.h"
#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"

namespace oxmira {

namespace {

constexpr uint32_t kPrngSeed = 116;
constexpr uint32_t kPrngLower = 117;
constexpr uint32_t kPrngSpan = 118;
constexpr uint32_t kPrngValue = 119;
constexpr int32_t kPrngMax = 65535;

// Eight bytes of the operating system's random device.
uint64_t drawRandomSeed() {
  boost::system::error_code failure;
  auto device = open("/dev/urandom", openmode::in | openmode::binary, failure);
  if (failure) throw CustomFunctionsException("/dev/urandom: " + failure.message());
  std::array<char, sizeof(uint64_t)> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::streamsize got = device.read(bytes.data() + filled, static_cast<std::streamsize>(bytes.size() - filled));
    if (got <= 0) throw CustomFunctionsException("/dev/urandom: short read");
    filled += static_cast<std::size_t>(got);
  }
  uint64_t seed = 0;
  std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

}  // namespace

CustomFunctions::Result CustomFunctions::setPRNGSeed(const Arguments& args, Scope /*resources*/) {
  const std::string name = "setPRNGSeed";
  checkFunctionSupported(name, kinds::sequencing);
  // A string or a wave is no seed: refused like a wrong count rather than ignored.
  if (args.size() != 1 || !builtin::isNumber(args[0])) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(67), name));
  }
  auto result = makeEvalResults(eVOID);
  if (args[0].varType == eVAR) {
    result->addAssembler(asmCommands->suser(args[0].reg, kPrngSeed));
    return result;
  }
  const double seed = builtin::toDouble(args, 0, name);
  if (seed < 0) throw CustomFunctionsValueException(errMsg[ErrorMessageT(203)], 0);
  if (seed == 0) throw CustomFunctionsValueException(errMsg[ErrorMessageT(204)], 0);
  if (seed > kPrngMax) throw CustomFunctionsValueException(errMsg[ErrorMessageT(205)], 0);
  const AsmRegister reg = loadRegister(*result, builtin::toInt(args, 0, name));
  result->addAssembler(asmCommands->suser(reg, kPrngSeed));
  return result;
}

CustomFunctions::Result CustomFunctions::setPRNGRange(const Arguments& args, Scope /*resources*/) {
  const std::string name = "setPRNGRange";
  checkFunctionSupported(name, kinds::sequencing);
  const std::string refusal = errMsg[ErrorMessageT(206)];
  if (args.size() != 2) throw CustomFunctionsException(refusal);
  auto result = makeEvalResults(eVOID);
  // Only compile-time numbers make a range.
  if (!builtin::isConstant(args[0]) || !builtin::isConstant(args[1])) throw CustomFunctionsException(refusal);
  const int32_t lower = builtin::toInt(args, 0, name);
  const int32_t upper = builtin::toInt(args, 1, name);
  if (lower < 0 || lower > kPrngMax - 1) throw CustomFunctionsValueException(refusal, 0);
  if (upper < 0 || upper > kPrngMax - 1) throw CustomFunctionsValueException(refusal, 1);
  if (lower >= upper) throw CustomFunctionsException(refusal);
  const AsmRegister reg = builtin::newRegister();
  asmCommands->addi(result->asmList, reg, builtin::R0, Immediate(lower));
  result->addAssembler(asmCommands->suser(reg, kPrngLower));
  asmCommands->addi(result->asmList, reg, builtin::R0, Immediate(upper - lower + 1));
  result->addAssembler(asmCommands->suser(reg, kPrngSpan));
  return result;
}

CustomFunctions::Result CustomFunctions::getPRNGValue(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("getPRNGValue", kinds::sequencing);
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), "getPRNGValue"));
  auto result = makeEvalResults();
  const AsmRegister reg = builtin::newRegister();
  result->addAssembler(asmCommands->luser(reg, kPrngValue));
  result->setValue(eVAR, reg.number());
  return result;
}

CustomFunctions::Result CustomFunctions::randomSeed(const Arguments& args, Scope /*resources*/) {
  checkFunctionSupported("randomSeed", kinds::allButQa);
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(169), "randomSeed", 0, args.size()));
  GlobalResources::random.seed(drawRandomSeed());
  return makeEvalResults();
}

}  // namespace oxmira
