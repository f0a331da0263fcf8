/*
 * Translates a path and its dot-separated selectors into one record of field indices, source kind
 * and operations. The path decides the node kind, the kind decides which name table applies, and
 * the remaining extensions are then consumed from the front in a fixed order. Each stage writes
 * straight into the record and returns false after logging a refusal, upon which the caller drops
 * the half-filled record. Consumers later get the record back through a checked downcast and ask
 * it which fields and which parts of the complex value they need.
 */
#include "modules/daq/daq_module_signal_parser.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include <boost/algorithm/string/join.hpp>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "utils/path/path_patterns.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using SignalTable = std::unordered_map<std::string, uint64_t>;

// Trigger bits read from the sample's trigger word: index 100 + n is bit n (118 takes the bits from 18 up).
const SignalTable& triggerBitNames() {
  // Several names share a bit: trigin3 and trigdio0 both give 100, bit 0. The table is local to
  // the function so that it is built on first use, which happens while the tables below are being
  // initialised.
  static const SignalTable table = {
      {"trigout1", 106},       {"trigout2", 107},       {"trigout3", 104},       {"trigout4", 105},
      {"trigin1", 102},        {"trigin2", 103},        {"trigin3", 100},        {"trigin4", 101},
      {"trigdio0", 100},       {"trigdio1", 101},       {"trigdemod1phase", 108}, {"trigdemod2phase", 109},
      {"trigdemod4phase", 108}, {"trigdemod8phase", 109}, {"trigawgtrig1", 110},   {"trigawgtrig2", 111},
      {"trigawgtrig3", 112},   {"trigawgtrig4", 113},   {"trigawgmarker1", 114}, {"trigawgmarker2", 115},
      {"trigawgmarker3", 116}, {"trigawgmarker4", 117}, {"trigawgseq", 118}};
  return table;
}

// Insertion skips keys already present, so a node's own entry wins over a trigger bit of the same
// name.
SignalTable withTriggerBits(SignalTable table) {
  table.insert(triggerBitNames().begin(), triggerBitNames().end());
  return table;
}

// Indices are not unique: theta and df both read field 3 and differ only in the source selector
// set later, and xiy starts at field 0 like x, with field 1 added as its imaginary part.
const SignalTable demodSignalIndexRe = withTriggerBits({{"x", 0},
                                                         {"y", 1},
                                                         {"r", 2},
                                                         {"theta", 3},
                                                         {"df", 3},
                                                         {"frequency", 4},
                                                         {"phase", 5},
                                                         {"auxin0", 6},
                                                         {"auxin1", 7},
                                                         {"dio", 8},
                                                         {"trigger", 9},
                                                         {"xiy", 0}});

// The complex signal z starts at realz (0); its partner imagz (1) is set during source selection.
const SignalTable impedanceSampleSignalIndexRe = withTriggerBits({{"realz", 0},
                                                                   {"imagz", 1},
                                                                   {"absz", 2},
                                                                   {"phasez", 3},
                                                                   {"frequency", 4},
                                                                   {"param0", 6},
                                                                   {"param1", 7},
                                                                   {"drive", 10},
                                                                   {"bias", 11},
                                                                   {"z", 0}});

// The trigin and triginhd names number the same bits differently: trigin1 is 102, while triginhd1
// is 100, the same as trigin3.
const SignalTable cntSignalIndexRe = {
    {"value", 0},        {"trigin1", 102},    {"trigin2", 103},      {"trigin3", 100},      {"trigin4", 101},
    {"triginhd1", 100},  {"triginhd2", 101},  {"triginhd3", 102},    {"triginhd4", 103},    {"triginhd5", 104},
    {"triginhd6", 105},  {"triginhd7", 106},  {"triginhd8", 107},    {"trigawgtrig1", 110}, {"trigawgtrig2", 111},
    {"trigawgtrig3", 112}, {"trigawgtrig4", 113}, {"trigawgseq", 118}};

// Here trigin1 is 100, whereas the demodulator and counter tables give 102, so the tables cannot
// stand in for one another.
const SignalTable triggerStreamSignalIndexRe = {
    {"trigin1", 100},      {"trigin2", 101},      {"trigin3", 102},      {"trigin4", 103},   {"trigin5", 104},
    {"trigin6", 105},      {"trigin7", 106},      {"trigin8", 107},      {"trigawgtrig1", 110}, {"trigawgtrig2", 111},
    {"trigawgtrig3", 112}, {"trigawgtrig4", 113}, {"trigmiss1", 120},    {"trigmiss2", 121}, {"trigmiss3", 122},
    {"trigmiss4", 123},    {"trigmiss5", 124},    {"trigmiss6", 125},    {"trigmiss7", 126}, {"trigmiss8", 127}};

const SignalTable& pidSignalIndexRe() {
  static const SignalTable table = {{"value", 0}, {"shift", 1}, {"error", 2}};
  return table;
}

// The node kinds a selection is read from, in the order their patterns are tried.
enum class NodeKind { Demod, Impedance, AuxIn, Counter, TriggerStream, PidVector, Generic };

// The first matching pattern wins. A path that matches none becomes Generic, for which no signal
// name is checked.
NodeKind classify(const std::string& path) {
  if (isBranch(path, isDemodSignal)) {
    return NodeKind::Demod;
  }
  if (isBranch(path, isImpSignal)) {
    return NodeKind::Impedance;
  }
  if (isBranch(path, isAuxInSignal)) {
    return NodeKind::AuxIn;
  }
  if (isBranch(path, isCntSignal)) {
    return NodeKind::Counter;
  }
  if (isBranch(path, isTriggerStreamsSignal)) {
    return NodeKind::TriggerStream;
  }
  if (isBranch(path, isPidVector)) {
    return NodeKind::PidVector;
  }
  return NodeKind::Generic;
}

// Only logs; the caller must still return its own failure.
void refuse(Severity severity, const std::string& text) {
  LogRecord(severity) << text;
}

// Looks the signal up in a table; refuses an unknown name with "Unknown or not supported <what> signal".
bool lookUp(const SignalTable& table, const std::string& signal, const char* what, uint64_t& index) {
  // Names compare exactly, and an unknown one leaves the index untouched. An empty name is in none
  // of the tables and is therefore refused here too.
  const auto found = table.find(signal);
  if (found == table.end()) {
    refuse(Severity::error, std::string("Unknown or not supported ") + what + " signal '" + signal + "'. Ignored.");
    return false;
  }
  index = found->second;
  return true;
}

// Step 2: the source fields; false when refused. `xiy` tells whether the source is the demodulator's X+iY.
bool selectSource(NodeKind kind, const std::string& signal, DataAcquisitionModuleSigInfo& info, bool& xiy) {
  switch (kind) {
    case NodeKind::Demod:
      if (!lookUp(demodSignalIndexRe, signal, "demod", info.signalIndex)) {
        return false;
      }
      // Names without a branch here keep the default Plain source, a single real field.
      if (signal == "xiy") {
        info.sourceSelector = SourceSelector::Complex;
        info.secondSignalIndex = 1;
        // Set only for the demodulator pair. The impedance signal z gets the same Complex source
        // but leaves this false, which is how a later filter request on z is refused.
        xiy = true;
      } else if (signal == "theta") {
        info.sourceSelector = SourceSelector::Phase;
      } else if (signal == "df") {
        info.sourceSelector = SourceSelector::FrequencyDeviation;
      }
      return true;
    case NodeKind::Impedance:
      // Tested before the lookup so that a bare node path gets its own message instead of one
      // about an unknown signal.
      if (signal.empty()) {
        refuse(Severity::error, "Node level subscription is not supported for impedance. Ignored.");
        return false;
      }
      if (!lookUp(impedanceSampleSignalIndexRe, signal, "impedance", info.signalIndex)) {
        return false;
      }
      if (signal == "z") {
        info.sourceSelector = SourceSelector::Complex;
        info.secondSignalIndex = 1;
      } else if (signal == "phasez") {
        info.sourceSelector = SourceSelector::Phase;
      }
      return true;
    case NodeKind::AuxIn:
      if (signal.empty()) {
        refuse(Severity::error, "Node level subscription is not supported for auxins. Ignored.");
        return false;
      }
      if (signal != "auxin0" && signal != "auxin1") {
        refuse(Severity::error, "Unknown or not supported auxin signal '" + signal + "'. Ignored.");
        return false;
      }
      info.signalIndex = signal == "auxin0" ? 0 : 1;
      return true;
    case NodeKind::Counter:
      return lookUp(cntSignalIndexRe, signal, "counter", info.signalIndex);
    case NodeKind::TriggerStream:
      return lookUp(triggerStreamSignalIndexRe, signal, "trigger", info.signalIndex);
    case NodeKind::PidVector:
      return lookUp(pidSignalIndexRe(), signal, "PID", info.signalIndex);
    // The index stays 0 and the name is accepted as it is, even when empty.
    case NodeKind::Generic:
      return true;
  }
  return true;
}

// Step 3 and 4: the operations, consumed from the front; false when refused.
bool takeExtensions(std::deque<std::string>& extensions, bool xiy, DataAcquisitionModuleSigInfo& info) {
  // Each step looks only at the front element, so order matters: pwr.avg is consumed completely,
  // while avg.pwr leaves pwr behind and is refused at the end.
  if (!extensions.empty() && extensions.front() == "fft") {
    extensions.pop_front();
    info.hasFft = true;
    const ComplexSelector selector =
        extensions.empty() ? ComplexSelector::None : parseComplexSelector(extensions.front());
    // Reached both when fft is the last extension and when the word after it names no complex
    // selector.
    if (selector == ComplexSelector::None) {
      refuse(Severity::error,
             "The signal selector 'fft' must be followed by a complex selector, one of 'real', 'imag', 'abs', or "
             "'phase'. Signal ignored.");
      return false;
    }
    extensions.pop_front();
    info.complexSelector = static_cast<uint32_t>(selector);
  }
  // Without a preceding fft the complex selector is still 0, so the range test also refuses a
  // filter that has no transform.
  if (!extensions.empty() && extensions.front() == "filter") {
    if (!xiy || info.complexSelector < 1 || info.complexSelector > 3) {
      refuse(Severity::error,
             "The signal selector 'filter' can only be applied to 'abs', 'real', or 'imag' complex selector of "
             "demodulator FFT(X+iY). Signal ignored.");
      return false;
    }
    extensions.pop_front();
    // Replaces the selector just parsed: for xiy.fft.abs.filter the abs value gives way to 5. From
    // then on the field no longer tells whether real, imag or abs was asked for, and needX and
    // needY both return false.
    info.complexSelector = kFilterSelector;
  }
  if (!extensions.empty() && extensions.front() == "pwr") {
    extensions.pop_front();
    info.hasPwr = true;
  }
  // At most one of the two is taken; in avg.std the second remains and counts as unsupported.
  if (!extensions.empty() && (extensions.front() == "avg" || extensions.front() == "std")) {
    (extensions.front() == "avg" ? info.hasAvg : info.hasStd) = true;
    extensions.pop_front();
  }
  // Comes before the check for leftovers, so that filter.pwr is reported as an operation on the
  // filter output.
  if (info.complexSelector == kFilterSelector && (info.hasPwr || info.hasAvg || info.hasStd)) {
    refuse(Severity::error, "No further operations can be applied to the filter output. Signal ignored.");
    return false;
  }
  // Whatever is still queued was unknown, repeated or out of order. The selection is refused as a
  // whole, not served without the extra parts.
  if (!extensions.empty()) {
    refuse(Severity::warning, "Unsupported signal extensions '" + boost::algorithm::join(extensions, ".") +
                                  "'. Signal ignored.");
    return false;
  }
  return true;
}

}  // namespace

// The reference points into the object owned by the shared pointer, so it is valid only as long as
// some owner keeps that object alive.
const DataAcquisitionModuleSigInfo& DataAcquisitionModuleSigInfo::get(const std::shared_ptr<ModuleSigInfo>& info) {
  if (!info) {
    throwWithLocation(Exception("Signal info missing - check subscription."));
  }
  const auto* record = dynamic_cast<const DataAcquisitionModuleSigInfo*>(info.get());
  if (record == nullptr) {
    throwWithLocation(
        Exception("shared_ptr<ModuleSigInfo> does not point to an object of type DataAcquisitionModuleSigInfo."));
  }
  return *record;
}

// Lets several selections share one index list without duplicates, in order of first appearance: a
// list holding 0 (x) gains only 1 when xiy is added.
void DataAcquisitionModuleSigInfo::appendSignals(std::vector<uint64_t>& indices) const {
  const auto appendOnce = [&indices](uint64_t index) {
    if (std::find(indices.begin(), indices.end(), index) == indices.end()) {
      indices.push_back(index);
    }
  };
  appendOnce(signalIndex);
  if (sourceSelector == SourceSelector::Complex) {
    appendOnce(secondSignalIndex);
  }
}

// Abs and phase depend on both parts, so for them this and needY are both true. With no complex
// selector both are false.
bool DataAcquisitionModuleSigInfo::needX() const {
  const auto selector = static_cast<ComplexSelector>(complexSelector);
  return selector == ComplexSelector::Real || selector == ComplexSelector::Abs || selector == ComplexSelector::Phase;
}

bool DataAcquisitionModuleSigInfo::needY() const {
  const auto selector = static_cast<ComplexSelector>(complexSelector);
  return selector == ComplexSelector::Imag || selector == ComplexSelector::Abs || selector == ComplexSelector::Phase;
}

namespace detail {

std::optional<std::shared_ptr<ModuleSigInfo>> analysePathSignal(const PathSignalPair& pair) {
  auto info = std::make_shared<DataAcquisitionModuleSigInfo>();
  bool xiy = false;
  const std::string& signal = pair.sourceSignal();
  if (!selectSource(classify(pair.path()), signal, *info, xiy)) {
    return std::nullopt;
  }
  // A local queue, because the parser removes what it consumes.
  std::deque<std::string> extensions = pair.extensions();
  if (!takeExtensions(extensions, xiy, *info)) {
    return std::nullopt;
  }
  info->signalName = signal;
  return std::shared_ptr<ModuleSigInfo>(std::move(info));
}

// All other fields keep their defaults: a plain source at index 0 with no operations. The name is
// not checked against any table.
std::shared_ptr<ModuleSigInfo> getSimpleSigInfo(const std::string& signalName) {
  auto info = std::make_shared<DataAcquisitionModuleSigInfo>();
  info->signalName = signalName;
  return info;
}

}  // namespace detail

}  // namespace oxmira
