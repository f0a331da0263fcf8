#pragma once
// The signal selectors of the data acquisition module. A caller subscribes a node path with a signal text,
// /dev2345/demods/0/sample.xiy.fft.abs.filter say: the node path, the bare signal name (xiy) and the ordered
// extensions (fft, abs, filter). `analysePathSignal` turns such a selection into a
// `DataAcquisitionModuleSigInfo`, which tells the module which fields of the node's samples to take, how they
// combine and which operations follow. A selection that cannot be served is logged and refused (empty result).
//
// Accepted grammar, dot-joined in this order: path, optional signal name, optional `fft` followed by one of
// `real`, `imag`, `abs`, `phase`, optional `filter` (only after fft of a demodulator's xiy with real, imag or
// abs), optional `pwr`, optional `avg` or `std`. Names and extensions compare exactly; paths ignore case.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/common/module_signals.h"

namespace oxmira {

class PathSignalPair;

// How the source fields of a selection combine.
enum class SourceSelector : int32_t {
  // one real field
  Plain = 0,
  // `signalIndex` + i `secondSignalIndex`
  Complex = 1,
  // a phase, unwrapped before it is transformed
  Phase = 2,
  // the frequency deviation derived from the phase
  FrequencyDeviation = 3,
};

// The complex selector of a selection: the values of `ComplexSelector`, and 5 for the demodulator filter's
// response over the spectrum's bins.
inline constexpr uint32_t kFilterSelector = 5;

class DataAcquisitionModuleSigInfo : public ModuleSigInfo {
 public:
  // The record behind a subscription's signal information; Exception for none or for another kind.
  static const DataAcquisitionModuleSigInfo& get(const std::shared_ptr<ModuleSigInfo>& info);

  // Appends `signalIndex`, and for a complex pair `secondSignalIndex`, unless already present.
  void appendSignals(std::vector<uint64_t>& indices) const override;
  // Whether the complex selector takes the real (real, abs, phase) or imaginary (imag, abs, phase) part.
  bool needX() const;
  bool needY() const;

  std::string signalName;
  bool hasFft = false;
  bool hasAvg = false;
  bool hasPwr = false;
  bool hasStd = false;
  uint64_t signalIndex = 0;
  uint64_t secondSignalIndex = 0;
  SourceSelector sourceSelector = SourceSelector::Plain;
  uint32_t complexSelector = 0;
};

namespace detail {

// The parsed selection; empty when it is refused (the reason is logged).
std::optional<std::shared_ptr<ModuleSigInfo>> analysePathSignal(const PathSignalPair& pair);
// A record with only the name: the module's own subscriptions bypass the parser.
std::shared_ptr<ModuleSigInfo> getSimpleSigInfo(const std::string& signalName);

}  // namespace detail

}  // namespace oxmira
