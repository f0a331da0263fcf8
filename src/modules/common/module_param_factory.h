#pragma once
// How a module declares its parameters: one call per parameter on its `ModuleParamFactory`, which builds the
// parameter, stores it in the module's member, subscribes it and registers it in the module's parameter map.
//
//   ModuleParamFactory factory(params_, valueMutex_);
//   factory.makeParam(rateParam_, "refreshrate", 5.0, &rate_, this, &MyModule::onRate,
//                     ParamLimits<double>(0.1, 200.0), ModuleParamTraits::Normal);
//
// A declaration may bind the parameter to a variable of the module (every stored value is mirrored into it)
// and name a member function of the module as change callback.

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "modules/common/module_param.h"

namespace oxmira {

using ModuleParamMap = std::map<std::string, std::shared_ptr<ModuleParam>>;

// Binds a double or text parameter to a module variable.
template <typename T>
class ModuleValueRef : public ModuleValueRefBase<T> {
 public:
  explicit ModuleValueRef(T* variable) : variable_(variable) {}
  bool sync(T& value) override {
    bool changed;
    if constexpr (std::is_same_v<T, double>) {
      changed = significantDifference(*variable_, value);
    } else {
      changed = *variable_ != value;
    }
    *variable_ = value;
    return changed;
  }

 private:
  T* variable_;
};

// Binds an integer parameter to a module variable of type X (bool, int, unsigned int, unsigned long or
// long long). Values beyond the range of X are clamped silently and written back into the parameter; a bool
// takes "not zero" and leaves the parameter's integer as it is.
template <typename X>
class ModuleValueIntRef : public ModuleValueRefBase<int64_t> {
 public:
  explicit ModuleValueIntRef(X* variable) : variable_(variable) {}
  bool sync(int64_t& value) override {
    if constexpr (std::is_same_v<X, bool>) {
      const bool b = value != 0;
      const bool changed = *variable_ != b;
      *variable_ = b;
      return changed;
    } else {
      if constexpr (!std::is_same_v<X, long long> && !std::is_same_v<X, long>) {
        value = std::clamp<int64_t>(value, static_cast<int64_t>(std::numeric_limits<X>::min()),
                                    std::is_same_v<X, unsigned long> || std::is_same_v<X, unsigned long long>
                                        ? std::numeric_limits<int64_t>::max()
                                        : static_cast<int64_t>(std::numeric_limits<X>::max()));
      }
      const X x = static_cast<X>(value);
      const bool changed = *variable_ != x;
      *variable_ = x;
      return changed;
    }
  }

 private:
  X* variable_;
};

// The value type of a parameter class.
template <typename P>
using ModuleParamValue = std::conditional_t<std::is_same_v<P, ModuleParamDouble>, double,
                                            std::conditional_t<std::is_same_v<P, ModuleParamInt>, int64_t, std::string>>;

namespace detail {
// The binding of a variable X to a parameter of value type V.
template <typename V, typename X>
std::unique_ptr<ModuleValueRefBase<V>> makeBinding(X* variable) {
  if constexpr (std::is_same_v<V, int64_t>) {
    return std::make_unique<ModuleValueIntRef<X>>(variable);
  } else {
    static_assert(std::is_same_v<V, X>, "a double or text parameter binds a variable of its own type");
    return std::make_unique<ModuleValueRef<V>>(variable);
  }
}
}  // namespace detail

class ModuleParamFactory {
 public:
  ModuleParamFactory(ModuleParamMap& params, std::mutex& valueMutex) : params_(&params), valueMutex_(&valueMutex) {}

  // Subscribes the parameter and stores it under its local path, replacing what was stored there.
  void registerParam(const std::shared_ptr<ModuleParam>& param);

  // Value only.
  template <typename P, typename V, typename L>
  std::shared_ptr<P>& makeParam(std::shared_ptr<P>& out, const std::string& name, V value, L limits,
                                ModuleParamTraits traits) {
    return doMakeParam(out, name, valueOf<P>(value), voidBinding<P>(), nullptr, limits, traits);
  }
  // Bound to *variable, whose value is the initial one.
  template <typename P, typename X, typename L>
  std::shared_ptr<P>& makeParam(std::shared_ptr<P>& out, const std::string& name, X* variable, L limits,
                                ModuleParamTraits traits) {
    return doMakeParam(out, name, valueOf<P>(*variable), bindingOf<P>(variable), nullptr, limits, traits);
  }
  // Bound to *variable, which first takes `value`.
  template <typename P, typename V, typename X, typename L>
  std::shared_ptr<P>& makeParam(std::shared_ptr<P>& out, const std::string& name, V value, X* variable, L limits,
                                ModuleParamTraits traits) {
    *variable = static_cast<X>(value);
    return doMakeParam(out, name, valueOf<P>(value), bindingOf<P>(variable), nullptr, limits, traits);
  }
  // Value and member callback.
  template <typename P, typename V, typename M, typename N, typename L>
  std::shared_ptr<P>& makeParam(std::shared_ptr<P>& out, const std::string& name, V value, M* module,
                                void (N::*onChange)(), L limits, ModuleParamTraits traits) {
    return doMakeParam(out, name, valueOf<P>(value), voidBinding<P>(), [module, onChange] { (module->*onChange)(); },
                       limits, traits);
  }
  // Bound to *variable (the initial value) with a member callback.
  template <typename P, typename X, typename M, typename N, typename L>
  std::shared_ptr<P>& makeParam(std::shared_ptr<P>& out, const std::string& name, X* variable, M* module,
                                void (N::*onChange)(), L limits, ModuleParamTraits traits) {
    return doMakeParam(out, name, valueOf<P>(*variable), bindingOf<P>(variable),
                       [module, onChange] { (module->*onChange)(); }, limits, traits);
  }
  // Bound to *variable, which first takes `value`, with a member callback.
  template <typename P, typename V, typename X, typename M, typename N, typename L>
  std::shared_ptr<P>& makeParam(std::shared_ptr<P>& out, const std::string& name, V value, X* variable, M* module,
                                void (N::*onChange)(), L limits, ModuleParamTraits traits) {
    *variable = static_cast<X>(value);
    return doMakeParam(out, name, valueOf<P>(value), bindingOf<P>(variable),
                       [module, onChange] { (module->*onChange)(); }, limits, traits);
  }
  // An advisor-wave parameter.
  std::shared_ptr<ModuleParamCoreAdvisorWave>& makeParam(std::shared_ptr<ModuleParamCoreAdvisorWave>& out,
                                                         const std::string& name, ModuleParamTraits traits);

  // The step every form ends in: built in one allocation, stored in `out`, registered.
  template <typename P, typename V, typename B, typename L>
  std::shared_ptr<P>& doMakeParam(std::shared_ptr<P>& out, const std::string& name, V value, B binding,
                                  std::function<void()> callback, L limits, ModuleParamTraits traits) {
    out = std::make_shared<P>(*valueMutex_, name, std::move(value), std::move(binding), std::move(callback),
                              std::move(limits), traits);
    registerParam(out);
    return out;
  }

  ModuleParamMap& params() const { return *params_; }
  std::mutex& valueMutex() const { return *valueMutex_; }

 private:
  template <typename P>
  using ValueOf = ModuleParamValue<P>;

  template <typename P, typename V>
  static ValueOf<P> valueOf(const V& value) {
    return ValueOf<P>(value);
  }
  template <typename P>
  static std::unique_ptr<ModuleValueRefBase<ValueOf<P>>> voidBinding() {
    return std::make_unique<ModuleValueRefVoid<ValueOf<P>>>();
  }
  template <typename P, typename X>
  static std::unique_ptr<ModuleValueRefBase<ValueOf<P>>> bindingOf(X* variable) {
    return detail::makeBinding<ValueOf<P>>(variable);
  }

  ModuleParamMap* params_;
  std::mutex* valueMutex_;
};

// One declaration collected step by step, for the parts of a module that declare a parameter for it.
template <typename P>
class ModuleParamBuilder {
 public:
  using Value = ModuleParamValue<P>;

  ModuleParamBuilder(ModuleParamFactory& factory, std::string name, Value defaultValue)
      : factory_(&factory), name_(std::move(name)), value_(std::move(defaultValue)) {}

  ModuleParamBuilder& limits(ParamLimits<Value> limits) {
    limits_ = std::move(limits);
    return *this;
  }
  ModuleParamBuilder& traits(ModuleParamTraits traits) {
    traits_ = traits;
    return *this;
  }
  ModuleParamBuilder& callback(std::function<void()> callback) {
    callback_ = std::move(callback);
    return *this;
  }
  // Binds the variable and gives it the default value at once.
  template <typename X>
  ModuleParamBuilder& bindReference(X& variable) {
    binding_ = detail::makeBinding<Value>(&variable);
    Value synced = value_;
    binding_->sync(synced);
    return *this;
  }
  std::shared_ptr<P> makeAndRegister() {
    std::shared_ptr<P> out;
    auto binding = binding_ ? std::move(binding_) : std::make_unique<ModuleValueRefVoid<Value>>();
    factory_->doMakeParam(out, name_, value_, std::move(binding), callback_, limits_, traits_);
    return out;
  }

 private:
  ModuleParamFactory* factory_;
  std::string name_;
  ParamLimits<Value> limits_;
  Value value_;
  ModuleParamTraits traits_ = ModuleParamTraits::Normal;
  std::unique_ptr<ModuleValueRefBase<Value>> binding_;
  std::function<void()> callback_;
};

// Copies the parameter into `variable`; a value outside [min, max] is refused: the variable keeps its value
// and the parameter is set back to it. True when the variable changed.
bool transferModuleParam(double& variable, std::shared_ptr<ModuleParamDouble>& param, double min, double max);
bool transferModuleParam(std::string& variable, std::shared_ptr<ModuleParamString>& param);

}  // namespace oxmira
