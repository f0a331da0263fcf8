// The fuzz targets of waveform files and the parsed-waveform cache (see wave_file_targets.h). Each works in a
// folder of its own, made once per process and removed at its end.

#include "wave_file_targets.h"

#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "errors/exception.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/cached_parser.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/csv_parser.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira::fuzz {
namespace wave_fuzz_detail {

namespace fs = std::filesystem;

// The process's own folder, with a cache folder of mode 0700 in it.
const fs::path& workFolder() {
  static const oxmira::testing::TempDir folder;
  static const bool made = [] {
    fs::create_directory(folder.path() / "cache");
    fs::permissions(folder.path() / "cache", fs::perms::owner_all);
    return true;
  }();
  (void)made;
  return folder.path();
}

fs::path cacheFolder() {
  return workFolder() / "cache";
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The digest every entry of the targets is kept under, and the source file it names.
const std::vector<uint32_t> kHash = {0x01234567, 0x89abcdef, 0x02468ace, 0x13579bdf, 0xfedcba98};

}  // namespace wave_fuzz_detail

void tarvWaveFile(const uint8_t* data, size_t size) {
  using namespace wave_fuzz_detail;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const fs::path path = workFolder() / "wave.csv";
  static const DeviceConstants narrow = getDeviceConstants(AwgDeviceType::rmden);
  static const DeviceConstants wide = getDeviceConstants(AwgDeviceType::wkfeb);
  for (const char* header : {"", "% Time (s), Value\n", "% Time (s);a;b\n"}) {
    writeFile(path, header + bytes);
    for (const DeviceConstants* constants : {&narrow, &wide}) {
      WavetableFront table(*constants);
      const auto waveform = table.newWaveformFromFile("wave", path.string(), Waveform::File::Type::csv);
      try {
        table.loadWaveform(waveform);
      } catch (const WavetableException&) {
        continue;
      }
      // A read signal is consistent: whole frames of its channels.
      const Signal& signal = waveform->signal;
      if (signal.channels == 0 || signal.samples.size() != signal.length * signal.channels ||
          signal.markers.size() != signal.samples.size() || signal.markerBits.size() != signal.channels) {
        std::abort();
      }
    }
  }
  // The same bytes as a raw file of 16-bit words, loaded by the compiler and played: only the system's
  // exceptions come out.
  static const AWGCompilerConfig rawConfig = [] {
    AWGCompilerConfig kvtys;
    kvtys.deviceType = AwgDeviceType::kvtys;
    kvtys.waveformCache = true;
    kvtys.sampleFormat = SampleFormat::vantok16;
    return kvtys;
  }();
  const fs::path raw = workFolder() / "wave.bin";
  writeFile(raw, bytes);
  try {
    AWGCompiler compiler(rawConfig);
    compiler.addWaveforms({raw.string()});
    compiler.compileString("playWave(\"wave\");\n");
  } catch (const Exception&) {
  }
}

void tarvCacheEntry(const uint8_t* data, size_t size) {
  using namespace wave_fuzz_detail;
  static const bool indexed = [] {
    CachedParser cache(uint64_t{1} << 30, cacheFolder().string());
    std::map<std::vector<uint32_t>, CachedParser::CacheEntry> index;
    index.emplace(kHash, CachedParser::CacheEntry((workFolder() / "source.csv").string(),
                                                  cache.entryPath(kHash).string(), 8, kHash, false));
    writeFile(workFolder() / "source.csv", "0.5\n");
    std::ofstream stream(cacheFolder() / "index");
    boost::archive::text_oarchive archive(stream);
    archive << index;
    return true;
  }();
  (void)indexed;
  CachedParser cache(uint64_t{1} << 30, cacheFolder().string());
  writeFile(cache.entryPath(kHash).string(), std::string(reinterpret_cast<const char*>(data), size));
  const CachedParser::CachedFile found = cache.getCachedFile(kHash);
  if (!found.data.empty() &&
      (found.channels < 1 || found.markerBits.size() != static_cast<std::size_t>(found.channels) ||
       found.marker.size() != found.data.size() ||
       found.data.size() % static_cast<std::size_t>(found.channels) != 0)) {
    std::abort();
  }
}

void tarvCacheIndex(const uint8_t* data, size_t size) {
  using namespace wave_fuzz_detail;
  writeFile(cacheFolder() / "index", std::string(reinterpret_cast<const char*>(data), size));
  CachedParser cache(uint64_t{1} << 20, cacheFolder().string());
  std::vector<std::vector<uint32_t>> hashes;
  for (const auto& [hash, entry] : cache.index()) hashes.push_back(hash);
  for (const auto& hash : hashes) cache.getCachedFile(hash);
}

}  // namespace oxmira::fuzz
