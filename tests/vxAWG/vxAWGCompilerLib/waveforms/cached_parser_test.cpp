// The folder of parsed waveform files: hits across parsers that equal the parse, entries shared by equal
// contents, outdated and damaged entries that are misses deleting themselves, the index as outside input (a
// damaged one empties the cache, one naming files elsewhere loses those entries, bystanders survive), the
// folder that must be the user's own, and the budget with its eviction.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_writer.h"
#include "vxAWG/vxAWGCompilerLib/wave_table_fixture.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/cached_parser.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/csv_parser.h"
#include "vxAWG/vxAWGUtils/wave_samples.h"

namespace oxmira::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBudget = uint64_t{1} << 20;

struct CacheFolder {
  CacheFolder() {
    source = (folder.path() / "tv.csv").string();
    std::ofstream(source) << "% Time (s), Value\n-1, 0.1\n1, 0.2\n-1, 0.3\n1, 0.4\n";
  }

  // A waveform of `path` loaded by a new reader over the cache.
  std::shared_ptr<WaveformFront> load(const std::string& path, uint64_t budget = kBudget) const {
    CsvParser parser(budget, boost::filesystem::path(cache.string()));
    auto waveform = std::make_shared<WaveformFront>();
    waveform->name = "tv";
    waveform->playConfig = 42;
    waveform->file = std::make_shared<Waveform::File>(path);
    parser.csvFileToWaveform(waveform, AwgDeviceType::wkfeb);
    return waveform;
  }

  std::string entry(const std::string& path) const {
    return (cache / ("csv" + util::wave::hash2str(util::wave::hash(path)) + ".wave")).string();
  }

  TempDir folder;
  fs::path cache = folder.path() / "cache";
  std::string source;
};

// An entry file of the given sections, as the cache writes them.
void writeEntry(const std::string& path, const std::vector<std::pair<std::string, std::string>>& sections) {
  ElfWriter writer(3);
  for (const auto& [name, bytes] : sections) writer.addData(bytes.data(), bytes.size(), name);
  fs::remove(path);
  ASSERT_TRUE(writer.writeFile(path));
}

std::string doubles(const std::vector<double>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

void writeIndex(const fs::path& cache,
                const std::map<std::vector<uint32_t>, CachedParser::CacheEntry>& index) {
  std::ofstream stream(cache / "index");
  boost::archive::text_oarchive archive(stream);
  archive << index;
}

TEST(CachedParser, HitsAcrossParsersEqualTheParse) {
  CacheFolder folder;
  const auto parsed = folder.load(folder.source);
  EXPECT_EQ(parsed->file->layout, 1);
  EXPECT_EQ(parsed->file->hash, util::wave::hash(folder.source));
  EXPECT_EQ(parsed->signal.samples, (std::vector<double>{0.1, 0.3, 0.2, 0.4}));
  ASSERT_TRUE(fs::is_regular_file(folder.entry(folder.source)));
  EXPECT_TRUE(fs::is_regular_file(folder.cache / "index"));
  EXPECT_EQ(fs::status(folder.cache).permissions() & fs::perms::all, fs::perms::owner_all);

  // Another reader finds the parse through the index: an equal signal, and the file's text never scanned.
  const auto hit = folder.load(folder.source);
  EXPECT_EQ(hit->signal, parsed->signal);
  EXPECT_EQ(hit->file->layout, 0);
  // Equal content in another file shares the entry.
  const std::string copy = (folder.folder.path() / "copy.csv").string();
  fs::copy_file(folder.source, copy);
  EXPECT_EQ(folder.load(copy)->signal, parsed->signal);
  CachedParser cache(kBudget, folder.cache.string());
  EXPECT_EQ(cache.index().size(), 1u);
  EXPECT_EQ(cache.totalSize(), 8u);

  const CommandResult readelf = runCommand({"readelf", "-hSW", folder.entry(folder.source)});
  EXPECT_EQ(readelf.exitStatus, 0);
  EXPECT_EQ(readelf.err, "");
  EXPECT_NE(readelf.out.find("ELF32"), std::string::npos);
  EXPECT_NE(readelf.out.find("little endian"), std::string::npos);
  EXPECT_NE(readelf.out.find("DYN"), std::string::npos);
  std::size_t at = 0;
  for (const char* section :
       {".format", ".file_name", ".channels", ".marker_bits", ".data", ".marker", ".config"}) {
    at = readelf.out.find(std::string(section) + " ", at);
    EXPECT_NE(at, std::string::npos) << section;
  }
}

TEST(CachedParser, UnusableEntriesAreMissesThatDeleteThemselves) {
  CacheFolder folder;
  folder.load(folder.source);
  const std::string entry = folder.entry(folder.source);
  // An entry older than its source is parsed again and written anew.
  fs::last_write_time(entry, fs::last_write_time(folder.source) - std::chrono::hours(1));
  EXPECT_EQ(folder.load(folder.source)->file->layout, 1);
  EXPECT_GE(fs::last_write_time(entry), fs::last_write_time(folder.source));

  const std::string channels(4, '\0');
  const std::string one = std::string("\x01\0\0\0", 4);
  const std::string two = std::string("\x02\0\0\0", 4);
  const std::string name = folder.source;
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> sections;
  };
  const std::vector<Row> rows = {
      {"format 4",
       {{".format", "4"},
        {".file_name", name},
        {".channels", one},
        {".marker_bits", "\0"},
        {".data", doubles({0.5})},
        {".marker", std::string(1, '\0')}}},
      {"no file name",
       {{".format", "3"},
        {".channels", one},
        {".marker_bits", std::string(1, '\0')},
        {".data", doubles({0.5})},
        {".marker", std::string(1, '\0')}}},
      {"no data",
       {{".format", "3"},
        {".file_name", name},
        {".channels", one},
        {".marker_bits", std::string(1, '\0')},
        {".marker", std::string(1, '\0')}}},
      {"markers and values disagree",
       {{".format", "3"},
        {".file_name", name},
        {".channels", one},
        {".marker_bits", std::string(1, '\0')},
        {".data", doubles({0.5, 0.25})},
        {".marker", std::string(1, '\0')}}},
      {"marker bits and channels disagree",
       {{".format", "3"},
        {".file_name", name},
        {".channels", two},
        {".marker_bits", std::string(1, '\0')},
        {".data", doubles({0.5, 0.25})},
        {".marker", std::string(2, '\0')}}},
      {"no channels",
       {{".format", "3"},
        {".file_name", name},
        {".channels", channels},
        {".marker_bits", ""},
        {".data", doubles({0.5})},
        {".marker", std::string(1, '\0')}}},
      {"short channel count",
       {{".format", "3"},
        {".file_name", name},
        {".channels", "\x01\0"},
        {".marker_bits", std::string(1, '\0')},
        {".data", doubles({0.5})},
        {".marker", std::string(1, '\0')}}},
      {"values not whole frames",
       {{".format", "3"},
        {".file_name", name},
        {".channels", two},
        {".marker_bits", std::string(2, '\0')},
        {".data", doubles({0.5, 0.25, 0.1})},
        {".marker", std::string(3, '\0')}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    writeEntry(entry, row.sections);
    {
      CachedParser cache(kBudget, folder.cache.string());
      EXPECT_TRUE(cache.getCachedFile(util::wave::hash(folder.source)).data.empty());
      EXPECT_FALSE(fs::exists(entry));
      EXPECT_TRUE(cache.index().empty());
    }
    // The next load parses and stores again.
    EXPECT_EQ(folder.load(folder.source)->file->layout, 1);
    ASSERT_TRUE(fs::exists(entry));
  }
  // No ELF at all, and a link in place of the entry (the link goes, its target stays).
  std::ofstream(entry, std::ios::trunc) << "not an entry";
  EXPECT_EQ(folder.load(folder.source)->file->layout, 1);
  const fs::path target = folder.folder.path() / "target.wave";
  fs::copy_file(entry, target);
  fs::remove(entry);
  fs::create_symlink(target, entry);
  EXPECT_EQ(folder.load(folder.source)->file->layout, 1);
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_FALSE(fs::is_symlink(entry));
  // A folder under the entry's name: a miss that cannot delete it, and a parse that cannot be stored.
  fs::remove(entry);
  fs::create_directories(fs::path(entry) / "inside");
  EXPECT_EQ(folder.load(folder.source)->file->layout, 1);
  EXPECT_EQ(folder.load(folder.source)->file->layout, 1);
  EXPECT_TRUE(fs::is_directory(entry));
}

TEST(CachedParser, TheIndexIsOutsideInput) {
  CacheFolder folder;
  folder.load(folder.source);
  const std::string entry = folder.entry(folder.source);
  const fs::path bystander = folder.cache / "notes.txt";
  std::ofstream(bystander) << "mine";

  // An entry naming a file elsewhere is dropped from the index; that file is never touched.
  TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "outside.wave";
  fs::copy_file(entry, outside);
  const std::vector<uint32_t> hash = util::wave::hash(folder.source);
  writeIndex(folder.cache,
             {{hash, CachedParser::CacheEntry(folder.source, outside.string(), 8, hash, false)}});
  {
    CachedParser cache(kBudget, folder.cache.string());
    EXPECT_TRUE(cache.index().empty());
    EXPECT_TRUE(cache.getCachedFile(hash).data.empty());
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(entry));

  // A damaged index, one of hostile counts or lengths and one that is a link: the cache empties itself,
  // bystanders stay.
  for (const std::string& text :
       {std::string("garbage"), std::string("22 serialization::archive 19 0 0 4000000000 0 0 0"),
        std::string("222222222222222226 serialization::archive 19 0 0 0"),
        std::string("22 serialization::archive 19 0 0 1 0 0 0 900000000000 0 1"), std::string("link")}) {
    SCOPED_TRACE(text);
    folder.load(folder.source);
    ASSERT_TRUE(fs::exists(entry));
    fs::remove(folder.cache / "index");
    if (text == "link") {
      fs::create_symlink(outside, folder.cache / "index");
    } else {
      std::ofstream(folder.cache / "index") << text;
    }
    CachedParser cache(kBudget, folder.cache.string());
    EXPECT_TRUE(cache.enabled());
    EXPECT_TRUE(cache.index().empty());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.cache / "index")));
    EXPECT_TRUE(fs::exists(bystander));
    EXPECT_TRUE(fs::exists(outside));
  }
}

TEST(CachedParser, TheFolderMustBeTheUsersOwn) {
  TempDir folder;
  logging::testing::LogCapture capture;
  struct Row {
    fs::path path;
    std::string warning;
  };
  const fs::path real = folder.path() / "real";
  fs::create_directory(real);
  fs::create_symlink(real, folder.path() / "link");
  const mode_t mask = ::umask(0);
  ::mkdir((folder.path() / "shared").c_str(), 0770);
  ::umask(mask);
  for (const Row& row : {
           Row{folder.path() / "link", "Too many levels of symbolic links (system:40)"},
           Row{folder.path() / "shared", "Operation not permitted (system:1)"},
           Row{folder.path() / "missing" / "cache", "No such file or directory (system:2)"},
       }) {
    SCOPED_TRACE(row.path.string());
    const CachedParser cache(kBudget, row.path.string());
    EXPECT_FALSE(cache.enabled());
    EXPECT_TRUE(cache.getHash((folder.path() / "none").string()).empty());
    EXPECT_NE(capture.text().find("Couldn't create waveform cache directory: " + row.warning),
              std::string::npos)
        << capture.text();
  }
  EXPECT_TRUE(fs::is_empty(real));

  // A budget of 0: no folder, no digest, no entry.
  CachedParser off(0, (folder.path() / "off").string());
  EXPECT_FALSE(off.enabled());
  EXPECT_TRUE(off.getHash((folder.path() / "none").string()).empty());
  EXPECT_TRUE(off.getCachedFile({1, 2, 3, 4, 5}).data.empty());
  off.cacheFile("x", {1, 2, 3, 4, 5}, 1, {0}, 0, {0.5}, {0});
  EXPECT_FALSE(fs::exists(folder.path() / "off"));
}

TEST(CachedParser, EvictionKeepsTheBudget) {
  TempDir folder;
  const fs::path cache = folder.path() / "cache";
  fs::create_directory(cache);
  fs::permissions(cache, fs::perms::owner_all);
  const auto hashOf = [](uint32_t n) { return std::vector<uint32_t>{n, 0, 0, 0, 0}; };
  const auto pathOf = [&](uint32_t n) {
    return (cache / ("csv" + util::wave::hash2str(std::vector<uint32_t>{n, 0, 0, 0, 0}) + ".wave")).string();
  };
  // Three entries of 40 each, used at times 300, 100 and 200.
  std::map<std::vector<uint32_t>, CachedParser::CacheEntry> index;
  for (const auto& [n, lastUsed] : std::vector<std::pair<uint32_t, int64_t>>{{1, 300}, {2, 100}, {3, 200}}) {
    CachedParser::CacheEntry entry("source" + std::to_string(n), pathOf(n), 40, hashOf(n), false);
    entry.lastUsed = lastUsed;
    index.emplace(hashOf(n), entry);
    std::ofstream(pathOf(n)) << "entry";
  }
  writeIndex(cache, index);
  // A budget of 100: the oldest entry goes at construction.
  {
    CachedParser parser(100, cache.string());
    EXPECT_EQ(parser.totalSize(), 80u);
    EXPECT_FALSE(fs::exists(pathOf(2)));
    EXPECT_TRUE(fs::exists(pathOf(1)));
    EXPECT_TRUE(fs::exists(pathOf(3)));
    // A new parse of 40 evicts the next oldest (3) and is stored.
    parser.cacheFile("source4", hashOf(4), 1, {0}, 0, SampleValues(20, 0.5), SampleMarkers(20, 0));
    EXPECT_FALSE(fs::exists(pathOf(3)));
    EXPECT_TRUE(fs::exists(pathOf(4)));
    EXPECT_EQ(parser.totalSize(), 80u);
    // A parse larger than the budget evicts what is not in use, stops at the entry in use, and is not stored.
    parser.cacheFile("source5", hashOf(5), 1, {0}, 0, SampleValues(60, 0.5), SampleMarkers(60, 0));
    EXPECT_FALSE(fs::exists(pathOf(1)));
    EXPECT_TRUE(fs::exists(pathOf(4)));
    EXPECT_FALSE(fs::exists(pathOf(5)));
    EXPECT_EQ(parser.totalSize(), 40u);
    EXPECT_EQ(parser.index().size(), 1u);
    EXPECT_TRUE(parser.removeOldFiles() == false);
  }
  // The saved index holds what stayed.
  CachedParser reread(100, cache.string());
  EXPECT_EQ(reread.index().size(), 1u);
  EXPECT_TRUE(reread.index().contains(hashOf(4)));
}

}  // namespace
}  // namespace oxmira::testing
