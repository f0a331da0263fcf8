#pragma once
// The folder of parsed waveform files. Every parse is kept as an ELF entry file named by the SHA-1 digest of
// the file's content ("csv<40 hex digits>.wave"), listed in an index ("index", a Boost.Serialization text
// archive), so that a later load of a file with the same content, in this compilation or a later one, reads
// the stored result instead of parsing the text. A size budget evicts the least recently used entries;
// entries this parser made or served are never evicted by it.
//
// The folder and everything in it are outside input. The folder is the user's own: it is made with mode 0700,
// and a symbolic link, a folder of another user or one writable by group or others keeps the cache off (with
// a warning). Entry files and the index are written under fresh names and renamed into place; files are
// opened only when they are regular files, never through links. An entry's path is derived from its digest,
// never taken from the index; an unreadable or inconsistent entry is a miss that deletes it; a damaged index
// empties the cache. Emptying deletes only the index and entry files.
//
// Each wave table's file reader holds its own parser over the same folder: an entry written through one
// parser becomes visible to another through the index the other reads when it is made. The last save wins.

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "vxAWG/vxAWGUtils/sample_store.h"

namespace oxmira {

class CachedParser {
 public:
  struct CacheEntry {
    CacheEntry() = default;
    // `lastUsed` is now.
    CacheEntry(std::string filePath, std::string cachePath, uint64_t size, std::vector<uint32_t> hash,
               bool inUse);

    // The archive's fields, in this order: filePath, cachePath, size, lastUsed, hash (inUse stays out).
    template <class Archive>
    void serialize(Archive& archive, unsigned int version);

    // The parsed file, as its waveform record gives it.
    std::string filePath;
    std::string cachePath;
    // Twice the number of values: their bytes as doubles, in units of 4 bytes.
    uint64_t size = 0;
    // Seconds since the epoch of the entry's creation or last hit.
    int64_t lastUsed = 0;
    std::vector<uint32_t> hash;
    // Made or served by this parser: never evicted by it.
    bool inUse = false;
  };

  // A lookup's result; `data` empty for a miss.
  struct CachedFile {
    int32_t channels = 0;
    std::vector<uint8_t> markerBits;
    SampleValues data;
    SampleMarkers marker;
  };

  // Most bytes and entries an index may have; a larger one counts as damaged.
  static constexpr uint64_t kMaxIndexBytes = uint64_t{16} << 20;
  static constexpr std::size_t kMaxIndexEntries = 65536;
  // Largest entry file read.
  static constexpr uint64_t kMaxEntryBytes = uint64_t{64} << 20;

  // With `sizeLimit` 0 the cache is off: no folder is made and nothing is read.
  CachedParser(uint64_t sizeLimit, const boost::filesystem::path& cacheFolder);

  bool enabled() const noexcept { return enabled_; }
  uint64_t totalSize() const noexcept { return totalSize_; }
  const std::map<std::vector<uint32_t>, CacheEntry>& index() const noexcept { return index_; }
  // The entry file a digest names.
  boost::filesystem::path entryPath(const std::vector<uint32_t>& hash) const;

  // The file's SHA-1 words when the cache is on; none otherwise.
  std::vector<uint32_t> getHash(const std::string& fileName) const;
  // The parse stored under `hash`, or a miss (which drops and deletes an entry that is unusable).
  CachedFile getCachedFile(const std::vector<uint32_t>& hash);
  // Stores one parse and saves the index, unless the budget cannot take it.
  void cacheFile(const std::string& fileName, std::vector<uint32_t> hash, int channels,
                 const std::vector<uint8_t>& markerBits, int playConfig, const SampleValues& data,
                 const SampleMarkers& marker);
  // The entry file is no current entry: not of format '3', or older than its source, or its source is gone.
  bool cacheFileOutdated(const std::string& cachePath) const;

  void loadCacheIndex();
  void saveCacheIndex();
  // Drops every entry and deletes the index and the entry files in the folder.
  void cleanCache();
  // Evicts the least recently used entries until the budget holds; true when it stopped at an entry in use.
  bool removeOldFiles();

 private:
  // Drops the entry and deletes its file.
  void forget(std::map<std::vector<uint32_t>, CacheEntry>::iterator entry);
  CachedFile readEntry(const std::string& cachePath) const;

  std::map<std::vector<uint32_t>, CacheEntry> index_;
  bool enabled_ = false;
  uint64_t sizeLimit_ = 0;
  uint64_t totalSize_ = 0;
  boost::filesystem::path cacheFolder_;
  boost::filesystem::path indexPath_;
};

}  // namespace oxmira
