// The streams of the simulated device: the shared sample grid of each stream and the content of a
// sample from the settings in force at its timestamp.

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>

#include "sim_device.h"
#include "sim_pid_loops.h"
#include "sim_signal.h"

namespace oxmira::testpeer {

namespace {

uint64_t spacing(double rate) {
  return std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(DeviceClock::kTicksPerSecond / rate)));
}

uint16_t indexOf(double v, uint32_t count) {
  return static_cast<uint16_t>(std::clamp(v, 0.0, static_cast<double>(count - 1)));
}

// Reads the settings in force at one timestamp and keeps how long all it read stays so, and when
// the newest change of a setting the stream depends on came.
class StateReader {
 public:
  explicit StateReader(uint64_t ts) : ts_(ts) {}

  double read(const SettingHistory& history, bool marks = true) {
    until_ = std::min(until_, history.nextChangeAfter(ts_));
    if (marks) lastChange_ = std::max(lastChange_, history.lastChangeAt(ts_));
    return history.at(ts_);
  }
  uint64_t until() const { return until_; }
  uint64_t lastChange() const { return lastChange_; }

 private:
  uint64_t ts_;
  uint64_t until_ = UINT64_MAX;
  uint64_t lastChange_ = 0;
};

bool marksTransients(SimStreamKind kind) {
  return kind == SimStreamKind::Demod || kind == SimStreamKind::Impedance || kind == SimStreamKind::Boxcar;
}

}  // namespace

SimDevice::StreamState SimDevice::streamState(const Stream& stream, uint64_t ts, uint64_t dt) const {
  StreamState state;
  StateReader reader(ts);
  const auto read = [&](uint32_t slot, bool marks = true) { return reader.read(settings_[slot].history, marks); };
  auto& header = state.header;
  auto& sample = state.sample;
  switch (stream.kind) {
    case SimStreamKind::Demod: {
      const auto& d = demods_[stream.channel];
      header.oscillator = indexOf(read(d.oscSelect), kOscillators);
      header.harmonic = static_cast<uint16_t>(read(d.harmonic));
      const double input = read(d.adcSelect);
      // The filter settles anew after these, though the value does not show them.
      read(d.order);
      read(d.timeConstant);
      read(d.sinc);
      header.input = static_cast<uint16_t>(std::min(input, 65535.0));
      header.oscillatorFrequency = read(oscFrequency_[header.oscillator]);
      if (model_.multiband && input < kInputs) {
        const auto in = static_cast<size_t>(input);
        header.rfPath = read(inputRf_[in]) != 0;
        if (header.rfPath) header.centreFrequency = read(centreFrequency_[in]);
      }
      sample.frequency = header.oscillatorFrequency * header.harmonic + header.centreFrequency;
      auto z = read(amplitude_) * resonance(sample.frequency);
      if (standard_) {
        // Drive through 100 ohm into the standard: voltage across it, current through it.
        const auto zs = standard_->impedance(sample.frequency);
        const auto a = read(amplitude_);
        if (stream.channel == static_cast<uint32_t>(read(impedances_[0].voltageDemod, false))) {
          z = a * zs / (zs + 100.0);
        } else if (stream.channel == static_cast<uint32_t>(read(impedances_[0].currentDemod, false))) {
          z = a / (zs + 100.0);
        }
      }
      sample.x = z.real();
      sample.y = z.imag();
      break;
    }
    case SimStreamKind::Impedance: {
      const auto& imp = impedances_[stream.channel];
      header.oscillator = indexOf(read(imp.oscSelect), kOscillators);
      header.oscillatorFrequency = read(oscFrequency_[header.oscillator]);
      sample.frequency = header.oscillatorFrequency;
      const auto z = standard_ && stream.channel == 0 ? standard_->impedance(sample.frequency)
                                                      : kImpedanceScale * resonance(sample.frequency);
      sample.x = z.real();
      sample.y = z.imag();
      break;
    }
    case SimStreamKind::Boxcar: {
      const auto& b = boxcars_[stream.channel];
      header.oscillator = indexOf(read(b.oscSelect), kOscillators);
      header.oscillatorFrequency = read(oscFrequency_[header.oscillator]);
      read(b.periods);
      sample.x = read(amplitude_) * std::abs(resonance(header.oscillatorFrequency));
      break;
    }
    case SimStreamKind::PidValue:
    case SimStreamKind::PidError:
    case SimStreamKind::PidShift:
      header.setpoint = read(pid_.setpoint, false);
      header.center = read(pid_.center, false);
      sample.x = stream.kind == SimStreamKind::PidValue   ? header.setpoint
                 : stream.kind == SimStreamKind::PidShift ? header.setpoint - header.center
                                                          : 0.0;
      if (stream.kind == SimStreamKind::PidError && pidP_ != kNoSlot) {
        // The plant's gains; the sample's own value follows from its timestamp (sampleOf).
        sample.x = read(pidP_, false);
        sample.y = read(pidI_, false);
      }
      break;
    case SimStreamKind::Counter:
      header.oscillatorFrequency = read(counterOscillator_, false);
      sample.count = counterPeriods(header.oscillatorFrequency, dt);
      break;
  }
  state.until = reader.until();
  if (marksTransients(stream.kind) && reader.lastChange() != 0) {
    const uint64_t change = reader.lastChange();
    if (transient_ > 0) state.markUntil = change + transient_;
    if (settle_ > 0) {
      // Up to and with the sample that ends the settling counted from the first sample after the change.
      const uint64_t first = gridTickAtOrAfter(settings_[stream.rate].history, change);
      state.markUntil = std::max(state.markUntil, first + settle_ + 1);
    }
  }
  return state;
}

SimSample SimDevice::sampleOf(const Stream& stream, const StreamState& state, uint64_t ts, uint64_t dt) const {
  SimSample sample = state.sample;
  sample.ts = ts;
  sample.trigger = triggerBits(ts, dt);
  const auto index = static_cast<uint32_t>(&stream - streams_.data());
  // The number of samples since the rate in force applied: what shapes and patterns follow.
  const auto k = [&]() { return (ts - settings_[stream.rate].history.entryAt(ts).tick) / dt; };
  if (const auto patterns = daqPatterns_.find(index); patterns != daqPatterns_.end()) {
    patterns->second.apply(sample, k());
  }
  const auto shape = shapes_.find(index);
  if (shape != shapes_.end()) {
    sample.x = shape->second.at(k());
  } else if (stream.kind == SimStreamKind::PidError && pidP_ != kNoSlot) {
    sample.x = PidPlant::error(state.sample.x, state.sample.y, ts, dt);
    sample.y = 0;
  }
  if (ts < state.markUntil) {
    sample.x = kTransientMarker;
    if (stream.kind == SimStreamKind::Demod || stream.kind == SimStreamKind::Impedance) sample.y = kTransientMarker;
  }
  return sample;
}

uint64_t SimDevice::gridTickAtOrAfter(const SettingHistory& rate, uint64_t tick) {
  const uint64_t t = std::max(tick, rate.entries().front().tick);
  const auto& entry = rate.entryAt(t);
  const uint64_t dt = spacing(entry.value);
  const uint64_t onGrid = entry.tick + (t - entry.tick + dt - 1) / dt * dt;
  return std::min(onGrid, rate.nextChangeAfter(t));
}

uint64_t SimDevice::nextSample(const Stream& stream, const SimCursor& cursor) const {
  const auto& rate = settings_[stream.rate].history;
  if (cursor.last == 0) {
    // The first sample at or after the subscription, on the grid of the rate in force then.
    return gridTickAtOrAfter(rate, cursor.start);
  }
  // A rate that applies from a tick starts its grid there.
  return std::min(cursor.last + spacing(rate.at(cursor.last)), rate.nextChangeAfter(cursor.last));
}

size_t SimDevice::take(const Node& node, SimCursor& cursor, uint64_t until, size_t max, std::vector<SimBlock>& out) {
  // Samples leave late: up to the clock less the lag (a take ahead of the clock, `emit`, is not held back).
  if (lag_ > 0 && until != UINT64_MAX) until = until > lag_ ? until - lag_ : 0;
  const Stream& stream = streams_[node.simIndex];
  const auto& rate = settings_[stream.rate].history;
  std::optional<StreamState> state;
  uint64_t blockDt = 0;
  size_t taken = 0;
  // A triggered stream sends its bursts only, each whole in a block of its own (sim_timeline.h).
  const SimBurstGate* gate = devices_.timeline().gate(node);
  const SimBurstGate::Burst* blockBurst = nullptr;
  while (taken < max) {
    const uint64_t ts = nextSample(stream, cursor);
    if (ts > until) break;
    const uint64_t dt = spacing(rate.at(ts));
    const SimBurstGate::Burst* burst = gate ? gate->burstOf(ts, dt) : nullptr;
    if (gate && burst == nullptr) {
      // Silent up to the next burst: the cursor moves on along the grid of the rate in force.
      const uint64_t change = rate.nextChangeAfter(ts);
      const uint64_t last =
          std::min({until, gate->nextStartAfter(ts) - 1, change == UINT64_MAX ? change : change - 1});
      cursor.last = last > ts ? ts + (last - ts) / dt * dt : ts;
      frontier_ = std::max(frontier_, cursor.last);
      continue;
    }
    if (burst != nullptr && burst->lastStart + burst->samples * dt - 1 > until) break;
    cursor.last = ts;
    frontier_ = std::max(frontier_, ts);
    if (cursor.skip > 0) {
      --cursor.skip;
      continue;
    }
    if (!state || ts >= state->until || dt != blockDt || burst != blockBurst) {
      blockBurst = burst;
      state = streamState(stream, ts, dt);
      blockDt = dt;
      out.push_back(state->header);
      out.back().dt = dt;
    }
    out.back().samples.push_back(sampleOf(stream, *state, ts, dt));
    ++taken;
  }
  return taken;
}

SimDaqPatterns SimDevice::daqPatterns(const Node& node) const {
  const auto found = daqPatterns_.find(node.simIndex);
  return found == daqPatterns_.end() ? SimDaqPatterns{} : found->second;
}

void SimDevice::setDaqPatterns(const Node& node, const SimDaqPatterns& patterns) {
  if (patterns.empty()) {
    daqPatterns_.erase(node.simIndex);
  } else {
    daqPatterns_[node.simIndex] = patterns;
  }
}

void SimDevice::setShape(const Node& node, std::optional<SimShape> shape) {
  if (shape) {
    shapes_[node.simIndex] = *shape;
  } else {
    shapes_.erase(node.simIndex);
  }
}

SimBlock SimDevice::sampleAt(const Node& node, uint64_t tick) {
  const Stream& stream = streams_[node.simIndex];
  const auto& entry = settings_[stream.rate].history.entryAt(tick);
  const uint64_t dt = spacing(entry.value);
  const uint64_t ts = tick > entry.tick ? entry.tick + (tick - entry.tick) / dt * dt : entry.tick;
  const auto state = streamState(stream, ts, dt);
  SimBlock block = state.header;
  block.dt = dt;
  block.samples.push_back(sampleOf(stream, state, ts, dt));
  return block;
}

}  // namespace oxmira::testpeer
