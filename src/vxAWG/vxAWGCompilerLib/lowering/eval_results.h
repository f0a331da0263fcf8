#pragma once
// What evaluating one syntax-tree node yields: the values it stands for, the piece of instruction list it
// emits, its part of the play graph and a few links for the nodes around it. Always passed by shared
// pointer, made by makeEvalResults; a copy copies the values, the instructions, the return mark and the
// text, and shares the play node, the waveform and the element reference.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "vxAWG/vxAWGCompilerLib/common/fwd.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_register.h"
#include "vxAWG/vxAWGCompilerLib/syntax/var_type.h"
#include "vxAWG/vxAWGUtils/value.h"

namespace oxmira {

// One evaluated value: its language type and sub-type, its compile-time value (Unspecified when it exists
// only at run time or only its type is known) and the register that holds it at run time.
struct EvalResultValue {
  VarType varType = eNOTYPE;
  VarSubType varSubType = eSUBNONE;
  Value value;
  AsmRegister reg;
};

// The values of a result: an expression has one, which then needs no storage of its own; a statement list
// gathers many, and its storage grows in kept blocks as the instruction lists do.
using EvalValues = boost::container::small_vector<EvalResultValue, 1, KeptAllocator<EvalResultValue>>;

struct EvalResults {
  // Written out rather than defaulted: a result made by makeEvalResults (once an evaluation) is then not
  // zero-filled before its members are constructed.
  EvalResults() noexcept {}  // NOLINT(modernize-use-equals-default)
  // One value of the type: no sub-type, Unspecified, no register.
  explicit EvalResults(VarType type) : values{EvalResultValue{type, eSUBNONE, Value(), AsmRegister()}} {}

  // Each replaces every value by exactly one and leaves the other members alone. A register number of -1
  // is the absent register; without a type the value is a const.
  void setValue(VarType type) { setOne(type, eSUBNONE, Value(), -1); }
  void setValue(VarType type, int32_t reg) { setOne(type, eSUBNONE, Value(), reg); }
  void setValue(VarType type, const std::string& text) { setOne(type, eSUBNONE, Value(text), -1); }
  void setValue(VarType type, const Value& value) { setOne(type, eSUBNONE, value, -1); }
  void setValue(VarType type, const Value& value, int32_t reg) { setOne(type, eSUBNONE, value, reg); }
  void setValue(VarType type, VarSubType subType, const Value& value) { setOne(type, subType, value, -1); }
  void setValue(VarType type, VarSubType subType, const Value& value, int32_t reg) {
    setOne(type, subType, value, reg);
  }
  void setValue(const Value& value) { setOne(eCONST, eSUBNONE, value, -1); }
  void setValue(double number) { setOne(eCONST, eSUBNONE, Value(number), -1); }

  // The compile-time value of the last entry; Unspecified when there is none.
  Value getValue() const { return values.empty() ? Value() : values.back().value; }
  void addAssembler(const AsmList::Asm& entry) { asmList.append(entry); }
  void addAssembler(AsmList::Asm&& entry) { asmList.append(std::move(entry)); }

  // One entry for an expression; the entries of the children for a list; empty for no value.
  EvalValues values;
  // The instructions the node emits, in execution order.
  AsmList asmList;
  // The fragment ends in a return on every path.
  bool returns = false;
  // The first play-graph node the fragment contributes; later ones hang on its `next` links.
  std::shared_ptr<Node> node;
  // The waveform a wave-valued result stands for.
  std::shared_ptr<WaveformFront> waveform;
  // Source-like text of the evaluated expression, for enclosing nodes and messages.
  std::string text;
  // The indexed wave element an assignment writes through.
  std::shared_ptr<EvalResults> arrayElement;

 private:
  void setOne(VarType type, VarSubType subType, const Value& value, int32_t reg) {
    if (values.size() == 1) {
      EvalResultValue& one = values.front();
      one.varType = type;
      one.varSubType = subType;
      one.value = value;
      one.reg = AsmRegister(reg);
      return;
    }
    // Made before the old values go: `value` may be one of them.
    EvalResultValue made{type, subType, value, AsmRegister(reg)};
    values.clear();
    values.push_back(std::move(made));
  }
};

// A new result, record and count in one piece from the compile arena: an evaluation makes one a node.
template <class... Args>
std::shared_ptr<EvalResults> makeEvalResults(Args&&... args) {
  return std::allocate_shared<EvalResults>(ArenaAllocator<EvalResults>(), std::forward<Args>(args)...);
}

}  // namespace oxmira
