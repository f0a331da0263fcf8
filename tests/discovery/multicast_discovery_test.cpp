/*
 * Runs multicast discovery against UDP peers on this machine. A Responder thread answers requests
 * with prepared datagrams while the test thread drives either one MulticastDiscoveryInterface by
 * hand, through runPass, or a complete MulticastDiscovery pass. The tests check which answers are
 * accepted, which address a found device gets, how request ids and serials are formed, and how a
 * pass limits what it keeps. Real multicast needs its own network setup, so that test runs in a
 * child process and reports back through the exit code. Requests recorded by a Responder must be
 * read after its join, since its thread writes them without a lock.
 */
#include "discovery/multicast_discovery.h"
#include "discovery/multicast_discovery_interface.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "logging/throttle.h"

namespace oxmira {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

// A UDP peer on a local address that answers every request it receives with datagrams made from the
// request's text; it stops after `maxRequests` requests or when no request came for a while.
class Responder {
 public:
  using Reply = std::function<std::vector<std::string>(const std::string& request)>;

  // The socket is bound before the constructor returns, so a request sent right afterwards waits
  // in the socket even if the thread has not started to read. With port 0 the system picks a free
  // port, which port() then reports.
  Responder(const udp::endpoint& endpoint, Reply reply, int maxRequests = 1,
            std::function<void(udp::socket&)> setup = {})
      : socket_(context_) {
    socket_.open(endpoint.protocol());
    socket_.set_option(asio::socket_base::reuse_address(true));
    socket_.bind(endpoint);
    // Runs after the bind and before the thread starts, so `setup` has the socket to itself; the
    // multicast tests use it to join a group.
    if (setup) {
      setup(socket_);
    }
    // The thread outlives the constructor's parameters, so it takes over `reply`. It also keeps
    // `this`, which means a Responder must stay where it was built.
    thread_ = std::thread([this, reply = std::move(reply), maxRequests] {
      for (int i = 0; i < maxRequests; ++i) {
        std::array<char, 8192> buffer{};
        udp::endpoint sender;
        pollfd readable{socket_.native_handle(), POLLIN, 0};
        // Waiting with a timeout bounds join: without a request the thread ends after about a
        // second instead of blocking in the receive.
        if (::poll(&readable, 1, 1000) != 1) {
          return;  // no request for a second
        }
        boost::system::error_code error;
        const auto n = socket_.receive_from(asio::buffer(buffer), sender, 0, error);
        if (error) {
          return;
        }
        // Just the received length is stored, not the whole buffer.
        requests.emplace_back(buffer.data(), n);
        for (const auto& datagram : reply(requests.back())) {
          // The answers go back to the port the request came from. A failed send is ignored and
          // the next answer is tried.
          socket_.send_to(asio::buffer(datagram), sender, 0, error);
        }
      }
    });
  }
  // Joining here keeps the socket and the request list alive until the thread has finished;
  // destroying a thread that is still joinable would end the process.
  ~Responder() { join(); }
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  unsigned short port() const { return socket_.local_endpoint().port(); }

  std::vector<std::string> requests;

 private:
  asio::io_context context_;
  udp::socket socket_;
  std::thread thread_;
};

// An answer has to repeat the id of the request, otherwise the interface treats it as belonging to
// another pass.
std::string requestId(const std::string& request) {
  return boost::json::parse(request).as_object().at("id").as_string().c_str();
}

// Builds an answer with one device and one server. `extra` is inserted after the id and must start
// with a comma. The options hold a raw line feed, which is not valid JSON, so a parsed answer also
// shows that the text was repaired first.
std::string answer(const std::string& id, const std::string& serial, const std::string& extra = "",
                   const std::string& version = "3") {
  return R"({"request":"vx-discovery-answer","version":")" + version + R"(","id":")" + id + R"(")" + extra +
         R"(,"devices":[{"serial":")" + serial + R"(","options":"A
B"}],"servers":[{"uid":"u-)" +
         serial + R"(","type":"dataserver","addresses":["1.2.3.4","5.6.7.8"]}]})";
}

// Keeps order and duplicates, because both are part of what the tests compare.
std::vector<std::string> serials(const std::vector<DiscoveredDevice>& devices) {
  std::vector<std::string> result;
  for (const auto& d : devices) {
    result.push_back(d.serial());
  }
  return result;
}

// Polls until the responder is done, then closes and drains the interface like a discovery pass.
void runPass(asio::io_context& context, const std::shared_ptr<MulticastDiscoveryInterface>& interface,
             Responder& responder) {
  // The handlers run on this thread, inside poll, so there is no race with the test reading the
  // results.
  const auto end = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < end) {
    // A context that has run out of work is stopped, and poll would then return at once; restart
    // makes it usable again.
    context.restart();
    context.poll();
    std::this_thread::sleep_for(5ms);
  }
  // Once the responder has ended, all its answers are sent, and the poll that follows can pick up
  // what is still queued.
  responder.join();
  context.restart();
  context.poll();
  interface->close();
  // Pending handlers hold a shared pointer to the interface, so a count of 1 means that all of
  // them have run. This works because `interface` is passed by reference; a copy in this function
  // would keep the count above 1 and the loop would not end.
  while (interface.use_count() > 1) {
    context.restart();
    context.poll();
  }
  // The results are still readable after this call.
  interface->stopDiscovery();
}

TEST(MulticastDiscoveryInterfaceTest, CollectsAnswersAndSurvivesStrayDatagrams) {
  Responder responder(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), [](const std::string& request) {
    const auto id = requestId(request);
    return std::vector<std::string>{
        " " + answer(id, "DEV1"),      // not starting with '{': dropped, receiving goes on
        "",                            // empty datagram: skipped
        answer(id, "DEV2", "", "2"),   // outdated version: used
        answer("other-pass", "DEV3"),  // another pass's id: dropped
        R"({"request":"vx-discovery-request","version":"3","id":")" + id + R"("})",
        R"({"request":"vx-discovery-identify","version":"3","id":")" + id + R"(","devices":["DEV4"]})",
        answer(id, "DEV5", R"(,"origin":"myhost.example")", "4"),  // valid origin replaces the sender
        answer(id, "DEV6", R"(,"origin":"bad origin/../x")"),      // invalid origin: sender kept
        answer(id, "DEV7", ",\"origin\":\"" + std::string(300, 'a') + "\""),
        answer(id, "DEV8").substr(0, 40),                                   // truncated
        "[1,2,3]",                                                          // not a JSON object
        answer(id, "DEV9", ",\"pad\":\"" + std::string(5000, 'x') + "\""),  // cut to 4096 bytes
        answer(id, "DEV10"),
    };
  });
  asio::io_context context;
  const DiscoveryRequest request(3, "host-pass-1", DiscoveryType::all, {}, {});
  auto interface =
      MulticastDiscoveryInterface::makeShared(context, asio::ip::make_address("127.0.0.1"), 1, request);
  EXPECT_TRUE(interface->isLoopback());
  EXPECT_EQ(interface->groupAddress().to_string(), "127.0.0.1");
  interface->connect();
  ASSERT_TRUE(interface->isConnected());
  // The port is passed here because the responder received a free one from the system.
  interface->startDiscovery(responder.port());
  runPass(context, interface, responder);

  // The responder stops after one request, so this must hold before the element is read.
  ASSERT_EQ(responder.requests.size(), 1u);
  EXPECT_EQ(responder.requests[0], request.toJson());
  // Newest first: each accepted answer goes in front of the earlier ones. Servers come in the same
  // order, which is why index 3 belongs to DEV5 in both lists below.
  EXPECT_EQ(serials(interface->devicesFound()),
            (std::vector<std::string>{"DEV10", "DEV7", "DEV6", "DEV5", "DEV2"}));
  const auto& devices = interface->devicesFound();
  EXPECT_EQ(devices[0].address(), "127.0.0.1");
  EXPECT_EQ(devices[1].address(), "127.0.0.1");
  EXPECT_EQ(devices[2].address(), "127.0.0.1");
  EXPECT_EQ(devices[3].address(), "myhost.example");
  EXPECT_EQ(devices[3].senderAddress(), "127.0.0.1");
  // The raw line feed inside the quoted options arrived as part of the value.
  EXPECT_EQ(devices[0].options(), "A\nB");
  ASSERT_EQ(interface->serversFound().size(), 5u);
  for (const auto& server : interface->serversFound()) {
    EXPECT_EQ(server.addresses().size(), 1u);
  }
  EXPECT_EQ(interface->serversFound()[3].addresses(), std::vector<std::string>{"myhost.example"});

  // The second stop, after the one in runPass, empties both result lists.
  interface->stopDiscovery();
  EXPECT_TRUE(interface->devicesFound().empty());
  EXPECT_TRUE(interface->serversFound().empty());
}

TEST(MulticastDiscoveryInterfaceTest, ServersOnlyRequestKeepsServers) {
  Responder responder(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), [](const std::string& request) {
    return std::vector<std::string>{answer(requestId(request), "DEV1")};
  });
  asio::io_context context;
  // The answer carries a device as well, and the request even names one, but a servers request
  // discards devices.
  const DiscoveryRequest request(3, "id-2", DiscoveryType::servers, {"dev1"}, {});
  auto interface =
      MulticastDiscoveryInterface::makeShared(context, asio::ip::make_address("127.0.0.1"), 300, request);
  interface->connect();
  ASSERT_TRUE(interface->isConnected());
  // The low eight bits of the hop limit are used: 300 - 256 = 44.
  EXPECT_NE(interface->localEndpoint().port(), 0);  // hop limit 300 applied as 44 without failing the bind
  interface->startDiscovery(0);                     // the send fails (port 0); it is logged, nothing throws
  EXPECT_TRUE(interface->isConnected());
  // The failed send above did not reach the responder, so its one request is still available for
  // this call.
  interface->startDiscovery(responder.port());
  runPass(context, interface, responder);
  EXPECT_TRUE(interface->devicesFound().empty());
  ASSERT_EQ(interface->serversFound().size(), 1u);
  EXPECT_EQ(interface->serversFound()[0].uid(), "u-DEV1");
}

TEST(MulticastDiscoveryInterfaceTest, AddressesTargetsAndOrigins) {
  asio::io_context context;
  const DiscoveryRequest request(3, "id", {}, {});
  struct Case {
    const char* local;
    const char* group;
    bool loopback;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", true}, Case{"127.1.2.3", "127.0.0.1", true},
                        Case{"192.168.1.20", "239.253.1.1", false}, Case{"::1", "127.0.0.1", true},
                        Case{"fe80::1", "239.253.1.1", false}}) {
    auto interface =
        MulticastDiscoveryInterface::makeShared(context, asio::ip::make_address(c.local), 1, request);
    EXPECT_EQ(interface->groupAddress().to_string(), c.group) << c.local;
    EXPECT_EQ(interface->isLoopback(), c.loopback) << c.local;
  }
  // Binding to an address this machine does not have fails quietly.
  auto foreign =
      MulticastDiscoveryInterface::makeShared(context, asio::ip::make_address("192.0.2.77"), 1, request);
  // The address comes from a range reserved for documentation, so a machine is not expected to own
  // it. The failure shows in isConnected, not as an exception.
  foreign->connect();
  EXPECT_FALSE(foreign->isConnected());

  struct OriginCase {
    std::string origin;
    std::string expected;
  };
  const OriginCase origins[] = {
      {"", "10.0.0.9"},
      {"10.0.0.1", "10.0.0.1"},
      {"fe80::2", "fe80::2"},
      {"dev-1.lab.example", "dev-1.lab.example"},
      {"-bad.example", "10.0.0.9"},
      {"a..b", "10.0.0.9"},
      {"host name", "10.0.0.9"},
      {"x;rm -rf /", "10.0.0.9"},
      {std::string(254, 'a'), "10.0.0.9"},
      {std::string(64, 'a') + ".example", "10.0.0.9"},
  };
  for (const auto& c : origins) {
    EXPECT_EQ(MulticastDiscoveryInterface::answerAddress(c.origin, "10.0.0.9"), c.expected) << c.origin;
  }
}

constexpr InterfaceType kAll = InterfaceType(31);

// The lister ignores both filters and holds its own copy of the list, so it can be called after
// this function has returned.
MulticastDiscovery::LocalAddressLister fixedAddresses(std::vector<std::string> addresses) {
  return [addresses](InterfaceType, AddressType) { return addresses; };
}

TEST(MulticastDiscoveryTest, PassOverLoopbackAddressesListsEveryAnswer) {
  Responder responder(
      udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
      [](const std::string& request) {
        return std::vector<std::string>{answer(requestId(request), "DEV12001")};
      },
      2);
  // Both local addresses are loopback, so each sends its own request to the same responder, which
  // is why that one serves two requests.
  MulticastDiscovery discovery(kAll, {responder.port()}, 1, fixedAddresses({"127.0.0.1", "127.0.0.2"}));
  discovery.discoverAll(400ms);
  responder.join();
  ASSERT_EQ(responder.requests.size(), 2u);
  // One pass uses one id for all its interfaces.
  EXPECT_EQ(requestId(responder.requests[0]), requestId(responder.requests[1]));
  // The pass does not merge results: a device that answers on two interfaces is listed twice.
  EXPECT_EQ(serials(discovery.devicesFound()), (std::vector<std::string>{"DEV12001", "DEV12001"}));
  EXPECT_EQ(discovery.serversFound().size(), 2u);

  // Without local addresses a pass leaves the previous results.
  MulticastDiscovery none(kAll, {responder.port()}, 1, fixedAddresses({}));
  none.discoverAll(10s);
  EXPECT_TRUE(none.devicesFound().empty());
  // A text that is no address is not skipped; the parse error reaches the caller.
  EXPECT_THROW(MulticastDiscovery(kAll, {1}, 1, fixedAddresses({"not-an-address"})).discoverAll(10ms),
               boost::system::system_error);
}

TEST(MulticastDiscoveryTest, StopIsStickyAndSkipsTheWait) {
  MulticastDiscovery discovery(kAll, {9}, 1, fixedAddresses({"127.0.0.1"}));
  // Called before the pass starts: the stop request must persist and not be reset when discovery
  // begins.
  discovery.stop();
  const auto start = std::chrono::steady_clock::now();
  discovery.discoverServers(30s);
  // The wait asked for is 30 seconds, so finishing in under 10 shows that it was cut short, with
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(MulticastDiscoveryTest, RequestIdsAndDeviceIds) {
  MulticastDiscovery discovery(kAll, {}, 1, fixedAddresses({}));
  const auto a = discovery.generateId();
  const auto b = discovery.generateId();
  EXPECT_NE(a, b);
  // A prefix followed by a random UUID: the fixed 4 is the UUID version and [89ab] its variant.
  // The prefix must be the same for both ids, while the rest differs.
  const std::regex pattern("(.+)-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::smatch ma;
  std::smatch mb;
  ASSERT_TRUE(std::regex_match(a, ma, pattern)) << a;
  ASSERT_TRUE(std::regex_match(b, mb, pattern)) << b;
  EXPECT_EQ(ma[1].str(), mb[1].str());

  struct Case {
    const char* id;
    // The negative marks lie outside the range of a serial, so a call that returns a number where
    // an error is expected fails the comparison.
    std::int64_t serial;  // -1: prefix error, -2: number error
  };
  // The prefix is checked before the number and accepts mixed case. The largest 32-bit value
  // passes and one more is refused. Text after the digits is ignored, so dev1234x gives 1234.
  const Case cases[] = {{"1234", -1},
                        {"de", -1},
                        {"xyz1", -1},
                        {"dev", -2},
                        {"devX", -2},
                        {"dev4294967296", -2},
                        {"DEV4294967295", 4294967295},
                        {"Dev7", 7},
                        {"dev000", 0},
                        {"dev1234x", 1234}};
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(MulticastDiscovery::getDeviceSerial(c.id), c.serial) << c.id;
    } catch (const VXAPIException& e) {
      EXPECT_STREQ(e.what(), c.serial == -1 ? "Device ID must start with 'dev' or 'DEV'."
                                            : "Device ID must contain an unsigned 32-bit integer.")
          << c.id;
    }
  }
}

// Runs `body` in a child process inside a network namespace of its own, with loopback up and a veth
// pair 10.253.0.1 (veth0) / 10.253.0.2 (veth1) that carries the discovery group. Returns the child's
// exit code, or 77 when no namespace can be made here.
int inOwnNetworkNamespace(const std::function<int()>& body) {
  const pid_t child = ::fork();
  // The child leaves through _exit on each path, so it does not run the parent's exit handlers or
  // carry on with the remaining tests.
  if (child == 0) {
    // Affects the child alone; the parent keeps its normal network.
    if (::unshare(CLONE_NEWNET) != 0) {
      ::_exit(77);
    }
    // The shell inherits the new namespace. The commands are chained, so the first failure gives a
    // nonzero status and the test is skipped. The route sends the group's traffic out through
    // veth0, from where it arrives at veth1.
    const int setup = std::system(
        "ip link set lo up && ip link add veth0 type veth peer name veth1 && "
        "ip addr add 10.253.0.1/24 dev veth0 && ip addr add 10.253.0.2/24 dev veth1 && "
        "ip link set veth0 up && ip link set veth1 up && ip route add 239.253.1.1/32 dev veth0");
    if (setup != 0) {
      ::_exit(77);
    }
    int code = 1;
    // An exception must not leave this function in the child, where it would unwind into a second
    // copy of the test runner.
    try {
      code = body();
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit code and is reported as 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// Selects veth1 by its address, so the socket receives what is sent to the group through veth0.
std::function<void(udp::socket&)> joinGroupOnVeth1() {
  return [](udp::socket& socket) {
    socket.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.253.1.1"),
                                                      asio::ip::make_address_v4("10.253.0.2")));
  };
}

TEST(MulticastDiscoveryNetnsTest, MulticastPassAndIdentifyInOwnNamespace) {
  const int code = inOwnNetworkNamespace([] {
    Responder responder(
        udp::endpoint(asio::ip::address_v4::any(), 18019),
        [](const std::string& request) {
          return std::vector<std::string>{answer(requestId(request), "DEV12001")};
        },
        8, joinGroupOnVeth1());
    // The responder is already bound and in the group at this point; a request sent earlier would
    // be lost.
    MulticastDiscovery discovery(kAll, {18019}, 1);  // the machine's own address listing
    discovery.discoverDevices(500ms);
    responder.join();
    const auto& devices = discovery.devicesFound();
    // Failures are returned as distinct codes because an expectation failing in the child would
    // not be seen by the parent. Here the loopback answer has to come first in the list.
    if (devices.empty() || devices.front().address() != "127.0.0.1") {
      return 10;
    }
    const bool multicastAnswer = std::any_of(devices.begin(), devices.end(), [](const DiscoveredDevice& d) {
      // Searching backwards from position 0 can match at the start alone, so this is a prefix
      // test. It shows that an answer also came over the veth pair.
      return d.address().rfind("10.253.0.", 0) == 0;
    });
    if (!multicastAnswer) {
      return 11;
    }

    Responder packets(
        udp::endpoint(asio::ip::address_v4::any(), 8012),
        [](const std::string&) { return std::vector<std::string>{}; }, 1, joinGroupOnVeth1());
    MulticastDiscovery identifier(kAll, {18019}, 1);
    // A serial like 1234 is identified with the binary packet, sent to another port than the JSON
    // messages; dev3001 below gets the JSON form.
    identifier.identify("dev1234");
    packets.join();
    const auto expected = VxComDiscoveryIdentify(1234).data();
    if (packets.requests.empty() || packets.requests[0] != std::string(expected.begin(), expected.end())) {
      return 12;
    }
    // The first responder's socket is still open on this port, so the bind relies on the
    // reuse_address option that Responder sets.
    Responder json(
        udp::endpoint(asio::ip::address_v4::any(), 18019),
        [](const std::string&) { return std::vector<std::string>{}; }, 1, joinGroupOnVeth1());
    identifier.identify("dev3001");
    json.join();
    if (json.requests.empty() || json.requests[0].find("\"devices\":[\"DEV3001\"]") == std::string::npos) {
      return 13;
    }
    return 0;
  });
  // Missing privileges lead to a skip, not to a failure.
  if (code == 77) {
    GTEST_SKIP() << "cannot create a network namespace with a veth pair here (needs CAP_NET_ADMIN)";
  }
  EXPECT_EQ(code, 0);
}

// A flood of answers is bounded per pass in count and bytes. The end of a pass reports what it dropped with
// counts; the report is throttled, and what silenced passes dropped is added up for the next one.
TEST(MulticastDiscoveryInterfaceTest, PassKeepsABoundedNumberOfAnswersAndReportsWhatItDropped) {
  // The id and the serials DEV100 to DEV129 have constant length, so all 30 answers are equally
  // long and the byte counts can be computed from this one.
  const std::string sample = answer("flood", "DEV100");  // as long as each answer of the pass
  // One pass: a stray datagram, an answer that does not parse, then 30 answers.
  const auto pass = [&](std::size_t maxDatagrams, std::size_t maxBytes) {
    Responder responder(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                        [](const std::string& request) {
                          // The first text does not start with a brace and is dropped without
                          // using the limits. The second does, so it is kept and fails later, when
                          // it is parsed.
                          std::vector<std::string> answers{"stray", "{oops"};
                          for (int i = 0; i < 30; ++i)
                            answers.push_back(answer(requestId(request), "DEV" + std::to_string(100 + i)));
                          return answers;
                        });
    asio::io_context context;
    const DiscoveryRequest request(3, "flood", DiscoveryType::all, {}, {});
    auto interface =
        MulticastDiscoveryInterface::makeShared(context, asio::ip::make_address("127.0.0.1"), 1, request);
    // The limits must be in place before the answers arrive.
    interface->setPassLimits(maxDatagrams, maxBytes);
    interface->connect();
    EXPECT_TRUE(interface->isConnected());
    interface->startDiscovery(responder.port());
    runPass(context, interface, responder);
    return std::make_pair(interface->devicesFound().size(), interface->droppedDatagrams());
  };
  // Builds the expected report. Each pass contributes one stray datagram and one unparsable
  // answer, so those two counts equal the number of passes.
  const auto report = [&](std::size_t passes, std::size_t maxDatagrams, std::size_t maxBytes,
                          std::size_t answers) {
    return "Discovery dropped, in " + std::to_string(passes) + (passes == 1 ? " pass" : " passes") +
           " since the last report: answers beyond what a pass keeps (" + std::to_string(maxDatagrams) +
           " datagrams, " + std::to_string(maxBytes) + " bytes): " + std::to_string(answers) + " (" +
           std::to_string(answers * sample.size()) +
           " bytes); datagrams that were no JSON object: " + std::to_string(passes) +
           "; answers that did not parse: " + std::to_string(passes) + ".";
  };

  struct Case {
    std::size_t maxDatagrams;
    std::size_t maxBytes;
    std::size_t kept;
  };
  // "{oops" takes one of the datagrams kept, and its 5 bytes.
  for (const Case& c : {Case{5, 1 << 20, 4}, Case{1000, 3 * sample.size() + 10, 3}}) {
    // Without this, a report from an earlier pass could silence the one expected here.
    logging::detail::LoggerThrottle::clear();
    logging::testing::LogCapture capture;
    const auto [found, dropped] = pass(c.maxDatagrams, c.maxBytes);
    EXPECT_EQ(found, c.kept);
    EXPECT_EQ(dropped, 30 - c.kept);
    const std::string text = capture.text();
    // This report may also count what earlier passes of the process dropped unreported.
    ASSERT_NE(text.find("Discovery dropped, in "), std::string::npos) << text;
    // The first and the last occurrence are the same, so the report appears exactly once.
    EXPECT_EQ(text.find("Discovery dropped"), text.rfind("Discovery dropped")) << "one report per pass";
  }

  // A pass within the throttle's period says nothing; the next report counts both.
  logging::testing::LogCapture capture;
  // The last pass of the loop has just reported, which reset the counts and started the throttle's
  // period, so this pass is silent and its drops are carried over.
  pass(5, 1 << 20);
  EXPECT_EQ(capture.text().find("Discovery dropped"), std::string::npos) << capture.text();
  logging::detail::LoggerThrottle::clear();
  pass(5, 1 << 20);
  // Two passes with 30 - 4 = 26 dropped answers each give the 52.
  EXPECT_NE(capture.text().find(report(2, 5, 1 << 20, 52)), std::string::npos) << capture.text();
  // Leaves no throttle state behind that could silence messages in later tests of the same
  // process.
  logging::detail::LoggerThrottle::clear();
}

}  // namespace
}  // namespace oxmira
