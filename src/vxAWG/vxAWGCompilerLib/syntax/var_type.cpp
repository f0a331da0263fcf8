#include "vxAWG/vxAWGCompilerLib/syntax/var_type.h"

#include <array>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"

namespace oxmira {
namespace {

constexpr std::array<const char*, 7> kVarTypeNames = {"notype", "void", "var", "string",
                                                      "const",  "wave", "cvar"};
constexpr std::array<const char*, 4> kVarSubTypeNames = {"none", "bool", "arg", "vect"};

// Result types, rows by the left operand (void to cvar), columns by the right one (notype to cvar). The
// table is not symmetric: a wave or var on the right wins, a const on the right keeps the left's type.
constexpr VarType kCombined[6][7] = {
    /* void   */ {eVOID, eVOID, eVAR, eSTRING, eVAR, eWAVE, eVAR},
    /* var    */ {eVAR, eVOID, eVAR, eSTRING, eVAR, eWAVE, eVAR},
    /* string */ {eSTRING, eVOID, eVAR, eSTRING, eSTRING, eWAVE, eSTRING},
    /* const  */ {eCONST, eVOID, eVAR, eWAVE, eCONST, eWAVE, eCVAR},
    /* wave   */ {eWAVE, eVOID, eVAR, eWAVE, eWAVE, eWAVE, eWAVE},
    /* cvar   */ {eCVAR, eVOID, eVAR, eWAVE, eCVAR, eWAVE, eCVAR},
};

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

VarType combine(VarType first, VarType second) {
  if (!isVarType(first) || !isVarType(second)) {
    throw VarTypeException(errMsg.format(ErrorMessageT::cantCombineTypes, str(first), str(second)));
  }
  if (first == eNOTYPE) {
    return second;
  }
  return kCombined[first - eVOID][second];
}

VarSubType combine(VarSubType first, VarSubType second) {
  if (first == eSUBNONE) return second;
  if (second == eSUBNONE) return first;
  if (first == eSUBARG || second == eSUBARG) return eSUBARG;
  if (first == eSUBBOOL || second == eSUBBOOL) return eSUBBOOL;
  return eSUBNONE;
}

}  // namespace oxmira
