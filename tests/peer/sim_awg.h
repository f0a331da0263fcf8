#pragma once
// The AWG cores of the simulated devices: what an AWG module compiles for and uploads to.
//
// Per core K, below the core's base ("awgs/K/" for the RMD and WKFEB families, "qachannels/K/generator/" and
// "sgchannels/K/awg/" for the KVT models, "raw/awgs/K/" for KVTEN, BLQEN and DXREN devices that carry the AWG
// option):
//   elf/data       a vector node that takes element type 2 (32-bit words) only, from either front; it keeps
//                  the bytes, computes their CRC-16/CCITT-FALSE and logs "elf-upload DEV K bytes=N
//                  crc16=0xXXXX" (event kind "elf-upload", the line in "text"); without a recorder (a
//                  benchmark's peer) neither
//   elf/progress   0 to 100 after an upload, as the core's progress mode says: instant (100 at once, the
//                  default), ramp:STEP (STEP more at every read), stall (40 for ever), preset:100 (100 always,
//                  before any upload too)
//   enable         plain and sync sets; streams its value (value type 33) to subscribers
// A core given `awg DEV K chunkdelay=MS` holds the whole peer MS milliseconds at every piece of a vector offered
// to its ELF data node (each chunk on the binary front, the one set on Cap'n Proto), so that the client's
// sends back up as they would towards a slow instrument and a transfer lasts long enough to be interrupted.
// and, per core K of every such device, raw/awgs/K/sequencer/status (bit 0 while the core runs after an
// enable, bit 3 while the error bit is on) and raw/awgs/K/sequencer/starttimestamp (the device tick of the
// last enable; removable). A core runs until its enable is written 0, or for MS milliseconds of the peer's
// clock when `awg DEV K run=MS` was given (then status and enable read 0 again).
// Device nodes: system/fpgarevision (system/slaverevision on WKFEB), both 0 unless preset;
// system/awg/channelgrouping (RMD and WKFEB families, 0); WKFEB also system/clocks/sampleclock/freq
// (2.4e9) and raw/system/awg/fifoplay (1; `del` removes it).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oxmira::testpeer {

class Recorder;
class SimDevice;
class SimDevices;
struct Node;

class SimAwg {
 public:
  explicit SimAwg(SimDevices& devices) : devices_(devices) {}
  void setRecorder(Recorder* recorder) { recorder_ = recorder; }

  // Hooks of a core's nodes (built by SimDevice::addAwgCores).
  void attachCore(SimDevice& device, uint32_t core, Node& data, Node& progress, Node& enable, Node& status,
                  Node& startTimestamp);
  // ELF data nodes take element type 2 only; every other vector node takes any type. A core's chunk delay is
  // spent here, once per piece offered.
  bool acceptsVector(const Node& node, uint8_t elementType) const;
  // A client's vector landed in `node`.
  void vectorTaken(SimDevice& device, Node& node);
  // `awg DEV K progress=...|run=MS|error=on|off|starttimestamp=off|chunkdelay=MS`, `awg DEV option=on|off`;
  // the reply.
  std::string command(const std::vector<std::string>& words);

 private:
  enum class ProgressMode { Instant, Ramp, Stall, Preset };
  struct CoreState {
    ProgressMode mode = ProgressMode::Instant;
    double step = 0;
    double progress = 0;
    bool running = false;
    bool error = false;
    uint64_t startTick = 0;
    std::optional<uint64_t> runMs;
    uint32_t chunkDelayMs = 0;
    // The enable nodes of the cores with this index (a KVTUW has a QA and an SG core 0).
    std::vector<std::string> enablePaths;
  };

  CoreState* core(const std::string& serial, uint32_t index);
  const CoreState* coreOfDataNode(const Node& node) const;
  void stopIfDone(SimDevice& device, uint32_t index, CoreState& state);

  SimDevices& devices_;
  Recorder* recorder_ = nullptr;
  std::map<std::pair<std::string, uint32_t>, CoreState> cores_;  // by lower-case serial and core index
  std::map<std::string, std::pair<std::string, uint32_t>> dataNodes_;  // ELF data path -> core
};

}  // namespace oxmira::testpeer
