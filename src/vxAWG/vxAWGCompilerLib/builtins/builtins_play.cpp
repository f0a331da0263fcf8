// Waveform plays: the two play engines, the merge of a core's waveforms into one, the length checks, and
// the play built-ins that run on them.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/builtins/play_args.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/node.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {

using builtin::namesNothing;
using builtin::R0;
using builtin::waveName;

namespace {

// Fourteen set bits, two runs of seven, in the layout suppressMask clears. Plays without a
// waveform on the own core keep this value.
constexpr uint32_t kAllSuppressed = 0x3FFF;
// Bits 2 to 5 are clear and the other ten are set. Auxiliary plays use this fixed mask instead of
// one worked out from their assignments.
constexpr uint32_t kAuxSuppress = 0x3FC3;
// Longest play of zeros the older architecture takes in one entry.
constexpr uint32_t kPlayZeroLimit = 131072;

// Caps the 64-bit length before narrowing it, so a very long waveform can't come out as a negative
// number.
int32_t sampleLength(const WaveformFront& wave) {
  return static_cast<int32_t>(std::min<uint64_t>(wave.signal.length, INT32_MAX));
}

// The play entry's node joins the result's chain; the entry goes to its list.
void attachPlay(EvalResults& result, const AsmList::Asm& entry) {
  // An entry may come without a node, in which case just the list grows. Appending at the tail of
  // the chain keeps nodes in the order their commands were made.
  if (entry.node) {
    if (result.node) {
      Node::last(result.node)->next = entry.node;
    } else {
      result.node = entry.node;
    }
  }
  result.addAssembler(entry);
}

// Channels of the own core's assignments: bit 7 * position + (channel - 1) cleared for each assignment
// that names something (the placeholders of further channels included).
uint32_t suppressMask(const PlayArgs::Assignments& assignments) {
  uint32_t mask = kAllSuppressed;
  for (std::size_t j = 0; j < assignments.size(); ++j) {
    if (namesNothing(assignments[j].value)) continue;
    for (const uint32_t channel : assignments[j].channels) {
      // Position 1 with channel 2 gives bit 8 and turns 0x3FFF into 0x3EFF. Position 5 already
      // gives 35 or more, and the test below drops it because shifting a 32-bit value that far is
      // undefined.
      const uint64_t bit = 7 * j + (channel - 1);
      if (bit < 32) mask &= ~(uint32_t{1} << bit);
    }
  }
  return mask;
}

// Tells whether the first of several values is empty. A single value gives false even when it
// names nothing, since no other channel follows it.
bool firstChannelEmpty(const EvalValues& values) {
  return values.size() >= 2 && namesNothing(values.front());
}

// Leaves out placeholders, so a multi-channel waveform counts once. Values that name nothing stay
// in: mergeWaveforms skips them, but firstChannelEmpty needs to see them.
EvalValues waveValues(const PlayArgs::Assignments& assignments) {
  EvalValues values;
  for (const auto& assignment : assignments) {
    if (!PlayArgs::isPlaceholder(assignment.value)) values.push_back(assignment.value);
  }
  return values;
}

// Gives the name used in messages and passed to the argument parser. Codes that play does not
// serve give an empty string, so a new code needs a case here.
const char* playName(CustomFunctions::SubFunc code) {
  switch (code) {
    case CustomFunctions::prefetchOnly:
      return "prefetch";
    case CustomFunctions::playPlain:
      return "playWave";
    case CustomFunctions::playNow:
      return "playWaveNow";
    case CustomFunctions::playDigTrigger:
      return "playWaveDigTrigger";
    default:
      return "";
  }
}

const char* playIndexedName(CustomFunctions::SubFunc code) {
  switch (code) {
    case CustomFunctions::playPlain:
      return "playWaveIndexed";
    case CustomFunctions::playAux:
      return "playAuxWaveIndexed";
    case CustomFunctions::playNow:
      return "playWaveIndexedNow";
    default:
      return "";
  }
}

}  // namespace

// Too short a waveform is an error here, unlike in checkOffspecWaveLength, which only warns. A
// null waveform passes.
void CustomFunctions::checkWaveformMinLengthTrig(const std::shared_ptr<WaveformFront>& wave) const {
  if (wave && sampleLength(*wave) < static_cast<int32_t>(deviceConstants.minTriggerWaveLength)) {
    throw CustomFunctionsException(
        errMsg.format(ErrorMessageT(246), std::to_string(deviceConstants.minTriggerWaveLength)));
  }
}

// Warns and returns the minimum in place of a shorter length. The caller must use the returned
// value, as the argument is not changed.
int32_t CustomFunctions::checkPlayMinLength(int32_t length) const {
  const auto minimum = static_cast<int32_t>(deviceConstants.minPlayLength);
  if (length >= minimum) return length;
  warningCallback(errMsg.format(ErrorMessageT(248), length, minimum));
  return minimum;
}

// Rounds up to the next multiple with a warning: 40 at an alignment of 16 becomes 48. An alignment
// of 0 counts as 1, which avoids a division by zero.
int32_t CustomFunctions::checkPlayAlignment(int32_t length) const {
  const auto alignment = static_cast<int32_t>(std::max<uint32_t>(deviceConstants.playAlignment, 1));
  if (length % alignment == 0) return length;
  // Callers keep lengths well below the end of the range; stay inside it all the same.
  const int64_t aligned = std::min<int64_t>(int64_t{alignment} * (length / alignment + 1), INT32_MAX);
  warningCallback(errMsg.format(ErrorMessageT(233), length, alignment, aligned));
  return static_cast<int32_t>(aligned);
}

// Warns about a waveform that is too short or not aligned, and leaves it as it is. The short case
// returns first, so one call gives at most one warning.
void CustomFunctions::checkOffspecWaveLength(const std::shared_ptr<WaveformFront>& wave, int32_t minLength) const {
  if (!wave) return;
  const int32_t length = sampleLength(*wave);
  if (length < minLength) {
    warningCallback(errMsg.format(ErrorMessageT(247), wave->shownName(), length, std::to_string(minLength)));
    return;
  }
  const auto alignment = static_cast<int32_t>(std::max<uint32_t>(deviceConstants.playAlignment, 1));
  if (length % alignment == 0) return;
  // Rounds up in 64 bits, so lengths near the 32-bit limit don't overflow. A length of 40 at
  // alignment 16 gives 55 / 16 = 3, hence 48.
  uint64_t target = uint64_t{static_cast<uint32_t>(alignment)} *
                    ((static_cast<uint64_t>(length) + static_cast<uint32_t>(alignment) - 1) /
                     static_cast<uint32_t>(alignment));
  const auto minLengthSamples = static_cast<uint32_t>(wave->minLengthSamples);
  // The reported target is never below the waveform's own minimum: with 64 there, the 48 from
  // rounding becomes 64.
  if (minLengthSamples > target) target = minLengthSamples;
  warningCallback(errMsg.format(ErrorMessageT(232), wave->shownName(), length, alignment, target));
}

// Joins a core's waveforms into one: a single one is reused or grown, several are merged or
// interleaved. Shorter results are asked to grow to minLength, and 0 asks for no growth. Throws
// when no argument names a waveform or the result has more than maxChannels channels.
std::shared_ptr<WaveformFront> CustomFunctions::mergeWaveforms(const Arguments& args, int16_t maxChannels,
                                                               bool interleave, const std::string& functionName,
                                                               int32_t minLength, bool otherCore) {
  // The first pass counts the named waveforms and finds the longest, capped to 32 bits. Only the
  // first is kept, because only the single-waveform case uses it directly.
  int64_t longest = 0;
  std::size_t named = 0;
  std::shared_ptr<WaveformFront> first;
  for (const EvalResultValue& arg : args) {
    if (namesNothing(arg)) continue;
    SizedWaveform found = sizedWaveform(*wavetable, waveName(arg));
    longest = std::max<int64_t>(longest, static_cast<int64_t>(std::min<uint64_t>(found.length, INT32_MAX)));
    if (named++ == 0) first = std::move(found.wave);
  }
  if (named == 0) {
    throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(241), functionName), 0);
  }
  // The generator's arguments: the waveforms' values, then the length to grow to (0: as they are); made
  // only when a waveform is generated.
  const auto generatorArguments = [&] {
    std::vector<Value> made;
    made.reserve(named + 1);
    for (const EvalResultValue& arg : args) {
      if (!namesNothing(arg)) made.push_back(arg.value);
    }
    // With a longest of 100 and a minLength of 128 this appends 128; with a longest of 128 it
    // appends 0. The length is part of the values a waveform is looked up by, so different target
    // lengths stay apart.
    made.emplace_back(longest < minLength ? minLength : int32_t{0});
    return made;
  };
  std::shared_ptr<WaveformFront> merged;
  try {
    // A single waveform that is long enough is returned itself, with nothing generated. Changes a
    // caller makes to the result, as assignWaveIndex does, then land on that shared object.
    if (named == 1) {
      merged = std::move(first);
      if (merged && sampleLength(*merged) < minLength) {
        const std::vector<Value> values = generatorArguments();
        merged = generatedFor("playWave", values, otherCore,
                              [this](const std::vector<Value>& v) { return waveformGenerator->grow(v); });
      }
    } else if (interleave) {
      const std::vector<Value> values = generatorArguments();
      // The name differs from the merge below because waveforms are found again by name and
      // values. The same inputs merged and interleaved would otherwise be taken for one waveform.
      merged = generatedFor("playWaveI", values, otherCore,
                            [this](const std::vector<Value>& v) { return waveformGenerator->interleave(v); });
    } else {
      const std::vector<Value> values = generatorArguments();
      merged = generatedFor("playWave", values, otherCore,
                            [this](const std::vector<Value>& v) { return waveformGenerator->merge(v); });
    }
  } catch (const WaveformGeneratorValueException& failure) {
    throw CustomFunctionsValueException(failure.what(), failure.argumentIndex());
  } catch (const WaveformGeneratorException& failure) {
    throw CustomFunctionsException(failure.what());
  }
  // The channel count is known only once the waveform exists, so this limit is tested last. A null
  // result passes through.
  if (merged && merged->signal.channels > maxChannels) {
    throw CustomFunctionsValueException(
        errMsg.format(ErrorMessageT(158), functionName, maxChannels, merged->signal.channels), 0);
  }
  return merged;
}

// Finds or makes a generated waveform. For the own core the generator does both. For another core
// the lookup and the new entry go to ownWavetable, and the operation runs only if name and values
// are not known there.
std::shared_ptr<WaveformFront> CustomFunctions::generatedFor(const std::string& name, const std::vector<Value>& values,
                                                             bool otherCore, const GeneratorOperation& operation) {
  if (!otherCore) return waveformGenerator->getOrCreateWaveform(name, values, operation);
  if (auto known = ownWavetable->getWaveformByFunDescr(name, values)) return known;
  return ownWavetable->newWaveform(operation(values), name, values);
}

// Shared engine of prefetch, playWave, playWaveNow and playWaveDigTrigger. It parses the arguments
// into assignments per core, merges each core's waveforms, checks the own core's result and emits
// one prefetch or play entry.
CustomFunctions::Result CustomFunctions::play(const Arguments& args, Scope /*resources*/, SubFunc code) {
  const std::string name = playName(code);
  if (args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(61), name, 1, 0));
  // The waveforms and the rate: all arguments, or those after a trigger's index (copied only then).
  Arguments trimmed;
  const Arguments* played = &args;
  uint32_t trigger = 0;
  // The trigger index is read and cut off first, because the parser expects the list to start with
  // the waveforms. For other codes the trigger stays 0 and the arguments are not copied.
  if (code == playDigTrigger) {
    if (!builtin::isConstant(args.front())) {
      throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
    }
    const int32_t index = builtin::toInt(args, 0, name);
    if (index != 1 && index != 2) throw CustomFunctionsException(errMsg.format(ErrorMessageT(217), name, "1 or 2"));
    trigger = static_cast<uint32_t>(index);
    trimmed.assign(args.begin() + 1, args.end());
    played = &trimmed;
  }
  PlayArgs playArgs(config, *wavetable, warningCallback, name, false);
  PlayArgs::Iterator pos = playArgs.parse(*played);
  // pos points into the vector behind played, so both bounds must come from that same vector and
  // not from args.
  const int32_t rate = parseOptionalRate(played->cbegin(), played->cend(), pos, name, false);
  auto result = makeEvalResults(eVOID);
  // Stops after the arguments and rate have been checked, so mistakes in them are still reported
  // though no entry is made.
  if (playArgs.hasArgValue) return result;

  // Every core's waveform is grown to this common length, so that all cores play equally long.
  const int32_t maxLength = playArgs.getMaxSampleLength();
  const std::size_t ownCore = config.deviceIndex;
  // One slot per core, null for cores without assignments, so the index into the list remains the
  // core number.
  std::vector<std::shared_ptr<WaveformFront>> waves(playArgs.coreAssignments.size());
  uint32_t suppress = kAllSuppressed;
  bool emptyFirst = false;
  for (std::size_t core = 0; core < playArgs.coreAssignments.size(); ++core) {
    const auto& assignments = playArgs.coreAssignments[core];
    if (assignments.empty()) continue;
    const Arguments values = waveValues(assignments);
    // The mask is taken from the assignments rather than from values, because placeholders must
    // clear the bits of their channels too. Only the own core's mask and empty-first flag go into
    // the entry.
    if (core == ownCore) suppress = suppressMask(assignments);
    waves[core] = mergeWaveforms(values, playArgs.channelsPerCore, false, name, maxLength, core != ownCore);
    if (core == ownCore) emptyFirst = firstChannelEmpty(values);
  }
  const std::shared_ptr<WaveformFront> own = ownCore < waves.size() ? waves[ownCore] : nullptr;
  if (code == playDigTrigger) checkWaveformMinLengthTrig(own);
  checkOffspecWaveLength(own, static_cast<int32_t>(deviceConstants.minPlayLength));

  // Prefetching nothing on the own core gives an empty result, and that is decided before the
  // cache is required. Such a call therefore passes without a cache.
  if (code == prefetchOnly) {
    if (!own) return result;
    if (!config.waveformCache) throw CustomFunctionsException(errMsg[ErrorMessageT(165)]);
    AsmList::Asm entry = asmCommands->asmPrefetch(own, static_cast<int32_t>(ownCore), 0, maxLength);
    if (entry.node) {
      // The list is rebuilt with one entry per core, an empty optional where a core has no
      // waveform. Skipping those cores would shift the names after them.
      entry.node->wavesPerDev.clear();
      for (const auto& wave : waves) {
        entry.node->wavesPerDev.push_back(wave ? std::optional<std::string>(wave->name) : std::nullopt);
      }
      entry.node->deviceIndex = static_cast<int32_t>(ownCore);
    }
    attachPlay(*result, entry);
    return result;
  }
  // Without a cache, a play with nothing for the own core is dropped. With one, the entry is still
  // made even if the own slot is null.
  if (!own && !config.waveformCache) return result;
  attachPlay(*result, asmCommands->asmPlay(waves, static_cast<int32_t>(ownCore), emptyFirst, code == playNow, false,
                                           rate, suppress, false, R0, maxLength, builtin::noRegister, trigger));
  return result;
}

// Plays a section of a waveform, given by an offset and a length after the waveforms. The length
// must be a constant, while the offset may also sit in a register. Only the own core's waveforms
// are merged, and they are not grown.
CustomFunctions::Result CustomFunctions::playIndexed(const Arguments& args, Scope /*resources*/, SubFunc code) {
  const std::string name = playIndexedName(code);
  const bool aux = code == playAux;
  if (args.size() < 3) throw CustomFunctionsException(errMsg.format(ErrorMessageT(61), name, 3, args.size()));
  PlayArgs playArgs(config, *wavetable, warningCallback, name, aux);
  PlayArgs::Iterator pos = playArgs.parse(args);
  // The parser stops after the waveforms, so at least the offset and the length must remain.
  if (args.cend() - pos < 2) throw CustomFunctionsException(errMsg.format(ErrorMessageT(152), name));
  const EvalResultValue& offset = *pos;
  const EvalResultValue& length = *(pos + 1);
  if (!builtin::isNumber(offset) || !builtin::isNumber(length)) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(152), name));
  }
  // Worked out before pos moves on, so that a bad length is reported at its own place among the
  // arguments.
  const auto lengthIndex = static_cast<std::size_t>(pos + 1 - args.cbegin());
  pos += 2;
  const int32_t rate = parseOptionalRate(args.cbegin(), args.cend(), pos, name, aux);
  if (aux && rate < 5) throw CustomFunctionsException(errMsg.format(ErrorMessageT(160), name));
  if (!builtin::isConstant(length)) throw CustomFunctionsException(errMsg.format(ErrorMessageT(154), name));
  auto result = makeEvalResults(eVOID);
  const int32_t samples = builtin::toInt(length, lengthIndex, name);
  // A section of no samples is only a warning, and no play is made.
  if (samples == 0) {
    warningCallback(errMsg.format(ErrorMessageT(156), name));
    return result;
  }
  if (playArgs.hasArgValue) return result;

  const std::size_t ownCore = config.deviceIndex;
  const PlayArgs::Assignments none;
  // An own core beyond the parsed list is treated like one without assignments.
  const auto& assignments = ownCore < playArgs.coreAssignments.size() ? playArgs.coreAssignments[ownCore] : none;
  std::shared_ptr<WaveformFront> merged;
  uint32_t suppress = kAllSuppressed;
  bool emptyFirst = false;
  AsmRegister offsetRegister = R0;
  if (!assignments.empty()) {
    Arguments values;
    // Auxiliary channels are interleaved from one slot per channel with a fixed mask. Other plays
    // are merged from the assigned values, with a mask made from the assignments.
    if (aux) {
      values = auxSlots(assignments);
      suppress = kAuxSuppress;
      merged = mergeWaveforms(values, static_cast<int16_t>(config.playChannels[1]), true, name, 0, false);
    } else {
      values = waveValues(assignments);
      suppress = suppressMask(assignments);
      merged = mergeWaveforms(values, playArgs.channelsPerCore, false, name, 0, false);
    }
    emptyFirst = firstChannelEmpty(values);
    const std::size_t last = args.size() - 1;
    if (!merged || sampleLength(*merged) < samples) {
      throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(153), name), last);
    }
    wavetable->loadWaveform(merged);
    if (builtin::isConstant(offset)) {
      const int32_t start = builtin::toInt(args, last - 1, name);
      const int64_t available = sampleLength(*merged);
      if (available < start) throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(151), name), last - 1);
      // The sum is made in 64 bits so it can't overflow. In a waveform of 1024 samples, start 1000
      // with 32 samples ends at 1032 and is refused.
      if (available < int64_t{start} + samples) {
        throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(153), name), last);
      }
      // A constant start is put into a fresh register, so the play entry takes its offset from a
      // register in both cases. The placeholder is attached before the play and so precedes it in
      // the node chain.
      offsetRegister = builtin::newRegister();
      asmCommands->addi(result->asmList, offsetRegister, R0, Immediate(start));
      attachPlay(*result, asmCommands->asmSetVarPlaceholder(offsetRegister));
    } else {
      // The value is not known while compiling, so the range tests on the start apply to constants
      // only.
      offsetRegister = offset.reg;
    }
  }
  checkOffspecWaveLength(merged, static_cast<int32_t>(deviceConstants.minPlayLength));
  if (!merged && !config.waveformCache) return result;
  // The list holds just the own core's waveform, hence index 0 here where play passes the core
  // number.
  attachPlay(*result, asmCommands->asmPlay({merged}, 0, emptyFirst, code == playNow, false, rate, suppress, aux,
                                           offsetRegister, samples, builtin::noRegister, 0));
  return result;
}

// One slot per auxiliary channel, filled from the assignments (a later one wins); when the assignments do
// not fill every slot, the rest play zeros of the first waveform's length.
CustomFunctions::Arguments CustomFunctions::auxSlots(const PlayArgs::Assignments& assignments) {
  // At least one slot is made even if the configuration gives no auxiliary channels. eNOTYPE marks
  // a slot that is still free.
  const std::size_t slotCount = std::max<uint16_t>(config.playChannels[1], 1);
  Arguments slots(slotCount, EvalResultValue{eNOTYPE, eSUBNONE, Value(), builtin::noRegister});
  for (const auto& assignment : assignments) {
    // A multi-channel waveform's further channels are carried by the waveform itself.
    if (PlayArgs::isPlaceholder(assignment.value)) continue;
    wavetable->checkWaveformInitialized(waveName(assignment.value));
    for (const uint32_t channel : assignment.channels) {
      // Channels count from 1 and slots from 0. A channel beyond the last slot is ignored.
      if (channel >= 1 && channel <= slotCount) slots[channel - 1] = assignment.value;
    }
  }
  std::size_t waveCount = 0;
  for (const auto& assignment : assignments) waveCount += PlayArgs::isPlaceholder(assignment.value) ? 0 : 1;
  if (waveCount != slotCount) {
    // Reading the front needs a non-empty list. Both callers test for that before they come here.
    const std::string first = waveName(assignments.front().value);
    const auto length = static_cast<int32_t>(std::min<uint64_t>(wavetable->getWaveformSampleLength(first), INT32_MAX));
    std::shared_ptr<WaveformFront> zeros;
    try {
      zeros = waveformGenerator->call("zeros", {Value(length)});
    } catch (const WaveformGeneratorValueException& failure) {
      throw CustomFunctionsValueException(failure.what(), failure.argumentIndex());
    } catch (const WaveformGeneratorException& failure) {
      throw CustomFunctionsException(failure.what());
    }
    // Only slots still marked eNOTYPE get the zeros, so waveforms already placed are kept.
    for (auto& slot : slots) {
      if (slot.varType == eNOTYPE) slot = EvalResultValue{eWAVE, eSUBNONE, Value(zeros->name), builtin::noRegister};
    }
  }
  return slots;
}

// Differs from playWave only in the device check and the code: the same engine parses and merges,
// then emits a prefetch entry instead of a play.
CustomFunctions::Result CustomFunctions::prefetch(const Arguments& args, Scope resources) {
  checkFunctionSupported("prefetch", kinds::wkfeb);
  return play(args, resources, prefetchOnly);
}

CustomFunctions::Result CustomFunctions::prefetchIndexed(const Arguments& /*args*/, Scope /*resources*/) {
  checkFunctionSupported("prefetchIndexed", 0);
  return makeEvalResults(eVOID);
}

CustomFunctions::Result CustomFunctions::playWave(const Arguments& args, Scope resources) {
  checkFunctionSupported("playWave", kinds::allButQa);
  return play(args, resources, playPlain);
}

CustomFunctions::Result CustomFunctions::playWaveNow(const Arguments& args, Scope resources) {
  checkFunctionSupported("playWaveNow", kinds::pelmora);
  return play(args, resources, playNow);
}

CustomFunctions::Result CustomFunctions::playWaveDigTrigger(const Arguments& args, Scope resources) {
  checkFunctionSupported("playWaveDigTrigger", kinds::wkfeb);
  // Refused here, before the engine reads any argument, when channels are grouped by two or more.
  if (config.channelGrouping >= 2) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(59), "playWaveDigTrigger"));
  }
  return play(args, resources, playDigTrigger);
}

CustomFunctions::Result CustomFunctions::playWaveIndexed(const Arguments& args, Scope resources) {
  checkFunctionSupported("playWaveIndexed", kinds::pelmora);
  return playIndexed(args, resources, playPlain);
}

CustomFunctions::Result CustomFunctions::playWaveIndexedNow(const Arguments& args, Scope resources) {
  checkFunctionSupported("playWaveIndexedNow", kinds::pelmora);
  return playIndexed(args, resources, playNow);
}

CustomFunctions::Result CustomFunctions::playAuxWaveIndexed(const Arguments& args, Scope resources) {
  checkFunctionSupported("playAuxWaveIndexed", kinds::pelmora);
  return playIndexed(args, resources, playAux);
}

// Plays the own core's auxiliary waveforms from the start. It shares auxSlots and the interleaving
// with playIndexed, but passes no offset or length.
CustomFunctions::Result CustomFunctions::playAuxWave(const Arguments& args, Scope /*resources*/) {
  const std::string name = "playAuxWave";
  checkFunctionSupported(name, kinds::pelmora);
  if (args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(61), name, 1, 0));
  PlayArgs playArgs(config, *wavetable, warningCallback, name, true);
  PlayArgs::Iterator pos = playArgs.parse(args);
  const int32_t rate = parseOptionalRate(args.cbegin(), args.cend(), pos, name, true);
  // The same limit as in playIndexed: auxiliary plays need a rate of at least 5, and the check
  // comes before anything is merged.
  if (rate <= 4) throw CustomFunctionsException(errMsg.format(ErrorMessageT(160), name));
  auto result = makeEvalResults(eVOID);
  if (playArgs.hasArgValue) return result;
  const std::size_t ownCore = config.deviceIndex;
  std::shared_ptr<WaveformFront> merged;
  uint32_t suppress = kAllSuppressed;
  // With nothing assigned to the own core, merged stays null and the mask keeps all channels
  // suppressed.
  if (ownCore < playArgs.coreAssignments.size() && !playArgs.coreAssignments[ownCore].empty()) {
    const Arguments slots = auxSlots(playArgs.coreAssignments[ownCore]);
    merged = mergeWaveforms(slots, static_cast<int16_t>(config.playChannels[1]), true, name, 0, false);
    suppress = kAuxSuppress;
  }
  checkOffspecWaveLength(merged, static_cast<int32_t>(deviceConstants.minPlayLength));
  if (merged || config.waveformCache) {
    attachPlay(*result,
               asmCommands->asmPlay({merged}, 0, false, false, false, rate, suppress, true, R0, 0, builtin::noRegister, 0));
  }
  return result;
}

CustomFunctions::Result CustomFunctions::playDIOWave(const Arguments& args, Scope /*resources*/) {
  const std::string name = "playDIOWave";
  // playWaveDIO claims the same mode, 1, while playWaveVorta claims 2.
  claimTriggerMode(1);
  checkFunctionSupported(name, kinds::pelmora);
  if (args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(61), name, 1, 0));
  PlayArgs playArgs(config, *wavetable, warningCallback, name, false);
  PlayArgs::Iterator pos = playArgs.parse(args);
  const int32_t rate = parseOptionalRate(args.cbegin(), args.cend(), pos, name, false);
  if (rate < 2) throw CustomFunctionsException(errMsg[ErrorMessageT(161)]);
  auto result = makeEvalResults(eVOID);
  if (playArgs.hasArgValue) return result;
  const int32_t length = playArgs.getMaxSampleLength();
  const std::size_t ownCore = config.deviceIndex;
  std::shared_ptr<WaveformFront> merged;
  uint32_t suppress = kAllSuppressed;
  bool emptyFirst = false;
  if (ownCore < playArgs.coreAssignments.size() && !playArgs.coreAssignments[ownCore].empty()) {
    const auto& assignments = playArgs.coreAssignments[ownCore];
    Arguments values;
    for (const auto& assignment : assignments) {
      // Constants are not waveforms and stay out of the merge, but their channels still take part
      // in the mask below.
      if (assignment.value.varType != eCONST) values.push_back(assignment.value);
      for (const uint32_t channel : assignment.channels) suppress &= ~(uint32_t{1} << ((7 * channel + 6) % 32));
    }
    // Grown to the longest length over all cores, as in play, though only the own core's waveform
    // is made here.
    merged = mergeWaveforms(values, playArgs.channelsPerCore, false, name, length, false);
    emptyFirst = firstChannelEmpty(values);
  }
  checkOffspecWaveLength(merged, static_cast<int32_t>(deviceConstants.minPlayLength));
  if (merged || config.waveformCache) {
    attachPlay(*result, asmCommands->asmPlay({merged}, 0, emptyFirst, false, false, rate, suppress, false, R0,
                                             length, builtin::noRegister, 0));
  }
  return result;
}

CustomFunctions::Result CustomFunctions::playWaveDIO(const Arguments& args, Scope /*resources*/) {
  claimTriggerMode(1);
  checkFunctionSupported("playWaveDIO", kinds::sequencing);
  if (!args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(66), "playWaveDIO"));
  auto result = makeEvalResults(eVOID);
  // Shifts a 1 into the field where playWaveVorta puts its selector. With a shift of 8 the operand
  // would be 256.
  result->addAssembler(asmCommands->wvft(R0, int32_t{1} << deviceConstants.externalDataShift));
  return result;
}

CustomFunctions::Result CustomFunctions::playWaveVorta(const Arguments& args, Scope resources) {
  const std::string name = "playWaveVorta";
  checkFunctionSupported(name, kinds::sequencing);
  claimTriggerMode(2);
  if (args.empty() || args.size() > 2) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(92), name, 1, 2, args.size()));
  }
  if (args[0].varType != eCONST) throw CustomFunctionsException(errMsg.format(ErrorMessageT(62), name));
  const int32_t dataType = builtin::toInt(args, 0, name);
  // The data type is compared with named constants and mapped to 1, 9 or 13. All three have bit 0
  // set, the bit playWaveDIO sends alone. An unknown type throws, so 0 never reaches the command.
  int32_t selector = 0;
  if (dataType == readConstInt("VORTA_DATA_RAW")) {
    selector = 1;
  } else if (dataType == readConstInt("VORTA_DATA_PROCESSED_A")) {
    selector = 9;
  } else if (dataType == readConstInt("VORTA_DATA_PROCESSED_B")) {
    selector = 13;
  } else {
    throw CustomFunctionsException(errMsg[ErrorMessageT(117)]);
  }
  auto result = makeEvalResults();
  // Must come before wvft, so that the commands for the wait cycles stand ahead of the one that
  // starts the play.
  setWaitCyclesReg(args, result, resources, name);
  result->addAssembler(asmCommands->wvft(R0, selector << deviceConstants.externalDataShift));
  return result;
}

CustomFunctions::Result CustomFunctions::playZero(const Arguments& args, Scope resources) {
  return playIdle(args, resources, false);
}

CustomFunctions::Result CustomFunctions::playHold(const Arguments& args, Scope resources) {
  return playIdle(args, resources, true);
}

// A play without a waveform: zeros, or the last value held.
CustomFunctions::Result CustomFunctions::playIdle(const Arguments& args, Scope /*resources*/, bool hold) {
  const std::string name = hold ? "playHold" : "playZero";
  checkFunctionSupported(name, hold ? kinds::sequencing : kinds::all);
  if (args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(61), name, 1, 0));
  if (args.size() > 2) throw CustomFunctionsException(errMsg.format(ErrorMessageT(69), name, 2, args.size()));
  auto result = makeEvalResults(eVOID);
  // Returns before the value is read, so a length of this subtype is not checked.
  if (args[0].varSubType == eSUBARG) return result;
  AsmRegister lengthRegister = R0;
  int32_t length = 0;
  // A variable length travels in its register while length stays 0. The minimum, alignment and
  // upper limit are therefore applied to constants only.
  if (args[0].varType == eVAR) {
    if (!hold && kind() == AwgDeviceType::rmden) {
      throw CustomFunctionsException(errMsg.format(ErrorMessageT(103), name));
    }
    lengthRegister = args[0].reg;
  } else {
    // No device plays anywhere near 2^31 samples at once.
    const double requested = builtin::toDouble(args, 0, name);
    // Tested as a double, before the conversion to int32_t could go out of range. The upper bound,
    // 1073741823, leaves room for rounding up afterwards.
    if (requested > INT32_MAX / 2 || requested < INT32_MIN) builtin::invalidValue(0, name);
    // The minimum comes first so that it gets aligned too: with minimum 40 and alignment 16, a
    // length of 20 becomes 40 and then 48. The other way round it would end at 40, unaligned.
    length = checkPlayAlignment(checkPlayMinLength(builtin::toInt(args, 0, name)));
  }
  // Tests the rounded length: at an alignment of 16, 131071 becomes 131072 and is refused.
  if (!hold && isPelmora() && static_cast<uint32_t>(length) >= kPlayZeroLimit) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(78), name, 1, kPlayZeroLimit));
  }
  // A rate of -1 stands for a call that gave none.
  const int32_t rate = args.size() == 2 ? getPlayRate(args[1], name, false, 1) : -1;
  // No waveform and all channels suppressed: zeros and hold differ only in the hold flag. R0 as
  // lengthRegister goes with a constant length.
  attachPlay(*result, asmCommands->asmPlay({}, 0, false, false, hold, rate, kAllSuppressed, false, R0, length,
                                           lengthRegister, 0));
  return result;
}

// Throws on every call, whatever the arguments, and points the user to the command table.
CustomFunctions::Result CustomFunctions::setWaveDIO(const Arguments& /*args*/, Scope /*resources*/) {
  throw CustomFunctionsException("setWaveDIO is unsupported. Please use the command table instead.");
}

}  // namespace oxmira

namespace oxmira {

namespace {

// A letter or underscore, then letters, digits and underscores.
bool isCLikeIdentifier(const std::string& name) {
  if (name.empty()) return false;
  // Compares plain character ranges, so the result does not depend on the locale. "wave_1" passes
  // and "1wave" fails.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

// Ties the own core's merged waveform to a fixed index, optionally under a name, and emits a load
// placeholder instead of a play. The arguments are an optional name, the waveforms, then the
// index, which must come last.
CustomFunctions::Result CustomFunctions::assignWaveIndex(const Arguments& args, Scope /*resources*/) {
  const std::string name = "assignWaveIndex";
  checkFunctionSupported(name, kinds::allButQa);
  if (args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(61), name, 2, 0));
  // The name is parsed from a copy, so args.size() in the messages below still gives the count the
  // caller wrote.
  Arguments copy = args;
  const std::optional<std::string> waveName = parseOptionalString(copy);
  if (waveName) {
    if (!isCLikeIdentifier(*waveName)) throw CustomFunctionsException(errMsg[ErrorMessageT(254)]);
    // insert reports whether the name is new, so test and registration are one step. A second use
    // of a name is an error.
    if (!indexedWaveNames.insert(*waveName).second) {
      throw CustomFunctionsException(errMsg.format(ErrorMessageT(255), *waveName));
    }
  }
  if (copy.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(61), name, 2, args.size()));
  PlayArgs playArgs(config, *wavetable, warningCallback, name, false);
  const PlayArgs::Iterator pos = playArgs.parse(copy);
  // The waveforms took every argument: there is no index to give.
  if (pos == copy.cend()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(61), name, 2, args.size()));
  if (!builtin::isConstant(*pos)) throw CustomFunctionsException(errMsg.format(ErrorMessageT(149), name));
  const int32_t index = builtin::toInt(*pos, static_cast<std::size_t>(pos - copy.cbegin()), name);
  if (pos + 1 != copy.cend()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(150), name));
  auto result = makeEvalResults(eVOID);
  // The name and index have been checked by now, but no waveform is merged and no index assigned.
  if (playArgs.hasArgValue) return result;

  const int32_t maxLength = playArgs.getMaxSampleLength();
  const std::size_t ownCore = config.deviceIndex;
  Arguments values;
  uint32_t suppress = kAllSuppressed;
  if (ownCore < playArgs.coreAssignments.size()) {
    values = waveValues(playArgs.coreAssignments[ownCore]);
    suppress = suppressMask(playArgs.coreAssignments[ownCore]);
  }
  const auto minIndexed = static_cast<int32_t>(deviceConstants.minIndexedWaveLength);
  std::shared_ptr<WaveformFront> merged;
  if (!values.empty()) {
    merged = mergeWaveforms(values, playArgs.channelsPerCore, false, name, maxLength, false);
    merged->load = true;
    const bool emptyFirst = firstChannelEmpty(values);
    // The play configuration is encoded now and kept with the waveform, because no play entry is
    // made here to carry the mask and empty-first flag. The rate is passed as -1.
    merged->playConfig = static_cast<int32_t>(
        asmCommands->genPlayConfig(merged, emptyFirst, true, false, false, -1, suppress, false, 0).encodeCwvf(-1));
    try {
      wavetable->assignWaveIndex(merged, index);
    } catch (const WavetableException& failure) {
      throw CustomFunctionsValueException(failure.what(), static_cast<std::size_t>(pos - copy.cbegin()));
    }
    if (waveName) wavetable->updateWave(merged, *waveName);
    // Set before the length check below, which reads it: the length suggested in an alignment
    // warning is then never under this minimum.
    merged->minLengthSamples = minIndexed;
  }
  checkOffspecWaveLength(merged, minIndexed);
  // The placeholder is added even when the own core has no waveform. It then simply carries no
  // name.
  const AsmList::Asm entry = asmCommands->asmLoadPlaceholder();
  if (merged && entry.node) {
    // Grows the list just far enough for the own core's slot to exist, since writing past the end
    // would be undefined.
    if (entry.node->wavesPerDev.size() <= ownCore) entry.node->wavesPerDev.resize(ownCore + 1);
    entry.node->wavesPerDev[ownCore] = merged->name;
    entry.node->deviceIndex = static_cast<int32_t>(ownCore);
  }
  // The result was made in this method and has no chain yet, so the node is set directly instead
  // of being appended through attachPlay.
  result->node = entry.node;
  result->addAssembler(entry);
  return result;
}

}  // namespace oxmira
