#pragma once
// The module factory: turns a module kind into a running module. It builds the module object of the kind on
// the session the caller provides (the module shares its ownership), owns it by a shared pointer and starts
// its thread. Each kind is one row of a table of makers; a kind whose row is not in this build raises
// Exception "Module kind <name> is not available in this build." and builds nothing.

#include <memory>
#include <string>

#include "api/common/module_names.h"

namespace oxmira {

class CoreModule;
class ExceptionCarrier;
class ModuleSession;

// Builds and starts a module of `type`. `directory` empty: the module's default save folder.
std::shared_ptr<CoreModule> makeModule(CoreModuleType type, ExceptionCarrier& carrier,
                                       std::shared_ptr<ModuleSession> session, const std::string& directory,
                                       const std::string& sessionDirectory);

// A maker of modules by kind that a module hands to the modules it runs inside itself.
class ModuleFactory {
 public:
  virtual ~ModuleFactory() = default;
  // The started module of `type`.
  virtual std::shared_ptr<CoreModule> makeModule(CoreModuleType type, ExceptionCarrier& carrier,
                                                 std::shared_ptr<ModuleSession> session,
                                                 const std::string& directory,
                                                 const std::string& sessionDirectory) = 0;
};

}  // namespace oxmira
