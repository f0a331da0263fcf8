/*
 * Reduces streamed samples and vector blocks to running statistics, one accumulator per quantity.
 * NodeStatistics::addData picks the accumulating class from the static type of the value and
 * fetches it from the variant; that class derives amplitude and phase where it needs them and
 * pushes the results. Phases computed from two components pass through a function object that may
 * remember the previous phase, so samples have to arrive in order. Resetting replaces the held
 * object, which also discards that memory.
 */
#include "nodes/common/node_statistics.h"

#include <cmath>
#include <numbers>

#include "api/common/vx_event.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira {

// Keeps the raw phase in last_ and the accumulated correction in offset_, so steps are always
// measured between raw values. Phases 3.0, -3.0, 3.0 give a step of -6.0, which raises the offset
// to 2π and returns about 3.283, then a step of 6.0, which takes the offset back to 0 and returns
// 3.0. One call corrects by at most one turn.
double PhaseUnwrapper::operator()(double phase) {
  const double step = phase - last_;
  if (step < -std::numbers::pi) {
    offset_ += 2 * std::numbers::pi;
  } else if (step > std::numbers::pi) {
    offset_ -= 2 * std::numbers::pi;
  }
  last_ = phase;
  return phase + offset_;
}

PhaseFunction makePhaseUnwrapper(bool unwrap) {
  if (unwrap) {
    // The unwrapper is stored inside the std::function, so its state lives as long as that
    // function object and starts afresh with each call of this factory.
    return PhaseUnwrapper{};
  }
  return [](double phase) { return phase; };
}


// --- DemodStatistics -------------------------------------------------------------------------------------

DemodStatistics::DemodStatistics(bool unwrap) : phaseFunction_(makePhaseUnwrapper(unwrap)) {}

void DemodStatistics::addSample(const CoreDemodSample& sample) {
  add(sample.x, sample.y, sample.frequency, sample.phase, sample.auxin0, sample.auxin1);
}

void DemodStatistics::addSample(const VXDemodSample& sample) {
  add(sample.x, sample.y, sample.frequency, sample.phase, sample.auxin0, sample.auxin1);
}

void DemodStatistics::add(double x, double y, double frequency, double phase, double auxIn0, double auxIn1) {
  // Returning before the first push keeps the accumulators on the same set of samples. It also
  // keeps NaN out of the phase function: a NaN last phase makes both step comparisons false, so
  // the next wrap would go unnoticed.
  if (std::isnan(x) || std::isnan(y)) {
    return;
  }
  x_.push(x);
  y_.push(y);
  frequency_.push(frequency);
  phase_.push(phase);
  r_.push(getAmplitude(x, y));
  // Called exactly once per accepted sample, because each call advances the unwrapper. The phase
  // carried by the sample itself goes into phase_ without unwrapping.
  atan_.push(phaseFunction_(getPhase(x, y)));
  auxIn0_.push(auxIn0);
  auxIn1_.push(auxIn1);
}

// --- KvtDemodStatistics ----------------------------------------------------------------------------------

KvtDemodStatistics::KvtDemodStatistics(bool unwrap) : phaseFunction_(makePhaseUnwrapper(unwrap)) {}

void KvtDemodStatistics::addVectorData(const KvtDemodulatorVectorData& data) {
  // Read once before the loop: the frequency is the same for the whole block, and a header that is
  // not ready throws here before anything has been pushed.
  const double frequency = getDemodFrequency(data.extraHeader());
  data.forEachSample([&](double x, double y) {
    x_.push(x);
    y_.push(y);
    r_.push(getAmplitude(x, y));
    // The unwrapper state outlives the block, so a wrap between the last sample of one block and
    // the first of the next is compensated too.
    atan_.push(phaseFunction_(getPhase(x, y)));
    frequency_.push(frequency);
  });
}

// --- KvtPidStatistics ------------------------------------------------------------------------------------

void KvtPidStatistics::addVectorData(const KvtPidVectorData& data) {
  data.forEachSample([&](uint64_t, double value, double error, double shift) {
    value_.push(value);
    shift_.push(shift);
    error_.push(error);
  });
}

// --- KvtBoxcarStatistics ---------------------------------------------------------------------------------

void KvtBoxcarStatistics::addVectorData(const KvtBoxcarVectorData& data) {
  data.forEachSample([&](uint64_t, double value) { value_.push(value); });
}

// --- AuxInStatistics -------------------------------------------------------------------------------------

void AuxInStatistics::addSample(const VXAuxInSample& sample) {
  ch0_.push(sample.auxin0);
  ch1_.push(sample.auxin1);
}

// --- ImpedanceStatistics ---------------------------------------------------------------------------------

ImpedanceStatistics::ImpedanceStatistics(bool unwrap) : phaseFunction_(makePhaseUnwrapper(unwrap)) {}

void ImpedanceStatistics::addSample(const VXImpedanceSample& sample) {
  if (std::isnan(sample.realz) || std::isnan(sample.imagz)) {
    return;
  }
  realz_.push(sample.realz);
  imagz_.push(sample.imagz);
  frequency_.push(sample.frequency);
  phase_.push(sample.phase);
  absz_.push(getAmplitude(sample.realz, sample.imagz));
  atanz_.push(phaseFunction_(getPhase(sample.realz, sample.imagz)));
  param0_.push(sample.param0);
  param1_.push(sample.param1);
  drive_.push(sample.drive);
  bias_.push(sample.bias);
  // Flags accumulate: samples with 0x1 and 0x4 leave 0x5. A sample rejected above contributes no
  // flags.
  flags_ |= sample.flags;
}

// --- NodeStatistics --------------------------------------------------------------------------------------

uint64_t NodeStatistics::size() const {
  return std::visit(
      [](const auto& kind) -> uint64_t {
        // The plain accumulator counts through validSampleSize(), while the composite kinds offer
        // size(), so the call has to be chosen at compile time.
        if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, Statistics>) {
          return kind.validSampleSize();
        } else {
          return kind.size();
        }
      },
      value_);
}

bool NodeStatistics::hasPhase() const {
  // A constructor taking the unwrap flag is what marks a kind as having a phase; init() relies on
  // the same trait. Giving another kind a constructor that accepts a bool would change the answer
  // here.
  return std::visit(
      [](const auto& kind) { return std::is_constructible_v<std::decay_t<decltype(kind)>, bool>; }, value_);
}

void NodeStatistics::reset(bool unwrap) {
  // Visiting first makes a NodeStatistics without a kind fail like every other operation.
  std::visit(
      [this, unwrap](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        // init() destroys the object that `kind` refers to, so `kind` may serve only for its type
        // and must not be read from here on.
        init<Kind>(unwrap);
      },
      value_);
}

// The branch is chosen at compile time, whereas std::get checks the held kind at run time and
// throws before the sample is touched.
template <typename T>
void NodeStatistics::addData(const T& value) {
  if constexpr (std::is_same_v<T, CoreDemodSample> || std::is_same_v<T, VXDemodSample>) {
    std::get<DemodStatistics>(value_).addSample(value);
  } else if constexpr (std::is_same_v<T, KvtDemodulatorVectorData>) {
    std::get<KvtDemodStatistics>(value_).addVectorData(value);
  } else if constexpr (std::is_same_v<T, KvtPidVectorData>) {
    std::get<KvtPidStatistics>(value_).addVectorData(value);
  } else if constexpr (std::is_same_v<T, KvtBoxcarVectorData>) {
    std::get<KvtBoxcarStatistics>(value_).addVectorData(value);
  } else if constexpr (std::is_same_v<T, VXAuxInSample>) {
    std::get<AuxInStatistics>(value_).addSample(value);
  } else if constexpr (std::is_same_v<T, VXImpedanceSample>) {
    std::get<ImpedanceStatistics>(value_).addSample(value);
  } else if constexpr (std::is_same_v<T, CoreDouble>) {
    std::get<Statistics>(value_).push(value.value);
  } else {
    static_assert(std::is_arithmetic_v<T>, "no statistics kind takes this type");
    // Integers beyond 2^53 are rounded by the conversion: 9007199254740993 is pushed as
    // 9007199254740992.
    std::get<Statistics>(value_).push(static_cast<double>(value));
  }
}

// The template body is visible only in this source file, so callers elsewhere link against these
// instantiations. A further sample type needs its branch above and its line here.
template void NodeStatistics::addData(const CoreDemodSample&);
template void NodeStatistics::addData(const VXDemodSample&);
template void NodeStatistics::addData(const KvtDemodulatorVectorData&);
template void NodeStatistics::addData(const KvtPidVectorData&);
template void NodeStatistics::addData(const KvtBoxcarVectorData&);
template void NodeStatistics::addData(const VXAuxInSample&);
template void NodeStatistics::addData(const VXImpedanceSample&);
template void NodeStatistics::addData(const double&);
template void NodeStatistics::addData(const CoreDouble&);
template void NodeStatistics::addData(const int64_t&);
template void NodeStatistics::addData(const int&);

// --- EventStatistics -------------------------------------------------------------------------------------

bool EventStatistics::process(const VXEvent& /*event*/, uint64_t /*timestamp*/, size_t /*count*/) {
  return false;
}

}  // namespace oxmira
