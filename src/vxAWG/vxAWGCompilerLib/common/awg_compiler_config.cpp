/*
 * Translates between device models, sequencer core kinds and their names, and supplies the records
 * that describe each kind. toAwgDeviceType reduces a model code and a sequencer choice to one
 * kind. That kind then selects the compile constants in getDeviceConstants and the upload
 * description in getAwgDevicePropsOf, and both throw for none. The unsupported-sequencer messages
 * are built apart from these lookups, so a caller that gets none can report the model and the
 * choice it started from. Nothing here changes after start-up. A new kind needs an entry in the
 * name table, in each switch over kinds and among the getAwgDeviceProps instances.
 */
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"

namespace oxmira {

namespace {

// Shared by getDeviceConstants and getAwgDevicePropsOf, so both refuse a kind with the same text.
// The noreturn mark is what lets getAwgDevicePropsOf end with this call instead of a return.
[[noreturn]] void throwUnsupportedKind() {
  OXMIRA_THROW(VXAWGCompilerException("Instantiated compiler for unsupported device type"));
}

// One row serves both directions, text to kind and kind to text. A kind without a row cannot be
// chosen by text and has an empty configuration string; none is left out in this way.
struct KindNames {
  AwgDeviceType kind;
  const char* configString;
};

// In the order in which configuration strings are matched.
constexpr KindNames kKindNames[] = {
    {AwgDeviceType::rmden, "pelmora"},        {AwgDeviceType::wkfeb, "vantok"},
    {AwgDeviceType::rmdut, "brevint"},        {AwgDeviceType::kvtut, "suldrax_qa"},
    {AwgDeviceType::kvtys, "suldrax_sg"},     {AwgDeviceType::kvtuwSg, "suldrax_qc_sg"},
    {AwgDeviceType::kvten, "suldrax_li"},     {AwgDeviceType::blqen, "wendrop"},
    {AwgDeviceType::dxren, "tiskor"},
};

}  // namespace

// Has no default case, so compilers that check enum switches can point out a new enumerator; a
// value outside the enum reaches the last return.
std::string toString(AwgSequencerType type) {
  switch (type) {
    case AwgSequencerType::automatic:
      return "auto";
    case AwgSequencerType::qa:
      return "QA";
    case AwgSequencerType::sg:
      return "SG";
  }
  return "unknown";
}

AwgDeviceType AWGCompilerConfig::getAwgDeviceTypeFromString(const std::string& text) {
  for (const KindNames& names : kKindNames) {
    // The whole text has to match, so "SULDRAX_SG" gives kvtys, while "suldrax" alone or a text
    // with surrounding blanks matches no row and ends in the exception.
    if (boost::algorithm::iequals(text, names.configString)) return names.kind;
  }
  OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(219), text)));
}

std::string AWGCompilerConfig::getAwgDeviceTypeConfigString(AwgDeviceType type) {
  for (const KindNames& names : kKindNames) {
    if (names.kind == type) return names.configString;
  }
  // Reached for none and for combined bits such as 3, which have no row. Unlike the opposite
  // lookup, this one does not throw, so callers have to expect an empty string.
  return "";
}

std::string AWGCompilerConfig::getAwgDeviceTypeString(AwgDeviceType type) {
  switch (type) {
    case AwgDeviceType::rmden:
      return "RMDEN";
    case AwgDeviceType::wkfeb:
      return "WKFEB";
    case AwgDeviceType::rmdut:
      return "RMDUT";
    case AwgDeviceType::kvtut:
      return "KVTUT";
    case AwgDeviceType::kvtys:
      return "KVTYS";
    case AwgDeviceType::kvtuwSg:
      return "KVTUW (SG)";
    case AwgDeviceType::kvten:
      return "KVTEN";
    case AwgDeviceType::blqen:
      return "BLQEN";
    case AwgDeviceType::dxren:
      return "DXREN";
    case AwgDeviceType::none:
      break;
  }
  return "";
}

// Each mode string multiplies out to eight channels. A grouping of 2 joins two units of two
// channels into groups of four, hence "2x4". A grouping of 3 has no mode and gives an empty
// string, as does any grouping on another kind.
std::string AWGCompilerConfig::getChannelGroupingModeString() const {
  if (deviceType != AwgDeviceType::wkfeb) return "";
  switch (channelGrouping) {
    case 1:
      return "4x2";
    case 2:
      return "2x4";
    case 4:
      return "1x8";
    default:
      return "";
  }
}

namespace {

// The kinds 1 and 4, 16 and 32, 64 and 256 differ only in their kind.
DeviceConstants pelmoraConstants() {
  DeviceConstants c;
  c.bitstream = 38322;
  c.memorySize = 131072;
  c.cacheGranularity = 32;
  c.blockSize = 4096;
  c.blocksPerWaveform = 4;
  c.spare = 4444;
  c.minPlayLength = 16;
  c.playAlignment = 8;
  c.minTriggerWaveLength = 0;
  c.minIndexedWaveLength = 16;
  c.counterCount = 0;
  c.maxInstructions = 1024;
  c.userRegisterBase = 0;
  c.sampleRate = 1.8e9;
  c.externalDataShift = 0;
  c.oscResetDelay = 0;
  c.mappedWaveforms = false;
  c.oscillatorCount = 0;
  c.idlePlayKeepsConfig = false;
  return c;
}

// What the kinds 2 to 256 share; each kind then sets what differs.
DeviceConstants vantokFamilyConstants() {
  // Fields not set here, such as fifoPlay and deviceType, keep the defaults of the struct until
  // getDeviceConstants fills them in. Changing a value here changes every kind that does not
  // override it.
  DeviceConstants c;
  c.bitstream = 69878;
  c.memorySize = 393216;
  c.cacheGranularity = 64;
  c.blockSize = 4096;
  c.blocksPerWaveform = 4;
  c.spare = 3333;
  c.minPlayLength = 32;
  c.playAlignment = 16;
  c.minTriggerWaveLength = 128;
  c.minIndexedWaveLength = 32;
  c.counterCount = 2;
  c.maxInstructions = 32768;
  c.userRegisterBase = 1165;
  c.sampleRate = 2.0e9;
  c.externalDataShift = 12;
  c.oscResetDelay = 3;
  c.mappedWaveforms = true;
  c.oscillatorCount = 8;
  c.idlePlayKeepsConfig = true;
  return c;
}

}  // namespace

// Works in two steps: the switch copies a family's constants and overrides what differs, then the
// tail sets what is equal for all kinds.
DeviceConstants getDeviceConstants(AwgDeviceType type) {
  DeviceConstants c;
  switch (type) {
    case AwgDeviceType::rmden:
    case AwgDeviceType::rmdut:
      c = pelmoraConstants();
      break;
    case AwgDeviceType::wkfeb:
      // The family copy has to come first in a case because it replaces the whole record; a
      // fifoPlay set before it would be lost.
      c = vantokFamilyConstants();
      c.fifoPlay = true;
      c.bitstream = 70147;
      c.memorySize = 1048576;
      c.maxInstructions = 16384;
      c.sampleRate = 2.4e9;
      c.externalDataShift = 10;
      c.oscResetDelay = 5;
      c.oscillatorCount = 0;
      break;
    case AwgDeviceType::kvtut:
      // The required firmware revision, the sample rate and the play lengths stay those of the
      // family.
      c = vantokFamilyConstants();
      c.memorySize = 1048576;
      c.maxInstructions = 16384;
      c.externalDataShift = 10;
      c.oscResetDelay = 0;
      c.oscillatorCount = 6;
      c.idlePlayKeepsConfig = false;
      break;
    case AwgDeviceType::kvtys:
    case AwgDeviceType::kvtuwSg:
      c = vantokFamilyConstants();
      c.bitstream = 70146;
      c.blocksPerWaveform = 104;
      c.minIndexedWaveLength = 16;
      break;
    case AwgDeviceType::kvten:
    case AwgDeviceType::dxren:
      c = vantokFamilyConstants();
      // Small blocks in large number: 24576 blocks of 16 come to 393216, exactly the family's
      // memorySize, so a change to one of the three affects this match.
      c.cacheGranularity = 16;
      c.blockSize = 16;
      c.blocksPerWaveform = 24576;
      c.minIndexedWaveLength = 16;
      break;
    case AwgDeviceType::blqen:
      c = vantokFamilyConstants();
      // Lengths here are multiples of 48 instead of 16: the shortest play is two units (96), the
      // shortest triggered waveform eight (384). The 8192 blocks of 48 again come to the
      // memorySize of 393216.
      c.cacheGranularity = 48;
      c.blockSize = 48;
      c.blocksPerWaveform = 8192;
      c.minPlayLength = 96;
      c.playAlignment = 48;
      c.minTriggerWaveLength = 384;
      c.minIndexedWaveLength = 96;
      c.sampleRate = 12.0e9;
      break;
    case AwgDeviceType::none:
      throwUnsupportedKind();
  }
  // Every case sets a nonzero bitstream, so zero means that no case matched, for example for the
  // value 3. A new kind therefore needs a nonzero bitstream too.
  if (c.bitstream == 0) {
    throwUnsupportedKind();
  }
  // Set after the switch, since the family copies leave deviceType at none. It is also what tells
  // apart kinds that share a case, such as rmden and rmdut.
  c.deviceType = type;
  c.blocksPerWaveformFifo = 2;
  c.fixedWaveBlocks = 16;
  c.waveformAlignment = 64;
  c.registerCount = 16;
  c.userRegisterCount = 1024;
  c.waitOverhead = 6;
  c.bitsPerSample = 16;
  c.maxWaveforms = 16000;
  return c;
}

// With 16 bits a sample, 1048576 bytes hold 524288 samples. The lower bound of 1 keeps the
// division defined for a record whose bitsPerSample is below 8, such as a default-constructed one.
uint64_t waveMemorySamples(const DeviceConstants& constants) {
  return constants.memorySize / std::max<uint32_t>(constants.bitsPerSample / 8, 1);
}

// A nonzero configured limit is taken as it is, even above the derived one. Otherwise the product
// is formed in 64 bits: 256 times 196608 samples gives 50331648 for a memory of 393216 bytes.
uint64_t waveformSampleBudget(const AWGCompilerConfig& config, const DeviceConstants& constants) {
  if (config.maxWaveformSamples != 0) return config.maxWaveformSamples;
  return kWaveMemoriesPerCompilation * waveMemorySamples(constants);
}

// The sequencer choice matters for Kvtuw alone; the other models ignore it, so Kvtut2 with sg
// still gives kvtut. Unlisted codes give none rather than an exception, which leaves the refusal
// to the caller.
AwgDeviceType toAwgDeviceType(DeviceTypeCode code, AwgSequencerType sequencer) {
  switch (code) {
    case DeviceTypeCode::Rmd:
    case DeviceTypeCode::Rmden:
    case DeviceTypeCode::Rmdfeb:
    case DeviceTypeCode::Rmdor:
      return AwgDeviceType::rmden;
    case DeviceTypeCode::Rmdut:
      return AwgDeviceType::rmdut;
    case DeviceTypeCode::Wkfeb4:
    case DeviceTypeCode::Wkfeb8:
      return AwgDeviceType::wkfeb;
    case DeviceTypeCode::Kvtut2:
    case DeviceTypeCode::Kvtut4:
      return AwgDeviceType::kvtut;
    case DeviceTypeCode::Kvtys2:
    case DeviceTypeCode::Kvtys4:
    case DeviceTypeCode::Kvtys8:
      return AwgDeviceType::kvtys;
    case DeviceTypeCode::Kvtuw:
      if (sequencer == AwgSequencerType::sg) return AwgDeviceType::kvtuwSg;
      // The QA side of this model shares the kind of the Kvtut models, and with it their constants
      // and node paths; only the SG side has a kind of its own.
      if (sequencer == AwgSequencerType::qa) return AwgDeviceType::kvtut;
      return AwgDeviceType::none;
    case DeviceTypeCode::Kvten:
      return AwgDeviceType::kvten;
    case DeviceTypeCode::Blqen:
      return AwgDeviceType::blqen;
    case DeviceTypeCode::Dxren:
      return AwgDeviceType::dxren;
    default:
      return AwgDeviceType::none;
  }
}

namespace {
std::string unsupportedText(const std::string& model, AwgSequencerType sequencer) {
  return "Unsupported device or sequencer type (" + model + ", sequencer: " + toString(sequencer) + ").";
}
}  // namespace

std::string makeUnsupportedAwgSequencerErrorMessage(DeviceTypeCode code, AwgSequencerType sequencer) {
  return unsupportedText(toString(code), sequencer);
}

std::string makeUnsupportedAwgSequencerErrorMessage(const std::string& givenType, DeviceTypeCode code,
                                                    AwgSequencerType sequencer) {
  // Both codes lack a model name worth showing, so the caller's own text is quoted instead. For
  // any other code givenType is ignored.
  const bool known = code != DeviceTypeCode::Unknown && code != DeviceTypeCode::None;
  return unsupportedText(known ? toString(code) : "unknown device type '" + givenType + "'", sequencer);
}

namespace {

// `unit` is either empty or ends in a slash, because the node names are appended directly:
// "sgchannels" with "awg/" gives "/$device$/sgchannels/$index$/awg/elf/data", and "awgs" with an
// empty unit gives "/$device$/awgs/$index$/elf/data".
AwgPathPatterns pathPatternsUnder(const std::string& core, const std::string& unit) {
  const std::string base = "/$device$/" + core + "/$index$/" + unit;
  return {base + "elf/data", base + "elf/progress", base + "enable"};
}

// Built once at start-up and only read afterwards.
const AwgPathPatterns kDefaultPatterns = pathPatternsUnder("awgs", "");
const AwgPathPatterns kQaChannelPatterns = pathPatternsUnder("qachannels", "generator/");
const AwgPathPatterns kSgChannelPatterns = pathPatternsUnder("sgchannels", "awg/");
const AwgPathPatterns kRawAwgPatterns = pathPatternsUnder("raw/awgs", "");

// Sizes in bytes, 256 MiB and 2 GiB. The larger one does not fit a signed 32-bit integer, and it
// equals the wkfeb memory offset in digits only: that one is an address.
constexpr uint64_t kSmallElf = 0x10000000;
constexpr uint64_t kLargeElf = 0x80000000;
const std::string kFpgaRevision = "/$device$/system/fpgarevision";

// The braces fill AwgDeviceProps by position, so the order has to follow its fields. At the calls,
// maxElfSize and memoryOffset are neighbouring integers, and swapping their constants would still
// compile.
AwgDeviceProps makeProps(AwgDeviceType kind, const AwgPathPatterns& patterns, uint64_t maxElfSize,
                         uint32_t memoryOffset, SampleFormat format, bool waveformCache, std::string revisionNode) {
  return {kind, patterns, maxElfSize, memoryOffset, format, waveformCache, std::move(revisionNode)};
}

}  // namespace

template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::rmden>(const DeviceType&) {
  return makeProps(AwgDeviceType::rmden, kDefaultPatterns, kSmallElf, 0xD0000000, SampleFormat::pelmora, false,
                   kFpgaRevision);
}
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::rmdut>(const DeviceType&) {
  return makeProps(AwgDeviceType::rmdut, kDefaultPatterns, kSmallElf, 0xD0000000, SampleFormat::pelmora, false,
                   kFpgaRevision);
}
// The one instance that depends on the device itself: the option raises the file limit from 256
// MiB to 2 GiB. It also reads its firmware revision from a node of its own.
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::wkfeb>(const DeviceType& device) {
  return makeProps(AwgDeviceType::wkfeb, kDefaultPatterns, device.hasOption(DeviceOption::Me) ? kLargeElf : kSmallElf,
                   0x80000000, SampleFormat::vantok16, true, "/$device$/system/slaverevision");
}
// Uses the generator nodes below the QA channels, and is the only instance with the suldrax sample
// format. It has no waveform cache, unlike the other kinds with the large file limit.
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::kvtut>(const DeviceType&) {
  return makeProps(AwgDeviceType::kvtut, kQaChannelPatterns, kLargeElf, 0, SampleFormat::suldrax, false,
                   kFpgaRevision);
}
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::kvtys>(const DeviceType&) {
  return makeProps(AwgDeviceType::kvtys, kSgChannelPatterns, kLargeElf, 0, SampleFormat::vantok16, true,
                   kFpgaRevision);
}
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::kvtuwSg>(const DeviceType&) {
  return makeProps(AwgDeviceType::kvtuwSg, kSgChannelPatterns, kLargeElf, 0, SampleFormat::vantok16, true,
                   kFpgaRevision);
}
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::kvten>(const DeviceType&) {
  return makeProps(AwgDeviceType::kvten, kRawAwgPatterns, kLargeElf, 0, SampleFormat::vantok16, true,
                   kFpgaRevision);
}
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::blqen>(const DeviceType&) {
  return makeProps(AwgDeviceType::blqen, kRawAwgPatterns, kLargeElf, 0, SampleFormat::vantok16, true,
                   kFpgaRevision);
}
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceType::dxren>(const DeviceType&) {
  return makeProps(AwgDeviceType::dxren, kRawAwgPatterns, kLargeElf, 0, SampleFormat::vantok16, true,
                   kFpgaRevision);
}

// Turns a kind known at run time into the matching template instance, which has to be named at
// compile time. None and values outside the enum leave the switch and throw.
AwgDeviceProps getAwgDevicePropsOf(AwgDeviceType kind, const DeviceType& device) {
  switch (kind) {
    case AwgDeviceType::rmden:
      return getAwgDeviceProps<AwgDeviceType::rmden>(device);
    case AwgDeviceType::wkfeb:
      return getAwgDeviceProps<AwgDeviceType::wkfeb>(device);
    case AwgDeviceType::rmdut:
      return getAwgDeviceProps<AwgDeviceType::rmdut>(device);
    case AwgDeviceType::kvtut:
      return getAwgDeviceProps<AwgDeviceType::kvtut>(device);
    case AwgDeviceType::kvtys:
      return getAwgDeviceProps<AwgDeviceType::kvtys>(device);
    case AwgDeviceType::kvtuwSg:
      return getAwgDeviceProps<AwgDeviceType::kvtuwSg>(device);
    case AwgDeviceType::kvten:
      return getAwgDeviceProps<AwgDeviceType::kvten>(device);
    case AwgDeviceType::blqen:
      return getAwgDeviceProps<AwgDeviceType::blqen>(device);
    case AwgDeviceType::dxren:
      return getAwgDeviceProps<AwgDeviceType::dxren>(device);
    case AwgDeviceType::none:
      break;
  }
  throwUnsupportedKind();
}

}  // namespace oxmira
