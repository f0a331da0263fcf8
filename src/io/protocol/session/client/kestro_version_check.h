#pragma once
// The product-version check that every connection runs against the server's calendar version during its
// handshake. Only year and month take part: servers and clients of one release line speak to each other
// whatever their patch and build.

#include <cstdint>
#include <string>

namespace oxmira {

class CalVer;

// What a connection does when the server's product version differs from the client's.
enum class OnKestroVersionMismatch : uint8_t {
  // Accept a server of another product version.
  accept = 0,
  // Refuse it with ApiVersionMismatchException; every non-zero value counts as this one.
  raise = 1,
};

// Where the data-server update hint sends the user: a description, not a web address, since the place of the
// maker's downloads changes with the installation.
inline constexpr const char* kestroDownloadPage = "the Kestro download page of the instrument maker";

// True when the server's year and month equal the client's.
bool versionMatches(const CalVer& server);

// Returns for mode `accept` or a matching server; otherwise throws ApiVersionMismatchException (0x800C) whose
// message names both versions and tells which side to update.
void checkVersionMatch(const CalVer& server, OnKestroVersionMismatch mode);

// The refusal of a data server whose revision is below `minimum` (the text form of `CalVer`): "The Data Server
// version is below <minimum>. Please update the Oxmira Data Server.".
std::string revisionBelowMinimumMessage(const CalVer& minimum);

}  // namespace oxmira
