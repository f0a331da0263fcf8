// The Telnet style: the short text commands of the Telnet API ("set", "syncSet", "?", "ls", "subs", "unsubs",
// "update"); every call that API has no command for becomes a comment line naming the call. The style has no
// string syntax, so one record is one line: a line that would hold a control byte becomes a comment that shows
// it as \xNN.

#include <fmt/format.h>

#include "api/common/api_command_formatter_impl.h"

namespace oxmira::detail {

namespace {

template <typename V>
std::string telnetValue(const V& value) {
  if constexpr (std::is_same_v<V, std::vector<uint8_t>>) {
    return byteText(value);
  } else {
    return fmt::format("{}", value);
  }
}

template <typename K>
std::string telnetSetValue(const K& kind) {
  if constexpr (requires { kind.bytes; }) {
    return telnetValue(kind.bytes);
  } else {
    return telnetValue(kind.value);
  }
}

class TelnetCommandFormatter final : public FormatterBase<TelnetCommandFormatter> {
 public:
  LogStyle style() const override { return LOG_STYLE_TELNET; }
  std::string header() override { return fmt::format("# Log sequence created on {}", timestampText()); }

  // Telnet names no module objects.
  std::string moduleVariable(const std::string&) { return {}; }

  template <typename K>
  std::optional<std::string> write(const K& kind) {
    writeLine(kind);
    return telnetSafeLine(std::move(out_));
  }

 private:
  template <typename K>
  void writeLine(const K& kind) {
    if constexpr (isAnyOf<K, SetDoubleInfo, SetIntInfo, SetByteInfo, SetStringInfo>) {
      out_ = fmt::format("set {} {}", kind.path, telnetSetValue(kind));
    } else if constexpr (isAnyOf<K, SyncSetDoubleInfo, SyncSetIntInfo, SyncSetByteInfo, SyncSetStringInfo>) {
      out_ = fmt::format("syncSet {} {}", kind.path, telnetSetValue(kind));
    } else if constexpr (isNodeGet<K>) {
      out_ = fmt::format("? {}", kind.path);
    } else if constexpr (std::is_same_v<K, ListNodesInfo>) {
      out_ = fmt::format("ls {} {}", kind.path, kind.flags);
    } else if constexpr (std::is_same_v<K, SubscribeInfo>) {
      out_ = fmt::format("subs {}", kind.path);
    } else if constexpr (std::is_same_v<K, UnsubscribeInfo>) {
      out_ = fmt::format("unsubs {}", kind.path);
    } else if constexpr (std::is_same_v<K, GetAsEventInfo>) {
      out_ = fmt::format("# getAsEvent {}", kind.path);
    } else if constexpr (std::is_same_v<K, UpdateInfo>) {
      out_ = "update";
    } else if constexpr (std::is_same_v<K, PollEventInfo>) {
      out_ = fmt::format("# pollEvent {}", kind.timeout);
    } else if constexpr (std::is_same_v<K, PollInfo>) {
      out_ = fmt::format("# poll    {:.9f} {}", kind.recordingTime, kind.timeout);
    } else if constexpr (std::is_same_v<K, ConnectDeviceInfo>) {
      out_ = fmt::format("# connectDevice {} {}", kind.serial, kind.deviceInterface);
    } else if constexpr (std::is_same_v<K, DisconnectDeviceInfo>) {
      out_ = fmt::format("# disconnectDevice {}", kind.serial);
    } else if constexpr (std::is_same_v<K, SyncInfo>) {
      out_ = "# sync";
    } else if constexpr (std::is_same_v<K, EchoDeviceInfo>) {
      out_ = fmt::format("# echoDevice {}", kind.serial);
    } else if constexpr (std::is_same_v<K, GetInfo>) {
      out_ = fmt::format("? {} {}", kind.path, kind.flags);
    } else if constexpr (isAnyOf<K, SetComplexInfo, ModuleSetComplexInfo>) {
      out_ = fmt::format("set {} {} + {}i", kind.path, kind.value.real(), kind.value.imag());
    } else if constexpr (std::is_same_v<K, SetVectorInfo>) {
      out_ = fmt::format("set {} {}", kind.path, vectorName(kind.params));
    } else if constexpr (isAnyOf<K, TransactionBeginInfo, TransactionEndInfo>) {
      out_ = fmt::format("# The command '{}' is not supported by the Telnet API", kind.asString());
    } else if constexpr (isTransactionalSet<K>) {
      writeLine(kind.toStandardSet());
    } else if constexpr (std::is_same_v<K, ConnectServerInfo>) {
      out_.clear();
    } else if constexpr (isModuleVectorSet<K>) {
      out_ = fmt::format("# module set {} vector", kind.path);
    } else if constexpr (isAnyOf<K, ModuleSetDoubleInfo, ModuleSetIntInfo, ModuleSetStringInfo>) {
      out_ = fmt::format("# module set {} {}", kind.path, telnetValue(kind.value));
    } else if constexpr (isModuleGet<K>) {
      out_ = fmt::format("# module get {}", kind.path);
    } else if constexpr (isAnyOf<K, ModuleSubscribeInfo, ModuleUnsubscribeInfo>) {
      out_ = fmt::format("# {} {}", kind.asString(), kind.path);
    } else if constexpr (isModuleAction<K> || std::is_same_v<K, ModuleExecuteInfo>) {
      out_ = fmt::format("# {}", kind.asString());
    } else if constexpr (std::is_same_v<K, ModuleSaveInfo>) {
      out_ = fmt::format("# module save {}", kind.fileName);
    } else if constexpr (std::is_same_v<K, ModuleCreateInfo>) {
      out_ = fmt::format("# Starting module {} on {}", moduleApiName(kind.type, ApiType::UserInterface),
                         timestampText());
    } else {
      static_assert(std::is_same_v<K, DecoratedModuleCommandInfo>, "every record kind has a Telnet rule");
    }
  }
};

}  // namespace

std::unique_ptr<ApiCommandFormatter> makeTelnetCommandFormatter() {
  return std::make_unique<TelnetCommandFormatter>();
}

}  // namespace oxmira::detail
