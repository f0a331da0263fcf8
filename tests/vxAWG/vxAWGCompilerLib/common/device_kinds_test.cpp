// Device kinds: configuration strings, display names, the kind of a device model and sequencer, and the
// upload description of each kind.

#include <gtest/gtest.h>

#include <string>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"

namespace oxmira {
namespace {

using testing::messageOf;

// One expected row per device kind, which the first test compares field by field with what the
// compiler reports for that kind. Of the paths only elfData is spelled out; the progress and
// enable paths are derived from it, so it has to end in "elf/data".
struct KindRow {
  AwgDeviceType kind;
  const char* configString;
  const char* displayName;
  const char* elfData;
  uint64_t maxElfSize;
  uint32_t memoryOffset;
  SampleFormat format;
  bool waveformCache;
  const char* revisionNode;
};

// Shared by each row except that of wkfeb, which reads its revision from a different node.
constexpr const char* kFpga = "/$device$/system/fpgarevision";

// AwgDeviceType::none has no row because asking for its properties throws, which is checked after
// the loop. In these rows waveformCache is true exactly where the format is vantok16, and a
// nonzero memoryOffset goes with the smaller file limit of 0x10000000.
const KindRow kKinds[] = {
    {AwgDeviceType::rmden, "pelmora", "RMDEN", "/$device$/awgs/$index$/elf/data", 0x10000000, 0xD0000000,
     SampleFormat::pelmora, false, kFpga},
    {AwgDeviceType::wkfeb, "vantok", "WKFEB", "/$device$/awgs/$index$/elf/data", 0x10000000, 0x80000000,
     SampleFormat::vantok16, true, "/$device$/system/slaverevision"},
    {AwgDeviceType::rmdut, "brevint", "RMDUT", "/$device$/awgs/$index$/elf/data", 0x10000000, 0xD0000000,
     SampleFormat::pelmora, false, kFpga},
    {AwgDeviceType::kvtut, "suldrax_qa", "KVTUT", "/$device$/qachannels/$index$/generator/elf/data", 0x80000000, 0,
     SampleFormat::suldrax, false, kFpga},
    {AwgDeviceType::kvtys, "suldrax_sg", "KVTYS", "/$device$/sgchannels/$index$/awg/elf/data", 0x80000000, 0,
     SampleFormat::vantok16, true, kFpga},
    {AwgDeviceType::kvtuwSg, "suldrax_qc_sg", "KVTUW (SG)", "/$device$/sgchannels/$index$/awg/elf/data", 0x80000000,
     0, SampleFormat::vantok16, true, kFpga},
    {AwgDeviceType::kvten, "suldrax_li", "KVTEN", "/$device$/raw/awgs/$index$/elf/data", 0x80000000, 0,
     SampleFormat::vantok16, true, kFpga},
    {AwgDeviceType::blqen, "wendrop", "BLQEN", "/$device$/raw/awgs/$index$/elf/data", 0x80000000, 0,
     SampleFormat::vantok16, true, kFpga},
    {AwgDeviceType::dxren, "tiskor", "DXREN", "/$device$/raw/awgs/$index$/elf/data", 0x80000000, 0,
     SampleFormat::vantok16, true, kFpga},
};

TEST(AwgDeviceKinds, NamesStringsAndUploadDescriptions) {
  // Built without a model or options, so the wkfeb row sees its limit without the memory option.
  const DeviceType plain;
  for (const KindRow& row : kKinds) {
    // The rows share the same expectations, so a failure needs the configuration string to tell
    // which kind it came from.
    SCOPED_TRACE(row.configString);
    EXPECT_EQ(AWGCompilerConfig::getAwgDeviceTypeString(row.kind), row.displayName);
    EXPECT_EQ(AWGCompilerConfig::getAwgDeviceTypeConfigString(row.kind), row.configString);
    // The reverse lookup must lead back to the same kind, so no two kinds may share a
    // configuration string.
    EXPECT_EQ(AWGCompilerConfig::getAwgDeviceTypeFromString(row.configString), row.kind);
    const AwgDeviceProps props = getAwgDevicePropsOf(row.kind, plain);
    EXPECT_EQ(props.deviceType, row.kind);
    EXPECT_EQ(props.pathPatterns.elfData, row.elfData);
    // Cuts the 8 characters of "elf/data" and keeps the slash before them:
    // "/$device$/awgs/$index$/elf/data" becomes "/$device$/awgs/$index$/", to which "enable" can
    // be added directly.
    const std::string base = std::string(row.elfData).substr(0, std::string(row.elfData).size() - 8);
    EXPECT_EQ(props.pathPatterns.elfProgress, base + "elf/progress");
    EXPECT_EQ(props.pathPatterns.enable, base + "enable");
    EXPECT_EQ(props.maxElfSize, row.maxElfSize);
    EXPECT_EQ(props.memoryOffset, row.memoryOffset);
    EXPECT_EQ(props.sampleFormat, row.format);
    EXPECT_EQ(props.waveformCache, row.waveformCache);
    EXPECT_EQ(props.revisionNode, row.revisionNode);
  }
  // The memory option raises the largest program file of kind 2 only.
  const DeviceType wkfebMe("WKFEB8", "ME\n");
  // With the option the limit grows eightfold, from 0x10000000 to 0x80000000 bytes; the next line
  // takes the same model without it.
  EXPECT_EQ(getAwgDeviceProps<AwgDeviceType::wkfeb>(wkfebMe).maxElfSize, 0x80000000u);
  EXPECT_EQ(getAwgDeviceProps<AwgDeviceType::wkfeb>(DeviceType("WKFEB8", "")).maxElfSize, 0x10000000u);
  // The template argument selects the kind, not the model held by the DeviceType, so the option
  // changes nothing for rmden.
  EXPECT_EQ(getAwgDeviceProps<AwgDeviceType::rmden>(wkfebMe).maxElfSize, 0x10000000u);

  // The table holds this string in lower case, so the lookup has to accept upper case as well.
  EXPECT_EQ(AWGCompilerConfig::getAwgDeviceTypeFromString("SULDRAX_QC_SG"), AwgDeviceType::kvtuwSg);
  // "suldrax" is only the beginning of four configuration strings. A partial match must be
  // refused, and the message quotes the input.
  EXPECT_EQ(messageOf<VXAWGCompilerException>([] { AWGCompilerConfig::getAwgDeviceTypeFromString("suldrax"); }),
            "unknown target device 'suldrax'");
  // Asking for the display name of a value without a kind gives an empty string, whereas asking
  // for the properties of none throws.
  EXPECT_EQ(AWGCompilerConfig::getAwgDeviceTypeString(static_cast<AwgDeviceType>(3)), "");
  EXPECT_EQ(AWGCompilerConfig::getAwgDeviceTypeString(AwgDeviceType::none), "");
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { getAwgDevicePropsOf(AwgDeviceType::none, plain); }),
            "Instantiated compiler for unsupported device type");
}

// For most models the sequencer makes no difference: Rmden with qa is still rmden, and Kvtut4 with
// sg is still kvtut. Kvtuw is the exception, since sg gives kvtuwSg, qa gives kvtut and automatic
// gives none, as nothing then decides between the two.
TEST(AwgDeviceKinds, MapModelAndSequencerToKind) {
  using enum DeviceTypeCode;
  using S = AwgSequencerType;
  struct Row {
    DeviceTypeCode code;
    AwgSequencerType sequencer;
    AwgDeviceType kind;
  };
  // Codes that differ only by a number can map differently: Wkfeb4 and Wkfeb8 give wkfeb, while
  // the bare Wkfeb gives none.
  const Row rows[] = {
      {Rmd, S::automatic, AwgDeviceType::rmden},     {Rmden, S::qa, AwgDeviceType::rmden},
      {Rmdfeb, S::sg, AwgDeviceType::rmden},         {Rmdor, S::automatic, AwgDeviceType::rmden},
      {Rmdut, S::automatic, AwgDeviceType::rmdut},   {Wkfeb4, S::automatic, AwgDeviceType::wkfeb},
      {Wkfeb8, S::sg, AwgDeviceType::wkfeb},         {Wkfeb, S::automatic, AwgDeviceType::none},
      {Kvtut2, S::automatic, AwgDeviceType::kvtut},  {Kvtut4, S::sg, AwgDeviceType::kvtut},
      {Kvtys2, S::automatic, AwgDeviceType::kvtys},  {Kvtys8, S::qa, AwgDeviceType::kvtys},
      {Kvtuw, S::sg, AwgDeviceType::kvtuwSg},        {Kvtuw, S::qa, AwgDeviceType::kvtut},
      {Kvtuw, S::automatic, AwgDeviceType::none},    {Kvten, S::automatic, AwgDeviceType::kvten},
      {Blqen, S::automatic, AwgDeviceType::blqen},   {Dxren, S::automatic, AwgDeviceType::dxren},
      {Nx4, S::automatic, AwgDeviceType::none},      {Pzor, S::sg, AwgDeviceType::none},
      {Kvt, S::automatic, AwgDeviceType::none},      {Blq, S::automatic, AwgDeviceType::none},
      {Dxr, S::automatic, AwgDeviceType::none},      {Zelm, S::automatic, AwgDeviceType::none},
      {Mirv, S::automatic, AwgDeviceType::none},     {Kvtgib, S::automatic, AwgDeviceType::none},
      {Kvtnoj4, S::automatic, AwgDeviceType::none},  {Unknown, S::automatic, AwgDeviceType::none},
  };
  for (const Row& row : rows) {
    // The code is printed as a number so that a failing row can be found in the table.
    EXPECT_EQ(toAwgDeviceType(row.code, row.sequencer), row.kind) << static_cast<int>(row.code);
  }
  // The automatic sequencer is written "auto" in the message.
  EXPECT_EQ(makeUnsupportedAwgSequencerErrorMessage(Kvtuw, S::automatic),
            "Unsupported device or sequencer type (KVTUW, sequencer: auto).");
  EXPECT_EQ(toString(S::qa), "QA");
  EXPECT_EQ(toString(S::sg), "SG");
  // A value outside the enumeration gets a readable word instead of an exception.
  EXPECT_EQ(toString(static_cast<S>(9)), "unknown");
}

}  // namespace
}  // namespace oxmira
