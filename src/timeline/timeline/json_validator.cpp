/*
 * Decides whether a document fits the schema of its format and words the errors when it does not.
 * The compiled schema gives a quick acceptance; its refusal is not final, and the validation
 * library then decides. When the library refuses too, its results are attached to the exception,
 * while the message comes from the compiled schema's account, or from the ranked library errors if
 * that account is empty. Both schemas are loaded in the constructor and are only read afterwards.
 */
#include "timeline/timeline/json_validator.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <new>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "timeline/timeline/compiled_schema.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/timeline2/is_timeline2.h"

namespace oxmira::timelinelib {

namespace {

// The include supplies the initializer at compile time, so no schema file is opened at run time.
constexpr std::string_view kElementListSchema =
#include "timeline/timeline/schemas/element_list_schema.json.inc"
    ;
constexpr std::string_view kBlockTreeSchema =
#include "timeline/timeline/schemas/block_tree_schema.json.inc"
    ;

// The keyword under which the schemas' "uniqueItems" reach the validation library (see findRepeatedItem).
constexpr const char* kUniqueItemsKeyword = "uniqueItemsByKey";

// Takes the place of the library's own uniqueness check. The class has no data members, so a copy
// is as good as the original.
class UniqueItemsByKey final : public valijson::constraints::PolyConstraint {
 public:
  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    size_t first = 0;
    size_t repeat = 0;
    // A value that is not an array passes, since uniqueness says nothing about other kinds.
    if (!target.isArray() || !detail::findRepeatedItem(target, first, repeat)) {
      return true;
    }
    // Null during the first pass of a validation, which asks only for the verdict.
    if (results != nullptr) {
      results->pushError(context, fmt::format("Elements at indexes #{} and #{} violate uniqueness constraint.", first,
                                              repeat));
    }
    return false;
  }

 private:
  valijson::constraints::Constraint* cloneInto(void* memory) const override {
    // The library allocates sizeOf() bytes and has the copy built in them, so both functions must
    // name this same class.
    return new (memory) UniqueItemsByKey(*this);
  }
  size_t sizeOf() const override { return sizeof(UniqueItemsByKey); }
};

class UniqueItemsByKeyBuilder final : public valijson::ConstraintBuilder {
 public:
  // The keyword's value can be ignored: replaceUniqueItems writes the keyword only with the value
  // true.
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter&) const override {
    return new UniqueItemsByKey();
  }
};

// Hands every "uniqueItems": true of a schema to the keyed check.
void replaceUniqueItems(boost::json::value& schema) {
  if (auto* object = schema.if_object()) {
    // The test for a boolean spares a property that is merely called "uniqueItems" and has an
    // object as its schema. A value of false stays as it is, as it demands nothing.
    if (const auto* unique = object->if_contains("uniqueItems"); unique != nullptr && unique->is_bool() &&
                                                                unique->get_bool()) {
      // Both changes to the object come before the loop below, because they could invalidate its
      // iterators. The pointer `unique` must not be used after the erase.
      object->erase("uniqueItems");
      (*object)[kUniqueItemsKeyword] = true;
    }
    for (auto& member : *object) {
      replaceUniqueItems(member.value());
    }
  } else if (auto* array = schema.if_array()) {
    for (auto& item : *array) {
      replaceUniqueItems(item);
    }
  }
}

// Parses a stored schema in draft-07 mode; references resolve inside the document only.
void loadJsonSchema(std::string_view text, valijson::Schema& schema) {
  boost::json::value document = boost::json::parse(text);
  // Has to run before the schema is populated, or the library would build its own uniqueness
  // check.
  replaceUniqueItems(document);
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  // The parser takes ownership of the builder and deletes it.
  parser.addConstraintBuilder(kUniqueItemsKeyword, new UniqueItemsByKeyBuilder());
  const valijson::adapters::BoostJsonAdapter adapter(document);
  parser.populateSchema(adapter, schema);
}

// The first string or key longer than the bound, with its pointer; false when there is none.
bool findLongString(const boost::json::value& value, std::string& pointer) {
  switch (value.kind()) {
    case boost::json::kind::string:
      // The caller has already appended this value's token, so the pointer is complete here.
      return value.get_string().size() > kMaxBlockTreeStringLength;
    case boost::json::kind::array: {
      size_t index = 0;
      for (const auto& item : value.get_array()) {
        PointerToken token(pointer, index++);
        if (findLongString(item, pointer)) {
          // Each level keeps its token as the search returns; otherwise the destructor would cut
          // it off. With a long string second in {"a": ["x", ...]}, "/a/0" is tried and removed,
          // and "/a/1" remains.
          token.keep();
          return true;
        }
      }
      return false;
    }
    case boost::json::kind::object:
      for (const auto& member : value.get_object()) {
        PointerToken token(pointer, member.key());
        // The token is appended before the key is tested, so an overlong key is reported by a
        // pointer that ends in that key.
        if (member.key().size() > kMaxBlockTreeStringLength || findLongString(member.value(), pointer)) {
          token.keep();
          return true;
        }
      }
      return false;
    default:
      return false;
  }
}

// Counts containers as well as leaves, but not keys: {"a": [1, 2]} gives 4.
size_t countValues(const boost::json::value& value) {
  size_t count = 1;
  if (const auto* array = value.if_array()) {
    for (const auto& item : *array) {
      count += countValues(item);
    }
  } else if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      count += countValues(member.value());
    }
  }
  return count;
}

}  // namespace

// Holds each schema in two forms made from the same text: the library's, filled by the
// constructor, and the compiled one, built by the member initializers.
struct JsonValidator::Schemas {
  valijson::Schema elementList;
  valijson::Schema blockTree;
  detail::CompiledSchema quickElementList{kElementListSchema};
  detail::CompiledSchema quickBlockTree{kBlockTreeSchema};
};

std::string_view elementListSchemaText() {
  return kElementListSchema;
}

std::string_view blockTreeSchemaText() {
  return kBlockTreeSchema;
}

// The base class is initialized first, so the message is made before the body moves the results
// away.
JsonSchemaError::JsonSchemaError(ValidationResults results) : Exception(toString(results)) {
  *this << ResultsInfo(std::move(results));
}

JsonSchemaError::JsonSchemaError(ValidationResults results, const std::vector<SchemaViolation>& violations)
    : Exception(toString(violations)) {
  *this << ResultsInfo(std::move(results));
}

// Returns a copy, or an empty list when no results are attached.
ValidationResults JsonSchemaError::results() const {
  const auto* results = boost::get_error_info<ResultsInfo>(*this);
  return results == nullptr ? ValidationResults() : *results;
}

std::string toJsonPointer(const std::vector<std::string>& context) {
  std::string pointer;
  for (size_t i = 0; i < context.size(); ++i) {
    std::string_view token = context[i];
    // Only the first entry can be the root marker; a later "<root>" is an ordinary key. A context
    // with the marker alone gives "", the pointer of the whole document.
    if (i == 0 && token == "<root>") {
      continue;
    }
    if (token.size() >= 2 && token.front() == '[' && token.back() == ']') {
      // Removes one pair of brackets, so a key that has brackets of its own keeps them.
      token = token.substr(1, token.size() - 2);
    }
    appendPointerToken(pointer, token);
  }
  return pointer;
}

std::string toString(const std::vector<SchemaViolation>& violations) {
  std::string text = "JSON validation failed:";
  const size_t shown = std::min(violations.size(), kShownSchemaErrors);
  for (size_t i = 0; i < shown; ++i) {
    text += fmt::format("\n Error #{}\n  @ {}\n  - {}", i + 1, violations[i].pointer, violations[i].description);
  }
  // With 6 violations, 4 are listed and this line reports 2 more.
  if (violations.size() > shown) text += fmt::format("\n ({} more errors not shown)", violations.size() - shown);
  return text;
}

std::vector<SchemaViolation> rankedViolations(const ValidationResults& results) {
  struct Ranked {
    size_t depth;
    SchemaViolation violation;
  };
  const auto summarises = [](const std::string& description) {
    return description.starts_with("Failed to validate against") || description.starts_with("Failed to validate item");
  };
  std::vector<Ranked> ranked;
  std::vector<Ranked> summaries;
  for (const auto& error : results) {
    auto& list = summarises(error.description) ? summaries : ranked;
    list.push_back({error.context.size(), {toJsonPointer(error.context), error.description}});
  }
  // When the library gave nothing but summaries, they are shown after all, so the message is not
  // left without a cause.
  if (ranked.empty()) ranked = std::move(summaries);
  // A longer context means a deeper place: an error at "/flow/0" (3 entries with the root) comes
  // before one at "/flow" (2). The stable sort keeps the library's order among equals.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.depth > b.depth; });
  std::vector<SchemaViolation> violations;
  for (auto& entry : ranked) violations.push_back(std::move(entry.violation));
  return violations;
}

std::string toString(const ValidationResults& results) {
  return toString(rankedViolations(results));
}

JsonValidator::JsonValidator() {
  auto schemas = std::make_unique<Schemas>();
  loadJsonSchema(kElementListSchema, schemas->elementList);
  loadJsonSchema(kBlockTreeSchema, schemas->blockTree);
  // The finished schemas move into a pointer to const, so validating threads share data that is
  // not changed through it.
  schemas_ = std::move(schemas);
}

// Defined here because deleting Schemas needs the complete type, which the header only declares.
JsonValidator::~JsonValidator() = default;

void JsonValidator::validate(const boost::json::value& document) const {
  validate(document, true);
}

void JsonValidator::validateByLibrary(const boost::json::value& document) const {
  validate(document, false);
}

void JsonValidator::validate(const boost::json::value& document, bool quickVerdict) const {
  const bool blockTree = isTimeline2(document);
  if (blockTree) {
    std::string pointer;
    // Comes before both validators, so that neither gets to match a pattern against an overlong
    // string.
    if (findLongString(document, pointer)) {
      throwWithLocation(VXIOException(fmt::format("Timeline JSON holds a string of more than {} characters.\n  @ {}",
                                                  kMaxBlockTreeStringLength, pointer)));
    }
  }
  // A refusal here only falls through to the library.
  if (quickVerdict && (blockTree ? schemas_->quickBlockTree : schemas_->quickElementList).conforms(document)) {
    return;
  }
  const valijson::Schema& schema = blockTree ? schemas_->blockTree : schemas_->elementList;
  const valijson::adapters::BoostJsonAdapter adapter(document);
  ValidationResults results;
  try {
    // The library's verdict holds. A first pass stops at the first failure and keeps no errors; only a
    // failing document is walked again to list them.
    if (valijson::Validator(valijson::Validator::kStrongTypes).validate(schema, adapter, nullptr)) {
      return;
    }
    // Counting walks the whole document, so it is left until the document is known to fail. A
    // document with exactly the limit still gets its errors listed.
    if (countValues(document) > kMaxValuesWithListedErrors) {
      results.pushError({"<root>"}, fmt::format("The document does not conform to the schema; the errors of a "
                                                "document of more than {} values are not listed.",
                                                kMaxValuesWithListedErrors));
      throwWithLocation(JsonSchemaError(std::move(results)));
    }
    // The verdict is already known; this pass serves only to fill the results.
    valijson::Validator(valijson::Validator::kStrongTypes).validate(schema, adapter, &results);
    // The library lists every constraint that failed in every form a value could take, the one that matters
    // somewhere among them and without the value; the compiled schema tells the same failures in the
    // document's words. Should its walk find nothing where the library failed, the library's list is told.
    std::vector<SchemaViolation> violations =
        (blockTree ? schemas_->quickBlockTree : schemas_->quickElementList).explain(document);
    if (violations.empty()) throwWithLocation(JsonSchemaError(std::move(results)));
    throwWithLocation(JsonSchemaError(std::move(results), violations));
  } catch (const Exception&) {
    // Lets the JsonSchemaError thrown inside this block leave with its type and attached results;
    // the next handler rewords other failures, such as those the library raises.
    throw;
  } catch (const std::exception& error) {
    throwWithLocation(VXIOException(std::string("Timeline JSON could not be validated: ") + error.what()));
  }
}

}  // namespace oxmira::timelinelib
