// The general sweeper's view of the devices: subscriptions, the device records, the smallest time constant,
// writes on every listed device, impedance auto ranging, the AWG sweep, and the read-out of results, progress
// and timestamp.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "api/common/event_allocator.h"
#include "device/types/device_serial.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_save.h"
#include "modules/common/module_session.h"
#include "modules/sweeper/device_lists.h"
#include "modules/sweeper/general_sweeper.h"
#include "nodes/common/node_statistics.h"
#include "nodes/common/vx_node.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_signal_pair.h"
#include "utils/pather.h"
#include "utils/regex.h"
#include "utils/saturating_cast.h"

namespace oxmira::detail {

using logging::Severity;
using logging::detail::LogRecord;

namespace {

// A device lists at most this many channels of a kind; higher indices are refused.
constexpr uint64_t kMaxChannels = 255;
// Span added to the device timestamp in suppressAutoRange, where it is converted from seconds into
// device ticks.
constexpr std::chrono::seconds kSuppressionTime{10};

// The channel kinds whose subscriptions the sweeper tracks.
enum class ChannelKind { Boxcar, Impedance, Demodulator };

// Each pattern must capture the channel prefix as group 1 and the decimal index as group 2,
// because matchChannel reads both groups by number.
struct ChannelPattern {
  ChannelKind kind;
  boost::regex pattern;
};

// The list is a function-local static, so the expressions are compiled once, on the first call,
// and later callers share them.
const std::vector<ChannelPattern>& channelPatterns() {
  static const std::vector<ChannelPattern> patterns{
      {ChannelKind::Boxcar, boost::regex(R"((\/dev[0-9]+\/boxcars\/([0-9]+)\/)sample$)")},
      {ChannelKind::Impedance, boost::regex(R"((\/dev[0-9]+\/imps\/([0-9]+)\/)sample$)")},
      {ChannelKind::Demodulator, boost::regex(R"((\/dev[0-9]+\/demods\/([0-9]+)\/)sample$)")},
  };
  return patterns;
}
// Calling the function from a namespace-scope initializer moves the regex compilation to program
// start, so the first subscription does not pay for it.
const bool kChannelPatternsCompiled = !channelPatterns().empty();

// The channel index of `path` for `pattern`, checked against the channel limit.
std::optional<uint64_t> matchChannel(const std::string& path, const boost::regex& pattern) {
  boost::smatch match;
  // regex_match has to consume the whole path, so "/dev12/demods/3/sample" yields the digits "3",
  // while "/dev12/demods/3/order" gives nullopt. A matching path with a refused index throws from
  // parseChannelIndex instead of returning nullopt.
  if (!boost::regex_match(path, match, pattern) || !match[1].matched || !match[2].matched) {
    return std::nullopt;
  }
  return parseChannelIndex(match[2].str(), path);
}

template <typename Record>
void growTo(std::vector<Record>& records, uint64_t index) {
  // Records only grow, so a lower index never cuts off channels that are already tracked. Index 3
  // on an empty vector creates records 0 to 3, of which the caller marks just the last. Growing
  // may relocate the elements, so references into the vector must be taken afterwards.
  if (records.size() <= index) {
    records.resize(index + 1);
  }
}

// Sample size of the value types whose samples the AWG search and the timestamps read.
size_t triggerSampleSize(uint32_t valueType) {
  switch (valueType) {
    case VX_VALUE_TYPE_DEMOD_SAMPLE:
      return sizeof(VXDemodSample);
    case VX_VALUE_TYPE_IMPEDANCE_SAMPLE:
      return sizeof(VXImpedanceSample);
    case VX_VALUE_TYPE_CNT_SAMPLE:
      return sizeof(VXCntSample);
    default:
      // Zero means that samples of this type are not readable here. Callers test for it before
      // dividing by the size or indexing with it.
      return 0;
  }
}

[[noreturn]] void throwStructValueMissing() {
  throwWithLocation(VXAPIException("VXEvent struct does not contain selected element."));
}

// Reads the eight bytes at the start of sample `index`. The index must be below the event's count,
// since nothing is checked here. The copy by memcpy avoids any alignment demand on the payload.
uint64_t getEventTimestamp(const VXEvent& event, size_t index) {
  const size_t size = triggerSampleSize(event.valueType);
  if (size == 0) {
    throwStructValueMissing();
  }
  uint64_t timestamp = 0;
  std::memcpy(&timestamp, event.payload + index * size, sizeof(timestamp));
  return timestamp;
}

// Unlike getEventTimestamp, this does not refuse a type of size zero, so the caller must have
// checked the type first, as findAwgIndex does. The trigger word is taken from byte 12 of a
// counter sample and from byte 44 of demodulator and impedance samples.
uint32_t getTriggerBits(const VXEvent& event, size_t index) {
  const size_t size = triggerSampleSize(event.valueType);
  const size_t offset = event.valueType == VX_VALUE_TYPE_CNT_SAMPLE ? 12 : 44;
  uint32_t bits = 0;
  std::memcpy(&bits, event.payload + index * size + offset, sizeof(bits));
  return bits;
}

}  // namespace

// Counts the non-empty names listed directly under the branch and caps the result at kMaxChannels,
// so a longer listing still reports 255.
uint64_t nodeCount(ClientSession& session, const std::string& serial, const std::string& branch) {
  Pather pather("device", serial);
  const auto names = session.listNodes(NodePaths(pather.expand("/$device$/" + branch + "/")), 0);
  const auto count = static_cast<uint64_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& name) { return !name.empty(); }));
  return std::min(count, kMaxChannels);
}

// A demodulator counts as used even without a subscription of its own if an impedance channel
// depends on it. forEachUsedDemodPath relies on this to reach both kinds.
bool isUsed(const DemodInfo& demod) {
  return demod.subscribed || demod.usedByImpedance;
}

// Rounding up keeps a wait from ending early: 0.3 s at a time base of 0.25 s is 1.2 ticks and
// becomes 2. The negated comparison also catches NaN, so an unknown time base yields 0 ticks
// instead of a division by zero.
uint64_t ticksRoundedUp(double seconds, double timeBase) {
  if (!(timeBase > 0)) {
    return 0;
  }
  return saturatingCast<uint64_t>(std::ceil(seconds / timeBase));
}

uint64_t parseChannelIndex(const std::string& digits, const std::string& path) {
  uint64_t value = 0;
  for (const char c : digits) {
    // The limit is tested before the multiplication, so a long digit string cannot overflow. For
    // "99999" the value reaches 999, the next digit finds it above 255, and the loop stops with
    // the refused value 256.
    if (c < '0' || c > '9' || value > kMaxChannels) {
      value = kMaxChannels + 1;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The highest accepted index is 254; "255" is already refused. Because growTo allocates index +
  // 1 records, this also bounds how large a path can make a channel vector.
  if (digits.empty() || value >= kMaxChannels) {
    throwWithLocation(VXAPIException("Channel index " + digits + " of " + path + " is out of range."));
  }
  return value;
}

// ---- stream buffer ----

StreamBuffer::StreamBuffer(std::shared_ptr<VxEventAllocator> allocator)
    : allocator_(std::move(allocator)), emptyEvent_(std::make_unique<VxEventHolder>(allocator_->allocate(0))) {
  // The placeholder has type NONE and count 0, so event() can hand out a reference even before the
  // first poll or after a poll that timed out, and readers need no null check.
  VXEvent& event = emptyEvent_->mutableRawEvent();
  event.valueType = VX_VALUE_TYPE_NONE;
  event.count = 0;
  event.path[0] = '\0';
}

StreamBuffer::~StreamBuffer() = default;

void StreamBuffer::poll(ClientSession& session, std::chrono::milliseconds timeout) {
  // The previous event is dropped before polling, so references obtained from event() or buffer()
  // must not be kept across a call. If nothing arrives within the timeout, the buffer falls back
  // to the empty event.
  polledEvent_.reset();
  processed_ = 0;
  if (auto polled = samples_.poll(session, *allocator_, timeout)) {
    polledEvent_ = std::make_unique<VxEventHolder>(std::move(*polled));
    // A count beyond the record's room would make the readers run past it.
    const size_t size = triggerSampleSize(polledEvent_->rawEvent().valueType);
    // Integer division leaves out a trailing partial sample: with room for 10.5 samples and a
    // count of 12, the count becomes 10. Types of size zero are left as they are.
    if (size != 0 && polledEvent_->rawEvent().count > polledEvent_->payloadSize() / size) {
      polledEvent_->shrinkToCount(static_cast<uint32_t>(polledEvent_->payloadSize() / size));
    }
  }
}

const VxEventHolder& StreamBuffer::event() const {
  return polledEvent_ ? *polledEvent_ : *emptyEvent_;
}

const VXEvent& StreamBuffer::buffer() const {
  return event().rawEvent();
}

bool StreamBuffer::processed() const {
  // The placeholder has count 0, so it counts as processed from the start.
  return processed_ >= buffer().count;
}

bool StreamBuffer::empty() const {
  return event().valueType() == VX_VALUE_TYPE_NONE || processed();
}

// ---- subscriptions ----

DeviceProp* GeneralSweeper::findDevice(const std::string& serial) {
  // Serials are compared without regard to case. The result points into the deviceProps vector, so
  // it goes stale once onChangeDeviceList appends a record; subscribeDetail looks the device up
  // again for that reason.
  const auto found = std::find_if(deviceProps.begin(), deviceProps.end(), [&](const DeviceProp& device) {
    return boost::algorithm::iequals(device.serial, serial);
  });
  return found != deviceProps.end() ? &*found : nullptr;
}

std::optional<std::shared_ptr<ModuleSigInfo>> GeneralSweeper::subscribeDetail(const PathSignalPair& signal,
                                                                               bool internal) {
  if (internal) {
    // An engaged optional holding a null pointer is returned, which is not the same as nullopt.
    // Internal subscriptions return here, before they can touch the device list or the channel
    // flags.
    return std::shared_ptr<ModuleSigInfo>();
  }
  const std::string& path = signal.path();
  // Indices are checked before anything changes.
  std::vector<std::pair<ChannelKind, uint64_t>> channels;
  // An index out of range throws here, while the device list, the parameter and the flags are
  // still unchanged.
  for (const auto& [kind, pattern] : channelPatterns()) {
    if (const auto index = matchChannel(path, pattern)) {
      channels.emplace_back(kind, *index);
    }
  }
  const std::string serial = extractDeviceFromPath(path);
  DeviceProp* device = findDevice(serial);
  if (device == nullptr) {
    logAddSubscriptionDevice(NodePath(path), DeviceSerial(serial));
    // An empty setting is not split, so the joined list starts with the new serial. With "dev10"
    // set and dev22 arriving, it becomes "dev10,dev22".
    std::vector<std::string> devices = settings.device.empty() ? std::vector<std::string>{}
                                                               : splitDevices(settings.device);
    devices.push_back(serial);
    settings.device = boost::algorithm::join(devices, ",");
    // The parameter is written along with the setting so that the two agree before
    // onChangeDeviceList reads the list.
    deviceParam->set(settings.device);
    onChangeDeviceList();
    device = findDevice(serial);
    if (device == nullptr) {
      throwWithLocation(VXInternalException("Device " + serial + " is missing from the device list."));
    }
  }
  // Paths are built from the serial as recorded for the device, which may differ in case from the
  // one in the subscribed path.
  const std::string deviceSerial = device->serial;
  for (const auto& [kind, index] : channels) {
    switch (kind) {
      case ChannelKind::Boxcar:
        growTo(device->boxcars, index);
        device->boxcars[index].subscribed = true;
        break;
      case ChannelKind::Impedance:
        growTo(device->imps, index);
        device->imps[index].subscribed = true;
        break;
      case ChannelKind::Demodulator: {
        growTo(device->demods, index);
        device->demods[index].subscribed = true;
        Pather pather("device", deviceSerial);
        // The order node of a demodulator is subscribed along with its samples. The internal flag
        // marks it as the sweeper's own, and unsubscribeDetail removes it again with the same
        // path.
        pather.arg("demod", index);
        // May prepare the sweep again, which leaves the device records in place.
        subscribeSignal(pather.expand("/$device$/demods/$demod$/order"), true);
        break;
      }
    }
  }
  return std::shared_ptr<ModuleSigInfo>();
}

void GeneralSweeper::unsubscribeDetail(const PathSignalPair& signal, const std::shared_ptr<ModuleSigInfo>&,
                                       bool internal) {
  // The wildcard is handled before the internal check, so it clears the flags of every device
  // either way. It names no single device, so the serial lookup below would not work for it.
  if (isBlanketWildcard(signal.pathSignal())) {
    for (auto& device : deviceProps) {
      device.unsubscribeAll();
    }
    return;
  }
  if (internal) {
    return;
  }
  const std::string& path = signal.path();
  const std::string serial = extractDeviceFromPath(path);
  DeviceProp* device = serial.empty() ? nullptr : findDevice(serial);
  if (device == nullptr) {
    if (!serial.empty()) {
      LogRecord(Severity::error) << "Tried to unsubscribe a node '" << path << "' of device '" << serial
                                 << "' which is not found in the active device list.";
    } else {
      LogRecord(Severity::error) << "Tried to unsubscribe a node '" << path
                                 << "', but was not able to extract the device serial.";
    }
    return;
  }
  const std::string deviceSerial = device->serial;
  for (const auto& [kind, pattern] : channelPatterns()) {
    std::optional<uint64_t> index;
    try {
      index = matchChannel(path, pattern);
    } catch (const VXAPIException&) {
      // Such an index was never subscribed.
      continue;
    }
    if (!index) {
      continue;
    }
    switch (kind) {
      case ChannelKind::Boxcar:
        // The flag is cleared and the record stays, because the vector position is the channel
        // index. The size check covers a channel that never had a record.
        if (*index < device->boxcars.size()) device->boxcars[*index].subscribed = false;
        break;
      case ChannelKind::Impedance:
        if (*index < device->imps.size()) device->imps[*index].subscribed = false;
        break;
      case ChannelKind::Demodulator: {
        if (*index < device->demods.size()) device->demods[*index].subscribed = false;
        Pather pather("device", deviceSerial);
        pather.arg("demod", *index);
        unsubscribeSignal(pather.expand("/$device$/demods/$demod$/order"), true);
        break;
      }
    }
  }
  Pather pather("device", deviceSerial);
  pather.arg("grid", gridNode);
  unsubscribeSignal(pather.expand("/$device$/$grid$"), true);
}

// ---- device records ----

void GeneralSweeper::onChangeDeviceList() {
  LogRecord(Severity::debug) << "Device list change: " << settings.device;
  const std::vector<std::string> serials = splitDevices(settings.device);
  const std::set<DeviceFamily> oldFamilies = getDeviceFamilies(deviceTypes);
  deviceTypes = getDeviceTypes(serials, session());
  const std::set<DeviceFamily> newFamilies = getDeviceFamilies(deviceTypes);
  // Families are checked before any record is added, so a list with an unsupported device throws
  // without extending deviceProps.
  for (const auto family : newFamilies) {
    if (!isSupported(family)) {
      throwUnsupportedFamiliesChange(oldFamilies, newFamilies);
    }
  }
  for (const auto& serial : serials) {
    // A device that already has a record keeps it, and with it the subscription flags and channel
    // vectors.
    if (findDevice(serial) == nullptr) {
      deviceProps.emplace_back(serial);
    }
  }
  ClientSession& clientSession = client();
  // This default remains in force if none of the devices can report the property below.
  negativeFrequency = true;
  bool minTimeConstantFound = false;
  for (auto& device : deviceProps) {
    Pather pather("device", device.serial);
    device.timeBase = clientSession.getTimeBase(pather.expand("/$device$/"));
    // Twice the clock rate divided by 2^48 steps: a time base of 1/60 MHz gives about 4.26e-7 Hz.
    // The Wkfeb family replaces this below with a value based on its sample clock node.
    device.frequencyResolution = 2.0 / device.timeBase / std::pow(2.0, 48);
    device.family = session().getDeviceType(device.serial).family();
    if (device.family == DeviceFamily::Wkfeb) {
      device.frequencyResolution =
          2.0 * clientSession.getDouble(NodePath(pather.expand("/$device$/raw/system/sampleclk"))) / std::pow(2.0, 48);
    } else if (device.family == DeviceFamily::Nx4) {
      // Marks devices on which detectMinTc and syncSetDoubleAllDevices use a plain set followed by
      // an echo in place of the synchronous set.
      device.echoAfterSet = true;
    }
    try {
      minFrequency = clientSession.getDouble(NodePath(pather.expand("/$device$/system/properties/minfreq")));
      maxFrequency = clientSession.getDouble(NodePath(pather.expand("/$device$/system/properties/maxfreq")));
      negativeFrequency = clientSession.getInt(NodePath(pather.expand("/$device$/system/properties/negativefreq"))) != 0;
      if (device.family != DeviceFamily::Wkfeb) {
        const double tc = clientSession.getDouble(NodePath(pather.expand("/$device$/system/properties/mintimeconstant")));
        // The largest of the devices' minima is kept, because a shared time constant must be
        // reachable on each of them: 1e-7 s and 8e-7 s give 8e-7 s. The first value read replaces
        // the one left from an earlier list, which could otherwise win the comparison.
        minTimeConstant = minTimeConstantFound ? std::max(minTimeConstant, tc) : tc;
        minTimeConstantFound = true;
      }
    } catch (const Exception& e) {
      // A failed read skips the remaining properties of this device only. Values not yet read keep
      // what they held, and the loop goes on.
      LogRecord(Severity::warning)
          << e.what() << " This warning is most likely triggered due an outdated Kestro Data Server version.";
    }
    LogRecord(Severity::debug) << "Frequency resolution (" << device.serial << "): " << device.frequencyResolution
                               << "Hz";
  }
  // The stop frequency is lowered to the limit, never raised, and the parameter follows so that
  // the user sees the value in effect.
  if (maxFrequency < settings.stop) {
    settings.stop = maxFrequency;
    stopParam->set(settings.stop);
  }
  LogRecord(Severity::debug) << "Max frequency: " << maxFrequency << "Hz, min timeconstant: " << minTimeConstant
                             << "s";
}

// Finds the limit by experiment: on each device it writes a tiny time constant, reads back what
// the device made of it and restores the former value. The largest result over the devices is
// returned, or 0 if there are none. The demodulator is disturbed in between, so this must not run
// while its data is being measured.
double GeneralSweeper::detectMinTc(uint64_t demod) {
  ClientSession& clientSession = client();
  double result = 0.0;
  for (const auto& device : deviceProps) {
    Pather pather("device", device.serial);
    pather.arg("demod", demod);
    const NodePath path(pather.expand("/$device$/demods/$demod$/timeconstant"));
    // With an order set, the value put back is computed from the configured bandwidth and not read
    // from the node; with order 0, the node's present value is read before the probe.
    const double previous = settings.order != 0
                                ? DemodulatorFilter(static_cast<uint64_t>(settings.order)).nebw2tc(settings.bandwidth)
                                : clientSession.getDouble(path);
    // The write has to be completed before the read-back, or the old value could be returned.
    // Hence the echo or the synchronous set.
    const auto write = [&](double value) {
      if (device.echoAfterSet) {
        clientSession.setDouble(path, value);
        clientSession.echoDevice(device.serial);
      } else {
        clientSession.syncSetDouble(path, value);
      }
    };
    write(1e-12);
    double smallest = 0.0;
    try {
      smallest = clientSession.getDouble(path);
    } catch (...) {
      // The demodulator must not be left at the probe value.
      write(previous);
      throw;
    }
    write(previous);
    result = std::max(result, smallest);
  }
  return result;
}

// ---- writes on every device ----

namespace {
// The node of `relativePath` on each device, in list order.
template <typename Write>
void forEachDevicePath(const std::vector<DeviceProp>& devices, const std::string& relativePath, Write write) {
  // `relativePath` carries no leading slash: "raw/stats/sync" on dev10 becomes
  // "/dev10/raw/stats/sync". The same pather is reused, with only its device argument replaced on
  // each pass.
  Pather pather("relativePath", relativePath);
  for (const auto& device : devices) {
    pather.arg("device", device.serial);
    write(device, NodePath(pather.expand("/$device$/$relativePath$")));
  }
}

// The node `leaf` of every used demodulator of every device, in list order.
template <typename Write>
void forEachUsedDemodPath(const std::vector<DeviceProp>& devices, const std::string& leaf, Write write) {
  for (const auto& device : devices) {
    Pather pather("device", device.serial);
    for (size_t i = 0; i < device.demods.size(); ++i) {
      // The position in the vector is the demodulator index, so unused entries are skipped and not
      // compacted.
      if (!isUsed(device.demods[i])) continue;
      pather.arg("demod", i);
      write(NodePath(pather.expand("/$device$/demods/$demod$/" + leaf)));
    }
  }
}
}  // namespace

void GeneralSweeper::setDoubleAllDevices(const std::string& relativePath, double value) {
  forEachDevicePath(deviceProps, relativePath,
                    [&](const DeviceProp&, const NodePath& path) { client().setDouble(path, value); });
}

void GeneralSweeper::syncSetDoubleAllDevices(const std::string& relativePath, double value) {
  forEachDevicePath(deviceProps, relativePath, [&](const DeviceProp& device, const NodePath& path) {
    if (device.echoAfterSet) {
      client().setDouble(path, value);
      client().echoDevice(device.serial);
      // Devices with echoAfterSet get a set, an echo and then a request for the node just written;
      // the returned event is not used.
      client().getAsEvent(path, SubscriptionGroupId(1));
    } else {
      client().syncSetDouble(path, value);
    }
  });
}

void GeneralSweeper::asyncSetDoubleAllDevices(const std::string& relativePath, double value) {
  forEachDevicePath(deviceProps, relativePath,
                    [&](const DeviceProp&, const NodePath& path) { client().asyncSetDouble(path, value); });
}

void GeneralSweeper::setIntAllDevices(const std::string& relativePath, int64_t value) {
  forEachDevicePath(deviceProps, relativePath,
                    [&](const DeviceProp&, const NodePath& path) { client().setInt(path, value); });
}

void GeneralSweeper::asyncSetIntAllDevices(const std::string& relativePath, int64_t value) {
  forEachDevicePath(deviceProps, relativePath,
                    [&](const DeviceProp&, const NodePath& path) { client().asyncSetInt(path, value); });
}

void GeneralSweeper::echoAllDevices() {
  for (const auto& device : deviceProps) {
    client().echoDevice(device.serial);
  }
}

void GeneralSweeper::readSetAppliedTimes() {
  bool everyDeviceTimed = true;
  for (auto& device : deviceProps) {
    // Zero stands for "no device time". It is set before the query, so neither an exception nor an
    // empty answer can leave the time of an earlier point behind.
    device.setAppliedBy = 0;
    const NodePath path(Pather("device", device.serial).expand("/$device$/raw/stats/sync"));
    try {
      const ClientSession::Nodes nodes = client().getNodes(NodePaths(path), 0);
      if (!nodes.empty()) {
        device.setAppliedBy = nodes.front()->latestTimestamp();
      }
    } catch (const Exception& e) {
      LogRecord(Severity::debug) << "No device time from " << path.string() << ": " << e.what();
    }
    // One device without a time is enough to require the synchronisation below, which is done once
    // for the client and not per device.
    everyDeviceTimed = everyDeviceTimed && device.setAppliedBy != 0;
  }
  if (!everyDeviceTimed) {
    // Without a device time the point starts with the first data polled, and the stream, which the set and
    // its echo do not pass, may still hold data measured before the change. A synchronisation passes the
    // stream as well: what it received before the answer is dropped.
    client().sync();
  }
}

void GeneralSweeper::setUsedDemods(const std::string& leaf, int64_t value, bool async) {
  forEachUsedDemodPath(deviceProps, leaf, [&](const NodePath& path) {
    async ? client().asyncSetInt(path, value) : client().setInt(path, value);
  });
}

void GeneralSweeper::setUsedDemods(const std::string& leaf, double value, bool async) {
  forEachUsedDemodPath(deviceProps, leaf, [&](const NodePath& path) {
    async ? client().asyncSetDouble(path, value) : client().setDouble(path, value);
  });
}

void GeneralSweeper::executeFullAutoRange() {
  for (const auto& device : deviceProps) {
    if (device.family == DeviceFamily::Nx4) {
      continue;
    }
    Pather pather("device", device.serial);
    try {
      // The start range and the reset of the impedance extremes belong to the beginning of a
      // sweep. Later calls only trigger the auto ranging that is switched on.
      if (pointsDone.load() == 0) {
        if (device.family == DeviceFamily::Pz) {
          client().setDouble(NodePath(pather.expand("/$device$/currins/0/range")), 1e-6);
        }
        client().setInt(NodePath(pather.expand("/$device$/raw/impedance/minmaxreset")), 1);
      }
      if (currentInputAutoRange) {
        client().setInt(NodePath(pather.expand("/$device$/currins/0/autorange")), 1);
      }
      if (signalInputAutoRange) {
        client().setInt(NodePath(pather.expand("/$device$/sigins/0/autorange")), 1);
      }
    } catch (const Exception&) {
      // Ranging is an aid: a device that refuses it is swept all the same.
    }
  }
}

// Asks each enabled impedance channel to hold its ranging and records the device tick at which
// that hold is taken to end. `timestamp` must be in ticks of this device.
void GeneralSweeper::suppressAutoRange(DeviceProp& device, uint64_t timestamp) {
  Pather pather("device", device.serial);
  for (size_t j = 0; j < device.imps.size(); ++j) {
    if (!device.imps[j].enabled) continue;
    pather.arg("imp", j);
    client().asyncSetInt(NodePath(pather.expand("/$device$/imps/$imp$/auto/suppress")), 1);
  }
  // At a time base of 1/60 MHz, 10 s are 600 million ticks. Without a valid time base the span is
  // 0 and suppressUntil equals `timestamp`.
  const double ticks = device.timeBase > 0 ? static_cast<double>(kSuppressionTime.count()) / device.timeBase : 0.0;
  device.suppressUntil = timestamp + saturatingCast<uint64_t>(ticks);
}

void GeneralSweeper::restartAwg() {
  try {
    // The sweep is disabled while its settings change and enabled last, so it starts with the
    // complete configuration.
    setIntAllDevices("raw/awgs/0/sweeps/0/enable", 0);
    setDoubleAllDevices("raw/awgs/0/sweeps/0/duration", 100.0);
    setIntAllDevices("raw/awgs/0/sweeps/0/mode", settings.awgIndexGrid ? 0 : 1);
    if (settings.awgIndexGrid) {
      setIntAllDevices("raw/awgs/0/sweeps/0/count", static_cast<int64_t>(settings.sampleCount));
    } else {
      // Without an index grid, the AWG sweep makes a single step per run and is told which node to
      // drive: the grid node of its own device.
      setIntAllDevices("raw/awgs/0/sweeps/0/count", 1);
      for (const auto& device : deviceProps) {
        Pather pather("device", device.serial);
        pather.arg("grid", gridNode);
        client().syncSetString(NodePath(pather.expand("/$device$/raw/awgs/0/sweeps/0/node")),
                               pather.expand("/$device$/$grid$"));
      }
    }
    setIntAllDevices("raw/awgs/0/sweeps/0/enable", 1);
  } catch (const Exception&) {
    LogRecord(Severity::warning) << "Could not restart AWG. Is the AWG available on the specified device?";
  }
}

// Assigns start times to sweep points from the trigger bits in the polled samples. timedPoints is
// the next position in sweep order, and `sequence` translates it into the grid index used by the
// timestamp arrays. Both it and lastTriggerBits persist between calls, so a search continues where
// the previous event ended.
void GeneralSweeper::findAwgIndex(double timeBase) {
  const VXEvent& event = streamBuffer->buffer();
  if (triggerSampleSize(event.valueType) == 0 || event.count == 0) {
    return;
  }
  const uint64_t last = getEventTimestamp(event, event.count - 1);
  // An event whose last sample is not newer than the last one searched is ignored, so its triggers
  // are not counted twice.
  if (lastAwgTimestamp >= last) {
    return;
  }
  const uint64_t points = grid.size();
  if (timedPoints >= points) {
    LogRecord(Severity::status) << "Large trigger index " << timedPoints;
  }
  uint64_t reference = settings.awgIndexGrid ? timedPoints : 0;
  const uint32_t mask = settings.awgTriggerMask;
  for (size_t i = 0; i < event.count; ++i) {
    const uint32_t bits = getTriggerBits(event, i);
    if ((bits & mask) != 0) {
      if (settings.awgIndexGrid) {
        // In index mode, the bits from 18 upwards carry the point index. With timedPoints at 4 and
        // index 6, the jump is 2: positions 4 and 5 are marked as skipped, and a rising edge then
        // times position 6 and leaves timedPoints at 7.
        const uint64_t index = bits >> 18;
        if (index > reference) {
          const uint64_t jump = index - reference;
          // An index beyond the grid ends the search in this event before `sequence` is read out
          // of bounds. With 10 points, 4 timed and index 10, the jump of 6 reaches 10 and stops.
          if (timedPoints + jump >= points) {
            break;
          }
          for (uint64_t k = timedPoints; k < timedPoints + jump; ++k) {
            skippedPoints[sequence[k]] = 1;
          }
          timedPoints += jump;
        }
      }
      // Only a rising edge starts a point. A trigger that stays high over several samples, or
      // across two events, is counted once.
      if ((lastTriggerBits & mask) == 0 && timedPoints < points) {
        const uint64_t g = sequence[timedPoints];
        startTimestamps[g] = getEventTimestamp(event, i);
        // The settling time is rounded up to ticks and added: a start at 1000 with 0.5 s at a time
        // base of 0.25 s settles at 1002.
        settledTimestamps[g] = startTimestamps[g] + ticksRoundedUp(settlingTimes[g], timeBase);
        ++timedPoints;
        reference = settings.awgIndexGrid ? timedPoints : 0;
      }
    }
    // Samples without a trigger must be stored as well, otherwise the next rising edge would not
    // be recognised.
    lastTriggerBits = bits;
  }
  lastAwgTimestamp = last;
}

// ---- read-out ----

void GeneralSweeper::readSpecifics(CoreNodeTree& tree) {
  // The module thread moves the results in, finished or not: no caller touches the sweep's state.
  awaitReadHandOver(tree, transferTree, sweeperTimeouts_.read, "sweeper");
}

// Counterpart of readSpecifics on the module thread. It has to be called regularly while a reader
// waits, since the reader's wait is limited by a timeout.
void GeneralSweeper::serveTransfer() {
  if (!readWaiting()) {
    return;
  }
  // firstDeviceType takes the front of the list, which must not be empty. Saving comes before the
  // hand-over because that moves the data out of dataSaver.
  if (!deviceTypes.empty()) {
    dataSaver.saveOnRead(*moduleSave, firstDeviceType());
  }
  serveReadHandOver([this] { dataSaver.moveDataTo(transferTree, !isFinished()); });
}

double GeneralSweeper::doProgress() const {
  const uint64_t points = gridSize.load();
  if (points == 0) {
    return 0.0;
  }
  // The two counters are loaded separately and may not match for a moment, so the ratio is capped
  // at 1: 12 done of 10 still reports 1.0.
  return static_cast<double>(std::min(pointsDone.load(), points)) / static_cast<double>(points);
}

bool GeneralSweeper::doTimestamp(uint64_t& ts) {
  uint64_t current = 0;
  {
    std::lock_guard lock(estimateMutex);
    // The estimate is refreshed only now and then: starting from 0, the twelfth call is the first
    // to find a count above 10, and later refreshes come every eleventh call while the conditions
    // hold.
    if (!awgControlActive.load() && !isFinished() && timestampCalls > 10) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - remainingTimeStamp).count();
      if (remainingTimeEstimate > elapsed) {
        // Parameters are written by the module thread: it takes the value at its next step.
        pendingRemainingTime = remainingTimeEstimate * remainingTimeFactor - elapsed;
        // Raising the timestamp lets the caller notice that a new remaining time is on its way.
        ++timestamp;
      }
      timestampCalls = 0;
    }
    ++timestampCalls;
    current = timestamp;
  }
  // Called with the copy taken under the lock, so the mutex is no longer held here.
  return getTimeStampImpl(ts, current);
}

void GeneralSweeper::publishRemainingTime() {
  std::optional<double> remaining;
  {
    std::lock_guard lock(estimateMutex);
    // Taking the value and clearing it in one locked step publishes each estimate at most once.
    // The parameter is set after the lock is released, so anything that triggers can still call
    // doTimestamp or publishTimestamp, which use the same mutex.
    remaining = std::exchange(pendingRemainingTime, std::nullopt);
  }
  if (remaining) {
    remainingTimeParam->set(*remaining);
  }
}

void GeneralSweeper::publishTimestamp(uint64_t value) {
  std::lock_guard lock(estimateMutex);
  // The module timestamp never goes back, also not at the end of a sweep.
  timestamp = std::max(timestamp, value);
}

DeviceTypeSource GeneralSweeper::firstDeviceType() const {
  // The type is copied into the closure, so the source stays valid when onChangeDeviceList later
  // replaces deviceTypes. The list must not be empty at the time of the call.
  return [type = deviceTypes.front()] { return type; };
}

}  // namespace oxmira::detail
