/*
 * Defines the constants that describe the sweeper parameters and the helpers that turn such a
 * constant into a parameter declaration. A description holds path, limits, default and traits, in
 * that order; the makeParamBuilder overload for its value type carries them into a builder, to
 * which the caller adds binding and handler. Some ranges mirror switches in the nodes wrapper, so
 * the two have to change together. A last helper converts the deprecated time-constant form of the
 * settling setting into an inaccuracy.
 */
#include "modules/sweeper/sweeper_nodes.h"

#include <cmath>
#include <limits>

#include "logging/log_record.h"

namespace oxmira::detail {

namespace {
constexpr double kMaxDouble = std::numeric_limits<double>::max();
// As the upper limit of averaging/sample it leaves the count bounded only by its integer type.
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
// 365 days in seconds: the longest wait a sweep accepts.
constexpr double kYear = 31536000.0;
constexpr auto kNormal = ModuleParamTraits::Normal;
}  // namespace

// The limits of a string parameter stay empty braces, since the string overload of
// makeParamBuilder does not read them.
const ModuleNode<std::string> SweeperNodes::device{"device", {}, "", kNormal};
const ModuleNode<std::string> SweeperNodes::gridNode{"gridnode", {}, "oscs/0/freq", kNormal};
const ModuleNode<double> SweeperNodes::start{"start", {-kMaxDouble, kMaxDouble}, 1000.0, kNormal};
const ModuleNode<double> SweeperNodes::stop{"stop", {-kMaxDouble, kMaxDouble}, 1000000.0, kNormal};
const ModuleNode<int64_t> SweeperNodes::loopCount{"loopcount", {1, 1000}, 1, kNormal};
const ModuleNode<int64_t> SweeperNodes::endless{"endless", {0, 1}, 0, kNormal};
const ModuleNode<int64_t> SweeperNodes::sampleCount{"samplecount", {2, 100000}, 100, kNormal};
const ModuleNode<double> SweeperNodes::settlingTime{"settling/time", {0.0, kYear}, 0.0, kNormal};
const ModuleNode<double> SweeperNodes::settlingTc{"settling/tc", {0.0, 1000000.0}, 5.0, kNormal};
const ModuleNode<double> SweeperNodes::settlingInaccuracy{"settling/inaccuracy", {1e-15, 0.1}, 0.01, kNormal};
// 0 selects linear and 1 logarithmic spacing; a wider range needs a new case in makeRawGridPoints,
// which throws for other values.
const ModuleNode<int64_t> SweeperNodes::xMapping{"xmapping", {0, 1}, 0, kNormal};
const ModuleNode<int64_t> SweeperNodes::phaseUnwrap{"phaseunwrap", {0, 1}, 0, kNormal};
// The range matches the cases in makeGridPoints: 0 keeps the raw order, 1 is binary, 2
// bidirectional and 3 reverse.
const ModuleNode<int64_t> SweeperNodes::scan{"scan", {0, 3}, 0, kNormal};
// With order 0 the wrapper leaves settling/tc alone when the inaccuracy changes, as it then has no
// filter order to convert with.
const ModuleNode<int64_t> SweeperNodes::order{"order", {0, 8}, 0, kNormal};
const ModuleNode<double> SweeperNodes::bandwidth{"bandwidth", {-kMaxDouble, kMaxDouble}, 100.0, kNormal};
const ModuleNode<double> SweeperNodes::maxBandwidth{"maxbandwidth", {0.0, 600000000.0}, 1250000.0, kNormal};
const ModuleNode<int64_t> SweeperNodes::bandwidthOverlap{"bandwidthoverlap", {0, 1}, 0, kNormal};
const ModuleNode<double> SweeperNodes::omegaSuppression{"omegasuppression", {0.0, 1000.0}, 60.0, kNormal};
const ModuleNode<double> SweeperNodes::averagingTc{"averaging/tc", {0.0, kMaxDouble}, 5.0, kNormal};
const ModuleNode<int64_t> SweeperNodes::averagingSample{"averaging/sample", {1, kMaxInt}, 1, kNormal};
const ModuleNode<double> SweeperNodes::averagingTime{"averaging/time", {0.0, kYear}, 0.001, kNormal};
const ModuleNode<int64_t> SweeperNodes::bandwidthControl{"bandwidthcontrol", {0, 2}, 2, kNormal};
const ModuleNode<int64_t> SweeperNodes::sincFilter{"sincfilter", {0, 1}, 0, kNormal};
const ModuleNode<int64_t> SweeperNodes::clearHistory{"clearhistory", {0, 1}, 0, kNormal};
const ModuleNode<int64_t> SweeperNodes::historyLength{"historylength", {0, 1000000}, 100000, kNormal};
// NaN is also what the wrapper writes at every restart request, so a reader has to expect it until
// an estimate is published.
const ModuleNode<double> SweeperNodes::remainingTime{"remainingtime",
                                                     {-kMaxDouble, kMaxDouble},
                                                     std::numeric_limits<double>::quiet_NaN(),
                                                     ModuleParamTraits::ReadOnly};
// The lock-in wrapper registers this node and filtermode only to log a warning when they change.
const ModuleNode<int64_t> SweeperNodes::awgControl{"awgcontrol", {0, 1}, 0, kNormal};
const ModuleNode<int64_t> SweeperNodes::filterMode{"filtermode", {0, 1}, 0, kNormal};
const ModuleNode<double> SweeperNodes::startDelay{"startdelay", {0.0, kYear}, 0.0, kNormal};

ModuleParamBuilder<ModuleParamString> makeParamBuilder(ModuleParamFactory& factory, const ModuleNode<std::string>& node) {
  return std::move(ModuleParamBuilder<ModuleParamString>(factory, node.path, node.defaultValue).traits(node.traits));
}

ModuleParamBuilder<ModuleParamDouble> makeParamBuilder(ModuleParamFactory& factory, const ModuleNode<double>& node) {
  return std::move(ModuleParamBuilder<ModuleParamDouble>(factory, node.path, node.defaultValue)
                       .limits(node.limits)
                       .traits(node.traits));
}

ModuleParamBuilder<ModuleParamInt> makeParamBuilder(ModuleParamFactory& factory, const ModuleNode<int64_t>& node) {
  return std::move(ModuleParamBuilder<ModuleParamInt>(factory, node.path, node.defaultValue)
                       .limits(node.limits)
                       .traits(node.traits));
}

// For example, 5 time constants give exp(-5), about 0.0067, and 0 gives 1. Filter order plays no
// part here, and each call logs the warning.
double settlingTcToInaccuracy(double tc) {
  const double inaccuracy = std::exp(-tc);
  logging::detail::LogRecord(logging::Severity::warning)
      << "Sweeper: Deprecated usage of settling/tc for the settling time. Use settling/inaccuracy instead. Will use "
         "first order settling behavior to convert "
      << tc << " tc to " << inaccuracy << " inaccuracy setting.";
  return inaccuracy;
}

}  // namespace oxmira::detail
