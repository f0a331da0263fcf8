#include "logging/log_history.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>

#include "logging/formatters.h"
#include "logging/log_record.h"
#include "logging/logger.h"
#include "logging/logger_state.h"
#include "logging/vx_logger.h"
#include "utils/time.h"

namespace oxmira::logging {

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t kMaxHistoryFiles = 5;

bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// The application's log files in the folder, oldest first.
std::vector<fs::path> applicationLogFiles(const fs::path& folder, const std::string& appName) {
  std::vector<std::pair<std::time_t, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (fs::is_regular_file(entry.status()) &&
        startsWithIgnoringCase(entry.path().filename().string(), appName)) {
      files.emplace_back(fs::last_write_time(entry.path()), entry.path());
    }
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> paths;
  for (auto& file : files) {
    paths.push_back(std::move(file.second));
  }
  return paths;
}

std::uint64_t fileSize(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary | std::ios::ate);
  const auto size = in ? static_cast<std::int64_t>(in.tellg()) : 0;
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

// Newest files first until five are chosen or their sizes exceed maxBytes (the file that crosses
// the limit is kept); returned oldest first.
std::vector<fs::path> selectFiles(const std::vector<fs::path>& files, std::uint64_t maxBytes) {
  std::vector<fs::path> selection;
  std::uint64_t total = 0;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    selection.push_back(*it);
    total += fileSize(*it);
    if (selection.size() == kMaxHistoryFiles || total > maxBytes) {
      break;
    }
  }
  std::reverse(selection.begin(), selection.end());
  return selection;
}

// Appends the file's text with every line feed written as CR LF.
void appendWithCrLf(const fs::path& path, std::string& body) {
  std::ifstream in(path.string(), std::ios::binary);
  if (!in) {
    return;
  }
  for (auto it = std::istreambuf_iterator<char>(in); it != std::istreambuf_iterator<char>(); ++it) {
    if (*it == '\n') {
      body += '\r';
    }
    body += *it;
  }
}

}  // namespace

std::string getLogHistory(std::uint64_t maxBytes) {
  const fs::path folder = detail::logPathApplication();
  if (folder.empty()) {
    return {};
  }
  getLogger()->flush();
  const std::string appName = detail::lastAppName();
  std::string body;
  for (const auto& path : selectFiles(applicationLogFiles(folder, appName), maxBytes)) {
    appendWithCrLf(path, body);
  }
  const std::string header =
      "(All log files for " + appName + " can be found here: " + folder.string() + ")\r\n\r\n";
  const std::uint64_t limit = std::max<std::uint64_t>(maxBytes, header.size());
  if (header.size() + body.size() > limit) {
    body.erase(0, body.size() - (limit - header.size()));
    // Resume at the start of a line; without any line start nothing of the body remains.
    const auto lineEnd = body.find("\r\n");
    body.erase(0, lineEnd == std::string::npos ? body.size() : lineEnd + 2);
  }
  return header + body;
}

std::string getLogStatisticsJson() {
  const auto sink = detail::statisticsSink();
  if (!sink) {
    return "null";
  }
  auto backend = sink->locked_backend();
  boost::json::object report;
  report["timestamp"] = formatTime(boost::posix_time::microsec_clock::local_time(), "%Y-%m-%d %H:%M:%S.%f");
  report["counters"] = backend->countersJson();
  return boost::json::serialize(report);
}

void writeDebugLogJson(const std::string& json) {
  const boost::json::value value = boost::json::parse(json);
  const boost::json::object& object = value.as_object();
  const auto severity = object.at("severity").to_number<std::int32_t>();
  const boost::json::string& message = object.at("message").as_string();
  detail::LogRecord(static_cast<Severity>(severity)) << std::string_view(message);
}

void tryWriteDebugLogJson(const std::string& json) {
  try {
    writeDebugLogJson(json);
  } catch (const std::exception& e) {
    detail::LogRecord(Severity::warning) << "Failed to write debug log from JSON (" << e.what() << ").";
  }
}

}  // namespace oxmira::logging
