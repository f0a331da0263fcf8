/*
 * Makes the contents of a program file's named sections and places its waveforms. The two
 * addWaveforms functions sort the waveforms and pass them to an ElfWriter one by one, so their
 * order decides the order of the segments. The other functions touch no writer: they return the
 * section's bytes, either little-endian words or compact JSON, for the caller to add. Input that
 * cannot be represented, such as overlapping waveforms or a node without a direct address, ends in
 * a compiler exception.
 */
#include "vxAWG/vxAWGCompilerLib/elf/program_sections.h"

#include <zlib.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <sstream>

#include "errors/exception.h"
#include "utils/ptree_json.h"
#include "version/version.h"
#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_writer.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"
#include "vxAWG/vxAWGUtils/waveform.h"

namespace oxmira::program_file {
namespace {

void appendWord(std::string& bytes, uint32_t word) {
  const char little[4] = {static_cast<char>(word), static_cast<char>(word >> 8), static_cast<char>(word >> 16),
                          static_cast<char>(word >> 24)};
  // The length is given explicitly because the word may contain zero bytes, which would end a C
  // string early.
  bytes.append(little, sizeof little);
}

// Compact property-tree JSON: every value a string, "/" written as "\/", no trailing line break.
std::string compactTreeJson(const boost::property_tree::ptree& tree) {
  std::ostringstream text;
  boost::property_tree::json_parser::write_json(text, tree, false);
  std::string json = text.str();
  while (!json.empty() && json.back() == '\n') json.pop_back();
  return json;
}

// An array of strings; no element at all makes the empty string.
boost::property_tree::ptree stringArray(const std::vector<std::string>& values) {
  boost::property_tree::ptree array;
  // Children with an empty key are what the property-tree writer turns into a JSON array.
  for (const auto& value : values) array.push_back({"", boost::property_tree::ptree(value)});
  return array;
}

// The core generation of a device kind: its name in ".version_json" and its four-letter tag in
// ".version_bin".
struct CoreGeneration {
  const char* name;
  const char* tag;
};

// Both names come from one table so that the JSON and binary version sections agree. Kinds not
// listed share the default entry. A tag must be exactly four characters, since versionBin appends
// it as one word.
CoreGeneration coreGeneration(AwgDeviceType kind) {
  switch (kind) {
    case AwgDeviceType::wkfeb:
      return {"vantok", "vtok"};
    case AwgDeviceType::kvtut:
    case AwgDeviceType::kvtys:
    case AwgDeviceType::kvtuwSg:
    case AwgDeviceType::kvten:
      return {"suldrax", "suld"};
    case AwgDeviceType::blqen:
      return {"wendrop", "wend"};
    case AwgDeviceType::dxren:
      return {"tiskor", "tisk"};
    default:
      return {"pelmora", "pelm"};
  }
}

}  // namespace

// `used` is taken by value, so sorting does not disturb the caller's list. Waveforms with equal
// indices keep their given order.
void addWaveformsMapped(ElfWriter& writer, std::vector<std::shared_ptr<WaveformIR>> used,
                        SampleFormat format, SampleCancelCheck* cancel) {
  std::stable_sort(used.begin(), used.end(),
                   [](const auto& a, const auto& b) { return a->waveIndex < b->waveIndex; });
  for (const auto& waveform : used) {
    writer.addWaveform(waveform, format, true, {0}, cancel);
    if (cancel != nullptr) cancel->done(waveform->signal.samples.size());
  }
}

// Places waveforms at their absolute addresses and fills the room before each with zeros. The sort
// by address is required: `end` only moves forward, and a lower address after a higher one would
// be refused as an overlap.
void addWaveformsAbsolute(ElfWriter& writer, std::vector<std::shared_ptr<WaveformIR>> used,
                          uint32_t firstWaveformOffset, SampleFormat format, SampleCancelCheck* cancel) {
  std::stable_sort(used.begin(), used.end(),
                   [](const auto& a, const auto& b) { return a->globalAddress < b->globalAddress; });
  // Held in 64 bits so that a waveform ending at or beyond 4 GiB does not wrap the end back to a
  // low address.
  uint64_t end = firstWaveformOffset;
  for (const auto& waveform : used) {
    // A skipped waveform does not move `end`, so the room it would have taken counts as a gap
    // before the next one.
    if (!waveform->load || waveform->signal.length == 0) continue;
    // Unsigned padding from a wave that starts below the running end would wrap to some 4 GiB of zeros.
    if (waveform->globalAddress < end) {
      OXMIRA_THROW(VXAWGCompilerException(
          "waveform '" + waveform->name + "' at address " + std::to_string(waveform->globalAddress) +
          " overlaps the waveforms placed before it, which end at " + std::to_string(end)));
    }
    // An alignment of 0 is raised to 1, which makes the mask below keep the whole gap; 0 would
    // turn `alignment - 1` into all ones.
    const uint32_t alignment = std::max<uint32_t>(waveform->alignment, 1);
    // Rounds the gap down to a multiple of the alignment, so the padded segment never starts
    // before `end`. With end 100, address 256 and alignment 64, the gap of 156 becomes 128 and the
    // segment starts at 128.
    const uint32_t padding = (waveform->globalAddress - static_cast<uint32_t>(end)) & ~(alignment - 1);
    const std::unique_ptr<RawWave> raw = writer.addWaveform(waveform, format, false, {padding}, cancel);
    // Advances by the packed size in bytes, which is what the writer stored, not by the number of
    // samples.
    end = uint64_t{waveform->globalAddress} + raw->size();
    if (cancel != nullptr) cancel->done(waveform->signal.samples.size());
  }
}

template <class Text>
Text lineMap(const AsmList& list, int32_t base) {
  // Sized for four words per entry and cut to what was written: the words go straight to their bytes.
  Text bytes(list.entries.size() * 16, '\0');
  char* out = bytes.data();
  const auto put = [&out](int32_t field) {
    const auto word = static_cast<uint32_t>(field);
    out[0] = static_cast<char>(word);
    out[1] = static_cast<char>(word >> 8);
    out[2] = static_cast<char>(word >> 16);
    out[3] = static_cast<char>(word >> 24);
    out += 4;
  };
  // `index` counts instructions only, while `entryNumber` counts labels as well. For a label
  // followed by two instructions and base 100, the records begin 100, 0, 2 and 101, 1, 3, each
  // followed by its source line.
  int32_t index = 0;
  int32_t entryNumber = 0;
  for (const auto& entry : list.entries) {
    switch (entry.instruction.command) {
      case Assembler::label:
        ++entryNumber;
        // Continues the loop over the entries: a label takes a number but makes no record. The
        // kinds below it take neither.
        continue;
      case Assembler::none:
      case Assembler::comment:
      case Assembler::msg:
      case Assembler::err:
        continue;
      default:
        break;
    }
    ++entryNumber;
    put(base + index);
    put(index);
    put(entryNumber);
    put(entry.sourceLine);
    ++index;
  }
  // Cuts off the room reserved for entries that made no record, so the size is a multiple of 16
  // and readers find no empty records at the end.
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  return bytes;
}

// The template is defined in this source file, so the two text types other files may use have to
// be instantiated here.
template std::string lineMap(const AsmList& list, int32_t base);
template KeptString lineMap(const AsmList& list, int32_t base);

std::string channels(uint32_t channelMask, bool fourChannelMode) {
  std::string bytes;
  appendWord(bytes, channelMask);
  appendWord(bytes, fourChannelMode ? 1u : 0u);
  return bytes;
}

std::string nodes(const std::vector<NodeMapItem>& accesses) {
  std::string bytes;
  for (const auto& item : accesses) {
    const auto* direct = dynamic_cast<const DirectAddrNodeMapData*>(item.data.get());
    // The pointer is null both for an item without data and for one with another kind of address.
    // The exception ends the whole section; no node is left out silently.
    if (direct == nullptr) {
      OXMIRA_THROW(
          VXAWGCompilerException("a device node without a direct address cannot be written to this device"));
    }
    appendWord(bytes, direct->directAddress);
    appendWord(bytes, item.size());
  }
  return bytes;
}

std::string nodesJson(const std::vector<NodeMapItem>& accesses,
                      const std::unordered_map<NodeMapItem, std::set<AccessMode>>& modes) {
  boost::json::array list;
  for (const auto& item : accesses) {
    boost::json::object node = item.toJson();
    boost::json::array names;
    // A node without recorded modes still gets a "modes" member, as an empty array. Recorded modes
    // come out in the set's order, so equal input gives equal text.
    if (const auto found = modes.find(item); found != modes.end()) {
      for (const AccessMode mode : found->second) names.emplace_back(toString(mode));
    }
    node["modes"] = std::move(names);
    list.emplace_back(std::move(node));
  }
  boost::json::object root;
  root["nodes"] = std::move(list);
  return boost::json::serialize(root);
}

std::string requiredSampleRate(double sampleRate) {
  // Narrowed to single precision because the section holds one 32-bit word. A rate of 1.0 has the
  // bits 0x3F800000 and is stored as 00 00 80 3F.
  const auto rate = static_cast<float>(sampleRate);
  uint32_t bits = 0;
  // memcpy takes the float's bit pattern without breaking the aliasing rules; a cast to uint32_t
  // would convert the value instead.
  std::memcpy(&bits, &rate, sizeof bits);
  std::string bytes;
  appendWord(bytes, bits);
  return bytes;
}

std::string waveMemory(const std::optional<WaveMemoryUse>& use) {
  boost::json::object root;
  // Without a use the object stays empty and the result is "{}".
  if (use) {
    root["exceedsFpgaMemory"] = use->exceedsFpgaMemory;
    root["fpgaMemoryUsed"] = use->fpgaMemoryUsed;
  }
  return boost::json::serialize(root);
}

std::string arguments(const std::string& destination, const std::string& source,
                      const std::vector<std::string>& waves) {
  boost::property_tree::ptree tree;
  tree.put("destination", destination);
  // An empty source is left out altogether, while "waves" is present even when there are none.
  if (!source.empty()) tree.put("source", source);
  tree.add_child("waves", stringArray(waves));
  return compactTreeJson(tree);
}

std::string targetName(AwgDeviceType kind) {
  return coreGeneration(kind).name;
}

std::string versionJson(AwgDeviceType kind, uint32_t bitstream, int32_t externalTriggerMode,
                        const std::vector<std::string>& requiredOptions) {
  boost::property_tree::ptree tree;
  tree.put("compiler", std::to_string(asBinary(getKestroVersion())));
  tree.put("target", targetName(kind));
  tree.put("bitstream", std::to_string(bitstream));
  // Modes other than 1 and 2 write no "external_triggering" member at all.
  if (externalTriggerMode == 1) tree.put("external_triggering", "dio");
  if (externalTriggerMode == 2) tree.put("external_triggering", "vorta");
  if (!requiredOptions.empty()) {
    // Sorts a copy so that the text does not depend on the order in which the caller gathered the
    // options.
    std::vector<std::string> sorted = requiredOptions;
    std::sort(sorted.begin(), sorted.end());
    tree.add_child("required_options", stringArray(sorted));
  }
  return compactTreeJson(tree);
}

// The result is 16 bytes: version, tag, bitstream and a zero word, in that order. The version
// number is the same one that versionJson writes in decimal.
std::string versionBin(AwgDeviceType kind, uint32_t bitstream) {
  std::string bytes;
  appendWord(bytes, asBinary(getKestroVersion()));
  bytes += coreGeneration(kind).tag;
  appendWord(bytes, bitstream);
  appendWord(bytes, 0);
  return bytes;
}

std::string compressed(const std::string& text, const std::string& outputFileName) {
  // Does not return: the code after each call relies on the exception to leave the function.
  const auto fail = [&] {
    OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(30), outputFileName)));
  };
  // The zeroed struct leaves the allocator pointers null, which makes zlib use its own allocation
  // functions.
  z_stream stream{};
  if (deflateInit(&stream, 9) != Z_OK) fail();
  constexpr std::size_t kStep = 32768;
  std::string out;
  std::size_t consumed = 0;
  int result = Z_OK;
  char buffer[kStep];
  do {
    // zlib counts input in 32 bits: a longer text is fed in pieces.
    const std::size_t piece = std::min<std::size_t>(text.size() - consumed, 1u << 30);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + consumed));
    stream.avail_in = static_cast<uInt>(piece);
    // Z_FINISH may be given only with the final piece. An empty text is final at once with a piece
    // of 0 bytes and still yields a complete zlib stream.
    const bool last = consumed + piece == text.size();
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = kStep;
      result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR) break;
      // Appends only the part of the buffer that deflate filled: with 100 bytes still available,
      // 32668 are taken.
      out.append(buffer, kStep - stream.avail_out);
    } while (stream.avail_out == 0);
    // Counts what zlib really consumed, so input it left over would be offered again in the next
    // round.
    consumed += piece - stream.avail_in;
  } while (result != Z_STREAM_END && result != Z_STREAM_ERROR);
  // Comes before the result is checked, because fail() throws and zlib's state would otherwise be
  // leaked.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) fail();
  return out;
}

}  // namespace oxmira::program_file
