#pragma once
// The subscription groups of one broker connection, each with its fair queue.
//
// Group 1 is the default group: it exists as long as the manager and cannot be deleted. Further groups are
// created with fresh ids (never one given out before) and deleted on request. The manager is the sink
// manager through which new subscriptions find their group's queue, the place where polls find the queue
// they drain, and the place where a per-device cut-off time is applied after a sync.
//
// Threads: everything runs on the event-loop thread, except `createSubscriptionGroup`, which the blocking
// layer calls on callers' threads. One mutex guards the group table and the id counter, and every operation
// takes it, so that call never races the loop. The fair queues themselves are used on the loop only.
//
// A deleted group's queue is closed (its values freed, its waiting polls woken) but its shell is kept until
// the manager goes, since streaming servers and pending polls may still hold references to it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <kj/timer.h>

#include "device/types/fwd.h"
#include "io/protocol/session/client-async/fair_queue.h"
#include "io/protocol/session/client/fwd.h"

enum VXAPIVersion_enum : uint32_t;

namespace oxmira {

class SubscriptionGroupManager final : public StreamedValueSinkManager {
 public:
  // The byte cap the broker gives every path queue.
  static constexpr unsigned long long defaultByteCap = 320000000;

  SubscriptionGroupManager(kj::Timer& timer, VXAPIVersion_enum apiLevel, unsigned long long byteCap,
                           ReportStreamingError reportStreamingError);
  ~SubscriptionGroupManager() override;

  // A new, empty group: 2 on the first call, then 3, ... Any thread.
  SubscriptionGroupId createSubscriptionGroup();
  // Deletes the group with its queued values. Group 1 is refused with an info record, an unknown id with an
  // error record; nothing is thrown.
  void deleteSubscriptionGroup(SubscriptionGroupId group);
  // VXAPIException 0x801F "Subscription group with id {} was not found" for an unknown id.
  FairQueue& getQueue(SubscriptionGroupId group);
  StreamedValueSink& getSink(SubscriptionGroupId group) override;
  // In every group, ascending by id, makes `timestamp` the cut-off time of every path queue under the device.
  void filterDataOlderThan(const DeviceSerial& serial, unsigned long long timestamp);
  // In every group, drops every value queued now (values received later are kept).
  void dropQueuedData();

 private:
  std::unique_ptr<FairQueue> makeQueue() const;

  const unsigned long long byteCap_;
  kj::Timer& timer_;
  const VXAPIVersion_enum apiLevel_;
  const ReportStreamingError reportStreamingError_;
  mutable std::mutex lock_;
  std::uint64_t nextId_ = 1;
  std::map<SubscriptionGroupId, std::unique_ptr<FairQueue>> groups_;
  std::vector<std::unique_ptr<FairQueue>> closed_;
};

}  // namespace oxmira
