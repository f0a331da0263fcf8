#include "modules/common/module_signals.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <boost/algorithm/string/predicate.hpp>

#include "logging/log_record.h"
#include "utils/string_utils.h"

namespace oxmira {

void ModuleSigInfo::appendSignals(std::vector<uint64_t>&) const {}

bool SignalSubscriptionInfo::addSubscriber(bool internal) {
  const int32_t bit = internal ? 2 : 1;
  const int32_t before = subscriberState;
  subscriberState |= bit;
  return subscriberState != before;
}

bool SignalSubscriptionInfo::removeSubscriber(bool internal) {
  const int32_t bit = internal ? 2 : 1;
  const int32_t before = subscriberState;
  subscriberState &= ~bit;
  return subscriberState != before;
}

PathSubscriptionInfo::PathSubscriptionInfo(std::string path) : path(std::move(path)) {
  const auto first = this->path.find_first_not_of('/');
  if (first != std::string::npos) {
    const auto end = this->path.find('/', first);
    const std::string piece = this->path.substr(first, end == std::string::npos ? std::string::npos : end - first);
    if (boost::algorithm::istarts_with(piece, "dev")) {
      device = piece;
    }
  }
}

std::pair<bool, SignalSubscriptionInfo&> PathSubscriptionInfo::subscribeSignal(const std::string& name,
                                                                              bool internal) {
  auto [entry, inserted] = signals.try_emplace(name, name, nullptr);
  const bool changed = entry->second.addSubscriber(internal);
  return {changed, entry->second};
}

std::pair<bool, SignalSubscriptionInfo*> PathSubscriptionInfo::unsubscribeSignal(const std::string& name,
                                                                                bool internal) {
  const auto entry = signals.find(name);
  if (entry == signals.end()) {
    return {false, nullptr};
  }
  return {entry->second.removeSubscriber(internal), &entry->second};
}

bool PathSubscriptionInfo::isAllUnsubscribed() const {
  return std::none_of(signals.begin(), signals.end(), [](const auto& entry) { return entry.second.hasSubscribers(); });
}

void PathSubscriptionInfo::updatePathGlobals() {
  bufferIndices_.clear();
  hasInternals_ = false;
  hasExternals_ = false;
  for (const auto& [name, signal] : signals) {
    if (!signal.hasSubscribers()) {
      continue;
    }
    if (signal.sigInfo) {
      signal.sigInfo->appendSignals(bufferIndices_);
    }
    hasInternals_ = hasInternals_ || signal.isInternal();
    hasExternals_ = hasExternals_ || signal.isExternal();
  }
}

size_t PathSubscriptionInfo::bufferIndex(uint64_t signalIndex) const {
  const auto found = std::find(bufferIndices_.begin(), bufferIndices_.end(), signalIndex);
  if (found == bufferIndices_.end()) {
    logging::detail::LogRecord(logging::Severity::error) << "Unknown signal index, using first registered signal.";
    return 0;
  }
  return static_cast<size_t>(found - bufferIndices_.begin());
}

namespace {
constexpr double kLowestFrequency = 2e-7;
constexpr uint64_t kMinSamplesPerPeriod = 1000;
constexpr uint64_t kSampleBudget = 1000000;

// The truncated sampleRate / frequency, saturated to the 64-bit range.
uint64_t truncatedSamples(double frequency, double sampleRate) {
  const double samples = (1.0 / frequency) * sampleRate;
  if (!(samples > 0.0)) {
    return 0;
  }
  if (samples >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(samples);
}
}  // namespace

uint64_t getSamplesPerPeriod(double frequency, double sampleRate) {
  if (frequency < kLowestFrequency) {
    return kMinSamplesPerPeriod;
  }
  return std::max<uint64_t>(truncatedSamples(frequency, sampleRate), 1);
}

bool allowsOnePeriod(uint64_t samplesPerPeriod) {
  return samplesPerPeriod >= kMinSamplesPerPeriod;
}

bool allowsOnePeriod(double frequency, double sampleRate) {
  return frequency < kLowestFrequency || truncatedSamples(frequency, sampleRate) >= kMinSamplesPerPeriod;
}

uint64_t useNthSamples(uint64_t count) {
  return count / kSampleBudget + 1;
}

uint64_t getAdjustedNumberOfSamples(uint64_t count) {
  return count <= kSampleBudget ? count : count / useNthSamples(count);
}

ComplexSelector parseComplexSelector(const std::string& text) {
  static const std::map<std::string, ComplexSelector> freqTargets = {{"real", ComplexSelector::Real},
                                                                     {"imag", ComplexSelector::Imag},
                                                                     {"abs", ComplexSelector::Abs},
                                                                     {"phase", ComplexSelector::Phase}};
  const auto found = freqTargets.find(text);
  return found == freqTargets.end() ? ComplexSelector::None : found->second;
}

double selectComplex(ComplexSelector selector, double x, double y) {
  switch (selector) {
    case ComplexSelector::Real:
      return x;
    case ComplexSelector::Imag:
      return y;
    case ComplexSelector::Abs:
      return std::sqrt(x * x + y * y);
    case ComplexSelector::Phase:
      return std::atan2(y, x);
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

std::optional<DemodNodePath> splitDemodNodePath(std::string_view path) {
  constexpr std::string_view kDev = "/dev";
  constexpr std::string_view kDemods = "/demods/";
  if (!path.starts_with(kDev)) {
    return std::nullopt;
  }
  path.remove_prefix(kDev.size());
  const std::string_view device = path.substr(0, path.find('/'));
  path.remove_prefix(device.size());
  if (!isAsciiDigits(device) || !path.starts_with(kDemods)) {
    return std::nullopt;
  }
  path.remove_prefix(kDemods.size());
  const std::string_view index = path.substr(0, path.find('/'));
  path.remove_prefix(index.size());
  if (!isAsciiDigits(index) || !path.starts_with('/') || path.find('/', 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return DemodNodePath{device, index, path.substr(1)};
}

std::optional<std::string> demodIndexDigits(const std::string& path) {
  const auto parts = splitDemodNodePath(path);
  if (!parts || parts->leaf != "sample") {
    return std::nullopt;
  }
  return std::string(parts->index);
}

}  // namespace oxmira
