#pragma once
// The software triggers: the trigger kinds that modules run over polled node data to find the moments a
// trigger condition is met. A module keeps one trigger object per input path and hands it every event of that
// path; the object appends one `TriggerTime` per accepted trigger to the module's queue and keeps its search
// state from one event to the next, so a condition may span event boundaries.
//
// Each kind is a template over the node data it reads (the instances below); the decision per sample is the
// same for every instance of a kind. The level kinds share one class template, and so do the bit pattern
// kinds: their names are aliases of it with the kind fixed. Every object reads the module's `TriggerSetting` live: a changed
// level, edge, hold-off, pulse limit, bit pattern, bandwidth or `endless` acts from the next sample on. The
// object lives as long as its setting does not: the setting must outlive it.
//
//   TriggerSetting setting(0);
//   setting.level = 0.5;
//   vxAnalogTrigger<CoreDemodSample> trigger(timeBase, setting);
//   std::deque<TriggerTime> found;
//   trigger.search(event, found, maxPending, 0);
//
// Instances (a module hands out a plain `vxTrigger`, which never fires, for any other combination):
//   vxAnalogTrigger        double, long long, CoreDemodSample, CoreAuxInSample, CoreImpedanceSample,
//                          CorePidSample, CoreScopeWave, CorePwaWave (never fires)
//   vxPulseTrigger, vxTrackingEdgeTrigger, vxTrackingPulseTrigger
//                          CoreDemodSample, CoreAuxInSample, CoreImpedanceSample, CorePidSample
//   vxChangeTrigger        double, long long
//   vxDigitalTrigger       CoreDemodSample, CoreDioSample, CoreImpedanceSample
//   vxHWTrigger            CoreDemodSample, CoreImpedanceSample, CoreCounterSample, CoreTriggerSample
//   vxEventCountTrigger    CoreCounterSample
//
// An instance reads only events of its own value types (doubles 1 and 32, integers 2 and 33, the sample types,
// scope waves 4, 35 and 36, PID samples 74) and finds nothing in any other event. Counts never reach past the
// event's payload capacity.

#include <cstdint>
#include <deque>
#include <optional>

#include "modules/common/core_trigger.h"
#include "modules/common/trigger_filter.h"
#include "nodes/common/fwd.h"

namespace oxmira {

namespace detail {

// The kinds of the level crossing search: edge (type 1), pulse (3), tracking edge (4), tracking pulse (7).
enum class LevelKind { Edge, Pulse, TrackingEdge, TrackingPulse };

// The level crossing search of the edge, pulse and tracking kinds: a hysteresis band around the level, an
// input low-pass filter, the trigger time interpolated between the samples around the crossing.
class LevelTrigger : public vxTrigger {
 public:
  using vxTrigger::search;
  // One sample, filtered already (tracking kinds: unfiltered); true when a trigger was accepted, whose time
  // is then `lastTriggerTime()`.
  bool search(uint64_t timestamp, double value);
  uint64_t lastTriggerTime() const { return lastTriggerTimestamp; }
  const FilterWrapper<Filter2ndOrderButterworthLpIIR>& inputFilter() const { return filter; }

 protected:
  LevelTrigger(double timeBase, const TriggerSetting& setting, LevelKind kind);

  // The filtered walk over the elements of an event (`Reader`: the element reading of an instance).
  template <typename Reader>
  void searchFiltered(const VXEvent& event, std::deque<TriggerTime>& triggers, uint64_t maxTriggers,
                      uint64_t timestamp);
  // The walk over the raw samples of a scope wave event, without filter.
  void searchScopeWave(const VXEvent& event, std::deque<TriggerTime>& triggers, uint64_t maxTriggers);
  void calculateTriggerPoint(uint64_t timestamp, double difference);

 private:
  bool tracking() const { return kind_ == LevelKind::TrackingEdge || kind_ == LevelKind::TrackingPulse; }
  bool pulse() const { return kind_ == LevelKind::Pulse || kind_ == LevelKind::TrackingPulse; }
  // Whether a crossing (rising: the level crossed upwards) fires for the selected edges and pulse limits.
  bool qualifies(bool rising, uint64_t timestamp) const;
  bool accept(uint64_t timestamp, double difference);

  LevelKind kind_;
  std::optional<double> previousDifference;
  double previousValue = 0;
  uint64_t previousTimestamp = 0;
  uint64_t pulseStart = 0;
  bool armed = false;
  bool above = false;
  FilterWrapper<Filter2ndOrderButterworthLpIIR> filter;
  bool interpolate;
};

// The kinds without level: each sample is judged against the previous one.
class PlainTrigger : public vxTrigger {
 public:
  uint64_t lastTriggerTime() const { return lastTriggerTimestamp; }

 protected:
  using vxTrigger::vxTrigger;

  // Runs `step(element)` over the elements; a true step appends a trigger. Level finding reports levels
  // found at once: these kinds have none.
  template <typename Reader, typename Step>
  void searchPlain(const VXEvent& event, std::deque<TriggerTime>& triggers, uint64_t maxTriggers,
                   uint64_t timestamp, Step&& step);
  // A qualifying sample: accepted when the hold-off allows it.
  bool acceptAt(uint64_t timestamp);
};

// The bit pattern kinds: the digital trigger on masked bits (type 2), the hardware trigger on trigger lines
// (type 6).
enum class BitsKind { Digital, Hardware };

class BitsTrigger : public PlainTrigger {
 public:
  using vxTrigger::search;
  bool search(uint64_t timestamp, uint32_t bits);

 protected:
  BitsTrigger(double timeBase, const TriggerSetting& setting, BitsKind kind);

 private:
  BitsKind kind_;
  std::optional<uint32_t> previousBits;
  uint64_t previousTimestamp = 0;
};

// One level kind over the node data T: the instances differ only in how they read the elements of an event.
template <typename T, LevelKind Kind>
class LevelKindTrigger final : public LevelTrigger {
 public:
  LevelKindTrigger(double timeBase, const TriggerSetting& setting) : LevelTrigger(timeBase, setting, Kind) {}
  using LevelTrigger::search;
  void search(const VXEvent& event, std::deque<TriggerTime>& triggers, size_t maxTriggers,
              uint64_t timestamp) override;
};

// One bit pattern kind over the node data T.
template <typename T, BitsKind Kind>
class BitsKindTrigger final : public BitsTrigger {
 public:
  BitsKindTrigger(double timeBase, const TriggerSetting& setting) : BitsTrigger(timeBase, setting, Kind) {}
  using BitsTrigger::search;
  void search(const VXEvent& event, std::deque<TriggerTime>& triggers, size_t maxTriggers,
              uint64_t timestamp) override;
};

}  // namespace detail

// Type 1: the value crossing the level in the selected direction.
template <typename T>
using vxAnalogTrigger = detail::LevelKindTrigger<T, detail::LevelKind::Edge>;

// Type 3: a pulse around the level whose width lies in (pulseMin, pulseMax]; fires at its end.
template <typename T>
using vxPulseTrigger = detail::LevelKindTrigger<T, detail::LevelKind::Pulse>;

// Type 4: the value minus its low-pass baseline crossing the level.
template <typename T>
using vxTrackingEdgeTrigger = detail::LevelKindTrigger<T, detail::LevelKind::TrackingEdge>;

// Type 7: a pulse of the value minus its baseline.
template <typename T>
using vxTrackingPulseTrigger = detail::LevelKindTrigger<T, detail::LevelKind::TrackingPulse>;

// Type 5: the value rising or falling from one sample to the next.
template <typename T>
class vxChangeTrigger final : public detail::PlainTrigger {
 public:
  vxChangeTrigger(double timeBase, const TriggerSetting& setting);
  using vxTrigger::search;
  bool search(uint64_t timestamp, double value);
  void search(const VXEvent& event, std::deque<TriggerTime>& triggers, size_t maxTriggers,
              uint64_t timestamp) override;

 private:
  std::optional<double> previousValue;
  uint64_t previousTimestamp = 0;
};

// Type 2: the masked bits reaching (rising) or leaving (falling) the pattern `bits`.
template <typename T>
using vxDigitalTrigger = detail::BitsKindTrigger<T, detail::BitsKind::Digital>;

// Type 6: every line of the mask `hwTrigSource` becoming set (rising) or the full mask ending (falling).
template <typename T>
using vxHWTrigger = detail::BitsKindTrigger<T, detail::BitsKind::Hardware>;

// Type 8: pulse counter samples. `eventCountMode` 0 fires on every sample, 1 when the count grew, any other
// value never.
template <typename T>
class vxEventCountTrigger final : public detail::PlainTrigger {
 public:
  vxEventCountTrigger(double timeBase, const TriggerSetting& setting);
  void search(const VXEvent& event, std::deque<TriggerTime>& triggers, size_t maxTriggers,
              uint64_t timestamp) override;

 private:
  std::optional<int32_t> previousCount;
  uint64_t previousTimestamp = 0;
};

extern template class detail::LevelKindTrigger<double, detail::LevelKind::Edge>;
extern template class detail::LevelKindTrigger<long long, detail::LevelKind::Edge>;
extern template class detail::LevelKindTrigger<CoreDemodSample, detail::LevelKind::Edge>;
extern template class detail::LevelKindTrigger<CoreAuxInSample, detail::LevelKind::Edge>;
extern template class detail::LevelKindTrigger<CoreImpedanceSample, detail::LevelKind::Edge>;
extern template class detail::LevelKindTrigger<CorePidSample, detail::LevelKind::Edge>;
extern template class detail::LevelKindTrigger<CoreScopeWave, detail::LevelKind::Edge>;
extern template class detail::LevelKindTrigger<CorePwaWave, detail::LevelKind::Edge>;
extern template class detail::LevelKindTrigger<CoreDemodSample, detail::LevelKind::Pulse>;
extern template class detail::LevelKindTrigger<CoreAuxInSample, detail::LevelKind::Pulse>;
extern template class detail::LevelKindTrigger<CoreImpedanceSample, detail::LevelKind::Pulse>;
extern template class detail::LevelKindTrigger<CorePidSample, detail::LevelKind::Pulse>;
extern template class detail::LevelKindTrigger<CoreDemodSample, detail::LevelKind::TrackingEdge>;
extern template class detail::LevelKindTrigger<CoreAuxInSample, detail::LevelKind::TrackingEdge>;
extern template class detail::LevelKindTrigger<CoreImpedanceSample, detail::LevelKind::TrackingEdge>;
extern template class detail::LevelKindTrigger<CorePidSample, detail::LevelKind::TrackingEdge>;
extern template class detail::LevelKindTrigger<CoreDemodSample, detail::LevelKind::TrackingPulse>;
extern template class detail::LevelKindTrigger<CoreAuxInSample, detail::LevelKind::TrackingPulse>;
extern template class detail::LevelKindTrigger<CoreImpedanceSample, detail::LevelKind::TrackingPulse>;
extern template class detail::LevelKindTrigger<CorePidSample, detail::LevelKind::TrackingPulse>;
extern template class vxChangeTrigger<double>;
extern template class vxChangeTrigger<long long>;
extern template class detail::BitsKindTrigger<CoreDemodSample, detail::BitsKind::Digital>;
extern template class detail::BitsKindTrigger<CoreDioSample, detail::BitsKind::Digital>;
extern template class detail::BitsKindTrigger<CoreImpedanceSample, detail::BitsKind::Digital>;
extern template class detail::BitsKindTrigger<CoreDemodSample, detail::BitsKind::Hardware>;
extern template class detail::BitsKindTrigger<CoreImpedanceSample, detail::BitsKind::Hardware>;
extern template class detail::BitsKindTrigger<CoreCounterSample, detail::BitsKind::Hardware>;
extern template class detail::BitsKindTrigger<CoreTriggerSample, detail::BitsKind::Hardware>;
extern template class vxEventCountTrigger<CoreCounterSample>;

}  // namespace oxmira
