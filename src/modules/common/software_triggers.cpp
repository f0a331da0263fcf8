#include "modules/common/software_triggers.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scope_channels.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "utils/time.h"

namespace oxmira {

namespace detail::software_triggers {

// A trigger found by a search: time and trigger bits; the fields of device triggers stay empty.
TriggerTime foundAt(uint64_t timestamp, uint32_t bits) {
  TriggerTime found;
  found.timestamp = timestamp;
  found.triggerBits = bits;
  return found;
}

// How an instance reads the elements of an event: their number (bounded by the payload), timestamp, trigger
// value and the trigger bits copied into a found trigger. Events of other value types hold no elements.
template <typename Record, VXValueType_enum Type>
struct RecordReader {
  static size_t count(const VXEvent& event) {
    return event.valueType == Type ? boundedRecordCount(event, sizeof(Record)) : 0;
  }
  static const Record& at(const VXEvent& event, size_t i) { return recordAt<Record>(event, i); }
  static uint64_t timestamp(const VXEvent& event, size_t i, uint64_t) { return at(event, i).timestamp; }
};

// Doubles or integers: 8-byte values at the caller's time, or pairs of timestamp and value.
template <typename Value, VXValueType_enum Plain, VXValueType_enum Stamped, typename Pair>
struct ScalarReader {
  static size_t count(const VXEvent& event) {
    if (event.valueType == Plain) {
      return boundedRecordCount(event, sizeof(Value));
    }
    return event.valueType == Stamped ? boundedRecordCount(event, sizeof(Pair)) : 0;
  }
  static uint64_t timestamp(const VXEvent& event, size_t i, uint64_t timestamp) {
    return event.valueType == Stamped ? recordAt<Pair>(event, i).timestamp : timestamp;
  }
  static double value(const vxTrigger&, const VXEvent& event, size_t i) {
    return static_cast<double>(event.valueType == Stamped ? recordAt<Pair>(event, i).value
                                                          : recordAt<Value>(event, i));
  }
  static uint32_t bits(const VXEvent&, size_t) { return 0; }
};

template <typename T>
struct Reader;

template <>
struct Reader<double> : ScalarReader<double, VX_VALUE_TYPE_DOUBLE_DATA, VX_VALUE_TYPE_DOUBLE_DATA_TS, VXDoubleDataTS> {};

template <>
struct Reader<long long>
    : ScalarReader<int64_t, VX_VALUE_TYPE_INTEGER_DATA, VX_VALUE_TYPE_INTEGER_DATA_TS, VXIntegerDataTS> {};

template <>
struct Reader<CoreDemodSample> : RecordReader<VXDemodSample, VX_VALUE_TYPE_DEMOD_SAMPLE> {
  static double value(const vxTrigger& trigger, const VXEvent& event, size_t i) {
    return trigger.getDemodSampleValue(at(event, i));
  }
  static uint32_t bits(const VXEvent& event, size_t i) { return at(event, i).trigger; }
  static uint32_t digital(const VXEvent& event, size_t i) { return at(event, i).dio; }
  static uint32_t hardware(const VXEvent& event, size_t i) { return at(event, i).trigger; }
};

template <>
struct Reader<CoreAuxInSample> : RecordReader<VXAuxInSample, VX_VALUE_TYPE_AUXIN_SAMPLE> {
  static double value(const vxTrigger& trigger, const VXEvent& event, size_t i) {
    return trigger.getAuxInSampleValue(at(event, i));
  }
  static uint32_t bits(const VXEvent&, size_t) { return 0; }
};

template <>
struct Reader<CoreImpedanceSample> : RecordReader<VXImpedanceSample, VX_VALUE_TYPE_IMPEDANCE_SAMPLE> {
  static double value(const vxTrigger& trigger, const VXEvent& event, size_t i) {
    return trigger.getImpedanceSampleValue(at(event, i));
  }
  static uint32_t bits(const VXEvent& event, size_t i) { return at(event, i).trigger; }
  static uint32_t digital(const VXEvent& event, size_t i) { return at(event, i).flags; }
  static uint32_t hardware(const VXEvent& event, size_t i) { return at(event, i).trigger; }
};

template <>
struct Reader<CorePidSample> : RecordReader<PidSampleRecord, VX_VALUE_TYPE_PID_VECTOR> {
  static double value(const vxTrigger& trigger, const VXEvent& event, size_t i) {
    return trigger.getPidSampleValue(CorePidSample(at(event, i)));
  }
  static uint32_t bits(const VXEvent& event, size_t i) { return at(event, i).trigIndex; }
};

template <>
struct Reader<CoreDioSample> : RecordReader<VXDIOSample, VX_VALUE_TYPE_DIO_SAMPLE> {
  static uint32_t bits(const VXEvent&, size_t) { return 0; }
  static uint32_t digital(const VXEvent& event, size_t i) { return at(event, i).dio; }
};

template <>
struct Reader<CoreCounterSample> : RecordReader<VXCntSample, VX_VALUE_TYPE_CNT_SAMPLE> {
  static uint32_t bits(const VXEvent& event, size_t i) { return at(event, i).trigger; }
  static uint32_t hardware(const VXEvent& event, size_t i) { return at(event, i).trigger; }
  static int32_t counter(const VXEvent& event, size_t i) { return at(event, i).counter; }
};

template <>
struct Reader<CoreTriggerSample> : RecordReader<VXTrigSample, VX_VALUE_TYPE_TRIG_SAMPLE> {
  static uint32_t bits(const VXEvent& event, size_t i) { return at(event, i).trigger; }
  static uint32_t hardware(const VXEvent& event, size_t i) { return at(event, i).trigger; }
};

// The first scope record of an event, referring to its samples; none when the payload cannot hold its head.
std::optional<CoreScopeWave> scopeRecord(const VXEvent& event, double timeBase) {
  const size_t capacity = payloadCapacity(event);
  switch (event.valueType) {
    case VX_VALUE_TYPE_SCOPE_WAVE_EX:
      if (capacity < sizeof(VXScopeWaveEx)) {
        return std::nullopt;
      }
      return CoreScopeWave(*reinterpret_cast<const VXScopeWaveEx*>(event.payload), timeBase, false, capacity);
    case VX_VALUE_TYPE_SCOPE_WAVE:
      if (capacity < sizeof(VXScopeWave)) {
        return std::nullopt;
      }
      return CoreScopeWave(*reinterpret_cast<const VXScopeWave*>(event.payload), timeBase, false, capacity);
    case VX_VALUE_TYPE_SCOPE_WAVE_OLD: {
      if (capacity < sizeof(ScopeWave)) {
        return std::nullopt;
      }
      CoreScopeWave wave(*reinterpret_cast<const ScopeWave*>(event.payload), false, capacity);
      wave.timeBase = timeBase;
      return wave;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace detail::software_triggers

namespace detail {

namespace st = software_triggers;

// ---- level crossings ----

LevelTrigger::LevelTrigger(double timeBase, const TriggerSetting& setting, LevelKind kind)
    : vxTrigger(timeBase, setting),
      kind_(kind),
      filter(timeBase, setting.bandwidth),
      interpolate(setting.gridMode != 4) {}

bool LevelTrigger::qualifies(bool rising, uint64_t timestamp) const {
  if (!pulse()) {
    return (setting.edge & (rising ? 1U : 2U)) != 0;
  }
  // A rising crossing ends a negative pulse (falling edge selected), a falling one a positive pulse.
  if ((setting.edge & (rising ? 2U : 1U)) == 0) {
    return false;
  }
  const double width = static_cast<double>(timestamp - pulseStart) * period;
  return setting.pulseMin < width && width <= setting.pulseMax;
}

bool LevelTrigger::accept(uint64_t timestamp, double difference) {
  if (!isHoldOffFulfilled(timestamp)) {
    ++holdOffCounter;
    return false;
  }
  calculateTriggerPoint(timestamp, difference);
  return true;
}

void LevelTrigger::calculateTriggerPoint(uint64_t timestamp, double difference) {
  triggered = true;
  holdOffCounter = 0;
  const double previous = previousDifference.value_or(0.0);
  const double step = difference - previous;
  if (interpolate && step != 0.0) {
    const auto interval = static_cast<double>(timestamp - previousTimestamp);
    lastTriggerTimestamp = previousTimestamp - castDoubleTimestamp(interval * previous / step);
  } else {
    lastTriggerTimestamp = timestamp;
  }
}

bool LevelTrigger::search(uint64_t timestamp, double value) {
  if (gating && isInitialGating(timestamp)) {
    return false;
  }
  const double difference = value - setting.level - (tracking() ? filter.output() : 0.0);
  // The offsets of the band: below the level for the rising edge, above it for the falling edge.
  const double lower = setting.risingHysteresis;
  const double upper = setting.fallingHysteresis;
  bool fired = false;
  if (difference > 0 && !above) {
    if (previousDifference && *previousDifference <= 0 && armed && qualifies(true, timestamp)) {
      fired = accept(timestamp, difference);
    }
    if (difference >= upper) {
      if (pulse()) {
        pulseStart = timestamp;
      }
      armed = true;
      above = true;
    }
  } else if (difference < 0 && above) {
    if (previousDifference && *previousDifference >= 0 && armed && qualifies(false, timestamp)) {
      fired = accept(timestamp, difference);
    }
    if (difference <= lower) {
      if (pulse()) {
        pulseStart = timestamp;
      }
      armed = true;
      above = false;
    }
  } else if (!armed) {
    if (difference <= lower) {
      armed = true;
      above = false;
    } else if (difference >= upper) {
      armed = true;
      above = true;
    }
  }
  previousDifference = difference;
  previousValue = value;
  previousTimestamp = timestamp;
  return fired;
}

template <typename Reader>
void LevelTrigger::searchFiltered(const VXEvent& event, std::deque<TriggerTime>& triggers, uint64_t maxTriggers,
                                  uint64_t timestamp) {
  const size_t count = Reader::count(event);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t t = Reader::timestamp(event, i, timestamp);
    const double x = Reader::value(*this, event, i);
    if (!filter.apply(x, t)) {
      continue;
    }
    const double baseline = filter.output();
    if (filter.decimationCounter() == 0) {
      lowpassBuffer.emplace_back(t, baseline);
    }
    if (setting.findLevel) {
      levelFinder(t, tracking() ? x - baseline : baseline);
      continue;
    }
    // A trigger beyond the queue's limit is dropped, its hold-off kept.
    if (search(t, tracking() ? x : baseline) && (triggers.size() <= maxTriggers || setting.endless)) {
      triggers.push_back(st::foundAt(lastTriggerTimestamp, Reader::bits(event, i)));
    }
  }
}

void LevelTrigger::searchScopeWave(const VXEvent& event, std::deque<TriggerTime>& triggers, uint64_t maxTriggers) {
  if (event.count == 0) {
    return;
  }
  const auto wave = st::scopeRecord(event, period);
  if (!wave || wave->samplecount == 0 || wave->sampleformat == 3 || wave->sampleformat > 6) {
    return;
  }
  // Sample times count from the first sample of each wave: a crossing between two waves is none.
  previousDifference.reset();
  const uint64_t step = wave->dTicks();
  bool searched = false;
  forEachChannel(*wave, [&](size_t, auto samples) {
    // The samples of the first enabled channel, raw.
    if (std::exchange(searched, true)) {
      return;
    }
    for (size_t j = 0; j < samples.size(); ++j) {
      const uint64_t t = j * step;
      const auto value = static_cast<double>(samples[j]);
      if (setting.findLevel) {
        levelFinder(t, value);
        continue;
      }
      if (search(t, value)) {
        triggers.push_back(st::foundAt(lastTriggerTimestamp, 0));
        if (triggers.size() >= maxTriggers && !setting.endless) {
          return;
        }
      }
    }
  });
}

// ---- plain kinds ----

bool PlainTrigger::acceptAt(uint64_t timestamp) {
  if (!isHoldOffFulfilled(timestamp)) {
    ++holdOffCounter;
    return false;
  }
  triggered = true;
  holdOffCounter = 0;
  lastTriggerTimestamp = timestamp;
  return true;
}

template <typename Reader, typename Step>
void PlainTrigger::searchPlain(const VXEvent& event, std::deque<TriggerTime>& triggers, uint64_t maxTriggers,
                               uint64_t timestamp, Step&& step) {
  const size_t count = Reader::count(event);
  if (count == 0) {
    return;
  }
  if (setting.findLevel) {
    levelsFound = true;
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!step(event, i, Reader::timestamp(event, i, timestamp))) {
      continue;
    }
    triggers.push_back(st::foundAt(lastTriggerTimestamp, Reader::bits(event, i)));
    if (triggers.size() >= maxTriggers && !setting.endless) {
      return;
    }
  }
}

BitsTrigger::BitsTrigger(double timeBase, const TriggerSetting& setting, BitsKind kind)
    : PlainTrigger(timeBase, setting), kind_(kind) {}

bool BitsTrigger::search(uint64_t timestamp, uint32_t bits) {
  if (isInitialGating(timestamp)) {
    return false;
  }
  const bool rising = (setting.edge & 1U) != 0;
  const bool falling = (setting.edge & 2U) != 0;
  bool qualifying = false;
  if (kind_ == BitsKind::Hardware) {
    // A mask wider than 32 bits never equals the masked bits: it never matches.
    const uint64_t mask = setting.hwTrigSource;
    const uint32_t masked = bits & static_cast<uint32_t>(mask);
    if (previousBits) {
      qualifying = (rising && masked == mask && *previousBits != mask) ||
                   (falling && masked != mask && *previousBits == mask);
    }
    previousBits = masked;
  } else {
    const uint32_t mask = setting.bitMask;
    const uint32_t pattern = static_cast<uint32_t>(setting.bits) & mask;
    const uint32_t now = bits & mask;
    if (previousBits) {
      const uint32_t before = *previousBits & mask;
      qualifying = (rising && now == pattern && before != now) || (falling && now != pattern && before == pattern);
    }
    previousBits = bits;
  }
  previousTimestamp = timestamp;
  return qualifying && acceptAt(timestamp);
}

// ---- the instances ----

template <typename T, LevelKind Kind>
void LevelKindTrigger<T, Kind>::search(const VXEvent& event, std::deque<TriggerTime>& triggers, size_t maxTriggers,
                                       uint64_t timestamp) {
  if constexpr (std::is_same_v<T, CoreScopeWave>) {
    searchScopeWave(event, triggers, maxTriggers);
  } else if constexpr (!std::is_same_v<T, CorePwaWave>) {
    searchFiltered<st::Reader<T>>(event, triggers, maxTriggers, timestamp);
  }
}

template <typename T, BitsKind Kind>
void BitsKindTrigger<T, Kind>::search(const VXEvent& event, std::deque<TriggerTime>& triggers, size_t maxTriggers,
                                      uint64_t timestamp) {
  using Reader = st::Reader<T>;
  searchPlain<Reader>(event, triggers, maxTriggers, timestamp, [this](const VXEvent& e, size_t i, uint64_t t) {
    if constexpr (Kind == BitsKind::Hardware) {
      return search(t, Reader::hardware(e, i));
    } else {
      return search(t, Reader::digital(e, i));
    }
  });
}

}  // namespace detail

namespace st = detail::software_triggers;

template <typename T>
vxChangeTrigger<T>::vxChangeTrigger(double timeBase, const TriggerSetting& setting) : PlainTrigger(timeBase, setting) {}

template <typename T>
bool vxChangeTrigger<T>::search(uint64_t timestamp, double value) {
  if (isInitialGating(timestamp)) {
    return false;
  }
  // A NaN compares false both ways: it neither fires nor lets the next sample fire.
  const bool qualifying = previousValue && (((setting.edge & 1U) != 0 && value > *previousValue) ||
                                            ((setting.edge & 2U) != 0 && value < *previousValue));
  previousValue = value;
  previousTimestamp = timestamp;
  return qualifying && acceptAt(timestamp);
}

template <typename T>
void vxChangeTrigger<T>::search(const VXEvent& event, std::deque<TriggerTime>& triggers, size_t maxTriggers,
                                uint64_t timestamp) {
  using Reader = st::Reader<T>;
  searchPlain<Reader>(event, triggers, maxTriggers, timestamp, [this](const VXEvent& e, size_t i, uint64_t t) {
    return search(t, Reader::value(*this, e, i));
  });
}

template <typename T>
vxEventCountTrigger<T>::vxEventCountTrigger(double timeBase, const TriggerSetting& setting)
    : PlainTrigger(timeBase, setting) {}

template <typename T>
void vxEventCountTrigger<T>::search(const VXEvent& event, std::deque<TriggerTime>& triggers, size_t maxTriggers,
                                    uint64_t timestamp) {
  using Reader = st::Reader<T>;
  searchPlain<Reader>(event, triggers, maxTriggers, timestamp, [this](const VXEvent& e, size_t i, uint64_t t) {
    if (isInitialGating(t)) {
      return false;
    }
    const int32_t count = Reader::counter(e, i);
    // Mode 0: every sample; mode 1: a count that grew; any other mode: none.
    const bool qualifying = setting.eventCountMode == 0 || (setting.eventCountMode == 1 && previousCount &&
                                                            count > *previousCount);
    previousCount = count;
    previousTimestamp = t;
    return qualifying && acceptAt(t);
  });
}

template class detail::LevelKindTrigger<double, detail::LevelKind::Edge>;
template class detail::LevelKindTrigger<long long, detail::LevelKind::Edge>;
template class detail::LevelKindTrigger<CoreDemodSample, detail::LevelKind::Edge>;
template class detail::LevelKindTrigger<CoreAuxInSample, detail::LevelKind::Edge>;
template class detail::LevelKindTrigger<CoreImpedanceSample, detail::LevelKind::Edge>;
template class detail::LevelKindTrigger<CorePidSample, detail::LevelKind::Edge>;
template class detail::LevelKindTrigger<CoreScopeWave, detail::LevelKind::Edge>;
template class detail::LevelKindTrigger<CorePwaWave, detail::LevelKind::Edge>;
template class detail::LevelKindTrigger<CoreDemodSample, detail::LevelKind::Pulse>;
template class detail::LevelKindTrigger<CoreAuxInSample, detail::LevelKind::Pulse>;
template class detail::LevelKindTrigger<CoreImpedanceSample, detail::LevelKind::Pulse>;
template class detail::LevelKindTrigger<CorePidSample, detail::LevelKind::Pulse>;
template class detail::LevelKindTrigger<CoreDemodSample, detail::LevelKind::TrackingEdge>;
template class detail::LevelKindTrigger<CoreAuxInSample, detail::LevelKind::TrackingEdge>;
template class detail::LevelKindTrigger<CoreImpedanceSample, detail::LevelKind::TrackingEdge>;
template class detail::LevelKindTrigger<CorePidSample, detail::LevelKind::TrackingEdge>;
template class detail::LevelKindTrigger<CoreDemodSample, detail::LevelKind::TrackingPulse>;
template class detail::LevelKindTrigger<CoreAuxInSample, detail::LevelKind::TrackingPulse>;
template class detail::LevelKindTrigger<CoreImpedanceSample, detail::LevelKind::TrackingPulse>;
template class detail::LevelKindTrigger<CorePidSample, detail::LevelKind::TrackingPulse>;
template class vxChangeTrigger<double>;
template class vxChangeTrigger<long long>;
template class detail::BitsKindTrigger<CoreDemodSample, detail::BitsKind::Digital>;
template class detail::BitsKindTrigger<CoreDioSample, detail::BitsKind::Digital>;
template class detail::BitsKindTrigger<CoreImpedanceSample, detail::BitsKind::Digital>;
template class detail::BitsKindTrigger<CoreDemodSample, detail::BitsKind::Hardware>;
template class detail::BitsKindTrigger<CoreImpedanceSample, detail::BitsKind::Hardware>;
template class detail::BitsKindTrigger<CoreCounterSample, detail::BitsKind::Hardware>;
template class detail::BitsKindTrigger<CoreTriggerSample, detail::BitsKind::Hardware>;
template class vxEventCountTrigger<CoreCounterSample>;

}  // namespace oxmira
