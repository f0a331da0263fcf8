/*
 * Pins down how discovery JSON is read and written, from single values up to whole messages. The
 * first tests cover the conversion helpers: which JSON kinds and texts they accept, when they
 * wrap, and when they return the default. The next ones build devices and servers from JSON,
 * relying on those tolerant rules, and compare the written JSON and stream text exactly. The last
 * ones cover requests, answers, headers and identify packets, along with the repair of raw line
 * feeds that must happen before a text can be parsed.
 */
#include "discovery/discovery_messages.h"
#include "discovery/json_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace oxmira {
namespace {

namespace json = boost::json;

// Returns the object by value because the parsed value is a temporary that ends with this
// statement.
json::object parseObject(const std::string& text) {
  return json::parse(text).as_object();
}

// Gives the text a record's stream operator writes, so that it can be compared as one string.
template <typename T>
std::string textOf(const T& record) {
  std::ostringstream out;
  out << record;
  return out.str();
}

// Numbers and strings follow different rules. A JSON integer is cut to the target width, whereas a
// string is range checked first: for 16 bits the number 70000 gives 70000 - 65536 = 4464, but the
// string "70000" gives the default.
TEST(DiscoveryJsonValuesTest, UnsignedAndBooleanRules) {
  struct Case {
    const char* json;
    std::uint64_t u16, u32, u64;
  };
  // A value that no accepted input in the table produces, so a fallback cannot be mistaken for a
  // conversion.
  constexpr std::uint64_t d = 77;  // the default
  // Strings must be a complete number: a plus sign is fine, but a leading blank, trailing letters
  // or an empty text give the default. A minus one wraps to the largest value of the width. The
  // unsigned number 18446744073709551615 falls back even for 64 bits.
  const Case cases[] = {
      {"1", 1, 1, 1},
      {"\"12\"", 12, 12, 12},
      {"\"+12\"", 12, 12, 12},
      {"\"-1\"", 65535, 4294967295u, 18446744073709551615ull},
      {"\"12a\"", d, d, d},
      {"\"\"", d, d, d},
      {"\" 1\"", d, d, d},
      {"1.5", d, d, d},
      {"true", d, d, d},
      {"null", d, d, d},
      {"[1]", d, d, d},
      {"70000", 4464, 70000, 70000},
      {"\"70000\"", d, 70000, 70000},
      {"-1", 65535, 4294967295u, 18446744073709551615ull},
      {"18446744073709551615", d, d, d},
      {"\"18446744073709551616\"", d, d, d},
  };
  for (const auto& c : cases) {
    // The case text is inserted as raw JSON, so the quotes inside it decide whether the value is a
    // string or a number.
    const auto object = parseObject(std::string("{\"k\":") + c.json + "}");
    EXPECT_EQ(getValueFromJson<std::uint16_t>(object, "k", 77), c.u16) << c.json;
    EXPECT_EQ(getValueFromJson<std::uint32_t>(object, "k", 77), c.u32) << c.json;
    EXPECT_EQ(getValueFromJson<std::uint64_t>(object, "k", 77), c.u64) << c.json;
  }
  EXPECT_EQ(getValueFromJson<std::uint32_t>(json::object{}, "k", 5), 5u);

  struct BoolCase {
    const char* json;
    int expected;  // 0 false, 1 true, 2 default
  };
  // Any nonzero number is true, but a string must have the numeric value 0 or 1, so "2" falls back
  // while 5 does not. The JSON literals true and false are not accepted as booleans and also give
  // the default.
  const BoolCase bools[] = {{"1", 1},      {"0", 0},       {"5", 1},      {"\"1\"", 1}, {"\"001\"", 1},
                            {"\"+1\"", 1}, {"\"-0\"", 0},  {"\"-1\"", 2}, {"\"2\"", 2}, {"true", 2},
                            {"false", 2},  {"\"yes\"", 2}, {"null", 2}};
  for (const auto& c : bools) {
    const auto object = parseObject(std::string("{\"k\":") + c.json + "}");
    // Each case runs with both defaults. An expected 2 must follow the default, giving false here
    // and true on the next line; 0 and 1 must ignore it.
    EXPECT_EQ(getValueFromJson<bool>(object, "k", false), c.expected == 1) << c.json;
    EXPECT_EQ(getValueFromJson<bool>(object, "k", true), c.expected != 0) << c.json;
  }
}

TEST(DiscoveryJsonValuesTest, StringRealListAndVersionRules) {
  const auto object = parseObject(R"({"s":"ab\u0000cd","n":3,"l":["a",1,null,"b"],"x":"q"})");
  // A string is cut at an embedded null character.
  EXPECT_EQ(detail::getValue(object.at("s"), ""), "ab");
  EXPECT_EQ(detail::getValue(object.at("n"), std::string("dflt")), "dflt");
  // Elements that are not strings become empty strings instead of being dropped, so the positions
  // in the list are kept.
  EXPECT_EQ(getVectorFromJson(object, "l", {}), (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_EQ(getVectorFromJson(object, "x", {"d"}), std::vector<std::string>{"d"});
  EXPECT_EQ(getVectorFromJson(object, "missing", {"d"}), std::vector<std::string>{"d"});

  struct RealCase {
    const char* json;
    double expected;
  };
  // A JSON integer is not taken as a real, so 3 gives the default 9.0. Strings need a complete
  // number: "5." passes, while an exponent without digits does not.
  const RealCase reals[] = {{"1.5", 1.5},
                            {"\"2.5e3\"", 2500},
                            {"\"-.5\"", -0.5},
                            {"\"INF\"", INFINITY},
                            {"\"-infinity\"", -INFINITY},
                            {"3", 9.0},
                            {"\"1e\"", 9.0},
                            {"\"1e+\"", 9.0},
                            {"\"1.2.3\"", 9.0},
                            {"\"abc\"", 9.0},
                            {"\"\"", 9.0},
                            {"\"5.\"", 5.0}};
  for (const auto& c : reals) {
    EXPECT_EQ(detail::getValue(json::parse(c.json), 9.0), c.expected) << c.json;
  }
  // NaN does not compare equal to itself, so these two inputs cannot be part of the table above.
  EXPECT_TRUE(std::isnan(detail::getValue(json::parse("\"nan(0x1)\""), 9.0)));
  EXPECT_TRUE(std::signbit(detail::getValue(json::parse("\"-NaN\""), 9.0)));

  struct VersionCase {
    const char* json;
    std::uint32_t version;
  };
  // Versions are read from strings alone, and more loosely than the unsigned values above: leading
  // blanks and trailing text are tolerated, so "3abc" is 3. Whatever cannot be read, including the
  // number 3 and values beyond 32 bits, gives 0.
  const VersionCase versions[] = {
      {"\"3\"", 3},    {"\"3abc\"", 3},         {"\"abc\"", 0},        {"3", 0},
      {"\"  +7\"", 7}, {"\"-1\"", 4294967295u}, {"\"4294967296\"", 0}, {"\"99999999999999999999\"", 0}};
  for (const auto& c : versions) {
    const auto value = json::parse(c.json);
    EXPECT_EQ(detail::readVersion(&value), c.version) << c.json;
  }
  // A missing key is passed as a null pointer and counts as version 0.
  EXPECT_EQ(detail::readVersion(nullptr), 0u);
}

TEST(DiscoveredDeviceTest, ReadsTolerantlyAndWritesBack) {
  const auto device = DiscoveredDevice(parseObject(
      R"({"serial":"dev3001","type":"PZEN","address":"x","interfaces":["usb","none","bogus"],"connected":"1GbE",
          "connectedServerUid":"srv","available":"1","owner":"NONE","status":"free","statusFlags":"-1",
          "options":"KQ\nIA","firmwareRev":5,"minServRev":0,"vxComVersion":"2","lastRefresh":123})"));
  EXPECT_EQ(device.serial(), "dev3001");
  // Interface names ignore case, "none" is left out, and an unrecognised name is kept as Unknown.
  EXPECT_EQ(device.interfaces(), (DeviceInterfaces{DeviceInterface::Usb, DeviceInterface::Unknown}));
  EXPECT_EQ(device.connected(), DeviceInterface::Eth1g);
  EXPECT_EQ(device.connectedServerUid(), "srv");
  EXPECT_TRUE(device.isAvailable());
  // The owner text "NONE" stands for no owner and reads as empty, whatever its case here.
  EXPECT_EQ(device.owner(), "");
  EXPECT_EQ(device.status(), "Available");
  EXPECT_EQ(device.statusFlags(), 4294967295u);
  // A minimum server revision of 0 in JSON is read as the largest 32-bit value, the same as when
  // the key is missing, as the next device shows.
  EXPECT_EQ(device.minServerRevision(), 4294967295u);
  EXPECT_EQ(device.vxComVersion(), 2u);
  EXPECT_EQ(device.lastRefresh(), 123u);

  const auto minimal =
      DiscoveredDevice(parseObject(R"({"status":"Free","available":true,"statusFlags":1.5})"));
  EXPECT_EQ(minimal.status(), "Free");
  // Follows the boolean rule tested above: the JSON literal true is not accepted, so the default
  // false applies.
  EXPECT_FALSE(minimal.isAvailable());
  EXPECT_EQ(minimal.statusFlags(), 0u);
  EXPECT_EQ(minimal.connected(), DeviceInterface::None);
  EXPECT_EQ(minimal.minServerRevision(), 4294967295u);
  // Compared as text, so the key order counts too. connectedServerUid is left out because this
  // device is not connected.
  EXPECT_EQ(
      json::serialize(minimal.toJsonObject()),
      R"({"serial":"","type":"","address":"","interfaces":[],"connected":"none","available":0,"owner":"",)"
      R"("status":"Free","statusFlags":0,"options":"","firmwareRev":0,"minServRev":4294967295,"vxComVersion":0,)"
      R"("lastRefresh":0})");

  // Written and read back, a device keeps its fields.
  const DiscoveredDevice again(device.toJsonObject());
  // The list contains Unknown, so the text written for it has to read back as Unknown.
  EXPECT_EQ(again.interfaces(), device.interfaces());
  EXPECT_EQ(again.connectedServerUid(), "srv");
  EXPECT_EQ(again.options(), "KQ\nIA");
  EXPECT_EQ(again.statusFlags(), device.statusFlags());
}

TEST(DiscoveredDeviceTest, ValueConstructorAndTextForm) {
  DiscoveredDevice device(DeviceSerial(3001), DeviceType("PZEN", ""), DeviceInterface::Usb,
                          DeviceInterface::Eth1g, true, "", "Available", 0, "\n\nKQ\n IA \n", 7, 0, 1, 2);
  EXPECT_EQ(device.serial(), "DEV3001");
  EXPECT_EQ(device.type(), "PZEN");
  // Line feeds at both ends are removed, but the blanks around IA belong to the option and stay.
  EXPECT_EQ(device.options(), "KQ\n IA ");
  // The constructor keeps a 0 here; the replacement by the largest value happens when reading
  // JSON.
  EXPECT_EQ(device.minServerRevision(), 0u);
  device.addInterface(DeviceInterface::None);
  // Despite its name the call adds to the list: the USB given to the constructor is still printed
  // below. None is ignored by both calls.
  device.setInterfaces({DeviceInterface::Eth1g, DeviceInterface::None});
  device.setAddress("192.168.1.10");
  EXPECT_EQ(textOf(device), "PZEN DEV3001 (192.168.1.10,1GbE [ USB 1GbE],1,,Available)");
  const auto written = device.toJsonObject();
  // The uid is empty, yet the key is written as long as the device has a connection. It disappears
  // once the connection is set to None.
  EXPECT_TRUE(written.contains("connectedServerUid"));
  device.setConnected(DeviceInterface::None);
  EXPECT_FALSE(device.toJsonObject().contains("connectedServerUid"));
  EXPECT_EQ(written.at("interfaces"), (json::array{"USB", "1GbE"}));

  DiscoveredDevice none(DeviceSerial(1), DeviceType(), DeviceInterface::None, DeviceInterface::None, false,
                        "", "", 0, "", 0, 0, 0, 0);
  EXPECT_TRUE(none.interfaces().empty());
  // Equality ignores the type: two entries with the same serial are the same device.
  EXPECT_TRUE(DiscoveredDevice(parseObject(R"({"serial":"DEV1"})")) ==
              DiscoveredDevice(parseObject(R"({"serial":"DEV1","type":"X"})")));
  EXPECT_TRUE(DiscoveredDevice(parseObject(R"({"serial":"DEV1"})")) <
              DiscoveredDevice(parseObject(R"({"serial":"DEV10"})")));
}

TEST(DiscoveredServerTest, ReadWriteAndTextForm) {
  const DiscoveredServer server(parseObject(
      R"({"uid":"u1","type":"DataServer","addresses":["a","",7],"port":70000,"serverVersion":"26.1",
          "minClientRev":"9","devices":[{"serial":"DEV1","type":"KVT"},5,{"serial":"DEV2","type":"PZ"}]})"));
  EXPECT_TRUE(server.isDataServer());
  EXPECT_FALSE(server.isWebServer());
  // The port follows the 16-bit rule for numbers, 70000 - 65536 = 4464.
  EXPECT_EQ(server.port(), 4464);
  EXPECT_EQ(server.minClientRevision(), 9u);
  // The empty address and the number are both kept as empty strings when reading, and the text
  // form counts three addresses. Writing drops the empty ones, so one is left below.
  EXPECT_EQ(server.addresses(), (std::vector<std::string>{"a", "", ""}));
  ASSERT_EQ(server.devices().size(), 2u);  // the element that is not an object is skipped
  EXPECT_EQ(textOf(server),
            "UID u1, type DataServer, port 4464, API version 0, server version 26.1, min client revision 9, "
            "3 addresses, 2 visible devices [ KVT DEV1; PZ DEV2 ]");
  const auto written = server.toJsonObject();
  // An API version of 0 counts as not given and is omitted from the JSON, though the text form
  // prints it.
  EXPECT_FALSE(written.contains("apiVersion"));
  EXPECT_EQ(written.at("addresses"), json::array{"a"});
  EXPECT_TRUE(DiscoveredServer(parseObject(R"({"type":"WEBSERVER"})")).isWebServer());
}

TEST(DiscoveryMessagesTest, RequestAnswerIdentifyJson) {
  // The type selects which lists are written: a servers request leaves out the devices key even
  // though a device was given. Empty names are dropped from both lists.
  const DiscoveryRequest servers(3, "host-1", DiscoveryType::servers, {"dev1234", ""}, {"", "s"});
  EXPECT_EQ(servers.toJson(),
            R"({"request":"vx-discovery-request","version":"3","id":"host-1","servers":["s"]})");
  const DiscoveryRequest all(3, "id", {"", "dev1"}, {});
  EXPECT_EQ(all.type(), DiscoveryType::all);
  EXPECT_EQ(all.toJson(),
            R"({"request":"vx-discovery-request","version":"3","id":"id","devices":["dev1"],"servers":[]})");
  const DiscoveryRequest read(parseObject(all.toJson()));
  EXPECT_TRUE(read.isValid());
  // The type is not part of the message, so it does not survive the round trip; the device names
  // do.
  EXPECT_EQ(read.type(), DiscoveryType::servers);  // devices only on a Pz instrument
  EXPECT_EQ(read.devices(), std::vector<std::string>{"dev1"});

  DiscoveredDevice device(parseObject(R"({"serial":"DEV1"})"));
  // The answer takes version and id from the request, which lets the sender match it to its pass.
  const DiscoveryAnswer answer(all, {device}, {});
  EXPECT_TRUE(answer.isValid());
  const DiscoveryAnswer back(parseObject(answer.toJson()));
  EXPECT_EQ(back.header().version(), 3u);
  EXPECT_EQ(back.header().id(), "id");
  EXPECT_EQ(back.devices().size(), 1u);
  EXPECT_FALSE(DiscoveryAnswer().isValid());
  // The key is present but holds an object instead of an array, which makes the whole answer
  // invalid.
  const DiscoveryAnswer noArray(parseObject(R"({"request":"vx-discovery-answer","id":"x","devices":{}})"));
  EXPECT_FALSE(noArray.isValid());

  const DiscoveryHeader header(parseObject(
      R"({"request":"VX-DISCOVERY-ANSWER","version":3,"id":5,"minDiscoveryVersion":"2","origin":"h"})"));
  // The message type is matched with its exact case, and version and id must be strings, so the
  // numbers 3 and 5 read as 0 and empty.
  EXPECT_EQ(header.messageType(), DiscoveryMessageType::none);
  EXPECT_EQ(header.version(), 0u);
  EXPECT_EQ(header.id(), "");
  EXPECT_EQ(header.minDiscoveryVersion(), 2u);
  EXPECT_EQ(header.origin(), "h");

  const DiscoveryIdentify identify(3, "id", {"dev1234"});
  // An identify message puts device names in upper case, whereas a request sends them as given.
  EXPECT_EQ(identify.devices(), std::vector<std::string>{"DEV1234"});
  EXPECT_EQ(identify.data(),
            R"({"request":"vx-discovery-identify","version":"3","id":"id","devices":["DEV1234"]})");
  // data returns a reference to stored text, not a new string per call, so a buffer that points
  // into it stays valid while the object lives.
  EXPECT_EQ(&identify.data(), &identify.data());
  EXPECT_TRUE(DiscoveryIdentify(parseObject(identify.data())).isValid());
  EXPECT_FALSE(DiscoveryIdentify(3, "id", {}).isValid());
}

TEST(DiscoveryMessagesTest, BinaryIdentifyPacket) {
  const std::vector<std::uint8_t> expected{0x47, 0x5A, 0, 0, 4,    0,    0, 0, 0,    0,    0, 0,
                                           0,    0,    0, 0, 0,    0,    0, 0, 0,    0,    5, 0,
                                           1,    0,    0, 0, 0x1C, 0x10, 0, 0, 0xD2, 0x04, 0, 0};
  // The whole packet is compared byte for byte, zeros included, so a change in field size, order
  // or byte order fails here.
  EXPECT_EQ(VxComDiscoveryIdentify(1234).data(), expected);
}

// JSON does not allow a raw line feed inside a string. The function escapes those and leaves the
// ones between tokens, where they are plain white space.
TEST(DiscoveryMessagesTest, FixJsonFormatEscapesLineFeedsInsideQuotesOnly) {
  struct Case {
    std::string in, out;
  };
  // In the last case the first and third line feeds lie within quotes and are escaped, while the
  // second separates two strings and stays. A quote that is not closed leaves the text unchanged.
  const Case cases[] = {
      {"{\"a\":\"x\ny\"}", "{\"a\":\"x\\ny\"}"},
      {"{\n\"a\":1\n}", "{\n\"a\":1\n}"},
      {"plain", "plain"},
      {"\"open\nend", "\"open\nend"},
      {"\"a\n\"\n\"b\n\"", "\"a\\n\"\n\"b\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixJsonFormat(c.in), c.out);
  }
  const auto fixed = fixJsonFormat("{\"options\":\"KQ\nIA\",\"serial\":\"DEV1\"}");
  EXPECT_EQ(DiscoveredDevice(json::parse(fixed).as_object()).options(), "KQ\nIA");
}

}  // namespace
}  // namespace oxmira
