#pragma once
// Where a client session hands its command records (api_command_info.h): the command log of the API session
// implements it. The session calls only `push`, once per call and before the call goes to the connection; the
// sink copies what it keeps. A sink is destroyed through its concrete type by its owner, never through this
// interface, and outlives every session that points to it.

namespace oxmira {

class ApiCommandInfo;

class ApiCommandInfoSink {
 public:
  virtual void suspendApiLogging() = 0;
  virtual void resumeApiLogging() = 0;
  virtual void push(const ApiCommandInfo& record) = 0;

 protected:
  ~ApiCommandInfoSink() = default;
};

}  // namespace oxmira
