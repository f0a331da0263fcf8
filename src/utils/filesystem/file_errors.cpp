#include "utils/filesystem/file_errors.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace oxmira {
namespace file_errors_detail {

// What a thing of this mode is, in the words a user knows it by.
const char* kindName(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something else";
}

// The first part of `path`, from its root on, that exists and is no folder; empty when there is none (every
// part that exists is a folder).
std::string firstPartNoFolder(const std::string& path, mode_t& mode) {
  std::filesystem::path part;
  for (const std::filesystem::path& name : std::filesystem::path(path)) {
    if (name.empty()) continue;
    part /= name;
    struct stat status {};
    if (::stat(part.c_str(), &status) != 0) return {};
    if (!S_ISDIR(status.st_mode)) {
      mode = status.st_mode;
      return part.string();
    }
  }
  return {};
}

}  // namespace file_errors_detail

std::string notAFileReason(mode_t mode) {
  if (S_ISREG(mode)) return {};
  return std::string("it is ") + file_errors_detail::kindName(mode) + ", not a file";
}

std::string fileErrorReason(int error, const std::string& path) {
  namespace fed = file_errors_detail;
  // The error does not say which part is at fault: it is looked up.
  if (error == EISDIR) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return notAFileReason(status.st_mode);
  }
  if (error == EEXIST || error == ENOTDIR) {
    mode_t mode = 0;
    const std::string part = fed::firstPartNoFolder(path, mode);
    if (!part.empty()) return "'" + part + "' is " + fed::kindName(mode) + ", not a folder";
  }
  return std::system_category().message(error);
}

}  // namespace oxmira
