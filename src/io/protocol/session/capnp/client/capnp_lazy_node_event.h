#pragma once
// The lazy node event of a Cap'n Proto get reply.
//
// All events of one reply share the reply, which stays in the custody of the session's garbage collector and
// is freed on the event-loop thread after the last event is gone. Each event reads only its own entry of the
// reply's result list, on the consumer's thread, into the consumer's allocator: a value entry becomes one
// event of API level 6; an error entry raises ApiServerException with the server's code and message on every
// call (a not-found code included), and fails no other event of the reply. An event must not be used from
// two threads at once. Once its session is closed, populating raises ApiConnectionException.

#include "api/common/lazy_node_event.h"
#include "utils/kj/garbage_collector.h"

namespace oxmira {

template <class RawCapnpResponse>
class CapnProtoLazyNodeEvent final : public LazyNodeEvent {
 public:
  CapnProtoLazyNodeEvent(kj_asio::CrossThreadSharedPtr<RawCapnpResponse> reply, unsigned int index)
      : reply_(std::move(reply)), index_(index) {}

  // A second call after a value entry was populated raises VXInternalException "Unable to populate Event from
  // Node".
  VxEventHolder populate(VxEventAllocator& allocator) override;
  bool hasMoreData() const override { return !populated_; }

 private:
  kj_asio::CrossThreadSharedPtr<RawCapnpResponse> reply_;
  unsigned int index_;
  bool populated_ = false;
};

}  // namespace oxmira
