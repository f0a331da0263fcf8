#pragma once
// How the parser classifies a construct (value category) and which way its value flows (direction);
// both travel from the parse tree into the syntax tree.

#include <string>

namespace oxmira {

enum EValueCategory : int { eNOVALUECATEGORY = 0, eLVALUE = 1, eRVALUE = 2 };

// eIN: the construct is written (the target of an assignment); eOUT: it is read; eINOUT: both.
enum EDirection : int { eIN = 0, eOUT = 1, eINOUT = 2 };

// The enumerator's name; empty outside the enumeration.
std::string str(EValueCategory category);
std::string str(EDirection direction);

}  // namespace oxmira
