#pragma once
// Helpers of the CSV, SXM and ZView writer tests: a temporary folder per test, environment variables set for
// one test, node trees built chunk by chunk, files read back, and Python (Debian's /usr/bin/python3 with its
// csv module and numpy) run over written files.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "errors/exception.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace oxmira::text_save_testing {

namespace fs = boost::filesystem;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Environment variables set for the life of the object and restored afterwards; a new TZ takes effect at once
// (local-time conversions read it only on tzset).
class ScopedVariables {
 public:
  ScopedVariables(std::initializer_list<std::pair<std::string, std::string>> variables) {
    for (const auto& [name, value] : variables) {
      environment_->set(name, value);
    }
    ::tzset();
  }
  ~ScopedVariables() {
    environment_.reset();
    ::tzset();
  }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

 private:
  std::optional<oxmira::testing::ScopedEnvironment> environment_{std::in_place};
};

using oxmira::testing::TempDir;

// The folder as a path the helpers below take.
inline fs::path pathOf(const TempDir& folder) { return fs::path(folder.string()); }

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path.string(), std::ios::binary) << text;
}

// The names in a folder, sorted; empty for a missing folder.
inline std::vector<std::string> folderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::is_directory(folder)) {
    return names;
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every file below `folder` with its content, by its path relative to the folder.
inline std::map<std::string, std::string> folderContents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (fs::recursive_directory_iterator entry(folder), end; entry != end; ++entry) {
    if (fs::is_regular_file(entry->path())) {
      files[fs::relative(entry->path(), folder).string()] = readFile(entry->path());
    }
  }
  return files;
}

// Single-quoted for the shell.
inline std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Runs a Python program with arguments under /usr/bin/python3 and returns what it prints; a failing program
// fails the test.
inline std::string runPython(const std::string& program, const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 -c " + shellQuoted(program);
  for (const auto& arg : args) {
    command += " " + shellQuoted(arg);
  }
  command += " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run python";
    return output;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  return output;
}

// A chunk with these values and a header of its own.
template <typename T>
VxDataChunk<T> chunkOf(std::vector<T> values, const ChunkHeader& header = ChunkHeader()) {
  VxDataChunk<T> chunk;
  chunk.data = std::move(values);
  *chunk.header = header;
  return chunk;
}

// A node of the given chunks.
template <typename T>
std::shared_ptr<VxData<T>> nodeOf(std::vector<VxDataChunk<T>> chunks, bool hasTimestamp = true,
                                  bool chunked = false) {
  auto node = std::make_shared<VxData<T>>(hasTimestamp);
  for (const auto& chunk : chunks) {
    node->pushBackChunk(chunk);
  }
  node->setChunked(chunked);
  return node;
}

// The file-error exception of `action`, which must raise one.
template <typename F>
Exception fileError(F&& action) {
  try {
    action();
  } catch (const Exception& e) {
    EXPECT_EQ(e.code().value(), VX_ERROR_FILE) << e.what();
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what();
    return Exception();
  }
  ADD_FAILURE() << "no exception";
  return Exception();
}

}  // namespace oxmira::text_save_testing
