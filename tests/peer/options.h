#pragma once
// Command line of the test peer:
//   test-peer --front binmsg|orch-capnp|orch-http [--devices dev1234[:MODEL][,dev5678[:MODEL]]]
//             [--revision 260720005] [--nx4] [--k7ver 26.07.2] [--schema 1.17.0]
//             [--kernel-proto capnp|binmsg] [--strict] [--clock-paused] [--plain-gets] [--bench]
//             [--emission-period US] [--log-limit BYTES|none] [--front-port PORT] [--bind ADDRESS]
//             [--sim [--transient TICKS]]

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oxmira::testpeer {

enum class FrontMode { Binmsg, OrchCapnp, OrchHttp };

// What a binary-message server says of itself; the `server` command changes it for later
// connections.
struct ServerIdentity {
  uint64_t revision = 260720005;
  bool nx4 = false;
  uint16_t year = 26;
  uint16_t month = 7;
  uint16_t patch = 2;
  bool plainGets = false;

  // "26.07.2"
  std::string versionText() const;
  // "vxDataServer V26.07 revision 260720005\n" (NX4: "vxServer ...")
  std::string helloLine() const;
  // Sets year, month and patch from "26.07.2"; false for any other form.
  bool setVersion(const std::string& text);
};

struct PeerOptions {
  FrontMode front = FrontMode::Binmsg;
  std::vector<std::string> devices{"dev1234"};  // lower case
  std::vector<std::string> models{""};          // per device: the simulated model ("" the default)
  bool sim = false;                             // simulated devices instead of the fixture's
  uint64_t transient = 0;                       // ticks of marked samples after a relevant change
  ServerIdentity server;
  std::string schema = "1.17.0";
  std::string kernelProto = "capnp";
  bool strict = false;
  bool clockPaused = false;
  bool bench = false;
  uint64_t emissionPeriodUs = 10'000;           // streams are served in steps of this period
  // The recorded events kept, in bytes of their lines (the newest; older ones are dropped): a bound for a peer
  // that serves a demo for days. The tests' harnesses ask for every event (`--log-limit none`).
  size_t logLimitBytes = size_t{4} << 20;
  // The front's port: 0 an ephemeral one. A fixed one lets a test start a server again where one was killed.
  uint16_t frontPort = 0;
  // The address every port listens on: 127.0.0.1, or an address of a network namespace a test made for a cut
  // link (the peer still connects nowhere).
  std::string bindAddress = "127.0.0.1";
};

// Raises std::invalid_argument with a usage text for anything it does not know.
PeerOptions parseOptions(int argc, char** argv);

}  // namespace oxmira::testpeer
