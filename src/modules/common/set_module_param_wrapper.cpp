#include "modules/common/set_module_param_wrapper.h"

#include "errors/exception.h"
#include "nodes/common/instances/core_vector_data.h"
#include "threading/task_queue.h"

namespace oxmira::detail {

namespace {

template <typename V>
constexpr const char* valueKindName() {
  if constexpr (std::is_same_v<V, std::string>) {
    return "String";
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return "Integer";
  } else if constexpr (std::is_same_v<V, double>) {
    return "Double";
  } else if constexpr (std::is_same_v<V, CoreVectorData>) {
    return "Vector";
  } else {
    return "Complex";
  }
}

// Applies one value to the parameter it holds; the parameter's kind picks the visit.
template <typename V>
class ModuleParamSetter : public Task, public ModuleParamVisitor {
 public:
  ModuleParamSetter(std::shared_ptr<ModuleParam> param, V value) : param_(std::move(param)), value_(std::move(value)) {}

  void visit(ModuleParam& param) override {
    // The read-only template: numbers reach its warning-only set.
    if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, double>) {
      param.set(value_);
    } else {
      refuse(param);
    }
  }
  void visit(ModuleParamDouble& param) override { setNumber(param); }
  void visit(ModuleParamInt& param) override { setNumber(param); }
  void visit(ModuleParamString& param) override {
    if constexpr (std::is_same_v<V, std::string>) {
      param.set(value_);
    } else {
      refuse(param);
    }
  }
  void visit(ModuleParamCoreAdvisorWave& param) override { refuse(param); }
  void visit(ModuleParamVector<uint8_t>& param) override { setVector(param); }
  void visit(ModuleParamVector<uint16_t>& param) override { setVector(param); }
  void visit(ModuleParamVector<uint32_t>& param) override { setVector(param); }
  void visit(ModuleParamVector<uint64_t>& param) override { setVector(param); }
  void visit(ModuleParamVector<float>& param) override { setVector(param); }
  void visit(ModuleParamVector<double>& param) override { setVector(param); }

 private:
  void doExecute() override { param_->accept(*this); }

  template <typename P>
  void setNumber(P& param) {
    if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, double>) {
      param.set(value_);
    } else {
      refuse(param);
    }
  }
  template <typename P>
  void setVector(P& param) {
    if constexpr (std::is_same_v<V, CoreVectorData>) {
      param.set(value_);
    } else {
      refuse(param);
    }
  }
  [[noreturn]] void refuse(const ModuleParam& param) {
    throwWithLocation(VXTypeMismatchException(std::string("Cannot set a ") + valueKindName<V>() + " to a " +
                                              param.getTypeString() + " module parameter for the node " +
                                              param.localPath() + "."));
  }

  std::shared_ptr<ModuleParam> param_;
  V value_;
};

}  // namespace

std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, std::string value) {
  return std::make_unique<ModuleParamSetter<std::string>>(std::move(param), std::move(value));
}
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, int64_t value) {
  return std::make_unique<ModuleParamSetter<int64_t>>(std::move(param), value);
}
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, double value) {
  return std::make_unique<ModuleParamSetter<double>>(std::move(param), value);
}
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, CoreVectorData value) {
  return std::make_unique<ModuleParamSetter<CoreVectorData>>(std::move(param), std::move(value));
}
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, const std::complex<double>& value) {
  return std::make_unique<ModuleParamSetter<std::complex<double>>>(std::move(param), value);
}

}  // namespace oxmira::detail
