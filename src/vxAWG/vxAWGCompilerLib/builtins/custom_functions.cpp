/*
 * Resolves a function name used in a sequencer program and runs what stands behind it. The
 * constructor binds names to member handlers and then marks the deprecated and FIFO-incompatible
 * ones; call looks the name up, applies those marks and runs the handler. A name without a handler
 * is tried as a math function and finally handed to the waveform generator. The handlers share the
 * helpers at the end, which check the device type, guard the trigger mode and read named
 * constants. Failures of the math compiler, the generator and the resources are rethrown as this
 * class's own exceptions.
 */
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/math_compiler.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/common/resources_exception.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {

CustomFunctions::CustomFunctions(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
                                 std::shared_ptr<WavetableFront> wavetable,
                                 std::shared_ptr<WaveformGenerator> waveformGenerator,
                                 std::shared_ptr<AsmCommands> asmCommands, const WarningCallback& warningCallback)
    : config(config),
      deviceConstants(deviceConstants),
      wavetable(std::move(wavetable)),
      // Waveforms merged for other cores of a group live here, out of the compiler's table.
      ownWavetable(std::make_shared<WavetableFront>(
          deviceConstants, config.memoryOffset, static_cast<uint64_t>(static_cast<int64_t>(config.fileCacheSize)),
          config.fileCacheFolder)),
      waveformGenerator(std::move(waveformGenerator)),
      asmCommands(std::move(asmCommands)),
      warningCallback(warningCallback),
      mathCompiler_(std::make_unique<MathCompiler>()) {
  // Must run before the two loops below. They mark only names already in the table and skip
  // missing ones silently, so a name bound later would lose its warning or its FIFO refusal.
  fillFunctionTable();
  // Each entry lists one or two replacements, the only counts warnDeprecated has a message for.
  deprecatedFunctions_ = {
      {"setUser", {"setUserReg"}},
      {"getUser", {"getUserReg"}},
      {"getTrigger", {"getDigTrigger", "getAnaTrigger"}},
      {"waitOscPhaseOfDemod", {"waitDemodOscPhase"}},
      {"startQAResult", {"startQA"}},
      {"startQAMonitor", {"startQA"}},
      {"setReadoutRegisterAddress", {"startQA"}},
      {"getVortaData", {"getFeedback"}},
      {"playWaveVorta", {"executeTableEntry"}},
  };
  fifoIncompatibleFunctions_ = {"prefetchIndexed", "playWaveNow", "playWaveIndexed", "playWaveIndexedNow",
                                "playDIOWave"};
  // The loop binds by reference because the table keeps the address of each replacement list.
  // deprecatedFunctions_ must therefore be complete here and must not be reassigned or trimmed
  // later, or those pointers would dangle.
  for (const auto& [name, replacements] : deprecatedFunctions_) {
    if (const auto found = functionTable_.find(name); found != functionTable_.end()) {
      found->second.replacements = &replacements;
    }
  }
  for (const std::string& name : fifoIncompatibleFunctions_) {
    if (const auto found = functionTable_.find(name); found != functionTable_.end()) {
      found->second.fifoIncompatible = true;
    }
  }
}

// FNV-1a over the bytes of the name, with a final fold of the high bits into the low ones, which a
// table picks its buckets from. An empty name is valid and hashes the start value alone.
std::size_t CustomFunctions::NameHash::operator()(std::string_view name) const noexcept {
  uint64_t hash = 14695981039346656037ull;
  // The cast keeps bytes above 127 from being sign-extended: 0xE9 enters as 233 and not as a
  // number with all its upper bits set.
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return static_cast<std::size_t>(hash ^ (hash >> 29));
}

// Defaulted here because destroying the unique_ptr to MathCompiler needs the complete type, which
// this file includes.
CustomFunctions::~CustomFunctions() = default;

void CustomFunctions::bind(const std::string& name,
                           Result (CustomFunctions::*handler)(const Arguments&, Scope)) {
  // emplace keeps the first entry, so binding a name a second time has no effect and raises no
  // error.
  functionTable_.emplace(name, Builtin{handler});
}

// Handlers are not told which name was used. A failed check in a call to getUser therefore reports
// getUserReg, while the deprecation warning, issued by call, shows the name as written.
void CustomFunctions::fillFunctionTable() {
  // The order is the order of the built-in list; names sharing a handler behave as the handler's own name.
  bind("setDIO", &CustomFunctions::setDIO);
  bind("getDIO", &CustomFunctions::getDIO);
  bind("getDIOTriggered", &CustomFunctions::getDIOTriggered);
  // Deprecation only adds a warning and redirects nothing: this name keeps its own handler
  // although getFeedback is recommended in its place.
  bind("getVortaData", &CustomFunctions::getVortaData);
  bind("getFeedback", &CustomFunctions::getFeedback);
  bind("setID", &CustomFunctions::setID);
  bind("setReadoutRegisterAddress", &CustomFunctions::setID);
  bind("setSeqIndex", &CustomFunctions::setID);
  bind("assignWaveIndex", &CustomFunctions::assignWaveIndex);
  bind("prefetch", &CustomFunctions::prefetch);
  bind("prefetchIndexed", &CustomFunctions::prefetchIndexed);
  bind("playWave", &CustomFunctions::playWave);
  bind("playWaveNow", &CustomFunctions::playWaveNow);
  bind("playWaveIndexed", &CustomFunctions::playWaveIndexed);
  bind("playWaveIndexedNow", &CustomFunctions::playWaveIndexedNow);
  bind("playAuxWave", &CustomFunctions::playAuxWave);
  bind("playAuxWaveIndexed", &CustomFunctions::playAuxWaveIndexed);
  bind("playDIOWave", &CustomFunctions::playDIOWave);
  bind("playWaveDIO", &CustomFunctions::playWaveDIO);
  bind("playWaveVorta", &CustomFunctions::playWaveVorta);
  bind("playWaveDigTrigger", &CustomFunctions::playWaveDigTrigger);
  bind("playZero", &CustomFunctions::playZero);
  bind("playHold", &CustomFunctions::playHold);
  bind("wait", &CustomFunctions::wait);
  bind("waitWave", &CustomFunctions::waitWave);
  bind("waitTrigger", &CustomFunctions::waitTrigger);
  bind("waitAnaTrigger", &CustomFunctions::waitAnaTrigger);
  bind("waitDigTrigger", &CustomFunctions::waitDigTrigger);
  bind("waitOnGrid", &CustomFunctions::waitOnGrid);
  bind("waitOnSync", &CustomFunctions::waitOnSync);
  bind("waitDIOTrigger", &CustomFunctions::waitDIOTrigger);
  bind("waitVortaTrigger", &CustomFunctions::waitVortaTrigger);
  bind("waitCntTrigger", &CustomFunctions::waitCntTrigger);
  // Here the old name does run its replacement's handler, so the two differ only in the warning.
  bind("waitOscPhaseOfDemod", &CustomFunctions::waitDemodOscPhase);
  bind("waitDemodOscPhase", &CustomFunctions::waitDemodOscPhase);
  bind("waitSineOscPhase", &CustomFunctions::waitSineOscPhase);
  bind("waitTimestamp", &CustomFunctions::waitTimestamp);
  bind("resetOscPhase", &CustomFunctions::resetOscPhase);
  bind("setSinePhase", &CustomFunctions::setSinePhase);
  bind("incrementSinePhase", &CustomFunctions::incrementSinePhase);
  bind("setWaveGain", &CustomFunctions::setWaveGain);
  bind("incrementWaveGain", &CustomFunctions::incrementWaveGain);
  bind("waitDemodSample", &CustomFunctions::waitDemodSample);
  bind("waitPlayQueueEmpty", &CustomFunctions::waitPlayQueueEmpty);
  bind("setTrigger", &CustomFunctions::setTrigger);
  bind("getTrigger", &CustomFunctions::getTrigger);
  bind("setInternalTrigger", &CustomFunctions::setInternalTrigger);
  bind("getAnaTrigger", &CustomFunctions::getAnaTrigger);
  bind("getDigTrigger", &CustomFunctions::getDigTrigger);
  bind("setInt", &CustomFunctions::setInt);
  bind("setDouble", &CustomFunctions::setDouble);
  bind("randomSeed", &CustomFunctions::randomSeed);
  bind("generate", &CustomFunctions::generate);
  bind("setUser", &CustomFunctions::setUserReg);
  bind("getUser", &CustomFunctions::getUserReg);
  bind("setUserReg", &CustomFunctions::setUserReg);
  bind("getUserReg", &CustomFunctions::getUserReg);
  bind("getSweeperLength", &CustomFunctions::getSweeperLength);
  bind("setRate", &CustomFunctions::setRate);
  bind("setPrecompClear", &CustomFunctions::setPrecompClear);
  bind("setWaveDIO", &CustomFunctions::setWaveDIO);
  bind("now", &CustomFunctions::now);
  bind("at", &CustomFunctions::at);
  bind("error", &CustomFunctions::error);
  bind("info", &CustomFunctions::info);
  bind("lock", &CustomFunctions::lock);
  bind("unlock", &CustomFunctions::unlock);
  bind("sync", &CustomFunctions::sync);
  bind("getCnt", &CustomFunctions::getCnt);
  bind("waitQAResultTrigger", &CustomFunctions::waitQAResultTrigger);
  bind("getQAResult", &CustomFunctions::getQAResult);
  bind("startQAResult", &CustomFunctions::startQAResult);
  bind("startQAMonitor", &CustomFunctions::startQAMonitor);
  bind("executeTableEntry", &CustomFunctions::executeTableEntry);
  bind("setPRNGSeed", &CustomFunctions::setPRNGSeed);
  bind("getPRNGValue", &CustomFunctions::getPRNGValue);
  bind("setPRNGRange", &CustomFunctions::setPRNGRange);
  bind("startQA", &CustomFunctions::startQA);
  bind("resetRTLoggerTimestamp", &CustomFunctions::resetRTLoggerTimestamp);
  bind("configFreqSweep", &CustomFunctions::configFreqSweep);
  bind("setSweepStep", &CustomFunctions::setSweepStep);
  bind("setOscFreq", &CustomFunctions::setOscFreq);
  bind("configureFeedbackProcessing", &CustomFunctions::configureFeedbackProcessing);
}

// Drops the state gathered while compiling and leaves the function table and the wavetables alone.
// Without it a trigger mode claimed earlier would still block a different one.
void CustomFunctions::resetBookkeeping() {
  triggerMode = 0;
  usedOptions.clear();
  indexedWaveNames.clear();
  nodeIndex.clear();
  nodeAccessModes.clear();
  accessedNodes.clear();
}

// Tells whether a name is known at all, not whether a call will succeed: the device type, FIFO
// mode and arguments are checked only when the call is made. No argument count is known here, so
// the math compiler is asked with 0 and true, where callUnbound passes the real count and false.
// The waveform generator may be null.
bool CustomFunctions::functionExists(const std::string& name) const {
  return functionTable_.contains(name) || deprecatedFunctions_.contains(name) ||
         mathCompiler_->functionExists(name, 0, true) ||
         (waveformGenerator && waveformGenerator->functionExists(name));
}

void CustomFunctions::warnDeprecated(const std::string& name, const std::vector<std::string>& replacements) const {
  if (replacements.size() == 1) {
    warningCallback(errMsg.format(ErrorMessageT(55), name, replacements[0]));
  } else if (replacements.size() == 2) {
    warningCallback(errMsg.format(ErrorMessageT(56), name, replacements[0], replacements[1]));
  } else {
    // A list of any other length makes the call fail instead of warning, so a third replacement
    // needs a branch of its own.
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(57), name));
  }
}

// The marks are applied before the handler runs, so a refused call has emitted nothing. The
// warning comes first and is given on every call of a deprecated name. With FIFO play on,
// playWaveNow throws here, although functionExists still returns true for it.
CustomFunctions::Result CustomFunctions::call(const std::string& name, const Arguments& args, Scope resources) {
  const auto found = functionTable_.find(name);
  if (found == functionTable_.end()) return callUnbound(name, args, resources);
  const Builtin& builtin = found->second;
  if (builtin.replacements != nullptr) warnDeprecated(name, *builtin.replacements);
  if (config.fifoPlay && builtin.fifoIncompatible) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(58), name));
  }
  return (this->*builtin.handler)(args, resources);
}

CustomFunctions::Result CustomFunctions::callUnbound(const std::string& name, const Arguments& args,
                                                     Scope resources) {
  // The deprecated and refused names are built-ins all; these stay for a name that some day is not.
  if (const auto deprecated = deprecatedFunctions_.find(name); deprecated != deprecatedFunctions_.end()) {
    warnDeprecated(name, deprecated->second);
  }
  if (config.fifoPlay && fifoIncompatibleFunctions_.contains(name)) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(58), name));
  }
  // The lookup includes the argument count, so a math function called with a wrong count is not
  // reported here but falls through to the waveform generator.
  if (mathCompiler_->functionExists(name, args.size(), false)) {
    std::vector<double> numbers;
    numbers.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Math functions are evaluated during compilation, so a value that exists only at run time
      // can't be used.
      if (!builtin::isConstant(args[i])) {
        throw CustomFunctionsException(errMsg.format(ErrorMessageT(74), name));
      }
      numbers.push_back(builtin::toDouble(args, i, name, true));
    }
    auto result = makeEvalResults();
    try {
      result->setValue(Value(mathCompiler_->call(name, numbers)));
    } catch (const MathCompilerException& failure) {
      throw CustomFunctionsException(failure.what());
    }
    return result;
  }
  // Every name left over is taken for a generator's name, which means a misspelt function is
  // reported from there.
  return generateWaveform(name, args, resources);
}

// Puts the name in front of the arguments, so that foo(64, 1) becomes generate("foo", 64, 1) and
// both spellings share one path. The -1 fills the register field of the string.
CustomFunctions::Result CustomFunctions::generateWaveform(const std::string& name, const Arguments& args,
                                                          Scope resources) {
  Arguments extended;
  extended.reserve(args.size() + 1);
  extended.push_back(EvalResultValue{eSTRING, eSUBNONE, Value(name), AsmRegister(-1)});
  extended.insert(extended.end(), args.begin(), args.end());
  return generate(extended, resources);
}

// Collects the values after the generator's name and evaluates the waveform at compile time. The
// first argument must be the name as a string, and at least one more has to follow, so foo()
// without arguments already fails here.
CustomFunctions::Result CustomFunctions::generate(const Arguments& args, Scope /*resources*/) {
  if (args.empty() || args[0].varType != eSTRING) {
    throw CustomFunctionsException(errMsg[ErrorMessageT(102)]);
  }
  const std::string generator = args[0].value.toString();
  if (args.size() == 1) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(97), generator));
  }
  std::vector<Value> values;
  values.reserve(args.size() - 1);
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The arguments are examined from left to right and the first special one decides. A run-time
    // variable ahead of a parameter throws, while a parameter ahead of a variable returns the
    // placeholder before the variable is seen.
    if (args[i].varType == eVAR) {
      throw CustomFunctionsException(errMsg.format(ErrorMessageT(103), generator));
    }
    if (args[i].varSubType == eSUBARG) {
      // A parameter of a function being evaluated for its shape: no waveform yet.
      auto placeholder = makeEvalResults();
      placeholder->setValue(eWAVE, eSUBARG, Value(std::string()));
      return placeholder;
    }
    values.push_back(args[i].value);
  }
  try {
    // Thrown inside the try block on purpose of the conversion: the handler below turns it into
    // this class's exception like a failure of the generator itself.
    if (!waveformGenerator) throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(218), generator), 0);
    return waveformGenerator->eval(generator, values);
  } catch (const WaveformGeneratorValueException& failure) {
    throw CustomFunctionsValueException(failure.what(), failure.argumentIndex());
  } catch (const WaveformGeneratorException& failure) {
    throw CustomFunctionsException(failure.what());
  }
}

void CustomFunctions::checkFunctionSupported(const std::string& name, uint32_t mask) const {
  const auto type = static_cast<uint32_t>(kind());
  // Device types act as bits, and the call passes only if the type has no bit outside the mask.
  // Type 4 with mask 6 gives 0 and passes; with mask 3 it gives 4 and throws.
  if ((type & ~mask) != 0) {
    throw CustomFunctionsException(
        errMsg.format(ErrorMessageT(73), name, AWGCompilerConfig::getAwgDeviceTypeString(kind())));
  }
}

// The first claim fixes the mode and 0 means unclaimed. After a claim of 1, another 1 passes and 2
// throws, until resetBookkeeping sets the mode back to 0.
void CustomFunctions::claimTriggerMode(int32_t mode) {
  if (triggerMode != 0 && triggerMode != mode) {
    throw CustomFunctionsException(errMsg[ErrorMessageT(79)]);
  }
  triggerMode = mode;
}

// Covers both device types for which wait takes the trigger route. addSyncCommand is narrower and
// tests for rmden alone.
bool CustomFunctions::isPelmora() const noexcept {
  return kind() == AwgDeviceType::rmden || kind() == AwgDeviceType::rmdut;
}

// Needs globalResources to be set before a built-in that uses a named constant is called, for
// example wait with a variable on Pelmora. A null pointer and a failed lookup both surface as
// CustomFunctionsException, so callers handle one type of error.
int32_t CustomFunctions::readConstInt(const std::string& name) const {
  if (!globalResources) throw CustomFunctionsException(errMsg.format(ErrorMessageT::uninitializedVariable, name));
  try {
    return globalResources->readConst(name, eOUT).value.toInt();
  } catch (const ResourcesException& failure) {
    throw CustomFunctionsException(failure.what());
  }
}

}  // namespace oxmira
