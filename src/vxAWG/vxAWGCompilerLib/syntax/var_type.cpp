/*
 * Names types and sub-types from tables indexed by enumerator value, and holds the throw that the
 * inline combine in the header calls for a type out of range.
 */
#include "vxAWG/vxAWGCompilerLib/syntax/var_type.h"

#include <array>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"

namespace oxmira {
namespace {

constexpr std::array<const char*, 7> kVarTypeNames = {"notype", "void", "var", "string",
                                                      "const",  "wave", "cvar"};
constexpr std::array<const char*, 4> kVarSubTypeNames = {"none", "bool", "arg", "vect"};

// Guards the table index: a type added after eCVAR would read as "notype" until the upper bound
// moves with it.
bool isVarType(VarType type) {
  return type >= eNOTYPE && type <= eCVAR;
}

}  // namespace

std::string str(VarType type) {
  return isVarType(type) ? kVarTypeNames[type] : kVarTypeNames[0];
}

std::string str(VarSubType subType) {
  return subType >= eSUBNONE && subType <= eSUBVECT ? kVarSubTypeNames[subType] : kVarSubTypeNames[0];
}

// str maps a type out of range to "notype", so for the operands 7 and eVAR the message is given
// "notype" and "var".
void detail::throwCannotCombine(VarType first, VarType second) {
  throw VarTypeException(errMsg.format(ErrorMessageT::cantCombineTypes, str(first), str(second)));
}

}  // namespace oxmira
