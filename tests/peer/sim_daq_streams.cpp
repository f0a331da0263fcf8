/*
 * Turns control commands into patterns for one stream, lays them over samples, and packs sample
 * blocks as vector transfers. daqPatternCommand checks the node, lets a parser fill a copy of the
 * stream's patterns and stores the copy if nothing was refused, so a bad command leaves the old
 * patterns in force. SimDaqPatterns::apply depends on the parsers' limits, for it divides by the
 * periods without testing those of dio and trig. kvtVectorBlock does not read the patterns; its
 * trigger index comes from the caller.
 */
#include "sim_daq_streams.h"

#include <cmath>
#include <limits>

#include "device_clock.h"
#include "le_packer.h"
#include "sim_device.h"
#include "sim_signal.h"
#include "text_util.h"

namespace oxmira::testpeer {

namespace {

constexpr uint32_t kRowIndexShift = 18;
// Bits 18 to 31 leave 14 bits for the row, so row 16384 reads as 0 again.
constexpr uint64_t kRowIndexMask = (uint64_t{1} << (32 - kRowIndexShift)) - 1;
// Periods beyond this are no pattern a test waits for; they also keep k / P and k mod P far from overflow.
constexpr uint64_t kMaxPeriod = uint64_t{1} << 40;

struct Option {
  std::string key;
  std::string value;
};

Option optionOf(const std::string& word) {
  const auto eq = word.find('=');
  return eq == std::string::npos ? Option{word, ""} : Option{word.substr(0, eq), word.substr(eq + 1)};
}

// Both ends of the range are allowed. Text that is no number and a number out of range give the
// same nullopt, which the parsers report as a bad option.
std::optional<uint64_t> countIn(const std::string& text, uint64_t min, uint64_t max) {
  const auto n = parseUnsigned(text);
  return n && *n >= min && *n <= max ? n : std::nullopt;
}

// The form has to come first. An unknown key leaves n empty and so meets the same refusal as a bad
// value. On refusal dio may already be partly filled; the caller then drops its copy.
std::optional<std::string> parseDio(const std::vector<std::string>& words, SimDaqPatterns::Dio& dio) {
  using Form = SimDaqPatterns::Dio::Form;
  if (words.empty()) return "missing form";
  const std::string& form = words.front();
  if (form == "square") {
    dio.form = Form::Square;
  } else if (form == "pulse") {
    dio.form = Form::Pulse;
  } else if (form == "count") {
    dio.form = Form::Count;
  } else {
    return "unknown form " + form;
  }
  for (size_t i = 1; i < words.size(); ++i) {
    const auto [key, value] = optionOf(words[i]);
    std::optional<uint64_t> n;
    if (key == "bits") {
      n = countIn(value, 1, std::numeric_limits<uint32_t>::max());
      if (n) dio.bits = static_cast<uint32_t>(*n);
    } else if (key == "period") {
      n = countIn(value, 1, kMaxPeriod);
      if (n) dio.period = *n;
    } else if (key == "width") {
      n = countIn(value, 1, kMaxPeriod);
      if (n) dio.width = *n;
    }
    if (!n) return "bad option " + words[i];
  }
  return std::nullopt;
}

std::optional<std::string> parseTrig(const std::vector<std::string>& words, SimDaqPatterns::Trig& trig) {
  for (const std::string& word : words) {
    const auto [key, value] = optionOf(word);
    std::optional<uint64_t> n;
    if (key == "bit") {
      n = countIn(value, 0, 31);
      // A bit from 18 up switches on the whole row index instead of setting that one bit, so
      // bit=20 and bit=31 have the same effect. Lower bits add up over repeated options.
      if (n && *n >= kRowIndexShift) {
        trig.rowIndex = true;
      } else if (n) {
        trig.bits |= uint32_t{1} << *n;
      }
    } else if (key == "every") {
      n = countIn(value, 1, kMaxPeriod);
      if (n) trig.every = *n;
    } else if (key == "width") {
      n = countIn(value, 1, kMaxPeriod);
      if (n) trig.width = *n;
    }
    if (!n) return "bad option " + word;
  }
  if (trig.bits == 0 && !trig.rowIndex) return "missing bit=B";
  return std::nullopt;
}

std::optional<std::string> parseCounter(const std::vector<std::string>& words, SimDaqPatterns::Counter& counter) {
  // Records that every= was given. The field alone cannot show this, because its default 0 also
  // means that the counter never steps.
  bool stepping = false;
  for (const std::string& word : words) {
    const auto [key, value] = optionOf(word);
    bool good = false;
    // The word never is the one way to get 0 here: the numeric branch starts at 1 and refuses
    // every=0.
    if (key == "every" && value == "never") {
      counter.every = 0;
      good = stepping = true;
    } else if (key == "every") {
      const auto n = countIn(value, 1, kMaxPeriod);
      if (n) counter.every = *n;
      good = stepping = n.has_value();
    } else if (key == "start") {
      const auto n = parseInt(value);
      good = n && *n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max();
      if (good) counter.start = *n;
    }
    if (!good) return "bad option " + word;
  }
  if (!stepping) return "missing every=P|never";
  return std::nullopt;
}

std::optional<std::string> parseVectors(const std::vector<std::string>& words, uint32_t& frames) {
  frames = 1;
  for (const std::string& word : words) {
    const auto [key, value] = optionOf(word);
    const auto n = key == "frames" ? countIn(value, 1, 1000) : std::nullopt;
    if (!n) return "bad option " + word;
    frames = static_cast<uint32_t>(*n);
  }
  return std::nullopt;
}

// Has to agree with the kinds kvtVectorBlock packs; a kind accepted here but not there would take
// the command and then yield no transfer.
bool hasVectorForm(SimStreamKind kind) {
  return kind == SimStreamKind::Demod || kind == SimStreamKind::Boxcar || kind == SimStreamKind::PidValue ||
         kind == SimStreamKind::PidError || kind == SimStreamKind::PidShift;
}

constexpr uint8_t kElementUint64 = 3;
constexpr double kVectorScaling = 1.0 / (1 << 20);
constexpr double kBoxcarScaling = 1.0 / (1 << 24);

// A raw 64-bit sample word of `value` in units of `scaling`, within the word's range.
int64_t rawOf(double value, double scaling) {
  const double raw = std::round(value / scaling);
  // Written as a negation because any comparison with NaN is false. The limits lie just inside
  // those of int64_t, about 9.22e18, since converting a double beyond them is undefined.
  if (!(raw > -9.2e18)) return std::numeric_limits<int64_t>::min();  // below the range, or not a number
  return raw < 9.2e18 ? static_cast<int64_t>(raw) : std::numeric_limits<int64_t>::max();
}

// Extra-header information word: length in 32-bit words, minor version in bits 16-20, major in 21-23.
constexpr uint32_t headerInfo(uint32_t bytes, uint32_t minor) {
  // The major version stays 0. For 56 bytes and minor version 2 this gives 14 | 2 << 16, which is
  // 0x2000E.
  return bytes / 4 | minor << 16;
}

// The rate divider of a spacing: dt in units of the ticks of one sample at the fastest rate.
uint32_t rateDivider(uint64_t dt) {
  const auto unit = static_cast<uint64_t>(1.0 / ((1.0 / kTickRate) * kMaxDemodRate));
  // Adding half a unit rounds to the nearest divider: with a unit of 37, dt = 100 gives (100 + 18)
  // / 37 = 3, which reads back as 111 ticks. The lower limit of 1 keeps a very small dt from
  // giving divider 0.
  return static_cast<uint32_t>(std::max<uint64_t>(1, (dt + unit / 2) / unit));
}

}  // namespace

std::optional<KvtVectorBlock> kvtVectorBlock(SimStreamKind kind, const SimBlock& block, uint32_t triggerIndex) {
  // The header takes its timestamp from the first sample, so an empty block has nothing to send.
  if (block.samples.empty()) return std::nullopt;
  const uint64_t ts0 = block.samples.front().ts;
  const auto n = static_cast<uint32_t>(block.samples.size());
  KvtVectorBlock out{0, VectorValue{kElementUint64, {}, 0}};
  LePacker p(out.value.bytes);
  switch (kind) {
    case SimStreamKind::Demod:
      out.valueType = 72;
      // The fields of version 0.2 end at byte 52; the header is padded to whole 64-bit elements.
      out.value.extraHeaderInfo = headerInfo(56, 2);
      // The order of these calls is the wire layout. The padding puts n at byte 16 and the first
      // double at byte 32; a field added or widened here also changes the length given to
      // headerInfo.
      p.u64(ts0).u32(rateDivider(block.dt)).u8(0).u8(0).zeros(2).u32(n).u32(0).u32(triggerIndex).u32(0);
      p.f64(kVectorScaling).f64(block.centreFrequency).u16(block.oscillator).u16(block.input).zeros(4);
      for (const SimSample& s : block.samples) p.i64(rawOf(s.x, kVectorScaling)).i64(rawOf(s.y, kVectorScaling));
      return out;
    case SimStreamKind::PidValue:
    case SimStreamKind::PidError:
    case SimStreamKind::PidShift:
      out.valueType = 74;
      out.value.extraHeaderInfo = headerInfo(64, 0);
      // One layout serves value, error and shift. The fields add up to 56 bytes and the closing
      // zeros fill the 64 announced; the second word of a sample stays 0.
      p.u64(ts0).u32(rateDivider(block.dt)).u32(n).u32(0).u32(triggerIndex).u64(ts0);
      p.i64(rawOf(block.center, kVectorScaling)).u32(0);
      p.f32(static_cast<float>(kVectorScaling)).f32(static_cast<float>(kVectorScaling));
      p.f32(static_cast<float>(block.setpoint)).zeros(8);
      for (const SimSample& s : block.samples) p.i64(rawOf(s.x, kVectorScaling)).i64(0);
      return out;
    case SimStreamKind::Boxcar:
      out.valueType = 76;
      out.value.extraHeaderInfo = headerInfo(64, 0);
      // The word after the timestamp, where the PID header has its divider, is 0; each boxcar
      // sample carries its own timestamp instead.
      p.u64(ts0).u32(0).u32(n).u32(0).u32(triggerIndex).u64(ts0);
      p.f32(static_cast<float>(kBoxcarScaling)).zeros(28);
      for (const SimSample& s : block.samples) {
        // Steps of 2^-8 shifted up by 16 bits are steps of 2^-24, the scaling in the header: 1.5
        // becomes 384, then 25165824, and that times 2^-24 is 1.5 again. The shift is done
        // unsigned, so bits pushed out at the top are dropped.
        p.u64(s.ts).i64(static_cast<int64_t>(static_cast<uint64_t>(rawOf(s.x, 1.0 / 256)) << 16));
      }
      return out;
    default:
      return std::nullopt;
  }
}

// The three patterns treat the sample differently: dio replaces its bits, trig adds to the trigger
// bits already there, and counter replaces the count.
void SimDaqPatterns::apply(SimSample& sample, uint64_t k) const {
  if (dio) {
    const uint64_t phase = k % dio->period;
    switch (dio->form) {
      case Dio::Form::Square:
        // Doubling the phase avoids halving an odd period: with period 5 the bits are on for
        // phases 0, 1 and 2 and off for 3 and 4.
        sample.dio = 2 * phase < dio->period ? dio->bits : 0;
        break;
      case Dio::Form::Pulse:
        // A width equal to or above the period keeps the bits on throughout.
        sample.dio = phase < dio->width ? dio->bits : 0;
        break;
      case Dio::Form::Count:
        sample.dio = static_cast<uint32_t>(k / dio->period) & dio->bits;
        break;
    }
  }
  if (trig && k % trig->every < trig->width) {
    sample.trigger |= trig->bits;
    if (trig->rowIndex) {
      // The AWG's point index may already occupy the upper bits, and joining two indexes by OR
      // would give a number that is neither. The lower 18 bits stay joined. With every=100, sample
      // 300 then carries row 3, which is 3 << 18.
      sample.trigger &= (uint32_t{1} << kRowIndexShift) - 1;
      sample.trigger |= static_cast<uint32_t>(((k / trig->every) & kRowIndexMask) << kRowIndexShift);
    }
  }
  if (counter) {
    // The counter of the device is 32 bits wide and wraps.
    const uint64_t steps = counter->every == 0 ? 0 : k / counter->every;
    // The sum is formed unsigned so that it wraps instead of overflowing: start 2147483647 plus
    // one step gives -2147483648.
    sample.count = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(counter->start) + steps));
  }
}

std::string daqPatternCommand(NodeTree& tree, const std::vector<std::string>& words) {
  const std::string& command = words.front();
  // Any command other than dio, trig and counter is taken as vectors, here and in the branches
  // below, so the caller has to pass one of the four names in a list that is not empty.
  const char* usage = command == "dio"       ? "usage: dio PATH off|square|pulse|count [bits=M] [period=P] [width=W]"
                      : command == "trig"    ? "usage: trig PATH off|bit=B [bit=B...] [every=E] [width=W]"
                      : command == "counter" ? "usage: counter PATH off|every=P|never [start=C]"
                                             : "usage: vectors PATH off|[frames=F]";
  // vectors may come without options because its frame count has a default; the other commands
  // need at least one word after the path.
  if (words.size() < 2 || (words.size() < 3 && command != "vectors")) return std::string("ERR ") + usage;
  Node* node = tree.find(words[1]);
  // The stream test comes before the kind is asked for, because simIndex counts settings on a
  // setting node and streams on a stream node.
  if (node == nullptr || node->sim == nullptr || !node->isStream()) return "ERR no simulated stream " + words[1];
  const SimStreamKind kind = node->sim->streamKind(*node);
  const bool fits = command == "dio"       ? kind == SimStreamKind::Demod
                    : command == "trig"    ? kind == SimStreamKind::Demod || kind == SimStreamKind::Impedance ||
                                                 kind == SimStreamKind::Counter
                    : command == "counter" ? kind == SimStreamKind::Counter
                                           : node->sim->model().resultVectors && hasVectorForm(kind);
  if (!fits) return "ERR no " + command + " pattern on " + words[1];
  // Works on a copy, so the patterns this command does not concern are written back unchanged.
  SimDaqPatterns patterns = node->sim->daqPatterns(*node);
  const bool off = words.size() == 3 && words[2] == "off";
  const std::vector<std::string> options(words.begin() + 2, words.end());
  std::optional<std::string> refused;
  if (command == "dio") {
    // Clearing first means a new command starts from the defaults and not from earlier options;
    // with off, nothing is put back. The other branches do the same.
    patterns.dio.reset();
    if (!off) refused = parseDio(options, patterns.dio.emplace());
  } else if (command == "trig") {
    patterns.trig.reset();
    if (!off) refused = parseTrig(options, patterns.trig.emplace());
  } else if (command == "counter") {
    patterns.counter.reset();
    if (!off) refused = parseCounter(options, patterns.counter.emplace());
  } else {
    patterns.vectorFrames.reset();
    if (!off) refused = parseVectors(options, patterns.vectorFrames.emplace());
  }
  if (refused) return "ERR " + *refused;
  node->sim->setDaqPatterns(*node, patterns);
  return "OK";
}

}  // namespace oxmira::testpeer
