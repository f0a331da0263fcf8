#include "modules/daq/data_streaming_module_utils.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira::detail {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

struct RateRow {
  const char* keyword;
  const char* node;
  // the node holds the period, not the rate
  bool period;
};

// Searched in order: the first keyword anywhere in the path names the rate node.
const std::vector<RateRow>& rateRows() {
  static const std::vector<RateRow> rows = {
      {"demods", "/{}/demods/{}/rate", false},   {"pids", "/{}/pids/{}/stream/rate", false},
      {"boxcars", "/{}/boxcars/{}/rate", false}, {"aucarts", "/{}/aucarts/{}/rate", false},
      {"aupolars", "/{}/aupolars/{}/rate", false}, {"cnts", "/{}/cnts/{}/period", true},
      {"imps", "/{}/imps/{}/demod/rate", false},
  };
  return rows;
}

// Level `level` of a path, counted from 0 after the leading slash; empty when the path is shorter.
std::string levelOf(const std::string& path, size_t level) {
  size_t start = path.starts_with('/') ? 1 : 0;
  for (size_t i = 0; i < level; ++i) {
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      return "";
    }
    start = slash + 1;
  }
  return path.substr(start, path.find('/', start) - start);
}

// Whole columns of a rate-derived count, kept within [low, high]; what no count holds is `high`.
int64_t clampedCount(double value, int64_t low, int64_t high) {
  if (!(value > static_cast<double>(low))) {
    return low;
  }
  if (value >= static_cast<double>(high)) {
    return high;
  }
  return static_cast<int64_t>(value);
}

}  // namespace

double SamplingRateProvider::getSamplingRateForSignal(const std::string& path) {
  const auto& rows = rateRows();
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [&path](const RateRow& r) { return path.find(r.keyword) != std::string::npos; });
  if (row == rows.end()) {
    LogRecord(Severity::warning) << fmt::format("No sampling rate found for signal {}.", path);
    return 0.0;
  }
  const std::string node = fmt::format(fmt::runtime(row->node), extractDeviceFromPath(path), levelOf(path, 2));
  const double value = session_.getDouble(NodePath(node));
  if (!row->period) {
    return value;
  }
  if (value == 0.0) {
    throwError(VX_ERROR_GENERAL, "Sampling interval of path {} is 0.0", node);
  }
  return 1.0 / value;
}

DataAcquisitionParams calculateDataAcquisitionParams(double rate, double duration) {
  DataAcquisitionParams params;
  params.cols = clampedCount(std::trunc(0.2 * rate), 256, 65536);
  if (duration == 0.0) {
    return params;
  }
  // A count of samples beyond any grid is as good as the largest one.
  constexpr int64_t kMostSamples = int64_t{1} << 62;
  const int64_t total = clampedCount(std::ceil(duration * rate), 0, kMostSamples);
  params.cols = std::max<int64_t>(2, std::min(params.cols, total));
  params.count = std::max<int64_t>(1, (total + params.cols - 1) / params.cols);
  if (rate != 0.0 && std::isfinite(rate)) {
    params.duration = static_cast<double>(params.cols) * static_cast<double>(params.count) / rate;
  }
  return params;
}

}  // namespace oxmira::detail
