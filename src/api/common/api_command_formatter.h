#pragma once
// The script styles of the command log. A formatter knows one style: the header that opens a log, the text
// of one command record (api_command_info.h) in that style, and the style's number. Callers never name the
// styles' classes; they ask the factory for a style:
//
//   auto formatter = makeApiCommandFormatter(LOG_STYLE_PYTHON);
//   out << formatter->header() << '\n';
//   if (auto text = formatter->format(record)) out << *text << '\n';
//
// Scripts never carry injected code: every text of a record (paths, values, serials, interfaces, host, file
// names) goes through the style's escape inside the style's quotes, a text that names a variable keeps only
// identifier characters, and the Telnet style, which has no string syntax, turns a line with a control byte
// into a comment. A formatter keeps state between calls (the Python and Toolkit styles collect the sets of a
// transaction and give them as one text at its end), so calls on one formatter must not overlap.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace oxmira {

class ApiCommandInfo;

enum LogStyle : uint32_t {
  LOG_STYLE_TELNET = 0,
  LOG_STYLE_MATLAB = 1,
  LOG_STYLE_PYTHON = 2,
  LOG_STYLE_DOTNET = 3,
  LOG_STYLE_TOOLKIT = 4,
};

class ApiCommandFormatter {
 public:
  virtual ~ApiCommandFormatter() = default;
  virtual LogStyle style() const = 0;
  // The text that opens a log in this style, stamped with the current UTC time.
  virtual std::string header() = 0;
  // The record's text, without a line break at its end (it may hold inner ones); no result when the style
  // writes nothing for it now (the sets of an open transaction).
  virtual std::optional<std::string> format(const ApiCommandInfo& record) = 0;
};

// A new formatter of `style`; any other value logs "Unknown format type for logger. Will fall back to
// default." and gives the Telnet style.
std::unique_ptr<ApiCommandFormatter> makeApiCommandFormatter(LogStyle style);

}  // namespace oxmira
