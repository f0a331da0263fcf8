/*
 * Names the grid settings as lower-case words and maps a column of a grid row to its storage
 * position, which the resampling in vx_data_impl.h adds to row * columns.
 */
#include "nodes/common/container/grid.h"

namespace oxmira {

std::string toString(GridMode mode) {
  switch (mode) {
    case GridMode::off:
      return "off";
    case GridMode::linear:
      return "linear";
    case GridMode::lanczos:
      return "lanczos";
    case GridMode::exact:
      return "exact";
    // Also catches values outside the enumeration, so a new mode without its own case would read
    // as nearest.
    default:
      return "nearest";
  }
}

std::string toString(GridOperation operation) {
  switch (operation) {
    case GridOperation::average:
      return "average";
    case GridOperation::stdev:
      return "stdev";
    default:
      return "replace";
  }
}

std::string toString(GridDirection direction) {
  switch (direction) {
    case GridDirection::reverse:
      return "reverse";
    case GridDirection::bidirectional:
      return "bidirectional";
    default:
      return "forward";
  }
}

size_t gridPosition(GridDirection direction, size_t row, size_t column, size_t columns) {
  const bool reversed =
      direction == GridDirection::reverse || (direction == GridDirection::bidirectional && row % 2 == 1);
  // With 5 columns, column 1 of a reversed row lands at 5 - 1 - 1 = 3; column 5 would wrap around,
  // as size_t is unsigned.
  return reversed ? columns - 1 - column : column;
}

}  // namespace oxmira
