#pragma once
// Read-back of what the sinks produced: the newest log files as one text for reports, the
// per-severity record counters as JSON, and records written from JSON texts.

#include <cstdint>
#include <string>

namespace oxmira::logging {

// A header naming the log folder, then the text of the application's newest log files (at most
// five, oldest first, line feeds as CR LF), cut from the front at a line start so that the whole
// stays within max(maxBytes, header length). Empty when no log folder is known.
std::string getLogHistory(std::uint64_t maxBytes);

// {"timestamp":"<local time>","counters":{"trace":n,...,"fatal":n}}, or "null" without a
// statistics sink.
std::string getLogStatisticsJson();

// Writes one record from {"severity": <int32>, "message": "<text>"}; throws on malformed input.
void writeDebugLogJson(const std::string& json);
// The same, reporting any failure as a warning record instead of throwing.
void tryWriteDebugLogJson(const std::string& json);

}  // namespace oxmira::logging
