#pragma once
// The simulated device's setting nodes of the kinds the plain instrument families lack, so that a
// client that saves and restores a device's settings meets every kind a setting can have: a complex
// setting, a text setting, one vector setting per vector element type (codes 0 to 8), and the
// external-reference and output-range nodes that a restore switches off before it writes values.
//
//   cfg/complex                 Complex Double, (1, -0.5)
//   cfg/label                   String, "sim"
//   cfg/vectors/<type name>     Vector of that element type (uint8 ... complex_double), three elements
//                               1, 2, 3 (complex: k | -k; asciiz: the text "abc")
//   extrefs/0/{enable,demodselect}, sigouts/0/autorange    Integer (64 bit), 0
//
// The vector nodes take sets of any element type and keep it, as the fixture's vector node does.

#include <cstdint>
#include <string_view>

namespace oxmira::testpeer {

// The names of the vector element types 0 to 8, as the node names under cfg/vectors.
inline constexpr std::string_view kSimVectorTypeNames[] = {"uint8", "uint16", "uint32", "uint64", "float",
                                                           "double", "asciiz", "complex_float", "complex_double"};

}  // namespace oxmira::testpeer
