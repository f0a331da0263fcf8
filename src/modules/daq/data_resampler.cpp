/*
 * Fills the columns of one frame with the samples of a node, one buffer row per subscribed signal.
 * Each visit overload passes its node to resampleData, which takes one of two paths. Samples that
 * already lie on the grid are copied with their own timestamps; others are averaged or
 * interpolated at each grid point. The second path keeps its column and left neighbour in an
 * Irregular object, so the chunks must come in time order. Both paths write values, timestamps,
 * the exactness flag and the preview length into the shared meta data.
 */
#include "modules/daq/data_resampler.h"

#include <algorithm>
#include <optional>

#include "logging/log_record.h"
#include "modules/common/module_signals.h"
#include "modules/daq/meta_data_queues.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/element_traits.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "utils/time.h"

namespace oxmira::detail {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

template <typename T>
TickType stampOf(const T& sample) {
  return elementTimestamp(sample);
}

// The first sample at or after `bound`: a sample lies before it when bound - timestamp is positive.
template <typename It>
It firstNotBefore(It begin, It end, uint64_t bound) {
  // The binary search needs samples sorted by timestamp. Without a match it returns `end`, so
  // callers check before they dereference.
  return std::partition_point(begin, end, [bound](const auto& sample) {
    return deltaTimestamp(stampOf(sample), bound) > 0;
  });
}

}  // namespace

// The irregular path's working state over one node: carried from chunk to chunk.
template <typename T>
struct DataResampler::Irregular {
  using It = typename std::vector<T>::const_iterator;

  // The walk of one grid point: where it stopped, the first timestamp summed and the count of the sums.
  struct Walk {
    It position;
    TickType firstTimestamp = 0;
    size_t count = 0;
  };

  Irregular(DataResampler& resampler, uint64_t halfStep)
      : r(resampler), half(halfStep), sums(resampler.signals_.size(), 0.0) {}

  DataResampler& r;
  // Half a grid step, rounded down: the reach of the averaging window on either side of a grid
  // point.
  uint64_t half;
  // The next column to fill. It carries over between chunks, so a grid point that one chunk cannot
  // finish is tried again with the next.
  size_t column = 0;
  // The last sample at or before the current grid point, possibly from an earlier chunk. It points
  // into the chunk's own vector, so the node must keep its chunks alive and unchanged during the
  // pass.
  const T* previous = nullptr;
  // The smallest distance seen so far between two neighbours around a grid point; empty until the
  // first one is measured. It is the yardstick for sample loss.
  std::optional<uint64_t> minimumGap;
  // The sums of the current walk, one per signal; allocated once for the node.
  std::vector<double> sums;

  void add(const T& sample) {
    for (size_t j = 0; j < r.signals_.size(); ++j) {
      sums[j] += selectSignal(sample, r.signals_[j]);
    }
  }

  // Moves past every sample at or before `g` and sums those within half a step of it. With g =
  // 1000, half = 50 and samples at 910, 930, 950, 970 and 990, the first three are passed over,
  // 970 and 990 are summed, and firstTimestamp is 970. A walk of three samples or fewer leaves
  // count at 0, which makes doResample interpolate.
  Walk advanceToIndexTs(It it, It stop, uint64_t g) {
    Walk walk{it, 0, 0};
    std::fill(sums.begin(), sums.end(), 0.0);
    size_t visited = 0;
    for (; walk.position != stop && stampOf(*walk.position) <= g; ++walk.position, ++visited) {
      const TickType t = stampOf(*walk.position);
      // The first three samples of a walk never enter the average.
      if (visited >= 3 && t + half >= g) {
        add(*walk.position);
        if (walk.count == 0) {
          walk.firstTimestamp = t;
        }
        ++walk.count;
      }
    }
    return walk;
  }

  // Computes a column from its two neighbours alone. With p at 100 (value 2), q at 110 (value 4)
  // and g = 105, the linear case gives 2 + 2 * 5/10 = 3.
  void oversample(const T& p, const T& q, uint64_t g, bool linear) {
    const int64_t d = deltaTimestamp(stampOf(p), stampOf(q));
    const int64_t e = deltaTimestamp(stampOf(p), g);
    auto& buffer = r.metaData_.getResampledBuffer();
    for (size_t j = 0; j < r.signals_.size(); ++j) {
      double value = selectSignal(p, r.signals_[j]);
      if (linear) {
        // Neighbours with equal timestamps would divide by zero; the value of `p` is kept then.
        if (d != 0) {
          value += (selectSignal(q, r.signals_[j]) - value) * (static_cast<double>(e) / static_cast<double>(d));
        }
      } else if (e > (d >> 1)) {
        value = selectSignal(q, r.signals_[j]);
      }
      buffer[j][column] = value;
    }
    r.metaData_.getResampledTS()[column] = g;
  }

  void doResample(It next, It stop, uint64_t g, Walk& walk) {
    const bool averaging = r.gridMode_ == GridMode::linear || r.gridMode_ == GridMode::exact;
    if (averaging && walk.count > 0) {
      // Adds the right half of the window, which excludes g + half itself. `next` is a copy, so
      // the caller's position stays at the first sample after `g` and these samples can be visited
      // again for the next grid point.
      for (; next != stop && stampOf(*next) < g + half; ++next) {
        add(*next);
        ++walk.count;
      }
      auto& buffer = r.metaData_.getResampledBuffer();
      for (size_t j = 0; j < r.signals_.size(); ++j) {
        buffer[j][column] = sums[j] / static_cast<double>(walk.count);
      }
      // The column's timestamp stays the first one summed, which resampleChunk has already stored;
      // only oversample overwrites it with `g`.
      return;
    }
    oversample(*previous, *next, g, averaging);
  }

  // The window of a chunk: the neighbour before `lo` to the first sample at or after `hi`.
  static std::pair<It, It> getDataChunkBoundaries(const std::vector<T>& samples, uint64_t lo, uint64_t hi) {
    // One sample beyond each edge is kept so that the outermost grid points have neighbours on
    // both sides. Stepping back is skipped when no sample reaches `lo`, which leaves the range
    // empty.
    It first = firstNotBefore(samples.begin(), samples.end(), lo);
    It stop = firstNotBefore(first, samples.end(), hi);
    if (first != samples.begin() && first != samples.end()) {
      --first;
    }
    if (stop != samples.begin() && stop != samples.end()) {
      ++stop;
    }
    return {first, stop};
  }

  // (resampled, lost) grid points of one chunk.
  std::pair<size_t, size_t> resampleChunk(const std::vector<T>& samples, uint64_t lo, uint64_t hi) {
    auto [it, stop] = getDataChunkBoundaries(samples, lo, hi);
    size_t resampled = 0;
    size_t lost = 0;
    while (column < r.columns_) {
      const uint64_t g = r.gridTimestamp(column);
      Walk walk = advanceToIndexTs(it, stop, g);
      // An unmoved walk found nothing at or before `g`, so the neighbour of an earlier column or
      // chunk stays in force.
      if (walk.position != it) {
        previous = &*(walk.position - 1);
      }
      it = walk.position;
      r.metaData_.getResampledTS()[column] = walk.firstTimestamp;
      if (it == stop) {
        if (samples.empty()) {
          return {resampled, lost};
        }
        if (stop == samples.begin() && previous != nullptr) {
          // The chunk begins after the frame: its first sample is the next one.
        } else {
          // The whole chunk lies before the window: its last sample becomes the left neighbour for
          // the next chunk.
          if (stop == samples.end() && previous == nullptr) {
            previous = &samples.back();
          }
          return {resampled, lost};
        }
      }
      // Nothing is known at or before this grid point, so the column is passed over: its values
      // stay untouched and it counts as neither resampled nor lost.
      if (previous == nullptr || stampOf(*previous) > g) {
        ++column;
        continue;
      }
      const uint64_t gap = stampOf(*it) - stampOf(*previous);
      // A gap of at least twice the smallest one means missing samples, and the column gets no
      // value. With a minimum of 10, a gap of 19 is still bridged and 20 counts as lost. The first
      // gap has nothing to be compared with and always passes.
      if (minimumGap && gap >= 2 * *minimumGap) {
        ++lost;
      } else {
        doResample(it, stop, g, walk);
        ++resampled;
      }
      minimumGap = minimumGap ? std::min(*minimumGap, gap) : gap;
      ++column;
    }
    return {resampled, lost};
  }
};

DataResampler::DataResampler(NodeTrigMetaData& metaData, const PathSubscriptionInfo& subscription,
                             uint64_t startTimestamp, uint64_t timestampDelta, size_t columns, GridMode gridMode,
                             bool preview, double& frequencyOut, TriggerType triggerType)
    : metaData_(metaData),
      signals_(subscription.bufferIndices()),
      startTimestamp_(startTimestamp),
      timestampDelta_(timestampDelta),
      columns_(columns),
      gridMode_(gridMode),
      frequencyOut_(frequencyOut),
      preview_(preview),
      triggerType_(triggerType) {}

template <typename T>
bool DataResampler::onGrid(const VxDataChunk<T>& chunk) const {
  // The zero test also protects the modulo below.
  if (chunk.time.timestampDelta != timestampDelta_ || timestampDelta_ == 0) {
    return false;
  }
  return deltaTimestamp(startTimestamp_, chunk.time.lastTimestamp) % static_cast<int64_t>(timestampDelta_) == 0;
}

template <typename T>
void DataResampler::resampleData(const VxData<T>& node) {
  if (node.empty()) {
    return;
  }
  size_t total = 0;
  bool rateChange = false;
  for (const auto& chunk : node) {
    total += chunk->data.size();
    rateChange = rateChange || chunk->time.rateChange;
  }
  const bool burst = triggerType_ == TriggerType::Burst;
  // A burst with a single column or a single sample is copied as it is, whatever its position on
  // the grid and even across a rate change.
  bool exact = burst && (columns_ == 1 || total == 1);
  if (!exact && !rateChange) {
    if (burst) {
      // For a burst every chunk that holds data must be on the grid; otherwise the last chunk
      // decides for the whole node.
      exact = std::all_of(node.begin(), node.end(),
                          [this](const auto& chunk) { return chunk->data.empty() || onGrid(*chunk); });
    } else {
      exact = onGrid(**node.rbegin());
    }
  }
  if (exact) {
    resampleEquispacedData(node);
  } else {
    resampleIrregularData(node);
  }
}

template <typename T>
void DataResampler::resampleEquispacedData(const VxData<T>& node) {
  metaData_.setExactSampling(true);
  auto& timestamps = metaData_.getResampledTS();
  auto& buffer = metaData_.getResampledBuffer();
  const uint64_t end = gridTimestamp(columns_);
  size_t i = 0;
  uint64_t g = startTimestamp_;
  size_t total = 0;
  for (const auto& chunk : node) {
    // `g` carries over from the previous chunk, so samples before the next open grid point are
    // left out.
    const auto first = firstNotBefore(chunk->data.begin(), chunk->data.end(), g);
    const auto last = firstNotBefore(first, chunk->data.end(), end);
    for (auto p = first; p != last; ++p) {
      // Skips the columns that have no sample, leaving them untouched. With grid points 0, 10 and
      // 20, a sample at 20 that follows the one at 0 goes to column 2.
      while (i < columns_ && g < stampOf(*p)) {
        g = gridTimestamp(++i);
      }
      if (i >= timestamps.size()) {
        LogRecord(Severity::error) << "Out of bound access in exact mode due to sudden step size change. This "
                                      "should never happen as the chunk should be removed in this case.";
        break;
      }
      timestamps[i] = stampOf(*p);
      for (size_t j = 0; j < signals_.size(); ++j) {
        buffer[j][i] = selectSignal(*p, signals_[j]);
      }
      g = gridTimestamp(++i);
    }
    total += static_cast<size_t>(last - first);
  }
  metaData_.setPreview(preview_);
  // Here the length counts the samples inside the frame, while the irregular path counts the grid
  // points it gave a value.
  metaData_.setPreviewLength(total);
  if (!preview_ && total != columns_) {
    if (triggerType_ == TriggerType::Burst) {
      LogRecord(Severity::debug) << "Number of samples: " << total << " is not equal to grid/cols: " << columns_
                                 << ".";
    } else {
      LogRecord(Severity::warning) << "Missed samples in on grid sampling. Number of samples: " << total
                                   << ", cols: " << columns_;
    }
  }
}

template <typename T>
void DataResampler::resampleIrregularData(const VxData<T>& node) {
  metaData_.setExactSampling(false);
  Irregular<T> state(*this, timestampDelta_ / 2);
  // The window starts half a step early to cover the first point's averaging range: a start of
  // 1000, a step of 100 and 4 columns give 950 to 1350. A start smaller than half a step is used
  // as it is, since the unsigned subtraction would wrap around.
  const uint64_t lo = startTimestamp_ < state.half ? startTimestamp_ : startTimestamp_ - state.half;
  const uint64_t hi = lo + columns_ * timestampDelta_;
  size_t total = 0;
  for (const auto& chunk : node) {
    const auto [resampled, lost] = state.resampleChunk(chunk->data, lo, hi);
    if (lost > 0) {
      LogRecord(Severity::debug) << "DataResampler detected sample loss " << lost << " times.";
      metaData_.setDataLoss(true);
    }
    total += resampled;
    // The frame is full, so later chunks are not looked at.
    if (state.column >= columns_) {
      break;
    }
  }
  metaData_.setPreview(preview_);
  metaData_.setPreviewLength(total);
}

// Takes the frequency from the last sample of the first chunk that holds data, not from the newest
// chunk. A node without samples leaves the earlier value in place.
template <typename T>
void DataResampler::reportFrequency(const VxData<T>& node) {
  for (const auto& chunk : node) {
    if (!chunk->data.empty()) {
      frequencyOut_ = chunk->data.back().frequency;
      return;
    }
  }
}

void DataResampler::visit(const VxData<CoreString>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreInteger>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreDemodSample>& node) {
  resampleData(node);
  reportFrequency(node);
}
void DataResampler::visit(const VxData<CoreAuxInSample>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreDioSample>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreDouble>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreComplex>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CorePwaWave>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreScopeWave>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreTreeChange>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreSweeperWave>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreSpectrumWave>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreAdvisorWave>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreAsyncReply>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreVectorData>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreImpedanceSample>& node) {
  resampleData(node);
  reportFrequency(node);
}
void DataResampler::visit(const VxData<CoreCounterSample>& node) { resampleData(node); }
void DataResampler::visit(const VxData<CoreTriggerSample>& node) { resampleData(node); }
void DataResampler::visitPidSample(const VxData<CorePidSample>& node) { resampleData(node); }

}  // namespace oxmira::detail
