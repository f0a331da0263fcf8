// The AWG module's group resolution fed with hostile DEVICES texts (see awg_targets.h).

#include "awg_targets.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "errors/exception.h"
#include "modules/awg/awg_device.h"
#include "session/client_session.h"
#include "session/fake_client_connection.h"
#include "io/protocol/session/client/session_config.h"

namespace oxmira::fuzz {

namespace {

// The devices the double knows: two RMD and two WKFEB8 instruments.
void fillAwgDevices(testing::FakeClientConnection& connection, const std::string& devices) {
  // The two models allow a leader of either kind, and a group text can name devices of both.
  const struct {
    const char* serial;
    const char* model;
  } rows[] = {{"dev1", "RMDEN"}, {"dev2", "RMDEN"}, {"dev3", "WKFEB8"}, {"dev4", "WKFEB8"}};
  for (const auto& row : rows) {
    const std::string base = std::string("/") + row.serial;
    connection.texts[base + "/features/devtype"] = row.model;
    connection.texts[base + "/features/options"] = "";
    connection.integers[base + "/system/awg/channelgrouping"] = -1;
    connection.doubles[base + "/system/clocks/sampleclock/freq"] = 2.4e9;
  }
  connection.texts["/vx/mds/groups/0/devices"] = devices;
  connection.integers["/vx/mds/groups/0/status"] = 2;
}

// A grouping write names one device level and the grouping node.
bool isGroupingWrite(const std::string& call) {
  // The device name is what remains between prefix and node. "setInt
  // /dev1/system/awg/channelgrouping" leaves "dev1"; a deeper path leaves "dev1/x", whose slash
  // refuses it. The length test rules out an empty name and keeps the subtraction below from
  // wrapping.
  const std::string prefix = "setInt /";
  const std::string node = "/system/awg/channelgrouping";
  if (call.rfind(prefix, 0) != 0 || call.size() <= prefix.size() + node.size()) return false;
  if (call.compare(call.size() - node.size(), node.size(), node) != 0) return false;
  const std::string device = call.substr(prefix.size(), call.size() - prefix.size() - node.size());
  return device.find('/') == std::string::npos;
}

}  // namespace

void awgGroupList(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // Bit 0 picks the leader, bit 1 the flag given to updateDevices, and the upper six bits the
  // index: 0x07 means dev3, true and index 1.
  const uint8_t flags = data[0];
  const std::string devices(reinterpret_cast<const char*>(data + 1), size - 1);
  auto factory = std::make_shared<testing::FakeConnectionFactory>();
  testing::FakeClientConnection* fake = nullptr;
  // The lambda holds `devices` and `fake` by reference; both are declared before the session and
  // so outlive it.
  factory->prepare = [&](DataServerKind, testing::FakeClientConnection& connection) {
    fillAwgDevices(connection, devices);
    fake = &connection;
  };
  ClientSession session(
      "127.0.0.1", 8004, factory,
      SessionConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off),
      VX_API_LEVEL6);
  try {
    session.connect();
  } catch (const std::exception&) {
    return;
  }
  if (fake == nullptr) return;
  const std::string leader = (flags & 1) != 0 ? "dev3" : "dev1";
  try {
    detail::AwgDeviceAccessor accessor;
    accessor.reset(session, leader, AwgSequencerType::automatic);
    detail::AwgParams params;
    params.device = leader;
    params.index = flags >> 2;
    accessor.get()->updateDevices(params, (flags & 2) != 0);
    // Cores and core indices are parallel lists. Abort is used because no handler can swallow it.
    if (params.cores.size() != params.coreIndices.size()) std::abort();
  } catch (const Exception&) {
    // The system's own error: a failed group check or a device the server does not know.
  }
  // This runs after a refusal too, so writes made before the exception are also checked.
  for (const std::string& call : fake->calls) {
    if (call.rfind("setInt", 0) == 0 && !isGroupingWrite(call)) std::abort();
  }
}

}  // namespace oxmira::fuzz
