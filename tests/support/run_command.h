/*
 * Joins the arguments into one shell command and runs it through popen. Standard output comes back
 * over the pipe, while standard error goes to a temporary file that is read once the command has
 * ended.
 */
#pragma once
// Runs an outside program (binutils, say) with quoted arguments and answers its exit status, standard
// output and standard error apart.

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace oxmira::testing {

struct CommandResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

inline CommandResult runCommand(const std::vector<std::string>& arguments) {
  std::string command;
  for (const auto& argument : arguments) {
    std::string quoted = "'";
    // Within single quotes the shell takes all but the quote itself literally, so it's becomes
    // 'it'\''s'.
    for (const char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += quoted + "' ";
  }
  char errPath[] = "/tmp/oxmira_stderr_XXXXXX";
  const int errFile = ::mkstemp(errPath);
  if (errFile < 0) throw std::runtime_error("mkstemp");
  ::close(errFile);
  command += std::string("2>") + errPath;
  CommandResult result;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) {
    ::unlink(errPath);
    throw std::runtime_error("cannot run " + command);
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) result.out.append(buffer, n);
  // release() keeps the deleter from closing the stream a second time; pclose waits for the
  // command, so its error file is complete.
  const int status = ::pclose(pipe.release());
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(errPath, std::ios::binary);
  result.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  ::unlink(errPath);
  return result;
}

}  // namespace oxmira::testing
