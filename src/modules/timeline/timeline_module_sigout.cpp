#include "modules/timeline/timeline_module_sigout.h"

#include <fmt/format.h>

#include "device/types/device_option.h"
#include "device/types/device_type.h"
#include "errors/exception.h"
#include "modules/timeline/timeline_nodes.h"
#include "timeline/timeline/device_access_interface.h"

namespace oxmira {

namespace {

// Complex I/Q lies between none (0) and the refused value: 1 is inside the limits yet no valid type.
constexpr int64_t kRefusedModulation = 1;

}  // namespace

TimelineModuleSigout::TimelineModuleSigout(ModuleParamFactory& factory, DeviceAccessInterface& deviceAccess)
    : deviceAccess_(deviceAccess) {
  const ModuleNode<int64_t>& node = TimelineNodes::modulationType;
  for (size_t n = 0; n < modulationTypes_.size(); ++n) {
    modulationTypes_[n] = ModuleParamBuilder<ModuleParamInt>(factory, fmt::format(fmt::runtime(node.path), n),
                                                             node.defaultValue)
                              .limits(node.limits)
                              .traits(node.traits)
                              .callback([this, n] { onChangeModulationType(n); })
                              .makeAndRegister();
  }
}

void TimelineModuleSigout::onChangeDevice(const DeviceType& deviceType) {
  hasAwgOption_ = deviceType.hasOption(DeviceOption::Awg);
}

void TimelineModuleSigout::throwIfNoAwg() const {
  if (!hasAwgOption_) {
    throwWithLocation(VXAPIException("Signal output nodes require the AWG option."));
  }
}

void TimelineModuleSigout::refuseModulationType(const ModuleParamInt& param, int64_t value, bool hasAwgOption) {
  if (!hasAwgOption) {
    throwWithLocation(VXAPIException("Signal output nodes require the AWG option."));
  }
  if (value == kRefusedModulation) {
    std::string path = param.localPath();
    if (path.empty() || path.front() != '/') {
      path.insert(path.begin(), '/');
    }
    throwWithLocation(VXAPIException(fmt::format("Invalid value {} for node {}.", kRefusedModulation, path)));
  }
}

void TimelineModuleSigout::onChangeModulationType(size_t n) const {
  const ModuleParamInt& param = *modulationTypes_[n];
  const int64_t value = param.getInt();
  if (hasAwgOption_ && value == kRefusedModulation) {
    modulationTypes_[n]->setWithoutCallback(int64_t{0});
  }
  refuseModulationType(param, value, hasAwgOption_);
}

void TimelineModuleSigout::checkSets(std::function<std::optional<DeviceType>()> requestedType) {
  for (const auto& param : modulationTypes_) {
    param->setApiCheck([output = param.get(), requestedType](int64_t value) {
      if (const std::optional<DeviceType> type = requestedType()) {
        refuseModulationType(*output, value, type->hasOption(DeviceOption::Awg));
      }
    });
  }
}

void TimelineModuleSigout::applyToDevice(uint64_t awgCore) {
  if (!hasAwgOption_) {
    return;
  }
  if (awgCore >= modulationTypes_.size()) {
    throwWithLocation(VXAPIException(
        fmt::format("Unexpected AWG core: {}, expected at most {}.", awgCore, modulationTypes_.size() - 1)));
  }
  deviceAccess_.set(fmt::format("/raw/awgs/{}/modulation", awgCore),
                    static_cast<long long>(modulationTypes_[awgCore]->getInt()));
}

}  // namespace oxmira
