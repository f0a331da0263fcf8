#pragma once
// The buffers that large vector sets send their elements from.
//
// A large vector set copies the caller's elements once, into a buffer of this store, and its request
// references that buffer instead of holding the elements in message space (which the message would zero
// first and then copy into: two passes over the bytes instead of one). The caller's memory is read only
// while the set is built, never after.
//
// The hard part is the buffer's lifetime: a call that ends before its answer (cancelled, timed out, the
// session dropped) leaves a message that the RPC system may still be writing. So a buffer is freed only when
// its message has surely left:
// - when its own call's answer arrives, a result or a failure that the kernel sent (the kernel answers only a
// call it has read whole);
// - when it is retired (its call ended any other way: cancelled, or failed here as when the connection is
// lost), once the answer of a request numbered after it arrives:
//   messages leave in the order they were sent, so that request's message, and every one before it, was
//   written;
// - when the store goes. It must therefore outlive the RPC system that carries the messages (the connection
//   destroys the RPC system first); a lease whose store is gone frees its buffer at once.
// The retired buffers are those of calls that ended while their messages still waited to be written: no more
// than the RPC system itself holds queued, and all of them freed by the next answered set.
//
// Event-loop thread only.

#include <capnp/common.h>
#include <kj/array.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace oxmira {

class RawVectorDataView;

class VectorSetBuffers {
 public:
  // Below this many bytes a vector is copied into the message: its space there costs less than a buffer.
  static constexpr std::size_t kMinReferencedBytes = 64 * 1024;

  // One set's buffer. Moved into the continuation of the set's answer: `answered` frees it; destroyed
  // without that, it retires its buffer to the store.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // The copy of the elements: the view's bytes, at a word boundary.
    const std::uint8_t* data() const noexcept {
      return reinterpret_cast<const std::uint8_t*>(words_.begin());
    }
    bool empty() const noexcept { return words_.size() == 0; }
    // Numbers the lease's request, just before it is sent.
    void numberRequest(std::uint64_t request) noexcept { request_ = request; }
    // The set was answered: the buffer is freed now (the store's `answered` frees those retired before it).
    void answered();

   private:
    friend class VectorSetBuffers;
    Lease(std::weak_ptr<VectorSetBuffers> store, kj::Array<capnp::word> words)
        : store_(std::move(store)), words_(kj::mv(words)) {}
    void retire();

    std::weak_ptr<VectorSetBuffers> store_;
    kj::Array<capnp::word> words_;
    std::uint64_t request_ = 0;
  };

  // A lease holding a copy of the view's bytes (padded with zeros to whole words).
  static Lease lease(const std::shared_ptr<VectorSetBuffers>& store, const RawVectorDataView& view);

  // The number of the next request sent; numbers grow in the order the requests are sent.
  std::uint64_t numberRequest() noexcept { return nextRequest_++; }
  // Request `request` was answered: the buffers retired before it was sent are freed.
  void answered(std::uint64_t request);

  std::size_t retiredBuffers() const noexcept { return retired_.size(); }
  std::size_t retiredBytes() const noexcept;

 private:
  struct Retired {
    std::uint64_t request;
    kj::Array<capnp::word> words;
  };

  std::vector<Retired> retired_;
  // Leases holding a buffer: `retired_` has room for all of them.
  std::size_t leased_ = 0;
  std::uint64_t nextRequest_ = 0;
};

}  // namespace oxmira
