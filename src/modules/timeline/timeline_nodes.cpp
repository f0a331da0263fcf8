#include "modules/timeline/timeline_nodes.h"

#include <limits>

#include "timeline/timeline/json_validator.h"

namespace oxmira {

namespace {
constexpr auto kNormal = ModuleParamTraits::Normal;
}  // namespace

const ModuleNode<int64_t> TimelineNodes::clearHistory{"clearhistory", ParamLimits<int64_t>(0, 1), 0, kNormal};
const ModuleNode<int64_t> TimelineNodes::historyLength{"historylength", ParamLimits<int64_t>(0, 1000000),
                                                       100000, kNormal};
const ModuleNode<int64_t> TimelineNodes::mode{"mode", ParamLimits<int64_t>(0, 1), 0, kNormal};
const ModuleNode<int64_t> TimelineNodes::endless{"endless", ParamLimits<int64_t>(0, 1), 0, kNormal};
const ModuleNode<int64_t> TimelineNodes::modulationType{"sigouts/{}/modulation/type",
                                                        ParamLimits<int64_t>(0, 2), 0, kNormal};
const ModuleNode<std::string> TimelineNodes::sourceString{"sequence/sourcestring", {}, "", kNormal};
const ModuleNode<int64_t> TimelineNodes::fftAbsolute{"daq/fft/absolute", ParamLimits<int64_t>(0, 1), 0,
                                                     kNormal};
const ModuleNode<int64_t> TimelineNodes::fftWindow{
    "daq/fft/window", ParamLimits<int64_t>(0, std::numeric_limits<int64_t>::max()), 1, kNormal};
const ModuleNode<int64_t> TimelineNodes::fftPowerCompensation{"daq/fft/powercompensation",
                                                              ParamLimits<int64_t>(0, 1), 0, kNormal};
const ModuleNode<int64_t> TimelineNodes::relativeTimestamps{"raw/daq/relativetimestamps",
                                                            ParamLimits<int64_t>(0, 1), 0, kNormal};
const char* const TimelineNodes::sourceSchemaPath = "sequence/sourceschema";
const char* const TimelineNodes::statusStringPath = "sequence/statusstring";
const char* const TimelineNodes::legacySourceSchemaPath = "raw/sequence/legacysourceschema";

std::string TimelineNodes::sourceSchema() {
  return std::string(timelinelib::blockTreeSchemaText());
}

std::string TimelineNodes::legacySourceSchema() {
  return std::string(timelinelib::elementListSchemaText());
}

}  // namespace oxmira
