#pragma once
// The documentation of the module methods. ModuleBase words every method for "the module"; each module class
// registers the methods again with texts worded for its own module (what `execute`, `trigger` or `read` means
// there), and registers only those methods whose documentation differs from the base.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "api/common/module_names.h"

namespace oxmira::python {

// The methods of ModuleBase, in registration order; `setOne` and `setMany` are the two `set` overloads.
enum class ModuleMethod : uint32_t {
  execute,
  trigger,
  finished,
  finish,
  progress,
  clear,
  read,
  get,
  getInt,
  getDouble,
  getString,
  getStringUnicode,
  setOne,
  setMany,
  subscribe,
  unsubscribe,
  save,
  help,
  listNodes,
  listNodesJSON,
  count,
};

inline constexpr size_t kModuleMethodCount = static_cast<size_t>(ModuleMethod::count);

struct ModuleClassDocs {
  // The text of each method; empty for the methods the class does not register again.
  std::array<std::string, kModuleMethodCount> methods;
  // The argument name of `save`: "path" where save writes settings to a path, else "filename".
  const char* saveArgument = "filename";

  bool registers(ModuleMethod method) const { return !methods[static_cast<size_t>(method)].empty(); }
  const char* text(ModuleMethod method) const { return methods[static_cast<size_t>(method)].c_str(); }
};

// The documentation of ModuleBase (no kind) or of the class of `kind`. The texts live until the process ends,
// since the binding layer keeps the pointers.
const ModuleClassDocs& moduleClassDocs(std::optional<CoreModuleType> kind);

// The class text of a module kind: what the module does, then every parameter of the module's documented
// parameter table (path, description, properties, type, default value, unit and options), as `help` prints
// them. The table and its values are read from a module built for it without a server and never started (no
// thread, no folder; modules with inner modules build them on copies of that session), and never through the
// module's gets, which a sweeper refuses before its device is set; a kind that this build does not have says
// so instead. Built once and kept.
const std::string& moduleClassText(CoreModuleType kind);

}  // namespace oxmira::python
