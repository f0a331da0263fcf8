/*
 * Checks which record DeviceDiscovery builds for a device address and how that record reads back.
 * A Facade hands it a FakeSource with fixed server answers, so a test decides what a discovery
 * pass reports or whether it throws, and can read afterwards how many passes ran and for which
 * ids. Tests call find or findAll first, since these fill the records, and then read them with
 * get, getPropString, getPropInteger or getJson. errorOf turns an expected exception into a
 * message and code pair. One test uses a MulticastServerSource instead of the fake, and one calls
 * the ranking function directly on pairs of devices.
 */
#include "discovery/device_discovery.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "errors/exception.h"
#include "logging/log_capture.h"

namespace oxmira {
namespace {

// The text must hold a JSON object; keys left out fall to the defaults of DiscoveredDevice, so the
// tables below can pass `{}` or a single key.
DiscoveredDevice device(const std::string& json) {
  return DiscoveredDevice(boost::json::parse(json).as_object());
}
DiscoveredServer server(const std::string& json) {
  return DiscoveredServer(boost::json::parse(json).as_object());
}

// Fixed server answers, with a record of what was asked.
class FakeSource final : public DiscoveryServerSource {
 public:
  // A `failure` makes every pass for a device fail with it.
  explicit FakeSource(std::vector<DiscoveredServer> servers, std::string failure = {})
      : servers_(std::move(servers)), failure_(std::move(failure)) {}
  std::vector<DiscoveredServer> discoverServers() override {
    ++(*passes);
    return servers_;
  }
  std::vector<DiscoveredServer> discoverServersForDevice(const std::string& id) override {
    ++(*passes);
    // Recorded before the throw, so a failing pass still shows which id it was asked for.
    asked->push_back(id);
    if (!failure_.empty()) {
      throw std::runtime_error(failure_);
    }
    return servers_;
  }
  // The counters are shared pointers because the source itself is moved into DeviceDiscovery; a
  // test keeps its own reference and reads them there.
  std::shared_ptr<int> passes = std::make_shared<int>(0);
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

 private:
  std::vector<DiscoveredServer> servers_;
  std::string failure_;
};

// Owns the object under test together with the counters of the fake behind it.
struct Facade {
  explicit Facade(std::vector<DiscoveredServer> servers, std::string failure = {}) {
    auto fake = std::make_unique<FakeSource>(std::move(servers), std::move(failure));
    // Both counters must be taken before the move below: afterwards `fake` is null and reading
    // through it would be undefined.
    passes = fake->passes;
    asked = fake->asked;
    discovery = std::make_unique<DeviceDiscovery>(std::move(fake));
  }
  std::unique_ptr<DeviceDiscovery> discovery;
  std::shared_ptr<int> passes;
  std::shared_ptr<std::vector<std::string>> asked;
};

// Runs `f` and returns the message and numeric code of the Exception it throws. Other exception
// types pass through and fail the test. A call that does not throw yields a text that matches none
// of the expected messages, so it shows up as a plain mismatch.
template <typename F>
std::pair<std::string, std::uint32_t> errorOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return {e.what(), static_cast<std::uint32_t>(e.code().value())};
  }
  return {"<no exception>", 0};
}

TEST(DeviceDiscoveryTest, AddressFormsWithoutDiscovery) {
  Facade f({});
  auto& d = *f.discovery;
  // A prefixed host name gives both the serial, which becomes the id, and the host to connect to,
  // kept as written with its domain.
  EXPECT_EQ(d.find("pz-dev1234.local"), "DEV1234");
  // Ids are matched without regard to case: the record was stored as DEV1234 and is read here as
  // dev1234.
  EXPECT_EQ(d.getPropString("dev1234", "serveraddress"), "pz-dev1234.local");
  EXPECT_EQ(d.getPropInteger("DEV1234", "serverport"), 8004);
  EXPECT_EQ(d.getPropInteger("DEV1234", "apilevel"), 6);
  EXPECT_EQ(d.getPropString("DEV1234", "interfaces"), "PCIe");
  EXPECT_EQ(d.getPropInteger("DEV1234", "discoverable"), 0);

  // For a dotted address with a port the id is the address without the port, and no interface is
  // known.
  EXPECT_EQ(d.find("192.168.1.10:8004"), "192.168.1.10");
  EXPECT_EQ(d.getPropString("192.168.1.10", "serveraddress"), "192.168.1.10");
  EXPECT_EQ(d.getPropString("192.168.1.10", "interfaces"), "");
  // Four groups of digits are enough to count as an IP here; the 0 to 255 range of a group is not
  // checked.
  EXPECT_EQ(d.find("999.999.999.999:1"), "999.999.999.999");
  EXPECT_EQ(d.find("myhost:8005"), "MYHOST");
  EXPECT_EQ(d.getPropInteger("myhost", "serverport"), 8005);
  // A second find for the same host replaces its record: the port was 8005 after the line above
  // and is the default 8004 again now.
  EXPECT_EQ(d.find("myhost"), "MYHOST");
  EXPECT_EQ(d.getPropInteger("MYHOST", "serverport"), 8004);
  // Leading zeros of the serial are dropped for the id (0012 becomes 12), while the server address
  // keeps the spelling of the input.
  EXPECT_EQ(d.find("NX4-DEV0012.lan:9"), "DEV12");
  EXPECT_EQ(d.getPropString("dev12", "serveraddress"), "NX4-DEV0012.lan");
  EXPECT_EQ(d.getPropInteger("dev12", "apilevel"), 1);
  // The source must not have been asked: these address forms carry enough to build a record
  // without a discovery pass.
  EXPECT_EQ(*f.passes, 0);

  // Held as uint32_t so that make_pair below deduces the same pair type that errorOf returns.
  const std::uint32_t notFound = VX_ERROR_DEVICE_NOT_FOUND;
  struct Case {
    const char* address;
    const char* message;
  };
  const Case cases[] = {
      {"dev1234.local", "Use prefixed device name (e.g. 'pz-devNNN') in hostname context."},
      {"192.168.1.10", "Plain IP should be provided with explicit port number."},
      {"fe80::1", "Invalid device address ('fe80::1')."},
      {"", "Invalid device address ('')."},
      {"host:abc", "Invalid device address ('host:abc')."},
      // Numbers beyond their range are the user's text too: the system's exception, not a library's.
      {"myhost:99999", "Invalid port '99999' in device address."},
      {"dev99999999999", "Invalid serial '99999999999' in device address."},
      {"pz-dev1234.local:70000", "Invalid port '70000' in device address."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { d.find(c.address); }), std::make_pair(std::string(c.message), notFound))
        << c.address;
  }
  // get reads existing records, so an id that no earlier find stored ends in the same error code
  // as a bad address.
  EXPECT_EQ(errorOf([&] { d.get("DEV9"); }), std::make_pair(std::string("Device not found."), notFound));
}

// A serial that no data server reports, whether the pass ran without an answer or could not run, is reached
// by name resolution: the record holds what the serial tells, and no device text.
TEST(DeviceDiscoveryTest, SerialOnlyAddressesFallBackWhenNoDataServerReportsThem) {
  // Two ways to learn nothing: this source throws in each pass for a device, while the next one
  // completes with an empty server list.
  Facade failing({}, "socket trouble");
  Facade silent({});
  // A pass whose servers list other devices, or list it only from a server that is no data server, does not
  // report it either.
  Facade others(
      {server(R"({"uid":"A","type":"dataserver","addresses":["10.0.0.5"],"devices":[{"serial":"DEV7"}]})"),
       server(R"({"uid":"W","type":"webserver","addresses":["10.0.0.6"],"devices":[{"serial":"DEV42"}]})")});
  struct Case {
    const char* address;
    const char* id;
    const char* serverAddress;
    std::int64_t port, apiLevel;
    const char* interfaces;
  };
  // The serial decides server address, port, API level and interfaces. A port given by the user
  // still wins: dev1234:8010 keeps 8010 but gets API level 1 and USB from its serial, unlike
  // pz-dev1234.local above, whose prefix leads to level 6.
  const Case cases[] = {
      {"dev0042", "DEV42", "127.0.0.1", 8005, 1, "USB"},
      {"DEV3001", "DEV3001", "pz-dev3001", 8004, 6, "PCIe"},
      {"dev2000", "DEV2000", "127.0.0.1", 8004, 6, "USB\n1GbE"},
      {"dev15000", "DEV15000", "127.0.0.1", 8004, 6, ""},
      {"dev1234:8010", "DEV1234", "127.0.0.1", 8010, 1, "USB"},
  };
  for (Facade* f : {&failing, &silent, &others}) {
    auto& d = *f->discovery;
    for (const auto& c : cases) {
      EXPECT_EQ(d.find(c.address), c.id);
      EXPECT_EQ(d.getPropString(c.id, "serveraddress"), c.serverAddress) << c.address;
      EXPECT_EQ(d.getPropInteger(c.id, "serverport"), c.port) << c.address;
      EXPECT_EQ(d.getPropInteger(c.id, "apilevel"), c.apiLevel) << c.address;
      EXPECT_EQ(d.getPropString(c.id, "interfaces"), c.interfaces) << c.address;
      EXPECT_EQ(d.getPropInteger(c.id, "discoverable"), 0) << c.address;
      EXPECT_EQ(d.getPropString(c.id, "devicetype"), "");
    }
    // The source is asked once per find, with the normalised id (dev0042 arrives as DEV42), and
    // the property reads in between cause no further pass. This has to be checked before the dev7
    // lookup below, which adds another entry for `others`.
    EXPECT_EQ(*f->asked, (std::vector<std::string>{"DEV42", "DEV3001", "DEV2000", "DEV15000", "DEV1234"}));
  }
  // The counterpart to the cases above: the same source does report DEV7 from a data server, so
  // its record comes from discovery and is marked discoverable.
  EXPECT_EQ(others.discovery->find("dev7"), "DEV7");
  EXPECT_EQ(others.discovery->getPropString("DEV7", "serveraddress"), "10.0.0.5");
  EXPECT_EQ(others.discovery->getPropInteger("DEV7", "discoverable"), 1);
}

// A pass that could not run is told in one warning: why, that the device is reached by name resolution, and
// where its data server is taken to be; the reason and the fall-back sentence follow one another as they are.
TEST(DeviceDiscoveryTest, AFailedPassIsToldWithItsReasonAndTheAddressTaken) {
  // The reasons differ in their final punctuation and both end in a blank, which shows that the
  // message is joined to the next sentence without trimming or adding a separator.
  for (const std::string reason : {"socket trouble. ", "socket trouble: "}) {
    SCOPED_TRACE(reason);
    Facade failing({}, reason.c_str());
    // The capture has to exist before find runs, because the warning is logged during that call.
    logging::testing::LogCapture log;
    EXPECT_EQ(failing.discovery->find("dev2000"), "DEV2000");
    EXPECT_NE(log.text().find("Discovery failed: " + reason + "Will fall back to access device by name "
                              "resolution. The data server of DEV2000 is taken to be at 127.0.0.1:8004 (API level "
                              "6)."),
              std::string::npos)
        << log.text();
  }
}

// Over the multicast source: a pass that no local address could send, and one that was sent and got no
// answer, both keep the serial's record. (local addresses)
TEST(DeviceDiscoveryTest, MulticastPassesThatFindNothingFallBack) {
  const std::vector<std::vector<std::string>> cases{{}, {"127.0.0.1"}};
  for (const auto& addresses : cases) {
    // Port 9 (discard): nothing answers a discovery request there.
    DeviceDiscovery d(std::make_unique<MulticastServerSource>(
        std::vector<std::uint16_t>{9}, std::chrono::milliseconds(50),
        [addresses](InterfaceType, AddressType) { return addresses; }));
    EXPECT_EQ(d.find("dev2000"), "DEV2000");
    EXPECT_EQ(d.getPropString("DEV2000", "serveraddress"), "127.0.0.1");
    EXPECT_EQ(d.getPropInteger("DEV2000", "discoverable"), 0);
  }
}

TEST(DeviceDiscoveryTest, FindPrefersTheConnectedServerAndBestCandidate) {
  // The options text starts and ends with a line feed; the second half of the test checks that
  // these give no empty entries.
  const auto entry =
      R"({"serial":"DEV12001","type":"KVT","interfaces":["1GbE"],"connected":"none","available":1,
                         "options":"\nAWG\nPLL\n","firmwareRev":7,"minServRev":3})";
  // The connected server lists the device with its own interfaces; another server lists it too.
  const auto connectedEntry =
      R"({"serial":"dev12001","type":"KVT","interfaces":["USB","1GbE"],"connected":"USB",
                                  "connectedServerUid":"B","options":""})";
  Facade f(
      {server(R"({"uid":"W","type":"webserver","addresses":["9.9.9.9"],"devices":[{"serial":"DEV12001"}]})"),
       server(
           std::string(R"({"uid":"A","type":"dataserver","addresses":["10.0.0.5","127.0.0.1"],"devices":[)") +
           entry + "]}"),
       server(std::string(R"({"uid":"B","type":"DataServer","addresses":["10.0.0.7"],"serverVersion":"26.4",
                                    "minClientRev":11,"devices":[)") +
              connectedEntry + "]}")});
  auto& d = *f.discovery;
  EXPECT_EQ(d.find("dev12001:8123"), "DEV12001");
  const auto p = d.get("dev12001");
  EXPECT_EQ(p.serveraddress, "10.0.0.7");
  EXPECT_EQ(p.serverport, 8004);  // a record filled from discovery forgets the given port
  EXPECT_TRUE(p.discoverable);
  EXPECT_EQ(p.connected, "USB");
  EXPECT_EQ(p.serverversion, "26.4");
  EXPECT_EQ(p.minclientrev, 11u);
  // An empty options text becomes a list with one empty string, not an empty list.
  EXPECT_EQ(p.options, std::vector<std::string>{""});
  EXPECT_EQ(d.getPropString("DEV12001", "interfaces"), "USB\n1GbE");
  // In the JSON form that single empty entry is written as a plain empty string instead of an
  // array.
  EXPECT_NE(d.getJson("DEV12001").find("\"options\": \"\""), std::string::npos);

  // Without a connected server every address of every data server is a candidate; 127.0.0.1 wins.
  Facade g({server(
      std::string(R"({"uid":"A","type":"dataserver","addresses":["10.0.0.5","127.0.0.1"],"devices":[)") +
      entry + "]}")});
  EXPECT_EQ(g.discovery->find("dev12001"), "DEV12001");
  const auto q = g.discovery->get("DEV12001");
  EXPECT_EQ(q.serveraddress, "127.0.0.1");
  EXPECT_EQ(q.options, (std::vector<std::string>{"AWG", "PLL"}));
  EXPECT_EQ(q.firmwarerev, 7u);
  EXPECT_EQ(q.minserverrev, 3u);
  EXPECT_EQ(g.discovery->getPropInteger("DEV12001", "available"), 1);
  EXPECT_EQ(g.discovery->getPropString("DEV12001", "options"), "AWG\nPLL");
}

// The comparison answers whether `a` is strictly better than `b`. Equal candidates must give false
// in both directions, as an ordering used for sorting or picking a best element requires.
TEST(DeviceDiscoveryTest, ConnectPriorityRules) {
  struct Case {
    const char* a;
    const char* b;
    bool aBetter;
  };
  const Case cases[] = {
      {R"({"connectedServerUid":"x"})", R"({})", true},
      {R"({})", R"({"connectedServerUid":"x"})", false},
      {R"({"connected":"none"})", R"({"connected":"USB","interfaces":["USB"]})", true},
      {R"({"connected":"USB","interfaces":["PCIe","USB"]})", R"({"connected":"USB","interfaces":["USB"]})",
       true},
      {R"({"connected":"USB","interfaces":["USB"]})", R"({"connected":"USB","interfaces":["EoUSB"]})", false},
      // A candidate without interfaces ranks lowest instead of having no best interface.
      {R"({"connected":"USB","interfaces":[]})", R"({"connected":"USB","interfaces":["1GbE"]})", false},
      {R"({"connected":"USB","interfaces":["1GbE"]})", R"({"connected":"USB","interfaces":[]})", true},
      {R"({"connected":"USB","interfaces":[]})", R"({"connected":"USB","interfaces":[]})", false},
      {R"({"address":"127.0.0.1"})", R"({"address":""})", true},
      {R"({"address":""})", R"({"address":"10.1.1.1"})", true},
      {R"({"address":"10.1.1.1"})", R"({"address":"10.1.1.2"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::deviceConnectPrioCompare(device(c.a), device(c.b)), c.aBetter) << c.a << " vs " << c.b;
  }
}

TEST(DeviceDiscoveryTest, FindAllMergesSortsAndMergesPzInterfaces) {
  Facade f({server(R"({"uid":"S1","type":"dataserver","addresses":["10.0.0.1"],"devices":[
                 {"serial":"DEV100","type":"KVT","address":"a1","interfaces":["PCIe","1GbE","USB"]},
                 {"serial":"DEV3001","type":"PZEN","address":"a1","interfaces":["USB"],"connectedServerUid":"S2",
                  "connected":"USB"},
                 {"serial":"DEV99","type":"RMD"}]})"),
            server(R"({"uid":"S2","type":"dataserver","addresses":["10.0.0.2","10.0.0.3"],"devices":[
                 {"serial":"DEV3001","type":"PZ","interfaces":["1GbE","PCIe","USB"]},
                 {"serial":"DEV100","type":"XX"},
                 {"serial":"DEV1000","type":"KVT"}]})"),
            server(R"({"uid":"W","type":"webserver","devices":[{"serial":"DEV5"}]})")});
  auto& d = *f.discovery;
  // Ids are ordered by serial number; sorting them as text would put DEV99 last. DEV100 and
  // DEV3001 are listed by two servers but appear once, and DEV5 is absent because a web server is
  // its sole source.
  EXPECT_EQ(d.findAll(), (std::vector<std::string>{"DEV99", "DEV100", "DEV1000", "DEV3001"}));
  EXPECT_EQ(d.getPropString("DEV100", "devicetype"), "KVT");  // the first listing wins
  // The listing has PCIe first, yet the record is in this type's priority order. The Pz device
  // below uses a different order, with PCIe ahead of USB.
  EXPECT_EQ(d.getPropString("DEV100", "interfaces"), "USB\n1GbE\nPCIe");
  // S1 lists this device too, but its entry names S2 as the connected server, so the address is
  // the first one of S2.
  EXPECT_EQ(d.getPropString("DEV3001", "serveraddress"), "10.0.0.2");
  // Pz: union over the listings in priority order, one interface per rank.
  EXPECT_EQ(d.getPropString("DEV3001", "interfaces"), "PCIe\nUSB\n1GbE");
  EXPECT_THROW(d.get("DEV5"), VXAPIException);
  // A property is looked up by name and type together: asking for a text property as an integer is
  // reported as not found, with the general command error code.
  EXPECT_EQ(errorOf([&] { d.getPropInteger("DEV99", "serveraddress"); }),
            std::make_pair(std::string("Property 'serveraddress' of type Integer not found."),
                           static_cast<std::uint32_t>(VX_ERROR_COMMAND)));
  // Unlike device ids, property names are case sensitive.
  EXPECT_THROW(d.getPropInteger("DEV99", "Serverport"), VXAPIException);
  EXPECT_EQ(errorOf([&] { d.getPropString("DEV99", "serverport"); }).first,
            "Property 'serverport' of type String not found.");

  // Records of earlier passes stay when a later pass does not list the device again.
  d.find("myhost");
  EXPECT_NO_THROW(d.get("DEV1000"));
}

TEST(DeviceDiscoveryTest, JsonRecordWritesEveryPropertyAsText) {
  Facade f({});
  f.discovery->find("blq-dev22001.local");
  const auto json = boost::json::parse(f.discovery->getJson("DEV22001")).as_object();
  // The keys are compared in sequence, which works because boost::json::object iterates in
  // insertion order. Adding or moving a property in getJson therefore needs the same change here.
  const char* keys[] = {"timestamp", "deviceid",      "devicetype",   "serveraddress", "serverport",
                        "apilevel",  "serverversion", "minclientrev", "discoverable",  "interfaces",
                        "connected", "available",     "owner",        "status",        "statusflags",
                        "options",   "firmwarerev",   "minserverrev"};
  // This has to stop the test on a mismatch, otherwise the loop could index past the end of
  // `keys`.
  ASSERT_EQ(json.size(), std::size(keys));
  std::size_t i = 0;
  for (const auto& entry : json) {
    EXPECT_EQ(entry.key(), keys[i++]);
  }
  // Numbers and booleans come out as JSON strings; interfaces is an array, and options without
  // content is an empty string.
  EXPECT_EQ(json.at("serverport"), "8004");
  EXPECT_EQ(json.at("discoverable"), "false");
  EXPECT_EQ(json.at("interfaces"), (boost::json::array{"USB", "1GbE"}));
  EXPECT_EQ(json.at("options"), "");
}

}  // namespace
}  // namespace oxmira
