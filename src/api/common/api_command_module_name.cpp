// Module creation lines name the module kind in the style's API.
#include <fmt/format.h>

#include "api/common/api_command_formatter_impl.h"

#if __has_include("api/common/module_names.h")
#include "api/common/module_names.h"
#define OXMIRA_HAS_MODULE_NAMES 1
#endif

namespace oxmira::detail {

std::string moduleApiName(CoreModuleType type, ApiType api) {
#ifdef OXMIRA_HAS_MODULE_NAMES
  return getModuleApiName(type, api);
#else
  // Until the module names are part of the build, the kind's number stands in for its name.
  static_cast<void>(api);
  return fmt::format("module{}", static_cast<uint32_t>(type));
#endif
}

}  // namespace oxmira::detail
