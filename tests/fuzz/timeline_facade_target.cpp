// The fuzz target of the timeline facade (timeline_facade_target.h).

#include "timeline_facade_target.h"

#include <memory>
#include <span>
#include <string>

#include "errors/exception.h"
#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/device_access_interface.h"
#include "timeline/timeline/timeline.h"

namespace oxmira::fuzz {

namespace {

// Takes every write, reads the samples it is given, answers every read with 0.
class TouchingDevice final : public DeviceAccessInterface {
 public:
  uint64_t sum = 0;
  void set(const std::string& path, long long value) override { sum += path.size() + static_cast<uint64_t>(value); }
  void set(const std::string& path, double) override { sum += path.size(); }
  void set(const std::string& path, const std::string& value) override { sum += path.size() + value.size(); }
  void set(const std::string& path, const std::vector<unsigned char>& value) override {
    sum += path.size() + value.size();
  }
  void set(const std::string& path, const std::vector<unsigned short>& words) override {
    sum += path.size();
    for (const unsigned short word : words) sum += word;
  }
  long long get(const std::string&) const override { return 0; }
  double getDouble(const std::string&) const override { return 0; }
  std::string getString(const std::string&) const override { return {}; }
  std::vector<unsigned char> getByte(const std::string&) const override { return {}; }
};

}  // namespace

void timelineFacade(const uint8_t* data, size_t size) {
  // A fresh facade per input, so that an input's verdict does not depend on the ones before it.
  Timeline timeline(true, std::make_unique<Timing>(kvtConstants));
  try {
    timeline.readJson(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const Exception&) {
    return;
  }
  TouchingDevice device;
  volatile size_t seen = timeline.getTarv().size();
  try {
    timeline.setNodes(device);
    timeline.checkParameters(device);
    (void)timeline.getEventList();
  } catch (const Exception&) {
  }
  for (const auto& [line, times] : timeline.getMeasurementTiming()) seen = seen + line.size() + times.size();
  for (uint32_t unit = 0; unit < 8; ++unit) {
    seen = seen + (timeline.getDemodConfig(unit) ? 1 : 0) + (timeline.getPidConfig(unit) ? 1 : 0);
  }
  (void)seen;
}

}  // namespace oxmira::fuzz
