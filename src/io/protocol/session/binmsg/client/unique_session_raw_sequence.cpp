#include "io/protocol/session/binmsg/client/unique_session_raw_sequence.h"

#include <utility>

#include "errors/client_exceptions.h"

namespace oxmira {

UniqueSessionRawSequence::UniqueSessionRawSequence(SessionRawSequence& record, std::weak_ptr<const void> session)
    : record_(&record), session_(std::move(session)) {
  record.set(SessionRawSequence::inUse);
}

UniqueSessionRawSequence::UniqueSessionRawSequence(UniqueSessionRawSequence&& other) noexcept
    : record_(std::exchange(other.record_, nullptr)), session_(std::move(other.session_)) {}

UniqueSessionRawSequence& UniqueSessionRawSequence::operator=(UniqueSessionRawSequence&& other) noexcept {
  if (this != &other) {
    reset();
    record_ = std::exchange(other.record_, nullptr);
    session_ = std::move(other.session_);
  }
  return *this;
}

const SessionRawSequence& UniqueSessionRawSequence::get() const {
  if (record_ == nullptr || session_.expired()) {
    throwWithLocation(ApiConnectionException("The connection that received this message was closed."));
  }
  return *record_;
}

void UniqueSessionRawSequence::reset() noexcept {
  if (record_ != nullptr && !session_.expired()) {
    record_->set(SessionRawSequence::released);
    record_->clear(SessionRawSequence::inUse);
  }
  record_ = nullptr;
  session_.reset();
}

}  // namespace oxmira
