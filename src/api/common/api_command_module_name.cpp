// Module creation lines name the module kind in the style's API.
#include "api/common/api_command_formatter_impl.h"
#include "api/common/module_names.h"

namespace oxmira::detail {

std::string moduleApiName(CoreModuleType type, ApiType api) {
  return getModuleApiName(type, api);
}

}  // namespace oxmira::detail
