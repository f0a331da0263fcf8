#pragma once
// Settings and bookkeeping of the time grids onto which node data is resampled.
//
// A module that records signals places the samples of a window of time onto one row of a grid of
// rows x columns points held in the newest chunk of its result node (VxData<T>::makeDataChunkResampled).
// The caller keeps a ChunkMetaData per grid and passes it to every call that writes the same grid, so that
// repeated calls can accumulate onto the same points.

#include <cstdint>
#include <string>
#include <vector>

namespace oxmira {

// How a grid point is computed from the samples around it. Only `linear` interpolates; every other mode takes
// the nearer neighbour.
enum class GridMode : uint32_t {
  off = 0,
  nearest = 1,
  linear = 2,
  lanczos = 3,
  exact = 4,
};

// What a write does to a grid point that already holds a value.
enum class GridOperation : uint32_t {
  // The write replaces the point.
  replace = 0,
  // The write enters a running mean of the point.
  average = 1,
  // Same as average; no deviation is computed by the container.
  stdev = 2,
};

// Where column index c of a row lands within the row.
enum class GridDirection : uint32_t {
  // Position c.
  forward = 0,
  // Position columns - 1 - c.
  reverse = 1,
  // Forward on even rows, reversed on odd rows.
  bidirectional = 2,
};

// The caller's record of one grid under construction.
struct ChunkMetaData {
  // Writes received per grid point since the grid was started; index row * columns + position.
  std::vector<uint32_t> sampleCounts;
  // One value per row; the container only sizes and clears this list, its caller fills it.
  std::vector<uint64_t> rowValues;
  // The largest entry of sampleCounts.
  uint32_t maxSampleCount = 0;
};

std::string toString(GridMode mode);
std::string toString(GridOperation operation);
std::string toString(GridDirection direction);

// Position within a row of column index `column` (below `columns`) of row `row` for the given direction.
// Directions outside the enumeration count as forward.
size_t gridPosition(GridDirection direction, size_t row, size_t column, size_t columns);

}  // namespace oxmira
