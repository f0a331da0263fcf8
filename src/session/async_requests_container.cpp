/*
 * Tracks tagged requests until a reply settles them or their time runs out. A list holds them in
 * order of arrival, and an index maps a tag to its list position, which stays valid while other
 * entries come and go. settleAsyncReply looks a request up, checks the reply and erases the
 * request, in that order.
 */
#include "session/async_requests_container.h"

#include "logging/log_record.h"
#include "utils/regex.h"

namespace oxmira {

void AsyncRequestsContainer::addRequest(std::shared_ptr<TimeTracker>& tracker, ApiAsyncCommand command,
                                        const std::string& path, uint32_t tag) {
  // A remembered miss of this tag holds index_.end(); if kept, it would make the next eraseByTag
  // overlook the new request.
  forgetLookup();
  auto position = requests_.emplace(requests_.end(), command, path, tag);
  try {
    tracker->updateTime();
    position->timer = tracker->startIntervalTimer(requestTimeout_, 0);
    position->timer.updateExpiryPoint();
  } catch (...) {
    // The index has no entry yet, so removing the list entry undoes the whole addition.
    requests_.erase(position);
    throw;
  }
  // With tag 7 added twice the index keeps the first; once that is erased, getByTag(7) finds
  // nothing although the second is still listed.
  index_.emplace(tag, position);
}

AsyncRequest& AsyncRequestsContainer::getByTag(uint32_t tag) {
  const auto found = index_.find(tag);
  lastLookup_.emplace(tag, found);
  // Misses share the one emptyRequest_, so do not write to it; a reference to a hit ends when that
  // request is erased.
  return found == index_.end() ? emptyRequest_ : *found->second;
}

void AsyncRequestsContainer::eraseByTag(uint32_t tag) {
  // A remembered miss is reused too, as index_.end().
  const auto found = lastLookup_ && lastLookup_->first == tag ? lastLookup_->second : index_.find(tag);
  forgetLookup();
  if (found == index_.end()) {
    return;
  }
  requests_.erase(found->second);
  index_.erase(found);
}

void AsyncRequestsContainer::eraseExpired(std::shared_ptr<TimeTracker>& tracker) {
  tracker->updateTime();
  while (!requests_.empty()) {
    auto oldest = requests_.begin();
    // One time-out serves all requests and new ones join at the end, so the first that is still
    // running ends the scan.
    if (!oldest->timer.expired()) {
      return;
    }
    forgetLookup();
    if (!(oldest->command == kAsyncGetAsEvent && isSilentStreamingNode(oldest->path))) {
      logging::detail::LogRecord(logging::Severity::error)
          << "ASYNC: no reply for tag=" << oldest->tag << " within timeout=" << toString(toHigherRep(requestTimeout_))
          << ", cmd=" << static_cast<unsigned>(oldest->command) << ", path=" << oldest->path
          << " - stop tracking";
    }
    // Only the index entry that points at this very request goes: a younger duplicate of the tag may own it.
    const auto entry = index_.find(oldest->tag);
    if (entry != index_.end() && entry->second == oldest) {
      index_.erase(entry);
    }
    requests_.erase(oldest);
  }
}

SettledReply settleAsyncReply(AsyncRequestsContainer& requests, const VXAsyncReply& reply,
                              std::string_view eventPath, std::string_view prefix) {
  using logging::Severity;
  using logging::detail::LogRecord;
  SettledReply result;
  const AsyncRequest& request = requests.getByTag(reply.tag);
  // Tag 0 means not found, so requests to be settled here need a non-zero tag.
  if (request.tag == 0) {
    LogRecord(Severity::error) << prefix << "no request tracking with tag=" << reply.tag << ", cmd=" << reply.command
                               << " on path '" << eventPath << "'.";
    return result;
  }
  result.tracked = true;
  // A mismatch is only logged: the request still counts as tracked and is erased below.
  if (static_cast<uint16_t>(request.command) != reply.command) {
    LogRecord(Severity::error) << prefix << "cmd=" << reply.command << " in reply with tag=" << reply.tag
                               << " does not match cmd=" << static_cast<unsigned>(request.command)
                               << " in the request with the same tag";
  }
  if (reply.resultCode != 0) {
    LogRecord(Severity::error) << prefix << "got error=" << reply.resultCode << " reply for request with tag="
                               << reply.tag << ", cmd=" << reply.command << ", path=" << request.path;
    result.failed = true;
    // Copied because eraseByTag destroys the entry that `request` refers to.
    result.path = request.path;
  }
  requests.eraseByTag(reply.tag);
  return result;
}

// The match is case-sensitive and covers the whole path: `/dev12/demods/0/sample' matches,
// `/dev12/demods/0/sample/x' does not.
bool isSilentStreamingNode(const std::string& path) {
  static const boost::regex pattern(
      "/dev[0-9]+/(aucarts/[0-9]+/sample|aupolars/[0-9]+/sample|auxins/[0-9]+/sample|boxcars/[0-9]+/sample|"
      "cnts/[0-9]+/sample|demods/[0-9]+/sample|dios/[0-9]+/input|imps/[0-9]+/sample|inputpwas/[0-9]+/wave|"
      "outputpwas/[0-9]+/wave|pids/[0-9]+/stream/(shift|value|error)|scopes/[0-9]+/stream/sample|"
      "scopes/[0-9]+/wave|stats/cmdstream/packetslost|stats/datastream/packetslost)");
  return boost::regex_match(path, pattern);
}

}  // namespace oxmira
