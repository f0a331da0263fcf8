// Where the server's UndefinedBehaviorSanitizer reports go in a build with AddressSanitizer.
//
// gcc links two runtimes there, each with its own report path, and only AddressSanitizer's is taken from the
// options: UBSan writes to stderr whatever the log_path of UBSAN_OPTIONS says. The server's stderr is
// nobody's to read in a test run (a report stops the server, and a test that expects a lost server passes),
// so at start the server sets UBSan's own path from that log_path: its reports land beside the other
// processes' as ubsan.<pid>, where the sanitizer scripts count them.

#if defined(__SANITIZE_ADDRESS__)

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The value of the last `name=value` among sanitizer options (separated by ':', ',' or white space); empty
// when none names it.
std::string sanitizerOption(std::string_view options, std::string_view name) {
  std::string value;
  size_t at = 0;
  while (at < options.size()) {
    const size_t end = std::min(options.find_first_of(":, \t\n", at), options.size());
    const std::string_view item = options.substr(at, end - at);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=') {
      value = std::string(item.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return value;
}

void pointUbsanReportsAtLogPath() {
  const char* options = std::getenv("UBSAN_OPTIONS");
  if (options == nullptr) return;
  const std::string path = sanitizerOption(options, "log_path");
  if (path.empty() || path == "stderr" || path == "stdout") return;
  // UBSan's own copy of the setter: the program's call would bind to AddressSanitizer's.
  void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (ubsan == nullptr) return;
  if (auto* set = reinterpret_cast<void (*)(const char*)>(dlsym(ubsan, "__sanitizer_set_report_path"))) {
    set(path.c_str());
  }
  dlclose(ubsan);
}

[[maybe_unused]] const bool ubsanReportsPointed = (pointUbsanReportsAtLogPath(), true);

}  // namespace

#endif
