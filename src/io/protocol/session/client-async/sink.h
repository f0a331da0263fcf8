#pragma once
// Where streamed values go.
//
// A `Sink` takes one value at a time; the value it is handed is valid only during the call, so a sink copies
// what it keeps. A `SinkManager` hands out the sink of a subscription group: the streaming server of each
// subscription pushes into the sink of its group. Both are used on the event-loop thread only.

#include "io/protocol/session/client/fwd.h"

#include <string>

namespace oxmira {

template <class T>
class Sink {
 public:
  // May throw: the streaming server's call then fails with the exception.
  virtual void push(T value) = 0;
  // The subscription of `path` ended: what it pushed and nobody took yet goes, so that a later subscription of
  // the same path never hands it out as its own. A sink that keeps nothing does nothing.
  virtual void dropQueued(const std::string& /*path*/) {}
  virtual ~Sink() = default;
};

template <class T>
class SinkManager {
 public:
  // The group's sink; throws for a group it does not know. The reference stays valid until the group is
  // deleted.
  virtual Sink<T>& getSink(SubscriptionGroupId group) = 0;
  virtual ~SinkManager() = default;
};

}  // namespace oxmira
