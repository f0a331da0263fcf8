#pragma once
// The MAT reader: MAT level 5 files parsed element by element into the element classes of mat_elements.h.
//
// Compressed elements are inflated with zlib on the way. The reader is bounded: every count is checked
// against the bytes left before anything is allocated, the inflated bytes and the nesting depth are capped
// (`MatReadLimits`), and malformed data of any kind ends in an `Exception`, never in an over-read.

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_input.h"
#include "nodes/common/fwd.h"

namespace oxmira {

// Reads a whole MAT file from `stream` (a missing or unreadable file only logs "Warning: File empty or not
// found."). The node tree is the destination of the file's content; it is left as it came.
void loadMatfile(std::istream& stream, CoreNodeTree& tree);

namespace mat {

// The top-level elements of a MAT file, in file order; a small data element at the top level gives an empty
// pointer. An empty stream gives no element; a failed stream gives none and the warning of `loadMatfile`.
std::vector<MATBase::Ptr_t> readMatElements(std::istream& stream, const MatReadLimits& limits = {});

// One element, tag included; empty for a small data element. A compressed element gives the last element its
// inflated data holds.
MATBase::Ptr_t deserializeElement(MatInput& in);
// The numeric element of a numeric data type; Exception "Not yet implemented." for any other type.
MATBase::Ptr_t createElement(const MATTag& tag);
// The array element of the class in `flags` (a `MATFlags`), which becomes its first child; Exception "Not yet
// implemented." for the object and sparse classes and unknown classes.
MATBase::Ptr_t createElement(const MATBase::Ptr_t& flags);
// Inflates one zlib stream into `out` (passed empty), at most `maxBytes` bytes.
void decompressVector(const std::vector<char>& compressed, std::vector<char>& out,
                      uint64_t maxBytes = MatReadLimits{}.maxInflatedBytes);

}  // namespace mat
}  // namespace oxmira
