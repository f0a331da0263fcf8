// The node-property rules: rule source, path resolution, device-specific properties, options, keywords,
// formulas and value preprocessors.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "nodes/common/node_props.h"
#include "nodes/common/node_props_source.h"
#include "nodes/common/property_formulas.h"
#include "nodes/common/value_preprocessor.h"

namespace oxmira {
namespace {

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". An empty search text also ends, because find gives npos once the start lies beyond the
// end.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Builds a new context on each call, so warnings already given or preprocessors registered through
// one NodeProps need not be considered in the next test.
std::shared_ptr<NodePropsContextBase> storedContext() {
  return std::make_shared<GenericNodePropsContext>("node_props.xml", deviceNodePropsDocument(), nullptr,
                                                   nullptr);
}

class StoredRules : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv(GenericNodePropsContext::kRuleDirectorySetting); }
  // Must stay above props: members are constructed in declaration order, and the messages logged
  // while the rules load have to land in this capture.
  logging::testing::LogCapture capture;
  NodeProps props{storedContext()};
};

TEST_F(StoredRules, LoadsStoredDocument) {
  EXPECT_NE(capture.text().find("Using node properties from array (size: " +
                                std::to_string(deviceNodePropsDocument().size()) + ")"),
            std::string::npos);
  EXPECT_EQ(props.getProp("/dev12/demods/0/rate", "desc"), "Sample rate of the data sent to the host.");
}

TEST_F(StoredRules, PathResolution) {
  const auto rate = props.getProp("/dev12/demods/0/rate", "desc");
  // The leading slash is optional and the same rule is found without it.
  EXPECT_EQ(props.getProp("dev12/demods/0/rate", "desc"), rate);
  struct Case {
    const char* path;
    bool exists;
  };
  // Inner nodes such as /dev12/demods exist as well as leaves. A trailing slash, a wildcard in
  // place of an index and upper-case letters each make the lookup miss.
  const Case cases[] = {
      {"/dev12/demods/0/rate", true},  {"/dev12/demods", true},         {"/dev12/demods/0/rate/", false},
      {"/dev12/demods/*/rate", false}, {"/DEV12/DEMODS/0/RATE", false}, {"/vx/about/version", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(props.existingNode(c.path), c.exists) << c.path;
  }
  // An existing node without the property gives an empty string, unlike an unknown path, for which
  // the stored rules give "[empty]".
  EXPECT_EQ(props.getProp("/dev12/demods", "desc"), "");
}

TEST_F(StoredRules, UnknownPathWarnsOncePerKeyAndNeverWhileProbing) {
  // Asking whether a node exists must stay silent, so this comes before the lookups that do warn.
  EXPECT_FALSE(props.existingNode("/dev1/nothing/here"));
  EXPECT_EQ(count(capture.text(), "No entry for"), 0u);
  props.getProp("/dev1/elsewhere", "desc");
  // A different property of the same path adds no second warning: the path is what counts, not the
  // pair of path and property.
  props.getProp("/dev1/elsewhere", "unit");
  EXPECT_EQ(count(capture.text(), "No entry for /dev1/elsewhere in \"node_props.xml\""), 1u)
      << capture.text();
}

TEST_F(StoredRules, DeviceSpecificDescriptionsAndUnits) {
  const std::string range = "/dev3/sigouts/0/range";
  struct Case {
    const char* device;
    const char* desc;
    const char* unit;
  };
  // The device type selects the text and the unit together. An empty type falls back to the
  // general description and the unit "None".
  const Case cases[] = {
      {"PZEN", "Output range of the signal output.", "V"},
      {"DXREN", "Output range of the differential signal output.", "V"},
      {"KVTEN", "Output power range of the signal output.", "dBm"},
      {"", "Range of the signal output.", "None"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(props.resolveDeviceProp(range, "desc", c.device), c.desc) << c.device;
    EXPECT_EQ(props.getUnit(range, c.device), c.unit) << c.device;
  }
  EXPECT_EQ(props.getUnit("/dev3/demods/0/sample", "PZEN"), "Dependent");
  EXPECT_EQ(props.getUnit("/dev3/demods/0/enable", "PZEN"), "None");
  EXPECT_EQ(props.getUnit("/dev3/demods/0/rate", ""), "1/s");
}

TEST_F(StoredRules, OptionsAndKeywords) {
  const std::string path = "/dev3/demods/0/adcselect";
  const auto pz = props.getOptionsPTree(path, "PZEN");
  // The tree is keyed by the option number written as text, negative ones included; the value is
  // the keywords in quotes, a colon and the description.
  EXPECT_EQ(pz.get<std::string>("-1"), "\"const_1\", \"one\": Constant input of 1.");
  EXPECT_EQ(pz.get<std::string>("2"), "\"trigin0\": Trigger input 0.");
  EXPECT_EQ(props.getOptionsPTree(path, "KVTEN").count("2"), 0u);

  struct Case {
    const char* device;
    const char* keyword;
    std::optional<int> value;
  };
  // One number can carry different keywords: 2 is trigin0 on PZEN but auxin0 on DXREN. A keyword
  // that belongs to another device gives no value. The result has to be an optional, because -1 is
  // a real option number and could not stand for "not found".
  const Case cases[] = {
      {"PZEN", "one", -1},    {"PZEN", "currin0", 1},
      {"PZEN", "trigin0", 2}, {"PZEN", "auxin0", std::nullopt},
      {"DXREN", "auxin0", 2}, {"KVTEN", "trigin0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(props.resolveKeywordValue(path, c.device, c.keyword, ""), c.value)
        << c.device << " " << c.keyword;
  }
}

class NamedPreprocessor : public ValuePreprocessor {
 public:
  explicit NamedPreprocessor(std::string name) : ValuePreprocessor(std::move(name)) {}

 private:
  // Ignores its input and returns an empty vector of the same element type, so its result cannot
  // be mistaken for that of the default preprocessor, which hands the input through.
  VectorData doApply(const void*, VXVectorElementType_enum type, size_t) const override {
    return VectorData(type);
  }
};

TEST_F(StoredRules, Preprocessors) {
  // Upper case is accepted in these lookups, whereas existingNode refuses it.
  const std::string wave = "/DEV2/QACHANNELS/0/GENERATOR/WAVEFORMS/3/WAVE";
  EXPECT_TRUE(props.hasPropIgnoreDevice(wave, "preprocessor"));
  EXPECT_FALSE(props.hasPropIgnoreDevice("/dev2/demods/0/rate", "preprocessor"));
  // The rules do name a preprocessor for this path, but not for PZ, so the shared default object
  // comes back.
  EXPECT_EQ(props.getPreprocessor(wave, "PZ"), &ValuePreprocessor::getDefault());

  // A preprocessor that the rules name for this device but nobody registered is a clear error, not a null.
  try {
    props.getPreprocessor(wave, "KVT");
    ADD_FAILURE() << "no exception";
  } catch (const VXAPIException& e) {
    EXPECT_NE(std::string(e.what()).find("'KvtWaveformPreprocessor'"), std::string::npos) << e.what();
  }
  // The lookup below returns the address of this very object, so it has to outlive props; being
  // static ensures that.
  static const NamedPreprocessor kvt("KvtWaveformPreprocessor");
  props.registerPreprocessor(kvt);
  // Registering after the failed lookup is enough: the earlier error is not remembered.
  EXPECT_EQ(props.getPreprocessor(wave, "KVT"), &kvt);
  EXPECT_EQ(props.getPreprocessor("/dev2/qachannels/1/spectroscopy/envelope/wave", "KVT"), &kvt);

  const double values[2] = {1, 2};
  const auto passed = ValuePreprocessor::getDefault().apply(values, VX_VECTOR_ELEMENT_TYPE_DOUBLE, 2);
  // The default returns the caller's own pointer without copying, so the input array must live as
  // long as the result is used.
  EXPECT_EQ(passed.data(), values);
  EXPECT_EQ(passed.elementCount(), 2u);
  const auto owned = kvt.apply(values, VX_VECTOR_ELEMENT_TYPE_DOUBLE, 2);
  EXPECT_EQ(owned.data(), nullptr);
}

TEST(DescriptionWithKeywords, FormatAndParse) {
  EXPECT_EQ(makeDescriptionWithKeywords("Constant", {"const_1", "one"}), "\"const_1\", \"one\": Constant");
  EXPECT_EQ(makeDescriptionWithKeywords("", {"k"}), "\"k\": ");
  // Without keywords the description passes unchanged, even if it contains a colon itself.
  EXPECT_EQ(makeDescriptionWithKeywords("Plain: text", {}), "Plain: text");
  // The split is at the colon that follows the quoted keywords; later colons belong to the
  // description.
  const auto parsed = parseDescriptionWithKeywords("\"const_1\", \"one\": Constant: more");
  EXPECT_EQ(parsed.description, "Constant: more");
  EXPECT_EQ(parsed.keywords, (std::vector<std::string>{"const_1", "one"}));
  const auto plain = parseDescriptionWithKeywords("Just text");
  EXPECT_EQ(plain.description, "Just text");
  EXPECT_TRUE(plain.keywords.empty());
}

// Rule documents of a test's own, read from a string.
class OwnRules : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv(GenericNodePropsContext::kRuleDirectorySetting); }

  // Wraps the rules in the root element and keeps the text in a member, so that it stays alive
  // while the returned NodeProps is in use. A second call in one test overwrites that text. The
  // predicate receives property names and decides which of them are evaluated as formulas.
  NodeProps build(const std::string& rules, std::function<bool(const std::string&)> formulas = nullptr) {
    document = "<nodeProps>" + rules + "</nodeProps>";
    return NodeProps(std::make_shared<GenericNodePropsContext>("own.xml", NodePropsDataSpan(document),
                                                               nullptr, std::move(formulas)));
  }

  logging::testing::LogCapture capture;
  std::string document;
};

TEST_F(OwnRules, FormulasSeeCaptureGroups) {
  auto props = build(
      R"x(<branchRule match="/dev([0-9a-fx]+)"><branchRule match="/dev[0-9a-fx]+/demods">
         <leafRule match="/dev([0-9a-fx]+)/demods/([0-9]+)(x)?">
           <calc>demod ${p2+1} of ${p1} [${p3}]</calc><bad>${1+}</bad><plain>no formula</plain>
         </leafRule></branchRule></branchRule>)x",
      [](const std::string& name) { return name == "calc" || name == "bad"; });
  // p2 is 3, so p2+1 gives 4. The optional third group matched nothing and reads as 0.
  EXPECT_EQ(props.getProp("/dev12/demods/3", "calc"), "demod 4 of 12 [0]");
  // Captured text that is a number in C notation is converted: 0x1f gives 31, and 010 below is
  // octal and gives 8. 12a is not a number and stays text.
  EXPECT_EQ(props.getProp("/dev0x1f/demods/3", "calc"), "demod 4 of 31 [0]");
  EXPECT_EQ(props.getProp("/dev010/demods/0", "calc"), "demod 1 of 8 [0]");
  EXPECT_EQ(props.getProp("/dev12a/demods/0", "calc"), "demod 1 of 12a [0]");
  // A broken formula does not throw; it yields this marker and logs the cause.
  EXPECT_EQ(props.getProp("/dev12/demods/3", "bad"), "[ERROR]");
  EXPECT_NE(capture.text().find("Error evaluating '1+': "), std::string::npos);
  // The predicate refuses this name, so the property reads as empty and its literal text is not
  // returned.
  EXPECT_EQ(props.getProp("/dev12/demods/3", "plain"), "");
}

TEST_F(OwnRules, SubstitutionThatReproducesItselfStops) {
  logging::testing::LogCapture local;
  auto props = build(
      R"x(<branchRule match="/loop"><leafRule match="/loop/(.*)"><calc>${p1}</calc></leafRule></branchRule>)x",
      [](const std::string& name) { return name == "calc"; });
  // The path itself contains ${p1}, so the group captures that text and each substitution brings
  // back the same formula. Evaluation must give up after a limit and return the text as it then
  // stands, instead of looping forever.
  EXPECT_EQ(props.getProp("/loop/${p1}", "calc"), "${p1}");
  EXPECT_NE(local.text().find("Too many substitutions evaluating '${p1}'; evaluation stopped."),
            std::string::npos);
}

TEST_F(OwnRules, DocumentWithoutDefaultRule) {
  auto props = build(R"x(<leafRule match="/a"><desc>A</desc></leafRule>)x");
  // No rule matches /b, yet it counts as existing: without a default rule, a miss cannot be told
  // from a hit and yields an empty item.
  EXPECT_TRUE(props.existingNode("/b"));
  EXPECT_TRUE(props.getNodePropsItem("/b").getNodeProps().empty());
}

TEST_F(OwnRules, OptionWithoutNumberKeepsEarlierRules) {
  auto props = build(R"x(<leafRule match="/a"><desc>A</desc></leafRule>
                        <leafRule match="/b"><option value="x"><desc keyword="k">K</desc></option></leafRule>
                        <leafRule match="/c"><desc>C</desc></leafRule>)x");
  EXPECT_NE(capture.text().find("Can't parse node properties data - node properties will not be available."),
            std::string::npos);
  // Loading stops at the option whose value "x" is not a number. Rules read before it stay usable,
  // while /c, which comes after it, is lost.
  EXPECT_EQ(props.getProp("/a", "desc"), "A");
  EXPECT_EQ(props.getProp("/c", "desc"), "");
}

TEST_F(OwnRules, EntriesFromElements) {
  auto props = build(R"x(<leafRule match="/n">
      <desc device="PZ|RMD">D</desc><unit unit="true">V</unit><unit unit="input">A</unit>
      <option value="-1"><desc keyword="const_1|one">Constant</desc></option>
      <option value="3"><desc device="KVT" keyword="three">Three</desc></option></leafRule>)x");
  // Keys are the element or keyword name followed by the device. "PZ|RMD" therefore makes two
  // entries, descPZ and descRMD, and none under plain desc.
  const auto& entries = props.getNodePropsItem("/n").getNodeProps();
  EXPECT_EQ(entries.count("desc"), 0u);
  EXPECT_EQ(entries.at("descPZ"), "D");
  EXPECT_EQ(entries.at("descRMD"), "D");
  // Of two unit elements the later one wins, for the attribute as well as the text: "input"
  // replaces "true" and A replaces V.
  EXPECT_EQ(entries.at("unitattr"), "input");
  EXPECT_EQ(entries.at("unit"), "A");
  // Each keyword becomes an entry of its own that leads back to the option number.
  EXPECT_EQ(entries.at("const_1"), "-1");
  EXPECT_EQ(entries.at("one"), "-1");
  EXPECT_EQ(entries.at("threeKVT"), "3");
  const auto options = props.getPropExtras("/n")->getNodeRuleExtrasOptions();
  EXPECT_EQ(options.at(-1).at("all"), "\"const_1\", \"one\": Constant");
  // Option 3 exists, or at would throw, but its description is bound to KVT, so nothing is filed
  // under "all".
  EXPECT_EQ(options.at(3).count("all"), 0u);
}

TEST(RuleFiles, OnlyASettingLetsAFileReplaceTheStoredRules) {
  // The process id keeps parallel runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("oxmira_rules_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads it.
  std::ofstream(dir / "node_props.xml")
      << R"x(<nodeProps><leafRule match="/f"><desc>From file</desc></leafRule></nodeProps>)x";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  unsetenv(GenericNodePropsContext::kRuleDirectorySetting);
  EXPECT_EQ(NodeProps(storedContext()).getProp("/f", "desc"),
            "[empty]");  // a file in the working directory alone

  logging::testing::LogCapture capture;
  setenv(GenericNodePropsContext::kRuleDirectorySetting, dir.c_str(), 1);
  NodeProps fromFile(storedContext());
  EXPECT_EQ(fromFile.getProp("/f", "desc"), "From file");
  EXPECT_NE(capture.text().find("Using node properties from file \"node_props.xml\""), std::string::npos);
  EXPECT_NE(capture.text().find("warning"), std::string::npos) << capture.text();

  // Opening the file again truncates it, which leaves nothing but the unclosed elements.
  std::ofstream(dir / "node_props.xml") << "<nodeProps><leafRule>";
  EXPECT_THROW(NodeProps broken(storedContext()), Exception);  // the system's own, not the parser's

  // Leave the directory before deleting it, and give later tests their working directory back.
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace oxmira
