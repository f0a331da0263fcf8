#pragma once
// Formula properties: texts with embedded expressions "${...}" evaluated with the capture groups of a node
// path.
//
// The groups of a rule's match pattern become the variables p0 (the whole path), p1, p2, ...: integers where
// the text reads completely as a C integer (decimal, 0x hexadecimal or 0 octal), 0 for a group that did not
// take part, strings otherwise. Expressions are evaluated by one muparserx parser for the whole process
// behind one lock (taken after a node-property database's cache lock). An expression error replaces its
// placeholder by
// "[ERROR]" and is logged; a result is searched for placeholders again, up to a bound on the substitutions of
// one text so that a result reproducing its own placeholder cannot loop forever.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/regex.h"

namespace oxmira {

using FormulaCaptures = boost::match_results<std::string::const_iterator>;
using FormulaParams = std::vector<std::optional<std::string>>;

// At most this many placeholders are replaced in one text.
inline constexpr size_t kMaxFormulaSubstitutions = 1000;

// One element per group of the captures (the whole match first); empty where a group did not take part.
FormulaParams toVector(const FormulaCaptures& captures);

// Every formula of the map evaluated with the captures.
std::map<std::string, std::string> calculateProperties(const std::map<std::string, std::string>& formulas,
                                                       const FormulaCaptures& captures);

// Evaluates texts for one set of captures, kept as its own copy of the parameters.
class PropertyEvaluator {
 public:
  explicit PropertyEvaluator(const FormulaCaptures& captures) : params_(toVector(captures)) {}
  std::string evaluate(std::string text) const;

 private:
  FormulaParams params_;
};

}  // namespace oxmira
