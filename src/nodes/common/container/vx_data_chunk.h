#pragma once
// One chunk of node data: a run of values that belong together (the values of one poll, one triggered frame
// of a module, one segment of a recording) with its time record and its header.
//
// Chunks are held through std::shared_ptr so that several nodes can hold the same chunk object and whole
// chunks move between nodes without copying their values. Copying a chunk, in contrast, is deep: the copy
// gets its own elements and its own header object.

#include <cstddef>
#include <memory>
#include <vector>

#include "nodes/common/chunk_header.h"
#include "nodes/common/container/fwd.h"

namespace oxmira {

template <typename T>
class VxDataChunk {
 public:
  // An empty chunk: zero time record, no elements, a new default header.
  VxDataChunk() : header(std::make_shared<ChunkHeader>()) {}

  // A chunk of the one value: zero time record, a copy of the value, a new zeroed header of its own.
  explicit VxDataChunk(const T& value) : data{value}, header(std::make_shared<ChunkHeader>()) {}

  // Deep copy: time record and elements copied, the header copied into a new object (a default one when the
  // source has none).
  VxDataChunk(const VxDataChunk& other)
      : time(other.time),
        data(other.data),
        header(other.header ? std::make_shared<ChunkHeader>(*other.header)
                            : std::make_shared<ChunkHeader>()) {}

  VxDataChunk& operator=(const VxDataChunk&) = delete;

  bool empty() const noexcept { return data.empty(); }

  // The header, or an all-zero one for a chunk without header (which is allowed): every reader of a chunk's
  // header goes through here.
  const ChunkHeader& headerOrEmpty() const {
    static const ChunkHeader kEmpty{};
    return header ? *header : kEmpty;
  }

  // Removes every element (the storage stays allocated), zeroes the time record and gives the chunk a new
  // default header; the former header is released, not changed.
  void clear() {
    data.clear();
    time = ContinuousTime{};
    header = std::make_shared<ChunkHeader>();
  }

  // Gives back element storage that is much larger than `capacity`: nothing for a capacity of 20 or less, or
  // while the storage holds at most twice `capacity`; otherwise the storage shrinks to the elements held,
  // with room for at least `capacity`. No element is removed.
  void shrink(size_t capacity);

  // Takes `newHeader` (shared, not copied) while keeping a colour or name that a user edited in the former
  // header: those are written into `newHeader`, which other chunks may share.
  void setNonEditedHeaderFields(const std::shared_ptr<ChunkHeader>& newHeader);

  ContinuousTime time;
  std::vector<T> data;
  std::shared_ptr<ChunkHeader> header;
};

}  // namespace oxmira
