#pragma once
// The calls of a connection as the user makes them.
//
// A connection's operations are named for what they carry (getDoubleData, asyncGetValueAsPollData); the user
// calls getDouble and asyncGetAsEvent. What a connection says of a call (a time-out, the refusal after
// disconnect()) names it by this one table, whichever protocol the connection speaks, in the names the broker
// connection's refusals use as well (getValueAsPollData among them, by its own name).
//
//   callName("getDoubleData") == "getDouble";  callName("subscribe") == "subscribe"

#include <string_view>
#include <utility>

namespace oxmira {

// The user's name of the connection operation `operation`; an operation the user calls by its own name
// (subscribe, listNodes, sync, getValueAsPollData, ...) is given back as it is.
constexpr std::string_view callName(std::string_view operation) noexcept {
  constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"getIntegerData", "getInt"},        {"getDoubleData", "getDouble"},     {"getComplexData", "getComplex"},
      {"getBinaryData", "getBinary"},      {"setDoubleData", "setDouble"},     {"setComplexData", "setComplex"},
      {"setIntegerData", "setInt"},        {"setBinaryData", "setBinary"},     {"setStringData", "setString"},
      {"asyncGetValueAsPollData", "asyncGetAsEvent"},
  };
  for (const auto& [name, call] : names) {
    if (name == operation) return call;
  }
  return operation;
}

}  // namespace oxmira
