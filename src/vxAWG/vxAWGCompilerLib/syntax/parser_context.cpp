#include "vxAWG/vxAWGCompilerLib/syntax/parser_context.h"

#include "logging/log_record.h"

namespace oxmira {

void ParserContext::reset() {
  inComment_ = inLineComment_ = inBlockComment_ = syntaxError_ = heldBack_ = false;
  lineNumber_ = 1;
  lastTokenLine_ = 0;
  lastTokenText_.clear();
}

void ParserContext::raiseError(const std::string& message, int line) const {
  const int at = line > 0 ? line : lineNumber_;
  if (muted_) {
    heldBack_ = true;
  } else if (errorCallback_) {
    errorCallback_(at, message);
  } else {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Line " << at << ": Warning not tracked: " << message;
  }
}

void ParserContext::startLineComment() {
  if (!inBlockComment_) {
    inComment_ = inLineComment_ = true;
  }
}

void ParserContext::startBlockComment() {
  if (!inLineComment_) {
    inComment_ = inBlockComment_ = true;
  }
}

void ParserContext::endBlockComment() {
  if (!inLineComment_) {
    inComment_ = inBlockComment_ = false;
  }
}

}  // namespace oxmira

void tarv_error(oxmira::TarvParserContext* context, oxmira::Expression** /*result*/, void* /*scanner*/,
                const char* message, int line) {
  context->raiseError(std::string(message), line);
  context->setSyntaxError();
}
