#pragma once
// SaveFailures: how saving reports what it could not write, so that a failed save never passes for a good one.
//
// The first failure of each kind is an error record that names the module, the file or folder being written and
// the reason the system gave; while logging is switched off it goes to the standard error stream instead, so a
// failed save shows on the console at its default level in any case. A kind is the failure's text with its
// quoted paths left out: the same reason for another file is the same kind. Repeats of a kind are counted and
// reported again, with their count, at 10, 100, 1000, ... times.
//
//   SaveFailures failures("sweep");
//   try { ... write ... } catch (...) { failures.report(folder, std::current_exception()); }
//
// One object per writing thread (a background saver, the save engine); it takes no lock.

#include <cstdint>
#include <exception>
#include <map>
#include <string>

namespace oxmira::detail {

class SaveFailures {
 public:
  // `module` names the module whose saving this is ("sweep", "saveEngine").
  explicit SaveFailures(std::string module);

  // Reports what `error` says went wrong while writing `target` (a file or folder; empty when unknown). Never
  // throws; a null pointer reports nothing.
  void report(const std::string& target, const std::exception_ptr& error) noexcept;

  // Failures reported so far, of every kind.
  uint64_t total() const { return total_; }
  // The kind of a failure text: the text without what it quotes.
  static std::string kindOf(const std::string& text);

 private:
  void write(const std::string& text) const;

  std::string module_;
  std::map<std::string, uint64_t> counts_;
  uint64_t total_ = 0;
};

}  // namespace oxmira::detail
