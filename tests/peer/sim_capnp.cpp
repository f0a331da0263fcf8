// The simulated device on Cap'n Proto kernels: its sample blocks as streamed values and its
// settings' values. Demodulator samples go as `kvtDemodData` (one per block, header from the
// block), counter samples as one `vectorCntSamples` list per block; PID and boxcar samples as the
// newest family's vectors on models that have them, else one `double` per sample. Impedance
// samples have no form here.

#include <algorithm>
#include <cmath>

#include "capnp_services.h"
#include "sim_daq_bursts.h"
#include "sim_device.h"

namespace oxmira::testpeer {

namespace {

namespace oc = oxmira_capnp;

// One streamed value per block, or one per sample.
bool onePerBlock(const Node& node) {
  // simValueCount and fillSimValues must both use this choice, or the slots counted and filled
  // would differ. PID and boxcar nodes fall to the default and follow the model.
  switch (node.sim->streamKind(node)) {
    case SimStreamKind::Demod:
    case SimStreamKind::Counter:
      return true;
    case SimStreamKind::Impedance:
      return false;
    default:
      return node.sim->model().resultVectors;
  }
}

// The list must already be initialised to the block's sample count.
template <typename T, typename Field>
void fillList(T list, const SimBlock& block, Field field) {
  for (size_t i = 0; i < block.samples.size(); ++i) list.set(static_cast<capnp::uint>(i), field(block.samples[i]));
}

// A block as one value of the block's kind; the newest family's vectors carry `triggerIndex`.
void fillBlock(oc::Value::Builder out, SimStreamKind kind, const SimBlock& block, uint32_t triggerIndex = 0) {
  const auto n = static_cast<capnp::uint>(block.samples.size());
  // The block must hold at least one sample, even for the kinds that do not use this time.
  const uint64_t ts0 = block.samples.front().ts;
  switch (kind) {
    case SimStreamKind::Demod: {
      auto demod = out.initKvtDemodData();
      auto p = demod.getProperties();
      p.setTimestamp(ts0);
      p.setDt(block.dt);
      p.setTriggerIndex(triggerIndex);
      p.setCenterFreq(block.centreFrequency);
      p.setRfPath(block.rfPath);
      p.setOscillatorSource(block.oscillator);
      p.setHarmonic(block.harmonic);
      p.setSignalSource(block.input);
      p.setOscillatorFreq(block.oscillatorFrequency);
      fillList(demod.initX(n), block, [](const SimSample& s) { return s.x; });
      fillList(demod.initY(n), block, [](const SimSample& s) { return s.y; });
      break;
    }
    case SimStreamKind::Counter: {
      auto list = out.initVectorCntSamples(n);
      // Counter records each carry their own time, and triggerIndex is not used here.
      for (capnp::uint i = 0; i < n; ++i) {
        list[i].setTimestamp(block.samples[i].ts);
        list[i].setCounter(block.samples[i].count);
        list[i].setTrigger(block.samples[i].trigger);
      }
      break;
    }
    case SimStreamKind::Boxcar: {
      auto boxcar = out.initKvtBoxcarData();
      boxcar.getProperties().setTimestamp(ts0);
      boxcar.getProperties().setTriggerIndex(triggerIndex);
      // Boxcar samples keep their own times, while a PID vector below has just the first time and
      // the spacing.
      fillList(boxcar.initTimestamp(n), block, [](const SimSample& s) { return s.ts; });
      fillList(boxcar.initValue(n), block, [](const SimSample& s) { return s.x; });
      break;
    }
    case SimStreamKind::PidValue:
    case SimStreamKind::PidError:
    case SimStreamKind::PidShift: {
      auto pid = out.initKvtPidData();
      auto p = pid.getProperties();
      p.setTimestamp(ts0);
      p.setTimestampDiff(block.dt);
      p.setTriggerIndex(triggerIndex);
      p.setSetPoint(block.setpoint);
      p.setCenterPoint(block.center);
      // The sample's x is the value whichever of the three PID kinds streams, and the error list
      // is as long but zero.
      fillList(pid.initValue(n), block, [](const SimSample& s) { return s.x; });
      fillList(pid.initError(n), block, [](const SimSample&) { return 0.0; });
      break;
    }
    case SimStreamKind::Impedance:
      out.initNone();
      break;
  }
}

oc::Value::Builder stampedValue(oc::AnnotatedValue::Builder out, const std::string& path, uint64_t ts) {
  out.getMetadata().setTimestamp(ts);
  out.getMetadata().setPath(path);
  return out.initValue();
}

}  // namespace

// Gives the size of the list that fillSimValues needs. Two blocks of 3 and 5 samples count 2 when
// sent per block and 8 when sent per sample.
size_t simValueCount(const Node& node, const std::vector<SimBlock>& blocks) {
  // Impedance has no streamed form. Its 0 leaves no slots, so fillSimValues must not be given its
  // samples.
  if (node.sim->streamKind(node) == SimStreamKind::Impedance) return 0;
  if (onePerBlock(node)) return blocks.size();
  size_t n = 0;
  for (const auto& b : blocks) n += b.samples.size();
  return n;
}

// Slots are handed out in order across the blocks, so `values` must have at least simValueCount
// entries.
void fillSimValues(capnp::List<oc::AnnotatedValue>::Builder values, const Node& node,
                   const std::vector<SimBlock>& blocks) {
  const auto kind = node.sim->streamKind(node);
  capnp::uint at = 0;
  auto next = [&]() { return values[at++]; };
  for (const auto& block : blocks) {
    if (block.samples.empty()) continue;
    if (onePerBlock(node)) {
      // Each block asks for a burst index of its own, also a counter block, which ignores it.
      fillBlock(stampedValue(next(), node.path, block.samples.front().ts), kind, block, nextBurstIndex(node.path));
      continue;
    }
    for (const auto& s : block.samples) stampedValue(next(), node.path, s.ts).setDouble(s.x);
  }
}

// Fills a single value: the first sample for a counter or a plain double, the whole block for
// kinds sent as vectors. The trigger index stays 0 and nextBurstIndex is not called. The block
// must not be empty.
void fillSimSample(oc::Value::Builder out, const Node& node, const SimBlock& block) {
  const auto kind = node.sim->streamKind(node);
  if (kind == SimStreamKind::Counter) {
    auto sample = out.initCntSample();
    sample.setTimestamp(block.samples.front().ts);
    sample.setCounter(block.samples.front().count);
    sample.setTrigger(block.samples.front().trigger);
  } else if (onePerBlock(node) || kind == SimStreamKind::Impedance) {
    fillBlock(out, kind, block);
  } else {
    out.setDouble(block.samples.front().x);
  }
}

// Bytes are tested first, so they win over the integer flag.
void fillSetting(oc::AnnotatedValue::Builder out, const SettingUpdate& update) {
  auto value = stampedValue(out, update.path, update.tick);
  if (update.bytes) {
    auto text = value.initString(static_cast<capnp::uint>(update.bytes->size()));
    std::copy(update.bytes->begin(), update.bytes->end(), text.begin());
  } else if (update.integer) {
    // llround rounds halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    value.setInt64(static_cast<int64_t>(std::llround(update.value)));
  } else {
    value.setDouble(update.value);
  }
}

}  // namespace oxmira::testpeer
