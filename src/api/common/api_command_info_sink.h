#pragma once
// Where a client session hands its command records (api_command_info.h): the command log of the API session
// implements it. The session calls only `push`, once per call and before the call goes to the connection; the
// sink copies what it keeps. A sink is destroyed through its concrete type by its owner, never through this
// interface, and outlives every session that points to it.

#include <cstdint>

namespace oxmira {

class ApiCommandInfo;

class ApiCommandInfoSink {
 public:
  virtual void suspendApiLogging() = 0;
  virtual void resumeApiLogging() = 0;
  virtual void push(const ApiCommandInfo& record) = 0;
  // False when a node-level record of `flag` (a LogFlags value) would not be logged now, so the session
  // need not build it (a get's record copies its path); true promises nothing, the sink still filters.
  virtual bool mayTakeNodeRecord(uint32_t flag) const noexcept {
    (void)flag;
    return true;
  }

 protected:
  ~ApiCommandInfoSink() = default;
};

}  // namespace oxmira
