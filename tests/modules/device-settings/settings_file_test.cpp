// Device settings files: node keys, value texts, the XML and JSON renderings against golden files, updating
// an existing file, finding a device's entry, and the readers fed hostile files.

#include "modules/device-settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <complex>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "logging/log_capture.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/instances/core_vector_data.h"
#include "support/temp_dir.h"
#include "utils/filesystem/files.h"
#include "support/test_folders.h"

namespace oxmira::device_settings {
namespace {

using ::testing::HasSubstr;

// Binary mode keeps every byte as stored, which the golden comparison relies on. A file that can't
// be opened gives an empty string instead of an exception, so a missing golden file shows up as a
// failed comparison.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
// before a reader opens it. Existing content is replaced, and a failed open goes unreported.
void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The time of writing is the one part of a file that changes from run to run.
std::string withoutModifiedTime(const std::string& text) {
  // Both patterns accept digits only, so a time in another form stays in the text and fails the
  // comparison. For example, <modified>1700</modified> becomes <modified>T</modified>, and the
  // golden files must hold that same T. The JSON pattern also expects no blank around the colon.
  static const std::regex xml("<modified>[0-9]+</modified>");
  static const std::regex json("\"modified\":\"[0-9]+\"");
  return std::regex_replace(std::regex_replace(text, xml, "<modified>T</modified>"), json, "\"modified\":\"T\"");
}

// T is deduced from the argument, so the wrapper passed in decides the node's type:
// CoreDouble(0.1) gives a VxData<CoreDouble>, while a bare 0.1 would give a VxData<double>.
template <typename T>
std::shared_ptr<VxNode> nodeOf(const T& value) {
  return std::make_shared<VxData<T>>(true, value);
}

// E carries the element type into CoreVectorData, so even an empty vector is built from a typed
// list.
template <typename E>
std::shared_ptr<VxNode> vectorNode(const std::vector<E>& elements) {
  return nodeOf(CoreVectorData(elements));
}

// The bytes go in as a plain uint8_t vector and only the element type is changed afterwards.
// Copying the range from begin to end keeps zero bytes inside the string.
std::shared_ptr<VxNode> textVectorNode(const std::string& bytes) {
  CoreVectorData value(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  value.elementType = VX_VECTOR_ELEMENT_TYPE_ASCIIZ;
  return nodeOf(value);
}

// One node of every kind for dev1234, and one of another device.
CoreNodeTree sampleNodes() {
  CoreNodeTree nodes;
  // Channels 0, 10 and 2 sort differently as text and as numbers, so the golden files also pin the
  // order in which channels are written.
  nodes.insert("/dev1234/demods/0/rate", nodeOf(CoreDouble(0.1)));
  nodes.insert("/dev1234/demods/10/rate", nodeOf(CoreDouble(1e-7)));
  nodes.insert("/dev1234/demods/2/rate", nodeOf(CoreDouble(1674.107142857143)));
  nodes.insert("/dev1234/sigouts/0/on", nodeOf(CoreInteger(1024)));
  // The ampersand would need escaping in XML, but a string node is rendered as the text nan, which
  // the read-back test below expects in both formats.
  nodes.insert("/dev1234/system/label", nodeOf(CoreString("lab & co")));
  nodes.insert("/dev1234/cfg/complex", nodeOf(CoreComplex(std::complex<double>(1, 0.5))));
  nodes.insert("/dev1234/cfg/doubles", vectorNode(std::vector<double>{0.1, 2, 1e-7, 1234567}));
  nodes.insert("/dev1234/cfg/bytes", vectorNode(std::vector<uint8_t>{1, 255}));
  nodes.insert("/dev1234/cfg/pairs",
               vectorNode(std::vector<std::complex<double>>{{1, 2}, {3, -4}}));
  nodes.insert("/dev1234/cfg/empty", vectorNode(std::vector<float>{}));
  // The explicit length 5 takes in the two zero bytes; without it the string would end after the
  // c.
  nodes.insert("/dev1234/cfg/text", textVectorNode(std::string("abc\0\0", 5)));
  // This node must not reach the files: the device name given to appendDeviceSettings selects the
  // nodes, and the read-back test looks for an entry of dev5678 and expects none.
  nodes.insert("/dev5678/demods/0/rate", nodeOf(CoreDouble(5)));
  return nodes;
}

// A file of one device entry written as the save command writes it.
Ptree sampleFile(Format format) {
  Ptree tree;
  // For XML the returned tree is the entry itself. For JSON it is the list of entries, and a child
  // with an empty key is how a property tree holds an array element. The reference points into
  // tree, so tree must outlive its use.
  Ptree& entry = format == Format::Xml ? makeDeviceSettingsPtree(tree, format)
                                       : makeDeviceSettingsPtree(tree, format).push_back({"", Ptree()})->second;
  // Options go in before the node settings; as the golden files are compared byte for byte,
  // swapping the two calls can change the expected output.
  appendDeviceOptions(entry, DeviceType("RMDEN", "PID\nMOD"), "dev1234", format);
  appendDeviceSettings(entry, sampleNodes(), "dev1234", format);
  return tree;
}

// Writing and reading use different rules: the writer takes only paths that match the device
// exactly, while the reader also finds keys for paths in another case or of another device.
TEST(DeviceSettingsKeys, PathsBecomeKeysAndKeysAreFoundAgain) {
  struct Case {
    const char* path;
    const char* device;
    // No value means that the path yields no key for writing, as for a path of dev5678 or one in
    // capitals.
    std::optional<std::string> written;
    // A leading dot marks what was left of the path after the device was handled. The doubled
    // slash of /dev1234//sigouts leaves an empty first part, and /dev5678 isn't cut off, so its
    // own slash becomes the dot.
    const char* read;
  };
  // A part that begins with a digit gets the prefix ch, even when it isn't a number: 0 becomes ch0
  // and 2nd becomes ch2nd. Capitals are lowered for reading only.
  const std::vector<Case> cases = {
      {"/dev1234/demods/0/rate", "dev1234", "nodes.demods.ch0.rate", "demods.ch0.rate"},
      {"/dev1234//sigouts/12/x", "dev1234", "nodes.sigouts.ch12.x", ".sigouts.ch12.x"},
      {"/dev5678/demods/0/rate", "dev1234", std::nullopt, ".dev5678.demods.ch0.rate"},
      {"/DEV1234/DEMODS/0/RATE", "dev1234", std::nullopt, "demods.ch0.rate"},
      {"/dev1234/system/2nd", "dev1234", "nodes.system.ch2nd", "system.ch2nd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodeKeyOfPath(c.path, c.device), c.written) << c.path;
    EXPECT_EQ(nodeKeyForReading(c.path, c.device), c.read) << c.path;
  }
}

TEST(DeviceSettingsTexts, ScalarsKeepSeventeenDigitsAndVectorsSix) {
  // Seventeen significant digits are enough to restore any double exactly, which is why 0.1 shows
  // its nearest binary value. Whole numbers get no trailing zeros.
  EXPECT_EQ(scalarText(0.1), "0.10000000000000001");
  EXPECT_EQ(scalarText(1024), "1024");
  EXPECT_EQ(scalarText(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(scalarText(1e-5), "1.0000000000000001e-05");

  struct Case {
    CoreVectorData value;
    const char* text;
  };
  // Six digits lose precision on purpose here: 1234567 becomes 1.23457e+06. Integers stay exact up
  // to the largest uint64_t, bytes are printed as numbers and not as characters, and a complex
  // element is written as real|imaginary, with commas between elements.
  std::vector<Case> cases = {
      {CoreVectorData(std::vector<double>{0.1, 2, 1e-7}), "0.1,2,1e-07"},
      {CoreVectorData(std::vector<float>{0.123456789f, 1234567.0f}), "0.123457,1.23457e+06"},
      {CoreVectorData(std::vector<uint8_t>{1, 255}), "1,255"},
      {CoreVectorData(std::vector<uint16_t>{65535}), "65535"},
      {CoreVectorData(std::vector<uint32_t>{4294967295u, 0}), "4294967295,0"},
      {CoreVectorData(std::vector<uint64_t>{18446744073709551615ull}), "18446744073709551615"},
      {CoreVectorData(std::vector<std::complex<double>>{{1, 2}, {3, -4}}), "1|2,3|-4"},
      {CoreVectorData(std::vector<std::complex<float>>{{0.5f, -0.25f}}), "0.5|-0.25"},
      {CoreVectorData(std::vector<double>{}), ""},
  };
  // ASCIIZ text ends at the first zero, so the d behind it is lost.
  CoreVectorData text(std::vector<uint8_t>{'a', 'b', 'c', 0, 'd'});
  text.elementType = VX_VECTOR_ELEMENT_TYPE_ASCIIZ;
  cases.push_back({text, "abc"});
  // Without a terminator the text must end with the vector's last byte, not run on past it.
  CoreVectorData unterminated(std::vector<uint8_t>{'x', 'y'});
  unterminated.elementType = VX_VECTOR_ELEMENT_TYPE_ASCIIZ;
  cases.push_back({unterminated, "xy"});
  for (const auto& c : cases) {
    EXPECT_EQ(vectorText(c.value), c.text) << c.text;
  }
}

// The files are compared byte for byte with the golden files (the time of writing left out); the Python
// tests read the same golden files with xml.etree and json.
TEST(DeviceSettingsFile, XmlAndJsonRenderingsMatchTheGoldenFiles) {
  testing::TempDir folder;
  // The format shapes the tree itself, as sampleFile shows, so each rendering starts from a tree
  // built for it.
  ptreeToFile(sampleFile(Format::Xml), folder.file("settings.xml"));
  jsonToFile(settingsToJson(sampleFile(Format::Json)), folder.file("settings.json"));
  const std::filesystem::path golden = oxmira::testing::testDataFolder() / "device-settings";
  EXPECT_EQ(withoutModifiedTime(readText(folder.file("settings.xml"))), readText(golden / "dev1234.xml"));
  EXPECT_EQ(withoutModifiedTime(readText(folder.file("settings.json"))), readText(golden / "dev1234.json"));
  // Counting the folder's entries catches leftovers under any name: exactly the two settings files
  // may remain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2)
      << "no temporary file stays behind";
}

TEST(DeviceSettingsFile, BothFormatsReadBackToTheSameEntry) {
  testing::TempDir folder;
  ptreeToFile(sampleFile(Format::Xml), folder.file("s.xml"));
  jsonToFile(settingsToJson(sampleFile(Format::Json)), folder.file("s.json"));
  const Ptree xml = readSettingsXml(folder.file("s.xml"));
  // The JSON document is turned into the same kind of tree as the XML one, so the lookups below
  // can run on both without knowing the source.
  const Ptree json = settingsFromJson(readSettingsJson(folder.file("s.json")));
  for (const Ptree* tree : {&xml, &json}) {
    // The lookup takes an element name, an attribute and the value wanted. The result is an
    // optional reference into the tree, hence the assertion before entry->get().
    const auto entry = getSettingsNodeWithAttribute(*tree, "deviceSettings", "deviceSerial", "dev1234");
    ASSERT_TRUE(entry);
    const Ptree& nodes = entry->get().get_child("nodes");
    EXPECT_EQ(nodes.get<std::string>("demods.ch0.rate"), "0.10000000000000001");
    EXPECT_EQ(nodes.get<std::string>("cfg.complex.imag"), "0.5");
    EXPECT_EQ(nodes.get<std::string>("system.label"), "nan");
    EXPECT_TRUE(getSettingsNodeWithAttribute(*tree, "deviceSettings", "deviceType", "RMDEN"));
    EXPECT_FALSE(getSettingsNodeWithAttribute(*tree, "deviceSettings", "deviceSerial", "dev5678"));
  }
  // Boost's property tree keeps XML attributes under the child <xmlattr>. The vector type stored
  // there tells a reader how to take the text of the element.
  EXPECT_EQ(xml.get<std::string>("settings.deviceSettings.nodes.cfg.pairs.<xmlattr>.vectortype"), "complex_double");
}

TEST(DeviceSettingsFile, AnUnwritableFileKeepsItsOldContent) {
  testing::TempDir folder;
  // The parent folder doesn't exist, and the writer is expected to report that instead of creating
  // it.
  EXPECT_THROW(ptreeToFile(sampleFile(Format::Xml), folder.file("missing/settings.xml")), FilesystemException);
  writeText(folder.file("old.xml"), "old");
  // Taking write permission from the folder blocks new files in it, while old.xml itself stays
  // writable. The expected error therefore depends on the new content going through another file
  // in the folder first; writing straight into old.xml would succeed and destroy the old text.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::access(folder.string().c_str(), W_OK) != 0) {  // root writes anyway
    try {
      ptreeToFile(sampleFile(Format::Xml), folder.file("old.xml"));
      // ADD_FAILURE records the failure without throwing, so the catch below doesn't swallow it.
      ADD_FAILURE() << "no error";
    } catch (const FilesystemException& e) {
      EXPECT_THAT(e.what(), HasSubstr("Unable to write to file"));
    }
    EXPECT_EQ(readText(folder.file("old.xml")), "old");
  }
  // Write permission has to come back before folder goes out of scope, or its content could not be
  // deleted.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
}

TEST(DeviceSettingsFile, OldLayoutsAndForeignElementsAreRecognised) {
  const auto parse = [](const std::string& text) { return parseSettingsXml(text); };
  EXPECT_TRUE(isOldFormat(parse("<uiSettings><a>1</a></uiSettings>")));
  // An empty tree, such as the tolerant readers return for an absent file, must count as a new
  // layout and not as an old one.
  EXPECT_FALSE(isOldFormat(Ptree()));
  EXPECT_FALSE(isOldFormat(parse("<settings/>")));

  // deviceSettings under the root answers every lookup; saving into it moves the entries below settings.
  Ptree direct = parse("<deviceSettings><nodes><a>1</a></nodes></deviceSettings>");
  EXPECT_FALSE(isOldFormat(direct));
  EXPECT_TRUE(getSettingsNodeWithAttribute(direct, "deviceSettings", "deviceSerial", "dev9"));
  removeDeviceSettings(direct);
  EXPECT_TRUE(direct.empty());

  // Entries without serial or type compare as "unknown".
  const Ptree bare = parse("<settings><deviceSettings><nodes/></deviceSettings></settings>");
  EXPECT_TRUE(getSettingsNodeWithAttribute(bare, "deviceSettings", "deviceSerial", "unknown"));
  EXPECT_FALSE(getSettingsNodeWithAttribute(bare, "deviceSettings", "deviceSerial", "dev1"));

  Ptree kept = parse(
      "<settings format=\"6\"><uiSettings><x>1</x></uiSettings><deviceSettings deviceSerial=\"dev1\"/>"
      "<deviceSettings deviceSerial=\"dev2\"/></settings>");
  removeDeviceSettings(kept);
  // The two children left are <xmlattr>, which holds format, and uiSettings. Both deviceSettings
  // entries are gone, so removal doesn't stop at the first match.
  EXPECT_EQ(kept.get_child("settings").size(), 2u) << "the attributes and uiSettings stay";
}

// The value is set in the JSON document directly because a property tree holds only text: there
// the number 2 and the boolean true would lose their types.
TEST(DeviceSettingsFile, JsonPointerSetsUiSettingsWithTheirTypes) {
  boost::json::value document = boost::json::parse(R"({"settings":{"head":{}}})");
  const auto ui = boost::json::parse(R"({"zoom":2,"dark":true})");
  setAtPointer(document, "/settings/uiSettings", ui);
  EXPECT_EQ(boost::json::serialize(document), R"({"settings":{"head":{},"uiSettings":{"zoom":2,"dark":true}}})");
  // Objects missing on the way are created, so an empty document gains settings as well as
  // uiSettings.
  boost::json::value empty = boost::json::object();
  setAtPointer(empty, "/settings/uiSettings", ui);
  EXPECT_EQ(boost::json::serialize(empty), R"({"settings":{"uiSettings":{"zoom":2,"dark":true}}})");
  boost::json::value text = boost::json::parse(R"({"settings":"x"})");
  setAtPointer(text, "/settings/uiSettings", ui);
  EXPECT_EQ(boost::json::serialize(text), R"({"settings":"x"})") << "a text on the way is left alone";
}

// Values are appended, so the three calls add up to one list. Empty fields are skipped, a leading
// blank is accepted, and a field is read up to its first character that isn't part of a number:
// 1.5x gives 1.5.
TEST(DeviceSettingsFile, CsvTextsBecomeDoubles) {
  std::vector<double> values;
  csvToVector(",1,,2.5,", values);
  csvToVector("1.5x", values);
  csvToVector(" 7", values);
  EXPECT_EQ(values, (std::vector<double>{1, 2.5, 1.5, 7}));
  // A field without a number and a number beyond the range of double are told apart by exception
  // type, as with std::stod.
  EXPECT_THROW(csvToVector("x", values), std::invalid_argument);
  EXPECT_THROW(csvToVector("1e999", values), std::out_of_range);
}

// Settings files come from outside: every hostile file ends in an error of the system or of the parser,
// never in a crash, a hang or an allocation the size of a claim.
TEST(DeviceSettingsFile, HostileFilesAreRefusedByBothReaders) {
  testing::TempDir folder;
  std::string nested;
  // One million open elements, about 3 MB of text, would exhaust the stack of a parser that
  // recurses without a limit.
  for (int i = 0; i < 1000000; ++i) nested += "<a>";
  std::string nestedJson(1000000, '[');
  // 8 << 20 is 8388608 digits in a single element: large, yet below the size limit, so this one
  // must be read.
  const std::string hugeVector = "<settings><deviceSettings><nodes><v vectortype=\"double\">" +
                                 std::string(8 << 20, '1') + "</v></nodes></deviceSettings></settings>";
  struct Case {
    const char* name;
    std::string text;
    Format format;
    const char* message;  // empty: the parser's own error
  };
  // In cut-in-tag.xml the first 3000 characters are 1000 opening tags of three characters each.
  // The depth error is expected there although the text also ends inside an attribute, so 1000
  // levels already exceed the limit.
  const std::vector<Case> cases = {
      {"truncated.xml", "<settings><deviceSettings deviceSerial=\"dev1\"><nodes><a>1</a", Format::Xml, ""},
      {"truncated.json", R"({"settings":{"deviceSettings":[{"deviceSerial":"dev1")", Format::Json, ""},
      {"nested.xml", nested, Format::Xml, "nested too deeply"},
      {"nested.json", nestedJson, Format::Json, "nested too deeply"},
      {"unclosed-comment.xml", "<settings><!-- " + std::string(1000, 'x'), Format::Xml, ""},
      {"cut-in-tag.xml", nested.substr(0, 3000) + "<b attr=\"", Format::Xml, "nested too deeply"},
      {"notjson.json", "<settings/>", Format::Json, ""},
      {"attribute.xml", "<settings format=\"6></settings>", Format::Xml, ""},
  };
  for (const auto& c : cases) {
    writeText(folder.file(c.name), c.text);
    try {
      if (c.format == Format::Xml) {
        readSettingsXml(folder.file(c.name));
      } else {
        settingsFromJson(readSettingsJson(folder.file(c.name)));
      }
      ADD_FAILURE() << c.name << " was read";
    } catch (const std::exception& e) {
      // An empty message is a substring of every text, so those cases only ask for some
      // std::exception.
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }

  // A pipe at the name is refused unopened: opening it for reading would wait for a writer for ever.
  const auto pipe = folder.file("pipe.xml");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  try {
    readSettingsXml(pipe);
    ADD_FAILURE() << "read";
  } catch (const Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("it is a pipe, not a file"));
  }

  // A file above the limit is refused before it is read (a sparse file: no disk space needed).
  const auto large = folder.file("large.xml");
  writeText(large, "<settings>");
  // Growing the file by resizing fills it with zeros and gives the smallest size that must be
  // refused, one byte above the limit.
  std::filesystem::resize_file(large, kMaxSettingsFileBytes + 1);
  try {
    readSettingsXml(large);
    ADD_FAILURE() << "read";
  } catch (const Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("is too large"));
  }

  // A large vector text within the limit is read; the entity of a document type is never resolved.
  writeText(folder.file("vector.xml"), hugeVector);
  // Comparing the length shows that the text arrives whole and isn't cut at some buffer size.
  EXPECT_EQ(readSettingsXml(folder.file("vector.xml")).get<std::string>("settings.deviceSettings.nodes.v").size(),
            size_t{8 << 20});
  writeText(folder.file("entity.xml"),
            "<!DOCTYPE s [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><settings><a>&e;</a></settings>");
  try {
    const Ptree tree = readSettingsXml(folder.file("entity.xml"));
    // The word root stands for the content of the named system file. The leading colons in
    // ::testing::Not are needed because a plain testing means oxmira::testing here.
    EXPECT_THAT(tree.get<std::string>("settings.a", ""), ::testing::Not(HasSubstr("root")));
  } catch (const std::exception&) {
    // refused: fine as well
  }

  // The tolerant readers of a save log and answer an empty tree.
  logging::testing::LogCapture log;
  EXPECT_TRUE(loadXmlFile(folder.file("truncated.xml")).empty());
  // The answer has to be an empty object and not a null value, since as_object is called on it at
  // once.
  EXPECT_TRUE(loadJsonFile(folder.file("nested.json")).as_object().empty());
  EXPECT_TRUE(loadXmlFile(folder.file("absent.xml")).empty());
  EXPECT_THAT(log.text(), HasSubstr("Error reading settings: "));
  EXPECT_THAT(log.text(), HasSubstr("Error during settings read-out (ignored): "));
}

}  // namespace
}  // namespace oxmira::device_settings
