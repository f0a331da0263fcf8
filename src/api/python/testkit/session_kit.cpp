// The session part of the kit: gets made from C++ in the Python process, the baselines that the Python
// benchmarks set the server object's gets beside, all run without the interpreter lock:
// - a native session made as the server object makes its own (same configuration, same fallback from the
//   binary-message protocol to the broker);
// - the broker connection alone on an event loop of the calling thread, the leanest get a C++ program makes
//   over the orchestrator and Cap'n Proto.
#include <kj/async-io.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "api/python/testkit/testkit.h"
#include "io/protocol/session/broker/client/broker_connection.h"
#include "io/protocol/session/client/session_config.h"
#include "session/client_session.h"
#include "utils/kj/hopefully.h"
#include "utils/path/node_path.h"

namespace py = pybind11;

namespace oxmira::testkit {
namespace {

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct SessionGets {
  // Seconds of each get, in order.
  std::vector<double> seconds;
  // CPU seconds of the whole process over all gets (every thread, the event loop's included).
  double cpu = 0;
};

const SessionConfig kSessionKitConfig(ReportStreamingError::report, OnKestroVersionMismatch::raise,
                                      KvtVectorParsing::off);

// `count` calls of `get` after `warmup` untimed ones.
template <typename Get>
SessionGets timeGets(int count, int warmup, Get&& get) {
  SessionGets gets;
  for (int i = 0; i < warmup; ++i) {
    get();
  }
  gets.seconds.reserve(static_cast<size_t>(count));
  const double cpu = processCpuSeconds();
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    get();
    gets.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  gets.cpu = processCpuSeconds() - cpu;
  return gets;
}

SessionGets sessionGetDoubles(const std::string& host, uint16_t port, const std::string& path, int count,
                              int warmup) {
  py::gil_scoped_release release;
  ClientSession session(host, port, kSessionKitConfig, VX_API_LEVEL6);
  session.connect();
  const NodePath node(path);
  return timeGets(count, warmup, [&] { (void)session.getDouble(node); });
}

SessionGets brokerGetDoubles(const std::string& host, uint16_t port, const std::string& path, int count,
                             int warmup) {
  py::gil_scoped_release release;
  kj::AsyncIoContext io = kj::setupAsyncIo();
  BrokerClientConnection broker(io.provider->getNetwork(), io.provider->getTimer(), kSessionKitConfig);
  broker.connect(host, port, VX_API_LEVEL6).wait(io.waitScope).unwrap();
  const NodePath node(path);
  return timeGets(count, warmup, [&] { (void)broker.getDoubleData(node).wait(io.waitScope).unwrap(); });
}

using GetRoad = SessionGets (*)(const std::string&, uint16_t, const std::string&, int, int);

struct GetRoadEntry {
  const char* name;
  GetRoad road;
  const char* doc;
};

constexpr GetRoadEntry kGetRoads[] = {
    {"session_get_doubles", &sessionGetDoubles,
     "Seconds of each of `count` getDouble calls of a native session, and the process CPU seconds of them all."},
    {"broker_get_doubles", &brokerGetDoubles,
     "The same for the broker connection alone on an event loop of the calling thread (an orchestrator port)."},
};

const TestkitRegistration sessionKit([](py::module_& m) {
  for (const GetRoadEntry& entry : kGetRoads) {
    m.def(
        entry.name,
        [road = entry.road](const std::string& host, uint16_t port, const std::string& path, int count,
                            int warmup) {
          SessionGets gets = road(host, port, path, count, warmup);
          return py::make_tuple(gets.seconds, gets.cpu);
        },
        py::arg("host"), py::arg("port"), py::arg("path"), py::arg("count"), py::arg("warmup") = 100, entry.doc);
  }
});

}  // namespace
}  // namespace oxmira::testkit
