#pragma once
// Entry functions of the fuzz targets. Each hands arbitrary bytes to one decoder of outside bytes and
// returns normally when the decoder produced a result or answered with the system's own exception; any
// other exception escapes, and a crash, a read past a buffer or a hang is a finding of its own. The
// libFuzzer binaries (one per target) and the corpus replay test call the same functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace oxmira::fuzz {

struct FuzzTarget {
  std::string_view name;
  void (*run)(const uint8_t* data, size_t size);
};

std::span<const FuzzTarget> fuzzTargets();
// Null for an unknown name.
const FuzzTarget* findFuzzTarget(std::string_view name);

}  // namespace oxmira::fuzz
