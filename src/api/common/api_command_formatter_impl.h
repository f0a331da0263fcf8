#pragma once
// What the five command-log styles share: value forms, the vector and time-stamp forms, the texts that make
// a record safe to replay, and the dispatch of a record to a style's writer. Only the formatter's own files
// include it (and its tests).

#include <cmath>
#include <complex>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <vector>

#include "api/common/api_command_formatter.h"
#include "api/common/api_command_info.h"

namespace oxmira::detail {

template <typename K, typename... Ks>
inline constexpr bool isAnyOf = (std::is_same_v<K, Ks> || ...);

// Record kinds that share one template in most styles.
template <typename K>
inline constexpr bool isTransactionalSet =
    isAnyOf<K, TransactionalSetDoubleInfo, TransactionalSetComplexInfo, TransactionalSetIntInfo,
            TransactionalSetByteInfo, TransactionalSetStringInfo, TransactionalSetVectorInfo>;
template <typename K>
inline constexpr bool isNodeGet = isAnyOf<K, GetDoubleInfo, GetIntInfo, GetByteInfo, GetStringInfo, GetDemodInfo,
                                          GetDioInfo, GetAuxInInfo, GetComplexInfo>;
template <typename K>
inline constexpr bool isModuleGet = isAnyOf<K, ModuleGetInfo, ModuleGetDoubleInfo, ModuleGetIntInfo, ModuleGetStringInfo>;
template <typename K>
inline constexpr bool isModuleVectorSet = isAnyOf<K, ModuleSetDoubleVectorInfo, ModuleSetComplexVectorInfo>;
// The module kinds without arguments, written as one call on the module variable.
template <typename K>
inline constexpr bool isModuleAction =
    isAnyOf<K, ModuleStartInfo, ModuleFinishInfo, ModuleStopInfo, ModuleTriggerInfo, ModuleReadInfo,
            ModuleFinishedInfo, ModuleStoppedInfo, ModuleProgressInfo>;

// The name of the API call a record stands for, as the Matlab, Python and DotNet scripts call it (DotNet names
// the two sample gets differently).
template <typename K>
constexpr std::string_view callName(const K&) {
  if constexpr (std::is_same_v<K, SetDoubleInfo>) return "setDouble";
  if constexpr (std::is_same_v<K, SetIntInfo>) return "setInt";
  if constexpr (std::is_same_v<K, SetByteInfo>) return "setByte";
  if constexpr (std::is_same_v<K, SetStringInfo>) return "setString";
  if constexpr (std::is_same_v<K, SyncSetDoubleInfo>) return "syncSetDouble";
  if constexpr (std::is_same_v<K, SyncSetIntInfo>) return "syncSetInt";
  if constexpr (std::is_same_v<K, SyncSetByteInfo>) return "syncSetByte";
  if constexpr (std::is_same_v<K, SyncSetStringInfo>) return "syncSetString";
  if constexpr (std::is_same_v<K, GetDoubleInfo>) return "getDouble";
  if constexpr (std::is_same_v<K, GetIntInfo>) return "getInt";
  if constexpr (std::is_same_v<K, GetByteInfo>) return "getByte";
  if constexpr (std::is_same_v<K, GetStringInfo>) return "getString";
  if constexpr (std::is_same_v<K, GetDemodInfo>) return "getSample";
  if constexpr (std::is_same_v<K, GetDioInfo>) return "getDIO";
  if constexpr (std::is_same_v<K, GetAuxInInfo>) return "getAuxInSample";
  if constexpr (std::is_same_v<K, GetComplexInfo>) return "getComplex";
  if constexpr (std::is_same_v<K, ListNodesInfo>) return "listNodes";
  if constexpr (std::is_same_v<K, SubscribeInfo>) return "subscribe";
  if constexpr (std::is_same_v<K, UnsubscribeInfo>) return "unsubscribe";
  if constexpr (std::is_same_v<K, GetAsEventInfo>) return "getAsEvent";
  if constexpr (std::is_same_v<K, UpdateInfo>) return "update";
  if constexpr (std::is_same_v<K, SyncInfo>) return "sync";
  if constexpr (std::is_same_v<K, DisconnectDeviceInfo>) return "disconnectDevice";
  if constexpr (std::is_same_v<K, EchoDeviceInfo>) return "echoDevice";
  if constexpr (std::is_same_v<K, GetInfo>) return "get";
  if constexpr (std::is_same_v<K, ModuleGetInfo>) return "get";
  if constexpr (std::is_same_v<K, ModuleGetDoubleInfo>) return "getDouble";
  if constexpr (std::is_same_v<K, ModuleGetIntInfo>) return "getInt";
  if constexpr (std::is_same_v<K, ModuleGetStringInfo>) return "getString";
  if constexpr (std::is_same_v<K, ModuleSubscribeInfo>) return "subscribe";
  if constexpr (std::is_same_v<K, ModuleUnsubscribeInfo>) return "unsubscribe";
  return "";
}

// The method name of a module action in the scripts: "start", "finish", ... (its name without "module ").
template <typename K>
std::string moduleActionName(const K& kind) {
  return kind.asString().substr(7);
}

// "vector_double_1024" and the like; "vector_unknown_N" for a code above 8.
std::string vectorName(const VectorParams& params);
// The current system time in UTC, whole seconds, "%Y/%m/%d %H:%M:%S".
std::string timestampText();
// The five comment lines of the streaming loop note, with `marker` in front of each; no line break at the end.
std::string streamingNote(std::string_view marker);
// The bytes taken one for one as characters.
std::string byteText(const std::vector<uint8_t>& bytes);
// The name of a module kind in the style of `api`, as a module creation line writes it.
std::string moduleApiName(CoreModuleType type, ApiType api);
// Node paths in the Toolkit's attribute notation: /dev1234/demods/0/rate gives
// session.devices['dev1234'].demods[0].rate, /vx/about/version session.about.version; device names and the vx
// prefix in any letter case. Other paths go through the same steps and are never refused.
std::string pathToToolkitNotation(std::string_view path);
// Module parameter paths: /sweep/grid/0 gives sweep.grid[0].
std::string modulePathToToolkitNotation(std::string_view path);
// Whether a notation is a plain Python attribute and index chain (names that are no keywords, [digits],
// ["*"] and the device's ['name']), which is all a converted node path may be written as.
bool isToolkitNotation(const std::string& notation);
// Only [A-Za-z0-9_], with "v" in front of a text that would be empty or start with a digit.
std::string scriptIdentifier(std::string_view text);
// scriptIdentifier, and a trailing "_" for a Python keyword.
std::string pythonIdentifier(std::string_view text);
bool isPythonKeyword(std::string_view word);
// The body of a Python string literal that denotes the text: valid UTF-8 runs through escapeStringForPython,
// every byte outside valid UTF-8 as \xNN, so the script stays UTF-8.
std::string pythonText(std::string_view text);
// A Python bytes literal b'...' that denotes the bytes exactly.
std::string pythonBytes(const std::vector<uint8_t>& bytes);
// The default text of a double; non-finite values as float('nan'), float('inf'), float('-inf').
std::string pythonDouble(double value);
// "re + imj", or complex(re, im) when a part is not finite.
std::string pythonComplex(std::complex<double> value);
// The Telnet line itself when it holds no control byte, else a comment that shows every control byte as \xNN.
std::string telnetSafeLine(std::string line);

// The styles, made by makeApiCommandFormatter.
std::unique_ptr<ApiCommandFormatter> makeTelnetCommandFormatter();
std::unique_ptr<ApiCommandFormatter> makeMatlabCommandFormatter();
std::unique_ptr<ApiCommandFormatter> makePythonCommandFormatter();
std::unique_ptr<ApiCommandFormatter> makeDotNetCommandFormatter();
std::unique_ptr<ApiCommandFormatter> makeToolkitCommandFormatter();

// The value of a set as a Python expression, for the Python and Toolkit styles.
template <typename K>
std::string pythonValue(const K& kind) {
  if constexpr (requires { kind.bytes; }) {
    return pythonBytes(kind.bytes);
  } else if constexpr (requires { kind.params; }) {
    return vectorName(kind.params);
  } else if constexpr (std::is_same_v<decltype(kind.value), std::string>) {
    return fmt::format("'{}'", pythonText(kind.value));
  } else if constexpr (std::is_same_v<decltype(kind.value), std::complex<double>>) {
    return pythonComplex(kind.value);
  } else if constexpr (std::is_same_v<decltype(kind.value), double>) {
    return pythonDouble(kind.value);
  } else {
    return fmt::format("{}", kind.value);
  }
}

template <typename K>
inline constexpr bool isPythonModuleCall =
    isModuleAction<K> || isAnyOf<K, ModuleSubscribeInfo, ModuleUnsubscribeInfo, ModuleSaveInfo, ModuleExecuteInfo>;

// The module calls that the Python and Toolkit scripts write alike; `progress` is how the script reads a
// module's progress as a number ("progress()[0]" or "progress()").
template <typename K>
std::string pythonModuleCall(const K& kind, const std::string& module, std::string_view progress) {
  if constexpr (isModuleAction<K>) {
    return fmt::format("{}.{}()", module, moduleActionName(kind));
  } else if constexpr (isAnyOf<K, ModuleSubscribeInfo, ModuleUnsubscribeInfo>) {
    return fmt::format("{}.{}('{}')", module, callName(kind), pythonText(kind.path));
  } else if constexpr (std::is_same_v<K, ModuleSaveInfo>) {
    return fmt::format("{}.save('{}')", module, pythonText(kind.fileName));
  } else {
    static_assert(std::is_same_v<K, ModuleExecuteInfo>);
    return fmt::format(
        "{0}.execute()\n{1}\n# result = 0\n# while {0}.{2} < 1.0 and not {0}.finished():\n"
        "#     time.sleep(1)\n#     result = {0}.read()\n"
        "#     print(f\"Progress {{float({0}.{2}) * 100:.2f}} %\\r\")",
        module, streamingNote("#"), progress);
  }
}

// The dispatch every style shares: the output text and the module variable are reset, a decorated record
// sets the module variable (through the style's `moduleVariable`) and is unwrapped, and the kind goes to the
// style's `write`, whose answer is the result.
template <typename Style>
class FormatterBase : public ApiCommandFormatter {
 public:
  std::optional<std::string> format(const ApiCommandInfo& record) final {
    out_.clear();
    // Outside a decorated record the module variable is still a name (see scriptIdentifier).
    module_ = self().moduleVariable(std::string());
    const ApiCommandInfo* current = &record;
    while (const auto* decorated = current->get<DecoratedModuleCommandInfo>()) {
      module_ = self().moduleVariable(decorated->moduleName);
      current = decorated->command.get();
    }
    return std::visit([this](const auto& kind) { return self().write(kind); }, current->variant());
  }

 protected:
  Style& self() { return static_cast<Style&>(*this); }

  std::string out_;
  std::string module_;
};

}  // namespace oxmira::detail
