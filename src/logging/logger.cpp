/*
 * Builds the process's log sinks from a LogConfig, connects them to the Boost.Log core and keeps
 * the settings they depend on. The initLogs overloads end in the LogConfig one, which starts
 * statistics and console first, then syslog, then files. Levels, folder, application name and
 * syslog server live in one shared state. Sinks receive getters rather than level values, so a
 * level change reaches a running sink without rebuilding it. closeLogs detaches the sinks but
 * leaves that state, from which a later initLogs(appName) picks up folder and syslog server.
 */
#include "logging/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/filesystem/operations.hpp>
#include <boost/log/sinks/syslog_backend.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>
#include <boost/thread/locks.hpp>

#include "errors/exception.h"
#include "logging/formatters.h"
#include "logging/log_record.h"
#include "logging/logger_state.h"
#include "logging/rotating_file_backend.h"
#include "logging/search_domains.h"
#include "logging/statistics_backend.h"
#include "logging/vx_logger.h"
#include "utils/exception_report.h"
#include "utils/file_names.h"

namespace oxmira::logging {

namespace fs = boost::filesystem;
namespace sinks = boost::log::sinks;

namespace {

using SyslogSinkType = sinks::synchronous_sink<sinks::syslog_backend>;

// Settings that outlive the sinks. Levels have a reader/writer lock of their own because level
// getters read them often and concurrently, while the other settings share a plain mutex.
struct LoggerState {
  Severity level = Severity::status;
  Severity levelConsole = Severity::status;
  Severity levelFile = Severity::status;
  Severity levelSyslog = Severity::warning;
  // Guards the four levels and nothing else.
  boost::shared_mutex levelMutex;
  // Guards the settings below; held only while one is read or written.
  std::mutex settingsMutex;
  // Kept as given, not sanitised; code that puts it into a path sanitises it first.
  std::string lastAppName;
  // Written by setSyslogServer alone; a syslog sink passed in through a LogConfig is not
  // remembered here.
  std::optional<LogConfig::SyslogSink> lastSyslogSink;
  // Both input and result: it holds the requested folder, then the one really in use, and is
  // emptied when file logging is refused.
  fs::path logPathApplication;
  // Weak, so this state does not keep the sink alive: after closeLogs has removed the sinks,
  // lock() can yield null.
  boost::weak_ptr<detail::StatisticsSink> statisticsSink;
  // Held while the syslog sink is replaced, so two replacements never interleave.
  std::mutex syslogMutex;
  boost::weak_ptr<SyslogSinkType> syslogSinkWeak;
};

// Built on first use, which C++ makes thread-safe, so it is ready whichever caller comes first.
LoggerState& state() {
  static LoggerState loggerState;
  return loggerState;
}

// A copy of one setting, read under the settings lock.
template <typename T>
T readSetting(T LoggerState::*field) {
  // The returned copy is made before the lock is released, so callers never hold a reference into
  // the guarded state.
  std::lock_guard lock(state().settingsMutex);
  return state().*field;
}

// The value's type is separate from the field's, so a shared_ptr can be stored in a weak_ptr field
// and a plain SyslogSink in an optional one.
template <typename T, typename V>
void writeSetting(T LoggerState::*field, V&& value) {
  std::lock_guard lock(state().settingsMutex);
  state().*field = std::forward<V>(value);
}

// Takes a reference so that the load happens here, under the lock; a by-value parameter would read
// the level before locking.
Severity readLevel(const Severity& level) {
  boost::shared_lock<boost::shared_mutex> lock(state().levelMutex);
  return level;
}

// For one level at a time; setLogLevel does the same for a group under a single lock.
void writeLevel(Severity& level, Severity value) {
  {
    // This scope must end before the refresh below: refreshing calls the level getters, which take
    // the same mutex in shared mode and would block forever against a write lock held by this
    // thread.
    boost::unique_lock<boost::shared_mutex> lock(state().levelMutex);
    level = value;
  }
  detail::refreshSinkLevels();
}

// Text from outside (the user name, the application name) made safe as one path component.
std::string sanitizedComponent(std::string text) {
  sanitizeFilename(text);
  return text;
}

// For application vxPython and user ann this gives /tmp/vxPythonLog_ann. A user name that is
// unset, or empty after sanitising, drops the underscore and suffix too.
fs::path defaultLogFolder(const std::string& appName) {
  const char* user = std::getenv("USER");
  const std::string safeUser = user != nullptr ? sanitizedComponent(user) : std::string();
  const std::string safeApp = sanitizedComponent(appName);
  return fs::path("/tmp") / (safeUser.empty() ? safeApp + "Log" : safeApp + "Log_" + safeUser);
}

// Empty when the folder is a real folder owned by this user and closed to others; otherwise
// the reason why it must not be used.
std::string unsafeFolderReason(const fs::path& folder) {
  struct stat status {};
  // lstat looks at the entry itself; stat would follow a link and the symbolic link test below
  // could never succeed.
  if (::lstat(folder.c_str(), &status) != 0) {
    return std::string("cannot inspect it: ") + std::strerror(errno);
  }
  if (S_ISLNK(status.st_mode)) {
    return "it is a symbolic link";
  }
  if (!S_ISDIR(status.st_mode)) {
    return "it is not a directory";
  }
  // Compares with the effective user, the identity under which files are created.
  if (status.st_uid != ::geteuid()) {
    return "it belongs to another user";
  }
  // Tests just the write bits of group and others: mode 0755 passes, while 0775 leaves 0020 and is
  // refused.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "it is writable by other users";
  }
  return {};
}

// <HOME>/Oxmira/Kestro/<app>Log, created for this user only; empty when HOME is unknown or the
// folder cannot be made safe.
fs::path homeLogFolder(const std::string& appName) {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since it would turn the folder into a path relative to the
  // working directory.
  if (home == nullptr || *home == '\0') {
    return {};
  }
  const fs::path folder = fs::path(home) / "Oxmira" / "Kestro" / (sanitizedComponent(appName) + "Log");
  boost::system::error_code error;
  fs::create_directories(folder, error);
  if (error || !unsafeFolderReason(folder).empty()) {
    return {};
  }
  return folder;
}

// Creates the default folder in /tmp for this user only and checks it; falls back to the folder
// under HOME when it cannot be trusted. Empty when no folder can be used.
fs::path prepareDefaultFolder(const std::string& appName, const fs::path& folder) {
  // mkdir sets the mode in the same step as creating the folder, so it is never open to others in
  // between. An existing entry is accepted here because the check below decides whether it can be
  // used.
  if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    // Saved at once, as building the exception may itself change errno.
    const int error = errno;
    throw fs::filesystem_error("mkdir", folder,
                               boost::system::error_code(error, boost::system::system_category()));
  }
  // Runs for new and existing folders alike, because EEXIST says nothing about type, owner or
  // mode.
  const std::string reason = unsafeFolderReason(folder);
  if (reason.empty()) {
    return folder;
  }
  const fs::path fallback = homeLogFolder(appName);
  if (fallback.empty()) {
    std::cerr << "Warning: Log directory '" << folder.string() << "' is not safe to use (" << reason
              << ") and no folder under HOME is available. Will not log to file." << std::endl;
    return {};
  }
  std::cerr << "Warning: Log directory '" << folder.string() << "' is not safe to use (" << reason
            << "). Will log to '" << fallback.string() << "' instead." << std::endl;
  return fallback;
}

// Creates the folder; on failure falls back to "<app>Log" in the initial working directory.
// Empty when neither can be created.
fs::path prepareFolder(const std::string& appName, const fs::path& folder) {
  try {
    // Compares the path rather than asking whether one was configured, so the default folder gets
    // the ownership checks even when it is passed explicitly. An empty result from
    // prepareDefaultFolder is returned as it is; only an exception leads to the working-directory
    // fallback.
    if (folder == defaultLogFolder(appName)) {
      return prepareDefaultFolder(appName, folder);
    }
    fs::create_directories(folder);
    return folder;
  } catch (const fs::filesystem_error&) {
    std::cerr << "Warning: Could not create directory '" << folder
              << "'. Will try to log into the local directory." << std::endl;
  }
  const fs::path fallback = fs::initial_path() / (sanitizedComponent(appName) + "Log");
  boost::system::error_code error;
  // A directory that already exists is not an error here, so the fallback is reused on later runs.
  fs::create_directory(fallback, error);
  if (error) {
    std::cerr << "Warning: Could not get create directory '" << fallback.string()
              << "'. Will not be able to create the log file." << std::endl;
    return {};
  }
  return fallback;
}

// Settles the folder, prunes old files and then attaches the sink. Each refusal leaves the stored
// folder empty, so the next initLogs(appName) tries the default folder again.
void startFileSink(const std::string& appName, const LogConfig::FileSink& settings) {
  const fs::path requested = settings.path.empty() ? defaultLogFolder(appName) : fs::path(settings.path);
  writeSetting(&LoggerState::logPathApplication, requested);
  const fs::path folder = prepareFolder(appName, requested);
  writeSetting(&LoggerState::logPathApplication, folder);
  if (folder.empty()) {
    return;
  }
  // The probe's name has no underscore after the application name (vxPythonLog.log), so it falls
  // outside the "vxPython_" prefix by which log files are counted and deleted.
  if (!canCreateFileForWriting(folder / (sanitizedComponent(appName) + "Log.log"))) {
    std::cerr << "Warning: Could not access directory '" << folder.string()
              << "'. Will not be able to create the log file." << std::endl;
    writeSetting(&LoggerState::logPathApplication, fs::path());
    return;
  }
  const std::string fileAppName = sanitizedComponent(appName);
  auto backend = boost::make_shared<detail::RotatingFileBackend>(
      detail::RotatingFileSettings{folder, fileAppName, settings.rotationSize, settings.maxFiles,
                                   settings.maxTotalSize, settings.minFreeSpace});
  // Pruning comes before the scan, so the backend cannot pick up files that are about to be
  // deleted. The sanitised name must be used, as it is the one given to the backend for its file
  // names.
  detail::enforceMaxLogFilesLimit(fileAppName, folder.string(), settings.maxFiles);
  backend->scanForFiles();
  auto sink = boost::make_shared<detail::RotatingFileSink>(backend);
  detail::configureSink(*sink, getLogLevelFile, settings.format);
  // The same getter goes to the sink and to the sink-level list. The list drops records below the
  // lowest level before they are opened, so a differing getter there could hide records this sink
  // should take.
  detail::addSink(sink, getLogLevelFile);
  std::cout << "Will log to directory '" << folder.string() << "'." << std::endl;
}

// Translates our severities to syslog's, read from the record attribute "Severity". Trace and
// debug merge into debug, and status goes out as notice, between info and warning.
sinks::syslog::custom_severity_mapping<Severity> syslogSeverityMapping() {
  sinks::syslog::custom_severity_mapping<Severity> mapping("Severity");
  // Every severity is mapped explicitly: fatal must not go out as mere info.
  mapping[Severity::trace] = sinks::syslog::debug;
  mapping[Severity::debug] = sinks::syslog::debug;
  mapping[Severity::info] = sinks::syslog::info;
  mapping[Severity::status] = sinks::syslog::notice;
  mapping[Severity::warning] = sinks::syslog::warning;
  mapping[Severity::error] = sinks::syslog::error;
  mapping[Severity::fatal] = sinks::syslog::critical;
  return mapping;
}

void initSyslogLogging(const std::string& /*appName*/, const LogConfig::SyslogSink& settings) {
  auto& loggerState = state();
  // Held to the end, while setLogLevel takes the level lock inside it. Code holding the level lock
  // must therefore not call this function.
  std::lock_guard syslogLock(loggerState.syslogMutex);
  if (auto previous = loggerState.syslogSinkWeak.lock()) {
    detail::removeSink(previous);
  }
  // Cleared before anything below can throw, so a failed rebuild leaves no reference to the sink
  // just removed.
  loggerState.syslogSinkWeak.reset();
  // The old sink is already gone here, which is how an empty host switches syslog off.
  if (settings.host.empty()) {
    return;
  }
  // Records go out as BSD syslog datagrams over UDP/IPv4; the identity of a native syslog does
  // not apply to this transport.
  auto backend = boost::make_shared<sinks::syslog_backend>(
      boost::log::keywords::facility = sinks::syslog::user,
      boost::log::keywords::use_impl = sinks::syslog::udp_socket_based,
      boost::log::keywords::ip_version = sinks::v4);
  // Resolves the host name and throws when that fails; syslog then stays off, since the previous
  // sink has been removed.
  backend->set_target_address(settings.host, settings.port);
  backend->set_severity_mapper(syslogSeverityMapping());
  auto sink = boost::make_shared<SyslogSinkType>(backend);
  // Set before the sink is added, so its first record is already judged by the new level.
  setLogLevel(settings.logLevel, LogSink::syslog);
  const LevelGetter level = [] { return readLevel(state().levelSyslog); };
  detail::configureSink(*sink, level, LogFormatConfig{});
  detail::addSink(sink, level);
  std::cout << "Will log to Syslog server '" << settings.host << ":" << settings.port << "'." << std::endl;
  loggerState.syslogSinkWeak = sink;
}

// Starts the statistics and console sinks and enables the core.
void startCoreSinks(const LogConfig& config) {
  auto core = getLogger();
  // closeLogs leaves the global attributes registered, so this runs on the first start only, and
  // the thread making that call becomes "main".
  if (core->get_global_attributes().empty()) {
    detail::addLoggerAttributes();
    detail::addThreadLoggerAttributes("main");
  }
  auto statistics = boost::make_shared<detail::StatisticsSink>();
  writeSetting(&LoggerState::statisticsSink, statistics);
  // Added without a level, which the sink-level list counts as 0. Records below the console and
  // file levels are therefore still opened and can be counted.
  detail::addSink(statistics);

  // value() throws when the console settings are absent, and initLogs turns that into false.
  const LogConfig::ConsoleSink& console = config.consoleSink.value();
  auto sink = detail::makeOstreamSink(std::clog);
  detail::configureSink(*sink, getLogLevelConsole, console.format);
  detail::addSink(sink, getLogLevelConsole);
  // Comes last, so no record is opened before both sinks are in place.
  core->set_logging_enabled(true);
}

}  // namespace

// Stores the name first, so it is known even if a sink fails. A failure in the core sinks ends the
// start; syslog and file failures are caught separately, so one does not prevent the other.
bool initLogs(const LogConfig& config) {
  writeSetting(&LoggerState::lastAppName, config.appName);
  try {
    startCoreSinks(config);
  } catch (const std::exception& e) {
    std::cerr << "Error: Caught exception '" << e.what() << "' during console logging start." << std::endl;
    return false;
  }
  if (config.syslogSink) {
    try {
      initSyslogLogging(config.appName, *config.syslogSink);
    } catch (const std::exception& e) {
      std::cerr << "Warning: Caught exception '" << e.what()
                << "' during Syslog logging start. Will not log to Syslog." << std::endl;
    }
  }
  if (config.fileSink) {
    try {
      startFileSink(config.appName, *config.fileSink);
    } catch (const std::exception& e) {
      std::cerr << "Warning: Caught exception '" << e.what()
                << "' during file logging start. Will not log to file." << std::endl;
    }
  }
  // Registered after the state and the sink list were first used, so at exit closeLogs runs before
  // either is destroyed. Repeated starts register it again; the extra runs find no sinks.
  std::atexit(closeLogs);
  return true;
}

bool initLogs(const std::string& appName) {
  LogConfig config;
  config.appName = appName;
  config.fileSink.emplace();
  // Empty until a folder has been set or used, which selects the default folder.
  config.fileSink->path = readSetting(&LoggerState::logPathApplication).string();
  config.consoleSink = LogConfig::ConsoleSink{};
  config.syslogSink = readSetting(&LoggerState::lastSyslogSink);
  return initLogs(config);
}

bool initLogs() {
  return initLogs("vxServer");
}

// Without fileLogging the path is ignored and the stored folder stays unchanged. Syslog is left
// absent, so the stored server is not started here.
bool initLogs(const std::string& appName, const std::string& logPath, bool fileLogging,
              const LogFormatConfig& format) {
  LogConfig config;
  config.appName = appName;
  if (fileLogging) {
    config.fileSink.emplace();
    config.fileSink->path = logPath;
    config.fileSink->format = format;
  }
  config.consoleSink = LogConfig::ConsoleSink{format};
  return initLogs(config);
}

// Flushes while the sinks are still attached, since records buffered in a sink could not be
// reached through the core afterwards.
void closeLogs() {
  auto core = getLogger();
  core->flush();
  detail::removeAllSinks();
  core->set_logging_enabled(false);
}

bool isLoggingEnabled() {
  return getLogger()->get_logging_enabled();
}

void setThreadName(const std::string& name) {
  detail::addThreadLoggerAttributes(name);
}

void setLogLevel(Severity severity, LogSink sink) {
  auto& loggerState = state();
  // One exclusive lock covers the whole switch, so with `all` no reader sees some levels changed
  // and others not.
  boost::unique_lock<boost::shared_mutex> lock(loggerState.levelMutex);
  switch (sink) {
    case LogSink::all:
      loggerState.level = loggerState.levelConsole = loggerState.levelFile = loggerState.levelSyslog =
          severity;
      break;
    case LogSink::console:
      loggerState.levelConsole = severity;
      break;
    case LogSink::file:
      loggerState.levelFile = severity;
      break;
    case LogSink::syslog:
      loggerState.levelSyslog = severity;
      break;
  }
  // Released early because the refresh calls getters that lock this mutex again.
  lock.unlock();
  detail::refreshSinkLevels();
}

Severity getLogLevel() {
  return readLevel(state().level);
}

Severity getLogLevel(LogSink sink) {
  switch (sink) {
    case LogSink::console:
      return readLevel(state().levelConsole);
    case LogSink::file:
      return readLevel(state().levelFile);
    case LogSink::syslog:
      return readLevel(state().levelSyslog);
    case LogSink::all:
      throwWithLocation(Exception("getLogLevel for sink=all is not supported."));
  }
  // Reached by a number cast to LogSink that matches no enumerator: 7 reports "sink=7".
  throwWithLocation(
      Exception(fmt::format("getLogLevel for sink={} is not supported.", static_cast<std::int32_t>(sink))));
}

void setLogLevelConsole(Severity severity) {
  writeLevel(state().levelConsole, severity);
}
Severity getLogLevelConsole() {
  return readLevel(state().levelConsole);
}
void setLogLevelFile(Severity severity) {
  writeLevel(state().levelFile, severity);
}
Severity getLogLevelFile() {
  return readLevel(state().levelFile);
}

// lock_ is declared before saved_, so the old level is read under the lock. Upgrade mode admits
// one holder at a time, so a second such object on the same thread would wait forever.
ScopedLogLevelChange::ScopedLogLevelChange(Severity severity)
    : lock_(state().levelMutex), saved_(state().level) {
  // Exclusive for this constructor body only; afterwards the lock drops back to upgrade mode and
  // readers continue.
  boost::upgrade_to_unique_lock<boost::shared_mutex> write(lock_);
  // No sink-level refresh is needed, as no sink uses the general level.
  state().level = severity;
}

ScopedLogLevelChange::~ScopedLogLevelChange() {
  try {
    boost::upgrade_to_unique_lock<boost::shared_mutex> write(lock_);
    state().level = saved_;
  } catch (...) {
    // An exception leaving a destructor would end the process, so it is logged instead.
    oxmira::detail::logExceptionToClog(std::current_exception(), "ScopedLogLevelChange dtor", true);
  }
}

// The current level goes into the settings because building the sink sets the level from them.
// They are stored before the build, so a host that fails to resolve is tried again by the next
// initLogs(appName).
void setSyslogServer(const std::string& host, std::uint16_t port) {
  const Severity level = readLevel(state().levelSyslog);
  const LogConfig::SyslogSink settings{host, port, level};
  writeSetting(&LoggerState::lastSyslogSink, settings);
  initSyslogLogging(readSetting(&LoggerState::lastAppName), settings);
}

// Only returns settings; nothing is stored or started until the caller passes them on.
LogConfig::SyslogSink getDefaultSyslogSink() {
  LogConfig::SyslogSink settings{"", 514, Severity::warning};
  if (inSearchDomain(kMakerSearchDomain)) {
    settings.host = kMakerSyslogHost;
    settings.port = 1514;
  }
  return settings;
}

// The path is stored first because the restart reads it back through initLogs(appName). That
// overload starts console and file sinks with default format and limits, whatever the earlier
// configuration held.
void setLogPathApplication(const std::string& path) {
  writeSetting(&LoggerState::logPathApplication, fs::path(path));
  if (isLoggingEnabled()) {
    closeLogs();
    initLogs(readSetting(&LoggerState::lastAppName));
  }
}

std::string getLogPathApplication() {
  return readSetting(&LoggerState::logPathApplication).string();
}

namespace detail {

void enforceMaxLogFilesLimit(const std::string& appName, const std::string& folder, std::uint64_t maxFiles) {
  // The underscore keeps similar names apart: "vx_" does not match vxServer_1.log.
  const std::string prefix = appName + "_";
  std::vector<std::pair<std::time_t, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (fs::is_regular_file(entry.status()) && entry.path().filename().string().starts_with(prefix)) {
      files.emplace_back(fs::last_write_time(entry.path()), entry.path());
    }
  }
  // Also guarantees that begin() + maxFiles below stays inside the vector.
  if (files.size() <= maxFiles) {
    return;
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Newest come first, so with five files and maxFiles 3 the entries at 3 and 4, the two oldest,
  // are deleted. A limit of 0 deletes them all.
  for (auto it = files.begin() + static_cast<std::ptrdiff_t>(maxFiles); it != files.end(); ++it) {
    fs::remove(it->second);
  }
}

std::string lastAppName() {
  return readSetting(&LoggerState::lastAppName);
}

// Null before the first start and once the sink is gone, so callers must test the result.
boost::shared_ptr<StatisticsSink> statisticsSink() {
  return readSetting(&LoggerState::statisticsSink).lock();
}

fs::path logPathApplication() {
  return readSetting(&LoggerState::logPathApplication);
}

}  // namespace detail
}  // namespace oxmira::logging

namespace oxmira {

std::optional<logging::LogSink> FromStringConverter<logging::LogSink>::fromString(std::string_view text) {
  using logging::LogSink;
  static constexpr std::pair<std::string_view, LogSink> kNames[] = {{"all", LogSink::all},
                                                                    {"console", LogSink::console},
                                                                    {"file", LogSink::file},
                                                                    {"syslog", LogSink::syslog}};
  // Compares the full text, so "file" matches while "files" and an empty text end in nullopt.
  for (const auto& [name, sink] : kNames) {
    if (name == text) {
      return sink;
    }
  }
  return std::nullopt;
}

}  // namespace oxmira
