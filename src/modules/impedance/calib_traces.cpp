/*
 * Completes and checks the traces of a compensation. Five calculate functions each pass one
 * Operation, a choice of trace members and flag bits, to the shared calculate, which copies from
 * one trace and may scale by the ratio of two others. Nothing here tracks dependencies, so a trace
 * named in a rule must hold its final data before the rule runs. Vectors read from outside go
 * through checkCalibTrace, which brings the data vectors to the length of the frequency list.
 */
#include "modules/impedance/calib_traces.h"

#include <limits>

#include "errors/exception.h"
#include "logging/log_record.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

using detail::kNaN;

}  // namespace

// The size n caps what a sweep can store later, because storeSweep overwrites existing elements
// and never grows a vector.
CalibTraces::CalibTrace::CalibTrace(std::string name, size_t n)
    : name(std::move(name)),
      frequency(n, kNaN),
      shortData(n, Complex(kNaN, kNaN)),
      openData(n, Complex(kNaN, kNaN)),
      loadData(n, Complex(kNaN, kNaN)),
      commonModeData(n, Complex(kNaN, kNaN)),
      short2TData(n, Complex(kNaN, kNaN)),
      load2TData(n, Complex(kNaN, kNaN)) {}

void CalibTraces::CalibTrace::precalc() {
  shortInterpolator.precalc(frequency, shortData);
  openInterpolator.precalc(frequency, openData);
  loadInterpolator.precalc(frequency, loadData);
  short2TInterpolator.precalc(frequency, short2TData);
  load2TInterpolator.precalc(frequency, load2TData);
}

std::vector<CalibTraces::Complex>* CalibTraces::CalibTrace::data(ImpedanceCalibrationData z) {
  // The switch lives in the const overload alone; casting const away is allowed because this
  // object is not const here.
  return const_cast<std::vector<Complex>*>(static_cast<const CalibTrace*>(this)->data(z));
}

const std::vector<CalibTraces::Complex>* CalibTraces::CalibTrace::data(ImpedanceCalibrationData z) const {
  switch (z) {
    case ImpedanceCalibrationDataShort: return &shortData;
    case ImpedanceCalibrationDataOpen: return &openData;
    case ImpedanceCalibrationDataLoad: return &loadData;
    case ImpedanceCalibrationDataCommonMode: return &commonModeData;
    case ImpedanceCalibrationDataShort2T: return &short2TData;
    case ImpedanceCalibrationDataLoad2T: return &load2TData;
    default: return nullptr;
  }
}

// Selects by member pointer what calculate works on. With copiesGrid false, as in both 2-terminal
// operations, the target keeps its own frequency list.
struct CalibTraces::Operation {
  Pair CalibTrace::*reference;
  bool copiesGrid;
  std::vector<Complex> CalibTrace::*data;
  std::vector<Complex> CalibTrace::*alsoCopied;  // null: none
  uint32_t scaledBit;
  uint32_t copiedBit;
};

void CalibTraces::calculate(size_t row, const Rule& rule, const Operation& op) {
  if (rule.empty()) return;
  const auto illegal = [] { throw Exception("Illegal calculation rule for impedance trace."); };
  // A rule naming a trace that does not exist is as malformed as one of the wrong length.
  for (const size_t index : rule) {
    // Indices are checked before the first write, so a bad index leaves the target as it was. The
    // rule length is checked last, when the copy has already been made.
    if (index >= traces.size()) illegal();
  }
  if (row >= traces.size()) illegal();
  const size_t k = rule[0];
  CalibTrace& target = traces[row];
  target.*op.reference = traces[k].*op.reference;
  // A rule that names its own row scales in place: [2, 0, 1] on row 2 multiplies the data already
  // there.
  if (k != row) {
    const CalibTrace& source = traces[k];
    if (op.copiesGrid) target.frequency = source.frequency;
    target.*op.data = source.*op.data;
    if (op.alsoCopied != nullptr) target.*op.alsoCopied = source.*op.alsoCopied;
  }
  if (rule.size() == 3) {
    target.flags |= op.scaledBit;
    std::vector<Complex>& values = target.*op.data;
    const std::vector<Complex>& numerator = traces[rule[1]].*op.data;
    const std::vector<Complex>& denominator = traces[rule[2]].*op.data;
    // Points beyond the shorter of the ratio's traces have no ratio: they are not measured.
    for (size_t i = 0; i < values.size(); ++i) {
      if (i < numerator.size() && i < denominator.size()) {
        // With a copied value of 10 and ratio points 3 and 2 the result is 15. A NaN in either
        // ratio trace makes the point NaN. Members in alsoCopied stay unscaled.
        values[i] *= numerator[i] / denominator[i];
      } else {
        values[i] = Complex(kNaN, kNaN);
      }
    }
    return;
  }
  if (rule.size() == 1) {
    target.flags |= op.copiedBit;
    return;
  }
  illegal();
}

void CalibTraces::calculateShort4T(size_t row, const Rule& rule) {
  calculate(row, rule, {&CalibTrace::shortRL, true, &CalibTrace::shortData, &CalibTrace::commonModeData, 0x1, 0x10});
}

void CalibTraces::calculateOpen4T(size_t row, const Rule& rule) {
  calculate(row, rule, {&CalibTrace::openRC, true, &CalibTrace::openData, nullptr, 0x2, 0x20});
}

void CalibTraces::calculateLoad4T(size_t row, const Rule& rule) {
  calculate(row, rule, {&CalibTrace::loadRC, true, &CalibTrace::loadData, nullptr, 0x4, 0x40});
}

void CalibTraces::calculateShort2T(size_t row, const Rule& rule) {
  // The copied 2-terminal short shares its flag with the copied 2-terminal load.
  calculate(row, rule, {&CalibTrace::short2TRL, false, &CalibTrace::short2TData, nullptr, 0x100, 0x4000});
}

void CalibTraces::calculateLoad2T(size_t row, const Rule& rule) {
  calculate(row, rule, {&CalibTrace::load2TRC, false, &CalibTrace::load2TData, nullptr, 0x400, 0x4000});
}

void CalibTraces::writeDefaultFreqLimitsMinimumCurrentRange() {
  header.freqLimit4T = {{0.01, 10000000}, {0.001, 1000000}, {0.00001, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  header.freqLimit2T = {{0.01, 10000000}, {0.001, 1000000}, {0.0001, 50000}, {0.00001, 1000},
                        {0, 0},           {0, 0},           {0, 0},          {0, 0}};
  LogRecord(Severity::debug) << "Wrote default frequency limits for setting min current range to calib data.";
}

bool CalibTraces::checkCalibTrace(CalibTrace& trace) {
  if (trace.frequency.empty()) return false;
  // Missing ranges are reported only after the vectors below are completed, so a trace with
  // frequencies is brought to full length even when the result is false.
  const bool haveRanges = !trace.voltageRanges.empty() && !trace.currentRanges.empty();
  const size_t n = trace.frequency.size();
  for (auto* vector : {&trace.shortData, &trace.openData, &trace.loadData, &trace.short2TData, &trace.load2TData,
                       &trace.commonModeData}) {
    // The vector is replaced, not padded: 5 values against 10 frequencies become 10 NaN points.
    if (vector->size() != n) vector->assign(n, Complex(kNaN, kNaN));
  }
  if (haveRanges) return true;
  LogRecord(Severity::status) << "Calib trace is invalid as some data is missing.";
  return false;
}

}  // namespace oxmira
