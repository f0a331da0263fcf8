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

// The loss `loss` with `words` after its own message, of the same class (a caller catches it as the same
// connection error); any other error unchanged.
std::exception_ptr lossWithWords(const std::exception_ptr& loss, const std::string& words);

// "Its files hold the data it received up to timestamp <newest>." (or that it had received none to save).
std::string savedUpToWords(uint64_t newest);

}  // namespace oxmira::detail
