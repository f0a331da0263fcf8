#pragma once
// The parameters of the sweeper module: one static description per parameter (path, limits, default,
// traits), shared by every sweeper implementation so that a parameter has the same path, limits and default
// whichever implementation serves the module.

#include <cstdint>
#include <string>

#include "modules/common/module_param_factory.h"
#include "modules/common/module_save.h"

namespace oxmira::detail {

struct SweeperNodes {
  static const ModuleNode<std::string> device;
  static const ModuleNode<std::string> gridNode;
  static const ModuleNode<double> start;
  static const ModuleNode<double> stop;
  static const ModuleNode<int64_t> loopCount;
  static const ModuleNode<int64_t> endless;
  static const ModuleNode<int64_t> sampleCount;
  static const ModuleNode<double> settlingTime;
  static const ModuleNode<double> settlingTc;
  static const ModuleNode<double> settlingInaccuracy;
  static const ModuleNode<int64_t> xMapping;
  static const ModuleNode<int64_t> phaseUnwrap;
  static const ModuleNode<int64_t> scan;
  static const ModuleNode<int64_t> order;
  static const ModuleNode<double> bandwidth;
  static const ModuleNode<double> maxBandwidth;
  static const ModuleNode<int64_t> bandwidthOverlap;
  static const ModuleNode<double> omegaSuppression;
  static const ModuleNode<double> averagingTc;
  static const ModuleNode<int64_t> averagingSample;
  static const ModuleNode<double> averagingTime;
  static const ModuleNode<int64_t> bandwidthControl;
  static const ModuleNode<int64_t> sincFilter;
  static const ModuleNode<int64_t> clearHistory;
  static const ModuleNode<int64_t> historyLength;
  static const ModuleNode<double> remainingTime;
  static const ModuleNode<int64_t> awgControl;
  static const ModuleNode<int64_t> filterMode;
  static const ModuleNode<double> startDelay;
};

// The declaration of a parameter from its description: path, default, limits and traits; the caller adds the
// binding and the change handler.
ModuleParamBuilder<ModuleParamString> makeParamBuilder(ModuleParamFactory& factory, const ModuleNode<std::string>& node);
ModuleParamBuilder<ModuleParamDouble> makeParamBuilder(ModuleParamFactory& factory, const ModuleNode<double>& node);
ModuleParamBuilder<ModuleParamInt> makeParamBuilder(ModuleParamFactory& factory, const ModuleNode<int64_t>& node);

// The settling inaccuracy of a first-order filter after `tc` time constants, exp(-tc), with a warning that
// the time-constant form of the settling setting is deprecated.
double settlingTcToInaccuracy(double tc);

}  // namespace oxmira::detail
