/*
 * Sorts the arguments of a play call into one list of waveform assignments per core. `parse` finds
 * the stretch of arguments that holds waveforms, reads it with implicit or explicit channel
 * numbers, and returns the position behind it, where `parseOptionalRate` can go on. Both readers
 * load the named waveforms through the wave table, because the channel count decides what is
 * allowed. `getMaxSampleLength` works on the lists that `parse` has filled. Most refusals carry
 * the index of the argument at fault.
 */
#include "vxAWG/vxAWGCompilerLib/builtins/play_args.h"

#include <algorithm>
#include <map>

#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/syntax/var_type.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {
namespace {

// A plain string counts as a waveform name, so a trailing string with another meaning has to come
// off through `parseOptionalString` before `parse` runs.
bool isWaveArgument(const EvalResultValue& value) noexcept {
  return value.varType == eWAVE || value.varType == eSTRING;
}

}  // namespace

PlayArgs::PlayArgs(const AWGCompilerConfig& config, WavetableFront& wavetable,
                   const std::function<void(const std::string&)>& warningCallback, const std::string& functionName,
                   bool auxLayout)
    : channelsPerCore(static_cast<int16_t>(config.playChannels[auxLayout ? 1 : 0])),
      wavetable_(wavetable),
      warningCallback_(warningCallback),
      functionName_(functionName) {
  // A grouping of 0 counts as one core. With a grouping of 2 and 2 channels per core,
  // `maxChannels` becomes 4.
  const uint32_t cores = std::clamp<uint32_t>(config.channelGrouping, 1, 4);
  maxChannels = static_cast<int16_t>(cores * static_cast<uint32_t>(std::max<int16_t>(channelsPerCore, 1)));
  // Later code divides by this value, so it must be at least 1.
  if (channelsPerCore <= 0) channelsPerCore = 1;
  coreAssignments.resize(cores);
}

PlayArgs::Iterator PlayArgs::parse(const EvalValues& args) {
  if (args.empty()) throw CustomFunctionsException(errMsg.format(ErrorMessageT(157), functionName_));
  // The run ends behind the last waveform argument, and numbers after it stay for the caller: in
  // `1, a, 2, b, 3` the run stops after `b` and 3 is left as the rate. `hasArgValue` looks at the
  // whole list, not just the run.
  Iterator runEnd = args.begin();
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (isWaveArgument(*it)) runEnd = it + 1;
    if (it->varSubType == eSUBARG) hasArgValue = true;
  }
  // Without any waveform argument the whole list becomes the run, so the explicit reader gets to
  // refuse it.
  if (runEnd == args.begin()) runEnd = args.end();
  const int32_t count = isWaveArgument(args.front()) ? parseImplicitChannels(args.begin(), runEnd)
                                                      : parseExplicitChannels(args.begin(), runEnd);
  // Only the explicit form can exceed the limit here, as a channel may recur in a later group; the
  // implicit form has already refused a channel past the end.
  if (count > maxChannels) {
    throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(158), functionName_, maxChannels, count), 0);
  }
  return runEnd;
}

// Hands out channels from left to right, each waveform taking as many as it has. With 2 channels
// per core, a two-channel `a` followed by a one-channel `b` puts `a` on channel 0, a placeholder
// on 1 and `b` on 2, the first channel of the second core; the result is 3.
int32_t PlayArgs::parseImplicitChannels(Iterator first, Iterator last) {
  int32_t channel = 0;
  for (auto it = first; it != last; ++it) {
    const auto position = static_cast<std::size_t>(it - first);
    if (builtin::isNumber(*it)) {
      throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(240), functionName_), position);
    }
    if (!addChannelWave(channel, *it)) {
      throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(238), channel + 1, maxChannels), position);
    }
    const std::string name = builtin::waveName(*it);
    // Such an entry names no waveform to load and takes up exactly one channel.
    if (it->varSubType == eSUBARG || name.empty()) {
      ++channel;
      continue;
    }
    const auto wave = secureLoadWaveform(name, position);
    const int32_t channels = std::max<int32_t>(wave->signal.channels, 1);
    // Marks a channel that the preceding waveform already fills; `getMaxSampleLength` skips these
    // entries.
    const EvalResultValue placeholder{eCONST, eSUBNONE, Value(int32_t{-1}), AsmRegister(-1)};
    for (int32_t k = 1; k < channels; ++k) {
      if (!addChannelWave(channel + k, placeholder)) {
        throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(238), channel + k + 1, maxChannels),
                                            position);
      }
    }
    channel += channels;
  }
  return channel;
}

// Reads groups of channel numbers, each closed by one waveform. The result counts assignments, one
// for each core a group touches, not channels: with 2 channels per core, `1, 2, a` counts 1 and
// `2, 3, a` counts 2.
int32_t PlayArgs::parseExplicitChannels(Iterator first, Iterator last) {
  int32_t count = 0;
  auto it = first;
  while (it != last) {
    if (!builtin::isNumber(*it)) {
      throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(240), functionName_),
                                          static_cast<std::size_t>(it - first));
    }
    std::map<int32_t, Channels> group;
    while (it->varType == eCONST) {
      const auto position = static_cast<std::size_t>(it - first);
      // A constant marked eSUBARG is stepped over and names no channel.
      if (it->varSubType != eSUBARG) {
        const int32_t channel = builtin::toInt(*it, position, functionName_);
        if (channel < 1 || channel > maxChannels) {
          throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(238), channel, maxChannels), position);
        }
        // Channel numbers start at 1, both in the program and within a core: with 2 channels per
        // core, channel 3 is core 1, local channel 1.
        const int32_t core = (channel - 1) / channelsPerCore;
        const auto local = static_cast<uint32_t>((channel - 1) % channelsPerCore + 1);
        Channels& channels = group[core];
        // Duplicates are looked for within the current group only.
        if (std::find(channels.begin(), channels.end(), local) != channels.end()) {
          throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(242), channel), position);
        }
        channels.push_back(local);
      }
      ++it;
      // Numbers with no waveform behind them end the run; this has to be caught before the loop
      // condition reads `*it` again. The reported index is one past the last argument of the run.
      if (it == last) {
        throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(241), functionName_),
                                            static_cast<std::size_t>(last - first));
      }
    }
    const auto position = static_cast<std::size_t>(it - first);
    // A run-time value names no waveform.
    if (it->varType == eVAR && it->varSubType != eSUBARG) {
      throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(157), functionName_), position);
    }
    const std::string name = builtin::waveName(*it);
    if (it->varSubType != eSUBARG && !name.empty()) {
      const auto wave = secureLoadWaveform(name, position);
      // The program names the channels itself here, so a waveform has to bring exactly one signal
      // to put on them.
      if (wave->signal.channels > 1) {
        throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(239), name, 1, wave->signal.channels),
                                            position);
      }
    }
    for (auto& [core, channels] : group) {
      WaveAssignment& assignment = coreAssignments[static_cast<std::size_t>(core)].emplace_back();
      assignment.value = *it;
      assignment.channels.assign(channels.begin(), channels.end());
      ++count;
    }
    ++it;
  }
  return count;
}

// Takes a channel counted from 0 and returns false, adding nothing, when it is out of range; the
// callers turn that into message 238. With 2 channels per core, index 3 becomes core 1, local
// channel 2.
bool PlayArgs::addChannelWave(int32_t channelIndex, const EvalResultValue& value) {
  if (channelIndex < 0 || channelIndex >= maxChannels) return false;
  const auto core = static_cast<std::size_t>(channelIndex / channelsPerCore);
  coreAssignments[core].push_back(
      WaveAssignment{value, {static_cast<uint32_t>(channelIndex % channelsPerCore + 1)}});
  return true;
}

std::shared_ptr<WaveformFront> PlayArgs::secureLoadWaveform(const std::string& name, std::size_t argIndex) {
  auto wave = wavetable_.getWaveformByName(name);
  if (!wave) throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(229), name), argIndex);
  // An ambiguous name only warns, and the waveform found is used.
  if (wave->notUnique) {
    warningCallback_(errMsg.format(ErrorMessageT(237), name, wave->file ? wave->file->path : std::string()));
  }
  // The callers read `signal.channels` right afterwards, so the waveform is loaded first. A wave
  // table failure is rethrown to gain the argument index.
  try {
    wavetable_.loadWaveform(wave);
  } catch (const WavetableException& failure) {
    throw CustomFunctionsValueException(failure.what(), argIndex);
  }
  return wave;
}

int32_t PlayArgs::getMaxSampleLength() const {
  int32_t longest = 0;
  for (const auto& assignments : coreAssignments) {
    for (const WaveAssignment& assignment : assignments) {
      // Ends the measuring of this core only; the next core's list is still read.
      if (assignment.value.varSubType == eSUBARG) break;
      if (isPlaceholder(assignment.value)) continue;
      const std::string name = builtin::waveName(assignment.value);
      if (name.empty()) continue;
      uint64_t length = 0;
      try {
        length = waveformSampleLength(wavetable_, name);
      } catch (const WavetableException& failure) {
        // Assignments do not keep their argument position, so index 0 is reported.
        throw CustomFunctionsValueException(failure.what(), 0);
      }
      // Clamped before narrowing: a length of 3000000000 becomes 2147483647 instead of wrapping to
      // a negative number.
      longest = std::max(longest, static_cast<int32_t>(std::min<uint64_t>(length, INT32_MAX)));
    }
  }
  return longest;
}

// Returns the waveform together with its length, so that the usual case needs a single lookup by
// name.
SizedWaveform sizedWaveform(const WavetableFront& wavetable, const std::string& name) {
  SizedWaveform found;
  found.wave = wavetable.getWaveformByName(std::optional<std::string>(name));
  // A missing or not yet initialised waveform takes the table's own path, which fails as it does.
  if (found.wave && (found.wave->file || !found.wave->genFunc.empty())) {
    found.length = found.wave->signal.length;
  } else {
    found.length = wavetable.getWaveformSampleLength(name);
  }
  return found;
}

int32_t parseOptionalRate(PlayArgs::Iterator begin, PlayArgs::Iterator end, PlayArgs::Iterator& pos,
                          const std::string& functionName, bool auxRate) {
  // The defaults skip `getPlayRate`, so the auxiliary 5 is already on the shifted scale and equals
  // a written rate of 7.
  int32_t rate = auxRate ? 5 : -1;
  if (pos != end) {
    rate = getPlayRate(*pos, functionName, auxRate, static_cast<std::size_t>(pos - begin));
    ++pos;
  }
  // The rate must be the last argument; whatever follows it is refused. `begin` serves only to
  // compute the index, so it has to be the start of the argument list.
  if (pos != end) {
    throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(240), functionName),
                                        static_cast<std::size_t>(pos - begin));
  }
  return rate;
}

int32_t getPlayRate(const EvalResultValue& value, const std::string& functionName, bool auxRate,
                    std::size_t index) {
  if (!builtin::isConstant(value)) {
    throw CustomFunctionsException(errMsg.format(ErrorMessageT(159), functionName, str(value.varType)));
  }
  // An auxiliary rate is lowered by 2, so a written 5 gives 3. The two lowest int32_t values are
  // returned unshifted, because the subtraction would overflow.
  const int32_t rate = builtin::toInt(value, index, functionName);
  // Rates are small indices; anything near the ends of the range is refused by the callers' checks.
  return auxRate ? rate - (rate > INT32_MIN + 1 ? 2 : 0) : rate;
}

// Removes the string from `args`, which invalidates iterators to the last element and the end, so
// call it before taking positions from `parse`. Without a trailing string `args` stays as it is.
std::optional<std::string> parseOptionalString(EvalValues& args) {
  if (args.empty() || args.back().varType != eSTRING) return std::nullopt;
  std::string text = args.back().value.toString();
  args.pop_back();
  return text;
}

}  // namespace oxmira
