// The assignment: a register move for a var, a symbol update for the compile-time types, a binding for a
// wave and a sample write for a wave element. Every other pairing of types is refused with message 139.

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/evaluation/tarv_ast_evaluate_impl.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {
namespace {

using detail::isCompileTimeNumber;

// One assignment with its operands sorted out.
class Assignment {
 public:
  Assignment(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
             const EvalResults& target, const EvalResultValue& t, EvalResults& value,
             const EvalResultValue& v, const std::string& name, bool wholeVariable, bool resultRead)
      : scope_(scope),
        context_(context),
        target_(target),
        t_(t),
        value_(value),
        v_(v),
        name_(name),
        wholeVariable_(wholeVariable),
        resultRead_(resultRead),
        results_(makeEvalResults()) {}

  std::shared_ptr<EvalResults> run() {
    const std::size_t failuresBefore = detail::failureCount(context_);
    try {
      dispatch();
    } catch (const ResourcesException& failure) {
      detail::reportError(context_, failure.what(), -1);
      results_->setValue(v_.varType, v_.varSubType, v_.value);
      setText();
    }
    // A refused write that leaves the variable without a value: its reads do not report it once more.
    if (wholeVariable_ && detail::failureCount(context_) != failuresBefore) {
      detail::writeFailed(*scope_, context_, name_);
    }
    return results_;
  }

 private:
  void dispatch() {
    switch (t_.varType) {
      case eVAR:
        if (isCompileTimeNumber(v_.varType)) {
          scope_->updateVar(name_);
          context_.asmCommands->addi(results_->asmList, t_.reg, AsmRegister(0), v_.value);
          return moveToVar();
        }
        if (v_.varType == eVAR) {
          scope_->updateVar(name_);
          detail::takeInstructions(results_->asmList, std::move(value_.asmList), context_);
          context_.asmCommands->addi(results_->asmList, t_.reg, v_.reg, Immediate(0));
          return moveToVar();
        }
        break;
      case eCONST:
        if (isCompileTimeNumber(v_.varType)) {
          scope_->updateConst(name_, v_.value.toDouble(), v_.varSubType, false);
          return keep(eCONST);
        }
        break;
      case eCVAR:
        if (isCompileTimeNumber(v_.varType)) {
          scope_->updateCvar(name_, v_.value.toDouble(), v_.varSubType);
          return keep(eCVAR);
        }
        break;
      case eSTRING:
        if (v_.varType == eSTRING) {
          scope_->updateString(name_, v_.value.toString(), v_.varSubType);
          return keep(eSTRING);
        }
        break;
      case eWAVE:
        return t_.varSubType == eSUBVECT ? toElement() : toWave();
      default:
        break;
    }
    refuseUnlessUntyped();
  }

  // After the move into the var's register (in the result's list): the placeholder that marks the write.
  void moveToVar() {
    AsmList::Asm placeholder = context_.asmCommands->asmSetVarPlaceholder(t_.reg);
    results_->node = placeholder.node;
    results_->addAssembler(std::move(placeholder));
    setText();
  }

  void toWave() {
    if (v_.varType == eWAVE) {
      if (v_.varSubType == eSUBVECT) return refuse("const", "wave");
      const std::string waveName = v_.value.toString();
      scope_->updateWave(name_, waveName, v_.varSubType);
      context_.wavetable->setLabel(waveName, name_);
      return keep(eWAVE);
    }
    if (v_.varType == eSTRING && v_.varSubType == eSUBARG) {
      const std::shared_ptr<WaveformFront> waveform = context_.wavetable->newEmptyWaveform(name_);
      scope_->updateWave(name_, waveform->name, eSUBNONE);
      results_->setValue(eWAVE, eSUBARG, Value(waveform->name));
      return setText();
    }
    if (v_.varType == eSTRING) {
      const std::string waveName = v_.value.toString();
      if (context_.wavetable->waveformExists(waveName)) {
        scope_->updateWave(name_, waveName, v_.varSubType);
        context_.wavetable->setLabel(waveName, name_);
        return keep(eWAVE);
      }
      detail::reportError(context_, errMsg.format(ErrorMessageT(235), waveName), -1);
      return setText();
    }
    if (isCompileTimeNumber(v_.varType)) return refuse(str(v_.varType), "wave");
    refuseUnlessUntyped();
  }

  // w[i] = x: one sample, written into a copy first when other variables share the waveform.
  void toElement() {
    if (v_.varType == eWAVE) return refuse("wave", "const");
    if (v_.varType == eSTRING) return refuse("string", "const");
    if (!isCompileTimeNumber(v_.varType)) return refuseUnlessUntyped();
    setText();
    std::shared_ptr<WaveformFront> waveform = target_.waveform;
    if (!waveform) return;
    if (waveform->usageCount >= 2) {
      std::shared_ptr<WaveformFront> copy = context_.wavetable->copyWaveform(*waveform);
      --waveform->usageCount;
      scope_->updateWave(name_, copy->name, v_.varSubType);
      copy->label = name_;
      waveform = std::move(copy);
    }
    const int32_t index = t_.value.toInt();
    Signal& signal = waveform->signal;
    if (index < 0 || static_cast<std::size_t>(index) >= signal.samples.size()) {
      detail::reportError(context_, errMsg[ErrorMessageT(15)], -1);
      return;
    }
    const auto at = static_cast<std::size_t>(index);
    signal.samples[at] = v_.value.toDouble();
    if (at < signal.markers.size()) signal.markers[at] = 0;
    waveform->modified = true;
  }

  // The result is the value's own, under the target's type.
  void keep(VarType type) {
    if (resultRead_) results_->setValue(type, v_.varSubType, v_.value);
    setText();
  }

  void refuseUnlessUntyped() {
    if (t_.varType != eNOTYPE && v_.varType != eNOTYPE) refuse(str(v_.varType), str(t_.varType));
  }

  void refuse(const std::string& valueType, const std::string& targetType) {
    detail::reportError(context_, errMsg.format(ErrorMessageT(139), valueType, targetType), -1);
  }

  void setText() {
    if (resultRead_ && !context_.textsUnread) results_->text.assign(target_.text.view(), " = ", value_.text.view());
  }

  const std::shared_ptr<Resources>& scope_;
  FrontendLoweringContext& context_;
  const EvalResults& target_;
  const EvalResultValue& t_;
  EvalResults& value_;
  const EvalResultValue& v_;
  // The syntax tree's name of the written variable, which is written as a whole (not an element of it).
  const std::string& name_;
  bool wholeVariable_;
  // Someone reads the assignment's text and value (a statement of a list that gathers none has no reader).
  bool resultRead_;
  std::shared_ptr<EvalResults> results_;
};

// The variable an assignment writes as a whole; null for an element or anything else.
const std::string* wholeVariableOf(const TarvAssign& assignment) {
  const auto* variable = exactly<TarvVariable>(assignment.lhs());
  return variable != nullptr ? &variable->name : nullptr;
}

}  // namespace

void detail::writeFailed(Resources& scope, const FrontendLoweringContext& context, const std::string& name) {
  Resources::Variable* variable = scope.getVariable(name);
  if (variable == nullptr) return;
  bool valueless = !variable->initialized;
  if (variable->type == eWAVE) {
    const std::string* waveName = variable->value.stringIf();
    const auto waveform = waveName != nullptr ? context.wavetable->getWaveformByName(*waveName) : nullptr;
    valueless = !waveform || (!waveform->file && waveform->genFunc.empty());
  }
  if (valueless) variable->failed = true;
}

void detail::assignmentFailed(const TarvAssign& assignment, Resources& scope,
                              const FrontendLoweringContext& context) {
  if (const std::string* name = wholeVariableOf(assignment)) writeFailed(scope, context, *name);
}

std::shared_ptr<EvalResults> TarvAssign::evaluate(const std::shared_ptr<Resources>& scope,
                                                  FrontendLoweringContext& context,
                                                  FrontendLoweringState& state, EvalResults& left,
                                                  EvalResults& right) const {
  const EvalResults& target = left.arrayElement ? *left.arrayElement : left;
  const EvalResultValue* t = detail::single(target);
  if (t == nullptr) return makeEvalResults();
  const EvalResultValue* v = detail::single(right);
  const auto refuse = [&](VarType valueType) {
    if (t->varType != eNOTYPE) {
      detail::reportError(context, errMsg.format(ErrorMessageT(139), str(valueType), str(t->varType)), -1);
      detail::assignmentFailed(*this, *scope, context);
    }
    return makeEvalResults();
  };
  // y = x = 1 with a var x: the inner assignment leaves no value to assign.
  if (v == nullptr) {
    return exactly<TarvAssign>(rhs()) != nullptr ? refuse(eNOTYPE) : makeEvalResults();
  }
  // Only a variable or a wave element can be written.
  const std::string* name = wholeVariableOf(*this);
  const bool whole = name != nullptr;
  if (!whole) {
    const auto* element = exactly<TarvArray>(lhs());
    if (element == nullptr || !left.arrayElement || element->array() == nullptr) {
      return v->varType != eNOTYPE ? refuse(v->varType) : makeEvalResults();
    }
    name = &element->array()->name;
  }
  return Assignment(scope, context, target, *t, right, *v, *name, whole, state.unreadStatement != this).run();
}

}  // namespace oxmira
