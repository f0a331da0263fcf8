#include "io/protocol/session/client-async/subscription_group_manager.h"

#include <fmt/format.h>

#include <utility>

#include "device/types/device_serial.h"
#include "errors/exception.h"
#include "io/protocol/session/capnp/client/capnp_api_deserializer.h"
#include "logging/log_record.h"

namespace oxmira {

SubscriptionGroupManager::SubscriptionGroupManager(kj::Timer& timer, VXAPIVersion_enum apiLevel,
                                                   unsigned long long byteCap,
                                                   ReportStreamingError reportStreamingError)
    : byteCap_(byteCap), timer_(timer), apiLevel_(apiLevel), reportStreamingError_(reportStreamingError) {
  groups_.emplace(SubscriptionGroupId(1), makeQueue());
}

SubscriptionGroupManager::~SubscriptionGroupManager() = default;

std::unique_ptr<FairQueue> SubscriptionGroupManager::makeQueue() const {
  return std::make_unique<FairQueue>(timer_, std::make_unique<CapnpApiDeserializer>(apiLevel_), byteCap_,
                                     reportStreamingError_);
}

SubscriptionGroupId SubscriptionGroupManager::createSubscriptionGroup() {
  auto queue = makeQueue();
  std::lock_guard guard(lock_);
  const SubscriptionGroupId id(++nextId_);
  groups_.emplace(id, std::move(queue));
  return id;
}

void SubscriptionGroupManager::deleteSubscriptionGroup(SubscriptionGroupId group) {
  if (group.value() == 1) {
    logging::detail::LogRecord(logging::Severity::info)
        << "Cannot delete the default subscription group. Ignoring request.";
    return;
  }
  std::lock_guard guard(lock_);
  auto found = groups_.find(group);
  if (found == groups_.end()) {
    logging::detail::LogRecord(logging::Severity::error)
        << "Subscription group with id " << group.value() << " was not found. Ignoring request";
    return;
  }
  // Streaming servers and pending polls may still refer to the queue: free its values now, keep its shell.
  found->second->close();
  closed_.push_back(std::move(found->second));
  groups_.erase(found);
}

FairQueue& SubscriptionGroupManager::getQueue(SubscriptionGroupId group) {
  std::lock_guard guard(lock_);
  auto found = groups_.find(group);
  if (found == groups_.end()) {
    throw VXAPIException(fmt::format("Subscription group with id {} was not found", group.value()),
                         make_error_code(VX_ERROR_INVALID_ARGUMENT));
  }
  return *found->second;
}

StreamedValueSink& SubscriptionGroupManager::getSink(SubscriptionGroupId group) {
  return getQueue(group);
}

void SubscriptionGroupManager::filterDataOlderThan(const DeviceSerial& serial, unsigned long long timestamp) {
  const std::string device = serial.toStringLowerCase();
  std::lock_guard guard(lock_);
  for (auto& [id, queue] : groups_) {
    queue->visit(device, [timestamp](FairQueue::PathQueue& path) { path.filterDataOlderThan(timestamp); });
  }
}

void SubscriptionGroupManager::dropQueuedData() {
  std::lock_guard guard(lock_);
  for (auto& [id, queue] : groups_) {
    queue->visit("*", [](FairQueue::PathQueue& path) { path.clear(); });
  }
}

}  // namespace oxmira
