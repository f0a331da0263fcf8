#pragma once
// A stored schema compiled for quick verdicts. The validation library walks a document with the whole path
// of every value copied at every step; a valid document, the common case, needs no path and no error, only
// the verdict. `CompiledSchema` gives that verdict from the same schema text, with the library's strict
// typing, and stops at the first failure; the validator asks the library for the errors of a document that
// fails. Tests and the fuzz target hold the two verdicts to each other.
//
// It knows the keywords the stored schemas use and refuses a schema with any other keyword, so that a
// keyword added to a schema cannot be ignored silently.

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace valijson::adapters {
class Adapter;
}

namespace oxmira::timelinelib {

// One thing wrong with a document, in its own values: where (a JSON Pointer) and what.
struct SchemaViolation {
  std::string pointer;
  std::string description;
};

}  // namespace oxmira::timelinelib

namespace oxmira::timelinelib::detail {

class CompiledSchema {
 public:
  // std::invalid_argument for a keyword it does not know or a reference it cannot resolve.
  explicit CompiledSchema(std::string_view schemaText);
  ~CompiledSchema();
  CompiledSchema(const CompiledSchema&) = delete;
  CompiledSchema& operator=(const CompiledSchema&) = delete;

  bool conforms(const boost::json::value& document) const;
  // What is wrong with a document that does not conform, the most specific first: the deepest value that
  // fails, named with the value given and, for a list of allowed values, those values. Of the forms a value
  // may take (oneOf, anyOf) only those of its own kind count: a form whose constant member ("type":
  // "delay") the value fails is of another kind. Empty for a conforming document.
  std::vector<SchemaViolation> explain(const boost::json::value& document) const;

 private:
  struct Nodes;
  struct Explainer;
  std::unique_ptr<const Nodes> nodes_;
};

// The first item of an array equal to an earlier one, by a key per item (numbers compare by value, object
// members in any order), with the index of that earlier item; false when all items differ. The validation
// library's own "uniqueItems" compares every pair and reports every equal pair, which makes a long array of
// equal items cost time and memory in the square of its length.
bool findRepeatedItem(const valijson::adapters::Adapter& array, size_t& first, size_t& repeat);

}  // namespace oxmira::timelinelib::detail
