#pragma once
// SaveFailures: how saving reports what it could not write, so that a failed save never passes for a good one.
//
// A failure is an error record that names the module, the file or folder being written and the reason the
// system gave; while logging is switched off it goes to the standard error stream instead, so a failed save
// shows on the console at its default level in any case. Each save request of a module is a save of its own,
// and each failed one is told. A stream that is written in every cycle (the save engine, a module's save
// sequence while it is read) would fail in every cycle alike: there the first failure of a run is told, and
// the run's repeats of the same text again with their count at 10, 100, 1000, ...; a save that goes through,
// or another failure, ends the run.
//
// The module is named as its user made it, once: "the sweep module", "the dataStreamingModule".
//
// The newest failure is also kept as an exception, so that a caller that waits for its save can raise it.
//
//   SaveFailures failures("sweep");
//   try { ... write ... } catch (...) { failures.report(folder, std::current_exception()); }
//
// One object per writing thread (a background saver, the save engine); callers' threads read `total` and
// `newest` (under a leaf lock).

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

namespace oxmira::detail {

class SaveFailures {
 public:
  enum class Repeats {
    // every failure told in full: each is a save request of its own
    tellEach,
    // a run of the same failure told at its first, 10th, 100th, ... time
    countRuns,
  };

  // `module` names the module whose saving this is ("sweep", "saveEngine"); `repeats` how its failures are told
  // unless a report says otherwise.
  explicit SaveFailures(std::string module, Repeats repeats = Repeats::tellEach);

  // The module's name in the reports from now on; before the writing thread starts.
  void setModule(std::string module) { module_ = std::move(module); }

  // Tells what `error` says went wrong while writing `target` (a file or folder; empty when unknown). Never
  // throws; a null pointer tells nothing.
  void report(const std::string& target, const std::exception_ptr& error) noexcept { report(target, error, repeats_); }
  void report(const std::string& target, const std::exception_ptr& error, Repeats repeats) noexcept;
  // A save went through: a run of failures ends.
  void succeeded() noexcept { run_.clear(); }

  // A warning about a save that goes through otherwise (the name it is written under), told the same way.
  static void warn(const std::string& text) noexcept;

  // Failures reported so far.
  uint64_t total() const { return total_.load(); }
  // The newest failure, as an exception of the system with the reason's result code and the told text
  // ("The sweep module could not save '<target>': <reason>"); null before the first.
  std::exception_ptr newest() const;

 private:
  static void write(const std::string& text, bool error);

  std::string module_;
  Repeats repeats_;
  // the text of the current run of failures and its length (countRuns)
  std::string run_;
  uint64_t runLength_ = 0;
  std::atomic<uint64_t> total_{0};
  mutable std::mutex newestMutex_;
  std::exception_ptr newest_;
};

// The module as a message names it: "the sweep module", and a name that says it is a module alone, "the
// dataStreamingModule".
std::string moduleInWords(const std::string& module);

}  // namespace oxmira::detail
