// The PID advisor's link to the instrument: the device type, the PID or PLL wiring it reads and
// watches, and the settings it writes on "todevice".

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "api/common/event_view.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_session.h"
#include "modules/pid-advisor/pid_advisor.h"
#include "session/client_session.h"
#include "utils/numbers.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr const char* kDevType = "/$device$/features/devtype";
constexpr const char* kMinTimeConstant = "/$device$/system/properties/mintimeconstant";
constexpr const char* kPidInput = "/$device$/pids/$index$/input";
constexpr const char* kPidOutput = "/$device$/pids/$index$/output";
constexpr const char* kPidInputChannel = "/$device$/pids/$index$/inputchannel";
constexpr const char* kPidOutputChannel = "/$device$/pids/$index$/outputchannel";
constexpr const char* kPllAutoTimeConstant = "/$device$/plls/$index$/autotimeconstant";

bool isNx4Type(const std::string& type) {
  return boost::algorithm::istarts_with(type, "NX4");
}

// The last value of an event of the given kinds (plain or with time stamps); none for other kinds.
template <typename Plain, typename Stamped>
std::optional<Plain> lastValue(const VxEventHolder& event, VXValueType_enum plainType, VXValueType_enum stampedType) {
  const VXEvent& raw = event.rawEvent();
  if (event.valueType() == plainType) {
    const auto values = VxEventView<const Plain>::createView(raw);
    if (!values.empty()) return values.back();
  } else if (event.valueType() == stampedType) {
    const auto values = VxEventView<const Stamped>::createView(raw);
    if (!values.empty()) return values.back().value;
  }
  return std::nullopt;
}

}  // namespace

ClientSession& PidAdvisor::client() const {
  ClientSession* client = session().clientSession();
  if (client == nullptr) {
    throw Exception("The PID advisor's session reaches no data server.");
  }
  return *client;
}

std::string PidAdvisor::expand(const std::string& path, const std::string& index) const {
  Pather pather("device", deviceParam_->getString());
  pather.arg("index", index);
  return pather.expandPartial(path);
}

const detail::DeviceParams& PidAdvisor::getDeviceParams() {
  if (cachedDeviceType_.empty()) {
    if (deviceTypeRead_.empty()) {
      const auto bytes = client().getByte(NodePath(expand(kDevType, "0")));
      deviceTypeRead_.assign(bytes.begin(), bytes.end());
    }
    cachedDeviceType_ = deviceTypeRead_;
    if (isNx4Type(cachedDeviceType_) && pllMode()) {
      cachedDeviceType_ = "NX4MAK";
    }
    isNx4_ = isNx4Type(cachedDeviceType_);
    deviceParams_.setDeviceType(cachedDeviceType_);
  }
  return deviceParams_;
}

bool PidAdvisor::readDeviceNodes(detail::WiringRead& read) {
  static constexpr const char* kWiring[] = {kPidInput, kPidOutput, kPidInputChannel, kPidOutputChannel};
  if (deviceParam_->getString().empty()) {
    return true;
  }
  const std::string index = std::to_string(indexParam_->getInt());
  try {
    if (read.next == 0) {
      ++read.next;
      try {
        (void)getDeviceParams();
      } catch (const Exception& e) {
        LogRecord(Severity::warning) << "Could not read the device type in PID advisor. " << e.what();
      }
      return false;
    }
    ClientSession& session = client();
    if (pllMode()) {
      updatePllParam(session.getInt(NodePath(expand(kPllAutoTimeConstant, index))) != 0);
      return true;
    }
    if (read.next == 1) {
      read.minTimeConstant = session.getDouble(NodePath(expand(kMinTimeConstant, index)));
    } else {
      read.wiring.at(read.next - 2) = session.getInt(NodePath(expand(kWiring[read.next - 2], index)));
    }
    if (++read.next < 2 + read.wiring.size()) {
      return false;
    }
    updatePidParam(read.minTimeConstant, read.wiring[0], read.wiring[1], read.wiring[2], read.wiring[3]);
  } catch (const Exception&) {
    LogRecord(Severity::warning) << "Could not access device in PID advisor.";
  }
  return true;
}

void PidAdvisor::updatePllParam(bool autoTimeConstant) {
  if (params_.input == 3 && params_.output == 0 && params_.pllAutoTimeConstant == autoTimeConstant) {
    return;
  }
  params_.input = 3;
  params_.output = 0;
  params_.pllAutoTimeConstant = autoTimeConstant;
  params_.guessRestart = true;
  restart();
}

void PidAdvisor::updatePidParam(double minTimeConstant, int64_t input, int64_t output, int64_t inputChannel,
                                int64_t outputChannel) {
  bool changed = !floatEqual(minTimeConstant, params_.minTimeConstant) || input != params_.input ||
                 output != params_.output;
  const auto kind = deviceParams_.outputSignalTypes.try_emplace(output, PidOutputSignalType_enum::SigOutAmplitude)
                        .first->second;
  if (input == 3 && kind == PidOutputSignalType_enum::DemodPhase) {
    const bool same = inputChannel == outputChannel;
    changed = changed || same != params_.sameChannel;
    params_.sameChannel = same;
  }
  changed = changed || params_.pllAutoTimeConstant;
  params_.input = input;
  params_.output = output;
  params_.inputChannel = inputChannel;
  params_.outputChannel = outputChannel;
  params_.minTimeConstant = minTimeConstant;
  if (changed) {
    params_.guessRestart = true;
    restart();
  }
}

void PidAdvisor::onChangeDevice() {
  // Another device may be of another type: its parameters are those of its own type.
  forgetDeviceType();
  deferDeviceRead();
  // The subscriptions travel on the stream connection, one round trip a slice.
  deferSlicesToStep("subscriptions of the PID wiring", [this, wanted = std::optional<std::vector<std::string>>()]() mutable {
    return followDeviceNodes(wanted);
  });
}

void PidAdvisor::onChangeIndex() {
  deferDeviceRead();
}

void PidAdvisor::deferDeviceRead() {
  // Round trips to the device, one a slice: the module's step makes them, so the set that asked for them returns
  // at once and a request waits for one of them at most.
  deferSlicesToStep("read of the PID wiring",
                    [this, read = detail::WiringRead()]() mutable { return readDeviceNodes(read); });
}

void PidAdvisor::forgetDeviceType() {
  deviceTypeRead_.clear();
  cachedDeviceType_.clear();
  isNx4_ = false;
}

bool PidAdvisor::followDeviceNodes(std::optional<std::vector<std::string>>& wanted) {
  try {
    ClientSession& session = client();
    // Exactly the paths the previous device was followed by: settings paths, whose unsubscription goes out
    // without waiting, where a wildcard over the whole connection waits for its answer behind the stream.
    if (!wanted && !followedPaths_.empty()) {
      const std::string path = followedPaths_.back();
      followedPaths_.pop_back();
      session.unsubscribe(NodePath(path));
      return false;
    }
    if (!wanted) {
      wanted.emplace();
      if (deviceParam_->getString().empty()) {
        return true;
      }
      std::vector<const char*> templates{kMinTimeConstant, kPidInput, kPidOutput, kPidInputChannel,
                                         kPidOutputChannel};
      if (isNx4Type(cachedDeviceType_)) {
        templates.push_back(kPllAutoTimeConstant);
      }
      // Taken from the back, one a slice.
      for (auto relative = templates.rbegin(); relative != templates.rend(); ++relative) {
        wanted->push_back(expand(*relative, "*"));
      }
    }
    if (wanted->empty()) {
      return true;
    }
    const std::string path = wanted->back();
    wanted->pop_back();
    session.subscribe(NodePath(path));
    followedPaths_.push_back(path);
    return wanted->empty();
  } catch (const Exception& e) {
    LogRecord(Severity::warning) << "Could not subscribe device nodes in PID advisor. Error: " << e.what();
    return true;
  }
}

void PidAdvisor::checkDeviceNodeChange() {
  ClientSession* session = this->session().clientSession();
  if (session == nullptr || deviceParam_->getString().empty()) {
    return;
  }
  const std::string index = std::to_string(indexParam_->getInt());
  // Paths as the session normalises them, so a device written in capitals is followed as well.
  const auto normalised = [&](const char* path) { return boost::algorithm::to_lower_copy(expand(path, index)); };
  const std::string minTimeConstantPath = normalised(kMinTimeConstant);
  std::optional<double> minTimeConstant;
  std::map<std::string, int64_t> remembered;
  try {
    while (auto event = session->pollData(std::chrono::milliseconds(0))) {
      if (event->empty()) break;
      const std::string path = event->getPathLower();
      if (path == minTimeConstantPath) {
        if (auto value = lastValue<double, VXDoubleDataTS>(*event, VX_VALUE_TYPE_DOUBLE_DATA,
                                                            VX_VALUE_TYPE_DOUBLE_DATA_TS)) {
          minTimeConstant = *value;
          continue;
        }
      } else if (auto value = lastValue<long long, VXIntegerDataTS>(*event, VX_VALUE_TYPE_INTEGER_DATA,
                                                                     VX_VALUE_TYPE_INTEGER_DATA_TS)) {
        remembered[path] = *value;
        continue;
      }
      LogRecord(Severity::warning) << "Unexpected type " << static_cast<int>(event->valueType()) << " for node "
                                   << std::string(event->path()) << " in PID advisor.";
    }
  } catch (const Exception& e) {
    LogRecord(Severity::warning) << "Could not access device in PID advisor. " << e.what();
    return;
  }
  const auto arrived = [&](const char* path) -> std::optional<int64_t> {
    const auto found = remembered.find(normalised(path));
    return found == remembered.end() ? std::nullopt : std::optional<int64_t>(found->second);
  };
  if (pllMode()) {
    if (const auto value = arrived(kPllAutoTimeConstant)) {
      updatePllParam(*value != 0);
    }
    return;
  }
  const auto input = arrived(kPidInput);
  const auto output = arrived(kPidOutput);
  const auto inputChannel = arrived(kPidInputChannel);
  const auto outputChannel = arrived(kPidOutputChannel);
  if (!minTimeConstant && !input && !output && !inputChannel && !outputChannel) {
    return;
  }
  updatePidParam(minTimeConstant.value_or(params_.minTimeConstant), input.value_or(params_.input),
                 output.value_or(params_.output), inputChannel.value_or(params_.inputChannel),
                 outputChannel.value_or(params_.outputChannel));
}

bool PidAdvisor::toDevice() {
  const std::string index = std::to_string(indexParam_->getInt());
  const auto path = [&](const char* relative) { return NodePath(expand(relative, index)); };
  try {
    ClientSession& session = client();
    if (pllMode()) {
      session.setInt(path("/$device$/plls/$index$/autotimeconstant"), 0);
      session.setInt(path("/$device$/plls/$index$/autopid"), 0);
      session.setDouble(path("/$device$/plls/$index$/p"), pParam_->getDouble());
      session.setDouble(path("/$device$/plls/$index$/i"), iParam_->getDouble());
      session.setDouble(path("/$device$/plls/$index$/d"), dParam_->getDouble());
      session.setDouble(path("/$device$/plls/$index$/timeconstant"), demodTimeConstantParam_->getDouble());
      session.setInt(path("/$device$/plls/$index$/order"), demodOrderParam_->getInt());
      session.setInt(path("/$device$/plls/$index$/harmonic"), demodHarmonicParam_->getInt());
      return true;
    }
    session.setDouble(path("/$device$/pids/$index$/p"), pParam_->getDouble());
    session.setDouble(path("/$device$/pids/$index$/i"), iParam_->getDouble());
    session.setDouble(path("/$device$/pids/$index$/d"), dParam_->getDouble());
    if (!isNx4_) {
      session.setDouble(path("/$device$/pids/$index$/rate"), rateParam_->getDouble());
      session.setDouble(path("/$device$/pids/$index$/dlimittimeconstant"), dLimitParam_->getDouble());
    }
    session.setInt(path("/$device$/pids/$index$/demod/order"), demodOrderParam_->getInt());
    session.setDouble(path("/$device$/pids/$index$/demod/timeconstant"), demodTimeConstantParam_->getDouble());
    session.setInt(path("/$device$/pids/$index$/demod/harmonic"), demodHarmonicParam_->getInt());
    const int64_t source = dutSourceParam_->getInt();
    if (source != 3 && source != 4) {
      return true;
    }
    session.setDouble(path("/$device$/pids/$index$/center"), dutFcenterParam_->getDouble());
    if (params_.autoLimit == 0) {
      return true;
    }
    double limit;
    if (source == 4) {
      limit = 2 * bwParam_->getDouble();
    } else {
      const double q = dutQParam_->getDouble();
      const double f = dutFcenterParam_->getDouble();
      limit = std::min(0.5 * f, floatEqual(q, 0.0) ? 0.5 * f : 5 * f / q);
    }
    if (isNx4_) {
      session.setDouble(path("/$device$/pids/$index$/range"), limit);
    } else {
      session.setDouble(path("/$device$/pids/$index$/limitlower"), -limit);
      session.setDouble(path("/$device$/pids/$index$/limitupper"), limit);
    }
    return true;
  } catch (const Exception&) {
    LogRecord(Severity::warning) << "Could not access device in PID advisor during 'To Device' command.";
    return false;
  }
}

}  // namespace oxmira
