#include "logging/log_record.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include "logging/formatters.h"
#include "logging/vx_logger.h"
#include "utils/exception_report.h"

namespace oxmira::logging {

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(vx_logger, VxLogger)

boost::shared_ptr<boost::log::core> getLogger() {
  return boost::log::core::get();
}

namespace {

namespace attrs = boost::log::attributes;

// The opaque storage of a LogRecord holds these two, in this order.
struct OpenRecord {
  boost::log::record record;
  boost::log::record_ostream stream;
};

OpenRecord* openRecordIn(unsigned char* storage) {
  return std::launder(reinterpret_cast<OpenRecord*>(storage));
}

// The process-wide logger behind a thread-safe static. Boost.Log's own lazy
// singleton publishes it through a once-block whose fast path is a plain read,
// which threads starting their first record at the same time race on.
VxLogger& processLogger() {
  static VxLogger& logger = vx_logger::get();
  return logger;
}

// Until logging is initialised, records must stay closed: the core starts disabled when no global
// attribute has been registered yet. The logger is made here too, before any thread of ours runs.
const bool coreDisabledAtLoad = [] {
  try {
    (void)processLogger();
    auto core = boost::log::core::get();
    if (core->get_global_attributes().empty()) {
      core->set_logging_enabled(false);
    }
  } catch (...) {
    std::cerr << "Error: Caught exception during logging initialization." << std::endl;
  }
  return true;
}();

// The sinks of the core with their levels, and the lowest severity any of them takes. Records below that
// severity are dropped before the logger is asked: opening a record builds the set of its attribute
// values and runs every sink's filter, which costs over ten times a record while logging is off.
class SinkLevels {
 public:
  void add(const boost::shared_ptr<boost::log::sinks::sink>& sink, LevelGetter level) {
    std::lock_guard lock(mutex_);
    sinks_.emplace_back(sink, std::move(level));
    refreshLocked();
  }
  void remove(const boost::shared_ptr<boost::log::sinks::sink>& sink) {
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [&](const auto& entry) { return entry.first == sink; });
    refreshLocked();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sinks_.clear();
    refreshLocked();
  }
  void refresh() {
    std::lock_guard lock(mutex_);
    refreshLocked();
  }
  // False when no sink takes records of this severity.
  bool anyTakes(Severity severity) const noexcept {
    return static_cast<std::int32_t>(severity) >= lowest_.load(std::memory_order_relaxed);
  }

 private:
  // Without sinks no record is taken; the levels are read outside the records' path, so a filter's getter
  // may take locks of its own.
  void refreshLocked() {
    std::int32_t lowest = kSeverityCount;
    for (const auto& [sink, level] : sinks_) {
      lowest = std::min(lowest, level ? static_cast<std::int32_t>(level()) : std::int32_t{0});
    }
    lowest_.store(lowest, std::memory_order_relaxed);
  }

  std::mutex mutex_;
  std::vector<std::pair<boost::shared_ptr<boost::log::sinks::sink>, LevelGetter>> sinks_;
  std::atomic<std::int32_t> lowest_{kSeverityCount};
};

SinkLevels& sinkLevels() {
  static SinkLevels levels;
  return levels;
}

}  // namespace

namespace detail {

void addSink(const boost::shared_ptr<boost::log::sinks::sink>& sink, LevelGetter level) {
  sinkLevels().add(sink, std::move(level));
  boost::log::core::get()->add_sink(sink);
}

void removeSink(const boost::shared_ptr<boost::log::sinks::sink>& sink) {
  boost::log::core::get()->remove_sink(sink);
  sinkLevels().remove(sink);
}

void removeAllSinks() {
  boost::log::core::get()->remove_all_sinks();
  sinkLevels().clear();
}

void refreshSinkLevels() {
  sinkLevels().refresh();
}

LogRecord::LogRecord(Severity severity) {
  static_assert(sizeof(OpenRecord) <= kStorageSize, "LogRecord storage too small");
  static_assert(alignof(OpenRecord) <= alignof(std::max_align_t));
  if (!sinkLevels().anyTakes(severity)) {
    return;
  }
  VxLogger& logger = processLogger();
  if (!boost::log::core::get()->get_logging_enabled()) {
    return;
  }
  boost::log::record record = logger.open_record(boost::log::keywords::severity = severity);
  if (!record) {
    return;
  }
  auto* open = new (storage_) OpenRecord{std::move(record), {}};
  open->stream.attach_record(open->record);
  stream_ = &open->stream.stream();
}

LogRecord::~LogRecord() {
  if (stream_ == nullptr) {
    return;
  }
  OpenRecord* open = openRecordIn(storage_);
  try {
    open->stream.flush();
    processLogger().push_record(std::move(open->record));
  } catch (...) {
    oxmira::detail::logExceptionToClog(std::current_exception(), "LogRecord dtor", true);
  }
  open->stream.detach_from_record();
  open->~OpenRecord();
}

void LogRecord::writeText(std::string_view text) {
  if (stream_ != nullptr) {
    stream_->write(text.data(), static_cast<std::streamsize>(text.size()));
  }
}

void addLoggerAttributes() {
  auto core = boost::log::core::get();
  core->add_global_attribute("ts", attrs::utc_clock());
  core->add_global_attribute("count", attrs::counter<std::uint32_t>(0, 1));
  core->add_global_attribute("tid", attrs::current_thread_id());
}

void addThreadLoggerAttributes(const std::string& name) {
  boost::log::core::get()->add_thread_attribute("tname", attrs::constant<std::string>(name));
}

}  // namespace detail
}  // namespace oxmira::logging
