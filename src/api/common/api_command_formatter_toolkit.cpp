// The Toolkit style: a script for the package oxmira.toolkit that works on the variable session and addresses
// nodes in attribute notation (/dev1234/demods/0/rate is session.devices['dev1234'].demods[0].rate). Sets
// call the node with the value, gets call it without arguments, server-only calls go through
// session.daq_server, and a transaction is one block under `with session.set_transaction():`, written as a
// whole at its end. A path whose notation would not be a plain attribute chain is written as a comment that
// shows it escaped, so no path can add code to the script.

#include <fmt/format.h>

#include <boost/algorithm/string.hpp>

#include "api/common/api_command_formatter_impl.h"
#include "utils/path/path_expressions.h"
#include "utils/regex.h"

namespace oxmira::detail {

namespace {

// Steps 1 to 4 of both notations: /digits as [digits], no leading slash, dots for slashes, ["*"] for .*.
std::string toolkitAttributeChain(std::string_view path) {
  static const boost::regex indexRe("\\/([0-9]+)", boost::regex::perl);
  static const boost::regex leadingSlashRe("^/", boost::regex::perl);
  std::string notation = boost::regex_replace(std::string(path), indexRe, "[$1]", boost::format_perl);
  notation = boost::regex_replace(notation, leadingSlashRe, "", boost::format_perl);
  boost::replace_all(notation, "/", ".");
  boost::replace_all(notation, ".*", "[\"*\"]");
  return notation;
}

class ToolkitCommandFormatter final : public FormatterBase<ToolkitCommandFormatter> {
 public:
  LogStyle style() const override { return LOG_STYLE_TOOLKIT; }
  std::string header() override {
    return fmt::format("# Log sequence created on {}\nimport time\nfrom oxmira.toolkit import Session\n",
                       timestampText());
  }

  std::string moduleVariable(const std::string& name) { return pythonIdentifier(name); }

  // Records outside the transaction's own kinds are written at once, also while a transaction is open.
  template <typename K>
  std::optional<std::string> write(const K& kind) {
    badPath_.reset();
    if constexpr (std::is_same_v<K, TransactionBeginInfo>) {
      block_ = "with session.set_transaction():\n";
      blockStatements_ = 0;
      return std::nullopt;
    } else if constexpr (isTransactionalSet<K>) {
      if (block_.empty()) return writeRecord(kind.toStandardSet());
      const std::string call = fmt::format("{}({})", node(kind.path), pythonValue(kind));
      if (badPath_) {
        block_ += fmt::format("    {}\n", badPathComment(kind));
      } else {
        block_ += fmt::format("    {}\n", call);
        ++blockStatements_;
      }
      return std::nullopt;
    } else if constexpr (std::is_same_v<K, TransactionEndInfo>) {
      if (!block_.empty() && blockStatements_ == 0) block_ += "    pass\n";
      out_ = std::move(block_);
      block_.clear();
      return out_;
    } else {
      return writeRecord(kind);
    }
  }

 private:
  template <typename K>
  std::string writeRecord(const K& kind) {
    writeLine(kind);
    if (badPath_) out_ = badPathComment(kind);
    return out_;
  }

  template <typename K>
  void writeLine(const K& kind) {
    if constexpr (isAnyOf<K, SetDoubleInfo, SyncSetDoubleInfo, SetIntInfo, SyncSetIntInfo, SetByteInfo,
                          SyncSetByteInfo, SetStringInfo, SyncSetStringInfo, SetComplexInfo, SetVectorInfo>) {
      out_ = fmt::format("{}({})", node(kind.path), pythonValue(kind));
    } else if constexpr (isNodeGet<K>) {
      out_ = fmt::format("{}()", node(kind.path));
    } else if constexpr (std::is_same_v<K, ListNodesInfo>) {
      listNodesAndGetImpl("list({}.child_nodes(flags={}))", "session.daq_server.listNodes('{}', {})", kind);
    } else if constexpr (std::is_same_v<K, GetInfo>) {
      listNodesAndGetImpl("{}(flags={})", "session.daq_server.get('{}', {})", kind);
    } else if constexpr (std::is_same_v<K, SubscribeInfo>) {
      out_ = fmt::format("{}.subscribe()", node(kind.path));
    } else if constexpr (std::is_same_v<K, UnsubscribeInfo>) {
      out_ = fmt::format("{}.unsubscribe()", node(kind.path));
    } else if constexpr (std::is_same_v<K, GetAsEventInfo>) {
      out_ = fmt::format("{}.get_as_event()", node(kind.path));
    } else if constexpr (std::is_same_v<K, UpdateInfo>) {
      out_ = "session.daq_server.update()";
    } else if constexpr (std::is_same_v<K, PollEventInfo>) {
      out_ = fmt::format("session.daq_server.pollEvent({})", kind.timeout);
    } else if constexpr (std::is_same_v<K, PollInfo>) {
      out_ = std::isfinite(kind.recordingTime) ? fmt::format("session.poll({:.9f})", kind.recordingTime)
                                               : fmt::format("session.poll({})", pythonDouble(kind.recordingTime));
    } else if constexpr (std::is_same_v<K, ConnectDeviceInfo>) {
      out_ = fmt::format("{} = session.connect_device('{}')", pythonIdentifier(kind.serial), pythonText(kind.serial));
    } else if constexpr (std::is_same_v<K, DisconnectDeviceInfo>) {
      out_ = fmt::format("session.disconnect_device('{}')", pythonText(kind.serial));
    } else if constexpr (std::is_same_v<K, SyncInfo>) {
      out_ = "session.sync()";
    } else if constexpr (std::is_same_v<K, EchoDeviceInfo>) {
      out_ = fmt::format("session.daq_server.echoDevice('{}')", pythonText(kind.serial));
    } else if constexpr (std::is_same_v<K, ConnectServerInfo>) {
      out_ = fmt::format("session = Session('{}', {})", pythonText(kind.host), kind.port);
    } else if constexpr (isModuleVectorSet<K>) {
      out_ = fmt::format("{}.{}(vector)", module_, moduleParameter(kind.path));
    } else if constexpr (isAnyOf<K, ModuleSetDoubleInfo, ModuleSetIntInfo, ModuleSetStringInfo,
                                 ModuleSetComplexInfo>) {
      out_ = fmt::format("{}.{}({})", module_, moduleParameter(kind.path), pythonValue(kind));
    } else if constexpr (isModuleGet<K>) {
      out_ = fmt::format("{}.{}()", module_, moduleParameter(kind.path));
    } else if constexpr (isPythonModuleCall<K>) {
      out_ = pythonModuleCall(kind, module_, "progress()");
    } else if constexpr (std::is_same_v<K, ModuleCreateInfo>) {
      const std::string name = moduleApiName(kind.type, ApiType::PythonToolkit);
      out_ = fmt::format("# Starting module {} on {}\n{} = session.modules.{}", name, timestampText(),
                         pythonIdentifier(kind.name), name);
    } else {
      static_assert(isAnyOf<K, DecoratedModuleCommandInfo, TransactionBeginInfo, TransactionEndInfo>,
                    "every record kind has a Toolkit rule");
    }
  }

  // One line per path of the record: device wildcards through the data server, other paths in notation.
  template <typename K>
  void listNodesAndGetImpl(fmt::format_string<std::string, uint32_t> plainTemplate,
                           fmt::format_string<std::string, uint32_t> wildcardTemplate, const K& kind) {
    out_.clear();
    std::vector<std::string> tokens;
    boost::split(tokens, kind.path, [](char c) { return c == ',' || c == ' '; }, boost::token_compress_on);
    for (const auto& token : tokens) {
      if (token.empty()) continue;
      if (!out_.empty()) out_ += "\n";
      if (isDeviceWildcard(token)) {
        out_ += fmt::format(wildcardTemplate, pythonText(token), uint32_t{kind.flags});
        continue;
      }
      const std::string notation = pathToToolkitNotation(token);
      out_ += isToolkitNotation(notation) ? fmt::format(plainTemplate, std::string(notation), uint32_t{kind.flags})
                                          : badPathLine(kind.asString(), token);
    }
  }

  std::string node(const std::string& path) {
    std::string notation = pathToToolkitNotation(path);
    if (!isToolkitNotation(notation) && !badPath_) badPath_ = path;
    return notation;
  }

  std::string moduleParameter(const std::string& path) {
    std::string notation = modulePathToToolkitNotation(path);
    if (!isToolkitNotation(notation) && !badPath_) badPath_ = path;
    return notation;
  }

  template <typename K>
  std::string badPathComment(const K& kind) const {
    return badPathLine(kind.asString(), *badPath_);
  }

  static std::string badPathLine(const std::string& call, const std::string& path) {
    return fmt::format("# {}: the path '{}' has no toolkit notation", call, pythonText(path));
  }

  // The lines of the open transaction; empty when none is open.
  std::string block_;
  size_t blockStatements_ = 0;
  // The first path of the record at hand that has no notation.
  std::optional<std::string> badPath_;
};

}  // namespace

std::string pathToToolkitNotation(std::string_view path) {
  static const boost::regex vxRe("^vx\\.", boost::regex::perl | boost::regex::icase);
  static const boost::regex deviceRe("^(dev\\d+)(?=\\.|$)", boost::regex::perl | boost::regex::icase);
  std::string notation = toolkitAttributeChain(path);
  notation = boost::regex_replace(notation, vxRe, "session.", boost::format_perl);
  return boost::regex_replace(notation, deviceRe, "session.devices['$1']", boost::format_perl);
}

std::string modulePathToToolkitNotation(std::string_view path) {
  return toolkitAttributeChain(path);
}

bool isToolkitNotation(const std::string& notation) {
  static const boost::regex chain(
      "(?:session\\.devices\\['[A-Za-z0-9]+'\\]|[A-Za-z_][A-Za-z0-9_]*)"
      "(?:\\.[A-Za-z_][A-Za-z0-9_]*|\\[[0-9]+\\]|\\[\"\\*\"\\])*",
      boost::regex::perl);
  static const boost::regex name("[A-Za-z_][A-Za-z0-9_]*", boost::regex::perl);
  if (!boost::regex_match(notation, chain)) return false;
  // Names inside the device's quotes are texts, not names, and are no keywords anyway (dev and digits).
  for (boost::sregex_iterator it(notation.begin(), notation.end(), name), end; it != end; ++it) {
    if (isPythonKeyword(it->str())) return false;
  }
  return true;
}

std::unique_ptr<ApiCommandFormatter> makeToolkitCommandFormatter() {
  return std::make_unique<ToolkitCommandFormatter>();
}

}  // namespace oxmira::detail
