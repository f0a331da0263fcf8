#pragma once
// The module factory: turns a module kind into a running module. It builds the module object of the kind on
// the session the caller provides (the module shares its ownership), owns it by a shared pointer and starts
// its thread. Each kind is one row of a table of makers; a kind whose row is not in this build raises
// Exception "Module kind <name> is not available in this build." and builds nothing.

#include <cstdint>
#include <memory>
#include <string>

#include "api/common/module_names.h"

namespace oxmira {

class CoreModule;
class ExceptionCarrier;
class ModuleSession;
enum class PollFlags : uint32_t;

// Builds and starts a module of `type`. `directory` empty: the module's default save folder.
std::shared_ptr<CoreModule> makeModule(CoreModuleType type, ExceptionCarrier& carrier,
                                       std::shared_ptr<ModuleSession> session, const std::string& directory,
                                       const std::string& sessionDirectory);

// The module of `type` as `makeModule` builds it, with its parameters declared, but not started: what a module
// tells about itself (its parameter listing and their values) without a thread of its own. Nothing it does
// reaches `session` until it is started.
std::shared_ptr<CoreModule> buildModule(CoreModuleType type, ExceptionCarrier& carrier,
                                        std::shared_ptr<ModuleSession> session, const std::string& directory,
                                        const std::string& sessionDirectory);

// The recorder ("trigger") of the old recording call: it records for `recordingTime` seconds with the poll
// `flags` of the caller, where `makeModule` gives a recorder 0 s and the flag that fills lost samples. Built,
// owned and started as `makeModule` does; raises the same refusal while the recorder is not in this build.
std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(ExceptionCarrier& carrier,
                                                         std::shared_ptr<ModuleSession> session,
                                                         double recordingTime, PollFlags flags,
                                                         const std::string& directory,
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

// The maker over `makeModule`: the started modules of this build's table.
class DefaultModuleFactory final : public ModuleFactory {
 public:
  std::shared_ptr<CoreModule> makeModule(CoreModuleType type, ExceptionCarrier& carrier,
                                         std::shared_ptr<ModuleSession> session, const std::string& directory,
                                         const std::string& sessionDirectory) override;
};

}  // namespace oxmira
