/*
 * Turns schema text into a flat vector of nodes that refer to one another by index, then walks
 * documents against those nodes. The constructor parses the text and runs `Compiler`, which fills
 * the vector; afterwards the nodes are only read. Two walks share them: `Nodes::conforms` gives a
 * yes or no, and `Explainer` collects violations, asking `conforms` whenever it has to pick a
 * branch or judge a set of forms. Both walks apply the keywords separately, so a new keyword needs
 * a field in `Node`, a case in `Compiler::read` and a check in each walk. Repeated array items are
 * found through text keys, by one function that both walks call.
 */
#include "timeline/timeline/compiled_schema.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <vector>

#include <fmt/format.h>

#include "timeline/timeline/json_reading.h"

namespace oxmira::timelinelib::detail {

namespace {

// A text that equal items share and unequal ones do not.
void appendItemKey(const valijson::adapters::Adapter& value, std::string& key, size_t index) {
  if (value.isString()) {
    const std::string text = value.getString();
    // The length goes first so that text containing the separators cannot imitate structure: the
    // string `a,b` gives `s3:a,b`, while the array of `a` and `b` gives `[s1:a,s1:b,]`. The
    // leading letter keeps the string "1" (`s1:1`) apart from the number 1 (`i1`).
    key += fmt::format("s{}:", text.size());
    key += text;
  } else if (value.isBool()) {
    key += value.getBool() ? "t" : "f";
  } else if (value.isNull()) {
    key += 'n';
  } else if (value.isInteger()) {
    key += fmt::format("i{}", value.getInteger());
  } else if (value.isDouble()) {
    const double number = value.getDouble();
    // A whole double takes the integer form, so 2.0 and 2 both give `i2`, and -0.0 gives `i0`. The
    // bound keeps the cast inside the range of int64_t, since converting a double outside it is
    // undefined.
    if (std::trunc(number) == number && std::fabs(number) < 9.2e18) {
      key += fmt::format("i{}", static_cast<int64_t>(number));
    } else {
      key += fmt::format("d{}", number);
    }
  } else if (value.isArray()) {
    key += '[';
    value.applyToArray([&](const valijson::adapters::Adapter& item) {
      // The index of the outermost item is handed down unchanged, so an unreadable number nested
      // in items 0 and 1 gives `[u0,]` and `[u1,]`, and the two items stay different.
      appendItemKey(item, key, index);
      key += ',';
      return true;
    });
    key += ']';
  } else if (value.isObject()) {
    std::vector<std::string> members;
    value.applyToObject([&](const std::string& name, const valijson::adapters::Adapter& member) {
      // Each member is written to its own entry first, so that the entries can be sorted before
      // they are joined. {"b":1,"a":2} and {"a":2,"b":1} both end as `{s1:a=i2,s1:b=i1,}`.
      std::string entry = fmt::format("s{}:{}=", name.size(), name);
      appendItemKey(member, entry, index);
      members.push_back(std::move(entry));
      return true;
    });
    std::sort(members.begin(), members.end());
    key += '{';
    for (const auto& member : members) {
      key += member;
      key += ',';
    }
    key += '}';
  } else {
    // A number the library cannot read (an unsigned integer above the signed range) equals nothing.
    key += fmt::format("u{}", index);
  }
}

// Type bits.
enum : unsigned {
  // Each type is a separate bit, so a list of types fits in one `unsigned`: "string" or "null" is
  // 64 | 8 = 72.
  kArray = 1,
  kBoolean = 2,
  kInteger = 4,
  kNull = 8,
  kNumber = 16,
  kObject = 32,
  kString = 64,
};

}  // namespace

// The compiled form, named so that CompiledSchema::Nodes may hold it.
namespace compiled {

// Stand in for a node index where a schema is plain `true` or `false`, or where a keyword is
// absent. Both are negative, so they cannot collide with a position in the vector, and they must
// be tested before indexing.
constexpr int kAnything = -1;
constexpr int kNothing = -2;

// One schema object with its keywords decoded. The `int` fields and lists hold positions in the
// node vector, or `kAnything` or `kNothing`; the defaults are chosen so that an absent keyword
// restricts nothing.
struct Node {
  unsigned types = 0;  // 0: any type
  std::vector<boost::json::value> enumValues;
  // Kept apart from the list so that an empty enum, which refuses every value, differs from no
  // enum at all.
  bool hasEnum = false;
  std::optional<boost::json::value> constValue;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<double> exclusiveMinimum;
  std::optional<std::regex> pattern;
  // Annotations only: the first one is named where a value fails the pattern.
  std::vector<boost::json::value> examples;
  std::optional<size_t> minItems;
  int items = kAnything;
  bool uniqueItems = false;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, int>> properties;
  std::vector<std::pair<std::regex, int>> patternProperties;
  int additionalProperties = kAnything;
  std::vector<int> allOf;
  std::vector<int> anyOf;
  std::vector<int> oneOf;
  int notNode = kAnything;
  // `notNode` alone cannot tell an absent "not" from "not": true, as both leave `kAnything` there;
  // the first accepts every value and the second refuses every value.
  bool hasNot = false;
  int ifNode = kAnything;
  // Without this flag a "then" that has no "if" would be applied to every value, because the
  // default `ifNode` accepts everything.
  bool hasIf = false;
  int thenNode = kAnything;
  int elseNode = kAnything;
};

}  // namespace compiled

namespace {

using compiled::kAnything;
using compiled::kNothing;
using compiled::Node;

// Unsigned values are left out on purpose: the parser uses that kind only for integers too large
// for int64_t, and those take no part in number comparisons here.
bool isNumber(const boost::json::value& value) {
  return value.is_int64() || value.is_double();
}

// Call it only after `isNumber` has said yes; any other kind would reach `get_double` without
// holding a double.
double numberOf(const boost::json::value& value) {
  return value.is_int64() ? static_cast<double>(value.get_int64()) : value.get_double();
}

// Equality as the library's strict comparison sees it: numbers by value (an unsigned integer above the
// signed range equals nothing), everything else by kind and content.
bool strictlyEqual(const boost::json::value& a, const boost::json::value& b) {
  // Numbers are settled before the kinds are compared, because 1 and 1.0 are of different kinds
  // and still have to be equal.
  if (isNumber(a) || isNumber(b)) {
    return isNumber(a) && isNumber(b) && numberOf(a) == numberOf(b);
  }
  // After this test `a` and `b` are of the same kind, which the unchecked use of `b.get_array()`
  // and `b.get_object()` below depends on.
  if (a.kind() != b.kind() || a.is_uint64()) {
    return false;
  }
  if (const auto* array = a.if_array()) {
    const auto& other = b.get_array();
    if (array->size() != other.size()) return false;
    for (size_t i = 0; i < array->size(); ++i) {
      if (!strictlyEqual((*array)[i], other[i])) return false;
    }
    return true;
  }
  if (const auto* object = a.if_object()) {
    const auto& other = b.get_object();
    // Keys are unique within an object, so equal sizes plus a match for each member of one side
    // prove that the other side has no extra member.
    if (object->size() != other.size()) return false;
    for (const auto& member : *object) {
      const auto* match = other.if_contains(member.key());
      if (match == nullptr || !strictlyEqual(member.value(), *match)) return false;
    }
    return true;
  }
  // Only null, booleans and strings get this far. Containers are compared above, member by member,
  // so that the number rule also holds inside them.
  return a == b;
}

// Throws for an unknown name rather than returning 0, since 0 in `Node::types` means that any type
// is accepted.
unsigned typeBit(std::string_view name) {
  static const std::unordered_map<std::string_view, unsigned> bits = {
      {"array", kArray}, {"boolean", kBoolean}, {"integer", kInteger}, {"null", kNull},
      {"number", kNumber}, {"object", kObject},  {"string", kString}};
  const auto bit = bits.find(name);
  if (bit == bits.end()) {
    throw std::invalid_argument(fmt::format("unknown type '{}'", name));
  }
  return bit->second;
}

bool hasType(unsigned types, const boost::json::value& value) {
  if (types == 0) return true;
  switch (value.kind()) {
    case boost::json::kind::array:
      return types & kArray;
    case boost::json::kind::bool_:
      return types & kBoolean;
    case boost::json::kind::int64:
      // An integer satisfies both "integer" and "number", but a double satisfies only "number": 1
      // passes for "integer" and 1.0 does not.
      return types & (kInteger | kNumber);
    case boost::json::kind::double_:
      return types & kNumber;
    case boost::json::kind::null:
      return types & kNull;
    case boost::json::kind::object:
      return types & kObject;
    case boost::json::kind::string:
      return types & kString;
    default:
      // Unsigned integers above the signed range end here, so they fail any type restriction and
      // pass only where the schema names no type.
      return false;
  }
}

// Uses the default ECMAScript grammar; a malformed pattern throws `std::regex_error` while the
// schema is compiled, not while a document is checked.
std::regex compilePattern(std::string_view pattern) {
  return std::regex(std::string(pattern));
}

// Walks the parsed schema and appends nodes to a vector owned by the caller. It keeps references
// to both the schema and the vector, so they have to outlive it.
class Compiler {
 public:
  explicit Compiler(const boost::json::value& root, std::vector<Node>& nodes) : root_(root), nodes_(nodes) {}

  // Returns the index of the node for the schema found at `pointer`, or one of the two negative
  // constants for a boolean schema, which needs no node.
  int compile(const boost::json::value& schema, const std::string& pointer) {
    if (const auto* flag = schema.if_bool()) {
      return *flag ? kAnything : kNothing;
    }
    const auto& object = schema.as_object();
    // A reference stands for its target alone: the other members of the same object are not read,
    // so an unknown keyword beside "$ref" does not throw.
    if (const auto* ref = object.if_contains("$ref")) {
      return compileReference(std::string(ref->as_string()));
    }
    const auto known = compiled_.find(pointer);
    if (known != compiled_.end()) {
      return known->second;
    }
    const int index = static_cast<int>(nodes_.size());
    // The index is recorded before the members are read. A schema that refers back to itself, such
    // as a list whose items are the same list, then finds its own index instead of being compiled
    // without end.
    compiled_.emplace(pointer, index);
    nodes_.emplace_back();
    // Filled as a local and moved into its slot at the end: compiling the members appends more
    // nodes, which may reallocate the vector and would leave a reference to the slot dangling.
    Node node;
    for (const auto& member : object) {
      read(node, member.key(), member.value(), pointer + "/" + std::string(member.key()));
    }
    nodes_[static_cast<size_t>(index)] = std::move(node);
    return index;
  }

 private:
  int compileReference(const std::string& reference) {
    if (!reference.starts_with("#")) {
      throw std::invalid_argument("reference outside the schema: " + reference);
    }
    // "#/definitions/a" becomes the pointer "/definitions/a", and "#" alone becomes the empty
    // pointer, which names the root. The root was recorded under that same empty pointer, so its
    // node is reused.
    const std::string pointer = reference.substr(1);
    boost::system::error_code error;
    const auto* target = root_.find_pointer(pointer, error);
    if (target == nullptr) {
      throw std::invalid_argument("unresolved reference: " + reference);
    }
    return compile(*target, pointer);
  }

  // Keeps the order of the schemas, which later settles ties between equally good forms in
  // `explainForms`.
  std::vector<int> compileAll(const boost::json::value& schemas, const std::string& pointer) {
    std::vector<int> indices;
    const auto& array = schemas.as_array();
    for (size_t i = 0; i < array.size(); ++i) {
      indices.push_back(compile(array[i], pointer + "/" + std::to_string(i)));
    }
    return indices;
  }

  // Decodes one keyword into `node`. The members may come in any order, because no case relies on
  // another having been read.
  void read(Node& node, std::string_view keyword, const boost::json::value& value, const std::string& pointer) {
    if (keyword == "type") {
      if (const auto* names = value.if_array()) {
        // The bits add up, so ["integer", "null"] gives 4 | 8 = 12.
        for (const auto& name : *names) node.types |= typeBit(name.as_string());
      } else {
        node.types = typeBit(value.as_string());
      }
    } else if (keyword == "enum") {
      node.hasEnum = true;
      node.enumValues.assign(value.as_array().begin(), value.as_array().end());
    } else if (keyword == "const") {
      node.constValue = value;
    } else if (keyword == "minimum") {
      node.minimum = value.to_number<double>();
    } else if (keyword == "maximum") {
      node.maximum = value.to_number<double>();
    } else if (keyword == "exclusiveMinimum") {
      node.exclusiveMinimum = value.to_number<double>();
    } else if (keyword == "pattern") {
      node.pattern = compilePattern(value.as_string());
    } else if (keyword == "examples") {
      node.examples.assign(value.as_array().begin(), value.as_array().end());
    } else if (keyword == "minItems") {
      // `to_number` throws when the value has no exact counterpart in the target type, so -1 or
      // 1.5 stops the compilation.
      node.minItems = value.to_number<size_t>();
    } else if (keyword == "items") {
      node.items = compile(value, pointer);
    } else if (keyword == "uniqueItems") {
      node.uniqueItems = value.as_bool();
    } else if (keyword == "required") {
      for (const auto& key : value.as_array()) node.required.emplace_back(key.as_string());
    } else if (keyword == "properties") {
      for (const auto& member : value.as_object()) {
        // The pointer passed on is the path of the subschema from the root, the same one a "$ref"
        // to it would give, so both routes share one node.
        node.properties.emplace_back(std::string(member.key()),
                                     compile(member.value(), pointer + "/" + std::string(member.key())));
      }
    } else if (keyword == "patternProperties") {
      for (const auto& member : value.as_object()) {
        node.patternProperties.emplace_back(compilePattern(member.key()),
                                            compile(member.value(), pointer + "/" + std::string(member.key())));
      }
    } else if (keyword == "additionalProperties") {
      node.additionalProperties = compile(value, pointer);
    } else if (keyword == "allOf") {
      node.allOf = compileAll(value, pointer);
    } else if (keyword == "anyOf") {
      node.anyOf = compileAll(value, pointer);
    } else if (keyword == "oneOf") {
      node.oneOf = compileAll(value, pointer);
    } else if (keyword == "not") {
      node.hasNot = true;
      node.notNode = compile(value, pointer);
    } else if (keyword == "if") {
      node.hasIf = true;
      node.ifNode = compile(value, pointer);
    } else if (keyword == "then") {
      node.thenNode = compile(value, pointer);
    } else if (keyword == "else") {
      // These keywords do not affect the verdict. "definitions" is passed over as well: a
      // definition is compiled when a reference reaches it, so an unknown keyword in one that
      // nothing refers to is not noticed.
      node.elseNode = compile(value, pointer);
    } else if (keyword != "$schema" && keyword != "title" && keyword != "description" && keyword != "default" &&
               keyword != "definitions") {
      throw std::invalid_argument(fmt::format("keyword '{}' at {} is not compiled", keyword, pointer));
    }
  }

  const boost::json::value& root_;
  std::vector<Node>& nodes_;
  // Index of each schema object already met, by its pointer from the root.
  std::unordered_map<std::string, int> compiled_;
};

}  // namespace

// Makes one pass, looking up the key of each item among the earlier ones. For [5, "a", 5.0] the
// keys are `i5`, `s1:a` and `i5`, so `first` is 0 and `repeat` is 2. Both outputs are left
// untouched when nothing repeats.
bool findRepeatedItem(const valijson::adapters::Adapter& array, size_t& first, size_t& repeat) {
  std::unordered_map<std::string, size_t> firstIndexOfKey;
  size_t index = 0;
  bool found = false;
  array.applyToArray([&](const valijson::adapters::Adapter& item) {
    std::string key;
    appendItemKey(item, key, index);
    const auto [entry, inserted] = firstIndexOfKey.emplace(std::move(key), index);
    if (!inserted) {
      first = entry->second;
      repeat = index;
      found = true;
      // Returning false ends the iteration, so only the earliest repeat is found.
      return false;
    }
    ++index;
    return true;
  });
  return found;
}

namespace {

// A violation found by the explaining walk, with what ranks it.
struct Found {
  std::string pointer;
  // Steps from the document root: 0 for the document itself, one more for each array item or
  // object member entered. Combinations such as allOf add nothing, since they look at the same
  // value.
  size_t depth = 0;
  std::string description;
  // Set when the value fails a constant: the form that holds it is for another kind of value. The constants
  // failed at one pointer are told together, as the values allowed there.
  std::optional<boost::json::value> expected;
};

// A value as the message quotes it; a long one is cut.
std::string quoted(const boost::json::value& value) {
  // Counted on the serialized text, so the quotes and escapes of a string count too. A cut text is
  // 83 bytes long with its dots.
  constexpr size_t kLongest = 80;
  std::string text = boost::json::serialize(value);
  if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
  return text;
}

std::string quotedList(const std::vector<boost::json::value>& values) {
  std::string text;
  for (const auto& value : values) text += (text.empty() ? "" : ", ") + quoted(value);
  return text;
}

// Names are joined in the order of the table, not of the schema: 72 gives "a string or null". With
// no bits set the result is empty, but the caller gets here only after a type test failed, which
// needs at least one bit.
std::string typeNames(unsigned types) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {kObject, "an object"}, {kArray, "an array"},     {kString, "a string"}, {kInteger, "an integer"},
      {kNumber, "a number"},  {kBoolean, "a boolean"}, {kNull, "null"}};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if ((types & bit) != 0) text += (text.empty() ? "" : " or ") + std::string(name);
  }
  return text;
}

std::string kindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::double_:
      // Says more than "a number" because a double may be whole: 1.0 and 1e2 are refused where an
      // integer is expected, and the wording shows why.
      return "a number with a fraction or exponent";
    default:
      return "an integer";
  }
}

// The value is none of `allowed`, listed.
std::string notOneOf(const boost::json::value& given, const std::vector<boost::json::value>& allowed) {
  return fmt::format("The value {} is not one of the values allowed here: {}.", quoted(given), quotedList(allowed));
}

// The value is none of `allowed`: a single one is named as the value allowed, several are listed.
std::string notAllowed(const boost::json::value& given, const std::vector<boost::json::value>& allowed) {
  if (allowed.size() != 1) return notOneOf(given, allowed);
  return fmt::format("The value {} is not {}, the value allowed here.", quoted(given), quoted(allowed.front()));
}

// The constants failed at one pointer, told as one violation: the value is none of them.
Found mergedConstants(const std::vector<const Found*>& constants, const boost::json::value& given) {
  // Expects a non-empty list in which each entry has `expected` set. Several forms may share a
  // constant, so duplicates are dropped: "a", "b", "a" is told as "a", "b".
  std::vector<boost::json::value> allowed;
  for (const Found* found : constants) {
    if (std::none_of(allowed.begin(), allowed.end(), [&](const auto& value) { return value == *found->expected; })) {
      allowed.push_back(*found->expected);
    }
  }
  // The copy keeps place, depth and `expected`, so when this result belongs to a form of an
  // enclosing oneOf or anyOf, that level still recognises it as a failed constant.
  Found merged = *constants.front();
  merged.description = notAllowed(given, allowed);
  return merged;
}

}  // namespace

// The compiled schema itself. Each index stored in a node points into this same vector.
struct CompiledSchema::Nodes {
  std::vector<compiled::Node> nodes;
  int root = kAnything;

  // Checks one value against one node and recurses into its parts. Keywords meant for one kind are
  // skipped for the others: a "minimum" does not refuse a string unless "type" does.
  bool conforms(const boost::json::value& value, int index) const {
    if (index == kAnything) return true;
    if (index == kNothing) return false;
    const Node& node = nodes[static_cast<size_t>(index)];
    if (!hasType(node.types, value)) return false;
    if (node.hasEnum && std::none_of(node.enumValues.begin(), node.enumValues.end(),
                                     [&](const auto& allowed) { return strictlyEqual(allowed, value); })) {
      return false;
    }
    if (node.constValue && !strictlyEqual(*node.constValue, value)) return false;
    if (isNumber(value) && !numberConforms(node, numberOf(value))) return false;
    // The search may match anywhere in the text, so the pattern `b` accepts "abc"; only `^` and
    // `$` in the pattern itself tie it to the ends.
    if (const auto* text = value.if_string(); text != nullptr && node.pattern &&
                                              !std::regex_search(text->begin(), text->end(), *node.pattern)) {
      return false;
    }
    if (const auto* array = value.if_array(); array != nullptr && !arrayConforms(node, value, *array)) return false;
    if (const auto* object = value.if_object(); object != nullptr && !objectConforms(node, *object)) return false;
    return combinationsConform(node, value);
  }

  static bool numberConforms(const Node& node, double number) {
    // An absent bound lets any number through. With both "minimum" and "exclusiveMinimum" at 0,
    // the value 0 passes the first and fails the second.
    return !(node.minimum && number < *node.minimum) && !(node.maximum && number > *node.maximum) &&
           !(node.exclusiveMinimum && number <= *node.exclusiveMinimum);
  }

  // `value` and `array` are the same data; the adapter for the repeat search takes the value, the
  // loops take the array.
  bool arrayConforms(const Node& node, const boost::json::value& value, const boost::json::array& array) const {
    if (node.minItems && array.size() < *node.minItems) return false;
    if (node.items != kAnything) {
      for (const auto& item : array) {
        if (!conforms(item, node.items)) return false;
      }
    }
    size_t first = 0;
    size_t repeat = 0;
    return !(node.uniqueItems && findRepeatedItem(valijson::adapters::BoostJsonAdapter(value), first, repeat));
  }

  bool objectConforms(const Node& node, const boost::json::object& object) const {
    for (const auto& key : node.required) {
      if (!object.contains(key)) return false;
    }
    for (const auto& member : object) {
      // A member has to satisfy its named schema and also each pattern that matches its name.
      // "additionalProperties" applies only when neither covered it.
      bool matched = false;
      for (const auto& [name, schema] : node.properties) {
        if (name == member.key()) {
          if (!conforms(member.value(), schema)) return false;
          matched = true;
          // Property names are unique, so one hit ends this search; the pattern loop has no such
          // exit because several patterns may match one name.
          break;
        }
      }
      for (const auto& [pattern, schema] : node.patternProperties) {
        if (std::regex_search(member.key().begin(), member.key().end(), pattern)) {
          if (!conforms(member.value(), schema)) return false;
          matched = true;
        }
      }
      if (!matched && !conforms(member.value(), node.additionalProperties)) return false;
    }
    return true;
  }

  bool combinationsConform(const Node& node, const boost::json::value& value) const {
    for (const int schema : node.allOf) {
      if (!conforms(value, schema)) return false;
    }
    if (!node.anyOf.empty() &&
        std::none_of(node.anyOf.begin(), node.anyOf.end(), [&](int schema) { return conforms(value, schema); })) {
      return false;
    }
    if (!node.oneOf.empty()) {
      int matches = 0;
      for (const int schema : node.oneOf) {
        // Stops at the second match, as the verdict can no longer change; no match at all is
        // refused just below.
        if (conforms(value, schema) && ++matches > 1) return false;
      }
      if (matches != 1) return false;
    }
    if (node.hasNot && conforms(value, node.notNode)) return false;
    if (node.hasIf) {
      // A missing "then" or "else" is `kAnything`, so the value passes on that branch.
      return conforms(value, node.ifNode) ? conforms(value, node.thenNode) : conforms(value, node.elseNode);
    }
    return true;
  }
};

// The explaining walk: like `conforms`, but it goes on past a failure and records each with its place.
struct CompiledSchema::Explainer {
  const Nodes& schema;

  // Appends to `out` what is wrong with `value`, which sits at `pointer`. Violations take a copy
  // of the pointer, because the same string is reused for the whole walk.
  void explain(const boost::json::value& value, int index, std::string& pointer, size_t depth,
               std::vector<Found>& out) const {
    if (index == kAnything) return;
    const auto add = [&](std::string description) { out.push_back({pointer, depth, std::move(description), {}}); };
    if (index == kNothing) {
      add("No value is allowed here.");
      return;
    }
    const Node& node = schema.nodes[static_cast<size_t>(index)];
    if (!hasType(node.types, value)) {
      add(fmt::format("The value {} is {}; {} is expected here.", quoted(value), kindName(value),
                      typeNames(node.types)));
      // A value of the wrong type, or outside its enum or constant, gets that one message; further
      // checks would only add consequences of the same mistake. The checks after these three all
      // run, so one value can yield several violations.
      return;
    }
    if (node.hasEnum && std::none_of(node.enumValues.begin(), node.enumValues.end(),
                                     [&](const auto& allowed) { return strictlyEqual(allowed, value); })) {
      add(notOneOf(value, node.enumValues));
      return;
    }
    if (node.constValue && !strictlyEqual(*node.constValue, value)) {
      // Storing the constant in `expected` lets `explainForms` tell a form meant for another kind
      // of value from a form that is merely filled in wrongly.
      out.push_back({pointer, depth, notAllowed(value, {*node.constValue}), *node.constValue});
      return;
    }
    if (isNumber(value)) explainNumber(node, numberOf(value), add);
    if (const auto* text = value.if_string(); text != nullptr && node.pattern &&
                                              !std::regex_search(text->begin(), text->end(), *node.pattern)) {
      std::string form = fmt::format("The value {} does not have the form of a value allowed here", quoted(value));
      if (!node.examples.empty()) form += fmt::format(" (for example {})", quoted(node.examples.front()));
      add(form + ".");
    }
    if (const auto* array = value.if_array()) explainArray(node, value, *array, pointer, depth, out);
    if (const auto* object = value.if_object()) explainObject(node, *object, pointer, depth, out);
    explainCombinations(node, value, pointer, depth, out);
  }

  template <typename Add>
  static void explainNumber(const Node& node, double number, const Add& add) {
    if (node.minimum && number < *node.minimum) {
      add(fmt::format("The value {} is below the minimum {}.", number, *node.minimum));
    }
    if (node.maximum && number > *node.maximum) {
      add(fmt::format("The value {} is above the maximum {}.", number, *node.maximum));
    }
    if (node.exclusiveMinimum && number <= *node.exclusiveMinimum) {
      add(fmt::format("The value {} must be above {}.", number, *node.exclusiveMinimum));
    }
  }

  void explainArray(const Node& node, const boost::json::value& value, const boost::json::array& array,
                    std::string& pointer, size_t depth, std::vector<Found>& out) const {
    if (node.minItems && array.size() < *node.minItems) {
      out.push_back({pointer, depth,
                     fmt::format("The list has {} items; it needs at least {}.", array.size(), *node.minItems), {}});
    }
    if (node.items != kAnything) {
      for (size_t i = 0; i < array.size(); ++i) {
        // Scoped to one turn of the loop: the pointer must name this item during the call and the
        // array again afterwards.
        PointerToken token(pointer, i);
        explain(array[i], node.items, pointer, depth + 1, out);
      }
    }
    size_t first = 0;
    size_t repeat = 0;
    if (node.uniqueItems && findRepeatedItem(valijson::adapters::BoostJsonAdapter(value), first, repeat)) {
      // The positions count from 0, like the indices in a JSON Pointer.
      out.push_back({pointer, depth, fmt::format("Items #{} and #{} are equal; each may appear once.", first, repeat),
                     {}});
    }
  }

  void explainObject(const Node& node, const boost::json::object& object, std::string& pointer, size_t depth,
                     std::vector<Found>& out) const {
    for (const auto& key : node.required) {
      // A missing member has no place of its own, so it is reported at the object, with the
      // object's depth.
      if (!object.contains(key)) out.push_back({pointer, depth, fmt::format("The property '{}' is missing.", key), {}});
    }
    for (const auto& member : object) {
      PointerToken token(pointer, member.key());
      bool matched = false;
      for (const auto& [name, child] : node.properties) {
        if (name == member.key()) {
          explain(member.value(), child, pointer, depth + 1, out);
          matched = true;
          break;
        }
      }
      for (const auto& [pattern, child] : node.patternProperties) {
        if (std::regex_search(member.key().begin(), member.key().end(), pattern)) {
          explain(member.value(), child, pointer, depth + 1, out);
          matched = true;
        }
      }
      if (matched) continue;
      // Handled here rather than by `explain`, whose message for `kNothing` could not name the
      // property. The depth is the member's own, as it would be there.
      if (node.additionalProperties == kNothing) {
        out.push_back({pointer, depth + 1, fmt::format("The property '{}' is not allowed here.", member.key()), {}});
      } else {
        explain(member.value(), node.additionalProperties, pointer, depth + 1, out);
      }
    }
  }

  void explainCombinations(const Node& node, const boost::json::value& value, std::string& pointer, size_t depth,
                           std::vector<Found>& out) const {
    // Pointer and depth stay as they are, because each subschema judges the same value.
    for (const int child : node.allOf) explain(value, child, pointer, depth, out);
    if (!node.anyOf.empty() && std::none_of(node.anyOf.begin(), node.anyOf.end(),
                                            [&](int child) { return schema.conforms(value, child); })) {
      explainForms(node.anyOf, value, pointer, depth, out);
    }
    if (!node.oneOf.empty()) {
      const auto matches = std::count_if(node.oneOf.begin(), node.oneOf.end(),
                                         [&](int child) { return schema.conforms(value, child); });
      // Forms are explained only when none fits. With two or more matches no single part is at
      // fault, so one general message is given.
      if (matches == 0) explainForms(node.oneOf, value, pointer, depth, out);
      if (matches > 1) {
        out.push_back({pointer, depth, "The value matches more than one of the forms allowed here.", {}});
      }
    }
    if (node.hasNot && schema.conforms(value, node.notNode)) {
      out.push_back({pointer, depth, "The value has a form that is not allowed here.", {}});
    }
    if (node.hasIf) {
      // The condition only selects a branch; failing it is not a violation and is never reported.
      explain(value, schema.conforms(value, node.ifNode) ? node.thenNode : node.elseNode, pointer, depth, out);
    }
  }

  // None of the forms takes the value. A form whose constant the value (or one of its members) fails is of
  // another kind; of the forms of the value's own kind the one with the deepest violation is told. When every
  // form is of another kind, the constants are told as the values allowed.
  void explainForms(const std::vector<int>& forms, const boost::json::value& value, std::string& pointer, size_t depth,
                    std::vector<Found>& out) const {
    std::vector<std::vector<Found>> own;
    std::vector<Found> constants;
    for (const int form : forms) {
      std::vector<Found> found;
      explain(value, form, pointer, depth, found);
      const auto constant = std::find_if(found.begin(), found.end(), [&](const Found& violation) {
        // Only a constant on the value itself or on a direct member marks a form as another kind;
        // one that fails further down is an ordinary violation. For {"type":"delay","ms":-1}, a
        // form requiring type "event" is set aside, and a form requiring "delay" with a minimum of
        // 0 for `ms` is the one explained.
        return violation.expected && violation.depth <= depth + 1;
      });
      if (constant != found.end()) {
        constants.push_back(*constant);
      } else if (!found.empty()) {
        own.push_back(std::move(found));
      }
    }
    if (!own.empty()) {
      const auto deepest = [](const std::vector<Found>& found) {
        size_t most = 0;
        for (const auto& violation : found) most = std::max(most, violation.depth);
        return most;
      };
      const auto best = std::max_element(own.begin(), own.end(), [&](const auto& a, const auto& b) {
        // The form with the deeper violation wins, and at equal depth the one with fewer
        // violations. Forms with deepest violation and count of 3 and 4, 3 and 2, 2 and 1 rank the
        // second highest. On a full tie the earlier form stays.
        return deepest(a) < deepest(b) || (deepest(a) == deepest(b) && a.size() > b.size());
      });
      // All violations of the chosen form are passed on, not just its deepest.
      out.insert(out.end(), std::make_move_iterator(best->begin()), std::make_move_iterator(best->end()));
      return;
    }
    if (constants.empty()) return;
    // The constants at the pointer of the first form: mostly all of them ("type" of every element kind).
    std::vector<const Found*> here;
    for (const auto& constant : constants) {
      // These are pointers into `constants`, which must not grow from here on.
      if (constant.pointer == constants.front().pointer) here.push_back(&constant);
    }
    boost::system::error_code error;
    // Each pointer recorded below this value begins with the value's own. With "/items/2" as the
    // value and "/items/2/type" as the failed constant, "/type" is left to look up; an empty
    // remainder finds the value itself.
    const std::string relative = here.front()->pointer.substr(pointer.size());
    const boost::json::value* given = value.find_pointer(relative, error);
    out.push_back(mergedConstants(here, given != nullptr ? *given : value));
  }
};

// The nodes are stored in the member only once compilation has succeeded. The parsed schema is
// dropped on return, which is possible because the nodes hold their own copies of its values.
CompiledSchema::CompiledSchema(std::string_view schemaText) {
  auto nodes = std::make_unique<Nodes>();
  const boost::json::value root = boost::json::parse(schemaText);
  Compiler compiler(root, nodes->nodes);
  nodes->root = compiler.compile(root, "");
  nodes_ = std::move(nodes);
}

// Defined here because destroying the `unique_ptr` needs the complete `Nodes`, which the header
// only declares.
CompiledSchema::~CompiledSchema() = default;

bool CompiledSchema::conforms(const boost::json::value& document) const {
  return nodes_->conforms(document, nodes_->root);
}

// Walks the whole document, then orders and thins out what was found; the depth serves only for
// the ordering and is not handed out.
std::vector<SchemaViolation> CompiledSchema::explain(const boost::json::value& document) const {
  std::vector<Found> found;
  std::string pointer;
  Explainer{*nodes_}.explain(document, nodes_->root, pointer, 0, found);
  // The stable sort keeps violations of equal depth in the order of the walk, so the same document
  // gives the same list each time.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.depth > b.depth; });
  std::vector<SchemaViolation> violations;
  for (auto& violation : found) {
    // The same message can arise twice at one place, for instance when two allOf branches both
    // require the same property; only the first is kept.
    const bool repeated = std::any_of(violations.begin(), violations.end(), [&](const SchemaViolation& earlier) {
      return earlier.pointer == violation.pointer && earlier.description == violation.description;
    });
    if (!repeated) violations.push_back({std::move(violation.pointer), std::move(violation.description)});
  }
  return violations;
}

}  // namespace oxmira::timelinelib::detail
