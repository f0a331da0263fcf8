/*
 * Builds advisor waves as a header plus a map of named signals, and gives access to them by name.
 * The constructors and resize set the header's sample count together with the length of the
 * signals. Lookups of an unknown name are reported or answered with a substitute instead of
 * throwing.
 */
#include "nodes/common/instances/core_advisor_wave.h"

#include <limits>
#include <stdexcept>

#include "errors/exception.h"
#include "nodes/common/instances/wave_signals.h"
#include "utils/numbers.h"

namespace oxmira {

namespace {
}

const std::vector<std::string>& advisorDoubleSignalStrings() {
  // Built once on first use, so the returned reference stays valid. The order matters: the
  // constructor taking three vectors pairs them with these names by position.
  static const std::vector<std::string> names{"grid", "x", "y"};
  return names;
}

CoreAdvisorWave::CoreAdvisorWave() : CoreAdvisorWave(0, 0, 0) {}

CoreAdvisorWave::CoreAdvisorWave(AdvisorResultType type, size_t sampleCount, uint8_t flags) {
  header_.samplecount = sampleCount;
  header_.flags = flags;
  header_.sampleformat = type;
  for (const auto& name : advisorDoubleSignalStrings()) {
    signals_.emplace(name, std::vector<double>(sampleCount, kNaN));
  }
}

CoreAdvisorWave::CoreAdvisorWave(AdvisorResultType type, uint8_t flags, const std::vector<double>& grid,
                                 const std::vector<double>& x, const std::vector<double>& y) {
  // The grid sets the expected length: 5 grid points with 4 y values throw before the header or
  // signals are filled.
  if (x.size() != grid.size() || y.size() != grid.size()) {
    throwWithLocation(VXAPIException("Illegal size of vectors in CoreAdvisorWave."));
  }
  header_.samplecount = grid.size();
  header_.flags = flags;
  header_.sampleformat = type;
  const auto& names = advisorDoubleSignalStrings();
  signals_.emplace(names[0], grid);
  signals_.emplace(names[1], x);
  signals_.emplace(names[2], y);
}

void CoreAdvisorWave::resize(size_t count) {
  header_.samplecount = count;
  for (auto& [name, signal] : signals_) {
    // Growing from 3 to 5 keeps three values and appends two NaN; values cut off by shrinking do
    // not return.
    signal.resize(count, kNaN);
  }
}

void CoreAdvisorWave::assign(const std::string& name, double value, size_t index) {
  auto found = signals_.find(name);
  if (found == signals_.end()) {
    detail::wave::reportMissingSignal(name);
    return;
  }
  found->second.at(index) = value;
}

const std::vector<double>& CoreAdvisorWave::doubleSignal(const std::string& name) const {
  // The explicit auto& return type makes the lambda hand back a reference; without it the fallback
  // signal would be copied.
  return detail::wave::findSignal(
      signals_, name, [this]() -> auto& { return nullDoubleSignal(header_.samplecount); });
}

std::vector<double>& CoreAdvisorWave::doubleSignal(const std::string& name) {
  return detail::wave::findSignal(
      signals_, name, [this]() -> auto& { return nullDoubleSignal(header_.samplecount); });
}

double selectSignal(const CoreAdvisorWave&, size_t) {
  return kNaN;
}

}  // namespace oxmira
