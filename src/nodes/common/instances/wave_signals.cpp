#include "nodes/common/instances/wave_signals.h"

#include "logging/log_record.h"

namespace oxmira::detail::wave {

void reportMissingSignal(const std::string& name) {
  logging::detail::LogRecord(logging::Severity::error) << "Signal '" << name << "' not found.";
}

}  // namespace oxmira::detail::wave
