#pragma once
// The sixteen module kinds and their names in the programming interface. The name of a kind depends on the
// API style (Python, MATLAB, .NET and the Python toolkit call some modules differently); a style's
// name-to-kind map is the reverse of its own kind-to-name map, so a default name that a style overrides is
// no module name in that style.

#include <cstdint>
#include <iosfwd>
#include <string>

#include <fmt/format.h>

#include "api/common/vx_event.h"

namespace oxmira {

enum class CoreModuleType : uint32_t {
  Sweep = 0,
  ZoomFFT = 1,
  Trigger = 2,
  PllAdvisor = 3,
  PidAdvisor = 4,
  DeviceSettings = 5,
  PrecompensationAdvisor = 6,
  SaveEngine = 7,
  AwgModule = 8,
  ImpedanceModule = 9,
  MultiDeviceSyncModule = 10,
  ScopeModule = 11,
  DataAcquisitionModule = 12,
  QuantumAnalyzerModule = 13,
  TimelineModule = 14,
  DataStreamingModule = 15,
};

inline constexpr uint32_t kModuleTypeCount = 16;

// The name of `type` in the style of `api`; an unknown type raises the unknown-module error.
std::string getModuleApiName(CoreModuleType type, ApiType api);
// The type named `name` (exact, case-sensitive) in the style of `api`; an unknown name raises the
// unknown-module error.
CoreModuleType getModuleType(const std::string& name, ApiType api);

// The type's number in decimal.
std::string toString(CoreModuleType type);
std::string format_as(CoreModuleType type);
std::ostream& operator<<(std::ostream& out, CoreModuleType type);

// Exception (0x8000) "Unknown module type requested (<number or name>).".
[[noreturn]] void throwUnknownModule(CoreModuleType type);
[[noreturn]] void throwUnknownModule(const std::string& name);

}  // namespace oxmira

// Formats a module type as its number ("{}" gives 12 for the data acquisition module).
template <>
struct fmt::formatter<oxmira::CoreModuleType> : fmt::formatter<uint32_t> {
  template <typename Context>
  auto format(oxmira::CoreModuleType type, Context& context) const {
    return fmt::formatter<uint32_t>::format(static_cast<uint32_t>(type), context);
  }
};
