// The calibration conditions of the selected device's family: the range lists with their calculation rules,
// the default sweep, the references of the internal compensation, and the sweep parameters.

#include <boost/algorithm/string/predicate.hpp>

#include "logging/log_record.h"
#include "modules/impedance/impedance_module.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"

namespace oxmira {

namespace {

using detail::CalibRange;
using logging::Severity;
using logging::detail::LogRecord;
using Rule = std::vector<size_t>;

// Both texts are logged by the family switches of the calibration setup and of the node setup, so
// the same condition reads alike in the log.
constexpr const char* kRmdText = "Impedance Analyzer not implemented for RMD device family";
constexpr const char* kIllegalText = "Illegal device type";

// One internal range of the PZ family: the 4-terminal short and load rules, the load step, and the
// 2-terminal short and load rules and load step.
struct PzInternalRow {
  float voltage;
  float current;
  // Read as positions in the table, the three numbers of a rule share voltages and currents with
  // their row. Row 6 (3 V, 0.001 A) has {10, 0, 4}: row 10 has its current at 0.03 V, row 0 its
  // voltage at 0.01 A, and row 4 is 0.03 V at 0.01 A. An empty rule leaves the matching reference
  // list of the range empty.
  Rule short4T;
  Rule load4T;
  size_t loadStep4T;
  Rule short2T;
  Rule load2T;
  size_t loadStep2T;
};

// The reference stays valid for the rest of the program, because the table is a function-local
// static. The position of a row matters: it selects the voltage and current, and the rules refer
// to it, so inserting or reordering rows means renumbering the rules.
const std::vector<PzInternalRow>& pzInternalRows() {
  // The lambda runs once, on the first call; the language makes this initialization thread-safe.
  static const std::vector<PzInternalRow> rows = [] {
    const float voltages[6] = {3.0F, 1.0F, 0.3F, 0.1F, 0.03F, 0.01F};
    const float currents[6] = {0.01F, 0.001F, 0.0001F, 0.00001F, 0.000001F, 0.0000001F};
    // Per range: short4T, load4T, loadStep4T, short2T, load2T, loadStep2T.
    const std::vector<std::tuple<Rule, Rule, size_t, Rule, Rule, size_t>> rules = {
        {{}, {}, 2, {}, {}, 2},
        {{}, {}, 2, {0}, {0}, 2},
        {{}, {}, 2, {0}, {0}, 2},
        {{}, {2, 15, 14}, 2, {0}, {0}, 2},
        {{}, {2, 16, 14}, 2, {0}, {0}, 2},
        {{}, {2, 17, 14}, 2, {0}, {0}, 2},
        {{10, 0, 4}, {}, 2, {}, {}, 2},
        {{10, 1, 4}, {}, 2, {6}, {6}, 2},
        {{10, 2, 4}, {}, 2, {6}, {6}, 2},
        {{10, 3, 4}, {8, 15, 14}, 2, {6}, {6}, 2},
        {{}, {8, 16, 14}, 2, {6}, {6}, 2},
        {{}, {8, 17, 14}, 2, {6}, {6}, 2},
        {{17, 0, 5}, {}, 2, {}, {}, 2},
        {{17, 1, 5}, {}, 2, {12}, {12}, 2},
        {{17, 2, 5}, {}, 2, {12}, {12}, 2},
        {{17, 3, 5}, {}, 2, {12}, {12}, 2},
        {{17, 4, 5}, {}, 2, {12}, {12}, 2},
        {{}, {}, 2, {12}, {12}, 2},
        {{12}, {20, 12, 14}, 2, {12}, {}, 3},
        {{13}, {20, 13, 14}, 2, {12}, {18}, 3},
        {{14}, {}, 2, {12}, {18}, 3},
        {{15}, {22, 15, 16}, 2, {12}, {18}, 3},
        {{16}, {}, 2, {12}, {18}, 3},
        {{17}, {22, 17, 16}, 2, {12}, {18}, 3},
        {{12}, {}, 3, {12}, {}, 3},
        {{13}, {}, 3, {12}, {24}, 3},
        {{14}, {}, 3, {12}, {24}, 3},
        {{15}, {}, 3, {12}, {24}, 3},
        {{16}, {}, 3, {12}, {24}, 3},
        {{17}, {}, 3, {12}, {24}, 3},
        {{12}, {33, 24, 27}, 3, {12}, {}, 3},
        {{13}, {33, 25, 27}, 3, {12}, {30}, 3},
        {{14}, {33, 26, 27}, 3, {12}, {30}, 3},
        {{15}, {}, 3, {12}, {30}, 3},
        {{16}, {33, 28, 27}, 3, {12}, {30}, 3},
        {{17}, {33, 29, 27}, 3, {12}, {30}, 3},
    };
    // The table has 6 x 6 = 36 rows. A 37th rule would index past the end of the currents.
    std::vector<PzInternalRow> out;
    for (size_t i = 0; i < rules.size(); ++i) {
      const auto& [s4, l4, step4, s2, l2, step2] = rules[i];
      // Voltage changes fastest, current every six rows. For i = 8, 8 % 6 = 2 gives 0.3 V and 8 /
      // 6 = 1 gives 0.001 A, paired with the short rule {10, 2, 4}.
      out.push_back({voltages[i % 6], currents[i / 6], s4, l4, step4, s2, l2, step2});
    }
    return out;
  }();
  return rows;
}

// Builds a fresh list on each call. The rules are copied out of the shared constant table, so
// changing the result does not touch the table.
std::vector<CalibRange> pzInternalRanges() {
  std::vector<CalibRange> ranges;
  for (const PzInternalRow& row : pzInternalRows()) {
    CalibRange range(row.voltage, row.current);
    range.shortRef4T = row.short4T;
    range.loadRef4T = row.load4T;
    range.loadStep4T = row.loadStep4T;
    range.shortRef2T = row.short2T;
    range.loadRef2T = row.load2T;
    range.loadStep2T = row.loadStep2T;
    ranges.push_back(std::move(range));
  }
  return ranges;
}

// User ranges of the PZ family at 3 V: short and open measured in the first (largest) range and copied to
// the others; every range measured in its load step.
std::vector<CalibRange> pzUserRanges(const std::vector<std::pair<float, size_t>>& currentsAndLoadSteps) {
  std::vector<CalibRange> ranges;
  // Index 0 refers to the first entry of this same list, so the caller has to pass the largest
  // current first. With 0.01, 0.0001 and 0.000001 A, the second and third ranges point to the 0.01
  // A range, which has no reference itself. An empty input gives an empty list.
  for (size_t i = 0; i < currentsAndLoadSteps.size(); ++i) {
    CalibRange range(3.0F, currentsAndLoadSteps[i].first);
    if (i != 0) {
      range.setShortRef4T(0);
      range.setOpenRef4T(0);
    }
    range.setLoadStep4T(currentsAndLoadSteps[i].second);
    ranges.push_back(std::move(range));
  }
  return ranges;
}

// Four voltages for each of four currents, in descending order, with the gains chosen per current:
// the current gain is 100 at 0.01 A and 1000 below, the voltage gain is 10 only at 0.00001 A. As
// in the PZ table, rule numbers line up with row positions, so the order has to stay.
std::vector<CalibRange> nx4InternalRanges() {
  struct Row {
    float voltage;
    float current;
    int64_t currentGain;
    int64_t voltageGain;
    Rule rule;  // both the short and the load rule
    // Used only when the common rule is empty. The 0.3 V and 0.05 V rows at 0.01 A are the ones
    // that set it.
    Rule loadOnly;
  };
  const std::vector<Row> rows = {
      {1.5F, 0.01F, 100, 1, {}, {}},          {1.0F, 0.01F, 100, 1, {}, {}},
      {0.3F, 0.01F, 100, 1, {}, {1, 6, 5}},   {0.05F, 0.01F, 100, 1, {}, {1, 7, 5}},
      {1.5F, 0.001F, 1000, 1, {}, {}},        {1.0F, 0.001F, 1000, 1, {}, {}},
      {0.3F, 0.001F, 1000, 1, {}, {}},        {0.05F, 0.001F, 1000, 1, {}, {}},
      {1.5F, 0.0001F, 1000, 1, {10, 4, 6}, {}}, {1.0F, 0.0001F, 1000, 1, {10, 5, 6}, {}},
      {0.3F, 0.0001F, 1000, 1, {}, {}},       {0.05F, 0.0001F, 1000, 1, {}, {}},
      {1.5F, 0.00001F, 1000, 10, {15, 4, 7}, {}}, {1.0F, 0.00001F, 1000, 10, {15, 5, 7}, {}},
      {0.3F, 0.00001F, 1000, 10, {15, 10, 11}, {}}, {0.05F, 0.00001F, 1000, 10, {}, {}},
  };
  std::vector<CalibRange> ranges;
  for (const Row& row : rows) {
    CalibRange range(row.voltage, row.current, row.currentGain, row.voltageGain);
    range.shortRef4T = row.rule;
    // The common rule wins. Row 8 (1.5 V, 0.0001 A) gets {10, 4, 6} for short and load, while row
    // 2 (0.3 V, 0.01 A) has an empty short rule and the load rule {1, 6, 5}.
    range.loadRef4T = row.rule.empty() ? row.loadOnly : row.rule;
    // Called after the 4-terminal rules are filled in; unlike the PZ rows, this table has no
    // 2-terminal rules of its own.
    range.transfer4Tto2T();
    ranges.push_back(std::move(range));
  }
  return ranges;
}

}  // namespace

// Needs deviceFamily_, and for the PZ family boardRevision_, to be set beforehand. It can run
// again after a change of device, because the lists are cleared or assigned anew. For the RMD
// family and unknown families it only logs and leaves the members as they were.
void ImpedanceModule::initialzeCalibCondition() {
  switch (deviceFamily_) {
    case DeviceFamily::Pz: {
      calibStart_ = 80;
      calibStop_ = 10000000;
      // 80 Hz to 10 MHz spans about 5.1 decades, so 201 points give about 39 per decade, above the
      // 25 that findFreqLimitsMinRange demands.
      calibPoints_ = 201;
      // The table is filled by appending, so without this a second call would double its entries.
      internalOpenTable_.clear();
      internalRanges_.clear();
      userRanges_.clear();
      userHighLoadRanges_.clear();
      const auto fillTable = [this](bool revision13) {
        const auto& real = openReferenceReal(revision13);
        const auto& imag = openReferenceImag(revision13);
        // The real part sets the count; the imaginary part must be at least as long.
        for (size_t k = 0; k < real.size(); ++k) internalOpenTable_.emplace_back(real[k], imag[k]);
      };
      // Only the beginning is compared, so longer revision strings such as "1.3.1" match as well.
      if (boost::algorithm::istarts_with(boardRevision_, "1.3")) {
        internalOpenC_ = 3.09e-13;
        fillTable(true);
      } else if (boost::algorithm::istarts_with(boardRevision_, "1.5")) {
        LogRecord(Severity::warning) << "Found hardware version 1.5. This should not happen. Please report.";
      } else {
        // Any revision that starts with neither 1.3 nor 1.5 ends up here, an empty string
        // included.
        internalOpenC_ = 3.33e-13;
        fillTable(false);
      }
      internalExtraC_ = 6.57e-15;
      internalResistanceOffset_ = 0;
      internalOpenR_ = 1e14;
      voltageInputSelect_ = 0;
      currentInputSelect_ = 0;
      calibOutputChannel_ = 0;
      internalRanges_ = pzInternalRanges();
      userRanges_ = pzUserRanges({{0.01F, 2}, {0.0001F, 2}, {0.000001F, 2}});
      // High loads get all six decades of current instead of every second one. The two smallest
      // ranges use load step 3, so 0.000001 A has step 3 here but step 2 in the normal list.
      userHighLoadRanges_ =
          pzUserRanges({{0.01F, 2}, {0.001F, 2}, {0.0001F, 2}, {0.00001F, 2}, {0.000001F, 3}, {0.0000001F, 3}});
      break;
    }
    case DeviceFamily::Nx4:
      calibStart_ = 1000;
      calibStop_ = 100000000;
      calibPoints_ = 201;
      internalOpenC_ = 2e-14;
      internalExtraC_ = 6.57e-15;
      internalResistanceOffset_ = 0;
      internalOpenR_ = 5e10;
      voltageInputSelect_ = 1;
      currentInputSelect_ = 0;
      calibOutputChannel_ = 0;
      // Drops a table that an earlier call for a PZ device may have filled.
      internalOpenTable_.clear();
      internalRanges_ = nx4InternalRanges();
      userRanges_ = {CalibRange(1.0F, 0.01F, 100, 1)};
      userHighLoadRanges_.clear();
      break;
    case DeviceFamily::Rmd:
      LogRecord(Severity::warning) << kRmdText;
      break;
    default:
      LogRecord(Severity::error) << kIllegalText;
      break;
  }
}

// Reads the device's maximum frequency first, because the PZ stop frequency depends on it, then
// sets the sweep parameters. The step count comes from currentMode_ and highImpedanceLoad_, which
// must hold their values before the call.
void ImpedanceModule::initialzeDevTypeDependingNodes() {
  const Pather pather("device", device_);
  maxFrequency_ = client().getDouble(NodePath(pather.expand("/$device$/system/properties/maxfreq")));
  // These values serve the NX4 family, and they are also what the RMD and unknown families get,
  // since their cases only log and the parameters are set afterwards.
  double start = 1000;
  double stop = 100000000;
  switch (deviceFamily_) {
    case DeviceFamily::Nx4:
      break;
    case DeviceFamily::Pz:
      start = 80;
      // The sweep must not run past what the device can do: a maximum of 5 MHz gives a stop of 5
      // MHz, one of 50 MHz still gives 10 MHz.
      stop = std::min(10000000.0, maxFrequency_);
      break;
    case DeviceFamily::Rmd:
      LogRecord(Severity::warning) << kRmdText;
      break;
    default:
      LogRecord(Severity::error) << kIllegalText;
      break;
  }
  freqStartParam_->set(start);
  freqStopParam_->set(stop);
  expectedStatusParam_->set(static_cast<int64_t>(expectedSteps(currentMode_, highImpedanceLoad_)));
}

}  // namespace oxmira
