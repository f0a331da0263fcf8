/*
 * Gives the predefined constants a lookup that reports deprecated names, and the program its
 * outermost scope. Lookups that find nothing in the program's scopes end in the static scope's
 * getVariable, so the warnings come from there. The counters belong to the thread, so creating a
 * second GlobalResources on it restarts the numbers the first one is drawing.
 */
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"

namespace oxmira {

thread_local int32_t GlobalResources::regNumber = 1;
thread_local int32_t GlobalResources::labelIndex = 0;
thread_local std::mt19937_64 GlobalResources::random;

const std::string constAwgIntegrationTrigger = "AWG_INTEGRATION_TRIGGER";
const std::string vortaDataZelmRegister = "VORTA_DATA_ZELM_REGISTER";
const std::string vortaDataZelmDecoder = "VORTA_DATA_ZELM_DECODER";

StaticResources::StaticResources(WarningCallback warningCallback)
    : Resources("static", {}), warningCallback_(std::move(warningCallback)) {}

Resources::Variable* StaticResources::getVariable(const std::string& name) {
  if (name == "DEVICE_SAMPLE_RATE") {
    deviceSampleRateUsed = true;
  }
  Variable* variable = Resources::getVariable(name);
  // An undeclared name gives no warning, nor does a scope built with an empty callback.
  if (variable == nullptr || !warningCallback_) {
    return variable;
  }
  const char* replacement = nullptr;
  if (name == "AWG_MONITOR_TRIGGER" || name == constAwgIntegrationTrigger || name == "AWG_INTEGRATION_ARM") {
    replacement = "'startQA' function";
  } else if (name == vortaDataZelmRegister) {
    replacement = "'VORTA_DATA_PROCESSED_A'";
  } else if (name == vortaDataZelmDecoder) {
    replacement = "'VORTA_DATA_PROCESSED_B'";
  }
  if (replacement != nullptr) {
    warningCallback_(errMsg.format(ErrorMessageT::deprecatedConstant, name, replacement));
  }
  return variable;
}

GlobalResources::GlobalResources(std::shared_ptr<Resources> staticScope) : Resources("global", {}) {
  setStaticScope(std::move(staticScope));
  // Starts at 1 because registerOf takes register 0 for unbound.
  regNumber = 1;
  labelIndex = 0;
  random.seed(5489);
}

}  // namespace oxmira
