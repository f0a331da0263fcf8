/*
 * Matches version texts by prefix and turns a table of end-of-life dates into a notice, issued
 * first as a Python warning and then as a line on standard output.
 */
#include "api/python/common/py_version_check.h"

#include <cstdio>
#include <cstring>

#include <pybind11/pybind11.h>

namespace oxmira::python {

EndOfLifeDates pythonEndOfLifeDates() {
  return {{{3, 7}, "2023-06-27"}};
}

bool isCompatibleVersion(const char* interpreter, const char* built) {
  const size_t length = std::strlen(built);
  if (std::strncmp(interpreter, built, length) != 0) return false;
  // The prefix matched, so this reads at most the terminating null, which counts as no digit:
  // "3.11" matches itself.
  const char next = interpreter[length];
  return next < '0' || next > '9';
}

std::string endOfLifeMessage(const EndOfLifeDates& dates, int major, int minor) {
  const auto found = dates.find({major, minor});
  if (found == dates.end()) return {};
  const std::string version = std::to_string(major) + "." + std::to_string(minor);
  return "Python " + version + " reached its end of life on " + found->second + ".\n" +
         "Please upgrade your Python version as it will not be maintained after that date.\n" +
         "A future version of Kestro will drop support for Python " + version + ".";
}

void checkEndOfLife(const EndOfLifeDates& dates, int major, int minor) {
  const std::string message = endOfLifeMessage(dates, major, minor);
  if (message.empty()) return;
  // Where a warning filter turns the warning into an error, its exception leaves here and nothing
  // is printed.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, message.c_str(), 1) != 0) throw pybind11::error_already_set();
  std::fputs(("DEPRECATION: " + message + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace oxmira::python
