#include "modules/common/core_trigger.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "errors/exception.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "nodes/common/core_samples.h"
#include "utils/path/path_patterns.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

void TriggerSetting::updateHysteresis(double value) {
  hysteresis = value;
  risingHysteresis = (edge & 1) != 0 ? -value : 0.0;
  fallingHysteresis = (edge & 2) != 0 ? value : 0.0;
}

int32_t toGridField(int64_t value, int32_t minimum) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, minimum, INT32_MAX));
}

vxTrigger::vxTrigger(double period, const TriggerSetting& setting) : period(period), setting(setting) {}

void vxTrigger::search(const VXEvent&, std::deque<TriggerTime>&, size_t, uint64_t) {}

bool vxTrigger::foundLevels() {
  if (!setting.findLevel || !levelsFound) {
    return false;
  }
  levelsFound = false;
  finderSamples = 0;
  return true;
}

void vxTrigger::appendLowpass(VxDataChunk<CoreDouble>& chunk) {
  chunk.data.insert(chunk.data.end(), lowpassBuffer.begin(), lowpassBuffer.end());
  lowpassBuffer.clear();
}

namespace {
// Seconds as whole ticks of `period`, truncated toward zero and bounded to the 64-bit range.
uint64_t ticksOf(double seconds, double period) {
  const double ticks = seconds / period;
  if (!(ticks > 0.0)) {
    return 0;
  }
  return ticks >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(ticks);
}
}  // namespace

bool vxTrigger::isInitialGating(uint64_t timestamp) {
  if (setting.type == 6 || setting.type == 9 || !gating) {
    return false;
  }
  if (gatingUnset) {
    gatingUnset = false;
    if (setting.delay < 0) {
      gatingEnd = timestamp + ticksOf(-setting.delay, period);
      return true;
    }
    gating = false;
    return false;
  }
  if (static_cast<int64_t>(timestamp - gatingEnd) <= 0) {
    return true;
  }
  gating = false;
  return false;
}

bool vxTrigger::isHoldOffFulfilled(uint64_t timestamp) {
  if (!triggered) {
    return true;
  }
  if (holdOffCounter < setting.holdOffCount) {
    return false;
  }
  return timestamp - lastTriggerTimestamp > ticksOf(setting.holdOffTime, period);
}

void vxTrigger::levelFinder(uint64_t timestamp, double value) {
  if (finderSamples == 0) {
    minimum = value;
    maximum = value;
    finderStart = timestamp;
    finderWindow = ticksOf(0.1, period);
  } else {
    minimum = std::min(minimum, value);
    maximum = std::max(maximum, value);
    if (timestamp - finderStart > finderWindow) {
      foundHysteresis = (maximum - minimum) * ((setting.edge == 1 || setting.edge == 2) ? 0.1 : 0.2);
      foundLevel = (setting.type == 4 || setting.type == 7) ? 0.0 : (maximum + minimum) / 2;
      levelsFound = true;
    }
  }
  ++finderSamples;
}

namespace {
[[noreturn]] void illegalSource(const char* kind) {
  throwWithLocation(VXAPIException(std::string("Illegal source for ") + kind + " trigger."));
}
}  // namespace

// The trigger values are the samples' own signals, numbered as the signal index of the source says.
double vxTrigger::getDemodSampleValue(const VXDemodSample& sample) const {
  // The sources of nearly every search, read straight from the record: this runs once per sample.
  switch (setting.source) {
    case 0:
      return sample.x;
    case 1:
      return sample.y;
    case 2:
      return std::sqrt(sample.x * sample.x + sample.y * sample.y);
    default:
      break;
  }
  if (setting.source > 8) {
    illegalSource("demodulator");
  }
  return selectSignal(CoreDemodSample(sample), setting.source);
}

double vxTrigger::getAuxInSampleValue(const VXAuxInSample& sample) const {
  if (setting.source != 6 && setting.source != 7) {
    illegalSource("auxin");
  }
  return selectSignal(CoreAuxInSample(sample), setting.source - 6);
}

double vxTrigger::getImpedanceSampleValue(const VXImpedanceSample& sample) const {
  if (setting.source > 7) {
    illegalSource("impedance");
  }
  return selectSignal(CoreImpedanceSample(sample), setting.source);
}

double vxTrigger::getPidSampleValue(const CorePidSample& sample) const {
  if (setting.source < 10 || setting.source > 12) {
    illegalSource("pid");
  }
  return selectSignal(sample, setting.source - 10);
}

namespace {

enum class TriggerSourceKind { DemodOrImp, AuxIn, Counter, TriggerStreams, PidVector, None };

TriggerSourceKind sourceKind(const std::string& path) {
  if (boost::regex_match(path, isDemodSignal) || boost::regex_match(path, isImpSignal)) {
    return TriggerSourceKind::DemodOrImp;
  }
  if (boost::regex_match(path, isAuxInSignal)) {
    return TriggerSourceKind::AuxIn;
  }
  if (boost::regex_match(path, isCntSignal)) {
    return TriggerSourceKind::Counter;
  }
  if (boost::regex_match(path, isTriggerStreamsSignal)) {
    return TriggerSourceKind::TriggerStreams;
  }
  if (boost::regex_match(path, isPidVector)) {
    return TriggerSourceKind::PidVector;
  }
  return TriggerSourceKind::None;
}

constexpr size_t kTriggerIndexSignal = 253;
constexpr size_t kHardwareTriggerSignal = 254;
constexpr size_t kNoIndex = SIZE_MAX;

size_t demodOrImpIndex(const std::string& signal) {
  static const std::map<std::string, size_t> names = {
      {"x", 0},        {"realz", 0},  {"y", 1},      {"imagz", 1},     {"r", 2},      {"absz", 2},
      {"theta", 3},    {"angle", 3},  {"phasez", 3}, {"phase", 5},     {"auxin0", 6}, {"param0", 6},
      {"auxin1", 7},   {"param1", 7}, {"dio", 8},    {"trigindex", kTriggerIndexSignal}};
  if (const auto found = names.find(signal); found != names.end()) {
    return found->second;
  }
  if (boost::algorithm::starts_with(signal, "freq")) {
    return 4;
  }
  if (boost::algorithm::starts_with(signal, "trig")) {
    return kHardwareTriggerSignal;
  }
  return kNoIndex;
}

size_t indexOf(TriggerSourceKind kind, const std::string& signal) {
  switch (kind) {
    case TriggerSourceKind::DemodOrImp:
      return demodOrImpIndex(signal);
    case TriggerSourceKind::AuxIn:
      return signal == "auxin0" ? 6 : signal == "auxin1" ? 7 : kNoIndex;
    case TriggerSourceKind::Counter:
      return signal == "value"                              ? 9
             : boost::algorithm::starts_with(signal, "trig") ? kHardwareTriggerSignal
                                                             : kNoIndex;
    case TriggerSourceKind::TriggerStreams:
      return kHardwareTriggerSignal;
    case TriggerSourceKind::PidVector:
      return signal == "value"       ? 10
             : signal == "shift"     ? 11
             : signal == "error"     ? 12
             : signal == "trigindex" ? kTriggerIndexSignal
                                     : kNoIndex;
    default:
      return kNoIndex;
  }
}

// Names numbered from 1: "<stem>1" .. "<stem><count>" give first, first * 2, ...
size_t numberedMask(const std::string& signal, const std::string& stem, size_t count, size_t first) {
  if (signal.size() != stem.size() + 1 || !boost::algorithm::starts_with(signal, stem)) {
    return 0;
  }
  const int n = signal.back() - '0';
  return n >= 1 && static_cast<size_t>(n) <= count ? first << (n - 1) : 0;
}

size_t hwMaskOf(TriggerSourceKind kind, const std::string& signal) {
  switch (kind) {
    case TriggerSourceKind::DemodOrImp: {
      static const std::map<std::string, size_t> names = {
          {"trigin3", 1},          {"trigdio0", 1},          {"trigin4", 2},          {"trigdio1", 2},
          {"trigin1", 4},          {"trigin2", 8},           {"trigout3", 16},        {"trigout4", 32},
          {"trigout1", 64},        {"trigout2", 128},        {"trigdemod4phase", 256}, {"trigdemod1phase", 256},
          {"trigdemod8phase", 512}, {"trigdemod2phase", 512}};
      if (const auto found = names.find(signal); found != names.end()) {
        return found->second;
      }
      return numberedMask(signal, "trigawgtrig", 4, 1024) | numberedMask(signal, "trigawgmarker", 4, 16384);
    }
    case TriggerSourceKind::Counter: {
      static const std::map<std::string, size_t> names = {{"trigin3", 1}, {"trigin4", 2}, {"trigin1", 4}, {"trigin2", 8}};
      if (const auto found = names.find(signal); found != names.end()) {
        return found->second;
      }
      return numberedMask(signal, "trigawgtrig", 4, 1024) | numberedMask(signal, "triginhd", 8, 1);
    }
    case TriggerSourceKind::TriggerStreams:
      return numberedMask(signal, "trigin", 8, 1) | numberedMask(signal, "trigawgtrig", 4, 1) |
             numberedMask(signal, "trigmiss", 8, 1);
    default:
      return 0;
  }
}

PathSignalPair lowered(const PathSignalPair& node) {
  return PathSignalPair(boost::algorithm::to_lower_copy(node.path()), boost::algorithm::to_lower_copy(node.signal()));
}

}  // namespace

std::string absoluteTriggerNode(const std::string& text, const std::string& parameter) {
  std::string path = boost::algorithm::to_lower_copy(PathSignalPair(text).path());
  if (path.empty() || path.front() != '/') {
    throwWithLocation(VXAPIException("The parameter '" + parameter + "' must be an absolute path."));
  }
  return path;
}

size_t signalIndexFromNode(const PathSignalPair& node) {
  const PathSignalPair pair = lowered(node);
  const size_t index = indexOf(sourceKind(pair.path()), pair.signal());
  if (index == kNoIndex) {
    throwWithLocation(VXAPIException("Illegal source path/signal for trigger: " + node.pathSignal() + "."));
  }
  return index;
}

size_t hwTriggerIndexFromNode(const PathSignalPair& node) {
  const PathSignalPair pair = lowered(node);
  const size_t mask = hwMaskOf(sourceKind(pair.path()), pair.signal());
  if (mask == 0) {
    throwWithLocation(VXAPIException("Illegal source path/signal for HW trigger: " + node.pathSignal() + "."));
  }
  return mask;
}

}  // namespace oxmira
