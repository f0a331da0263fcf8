#include "vxAWG/vxAWGCompilerLib/asm_list.h"

namespace oxmira {
namespace {
thread_local int32_t nextAsmID = 0;
}  // namespace

int32_t AsmList::Asm::createUniqueID(bool reset) {
  if (reset) {
    nextAsmID = 0;
    return 0;
  }
  return nextAsmID++;
}

}  // namespace oxmira
