#pragma once
// What a recording says when it loses data: a warning that reaches the user also while logging is off (a line
// "Warning: <text>" on the standard error stream then), and the words that a lost connection's error gains when
// the recording had saved what it received before the loss.

#include <cstdint>
#include <exception>
#include <string>

namespace oxmira::detail {

// A warning record while logging is on, else the line "Warning: <text>" on the standard error stream.
void warnOfRecordingLoss(const std::string& text);

// The loss `loss` with `words` after its own message (ended by a full stop), of the same class (a caller catches
// it as the same connection error); any other error unchanged.
std::exception_ptr lossWithWords(const std::exception_ptr& loss, const std::string& words);

// "The recording of the <module> saved what it had received: its files hold data up to timestamp <newest>."
// (or that it had received none to save, for `newest` 0).
std::string savedUpToWords(const std::string& module, uint64_t newest);

}  // namespace oxmira::detail
