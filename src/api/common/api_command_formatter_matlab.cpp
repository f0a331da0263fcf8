// The Matlab style: every node call a call of the function vxDAQ whose first argument names the operation,
// every module call with the module's variable as second argument; comments begin with "%". Every text goes
// through escapeStringForMatlab inside single quotes (the replay side passes it through sprintf).

#include <fmt/format.h>

#include "api/common/api_command_formatter_impl.h"
#include "utils/escape.h"

namespace oxmira::detail {

namespace {

std::string matlabText(const std::string& text) {
  return escapeStringForMatlab(text);
}

template <typename K>
std::string matlabSetValue(const K& kind) {
  if constexpr (requires { kind.bytes; }) {
    return fmt::format("'{}'", matlabText(byteText(kind.bytes)));
  } else if constexpr (std::is_same_v<decltype(kind.value), std::string>) {
    return fmt::format("'{}'", matlabText(kind.value));
  } else {
    return fmt::format("{}", kind.value);
  }
}

class MatlabCommandFormatter final : public FormatterBase<MatlabCommandFormatter> {
 public:
  LogStyle style() const override { return LOG_STYLE_MATLAB; }
  std::string header() override { return fmt::format("% Log sequence created on {}", timestampText()); }

  std::string moduleVariable(const std::string& name) { return scriptIdentifier(name); }

  template <typename K>
  std::optional<std::string> write(const K& kind) {
    writeLine(kind);
    return out_;
  }

 private:
  template <typename K>
  void writeLine(const K& kind) {
    if constexpr (isAnyOf<K, SetDoubleInfo, SetIntInfo, SetByteInfo, SetStringInfo, SyncSetDoubleInfo,
                          SyncSetIntInfo, SyncSetByteInfo, SyncSetStringInfo>) {
      out_ = fmt::format("vxDAQ('{}', '{}', {});", callName(kind), matlabText(kind.path), matlabSetValue(kind));
    } else if constexpr (isNodeGet<K> || isAnyOf<K, SubscribeInfo, UnsubscribeInfo, GetAsEventInfo>) {
      out_ = fmt::format("vxDAQ('{}', '{}');", callName(kind), matlabText(kind.path));
    } else if constexpr (isAnyOf<K, ListNodesInfo, GetInfo>) {
      out_ = fmt::format("vxDAQ('{}', '{}', {});", callName(kind), matlabText(kind.path), kind.flags);
    } else if constexpr (isAnyOf<K, UpdateInfo, SyncInfo>) {
      out_ = fmt::format("vxDAQ('{}');", callName(kind));
    } else if constexpr (std::is_same_v<K, PollEventInfo>) {
      out_ = fmt::format("vxDAQ('pollEvent', {});", kind.timeout);
    } else if constexpr (std::is_same_v<K, PollInfo>) {
      out_ = fmt::format("vxDAQ('poll',    {:.9f}, {});", kind.recordingTime, kind.timeout);
    } else if constexpr (std::is_same_v<K, ConnectDeviceInfo>) {
      out_ = fmt::format("vxDAQ('connectDevice', '{}', '{}');", matlabText(kind.serial),
                         matlabText(kind.deviceInterface));
    } else if constexpr (isAnyOf<K, DisconnectDeviceInfo, EchoDeviceInfo>) {
      out_ = fmt::format("vxDAQ('{}', '{}');", callName(kind), matlabText(kind.serial));
    } else if constexpr (isAnyOf<K, SetComplexInfo, ModuleSetComplexInfo>) {
      out_ = fmt::format("vxDAQ('setComplex', '{}', {} + {}i);", matlabText(kind.path), kind.value.real(),
                         kind.value.imag());
    } else if constexpr (std::is_same_v<K, SetVectorInfo>) {
      out_ = fmt::format("vxDAQ('setVector', '{}', {});", matlabText(kind.path), vectorName(kind.params));
    } else if constexpr (isAnyOf<K, TransactionBeginInfo, TransactionEndInfo>) {
      out_ = fmt::format("% The command '{}' is not supported by the Matlab API", kind.asString());
    } else if constexpr (isTransactionalSet<K>) {
      writeLine(kind.toStandardSet());
    } else if constexpr (std::is_same_v<K, ConnectServerInfo>) {
      out_ = fmt::format("vxDAQ('connect', '{}', {}, {});", matlabText(kind.host), kind.port,
                         static_cast<uint32_t>(kind.apiLevel));
    } else if constexpr (isModuleVectorSet<K>) {
      out_ = fmt::format("vxDAQ('set', {}, '{}', vector);", module_, matlabText(kind.path));
    } else if constexpr (isAnyOf<K, ModuleSetDoubleInfo, ModuleSetIntInfo, ModuleSetStringInfo>) {
      out_ = fmt::format("vxDAQ('set', {}, '{}', {});", module_, matlabText(kind.path), matlabSetValue(kind));
    } else if constexpr (isModuleGet<K> || isAnyOf<K, ModuleSubscribeInfo, ModuleUnsubscribeInfo>) {
      out_ = fmt::format("vxDAQ('{}', {}, '{}');", callName(kind), module_, matlabText(kind.path));
    } else if constexpr (isModuleAction<K>) {
      out_ = fmt::format("vxDAQ('{}', {});", moduleActionName(kind), module_);
    } else if constexpr (std::is_same_v<K, ModuleSaveInfo>) {
      out_ = fmt::format("vxDAQ('save', {}, '{}');", module_, matlabText(kind.fileName));
    } else if constexpr (std::is_same_v<K, ModuleExecuteInfo>) {
      out_ = fmt::format(
          "vxDAQ('execute', {0});\n{1}\n% result = [];\n% while vxDAQ('progress', {0}) < 1.0 &  ~vxDAQ('finished', "
          "{0})\n%   pause(1);\n%   result = vxDAQ('read', {0});\n%   fprintf('Progress %0.0f%%\\n', "
          "vxDAQ('progress', {0}) * 100);\n% end",
          module_, streamingNote("%"));
    } else if constexpr (std::is_same_v<K, ModuleCreateInfo>) {
      out_ = fmt::format("% Starting module {2} on {0}\n{1} = vxDAQ('{2}');", timestampText(),
                         scriptIdentifier(kind.name), moduleApiName(kind.type, ApiType::MATLAB));
    } else {
      static_assert(std::is_same_v<K, DecoratedModuleCommandInfo>, "every record kind has a Matlab rule");
    }
  }
};

}  // namespace

std::unique_ptr<ApiCommandFormatter> makeMatlabCommandFormatter() {
  return std::make_unique<MatlabCommandFormatter>();
}

}  // namespace oxmira::detail
