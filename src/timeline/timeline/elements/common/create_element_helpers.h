#pragma once
// What the element factories share: reading their JSON (required keys, seconds to nanoseconds), warnings
// about durations adapted to the sample grid and loop lengths that do not fit the data grid, and the
// per-thread naming state of one flow build (`VariableGenerator`, `WarningInfo`). Every state here is local
// to the thread, so timelines may be built on several threads at once, each on one thread.

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/typed_value.h"

namespace oxmira::timelinelib {

struct DividerTag {};
// The time a duration must be a whole multiple of; never 0.
using Divider = TypedValue<std::chrono::nanoseconds, DividerTag>;

// Throws VXIOException "<elementName> element has no '<key>' value." for the first key, in list order,
// that the object lacks; only presence is tested.
void checkRequiredValues(const std::vector<std::string>& keys, const boost::json::object& element,
                         const std::string& elementName);

// Shortest and longest duration an element takes, in seconds (both included).
inline constexpr double kShortestSeconds = 1e-9;
inline constexpr double kLongestSeconds = 86400;

// A duration in seconds as whole nanoseconds. Refused (VXIOException): below 1 ns, above one day, not a
// number, and a value with a sub-nanosecond part.
std::chrono::nanoseconds secToNanoSec(double seconds);

// A JSON number (integer or floating point) as a double; the JSON library's error for other kinds.
double toDouble(const boost::json::value& value);
// A JSON string; the JSON library's error for other kinds.
std::string readString(const boost::json::value& value);

// Logs a warning when the grid changed a requested time; `what` names the quantity ("duration", "start").
void checkDurationChanged(std::chrono::nanoseconds requested, std::chrono::nanoseconds actual,
                          const std::string& what);

bool isCommensurable(std::chrono::nanoseconds duration, Divider divider);
// Logs a warning when the duration is not a whole multiple of the divider.
void warnIfNotCommensurable(std::chrono::nanoseconds duration, Divider divider, const std::string& what);

// n times the duration, wrapping around instead of overflowing: the loop lengths built from these feed
// only the jitter warnings.
std::chrono::nanoseconds wrappingProduct(uint64_t factor, std::chrono::nanoseconds duration);
std::chrono::nanoseconds wrappingSum(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

// Generated program variable names: the prefix and a per-thread counter shared by all prefixes, so every
// name of one flow is unique (delay0, i1, delay2, ...).
class VariableGenerator {
 public:
  static std::string get(const std::string& prefix);
  static void reset();

 private:
  static thread_local uint64_t counter;
};

// The frame and the element being built, named in warnings. Set while a flow is built; kept afterwards.
class WarningInfo {
 public:
  static std::string getFrameName();
  static void setFrameName(const std::string& name);
  static std::string getElementType();
  static void setElementType(const std::string& type);

 private:
  static thread_local std::string frameName;
  static thread_local std::string elementType;
};

}  // namespace oxmira::timelinelib
