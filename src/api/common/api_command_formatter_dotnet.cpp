// The DotNet style: C# statements on the object daq of the .NET API class vxDotNET and on module variables.
// Every text goes through escapeStringForCsharp inside double quotes. The style has no transactions: the two
// markers become comment lines and the sets inside a transaction are written as ordinary sets.

#include <fmt/format.h>

#include "api/common/api_command_formatter_impl.h"
#include "utils/escape.h"

namespace oxmira::detail {

namespace {

std::string csharpText(const std::string& text) {
  return escapeStringForCsharp(text);
}

template <typename K>
std::string dotNetSetValue(const K& kind) {
  if constexpr (requires { kind.bytes; }) {
    return fmt::format("\"{}\"", csharpText(byteText(kind.bytes)));
  } else if constexpr (std::is_same_v<decltype(kind.value), std::string>) {
    return fmt::format("\"{}\"", csharpText(kind.value));
  } else {
    return fmt::format("{}", kind.value);
  }
}

template <typename K>
constexpr std::string_view dotNetCallName(const K& kind) {
  if constexpr (std::is_same_v<K, GetDemodInfo>) return "getDemodSample";
  if constexpr (std::is_same_v<K, GetDioInfo>) return "getDIOSample";
  return callName(kind);
}

class DotNetCommandFormatter final : public FormatterBase<DotNetCommandFormatter> {
 public:
  LogStyle style() const override { return LOG_STYLE_DOTNET; }
  std::string header() override {
    return fmt::format("// Log sequence created on {}\nvxDotNET daq = new vxDotNET();", timestampText());
  }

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
      out_ = fmt::format("daq.{}(\"{}\", {});", callName(kind), csharpText(kind.path), dotNetSetValue(kind));
    } else if constexpr (isNodeGet<K> || isAnyOf<K, SubscribeInfo, UnsubscribeInfo, GetAsEventInfo>) {
      out_ = fmt::format("daq.{}(\"{}\");", dotNetCallName(kind), csharpText(kind.path));
    } else if constexpr (isAnyOf<K, ListNodesInfo, GetInfo>) {
      out_ = fmt::format("daq.{}(\"{}\", {});", callName(kind), csharpText(kind.path), kind.flags);
    } else if constexpr (isAnyOf<K, UpdateInfo, SyncInfo>) {
      out_ = fmt::format("daq.{}();", callName(kind));
    } else if constexpr (std::is_same_v<K, PollEventInfo>) {
      out_ = fmt::format("daq.pollEvent({});", kind.timeout);
    } else if constexpr (std::is_same_v<K, PollInfo>) {
      out_ = fmt::format("daq.poll(   {:.9f}, {});", kind.recordingTime, kind.timeout);
    } else if constexpr (std::is_same_v<K, ConnectDeviceInfo>) {
      out_ = fmt::format("daq.connectDevice(\"{}\", \"{}\");", csharpText(kind.serial),
                         csharpText(kind.deviceInterface));
    } else if constexpr (isAnyOf<K, DisconnectDeviceInfo, EchoDeviceInfo>) {
      out_ = fmt::format("daq.{}(\"{}\");", callName(kind), csharpText(kind.serial));
    } else if constexpr (isAnyOf<K, SetComplexInfo, ModuleSetComplexInfo>) {
      out_ = fmt::format("daq.setComplex(\"{}\", new Complex({}, {}));", csharpText(kind.path), kind.value.real(),
                         kind.value.imag());
    } else if constexpr (std::is_same_v<K, SetVectorInfo>) {
      out_ = fmt::format("daq.setVector(\"{}\", {});", csharpText(kind.path), vectorName(kind.params));
    } else if constexpr (isAnyOf<K, TransactionBeginInfo, TransactionEndInfo>) {
      out_ = fmt::format("// The command '{}' is not supported by the DotNet API", kind.asString());
    } else if constexpr (isTransactionalSet<K>) {
      writeLine(kind.toStandardSet());
    } else if constexpr (std::is_same_v<K, ConnectServerInfo>) {
      out_ = fmt::format("daq.init(\"{}\", Convert.ToUInt16({}), (VXAPIVersion_enum){});", csharpText(kind.host),
                         kind.port, static_cast<uint32_t>(kind.apiLevel));
    } else if constexpr (isModuleVectorSet<K>) {
      out_ = fmt::format("{}.set(\"{}\", vector);", module_, csharpText(kind.path));
    } else if constexpr (isAnyOf<K, ModuleSetDoubleInfo, ModuleSetIntInfo, ModuleSetStringInfo>) {
      out_ = fmt::format("{}.{}(\"{}\", {});", module_, moduleSetName(kind), csharpText(kind.path),
                         dotNetSetValue(kind));
    } else if constexpr (isModuleGet<K> || isAnyOf<K, ModuleSubscribeInfo, ModuleUnsubscribeInfo>) {
      out_ = fmt::format("{}.{}(\"{}\");", module_, callName(kind), csharpText(kind.path));
    } else if constexpr (isModuleAction<K>) {
      out_ = fmt::format("{}.{}();", module_, moduleActionName(kind));
    } else if constexpr (std::is_same_v<K, ModuleSaveInfo>) {
      out_ = fmt::format("{}.save(\"{}\");", module_, csharpText(kind.fileName));
    } else if constexpr (std::is_same_v<K, ModuleExecuteInfo>) {
      out_ = fmt::format(
          "{0}.execute();\n{1}\n// while ({0}.progress() < 1.0 & !{0}.finished())\n// {{\n"
          "//   System.Threading.Thread.Sleep(100);\n//   oxmira.Lookup lookup = {0}.read();\n"
          "//   double progress = {0}.progress() * 100;\n"
          "//   System.Diagnostics.Trace.WriteLine(progress, \"Progress\");\n// }}",
          module_, streamingNote("//"));
    } else if constexpr (std::is_same_v<K, ModuleCreateInfo>) {
      out_ = fmt::format("// Starting module {2} on {0}\n{1} = daq.{2}();", timestampText(),
                         scriptIdentifier(kind.name), moduleApiName(kind.type, ApiType::DotNet));
    } else {
      static_assert(std::is_same_v<K, DecoratedModuleCommandInfo>, "every record kind has a DotNet rule");
    }
  }

  template <typename K>
  static std::string_view moduleSetName(const K&) {
    if constexpr (std::is_same_v<K, ModuleSetDoubleInfo>) return "setDouble";
    if constexpr (std::is_same_v<K, ModuleSetIntInfo>) return "setInt";
    return "setString";
  }
};

}  // namespace

std::unique_ptr<ApiCommandFormatter> makeDotNetCommandFormatter() {
  return std::make_unique<DotNetCommandFormatter>();
}

}  // namespace oxmira::detail
