/*
 * Turns value categories and directions into their enumerators' names, from lists that follow the
 * enumerators' values from 0 upwards.
 */
#include "vxAWG/vxAWGCompilerLib/syntax/value_category.h"

#include "vxAWG/vxAWGCompilerLib/syntax/enum_names.h"

namespace oxmira {

std::string str(EValueCategory category) {
  return enumName(category, {"eNOVALUECATEGORY", "eLVALUE", "eRVALUE"});
}

std::string str(EDirection direction) {
  return enumName(direction, {"eIN", "eOUT", "eINOUT"});
}

}  // namespace oxmira
