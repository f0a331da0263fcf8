#pragma once
// Building blocks of the chunk encodings, internal to the MAT writer: array shapes, the order in which a
// chunk's values are written, arrays that take their values over, structures with checked field names.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "modules/common/mat_interface/mat_elements.h"
#include "nodes/common/container/vx_data_chunk.h"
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

// The chunk the arrays of an encoding draw from: the caller's chunk, kept alive by `owner`, or a copy of it.
template <typename T>
std::shared_ptr<const VxDataChunk<T>> holdChunk(const VxDataChunk<T>& chunk,
                                                std::shared_ptr<const void> owner) {
  if (owner) {
    return {std::move(owner), &chunk};
  }
  return std::make_shared<const VxDataChunk<T>>(chunk);
}

// One field of a chunk's samples, in file order: for a grid shape column by column, each column from the
// first row down (sample r x columns + c for column c, row r); otherwise in chunk order.
template <typename T, typename Sample, typename Get>
class SampleColumn final : public MATValueSource<T> {
 public:
  SampleColumn(std::shared_ptr<const VxDataChunk<Sample>> chunk, Shape shape, Get get)
      : chunk_(std::move(chunk)),
        shape_(shape),
        byColumns_(shape.rows > 1 && shape.rows * shape.cols == chunk_->data.size()),
        get_(get) {}

  uint64_t size() const override { return chunk_->data.size(); }
  const void* group() const override { return chunk_.get(); }

  void fill(uint64_t first, uint64_t count, T* out) const override {
    const Sample* samples = chunk_->data.data();
    if (!byColumns_) {
      for (uint64_t k = 0; k < count; ++k) {
        out[k] = static_cast<T>(std::invoke(get_, samples[first + k]));
      }
      return;
    }
    uint64_t row = first % shape_.rows;
    uint64_t col = first / shape_.rows;
    for (uint64_t k = 0; k < count; ++k) {
      out[k] = static_cast<T>(std::invoke(get_, samples[row * shape_.cols + col]));
      if (++row == shape_.rows) {
        row = 0;
        ++col;
      }
    }
  }

 private:
  std::shared_ptr<const VxDataChunk<Sample>> chunk_;
  Shape shape_;
  bool byColumns_;
  Get get_;
};

template <typename Sample, typename Get>
using ColumnValue = std::decay_t<std::invoke_result_t<Get, const Sample&>>;

template <typename Sample, typename Get>
std::shared_ptr<const MATValueSource<ColumnValue<Sample, Get>>> sampleColumn(
    const std::shared_ptr<const VxDataChunk<Sample>>& chunk, Shape shape, Get get) {
  return std::make_shared<SampleColumn<ColumnValue<Sample, Get>, Sample, Get>>(chunk, shape, get);
}

// An array without a name of one sample field (a member pointer or a function of the sample), drawn from the
// chunk when written.
template <typename Sample, typename Get>
MATBase::Ptr_t columnArray(const std::shared_ptr<const VxDataChunk<Sample>>& chunk, Shape shape, Get get) {
  using T = ColumnValue<Sample, Get>;
  return std::make_shared<MATArray<T>>("", shape.rows, shape.cols, MAT_ARRAY_DATA,
                                       sampleColumn(chunk, shape, get));
}
// The same for a member of the sample, read at a fixed offset.
template <auto Member, typename Sample>
MATBase::Ptr_t columnArray(const std::shared_ptr<const VxDataChunk<Sample>>& chunk, Shape shape) {
  return columnArray(chunk, shape, [](const Sample& sample) { return sample.*Member; });
}
// The complex array of two sample fields.
template <typename Sample, typename Real, typename Imag>
MATBase::Ptr_t complexColumnArray(const std::shared_ptr<const VxDataChunk<Sample>>& chunk, Shape shape,
                                  Real real, Imag imag) {
  using T = ColumnValue<Sample, Real>;
  return std::make_shared<MATArray<T>>("", shape.rows, shape.cols, MAT_ARRAY_DATA,
                                       sampleColumn(chunk, shape, real), sampleColumn(chunk, shape, imag));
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
std::shared_ptr<MATStruct> makeStruct(const std::string& name, uint64_t entries,
                                      const std::vector<std::string>& fields);

// Field names of a structure whose fixed fields are followed by signal fields: each signal name as it is,
// unless an earlier field has it already; then "_signal" is appended until the name is free, so a file never
// holds two fields of one name.
std::vector<std::string> appendSignalFields(std::vector<std::string> fields,
                                            const std::vector<std::string>& signals);

}  // namespace oxmira::mat
