#pragma once
// The checks of the interpreter's version at import: the version the module is built for, and the notice
// for Python versions past their end of life.

#include <map>
#include <string>
#include <utility>

namespace oxmira::python {

// The Python version this module is built for.
inline constexpr const char* kBuiltForPython = "3.11";
inline constexpr int kBuiltForMajor = 3;
inline constexpr int kBuiltForMinor = 11;

// (major, minor) to the date (YYYY-MM-DD) the version reached its end of life.
using EndOfLifeDates = std::map<std::pair<int, int>, std::string>;
EndOfLifeDates pythonEndOfLifeDates();

// True when the interpreter's version text is `built` followed by anything but a digit ("3.11.7" for "3.11",
// not "3.110").
bool isCompatibleVersion(const char* interpreter, const char* built);

// The notice for a version past its end of life, or empty when `dates` has no entry for it.
std::string endOfLifeMessage(const EndOfLifeDates& dates, int major, int minor);

// Issues the notice as a DeprecationWarning and writes "DEPRECATION: <notice>" to standard output.
void checkEndOfLife(const EndOfLifeDates& dates, int major, int minor);

}  // namespace oxmira::python
