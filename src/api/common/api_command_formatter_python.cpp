// The Python style: a script for the package oxmira.core. The server connection creates the vxDAQServer object
// daq, node calls are method calls on daq, module calls method calls on the module's variable, and a
// transaction becomes one daq.set call with a list of path and value pairs, written as a whole at its end.
// Texts are Python string literals (valid UTF-8 kept, other bytes as \xNN), byte arrays bytes literals, and
// non-finite doubles float('nan') and float('inf'), so the script always parses and replays the values.

#include <fmt/format.h>

#include <cmath>

#include "api/common/api_command_formatter_impl.h"

namespace oxmira::detail {

namespace {

class PythonCommandFormatter final : public FormatterBase<PythonCommandFormatter> {
 public:
  LogStyle style() const override { return LOG_STYLE_PYTHON; }
  std::string header() override {
    return fmt::format("# Log sequence created on {}\nimport time\nimport oxmira.core\n", timestampText());
  }

  std::string moduleVariable(const std::string& name) { return pythonIdentifier(name); }

  // Records outside the transaction's own kinds are written at once, also while a transaction is open.
  template <typename K>
  std::optional<std::string> write(const K& kind) {
    if constexpr (std::is_same_v<K, TransactionBeginInfo>) {
      block_ = "daq.set([\n";
      return std::nullopt;
    } else if constexpr (isTransactionalSet<K>) {
      if (block_.empty()) return writeLine(kind.toStandardSet());
      block_ += fmt::format("             ('{}', {}),\n", pythonText(kind.path), pythonValue(kind));
      return std::nullopt;
    } else if constexpr (std::is_same_v<K, TransactionEndInfo>) {
      if (block_.empty()) return std::string("# The command 'end transaction' has no open transaction");
      out_ = std::move(block_) + "        ])";
      block_.clear();
      return out_;
    } else {
      return writeLine(kind);
    }
  }

 private:
  template <typename K>
  std::string writeLine(const K& kind) {
    if constexpr (isAnyOf<K, SetDoubleInfo, SetIntInfo, SetByteInfo, SetStringInfo, SyncSetDoubleInfo,
                          SyncSetIntInfo, SyncSetByteInfo, SyncSetStringInfo, SetComplexInfo, SetVectorInfo,
                          ModuleSetComplexInfo>) {
      out_ = fmt::format("daq.set('{}', {})", pythonText(kind.path), pythonValue(kind));
    } else if constexpr (isNodeGet<K> || isAnyOf<K, SubscribeInfo, UnsubscribeInfo, GetAsEventInfo>) {
      out_ = fmt::format("daq.{}('{}')", callName(kind), pythonText(kind.path));
    } else if constexpr (isAnyOf<K, ListNodesInfo, GetInfo>) {
      out_ = fmt::format("daq.{}('{}', {})", callName(kind), pythonText(kind.path), kind.flags);
    } else if constexpr (isAnyOf<K, UpdateInfo, SyncInfo>) {
      out_ = fmt::format("daq.{}()", callName(kind));
    } else if constexpr (std::is_same_v<K, PollEventInfo>) {
      out_ = fmt::format("daq.pollEvent({})", kind.timeout);
    } else if constexpr (std::is_same_v<K, PollInfo>) {
      out_ = fmt::format("daq.poll(   {}, {})", pollDuration(kind.recordingTime), kind.timeout);
    } else if constexpr (std::is_same_v<K, ConnectDeviceInfo>) {
      out_ = fmt::format("daq.connectDevice('{}', '{}')", pythonText(kind.serial), pythonText(kind.deviceInterface));
    } else if constexpr (isAnyOf<K, DisconnectDeviceInfo, EchoDeviceInfo>) {
      out_ = fmt::format("daq.{}('{}')", callName(kind), pythonText(kind.serial));
    } else if constexpr (std::is_same_v<K, ConnectServerInfo>) {
      out_ = fmt::format("daq = oxmira.core.vxDAQServer('{}', {}, {})", pythonText(kind.host), kind.port,
                         static_cast<uint32_t>(kind.apiLevel));
    } else if constexpr (isModuleVectorSet<K>) {
      out_ = fmt::format("{}.set('{}', vector)", module_, pythonText(kind.path));
    } else if constexpr (isAnyOf<K, ModuleSetDoubleInfo, ModuleSetIntInfo, ModuleSetStringInfo>) {
      out_ = fmt::format("{}.set('{}', {})", module_, pythonText(kind.path), pythonValue(kind));
    } else if constexpr (isModuleGet<K>) {
      out_ = fmt::format("{}.{}('{}')", module_, callName(kind), pythonText(kind.path));
    } else if constexpr (isPythonModuleCall<K>) {
      out_ = pythonModuleCall(kind, module_, "progress()[0]");
    } else if constexpr (std::is_same_v<K, ModuleCreateInfo>) {
      out_ = fmt::format("# Starting module {2} on {0}\n{1} = daq.{2}()", timestampText(),
                         pythonIdentifier(kind.name), moduleApiName(kind.type, ApiType::Python));
    } else {
      static_assert(isAnyOf<K, DecoratedModuleCommandInfo, TransactionBeginInfo, TransactionEndInfo>,
                    "every record kind has a Python rule");
    }
    return out_;
  }

  // A poll's duration with nine decimals; non-finite durations as Python expressions.
  static std::string pollDuration(double seconds) {
    return std::isfinite(seconds) ? fmt::format("{:.9f}", seconds) : pythonDouble(seconds);
  }

  // The lines of the open transaction; empty when none is open.
  std::string block_;
};

}  // namespace

std::unique_ptr<ApiCommandFormatter> makePythonCommandFormatter() {
  return std::make_unique<PythonCommandFormatter>();
}

}  // namespace oxmira::detail
