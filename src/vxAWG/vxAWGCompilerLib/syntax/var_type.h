#pragma once
// The language types of Tarv values, variables and syntax-tree nodes, their sub-types and how the
// operands of a binary operation combine into the type of its result.

#include <string>

#include "vxAWG/vxAWGUtils/text_exception.h"

namespace oxmira {

enum VarType : int {
  eNOTYPE = 0,  // no declared type
  eVOID = 1,    // no value: the return type of a function that returns nothing
  eVAR = 2,     // run-time integer held in a sequencer register
  eSTRING = 3,
  eCONST = 4,  // compile-time constant
  eWAVE = 5,
  eCVAR = 6,  // compile-time variable: a constant the program may change while it is compiled
};

enum VarSubType : int {
  eSUBNONE = 0,
  eSUBBOOL = 1,  // a truth value: the result of a comparison or a logical operator
  eSUBARG = 2,   // a parameter of a user function
  eSUBVECT = 3,
};

// "notype", "void", "var", "string", "const", "wave", "cvar"; "notype" outside 0 to 6.
std::string str(VarType type);
// "none", "bool", "arg", "vect"; "none" outside 0 to 3.
std::string str(VarSubType subType);

class VarTypeException : public TextException {
 public:
  explicit VarTypeException(std::string message) : TextException(std::move(message), "VarType Exception") {}
};

namespace detail {

// Result types, rows by the left operand (void to cvar), columns by the right one (notype to cvar). The
// table is not symmetric: a wave or var on the right wins, a const on the right keeps the left's type.
inline constexpr VarType kCombinedTypes[6][7] = {
    /* void   */ {eVOID, eVOID, eVAR, eSTRING, eVAR, eWAVE, eVAR},
    /* var    */ {eVAR, eVOID, eVAR, eSTRING, eVAR, eWAVE, eVAR},
    /* string */ {eSTRING, eVOID, eVAR, eSTRING, eSTRING, eWAVE, eSTRING},
    /* const  */ {eCONST, eVOID, eVAR, eWAVE, eCONST, eWAVE, eCVAR},
    /* wave   */ {eWAVE, eVOID, eVAR, eWAVE, eWAVE, eWAVE, eWAVE},
    /* cvar   */ {eCVAR, eVOID, eVAR, eWAVE, eCVAR, eWAVE, eCVAR},
};

// Throws the VarTypeException for types that do not combine.
[[noreturn]] void throwCannotCombine(VarType first, VarType second);

}  // namespace detail

// Type of a result computed from a left operand of type `first` and a right one of type `second`; the
// order matters. A type outside 0 to 6 throws VarTypeException (message 145). Inline: every operator
// evaluated asks it.
inline VarType combine(VarType first, VarType second) {
  if (static_cast<unsigned>(first) > eCVAR || static_cast<unsigned>(second) > eCVAR) {
    detail::throwCannotCombine(first, second);
  }
  if (first == eNOTYPE) return second;
  return detail::kCombinedTypes[first - eVOID][second];
}
// Sub-type of such a result; never fails.
inline VarSubType combine(VarSubType first, VarSubType second) {
  if (first == eSUBNONE) return second;
  if (second == eSUBNONE) return first;
  if (first == eSUBARG || second == eSUBARG) return eSUBARG;
  if (first == eSUBBOOL || second == eSUBBOOL) return eSUBBOOL;
  return eSUBNONE;
}

}  // namespace oxmira
