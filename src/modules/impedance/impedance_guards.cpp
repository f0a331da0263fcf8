/*
 * Each guard reads the device nodes it is about to change, keeps the values in members, writes the
 * special state and writes the saved values back when it is destroyed. Node paths come from
 * templates expanded for the device, and all traffic goes through a session held by reference,
 * which must outlive the guard. Restoring passes through restoreQuietly, so errors end in the log.
 * Constructors that write several nodes use writeOrUndo to roll back a partial change. Guards that
 * overlap on a node must be destroyed in reverse order of creation, as nested scopes do.
 */
#include "modules/impedance/impedance_guards.h"

#include <exception>

#include "logging/log_record.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"

namespace oxmira::detail {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// Runs a restoring write; a failure is logged with the guard's message and swallowed.
template <typename F>
void restoreQuietly(const char* message, F&& restore) noexcept {
  try {
    restore();
  } catch (...) {
    // Logging can throw too, and an exception leaving a noexcept function would terminate the
    // program.
    try {
      LogRecord(Severity::warning) << message;
    } catch (...) {
    }
  }
}

// Runs the writes of a constructor; when one fails, `undo` restores what was written and the failure goes on.
template <typename F, typename U>
void writeOrUndo(F&& write, U&& undo) {
  // A destructor does not run for an object whose constructor threw, so the partial change has to
  // be undone here.
  try {
    write();
  } catch (...) {
    restoreQuietly("Could not restore device settings after a failed change.", undo);
    // Passes on the original failure, not one from the undo, which restoreQuietly has already
    // swallowed.
    throw;
  }
}

// The trailing slash lets the callers append "freq" or "range". The index placeholder is filled
// from the Pather just before each expansion.
constexpr const char* k4T = "/$device$/raw/impedance/calib/freqlimit4T/$index$/";
constexpr const char* k2T = "/$device$/raw/impedance/calib/freqlimit2T/$index$/";

}  // namespace

DisableInputVoltage::DisableInputVoltage(DeviceFamily family, const std::string& device, ClientSession& session)
    : session_(session) {
  // Leaves disabled_ false, which makes the destructor do nothing.
  if (family != DeviceFamily::Pz) return;
  path_ = Pather("device", device).expand("/$device$/sigins/0/on");
  // Read before the write, so an input that was already off is also left off afterwards.
  saved_ = session_.getInt(NodePath(path_));
  session_.setInt(NodePath(path_), 0);
  disabled_ = true;
}

DisableInputVoltage::~DisableInputVoltage() {
  if (!disabled_) return;
  restoreQuietly("Could not turn voltage on after 2T compensation.",
                 [this] { session_.setInt(NodePath(path_), saved_); });
}

Set2TMode::Set2TMode(const std::string& device, ClientSession& session)
    : path_(Pather("device", device).expand("/$device$/imps/0/mode")), session_(session) {
  // If this read fails, nothing has been written yet. With only one write there is no partial
  // state to undo.
  saved_ = session_.getInt(NodePath(path_));
  session_.setInt(NodePath(path_), 1);
}

Set2TMode::~Set2TMode() {
  restoreQuietly("Could not change impedance mode after compensation.",
                 [this] { session_.setInt(NodePath(path_), saved_); });
}

SetCurrentManualVoltageAuto::SetCurrentManualVoltageAuto(const std::string& device, ClientSession& session)
    : session_(session), pather_("device", device) {
  const NodePath inputRange(pather_.expand("/$device$/imps/0/auto/inputrange"));
  const NodePath autorange(pather_.expand("/$device$/sigins/0/autorange"));
  savedInputRange_ = session_.getInt(inputRange);
  savedAutorange_ = session_.getInt(autorange);
  // Stands outside writeOrUndo because no earlier write needs undoing if this one fails.
  session_.setInt(inputRange, 0);
  writeOrUndo(
      [&] {
        // Set before the write, so that a write which throws after reaching the device is still
        // reverted.
        autorangeWritten_ = true;
        session_.setInt(autorange, 1);
      },
      [this] { restore(); });
}

// Shared by the constructor's undo and the destructor. The flag keeps the autorange node untouched
// if its write was never attempted.
void SetCurrentManualVoltageAuto::restore() {
  session_.setInt(NodePath(pather_.expand("/$device$/imps/0/auto/inputrange")), savedInputRange_);
  if (autorangeWritten_) session_.setInt(NodePath(pather_.expand("/$device$/sigins/0/autorange")), savedAutorange_);
}

SetCurrentManualVoltageAuto::~SetCurrentManualVoltageAuto() {
  restoreQuietly("Could not change back to auto mode after compensation.", [this] { restore(); });
}

SetOpenFreqLimits::SetOpenFreqLimits(const std::string& device, ClientSession& session)
    : session_(session), pather_("device", device) {
  // Must come first, since the writes below replace the limits, and the undo needs the saved ones.
  saveOriginalLimits();
  struct Limit {
    const char* table;
    int index;
    double freq;
    double range;
  };
  // Frequencies fall within each table along with the ranges. The 2-terminal table has one entry
  // more, 50 kHz at 0.0001 A.
  const Limit limits[] = {{k4T, 0, 10000000, 0.01}, {k4T, 1, 300000, 0.001}, {k4T, 2, 2000, 0.00001},
                          {k2T, 0, 10000000, 0.01}, {k2T, 1, 300000, 0.001}, {k2T, 2, 50000, 0.0001},
                          {k2T, 3, 2000, 0.00001}};
  writeOrUndo(
      [&] {
        const auto write = [&](const char* table, int index, double freq, double range) {
          // Has to precede the expansions, because both paths take the index from the Pather.
          pather_.arg("index", index);
          session_.setDouble(NodePath(pather_.expand(std::string(table) + "freq")), freq);
          session_.setDouble(NodePath(pather_.expand(std::string(table) + "range")), range);
        };
        for (const Limit& limit : limits) write(limit.table, limit.index, limit.freq, limit.range);
        // Zeroes the remaining entries so that no old limit stays active: 3 to 7 for 4-terminal, 4
        // to 7 for 2-terminal. Together with the list above, all eight entries of both tables are
        // overwritten.
        for (int index = 3; index < 8; ++index) {
          write(k4T, index, 0, 0);
          if (index >= 4) write(k2T, index, 0, 0);
        }
      },
      [this] { restoreOriginalLimits(); });
  LogRecord(Severity::debug) << "SetOpenFreqLimits: Successfully set frequency limits for open measurement.";
}

// Reads the limits from the system branch, while the guard writes to the raw calibration branch.
// Each pair holds the range first and the frequency second.
void SetOpenFreqLimits::saveOriginalLimits() {
  auto& header = savedLimits_.header;
  for (int index = 0; index < 8; ++index) {
    pather_.arg("index", index);
    const auto read = [&](const char* path) { return session_.getDouble(NodePath(pather_.expand(path))); };
    const double range4 = read("/$device$/system/impedance/freqlimit4T/$index$/range");
    const double freq4 = read("/$device$/system/impedance/freqlimit4T/$index$/freq");
    header.freqLimit4T.emplace_back(range4, freq4);
    const double range2 = read("/$device$/system/impedance/freqlimit2T/$index$/range");
    const double freq2 = read("/$device$/system/impedance/freqlimit2T/$index$/freq");
    header.freqLimit2T.emplace_back(range2, freq2);
  }
  // restoreOriginalLimits accesses entries 0 to 7 of both lists without checking, so each must
  // hold eight.
  if (header.freqLimit4T.size() != 8 || header.freqLimit2T.size() != 8) {
    LogRecord(Severity::warning) << "SetOpenFreqLimits: failed to save original frequency limits. Will use default values.";
    savedLimits_.writeDefaultFreqLimitsMinimumCurrentRange();
  }
}

// Writes back all eight entries of both tables, zeros included, because the constructor overwrote
// every one. The pair is unpacked in reverse: second is the frequency, first the range.
void SetOpenFreqLimits::restoreOriginalLimits() {
  const auto& header = savedLimits_.header;
  for (int index = 0; index < 8; ++index) {
    pather_.arg("index", index);
    const auto write = [&](const char* table, const CalibTraces::Pair& limit) {
      session_.setDouble(NodePath(pather_.expand(std::string(table) + "freq")), limit.second);
      session_.setDouble(NodePath(pather_.expand(std::string(table) + "range")), limit.first);
    };
    write(k4T, header.freqLimit4T[static_cast<size_t>(index)]);
    write(k2T, header.freqLimit2T[static_cast<size_t>(index)]);
  }
}

SetOpenFreqLimits::~SetOpenFreqLimits() {
  restoreQuietly("SetOpenFreqLimits: Could not restore original Frequency Limits to nodes.", [this] {
    restoreOriginalLimits();
    // Reached only when every write went through; a failure skips it and logs the warning instead.
    LogRecord(Severity::debug) << "SetOpenFreqLimits: Restored original Frequency limits.";
  });
}

}  // namespace oxmira::detail
