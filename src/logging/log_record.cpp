#include "logging/log_record.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <new>

#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/record_ostream.hpp>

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

}  // namespace

namespace detail {

LogRecord::LogRecord(Severity severity) {
  static_assert(sizeof(OpenRecord) <= kStorageSize, "LogRecord storage too small");
  static_assert(alignof(OpenRecord) <= alignof(std::max_align_t));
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
