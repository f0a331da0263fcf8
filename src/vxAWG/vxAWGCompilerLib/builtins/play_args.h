#pragma once
// The waveform arguments of the play built-ins: which waveform goes to which output channel, per AWG core.
// Channels are numbered from 1 over all cores of the group (channels 1 and 2 are core 0's with two
// channels per core). Two forms exist, chosen by the first argument:
//   implicit  playWave(w1, w2)        each waveform takes the channels after the previous one's
//   explicit  playWave(1, w1, 2, w2)  runs of channel numbers, each followed by its waveform
// A multi-channel waveform of the implicit form holds its further channels with placeholder assignments
// (const -1), which consumers skip when they collect waveforms.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "vxAWG/vxAWGCompilerLib/common/fwd.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"

namespace oxmira {

class PlayArgs {
 public:
  using Iterator = EvalValues::const_iterator;

  // Core-local channel numbers from 1, in argument order; mostly one.
  using Channels = boost::container::small_vector<uint32_t, 2>;
  struct WaveAssignment {
    EvalResultValue value;
    Channels channels;
  };
  // A core's assignments: a play made per statement names a waveform or two on each core, kept in place.
  using Assignments = boost::container::small_vector<WaveAssignment, 2>;

  // `auxLayout` takes the channels per core of the auxiliary outputs. The table, the callback and the name
  // are kept by reference: a PlayArgs lives within the call of the built-in that made it.
  PlayArgs(const AWGCompilerConfig& config, WavetableFront& wavetable,
           const std::function<void(const std::string&)>& warningCallback, const std::string& functionName,
           bool auxLayout);
  PlayArgs(const PlayArgs&) = delete;
  PlayArgs& operator=(const PlayArgs&) = delete;

  // Parses the waveform run at the start of `args` and returns the position just after it, where the
  // trailing arguments start.
  Iterator parse(const EvalValues& args);
  // The longest sample length of the named waveforms; 0 without any.
  int32_t getMaxSampleLength() const;

  // A placeholder assignment: the further channels of a multi-channel waveform.
  static bool isPlaceholder(const EvalResultValue& value) noexcept { return value.varType == eCONST; }

  boost::container::small_vector<Assignments, 4> coreAssignments;
  // Some argument is a parameter of a user function evaluated for its shape: the caller emits nothing.
  bool hasArgValue = false;
  int16_t channelsPerCore = 0;
  int16_t maxChannels = 0;

 private:
  int32_t parseImplicitChannels(Iterator first, Iterator last);
  int32_t parseExplicitChannels(Iterator first, Iterator last);
  bool addChannelWave(int32_t channelIndex, const EvalResultValue& value);
  std::shared_ptr<WaveformFront> secureLoadWaveform(const std::string& name, std::size_t argIndex);

  WavetableFront& wavetable_;
  const std::function<void(const std::string&)>& warningCallback_;
  const std::string& functionName_;
};

// The named waveform and its sample length, as WavetableFront::getWaveformByName and
// getWaveformSampleLength give them (with the latter's errors), found with one lookup of the name.
struct SizedWaveform {
  std::shared_ptr<WaveformFront> wave;
  uint64_t length = 0;
};
SizedWaveform sizedWaveform(const WavetableFront& wavetable, const std::string& name);
inline uint64_t waveformSampleLength(const WavetableFront& wavetable, const std::string& name) {
  return sizedWaveform(wavetable, name).length;
}

// The optional rate after the waveform run (`pos`): one argument is the rate, none the default (-1, or 5
// for an auxiliary play); more is message 240 at the first surplus argument.
int32_t parseOptionalRate(PlayArgs::Iterator begin, PlayArgs::Iterator end, PlayArgs::Iterator& pos,
                          const std::string& functionName, bool auxRate);
// A rate argument: a const or cvar (reduced by 2 for an auxiliary play); any other type is message 159.
int32_t getPlayRate(const EvalResultValue& value, const std::string& functionName, bool auxRate,
                    std::size_t index);
// Takes a trailing string argument off `args`.
std::optional<std::string> parseOptionalString(EvalValues& args);

}  // namespace oxmira
