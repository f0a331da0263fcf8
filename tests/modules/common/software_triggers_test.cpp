#include "modules/common/software_triggers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "logging/log_capture.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scope_wave.h"
#include "support/exception_message.h"

namespace oxmira::triggers_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMicro = 1e-6;
// Ticks of 2^-20 s and samples 128 ticks apart (8192 Hz): a bandwidth of 512 Hz is the normalised cutoff 1/8,
// with every derived number exact.
constexpr double kTick = 1.0 / 1048576.0;
constexpr uint64_t kInterval = 128;
using Times = std::vector<uint64_t>;

// One sample of a test signal: its time, value and bit word (DIO, flags and trigger bits alike).
struct Sample {
  uint64_t t;
  double v;
  uint32_t bits = 0;
};
using Signal = std::vector<Sample>;

std::shared_ptr<DynamicVxEventAllocator>& allocator() {
  static auto shared = DynamicVxEventAllocator::create();
  return shared;
}

// An event of the records as they arrive at a trigger. (PID samples travel under the PID vector's type as
// plain records, which the raw-data check of vector events would refuse: the event is filled in place.)
template <typename Record>
VxEventHolder eventOf(VXValueType_enum type, const std::vector<Record>& records) {
  VxEventHolder event(allocator()->allocate(std::max<size_t>(1, records.size()) * sizeof(Record)));
  VXEvent& raw = event.mutableRawEvent();
  initEvent(raw, "/dev1/demods/0/sample", static_cast<uint32_t>(records.size()), type);
  if (!records.empty()) {
    std::memcpy(raw.payload, records.data(), records.size() * sizeof(Record));
  }
  return event;
}

// The element records of each kind of node data, filled from the signal.
template <typename Record, VXValueType_enum Type, typename Fill>
VxEventHolder recordsOf(const Signal& signal, Fill fill) {
  std::vector<Record> records(signal.size());
  for (size_t i = 0; i < signal.size(); ++i) {
    std::memset(&records[i], 0, sizeof(Record));
    records[i].timestamp = signal[i].t;
    fill(records[i], signal[i]);
  }
  return eventOf(Type, records);
}

VxEventHolder doublesTs(const Signal& s) {
  return recordsOf<VXDoubleDataTS, VX_VALUE_TYPE_DOUBLE_DATA_TS>(s, [](auto& r, const Sample& x) { r.value = x.v; });
}
VxEventHolder integersTs(const Signal& s) {
  return recordsOf<VXIntegerDataTS, VX_VALUE_TYPE_INTEGER_DATA_TS>(
      s, [](auto& r, const Sample& x) { r.value = std::isnan(x.v) ? 0 : static_cast<int64_t>(x.v); });
}
VxEventHolder demods(const Signal& s) {
  return recordsOf<VXDemodSample, VX_VALUE_TYPE_DEMOD_SAMPLE>(s, [](auto& r, const Sample& x) {
    r.x = x.v;
    r.dio = x.bits;
    r.trigger = x.bits;
  });
}
VxEventHolder auxins(const Signal& s) {
  return recordsOf<VXAuxInSample, VX_VALUE_TYPE_AUXIN_SAMPLE>(s, [](auto& r, const Sample& x) { r.auxin0 = x.v; });
}
VxEventHolder impedances(const Signal& s) {
  return recordsOf<VXImpedanceSample, VX_VALUE_TYPE_IMPEDANCE_SAMPLE>(s, [](auto& r, const Sample& x) {
    r.realz = x.v;
    r.flags = x.bits;
    r.trigger = x.bits;
  });
}
VxEventHolder pids(const Signal& s) {
  return recordsOf<PidSampleRecord, VX_VALUE_TYPE_PID_VECTOR>(s, [](auto& r, const Sample& x) {
    r.value = x.v;
    r.trigIndex = x.bits;
  });
}
VxEventHolder dios(const Signal& s) {
  return recordsOf<VXDIOSample, VX_VALUE_TYPE_DIO_SAMPLE>(s, [](auto& r, const Sample& x) { r.dio = x.bits; });
}
VxEventHolder counters(const Signal& s) {
  return recordsOf<VXCntSample, VX_VALUE_TYPE_CNT_SAMPLE>(s, [](auto& r, const Sample& x) {
    r.counter = static_cast<int32_t>(x.v);
    r.trigger = x.bits;
  });
}
VxEventHolder triggerSamples(const Signal& s) {
  return recordsOf<VXTrigSample, VX_VALUE_TYPE_TRIG_SAMPLE>(s, [](auto& r, const Sample& x) { r.trigger = x.bits; });
}

using TriggerMaker = std::unique_ptr<vxTrigger> (*)(double, const TriggerSetting&);
template <template <class> class Kind, class T>
std::unique_ptr<vxTrigger> make(double timeBase, const TriggerSetting& setting) {
  return std::make_unique<Kind<T>>(timeBase, setting);
}

// One kind of node data of a trigger kind: how its events are made, the signal index of the value, and
// whether it carries the sample's bits into the triggers.
struct ElementRow {
  const char* name;
  TriggerMaker makeTrigger;
  VxEventHolder (*makeEvent)(const Signal&);
  uint64_t source;
  bool carriesBits;
};

// Trigger setting without delay and hold-off time, level 0, no hysteresis.
TriggerSetting plainSetting() {
  TriggerSetting setting(0);
  setting.delay = 0;
  setting.holdOffTime = 0;
  setting.updateHysteresis(0);
  return setting;
}

Times timesOf(const std::deque<TriggerTime>& found) {
  Times times;
  for (const auto& trigger : found) {
    times.push_back(trigger.timestamp);
  }
  return times;
}

std::vector<uint32_t> bitsOf(const std::deque<TriggerTime>& found) {
  std::vector<uint32_t> bits;
  for (const auto& trigger : found) {
    bits.push_back(trigger.triggerBits);
  }
  return bits;
}

// An event of a list of events, which may be temporaries of the calling expression (the holders only move).
struct EventRef {
  EventRef(const VxEventHolder& held) : event(&held) {}  // NOLINT(google-explicit-constructor)
  const VxEventHolder* event;
};

std::deque<TriggerTime> searchAll(vxTrigger& trigger, std::initializer_list<EventRef> events,
                                  size_t maxTriggers = 1000, uint64_t timestamp = 0) {
  std::deque<TriggerTime> found;
  for (const auto& ref : events) {
    trigger.search(ref.event->rawEvent(), found, maxTriggers, timestamp);
  }
  return found;
}

// Runs the signal through every kind of node data of a trigger kind (as one event, and split into two events
// at `split`): each gives the same trigger times and, where its data carries them, the bits of the samples.
// With a tolerance the times may lie that many ticks from the expected ones, the same for every kind of data.
void expectSameOverTypes(const std::vector<ElementRow>& rows, const TriggerSetting& configured, const Signal& signal,
                         const Times& expected, const std::vector<uint32_t>& expectedBits, double timeBase = kMicro,
                         size_t split = 3, uint64_t tolerance = 0) {
  std::optional<Times> first;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TriggerSetting setting = configured;
    setting.source = row.source;
    auto whole = row.makeTrigger(timeBase, setting);
    const auto found = searchAll(*whole, {row.makeEvent(signal)});
    const Times times = timesOf(found);
    if (!first) {
      first = times;
    }
    EXPECT_EQ(times, *first);
    ASSERT_EQ(times.size(), expected.size());
    for (size_t i = 0; i < times.size(); ++i) {
      EXPECT_LE(std::max(times[i], expected[i]) - std::min(times[i], expected[i]), tolerance) << i;
    }
    if (row.carriesBits) {
      EXPECT_EQ(bitsOf(found), expectedBits);
    } else {
      EXPECT_EQ(bitsOf(found), std::vector<uint32_t>(found.size(), 0));
    }
    auto halves = row.makeTrigger(timeBase, setting);
    const Signal head(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(split));
    const Signal tail(signal.begin() + static_cast<std::ptrdiff_t>(split), signal.end());
    EXPECT_EQ(timesOf(searchAll(*halves, {row.makeEvent(head), row.makeEvent(tail)})), times);
  }
}

// Samples every `step` ticks from `start`, value f(k) and bits k.
Signal sampled(size_t n, uint64_t start, uint64_t step, const std::function<double(size_t)>& f) {
  Signal signal;
  for (size_t k = 0; k < n; ++k) {
    signal.push_back({start + step * k, f(k), static_cast<uint32_t>(k)});
  }
  return signal;
}

const std::vector<ElementRow>& analogRows() {
  static const std::vector<ElementRow> rows = {
      {"doubles", &make<vxAnalogTrigger, double>, &doublesTs, 2, false},
      {"integers", &make<vxAnalogTrigger, long long>, &integersTs, 2, false},
      {"demodulator x", &make<vxAnalogTrigger, CoreDemodSample>, &demods, 0, true},
      {"auxiliary input 0", &make<vxAnalogTrigger, CoreAuxInSample>, &auxins, 6, false},
      {"impedance real part", &make<vxAnalogTrigger, CoreImpedanceSample>, &impedances, 0, true},
      {"pid value", &make<vxAnalogTrigger, CorePidSample>, &pids, 10, true},
  };
  return rows;
}

template <template <class> class Kind>
std::vector<ElementRow> sampleRows() {
  return {
      {"demodulator x", &make<Kind, CoreDemodSample>, &demods, 0, true},
      {"auxiliary input 0", &make<Kind, CoreAuxInSample>, &auxins, 6, false},
      {"impedance real part", &make<Kind, CoreImpedanceSample>, &impedances, 0, true},
      {"pid value", &make<Kind, CorePidSample>, &pids, 10, true},
  };
}

// A square wave of period 4 samples (-1, -1, 1, 1, ...) every 100 ticks from 1000: rising crossings half way
// between samples 1 and 2, 5 and 6, 9 and 10.
Signal squareWave() {
  return sampled(12, 1000, 100, [](size_t k) { return k % 4 < 2 ? -1.0 : 1.0; });
}

TEST(SoftwareTriggers, AnalogEdgeOverElementTypes) {
  expectSameOverTypes(analogRows(), plainSetting(), squareWave(), {1150, 1550, 1950}, {2, 6, 10});
  TriggerSetting falling = plainSetting();
  falling.edge = 2;
  falling.updateHysteresis(0);
  expectSameOverTypes(analogRows(), falling, squareWave(), {1350, 1750}, {4, 8});
}

TEST(SoftwareTriggers, PlainValuesTakeTheCallersTime) {
  TriggerSetting setting = plainSetting();
  std::vector<double> values;
  for (const auto& sample : squareWave()) {
    values.push_back(sample.v);
  }
  vxAnalogTrigger<double> doubles(kMicro, setting);
  std::deque<TriggerTime> found;
  doubles.search(eventOf(VX_VALUE_TYPE_DOUBLE_DATA, values).rawEvent(), found, 1000, 777);
  // Later triggers at the same time are held off: the hold-off asks for a later time even at 0 s.
  EXPECT_EQ(timesOf(found), (Times{777}));

  std::vector<int64_t> integers{0, 1, 1, 0, 1};
  setting.edge = 3;
  vxChangeTrigger<long long> change(kMicro, setting);
  found.clear();
  change.search(eventOf(VX_VALUE_TYPE_INTEGER_DATA, integers).rawEvent(), found, 1000, 55);
  EXPECT_EQ(timesOf(found), (Times{55}));
}

struct EdgeCase {
  const char* name;
  std::function<void(TriggerSetting&)> configure;
  std::vector<std::pair<uint64_t, double>> samples;
  Times expected;
};

// Samples -1 and 1 in turn every 100 ticks, k = 0 to 9: rising crossings at 50, 250, 450, 650 and 850.
std::vector<std::pair<uint64_t, double>> alternating() {
  std::vector<std::pair<uint64_t, double>> samples;
  for (uint64_t k = 0; k < 10; ++k) {
    samples.emplace_back(100 * k, k % 2 == 0 ? -1.0 : 1.0);
  }
  return samples;
}

TEST(SoftwareTriggers, AnalogEdgeCases) {
  const auto none = [](TriggerSetting&) {};
  const auto hysteresis = [](double h, uint64_t edge) {
    return [h, edge](TriggerSetting& s) {
      s.edge = edge;
      s.updateHysteresis(h);
    };
  };
  const std::vector<EdgeCase> cases = {
      {"an empty event", none, {}, {}},
      {"the first sample never fires", none, {{0, 1.0}, {100, 2.0}}, {}},
      {"a crossing fires, interpolated", none, {{0, -1.0}, {100, 1.0}}, {50}},
      {"a start inside the band is not armed", hysteresis(0.5, 1), {{0, -0.2}, {100, 0.4}, {200, -0.6}, {300, 0.6}},
       {250}},
      {"a dip that stays inside the band", hysteresis(0.1, 1), {{0, 0.2}, {100, -0.05}, {200, 0.3}}, {}},
      {"a dip beyond the band", hysteresis(0.1, 1), {{0, 0.2}, {100, -0.2}, {200, 0.3}}, {140}},
      {"a sample on the level", none, {{0, -1.0}, {100, 0.0}, {200, 1.0}}, {100}},
      {"the exact grid takes the sample's time", [](TriggerSetting& s) { s.gridMode = 4; }, {{0, -1.0}, {100, 1.0}},
       {100}},
      {"NaN and the sample after it never fire", none,
       {{0, -1.0}, {100, kNaN}, {200, 1.0}, {300, -1.0}, {400, 1.0}}, {350}},
      {"falling edge", hysteresis(0, 2), {{0, 1.0}, {100, -1.0}}, {50}},
      {"both edges", hysteresis(0, 3), {{0, -1.0}, {100, 1.0}, {200, -1.0}, {300, 1.0}}, {50, 150, 250}},
      {"both edges, a crossing back inside the band fires again", hysteresis(0.5, 3),
       {{0, -1.0}, {100, 0.2}, {200, -0.2}, {300, 0.2}, {400, 1.0}, {500, -1.0}}, {83, 250, 450}},
      {"hold-off count 2", [](TriggerSetting& s) { s.holdOffCount = 2; }, alternating(), {50, 650}},
      {"hold-off time", [](TriggerSetting& s) { s.holdOffTime = 300 * kMicro; }, alternating(), {50, 450, 850}},
      {"a negative delay gates the first samples", [](TriggerSetting& s) { s.delay = -250 * kMicro; },
       alternating(), {450, 650, 850}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TriggerSetting setting = plainSetting();
    c.configure(setting);
    Signal signal;
    for (const auto& [t, v] : c.samples) {
      signal.push_back({t, v});
    }
    vxAnalogTrigger<double> trigger(kMicro, setting);
    EXPECT_EQ(timesOf(searchAll(trigger, {doublesTs(signal)})), c.expected);
  }
}

TEST(SoftwareTriggers, QueueLimitAndEndless) {
  const Signal signal = squareWave();
  Signal bits;
  for (uint32_t k = 0; k < 8; ++k) {
    bits.push_back({100 * k, 0, k % 2});
  }
  for (const bool endless : {false, true}) {
    SCOPED_TRACE(endless);
    TriggerSetting setting = plainSetting();
    setting.endless = endless;
    setting.bitMask = 1;
    // The filtered kinds append while at most `maxTriggers` are pending; the plain kinds stop the event once
    // that many are.
    vxAnalogTrigger<double> analog(kMicro, setting);
    EXPECT_EQ(searchAll(analog, {doublesTs(signal)}, 1).size(), endless ? 3U : 2U);
    vxDigitalTrigger<CoreDioSample> digital(kMicro, setting);
    EXPECT_EQ(searchAll(digital, {dios(bits)}, 1).size(), endless ? 4U : 1U);
  }

  // A trigger dropped at the limit still starts the hold-off.
  TriggerSetting setting = plainSetting();
  setting.holdOffTime = 250 * kMicro;
  vxAnalogTrigger<double> trigger(kMicro, setting);
  std::deque<TriggerTime> found(2);
  trigger.search(doublesTs({{0, -1.0}, {100, 1.0}}).rawEvent(), found, 1, 0);
  EXPECT_EQ(found.size(), 2U);
  found.clear();
  trigger.search(doublesTs({{200, -1.0}, {300, 1.0}, {400, -1.0}, {500, 1.0}}).rawEvent(), found, 1, 0);
  EXPECT_EQ(timesOf(found), (Times{450}));
}

// Samples every 100 ticks of 2^-20 s: low, a high pulse from `start` for `width` ticks, low again.
Signal pulses(const std::vector<std::pair<uint64_t, uint64_t>>& highs, uint64_t end, double low = -1.0,
              double high = 1.0) {
  Signal signal;
  for (uint64_t t = 0; t < end; t += 100) {
    bool inside = false;
    for (const auto& [start, width] : highs) {
      inside = inside || (t >= start && t < start + width);
    }
    signal.push_back({t, inside ? high : low, static_cast<uint32_t>(t / 100)});
  }
  return signal;
}

TEST(SoftwareTriggers, PulseWidthsOverElementTypes) {
  TriggerSetting positive = plainSetting();
  positive.pulseMin = 1000 * kTick;
  positive.pulseMax = 10000 * kTick;
  // Widths 5000 (inside), 1000 (the exclusive lower limit), 10000 (the inclusive upper limit), 10100 (beyond):
  // each fires at the crossing that ends it.
  const Signal highs = pulses({{1000, 5000}, {10000, 1000}, {15000, 10000}, {30000, 10100}}, 45000);
  expectSameOverTypes(sampleRows<vxPulseTrigger>(), positive, highs, {5950, 24950}, {60, 250}, kTick, 70);
  // Negative pulses only (edge 2): the same signal upside down fires at the same places.
  TriggerSetting negative = positive;
  negative.edge = 2;
  negative.updateHysteresis(0);
  const Signal lows = pulses({{1000, 5000}, {10000, 1000}, {15000, 10000}, {30000, 10100}}, 45000, 1.0, -1.0);
  expectSameOverTypes(sampleRows<vxPulseTrigger>(), negative, lows, {5950, 24950}, {60, 250}, kTick);
  // In the first signal the negative pulses are the gaps between the positive ones: 4000, 4000 and 5000 wide.
  expectSameOverTypes(sampleRows<vxPulseTrigger>(), negative, highs, {9950, 14950, 29950}, {100, 150, 300}, kTick);
}

// A baseline of 100 with spikes of +1 (or, from `width` on, pulses `width` samples long) after the filter has
// settled: the tracking kinds judge the value against its baseline.
Signal spikesOnBaseline(size_t width) {
  return sampled(3000, 0, 100, [width](size_t k) { return (k >= 2000 && k < 2000 + width) ? 101.0 : 100.0; });
}

TEST(SoftwareTriggers, TrackingKindsJudgeAgainstTheBaseline) {
  TriggerSetting setting = plainSetting();
  setting.level = 0.5;
  setting.bandwidth = 5;
  setting.pulseMin = 0.001;
  setting.pulseMax = 0.01;
  // Crossing half way to the spike at sample 2000, the pulse's end half way after its last sample.
  expectSameOverTypes(sampleRows<vxTrackingEdgeTrigger>(), setting, spikesOnBaseline(1), {199950}, {2000}, kMicro,
                      1000);
  // The baseline creeps up during the pulse: its end crosses a little earlier than half way.
  expectSameOverTypes(sampleRows<vxTrackingPulseTrigger>(), setting, spikesOnBaseline(50), {204950}, {2050},
                      kMicro, 1000, 5);
  // The plain edge kind sees a value that never crosses 0.5.
  vxAnalogTrigger<CoreDemodSample> plain(kMicro, setting);
  EXPECT_TRUE(searchAll(plain, {demods(spikesOnBaseline(1))}).empty());
}

TEST(SoftwareTriggers, ChangeDigitalHardwareAndEventCount) {
  struct Case {
    const char* name;
    std::vector<ElementRow> rows;
    std::function<void(TriggerSetting&)> configure;
    Signal signal;
    Times expected;
    std::vector<uint32_t> bits;
  };
  const auto at = [](std::vector<std::pair<double, uint32_t>> values) {
    Signal signal;
    for (size_t k = 0; k < values.size(); ++k) {
      signal.push_back({100 * k, values[k].first, values[k].second});
    }
    return signal;
  };
  const std::vector<ElementRow> change = {{"doubles", &make<vxChangeTrigger, double>, &doublesTs, 0, false},
                                          {"integers", &make<vxChangeTrigger, long long>, &integersTs, 0, false}};
  const std::vector<ElementRow> digital = {
      {"demodulator dio", &make<vxDigitalTrigger, CoreDemodSample>, &demods, 0, true},
      {"dio", &make<vxDigitalTrigger, CoreDioSample>, &dios, 0, false},
      {"impedance flags", &make<vxDigitalTrigger, CoreImpedanceSample>, &impedances, 0, true}};
  const std::vector<ElementRow> hardware = {
      {"demodulator", &make<vxHWTrigger, CoreDemodSample>, &demods, 254, true},
      {"impedance", &make<vxHWTrigger, CoreImpedanceSample>, &impedances, 254, true},
      {"counter", &make<vxHWTrigger, CoreCounterSample>, &counters, 254, true},
      {"trigger stream", &make<vxHWTrigger, CoreTriggerSample>, &triggerSamples, 254, true}};
  const std::vector<ElementRow> count = {{"counter", &make<vxEventCountTrigger, CoreCounterSample>, &counters, 9, true}};
  const auto edge = [](uint64_t e) { return [e](TriggerSetting& s) { s.edge = e; }; };
  const Signal changes = at({{1, 0}, {1, 0}, {2, 0}, {2, 0}, {1, 0}, {0, 0}, {3, 0}, {3, 0}});
  const Signal withNaN = at({{1, 0}, {kNaN, 0}, {3, 0}, {4, 0}});
  // Pattern 2 under mask 6: the masked bits 0, 2, 2, 6, 2, 0, 2.
  const Signal patterns = at({{0, 0}, {0, 2}, {0, 3}, {0, 6}, {0, 2}, {0, 0}, {0, 2}});
  const auto pattern = [](uint64_t e, uint64_t bits, uint32_t mask) {
    return [=](TriggerSetting& s) {
      s.edge = e;
      s.bits = bits;
      s.bitMask = mask;
    };
  };
  // Lines 0 and 2 (mask 5): masked 0, 1, 5, 5, 4, 5, 0; the bits of a trigger are the sample's, unmasked.
  const Signal lines = at({{0, 0}, {0, 1}, {0, 13}, {0, 7}, {0, 4}, {0, 5}, {0, 0}});
  const auto mask = [](uint64_t e, uint64_t m) {
    return [=](TriggerSetting& s) {
      s.edge = e;
      s.hwTrigSource = m;
    };
  };
  const Signal counts = at({{0, 0}, {0, 1}, {1, 2}, {1, 3}, {3, 4}, {2, 5}, {5, 6}});
  const auto mode = [](uint64_t m) { return [m](TriggerSetting& s) { s.eventCountMode = m; }; };
  const std::vector<Case> cases = {
      {"change, rising", change, edge(1), changes, {200, 600}, {0, 0}},
      {"change, falling", change, edge(2), changes, {400, 500}, {0, 0}},
      {"change, both", change, edge(3), changes, {200, 400, 500, 600}, {0, 0, 0, 0}},
      {"change, NaN and the sample after it", {change[0]}, edge(3), withNaN, {300}, {0}},
      {"digital, reaching the pattern", digital, pattern(1, 2, 6), patterns, {100, 400, 600}, {2, 2, 2}},
      {"digital, leaving it", digital, pattern(2, 2, 6), patterns, {300, 500}, {6, 0}},
      {"digital, only the low 32 bits of the pattern", digital, pattern(1, 0x100000002ULL, 6), patterns,
       {100, 400, 600}, {2, 2, 2}},
      {"digital, mask 0", digital, pattern(3, 0, 0), patterns, {}, {}},
      {"hardware, lines set", hardware, mask(1, 5), lines, {200, 500}, {13, 5}},
      {"hardware, lines ending", hardware, mask(2, 5), lines, {400, 600}, {4, 0}},
      {"hardware, mask 0", hardware, mask(3, 0), lines, {}, {}},
      {"hardware, a mask beyond 32 bits", hardware, mask(3, 0x100000005ULL), lines, {}, {}},
      {"event count, mode 0: every sample", count, mode(0), counts, {0, 100, 200, 300, 400, 500, 600},
       {0, 1, 2, 3, 4, 5, 6}},
      {"event count, mode 1: a grown count", count, mode(1), counts, {200, 400, 600}, {2, 4, 6}},
      {"event count, mode 2", count, mode(2), counts, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TriggerSetting setting = plainSetting();
    c.configure(setting);
    expectSameOverTypes(c.rows, setting, c.signal, c.expected, c.bits);
  }

  // Hold-off applies to the plain kinds as well.
  TriggerSetting held = plainSetting();
  held.eventCountMode = 0;
  held.holdOffCount = 1;
  vxEventCountTrigger<CoreCounterSample> trigger(kMicro, held);
  EXPECT_EQ(timesOf(searchAll(trigger, {counters(counts)})), (Times{0, 200, 400, 600}));
}

TEST(SoftwareTriggers, LevelFinding) {
  // 0.2 s of a signal between -2 and 4 at 1 kHz.
  const Signal signal = sampled(200, 0, 1000, [](size_t k) { return k % 2 == 0 ? -2.0 : 4.0; });
  struct Case {
    TriggerMaker make;
    uint64_t type;
    uint64_t edge;
    double level;
    double hysteresis;
  };
  const std::vector<Case> cases = {{&make<vxAnalogTrigger, CoreDemodSample>, 1, 1, 1.0, 0.6},
                                   {&make<vxAnalogTrigger, CoreDemodSample>, 1, 3, 1.0, 1.2},
                                   // Without bandwidth the baseline is the value itself: no spread.
                                   {&make<vxTrackingEdgeTrigger, CoreDemodSample>, 4, 1, 0.0, 0.0},
                                   {&make<vxTrackingPulseTrigger, CoreDemodSample>, 7, 2, 0.0, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type * 10 + c.edge);
    TriggerSetting setting = plainSetting();
    setting.findLevel = true;
    setting.type = c.type;
    setting.edge = c.edge;
    setting.source = 0;
    auto trigger = c.make(kMicro, setting);
    EXPECT_TRUE(searchAll(*trigger, {demods(signal)}).empty());
    ASSERT_TRUE(trigger->foundLevels());
    EXPECT_FALSE(trigger->foundLevels());
    EXPECT_DOUBLE_EQ(trigger->getLevel(), c.level);
    EXPECT_NEAR(trigger->getHysteresis(), c.hysteresis, 1e-12);
  }
  // The kinds without a level report one found at once, without looking at the data.
  TriggerSetting setting = plainSetting();
  setting.findLevel = true;
  vxChangeTrigger<double> change(kMicro, setting);
  EXPECT_TRUE(searchAll(change, {doublesTs(signal)}).empty());
  EXPECT_TRUE(change.foundLevels());
  EXPECT_EQ(change.getLevel(), 0.0);
  EXPECT_EQ(change.getHysteresis(), 0.0);
}

// The magnitude of a Butterworth low-pass of normalised cutoff fc at normalised frequency f, by the
// bilinear transform's frequency warping.
double butterworthGain(double f, double fc) {
  const double ratio = std::tan(std::numbers::pi * f / 2) / std::tan(std::numbers::pi * fc / 2);
  return 1.0 / std::sqrt(1.0 + std::pow(ratio, 4));
}

// The amplitude of the filter's output for a cosine of `frequency` Hz, measured over the second of two
// seconds by correlation.
double filteredAmplitude(double bandwidth, double frequency) {
  FilterWrapper<Filter2ndOrderButterworthLpIIR> filter(kTick, bandwidth);
  double in = 0;
  double quadrature = 0;
  constexpr uint64_t kRate = 8192;
  for (uint64_t k = 0; k < 2 * kRate; ++k) {
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(k) / kRate;
    const bool valid = filter.apply(std::cos(phase), kInterval * (k + 1));
    if (valid && k >= kRate) {
      in += filter.output() * std::cos(phase);
      quadrature += filter.output() * std::sin(phase);
    }
  }
  const double scale = frequency == 0 ? 1.0 : 2.0;
  return scale * std::hypot(in, quadrature) / kRate;
}

TEST(SoftwareTriggers, ButterworthFilterFollowsItsClosedForm) {
  for (const double frequency : {0.0, 256.0, 512.0, 1024.0, 2048.0}) {
    SCOPED_TRACE(frequency);
    EXPECT_NEAR(filteredAmplitude(512, frequency), butterworthGain(frequency / 4096, 0.125), 1e-3);
  }
  const double bandwidth = 512;
  FilterWrapper<Filter2ndOrderButterworthLpIIR> filter(kTick, bandwidth);
  uint64_t t = 0;
  size_t invalid = 0;
  while (!filter.apply(1.0, t += kInterval)) {
    ++invalid;
  }
  // The first interval, three stable intervals, the coefficients and a warm-up of one cutoff period.
  EXPECT_EQ(filter.decimation(), 2U);
  EXPECT_EQ(filter.warmupCount(), 8U);
  EXPECT_EQ(invalid, 10U);
  EXPECT_DOUBLE_EQ(filter.output(), 1.0);
  // A jump of the interval restarts it.
  EXPECT_FALSE(filter.apply(1.0, t += 10000));
  EXPECT_FALSE(filter.apply(1.0, t += kInterval));

  // A bandwidth of 0 bypasses the filter from the first sample.
  const double off = 0;
  FilterWrapper<Filter2ndOrderButterworthLpIIR> bypass(kTick, off);
  EXPECT_TRUE(bypass.apply(3.5, 7));
  EXPECT_EQ(bypass.output(), 3.5);
}

TEST(SoftwareTriggers, BandwidthBeyondNyquistIsClamped) {
  logging::testing::LogCapture log;
  const double bandwidth = 4096;  // f = 1.0
  FilterWrapper<Filter2ndOrderButterworthLpIIR> filter(kTick, bandwidth);
  for (uint64_t k = 1; k < 10; ++k) {
    filter.apply(0, kInterval * k);
  }
  Filter2ndOrderButterworthLpIIR clamped;
  clamped.design(0.8);
  EXPECT_DOUBLE_EQ(filter.coefficients().b0, clamped.b0);
  EXPECT_DOUBLE_EQ(filter.coefficients().a1, clamped.a1);
  EXPECT_DOUBLE_EQ(filter.coefficients().a2, clamped.a2);
  EXPECT_NE(log.text().find("Bandwidth should be smaller than the 0.8 * Nyquist frequency to avoid "
                            "instabilities.Will clamp the value."),
            std::string::npos);
}

TEST(SoftwareTriggers, FilteredTriggersWaitForAValidFilterAndKeepLowpassPoints) {
  TriggerSetting setting = plainSetting();
  setting.bandwidth = 512;
  vxAnalogTrigger<double> trigger(kTick, setting);
  // A slow square wave, rising at samples 100 and 300: the filtered crossings come a few samples later.
  const Signal signal = sampled(400, kInterval, kInterval, [](size_t k) { return (k / 100) % 2 == 0 ? -1.0 : 1.0; });
  const auto found = searchAll(trigger, {doublesTs(signal)});
  ASSERT_EQ(found.size(), 2U);
  for (const auto& [one, rise] : {std::pair{found[0], 101U}, std::pair{found[1], 301U}}) {
    EXPECT_GT(one.timestamp, rise * kInterval);
    EXPECT_LT(one.timestamp, (rise + 8) * kInterval);
  }
  VxDataChunk<CoreDouble> chunk;
  trigger.appendLowpass(chunk);
  // Every second of the 390 valid samples is kept (decimation 2).
  EXPECT_EQ(chunk.data.size(), 195U);
  EXPECT_NEAR(chunk.data.back().value, 1.0, 0.01);
  trigger.appendLowpass(chunk);
  EXPECT_EQ(chunk.data.size(), 195U);
}

// A scope record of `format` with channels 0 (the samples) and, interleaved formats, 1 (their negation).
template <typename T>
VxEventHolder scopeEvent(const std::vector<T>& samples, uint8_t format) {
  const bool interleaved = (format & 4) != 0;
  std::vector<T> stored;
  for (const T s : samples) {
    stored.push_back(s);
    if (interleaved) {
      stored.push_back(static_cast<T>(-s));
    }
  }
  VXScopeWave head{};
  head.dt = 10 * kTick;
  head.channelenable[0] = 1;
  head.channelenable[1] = interleaved ? 1 : 0;
  head.totalsamples = samples.size();
  head.blockmarker = 1;
  head.sampleformat = format;
  head.samplecount = static_cast<uint32_t>(samples.size());
  std::vector<uint8_t> bytes(sizeof(head) + stored.size() * sizeof(T));
  std::memcpy(bytes.data(), &head, sizeof(head));
  std::memcpy(bytes.data() + sizeof(head), stored.data(), stored.size() * sizeof(T));
  return allocateFromRawData(*allocator(), "/dev1/scopes/0/wave", VX_VALUE_TYPE_SCOPE_WAVE, 1, bytes);
}

TEST(SoftwareTriggers, ScopeWavesInEveryFormat) {
  const std::vector<double> values{-100, -50, 50, 100, 50, -50, -100, -50, 50};
  const auto as = [&values](auto zero) {
    std::vector<decltype(zero)> samples;
    for (const double v : values) {
      samples.push_back(static_cast<decltype(zero)>(v));
    }
    return samples;
  };
  std::vector<uint8_t> legacyBytes(sizeof(ScopeWave) + values.size() * 2);
  ScopeWave legacy{};
  legacy.dt = 10 * kTick;
  legacy.samplecount = static_cast<uint32_t>(values.size());
  std::memcpy(legacyBytes.data(), &legacy, sizeof(legacy));
  const auto int16s = as(int16_t{});
  std::memcpy(legacyBytes.data() + sizeof(legacy), int16s.data(), int16s.size() * 2);
  std::vector<std::pair<const char*, VxEventHolder>> events;
  events.emplace_back("16-bit", scopeEvent(as(int16_t{}), 0));
  events.emplace_back("32-bit", scopeEvent(as(int32_t{}), 1));
  events.emplace_back("float", scopeEvent(as(float{}), 2));
  events.emplace_back("16-bit interleaved", scopeEvent(as(int16_t{}), 4));
  events.emplace_back("float interleaved", scopeEvent(as(float{}), 6));
  events.emplace_back("legacy", allocateFromRawData(*allocator(), "/dev1/scopes/0/wave",
                                                    VX_VALUE_TYPE_SCOPE_WAVE_OLD, 1, legacyBytes));
  for (const auto& [name, event] : events) {
    SCOPED_TRACE(name);
    const TriggerSetting setting = plainSetting();
    vxAnalogTrigger<CoreScopeWave> trigger(kTick, setting);
    std::deque<TriggerTime> found;
    // Times count from the first sample of each wave (10 ticks per sample).
    trigger.search(event.rawEvent(), found, 1000, 0);
    trigger.search(event.rawEvent(), found, 1000, 0);
    EXPECT_EQ(timesOf(found), (Times{15, 75, 15, 75}));
    // The limit skips the rest of a record.
    found.clear();
    trigger.search(event.rawEvent(), found, 1, 0);
    EXPECT_EQ(timesOf(found), (Times{15}));
  }
  // Pulse-width waves never fire.
  const TriggerSetting setting = plainSetting();
  vxAnalogTrigger<CorePwaWave> pwa(kTick, setting);
  EXPECT_TRUE(searchAll(pwa, {scopeEvent(as(int16_t{}), 0)}).empty());
}

TEST(SoftwareTriggers, RefusalsAndHostileEvents) {
  const Signal signal = squareWave();
  const std::vector<std::tuple<TriggerMaker, VxEventHolder (*)(const Signal&), uint64_t, const char*>> illegal = {
      {&make<vxAnalogTrigger, CoreDemodSample>, &demods, 9, "Illegal source for demodulator trigger."},
      {&make<vxPulseTrigger, CoreAuxInSample>, &auxins, 2, "Illegal source for auxin trigger."},
      {&make<vxTrackingEdgeTrigger, CoreImpedanceSample>, &impedances, 8, "Illegal source for impedance trigger."},
      {&make<vxTrackingPulseTrigger, CorePidSample>, &pids, 3, "Illegal source for pid trigger."}};
  for (const auto& [makeTrigger, makeEvent, source, message] : illegal) {
    TriggerSetting setting = plainSetting();
    setting.source = source;
    auto trigger = makeTrigger(kMicro, setting);
    EXPECT_EQ(testing::messageOf<VXAPIException>([&] { searchAll(*trigger, {makeEvent(signal)}); }), message);
  }

  // A count beyond the payload is read no further than the payload; other value types hold nothing.
  TriggerSetting setting = plainSetting();
  setting.source = 0;
  vxAnalogTrigger<CoreDemodSample> trigger(kMicro, setting);
  VxEventHolder event(allocator()->allocate(3 * sizeof(VXDemodSample)));
  VXEvent& raw = event.mutableRawEvent();
  const size_t capacity = payloadCapacity(raw);
  ASSERT_LT(capacity, kNominalPayloadSize);  // what was allocated, not the nominal size
  initEvent(raw, "/dev1/demods/0/sample", 4000000, VX_VALUE_TYPE_DEMOD_SAMPLE);
  std::memset(raw.payload, 0, capacity);
  for (size_t i = 0; i < capacity / sizeof(VXDemodSample); ++i) {
    reinterpret_cast<VXDemodSample*>(raw.payload)[i].x = i % 2 == 0 ? -1.0 : 1.0;
    reinterpret_cast<VXDemodSample*>(raw.payload)[i].timestamp = 100 * i;
  }
  EXPECT_EQ(searchAll(trigger, {event}, 1000000).size(), capacity / sizeof(VXDemodSample) / 2);
  vxAnalogTrigger<CoreDemodSample> other(kMicro, setting);
  EXPECT_TRUE(searchAll(other, {doublesTs(signal), auxins(signal)}).empty());
}

}  // namespace oxmira::triggers_test
