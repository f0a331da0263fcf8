/*
 * Visits a record's variant to answer for whichever kind it holds; a transactional set becomes a
 * plain set built from copies of its fields, so the record itself stays unchanged.
 */
#include "api/common/api_command_info.h"

namespace oxmira {

SetDoubleInfo TransactionalSetDoubleInfo::toStandardSet() const {
  return SetDoubleInfo(path, value);
}
SetComplexInfo TransactionalSetComplexInfo::toStandardSet() const {
  return SetComplexInfo(path, value);
}
SetIntInfo TransactionalSetIntInfo::toStandardSet() const {
  return SetIntInfo(path, value);
}
SetByteInfo TransactionalSetByteInfo::toStandardSet() const {
  return SetByteInfo(path, bytes);
}
SetStringInfo TransactionalSetStringInfo::toStandardSet() const {
  return SetStringInfo(path, value);
}
SetVectorInfo TransactionalSetVectorInfo::toStandardSet() const {
  return SetVectorInfo(path, params);
}

// The command sits behind a pointer because an ApiCommandInfo can itself hold this struct, so
// neither could contain the other directly.
DecoratedModuleCommandInfo::DecoratedModuleCommandInfo(std::string moduleName, const ApiCommandInfo& command)
    : moduleName(std::move(moduleName)), command(std::make_shared<const ApiCommandInfo>(command)) {}

std::variant<LogFlags, ModuleLogFlags> ApiCommandInfo::flag() const {
  // The return type is spelled out because std::visit needs the same one for every kind, while a
  // kind returns either LogFlags or ModuleLogFlags.
  return std::visit([](const auto& kind) -> std::variant<LogFlags, ModuleLogFlags> { return kind.flag(); },
                    variant_);
}

std::string ApiCommandInfo::asString() const {
  return std::visit([](const auto& kind) { return kind.asString(); }, variant_);
}

std::optional<ApiCommandInfo> ApiCommandInfo::toStandardSet() const {
  return std::visit(
      [](const auto& kind) -> std::optional<ApiCommandInfo> {
        // Decided at compile time for each kind, so kinds without the method still compile and
        // give an empty result.
        if constexpr (requires { kind.toStandardSet(); }) {
          return ApiCommandInfo(kind.toStandardSet());
        } else {
          return std::nullopt;
        }
      },
      variant_);
}

}  // namespace oxmira
