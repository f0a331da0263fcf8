#pragma once
// Building blocks of the chunk encodings, internal to the MAT writer: array shapes, the order in which a
// chunk's values are written, arrays that take their values over, structures with checked field names.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/common/mat_interface/mat_elements.h"
#include "nodes/common/fwd.h"

namespace oxmira::mat {

// Dimensions of the arrays of one structure.
struct Shape {
  uint64_t rows = 0;
  uint64_t cols = 0;
};

// Grid shape of `count` values: the header's grid rows x columns when they are not both 0 and hold exactly
// `count` values; otherwise 1 x count, or 0 x 0 for no value. A missing header has no grid.
Shape gridShape(const ChunkHeader* header, size_t count);
// 1 x count.
inline Shape rowShape(size_t count) {
  return {1, count};
}

// Calls `f(i)` for each value index i in the order the file stores the values: column by column, each column
// from the first row down (value r x columns + c for column c, row r).
template <typename F>
void forEachInFileOrder(size_t count, Shape shape, F&& f) {
  if (shape.rows <= 1 || shape.rows * shape.cols != count) {
    for (size_t i = 0; i < count; ++i) {
      f(i);
    }
    return;
  }
  for (size_t c = 0; c < shape.cols; ++c) {
    for (size_t r = 0; r < shape.rows; ++r) {
      f(r * shape.cols + c);
    }
  }
}

// An array without a name of the given shape that takes `values` over.
template <typename T>
MATBase::Ptr_t makeArray(Shape shape, std::vector<T>& values) {
  return std::make_shared<MATArray<T>>("", shape.rows, shape.cols, MAT_ARRAY_DATA, values);
}
// The same for a 1 x n row of the values.
template <typename T>
MATBase::Ptr_t makeRow(std::vector<T> values) {
  return makeArray(rowShape(values.size()), values);
}
template <typename T>
MATBase::Ptr_t makeComplexArray(Shape shape, std::vector<T>& real, std::vector<T>& imag) {
  return std::make_shared<MATArray<T>>("", shape.rows, shape.cols, MAT_ARRAY_DATA, real, imag);
}
// A 1 x 1 array in the normal form.
template <typename T>
MATBase::Ptr_t makeScalar(T value) {
  return makeRow(std::vector<T>{value});
}
// A new empty 0 x 0 array, the element of a node without data.
MATBase::Ptr_t makeEmptyArray();

// The structure of a chunk header; a missing header is written as a zeroed one.
MATBase::Ptr_t headerElement(const std::shared_ptr<ChunkHeader>& header);
MATBase::Ptr_t timeElement(const ContinuousTime& time);

// A 1 x entries structure array.
std::shared_ptr<MATStruct> makeStruct(const std::string& name, uint64_t entries, const std::vector<std::string>& fields);

// Field names of a structure whose fixed fields are followed by signal fields: each signal name as it is,
// unless an earlier field has it already; then "_signal" is appended until the name is free, so a file never
// holds two fields of one name.
std::vector<std::string> appendSignalFields(std::vector<std::string> fields, const std::vector<std::string>& signals);

}  // namespace oxmira::mat
