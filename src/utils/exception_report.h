#pragma once
// Last-resort report of a caught exception on the standard error stream, for destructors and
// clean-up code that must neither throw nor depend on the log being set up.

#include <exception>

namespace oxmira::detail {

// Writes "Exception caught[ in <context>]: <description>" and a line end to std::clog.
// Writes nothing for a null pointer and never throws. `flag` has no effect.
void logExceptionToClog(std::exception_ptr exception, const char* context, bool flag = false) noexcept;

}  // namespace oxmira::detail
