#pragma once
// The bookkeeping of a module's subscribed device signals, per node path and per signal: a signal stays
// subscribed while an external subscriber (the API caller) or an internal one (the module itself) wants it.
// Also the small signal helpers of the sweeper and the data acquisition module. The records carry no lock:
// they belong to one module thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace oxmira {

// A module's information about one subscribed signal.
class ModuleSigInfo {
 public:
  virtual ~ModuleSigInfo() = default;
  // Appends the buffer indices the signal occupies in the module's buffers; the base appends nothing.
  virtual void appendSignals(std::vector<uint64_t>& indices) const;
};

// One signal of one path. State bits: 1 external subscriber, 2 internal subscriber.
class SignalSubscriptionInfo {
 public:
  SignalSubscriptionInfo(std::string name, std::shared_ptr<ModuleSigInfo> sigInfo)
      : name(std::move(name)), sigInfo(std::move(sigInfo)) {}

  // True when the state changed.
  bool addSubscriber(bool internal);
  bool removeSubscriber(bool internal);
  bool hasSubscribers() const { return subscriberState != 0; }
  bool isExternal() const { return (subscriberState & 1) != 0; }
  bool isInternal() const { return (subscriberState & 2) != 0; }

  std::string name;
  std::shared_ptr<ModuleSigInfo> sigInfo;
  int32_t subscriberState = 0;
};

// One subscribed node path and its signals; a signal's entry stays after its last subscriber has gone.
class PathSubscriptionInfo {
 public:
  explicit PathSubscriptionInfo(std::string path);

  bool hasSignal(const std::string& name) const { return signals.count(name) != 0; }
  bool hasInternals() const { return hasInternals_; }
  bool hasExternals() const { return hasExternals_; }
  // (changed, the signal's record); a new name gets a record first.
  std::pair<bool, SignalSubscriptionInfo&> subscribeSignal(const std::string& name, bool internal);
  // (changed, the record or null for an unknown name).
  std::pair<bool, SignalSubscriptionInfo*> unsubscribeSignal(const std::string& name, bool internal);
  bool isAllUnsubscribed() const;
  // Rebuilds the buffer indices and both flags from the subscribed signals.
  void updatePathGlobals();
  // The position of `signalIndex` among the buffer indices; an unknown one logs an error and gives 0.
  size_t bufferIndex(uint64_t signalIndex) const;
  const std::vector<uint64_t>& bufferIndices() const { return bufferIndices_; }

  std::string path;
  // the first path component when it begins with "dev" (any case), else empty
  std::string device;
  std::unordered_map<std::string, SignalSubscriptionInfo> signals;

 private:
  std::vector<uint64_t> bufferIndices_;
  bool hasInternals_ = false;
  bool hasExternals_ = false;
};

// One component of a complex value.
enum class ComplexSelector : uint32_t { None = 0, Real = 1, Imag = 2, Abs = 3, Phase = 4 };

// Samples in one period: 1000 below 2e-7 Hz, else the truncated sampleRate / frequency, at least 1.
uint64_t getSamplesPerPeriod(double frequency, double sampleRate);
bool allowsOnePeriod(uint64_t samplesPerPeriod);
bool allowsOnePeriod(double frequency, double sampleRate);
// Keep every n-th sample so that about one million remain.
uint64_t useNthSamples(uint64_t count);
uint64_t getAdjustedNumberOfSamples(uint64_t count);
// "real", "imag", "abs", "phase" (exact); anything else None.
ComplexSelector parseComplexSelector(const std::string& text);
// The component of x + iy; NaN for None.
double selectComplex(ComplexSelector selector, double x, double y);
// The pieces of a lower-case demodulator node path "/devN/demods/M/LEAF" (N and M runs of digits, LEAF
// without a slash), as views into the path. Linear in the path: paths come from the server and the user.
struct DemodNodePath {
  std::string_view device;
  std::string_view index;
  std::string_view leaf;
};
std::optional<DemodNodePath> splitDemodNodePath(std::string_view path);
// The demodulator digits M of a lower-case path "/devN/demods/M/sample", as written; empty for any other path.
std::optional<std::string> demodIndexDigits(const std::string& path);

}  // namespace oxmira
