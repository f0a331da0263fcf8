/*
 * Builds the device object that matches an instrument's type and the chosen sequencer, and hands
 * it out through AwgDeviceAccessor. reset looks up the type code by serial, maps code and
 * sequencer to an AwgDeviceType and lets makeAwgDevice choose the class. Each constructor then
 * fetches the properties of its own kind, which AwgDevice copies into its members. A kind of none
 * leaves the accessor empty, and the error appears only when get is called.
 */
#include "modules/awg/awg_device.h"

#include <limits>

#include "device/types/device_family.h"
#include "device/types/device_type.h"
#include "errors/exception.h"
#include "modules/awg/vantok_awg.h"
#include "session/core_device.h"

namespace oxmira::detail {

namespace {

AwgDeviceProps awgDevicePropsOf(AwgDeviceType kind, const std::string& serial, ClientSession& session) {
  return getAwgDevicePropsOf(kind, getDeviceType(session, serial));
}

// The sequencer a kind implies when another instrument is compared with it.
AwgSequencerType impliedSequencer(AwgDeviceType kind) {
  switch (kind) {
    case AwgDeviceType::kvtut:
      return AwgSequencerType::qa;
    case AwgDeviceType::kvtys:
    case AwgDeviceType::kvtuwSg:
    case AwgDeviceType::kvten:
      return AwgSequencerType::sg;
    default:
      return AwgSequencerType::automatic;
  }
}

// The caller has already ruled out none; another kind without a case throws. The sequencer serves
// only the error message.
std::unique_ptr<AwgDevice> makeAwgDevice(const std::string& serial, DeviceTypeCode code, AwgDeviceType kind,
                                         AwgSequencerType sequencer, ClientSession& session) {
  switch (kind) {
    case AwgDeviceType::rmden:
      return std::make_unique<PelmoraAwg>(serial, session);
    case AwgDeviceType::wkfeb:
      return std::make_unique<VantokAwg>(code, serial, session);
    case AwgDeviceType::rmdut:
      return std::make_unique<BrevintAwg>(serial, session);
    case AwgDeviceType::kvtut:
      return std::make_unique<SuldraxQaAwg>(serial, session);
    case AwgDeviceType::kvtys:
      return std::make_unique<SuldraxSgAwg>(serial, session);
    case AwgDeviceType::kvtuwSg:
      return std::make_unique<SuldraxQcSgAwg>(serial, session);
    case AwgDeviceType::kvten:
      return std::make_unique<SuldraxLi>(serial, session);
    case AwgDeviceType::blqen:
      return std::make_unique<Wendrop>(serial, session);
    case AwgDeviceType::dxren:
      return std::make_unique<Tiskor>(serial, session);
    default:
      throwWithLocation(Exception(makeUnsupportedAwgSequencerErrorMessage(code, sequencer)));
  }
}

}  // namespace

AwgDevice::AwgDevice(const AwgDeviceProps& props, std::string serialIn, ClientSession& sessionIn)
    : awgDeviceType(props.deviceType),
      pathPatterns(props.pathPatterns),
      maxElfSize(props.maxElfSize),
      waveformMemoryBase(props.memoryOffset),
      compilerParameter(props.sampleFormat),
      compilerFlag(props.waveformCache),
      revisionPath(props.revisionNode),
      session(sessionIn),
      serial(std::move(serialIn)) {}

// The other device's type code is mapped with the sequencer that belongs to this device's kind. A
// device of kind kvtys therefore compares under sg, whatever sequencer the other one is set to.
bool AwgDevice::sameAwgTypeAs(const std::string& other) const {
  const DeviceType type = getDeviceType(session, other);
  return toAwgDeviceType(type.code(), impliedSequencer(awgDeviceType)) == awgDeviceType;
}

BasicAwgDevice::BasicAwgDevice(const AwgDeviceProps& props, std::string serialIn, ClientSession& sessionIn)
    : AwgDevice(props, std::move(serialIn), sessionIn) {}

double BasicAwgDevice::doSampleRate() const {
  // NaN compares unequal even to itself, so a caller must test for it with std::isnan.
  return std::numeric_limits<double>::quiet_NaN();
}

bool BasicAwgDevice::doUpdateDevices(AwgParams& params, bool /*throwOnError*/) const {
  updateSingleDevice(params);
  return true;
}

// deviceNames is replaced, but cores and coreIndices each grow by one entry. A coreCount of 1
// therefore matches them only if both were empty before the call.
void BasicAwgDevice::updateSingleDevice(AwgParams& params) const {
  params.deviceNames = {serial};
  params.coreCount = 1;
  params.cores.push_back(clone());
  params.coreIndices.push_back(params.index);
}

template <AwgDeviceType K>
SingleCoreAwg<K>::SingleCoreAwg(const std::string& serialIn, ClientSession& sessionIn)
    : BasicAwgDevice(awgDevicePropsOf(K, serialIn, sessionIn), serialIn, sessionIn) {}

// The constructor template is defined in this source file, so a kind used elsewhere needs its
// instantiation here or linking fails.
template class SingleCoreAwg<AwgDeviceType::rmdut>;
template class SingleCoreAwg<AwgDeviceType::kvtut>;
template class SingleCoreAwg<AwgDeviceType::kvtys>;
template class SingleCoreAwg<AwgDeviceType::kvtuwSg>;
template class SingleCoreAwg<AwgDeviceType::kvten>;
template class SingleCoreAwg<AwgDeviceType::blqen>;
template class SingleCoreAwg<AwgDeviceType::dxren>;

PelmoraAwg::PelmoraAwg(const std::string& serialIn, ClientSession& sessionIn)
    : BasicAwgDevice(awgDevicePropsOf(AwgDeviceType::rmden, serialIn, sessionIn), serialIn, sessionIn) {}

std::pair<DeviceTypeCode, AwgDeviceType> makeDeviceTypePair(const std::string& serial, ClientSession& session,
                                                            AwgSequencerType sequencer) {
  const DeviceTypeCode code = getDeviceType(session, serial).code();
  return {code, toAwgDeviceType(code, sequencer)};
}

// Kinds are worked out afresh under the given sequencer, not taken from the awgDeviceType stored
// in each device. An empty list counts as uniform.
bool areSameAwgDeviceType(const std::vector<std::shared_ptr<AwgDevice>>& devices, ClientSession& session,
                          AwgSequencerType sequencer) {
  if (devices.empty()) return true;
  const AwgDeviceType first = makeDeviceTypePair(devices.front()->serial, session, sequencer).second;
  for (size_t i = 1; i < devices.size(); ++i) {
    if (makeDeviceTypePair(devices[i]->serial, session, sequencer).second != first) return false;
  }
  return true;
}

// ---- accessor ----------------------------------------------------------------------------------

AwgDeviceAccessor::AwgDeviceAccessor() = default;
AwgDeviceAccessor::~AwgDeviceAccessor() = default;
AwgDeviceAccessor::AwgDeviceAccessor(AwgDeviceAccessor&&) noexcept = default;
AwgDeviceAccessor& AwgDeviceAccessor::operator=(AwgDeviceAccessor&&) noexcept = default;

void AwgDeviceAccessor::reset(ClientSession& session, const std::string& device, AwgSequencerType sequencer) {
  // These three members must be set first, because deduceDeviceType reads them. The old device is
  // released before the lookup, so a lookup that throws leaves the accessor empty rather than
  // holding the previous device.
  session_ = &session;
  device_ = device;
  sequencerType_ = sequencer;
  awgDevice_.reset();
  if (deduceDeviceType()) {
    awgDevice_ = makeAwgDevice(device_, deducedType_->first, deducedType_->second, sequencerType_, *session_);
  }
}

bool AwgDeviceAccessor::deduceDeviceType() {
  // Returns without touching deducedType_, which may still hold the pair of an earlier reset;
  // handleNoValue therefore checks device_ first.
  if (device_.empty()) return false;
  deducedType_ = makeDeviceTypePair(device_, *session_, sequencerType_);
  return deducedType_->second != AwgDeviceType::none;
}

// Throws instead of returning null. The accessor keeps ownership, so the pointer is valid only
// until the next reset or the accessor's end.
AwgDevice* AwgDeviceAccessor::get() const {
  if (!awgDevice_) handleNoValue();
  return awgDevice_.get();
}

void AwgDeviceAccessor::handleNoValue() const {
  if (device_.empty()) throwWithLocation(VXAPIException("The device node must be set."));
  // The device was found but its kind came out as none; for this code the message asks for the
  // sequencer type. Other codes get the general error below.
  if (deducedType_ && deducedType_->first == DeviceTypeCode::Kvtuw) {
    throwWithLocation(VXAPIException("The sequencertype node must be set."));
  }
  throwWithLocation(Exception("Bad access in AwgDeviceAccessor."));
}

}  // namespace oxmira::detail
