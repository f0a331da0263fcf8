#include "vxAWG/vxAWGCompilerLib/driver/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "errors/exception.h"
#include "utils/filesystem/file_errors.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"

namespace oxmira {
namespace {

namespace fs = std::filesystem;

// Fresh names tried before giving up (each clash is another writer's fresh file).
constexpr int kNameAttempts = 16;

// Message 148, for a name that names no file at all.
[[noreturn]] void cannotWrite(const std::string& path) {
  OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(148), path)));
}

[[noreturn]] void cannotWrite(const std::string& path, const std::string& reason) {
  OXMIRA_THROW(VXAWGCompilerException("Could not write to file '" + path + "': " + reason));
}

// A name no other writer of this process uses at the same time; another process's clash is refused by
// O_EXCL and the next name tried.
std::string freshSuffix() {
  static std::atomic<uint64_t> counter{0};
  const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return fmt::format(".{:x}.{:x}.{:x}.tmp", static_cast<unsigned>(::getpid()), counter.fetch_add(1), now & 0xFFFFFF);
}

}  // namespace

void replaceFileWith(const std::string& path, std::string_view bytes) {
  const fs::path target(path);
  if (path.empty() || !target.has_filename()) cannotWrite(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string fresh;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    fresh = (folder / ("." + target.filename().string() + freshSuffix())).string();
    fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // The fresh file's folder is the named file's: the reason is given for the name.
    if (fd < 0 && errno != EEXIST) cannotWrite(path, fileErrorReason(errno, path));
  }
  if (fd < 0) cannotWrite(path, "no fresh name beside it is free");
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = wrote < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(fresh.c_str());
    cannotWrite(path, fileErrorReason(error, path));
  }
}

}  // namespace oxmira
