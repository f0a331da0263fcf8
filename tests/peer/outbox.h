#pragma once
// The ordered writer of one connection: every byte a connection sends goes through its outbox,
// which writes one item after the other, optionally in small pieces 2 ms apart (`dribble`), and
// ends the connection with a FIN or an RST after the items queued before.

#include <kj/async-io.h>
#include <kj/async.h>
#include <kj/timer.h>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>

#include "le_packer.h"

namespace oxmira::testpeer {

class Outbox {
 public:
  enum class End { Fin, Rst };
  struct Callbacks {
    std::function<void(End)> ended;                    // after the FIN, or when the RST is due
    std::function<void(const kj::Exception&)> failed;  // a write failed (the client is gone)
  };

  Outbox(kj::AsyncIoStream& stream, kj::Timer& timer, kj::TaskSet& tasks, Callbacks callbacks);

  // Pieces of every later write (0: whole items).
  void setDribble(size_t piece) { dribble_ = piece; }
  // Queues bytes; `piece` above 0 dribbles this item whatever the connection's setting.
  void write(Bytes bytes, size_t piece = 0);
  // Queues a copy of `bytes`, joining the last item that waits when there is one.
  void write(std::span<const uint8_t> bytes);
  void end(End how);
  // Runs `done` once everything queued before has been written (never when the connection ends or
  // fails first).
  void whenWritten(std::function<void()> done);
  // Ends the connection without writing what is still queued (a write in flight completes its
  // current piece).
  void endNow(End how);
  size_t queuedBytes() const { return queuedBytes_; }
  // Nothing more is written (ended or failed).
  bool finished() const { return finished_; }
  bool idle() const { return queue_.empty(); }

 private:
  struct Item {
    Bytes bytes;
    size_t offset = 0;
    size_t piece = 0;
    std::optional<End> end;
    std::function<void()> done;
  };

  void start();
  kj::Promise<void> pump();
  // The last item, when it waits behind a write in flight and may take more bytes; null otherwise.
  Item* joinable();

  kj::AsyncIoStream& stream_;
  kj::Timer& timer_;
  kj::TaskSet& tasks_;
  Callbacks callbacks_;
  std::deque<Item> queue_;
  size_t dribble_ = 0;
  size_t queuedBytes_ = 0;
  bool pumping_ = false;
  bool abandon_ = false;
  bool finished_ = false;
};

}  // namespace oxmira::testpeer
