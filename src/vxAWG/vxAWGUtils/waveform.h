#pragma once
// The waveform records of the compiler, one per waveform from the moment the program text makes it until its
// samples are written into the program file, always held by shared pointers. `Waveform` is what every stage
// shares: the name, where the samples come from (a generator, a binary sample file, or a text file read when
// first needed, `Waveform::File`), whether and where the waveform lives in wave memory, and the samples.
// `WaveformFront` is the front-end wave table's record, with what sharing between wave variables and
// generator calls needs; `WaveformIR` the back-end wave table's, with its place in wave memory and the marks
// of the cache planner and of the allocation. A file record is shared, not copied: a waveform, its copies and
// the back-end waveforms made from it all see one record.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "vxAWG/vxAWGUtils/raw_wave.h"
#include "vxAWG/vxAWGUtils/signal.h"
#include "vxAWG/vxAWGUtils/value.h"
#include "vxAWG/vxAWGUtils/wave_memory_allocator.h"

namespace boost::json {
class value;
}

namespace oxmira {

struct DeviceConstants;

struct Waveform {
  // The file a waveform's samples come from.
  struct File {
    // Where samples come from: "csv" a text file read when first needed, "raw" a binary sample file decoded
    // when registered, "gen" a generator (or nothing yet, for a declared waveform).
    enum class Type : int32_t { csv = 0, raw = 1, gen = 2 };
    // "csv", "raw", "gen"; any other value or text throws std::out_of_range.
    static std::string typeToStr(Type type);
    static Type typeFromStr(const std::string& text);

    explicit File(std::string path) : path(std::move(path)) {}
    // Path, layout fields and the hash's words all equal.
    bool operator==(const File& other) const = default;

    std::string path;
    // How the text file's values lie (waveforms/csv_parser.h): 0 plain values, 1 time/value pairs, 2 a time
    // column and one column per channel.
    int32_t layout = 0;
    // 1: each column of a plain file is a channel; 0: each line is.
    int32_t channelsInColumns = 1;
    // 1: the plain values are device sample words; 0: floating-point values.
    int32_t integerSamples = 1;
    // The SHA-1 words of the file's content once the parsed-waveform cache computed them.
    std::vector<uint32_t> hash;
  };

  Waveform() = default;
  Waveform(std::string name, File::Type type, std::string functionArgs, std::shared_ptr<File> file, bool load,
           Address32 globalAddress, std::string genFunc, int32_t playConfig, int32_t waveIndex,
           int32_t minLengthSamples, Address32 allocationSize, const DeviceConstants* deviceConstants,
           Signal signal);
  // A copy of every field but the name; the file record is shared, the signal copied.
  Waveform(const std::shared_ptr<Waveform>& source, std::string name);

  // The twelve keys "name", "type", "functionArgs", "fileName", "load", "globalAddress", "genFunc",
  // "waveIndex", "minLengthSamples", "allocationSize", "signal", "playConfig". A file record read back holds
  // its path only. fromJson throws the JSON library's errors (and std::out_of_range for an unknown type).
  boost::json::value toJson() const;
  static Waveform fromJson(const boost::json::value& json, const DeviceConstants& constants);
  // All fields but the device constants equal, and both without file record or with equal ones.
  bool operator==(const Waveform& other) const;

  // Samples per channel that `length` samples take when played: 0 for none, otherwise the length rounded up
  // to the play alignment and raised to the shortest play.
  static uint64_t playSamples(uint64_t length, const DeviceConstants& constants);
  // Bytes of the waveform in one core's wave memory: channels x play samples x bits per sample / 8, rounded
  // up to whole bytes, as an unsigned 32-bit count; with the waveform's own constants, or `constants` for a
  // waveform without (and for the overload that names them).
  uint32_t getSizePerDevice(const DeviceConstants& constants) const;
  uint32_t getSizePerDevice() const;

  std::string name;
  File::Type type = File::Type::gen;
  // The text of the generator call that made the waveform; copies and the JSON form carry it.
  std::string functionArgs;
  std::shared_ptr<File> file;
  // Used by the program: placed in wave memory.
  bool load = false;
  // Byte address in wave memory.
  Address32 globalAddress = 0;
  // The generator that made the samples.
  std::string genFunc;
  // The configuration word of a play of the waveform by index.
  int32_t playConfig = 0;
  // Index in the device's wave table; -1 for none.
  int32_t waveIndex = -1;
  // The length in samples plays and memory are brought up to.
  int32_t minLengthSamples = 0;
  // Bytes reserved in wave memory.
  Address32 allocationSize = 0;
  // The constants of the device kind the waveform is compiled for; not owned.
  const DeviceConstants* deviceConstants = nullptr;
  Signal signal;
};

// A waveform of the front-end wave table.
struct WaveformFront : Waveform {
  WaveformFront() = default;
  // A copy under a new name: its own use count and no modification; the file record shared.
  WaveformFront(const std::shared_ptr<WaveformFront>& source, const std::string& name);

  // "Name: <name> (<CSV|RAW|GEN|UNDEF>) <length> samples & <channels> channels".
  std::string toString() const;
  // The name messages give the waveform: the program's own (`label`), else the text of the call that made
  // it, else its name in the table.
  const std::string& shownName() const noexcept;

  // How many variables and identical generator calls share the waveform.
  int32_t usageCount = 1;
  // A sample was changed by element assignment: no generator call finds it again.
  bool modified = false;
  // Another file waveform was registered under the same name.
  bool notUnique = false;
  // The arguments of the generator call that made it: with `genFunc` an identical call finds it again.
  std::vector<Value> funArgs;
  // The name the program gave it: the wave variable first bound to it; empty for a temporary.
  std::string label;
  // Nothing referred to it any more, so the table gave its samples back (wavetable.h): the record keeps its
  // name, the call that made it and its shape (a placeholder), and an identical call makes the samples again.
  bool released = false;
};

// A waveform of the back-end wave table.
struct WaveformIR : Waveform {
  WaveformIR() = default;
  // A waveform of the same name: every field copied (the file record shared, with its hash emptied and its
  // layout fields reset, so that the back end reads the file afresh), marks cleared, the device's alignment.
  explicit WaveformIR(const std::shared_ptr<Waveform>& source);
  explicit WaveformIR(const std::shared_ptr<WaveformFront>& source);
  // The same with a placeholder of the source's shape (channels, length, marker bits) for its samples, none
  // of which is copied: the record of a waveform the program does not load, whose samples nothing reads.
  static std::shared_ptr<WaveformIR> withoutSamples(const Waveform& source);

  // One entry of the program file's waveform index (all values text); the format does not change it.
  boost::property_tree::ptree toJsonElement(SampleFormat format) const;

  // The cache planner moves the waveform's load to the start of the program.
  bool loadAtStart = false;
  // A load fetches the waveform into the cache.
  bool hasLoad = false;
  // The waveform needs a fixed place in cache memory.
  bool fixedAllocation = false;
  // The allocation reserved cache lines for the waveform's leading bytes.
  bool fifoFlag = false;
  // Byte alignment of its place in wave memory: the device's wave alignment, or the cache line it starts,
  // brought down by the placement to the power of two its address bears.
  uint32_t alignment = 64;

 private:
  WaveformIR(const Waveform& source, Signal signal);
  // The device's alignment, and the shared file record read afresh.
  void startInBackEnd();
};

}  // namespace oxmira
