#include "outbox.h"

namespace oxmira::testpeer {

Outbox::Outbox(kj::AsyncIoStream& stream, kj::Timer& timer, kj::TaskSet& tasks, Callbacks callbacks)
    : stream_(stream), timer_(timer), tasks_(tasks), callbacks_(std::move(callbacks)) {}

Outbox::Item* Outbox::joinable() {
  // Bytes queued behind a write in flight join the last item that waits, so that the many small replies of
  // one read (a vector's acknowledgements) leave in one write instead of one each.
  if (queue_.size() <= (pumping_ ? 1u : 0u)) return nullptr;
  Item& last = queue_.back();
  return last.piece == 0 && !last.end && !last.done && last.offset == 0 ? &last : nullptr;
}

void Outbox::write(Bytes bytes, size_t piece) {
  if (finished_ || bytes.empty()) return;
  queuedBytes_ += bytes.size();
  if (Item* last = piece == 0 ? joinable() : nullptr) {
    last->bytes.insert(last->bytes.end(), bytes.begin(), bytes.end());
    return;
  }
  queue_.push_back(Item{std::move(bytes), 0, piece, std::nullopt, {}});
  start();
}

void Outbox::write(std::span<const uint8_t> bytes) {
  if (finished_ || bytes.empty()) return;
  if (Item* last = joinable()) {
    queuedBytes_ += bytes.size();
    last->bytes.insert(last->bytes.end(), bytes.begin(), bytes.end());
    return;
  }
  write(Bytes(bytes.begin(), bytes.end()));
}

void Outbox::end(End how) {
  if (finished_) return;
  queue_.push_back(Item{{}, 0, 0, how, {}});
  start();
}

void Outbox::whenWritten(std::function<void()> done) {
  if (finished_) return;
  queue_.push_back(Item{{}, 0, 0, std::nullopt, std::move(done)});
  start();
}

void Outbox::endNow(End how) {
  if (finished_) return;
  // The front item may be in a write: it stays until that write completes.
  while (queue_.size() > (pumping_ ? 1u : 0u)) queue_.pop_back();
  abandon_ = pumping_;
  queuedBytes_ = 0;
  queue_.push_back(Item{{}, 0, 0, how, {}});
  start();
}

void Outbox::start() {
  if (pumping_) return;
  pumping_ = true;
  // A write to a client that has gone fails at once: evalNow turns that into this outbox's failure instead of
  // an exception in the caller (the emission ticker, which streams to every connection).
  tasks_.add(kj::evalNow([this]() { return pump(); }).catch_([this](kj::Exception&& e) {
    pumping_ = false;
    finished_ = true;
    queue_.clear();
    if (callbacks_.failed) callbacks_.failed(e);
  }));
}

kj::Promise<void> Outbox::pump() {
  if (queue_.empty() || finished_) {
    pumping_ = false;
    return kj::READY_NOW;
  }
  auto& item = queue_.front();
  if (item.done) {
    auto done = std::move(item.done);
    queue_.pop_front();
    done();
    return pump();
  }
  if (item.end) {
    const End how = *item.end;
    finished_ = true;
    pumping_ = false;
    queue_.clear();
    if (how == End::Fin) stream_.shutdownWrite();
    if (callbacks_.ended) callbacks_.ended(how);
    return kj::READY_NOW;
  }
  const size_t piece = item.piece ? item.piece : dribble_;
  const size_t left = item.bytes.size() - item.offset;
  const size_t n = piece ? std::min(piece, left) : left;
  return stream_.write(item.bytes.data() + item.offset, n).then([this, n, piece]() -> kj::Promise<void> {
    auto& front = queue_.front();
    front.offset += n;
    queuedBytes_ -= std::min(queuedBytes_, n);
    if (front.offset >= front.bytes.size() || abandon_) {
      abandon_ = false;
      queue_.pop_front();
    }
    if (piece && !queue_.empty()) {
      return timer_.afterDelay(2 * kj::MILLISECONDS).then([this]() { return pump(); });
    }
    return pump();
  });
}

}  // namespace oxmira::testpeer
