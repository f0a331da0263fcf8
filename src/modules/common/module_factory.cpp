#include "modules/common/module_factory.h"

#include <array>

#include "errors/exception.h"
#include "modules/common/core_module.h"
#include "modules/common/save_engine.h"

namespace oxmira {

namespace {

using ModuleMaker = std::shared_ptr<CoreModule> (*)(ExceptionCarrier&, std::shared_ptr<ModuleSession>,
                                                    const std::string&, const std::string&);

template <typename M>
std::shared_ptr<CoreModule> makeShared(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                       const std::string& directory, const std::string& sessionDirectory) {
  return M::makeShared(carrier, std::move(session), directory, sessionDirectory);
}

// One row per kind; the rows of kinds built elsewhere are added with them.
const std::array<ModuleMaker, kModuleTypeCount>& moduleMakers() {
  static const std::array<ModuleMaker, kModuleTypeCount> makers = [] {
    std::array<ModuleMaker, kModuleTypeCount> table{};
    table[static_cast<size_t>(CoreModuleType::SaveEngine)] = &makeShared<SaveEngine>;
    return table;
  }();
  return makers;
}

}  // namespace

std::shared_ptr<CoreModule> makeModule(CoreModuleType type, ExceptionCarrier& carrier,
                                       std::shared_ptr<ModuleSession> session, const std::string& directory,
                                       const std::string& sessionDirectory) {
  const auto index = static_cast<size_t>(type);
  if (index >= kModuleTypeCount) {
    throwUnknownModule(type);
  }
  const ModuleMaker maker = moduleMakers()[index];
  if (maker == nullptr) {
    throwError(VX_ERROR_GENERAL, "Module kind {} is not available in this build.",
               getModuleApiName(type, ApiType::C));
  }
  std::shared_ptr<CoreModule> module = maker(carrier, std::move(session), directory, sessionDirectory);
  module->start();
  return module;
}

}  // namespace oxmira
