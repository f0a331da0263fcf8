#pragma once
// What the software triggers share: `TriggerSetting`, the settings of one trigger as its module's parameters
// fill them; `vxTrigger`, the base of the trigger family with the hold-off, the initial gating for negative
// delays, the automatic level finder, the low-pass buffer and the trigger value of each kind of sample; and
// the mapping of a trigger node text to a signal index and to a hardware-trigger bit mask.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "api/common/vx_event.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/core_scalar.h"

namespace oxmira {

class PathSignalPair;
template <typename T>
class VxDataChunk;

// One found trigger. The software triggers fill the time and the trigger bits of the sample it was found at;
// the other fields belong to triggers that the device reports itself.
struct TriggerTime {
  // trigger time in timestamp ticks
  uint64_t timestamp = 0;
  // trigger bits of the sample at the trigger, 0 for data without trigger bits
  uint32_t triggerBits = 0;
  // node that reported the trigger
  std::string sourcePath;
  std::optional<uint32_t> triggerIndex;
  // trigger index counted from the first one seen on the path
  std::optional<uint32_t> relativeTriggerIndex;
  // sample interval in ticks
  std::optional<uint64_t> sampleInterval;
  // the frame of this trigger yields no output
  bool ignore = false;
};

struct TriggerSetting {
  explicit TriggerSetting(size_t index) : index(index) {}

  size_t getIndex() const { return index; }
  // hysteresis, and its signed forms for the selected edges.
  void updateHysteresis(double value);

  std::string triggerNode;
  std::string path;
  std::string sourceNode;
  uint64_t type = 1;
  uint64_t edge = 1;
  uint64_t source = 2;
  uint64_t eventCountMode = 1;
  uint64_t count = 1;
  double level = 0;
  double hysteresis = 0;
  double risingHysteresis = 0;
  double fallingHysteresis = 0;
  bool findLevel = false;
  uint64_t holdOffCount = 0;
  double holdOffTime = 0.2;
  double delay = -0.001;
  double duration = 0.01;
  double bandwidth = 0;
  uint64_t bits = 1;
  uint32_t bitMask = 1;
  uint64_t hwTrigSource = 4;
  bool retrigger = false;
  double pulseMin = 0;
  double pulseMax = 0.001;
  bool endless = false;
  int32_t gridMode = 0;
  int32_t gridOperation = 1;
  int32_t gridCols = 512;
  int32_t gridRows = 1;
  int32_t gridRepetitions = 1;
  bool gridRowRepetition = false;
  int32_t gridDirection = 0;
  size_t index;
};

// A grid parameter's value as the setting's 32-bit fields hold it: clamped to [minimum, INT32_MAX].
int32_t toGridField(int64_t value, int32_t minimum = INT32_MIN);

class vxTrigger {
 public:
  // `period`: seconds per timestamp tick. The setting is read through the reference: changes act at once.
  vxTrigger(double period, const TriggerSetting& setting);
  virtual ~vxTrigger() = default;

  // Scans the samples of `event` and appends found triggers (the family implements it; the base finds none).
  virtual void search(const VXEvent& event, std::deque<TriggerTime>& triggers, size_t maxTriggers,
                      uint64_t timestamp);

  double getLevel() const { return foundLevel; }
  double getHysteresis() const { return foundHysteresis; }
  size_t getIndex() const { return setting.index; }
  // True once per level finder result while level finding is on.
  bool foundLevels();
  void appendLowpass(VxDataChunk<CoreDouble>& chunk);
  bool isInitialGating(uint64_t timestamp);
  bool isHoldOffFulfilled(uint64_t timestamp);
  void levelFinder(uint64_t timestamp, double value);

  double getDemodSampleValue(const VXDemodSample& sample) const;
  double getAuxInSampleValue(const VXAuxInSample& sample) const;
  double getImpedanceSampleValue(const VXImpedanceSample& sample) const;
  double getPidSampleValue(const CorePidSample& sample) const;

 protected:
  bool triggered = false;
  uint64_t holdOffCounter = 0;
  uint64_t lastTriggerTimestamp = 0;
  bool levelsFound = false;
  bool gating = true;
  bool gatingUnset = true;
  uint64_t gatingEnd = 0;
  double minimum = 0;
  double maximum = 0;
  double foundLevel = 0;
  double foundHysteresis = 0;
  uint64_t finderStart = 0;
  uint64_t finderWindow = 0;
  uint64_t finderSamples = 0;
  std::vector<CoreDouble> lowpassBuffer;
  double period;
  const TriggerSetting& setting;
};

// The signal index of a trigger source (0 to 12; 253 the trigger index, 254 a hardware trigger line);
// VXAPIException "Illegal source path/signal for trigger: <path.signal>." otherwise.
size_t signalIndexFromNode(const PathSignalPair& node);
// The bit mask of a hardware trigger line; VXAPIException "Illegal source path/signal for HW trigger:
// <path.signal>." otherwise.
size_t hwTriggerIndexFromNode(const PathSignalPair& node);
// The node of a trigger node's text (a signal after a dot left out), in lower case; VXAPIException "The parameter
// '<parameter>' must be an absolute path." for a relative one.
std::string absoluteTriggerNode(const std::string& text, const std::string& parameter);

}  // namespace oxmira
