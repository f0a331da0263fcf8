/*
 * Steers the demodulator filters through a sweep, with one strategy object per bandwidth mode
 * behind a common grid point step. A new grid point index reaches the current strategy, which
 * walks the demodulators: at point 0 it predicts their frequencies and reads the devices, later it
 * reuses what it kept. Each demodulator's settings are worked out into a properties record, then
 * written through the session; the whole map is published after the loop. Strategies refer to the
 * owner's parameters and demodulator set, so a setter stores a value and reports whether the mode
 * depends on it.
 */
#include "modules/sweeper/demod_control.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "device/types/device_type.h"
#include "device/types/time_constant.h"
#include "errors/exception.h"
#include "modules/common/demodulator_filter.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "session/client_session.h"
#include "utils/numbers.h"
#include "utils/path/node_path.h"

namespace oxmira::detail {

namespace {

// Below this oscillator frequency, Hz, the sinc filter takes the place of a narrow low-pass filter.
constexpr double kSincFrequencyLimit = 50.0;

size_t indexOf(const DemodulatorKey& key) {
  return key.index.value();
}

bool familyHasSincNode(DeviceFamily family) {
  return family == DeviceFamily::Nx4 || family == DeviceFamily::Rmd || family == DeviceFamily::Pz;
}

// The cast wraps a negative order to a huge unsigned one, so callers must pass a resolved,
// non-negative order.
DemodulatorFilter filterOf(int64_t order) {
  return DemodulatorFilter(static_cast<uint64_t>(order));
}

// Overrides only the read hook, so neither the filter nor the sinc setting is written. What is
// read at point 0 stays in the properties record for the rest of the sweep; a change the user
// makes on the device midway shows up at the next start.
class ManualModeImpl final : public DemodulatorsMastermindImpl {
 public:
  using DemodulatorsMastermindImpl::DemodulatorsMastermindImpl;

 protected:
  void getDemodSettingsFromDevice(const DemodulatorKey& key, DemodulatorProperties& p) override {
    p.order = getDemodulatorOrderFromDevice(key.device, indexOf(key), session_);
    p.timeConstant = session_.getDouble(makeDemodTimeConstantPath(key.device, indexOf(key)));
    // The bandwidth follows from order and time constant, so both must be read first.
    p.bandwidth = filterOf(p.order).tc2nebw(p.timeConstant);
  }
};

// Settles order and time constant once at point 0; at later points only the sinc filter can
// change, because it depends on the oscillator frequency. That is why a new bandwidth or order
// needs a new sweep.
class FixedModeImpl final : public DemodulatorsMastermindImpl {
 public:
  FixedModeImpl(const ConstSweeperParameters& constParameters, SweeperParameters& parameters,
                const DemodulatorSet& demodulators, ClientSession& session,
                const DemodParameters& demodParameters)
      : DemodulatorsMastermindImpl(constParameters, parameters, demodulators, session),
        demodParameters_(demodParameters) {}

  bool onChangeBandwidth() override { return true; }
  bool onChangeOrder() override { return true; }

 protected:
  void updateSweeperControledDemodPropertiesAtStart(const DemodulatorKey& key,
                                                    DemodulatorProperties& p) override {
    // The order comes first because the conversion between bandwidth and time constant depends on
    // it.
    p.order = getDemodulatorOrder(demodParameters_.order, key.device, indexOf(key), session_);
    const DemodulatorFilter filter = filterOf(p.order);
    p.timeConstant = tcToHwTc(familyOf(key), filter.nebw2tc(demodParameters_.bandwidth));
    // Recomputed from the quantised time constant, so the published bandwidth is the one in force
    // and may differ slightly from the one requested.
    p.bandwidth = filter.tc2nebw(p.timeConstant);
  }
  void setDemodPropertiesToDeviceAtStart(const DemodulatorKey& key, const DemodulatorProperties& p) override {
    session_.setInt(makeDemodOrderPath(key.device, indexOf(key)), p.order);
    session_.setDouble(makeDemodTimeConstantPath(key.device, indexOf(key)), p.timeConstant);
  }
  void updateSweeperControledDemodPropertiesPerPoint(const DemodulatorKey&,
                                                     DemodulatorProperties& p) override {
    // p.sinc holds the state read at point 0 or decided at the previous point. Passing it as the
    // current state limits writes to the points where the decision flips.
    p.sinc = sincFilter_.enable(constParameters_.sincFilter, p.sinc, p.oscillatorFrequency);
  }
  void setDemodPropertiesToDevicePerPoint(const DemodulatorKey& key, const DemodulatorProperties&) override {
    sincFilter_.setSinc(key.device, indexOf(key), session_);
  }

 private:
  // Refers to the struct that the owner's setters modify, so a new value is seen at the next start
  // without rebuilding the strategy. The owner must outlive this object.
  const DemodParameters& demodParameters_;
};

// Picks a time constant at each point in three steps: a wish from the oscillator frequency, a cap
// from the grid spacing and the maximum bandwidth, then rounding to what the hardware can do. The
// order is settled at point 0, as are the caps, which cover the whole grid.
class AutoModeImpl final : public DemodulatorsMastermindImpl {
 public:
  AutoModeImpl(const ConstSweeperParameters& constParameters, SweeperParameters& parameters,
               const DemodulatorSet& demodulators, ClientSession& session,
               const DemodParameters& demodParameters)
      : DemodulatorsMastermindImpl(constParameters, parameters, demodulators, session),
        demodParameters_(demodParameters) {}

  void onChangeGridNode() override {
    // The maps are cleared before the common step because that step refills them. With no
    // remembered time constant, the first point writes one even if the previous sweep ended on the
    // same value; only a point at zero frequency seeds the memory from the device instead.
    if (isStartOfSweep()) {
      lastTimeConstants_.clear();
      maxBandwidths_.clear();
    }
    updateDemodulators();
  }
  bool onChangeOrder() override { return true; }
  bool onChangeOmegaSuppression() override { return true; }
  bool onChangeBandwidthOverlap() override { return true; }
  bool onChangeMaxBandwidth() override { return true; }

 protected:
  // Reads nothing from the device here; the hook serves to prepare one bandwidth cap per grid
  // point. It relies on the common step having stored this demodulator's frequencies just before
  // the call.
  void getDemodSettingsFromDevice(const DemodulatorKey& key, DemodulatorProperties&) override {
    const double limit = demodParameters_.maxBandwidth;
    std::vector<double> maxima;
    if (demodParameters_.bandwidthOverlap) {
      // With overlap allowed the spacing of the points does not matter, so the maximum bandwidth
      // alone caps each point.
      maxima.assign(constParameters_.gridPoints.size(), limit);
    } else {
      maxima = getMaxNonOverlappingBandwidths(frequencies(key));
      // The spacing limit can be the largest finite double, for instance with a single grid point;
      // the minimum brings it down to the configured maximum.
      for (double& m : maxima) m = std::min(m, limit);
    }
    maxBandwidths_[key] = std::move(maxima);
  }
  void updateSweeperControledDemodPropertiesAtStart(const DemodulatorKey& key,
                                                    DemodulatorProperties& p) override {
    p.order = getDemodulatorOrder(demodParameters_.order, key.device, indexOf(key), session_);
  }
  void setDemodPropertiesToDeviceAtStart(const DemodulatorKey& key, const DemodulatorProperties& p) override {
    session_.setInt(makeDemodOrderPath(key.device, indexOf(key)), p.order);
  }
  void updateSweeperControledDemodPropertiesPerPoint(const DemodulatorKey& key,
                                                     DemodulatorProperties& p) override {
    const double f = p.oscillatorFrequency;
    const DemodulatorFilter filter = filterOf(p.order);
    const bool on = sincFilter_.enable(constParameters_.sincFilter, p.sinc, f);
    double tc;
    // At zero frequency the formula below would divide by zero, and there is no frequency to
    // derive a filter from, so the device's present time constant is the starting point.
    if (almostEqual(f, 0.0)) {
      tc = timeConstantFromDevice(key);
    } else if (on) {
      // With the sinc filter on, the low-pass filter may be as wide as the oscillator frequency:
      // at 20 Hz the wish is a 20 Hz noise-equivalent bandwidth, before the cap.
      tc = filter.nebw2tc(f);
    } else {
      // An order-th order filter attenuates a component at f by the omega suppression.
      const double order = static_cast<double>(p.order);
      // Solves 10 * order * log10(1 + (2 pi f tc)^2) = suppression for tc. With 40 dB, order 4 and
      // f = 1000 Hz: 10^(40/40) - 1 = 9, its root is 3, and 3 / 6283 gives about 0.48 ms. The same
      // suppression at a higher order needs a shorter time constant.
      tc = std::sqrt(std::pow(10.0, demodParameters_.omegaSuppression / (10.0 * order)) - 1.0) /
           (2.0 * std::numbers::pi * f);
    }
    // The narrower of cap and wish wins: a cap of 5 Hz against a wish of 50 Hz gives 5 Hz, hence a
    // longer time constant. Both lookups throw std::out_of_range if no cap was prepared for this
    // demodulator and point.
    const double b = std::min(maxBandwidths_.at(key).at(parameters_.gridPointIndex()), filter.tc2nebw(tc));
    // Also sets timeConstantChanged_, which the write hook reads, so the two hooks must run in
    // turn for the same demodulator.
    p.timeConstant = getHwTc(key, filter.nebw2tc(b));
    p.bandwidth = filter.tc2nebw(p.timeConstant);
    p.sinc = on;
  }
  void setDemodPropertiesToDevicePerPoint(const DemodulatorKey& key,
                                          const DemodulatorProperties& p) override {
    // Skipping an unchanged value spares the device a needless write when neighbouring points
    // round to the same time constant.
    if (timeConstantChanged_) {
      session_.setDouble(makeDemodTimeConstantPath(key.device, indexOf(key)), p.timeConstant);
    }
    sincFilter_.setSinc(key.device, indexOf(key), session_);
  }

 private:
  double timeConstantFromDevice(const DemodulatorKey& key) {
    const double tc = session_.getDouble(makeDemodTimeConstantPath(key.device, indexOf(key)));
    // Remembering the value read lets getHwTc see that the device already has it, so an unlimited
    // point at zero frequency need not write it back.
    lastTimeConstants_[key] = tc;
    return tc;
  }
  // The hardware's time constant for `tc`; remembers whether it differs from the last one of the demodulator.
  double getHwTc(const DemodulatorKey& key, double tc) {
    timeConstantChanged_ = false;
    const double h = tcToHwTc(familyOf(key), tc);
    const auto last = lastTimeConstants_.find(key);
    // Compares quantised values, so a small change of the wish that rounds to the same hardware
    // step does not count. Returning the remembered value keeps the published number identical
    // from point to point.
    if (last != lastTimeConstants_.end() && almostEqual(last->second, h)) {
      return last->second;
    }
    lastTimeConstants_[key] = h;
    timeConstantChanged_ = true;
    return h;
  }

  const DemodParameters& demodParameters_;
  std::map<DemodulatorKey, double> lastTimeConstants_;
  // One flag for all demodulators: it describes the latest getHwTc call and is valid only until
  // the next demodulator is worked out.
  bool timeConstantChanged_ = false;
  std::map<DemodulatorKey, std::vector<double>> maxBandwidths_;
};

}  // namespace

NodePath makeDemodRatePath(const DeviceSerial& device, size_t index) {
  return makeDemodNodePath(device, index, "rate");
}

NodePath makeDemodTimeConstantPath(const DeviceSerial& device, size_t index) {
  return makeDemodNodePath(device, index, "timeconstant");
}

NodePath makeDemodOrderPath(const DeviceSerial& device, size_t index) {
  return makeDemodNodePath(device, index, "order");
}

int64_t getDemodulatorOrderFromDevice(const DeviceSerial& device, size_t index, ClientSession& session) {
  return session.getInt(makeDemodOrderPath(device, index));
}

int64_t getDemodulatorOrder(int64_t order, const DeviceSerial& device, size_t index, ClientSession& session) {
  return order != 0 ? order : getDemodulatorOrderFromDevice(device, index, session);
}

// Converts to the hardware's eps representation and back; the rounding on the way is the purpose.
double tcToHwTc(DeviceFamily family, double tc) {
  const hw::TimeConstant constants(family);
  return constants.eps2tc(constants.tc2eps(tc));
}

// The comparison is strict, so exactly 50 Hz leaves the filter off. Going from 60 Hz to 40 Hz with
// the filter off at first: at 60 Hz the decision equals the current state and nothing is pending,
// at 40 Hz it differs and a write becomes pending.
bool SincFilter::enable(bool allowed, bool current, double frequency) {
  enabled_ = allowed && kSincFrequencyLimit > frequency;
  pendingWrite_ = current != enabled_;
  return enabled_;
}

// Acts on the latest decision of enable, so it must follow that call before another demodulator's
// decision replaces it. On a device without the node the decision stays unwritten.
void SincFilter::setSinc(const DeviceSerial& device, size_t index, ClientSession& session) {
  if (pendingWrite_ && deviceHasSincNode(device)) {
    session.setInt(makeDemodNodePath(device, index, "sinc"), enabled_ ? 1 : 0);
    pendingWrite_ = false;
  }
}

bool SincFilter::getSinc(const DeviceSerial& device, size_t index, ClientSession& session) const {
  // The family check comes first, so a device without the node is not asked for it and counts as
  // off.
  return deviceHasSincNode(device) && session.getInt(makeDemodNodePath(device, index, "sinc")) != 0;
}

bool SincFilter::deviceHasSincNode(const DeviceSerial& device) const {
  return familyHasSincNode(constParameters_.deviceProps.type(device).family());
}

DemodulatorsMastermindImpl::DemodulatorsMastermindImpl(const ConstSweeperParameters& constParameters,
                                                       SweeperParameters& parameters,
                                                       const DemodulatorSet& demodulators,
                                                       ClientSession& session)
    : constParameters_(constParameters),
      parameters_(parameters),
      demodulators_(demodulators),
      session_(session),
      sincFilter_(constParameters) {}

DemodulatorsMastermindImpl::~DemodulatorsMastermindImpl() = default;

bool DemodulatorsMastermindImpl::isStartOfSweep() const {
  return parameters_.gridPointIndex() == 0;
}

const std::vector<DemodulatorFrequencies>& DemodulatorsMastermindImpl::frequencies(
    const DemodulatorKey& key) const {
  // Throws std::out_of_range for a demodulator that has not been through a start of sweep.
  return frequencies_.at(key);
}

DeviceFamily DemodulatorsMastermindImpl::familyOf(const DemodulatorKey& key) const {
  return constParameters_.deviceProps.type(key.device).family();
}

void DemodulatorsMastermindImpl::updateDemodulators() {
  const size_t i = parameters_.gridPointIndex();
  // Returning before the publication leaves the last point's settings in the hub.
  if (i >= constParameters_.gridPoints.size()) {
    return;
  }
  const bool start = i == 0;
  if (start) {
    // Drops the records of demodulators removed since the last start; until then their last
    // settings remain in the published map.
    properties_.clear();
  }
  for (const DemodulatorKey& key : demodulators_) {
    // A demodulator that joined after the start of the sweep waits for the next start.
    if (!start && frequencies_.count(key) == 0) {
      continue;
    }
    // Creates the record at the start and finds the same one at later points, which is how order,
    // sample rate and sinc state carry over.
    DemodulatorProperties& p = properties_[key];
    if (start) {
      // Must precede the read hook, since the automatic mode derives its bandwidth caps from these
      // frequencies.
      frequencies_[key] = getDemodulatorFrequencies(key.device, indexOf(key), constParameters_.gridSequence,
                                                    constParameters_.deviceProps.type(key.device), session_);
      getDemodSettingsFromDevice(key, p);
      p.sampleRate = session_.getDouble(makeDemodRatePath(key.device, indexOf(key)));
      p.sinc = sincFilter_.getSinc(key.device, indexOf(key), session_);
      // Runs after the device reads, so what the mode controls replaces what was read.
      updateSweeperControledDemodPropertiesAtStart(key, p);
    }
    const std::vector<DemodulatorFrequencies>& f = frequencies_.at(key);
    // A grid sequence shorter than the list of grid points leaves no prediction here; the
    // demodulator is left alone and its previous record is published again.
    if (i >= f.size()) {
      continue;
    }
    p.oscillatorFrequency = f[i].oscillatorFrequency;
    p.centerFrequency = f[i].centerFrequency;
    // Working out and writing stay within one iteration because the sinc decision and the
    // automatic mode's change flag are single values shared by the demodulators. At point 0 the
    // start write comes between them, so the automatic mode sends the order before the time
    // constant.
    updateSweeperControledDemodPropertiesPerPoint(key, p);
    if (start) {
      setDemodPropertiesToDeviceAtStart(key, p);
    }
    setDemodPropertiesToDevicePerPoint(key, p);
  }
  parameters_.setDemodulatorsProperties(properties_);
}

DemodulatorsMastermind::DemodulatorsMastermind(ClientSession& session,
                                               const ConstSweeperParameters& constParameters,
                                               SweeperParameters& parameters)
    : session_(session),
      constParameters_(constParameters),
      parameters_(parameters),
      demodParameters_{SweeperNodes::bandwidth.defaultValue, SweeperNodes::order.defaultValue,
                       SweeperNodes::omegaSuppression.defaultValue, SweeperNodes::maxBandwidth.defaultValue,
                       SweeperNodes::bandwidthOverlap.defaultValue != 0} {
  // The callback looks up impl_ on each call, so a change of mode needs no new subscription. The
  // subscription is the last member and is therefore destroyed before the strategy it calls.
  gridPointSubscription_ = parameters_.subscribeToGridPointIndex(
      [this](size_t) { impl_->onChangeGridNode(); }, EvalGroup::Default);
  setMode(static_cast<Bandwidth>(SweeperNodes::bandwidthControl.defaultValue));
  parameters_.setDemodulatorsProperties({});
}

DemodulatorsMastermind::~DemodulatorsMastermind() = default;

// The new strategy has no stored frequencies, so after a switch in mid-sweep it passes over the
// demodulators until the index returns to 0. The old one is replaced only once the new one is
// built.
void DemodulatorsMastermind::setMode(Bandwidth mode) {
  switch (mode) {
    case Bandwidth::Automatic:
      impl_ = std::make_unique<AutoModeImpl>(constParameters_, parameters_, demodulators_, session_,
                                             demodParameters_);
      return;
    case Bandwidth::Fixed:
      impl_ = std::make_unique<FixedModeImpl>(constParameters_, parameters_, demodulators_, session_,
                                              demodParameters_);
      return;
    case Bandwidth::Manual:
      impl_ = std::make_unique<ManualModeImpl>(constParameters_, parameters_, demodulators_, session_);
      return;
  }
  throwWithLocation(Exception("Unsupported bandwidth mode."));
}

// The value is stored even if the current mode ignores it, so a mode chosen later finds it. The
// other setters work alike.
bool DemodulatorsMastermind::setBandwidth(double bandwidth) {
  demodParameters_.bandwidth = bandwidth;
  return impl_->onChangeBandwidth();
}

bool DemodulatorsMastermind::setOrder(int64_t order) {
  demodParameters_.order = order;
  return impl_->onChangeOrder();
}

bool DemodulatorsMastermind::setOmegaSupression(double decibel) {
  demodParameters_.omegaSuppression = decibel;
  return impl_->onChangeOmegaSuppression();
}

bool DemodulatorsMastermind::setBandwidthOverlap(bool overlap) {
  demodParameters_.bandwidthOverlap = overlap;
  return impl_->onChangeBandwidthOverlap();
}

bool DemodulatorsMastermind::setMaxBandwidth(double bandwidth) {
  demodParameters_.maxBandwidth = bandwidth;
  return impl_->onChangeMaxBandwidth();
}

void DemodulatorsMastermind::addDemodulator(const DeviceSerial& device, size_t index) {
  // Adding a demodulator twice changes nothing and notifies no one. The strategy refers to this
  // same set, so it sees the new member at its next step.
  if (demodulators_.insert(DemodulatorKey{device, DemodulatorIndex(index)}).second) {
    impl_->onChangeDemodulators();
  }
}

void DemodulatorsMastermind::removeDemodulator(const DeviceSerial& device, size_t index) {
  if (demodulators_.erase(DemodulatorKey{device, DemodulatorIndex(index)}) != 0) {
    impl_->onChangeDemodulators();
  }
}

void DemodulatorsMastermind::clearDemodulators() {
  if (!demodulators_.empty()) {
    demodulators_.clear();
    impl_->onChangeDemodulators();
  }
}

}  // namespace oxmira::detail
