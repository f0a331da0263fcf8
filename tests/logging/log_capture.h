#pragma once
// Test sink: switches the logging core on and collects formatted lines in a string stream. The core is
// switched back to what it was when the capture ends, so later tests of the process see it unchanged.
// Boost.Log stays in the implementation (tests/support/log_capture.cpp): most test files include this header.

#include <memory>
#include <string>
#include <vector>

#include "logging/log_format_config.h"
#include "logging/log_record.h"
#include "logging/severity.h"

namespace oxmira::logging::testing {

class LogCapture {
 public:
  explicit LogCapture(LogFormatConfig config = {}, Severity level = Severity::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void setLevel(Severity level);
  std::string text();
  std::vector<std::string> lines();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace oxmira::logging::testing
