#include "modules/common/module_param_factory.h"

namespace oxmira {

void ModuleParamFactory::registerParam(const std::shared_ptr<ModuleParam>& param) {
  const std::string path = param->localPath();
  param->subscribe();
  (*params_)[path] = param;
}

std::shared_ptr<ModuleParamCoreAdvisorWave>& ModuleParamFactory::makeParam(
    std::shared_ptr<ModuleParamCoreAdvisorWave>& out, const std::string& name, ModuleParamTraits traits) {
  out = std::make_shared<ModuleParamCoreAdvisorWave>(*valueMutex_, name, traits);
  registerParam(out);
  return out;
}

bool transferModuleParam(double& variable, std::shared_ptr<ModuleParamDouble>& param, double min, double max) {
  const double old = variable;
  const double value = param->getDouble();
  variable = value;
  if (min > value || value > max) {
    variable = old;
    param->set(old);
  }
  return significantDifference(old, variable);
}

bool transferModuleParam(std::string& variable, std::shared_ptr<ModuleParamString>& param) {
  std::string value = param->getString();
  const bool changed = value != variable;
  variable = std::move(value);
  return changed;
}

}  // namespace oxmira
