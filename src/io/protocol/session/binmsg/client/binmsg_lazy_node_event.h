#pragma once
// The lazy node event of a bulk get over the binary-message protocol: it keeps the received value message
// and decodes it only when the consumer asks, into the consumer's allocator.

#include "api/common/lazy_node_event.h"
#include "io/protocol/session/binmsg/client/unique_session_raw_sequence.h"

namespace oxmira {

class BinmsgLazyNodeEvent final : public LazyNodeEvent {
 public:
  explicit BinmsgLazyNodeEvent(UniqueSessionRawSequence message) : message_(std::move(message)) {}

  // A nominal-size event filled from the message; every call decodes it again. Raises
  // ApiConnectionException once the connection that received the message was closed.
  VxEventHolder populate(VxEventAllocator& allocator) override;
  bool hasMoreData() const override { return false; }

 private:
  UniqueSessionRawSequence message_;
};

}  // namespace oxmira
