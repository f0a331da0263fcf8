#pragma once
// The parameter machinery of the block-tree format. Every element kind (block, section, the three kinds
// of line, delay, pulse, trigger gate, measurement) declares its JSON parameters once, each as a key with
// a getter and a setter over the element; the declarations become an immutable table, `ElementParams<E>`,
// whose `set` applies a JSON object to an element (converting, clamping, rounding, storing) and reports
// what changed and what the element now holds, and whose `get` writes the element's parameters back.
//
//   ElementParamsBuilder<ir::Delay> builder(timing);
//   builder.add<ir::Samples, DurationUpdate>("duration", getDuration, setDuration)
//       .min(ir::Samples(timing.commandDuration())).roundTo(ir::Samples(step)).echo().save();
//   const ElementParams<ir::Delay> table = builder.build();
//
// Values pass between JSON and their stored form through `TimlineJsonTrait<V>` (the spelling is the
// format's): seconds for sample counts, texts for line ids, and so on.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/timeline2/ir/signal_line.h"
#include "utils/typed_value.h"

namespace oxmira::timelinelib::block_tree {

// One specialisation per value type read from or written to a document:
//   static V fromJson(const boost::json::value&, const TimingInterface&);
//   static boost::json::value toJson(const V&, const TimingInterface&);
template <class V>
struct TimlineJsonTrait;

struct DurationUpdateTag {};
struct RepetitionsUpdateTag {};
struct BlockSweepUpdateTag {};
struct SectionMeasurementsUpdateTag {};
struct SignalLineIdUpdateTag {};
struct MeasurementRateUpdateTag {};
struct KeyNotFoundTag {};

// An update without payload, told apart by its tag.
template <class Tag>
struct VoidUpdate {
  friend bool operator==(const VoidUpdate&, const VoidUpdate&) = default;
};
// The update kind of parameters that report no update.
struct UntrackedUpdate {};

using DurationUpdate = TypedValue<uint64_t, DurationUpdateTag>;
using RepetitionsUpdate = TypedValue<uint32_t, RepetitionsUpdateTag>;
using BlockSweepUpdate = VoidUpdate<BlockSweepUpdateTag>;
using SectionMeasurementsUpdate = TypedValue<uint64_t, SectionMeasurementsUpdateTag>;
using SignalLineIdUpdate = TypedValue<ir::SignalLineId, SignalLineIdUpdateTag>;
using MeasurementRateUpdate = TypedValue<double, MeasurementRateUpdateTag>;
// A key of the applied object that names no parameter; the view refers into the applied object.
using KeyNotFoundUpdate = TypedValue<std::string_view, KeyNotFoundTag>;

// What one parameter reports to the caller of `set`.
using ParamUpdate = std::variant<DurationUpdate, RepetitionsUpdate, BlockSweepUpdate, SectionMeasurementsUpdate,
                                 SignalLineIdUpdate, MeasurementRateUpdate, KeyNotFoundUpdate>;

struct ParamsSetResult {
  std::vector<ParamUpdate> updates;
  // Parameter name to the value the element holds after the change.
  boost::json::object values;
};

class BoundElementParams;

// The finished parameter table of element kind E; immutable, so one table serves any number of threads.
template <class E>
class ElementParams {
 public:
  using Getter = std::function<std::optional<boost::json::value>(const E&)>;
  using Setter =
      std::function<std::tuple<std::optional<ParamUpdate>, std::optional<boost::json::value>>(E&, const boost::json::value&)>;
  using Getters = std::vector<std::pair<std::string_view, Getter>>;
  using Setters = std::vector<std::pair<std::string_view, Setter>>;
  using Dependents = std::unordered_map<std::string_view, std::vector<std::string_view>>;

  ElementParams(Getters getters, Setters setters, Dependents dependents)
      : getters_(std::move(getters)), setters_(std::move(setters)), dependents_(std::move(dependents)) {}

  // Applies `object`: first a `KeyNotFoundUpdate` per key without a parameter, in the object's order; then
  // every parameter in declaration order whose key the object holds, or that a parameter applied before it
  // named as dependent (then with the value the element holds). When `pointer` is given, an error of a
  // parameter leaves located at the pointer and the parameter's key. Parameters applied before an error
  // keep their effect.
  ParamsSetResult set(E& element, const boost::json::object& object, std::string* pointer = nullptr) const {
    ParamsSetResult result;
    for (const auto& member : object) {
      if (!hasSetter(member.key())) {
        result.updates.emplace_back(KeyNotFoundUpdate(member.key()));
      }
    }
    std::unordered_set<std::string_view> marked;
    for (const auto& [name, setter] : setters_) {
      std::optional<boost::json::value> current;
      const boost::json::value* value = object.if_contains(name);
      if (value == nullptr) {
        if (!marked.contains(name)) continue;
        current = getValue(element, name);
        if (!current) continue;
        value = &*current;
      }
      if (const auto dependents = dependents_.find(name); dependents != dependents_.end()) {
        marked.insert(dependents->second.begin(), dependents->second.end());
      }
      auto [update, echo] = runSetter(setter, element, *value, pointer, name);
      if (update) result.updates.push_back(std::move(*update));
      if (echo && !result.values.contains(name)) result.values.emplace(name, std::move(*echo));
    }
    return result;
  }

  // The element's parameters, in declaration order; parameters without a value are left out.
  boost::json::object get(const E& element) const {
    boost::json::object object;
    get(element, object);
    return object;
  }
  // The same, appended to `object` (a key it holds already keeps its value).
  void get(const E& element, boost::json::object& object) const {
    for (const auto& [name, getter] : getters_) {
      if (auto value = getter(element)) object.emplace(name, std::move(*value));
    }
  }

  BoundElementParams bind(E& element) const;

  const Getters& getters() const noexcept { return getters_; }
  const Setters& setters() const noexcept { return setters_; }
  const Dependents& dependents() const noexcept { return dependents_; }

 private:
  bool hasSetter(std::string_view name) const {
    for (const auto& entry : setters_) {
      if (entry.first == name) return true;
    }
    return false;
  }
  std::optional<boost::json::value> getValue(const E& element, std::string_view name) const {
    for (const auto& [getterName, getter] : getters_) {
      if (getterName == name) return getter(element);
    }
    return std::nullopt;
  }
  static auto runSetter(const Setter& setter, E& element, const boost::json::value& value, std::string* pointer,
                        std::string_view name) {
    if (pointer == nullptr) return setter(element, value);
    try {
      return setter(element, value);
    } catch (...) {
      PointerToken token(*pointer, name);
      rethrowLocated(*pointer);
    }
  }

  Getters getters_;
  Setters setters_;
  Dependents dependents_;
};

// An element bound to the table of its kind, so that JSON can be applied to it without knowing its type.
class BoundElementParams {
 public:
  struct Impl {
    virtual ~Impl() = default;
    virtual ParamsSetResult set(const boost::json::object& object) = 0;
  };

  template <class E>
  BoundElementParams(E& element, const ElementParams<E>& params)
      : impl_(std::make_unique<RefImpl<E>>(element, params)) {}

  // Holds the element by value.
  template <class E>
  static BoundElementParams makeOwning(E element, const ElementParams<E>& params) {
    return BoundElementParams(std::make_unique<OwningImpl<E>>(std::move(element), params));
  }

  ParamsSetResult set(const boost::json::object& object) { return impl_->set(object); }

 private:
  template <class E>
  struct RefImpl final : Impl {
    RefImpl(E& element, const ElementParams<E>& params) : element(element), params(params) {}
    ParamsSetResult set(const boost::json::object& object) override { return params.set(element, object); }
    E& element;
    const ElementParams<E>& params;
  };
  template <class E>
  struct OwningImpl final : Impl {
    OwningImpl(E element, const ElementParams<E>& params) : element(std::move(element)), params(params) {}
    ParamsSetResult set(const boost::json::object& object) override { return params.set(element, object); }
    E element;
    const ElementParams<E>& params;
  };

  explicit BoundElementParams(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::unique_ptr<Impl> impl_;
};

template <class E>
BoundElementParams ElementParams<E>::bind(E& element) const {
  return BoundElementParams(element, *this);
}

namespace params_detail {

template <class V>
struct Arithmetic : std::bool_constant<std::is_arithmetic_v<V>> {
  static V& raw(V& value) { return value; }
  static const V& raw(const V& value) { return value; }
};
template <class T, class Tag>
struct Arithmetic<TypedValue<T, Tag>> : std::bool_constant<std::is_arithmetic_v<T>> {
  static T& raw(TypedValue<T, Tag>& value) { return value.value(); }
  static const T& raw(const TypedValue<T, Tag>& value) { return value.value(); }
};

// The nearest multiple of `step`: for integers halves go up, for doubles halves go away from zero.
template <class T>
T roundToStep(T value, T step) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::round(value / step) * step;
  } else {
    const T rest = value % step;
    return rest < step - rest ? value - rest : value - rest + step;
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace params_detail

template <class E>
class ElementParamsBuilder;

// One parameter being declared; `save() &&` commits it to its table builder.
template <class E, class V, class U, class Get, class Set>
class ElementParamBuilder {
 public:
  ElementParamBuilder(ElementParamsBuilder<E>& table, std::string_view name, Get get, Set set)
      : table_(table), name_(name), get_(std::move(get)), set_(std::move(set)) {}

  // Values below `value` are raised to it (arithmetic values only, as all bounds and steps).
  ElementParamBuilder&& min(V value) && {
    min_ = std::move(value);
    return std::move(*this);
  }
  ElementParamBuilder&& max(V value) && {
    max_ = std::move(value);
    return std::move(*this);
  }
  // Values are rounded to the nearest multiple of `step` (positive), after the bounds.
  ElementParamBuilder&& roundTo(V step) && {
    step_ = std::move(step);
    return std::move(*this);
  }
  // The setter reports the value the element holds after the change.
  ElementParamBuilder&& echo() && {
    echo_ = true;
    return std::move(*this);
  }
  // The getter never writes the parameter.
  ElementParamBuilder&& writeOnly() && {
    writeOnly_ = true;
    return std::move(*this);
  }
  // This parameter is applied again whenever `key` (declared before it) is applied.
  ElementParamBuilder&& dependsOn(std::string_view key) && {
    dependsOn_.push_back(key);
    return std::move(*this);
  }

  void save() &&;

 private:
  ElementParamsBuilder<E>& table_;
  std::string_view name_;
  Get get_;
  Set set_;
  std::optional<V> min_;
  std::optional<V> max_;
  std::optional<V> step_;
  bool echo_ = false;
  bool writeOnly_ = false;
  std::vector<std::string_view> dependsOn_;
};

template <class E>
class ElementParamsBuilder {
 public:
  explicit ElementParamsBuilder(const TimingInterface& timing) : timing_(timing) {}

  // Declares the parameter `name` of value type V and update kind U. `get` takes the element and returns a
  // V or an optional V (absent: not written); `set` takes the element and the fitted value, stores it and
  // returns the update (a U, or nothing for UntrackedUpdate).
  template <class V, class U = UntrackedUpdate, class Get, class Set>
  ElementParamBuilder<E, V, U, Get, Set> add(std::string_view name, Get get, Set set) {
    return ElementParamBuilder<E, V, U, Get, Set>(*this, name, std::move(get), std::move(set));
  }
  void addDependent(std::string_view name, std::string_view dependent) { dependents_[name].push_back(dependent); }
  ElementParams<E> build() { return ElementParams<E>(std::move(getters_), std::move(setters_), std::move(dependents_)); }

  const TimingInterface& timing() const noexcept { return timing_; }

 private:
  template <class, class, class, class, class>
  friend class ElementParamBuilder;

  const TimingInterface& timing_;
  typename ElementParams<E>::Getters getters_;
  typename ElementParams<E>::Setters setters_;
  typename ElementParams<E>::Dependents dependents_;
};

template <class E, class V, class U, class Get, class Set>
void ElementParamBuilder<E, V, U, Get, Set>::save() && {
  const TimingInterface& timing = table_.timing_;
  // The value the element holds, if it has one for this parameter.
  auto read = [get = get_](const E& element) -> std::optional<V> {
    if constexpr (params_detail::IsOptional<std::decay_t<decltype(get(element))>>::value) {
      return get(element);
    } else {
      return std::optional<V>(get(element));
    }
  };
  if (writeOnly_) {
    table_.getters_.emplace_back(name_, [](const E&) -> std::optional<boost::json::value> { return std::nullopt; });
  } else {
    table_.getters_.emplace_back(name_, [read, &timing](const E& element) -> std::optional<boost::json::value> {
      auto value = read(element);
      if (!value) return std::nullopt;
      return TimlineJsonTrait<V>::toJson(*value, timing);
    });
  }
  table_.setters_.emplace_back(
      name_, [read, set = set_, min = min_, max = max_, step = step_, echo = echo_, &timing](
                 E& element, const boost::json::value& json)
                 -> std::tuple<std::optional<ParamUpdate>, std::optional<boost::json::value>> {
        V value = TimlineJsonTrait<V>::fromJson(json, timing);
        (void)min, (void)max, (void)step;
        if constexpr (params_detail::Arithmetic<V>::value) {
          using A = params_detail::Arithmetic<V>;
          if (min && A::raw(value) < A::raw(*min)) value = *min;
          if (max && A::raw(*max) < A::raw(value)) value = *max;
          if (step) A::raw(value) = params_detail::roundToStep(A::raw(value), A::raw(*step));
        }
        std::optional<ParamUpdate> update;
        if constexpr (std::is_same_v<U, UntrackedUpdate>) {
          set(element, value);
        } else {
          update.emplace(U(set(element, value)));
        }
        std::optional<boost::json::value> reported;
        if (echo) {
          // What the element holds; a parameter the element has no place for reports the value given to it.
          auto stored = read(element);
          reported = TimlineJsonTrait<V>::toJson(stored ? *stored : value, timing);
        }
        return {std::move(update), std::move(reported)};
      });
  for (const auto key : dependsOn_) {
    table_.dependents_[key].push_back(name_);
  }
}

// A number of seconds in the document, a count of AWG samples in the element.
template <>
struct TimlineJsonTrait<ir::Samples> {
  static ir::Samples fromJson(const boost::json::value& json, const TimingInterface& timing);
  static boost::json::value toJson(const ir::Samples& samples, const TimingInterface& timing);
};

template <>
struct TimlineJsonTrait<uint32_t> {
  // Exactly: an integer, or a double holding one, in 0 ... 4294967295.
  static uint32_t fromJson(const boost::json::value& json, const TimingInterface& timing);
  static boost::json::value toJson(uint32_t value, const TimingInterface& timing);
};

template <>
struct TimlineJsonTrait<double> {
  static double fromJson(const boost::json::value& json, const TimingInterface& timing);
  static boost::json::value toJson(double value, const TimingInterface& timing);
};

// A line id of one family: its text ("sigout0") or an object {"type": "sigout", "index": 0}; written as
// text. VXIOException "The signal line id {} is not that of a {}." for a line of another family.
template <class Id>
struct LineIdJsonTrait {
  static Id fromJson(const boost::json::value& json, const TimingInterface& timing);
  static boost::json::value toJson(const Id& id, const TimingInterface& timing);
};

extern template struct LineIdJsonTrait<ir::SignalGeneratorId>;
extern template struct LineIdJsonTrait<ir::TriggerOutputId>;
extern template struct LineIdJsonTrait<ir::MeasurementId>;

template <>
struct TimlineJsonTrait<ir::SignalGeneratorId> : LineIdJsonTrait<ir::SignalGeneratorId> {};
template <>
struct TimlineJsonTrait<ir::TriggerOutputId> : LineIdJsonTrait<ir::TriggerOutputId> {};
template <>
struct TimlineJsonTrait<ir::MeasurementId> : LineIdJsonTrait<ir::MeasurementId> {};

// A JSON value of checked kind; the JSON library's error otherwise.
double toDouble(const boost::json::value& json);

}  // namespace oxmira::timelinelib::block_tree
