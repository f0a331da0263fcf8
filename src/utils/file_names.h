#pragma once
// File names from user text, write probes for folders, opening a folder in the desktop's file
// browser, source file names of throw sites, and checks of the platform the system runs on.

#include <boost/filesystem/path.hpp>
#include <string>

namespace oxmira {

// Removes, kind after kind, every "../", "/", "..\", "\", ":", "*", "?", '"', "|", "<" and ">",
// so that a name from outside can only name an entry of the folder it is joined to.
void sanitizeFilename(std::string& text);
// sanitizeFilename, then a name whose stem is a reserved device name (COM1-COM9, PRN) keeps
// only its extension.
void sanitizeInvalidFilename(std::string& text);

// Whether a file can be created for writing at `path`. A new file is created exclusively and
// removed again; an existing file is never truncated or removed, it is only checked for write
// access.
bool canCreateFileForWriting(const boost::filesystem::path& path);

// Shows the nearest existing folder of `path` in the desktop's file browser. The opener is
// started without a shell, the path as its single argument; false when there is nothing to
// show or no opener could be started.
bool browseTo(const std::string& path);
// The same with an explicit opener program (looked up in PATH when it has no '/').
bool browseTo(const std::string& path, const std::string& opener);

// Absolute names are returned unchanged; a name starting with "../" steps is resolved against
// the build folder (buildFolder()); other names are returned unchanged.
std::string makeCanonicalSourceFileName(const std::string& fileName);

// "linux64".
std::string getPlatformName();

// Fixed location of the instrument manifest on the maker's embedded instruments.
inline constexpr const char* kInstrumentManifestPath = "/opt/vx/Kestro/manifest.json";

// Whether the manifest's "device" member is "pz" (and, for the 64-bit check, its "platform"
// member is "linuxARM64"). Any failure answers false.
bool runningOnPzDevice(const std::string& manifestPath);
bool runningOnPz64Device(const std::string& manifestPath);
// The same for the fixed manifest path, computed once per process.
bool runningOnPzDevice();
bool runningOnPz64Device();

namespace detail {
// The path `browseTo` would show: the nearest existing ancestor (the folder holding a file);
// empty when nothing of the path exists.
boost::filesystem::path nearestExistingFolder(const boost::filesystem::path& path);
}  // namespace detail

}  // namespace oxmira
