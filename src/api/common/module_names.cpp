/*
 * Translates between module kinds and the names they carry in each API style. A shared default
 * name table is overlaid with the few names a style changes, and the result is inverted for lookup
 * by name. Both public lookups go through the same per-style cache, so the two directions agree.
 * Failed lookups end in the throwing helpers at the bottom, which report the offending number or
 * name.
 */
#include "api/common/module_names.h"

#include <array>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include "errors/exception.h"

namespace oxmira {

namespace {

// The styles of module names.
enum class NameStyle : size_t { Default = 0, Python, Matlab, DotNet, Toolkit, Count };

// The position in this list is the enumerator's number, so the order must follow CoreModuleType.
// An entry left out at the end would be a null pointer, which makeStyleNames cannot turn into a
// string.
constexpr std::array<const char*, kModuleTypeCount> kDefaultModuleNames = {
    "sweep",          "zoomFFT",      "trigger",         "pllAdvisor",        "pidAdvisor",
    "deviceSettings", "precompensationAdvisor",          "saveEngine",        "awgModule",
    "impedanceModule", "multiDeviceSyncModule",          "scopeModule",       "dataAcquisitionModule",
    "quantumAnalyzerModule", "timelineModule",           "dataStreamingModule"};

// The names each style gives differently from the default.
const std::vector<std::pair<uint32_t, const char*>>& overridesOf(NameStyle style) {
  // Rows follow the order of NameStyle, and the first member of each pair is a module type number.
  static const std::array<std::vector<std::pair<uint32_t, const char*>>, size_t(NameStyle::Count)> kOverrides = {{
      {},
      {{2, "record"}},
      {{2, "record"}},
      {{0, "sweeper"}, {1, "spectrum"}, {2, "swTrigger"}},
      {{0, "sweeper"},
       {4, "pid_advisor"},
       {5, "device_settings"},
       {6, "precompensation_advisor"},
       {8, "awg"},
       {9, "impedance"},
       {10, "mds"},
       {11, "scope"},
       {12, "daq"},
       {13, "qa"},
       {14, "timeline"}},
  }};
  return kOverrides[size_t(style)];
}

struct StyleNames {
  std::array<std::string, kModuleTypeCount> names;
  std::map<std::string, CoreModuleType> types;
};

StyleNames makeStyleNames(NameStyle style) {
  StyleNames result;
  for (uint32_t type = 0; type < kModuleTypeCount; ++type) {
    result.names[type] = kDefaultModuleNames[type];
  }
  for (const auto& [type, name] : overridesOf(style)) {
    result.names[type] = name;
  }
  // Runs after the overrides so that only final names become keys: in the Toolkit style type 8 is
  // found as "awg", while "awgModule" is unknown. Names must be unique within a style, because
  // emplace keeps the first entry and a later type of the same name could not be looked up.
  for (uint32_t type = 0; type < kModuleTypeCount; ++type) {
    result.types.emplace(result.names[type], static_cast<CoreModuleType>(type));
  }
  return result;
}

NameStyle styleOf(ApiType api) {
  switch (api) {
    case ApiType::Python:
      return NameStyle::Python;
    case ApiType::MATLAB:
      return NameStyle::Matlab;
    case ApiType::DotNet:
      return NameStyle::DotNet;
    case ApiType::PythonToolkit:
      return NameStyle::Toolkit;
    default:
      return NameStyle::Default;
  }
}

// Each style's maps are built on its first use; function-local statics make concurrent first uses wait.
const StyleNames& namesOf(ApiType api) {
  // Each style needs a static of its own, since a single shared one would keep the names of
  // whichever style came first.
  switch (styleOf(api)) {
    case NameStyle::Python: {
      static const StyleNames names = makeStyleNames(NameStyle::Python);
      return names;
    }
    case NameStyle::Matlab: {
      static const StyleNames names = makeStyleNames(NameStyle::Matlab);
      return names;
    }
    case NameStyle::DotNet: {
      static const StyleNames names = makeStyleNames(NameStyle::DotNet);
      return names;
    }
    case NameStyle::Toolkit: {
      static const StyleNames names = makeStyleNames(NameStyle::Toolkit);
      return names;
    }
    default: {
      static const StyleNames names = makeStyleNames(NameStyle::Default);
      return names;
    }
  }
}

}  // namespace

std::string getModuleApiName(CoreModuleType type, ApiType api) {
  const auto index = static_cast<uint32_t>(type);
  // An enum value can hold numbers without an enumerator, and the array access below is unchecked;
  // 15 passes, 16 throws.
  if (index >= kModuleTypeCount) {
    throwUnknownModule(type);
  }
  return namesOf(api).names[index];
}

CoreModuleType getModuleType(const std::string& name, ApiType api) {
  const auto& types = namesOf(api).types;
  const auto found = types.find(name);
  if (found == types.end()) {
    throwUnknownModule(name);
  }
  return found->second;
}

std::string toString(CoreModuleType type) {
  return std::to_string(static_cast<uint32_t>(type));
}

std::string format_as(CoreModuleType type) {
  return toString(type);
}

std::ostream& operator<<(std::ostream& out, CoreModuleType type) {
  // The cast selects the integer overload; streaming the enum itself would call this operator
  // again without end.
  return out << static_cast<uint32_t>(type);
}

void throwUnknownModule(CoreModuleType type) {
  throwError(VX_ERROR_GENERAL, "Unknown module type requested ({}).", static_cast<uint32_t>(type));
}

void throwUnknownModule(const std::string& name) {
  throwError(VX_ERROR_GENERAL, "Unknown module type requested ({}).", name);
}

}  // namespace oxmira
