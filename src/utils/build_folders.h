#pragma once
// The folders this library was built from and in, as the build system knew them.
//
// They reach the few functions that need them (source locations in error reports) through one generated
// object rather than through every compile line: two checkouts of one commit then compile every other file
// alike, and a compiler cache serves the second from the first.

#include <string_view>

namespace oxmira {

// The root of the source tree, with a trailing slash.
std::string_view sourceRootFolder() noexcept;

// The build folder, without a trailing slash: relative source names that begin with "../" steps are
// relative to it (a compiler cache hands the compiler such names).
std::string_view buildFolder() noexcept;

}  // namespace oxmira
