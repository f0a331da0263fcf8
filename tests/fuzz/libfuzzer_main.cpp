// The libFuzzer entry of one target; OXMIRA_FUZZ_TARGET names it.

#include <cstdio>
#include <cstdlib>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const oxmira::fuzz::FuzzTarget* target = [] {
    const auto* found = oxmira::fuzz::findFuzzTarget(OXMIRA_FUZZ_TARGET);
    if (found == nullptr) {
      std::fprintf(stderr, "unknown fuzz target %s\n", OXMIRA_FUZZ_TARGET);
      std::abort();
    }
    return found;
  }();
  target->run(data, size);
  return 0;
}
