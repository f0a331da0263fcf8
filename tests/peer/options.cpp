/*
 * Turns the command line into a PeerOptions value and renders or parses the server version that a
 * peer reports. The parser walks the arguments once, overwriting defaults as it goes, and checks
 * rules that span several options only after the walk, so options may come in any order. Every
 * rejection throws std::invalid_argument with the reason followed by the usage text, so a caller
 * gets either complete options or an exception.
 */
#include "options.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "text_util.h"

namespace oxmira::testpeer {

namespace {

constexpr const char* kUsage =
    "usage: test-peer --front binmsg|orch-capnp|orch-http [--devices dev1234[:MODEL][,dev5678[:MODEL]]] "
    "[--revision N] [--nx4] [--k7ver YY.MM.P] [--schema X.Y.Z] [--kernel-proto capnp|binmsg] "
    "[--strict] [--clock-paused] [--plain-gets] [--bench] [--emission-period US] [--log-limit BYTES|none] "
    "[--front-port PORT] [--bind ADDRESS] [--sim [--transient TICKS]]";

// Bounds of the stream step: finer steps would leave the peer no time between them, coarser ones
// would outlast the clients' poll time-outs.
constexpr uint64_t kMinEmissionPeriodUs = 100;
constexpr uint64_t kMaxEmissionPeriodUs = 1'000'000;

// Being noreturn, it lets callers dereference a parsed number right after the check that calls it.
[[noreturn]] void usage(const std::string& why) {
  throw std::invalid_argument(why + "\n" + kUsage);
}

}  // namespace

std::string ServerIdentity::versionText() const {
  // Only the month is padded: 26, 7, 2 gives "26.07.2".
  return fmt::format("{}.{:02}.{}", year, month, patch);
}

std::string ServerIdentity::helloLine() const {
  // The patch number is left out, and the newline is part of the returned text.
  return fmt::format("{} V{}.{:02} revision {}\n", nx4 ? "vxServer" : "vxDataServer", year, month, revision);
}

bool ServerIdentity::setVersion(const std::string& text) {
  const auto parts = split(text, '.');
  if (parts.size() != 3) return false;
  const auto y = parseUnsigned(parts[0]);
  const auto m = parseUnsigned(parts[1]);
  const auto p = parseUnsigned(parts[2]);
  // All three parts are checked before any is stored, so a refused text leaves the old version
  // whole. The limit of 0xffff keeps the casts below from cutting digits off.
  if (!y || !m || !p || *y > 0xffff || *m > 0xffff || *p > 0xffff) return false;
  year = static_cast<uint16_t>(*y);
  month = static_cast<uint16_t>(*m);
  patch = static_cast<uint16_t>(*p);
  return true;
}

PeerOptions parseOptions(int argc, char** argv) {
  PeerOptions options;
  bool frontGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advances `i` past the value it returns, so each option calls it once and keeps the result
    // for its error text.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--front") {
      const auto v = value();
      if (v == "binmsg") {
        options.front = FrontMode::Binmsg;
      } else if (v == "orch-capnp") {
        options.front = FrontMode::OrchCapnp;
      } else if (v == "orch-http") {
        options.front = FrontMode::OrchHttp;
      } else {
        usage("unknown front mode " + v);
      }
      // `front` has a default, so its value alone could not show that the option was missing.
      frontGiven = true;
    } else if (arg == "--devices") {
      // The lists replace the default device instead of extending it, and a repeated option
      // replaces the earlier one.
      options.devices.clear();
      options.models.clear();
      for (const auto& entry : split(value(), ',', true)) {
        const auto colon = entry.find(':');
        // Both lists grow together, so an index means the same device in each. "DEV1234:abc" gives
        // "dev1234" and "ABC"; without a colon, substr takes the whole entry and the model stays
        // empty.
        options.devices.push_back(toLower(entry.substr(0, colon)));
        options.models.push_back(colon == std::string::npos ? std::string() : toUpper(entry.substr(colon + 1)));
      }
    } else if (arg == "--sim") {
      options.sim = true;
    } else if (arg == "--transient") {
      const auto v = value();
      const auto n = parseUnsigned(v);
      if (!n) usage("bad --transient " + v);
      options.transient = *n;
    } else if (arg == "--revision") {
      const auto v = value();
      const auto n = parseUnsigned(v);
      if (!n) usage("bad revision " + v);
      options.server.revision = *n;
    } else if (arg == "--nx4") {
      options.server.nx4 = true;
    } else if (arg == "--k7ver") {
      const auto v = value();
      if (!options.server.setVersion(v)) usage("bad --k7ver " + v);
    } else if (arg == "--schema") {
      options.schema = value();
    } else if (arg == "--kernel-proto") {
      options.kernelProto = value();
      if (options.kernelProto != "capnp" && options.kernelProto != "binmsg") {
        usage("unknown kernel protocol " + options.kernelProto);
      }
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--clock-paused") {
      options.clockPaused = true;
    } else if (arg == "--plain-gets") {
      options.server.plainGets = true;
    } else if (arg == "--bench") {
      options.bench = true;
    } else if (arg == "--emission-period") {
      const auto v = value();
      const auto n = parseUnsigned(v);
      // Both bounds are themselves accepted: 100 and 1000000 pass, 99 does not.
      if (!n || *n < kMinEmissionPeriodUs || *n > kMaxEmissionPeriodUs) usage("bad --emission-period " + v);
      options.emissionPeriodUs = *n;
    } else if (arg == "--log-limit") {
      const auto v = value();
      const auto n = parseUnsigned(v);
      // The word is tested before the failed parse is, or "none" would be refused as a bad number.
      if (v == "none") {
        options.logLimitBytes = std::numeric_limits<size_t>::max();
      } else if (!n || *n > std::numeric_limits<size_t>::max()) {
        usage("bad --log-limit " + v);
      } else {
        options.logLimitBytes = static_cast<size_t>(*n);
      }
    } else if (arg == "--front-port") {
      const auto v = value();
      const auto n = parseUnsigned(v);
      // Zero is refused here; an ephemeral port is had by leaving the option out.
      if (!n || *n == 0 || *n > 0xffff) usage("bad --front-port " + v);
      options.frontPort = static_cast<uint16_t>(*n);
    } else if (arg == "--bind") {
      options.bindAddress = value();
    } else {
      usage("unknown argument " + std::string(arg));
    }
  }
  if (!frontGiven) usage("--front is required");
  const bool modelsNamed =
      std::any_of(options.models.begin(), options.models.end(), [](const std::string& m) { return !m.empty(); });
  // Checked after the loop so that `--sim` may follow the options that need it. An explicit
  // `--transient 0` equals the default and passes without it.
  if (!options.sim && (modelsNamed || options.transient > 0)) usage("device models and --transient need --sim");
  return options;
}

}  // namespace oxmira::testpeer
