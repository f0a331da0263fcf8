#pragma once
// Validation of timeline documents against the stored schema of their format, before any reader sees
// them: a document with the key "block" against the block-tree schema, every other value against the
// element-list schema. Typing is strict (2.0 is no integer); the message tells the most specific failures
// first, in the document's own values, and the library's list of every failing constraint travels with it.
//
//   static const JsonValidator validator;   // parses both schemas once
//   validator.validate(document);          // returns, or throws JsonSchemaError
//
// `validate` keeps no state between calls; one validator serves any number of threads.

#include <boost/exception/error_info.hpp>
#include <boost/json/fwd.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <valijson/validation_results.hpp>
#include <vector>

#include "errors/exception.h"
#include "timeline/timeline/compiled_schema.h"

namespace oxmira::timelinelib {

using ValidationResults = valijson::ValidationResults;

struct ResultsTag {};
using ResultsInfo = boost::error_info<ResultsTag, ValidationResults>;

// A document that does not conform to its schema. The message shows the most specific errors first (see
// `toString`); the validation library's whole list travels as `ResultsInfo`.
class JsonSchemaError : public Exception {
 public:
  // The message shows the library's errors, ranked as `rankedViolations` ranks them.
  explicit JsonSchemaError(ValidationResults results);
  // The message shows `violations`, most specific first (CompiledSchema::explain).
  JsonSchemaError(ValidationResults results, const std::vector<SchemaViolation>& violations);
  ValidationResults results() const;
};

// At most this many errors are shown; a line tells how many more there are.
inline constexpr size_t kShownSchemaErrors = 4;

// "JSON validation failed:" and, for each of the first kShownSchemaErrors violations, the lines " Error #<n>",
// "  @ <JSON Pointer>" and "  - <description>"; then, when there are more, " (<m> more errors not shown)"; no
// line break at the end.
std::string toString(const std::vector<SchemaViolation>& violations);
// The same for the library's errors, ranked as `rankedViolations` ranks them.
std::string toString(const ValidationResults& results);
// The library's errors, the deepest pointer first; those that only say that a part failed ("Failed to validate
// against child schema #1.") are left out while another error remains.
std::vector<SchemaViolation> rankedViolations(const ValidationResults& results);
// The JSON Pointer of a validation context ("<root>", "[flow]", "[0]" gives "/flow/0").
std::string toJsonPointer(const std::vector<std::string>& context);

// The stored schemas, as JSON text.
std::string_view elementListSchemaText();
std::string_view blockTreeSchemaText();

// Longest string or key of a block-tree document: the schema matches them against patterns, and the
// regular-expression engine recurses once per character.
inline constexpr size_t kMaxBlockTreeStringLength = 1024;
// An invalid document with more JSON values than this gets one error at its root instead of a list:
// the validation library keeps every error with its whole context, some hundred bytes each.
inline constexpr size_t kMaxValuesWithListedErrors = size_t{1} << 17;

class JsonValidator {
 public:
  JsonValidator();
  ~JsonValidator();
  JsonValidator(const JsonValidator&) = delete;
  JsonValidator& operator=(const JsonValidator&) = delete;

  // Returns when the document conforms to the schema of its format; JsonSchemaError when it does not;
  // VXIOException for a block-tree string above kMaxBlockTreeStringLength. A conforming document is
  // recognised by the compiled schema (compiled_schema.h); the validation library decides on any other.
  void validate(const boost::json::value& document) const;
  // The same, with the validation library deciding on every document: for tests and fuzzing that hold the
  // two verdicts to each other.
  void validateByLibrary(const boost::json::value& document) const;

 private:
  void validate(const boost::json::value& document, bool quickVerdict) const;

  struct Schemas;
  std::unique_ptr<const Schemas> schemas_;
};

}  // namespace oxmira::timelinelib
