#include "utils/file_names.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <thread>

#include "utils/build_folders.h"
#include "utils/ptree_json.h"
#include "utils/regex.h"

extern char** environ;

namespace oxmira {
namespace {

constexpr const char* kDefaultOpener = "xdg-open";

bool pathExists(const boost::filesystem::path& path) {
  boost::system::error_code ec;
  const auto status = boost::filesystem::status(path, ec);
  return !ec && status.type() != boost::filesystem::file_not_found &&
         status.type() != boost::filesystem::status_error;
}

boost::property_tree::ptree readManifest(const std::string& path) {
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::read_json(path, tree);
  } catch (...) {
    tree.clear();
  }
  return tree;
}

bool isPz(const boost::property_tree::ptree& manifest) {
  try {
    return manifest.get<std::string>("device", "") == "pz";
  } catch (...) {
    return false;
  }
}

bool isPz64(const boost::property_tree::ptree& manifest) {
  try {
    return isPz(manifest) && manifest.get<std::string>("platform", "") == "linuxARM64";
  } catch (...) {
    return false;
  }
}

const boost::property_tree::ptree& fixedManifest() {
  static const boost::property_tree::ptree manifest = readManifest(kInstrumentManifestPath);
  return manifest;
}

}  // namespace

void sanitizeFilename(std::string& text) {
  for (const char* piece : {"../", "/", "..\\", "\\", ":", "*", "?", "\"", "|", "<", ">"}) {
    boost::algorithm::replace_all(text, piece, "");
  }
}

void sanitizeInvalidFilename(std::string& text) {
  sanitizeFilename(text);
  static const boost::regex reserved("COM[1-9]|PRN", boost::regex::perl | boost::regex::icase);
  const boost::filesystem::path name(text);
  if (boost::regex_match(name.stem().string(), reserved)) text = name.extension().string();
}

bool canCreateFileForWriting(const boost::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    boost::filesystem::remove(path);
    return true;
  }
  if (errno != EEXIST) return false;
  // Something of that name exists: answer whether it could be written, without touching it.
  boost::system::error_code ec;
  return boost::filesystem::is_regular_file(path, ec) &&
         ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

namespace detail {
boost::filesystem::path nearestExistingFolder(const boost::filesystem::path& start) {
  auto path = start;
  while (path.has_parent_path() && !pathExists(path)) path = path.parent_path();
  if (!pathExists(path)) return {};
  boost::system::error_code ec;
  if (!boost::filesystem::is_directory(path, ec)) path = path.parent_path();
  return path;
}
}  // namespace detail

bool browseTo(const std::string& path) {
  return browseTo(path, kDefaultOpener);
}

bool browseTo(const std::string& path, const std::string& opener) {
  if (path.empty()) return false;
  const auto folder = detail::nearestExistingFolder(path);
  if (folder.empty()) return false;
  std::string program = opener;
  std::string argument = folder.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // Reap the opener in the background so it leaves no zombie process.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

std::string makeCanonicalSourceFileName(const std::string& fileName) {
  if (fileName.empty() || fileName.front() == '/' || (fileName.size() > 1 && fileName[1] == ':'))
    return fileName;
  if (!fileName.starts_with("../")) return fileName;
  // Names are relative to the build folder; the leading step strips its last component and
  // every further ".." one more.
  std::string base(buildFolder());
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const auto previousSlash = [&base](size_t from) -> size_t {
    if (from == 0) return 0;
    const auto slash = base.rfind('/', from - 1);
    return slash == std::string::npos ? 0 : slash;
  };
  size_t cut = previousSlash(base.size());
  size_t last = 0;
  for (size_t p = fileName.find("..", 1); p != std::string::npos; p = fileName.find("..", p + 1)) {
    cut = previousSlash(cut);
    last = p;
  }
  return base.substr(0, cut) + fileName.substr(last + 2);
}

std::string getPlatformName() {
  return "linux64";
}

bool runningOnPzDevice(const std::string& manifestPath) {
  return isPz(readManifest(manifestPath));
}

bool runningOnPz64Device(const std::string& manifestPath) {
  return isPz64(readManifest(manifestPath));
}

bool runningOnPzDevice() {
  static const bool answer = isPz(fixedManifest());
  return answer;
}

bool runningOnPz64Device() {
  static const bool answer = isPz64(fixedManifest());
  return answer;
}

}  // namespace oxmira
