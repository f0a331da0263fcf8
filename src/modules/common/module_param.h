#pragma once
// Module parameters: the typed settings and results through which a measurement module is configured and
// read.
//
// Each parameter has a local path ("/" and its name, such as /save/directory); together they form the small
// node tree of a module. The module's own code reads its parameters directly and writes results into them;
// API callers set them through the module's request hand-over (the sets run on the module thread) and read
// them through the module's read and get operations, which hold the module's value mutex meanwhile.
//
// A parameter remembers whether it changed since the last read (`update`), so that a read hands out only
// what changed; it may mirror its value into a variable of the module (a binding, module_param_factory.h)
// and calls its change callback after a set that changed it. Numbers outside the limits are clamped with a
// warning, never refused; so is the fraction an integer parameter drops. The warning of a clamp comes once the
// change callback has run and names the value then held, which the module may have moved further (it adds why,
// tellParameterMove). These warnings tell a user that another value was stored than the one set: while logging is
// off (until a caller starts it) they go to the standard error stream instead, with "Warning: " in front.
//
// Lock order: the module's value mutex, then a parameter's own change mutex. Change callbacks run without
// either held, so they may read and set other parameters.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/format/format_fwd.hpp>

#include "nodes/common/fwd.h"

namespace oxmira {

// The declaration bits of a parameter; every parameter has exactly one.
enum class ModuleParamTraits : uint32_t {
  // an ordinary parameter
  Normal = 1,
  // not settable through the API; the module still writes it
  ReadOnly = 2,
  // every set logs a deprecation warning
  Deprecated = 4,
};

constexpr ModuleParamTraits operator|(ModuleParamTraits a, ModuleParamTraits b) {
  return static_cast<ModuleParamTraits>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool hasTrait(ModuleParamTraits traits, ModuleParamTraits bit) {
  return (static_cast<uint32_t>(traits) & static_cast<uint32_t>(bit)) != 0;
}

// Limits of a parameter: none for texts and vectors.
template <typename T>
struct ParamLimits {};

// Limits of a number parameter. The default is the widest range of the type, without texts. A clamp text is a
// boost.format text fed with the path, the requested value and the limit ("%3$.1f" names the limit).
template <typename T>
struct NumberLimits {
  T min;
  T max;
  const char* minClampText = nullptr;
  const char* maxClampText = nullptr;

  // One warning: "Module parameter <path> clamped from <from> to <to>", or the given text fed with them.
  void logClamping(T to, T from, const char* text, const std::string& path) const;
  // The value within the limits, without a word; NaN passes unchanged.
  T clamp(T value) const { return min > value ? min : (value > max ? max : value); }
};

template <>
struct ParamLimits<double> : NumberLimits<double> {
  ParamLimits();
  ParamLimits(double min, double max, const char* minText = nullptr, const char* maxText = nullptr);
};

template <>
struct ParamLimits<int64_t> : NumberLimits<int64_t> {
  ParamLimits();
  ParamLimits(int64_t min, int64_t max, const char* minText = nullptr, const char* maxText = nullptr);
};

// Mirrors a parameter's value into a variable of the module. `sync` runs inside every store, under the
// module's value mutex, with the stored value, which it may adjust; its result decides whether the change
// callback runs.
template <typename T>
class ModuleValueRefBase {
 public:
  virtual ~ModuleValueRefBase() = default;
  virtual bool sync(T& value) = 0;
};

// Binds nothing.
template <typename T>
class ModuleValueRefVoid : public ModuleValueRefBase<T> {
 public:
  bool sync(T&) override { return true; }
};

// The check of a value that a caller sets through the API, declared with the parameter by the module that
// refuses some values. The module runs it on the caller's thread before it queues the set (its own thread may be
// busy for long), with the value as the parameter would store it, when the set would change the parameter; it
// throws the set's refusal, so that the set itself is refused, never the next call. The module's own code sets
// its parameters unchecked.
template <typename V>
class ApiSetCheck {
 public:
  using Check = std::function<void(const V& value)>;
  void setApiCheck(Check check) { apiCheck_ = std::move(check); }
  const Check& apiCheck() const { return apiCheck_; }

 private:
  Check apiCheck_;
};

class ModuleParam;
class ModuleParamDouble;
class ModuleParamInt;
class ModuleParamString;
class ModuleParamCoreAdvisorWave;
template <typename T>
class ModuleParamVector;

namespace detail {
// One operation per parameter kind; the read-only template reaches the first.
class ModuleParamVisitor {
 public:
  virtual void visit(ModuleParam& param) = 0;
  virtual void visit(ModuleParamDouble& param) = 0;
  virtual void visit(ModuleParamInt& param) = 0;
  virtual void visit(ModuleParamString& param) = 0;
  virtual void visit(ModuleParamCoreAdvisorWave& param) = 0;
  virtual void visit(ModuleParamVector<uint8_t>& param) = 0;
  virtual void visit(ModuleParamVector<uint16_t>& param) = 0;
  virtual void visit(ModuleParamVector<uint32_t>& param) = 0;
  virtual void visit(ModuleParamVector<uint64_t>& param) = 0;
  virtual void visit(ModuleParamVector<float>& param) = 0;
  virtual void visit(ModuleParamVector<double>& param) = 0;

 protected:
  ~ModuleParamVisitor() = default;
};
}  // namespace detail

// The abstract parameter; always held by std::shared_ptr (the module's map and pending set tasks share it).
class ModuleParam {
 public:
  ModuleParam(std::mutex& valueMutex, const std::string& name, ModuleParamTraits traits,
              std::function<void()> callback);
  ModuleParam(const ModuleParam&) = delete;
  ModuleParam& operator=(const ModuleParam&) = delete;
  virtual ~ModuleParam();

  // The current value as a node; called under the module's value mutex.
  virtual std::shared_ptr<VxNode> get() = 0;
  virtual std::string getTypeString() const = 0;
  virtual void accept(detail::ModuleParamVisitor& visitor);
  virtual void setImpl(double value, bool withoutCallback) = 0;
  virtual void setImpl(int64_t value, bool withoutCallback) = 0;

  const std::string& localPath() const { return path_; }
  ModuleParamTraits traits() const { return traits_; }
  bool isReadOnly() const { return hasTrait(traits_, ModuleParamTraits::ReadOnly); }
  bool hasSubscribers() const { return subscribed_.load(); }
  void subscribe() noexcept { subscribed_ = true; }
  void unsubscribe() noexcept { subscribed_ = false; }

  // Changed since the last update into a read.
  bool hasChanged() const;
  // Puts the value into `tree` when subscribed and changed, stamped with the read count; counts the read.
  // Called for every parameter of a module, under the module's value mutex.
  void update(CoreNodeTree& tree);
  // checkDeprecated, then setImpl with callback: how module code writes its own parameters.
  void set(double value);
  void set(int64_t value);
  void callCallback();
  // The next update writes the parameter even though its value did not change.
  void forceRefresh();
  // Warning "Module parameter <path> is deprecated. ..." for a deprecated parameter.
  void checkDeprecated() const;

 protected:
  // Marks the parameter changed.
  void markChanged();
  std::mutex& valueMutex_;

 private:
  std::string path_;
  ModuleParamTraits traits_;
  std::atomic<bool> subscribed_{false};
  uint64_t changeIndex_ = 0;
  uint64_t updateIndex_ = 0;
  mutable std::mutex changeMutex_;
  std::function<void()> callback_;
};

class ModuleParamDouble : public ModuleParam, public ApiSetCheck<double> {
 public:
  // The initial value is stored as given: no clamping, no sync.
  ModuleParamDouble(std::mutex& valueMutex, const std::string& name, double value,
                    std::unique_ptr<ModuleValueRefBase<double>> valueRef, std::function<void()> callback,
                    ParamLimits<double> limits, ModuleParamTraits traits);

  std::shared_ptr<VxNode> get() override;
  std::string getTypeString() const override { return "Double"; }
  void accept(detail::ModuleParamVisitor& visitor) override { visitor.visit(*this); }
  // Clamped to the limits; a NaN is stored as it is (an API set refuses it first, refuseNaN).
  void setImpl(double value, bool withoutCallback) override;
  void setImpl(int64_t value, bool withoutCallback) override;
  void setWithoutCallback(double value) { setImpl(value, true); }

  double getDouble() const { return value_; }
  // Truncated toward zero, saturated to the integer range; NaN reads 0.
  int64_t getInt() const;
  const ParamLimits<double>& limits() const { return limits_; }

 private:
  double value_;
  std::unique_ptr<ModuleValueRefBase<double>> valueRef_;
  ParamLimits<double> limits_;
};

class ModuleParamInt : public ModuleParam, public ApiSetCheck<int64_t> {
 public:
  ModuleParamInt(std::mutex& valueMutex, const std::string& name, int64_t value,
                 std::unique_ptr<ModuleValueRefBase<int64_t>> valueRef, std::function<void()> callback,
                 ParamLimits<int64_t> limits, ModuleParamTraits traits);

  std::shared_ptr<VxNode> get() override;
  std::string getTypeString() const override { return "Integer (64 bit)"; }
  void accept(detail::ModuleParamVisitor& visitor) override { visitor.visit(*this); }
  void setImpl(int64_t value, bool withoutCallback) override;
  // Truncated toward zero and saturated to the 64-bit range, with the warning "Module parameter <path> truncated
  // from <value> to <integer>" when that changes the value; NaN is refused with a warning.
  void setImpl(double value, bool withoutCallback) override;
  void setWithoutCallback(int64_t value) { setImpl(value, true); }
  void setBool(bool value);
  // Stores and marks changed: no comparison, clamping, sync, callback or warning.
  void forceSet(int64_t value);

  int64_t getInt() const { return value_; }
  double getDouble() const { return static_cast<double>(value_); }
  // True only for the value 1.
  bool getBool() const { return value_ == 1; }
  const ParamLimits<int64_t>& limits() const { return limits_; }

 private:
  int64_t value_;
  std::unique_ptr<ModuleValueRefBase<int64_t>> valueRef_;
  ParamLimits<int64_t> limits_;
};

class ModuleParamString : public ModuleParam, public ApiSetCheck<std::string> {
 public:
  ModuleParamString(std::mutex& valueMutex, const std::string& name, std::string value,
                    std::unique_ptr<ModuleValueRefBase<std::string>> valueRef, std::function<void()> callback,
                    ParamLimits<std::string> limits, ModuleParamTraits traits);

  std::shared_ptr<VxNode> get() override;
  std::string getTypeString() const override { return "String"; }
  void accept(detail::ModuleParamVisitor& visitor) override { visitor.visit(*this); }
  void setImpl(const std::string& value, bool withoutCallback);
  // The number as a default-formatted stream writes it (0.1, 1e-07, 1.23457e+06).
  void setImpl(double value, bool withoutCallback) override;
  void setImpl(int64_t value, bool withoutCallback) override;
  void set(const std::string& value) { setImpl(value, false); }
  void setWithoutCallback(const std::string& value) { setImpl(value, true); }
  using ModuleParam::set;

  std::string getString() const;

 private:
  std::string value_;
  std::unique_ptr<ModuleValueRefBase<std::string>> valueRef_;
};

// Always read-only; every set counts as a change and runs no callback.
class ModuleParamCoreAdvisorWave : public ModuleParam {
 public:
  ModuleParamCoreAdvisorWave(std::mutex& valueMutex, const std::string& name, ModuleParamTraits traits);
  ~ModuleParamCoreAdvisorWave() override;

  std::shared_ptr<VxNode> get() override;
  std::string getTypeString() const override { return "VXAdvisorWave"; }
  void accept(detail::ModuleParamVisitor& visitor) override { visitor.visit(*this); }
  void setImpl(double, bool) override {}
  void setImpl(int64_t, bool) override {}
  void set(const CoreAdvisorWave& wave);
  using ModuleParam::set;

  const CoreAdvisorWave& getWave() const { return *wave_; }

 private:
  std::unique_ptr<CoreAdvisorWave> wave_;
};

// A vector of T (uint8_t, uint16_t, uint32_t, uint64_t, float or double).
template <typename T>
class ModuleParamVector : public ModuleParam {
 public:
  using Value = std::vector<T>;

  ModuleParamVector(std::mutex& valueMutex, const std::string& name, const Value& value,
                    std::unique_ptr<ModuleValueRefBase<Value>> valueRef, const std::function<void()>& callback,
                    ParamLimits<Value> limits, ModuleParamTraits traits);

  std::shared_ptr<VxNode> get() override;
  std::string getTypeString() const override { return "VXVectorData"; }
  void accept(detail::ModuleParamVisitor& visitor) override { visitor.visit(*this); }
  // Equal contents (element by element with ==) change nothing.
  void setImpl(Value values, bool withoutCallback);
  // Every element becomes the value converted to T (saturating); nothing marked, no callback.
  void setImpl(double value, bool withoutCallback) override;
  void setImpl(int64_t value, bool withoutCallback) override;
  // The elements converted to T (complex or unknown element types give an empty vector), then setImpl.
  void set(const CoreVectorData& data);
  using ModuleParam::set;

  const Value& getVector() const { return values_; }

 private:
  template <typename N>
  void fill(N value);

  Value values_;
  std::unique_ptr<ModuleValueRefBase<Value>> valueRef_;
};

extern template class ModuleParamVector<uint8_t>;
extern template class ModuleParamVector<uint16_t>;
extern template class ModuleParamVector<uint32_t>;
extern template class ModuleParamVector<uint64_t>;
extern template class ModuleParamVector<float>;
extern template class ModuleParamVector<double>;

// A parameter without value of its own: a read answers the node of the read callback. Sets change nothing
// and log a throttled warning.
template <typename T>
class ModuleParamReadOnly : public ModuleParam {
 public:
  ModuleParamReadOnly(std::mutex& valueMutex, const std::string& name, const T& value,
                      std::unique_ptr<ModuleValueRefBase<T>> valueRef, std::function<void()> callback,
                      const ParamLimits<T>& limits, ModuleParamTraits traits);

  std::shared_ptr<VxNode> get() override { return readCallback_ ? readCallback_() : nullptr; }
  std::string getTypeString() const override;
  void setImpl(double value, bool withoutCallback) override;
  void setImpl(int64_t value, bool withoutCallback) override;
  void setReadCallback(std::function<std::shared_ptr<VxNode>()> callback) { readCallback_ = std::move(callback); }

 private:
  std::function<std::shared_ptr<VxNode>()> readCallback_;
};

extern template class ModuleParamReadOnly<double>;
extern template class ModuleParamReadOnly<int64_t>;
extern template class ModuleParamReadOnly<std::string>;

// Tells a user who set a parameter that another value was stored than the one set (clamped, truncated or adjusted
// by the module), or that the module changed what the value says without refusing it (a timeline document's sweep
// that keeps fewer points): a warning record while logging is on, else a line "Warning: <text>" on the standard
// error stream.
void warnParameterChange(const std::string& text);
// Tells a user that the module moved its parameter `param` from `from` to `to` to keep its settings sound; `why`
// (": ..." or empty) says why. While a set of that parameter runs its change callback, the move becomes part of
// the one warning of that set, which names the value given and the value held at the end ("Module parameter
// <path> clamped from <given> to <held><why>"); otherwise it is told at once ("Module parameter <path> moved from
// <from> to <to><why>"). A `lead` (a sentence of the module's own, with its full stop) goes first, before
// "Module parameter ...", in the one warning.
void tellParameterMove(const ModuleParam& param, double from, double to, const std::string& why,
                       const std::string& lead = {});
// Refuses NaN for a number parameter: true, with the warning "Module parameter <path> cannot take NaN. The value
// is not changed." ("... is an integer and cannot take NaN. ..." for an integer), when `value` is NaN.
bool refuseNaN(const ModuleParam& param, double value);

// |a - b| > 1e-12 |b|, or exactly one of them NaN, or exactly one of them infinite.
bool significantDifference(double a, double b);

// The module-local form of an API path: the first "<moduleName>/" removed (exact match), lower-cased, with a
// leading "/" ("m/Start" and "/m/start" give /start, the empty text gives /).
std::string getLocalPath(const std::string& moduleName, const std::string& path);

// A boost.format for `format` on which surplus and missing arguments are no error.
boost::format getTolerantFormatter(const std::string& format);

}  // namespace oxmira
