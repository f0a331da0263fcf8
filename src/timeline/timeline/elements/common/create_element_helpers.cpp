/*
 * Turns the JSON values of an element into checked C++ values and words the warnings of a flow
 * build. A factory tests the required keys first, then reads the values and converts seconds to
 * whole nanoseconds. Bad input raises an exception, while a time that misses the grid is merely
 * logged. The warnings take the frame and element names from thread-local state, so both must be
 * set before an element is constructed.
 */
#include "timeline/timeline/elements/common/create_element_helpers.h"

#include <boost/json/value.hpp>
#include <cmath>

#include "errors/exception.h"
#include "logging/log_record.h"

namespace oxmira::timelinelib {

void checkRequiredValues(const std::vector<std::string>& keys, const boost::json::object& element,
                         const std::string& elementName) {
  for (const auto& key : keys) {
    if (!element.contains(key)) {
      throwWithLocation(VXIOException(elementName + " element has no '" + key + "' value."));
    }
  }
}

std::chrono::nanoseconds secToNanoSec(double seconds) {
  // Written so that a value that is not a number fails the first test.
  if (!(seconds >= kShortestSeconds)) {
    throwWithLocation(VXIOException(fmt::format("Please provide a duration > {} seconds.", kShortestSeconds)));
  }
  if (seconds > kLongestSeconds) {
    throwWithLocation(VXIOException(fmt::format("Please provide a duration < {} seconds.", kLongestSeconds)));
  }
  // The product can miss a whole number through rounding, so a tolerance far below one nanosecond
  // is allowed: 3.0000000000000004 counts as 3 ns, while 1.5 rounds to 2, misses it by 0.5 and is
  // refused.
  const double exact = seconds * 1e9;
  const double whole = std::round(exact);
  if (std::fabs(exact - whole) > 2.220446049250313e-07) {
    throwWithLocation(VXIOException("Please provide a duration without sub-nanosecond precision."));
  }
  // The upper limit keeps the value at or below 8.64e13, so the cast cannot overflow.
  return std::chrono::nanoseconds(static_cast<int64_t>(whole));
}

double toDouble(const boost::json::value& value) {
  return value.to_number<double>();
}

std::string readString(const boost::json::value& value) {
  const auto& text = value.as_string();
  return std::string(text.data(), text.size());
}

namespace {

std::string asSeconds(std::chrono::nanoseconds duration) {
  return fmt::format("{:g}s", static_cast<double>(duration.count()) / 1e9);
}

}  // namespace

void checkDurationChanged(std::chrono::nanoseconds requested, std::chrono::nanoseconds actual,
                          const std::string& what) {
  if (requested == actual) {
    return;
  }
  logging::detail::LogRecord(logging::Severity::warning)
      << "Adapted the " << what << " of the " << WarningInfo::getElementType() << " in frame '"
      << WarningInfo::getFrameName() << "' from " << asSeconds(requested) << " to " << asSeconds(actual) << ".";
}

bool isCommensurable(std::chrono::nanoseconds duration, Divider divider) {
  // The zero test must come first, because a remainder by 0 is undefined; with a zero divider no
  // duration fits. For a divider of 64 ns, 128 fits and 96 leaves 32 and does not.
  return divider.value().count() != 0 && duration.count() % divider.value().count() == 0;
}

void warnIfNotCommensurable(std::chrono::nanoseconds duration, Divider divider, const std::string& what) {
  if (isCommensurable(duration, divider)) {
    return;
  }
  logging::detail::LogRecord(logging::Severity::warning)
      << "Make sure that the total duration of " << what << " in frame '" << WarningInfo::getFrameName()
      << "' is a multiple of " << divider.value().count()
      << " nanoseconds to avoid jitter in your measurements. If you change the data rate you are measuring at, "
         "it might change the duration that will work for the loop.";
}

std::chrono::nanoseconds wrappingProduct(uint64_t factor, std::chrono::nanoseconds duration) {
  // Signed overflow is undefined in C++, unsigned arithmetic wraps. A factor of 2^63 and a
  // duration of 2 ns give 0.
  return std::chrono::nanoseconds(static_cast<int64_t>(factor * static_cast<uint64_t>(duration.count())));
}

std::chrono::nanoseconds wrappingSum(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<uint64_t>(a.count()) + static_cast<uint64_t>(b.count())));
}

thread_local uint64_t VariableGenerator::counter = 0;

std::string VariableGenerator::get(const std::string& prefix) {
  return prefix + std::to_string(counter++);
}

void VariableGenerator::reset() {
  // Names repeat after a reset, so it belongs between two programs and not within one.
  counter = 0;
}

thread_local std::string WarningInfo::frameName;
thread_local std::string WarningInfo::elementType;

std::string WarningInfo::getFrameName() {
  return frameName;
}

void WarningInfo::setFrameName(const std::string& name) {
  frameName = name;
}

std::string WarningInfo::getElementType() {
  return elementType;
}

void WarningInfo::setElementType(const std::string& type) {
  elementType = type;
}

}  // namespace oxmira::timelinelib
