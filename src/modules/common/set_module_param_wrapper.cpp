#include "modules/common/set_module_param_wrapper.h"

#include <type_traits>

#include <fmt/format.h>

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

// The value a refused set gave, as the caller wrote it (a long text cut short).
std::string givenValue(const std::string& value) {
  constexpr size_t kShown = 40;
  return value.size() > kShown ? fmt::format("\"{}...\"", value.substr(0, kShown)) : fmt::format("\"{}\"", value);
}
std::string givenValue(int64_t value) {
  return std::to_string(value);
}
std::string givenValue(double value) {
  return fmt::format("{}", value);
}
std::string givenValue(const std::complex<double>& value) {
  return fmt::format("({}{:+}j)", value.real(), value.imag());
}
std::string givenValue(const CoreVectorData& value) {
  try {
    const uint64_t count = value.getSize();
    return fmt::format("a vector of {} element{}", count, count == 1 ? "" : "s");
  } catch (const Exception&) {
    return "a vector";
  }
}

// Whether a parameter of kind P takes a value of kind V (converted where the kinds differ): numbers go to
// number parameters (and to the read-only template's warning-only set), texts to texts, vector data to vectors.
template <typename V, typename P>
constexpr bool takes() {
  constexpr bool number = std::is_same_v<V, int64_t> || std::is_same_v<V, double>;
  if constexpr (std::is_same_v<P, ModuleParamString>) {
    return std::is_same_v<V, std::string>;
  } else if constexpr (std::is_same_v<P, ModuleParam> || std::is_same_v<P, ModuleParamDouble> ||
                       std::is_same_v<P, ModuleParamInt>) {
    return number;
  } else if constexpr (std::is_same_v<P, ModuleParamCoreAdvisorWave>) {
    return false;
  } else {
    return std::is_same_v<V, CoreVectorData>;
  }
}

template <typename V>
[[noreturn]] void refuse(const ModuleParam& param, const V& value) {
  throwWithLocation(VXTypeMismatchException(std::string("Cannot set a ") + valueKindName<V>() + " to a " +
                                            param.getTypeString() + " module parameter for the node " +
                                            param.localPath() + " (the value given: " + givenValue(value) + ")."));
}

// Hands every kind of parameter to Derived::take as its own type.
template <typename Derived>
class EveryKind : public ModuleParamVisitor {
 public:
  void visit(ModuleParam& param) override { self().take(param); }
  void visit(ModuleParamDouble& param) override { self().take(param); }
  void visit(ModuleParamInt& param) override { self().take(param); }
  void visit(ModuleParamString& param) override { self().take(param); }
  void visit(ModuleParamCoreAdvisorWave& param) override { self().take(param); }
  void visit(ModuleParamVector<uint8_t>& param) override { self().take(param); }
  void visit(ModuleParamVector<uint16_t>& param) override { self().take(param); }
  void visit(ModuleParamVector<uint32_t>& param) override { self().take(param); }
  void visit(ModuleParamVector<uint64_t>& param) override { self().take(param); }
  void visit(ModuleParamVector<float>& param) override { self().take(param); }
  void visit(ModuleParamVector<double>& param) override { self().take(param); }

 protected:
  ~EveryKind() = default;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

// Applies one value to the parameter it holds; the parameter's kind picks the visit.
template <typename V>
class ModuleParamSetter : public Task, public EveryKind<ModuleParamSetter<V>> {
 public:
  ModuleParamSetter(std::shared_ptr<ModuleParam> param, V value) : param_(std::move(param)), value_(std::move(value)) {}

  // A value of a kind the parameter does not take was refused when the task was made (wrapSetCommand). A NaN is
  // refused with a warning by a number parameter: an integer's conversion refuses it, a double here (the
  // module's own code may still write NaN, as "not known", into a double it reports).
  template <typename P>
  void take([[maybe_unused]] P& param) {
    if constexpr (takes<V, P>()) {
      if constexpr (std::is_same_v<P, ModuleParamDouble> && std::is_same_v<V, double>) {
        if (refuseNaN(param, value_)) {
          return;
        }
      }
      param.set(value_);
    }
  }

 private:
  void doExecute() override { param_->accept(*this); }

  std::shared_ptr<ModuleParam> param_;
  V value_;
};

// Refuses a value that the visited parameter's kind does not take; sets nothing.
template <typename V>
class KindCheck : public EveryKind<KindCheck<V>> {
 public:
  explicit KindCheck(const V& value) : value_(value) {}

  template <typename P>
  void take(P& param) {
    if constexpr (!takes<V, P>()) {
      refuse(param, value_);
    }
  }

 private:
  const V& value_;
};

template <typename V>
void checkKind(ModuleParam& param, const V& value) {
  KindCheck<V> check(value);
  param.accept(check);
}

}  // namespace

std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, std::string value) {
  checkKind(*param, value);
  return std::make_unique<ModuleParamSetter<std::string>>(std::move(param), std::move(value));
}
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, int64_t value) {
  checkKind(*param, value);
  return std::make_unique<ModuleParamSetter<int64_t>>(std::move(param), value);
}
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, double value) {
  checkKind(*param, value);
  return std::make_unique<ModuleParamSetter<double>>(std::move(param), value);
}
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, CoreVectorData value) {
  checkKind(*param, value);
  return std::make_unique<ModuleParamSetter<CoreVectorData>>(std::move(param), std::move(value));
}
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, const std::complex<double>& value) {
  checkKind(*param, value);
  return std::make_unique<ModuleParamSetter<std::complex<double>>>(std::move(param), value);
}

}  // namespace oxmira::detail
