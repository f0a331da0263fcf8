#pragma once
// The built-in function library of a compilation: every call of a name that is no user function comes
// here. Dispatch goes, in order, through the deprecated names (a warning), the names refused under FIFO
// play, the built-in handlers, the compile-time math functions and the waveform generators; a name none of
// them knows ends in message 218 from the generators.
//
// Every handler checks, in this order, the device kind, the argument count, each argument's type and then
// the values; the first failure throws with finished text and nothing of the partial result escapes.
// Warnings go to the warning callback and the call goes on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/builtins/play_args.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/common/fwd.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_register.h"
#include "vxAWG/vxAWGCompilerLib/nodemaps/node_map.h"
#include "vxAWG/vxAWGUtils/text_exception.h"

namespace oxmira {

class MathCompiler;
struct Signal;
class Value;

// A built-in refused its call; the text is the compiler message.
class CustomFunctionsException : public TextException {
 public:
  explicit CustomFunctionsException(std::string message)
      : TextException(std::move(message), "CustomFunctions Exception") {}
};

// A built-in refused one argument: its index and, once a caller knows it, the variable that supplied it.
class CustomFunctionsValueException : public TextException {
 public:
  CustomFunctionsValueException(std::string message, std::size_t argumentIndex)
      : TextException(std::move(message), "CustomFunctions Exception"), argumentIndex_(argumentIndex) {}

  std::size_t getArgumentIndex() const noexcept { return argumentIndex_; }
  const std::string& getVarName() const noexcept { return varName_; }
  void setVarName(std::string name) { varName_ = std::move(name); }

 private:
  std::size_t argumentIndex_;
  std::string varName_;
};

// Masks of device kinds, as `checkFunctionSupported` takes them.
namespace kinds {
inline constexpr uint32_t all = 0x1FF;
inline constexpr uint32_t pelmora = 0x5;      // 1, 4
inline constexpr uint32_t allButQa = 0x1F7;   // all but 8
inline constexpr uint32_t allButRmden = 0x1FE;  // all but 1
inline constexpr uint32_t sequencing = 0x1F2;  // 2, 16, 32, 64, 128, 256
inline constexpr uint32_t lockIn = 0x1C0;     // 64, 128, 256
inline constexpr uint32_t wkfeb = 0x2;
}  // namespace kinds

class CustomFunctions {
 public:
  using Arguments = EvalValues;
  using Result = std::shared_ptr<EvalResults>;
  // The scope of the call, by reference: a call does not share it.
  using Scope = const std::shared_ptr<Resources>&;
  using Handler = std::function<Result(const Arguments&, Scope)>;
  using WarningCallback = std::function<void(const std::string&)>;

  // The play engines' modes.
  enum SubFunc : int32_t { prefetchOnly = 0, playPlain = 1, playAux = 2, playNow = 3, playDigTrigger = 4 };

  // `config` and `deviceConstants` must outlive the library.
  CustomFunctions(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
                  std::shared_ptr<WavetableFront> wavetable, std::shared_ptr<WaveformGenerator> waveformGenerator,
                  std::shared_ptr<AsmCommands> asmCommands, const WarningCallback& warningCallback);
  CustomFunctions(const CustomFunctions&) = delete;
  CustomFunctions& operator=(const CustomFunctions&) = delete;
  ~CustomFunctions();

  // A built-in, a deprecated built-in name, a math function of any arity or a waveform generator.
  bool functionExists(const std::string& name) const;
  // The built-in's values, instructions, play node and waveform. Failures come out as
  // CustomFunctionsException or CustomFunctionsValueException with the message text.
  Result call(const std::string& name, const Arguments& args, Scope resources);
  // `name` as a waveform generator: the generator's name goes in front of the arguments.
  Result generateWaveform(const std::string& name, const Arguments& args, Scope resources);
  // Message 73 when the configured kind has a bit outside `mask`; kind 0 passes every mask.
  void checkFunctionSupported(const std::string& name, uint32_t mask) const;

  // Forgets what the last compilation recorded (trigger family, indexed wave names, accessed nodes, used
  // options), so that a compiler used again starts clean.
  void resetBookkeeping();

  // Node bookkeeping: the map of the kind, lookup (message 131 for a node it lacks), the record of an
  // access, a node's address for a trap write (direct address, or position among the accessed nodes).
  void initNodeMap();
  NodeMapItem lookupNode(const std::string& name);
  void addNodeAccess(const NodeMapItem& item, AccessMode mode);
  uint32_t getNodeAddress(const NodeMapItem& item) const;
  const std::set<AccessMode>& getAccessModes(const NodeMapItem& item) const;
  // The sample rate of frequency words: the program's DEVICE_SAMPLE_RATE, else the kind's.
  double getSampleClock() const;
  // The option is installed; it is then recorded as used.
  bool optionAvailable(const std::string& option);
  // The instructions that write `value` (and `third`, for trap writes) to the node `path`.
  Result writeToNode(EvalResultValue path, EvalResultValue value, EvalResultValue third, Scope resources);

  // Appends the synchronisation of the cores of a group after a write the instrument sees.
  Result addSyncCommand(Result result, Scope resources);
  // Appends the optional wait-cycle store of a calling built-in (its second argument, to address 111) on
  // the newer architecture; returns `results`. `function` names the caller in message 110.
  Result setWaitCyclesReg(const Arguments& args, Result results, Scope resources,
                          const std::string& function);
  // Appends the stores of a 64-bit value's low and high word; returns `results`.
  Result writeLS64bit(unsigned long long value, int lowAddress, int highAddress, Result results, Scope resources);
  // Appends a wait of `cycles` (through address 105); returns `results`.
  Result addWaitCycles(int32_t cycles, Result results, Scope resources);
  // Sequencer cycles of `samples` at rate index `rate`.
  int32_t getWaitTime(int32_t samples, int32_t rate) const;

  // Length checks of plays: each returns the length to use and warns when it changes it.
  int32_t checkPlayMinLength(int32_t length) const;
  int32_t checkPlayAlignment(int32_t length) const;
  // Message 246 when `wave` is too short for a play on a digital trigger.
  void checkWaveformMinLengthTrig(const std::shared_ptr<WaveformFront>& wave) const;
  // Warns when `wave` is shorter than `minLength` or not aligned (it will be zero-extended).
  void checkOffspecWaveLength(const std::shared_ptr<WaveformFront>& wave, int32_t minLength) const;
  // The waveform that plays the named waveforms of `args` side by side (interleaved for the auxiliary
  // layout), grown to `minLength`; made in the own wave table for another core of the group.
  std::shared_ptr<WaveformFront> mergeWaveforms(const Arguments& args, int16_t maxChannels, bool interleave,
                                                const std::string& functionName, int32_t minLength,
                                                bool otherCore);

  // The play engines: one play (or prefetch) entry for the waveform arguments, and the same for a part
  // of the waveform (offset and length).
  Result play(const Arguments& args, Scope resources, SubFunc code);
  Result playIndexed(const Arguments& args, Scope resources, SubFunc code);

  const AWGCompilerConfig& config;
  const DeviceConstants& deviceConstants;
  // The static scope with the predefined constants; set by the compiler before evaluation.
  std::shared_ptr<StaticResources> globalResources;
  std::shared_ptr<WavetableFront> wavetable;
  std::shared_ptr<WavetableFront> ownWavetable;
  std::shared_ptr<WaveformGenerator> waveformGenerator;
  std::shared_ptr<AsmCommands> asmCommands;
  WarningCallback warningCallback;
  // 0 none yet, 1 DIO, 2 Vorta: the external-trigger family the program uses.
  int32_t triggerMode = 0;
  // The device nodes a program may write, built when first needed.
  std::unique_ptr<NodeMap> nodeMap;
  // The accessed nodes in order of first access, each one's position there and every way it was reached.
  std::unordered_map<NodeMapItem, uint32_t> nodeIndex;
  std::unordered_map<NodeMapItem, std::set<AccessMode>> nodeAccessModes;
  std::vector<NodeMapItem> accessedNodes;
  // Instrument options the program made use of.
  std::set<std::string> usedOptions;
  // Wave names given an index explicitly.
  std::unordered_set<std::string> indexedWaveNames;

 private:
  // 1 for DIO, 2 for Vorta; message 79 when the program already uses the other family.
  void claimTriggerMode(int32_t mode);
  AwgDeviceType kind() const noexcept { return config.deviceType; }
  // Kinds 1 and 4, whose sequencer waits on masked trigger words.
  bool isPelmora() const noexcept;
  // A predefined constant's value.
  int32_t readConstInt(const std::string& name) const;
  // Registers every handler under its names.
  void fillFunctionTable();
  void bind(const std::string& name, Result (CustomFunctions::*handler)(const Arguments&, Scope));

 public:
  // The built-ins, one member each, and what several of them share.

  // Waits and timing.
  Result wait(const Arguments& args, Scope resources);
  Result waitWave(const Arguments& args, Scope resources);
  Result waitOnGrid(const Arguments& args, Scope resources);
  Result waitOnSync(const Arguments& args, Scope resources);
  Result waitTimestamp(const Arguments& args, Scope resources);
  Result waitPlayQueueEmpty(const Arguments& args, Scope resources);
  Result now(const Arguments& args, Scope resources);
  Result at(const Arguments& args, Scope resources);

  // Plays.
  Result prefetch(const Arguments& args, Scope resources);
  Result prefetchIndexed(const Arguments& args, Scope resources);
  Result playWave(const Arguments& args, Scope resources);
  Result playWaveNow(const Arguments& args, Scope resources);
  Result playWaveIndexed(const Arguments& args, Scope resources);
  Result playWaveIndexedNow(const Arguments& args, Scope resources);
  Result playAuxWave(const Arguments& args, Scope resources);
  Result playAuxWaveIndexed(const Arguments& args, Scope resources);
  Result playDIOWave(const Arguments& args, Scope resources);
  Result playWaveDIO(const Arguments& args, Scope resources);
  Result playWaveVorta(const Arguments& args, Scope resources);
  Result playWaveDigTrigger(const Arguments& args, Scope resources);
  Result playZero(const Arguments& args, Scope resources);
  Result playHold(const Arguments& args, Scope resources);
  Result setWaveDIO(const Arguments& args, Scope resources);
  Result assignWaveIndex(const Arguments& args, Scope resources);
  Result playIdle(const Arguments& args, Scope resources, bool hold);
  Arguments auxSlots(const PlayArgs::Assignments& assignments);
  // A generator operation over waveform names (merge, interleave, grow).
  using GeneratorOperation = std::function<Signal(const std::vector<Value>&)>;
  // The result of `operation` on `values`, found again for an identical earlier call: in the compiler's
  // table for the own core, in the library's own table for another core.
  std::shared_ptr<WaveformFront> generatedFor(const std::string& name, const std::vector<Value>& values,
                                              bool otherCore, const GeneratorOperation& operation);

  // Trigger waits.
  Result waitTrigger(const Arguments& args, Scope resources);
  Result waitAnaTrigger(const Arguments& args, Scope resources);
  Result waitDigTrigger(const Arguments& args, Scope resources);
  Result waitDIOTrigger(const Arguments& args, Scope resources);
  Result waitVortaTrigger(const Arguments& args, Scope resources);
  Result waitCntTrigger(const Arguments& args, Scope resources);
  Result waitDemodSample(const Arguments& args, Scope resources);
  Result waitQAResultTrigger(const Arguments& args, Scope resources);
  // A new register loaded with `value`, its entries appended to `result`.
  AsmRegister loadRegister(EvalResults& result, int32_t value) const;
  // A wait for trigger input `bit`.
  void waitOnInput(EvalResults& result, int32_t bit) const;
  // Exactly `count` const or cvar arguments, else `message` naming the built-in.
  void expectConstants(const Arguments& args, std::size_t count, ErrorMessageT message,
                       const std::string& name) const;

  // Trigger outputs, trigger inputs and counters.
  Result setTrigger(const Arguments& args, Scope resources);
  Result setInternalTrigger(const Arguments& args, Scope resources);
  Result getTrigger(const Arguments& args, Scope resources);
  Result getAnaTrigger(const Arguments& args, Scope resources);
  Result getDigTrigger(const Arguments& args, Scope resources);
  Result getCnt(const Arguments& args, Scope resources);
  Result storeTrigger(const Arguments& args, Scope resources, ErrorMessageT refusal, bool internal);
  Result readTrigger(int32_t mask, const std::string& labelPrefix);

  // User registers, rate and precompensation.
  Result setUserReg(const Arguments& args, Scope resources);
  Result getUserReg(const Arguments& args, Scope resources);
  Result getSweeperLength(const Arguments& args, Scope resources);
  Result setRate(const Arguments& args, Scope resources);
  Result setPrecompClear(const Arguments& args, Scope resources);

  // Locks, sync and the program's messages.
  Result lock(const Arguments& args, Scope resources);
  Result unlock(const Arguments& args, Scope resources);
  Result lockWave(const Arguments& args, bool lock);
  Result sync(const Arguments& args, Scope resources);
  Result resetRTLoggerTimestamp(const Arguments& args, Scope resources);
  Result error(const Arguments& args, Scope resources);
  Result info(const Arguments& args, Scope resources);
  // The text of `error` and `info`: the format string filled with the further arguments.
  std::string printF(const Arguments& args, const std::string& builtinName) const;

  // The sequencer's pseudo-random generator and the compiler's random engine.
  Result setPRNGSeed(const Arguments& args, Scope resources);
  Result setPRNGRange(const Arguments& args, Scope resources);
  Result getPRNGValue(const Arguments& args, Scope resources);
  Result randomSeed(const Arguments& args, Scope resources);

  // Quantum-analyzer readout and the command table.
  Result startQA(const Arguments& args, Scope resources);
  Result startQAResult(const Arguments& args, Scope resources);
  Result startQAMonitor(const Arguments& args, Scope resources);
  Result getQAResult(const Arguments& args, Scope resources);
  Result executeTableEntry(const Arguments& args, Scope resources);
  Result startTriggerWords(uint32_t startWord, int32_t trigger);
  Result configureFeedbackProcessing(const Arguments& args, Scope resources);
  // A predefined constant's value; nothing when the kind does not define it.
  std::optional<int32_t> definedConstInt(const std::string& name) const;

  // DIO, Vorta and feedback data, the ID word.
  Result setDIO(const Arguments& args, Scope resources);
  Result getDIO(const Arguments& args, Scope resources);
  Result getDIOTriggered(const Arguments& args, Scope resources);
  Result getVortaData(const Arguments& args, Scope resources);
  Result getFeedback(const Arguments& args, Scope resources);
  Result readFeedback(const Arguments& args, Scope resources, bool feedback);
  Result setID(const Arguments& args, Scope resources);
  // Kinds 64, 128 and 256.
  bool isLockIn() const noexcept;
  // Records an access of the node when the kind's map has it; anything that fails is dropped.
  void recordNodeIfKnown(const std::string& node, AccessMode mode);

  // Node writes.
  Result setInt(const Arguments& args, Scope resources);
  Result setDouble(const Arguments& args, Scope resources);

  // Oscillator phase: waits, resets and the masks of the oscillators a program may name.
  Result waitDemodOscPhase(const Arguments& args, Scope resources);
  Result waitSineOscPhase(const Arguments& args, Scope resources);
  Result resetOscPhase(const Arguments& args, Scope resources);
  bool oscMaskCheckSuldrax(uint32_t mask) const;
  uint32_t oscMaskSetAllSuldrax() const;
  bool oscMaskCheckVantok(uint32_t mask);
  uint32_t oscMaskSetAllVantok();

  // Sine phase and wave gain.
  Result setSinePhase(const Arguments& args, Scope resources);
  Result incrementSinePhase(const Arguments& args, Scope resources);
  Result sinePhase(const Arguments& args, Scope resources, bool increment);
  Result setWaveGain(const Arguments& args, Scope resources);
  Result incrementWaveGain(const Arguments& args, Scope resources);
  Result waveGain(const Arguments& args, Scope resources, bool increment);

  // Oscillator frequency and sweeps.
  Result setOscFreq(const Arguments& args, Scope resources);
  Result configFreqSweep(const Arguments& args, Scope resources);
  Result setSweepStep(const Arguments& args, Scope resources);
  int32_t oscillatorIndex(const Arguments& args, const std::string& name) const;
  double frequencyArgument(const Arguments& args, std::size_t index, const std::string& name) const;
  // Records the frequency node of the oscillator where the kind has one (`qaChannels`: also on kind 8).
  void recordOscillatorNode(int32_t oscillator, bool qaChannels);

  // The generator front: the first argument names the generator.
  Result generate(const Arguments& args, Scope resources);

 private:
  // A built-in's handler and what its name brings with it.
  struct Builtin {
    Result (CustomFunctions::*handler)(const Arguments&, Scope) = nullptr;
    // A deprecated name: the replacements its warning names.
    const std::vector<std::string>* replacements = nullptr;
    // Refused under FIFO play.
    bool fifoIncompatible = false;
  };
  // Names hashed as the symbol table hashes them, looked up without a copy.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept;
  };
  // The deprecation warning of `name` (or message 57 for a name without one or two replacements).
  void warnDeprecated(const std::string& name, const std::vector<std::string>& replacements) const;
  // A name that no built-in handles: the math functions and the waveform generators.
  Result callUnbound(const std::string& name, const Arguments& args, Scope resources);

  // Every built-in name: one lookup a call.
  std::unordered_map<std::string, Builtin, NameHash, std::equal_to<>> functionTable_;
  std::unordered_map<std::string, std::vector<std::string>> deprecatedFunctions_;
  std::set<std::string> fifoIncompatibleFunctions_;
  std::unique_ptr<MathCompiler> mathCompiler_;
};

}  // namespace oxmira
