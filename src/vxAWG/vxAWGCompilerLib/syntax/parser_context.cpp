#include "vxAWG/vxAWGCompilerLib/syntax/parser_context.h"

#include "logging/log_record.h"

namespace oxmira {

void ParserContext::reset() {
  inComment_ = inLineComment_ = inBlockComment_ = syntaxError_ = heldBack_ = false;
  lineNumber_ = 1;
}

void ParserContext::raiseError(const std::string& message) const {
  if (muted_) {
    heldBack_ = true;
  } else if (errorCallback_) {
    errorCallback_(lineNumber_, message);
  } else {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Line " << lineNumber_ << ": Warning not tracked: " << message;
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
                const char* message) {
  context->raiseError(std::string(message));
  context->setSyntaxError();
}
