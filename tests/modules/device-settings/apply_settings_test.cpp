// Writing a settings entry to a device: vector texts by element type, the write order of external
// references, the switch-off pattern by options, the node listing from outside, and a crafted entry applied to
// the simulated device (type, serial and option warnings, integer truncation and clamping, skipped values).

#include "modules/device-settings/apply_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/module_session.h"
#include "modules/device-settings/settings.h"
#include "session/client_session.h"
#include "support/peer_process.h"

namespace oxmira::device_settings {
namespace {

using ::testing::HasSubstr;

template <typename E>
std::vector<E> elementsOf(const VectorSetting& setting) {
  // A trailing partial element is dropped by the integer division. The bytes are copied rather
  // than cast because a byte buffer promises no alignment for E. Nothing checks that E matches the
  // parsed type, so the caller has to name the right one.
  std::vector<E> out(setting.bytes.size() / sizeof(E));
  std::memcpy(out.data(), setting.bytes.data(), out.size() * sizeof(E));
  return out;
}

TEST(ApplySettingsVectors, TextsParseAsTheirElementType) {
  // The type may be given by name or by number as text. The result can be empty, so it may be
  // dereferenced just for types inside the table.
  const auto parse = [](const char* type, const std::string& text) {
    return parseVectorSetting(vectorTypeOf(type), text);
  };
  // Empty fields are skipped, wherever the extra commas stand.
  EXPECT_EQ(elementsOf<uint16_t>(*parse("uint16", ",1,,2,")), (std::vector<uint16_t>{1, 2}));
  // Values too large for the element wrap instead of failing: modulo 256, 256 becomes 0 and 257
  // becomes 1.
  EXPECT_EQ(elementsOf<uint8_t>(*parse("0", "256,257")), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(elementsOf<uint32_t>(*parse("uint32", "-1")), (std::vector<uint32_t>{4294967295u}));
  // The largest 64-bit value has to survive, which a detour through a signed integer or a double
  // would not allow. The leading blank is accepted.
  EXPECT_EQ(elementsOf<uint64_t>(*parse("uint64", " 18446744073709551615")),
            (std::vector<uint64_t>{18446744073709551615ull}));
  // Text after a leading number is ignored for real elements. Parts of complex elements are
  // stricter: "1|2x" throws below.
  EXPECT_EQ(elementsOf<double>(*parse("double", "1.5x,2")), (std::vector<double>{1.5, 2}));
  EXPECT_EQ(elementsOf<float>(*parse("4", "0.5")), (std::vector<float>{0.5f}));
  // The bar separates real and imaginary part. An element without a bar uses its number for both,
  // so 5 becomes (5, 5).
  EXPECT_EQ(elementsOf<std::complex<double>>(*parse("complex_double", "1|2,3|4,5")),
            (std::vector<std::complex<double>>{{1, 2}, {3, 4}, {5, 5}}));
  EXPECT_EQ(elementsOf<std::complex<float>>(*parse("complex_float", "-1|0.25")),
            (std::vector<std::complex<float>>{{-1, 0.25f}}));
  const auto text = parse("6", "abc");
  // The terminating zero counts as an element, so three characters give 4.
  EXPECT_EQ(text->count, 4u);
  EXPECT_EQ(text->bytes, (std::vector<uint8_t>{'a', 'b', 'c', 0}));
  // An empty text is a valid vector of no elements, unlike the types below, for which there is no
  // result at all.
  EXPECT_EQ(parse("complex_double", "")->count, 0u);
  EXPECT_FALSE(parse("9", "1")) << "outside the table: nothing to write";
  EXPECT_FALSE(parse("-3", "1"));

  // Elements that are no number of their type end the load with the standard conversions' errors.
  EXPECT_THROW(parse("double", "x"), std::invalid_argument);
  EXPECT_THROW(parse("uint64", "99999999999999999999999"), std::out_of_range);
  // 1e40 fits a double but exceeds the largest float, about 3.4e38, so the conversion has to be
  // done in the element's own type.
  EXPECT_THROW(parse("float", "1e40"), std::out_of_range);
  EXPECT_THROW(parse("complex_double", "1|2x"), std::invalid_argument);
  EXPECT_THROW(parse("complex_double", "|"), std::invalid_argument);
  EXPECT_THROW(vectorTypeOf("Double"), Exception) << "names are exact";
}

TEST(ApplySettingsOrder, EachDemodulatorSelectionGoesBeforeItsEnable) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> ordered;
  };
  const std::vector<Case> cases = {
      {{"/DEV1/EXTREFS/0/ENABLE", "/DEV1/EXTREFS/0/DEMODSELECT", "/DEV1/X"},
       {"/DEV1/EXTREFS/0/DEMODSELECT", "/DEV1/EXTREFS/0/ENABLE", "/DEV1/X"}},
      {{"/DEV1/EXTREFS/0/DEMODSELECT", "/DEV1/EXTREFS/0/ENABLE"},
       {"/DEV1/EXTREFS/0/DEMODSELECT", "/DEV1/EXTREFS/0/ENABLE"}},
      {{"/DEV1/EXTREFS/0/ENABLE", "/DEV1/EXTREFS/1/ENABLE", "/DEV1/EXTREFS/0/DEMODSELECT",
        "/DEV1/EXTREFS/1/DEMODSELECT"},
       {"/DEV1/EXTREFS/0/DEMODSELECT", "/DEV1/EXTREFS/1/ENABLE", "/DEV1/EXTREFS/0/ENABLE",
        "/DEV1/EXTREFS/1/DEMODSELECT"}},
      {{"/DEV1/EXTREFS/1/ENABLE", "/DEV1/EXTREFS/1/DEMODSELECT"},
       {"/DEV1/EXTREFS/1/ENABLE", "/DEV1/EXTREFS/1/DEMODSELECT"}},
      {{"/dev1/extrefs/0/enable", "/dev1/extrefs/0/demodselect"},
       {"/dev1/extrefs/0/enable", "/dev1/extrefs/0/demodselect"}},
  };
  for (const auto& c : cases) {
    // The map is a sequence of path and type pairs, not a sorted container, so its order can carry
    // the order of the writes.
    SettingsTypeMap map;
    for (const auto& path : c.paths) map.emplace_back(path, "Integer (64 bit)");
    // Works in place by letting two entries trade places: in the third case positions 0 and 2 are
    // exchanged while both EXTREFS/1 entries stay. Paths are compared with their case, so the
    // lower-case listing is left as it is.
    orderExternalReferences(map);
    std::vector<std::string> ordered;
    for (const auto& [path, type] : map) ordered.push_back(path);
    EXPECT_EQ(ordered, c.ordered) << c.paths.front();
  }
}

TEST(ApplySettingsSwitchOff, OptionsOfTheCurrentDeviceWidenThePattern) {
  struct Case {
    const char* model;
    const char* options;
    std::vector<std::string> off;
    std::vector<std::string> on;
  };
  // Output ranges and external reference enables match without any option. On RMDEN the PID option
  // covers both pids and plls and PLL alone adds nothing, while on NX4 each option covers its own
  // branch. Case is ignored, and the last level must match to the end of the path: "enabled" and
  // "autorange/x" do not count.
  const std::vector<Case> cases = {
      {"RMDEN",
       "",
       {"/dev1/sigouts/0/autorange", "/DEV1/EXTREFS/2/ENABLE"},
       {"/dev1/pids/0/enable", "/dev1/plls/0/enable"}},
      {"RMDEN",
       "PID",
       {"/dev1/pids/0/enable", "/dev1/plls/1/autocoeff", "/dev1/plls/1/autobw"},
       {"/dev1/imps/0/enable"}},
      {"RMDEN", "PLL", {}, {"/dev1/plls/0/enable"}},
      {"NX4", "PLL", {"/dev1/plls/0/enable"}, {"/dev1/pids/0/enable"}},
      {"NX4", "PID", {"/dev1/pids/0/enable"}, {"/dev1/plls/0/enable"}},
      {"PZ", "IA", {"/dev1/imps/1/enable"}, {"/dev1/imps/1/enabled", "/dev1/sigouts/0/autorange/x"}},
      {"PZ", "BOX", {"/dev1/inputpwas/0/inputinterlock"}, {"/dev1/inputpwas/0/interlock"}},
      // The text between the two levels may be empty, but the levels share no separator.
      {"RMDEN",
       "",
       {"/dev1/sigouts//autorange", "/a/EXTREFS/x/y/Enable"},
       {"/sigouts/autorange", "/dev1/extrefs/0/enable/"}},
  };
  for (const auto& c : cases) {
    SettingsTypeMap map;
    // The paths that must stay out are listed first. The comparison with the expected list is
    // exact, so one wrongly matched path fails the case, and so does a changed order.
    for (const auto& path : c.on) map.emplace_back(path, "Integer (64 bit)");
    for (const auto& path : c.off) map.emplace_back(path, "Integer (64 bit)");
    EXPECT_EQ(switchOffPaths(DeviceType(c.model, c.options), map), c.off) << c.model << " " << c.options;
  }
}

// The listing comes from the server: paths of a megabyte, made to make a backtracking matcher work hardest,
// are compared in linear time without a stack frame per character.
TEST(ApplySettingsSwitchOff, LongPathsFromTheServerAreCompared) {
  // Options are separated by line breaks. All three are given so that the pattern is at its
  // widest.
  const DeviceType type("PZ", "PID\nIA\nBOX");
  std::string repeated = "/dev1";
  while (repeated.size() < (1u << 20)) repeated += "/sigouts/plls/imps/extrefs";
  const std::string plain = "/dev1/" + std::string(1u << 20, 'a');
  const SettingsTypeMap map = {{plain + "/x", "Double"},
                               {"/dev1/sigouts/0/autorange", "Double"},
                               {plain, "Double"},
                               {repeated, "Double"},
                               {repeated + "/AutoRange", "Double"},
                               {"/dev1/extrefs/" + std::string(1u << 20, '0') + "/enable", "Double"}};
  // Three entries end in a level to switch off: the short one, the repeated path with "/AutoRange"
  // added, and the one with a megabyte of zeros between its two levels.
  EXPECT_EQ(switchOffPaths(type, map), (std::vector<std::string>{map[1].first, map[4].first, map[5].first}));
}

TEST(ApplySettingsListing, OnlyObjectsWithTextTypesAreTaken) {
  const auto map = settingsTypeMapFromJson(R"j({"/dev1/b":{"Type":"Double"},"/dev1/a":{"Type":"Integer (64 bit)"}})j");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0], (std::pair<std::string, std::string>("/dev1/b", "Double"))) << "the listing's order stays";
  // The refused shapes are an array at the top, a node that is no object, a type that is no text,
  // and a node without a type.
  for (const char* listing : {"[]", R"({"/dev1/a":1})", R"({"/dev1/a":{"Type":5}})", R"({"/dev1/a":{}})"}) {
    EXPECT_THROW(settingsTypeMapFromJson(listing), Exception) << listing;
  }
  // What the server sends is outside input: text that is no JSON is refused with the system's own error.
  EXPECT_THROW(settingsTypeMapFromJson("{\"a\":"), Exception);
  // A parser that recurses once per bracket without a limit could run out of stack here; an
  // exception is required instead.
  EXPECT_THROW(settingsTypeMapFromJson(std::string(100000, '[')), Exception);
  // The object itself is complete and valid; the stray byte after it is enough to refuse the whole
  // listing.
  EXPECT_THROW(settingsTypeMapFromJson(std::string("{\"/dev1/a\":{\"Type\":\"Double\"}}\xff")), Exception);
}

// A hand-written entry for dev2345 (a newer family: typed listing) applied to the simulated device.
TEST(ApplySettingsPeer, ACraftedEntryIsWrittenWithItsWarnings) {
  testing::PeerProcess peer({"--front", "binmsg", "--sim", "--devices", "dev2345:RMDEN"});
  auto session = makeModuleSession("127.0.0.1", peer.port("front"), VX_API_LEVEL6);
  // Type and serial differ from the connected device on purpose, which must warn but not stop the
  // load. The nodes mix usable values with ones that have to be truncated, clamped or skipped.
  const Ptree tree = parseSettingsXml(R"(<settings><deviceSettings deviceType="PZ" deviceSerial="dev9">
    <options><option>DEMOD4</option><option>XYZ</option><option>PLL2</option><option>NX4JO</option></options>
    <nodes>
      <demods><ch0><order>2.9</order><harmonic>1e30</harmonic><timeconstant>abc</timeconstant></ch0>
              <ch1><order>nan</order></ch1></demods>
      <cfg><complex complextype="double"><real>2</real><imag>-3</imag></complex>
           <vectors><uint16 vectortype="uint16">,4,,5,</uint16><double vectortype="9">1</double></vectors></cfg>
      <oscs><ch0><freq>123456.5</freq></ch0></oscs>
    </nodes></deviceSettings></settings>)");
  const auto entry = getSettingsNodeWithAttribute(tree, "deviceSettings", "deviceSerial", "dev9");
  ASSERT_TRUE(entry);
  // Taken before the load, so that the peer's log is later read from here and the requests of the
  // session's setup stay out.
  const uint64_t since = peer.log().size();
  logging::testing::LogCapture log;
  applySettingsToDevice(*session, entry, "dev2345");
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Current device type 'RMDEN' does not match the one saved in the settings file: 'PZ'"));
  EXPECT_THAT(text, HasSubstr("Current device serial 'dev2345' differs from the one saved in the settings file: 'dev9'"));
  EXPECT_THAT(text, HasSubstr("Unknown option ('XYZ') found in the settings file."));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("DEMOD4")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("NX4JO")));
  EXPECT_THAT(text, HasSubstr("outside the integer range"));
  EXPECT_THAT(text, HasSubstr("Unsupported CoreVectorData type 9 found while loading settings/dev2345/cfg/vectors/double"));
  // The device's listing drives the load: a node it lists but the entry lacks is reported by its
  // dotted path, with "ch1" for the path level 1.
  EXPECT_THAT(text, HasSubstr("Path 'oscs.ch1.freq' not found in settings file."));

  std::map<std::string, std::string> values;
  // Captures path and value of each set request, in its plain and its synchronous form.
  static const std::regex event("\"kind\":\"(?:sync)?[sS]et[A-Za-z]*Request\".*\"path\":\"([^\"]*)\".*\"value\":([^,}]*)");
  for (const auto& line : peer.log(since)) {
    std::smatch m;
    // A later write replaces an earlier one, so the map ends up with the last value sent to each
    // path.
    if (std::regex_search(line, m, event)) values[m[1]] = m[2];
  }
  // Truncated toward zero, not rounded: 2.9 gives 2.
  EXPECT_EQ(values["/dev2345/demods/0/order"], "2");
  // 1e30 is beyond a 64-bit integer and is clamped to 9223372036854775807, the case the range
  // warning above reports.
  EXPECT_EQ(values["/dev2345/demods/0/harmonic"], std::to_string(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(values.count("/dev2345/demods/0/timeconstant"), 0u) << "a text without a number is skipped";
  // NaN has no integer counterpart, so the node gets no write at all instead of some arbitrary
  // number.
  EXPECT_EQ(values.count("/dev2345/demods/1/order"), 0u);
  // Compared as a number because the log may spell a double in more than one way.
  EXPECT_EQ(std::stod(values["/dev2345/oscs/0/freq"]), 123456.5);
  EXPECT_EQ(values.count("/dev2345/cfg/vectors/double"), 0u);

  // A type that is neither a double nor an integer is written as an integer; the device refuses it for a text
  // node, and the refusal at the closing sync ends the load.
  const Ptree text5 = parseSettingsXml(
      "<deviceSettings><options/><nodes><cfg><label>5</label></cfg></nodes></deviceSettings>");
  logging::testing::LogCapture second;
  // The settings are handed over as a reference into text5, so that tree has to outlive the call.
  EXPECT_THROW(applySettingsToDevice(*session, std::cref(text5.get_child("deviceSettings")), "dev2345"),
               VXAPIException);
  EXPECT_THAT(second.text(), HasSubstr("Unexpected settings type: String . Will treat it as Integer."));

  // A complex entry without both parts as numbers is skipped with a warning of its own; the load goes on.
  for (const char* parts : {"<imag>1</imag>", "<real>1</real>", "<real>x</real><imag>1</imag>",
                            "<real><a>1</a></real><imag>1</imag>", ""}) {
    const Ptree broken = parseSettingsXml(std::string("<deviceSettings><options/><nodes><cfg>") +
                                          "<complex complextype=\"double\">" + parts +
                                          "</complex></cfg></nodes></deviceSettings>");
    // Marked anew in each round: the first load did write this complex node, and its request would
    // otherwise be found below.
    const uint64_t before = peer.log().size();
    logging::testing::LogCapture third;
    EXPECT_NO_THROW(applySettingsToDevice(*session, std::cref(broken.get_child("deviceSettings")), "dev2345"))
        << parts;
    EXPECT_THAT(third.text(), HasSubstr("Complex setting for the path '/dev2345/cfg/complex' has no real and "
                                        "imaginary number in the settings file - ignored."))
        << parts;
    for (const auto& line : peer.log(before)) {
      std::smatch m;
      // The path is read only after a match, since the groups of a failed search hold nothing to
      // compare.
      EXPECT_FALSE(std::regex_search(line, m, event) && m[1] == "/dev2345/cfg/complex") << parts << ": " << line;
    }
  }
}

}  // namespace
}  // namespace oxmira::device_settings
