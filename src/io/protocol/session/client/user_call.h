#pragma once
// The call of the user that the calling thread carries out, as a connection's words about it need it.
//
// A connection names its operations for what they carry: getBinaryData serves getString and getByte, getNodes
// serves get. What it says of a call that runs out of time names the call as the user made it, with its path.
// The client session names the user's call for the operation that carries it, for as long as the scope lives:
//
//   const UserCall named("getString", "getBinaryData");
//   conn().getBinaryData(path);  // its time-out: "... No answer to getString of /dev1234/features/serial ..."
//
// A call may wait before the session takes it (behind the calls of other threads on one server object); its bound
// counts from when it was made. The caller that queues it tells how long it waited, and the first operation of the
// call that waits for an answer takes that time as spent of its bound:
//
//   const CallWaitedBefore waited(std::chrono::steady_clock::now() - made);
//   session.getDouble(path);  // its wait for the answer lasts the bound less `waited`
//
// Both are thread-local and nest: the innermost scope counts.

#include <chrono>
#include <string>
#include <string_view>

namespace oxmira {

class UserCall {
 public:
  // `name` names the call of the connection's operation `operation` (its own name) while the scope lives; both
  // must outlive it.
  UserCall(std::string_view name, std::string_view operation) noexcept;
  // The scope `carried` of another thread (or none) on this one, for an operation that this thread starts on
  // that thread's behalf (an event loop's thread starting a blocking call's operation): its refusals name the
  // user's call as the caller's thread would. `carried` must outlive this scope.
  explicit UserCall(const UserCall* carried) noexcept;
  ~UserCall();
  UserCall(const UserCall&) = delete;
  UserCall& operator=(const UserCall&) = delete;

  // The call that the operation `operation` of the calling thread carries out, on `path`: the name a scope gives
  // it ("getString"), else `operation` as callName tells it, followed by " of " and `path` when that is not empty
  // ("getString of /dev1234/features/serial").
  static std::string describe(std::string_view operation, std::string_view path);
  // The same, read from the scope that was innermost when `innermost()` returned it (it may be read on
  // another thread while this thread waits in the operation).
  static std::string describe(const UserCall* scope, std::string_view operation, std::string_view path);
  // The innermost scope of the calling thread, or null.
  static const UserCall* innermost() noexcept;

 private:
  std::string_view name_;
  std::string_view operation_;
  const UserCall* outer_;
};

class CallWaitedBefore {
 public:
  explicit CallWaitedBefore(std::chrono::steady_clock::duration waited) noexcept;
  ~CallWaitedBefore();
  CallWaitedBefore(const CallWaitedBefore&) = delete;
  CallWaitedBefore& operator=(const CallWaitedBefore&) = delete;

  // What the calling thread's call waited before the session took it, in whole milliseconds toward zero, once:
  // later operations of the same call count from their own start. Zero without a scope.
  static std::chrono::milliseconds take() noexcept;

 private:
  std::chrono::steady_clock::duration waited_;
  CallWaitedBefore* outer_;
};

}  // namespace oxmira
