#include "modules/daq/recording_losses.h"

#include <iostream>

#include <fmt/format.h>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "errors/exception_utils.h"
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

namespace {

// The loss `loss` made anew, of the same class, with the message that `message` makes of its own; any other
// error unchanged.
template <typename Message>
std::exception_ptr remade(const std::exception_ptr& loss, const Message& message) {
  try {
    std::rethrow_exception(loss);
  } catch (const VXIOConnectionResetException& e) {
    return sharedError(VXIOConnectionResetException(message(e.what())));
  } catch (const VXAPIDisconnectedException& e) {
    return sharedError(VXAPIDisconnectedException(message(e.what())));
  } catch (const ApiConnectionException& e) {
    return sharedError(ApiConnectionException(message(e.descriptionText())));
  } catch (...) {
    return loss;
  }
}

}  // namespace

std::exception_ptr lossWithWords(const std::exception_ptr& loss, const std::string& words) {
  return remade(loss, [&words](std::string message) {
    while (!message.empty() && message.back() == ' ') {
      message.pop_back();
    }
    if (!message.empty() && message.back() != '.') {
      message += '.';
    }
    return message.empty() ? words : message + " " + words;
  });
}

std::string savedUpToWords(const std::string& module, uint64_t newest) {
  if (newest == 0) {
    return fmt::format("The recording of the {} had received no data to save.", module);
  }
  return fmt::format("The recording of the {} saved what it had received: its files hold data up to timestamp {}.",
                     module, newest);
}

}  // namespace oxmira::detail
