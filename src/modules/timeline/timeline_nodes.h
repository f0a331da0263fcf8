#pragma once
// The parameters of the timeline module and of its parts, one descriptor each (path relative to the module,
// limits, default, traits). The two schema texts are filled in where they are declared: they are the stored
// schemas of the timeline compiler.

#include <cstdint>
#include <string>

#include "modules/common/module_save.h"

namespace oxmira {

struct TimelineNodes {
  static const ModuleNode<int64_t> clearHistory;
  static const ModuleNode<int64_t> historyLength;
  static const ModuleNode<int64_t> mode;
  static const ModuleNode<int64_t> endless;
  // "sigouts/{}/modulation/type"; the path is formatted with the output's index.
  static const ModuleNode<int64_t> modulationType;
  static const ModuleNode<std::string> sourceString;
  static const ModuleNode<int64_t> fftAbsolute;
  static const ModuleNode<int64_t> fftWindow;
  static const ModuleNode<int64_t> fftPowerCompensation;
  static const ModuleNode<int64_t> relativeTimestamps;
  // Read-only; their defaults are the schema texts (`sourceSchema()`, `legacySourceSchema()`).
  static const char* const sourceSchemaPath;
  static const char* const legacySourceSchemaPath;
  // Read-only: the warnings of the last document read, one per line; empty when it read without any.
  static const char* const statusStringPath;
  static std::string sourceSchema();
  static std::string legacySourceSchema();
};

}  // namespace oxmira
