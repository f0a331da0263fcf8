/*
 * Runs documents through the shared validator and checks both its verdict and how it reports a
 * refusal. A refused document raises JsonSchemaError, which keeps the validation results beside a
 * shortened message; the tests turn the result contexts into JSON pointers or search the text of
 * what(). Further tests cover the guards against costly input and use from several threads. The
 * last ones compile small schemas and walk the two stored schemas themselves, so a change to a
 * schema can fail here without any document being involved.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/exception_message.h"
#include "support/test_folders.h"
#include "timeline/timeline/compiled_schema.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/json_validator.h"
#include "timeline/timeline/timeline2/is_timeline2.h"
#include "timeline_test_support.h"

namespace oxmira::timelinelib {
namespace {

using testing::validator;

// A file that cannot be opened leaves the text empty, and the parser then throws on it, so a lost
// table fails the test instead of passing with no rows.
boost::json::value schemaCases() {
  std::ifstream file(oxmira::testing::testDataFolder() / "timeline/schema/cases.json");
  std::stringstream text;
  text << file.rdbuf();
  return boost::json::parse(text.str());
}

// The set drops repeated pointers and the order of the errors, so callers can ask whether a place
// was reported but not how often or how early.
std::set<std::string> errorPointers(const JsonSchemaError& error) {
  std::set<std::string> pointers;
  for (const auto& entry : error.results()) {
    pointers.insert(toJsonPointer(entry.context));
  }
  return pointers;
}

// The same table runs through the second validator in tests/python/test_timeline_schemas.py. Both the
// compiled verdict and the library's alone give the table's answer.
TEST(JsonValidatorTest, SchemaTable) {
  const auto cases = schemaCases();
  // Without this floor a table cut down to a few rows, or to none, would pass the loop below
  // unnoticed.
  ASSERT_GT(cases.as_array().size(), 100u);
  for (const auto& row : cases.as_array()) {
    const auto& object = row.as_object();
    const std::string name(object.at("case").as_string());
    const auto& document = object.at("document");
    for (const bool byLibrary : {false, true}) {
      SCOPED_TRACE(name + (byLibrary ? " (library)" : ""));
      const auto validate = [&] {
        byLibrary ? validator().validateByLibrary(document) : validator().validate(document);
      };
      if (object.at("valid").as_bool()) {
        EXPECT_NO_THROW(validate());
        continue;
      }
      try {
        validate();
        // A non-fatal failure lets the loop go on, so one run lists each row and validator that
        // disagrees with the table, not just the first.
        ADD_FAILURE() << "passes";
      } catch (const JsonSchemaError& error) {
        // The expected pointer only has to be among those reported, because one mistake can also
        // raise errors at the values that enclose it.
        const std::string pointer(object.at("pointer").as_string());
        EXPECT_TRUE(errorPointers(error).contains(pointer)) << "no error at '" << pointer << "' in:\n" << error.what();
      }
    }
  }
}

TEST(JsonValidatorTest, ChoosesTheSchemaByTheBlockKey) {
  EXPECT_TRUE(isTimeline2(boost::json::parse(R"({"block": 1})")));
  EXPECT_FALSE(isTimeline2(boost::json::parse(R"({"flow": []})")));
  EXPECT_FALSE(isTimeline2(boost::json::parse(R"([{"block": 1}])")));
  EXPECT_FALSE(isTimeline2(boost::json::parse(R"("block")")));
  // An object with "block" is a block-tree document even beside element-list keys: "meta" is missing.
  try {
    // Both readings of this document would refuse something, so the exception alone proves little.
    // The complaint about 'awgCore' is what shows that the block-tree schema was applied, since
    // that key belongs to the element-list format.
    validator().validate(boost::json::parse(R"({"block": {"type": "block", "sequence": [{"type": "sweepDelay"}]},
                                                 "awgCore": 0})"));
    FAIL() << "passes";
  } catch (const JsonSchemaError& error) {
    EXPECT_NE(std::string(error.what()).find("'awgCore'"), std::string::npos) << error.what();
  }
}

TEST(JsonValidatorTest, MessageShowsTheDeepestErrorsFirstAndAFewOfThem) {
  // Seven errors go in, pushed out of order. The one three levels down comes out first, then those
  // at one level in the order pushed, and the root error ranks last. The "child schema" entry is
  // left out of the text, which leaves six; four are shown, so the closing line counts 2 more: the
  // third error at /frames and the one at the root.
  ValidationResults results;
  results.pushError({"<root>"}, "Missing required property 'flow'.");
  results.pushError({"<root>", "[flow]", "[0]", "[a/b~c]"}, "Value type not permitted by 'type' constraint.");
  results.pushError({"<root>", "[flow]", "[0]"}, "Failed to validate against child schema #0.");
  results.pushError({"<root>", "[modulation]"}, "Failed to match against any enum values.");
  for (int i = 0; i < 3; ++i) {
    results.pushError({"<root>", "[frames]"}, "Value type not permitted by 'type' constraint.");
  }
  const JsonSchemaError error(results);
  EXPECT_EQ(std::string(error.what()),
            "JSON validation failed:\n"
            " Error #1\n  @ /flow/0/a~1b~0c\n  - Value type not permitted by 'type' constraint.\n"
            " Error #2\n  @ /modulation\n  - Failed to match against any enum values.\n"
            " Error #3\n  @ /frames\n  - Value type not permitted by 'type' constraint.\n"
            " Error #4\n  @ /frames\n  - Value type not permitted by 'type' constraint.\n"
            " (2 more errors not shown)");
  // The free function and the exception must give the same text, and the shortening touches the
  // text only: all seven errors stay in the results. With no results the heading stands alone,
  // without a line break.
  EXPECT_EQ(toString(results), error.what());
  EXPECT_EQ(error.results().numErrors(), 7u);
  EXPECT_EQ(toString(ValidationResults()), "JSON validation failed:");
}

// One wrong word in a document: the library lists some thirty failures of every form the element could take,
// the one that matters among them without the value. The message opens with it, in the document's values.
TEST(JsonValidatorTest, AWrongWordIsToldFirstWithTheValuesAllowed) {
  const std::string section = R"({"type": "section", "signals": {"sigout0": [ELEMENT]}})";
  const auto document = [&](const std::string& element) {
    std::string text = R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", "iterations": 1,
        "sequence": [)" + section + "]}}";
    // The 7 is the length of the marker word ELEMENT, which the element's own JSON replaces.
    text.replace(text.find("ELEMENT"), 7, element);
    return boost::json::parse(text);
  };
  const auto firstError = [&](const std::string& element) {
    try {
      validator().validate(document(element));
    } catch (const JsonSchemaError& error) {
      // The full list stays in the results while the message is cut. Each heading " Error #n"
      // holds one '#', so counting that character counts the errors shown. The returned part ends
      // before the second heading, or is the whole text if there is only one.
      EXPECT_GT(error.results().numErrors(), 5u);
      const std::string text = error.what();
      EXPECT_EQ(text.find("child schema"), std::string::npos) << text;
      EXPECT_LE(std::count(text.begin(), text.end(), '#'), static_cast<long>(kShownSchemaErrors)) << text;
      return text.substr(0, text.find("\n Error #2"));
    }
    ADD_FAILURE() << "passes: " << element;
    return std::string();
  };
  const std::string at = "JSON validation failed:\n Error #1\n  @ /block/sequence/0/signals/sigout0/0";
  EXPECT_EQ(firstError(R"({"type": "pulse", "duration": 3.2e-8, "waveform": "gaus", "amplitude": 0.5})"),
            at + "/waveform\n  - The value \"gaus\" is not one of the values allowed here: \"ones\", \"zeros\", "
                 "\"sine\", \"cosine\", \"sinc\", \"sawtooth\", \"triangle\", \"gauss\", \"drag\", \"hamming\", "
                 "\"hann\", \"rect\", \"randomUniform\", \"rootRaisedCosine\", \"ramp\", \"blackman\", "
                 "\"randomGauss\", \"chirp\", \"custom\".");
  // The element's kind itself: the kinds a signal line takes are the values allowed.
  const std::string kind = firstError(R"({"type": "pulsee", "duration": 3.2e-8})");
  // The search for the colon skips the ten characters of "/type", the line break and "  - ", so it
  // finds the colon that opens the list of allowed words. Only the text before it is compared
  // exactly; of the list itself the test asks just that "pulse" is in it.
  EXPECT_EQ(kind.substr(0, kind.find(':', at.size() + 10)),
            at + "/type\n  - The value \"pulsee\" is not one of the values allowed here") << kind;
  EXPECT_NE(kind.find("\"pulse\""), std::string::npos) << kind;
  // A property of the right kind missing: the other kinds' complaints do not come first.
  EXPECT_EQ(firstError(R"({"type": "pulse", "waveform": "gauss", "amplitude": 0.5, "wdth": 0.25})"),
            at + "/wdth\n  - The property 'wdth' is not allowed here.");
}

TEST(JsonValidatorTest, RepeatedItemsAreFoundByKeyOnce) {
  // Equal items in the square of the array's length would take the validation library's own check minutes
  // and gigabytes: the keyed check reports the first repeat.
  std::string sinks = R"("scope")";
  // With the item already there this makes 100001 equal strings. Comparing each pair would take
  // 100001 * 100000 / 2, about five thousand million comparisons.
  for (int i = 0; i < 100000; ++i) sinks += R"(, "scope")";
  const auto document = boost::json::parse(testing::elementListDocument(
      testing::singleFrame(R"([{"measurement": {"sinks": [)" + sinks + "]}}]")));
  try {
    validator().validate(document);
    FAIL() << "passes";
  } catch (const JsonSchemaError& error) {
    EXPECT_TRUE(errorPointers(error).contains("/flow/0/single/elements/0/measurement/sinks"));
    EXPECT_NE(std::string(error.what()).find("Items #0 and #1 are equal; each may appear once."), std::string::npos)
        << error.what();
  }
  // Equal by value: 1 and 1.0 are the same channel; object members compare regardless of order.
  EXPECT_THROW(validator().validate(boost::json::parse(testing::elementListDocument(
                   testing::singleFrame(R"([{"triggerOutput": {"duration": 1e-7, "channels": [1, 1.0]}}])")))),
               JsonSchemaError);
  EXPECT_NO_THROW(validator().validate(boost::json::parse(testing::elementListDocument(
      testing::singleFrame(R"([{"triggerOutput": {"duration": 1e-7, "channels": [0, 1, 2, 3]}}])")))));
}

TEST(JsonValidatorTest, LargeInvalidDocumentGetsOneErrorAtItsRoot) {
  std::string samples = "2";
  // One sample is there before the loop, so the samples alone are one more than the limit and the
  // document is above it however its other values are counted.
  for (size_t i = 0; i < kMaxValuesWithListedErrors; ++i) samples += ", 2";
  const auto document = boost::json::parse(testing::elementListDocument(
      R"([{"frame": "f"}])", R"("pulses": [{"p": {"duration": 1e-6, "i": {"vector": [)" + samples + "]}}}]"));
  try {
    validator().validate(document);
    FAIL() << "passes";
  } catch (const JsonSchemaError& error) {
    ASSERT_EQ(error.results().numErrors(), 1u);
    EXPECT_EQ(toJsonPointer(error.results().begin()->context), "");
  }
}

TEST(JsonValidatorTest, RefusesLongStringsOfBlockTreeDocuments) {
  // A pattern is matched by recursion once per character: a key of a hundred thousand digits would
  // overflow the stack.
  const std::string key = "sigout" + std::string(100000, '1');
  // The key has 100006 characters and is itself the string refused: the limit holds for member
  // names as well as for string values. The pointer in the message repeats the key in full.
  const auto document = boost::json::parse(R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block",
      "sequence": [{"type": "section", "signals": {")" + key + R"(": []}}]}})");
  EXPECT_EQ(oxmira::testing::messageOf<VXIOException>([&] { validator().validate(document); }),
            "Timeline JSON holds a string of more than 1024 characters.\n  @ /block/sequence/0/signals/" + key);
  // A string of exactly the limit is let through to the schema. The document is still invalid, but
  // it must fail with a JsonSchemaError and not with the length message, which tells the two
  // stages apart.
  const std::string longest(kMaxBlockTreeStringLength, 'x');
  EXPECT_THROW(validator().validate(boost::json::parse(R"({"meta": {"schemaVersion": ")" + longest +
                                                        R"("}, "block": 1})")),
               JsonSchemaError);
  // Element-list documents have no patterns; their names may be long.
  EXPECT_NO_THROW(validator().validate(boost::json::parse(testing::elementListDocument(
      R"([{"single": {"name": ")" + std::string(100000, 'n') + R"(", "elements": [{}]}}])"))));
}

TEST(JsonValidatorTest, ValidatesOnSeveralThreadsAtOnce) {
  const auto valid = boost::json::parse(testing::elementListDocument(testing::singleFrame(R"([{"waitOnGrid": {}}])")));
  const auto invalid = boost::json::parse(testing::elementListDocument("[]"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads make 50 rounds each on the one validator and the same two documents, which they
  // only read. Any exception other than JsonSchemaError would escape the thread function and end
  // the whole program, so it could not go unnoticed.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        try {
          validator().validate(valid);
          validator().validate(invalid);
          // Reached only if the empty flow was accepted; the expected path leaves through the
          // exception one line earlier.
          ++failures;
        } catch (const JsonSchemaError& error) {
          if (!errorPointers(error).contains("/flow")) ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// The stored schemas: every pattern compiles and is anchored, every reference resolves inside the document,
// and every object schema that lists properties is closed, except the waveform forms, which only require
// their shape key, and the conditions of the pulse rules.
void walkSchema(const boost::json::value& root, const boost::json::value& node, const std::string& pointer,
                const std::set<std::string>& open, int& objects) {
  if (const auto* array = node.if_array()) {
    for (size_t i = 0; i < array->size(); ++i) {
      walkSchema(root, (*array)[i], pointer + "/" + std::to_string(i), open, objects);
    }
    return;
  }
  const auto* object = node.if_object();
  if (object == nullptr) return;
  // Constructing the regex throws if the pattern is malformed. The anchors matter because a schema
  // pattern matches anywhere in a string: without them "xsigout0y" would satisfy a pattern meant
  // for "sigout0".
  const auto anchoredPattern = [&](std::string_view pattern) {
    EXPECT_NO_THROW((void)std::regex(std::string(pattern))) << pointer;
    EXPECT_TRUE(pattern.starts_with('^') && pattern.ends_with('$')) << pointer << ": " << pattern;
  };
  if (const auto* pattern = object->if_contains("pattern")) anchoredPattern(pattern->as_string());
  if (const auto* patterns = object->if_contains("patternProperties")) {
    for (const auto& member : patterns->as_object()) anchoredPattern(member.key());
  }
  if (const auto* ref = object->if_contains("$ref")) {
    const std::string target(ref->as_string());
    // A fatal assertion returns from this call only. The walk of the siblings goes on in the
    // caller, while the members of this node are not visited.
    ASSERT_TRUE(target.starts_with("#/")) << pointer;
    boost::system::error_code error;
    // Dropping the '#' turns the reference into a plain JSON pointer: "#/definitions/pulse"
    // becomes "/definitions/pulse". The overload with an error code gives null for a target that
    // does not exist instead of throwing.
    EXPECT_NE(root.find_pointer(target.substr(1), error), nullptr) << pointer << ": " << target;
  }
  // Only schemas that have to be closed are counted, so the caller's exact total notices when one
  // disappears or is added. Closed means the literal false: a missing additionalProperties, true
  // or a schema in its place all fail.
  if (object->contains("properties") && !open.contains(pointer)) {
    ++objects;
    const auto* additional = object->if_contains("additionalProperties");
    EXPECT_TRUE(additional != nullptr && additional->is_bool() && !additional->get_bool()) << pointer;
  }
  // Each member is followed whatever its keyword, so schemas nested under definitions, oneOf,
  // items or if are reached without naming those words here.
  for (const auto& member : *object) {
    walkSchema(root, member.value(), pointer + "/" + std::string(member.key()), open, objects);
  }
}

TEST(JsonValidatorTest, CompiledSchemaRefusesKeywordsItDoesNotKnow) {
  // All three are refused while the schema is compiled, before any document is seen: an unknown
  // keyword, a reference without a target and a reference into another document.
  EXPECT_THROW(detail::CompiledSchema(R"({"type": "string", "format": "date"})"), std::invalid_argument);
  EXPECT_THROW(detail::CompiledSchema(R"({"$ref": "#/definitions/missing"})"), std::invalid_argument);
  EXPECT_THROW(detail::CompiledSchema(R"({"$ref": "other.json#/a"})"), std::invalid_argument);
  // A schema that refers to itself must compile without endless expansion. Each item is checked
  // against the same list schema, so nested empty arrays conform at whatever depth, while the 1 in
  // the second document is reached two levels down and is not an array.
  const detail::CompiledSchema recursive(R"({"definitions": {"list": {"type": "array", "items": {"$ref":
      "#/definitions/list"}}}, "$ref": "#/definitions/list"})");
  EXPECT_TRUE(recursive.conforms(boost::json::parse("[[], [[]]]")));
  EXPECT_FALSE(recursive.conforms(boost::json::parse("[[], [1]]")));
}

TEST(JsonValidatorTest, StoredSchemasAreWellFormed) {
  const auto elementList = boost::json::parse(elementListSchemaText());
  std::set<std::string> open;
  for (size_t i = 0; i < 19; ++i) open.insert("/definitions/waveforms/oneOf/" + std::to_string(i));
  int closedObjects = 0;
  walkSchema(elementList, elementList, "", open, closedObjects);
  // The total depends on the open set: a path in it that no longer matches a schema exempts
  // nothing. Adding or removing an object schema with listed properties means changing this number
  // as well.
  EXPECT_EQ(closedObjects, 23);

  const auto blockTree = boost::json::parse(blockTreeSchemaText());
  // The conditions of the pulse rules look at one key of an object that is closed itself.
  open.clear();
  // Only the "if" part of each rule is exempt. If a "then" part lists properties, it is counted
  // and has to be closed like the rest.
  for (size_t i = 0; i < 17; ++i) open.insert("/definitions/pulse/allOf/" + std::to_string(i) + "/if");
  closedObjects = 0;
  walkSchema(blockTree, blockTree, "", open, closedObjects);
  EXPECT_EQ(closedObjects, 15);

  for (const auto* schema : {&elementList, &blockTree}) {
    EXPECT_EQ(schema->at("$schema"), "http://json-schema.org/draft-07/schema#");
    EXPECT_EQ(schema->at("title"), "Timeline definition schema");
  }
  // The seventeen pulse rules of the block-tree format, each an if/then with "waveform" required beside the const.
  const auto& rules = blockTree.at_pointer("/definitions/pulse/allOf").as_array();
  EXPECT_EQ(rules.size(), 17u);
  // In JSON Schema a "properties" entry says nothing about a key that is absent. With the const
  // alone, the condition would therefore hold for a pulse without "waveform" and each rule's
  // "then" would apply to it; requiring the key prevents that.
  for (const auto& rule : rules) {
    EXPECT_EQ(rule.at_pointer("/if/required"), boost::json::parse(R"(["waveform"])")) << boost::json::serialize(rule);
    EXPECT_TRUE(rule.at_pointer("/if/properties/waveform").as_object().contains("const"));
  }
}

}  // namespace
}  // namespace oxmira::timelinelib
