#include "modules/daq/daq_settings.h"

#include <array>
#include <cmath>

#include "modules/common/module_signals.h"
#include "utils/time.h"

namespace oxmira {

std::string triggerTypeToString(uint64_t type) {
  static const std::array<const char*, 10> names = {
      "continuous",       "analog_edge_trigger",     "digital_trigger",       "analog_pulse_trigger",
      "analog_tracking_trigger", "change_trigger",   "hardware_trigger",      "pulse_tracking_trigger",
      "event_count_trigger",     "burst_trigger"};
  return type < names.size() ? names[type] : std::to_string(type);
}

namespace detail {

std::ostream& operator<<(std::ostream& out, SoftwareTrigger flag) {
  return out << static_cast<int32_t>(flag);
}

namespace {

// A tick count from a double: truncated; NaN, infinities and what lies outside the signed range give 0, so a
// missing time base never divides into an undefined conversion.
uint64_t ticksOf(double value) {
  return castDoubleTimestamp(value);
}

}  // namespace

uint64_t roundUpIntervalToMultipleOfSampleInterval(uint64_t interval, uint64_t sampleInterval) {
  if (sampleInterval == 0) {
    return interval;
  }
  return ((interval + sampleInterval - 1) / sampleInterval) * sampleInterval;
}

uint64_t secondsToTimestampTicks(double seconds, double timeBase) {
  return timeBase > 0 ? ticksOf(seconds / timeBase) : 0;
}

uint64_t intervalInTimestampTicks(double seconds, double timeBase, uint32_t n) {
  return intervalInSamples(seconds, timeBase, n);
}

uint64_t intervalInSamples(double seconds, double timeBase, uint64_t n) {
  const double unit = static_cast<double>(n) * timeBase;
  return unit > 0 ? ticksOf(std::round(seconds / unit)) : 0;
}

double calculateDuration(uint64_t columns, uint64_t sampleIntervalTicks, double timeBase) {
  return timeBase * static_cast<double>(sampleIntervalTicks * columns);
}

std::optional<uint64_t> demodIndexFromPath(const std::string& path) {
  const auto digits = demodIndexDigits(path);
  // More digits than a 64-bit number holds name no demodulator.
  if (!digits || digits->size() > 19) {
    return std::nullopt;
  }
  return std::stoull(*digits);
}

bool isInternalDemodNode(const std::string& path) {
  const auto parts = splitDemodNodePath(path);
  return parts && (parts->leaf == "rate" || parts->leaf == "order" || parts->leaf == "timeconstant");
}

}  // namespace detail

}  // namespace oxmira
