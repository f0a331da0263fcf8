#include "modules/daq/recording_losses.h"

#include <iostream>

#include <fmt/format.h>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "logging/logger.h"

namespace oxmira::detail {

void warnOfRecordingLoss(const std::string& text) {
  if (logging::isLoggingEnabled()) {
    logging::detail::LogRecord(logging::Severity::warning) << text;
  } else {
    std::cerr << "Warning: " << text << std::endl;
  }
}

std::exception_ptr lossWithWords(const std::exception_ptr& loss, const std::string& words) {
  const auto joined = [&words](const std::string& message) { return message + (message.empty() ? "" : " ") + words; };
  try {
    std::rethrow_exception(loss);
  } catch (const VXIOConnectionResetException& e) {
    return std::make_exception_ptr(VXIOConnectionResetException(joined(e.what())));
  } catch (const VXAPIDisconnectedException& e) {
    return std::make_exception_ptr(VXAPIDisconnectedException(joined(e.what())));
  } catch (const ApiConnectionException& e) {
    return std::make_exception_ptr(ApiConnectionException(joined(e.descriptionText())));
  } catch (...) {
    return loss;
  }
}

std::string savedUpToWords(uint64_t newest) {
  if (newest == 0) {
    return "It had received no data to save.";
  }
  return fmt::format("Its files hold the data it received up to timestamp {}.", newest);
}

}  // namespace oxmira::detail
