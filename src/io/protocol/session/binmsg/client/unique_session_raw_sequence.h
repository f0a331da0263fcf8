#pragma once
// The move-only owner of one received message.
//
// Taking a message marks it in use, so no scan of the queue treats it as ready; dropping the owner marks it
// released and no longer in use, so the queue may let it go. Reply waits return one; lazily decoded node
// events and deferred set replies keep theirs. The message and the bytes behind it belong to the session
// that received it: once that session is closed the owner holds nothing any more, and reading through it
// raises ApiConnectionException instead of touching freed memory.

#include <memory>

#include "io/protocol/session/binmsg/server/session_raw_sequence.h"

namespace oxmira {

class UniqueSessionRawSequence {
 public:
  UniqueSessionRawSequence() = default;
  // Takes `record` of the session whose lifetime `session` follows.
  UniqueSessionRawSequence(SessionRawSequence& record, std::weak_ptr<const void> session);
  UniqueSessionRawSequence(UniqueSessionRawSequence&& other) noexcept;
  UniqueSessionRawSequence& operator=(UniqueSessionRawSequence&& other) noexcept;
  UniqueSessionRawSequence(const UniqueSessionRawSequence&) = delete;
  UniqueSessionRawSequence& operator=(const UniqueSessionRawSequence&) = delete;
  ~UniqueSessionRawSequence() { reset(); }

  explicit operator bool() const noexcept { return record_ != nullptr; }
  // The message; throws ApiConnectionException when its session was closed (or nothing is held).
  const SessionRawSequence& get() const;
  const SessionRawSequence& operator*() const { return get(); }
  const SessionRawSequence* operator->() const { return &get(); }
  // Releases the message now.
  void reset() noexcept;

 private:
  SessionRawSequence* record_ = nullptr;
  std::weak_ptr<const void> session_;
};

}  // namespace oxmira
