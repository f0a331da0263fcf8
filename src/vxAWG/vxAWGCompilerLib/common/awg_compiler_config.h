#pragma once
// What differs between the AWG sequencer cores the compiler targets, gathered as data: the device kind,
// the configuration a compilation reads and the fixed constants of each kind. Compile stages read these
// records and never test a device model themselves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/types/fwd.h"

#include "vxAWG/vxAWGUtils/raw_wave.h"

namespace oxmira {

// Evaluations made again and again while compiling, in one compilation: those of unrolled loop bodies,
// conditions and steps, of the trial expansions that decide whether a repeat loop is unrolled, and of
// inlined function bodies. Each loop stays within its unroll limit; the budget ends loops within one
// another (and repeat loops nested deeply, each of which evaluates its body twice) and calls that multiply
// before they take unbounded time. It grows with the unroll limit: a single loop at the limit whose body
// makes this many evaluations an iteration (some twelve simple statements) stays within it, and so does a
// loop of a sixth of the limit with thirty statements. An evaluation costs some 100 ns, so the whole budget
// is spent within about a second.
inline constexpr int64_t kRepeatedEvaluationsPerIteration = 64;

// The longest program text a compilation takes, in bytes: the program that fills the largest sequencer's
// instruction memory (32768 instructions), a statement a line (about ten bytes an instruction) with as much
// again of comments and waveform definitions beside them, fits three times over, and the longest text ends
// within about two seconds.
inline constexpr std::size_t kMaxProgramTextBytes = std::size_t{1} << 20;

// The longest instruction list (labels and plays' placeholders included) a compilation hands on from its
// lowering to the cache planner, the optimizer and the assembler, which spend several times what the
// lowering spent on each entry: four times the largest sequencer's instruction memory (32768). The optimizer
// removes unreachable code and unread register writes, not three quarters of a program, so a longer list
// would end with the program too large for the device's memory anyway, seconds later.
inline constexpr std::size_t kMaxPlannedInstructions = std::size_t{1} << 17;

// The most samples (all channels) the waveforms one compilation makes may hold together, in wave memories of
// the target device: 256 times the samples its wave memory holds (128 Mi samples on the kinds with 1 MiB,
// which is the wave memory a WKFEB without the memory option takes; 48 Mi and 16 Mi on the smaller ones). A
// program whose waveforms, the ones it only defines or combines included, pass that much can never be
// uploaded whole; the compiler holds some 9 bytes a sample, and the back end a copy of every waveform played,
// so the bound keeps a compilation within a few GB.
inline constexpr uint64_t kWaveMemoriesPerCompilation = 256;

// One bit per sequencer core generation; 0: no supported sequencer core.
enum class AwgDeviceType : uint32_t {
  none = 0,
  rmden = 1,
  wkfeb = 2,
  rmdut = 4,
  kvtut = 8,
  kvtys = 16,
  kvtuwSg = 32,
  kvten = 64,
  blqen = 128,
  dxren = 256,
};

// Which sequencer of a device a program is for; only the KVTUW model has both.
enum class AwgSequencerType : uint32_t { automatic = 0, qa = 1, sg = 2 };

// "auto", "QA", "SG"; "unknown" for any other value.
std::string toString(AwgSequencerType type);

// The configuration of one compiler; its owner keeps it alive as long as the compiler.
struct AWGCompilerConfig {
  AwgDeviceType deviceType = AwgDeviceType::none;
  // How waveform samples are packed into the program file (from the device properties).
  SampleFormat sampleFormat = SampleFormat::pelmora;
  // The sample rate the program is compiled for; NaN when none is given.
  double sampleRate = std::numeric_limits<double>::quiet_NaN();
  // Base address of wave memory.
  uint32_t memoryOffset = 0;
  // Channels of one play per unit: [0] ordinary plays, [1] plays on the auxiliary outputs.
  std::array<uint16_t, 2> playChannels{2, 4};
  // The sequencer plays through a waveform cache: plays may be prefetched explicitly, and a play without
  // a waveform of its own still gets its entry.
  bool waveformCache = false;
  // Waveforms are played from a FIFO: the built-ins that need random access to wave memory are refused.
  bool fifoPlay = false;
  // Units (two-channel groups) that run the program together, and this unit's index among them.
  uint32_t channelGrouping = 1;
  uint32_t awgIndex = 0;
  uint32_t deviceIndex = 0;
  // Serialise and read back the instruction list and wave table during the compilation.
  bool roundTrip = false;
  // When present: the instruction list after the first optimisation, and the wave table as JSON before
  // the cache planning, are written to these files.
  std::optional<std::string> asmListDumpFile;
  std::optional<std::string> wavetableDumpFile;
  // Installed instrument options ("PZ", "MF", ...).
  std::vector<std::string> deviceOptions;
  // The program plays through the pipeliner (a smaller wave-memory limit on kind 2).
  bool pipeliner = false;
  // Bits 0 to 4 select the instruction-list optimisations (AsmOptimize); every caller sets 0xFF.
  uint64_t optimizerFlags = 0xFF;
  // Printouts on standard output: 0x01 final listing, 0x02 parse tree, 0x04 syntax tree, 0x08 cache-planning
  // tree, 0x10 symbol tables, 0x20 machine code.
  uint64_t debugFlags = 0;
  // Most iterations a loop is unrolled to at compile time.
  uint32_t loopUnrollLimit = 131072;
  // Most repeated evaluations in one compilation (see kRepeatedEvaluationsPerIteration); 0: the unroll limit
  // times kRepeatedEvaluationsPerIteration.
  int64_t repeatedEvaluationBudget = 0;
  // The longest program text a compilation takes (kMaxProgramTextBytes).
  std::size_t maxProgramTextBytes = kMaxProgramTextBytes;
  // The longest lowered instruction list a compilation plans and assembles (kMaxPlannedInstructions).
  std::size_t maxPlannedInstructions = kMaxPlannedInstructions;
  // The most samples the waveforms one compilation makes may hold together; 0: kWaveMemoriesPerCompilation
  // times the device's wave memory (waveformSampleBudget).
  uint64_t maxWaveformSamples = 0;
  // The lowering result (Compiler::getLoweringResult) gathers the text and the values of the program's
  // top-level statements, which only inspections of the lowering read; off, it holds its instructions and
  // play graph alone.
  bool keepLoweringText = false;
  // Annotate instructions with the text of their source line.
  bool sourceLineComments = false;
  // zlib-compress the program text and listing sections of the program file.
  bool compressSections = false;
  // Size limit (32-bit words of sample data; 0: off) and folder of the on-disk cache of parsed wave files.
  int32_t fileCacheSize = 0;
  std::string fileCacheFolder;

  // "RMDEN", "WKFEB", ... as messages name the kind; empty for a value that is no kind.
  static std::string getAwgDeviceTypeString(AwgDeviceType type);
  // The kind of a configuration string ("pelmora", "vantok", ..., "tiskor"), compared ignoring case;
  // any other text throws VXAWGCompilerException "unknown target device '<text>'".
  static AwgDeviceType getAwgDeviceTypeFromString(const std::string& text);
  // "pelmora", "vantok", ...; empty for a value that is no kind.
  static std::string getAwgDeviceTypeConfigString(AwgDeviceType type);
  // "4x2", "2x4" or "1x8" for one, two or four units on kind 2; empty otherwise.
  std::string getChannelGroupingModeString() const;
};

// The fixed constants of one device kind (sizes and lengths in samples unless stated).
struct DeviceConstants {
  AwgDeviceType deviceType = AwgDeviceType::none;
  // The kind requires, and alone supports, FIFO play.
  bool fifoPlay = false;
  // Lowest firmware revision a compiled program needs.
  uint32_t bitstream = 0;
  uint32_t memorySize = 0;
  uint32_t cacheGranularity = 0;
  uint32_t blockSize = 0;
  uint32_t blocksPerWaveform = 0;
  uint32_t blocksPerWaveformFifo = 0;
  uint32_t fixedWaveBlocks = 0;
  uint32_t waveformAlignment = 0;
  uint64_t registerCount = 0;
  uint64_t userRegisterCount = 0;
  uint32_t spare = 0;
  // Cycles of a wait the sequencer spends anyway: shorter waits are unrolled, longer ones load the rest.
  uint32_t waitOverhead = 0;
  uint32_t minPlayLength = 0;
  uint32_t playAlignment = 0;
  // Shortest waveform played on a digital trigger.
  uint32_t minTriggerWaveLength = 0;
  // Shortest waveform that receives a wave index.
  uint32_t minIndexedWaveLength = 0;
  uint32_t bitsPerSample = 0;
  // Pulse counters the program may read.
  uint32_t counterCount = 0;
  uint64_t maxInstructions = 0;
  uint64_t maxWaveforms = 0;
  // Base value that addresses the user registers.
  uint32_t userRegisterBase = 0;
  // Samples per second; the value of DEVICE_SAMPLE_RATE when the configuration gives none.
  double sampleRate = 0.0;
  // 2 to this power selects the external data (the command-table index width); for kinds 2, 16 and 32
  // also the base of the Vorta data constants.
  uint32_t externalDataShift = 0;
  // Extra cycles waited after an oscillator phase reset.
  uint32_t oscResetDelay = 0;
  bool mappedWaveforms = false;
  uint32_t oscillatorCount = 0;
  bool idlePlayKeepsConfig = false;

  bool operator==(const DeviceConstants&) const = default;
};

// The constants of `type`; any value other than the nine kinds throws VXAWGCompilerException.
DeviceConstants getDeviceConstants(AwgDeviceType type);
// Samples the wave memory of the kind holds: its bytes over the bytes of one sample.
uint64_t waveMemorySamples(const DeviceConstants& constants);
// The most samples the waveforms of one compilation may hold (AWGCompilerConfig::maxWaveformSamples).
uint64_t waveformSampleBudget(const AWGCompilerConfig& config, const DeviceConstants& constants);

// The kind of sequencer core of a device model and sequencer choice; none for a model without one (and
// for the KVTUW model with the automatic choice, which names no sequencer).
AwgDeviceType toAwgDeviceType(DeviceTypeCode code, AwgSequencerType sequencer);
// "Unsupported device or sequencer type (<model>, sequencer: <choice>)."
std::string makeUnsupportedAwgSequencerErrorMessage(DeviceTypeCode code, AwgSequencerType sequencer);
// The same for the device type text a caller gave: a model this system does not know is named by that text,
// "(unknown device type 'XYZ123', sequencer: auto)", so that the caller sees which text was refused.
std::string makeUnsupportedAwgSequencerErrorMessage(const std::string& givenType, DeviceTypeCode code,
                                                    AwgSequencerType sequencer);

// Node path patterns of the upload of a program to one AWG core; "$device$" stands for the device and
// "$index$" for the core index.
struct AwgPathPatterns {
  std::string elfData;
  std::string elfProgress;
  std::string enable;

  bool operator==(const AwgPathPatterns&) const = default;
};

// What the upload side needs to know of one device kind.
struct AwgDeviceProps {
  AwgDeviceType deviceType = AwgDeviceType::none;
  AwgPathPatterns pathPatterns;
  // Largest program file in bytes the device accepts.
  uint64_t maxElfSize = 0;
  uint32_t memoryOffset = 0;
  SampleFormat sampleFormat = SampleFormat::pelmora;
  bool waveformCache = false;
  // Node pattern of the device's firmware revision, compared with the program's before an upload.
  std::string revisionNode;
};

// The upload description of kind `K`; only kind 2 looks at the device (its "ME" option raises the
// largest program file). Callers pick the instance by switching over toAwgDeviceType.
template <AwgDeviceType K>
AwgDeviceProps getAwgDeviceProps(const DeviceType& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::rmden>(const DeviceType& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::wkfeb>(const DeviceType& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::rmdut>(const DeviceType& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::kvtut>(const DeviceType& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::kvtys>(const DeviceType& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::kvtuwSg>(const DeviceType& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::kvten>(const DeviceType& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::blqen>(const DeviceType& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::dxren>(const DeviceType& device);

// The upload description of the device's kind (the switch over the instances above); kind none throws
// VXAWGCompilerException "Instantiated compiler for unsupported device type".
AwgDeviceProps getAwgDevicePropsOf(AwgDeviceType kind, const DeviceType& device);

}  // namespace oxmira
