#pragma once
// The asynchronous requests of a session whose replies are still to come.
//
// Subscribe, unsubscribe and get-as-event requests can go out under a 32-bit tag; their replies arrive later
// in the poll data of the default group. Whoever reads the replies (the poll commands, the get over poll)
// looks the request up by tag, checks it and erases it. Requests without a reply within 60 s are dropped by
// `eraseExpired` and logged, except get-as-event requests of streaming nodes, which are expected to stay
// silent. The container has no lock: it is used on the thread that runs the session's operation.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/common/vx_event.h"
#include "utils/time.h"

namespace oxmira {

struct AsyncRequest {
  AsyncRequest(ApiAsyncCommand command, std::string path, uint32_t tag)
      : command(command), path(std::move(path)), tag(tag) {}

  ApiAsyncCommand command;
  std::string path;
  // 0 marks the empty request that lookups return when they find nothing.
  uint32_t tag;
  IntervalTimer timer;
};

class AsyncRequestsContainer {
 public:
  // How long a request waits for its reply.
  static constexpr std::chrono::milliseconds defaultRequestTimeout{60000};

  explicit AsyncRequestsContainer(std::chrono::milliseconds requestTimeout = defaultRequestTimeout)
      : requestTimeout_(requestTimeout) {}

  // Tracks a request whose expiry runs on `tracker` (updated to now). A tag that is already tracked keeps
  // its older request in the index; the new one can then only expire. A tracker that is not shared throws
  // std::bad_weak_ptr.
  void addRequest(std::shared_ptr<TimeTracker>& tracker, ApiAsyncCommand command, const std::string& path,
                  uint32_t tag);
  // The tracked request of the tag, or the empty request (tag 0, command 0, no path).
  AsyncRequest& getByTag(uint32_t tag);
  // Removes the tracked request of the tag; nothing when none.
  void eraseByTag(uint32_t tag);
  bool empty() const noexcept { return requests_.empty(); }
  size_t size() const noexcept { return requests_.size(); }
  // Updates the tracker to now, then drops the oldest requests whose time-out has passed, logging each at error
  // unless it is a get-as-event request of a streaming node.
  void eraseExpired(std::shared_ptr<TimeTracker>& tracker);

 private:
  using List = std::list<AsyncRequest>;
  using Index = std::map<uint32_t, List::iterator>;

  void forgetLookup() noexcept { lastLookup_.reset(); }

  std::chrono::milliseconds requestTimeout_;
  AsyncRequest emptyRequest_{ApiAsyncCommand{0}, std::string(), 0};
  List requests_;
  Index index_;
  // The last getByTag, so that an eraseByTag of the same tag right after it needs no second search.
  std::optional<std::pair<uint32_t, Index::iterator>> lastLookup_;
};

// What settling one asynchronous reply found.
struct SettledReply {
  // The reply's tag was tracked (and its request is now erased).
  bool tracked = false;
  // The reply carried a non-zero result code; `path` is then the request's path.
  bool failed = false;
  std::string path;
};

// Settles one reply against the container: an untracked tag is logged at error ("<prefix>no request tracking
// with tag=..."), a command that differs from the request's and a non-zero result code are logged at error,
// and the tracked request is erased. `prefix` is "ASYNC: " for polls, "Get: " for the get over poll.
SettledReply settleAsyncReply(AsyncRequestsContainer& requests, const VXAsyncReply& reply,
                              std::string_view eventPath, std::string_view prefix);

// True when the whole path is a streaming node whose get-as-event requests go unanswered.
bool isSilentStreamingNode(const std::string& path);

}  // namespace oxmira
