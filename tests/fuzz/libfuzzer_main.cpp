// The libFuzzer entry of every target, in one binary: the target is named by the name the binary is started
// under (fuzz_<target>, a link to it that the build makes per target) or by OXMIRA_FUZZ_TARGET. One binary
// instead of one per target keeps the instrumented build's disk use to a single link of the layers.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_targets.h"

namespace {

const oxmira::fuzz::FuzzTarget* g_target = nullptr;

std::string_view targetName(const char* argv0) {
  if (const char* named = std::getenv("OXMIRA_FUZZ_TARGET"); named != nullptr && *named != '\0') {
    return named;
  }
  std::string_view name = argv0 != nullptr ? argv0 : "";
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  constexpr std::string_view prefix = "fuzz_";
  if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string_view name = targetName(*argc > 0 ? (*argv)[0] : nullptr);
  g_target = oxmira::fuzz::findFuzzTarget(name);
  if (g_target == nullptr) {
    std::fprintf(stderr, "unknown fuzz target '%.*s': start the binary as fuzz_<target> or set OXMIRA_FUZZ_TARGET\n",
                 static_cast<int>(name.size()), name.data());
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_target->run(data, size);
  return 0;
}
