// The predefined constants of each device kind and the static scope's lookup.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"

namespace oxmira {
namespace {

// Marks both a rate that is not configured and a constant that is not defined. NaN compares
// unequal even to itself, so the tests use std::isnan for it.
constexpr double kNoRate = std::numeric_limits<double>::quiet_NaN();

// Keeps a static scope together with the messages it emits, because the scope's callback writes
// into this very vector.
struct KindScope {
  std::shared_ptr<StaticResources> scope;
  std::vector<std::string> warnings;
};

// Builds the scope as a program for that device kind would see it. The result lives on the heap
// because the callback holds the address of its warnings, which must not change when the result is
// returned.
std::unique_ptr<KindScope> constantsOf(AwgDeviceType kind, double sampleRate = kNoRate) {
  auto result = std::make_unique<KindScope>();
  result->scope = std::make_shared<StaticResources>(
      [warnings = &result->warnings](const std::string& message) { warnings->push_back(message); });
  AWGCompilerConfig config;
  config.deviceType = kind;
  config.sampleRate = sampleRate;
  DeviceConstants constants;
  try {
    // For an unknown kind this throws and the constants keep their defaults, so init can still be
    // tried with such a kind.
    constants = getDeviceConstants(kind);
  } catch (const VXAWGCompilerException&) {
    // A kind outside the nine has no constants of its own.
  }
  result->scope->init(config, constants);
  return result;
}

// The constant's value; NaN when the kind does not define it.
double valueOf(const KindScope& kind, const std::string& name) {
  // The qualified call runs the base class lookup and passes by the one in StaticResources, which
  // would add deprecation warnings and set deviceSampleRateUsed as a side effect.
  const Resources::Variable* variable = kind.scope->Resources::getVariable(name);
  return variable == nullptr ? kNoRate : variable->value.toDouble();
}

// The totals catch a constant that is added to or lost from a kind by mistake; anyone changing the
// set on purpose has to adjust them.
TEST(StaticResources, DeclaresEachKindsConstantsWithTruthValuesLast) {
  struct Row {
    AwgDeviceType kind;
    std::size_t total;
  };
  for (const Row& row :
       {Row{AwgDeviceType::rmden, 118}, Row{AwgDeviceType::wkfeb, 119}, Row{AwgDeviceType::rmdut, 131},
        Row{AwgDeviceType::kvtut, 144}, Row{AwgDeviceType::kvtys, 120}, Row{AwgDeviceType::kvtuwSg, 122},
        Row{AwgDeviceType::kvten, 106}, Row{AwgDeviceType::blqen, 106}, Row{AwgDeviceType::dxren, 106}}) {
    const auto kind = constantsOf(row.kind);
    const auto& variables = kind->scope->getVariables();
    EXPECT_EQ(variables.size(), row.total) << static_cast<int>(row.kind);
    // The order of declaration is fixed as well: "true" and then "false" close the list and carry
    // the boolean subtype, which the first entry does not.
    EXPECT_EQ(variables.back().name, "false");
    EXPECT_EQ(variables[variables.size() - 2].name, "true");
    EXPECT_EQ(variables.back().subType, eSUBBOOL);
    EXPECT_EQ(variables.front().subType, eSUBNONE);
  }
  // With a configured rate this kind gains DEVICE_SAMPLE_RATE, one more than the 119 above.
  EXPECT_EQ(constantsOf(AwgDeviceType::wkfeb, 2.0e9)->scope->getVariables().size(), 120u);
  // A kind outside the nine gets only what every kind, or every kind but 8, has.
  EXPECT_EQ(constantsOf(AwgDeviceType(3))->scope->getVariables().size(), 101u);
}

TEST(StaticResources, ValuesDependOnTheKind) {
  const auto rmden = constantsOf(AwgDeviceType::rmden);
  const auto wkfeb = constantsOf(AwgDeviceType::wkfeb);
  const auto rmdut = constantsOf(AwgDeviceType::rmdut);
  const auto kvtut = constantsOf(AwgDeviceType::kvtut);
  const auto kvtys = constantsOf(AwgDeviceType::kvtys);
  const auto kvtuw = constantsOf(AwgDeviceType::kvtuwSg);
  const auto kvten = constantsOf(AwgDeviceType::kvten);
  const auto blqen = constantsOf(AwgDeviceType::blqen);
  // This kind has no rate of its own, so without a configured one the constant is left out
  // altogether. Others, such as rmden below, define it even when the configuration holds NaN.
  EXPECT_TRUE(std::isnan(valueOf(*wkfeb, "DEVICE_SAMPLE_RATE")));
  EXPECT_EQ(valueOf(*constantsOf(AwgDeviceType::wkfeb, 2.0e9), "DEVICE_SAMPLE_RATE"), 2.0e9);
  EXPECT_EQ(valueOf(*rmden, "DEVICE_SAMPLE_RATE"), 1.8e9);
  EXPECT_EQ(valueOf(*blqen, "DEVICE_SAMPLE_RATE"), 1.2e10);
  // Each of these is one bit, so number 15 is 2 to the 15th, or 32768, and ALL sets the sixteen
  // bits 0 to 15, giving 65535.
  EXPECT_EQ(valueOf(*kvtut, "QA_INT_15"), 32768);
  EXPECT_EQ(valueOf(*kvtut, "QA_INT_ALL"), 65535);
  EXPECT_EQ(valueOf(*kvtut, "QA_GEN_ALL"), 65535);
  EXPECT_EQ(valueOf(*rmdut, "QA_INT_9"), 512);
  // Ten bits here, 0 to 9, so ALL is 1023 and there is no number 10.
  EXPECT_EQ(valueOf(*rmdut, "QA_INT_ALL"), 1023);
  EXPECT_TRUE(std::isnan(valueOf(*rmdut, "QA_INT_10")));
  for (const char* name : {"AWG_CHAN1", "AWG_MARKER1", "AWG_OSC_PHASE_START", "AWG_USERREG_SWEEP_COUNT0"}) {
    EXPECT_TRUE(std::isnan(valueOf(*kvtut, name))) << name;
    EXPECT_FALSE(std::isnan(valueOf(*kvtys, name))) << name;
  }
  EXPECT_EQ(valueOf(*kvtys, "AWG_USERREG_SWEEP_COUNT1"), 36);
  // Zero is a genuine value for some constants, which is why valueOf reports absence as NaN and
  // not as 0.
  EXPECT_EQ(valueOf(*rmdut, "VORTA_DATA_RAW"), 0);
  EXPECT_EQ(valueOf(*kvtut, "VORTA_DATA_RAW"), 0);
  EXPECT_EQ(valueOf(*wkfeb, "VORTA_DATA_RAW"), 1024);
  EXPECT_EQ(valueOf(*kvtys, "VORTA_DATA_PROCESSED_B"), 4098);
  EXPECT_EQ(valueOf(*kvtuw, "QA_DATA_PROCESSED"), 4100);
  EXPECT_TRUE(std::isnan(valueOf(*kvtys, "QA_DATA_RAW")));
  EXPECT_TRUE(std::isnan(valueOf(*rmden, "VORTA_DATA_RAW")));
  EXPECT_EQ(valueOf(*kvten, "AWG_RATE_250MHZ"), 3);
  EXPECT_TRUE(std::isnan(valueOf(*kvten, "AWG_RATE_125MHZ")));
  EXPECT_EQ(valueOf(*blqen, "AWG_RATE_750MHZ"), 3);
  // The value is the power of two that divides the sample rate: 1.8 GHz / 2^13 is about 219.7 kHz,
  // which the name rounds to 220.
  EXPECT_EQ(valueOf(*rmden, "AWG_RATE_220KHZ"), 13);
  EXPECT_EQ(valueOf(*wkfeb, "AWG_RATE_2400MHZ"), 0);
  EXPECT_EQ(valueOf(*kvten, "AWG_GRID_TRIGGER"), 32);
  EXPECT_TRUE(std::isnan(valueOf(*kvtys, "AWG_GRID_TRIGGER")));
  // Bit 31 alone, read as a signed 32-bit number, is -2147483648; the matching index constant
  // below holds the bit's position, 31.
  EXPECT_EQ(valueOf(*kvtys, "AWG_TIME_TRIGGER"), -2147483648.0);
  EXPECT_EQ(valueOf(*kvtys, "AWG_TIME_TRIGGER_INDEX"), 31);
  EXPECT_EQ(valueOf(*kvtys, "AWG_DEMODRATE_TRIGGER8"), 1048576);
  EXPECT_EQ(valueOf(*kvtys, "AWG_DEMOD_TRIGGER1_INDEX"), 4);
  EXPECT_EQ(valueOf(*kvtys, "AWG_TRIGGER8"), 128);
  EXPECT_EQ(valueOf(*rmden, "AWG_INTEGRATION_ARM"), 0x3FF0000);
  // These compare exactly, so the constants must be given to full double precision.
  EXPECT_EQ(valueOf(*kvtys, "M_LN10"), 2.302585092994046);
  EXPECT_EQ(valueOf(*kvtys, "M_2_SQRTPI"), 1.1283791670955126);
  EXPECT_EQ(valueOf(*kvtys, "M_SQRT1_2"), 0.7071067811865476);
}

TEST(StaticResources, WarnsOfDeprecatedConstantsAndNotesTheSampleRate) {
  const auto rmden = constantsOf(AwgDeviceType::rmden);
  // Filling the scope does not count as a use of the sample rate; only a lookup does.
  EXPECT_FALSE(rmden->scope->deviceSampleRateUsed);
  for (const char* name :
       {"AWG_MONITOR_TRIGGER", "AWG_INTEGRATION_TRIGGER", "AWG_INTEGRATION_ARM", "M_PI", "nope"}) {
    // The result is ignored, since only the side effect matters: the three deprecated names warn
    // in the order they are asked for, M_PI and the unknown name do not.
    rmden->scope->getVariable(name);
  }
  EXPECT_EQ(rmden->warnings,
            (std::vector<std::string>{
                "constant 'AWG_MONITOR_TRIGGER' is deprecated, please use 'startQA' function",
                "constant 'AWG_INTEGRATION_TRIGGER' is deprecated, please use 'startQA' function",
                "constant 'AWG_INTEGRATION_ARM' is deprecated, please use 'startQA' function"}));
  const auto kvtys = constantsOf(AwgDeviceType::kvtys);
  const auto global = std::make_shared<GlobalResources>(kvtys->scope);
  // A read that starts in a child scope still ends in the static scope's own lookup, so programs
  // get the warning too, here with the name to use instead.
  global->readConst("VORTA_DATA_ZELM_REGISTER", eOUT);
  global->readConst("VORTA_DATA_ZELM_DECODER", eOUT);
  EXPECT_EQ(kvtys->warnings,
            (std::vector<std::string>{
                "constant 'VORTA_DATA_ZELM_REGISTER' is deprecated, please use 'VORTA_DATA_PROCESSED_A'",
                "constant 'VORTA_DATA_ZELM_DECODER' is deprecated, please use 'VORTA_DATA_PROCESSED_B'"}));
  // Reading other constants leaves the flag alone; the read of DEVICE_SAMPLE_RATE that follows
  // sets it, again through the child scope.
  EXPECT_FALSE(kvtys->scope->deviceSampleRateUsed);
  global->readConst("DEVICE_SAMPLE_RATE", eOUT);
  EXPECT_TRUE(kvtys->scope->deviceSampleRateUsed);
  // The flag notes the read even where the constant does not exist.
  const auto wkfeb = constantsOf(AwgDeviceType::wkfeb);
  EXPECT_EQ(wkfeb->scope->getVariable("DEVICE_SAMPLE_RATE"), nullptr);
  EXPECT_TRUE(wkfeb->scope->deviceSampleRateUsed);
}

TEST(DeviceConstants, KnowTheNineKindsOnly) {
  EXPECT_EQ(getDeviceConstants(AwgDeviceType::kvtuwSg).externalDataShift, 12u);
  EXPECT_EQ(getDeviceConstants(AwgDeviceType::kvtut).sampleRate, 2.0e9);
  // Both "none" and a number that belongs to no kind are refused with an exception rather than
  // given default constants; constantsOf above relies on that.
  EXPECT_THROW(getDeviceConstants(AwgDeviceType::none), VXAWGCompilerException);
  EXPECT_THROW(getDeviceConstants(AwgDeviceType(3)), VXAWGCompilerException);
}

}  // namespace
}  // namespace oxmira
