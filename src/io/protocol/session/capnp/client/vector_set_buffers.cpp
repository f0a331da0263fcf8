#include "io/protocol/session/capnp/client/vector_set_buffers.h"

#include <algorithm>
#include <cstring>

#include "io/protocol/session/capnp/client/capnp_traits.h"
#include "io/protocol/session/common/raw_vector_data_view.h"

namespace oxmira {

VectorSetBuffers::Lease& VectorSetBuffers::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    retire();
    store_ = std::move(other.store_);
    words_ = kj::mv(other.words_);
    request_ = other.request_;
  }
  return *this;
}

VectorSetBuffers::Lease::~Lease() {
  retire();
}

void VectorSetBuffers::Lease::answered() {
  if (auto store = store_.lock(); store && words_.size() != 0) {
    --store->leased_;
  }
  words_ = nullptr;
}

void VectorSetBuffers::Lease::retire() {
  if (words_.size() == 0) {
    return;
  }
  // The place was reserved when the buffer was leased: retiring allocates nothing, so it cannot fail. Without
  // its store the RPC system that could still be writing the message is gone too: the buffer goes now.
  if (auto store = store_.lock()) {
    store->retired_.push_back(Retired{request_, kj::mv(words_)});
    --store->leased_;
  }
  words_ = nullptr;
}

VectorSetBuffers::Lease VectorSetBuffers::lease(const std::shared_ptr<VectorSetBuffers>& store,
                                                const RawVectorDataView& view) {
  const std::size_t size = view.byteSize();
  auto words = kj::heapArray<capnp::word>((size + sizeof(capnp::word) - 1) / sizeof(capnp::word));
  if (words.size() != 0) {
    // The message carries whole words: the bytes after the last element go out as zeros.
    std::memset(words.end() - 1, 0, sizeof(capnp::word));
    traits_detail::copyIntoFreshMemory(reinterpret_cast<std::uint8_t*>(words.begin()), view.data(), size);
    store->retired_.reserve(store->retired_.size() + store->leased_ + 1);
    ++store->leased_;
  }
  return Lease(store, kj::mv(words));
}

void VectorSetBuffers::answered(std::uint64_t request) {
  std::erase_if(retired_, [request](const Retired& retired) { return retired.request < request; });
}

std::size_t VectorSetBuffers::retiredBytes() const noexcept {
  std::size_t bytes = 0;
  for (const auto& retired : retired_) {
    bytes += retired.words.size() * sizeof(capnp::word);
  }
  return bytes;
}

}  // namespace oxmira
