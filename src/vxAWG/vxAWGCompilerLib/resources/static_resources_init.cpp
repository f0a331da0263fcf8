// The predefined constants of the sequencer language, per device kind.

#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"

namespace oxmira {
namespace {

using Constant = std::pair<std::string, double>;

// Kind masks: each device kind is one bit.
constexpr uint32_t kindBit(AwgDeviceType type) {
  // The enumerator's value is used as the mask itself, without a shift, so kinds combine with |
  // and are tested with & only while each enumerator has a bit of its own.
  return static_cast<uint32_t>(type);
}
constexpr uint32_t kRmden = kindBit(AwgDeviceType::rmden), kWkfeb = kindBit(AwgDeviceType::wkfeb),
                   kRmdut = kindBit(AwgDeviceType::rmdut), kKvtut = kindBit(AwgDeviceType::kvtut),
                   kKvtys = kindBit(AwgDeviceType::kvtys), kKvtuw = kindBit(AwgDeviceType::kvtuwSg),
                   kKvten = kindBit(AwgDeviceType::kvten), kBlqen = kindBit(AwgDeviceType::blqen),
                   kDxren = kindBit(AwgDeviceType::dxren);
constexpr uint32_t kAllKinds = ~uint32_t{0};
// Stands for a kind outside the nine, which only the steps for every kind (or every kind but 8) reach.
constexpr uint32_t kOtherKind = uint32_t{1} << 31;

// Binds one scope to one kind bit, so that init reads as a flat table and the kind is tested in
// one place. Holds the scope by reference and must not outlive it.
class ConstantDeclarer {
 public:
  ConstantDeclarer(Resources& scope, uint32_t kind) : scope_(scope), kind_(kind) {}

  // Declares the constants when the configured kind is one of `kinds`.
  void declare(uint32_t kinds, const std::vector<Constant>& constants) {
    if ((kind_ & kinds) == 0) return;
    for (const auto& [name, value] : constants) scope_.addConst(name, value, eSUBNONE);
  }

  // The names with the values 0, 1, 2, ... in order.
  void declareIndexed(uint32_t kinds, const std::vector<std::string>& names) {
    // The position is the value, so inserting or reordering a name changes the values after it. In
    // the rate lists it is also the power of two that divides the first rate: AWG_RATE_450MHZ
    // stands third, gets 2, and 1800 / 2^2 = 450.
    std::vector<Constant> constants;
    for (std::size_t i = 0; i < names.size(); ++i) constants.emplace_back(names[i], static_cast<double>(i));
    declare(kinds, constants);
  }

 private:
  Resources& scope_;
  uint32_t kind_;
};

// prefix0 .. prefix<count-1> with the values 1, 2, 4, ...
std::vector<Constant> powersOfTwo(const std::string& prefix, int count) {
  std::vector<Constant> constants;
  for (int i = 0; i < count; ++i) constants.emplace_back(prefix + std::to_string(i), std::ldexp(1.0, i));
  return constants;
}

// <prefix>1<suffix> .. <prefix><count><suffix> with the values first, first + 1, ...
std::vector<Constant> numbered(const std::string& prefix, const std::string& suffix, int count, double first,
                               bool powers) {
  // The suffix counts from 1 whatever `first` is. With `powers`, `first` is the exponent of the
  // first value, not the value: first 4 and count 8 give 16 for suffix 1 and 2048 for suffix 8;
  // without it they give 4 to 11.
  std::vector<Constant> constants;
  for (int i = 0; i < count; ++i) {
    const double value = powers ? std::ldexp(1.0, static_cast<int>(first) + i) : first + i;
    constants.emplace_back(prefix + std::to_string(i + 1) + suffix, value);
  }
  return constants;
}

void appendConstants(std::vector<Constant>& to, std::vector<Constant> more) {
  std::move(more.begin(), more.end(), std::back_inserter(to));
}

// The sources of the trigger bits 0 to 31 in bit order; bits 25 to 27 have no mask constant.
std::vector<Constant> triggerIndices() {
  std::vector<Constant> indices{{"AWG_ANA_TRIGGER1_INDEX", 0},
                                {"AWG_ANA_TRIGGER2_INDEX", 1},
                                {"AWG_DIG_TRIGGER1_INDEX", 2},
                                {"AWG_DIG_TRIGGER2_INDEX", 3}};
  appendConstants(indices, numbered("AWG_DEMOD_TRIGGER", "_INDEX", 8, 4, false));
  indices.emplace_back("AWG_DEMODRATEMAX_TRIGGER1_INDEX", 12);
  appendConstants(indices, numbered("AWG_DEMODRATE_TRIGGER", "_INDEX", 8, 13, false));
  appendConstants(indices, {{"AWG_MDS_RE_TRIGGER_INDEX", 21},
                            {"AWG_MDS_FE_TRIGGER_INDEX", 22},
                            {"AWG_MDS_LVL1_TRIGGER_INDEX", 23},
                            {"AWG_MDS_LVL0_TRIGGER_INDEX", 24},
                            {"AWG_VORTA_TRIGGER_INDEX", 25},
                            {"AWG_CNT_TRIGGER0_INDEX", 26},
                            {"AWG_CNT_TRIGGER1_INDEX", 27},
                            {"AWG_MAP_TRIGGER_INDEX", 28},
                            {"AWG_WAIT_TRIGGER_INDEX", 29},
                            {"AWG_TS_TRIGGER_INDEX", 30},
                            {"AWG_TIME_TRIGGER_INDEX", 31}});
  return indices;
}

// A mask named like an index constant is two to the power of that index. The two lists are written
// separately and must be changed together: AWG_MDS_RE_TRIGGER has index 21 and mask 2^21 =
// 2097152.
std::vector<Constant> triggerMasks() {
  // These eight names cover bits 0 to 7 a second time: AWG_TRIGGER3 and AWG_DIG_TRIGGER1 are both
  // 4, AWG_TRIGGER5 and AWG_DEMOD_TRIGGER1 both 16.
  std::vector<Constant> masks = numbered("AWG_TRIGGER", "", 8, 0, true);
  appendConstants(
      masks,
      {{"AWG_ANA_TRIGGER1", 1}, {"AWG_ANA_TRIGGER2", 2}, {"AWG_DIG_TRIGGER1", 4}, {"AWG_DIG_TRIGGER2", 8}});
  appendConstants(masks, numbered("AWG_DEMOD_TRIGGER", "", 8, 4, true));
  masks.emplace_back("AWG_DEMODRATEMAX_TRIGGER1", 4096);
  appendConstants(masks, numbered("AWG_DEMODRATE_TRIGGER", "", 8, 13, true));
  appendConstants(masks, {{"AWG_MDS_RE_TRIGGER", 2097152},
                          {"AWG_MDS_FE_TRIGGER", 4194304},
                          {"AWG_MDS_LVL1_TRIGGER", 8388608},
                          {"AWG_MDS_LVL0_TRIGGER", 16777216},
                          {"AWG_MAP_TRIGGER", 268435456},
                          {"AWG_WAIT_TRIGGER", 536870912},
                          {"AWG_TS_TRIGGER", 1073741824},
                          // Bit 31 read as a signed 32-bit number.
                          {"AWG_TIME_TRIGGER", -2147483648.0}});
  return masks;
}

std::vector<Constant> unitMasks(const std::string& prefix, int units) {
  std::vector<Constant> masks = powersOfTwo(prefix, units);
  // One less than the next power of two sets the bit of every unit: ten units give 1024 - 1 =
  // 1023, sixteen give 65535.
  masks.emplace_back(prefix + "ALL", std::ldexp(1.0, units) - 1);
  masks.emplace_back(prefix + "NONE", 0);
  return masks;
}

// Codes counted up from a base with one set bit; base + 1 and base + 2 each have two names. With
// shift 4 the codes are 16, 17 and 18, then 19 and 20 for the QA names.
std::vector<Constant> vortaData(uint32_t shift, bool withQaData) {
  // The mask keeps the shift within 0 to 31, since shifting a 32-bit value by 32 or more is
  // undefined. The cast reads bit 31 as the sign, so shift 31 gives -2147483648, the same reading
  // as for AWG_TIME_TRIGGER.
  const double base = static_cast<int32_t>(uint32_t{1} << (shift & 31));
  std::vector<Constant> constants{{"VORTA_DATA_RAW", base},
                                  {"VORTA_DATA_ZELM_REGISTER", base + 1},
                                  {"VORTA_DATA_PROCESSED_A", base + 1},
                                  {"VORTA_DATA_ZELM_DECODER", base + 2},
                                  {"VORTA_DATA_PROCESSED_B", base + 2}};
  if (withQaData) {
    appendConstants(constants, {{"QA_DATA_RAW", base + 3}, {"QA_DATA_PROCESSED", base + 4}});
  }
  return constants;
}

}  // namespace

// Lists that declare the same name must have disjoint kinds, or the name is declared twice.
// VORTA_DATA_RAW, for one, comes from three calls below, each for other kinds.
void StaticResources::init(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants) {
  const uint32_t kind = kindBit(config.deviceType);
  // Accepts a single set bit no higher than kDxren. The & clears the lowest set bit, so 6 (binary
  // 110) leaves 4 and fails. A value with several bits would otherwise match the lists of several
  // kinds at once.
  const bool known = kind != 0 && (kind & (kind - 1)) == 0 && kind <= kDxren;
  ConstantDeclarer constants(*this, known ? kind : kOtherKind);

  constants.declareIndexed(
      kRmden | kRmdut,
      {"AWG_RATE_1800MHZ", "AWG_RATE_900MHZ", "AWG_RATE_450MHZ", "AWG_RATE_225MHZ", "AWG_RATE_112MHZ",
       "AWG_RATE_56MHZ", "AWG_RATE_28MHZ", "AWG_RATE_14MHZ", "AWG_RATE_7MHZ", "AWG_RATE_3P5MHZ",
       "AWG_RATE_1P8MHZ", "AWG_RATE_880KHZ", "AWG_RATE_440KHZ", "AWG_RATE_220KHZ"});
  constants.declare(
      kRmden | kRmdut,
      {{"AWG_MONITOR_TRIGGER", 32}, {constAwgIntegrationTrigger, 16}, {"AWG_INTEGRATION_ARM", 0x3FF0000}});
  constants.declareIndexed(
      kWkfeb,
      {"AWG_RATE_2400MHZ", "AWG_RATE_1200MHZ", "AWG_RATE_600MHZ", "AWG_RATE_300MHZ", "AWG_RATE_150MHZ",
       "AWG_RATE_75MHZ", "AWG_RATE_37P5MHZ", "AWG_RATE_18P75MHZ", "AWG_RATE_9P4MHZ", "AWG_RATE_4P5MHZ",
       "AWG_RATE_2P34MHZ", "AWG_RATE_1P2MHZ", "AWG_RATE_586KHZ", "AWG_RATE_293KHZ"});
  constants.declareIndexed(
      kKvtut | kKvtys | kKvtuw,
      {"AWG_RATE_2000MHZ", "AWG_RATE_1000MHZ", "AWG_RATE_500MHZ", "AWG_RATE_250MHZ", "AWG_RATE_125MHZ",
       "AWG_RATE_62P5MHZ", "AWG_RATE_31P25MHZ", "AWG_RATE_15P63MHZ", "AWG_RATE_7P81MHZ", "AWG_RATE_3P9MHZ",
       "AWG_RATE_1P95MHZ", "AWG_RATE_976KHZ", "AWG_RATE_488KHZ", "AWG_RATE_244KHZ"});
  constants.declare(kRmdut, unitMasks("QA_INT_", 10));
  constants.declare(kRmdut, {{"VORTA_DATA_RAW", 0}});
  constants.declare(kKvtut, unitMasks("QA_INT_", 16));
  constants.declare(kKvtut, unitMasks("QA_GEN_", 16));
  constants.declare(kKvtut, {{"VORTA_DATA_RAW", 0}});
  constants.declareIndexed(kKvten | kDxren,
                           {"AWG_RATE_2000MHZ", "AWG_RATE_1000MHZ", "AWG_RATE_500MHZ", "AWG_RATE_250MHZ"});
  constants.declareIndexed(kBlqen,
                           {"AWG_RATE_6000MHZ", "AWG_RATE_3000MHZ", "AWG_RATE_1500MHZ", "AWG_RATE_750MHZ"});
  // The list is built before declare tests the kind, so vortaData runs for every device and has to
  // cope with whatever shift the device constants hold.
  constants.declare(kWkfeb | kKvtys | kKvtuw, vortaData(deviceConstants.externalDataShift, kind == kKvtuw));

  // NaN stands for a rate that was not configured. A configured rate is declared for every kind;
  // without one the device's own rate is used, except for kWkfeb, which then gets no
  // DEVICE_SAMPLE_RATE here.
  if (!std::isnan(config.sampleRate)) {
    constants.declare(kAllKinds, {{"DEVICE_SAMPLE_RATE", config.sampleRate}});
  } else {
    constants.declare(kAllKinds & ~kWkfeb, {{"DEVICE_SAMPLE_RATE", deviceConstants.sampleRate}});
  }
  constants.declare(kAllKinds, triggerIndices());
  constants.declare(kKvten | kBlqen | kDxren, {{"AWG_GRID_TRIGGER", 32}});
  constants.declare(kAllKinds, triggerMasks());
  constants.declare(kAllKinds & ~kKvtut,
                    {{"AWG_CHAN1", 1}, {"AWG_CHAN2", 2}, {"AWG_MARKER1", 1}, {"AWG_MARKER2", 2}});
  // The bit is 2 * (channel - 1) + (output - 1): channel 2 with output 1 gives bit 2, value 4. The
  // suppress and enable names share the same four values, so the number alone does not tell them
  // apart.
  constants.declare(kAllKinds, {{"AWG_SUPPRESS_CHAN1_SIGOUT1", 1},
                                {"AWG_SUPPRESS_CHAN1_SIGOUT2", 2},
                                {"AWG_SUPPRESS_CHAN2_SIGOUT1", 4},
                                {"AWG_SUPPRESS_CHAN2_SIGOUT2", 8},
                                {"AWG_ENABLE_CHAN1_SIGOUT1", 1},
                                {"AWG_ENABLE_CHAN1_SIGOUT2", 2},
                                {"AWG_ENABLE_CHAN2_SIGOUT1", 4},
                                {"AWG_ENABLE_CHAN2_SIGOUT2", 8}});
  constants.declare(kAllKinds & ~kKvtut, {{"AWG_OSC_PHASE_START", 1},
                                          {"AWG_OSC_PHASE_MIDDLE", 0},
                                          {"AWG_USERREG_SWEEP_COUNT0", 35},
                                          {"AWG_USERREG_SWEEP_COUNT1", 36}});
  // The names are string literals, so macros of the same spelling do not touch them. Scaling by 2
  // or 4 only changes a double's exponent, so M_PI_4 or M_2_PI add no rounding of their own.
  constants.declare(kAllKinds, {{"M_E", std::numbers::e},
                                {"M_LOG2E", std::numbers::log2e},
                                {"M_LOG10E", std::numbers::log10e},
                                {"M_LN2", std::numbers::ln2},
                                {"M_LN10", std::numbers::ln10},
                                {"M_PI", std::numbers::pi},
                                {"M_PI_2", std::numbers::pi / 2},
                                {"M_PI_4", std::numbers::pi / 4},
                                {"M_1_PI", std::numbers::inv_pi},
                                {"M_2_PI", 2 * std::numbers::inv_pi},
                                {"M_2_SQRTPI", 2 * std::numbers::inv_sqrtpi},
                                {"M_SQRT2", std::numbers::sqrt2},
                                {"M_SQRT1_2", std::numbers::sqrt2 / 2}});
  // Truth values come last: listings stop the predefined names at "false".
  addConst("true", 1, eSUBBOOL);
  // Both truth values bypass the declarer, which stamps eSUBNONE, because they carry the subtype
  // eSUBBOOL.
  addConst("false", 0, eSUBBOOL);
}

}  // namespace oxmira
