#include "modules/common/module_factory.h"

#include <array>

#include "errors/exception.h"
#include "modules/common/core_module.h"
#include "modules/common/save_engine.h"
#include "modules/sweeper/sweeper.h"
#include "nodes/common/vx_node.h"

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
    table[static_cast<size_t>(CoreModuleType::Sweep)] = &makeShared<Sweeper>;
    table[static_cast<size_t>(CoreModuleType::SaveEngine)] = &makeShared<SaveEngine>;
    return table;
  }();
  return makers;
}

// The recorder with the caller's recording time and poll flags; set where the recorder module is built.
using DeprecatedRecorderMaker = std::shared_ptr<CoreModule> (*)(ExceptionCarrier&, std::shared_ptr<ModuleSession>,
                                                                double, PollFlags, const std::string&,
                                                                const std::string&);
constexpr DeprecatedRecorderMaker kDeprecatedRecorderMaker = nullptr;

[[noreturn]] void throwNotAvailable(CoreModuleType type) {
  throwError(VX_ERROR_GENERAL, "Module kind {} is not available in this build.", getModuleApiName(type, ApiType::C));
}

// The constructor has run completely (parameters declared) before the thread starts.
std::shared_ptr<CoreModule> startModule(std::shared_ptr<CoreModule> module) {
  module->start();
  return module;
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
    throwNotAvailable(type);
  }
  return startModule(maker(carrier, std::move(session), directory, sessionDirectory));
}

std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(ExceptionCarrier& carrier,
                                                         std::shared_ptr<ModuleSession> session,
                                                         double recordingTime, PollFlags flags,
                                                         const std::string& directory,
                                                         const std::string& sessionDirectory) {
  // Read through a variable: the check stays meaningful once the recorder's maker is filled in.
  const DeprecatedRecorderMaker maker = kDeprecatedRecorderMaker;
  if (maker == nullptr) {
    throwNotAvailable(CoreModuleType::Trigger);
  }
  return startModule(maker(carrier, std::move(session), recordingTime, flags, directory, sessionDirectory));
}

}  // namespace oxmira
