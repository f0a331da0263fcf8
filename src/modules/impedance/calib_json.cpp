// The compensation document: a JSON object with "HEADER" and "TRACES", written by a small indenting writer
// and read with Boost.PropertyTree. Numbers carry 8 significant digits.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/impedance/calib_traces.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using boost::property_tree::ptree;
using Complex = std::complex<double>;
using Pair = CalibTraces::Pair;

using detail::kNaN;
constexpr size_t kMaxDocumentBytes = size_t{64} << 20;
constexpr int kMaxDepth = 64;

// ---- writing ------------------------------------------------------------------------------------------

class JsonWriter {
 public:
  enum BracketType { Array = 0, Object = 1 };

  JsonWriter() { stream_.precision(8); }

  class BraceSet {
   public:
    explicit BraceSet(JsonWriter& w) : w_(w) {
      w_.line("{");
      w_.indentation_ += 2;
    }
    ~BraceSet() {
      w_.indentation_ -= 2;
      w_.line("}");
    }
    BraceSet(const BraceSet&) = delete;
    BraceSet& operator=(const BraceSet&) = delete;

   private:
    JsonWriter& w_;
  };

  class CompoundElement {
   public:
    CompoundElement(JsonWriter& w, const std::string& name, BracketType type, std::string suffix)
        : w_(w), suffix_(std::move(suffix)), close_(type == Array ? "]" : "}") {
      if (!name.empty()) w_.raw(identifier(w_.indentation_, name, "") + "\n");
      w_.line(type == Array ? "[" : "{");
      w_.indentation_ += 2;
    }
    ~CompoundElement() {
      w_.indentation_ -= 2;
      w_.line(close_ + suffix_);
    }
    CompoundElement(const CompoundElement&) = delete;
    CompoundElement& operator=(const CompoundElement&) = delete;

   private:
    JsonWriter& w_;
    std::string suffix_;
    std::string close_;
  };

  static std::string identifier(int indentation, const std::string& name, const std::string& separator) {
    return std::string(static_cast<size_t>(indentation), ' ') + "\"" + name + "\":" + separator;
  }

  void elementString(const std::string& name, const std::string& value, const std::string& suffix) {
    stream_ << identifier(indentation_, name, " ") << quoted(value) << suffix << '\n';
  }
  void element(const std::string& name, uint32_t value, const std::string& suffix) {
    stream_ << identifier(indentation_, name, " ") << value << suffix << '\n';
  }
  void element(const std::string& name, int64_t value, const std::string& suffix) {
    stream_ << identifier(indentation_, name, " ") << value << suffix << '\n';
  }
  void element(const std::string& name, double value, const std::string& suffix) {
    stream_ << identifier(indentation_, name, " ");
    number(value);
    stream_ << suffix << '\n';
  }
  void element(const std::string& name, float value, const std::string& suffix) {
    element(name, static_cast<double>(value), suffix);
  }
  template <typename T>
  void elementArray(const std::string& name, const std::vector<T>& values, const std::string& suffix) {
    list(name, values, " ,", [this](T v) { number(static_cast<double>(v)); }, suffix);
  }
  void elementArrayOfPairs(const std::string& name, const std::vector<Pair>& pairs, const std::string& suffix) {
    list(name, pairs, ", ", [this](const Pair& p) { twoNumbers(p.first, p.second); }, suffix);
  }
  void elementPair(const std::string& name, const Pair& pair, const std::string& suffix) {
    stream_ << identifier(indentation_, name, " ");
    twoNumbers(pair.first, pair.second);
    stream_ << suffix << '\n';
  }
  void elementComplexArray(const std::string& name, const std::vector<Complex>& values, const std::string& suffix) {
    list(name, values, " ,", [this](const Complex& z) { twoNumbers(z.real(), z.imag()); }, suffix);
  }
  void raw(const std::string& text) { stream_ << text; }
  int indentation() const { return indentation_; }
  std::string text() const { return stream_.str(); }

 private:
  void line(const std::string& text) { stream_ << std::string(static_cast<size_t>(indentation_), ' ') << text << '\n'; }
  // Finite numbers in the stream's notation; the others as strings the reader takes back.
  void number(double v) {
    if (std::isnan(v)) {
      stream_ << "\"NaN\"";
    } else if (std::isinf(v)) {
      stream_ << (v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    } else {
      stream_ << v;
    }
  }
  void twoNumbers(double a, double b) {
    stream_ << '[';
    number(a);
    stream_ << ", ";
    number(b);
    stream_ << ']';
  }
  template <typename List, typename Write>
  void list(const std::string& name, const List& values, const char* separator, Write write,
            const std::string& suffix) {
    stream_ << identifier(indentation_, name, " ") << '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i != 0) stream_ << separator;
      write(values[i]);
    }
    stream_ << ']' << suffix << '\n';
  }
  static std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
        out += escaped;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  std::ostringstream stream_;
  int indentation_ = 0;
};

bool hasNaN(const std::vector<Complex>& values) {
  for (const Complex& z : values) {
    if (std::isnan(z.real())) return true;
  }
  return false;
}

// ---- reading ------------------------------------------------------------------------------------------

bool sameText(const std::string& a, const std::string& b) {
  return boost::algorithm::iequals(a, b);
}

// The value of a node as T; conversion failures become the system's error with the library's text.
template <typename T>
T valueOf(const ptree& node) {
  try {
    if constexpr (std::is_floating_point_v<T>) {
      const std::string& text = node.data();
      if (sameText(text, "NaN")) return std::numeric_limits<T>::quiet_NaN();
      if (sameText(text, "Infinity")) return std::numeric_limits<T>::infinity();
      if (sameText(text, "-Infinity")) return -std::numeric_limits<T>::infinity();
    }
    return node.get_value<T>();
  } catch (const boost::property_tree::ptree_error& e) {
    throw Exception(e.what());
  }
}

void parseJsonVector(const ptree& node, std::vector<double>& values) {
  for (const auto& [key, entry] : node) values.push_back(valueOf<double>(entry));
}

// (first, last) of a node of exactly two entries; NaN and the message otherwise.
std::pair<double, double> twoValues(const ptree& node, const char* message) {
  if (node.size() != 2) {
    LogRecord(Severity::error) << message;
    return {kNaN, kNaN};
  }
  return {valueOf<double>(node.front().second), valueOf<double>(node.back().second)};
}

Pair parseJsonPair(const ptree& node) {
  return twoValues(node, "Illegal data pair in JSON.");
}

void parseJsonVectorOfPairs(const ptree& node, std::vector<Pair>& pairs) {
  for (const auto& [key, entry] : node) pairs.push_back(parseJsonPair(entry));
}

void parseJsonImpedance(const ptree& node, std::vector<Complex>& values) {
  for (const auto& [key, entry] : node) {
    const auto [re, im] = twoValues(entry, "Illegal impedance value in JSON.");
    values.emplace_back(re, im);
  }
}

ImpedanceCalibMode modeOf(const std::string& text) {
  const std::pair<const char*, ImpedanceCalibMode> modes[] = {
      {"INTERNAL", ImpedanceCalibModeInternal}, {"SOL", ImpedanceCalibModeSOL}, {"OL", ImpedanceCalibModeOL},
      {"SL", ImpedanceCalibModeSL},             {"L", ImpedanceCalibModeL},     {"SO", ImpedanceCalibModeSO},
      {"S", ImpedanceCalibModeS},               {"O", ImpedanceCalibModeO},     {"LLL", ImpedanceCalibModeLLL}};
  for (const auto& [name, mode] : modes) {
    if (sameText(text, name)) return mode;
  }
  return ImpedanceCalibModeNone;
}

int64_t inputOf(const std::string& text, const char* own, const char* failure) {
  if (sameText(text, own)) return 0;
  if (sameText(text, "AUXIN1")) return 8;
  if (sameText(text, "AUXIN2")) return 9;
  throw Exception(failure);
}

// The deepest nesting of brackets outside strings; stops counting past the limit.
int nestingDepth(const std::string& text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxDepth) return deepest;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

void readHeader(const ptree& node, CalibTraces& set, const std::string& expectedDevice) {
  CalibTraces::CalibHeader header;
  for (const auto& [key, value] : node) {
    if (sameText(key, "MODE")) {
      header.mode = modeOf(valueOf<std::string>(value));
    } else if (sameText(key, "DEVICE")) {
      header.device = valueOf<std::string>(value);
      LogRecord(Severity::status) << "Found device: " << header.device;
      if (header.mode == ImpedanceCalibModeInternal && !sameText(header.device, expectedDevice)) {
        throw Exception("Internal calibration cannot be transferred between devices.");
      }
    } else if (sameText(key, "VERSION")) {
      header.version = valueOf<uint32_t>(value);
    } else if (sameText(key, "TIME")) {
      header.time = valueOf<std::string>(value);
    } else if (sameText(key, "COMMENT")) {
      header.comment = valueOf<std::string>(value);
    } else if (sameText(key, "PREAMP")) {
      header.preamp = valueOf<std::string>(value);
    } else if (sameText(key, "LASTINTERNALCALIB")) {
      header.lastInternalCalib = valueOf<std::string>(value);
    } else if (sameText(key, "START")) {
      header.start = valueOf<double>(value);
    } else if (sameText(key, "STOP")) {
      header.stop = valueOf<double>(value);
    } else if (sameText(key, "POINTS")) {
      header.points = valueOf<int64_t>(value);
    } else if (sameText(key, "COMPDELAY")) {
      parseJsonVector(value, header.compDelay);
    } else if (sameText(key, "FREQLIMIT4T")) {
      parseJsonVectorOfPairs(value, header.freqLimit4T);
    } else if (sameText(key, "FREQLIMIT2T")) {
      parseJsonVectorOfPairs(value, header.freqLimit2T);
    } else if (sameText(key, "CURRENTINPUT")) {
      header.currentInput =
          inputOf(valueOf<std::string>(value), "CURRENTINPUT1", "Invalid input type for current input.");
    } else if (sameText(key, "VOLTAGEINPUT")) {
      header.voltageInput =
          inputOf(valueOf<std::string>(value), "VOLTAGEINPUT1", "Invalid input type for voltage input.");
    }
  }
  set.header = header;
  if (set.header.freqLimit4T.size() != 8 || set.header.freqLimit2T.size() != 8) {
    set.writeDefaultFreqLimitsMinimumCurrentRange();
  }
}

void readRanges(const ptree& node, std::vector<float>& ranges) {
  if (node.empty()) {
    ranges.push_back(valueOf<float>(node));
    return;
  }
  for (const auto& [key, entry] : node) ranges.push_back(valueOf<float>(entry));
}

void readCondition(const ptree& node, CalibTraces::CalibTrace& trace) {
  int twoTerminal = 0;
  for (const auto& [key, value] : node) {
    if (sameText(key, "FLAGS")) {
      trace.flags = valueOf<uint32_t>(value);
    } else if (sameText(key, "VOLTAGECHANNEL")) {
      trace.voltageChannel = valueOf<uint32_t>(value);
    } else if (sameText(key, "CURRENTCHANNEL")) {
      trace.currentChannel = valueOf<uint32_t>(value);
    } else if (sameText(key, "OUTPUTCHANNEL")) {
      trace.outputChannel = valueOf<uint32_t>(value);
    } else if (sameText(key, "VOLTAGERANGES")) {
      readRanges(value, trace.voltageRanges);
    } else if (sameText(key, "CURRENTRANGES")) {
      readRanges(value, trace.currentRanges);
    } else if (sameText(key, "EXTVOLTAGEGAIN")) {
      trace.extVoltageGain = valueOf<float>(value);
    } else if (sameText(key, "EXTCURRENTGAIN")) {
      trace.extCurrentGain = valueOf<float>(value);
    } else if (sameText(key, "VOLTAGEOFFSET")) {
      trace.voltageOffset = valueOf<double>(value);
    } else if (sameText(key, "CURRENTOFFSET")) {
      trace.currentOffset = valueOf<double>(value);
    } else if (sameText(key, "SHORTRL")) {
      trace.shortRL = parseJsonPair(value);
    } else if (sameText(key, "OPENRC")) {
      trace.openRC = parseJsonPair(value);
    } else if (sameText(key, "LOADRC")) {
      trace.loadRC = parseJsonPair(value);
    } else if (sameText(key, "SHORT2TRL")) {
      trace.short2TRL = parseJsonPair(value);
      twoTerminal |= 1;
    } else if (sameText(key, "OPEN2TRC")) {
      trace.open2TRC = parseJsonPair(value);
      twoTerminal |= 2;
    } else if (sameText(key, "LOAD2TRC")) {
      trace.load2TRC = parseJsonPair(value);
      twoTerminal |= 4;
    }
  }
  if (twoTerminal != 7) {
    trace.short2TRL = trace.shortRL;
    trace.open2TRC = trace.openRC;
    trace.load2TRC = trace.loadRC;
  }
}

void readTraceData(const ptree& node, CalibTraces::CalibTrace& trace) {
  for (const auto& [key, value] : node) {
    if (sameText(key, "FREQUENCY")) {
      parseJsonVector(value, trace.frequency);
    } else if (sameText(key, "SHORT") || sameText(key, "LOAD0")) {
      parseJsonImpedance(value, trace.shortData);
    } else if (sameText(key, "OPEN") || sameText(key, "LOAD1")) {
      parseJsonImpedance(value, trace.openData);
    } else if (sameText(key, "LOAD") || sameText(key, "LOAD2")) {
      parseJsonImpedance(value, trace.loadData);
    } else if (sameText(key, "COMMONMODE")) {
      parseJsonImpedance(value, trace.commonModeData);
    } else if (sameText(key, "SHORT2PT")) {
      parseJsonImpedance(value, trace.short2TData);
    } else if (sameText(key, "LOAD2PT")) {
      parseJsonImpedance(value, trace.load2TData);
    }
  }
}

}  // namespace

void CalibTraces::calibTracesToJson(std::vector<uint8_t>& out) const {
  JsonWriter w;
  {
    JsonWriter::BraceSet document(w);
    {
      JsonWriter::CompoundElement element(w, "HEADER", JsonWriter::Object, ",");
      if (!traces.empty()) {
        const std::string mode = impedanceCalibrationModeToString(header.mode);
        const std::string currentInput = impedanceCurrentInputNumberToString(header.currentInput);
        const std::string voltageInput = impedanceVoltageInputNumberToString(header.voltageInput);
        w.elementString("MODE", mode, ",");
        w.element("VERSION", header.version, ",");
        w.elementString("TIME", header.time, ",");
        w.elementString("DEVICE", header.device, ",");
        w.elementString("COMMENT", header.comment, ",");
        w.elementString("PREAMP", header.preamp, ",");
        w.elementString("LASTINTERNALCALIB", header.lastInternalCalib, ",");
        w.element("START", header.start, ",");
        w.element("STOP", header.stop, ",");
        w.element("POINTS", header.points, ",");
        w.elementArray("COMPDELAY", header.compDelay, ",");
        w.elementArrayOfPairs("FREQLIMIT4T", header.freqLimit4T, ",");
        w.elementArrayOfPairs("FREQLIMIT2T", header.freqLimit2T, ",");
        w.elementString("CURRENTINPUT", currentInput, ",");
        w.elementString("VOLTAGEINPUT", voltageInput, "");
      }
    }
    JsonWriter::CompoundElement list(w, "TRACES", JsonWriter::Array, "");
    const bool lll = header.mode == ImpedanceCalibModeLLL;
    for (size_t t = 0; t < traces.size(); ++t) {
      const CalibTrace& trace = traces[t];
      JsonWriter::CompoundElement element(w, "", JsonWriter::Object, t + 1 < traces.size() ? "," : "");
      {
        JsonWriter::CompoundElement condition(w, "CONDITION", JsonWriter::Object, ",");
        w.element("FLAGS", trace.flags, ",");
        w.element("VOLTAGECHANNEL", trace.voltageChannel, ",");
        w.elementArray("VOLTAGERANGES", trace.voltageRanges, ",");
        w.element("CURRENTCHANNEL", trace.currentChannel, ",");
        w.elementArray("CURRENTRANGES", trace.currentRanges, ",");
        w.element("OUTPUTCHANNEL", trace.outputChannel, ",");
        w.element("EXTVOLTAGEGAIN", trace.extVoltageGain, ",");
        w.element("EXTCURRENTGAIN", trace.extCurrentGain, ",");
        w.element("VOLTAGEOFFSET", trace.voltageOffset, ",");
        w.element("CURRENTOFFSET", trace.currentOffset, ",");
        w.elementPair("SHORTRL", trace.shortRL, ",");
        w.elementPair("OPENRC", trace.openRC, ",");
        w.elementPair("LOADRC", trace.loadRC, ",");
        w.elementPair("SHORT2TRL", trace.short2TRL, ",");
        w.elementPair("OPEN2TRC", trace.open2TRC, ",");
        w.elementPair("LOAD2TRC", trace.load2TRC, "");
      }
      JsonWriter::CompoundElement data(w, "TRACE", JsonWriter::Object, "");
      const std::vector<std::pair<const char*, const std::vector<Complex>*>> lists = {
          {lll ? "LOAD2" : "LOAD", &trace.loadData},     {lll ? "LOAD1" : "OPEN", &trace.openData},
          {lll ? "LOAD0" : "SHORT", &trace.shortData},   {"COMMONMODE", &trace.commonModeData},
          {"SHORT2PT", &trace.short2TData},              {"LOAD2PT", &trace.load2TData}};
      std::vector<std::pair<const char*, const std::vector<Complex>*>> written;
      for (const auto& entry : lists) {
        if (!hasNaN(*entry.second)) written.push_back(entry);
      }
      w.elementArray("FREQUENCY", trace.frequency, written.empty() ? "" : ",");
      for (size_t i = 0; i < written.size(); ++i) {
        w.elementComplexArray(written[i].first, *written[i].second, i + 1 < written.size() ? "," : "");
      }
    }
  }
  const std::string text = w.text();
  out.assign(text.begin(), text.end());
}

void CalibTraces::parseCalibTraceJSON(const std::vector<uint8_t>& bytes, const std::string& expectedDevice) {
  if (bytes.empty()) return;
  if (bytes.size() > kMaxDocumentBytes) {
    LogRecord(Severity::error) << "Compensation document of " << std::to_string(bytes.size())
                               << " bytes exceeds the limit of 64 MiB.";
    return;
  }
  const std::string text(bytes.begin(), bytes.end());
  if (nestingDepth(text) > kMaxDepth) {
    LogRecord(Severity::error) << "Compensation document is nested deeper than 64 levels.";
    return;
  }
  ptree root;
  try {
    std::istringstream stream(text);
    boost::property_tree::read_json(stream, root);
  } catch (const boost::property_tree::ptree_error& e) {
    LogRecord(Severity::error) << e.what();
    return;
  }
  traces.clear();
  for (const auto& [key, member] : root) {
    if (sameText(key, "HEADER")) {
      readHeader(member, *this, expectedDevice);
    } else if (sameText(key, "TRACES")) {
      for (const auto& [index, entry] : member) {
        CalibTrace trace;
        for (const auto& [part, value] : entry) {
          if (sameText(part, "CONDITION")) {
            readCondition(value, trace);
          } else if (sameText(part, "TRACE")) {
            readTraceData(value, trace);
          }
        }
        if (!checkCalibTrace(trace)) continue;
        traces.push_back(std::move(trace));
        traces.back().precalc();
      }
    }
  }
}

}  // namespace oxmira
