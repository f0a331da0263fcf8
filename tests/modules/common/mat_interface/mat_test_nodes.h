#pragma once
// Node data for the MAT writer tests, and reading the elements the writer builds.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_test_bytes.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/container/vx_data_chunk.h"

namespace oxmira::mat::testing {

// A chunk of the values with a default header whose grid is rows x cols.
template <typename T>
VxDataChunk<T> chunkOf(std::vector<T> values, uint32_t gridRows = 0, uint32_t gridCols = 0) {
  VxDataChunk<T> chunk;
  chunk.data = std::move(values);
  chunk.header->gridRows = gridRows;
  chunk.header->gridCols = gridCols;
  return chunk;
}

// A node holding the chunks in order.
template <typename T>
std::shared_ptr<VxData<T>> nodeOf(std::vector<VxDataChunk<T>> chunks, bool chunked = false,
                                  bool hasTimestamp = true) {
  auto node = std::make_shared<VxData<T>>(hasTimestamp);
  for (const auto& chunk : chunks) {
    node->pushBackChunk(chunk);
  }
  node->setChunked(chunked);
  return node;
}

inline std::pair<uint64_t, uint64_t> dims(const MATBase::Ptr_t& element) {
  const MATDimension* d = arrayDimension(*element);
  if (d == nullptr) {
    throw std::runtime_error("element without dimensions");
  }
  return {d->rows(), d->cols()};
}

// Entry `entry` of the structure's field `name`.
inline const MATBase::Ptr_t& field(const MATBase::Ptr_t& structure, const std::string& name,
                                   size_t entry = 0) {
  const auto& s = as<MATStruct>(structure);
  const auto& names = s.fieldNames();
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) {
    throw std::runtime_error("no field " + name);
  }
  return s.element(entry, static_cast<size_t>(found - names.begin()));
}

template <typename T>
std::vector<T> values(const MATBase::Ptr_t& element) {
  return as<MATArray<T>>(element).realValues();
}

// A 0 x 0 array of class uint8: the empty placeholder.
inline bool isEmptyArray(const MATBase::Ptr_t& element) {
  const MATFlags* flags = arrayFlags(*element);
  return flags != nullptr && flags->arrayClass() == mxUINT8_CLASS &&
         dims(element) == std::pair<uint64_t, uint64_t>{0, 0};
}

}  // namespace oxmira::mat::testing
