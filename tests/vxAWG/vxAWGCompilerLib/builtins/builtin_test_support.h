#pragma once
// A built-in library of one device kind on its own, called directly with hand-made arguments: what a call
// emits is rendered as listing lines (registers as the compilation draws them, from R1), and its warnings
// and its refusal as texts.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"
#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"

namespace oxmira::testing {

inline constexpr AwgDeviceType kRmden = AwgDeviceType::rmden;
inline constexpr AwgDeviceType kWkfeb = AwgDeviceType::wkfeb;
inline constexpr AwgDeviceType kRmdut = AwgDeviceType::rmdut;
inline constexpr AwgDeviceType kKvtut = AwgDeviceType::kvtut;
inline constexpr AwgDeviceType kKvtys = AwgDeviceType::kvtys;
inline constexpr AwgDeviceType kKvtuw = AwgDeviceType::kvtuwSg;
inline constexpr AwgDeviceType kKvten = AwgDeviceType::kvten;
inline constexpr AwgDeviceType kBlqen = AwgDeviceType::blqen;
inline constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Arguments as evaluation hands them over.
inline EvalResultValue constArg(double number, VarSubType subType = eSUBNONE) {
  return {eCONST, subType, Value(number), AsmRegister(-1)};
}
inline EvalResultValue cvarArg(double number) {
  return {eCVAR, eSUBNONE, Value(number), AsmRegister(-1)};
}
inline EvalResultValue varArg(int32_t reg, VarSubType subType = eSUBNONE) {
  return {eVAR, subType, Value(), AsmRegister(reg)};
}
inline EvalResultValue stringArg(const std::string& text) {
  return {eSTRING, eSUBNONE, Value(text), AsmRegister(-1)};
}
inline EvalResultValue waveArg(const std::string& name, VarSubType subType = eSUBNONE) {
  return {eWAVE, subType, Value(name), AsmRegister(-1)};
}

// What one call gave.
struct Called {
  std::vector<std::string> listing;
  std::vector<std::string> values;
  std::vector<std::string> warnings;
  // The refusal's text; empty when the call went through.
  std::string error;
  // The argument a value refusal names; -1 for a refusal of the whole call.
  int64_t errorIndex = -1;
  std::shared_ptr<EvalResults> result;
};

class BuiltinLibrary {
 public:
  explicit BuiltinLibrary(AwgDeviceType kind, const std::function<void(AWGCompilerConfig&)>& adjust = {})
      : constants_(getDeviceConstants(kind)) {
    config_.deviceType = kind;
    if (adjust) adjust(config_);
    const auto warn = [this](const std::string& text) { warnings_.push_back(text); };
    asmCommands_ = std::make_shared<AsmCommands>(kind, warn, wavetable_,
                                                 static_cast<int32_t>(std::max<uint32_t>(config_.channelGrouping, 1)));
    generator_ = std::make_shared<WaveformGenerator>(wavetable_, warn);
    library_ = std::make_unique<CustomFunctions>(config_, constants_, wavetable_, generator_, asmCommands_, warn);
    scope_ = std::make_shared<StaticResources>(warn);
    scope_->init(config_, constants_);
    library_->globalResources = scope_;
  }

  CustomFunctions& operator*() { return *library_; }
  CustomFunctions* operator->() { return library_.get(); }
  WavetableFront& wavetable() { return *wavetable_; }
  const AWGCompilerConfig& config() const { return config_; }

  Called call(const std::string& name, const EvalValues& args) {
    warnings_.clear();
    // Registers are drawn from R1 in every call, as at the start of a compilation.
    GlobalResources::regNumber = 1;
    GlobalResources::labelIndex = 0;
    Called called;
    try {
      called.result = library_->call(name, args, scope_);
      called.listing = renderListing(called.result->asmList);
      called.values = renderValues(called.result->values);
    } catch (const CustomFunctionsValueException& failure) {
      called.error = failure.what();
      called.errorIndex = static_cast<int64_t>(failure.getArgumentIndex());
    } catch (const CustomFunctionsException& failure) {
      called.error = failure.what();
    }
    called.warnings = warnings_;
    return called;
  }

 private:
  AWGCompilerConfig config_;
  DeviceConstants constants_;
  std::vector<std::string> warnings_;
  std::shared_ptr<WavetableFront> wavetable_ = std::make_shared<WavetableFront>(constants_);
  std::shared_ptr<AsmCommands> asmCommands_;
  std::shared_ptr<WaveformGenerator> generator_;
  std::unique_ptr<CustomFunctions> library_;
  std::shared_ptr<StaticResources> scope_;
};

// One call and what it must give: the listing and warnings, or the refusal (with its argument index for a
// value refusal).
struct CallRow {
  AwgDeviceType kind;
  std::string name;
  EvalValues args;
  std::vector<std::string> listing;
  std::vector<std::string> warnings;
  std::string error;
  int64_t errorIndex = -1;
};

// Each row on a library of its own; `adjust` changes the configuration, `prepare` the library (a node
// map, waveforms) before the call.
inline void expectCalls(const std::vector<CallRow>& rows, const std::function<void(AWGCompilerConfig&)>& adjust = {},
                        const std::function<void(BuiltinLibrary&)>& prepare = {}) {
  for (const CallRow& row : rows) {
    SCOPED_TRACE(row.name + " on " + AWGCompilerConfig::getAwgDeviceTypeString(row.kind));
    BuiltinLibrary library(row.kind, adjust);
    if (prepare) prepare(library);
    const Called called = library.call(row.name, row.args);
    EXPECT_EQ(called.listing, row.listing);
    EXPECT_EQ(called.warnings, row.warnings);
    EXPECT_EQ(called.error, row.error);
    EXPECT_EQ(called.errorIndex, row.errorIndex);
  }
}

}  // namespace oxmira::testing
