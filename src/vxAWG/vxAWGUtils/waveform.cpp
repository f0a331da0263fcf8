/*
 * Builds, copies, compares, measures and serialises the waveform records. A back-end record is
 * made by copying the common Waveform part, after which startInBackEnd sets the device's alignment
 * and resets the file record that both sides still share. Byte sizes are computed from the padded
 * length that playSamples gives, not from the raw signal length. toJson and fromJson carry a whole
 * record there and back, while toJsonElement writes a separate, text-only index entry.
 */
#include "vxAWG/vxAWGUtils/waveform.h"

#include <boost/json.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"

namespace oxmira {

std::string Waveform::File::typeToStr(Type type) {
  switch (type) {
    case Type::csv:
      return "csv";
    case Type::raw:
      return "raw";
    case Type::gen:
      return "gen";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  throw std::out_of_range("waveform type " + std::to_string(static_cast<int32_t>(type)));
}

// The match is exact and case-sensitive: "CSV", as WaveformFront::toString prints it, is refused.
Waveform::File::Type Waveform::File::typeFromStr(const std::string& text) {
  if (text == "csv") return Type::csv;
  if (text == "raw") return Type::raw;
  if (text == "gen") return Type::gen;
  throw std::out_of_range("waveform type '" + text + "'");
}

Waveform::Waveform(std::string name, File::Type type, std::string functionArgs, std::shared_ptr<File> file,
                   bool load, Address32 globalAddress, std::string genFunc, int32_t playConfig,
                   int32_t waveIndex, int32_t minLengthSamples, Address32 allocationSize,
                   const DeviceConstants* deviceConstants, Signal signal)
    : name(std::move(name)),
      type(type),
      functionArgs(std::move(functionArgs)),
      file(std::move(file)),
      load(load),
      globalAddress(globalAddress),
      genFunc(std::move(genFunc)),
      playConfig(playConfig),
      waveIndex(waveIndex),
      minLengthSamples(minLengthSamples),
      allocationSize(allocationSize),
      deviceConstants(deviceConstants),
      signal(std::move(signal)) {}

// The copy dereferences the source, so it must not be null. The name is replaced afterwards,
// through this-> because the parameter hides the member.
Waveform::Waveform(const std::shared_ptr<Waveform>& source, std::string name) : Waveform(*source) {
  this->name = std::move(name);
}

// A missing file record is written as an empty fileName, which fromJson turns back into a null
// pointer. The device constants are left out, so the reader has to supply them.
boost::json::value Waveform::toJson() const {
  return boost::json::object{{"name", name},
                             {"type", File::typeToStr(type)},
                             {"functionArgs", functionArgs},
                             {"fileName", file ? file->path : std::string()},
                             {"load", load},
                             {"globalAddress", globalAddress},
                             {"genFunc", genFunc},
                             {"waveIndex", waveIndex},
                             {"minLengthSamples", minLengthSamples},
                             {"allocationSize", allocationSize},
                             {"signal", signal.toJson()},
                             {"playConfig", playConfig}};
}

// The result keeps the address of the constants, so they must outlive it and its copies.
Waveform Waveform::fromJson(const boost::json::value& json, const DeviceConstants& constants) {
  const boost::json::object& object = json.as_object();
  const auto text = [&](const char* key) { return std::string(object.at(key).as_string()); };
  // Signed integers keep their low 32 bits; addresses and sizes any exact unsigned number.
  const auto integer = [&](const char* key) { return static_cast<int32_t>(object.at(key).as_int64()); };
  // to_number accepts both signed and unsigned storage: toJson stores these fields unsigned, while
  // parsed text holds a small number as signed, where as_uint64 would throw.
  const auto address = [&](const char* key) {
    return static_cast<Address32>(object.at(key).to_number<uint64_t>());
  };
  const std::string fileName = text("fileName");
  return Waveform(text("name"), File::typeFromStr(text("type")), text("functionArgs"),
                  fileName.empty() ? nullptr : std::make_shared<File>(fileName), object.at("load").as_bool(),
                  address("globalAddress"), text("genFunc"), integer("playConfig"), integer("waveIndex"),
                  integer("minLengthSamples"), address("allocationSize"), &constants,
                  Signal::fromJson(object.at("signal")));
}

bool Waveform::operator==(const Waveform& other) const {
  // File records compare by content, not by pointer; one present and one missing count as
  // different.
  const bool files = (!file && !other.file) || (file && other.file && *file == *other.file);
  return name == other.name && type == other.type && functionArgs == other.functionArgs &&
         load == other.load && globalAddress == other.globalAddress && genFunc == other.genFunc &&
         playConfig == other.playConfig && waveIndex == other.waveIndex &&
         minLengthSamples == other.minLengthSamples && allocationSize == other.allocationSize &&
         signal == other.signal && files;
}

// Of the front-end fields only these two come over; the use count restarts at 1, and the label is
// empty until someone sets it.
WaveformFront::WaveformFront(const std::shared_ptr<WaveformFront>& source, const std::string& name)
    : Waveform(source, name), notUnique(source->notUnique), funArgs(source->funArgs) {}

std::string WaveformFront::toString() const {
  // Stays for a type outside the enumerators, where typeToStr would throw.
  const char* typeText = "UNDEF";
  switch (type) {
    case File::Type::csv:
      typeText = "CSV";
      break;
    case File::Type::raw:
      typeText = "RAW";
      break;
    case File::Type::gen:
      typeText = "GEN";
      break;
  }
  return fmt::format("Name: {} ({}) {} samples & {} channels", name, typeText,
                     static_cast<int32_t>(signal.length), signal.channels);
}

// The reference points into the record, so it lasts only as long as the record and that string
// stay unchanged.
const std::string& WaveformFront::shownName() const noexcept {
  if (!label.empty()) return label;
  return functionArgs.empty() ? name : functionArgs;
}

WaveformIR::WaveformIR(const std::shared_ptr<Waveform>& source) : Waveform(*source) {
  startInBackEnd();
}

// The cast selects the constructor for the common type; without it this constructor would delegate
// to itself.
WaveformIR::WaveformIR(const std::shared_ptr<WaveformFront>& source)
    : WaveformIR(std::static_pointer_cast<Waveform>(source)) {}

WaveformIR::WaveformIR(const Waveform& source, Signal signal)
    : Waveform(source.name, source.type, source.functionArgs, source.file, source.load, source.globalAddress,
               source.genFunc, source.playConfig, source.waveIndex, source.minLengthSamples,
               source.allocationSize, source.deviceConstants, std::move(signal)) {
  startInBackEnd();
}

std::shared_ptr<WaveformIR> WaveformIR::withoutSamples(const Waveform& source) {
  const Signal& own = source.signal;
  // Channels and length are kept, so getSizePerDevice gives the same size as for the source.
  Signal shape({}, {}, own.markerBits, own.channels, true, own.length);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<WaveformIR>(new WaveformIR(source, std::move(shape)));
}

void WaveformIR::startInBackEnd() {
  // Without device constants the member's default of 64 stays.
  alignment = deviceConstants != nullptr ? deviceConstants->waveformAlignment : alignment;
  // The source waveform sees this reset too, as the record is shared. A hash or layout set before
  // the back-end record is made is lost, so both must be determined afterwards.
  if (file) {
    file->hash.clear();
    file->layout = 0;
    file->channelsInColumns = 1;
    file->integerSamples = 1;
  }
}

// With a play alignment of 16 and a shortest play of 32, a length of 33 gives 48, while a length
// of 5 is rounded to 16 and then raised to 32.
uint64_t Waveform::playSamples(uint64_t length, const DeviceConstants& constants) {
  if (length == 0) return 0;
  // An alignment of 0 counts as 1, which keeps the division below defined.
  const uint64_t alignment = std::max<uint32_t>(constants.playAlignment, 1);
  return std::max<uint64_t>((length + alignment - 1) / alignment * alignment, constants.minPlayLength);
}

uint32_t Waveform::getSizePerDevice(const DeviceConstants& constants) const {
  const DeviceConstants& own = deviceConstants != nullptr ? *deviceConstants : constants;
  // The 64-bit factor keeps the product from wrapping at 32 bits: 2 channels of 48 play samples at
  // 16 bits are 1536 bits, or 192 bytes.
  const uint64_t bits = uint64_t{signal.channels} * playSamples(static_cast<uint32_t>(signal.length), own) *
                        own.bitsPerSample;
  // Leftover bits take one more byte: 12 bits need 2 bytes.
  return static_cast<uint32_t>(bits / 8 + (bits % 8 != 0 ? 1 : 0));
}

// The fallback is built once, on the first call, and takes effect only when deviceConstants is
// null.
uint32_t Waveform::getSizePerDevice() const {
  // A waveform made without a device kind: 16-bit samples, no alignment.
  static const DeviceConstants plain = [] {
    DeviceConstants constants;
    constants.bitsPerSample = 16;
    return constants;
  }();
  return getSizePerDevice(plain);
}

boost::property_tree::ptree WaveformIR::toJsonElement(SampleFormat /*format*/) const {
  // The marker bits of all channels are merged, so every channel states the same width.
  uint32_t used = 0;
  for (const uint8_t bits : signal.markerBits) used |= bits & 3u;
  // The width counts bit positions, not set bits: marker bit 1 alone (used = 2) still needs width
  // 2. Two channels with bits 1 and 0 give used = 1 and the text "1;1".
  const char* width = used == 0 ? "0" : used == 1 ? "1" : "2";
  std::string markerBits;
  for (uint16_t c = 0; c < signal.channels; ++c) {
    if (c > 0) markerBits += ';';
    markerBits += width;
  }
  boost::property_tree::ptree element;
  element.put("name", name);
  element.put("filename", file ? file->path : std::string());
  element.put("function", functionArgs);
  element.put("channels", std::to_string(signal.channels));
  element.put("marker_bits", markerBits);
  element.put("length", std::to_string(static_cast<int32_t>(signal.length)));
  // A constant, so the entry depends on the waveform alone and not on the time of the run.
  element.put("timestamp", "0000000000000000");
  element.put("play_config", std::to_string(playConfig));
  return element;
}

}  // namespace oxmira
