#pragma once
// The contents of a compiled program file beyond its instruction words: the waveform segments in either
// placement, and the bytes of each side section. The compile driver decides which sections a program
// carries and in which order; these functions make each one's bytes (all integers little-endian).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"
#include "vxAWG/vxAWGCompilerLib/nodemaps/node_map.h"
#include "vxAWG/vxAWGUtils/raw_wave.h"

namespace oxmira {

class AsmList;
class ElfWriter;
class SampleCancelCheck;
struct WaveformIR;

namespace program_file {

// Mapped placement (kinds 2 to 256): every used waveform in ascending wave index (stable), each segment at
// its global address; reserve-only waveforms take memory but no file bytes. Both placements ask `cancel`,
// when given, as they pack the samples.
void addWaveformsMapped(ElfWriter& writer, std::vector<std::shared_ptr<WaveformIR>> used,
                        SampleFormat format, SampleCancelCheck* cancel = nullptr);
// Absolute placement (kinds 1 and 4): the used waveforms that are loaded and have samples, in ascending
// global address (stable), tiling wave memory from `firstWaveformOffset` with zero padding between them. A
// waveform that starts below the end of the one before it is a compiler error (VXAWGCompilerException).
void addWaveformsAbsolute(ElfWriter& writer, std::vector<std::shared_ptr<WaveformIR>> used,
                          uint32_t firstWaveformOffset, SampleFormat format, SampleCancelCheck* cancel = nullptr);

// ".linenr": per word-making entry of the final list (labels, comments, messages and entries without a
// command make none) four 32-bit integers: base + index, index, entry number (counted from 1 over labels
// and word-making entries), source line.
// (A std::string or a KeptString.)
template <class Text = std::string>
Text lineMap(const AsmList& list, int32_t base = 0);
// ".channels": the used-channel mask and the four-channel-mode flag.
std::string channels(uint32_t channelMask, bool fourChannelMode);
// ".nodes" (kinds 1 and 4): per node access its direct address and its size; a node without a direct
// address is a compiler error.
std::string nodes(const std::vector<NodeMapItem>& accesses);
// ".nodes_json": {"nodes":[...]} with each node's own JSON and "modes" (names in ascending mode order).
std::string nodesJson(const std::vector<NodeMapItem>& accesses,
                      const std::unordered_map<NodeMapItem, std::set<AccessMode>>& modes);
// ".required_sample_rate": the rate as one 32-bit IEEE float.
std::string requiredSampleRate(double sampleRate);
// ".wavemem": {} or {"exceedsFpgaMemory":..,"fpgaMemoryUsed":..}.
struct WaveMemoryUse {
  bool exceedsFpgaMemory = false;
  // Fraction of the device's wave memory.
  double fpgaMemoryUsed = 0.0;
};
std::string waveMemory(const std::optional<WaveMemoryUse>& use);
// ".arguments": "destination", "source" (when not empty), "waves" (the empty string when `waves` is empty).
std::string arguments(const std::string& destination, const std::string& source,
                      const std::vector<std::string>& waves);
// ".version_json": "compiler", "target", "bitstream", then "external_triggering" for trigger mode 1 ("dio")
// or 2 ("vorta"), then "required_options" when there are any (in ascending order).
std::string versionJson(AwgDeviceType kind, uint32_t bitstream, int32_t externalTriggerMode,
                        const std::vector<std::string>& requiredOptions);
// ".version_bin": compiler version, the four-letter core tag, the bitstream, 0.
std::string versionBin(AwgDeviceType kind, uint32_t bitstream);
// "vantok", "suldrax", "wendrop", "tiskor" or "pelmora".
std::string targetName(AwgDeviceType kind);
// ".c" and ".asm" when compressed sections are asked for: one zlib stream at level 9. A failure is
// message 30 with `outputFileName` (VXAWGCompilerException).
std::string compressed(const std::string& text, const std::string& outputFileName);

}  // namespace program_file
}  // namespace oxmira
