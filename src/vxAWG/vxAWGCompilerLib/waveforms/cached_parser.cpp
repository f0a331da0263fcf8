/*
 * Keeps parsed sample data on disk between runs, keyed by content digest. The constructor vets the
 * folder and loads the index; a caller then takes a digest from getHash, tries getCachedFile and,
 * on a miss, hands its own parse to cacheFile under the same digest. The in-memory index and the
 * running total size are shared by all of these and must change together, which forget and
 * cacheFile take care of. Text read from the index is checked for shape before the archive library
 * sees it, and entry contents are cross-checked before they are served. Failures end as misses or
 * as a cache that is off.
 */
#include "vxAWG/vxAWGCompilerLib/waveforms/cached_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>

#include "logging/log_record.h"
#include "utils/filesystem/regular_file.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_writer.h"
#include "vxAWG/vxAWGUtils/wave_samples.h"

namespace oxmira {
namespace cache_detail {

namespace fs = boost::filesystem;

constexpr const char* kIndexName = "index";
// Five words of 32 bits make 160 bits, which are the 40 hex digits of an entry's file name.
constexpr std::size_t kHashWords = 5;

// Accepts exactly 48 characters: "csv", 40 lowercase hex digits and ".wave". It has to match what
// entryPath builds, because cleanCache deletes by this test and would leave entry files behind if
// the two drifted apart.
bool isEntryName(const std::string& name) {
  if (name.size() != 3 + 40 + 5 || !name.starts_with("csv") || !name.ends_with(".wave")) return false;
  return std::all_of(name.begin() + 3, name.begin() + 43, [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  });
}

void warn(const std::string& what, const boost::system::error_code& error) {
  logging::detail::LogRecord(logging::Severity::warning)
      << "Couldn't create waveform cache directory: " << what << " (" << error << ")";
}

// Makes the folder (mode 0700) or checks the one there: the user's own directory, no link, not writable by
// group or others. The warning tells why a folder is refused.
bool ownFolder(const fs::path& folder) {
  // An existing folder is no error here; the checks below decide about it just as they do for a
  // new one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    const boost::system::error_code error(errno, boost::system::system_category());
    warn(error.message(), error);
    return false;
  }
  struct stat status {};
  int refusal = 0;
  // lstat looks at the link itself, so a link to a perfectly good directory is still seen as a
  // link and refused with ELOOP.
  if (::lstat(folder.c_str(), &status) != 0) {
    refusal = errno;
  } else if (S_ISLNK(status.st_mode)) {
    refusal = ELOOP;
  } else if (!S_ISDIR(status.st_mode)) {
    // The refusals borrow system error numbers so that the warning can show a ready-made text for
    // each of them.
    refusal = ENOTDIR;
  } else if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = EPERM;
  }
  if (refusal == 0) return true;
  const boost::system::error_code error(refusal, boost::system::system_category());
  warn(error.message(), error);
  return false;
}

// The whole content of a regular file, not through a link; nothing when it is none or exceeds `limit` bytes.
std::optional<std::string> readRegularFile(const fs::path& path, uint64_t limit) {
  RegularFile file(path.string(), limit, RegularFile::Links::refuse);
  std::string content;
  // Missing, irregular, too large and unreadable all come back as the same empty result;
  // loadCacheIndex tells a missing index from a bad one by a separate look at the path.
  if (!file || !file.readAll(content)) return std::nullopt;
  return content;
}

// Writes `bytes` to a fresh file in `folder` and renames it to `target`; false when any step fails (the fresh
// file is then removed).
bool replaceFile(const fs::path& folder, const fs::path& target, std::string_view bytes) {
  // The fresh file lies in the target's own folder because rename replaces a file in one step only
  // within one file system. A reader sees either the old content or the whole new one.
  std::string name = (folder / ".tmp.XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. An error
    // or a zero result ends it, and the count compared below then reports the failure.
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  // Closing can report a delayed write error, so its result counts as part of the write. It is
  // done before the comparison so that the descriptor is released on the failing path too.
  const bool closed = ::close(fd) == 0;
  if (done != bytes.size() || !closed || ::rename(name.c_str(), target.c_str()) != 0) {
    ::unlink(name.c_str());
    return false;
  }
  return true;
}

// Deletes a file of the folder. One that is already gone, or that cannot be deleted (a folder under an
// entry's name, say), leaves the cache as it is without it: an entry that is dropped stays dropped.
void removeFile(const fs::path& path) {
  ::unlink(path.c_str());
}

// Checks that an index text has the shape of the archive the index is written as, with every count and length
// within the text and at most kMaxIndexEntries entries, so that reading it takes no more than its size.
class IndexShape {
 public:
  explicit IndexShape(std::string_view text) : text_(text) {}

  // Walks the text once in the order CacheEntry::serialize writes its fields, so a change to that
  // order or to a field's type has to be made here as well. The smallest valid text is "22
  // serialization::archive", a version number and four zeros: two before the count, the count
  // itself and one after it.
  bool valid() {
    // The archive's signature comes with its length, which the archive reads first and takes as given.
    constexpr std::string_view kSignature = "serialization::archive";
    uint64_t count = 0;
    uint64_t signatureLength = 0;
    if (!number(&signatureLength) || signatureLength != kSignature.size() || !word(kSignature) || !number())
      return false;
    // The entry limit is tested before the loop, so a huge count is refused without walking
    // anything.
    if (!zero() || !zero() || !number(&count) || !zero() || count > CachedParser::kMaxIndexEntries)
      return false;
    for (uint64_t i = 0; i < count; ++i) {
      // The pair's and the entry's class descriptions precede the first of them only.
      if (i == 0 && (!zero() || !zero())) return false;
      if (!hash()) return false;
      if (i == 0 && (!zero() || !zero())) return false;
      // These are filePath, cachePath, size, lastUsed and hash; lastUsed is the signed one.
      if (!string() || !string() || !number() || !signedNumber() || !hash()) return false;
    }
    // Only white space may follow the last entry; anything else makes the text invalid.
    skipSpace();
    return at_ == text_.size();
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool number(uint64_t* out = nullptr) {
    skipSpace();
    const std::size_t start = at_;
    uint64_t value = 0;
    // Twenty digits are read at most, but a number of twenty is refused below. The largest
    // accepted one has nineteen digits and stays below 10^19, which fits in 64 bits, so an
    // accepted value has not wrapped.
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])) && at_ - start < 20) {
      value = value * 10 + static_cast<uint64_t>(text_[at_++] - '0');
    }
    if (out != nullptr) *out = value;
    return at_ > start && at_ - start < 20;
  }
  bool signedNumber() {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    return number();
  }
  bool zero() {
    // Starts at 1 so that zero is not what is left over when nothing was read.
    uint64_t value = 1;
    return number(&value) && value == 0;
  }
  bool word(std::string_view expected) {
    skipSpace();
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  // A length, one separator and that many bytes.
  bool string() {
    uint64_t length = 0;
    if (!number(&length) || at_ >= text_.size()) return false;
    ++at_;
    // Compares with the bytes that remain instead of adding the length to the position, since a
    // length near 2^64 would wrap the sum and pass.
    if (length > text_.size() - at_) return false;
    at_ += length;
    return true;
  }
  // A digest: five words.
  bool hash() {
    uint64_t count = 0;
    if (!number(&count) || count != kHashWords || !zero()) return false;
    for (std::size_t i = 0; i < kHashWords; ++i) {
      uint64_t word = 0;
      // The words are stored as uint32_t, so a larger number cannot have come from a digest.
      if (!number(&word) || word > 0xFFFFFFFFu) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The bytes of a section; none when the entry lacks it.
std::optional<std::string_view> sectionBytes(const ElfReader& reader, const std::string& name) {
  // The first section of that name wins. The result is a view that owns no bytes, so callers keep
  // the reader alive while they use it.
  for (const ElfReader::Section& section : reader.sections()) {
    if (section.name() == name) return section.bytes();
  }
  return std::nullopt;
}

// A double from its 8 bytes in little-endian order, and the other way.
double littleEndianDouble(const char* bytes) {
  uint64_t word = 0;
  // Copied rather than read through a cast pointer, because section bytes need not be aligned for
  // a 64-bit word.
  std::memcpy(&word, bytes, sizeof(word));
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return std::bit_cast<double>(word);
}

// The inverse of littleEndianDouble: 1.0 is appended as six zero bytes followed by F0 3F. A fixed
// byte order keeps entry files readable on hosts of either order.
void appendLittleEndian(std::string& bytes, double value) {
  auto word = std::bit_cast<uint64_t>(value);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  char raw[sizeof(word)];
  std::memcpy(raw, &word, sizeof(word));
  bytes.append(raw, sizeof(raw));
}

}  // namespace cache_detail

CachedParser::CacheEntry::CacheEntry(std::string filePath, std::string cachePath, uint64_t size,
                                     std::vector<uint32_t> hash, bool inUse)
    : filePath(std::move(filePath)),
      cachePath(std::move(cachePath)),
      size(size),
      lastUsed(static_cast<int64_t>(std::time(nullptr))),
      hash(std::move(hash)),
      inUse(inUse) {}

// The index text follows this field order, and IndexShape checks for exactly it. inUse is left out
// because it describes this parser's run, not the stored file.
template <class Archive>
void CachedParser::CacheEntry::serialize(Archive& archive, unsigned int /*version*/) {
  archive& filePath& cachePath& size& lastUsed& hash;
}

// The template's body is visible in this source file alone, so the two archive types used for the
// index are instantiated here for anyone who includes the header.
template void CachedParser::CacheEntry::serialize(boost::archive::text_iarchive&, unsigned int);
template void CachedParser::CacheEntry::serialize(boost::archive::text_oarchive&, unsigned int);

CachedParser::CachedParser(uint64_t sizeLimit, const boost::filesystem::path& cacheFolder)
    : enabled_(sizeLimit != 0), sizeLimit_(sizeLimit), cacheFolder_(cacheFolder) {
  if (!enabled_) return;
  // A refused folder turns the cache off for the life of the object; lookups then miss and stores
  // do nothing, so callers need no special case.
  if (!cache_detail::ownFolder(cacheFolder_)) {
    enabled_ = false;
    return;
  }
  indexPath_ = cacheFolder_ / cache_detail::kIndexName;
  loadCacheIndex();
}

// The one place where a digest becomes a path. loadCacheIndex compares stored paths with this
// result and drops entries that differ.
boost::filesystem::path CachedParser::entryPath(const std::vector<uint32_t>& hash) const {
  return cacheFolder_ / ("csv" + util::wave::hash2str(hash) + ".wave");
}

// With the cache off the result is empty, which saves reading the file; cacheFile and
// getCachedFile return early in that state as well.
std::vector<uint32_t> CachedParser::getHash(const std::string& fileName) const {
  if (!enabled_) return {};
  return util::wave::hash(fileName);
}

void CachedParser::loadCacheIndex() {
  if (!enabled_) return;
  try {
    if (const auto text = cache_detail::readRegularFile(indexPath_, kMaxIndexBytes)) {
      // Checked before the archive is built, because the library trusts the counts and lengths it
      // reads and would reserve memory for them.
      if (!cache_detail::IndexShape(*text).valid()) return cleanCache();
      std::istringstream stream(*text);
      try {
        boost::archive::text_iarchive archive(stream);
        archive >> index_;
      } catch (const std::exception&) {
        // A failed read can leave some entries in the map; cleanCache drops those along with the
        // files.
        return cleanCache();
      }
      // An entry names the file its digest derives; one naming another path is no entry of this cache.
      for (auto entry = index_.begin(); entry != index_.end();) {
        if (entry->second.cachePath != entryPath(entry->first).string() ||
            entry->second.hash != entry->first) {
          // erase hands back the next entry, so the loop advances by itself here. The total grows
          // only for entries that stay.
          entry = index_.erase(entry);
        } else {
          entry->second.inUse = false;
          totalSize_ += entry->second.size;
          ++entry;
        }
      }
    } else if (boost::filesystem::exists(boost::filesystem::symlink_status(indexPath_))) {
      // Something stands under the index's name that is no readable regular file of bounded size.
      return cleanCache();
    }
    // The limit may be smaller than the one the folder was filled under. No entry is in use yet at
    // this point, so eviction can go on until the total fits.
    if (totalSize_ > sizeLimit_) removeOldFiles();
  } catch (const std::bad_alloc&) {
    cleanCache();
  }
}

void CachedParser::saveCacheIndex() {
  if (!enabled_ || index_.empty()) return;
  try {
    std::ostringstream stream;
    {
      // The archive lives in its own scope because its destructor may still write to the stream;
      // the text is taken after that.
      boost::archive::text_oarchive archive(stream);
      archive << index_;
    }
    // When this fails the previous index file stays in place and the cache goes on with what it
    // holds in memory.
    cache_detail::replaceFile(cacheFolder_, indexPath_, stream.str());
  } catch (const std::bad_alloc&) {
    enabled_ = false;
  }
}

void CachedParser::cleanCache() {
  index_.clear();
  totalSize_ = 0;
  boost::system::error_code error;
  // The error_code forms keep an unreadable folder from throwing; the walk simply ends. Files with
  // other names are left alone.
  for (boost::filesystem::directory_iterator file(cacheFolder_, error), end; !error && file != end;
       file.increment(error)) {
    const std::string name = file->path().filename().string();
    if (name == cache_detail::kIndexName || cache_detail::isEntryName(name)) ::unlink(file->path().c_str());
  }
}

void CachedParser::forget(std::map<std::vector<uint32_t>, CacheEntry>::iterator entry) {
  // Copied before the erase, which destroys the entry and its string.
  const std::string cachePath = entry->second.cachePath;
  // Taking the smaller of the two keeps the unsigned total from wrapping below zero if an index
  // gave sizes that do not add up.
  totalSize_ -= std::min(totalSize_, entry->second.size);
  index_.erase(entry);
  cache_detail::removeFile(cachePath);
}

// Compares modification times: an entry written at 100 is outdated once its source has been
// changed at 120, while equal times still count as current. A source that is gone makes
// last_write_time throw, which the handler turns into "outdated".
bool CachedParser::cacheFileOutdated(const std::string& cachePath) const {
  try {
    const ElfReader reader(cachePath, kMaxEntryBytes);
    const auto format = cache_detail::sectionBytes(reader, ".format");
    const auto source = cache_detail::sectionBytes(reader, ".file_name");
    if (!format || *format != "3" || !source) return true;
    const boost::filesystem::path sourcePath{std::string(*source)};
    return boost::filesystem::last_write_time(cachePath) < boost::filesystem::last_write_time(sourcePath);
  } catch (const std::exception&) {
    return true;
  }
}

// The entry's content when its parts agree; a miss otherwise.
CachedParser::CachedFile CachedParser::readEntry(const std::string& cachePath) const {
  CachedFile file;
  const ElfReader reader(cachePath, kMaxEntryBytes);
  const auto channels = cache_detail::sectionBytes(reader, ".channels");
  const auto bits = cache_detail::sectionBytes(reader, ".marker_bits");
  const auto data = cache_detail::sectionBytes(reader, ".data");
  const auto marker = cache_detail::sectionBytes(reader, ".marker");
  // An empty result has no data, which is what getCachedFile takes for a miss.
  if (!channels || !bits || !data || !marker || channels->size() < 4) return {};
  uint32_t count = 0;
  // Little-endian, as cacheFile writes it: the bytes 02 00 00 00 give 2 channels.
  for (std::size_t i = 0; i < 4; ++i) count |= uint32_t{static_cast<uint8_t>((*channels)[i])} << (8 * i);
  const std::size_t values = data->size() / sizeof(double);
  // The count is tested first, so the remainder never divides by zero. Six values fit 2 channels
  // as three frames, but not 4 channels, where two values would be left over.
  if (count < 1 || count > UINT16_MAX || bits->size() != count || marker->size() != values ||
      values % count != 0 || values == 0) {
    return {};
  }
  file.channels = static_cast<int32_t>(count);
  file.markerBits.assign(bits->begin(), bits->end());
  file.data.reserve(values);
  for (std::size_t i = 0; i < values; ++i)
    file.data.push_back(cache_detail::littleEndianDouble(data->data() + 8 * i));
  file.marker.assign(marker->begin(), marker->end());
  return file;
}

// A hit needs an index entry, a regular ELF file, a current source and contents that agree. If the
// index knows the digest but one of the others fails, the entry is forgotten, so the next store
// can write it anew.
CachedParser::CachedFile CachedParser::getCachedFile(const std::vector<uint32_t>& hash) {
  if (!enabled_) return {};
  try {
    const auto entry = index_.find(hash);
    if (entry == index_.end()) return {};
    const std::string& cachePath = entry->second.cachePath;
    struct stat status {};
    const bool regular = ::lstat(cachePath.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    CachedFile file;
    if (regular && ElfReader::isElfFile(cachePath) && !cacheFileOutdated(cachePath)) {
      try {
        file = readEntry(cachePath);
      } catch (const std::exception&) {
        file = {};
      }
    }
    // The check stands outside the inner handler so that an unsuitable file, an outdated one and a
    // failed read all end in the same removal.
    if (file.data.empty()) {
      forget(entry);
      return {};
    }
    entry->second.lastUsed = static_cast<int64_t>(std::time(nullptr));
    // From here on removeOldFiles stops at this entry instead of deleting it.
    entry->second.inUse = true;
    return file;
  } catch (const std::bad_alloc&) {
    cleanCache();
    return {};
  }
}

void CachedParser::cacheFile(const std::string& fileName, std::vector<uint32_t> hash, int channels,
                             const std::vector<uint8_t>& markerBits, int playConfig, const SampleValues& data,
                             const SampleMarkers& marker) {
  // A digest of another length, such as the empty one getHash gives while the cache is off, cannot
  // name an entry file.
  if (!enabled_ || hash.size() != cache_detail::kHashWords) return;
  const uint64_t size = 2 * uint64_t{data.size()};
  // An earlier entry of the same digest is replaced.
  if (const auto earlier = index_.find(hash); earlier != index_.end()) {
    totalSize_ -= std::min(totalSize_, earlier->second.size);
    index_.erase(earlier);
  }
  // Counted before evicting, so that room is made for the new parse too. With a limit of 1000, a
  // total of 900 and a new size of 300, eviction works from 1200 down to at most 1000. The new
  // parse is not in the index yet and so cannot be chosen itself.
  totalSize_ += size;
  if (totalSize_ > sizeLimit_) {
    removeOldFiles();
    // The parse is stored only when the budget then holds it.
    if (totalSize_ > sizeLimit_) {
      // What is left is in use, so the new parse gives way and its size is taken back out.
      totalSize_ -= size;
      return;
    }
  }
  const std::string cachePath = entryPath(hash).string();
  ElfWriter writer(3);
  const char format = '3';
  const int32_t channelWord = channels;
  std::string channelBytes(4, '\0');
  // Least significant byte first, whatever the host's order; readEntry puts them together the same
  // way.
  for (std::size_t i = 0; i < 4; ++i)
    channelBytes[i] = static_cast<char>(static_cast<uint32_t>(channelWord) >> (8 * i));
  std::string dataBytes;
  dataBytes.reserve(8 * data.size());
  for (const double value : data) cache_detail::appendLittleEndian(dataBytes, value);
  const std::string config = std::to_string(playConfig);
  writer.addData(&format, 1, ".format");
  writer.addData(fileName.data(), fileName.size(), ".file_name");
  writer.addData(channelBytes.data(), channelBytes.size(), ".channels");
  writer.addData(reinterpret_cast<const char*>(markerBits.data()), markerBits.size(), ".marker_bits");
  writer.addData(dataBytes.data(), dataBytes.size(), ".data");
  writer.addData(reinterpret_cast<const char*>(marker.data()), marker.size(), ".marker");
  writer.addData(config.data(), config.size(), ".config");
  std::ostringstream image;
  // An entry is indexed only once its file stands complete under its name.
  if (!writer.writeFile(image) || !cache_detail::replaceFile(cacheFolder_, cachePath, image.str())) {
    // Without a file there is no entry, so the total goes back to what the index accounts for.
    totalSize_ -= size;
    return;
  }
  index_.insert_or_assign(hash, CacheEntry(fileName, cachePath, size, hash, true));
  saveCacheIndex();
}

bool CachedParser::removeOldFiles() {
  // A list of copied keys is sorted because forget erases from the map during the walk. Entries
  // with equal times keep the map's digest order, which makes the choice repeatable.
  std::vector<std::pair<int64_t, std::vector<uint32_t>>> byAge;
  byAge.reserve(index_.size());
  for (const auto& [hash, entry] : index_) byAge.emplace_back(entry.lastUsed, hash);
  std::stable_sort(byAge.begin(), byAge.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  bool stoppedInUse = false;
  for (const auto& [lastUsed, hash] : byAge) {
    if (totalSize_ <= sizeLimit_) break;
    const auto entry = index_.find(hash);
    if (entry->second.inUse) {
      stoppedInUse = true;
      // The walk ends at the first entry in use rather than stepping over it, so entries used
      // later than that one stay as well.
      break;
    }
    forget(entry);
  }
  saveCacheIndex();
  return stoppedInUse;
}

}  // namespace oxmira
