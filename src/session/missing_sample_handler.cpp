/*
 * Keeps one visitor object per path, so that the time record and the loss detector carry their
 * state from poll to poll. For each piece of data the flags are set first, then the data calls the
 * overload for its element type, which looks for gaps where that applies and brings the last
 * timestamp up to date. The throw test comes after that. Placeholders are inserted for demodulator
 * samples and for doubles on PID and boxcar paths; for KVT demodulator vectors a fill request is
 * logged and dropped.
 */
#include "session/missing_sample_handler.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "errors/client_exceptions.h"
#include "logging/log_record.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "utils/path/path_patterns.h"

namespace oxmira::detail {

namespace {

// PID and boxcar samples are 16 bytes each.
constexpr size_t kvtSampleBytes = 16;

// Has no general body, so a sample type without a specialization below cannot be used by mistake.
template <typename T>
T placeholderAt(uint64_t timestamp);

// Sets the timestamp and leaves the other fields as the default constructor made them.
template <>
CoreDemodSample placeholderAt(uint64_t timestamp) {
  CoreDemodSample sample;
  sample.timestamp = timestamp;
  return sample;
}

template <>
CoreDouble placeholderAt(uint64_t timestamp) {
  return CoreDouble(timestamp, std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

// Merges values and missing timestamps in one pass, which relies on both lists being in ascending
// order. With timestamps 10, 20, 50 and missing 30, 40, a count of 3 gives the values at 10 and
// 20, placeholders at 30 and 40, then the value at 50. A count of 2 gives just the values at 10
// and 20.
template <typename T>
void doEquisampledDataVector(std::vector<T>& values, const std::vector<uint64_t>& timestamps,
                             const std::vector<uint64_t>& missing, size_t count) {
  // Taking the smallest of the three keeps the loop inside both vectors when their lengths differ.
  count = std::min({count, values.size(), timestamps.size()});
  std::vector<T> result;
  result.reserve(count + missing.size());
  auto next = missing.begin();
  for (size_t i = 0; i < count; ++i) {
    for (; next != missing.end() && *next < timestamps[i]; ++next) {
      result.push_back(placeholderAt<T>(*next));
    }
    result.push_back(std::move(values[i]));
  }
  values = std::move(result);
}

// The template body lives in this source file, so the types used elsewhere must be instantiated
// here.
template void doEquisampledDataVector(std::vector<CoreDemodSample>&, const std::vector<uint64_t>&,
                                      const std::vector<uint64_t>&, size_t);
template void doEquisampledDataVector(std::vector<CoreDouble>&, const std::vector<uint64_t>&,
                                      const std::vector<uint64_t>&, size_t);

// The state of one path between polls. Visiting never throws for sample loss by itself; it updates
// the record, which process() then examines.
class MissingSampleHandler::Impl final : public NodeDataVisitor {
 public:
  // Decided once from the path. On other paths doubles skip the gap search and just move the last
  // timestamp on.
  explicit Impl(const std::string& path) : equisampled_(isBranch(path, isPid) || isBranch(path, isBoxcar)) {}

  // Overwrites these three wishes on each poll; the last timestamp and the loss state in the same
  // record are left alone.
  void setFlags(PollFlags flags) {
    time_.detectHoles = hasFlag(flags, PollFlags::DETECT);
    time_.fillHoles = hasFlag(flags, PollFlags::FILL);
    time_.throwIfSampleLoss = hasFlag(flags, PollFlags::THROW);
  }
  ContinuousTime& time() { return time_; }

  // Raw events are not decoded here, so they leave the record as it was.
  void visit(const VxEventHolder&) override {}
  void visit(NodeDataHolder<CoreDemodSample>& samples) override {
    // Must run before the last timestamp is overwritten: the detector is handed the record as the
    // previous poll left it.
    handleMissingSamples(samples);
    setLastTimestamp(samples);
  }
  void visit(NodeDataHolder<CoreDouble>& samples) override {
    if (equisampled_) {
      handleMissingSamples(samples);
    }
    setLastTimestamp(samples);
  }
  void visit(std::vector<CoreVectorData>& values) override { setLastTimestamp(values); }
  void visit(std::vector<KvtWaveformVectorData>& values) override { setLastTimestamp(values); }
  void visit(std::vector<KvtResultLoggerVectorData>& values) override { setLastTimestamp(values); }
  void visit(std::vector<KvtScopeVectorData>& values) override { setLastTimestamp(values); }
  void visit(std::vector<KvtDemodulatorVectorData>& values) override {
    if (time_.fillHoles) {
      logFillUnsupported();
    }
    // Works on whole vectors, passing start, spacing and sample count to the detector. This branch
    // returns without setting the last timestamp itself and leaves the record to the detector.
    if (time_.detectHoles) {
      for (const auto& value : values) {
        const auto& header = value.extraHeader();
        detector_.detectVectorTransferGap(header.timestamp, header.dt, value.getXyView().size(), time_);
      }
      return;
    }
    // Searches backwards for the last vector with samples; a start of 1000, a spacing of 10 and 5
    // samples give 1040. The count test also keeps `count - 1` from wrapping around.
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
      const size_t count = value->getXyView().size();
      if (count != 0) {
        const auto& header = value->extraHeader();
        time_.lastTimestamp = header.timestamp + (count - 1) * header.dt;
        return;
      }
    }
  }
  void visit(std::vector<KvtPidVectorData>& values) override {
    // Samples without timestamps of their own: the first timestamp and the spacing give the last.
    setLastTimestampOfLastSamples(values, [](const auto& view, size_t count) {
      return view.header.timestamp + (count - 1) * view.header.timestampDiff;
    });
  }
  void visit(std::vector<KvtBoxcarVectorData>& values) override {
    // Each boxcar entry starts with its own timestamp.
    setLastTimestampOfLastSamples(values, [](const auto& view, size_t count) {
      uint64_t timestamp = 0;
      // The payload is raw bytes, so the timestamp is copied out instead of read through a cast
      // pointer that might be misaligned. With 3 entries it is taken from byte 32.
      std::memcpy(&timestamp, view.payload.data() + (count - 1) * kvtSampleBytes, sizeof(timestamp));
      return timestamp;
    });
  }

  // Also clears the wish in the record that process() returns. setFlags() sets it again on the
  // next poll, so the warning comes back with every poll that asks for filling.
  void logFillUnsupported() {
    logging::detail::LogRecord(logging::Severity::warning)
        << "'fill' poll flag for potentially missing sample data ignored: the feature is not supported for "
           "this device";
    time_.fillHoles = false;
  }

 private:
  template <typename T>
  void setLastTimestamp(const std::vector<T>& values) {
    if (!values.empty()) {
      time_.lastTimestamp = values.back().timestamp;
    }
  }

  // The last timestamp of the last vector that holds samples, as `lastOf(view, sample count)` reads it.
  template <typename T, typename LastOf>
  void setLastTimestampOfLastSamples(const std::vector<T>& values, LastOf lastOf) {
    // Vectors too short for one whole sample are skipped. If no vector holds one, the timestamp
    // from an earlier poll stays.
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
      const auto view = value->dataView();
      const size_t count = view.payload.size() / kvtSampleBytes;
      if (count != 0) {
        time_.lastTimestamp = lastOf(view, count);
        return;
      }
    }
  }

  template <typename T>
  void setLastTimestamp(const NodeDataHolder<T>& samples) {
    // Guards the index below against wrapping at size 0, and keeps the earlier timestamp for an
    // empty holder.
    if (samples.size() != 0) {
      time_.lastTimestamp = samples.timestampAt(samples.size() - 1);
    }
  }

  // The timestamps are read from the records as they came; the samples are decoded here only when there are
  // gaps to fill.
  template <typename T>
  void handleMissingSamples(NodeDataHolder<T>& samples) {
    if (!time_.detectHoles && !time_.fillHoles) {
      return;
    }
    // A separate copy, because the samples are replaced below while these timestamps are still
    // being compared.
    const std::vector<uint64_t> timestamps = samples.timestamps();
    try {
      const auto missing = detector_.missingTimestamps(timestamps, time_);
      if (!missing.empty()) {
        doEquisampledDataVector(samples.data(), timestamps, missing, timestamps.size());
      }
    } catch (const InvalidTimeDeltaException& e) {
      // An invalid time step cuts the data at the reported index: with index 2 the values 0 and 1
      // stay, with placeholders for gaps before them, and the rest is dropped.
      doEquisampledDataVector(samples.data(), timestamps, e.missingTimestamps(), e.index());
    }
  }

  ContinuousTime time_{};
  SampleLossDetector detector_;
  bool equisampled_;
};

// These members are defaulted here, where Impl is complete; destroying a unique_ptr to it needs
// the full type.
MissingSampleHandler::MissingSampleHandler() = default;
MissingSampleHandler::~MissingSampleHandler() = default;
MissingSampleHandler::MissingSampleHandler(MissingSampleHandler&&) noexcept = default;
MissingSampleHandler& MissingSampleHandler::operator=(MissingSampleHandler&&) noexcept = default;

ContinuousTime& MissingSampleHandler::process(NodeData& data, PollFlags flags) {
  // A path seen for the first time gets a null entry from operator[], which is filled before use.
  auto& impl = paths_[data.path()];
  if (!impl) {
    impl = std::make_unique<Impl>(data.path());
  }
  impl->setFlags(flags);
  data.accept(*impl);
  ContinuousTime& time = impl->time();
  // Tested after the visit, so the record is already up to date and the path keeps its entry when
  // this throws.
  if (time.throwIfSampleLoss && time.dataLoss) {
    throwWithLocation(ApiSampleLossException("Sample loss in '" + data.path() + "' detected."));
  }
  return time;
}

// Unknown paths are ignored. An erased path that is polled again starts with a new record and
// detector.
void MissingSampleHandler::erase(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    paths_.erase(path);
  }
}

void MissingSampleHandler::clear() {
  paths_.clear();
}

}  // namespace oxmira::detail
