// Transactions, synchronisation and device operations over the binary-message connection.

#include <algorithm>
#include <mutex>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/binmsg/client/reply_status.h"
#include "io/protocol/session/binmsg/client/set_reply_processors.h"
#include "io/protocol/session/binmsg/client/unique_session_raw_sequence.h"
#include "io/protocol/session/binmsg/server/io_session_raw.h"
#include "io/protocol/session/client/execution_flow.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "utils/path/node_path.h"
#include "utils/scope_exit.h"
#include "utils/statistics.h"
#include "utils/typed_value.h"

namespace oxmira {

using session_protocol::MessageReference;
using session_protocol::MessageType;

namespace {

constexpr uint8_t transactionBegin = 0;
constexpr uint8_t transactionEnd = 1;
constexpr std::chrono::milliseconds echoPollTimeout{2};
constexpr std::chrono::milliseconds echoSettleTime{40};

// The echo values of all connections come from one generator.
uint32_t drawEchoValue() {
  static std::mutex mutex;
  static RandomGenerator generator;
  std::lock_guard lock(mutex);
  return generator.nextUint32();
}

NodePath echoReadPath(const std::string& device) {
  return NodePath("/" + device + "/status/echoread");
}

}  // namespace

// ---- transactions ----

void BinmsgConnection::beginTransaction() {
  const CurrentCall current = enterCall("beginTransaction");
  if (nx4Server_) {
    return;
  }
  if (transactionTimeoutSupport_) {
    socket().write(MessageType::beginTransactionRequest, 0);
  } else {
    appendToMessage(transactionBegin);
    socket().write(MessageType::transactionControl, 0);
  }
  fetchData();
}

void BinmsgConnection::endTransaction() {
  const CurrentCall current = enterCall("endTransaction");
  const ScopeExit clearProcessors([this] {
    deferredSetReplies_.clear();
    deferredSetOrder_.clear();
  });
  if (nx4Server_) {
    syncNx4();
    return;
  }
  const MessageReference reference = nextReference();
  if (transactionTimeoutSupport_) {
    appendToMessage(defaultTransactionTimeout);
    socket().write(MessageType::endTransactionRequest, reference);
  } else {
    appendToMessage(transactionEnd);
    socket().write(MessageType::transactionControl, reference);
  }
  socket().flush();
  {
    const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeouts_.sync);
    checkReplyType(*reply, MessageType::transactionReply);
  }
  // Judged in the order the sets were sent, so the first failing set is the one reported.
  for (const uint16_t setReference : deferredSetOrder_) {
    SetReplyProcessor& processor = *deferredSetReplies_.at(setReference);
    if (processor.empty()) {
      logging::detail::LogRecord(logging::Severity::warning,
                                 "{} was set in a transaction, but no reply was received.",
                                 processor.path().string());
    }
    processor.outcome();
  }
}

// ---- synchronisation ----

void BinmsgConnection::sync() {
  const CurrentCall current = enterCall("sync");
  if (nx4Server_) {
    syncNx4();
  } else {
    syncImpl();
  }
}

void BinmsgConnection::syncImpl() {
  const MessageReference reference = sendRequest(MessageType::syncRequest);
  {
    const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeouts_.sync);
    checkReplyType(*reply, MessageType::syncReply);
  }
  dropPendingData(false);
}

void BinmsgConnection::echoDevice(const DeviceSerial& serial) {
  const CurrentCall current = enterCall("echoDevice");
  if (nx4Server_) {
    echoDevicesNx4({serial.toStringLowerCase()});
  } else {
    syncImpl();
  }
}

void BinmsgConnection::syncNx4() {
  std::vector<std::string> devices;
  for (auto& name : listNodes(NodePaths(std::string()), 0)) {
    if (name.size() >= 3 && name.compare(0, 3, "dev") == 0) {
      devices.push_back(std::move(name));
    }
  }
  echoDevicesNx4(devices);
}

void BinmsgConnection::echoDevicesNx4(const std::vector<std::string>& devices) {
  const uint32_t value = drawEchoValue();
  size_t subscribed = 0;
  try {
    for (const auto& device : devices) {
      doSubscribe(echoReadPath(device), true);
      ++subscribed;
      setIntegerData(NodePath("/" + device + "/status/echowrite"), value, SetValueMode::asynchronous);
    }
    waitResponseNx4(devices, value);
  } catch (...) {
    // No echo-read node stays subscribed after a failed round trip; the first failure is the one raised.
    for (size_t i = 0; i < subscribed && isConnected(); ++i) {
      try {
        doSubscribe(echoReadPath(devices[i]), false);
      } catch (const std::exception& e) {
        logging::tryLog(logging::Severity::debug,
                        "Unsubscribing " + echoReadPath(devices[i]).string() + " failed: " + e.what());
      }
    }
    throw;
  }
  for (const auto& device : devices) {
    doSubscribe(echoReadPath(device), false);
  }
  steadySleep(echoSettleTime);
}

void BinmsgConnection::waitResponseNx4(const std::vector<std::string>& devices, int64_t value) {
  // One event for the whole wait, reused by every poll.
  auto storage = std::unique_ptr<VXEvent>(static_cast<VXEvent*>(::operator new(sizeof(VXEvent))));
  StaticallySizedVxEventAllocator allocator(*storage);
  std::vector<std::string> echoPaths;
  for (const auto& device : devices) {
    echoPaths.push_back(echoReadPath(device).string());
  }
  std::vector<bool> answered(devices.size(), false);
  const auto deadline = TimeTracker::Clock::now() + timeouts_.echo;
  const BlockingExecutionFlow flow;
  while (true) {
    const auto result = pollWithYield(SubscriptionGroupId(1), allocator, echoPollTimeout, flow);
    if (result && result->valueType() == VX_VALUE_TYPE_INTEGER_DATA) {
      const VXEvent& event = result->rawEvent();
      const auto* values = reinterpret_cast<const int64_t*>(event.payload);
      for (uint32_t i = 0; i < boundedRecordCount(event, sizeof(int64_t)); ++i) {
        if (values[i] != value) {
          continue;
        }
        const std::string path = getPathLower(event);
        for (size_t device = 0; device < devices.size(); ++device) {
          if (!answered[device] && path == echoPaths[device]) {
            answered[device] = true;
            break;
          }
        }
        break;
      }
    }
    if (std::all_of(answered.begin(), answered.end(), [](bool done) { return done; })) {
      return;
    }
    if (TimeTracker::Clock::now() > deadline) {
      raiseTimeout(timeouts_.echo);
    }
  }
}

// ---- devices ----

void BinmsgConnection::sendDeviceRequest(MessageType type, MessageType replyType, std::chrono::milliseconds timeout) {
  const MessageReference reference = sendRequest(type);
  const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeout);
  checkReplyType(*reply, replyType);
}

void BinmsgConnection::updateDevices() {
  const CurrentCall current = enterCall("updateDevices");
  sendDeviceRequest(MessageType::updateDevicesRequest, MessageType::updateDevicesReply, timeouts_.reply);
}

void BinmsgConnection::connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                                     const std::string& parameters) {
  const CurrentCall current = enterCall("connectDevice");
  appendStringToMessage(serial.toString());
  appendStringToMessage(interface.value());
  appendStringToMessage(parameters);
  sendDeviceRequest(MessageType::connectDeviceRequest, MessageType::connectDeviceReply, timeouts_.device);
}

void BinmsgConnection::disconnectDevice(const DeviceSerial& serial) {
  const CurrentCall current = enterCall("disconnectDevice");
  appendStringToMessage(serial.toString());
  sendDeviceRequest(MessageType::disconnectDeviceRequest, MessageType::disconnectDeviceReply, timeouts_.device);
}

}  // namespace oxmira
