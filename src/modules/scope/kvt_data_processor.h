#pragma once
// Scope shots of the newest instrument family. Such an instrument delivers a whole shot, all its segments,
// as one vector of real or complex samples with a scope header; there is no block assembly. The vector is
// split into its segments, processed in the time domain or transformed (by the module mode and the kind of
// data), packed into one scope record (`toScopeWave`) and appended to the target node as one chunk.

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "io/protocol/device/vxcom/kvt_data.h"
#include "modules/scope/scope_processor.h"

namespace oxmira {

class KvtScopeVectorData;

// The values of one processed shot and what they are.
struct ScopeShotData {
  enum class Kind {
    // time samples of a real signal, all segments one after the other
    RealTime,
    // single-sided spectrum, L / 2 + 1 bins per segment
    RealFft,
    // the real parts of all segments, then the imaginary parts of all segments
    ComplexTime,
    // two-sided spectrum, L bins per segment, the zero frequency in the middle
    ComplexFft,
  };
  Kind kind = Kind::RealTime;
  ScopeSamples<float> values;

  // Channels the values stand for: 2 for complex time data, else 1.
  uint32_t numEnabledChannels() const { return kind == Kind::ComplexTime ? 2 : 1; }
};

// The record of a processed shot. Every record of the process takes the next number of one sequence.
CoreScopeWave toScopeWave(ScopeShotData shot, const vxcom::KvtScopeData::Header& header, double timebase);

// Processes the segments of one shot of real (T = double) or complex (T = std::complex<double>) samples.
template <typename T>
class KvtShotProcessor {
 public:
  virtual ~KvtShotProcessor() = default;
  virtual ScopeShotData doProcess(const std::vector<std::span<const T>>& segments, double dt) = 0;
  // The transform for mode 3, the time processing for every other mode.
  static std::unique_ptr<KvtShotProcessor> make(const ScopeSettings& settings, ScopeStatus& status);
};

class KvtDataProcessor {
 public:
  explicit KvtDataProcessor(const ScopeProcessorContext& context) : context_(context) {}

  // Turns the vector into one record of the target; false when it was refused (a segment count of 0, or more
  // segments than samples).
  bool process(const KvtScopeVectorData& vector, double timebase);
  double progress() const { return progress_; }
  uint64_t numRecords() const { return numRecords_; }

 private:
  template <typename T>
  std::optional<ScopeShotData> processSegments(const std::vector<T>& values, uint32_t segmentCount, double dt);
  // Drops the processor when the vector's size or sample interval changed.
  void checkForRestart(uint64_t size, double dt);
  void saveScopeWave(CoreScopeWave record);

  ScopeProcessorContext context_;
  std::variant<std::monostate, std::unique_ptr<KvtShotProcessor<double>>,
               std::unique_ptr<KvtShotProcessor<std::complex<double>>>>
      processor_;
  double progress_ = 0;
  uint64_t numRecords_ = 0;
  double lastDt_ = 0;
  uint64_t lastSize_ = 0;
};

}  // namespace oxmira
