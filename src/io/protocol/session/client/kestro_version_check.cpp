#include "io/protocol/session/client/kestro_version_check.h"

#include <fmt/format.h>

#include <string>

#include "errors/client_exceptions.h"
#include "version/version.h"

namespace oxmira {

namespace {

constexpr const char* clientUpdateHint =
    "Please update the Kestro client to the newer version by installing the corresponding "
    "Python/MATLAB/C/.NET API of Kestro software.";
const std::string serverUpdateHint =
    std::string("Please update the Kestro data-server to the newer version by installing the corresponding Kestro "
                "software package available at ") +
    kestroDownloadPage + ".";

}  // namespace

bool versionMatches(const CalVer& server) {
  const CalVer client = getKestroVersion();
  return server.year() == client.year() && server.month() == client.month();
}

void checkVersionMatch(const CalVer& server, OnKestroVersionMismatch mode) {
  if (mode == OnKestroVersionMismatch::accept || versionMatches(server)) {
    return;
  }
  const CalVer client = getKestroVersion();
  throwWithLocation(ApiVersionMismatchException(fmt::format(
      "Version mismatch detected. The server is at Kestro version '{}' but the client is at Kestro version "
      "'{}'. {}",
      toString(server), toString(client), client < server ? clientUpdateHint : serverUpdateHint)));
}

std::string revisionBelowMinimumMessage(const CalVer& minimum) {
  return fmt::format("The Data Server version is below {}. Please update the Oxmira Data Server.", toString(minimum));
}

}  // namespace oxmira
