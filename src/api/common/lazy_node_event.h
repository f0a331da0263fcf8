#pragma once
// A node event that is decoded only when its consumer asks for it.
//
// Bulk gets return one `LazyNodeEvent` per node: the connection keeps the received reply and each lazy event
// builds its node's event record on the consumer's thread, into the allocator the consumer hands in. The
// consumer calls `populate` and then `hasMoreData`, and repeats while it answers true; every `populate` yields
// one event. Each connection kind provides its own implementation. Users include
// api/common/event_allocator.h for the holder and the allocators.

namespace oxmira {

class VxEventAllocator;
class VxEventHolder;

class LazyNodeEvent {
 public:
  virtual ~LazyNodeEvent() = default;

  virtual VxEventHolder populate(VxEventAllocator& allocator) = 0;
  virtual bool hasMoreData() const = 0;
};

}  // namespace oxmira
