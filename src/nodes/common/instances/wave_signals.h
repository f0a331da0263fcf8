#pragma once
// Shared lookup of named wave signals: a missing name is logged and answered with the wave's scratch signal.

#include <map>
#include <string>
#include <vector>

namespace oxmira::detail::wave {

// Logs "Signal '<name>' not found." at severity error.
void reportMissingSignal(const std::string& name);

// The signal of that name in `signals`, else (after the log) what `fallback()` returns.
template <typename Map, typename Fallback>
auto findSignal(Map& signals, const std::string& name, Fallback fallback)
    -> decltype((signals.begin()->second)) {
  auto found = signals.find(name);
  if (found != signals.end()) {
    return found->second;
  }
  reportMissingSignal(name);
  return fallback();
}

}  // namespace oxmira::detail::wave
