// Variable types: their names and how the operands of a binary operation combine.

#include <gtest/gtest.h>

#include "vxAWG/vxAWGCompilerLib/syntax/var_type.h"

namespace oxmira {
namespace {

TEST(VarType, CombinesByTheLeftAndRightOperand) {
  struct Row {
    VarType first, second, result;
  };
  for (const Row& row : {Row{eVOID, eVAR, eVAR}, Row{eVAR, eVOID, eVOID}, Row{eCONST, eSTRING, eWAVE},
                         Row{eSTRING, eCONST, eSTRING}, Row{eCVAR, eSTRING, eWAVE},
                         Row{eSTRING, eCVAR, eSTRING}, Row{eVOID, eCONST, eVAR}, Row{eVOID, eCVAR, eVAR},
                         Row{eCONST, eVOID, eVOID}, Row{eCVAR, eVOID, eVOID}, Row{eCONST, eCONST, eCONST},
                         Row{eCONST, eCVAR, eCVAR}, Row{eCVAR, eCONST, eCVAR}, Row{eWAVE, eSTRING, eWAVE},
                         Row{eSTRING, eWAVE, eWAVE}, Row{eVAR, eCVAR, eVAR}}) {
    EXPECT_EQ(combine(row.first, row.second), row.result) << str(row.first) << ", " << str(row.second);
  }
  for (int type = eNOTYPE; type <= eCVAR; ++type) {
    EXPECT_EQ(combine(eNOTYPE, VarType(type)), type);
    EXPECT_EQ(combine(VarType(type), eNOTYPE), type);
  }
}

TEST(VarType, RefusesTypesOutsideTheEnumeration) {
  try {
    combine(VarType(7), eVAR);
    FAIL() << "no exception";
  } catch (const VarTypeException& e) {
    EXPECT_STREQ(e.what(), "can't combine variables of type notype and var");
  }
  EXPECT_THROW(combine(eVAR, VarType(-1)), VarTypeException);
  EXPECT_STREQ(VarTypeException("").what(), "VarType Exception");
}

TEST(VarType, CombinesSubTypes) {
  EXPECT_EQ(combine(eSUBNONE, eSUBVECT), eSUBVECT);
  EXPECT_EQ(combine(eSUBVECT, eSUBNONE), eSUBVECT);
  EXPECT_EQ(combine(eSUBBOOL, eSUBVECT), eSUBBOOL);
  EXPECT_EQ(combine(eSUBVECT, eSUBVECT), eSUBNONE);
  EXPECT_EQ(combine(eSUBARG, eSUBBOOL), eSUBARG);
  EXPECT_EQ(combine(eSUBBOOL, eSUBBOOL), eSUBBOOL);
}

TEST(VarType, Names) {
  EXPECT_EQ(str(eCVAR), "cvar");
  EXPECT_EQ(str(eNOTYPE), "notype");
  EXPECT_EQ(str(VarType(9)), "notype");
  EXPECT_EQ(str(eSUBVECT), "vect");
  EXPECT_EQ(str(VarSubType(7)), "none");
}

}  // namespace
}  // namespace oxmira
