/*
 * Turns a device kind into the data that later compile stages read: display texts and a record of
 * fixed constants. The record is built in layers: a base shared by a family of kinds, then the
 * values in which one kind differs, then the values common to all kinds. Each layer writes over
 * the one before, so the order of the assignments matters. The functions keep no state and can be
 * called in any order.
 */
#include "vxAWG/vxAWGCompilerLib/awg_compiler_config.h"

#include "errors/exception.h"

namespace oxmira {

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
  // Reached for `none` and for a number outside the enumeration. The switch has no default label,
  // so a compiler that checks switches over enumerations can point out a new kind without a text.
  return "";
}

std::string AWGCompilerConfig::getChannelGroupingModeString() const {
  // The kind is tested first, so a grouping of 2 on any other kind still gives an empty text.
  if (deviceType != AwgDeviceType::wkfeb) return "";
  switch (channelGrouping) {
    // The text reads groups x channels. A unit has two channels, so 1 unit per group gives four
    // groups of 2, 2 units give two groups of 4 and 4 units give one group of 8.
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
  // A value changed here reaches each of these kinds that does not set its own: a new sampleRate
  // would not touch wkfeb or blqen.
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

DeviceConstants getDeviceConstants(AwgDeviceType type) {
  DeviceConstants c;
  switch (type) {
    case AwgDeviceType::rmden:
    case AwgDeviceType::rmdut:
      c = pelmoraConstants();
      break;
    case AwgDeviceType::wkfeb:
      c = vantokFamilyConstants();
      // The base replaces the whole record, so it has to come before the values set for this kind.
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
      c.cacheGranularity = 16;
      c.blockSize = 16;
      // The blocks together cover memorySize: 16 * 24576 = 393216. For blqen it is 48 * 8192, the
      // same total.
      c.blocksPerWaveform = 24576;
      c.minIndexedWaveLength = 16;
      break;
    case AwgDeviceType::blqen:
      c = vantokFamilyConstants();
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
      OXMIRA_THROW(VXAWGCompilerException("Instantiated compiler for unsupported device type"));
  }
  // A number outside the enumeration matches no case and leaves the record as constructed. Both
  // bases set a bitstream other than 0, so a kind handled above passes.
  if (c.bitstream == 0) {
    OXMIRA_THROW(VXAWGCompilerException("Instantiated compiler for unsupported device type"));
  }
  // Set after the switch because the base records carry no kind; it also tells apart kinds that
  // share a case, such as kvten and dxren.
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

}  // namespace oxmira
