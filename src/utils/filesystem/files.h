#pragma once
// The small file layer used instead of calling the file system directly: opening descriptors
// with stream open modes, whole-file reads as bytes, JSON or XML, JSON writes, JSON/property
// tree conversions, memory-image files, a cache of parsed XML files and folder creation.
// Failures name the path and say why (file_errors.h): FilesystemException, or Exception with the messages
// below. The readers take regular files only (regular_file.h): a pipe or a device is refused, never waited on.

#include <boost/filesystem/path.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/exception.h"

namespace oxmira {

// A failure on a file; the path is attached as error information tagged PathTag.
class FilesystemException : public Exception {
 public:
  FilesystemException(const boost::system::error_code& code, const std::string& path,
                      const std::string& message);
  const std::string& path() const;
};

// Stream open modes, combined into one 32-bit set.
namespace openmode {
inline constexpr uint32_t in = 1u << 0;
inline constexpr uint32_t out = 1u << 1;
inline constexpr uint32_t app = 1u << 2;
inline constexpr uint32_t trunc = 1u << 3;
inline constexpr uint32_t ate = 1u << 4;
inline constexpr uint32_t binary = 1u << 5;
// Exclusive creation: fails when the file exists.
inline constexpr uint32_t noreplace = 1u << 6;
}  // namespace openmode

// A descriptor owning the opened file, or an empty one with `result` set (22 in the generic
// category for an invalid mode, the operating-system error otherwise).
boost::iostreams::file_descriptor open(const boost::filesystem::path& path, uint32_t mode,
                                       boost::system::error_code& result);

std::string readBin(const boost::filesystem::path& path);
void readBinTo(const boost::filesystem::path& path, std::string& target);
boost::json::value readJson(const boost::filesystem::path& path);
void writeJson(const boost::filesystem::path& path, const boost::json::value& value);
boost::property_tree::ptree toPtree(const boost::json::value& value);
// Leaves come back as JSON strings (the property-tree writer writes every leaf as a string).
boost::json::value toJson(const boost::property_tree::ptree& tree);

// Fills `buffer` from a memory-image file of hexadecimal tokens ("@addr" sets the write
// position, runs of digits are bytes, "//" and "/* */" comments). Returns 0, 0x800E (syntax),
// 0x8010 (overflow) or 0x8011 (open or read failure); `highest` (may be null) receives the
// highest written extent.
uint32_t readMemFile(const std::string& name, uint8_t* buffer, uint32_t length, int32_t* highest);

// Throws Exception "Error loading file '<name>' or the file is empty." for a missing or empty file.
std::vector<uint8_t> readWholeFile(const std::string& name);

boost::property_tree::ptree readXml(const boost::filesystem::path& path, int flags);
// The parsed tree of an XML file, re-read when its last-write time changes. On the first call
// the other files of the same folder and extension are preloaded. Thread-safe; the tree stays
// valid for its holder when the file changes later.
std::shared_ptr<const boost::property_tree::ptree> readXmlCached(const boost::filesystem::path& path);

// Whether a file can be created in the folder; probes with a new, uniquely named file, so no
// existing file is ever touched.
bool isDirectoryWriteable(const boost::filesystem::path& folder);
// Creates the folder and its parents and checks it is writable; throws Exception 0x8011 "Could not create
// directory '<folder>': <why>." or "Could not access directory '<folder>': <why>.".
void makeDirectories(const boost::filesystem::path& folder);

}  // namespace oxmira
