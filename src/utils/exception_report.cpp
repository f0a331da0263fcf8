#include "utils/exception_report.h"

#include <boost/exception/diagnostic_information.hpp>
#include <iostream>
#include <string>

namespace oxmira::detail {
namespace {

std::string describe(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const boost::exception& e) {
    return boost::diagnostic_information(e, true);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception.";
  }
}

}  // namespace

void logExceptionToClog(std::exception_ptr exception, const char* context, bool /*flag*/) noexcept {
  if (!exception) return;
  try {
    std::string line = "Exception caught";
    if (context != nullptr) {
      line += " in ";
      line += context;
    }
    line += ": ";
    line += describe(exception);
    std::clog << line << std::endl;
  } catch (...) {
  }
}

}  // namespace oxmira::detail
