#pragma once
// The log set-up of the Python classes: one complete configuration (rotating files in the application log
// folder, the console, the default syslog sink) started under the caller's application name. Logs run once
// per process: a start while they run closes them first, so no sink is ever doubled and the last start wins.

#include <string>

namespace oxmira::python {

// True when logging started (the console part at least); file and syslog failures do not count.
bool initLogs(const std::string& applicationName);

}  // namespace oxmira::python
