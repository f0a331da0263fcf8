#pragma once
// The calls of a connection as the user makes them.
//
// A connection's operations are named for what they carry (getDoubleData, getValueAsPollData); the user calls
// getDouble and getAsEvent. What a connection says of a call (a time-out, the refusal after disconnect()) names
// it as the user made it, by this one table, whichever protocol the connection speaks.
//
//   callName("getDoubleData") == "getDouble";  callName("subscribe") == "subscribe"

#include <string_view>
#include <utility>

namespace oxmira {

// The user's name of the connection operation `operation`; an operation the user calls by its own name
// (subscribe, listNodes, sync, ...) is given back as it is.
constexpr std::string_view callName(std::string_view operation) noexcept {
  constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"getIntegerData", "getInt"},        {"getDoubleData", "getDouble"},     {"getComplexData", "getComplex"},
      {"getBinaryData", "getBinary"},      {"setDoubleData", "setDouble"},     {"setComplexData", "setComplex"},
      {"setIntegerData", "setInt"},        {"setBinaryData", "setBinary"},     {"setStringData", "setString"},
      {"getValueAsPollData", "getAsEvent"}, {"asyncGetValueAsPollData", "asyncGetAsEvent"},
  };
  for (const auto& [name, call] : names) {
    if (name == operation) return call;
  }
  return operation;
}

}  // namespace oxmira
