#include "modules/common/module_param.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <type_traits>

#include <boost/format.hpp>
#include <fmt/format.h>

#include "logging/log_record.h"
#include "logging/logger.h"
#include "logging/throttle.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "utils/saturating_cast.h"

namespace oxmira {

using logging::Severity;
using logging::detail::LogRecord;

namespace {

// The stream form of a number, as a default-formatted output stream writes it.
template <typename N>
std::string streamText(N value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Stores the value and mirrors it into the binding, under the module's value mutex; the binding's answer.
template <typename T, typename V>
bool storeAndSync(std::mutex& valueMutex, T& stored, V&& value, ModuleValueRefBase<T>& binding) {
  std::lock_guard lock(valueMutex);
  stored = std::forward<V>(value);
  return binding.sync(stored);
}

}  // namespace

// ---- value changes ----

void warnParameterChange(const std::string& text) {
  // Logging is off until a caller turns it on: a user who set a value must still learn that another one was
  // stored, so the warning goes to the standard error stream then.
  if (logging::isLoggingEnabled()) {
    LogRecord(Severity::warning) << text;
  } else {
    std::cerr << "Warning: " << text << std::endl;
  }
}

namespace {
// Numbers in their shortest exact form: a double clamped to 599999999.99 must not read as clamped to 6e+08.
template <typename N>
std::string clampMessage(const std::string& path, N from, N to) {
  return fmt::format("Module parameter {} clamped from {} to {}", path, from, to);
}
}  // namespace

// ---- limits ----

template <typename T>
void NumberLimits<T>::logClamping(T to, T from, const char* text, const std::string& path) const {
  std::string message;
  try {
    message = text != nullptr ? (getTolerantFormatter(text) % path % from % to).str() : clampMessage(path, from, to);
  } catch (const std::exception&) {
    // A clamp text the formatter cannot read: the plain message still tells what happened.
    message = clampMessage(path, from, to);
  }
  warnParameterChange(message);
}

template struct NumberLimits<double>;
template struct NumberLimits<int64_t>;

ParamLimits<double>::ParamLimits()
    : NumberLimits<double>{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max()} {}
ParamLimits<double>::ParamLimits(double min, double max, const char* minText, const char* maxText)
    : NumberLimits<double>{min, max, minText, maxText} {}
ParamLimits<int64_t>::ParamLimits()
    : NumberLimits<int64_t>{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()} {}
ParamLimits<int64_t>::ParamLimits(int64_t min, int64_t max, const char* minText, const char* maxText)
    : NumberLimits<int64_t>{min, max, minText, maxText} {}

namespace {

std::string moveMessage(const std::string& path, double from, double to) {
  return fmt::format("Module parameter {} moved from {} to {}", path, from, to);
}

// A set of a number parameter that is being applied on this thread, from its clamp to the end of its change
// callback; the innermost one is first, the sets whose callbacks made it further out. A clamp, and the moves the
// module tells of that parameter while the callback runs, make one warning once the set is done, with the value
// then held: the limit the set was clamped to may not be what the module keeps.
class SetNoticeBase {
 public:
  explicit SetNoticeBase(const ModuleParam& param) : param_(param), outer_(innermost_) { innermost_ = this; }
  SetNoticeBase(const SetNoticeBase&) = delete;
  SetNoticeBase& operator=(const SetNoticeBase&) = delete;

  static SetNoticeBase* of(const ModuleParam& param) {
    for (SetNoticeBase* notice = innermost_; notice != nullptr; notice = notice->outer_) {
      if (&notice->param_ == &param) {
        return notice;
      }
    }
    return nullptr;
  }
  void clamped(const char* text) {
    clamped_ = true;
    clampText_ = text;
  }
  void moved(const std::string& why, const std::string& lead) {
    moved_ = true;
    if (reasons_.find(why) == std::string::npos) {
      reasons_ += why;
    }
    if (!lead.empty() && leads_.find(lead) == std::string::npos) {
      leads_ += lead + " ";
    }
  }

 protected:
  ~SetNoticeBase() { innermost_ = outer_; }

  const ModuleParam& param_;
  bool clamped_ = false;
  const char* clampText_ = nullptr;
  bool moved_ = false;
  std::string reasons_;
  // The modules' own sentences that go before the warning, each with a space after it.
  std::string leads_;

 private:
  SetNoticeBase* outer_;
  static thread_local SetNoticeBase* innermost_;
};

thread_local SetNoticeBase* SetNoticeBase::innermost_ = nullptr;

template <typename T>
class SetNotice : public SetNoticeBase {
 public:
  SetNotice(const ModuleParam& param, T given, const T& held, const NumberLimits<T>& limits)
      : SetNoticeBase(param), given_(given), held_(held), limits_(limits) {}
  SetNotice(const SetNotice&) = delete;
  SetNotice& operator=(const SetNotice&) = delete;
  // Also when the callback failed: the value is stored all the same.
  ~SetNotice() {
    try {
      tell();
    } catch (...) {
      // A warning that cannot be written is no reason to lose the set's own failure.
    }
  }

  // The value within the limits. NaN passes unchanged.
  T clamp(T value) {
    if (limits_.min > value) {
      clamped(limits_.minClampText);
      return limits_.min;
    }
    if (value > limits_.max) {
      clamped(limits_.maxClampText);
      return limits_.max;
    }
    return value;
  }

 private:
  void tell() const {
    const T held = held_;
    const bool differs = [&] {
      if constexpr (std::is_floating_point_v<T>) {
        return significantDifference(held, given_);
      } else {
        return held != given_;
      }
    }();
    if (!differs) {
      return;
    }
    if (moved_) {
      warnParameterChange(leads_ + clampMessage(param_.localPath(), given_, held) + reasons_);
    } else if (clamped_) {
      limits_.logClamping(held, given_, clampText_, param_.localPath());
    }
  }

  T given_;
  const T& held_;
  const NumberLimits<T>& limits_;
};

}  // namespace

void tellParameterMove(const ModuleParam& param, double from, double to, const std::string& why,
                       const std::string& lead) {
  if (!significantDifference(to, from)) {
    return;
  }
  if (SetNoticeBase* notice = SetNoticeBase::of(param)) {
    notice->moved(why, lead);
    return;
  }
  warnParameterChange((lead.empty() ? lead : lead + " ") + moveMessage(param.localPath(), from, to) + why);
}

bool refuseNaN(const ModuleParam& param, double value) {
  if (!std::isnan(value)) {
    return false;
  }
  const bool integer = dynamic_cast<const ModuleParamInt*>(&param) != nullptr;
  warnParameterChange("Module parameter " + param.localPath() + (integer ? " is an integer and" : "") +
                      " cannot take NaN. The value is not changed.");
  return true;
}

// ---- base ----

ModuleParam::ModuleParam(std::mutex& valueMutex, const std::string& name, ModuleParamTraits traits,
                         std::function<void()> callback)
    : valueMutex_(valueMutex), path_("/" + name), traits_(traits), callback_(std::move(callback)) {}

ModuleParam::~ModuleParam() = default;

void ModuleParam::accept(detail::ModuleParamVisitor& visitor) {
  visitor.visit(*this);
}

bool ModuleParam::hasChanged() const {
  std::lock_guard lock(changeMutex_);
  return changeIndex_ >= updateIndex_;
}

void ModuleParam::update(CoreNodeTree& tree) {
  if (!hasSubscribers()) {
    return;
  }
  std::lock_guard lock(changeMutex_);
  if (changeIndex_ >= updateIndex_) {
    // A parameter without node (a read-only one without read callback) leaves the tree alone.
    if (auto node = get()) {
      tree[path_] = node;
      node->updateTimestamp(updateIndex_ + 1);
    }
  }
  ++updateIndex_;
}

void ModuleParam::set(double value) {
  checkDeprecated();
  setImpl(value, false);
}

void ModuleParam::set(int64_t value) {
  checkDeprecated();
  setImpl(value, false);
}

void ModuleParam::callCallback() {
  if (callback_) {
    callback_();
  }
}

void ModuleParam::forceRefresh() {
  markChanged();
}

void ModuleParam::markChanged() {
  std::lock_guard lock(changeMutex_);
  changeIndex_ = updateIndex_;
}

void ModuleParam::checkDeprecated() const {
  if (hasTrait(traits_, ModuleParamTraits::Deprecated)) {
    LogRecord(Severity::warning) << "Module parameter " << path_ << " is deprecated. "
                                 << "See the Kestro Programming Manual for more information.";
  }
}

// ---- double ----

ModuleParamDouble::ModuleParamDouble(std::mutex& valueMutex, const std::string& name, double value,
                                     std::unique_ptr<ModuleValueRefBase<double>> valueRef,
                                     std::function<void()> callback, ParamLimits<double> limits,
                                     ModuleParamTraits traits)
    : ModuleParam(valueMutex, name, traits, std::move(callback)),
      value_(value),
      valueRef_(valueRef ? std::move(valueRef) : std::make_unique<ModuleValueRefVoid<double>>()),
      limits_(limits) {}

std::shared_ptr<VxNode> ModuleParamDouble::get() {
  return std::make_shared<VxData<CoreDouble>>(false, CoreDouble(value_));
}

int64_t ModuleParamDouble::getInt() const {
  return saturatingCast<int64_t>(value_);
}

void ModuleParamDouble::setImpl(double value, bool withoutCallback) {
  SetNotice<double> notice(*this, value, value_, limits_);
  const double clamped = notice.clamp(value);
  // The change is judged on the requested value: a set beyond a limit that was already reached still counts.
  if (!significantDifference(value_, value)) {
    std::lock_guard lock(valueMutex_);
    value_ = clamped;
    return;
  }
  const bool ok = storeAndSync(valueMutex_, value_, clamped, *valueRef_);
  markChanged();
  if (!withoutCallback && ok) {
    callCallback();
  }
}

void ModuleParamDouble::setImpl(int64_t value, bool withoutCallback) {
  setImpl(static_cast<double>(value), withoutCallback);
}

// ---- integer ----

ModuleParamInt::ModuleParamInt(std::mutex& valueMutex, const std::string& name, int64_t value,
                               std::unique_ptr<ModuleValueRefBase<int64_t>> valueRef,
                               std::function<void()> callback, ParamLimits<int64_t> limits,
                               ModuleParamTraits traits)
    : ModuleParam(valueMutex, name, traits, std::move(callback)),
      value_(value),
      valueRef_(valueRef ? std::move(valueRef) : std::make_unique<ModuleValueRefVoid<int64_t>>()),
      limits_(limits) {}

std::shared_ptr<VxNode> ModuleParamInt::get() {
  return std::make_shared<VxData<CoreInteger>>(false, CoreInteger(value_));
}

void ModuleParamInt::setImpl(int64_t value, bool withoutCallback) {
  if (value == value_) {
    return;
  }
  SetNotice<int64_t> notice(*this, value, value_, limits_);
  const bool ok = storeAndSync(valueMutex_, value_, notice.clamp(value), *valueRef_);
  if (!withoutCallback && ok) {
    callCallback();
  }
  markChanged();
}

void ModuleParamInt::setImpl(double value, bool withoutCallback) {
  if (refuseNaN(*this, value)) {
    return;
  }
  // Beyond the 64-bit range (infinities included) the value saturates, then meets the limits.
  const int64_t whole = saturatingCast<int64_t>(value);
  setImpl(whole, withoutCallback);
  if (static_cast<double>(whole) != value) {
    // Told with the value held once the set is done: the limits and the binding (a 32-bit count holds
    // 2147483647 of 1e30) may keep another one than the whole number.
    warnParameterChange("Module parameter " + localPath() + " truncated from " + streamText(value) + " to " +
                        streamText(value_));
  }
}

void ModuleParamInt::setBool(bool value) {
  checkDeprecated();
  setImpl(int64_t{value ? 1 : 0}, false);
}

void ModuleParamInt::forceSet(int64_t value) {
  {
    std::lock_guard lock(valueMutex_);
    value_ = value;
  }
  markChanged();
}

// ---- text ----

ModuleParamString::ModuleParamString(std::mutex& valueMutex, const std::string& name, std::string value,
                                     std::unique_ptr<ModuleValueRefBase<std::string>> valueRef,
                                     std::function<void()> callback, ParamLimits<std::string>,
                                     ModuleParamTraits traits)
    : ModuleParam(valueMutex, name, traits, std::move(callback)),
      value_(std::move(value)),
      valueRef_(valueRef ? std::move(valueRef) : std::make_unique<ModuleValueRefVoid<std::string>>()) {}

std::shared_ptr<VxNode> ModuleParamString::get() {
  return std::make_shared<VxData<std::string>>(false, value_);
}

void ModuleParamString::setImpl(const std::string& value, bool withoutCallback) {
  checkDeprecated();
  if (value == value_) {
    return;
  }
  const bool ok = storeAndSync(valueMutex_, value_, value, *valueRef_);
  markChanged();
  if (!withoutCallback && ok) {
    callCallback();
  }
}

void ModuleParamString::setImpl(double value, bool withoutCallback) {
  setImpl(streamText(value), withoutCallback);
}

void ModuleParamString::setImpl(int64_t value, bool withoutCallback) {
  setImpl(streamText(value), withoutCallback);
}

std::string ModuleParamString::getString() const {
  return value_;
}

// ---- advisor wave ----

ModuleParamCoreAdvisorWave::ModuleParamCoreAdvisorWave(std::mutex& valueMutex, const std::string& name,
                                                       ModuleParamTraits traits)
    : ModuleParam(valueMutex, name, traits | ModuleParamTraits::ReadOnly, nullptr),
      wave_(std::make_unique<CoreAdvisorWave>()) {}

ModuleParamCoreAdvisorWave::~ModuleParamCoreAdvisorWave() = default;

std::shared_ptr<VxNode> ModuleParamCoreAdvisorWave::get() {
  auto node = std::make_shared<VxData<CoreAdvisorWave>>(true, *wave_);
  setFlags(*node->lastChunkHeader(), kChunkData, true);
  return node;
}

void ModuleParamCoreAdvisorWave::set(const CoreAdvisorWave& wave) {
  checkDeprecated();
  {
    std::lock_guard lock(valueMutex_);
    *wave_ = wave;
  }
  markChanged();
}

// ---- vector ----

template <typename T>
ModuleParamVector<T>::ModuleParamVector(std::mutex& valueMutex, const std::string& name, const Value& value,
                                        std::unique_ptr<ModuleValueRefBase<Value>> valueRef,
                                        const std::function<void()>& callback, ParamLimits<Value>,
                                        ModuleParamTraits traits)
    : ModuleParam(valueMutex, name, traits, callback),
      values_(value),
      valueRef_(valueRef ? std::move(valueRef) : std::make_unique<ModuleValueRefVoid<Value>>()) {}

template <typename T>
std::shared_ptr<VxNode> ModuleParamVector<T>::get() {
  return std::make_shared<VxData<CoreVectorData>>(false, CoreVectorData(values_));
}

template <typename T>
void ModuleParamVector<T>::setImpl(Value values, bool withoutCallback) {
  checkDeprecated();
  // == per element: a NaN element never compares equal, so such a vector always counts as changed.
  if (values.size() == values_.size() && std::equal(values.begin(), values.end(), values_.begin())) {
    return;
  }
  const bool ok = storeAndSync(valueMutex_, values_, std::move(values), *valueRef_);
  forceRefresh();
  if (!withoutCallback && ok) {
    callCallback();
  }
}

template <typename T>
template <typename N>
void ModuleParamVector<T>::fill(N value) {
  std::lock_guard lock(valueMutex_);
  std::fill(values_.begin(), values_.end(), saturatingCast<T>(value));
}

template <typename T>
void ModuleParamVector<T>::setImpl(double value, bool) {
  fill(value);
}

template <typename T>
void ModuleParamVector<T>::setImpl(int64_t value, bool) {
  fill(value);
}

template <typename T>
void ModuleParamVector<T>::set(const CoreVectorData& data) {
  setImpl(data.getVectorData<T>(), false);
}

template class ModuleParamVector<uint8_t>;
template class ModuleParamVector<uint16_t>;
template class ModuleParamVector<uint32_t>;
template class ModuleParamVector<uint64_t>;
template class ModuleParamVector<float>;
template class ModuleParamVector<double>;

// ---- read-only template ----

template <typename T>
ModuleParamReadOnly<T>::ModuleParamReadOnly(std::mutex& valueMutex, const std::string& name, const T&,
                                            std::unique_ptr<ModuleValueRefBase<T>>, std::function<void()> callback,
                                            const ParamLimits<T>&, ModuleParamTraits traits)
    : ModuleParam(valueMutex, name, traits, std::move(callback)) {}

template <typename T>
std::string ModuleParamReadOnly<T>::getTypeString() const {
  if constexpr (std::is_same_v<T, double>) {
    return "Double";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "Integer (64 bit)";
  } else {
    return "String";
  }
}

namespace {
void warnReadOnlySet() {
  logging::detail::ThrottledLogRecord record(logging::detail::SeverityWithLocation(Severity::warning), 5);
  record << "ModuleParamReadOnly::setImpl is not supported.";
}
}  // namespace

template <typename T>
void ModuleParamReadOnly<T>::setImpl(double, bool) {
  warnReadOnlySet();
}

template <typename T>
void ModuleParamReadOnly<T>::setImpl(int64_t, bool) {
  warnReadOnlySet();
}

template class ModuleParamReadOnly<double>;
template class ModuleParamReadOnly<int64_t>;
template class ModuleParamReadOnly<std::string>;

// ---- free functions ----

bool significantDifference(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) {
    return std::isnan(a) != std::isnan(b);
  }
  if (std::isinf(a) || std::isinf(b)) {
    return std::isinf(a) != std::isinf(b);
  }
  return std::fabs(a - b) > 1e-12 * std::fabs(b);
}

std::string getLocalPath(const std::string& moduleName, const std::string& path) {
  std::string result = path;
  const std::string prefix = moduleName + "/";
  if (const auto at = result.find(prefix); at != std::string::npos) {
    result.erase(at, prefix.size());
  }
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (result.empty() || result.front() != '/') {
    result.insert(result.begin(), '/');
  }
  return result;
}

boost::format getTolerantFormatter(const std::string& format) {
  boost::format result(format);
  result.exceptions(boost::io::all_error_bits ^ (boost::io::too_many_args_bit | boost::io::too_few_args_bit));
  return result;
}

}  // namespace oxmira
