#include "utils/filesystem/vx_folder.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cstdlib>
#include <vector>

#include "errors/exception.h"
#include "utils/file_names.h"
#include "utils/time.h"

namespace oxmira {
namespace {

constexpr size_t kPasswordBufferSize = 1024;

// The installation root: two levels above the file of this library (the shared module or
// the executable it is linked into), found from the address of one of its own symbols.
std::string installationRoot() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&installationRoot), &info) == 0 || info.dli_fname == nullptr)
    return {};
  boost::system::error_code ec;
  const auto file = boost::filesystem::canonical(info.dli_fname, ec);
  if (ec) return {};
  const auto root = file.parent_path().parent_path();
  return root.empty() ? std::string() : root.string();
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr) return home;
  std::vector<char> buffer(kPasswordBufferSize);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    throwWithLocation(
        Exception("Could not identify the user directory. Explicit definition of the paths is needed."));
  }
  return result->pw_dir;
}

std::string sanitized(std::string name) {
  sanitizeFilename(name);
  // Names made only of dots would still step out of (or stay in) the parent folder.
  if (name.find_first_not_of('.') == std::string::npos) name.clear();
  return name;
}

}  // namespace

VxFolder::VxFolder(const std::string& applicationFolder) : applicationFolder_(sanitized(applicationFolder)) {}

std::string VxFolder::vxFolder(int type) {
  if (type == installation) {
    if (auto root = installationRoot(); !root.empty()) return root;
  } else if (type < 0 || type > installation) {
    throwWithLocation(Exception("Unknown directory type."));
  }
  return homeFolder();
}

std::string VxFolder::folderPath(const std::string& base, const std::string& leaf) const {
  boost::filesystem::path path(base);
  if (base != "/data" && base != "/settings") path /= "Oxmira";
  path /= "Kestro";
  if (!applicationFolder_.empty()) path /= applicationFolder_;
  if (const auto cleanLeaf = sanitized(leaf); !cleanLeaf.empty()) path /= cleanLeaf;
  return path.string();
}

std::string VxFolder::sessionSaveDirectoryName(const std::string& suffix) {
  const auto now = boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(
      boost::posix_time::second_clock::universal_time());
  return sessionSaveDirectoryName(suffix, now);
}

std::string VxFolder::sessionSaveDirectoryName(const std::string& suffix,
                                               const boost::posix_time::ptime& localTime) {
  const auto cleanSuffix = sanitized(suffix);
  return "session_" + formatTime(localTime, "%Y%m%d_%H%M%S") + "_" + (cleanSuffix.size() == 1 ? "0" : "") +
         cleanSuffix;
}

}  // namespace oxmira
