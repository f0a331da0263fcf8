#pragma once
// The kernels behind an orchestrator front: the server kernel `vx` and one per device, each on a
// port of its own. Their uids are fixed and ordered (vx ...0001, then the devices in the order of
// --devices) so tests can check the order in which a client visits them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "le_packer.h"

namespace oxmira::testpeer {

struct Kernel {
  std::string name;    // "vx", "dev1234"
  std::string device;  // "" for the server kernel
  std::string uid;     // canonical UUID text
  std::string schema;  // the Session schema version it announces
  std::string proto = "capnp";  // capnp, or binmsg (text hello, frames)
  bool remote = false;
  std::string host;     // descriptor host; empty: by `remote`
  std::string version;  // descriptor version; empty: the schema text
  uint16_t port = 0;

  // A kernel that is not remote names a loopback address where nothing listens: the client must
  // use its own host, and one that wrongly takes this one meets a refused connection.
  std::string descriptorHost() const;
  std::string descriptorVersion() const { return version.empty() ? schema : version; }
  // The first path token of the nodes this kernel holds ("dev1234", "vx"): its answers hold no other node.
  std::string root() const { return device.empty() ? name : device; }
  // The prefix that relative paths resolve against ("/dev1234/", "/vx/").
  std::string pathPrefix() const { return "/" + root() + "/"; }
};

// "00000000-0000-4000-8000-00000000000n"
std::string kernelUidText(uint64_t n);
// The 16 bytes of canonical UUID text; nullopt for any other text.
std::optional<Bytes> uidBytes(std::string_view text);

// Applies `key=value` words of the `kernel` command: schema=, proto=capnp|binmsg, uid=,
// remote=0|1, host=, version=. Raises std::invalid_argument naming what is wrong.
void applyKernelSettings(Kernel& kernel, const std::vector<std::string>& words);

// Major, minor, patch of "1.17.0"; nullopt for anything else.
std::optional<std::vector<uint64_t>> parseSchemaVersion(std::string_view text);

}  // namespace oxmira::testpeer
