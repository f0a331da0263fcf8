// The compensation document: a JSON object with "HEADER" and "TRACES", written by a small indenting writer
// and read into a flat tree by Boost.JSON's event parser. Numbers carry 8 significant digits.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/algorithm/string/predicate.hpp>
// GCC 12 leaves empty cold sections for some of the event parser's functions; their zero-length unwind
// entries can share an address with the next function's cold part and hide it from the unwinder, so an
// exception leaving that part ends the process. The parser's functions are kept in one piece.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-reorder-blocks-and-partition")
#endif
#include <boost/json/basic_parser_impl.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/impedance/calib_traces.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using Complex = std::complex<double>;
using Pair = CalibTraces::Pair;

using detail::kNaN;
// Converts a compensation set to JSON bytes and back. When writing, calibTracesToJson opens scope
// objects of JsonWriter whose destructors print the closing brackets, so the C++ blocks shape the
// document. When reading, parseCalibTraceJSON first has Document::parse build the whole tree
// through Builder, then readHeader, readCondition and readTraceData walk its nodes by index and
// convert the values. Keys match without regard to case, and unknown ones are skipped. An
// oversized or malformed document is logged and leaves the set unchanged; a value of the wrong
// type throws after the old traces are gone.
constexpr size_t kMaxDocumentBytes = size_t{64} << 20;
// The messages for too much nesting and too many bytes spell out 64 as text, so they have to
// change together with kMaxDepth and kMaxDocumentBytes.
constexpr int kMaxDepth = 64;
// Values a document may hold: four times those of the largest compensation (36 traces of 1500 points), so a
// document of tiny numbers cannot make the reader hold more than 128 MiB of them.
constexpr size_t kMaxNodes = size_t{1} << 22;

// ---- writing ------------------------------------------------------------------------------------------

class JsonWriter {
 public:
  enum BracketType { Array = 0, Object = 1 };

  // The precision applies to doubles and floats, not to integers, and it rounds: 123456789.0 goes
  // out as 1.2345679e+08, so a set read back may differ in the last digits.
  JsonWriter() { stream_.precision(8); }

  // Prints the outermost braces. The indentation rises after the opening line and falls before the
  // closing one, so both stand in the same column.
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

  // Prints a key line, an opening bracket on its own line and, on destruction, the closing bracket
  // with the suffix. The suffix is fixed at construction, so the caller must already know whether
  // a sibling follows. An empty name leaves out the key line, as array entries need. At
  // indentation 2, HEADER has its key and both braces two spaces in, and its members four.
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

  // Names are written unescaped, so they must be free of quotes, backslashes and control
  // characters; only the values of elementString go through quoted.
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
  // Widening does not show at eight digits: 0.1F becomes about 0.10000000149 as a double and still
  // prints as 0.1.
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
  // The whole list stays on one line. The separator goes before each entry but the first, so an
  // empty list gives [] and no comma trails.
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

// Looks at the real part only, which covers the gaps the readers produce: twoValues here and the
// filler of the blob writer set both parts to NaN. An empty list has no NaN.
bool hasNaN(const std::vector<Complex>& values) {
  for (const Complex& z : values) {
    if (std::isnan(z.real())) return true;
  }
  return false;
}

// ---- reading ------------------------------------------------------------------------------------------

bool sameText(std::string_view a, std::string_view b) {
  return boost::algorithm::iequals(a, b);
}

// The parsed document as a flat tree in document order: a node's children follow it, each child's subtree
// ends where the next child starts, and `end` is the first node after the node's own subtree. Repeated keys
// stay, as written. Keys and texts (numbers and literals keep the text they were written with) live in one
// buffer.
class Document {
 public:
  enum class Kind : uint8_t { Object, Array, String, Integer, Unsigned, Double, Literal };
  // For {"a":[1,2],"b":3} node 0 is the object with end 5, node 1 the array with end 4, nodes 2
  // and 3 its numbers with ends 3 and 4, and node 4 the last number with end 5. Offsets and
  // lengths point into texts_.
  struct Node {
    uint32_t end = 0;
    uint32_t keyOffset = 0;
    uint32_t keyLength = 0;
    uint32_t textOffset = 0;
    uint32_t textLength = 0;
    Kind kind = Kind::Literal;
    // `kind` tells which member holds the value; strings, literals and containers keep the 0 from
    // Builder::add. Five 4-byte fields, the padded kind and this 8-byte union make 32 bytes, and
    // 2^22 nodes of that size are the 128 MiB named at kMaxNodes.
    union {
      double real;
      int64_t integer;
      uint64_t whole;
    };
  };

  // Children of a node, in order.
  class Children {
   public:
    class Iterator {
     public:
      Iterator(const Document& d, uint32_t i) : d_(d), i_(i) {}
      uint32_t operator*() const { return i_; }
      // Jumps over the whole subtree of the current child to the next sibling, so deeper values
      // are not visited as children.
      Iterator& operator++() {
        i_ = d_.nodes_[i_].end;
        return *this;
      }
      bool operator!=(const Iterator& other) const { return i_ != other.i_; }

     private:
      const Document& d_;
      uint32_t i_;
    };
    Children(const Document& d, uint32_t node) : d_(d), node_(node) {}
    // An empty container and a scalar both have end == node + 1, so walking either yields nothing.
    // A bare number where a list is expected therefore reads as an empty list, unless the caller
    // asks isContainer first, as readRanges does.
    Iterator begin() const { return {d_, node_ + 1}; }
    Iterator end() const { return {d_, d_.nodes_[node_].end}; }

   private:
    const Document& d_;
    uint32_t node_;
  };

  // Parses `text`; false with the parser's message for malformed text.
  bool parse(std::string_view text, std::string& error);

  Children children(uint32_t node) const { return {*this, node}; }
  bool isContainer(uint32_t node) const {
    return nodes_[node].kind == Kind::Object || nodes_[node].kind == Kind::Array;
  }
  // Number of children, counted up to `limit`.
  size_t count(uint32_t node, size_t limit) const {
    // The limit spares walking a long list: twoValues passes 3, enough to tell two entries from
    // more.
    size_t n = 0;
    for (uint32_t c = node + 1; c < nodes_[node].end && n < limit; c = nodes_[c].end) ++n;
    return n;
  }
  // The view points into texts_ and lasts until the next parse. It is empty for the root and for
  // array entries.
  std::string_view key(uint32_t node) const {
    return std::string_view(texts_).substr(nodes_[node].keyOffset, nodes_[node].keyLength);
  }
  // A scalar's text as written (strings unescaped); empty for containers.
  std::string_view text(uint32_t node) const {
    return std::string_view(texts_).substr(nodes_[node].textOffset, nodes_[node].textLength);
  }
  const Node& node(uint32_t i) const { return nodes_[i]; }

 private:
  friend struct Builder;
  std::vector<Node> nodes_;
  std::string texts_;
};

// Receives the parser's events and builds the flat tree.
struct Builder {
  // The parser requires these four limits of its handler. They are set out of reach because room
  // and the byte limit bound the document instead.
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  using ErrorCode = boost::json::error_code;
  using View = boost::json::string_view;

  Document* d = nullptr;
  // Holds indices because nodes_ may move when it grows; references would dangle.
  std::vector<uint32_t> open;  // containers not yet closed
  // The key last read, waiting for its value. add hands it to the next node and clears it, so in
  // "a":[1,2] the array gets "a" and the numbers get no key.
  uint32_t keyOffset = 0;
  uint32_t keyLength = 0;
  size_t partStart = std::string::npos;  // start of a text arriving in parts

  bool full = false;  // the document holds more values than the reader takes

  explicit Builder(Document* document) : d(document) {}

  // Called before a node is added. The error code stops the parser, and `full` lets
  // Document::parse name the real cause instead of that code's message.
  bool room(ErrorCode& ec) {
    if (d->nodes_.size() < kMaxNodes) return true;
    full = true;
    ec = boost::json::error::array_too_large;
    return false;
  }

  uint32_t textOffset() const { return static_cast<uint32_t>(d->texts_.size()); }
  void part(View s) {
    if (partStart == std::string::npos) partStart = d->texts_.size();
    d->texts_.append(s.data(), s.size());
  }
  // The text completed by `s` (with its earlier parts): offset and length in the buffer.
  std::pair<uint32_t, uint32_t> finish(View s) {
    // With texts_ at length 10, a part "ab" followed by a final "c" gives offset 10 and length 3;
    // a text that arrives whole starts at the current end.
    const size_t start = partStart == std::string::npos ? d->texts_.size() : partStart;
    d->texts_.append(s.data(), s.size());
    partStart = std::string::npos;
    return {static_cast<uint32_t>(start), static_cast<uint32_t>(d->texts_.size() - start)};
  }
  // Sets `end` to the next index, which is final for a scalar and replaced by close for a
  // container. The reference is good only until the next add, which may move the nodes.
  Document::Node& add(Document::Kind kind) {
    Document::Node& n = d->nodes_.emplace_back();
    n.kind = kind;
    n.keyOffset = keyOffset;
    n.keyLength = keyLength;
    n.integer = 0;
    n.end = static_cast<uint32_t>(d->nodes_.size());
    keyOffset = keyLength = 0;
    return n;
  }
  Document::Node& scalar(Document::Kind kind, View s) {
    const auto [offset, length] = finish(s);
    Document::Node& n = add(kind);
    n.textOffset = offset;
    n.textLength = length;
    return n;
  }
  bool begin(Document::Kind kind) {
    add(kind);
    open.push_back(static_cast<uint32_t>(d->nodes_.size() - 1));
    return true;
  }
  // All descendants have been added by now, so the current node count is the index after the
  // subtree.
  bool close() {
    d->nodes_[open.back()].end = static_cast<uint32_t>(d->nodes_.size());
    open.pop_back();
    return true;
  }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_array_begin(ErrorCode& ec) { return room(ec) && begin(Document::Kind::Array); }
  bool on_array_end(size_t, ErrorCode&) { return close(); }
  bool on_object_begin(ErrorCode& ec) { return room(ec) && begin(Document::Kind::Object); }
  bool on_object_end(size_t, ErrorCode&) { return close(); }
  bool on_string_part(View s, size_t, ErrorCode&) {
    part(s);
    return true;
  }
  bool on_string(View s, size_t, ErrorCode& ec) {
    if (!room(ec)) return false;
    scalar(Document::Kind::String, s);
    return true;
  }
  bool on_key_part(View s, size_t, ErrorCode&) {
    part(s);
    return true;
  }
  bool on_key(View s, size_t, ErrorCode&) {
    std::tie(keyOffset, keyLength) = finish(s);
    return true;
  }
  bool on_number_part(View s, ErrorCode&) {
    part(s);
    return true;
  }
  bool on_int64(int64_t i, View s, ErrorCode& ec) {
    if (!room(ec)) return false;
    scalar(Document::Kind::Integer, s).integer = i;
    return true;
  }
  // The parser calls this for integers above the int64_t range, such as 9223372036854775808; those
  // beyond uint64_t reach on_double.
  bool on_uint64(uint64_t u, View s, ErrorCode& ec) {
    if (!room(ec)) return false;
    scalar(Document::Kind::Unsigned, s).whole = u;
    return true;
  }
  bool on_double(double, View s, ErrorCode& ec) {
    if (!room(ec)) return false;
    Document::Node& n = scalar(Document::Kind::Double, s);
    // Taken from the text again: exact to the last digit.
    const std::string_view written = d->text(static_cast<uint32_t>(d->nodes_.size() - 1));
    n.real = 0;
    std::from_chars(written.data(), written.data() + written.size(), n.real);
    return true;
  }
  // The word is stored for textOf and for error messages; realOf and integerOf refuse literals, so
  // neither true nor null passes as a number.
  bool on_bool(bool b, ErrorCode& ec) {
    if (!room(ec)) return false;
    scalar(Document::Kind::Literal, b ? "true" : "false");
    return true;
  }
  bool on_null(ErrorCode& ec) {
    if (!room(ec)) return false;
    scalar(Document::Kind::Literal, "null");
    return true;
  }
  // Required of a handler, but comments are not enabled in the options, so a document that
  // contains them is refused as malformed.
  bool on_comment_part(View, ErrorCode&) { return true; }
  bool on_comment(View, ErrorCode&) { return true; }
};

bool Document::parse(std::string_view text, std::string& error) {
  // Nodes hold offsets and lengths in 32 bits, and texts_ does not outgrow the input because
  // unescaping only shortens.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    error = "Compensation document is too large.";
    return false;
  }
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // Texts from instruments are taken byte for byte, as older readers did.
  options.allow_invalid_utf8 = true;
  nodes_.clear();
  texts_.clear();
  // A first guess of one value per 8 bytes, capped at what room accepts: 800 bytes reserve 101
  // nodes. Denser documents make the vector grow.
  nodes_.reserve(std::min(text.size() / 8 + 1, kMaxNodes));
  boost::json::basic_parser<Builder> parser(options, this);
  boost::json::error_code ec;
  // `false` says that no more text follows, which turns an unfinished document into an error
  // instead of a wait. The parser stops after the first complete value; anything behind it, such
  // as the x in "{} x", is left unused and becomes an error on the next line.
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    error = parser.handler().full ? "Compensation document holds more than " + std::to_string(kMaxNodes) + " values."
            : ec == boost::json::error::too_deep
                ? std::string("Compensation document is nested deeper than 64 levels.")
                : "Compensation document is not valid JSON at byte " + std::to_string(used) + ": " + ec.message() +
                      ".";
    return false;
  }
  return true;
}

// A value that does not have the type asked for ends the reading.
[[noreturn]] void notConvertible(const Document& doc, uint32_t node, const char* type) {
  throw Exception("Compensation document value '" + std::string(doc.text(node)) + "' is not " + type + ".");
}

template <typename T>
T integerOf(const Document& doc, uint32_t node, const char* type) {
  const Document::Node& n = doc.node(node);
  // T sets the range: for uint32_t both 4294967295 and the string "42" pass, while -1, 4294967296,
  // 5.0 and "42 " throw. from_chars stops at the first character it cannot use, hence the test
  // that it reached the end.
  T value{};
  if (n.kind == Document::Kind::Integer || n.kind == Document::Kind::Unsigned) {
    // Bounds checked on the text, which holds the integer as written.
    const std::string_view s = doc.text(node);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc() && end == s.data() + s.size()) return value;
  } else if (n.kind == Document::Kind::String) {
    const std::string_view s = doc.text(node);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return value;
  }
  notConvertible(doc, node, type);
}

// Strings are accepted because JsonWriter::number writes non-finite values as quoted names.
// Literals and containers throw, and integers beyond 2^53 may be rounded to the nearest double.
double realOf(const Document& doc, uint32_t node) {
  const Document::Node& n = doc.node(node);
  switch (n.kind) {
    case Document::Kind::Double: return n.real;
    case Document::Kind::Integer: return static_cast<double>(n.integer);
    case Document::Kind::Unsigned: return static_cast<double>(n.whole);
    case Document::Kind::String: {
      const std::string_view s = doc.text(node);
      if (sameText(s, "NaN")) return kNaN;
      if (sameText(s, "Infinity")) return std::numeric_limits<double>::infinity();
      if (sameText(s, "-Infinity")) return -std::numeric_limits<double>::infinity();
      // A number written as text; names of non-finite values other than the three above are not numbers.
      double value = 0;
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
      // from_chars itself reads "inf" and "nan"; isfinite turns these spellings away.
      if (!s.empty() && ec == std::errc() && end == s.data() + s.size() && std::isfinite(value)) return value;
      break;
    }
    default: break;
  }
  notConvertible(doc, node, "a number");
}

float floatOf(const Document& doc, uint32_t node) {
  const double value = realOf(doc, node);
  // Checked before the cast, whose result is undefined for a finite value outside float's range.
  // 1e39 is refused; NaN and the infinities go through.
  if (std::isfinite(value) && std::abs(value) > std::numeric_limits<float>::max()) {
    notConvertible(doc, node, "a single-precision number");
  }
  return static_cast<float>(value);
}

uint32_t unsignedOf(const Document& doc, uint32_t node) {
  return integerOf<uint32_t>(doc, node, "an unsigned 32-bit integer");
}

int64_t signedOf(const Document& doc, uint32_t node) {
  return integerOf<int64_t>(doc, node, "a 64-bit integer");
}

// Scalars as written; containers have no text.
std::string textOf(const Document& doc, uint32_t node) {
  return std::string(doc.text(node));
}

// Appends without clearing, so a key that occurs twice in one object joins both lists.
void parseJsonVector(const Document& doc, uint32_t node, std::vector<double>& values) {
  for (const uint32_t entry : doc.children(node)) values.push_back(realOf(doc, entry));
}

// (first, last) of a node of exactly two entries; NaN and the message otherwise.
std::pair<double, double> twoValues(const Document& doc, uint32_t node, const char* message) {
  // Only a wrong number of entries is forgiven; an entry of the wrong type still throws in realOf.
  // A scalar counts as having no entries.
  if (doc.count(node, 3) != 2) {
    LogRecord(Severity::error) << message;
    return {kNaN, kNaN};
  }
  const uint32_t first = node + 1;
  // The second entry starts where the subtree of the first one ends; for two plain numbers that is
  // node + 2.
  return {realOf(doc, first), realOf(doc, doc.node(first).end)};
}

Pair parseJsonPair(const Document& doc, uint32_t node) {
  return twoValues(doc, node, "Illegal data pair in JSON.");
}

void parseJsonVectorOfPairs(const Document& doc, uint32_t node, std::vector<Pair>& pairs) {
  for (const uint32_t entry : doc.children(node)) pairs.push_back(parseJsonPair(doc, entry));
}

// A bad entry still adds a NaN value, so the later ones stay in step with the frequencies.
// calibTracesToJson leaves out a list with such a gap.
void parseJsonImpedance(const Document& doc, uint32_t node, std::vector<Complex>& values) {
  for (const uint32_t entry : doc.children(node)) {
    const auto [re, im] = twoValues(doc, entry, "Illegal impedance value in JSON.");
    values.emplace_back(re, im);
  }
}

// An unknown name is no error and gives ImpedanceCalibModeNone.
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

// `own` is the name that stands for input 0, which differs between current and voltage; AUXIN1 and
// AUXIN2 give 8 and 9 for both. Other text throws `failure`.
int64_t inputOf(const std::string& text, const char* own, const char* failure) {
  if (sameText(text, own)) return 0;
  if (sameText(text, "AUXIN1")) return 8;
  if (sameText(text, "AUXIN2")) return 9;
  throw Exception(failure);
}

// Fills a fresh header and stores it whole at the end: an exception leaves set.header as it was,
// and members missing from the document get their default values rather than the old ones.
void readHeader(const Document& doc, uint32_t node, CalibTraces& set, const std::string& expectedDevice) {
  CalibTraces::CalibHeader header;
  for (const uint32_t value : doc.children(node)) {
    const std::string_view key = doc.key(value);
    if (sameText(key, "MODE")) {
      header.mode = modeOf(textOf(doc, value));
    } else if (sameText(key, "DEVICE")) {
      header.device = textOf(doc, value);
      LogRecord(Severity::status) << "Found device: " << header.device;
      if (header.mode == ImpedanceCalibModeInternal && !sameText(header.device, expectedDevice)) {
        throw Exception("Internal calibration cannot be transferred between devices.");
      }
    } else if (sameText(key, "VERSION")) {
      header.version = unsignedOf(doc, value);
    } else if (sameText(key, "TIME")) {
      header.time = textOf(doc, value);
    } else if (sameText(key, "COMMENT")) {
      header.comment = textOf(doc, value);
    } else if (sameText(key, "PREAMP")) {
      header.preamp = textOf(doc, value);
    } else if (sameText(key, "LASTINTERNALCALIB")) {
      header.lastInternalCalib = textOf(doc, value);
    } else if (sameText(key, "START")) {
      header.start = realOf(doc, value);
    } else if (sameText(key, "STOP")) {
      header.stop = realOf(doc, value);
    } else if (sameText(key, "POINTS")) {
      header.points = signedOf(doc, value);
    } else if (sameText(key, "COMPDELAY")) {
      parseJsonVector(doc, value, header.compDelay);
    } else if (sameText(key, "FREQLIMIT4T")) {
      parseJsonVectorOfPairs(doc, value, header.freqLimit4T);
    } else if (sameText(key, "FREQLIMIT2T")) {
      parseJsonVectorOfPairs(doc, value, header.freqLimit2T);
    } else if (sameText(key, "CURRENTINPUT")) {
      header.currentInput =
          inputOf(textOf(doc, value), "CURRENTINPUT1", "Invalid input type for current input.");
    } else if (sameText(key, "VOLTAGEINPUT")) {
      header.voltageInput =
          inputOf(textOf(doc, value), "VOLTAGEINPUT1", "Invalid input type for voltage input.");
    }
  }
  // Stored before the check because the defaults are written by a member function of `set`. They
  // are asked for unless both tables have exactly eight pairs, so eight and seven count as
  // incomplete.
  set.header = header;
  if (set.header.freqLimit4T.size() != 8 || set.header.freqLimit2T.size() != 8) {
    set.writeDefaultFreqLimitsMinimumCurrentRange();
  }
}

// A list of ranges, or one range given as a bare number.
void readRanges(const Document& doc, uint32_t node, std::vector<float>& ranges) {
  if (!doc.isContainer(node)) {
    ranges.push_back(floatOf(doc, node));
    return;
  }
  for (const uint32_t entry : doc.children(node)) ranges.push_back(floatOf(doc, entry));
}

void readCondition(const Document& doc, uint32_t node, CalibTraces::CalibTrace& trace) {
  // One bit for each of the three values that belong together; only 1 + 2 + 4 = 7 keeps them. With
  // SHORT2TRL and LOAD2TRC alone the result is 5, and all three are replaced after the loop, when
  // the order of keys no longer matters.
  int twoTerminal = 0;
  for (const uint32_t value : doc.children(node)) {
    const std::string_view key = doc.key(value);
    if (sameText(key, "FLAGS")) {
      trace.flags = unsignedOf(doc, value);
    } else if (sameText(key, "VOLTAGECHANNEL")) {
      trace.voltageChannel = unsignedOf(doc, value);
    } else if (sameText(key, "CURRENTCHANNEL")) {
      trace.currentChannel = unsignedOf(doc, value);
    } else if (sameText(key, "OUTPUTCHANNEL")) {
      trace.outputChannel = unsignedOf(doc, value);
    } else if (sameText(key, "VOLTAGERANGES")) {
      readRanges(doc, value, trace.voltageRanges);
    } else if (sameText(key, "CURRENTRANGES")) {
      readRanges(doc, value, trace.currentRanges);
    } else if (sameText(key, "EXTVOLTAGEGAIN")) {
      trace.extVoltageGain = floatOf(doc, value);
    } else if (sameText(key, "EXTCURRENTGAIN")) {
      trace.extCurrentGain = floatOf(doc, value);
    } else if (sameText(key, "VOLTAGEOFFSET")) {
      trace.voltageOffset = realOf(doc, value);
    } else if (sameText(key, "CURRENTOFFSET")) {
      trace.currentOffset = realOf(doc, value);
    } else if (sameText(key, "SHORTRL")) {
      trace.shortRL = parseJsonPair(doc, value);
    } else if (sameText(key, "OPENRC")) {
      trace.openRC = parseJsonPair(doc, value);
    } else if (sameText(key, "LOADRC")) {
      trace.loadRC = parseJsonPair(doc, value);
    } else if (sameText(key, "SHORT2TRL")) {
      trace.short2TRL = parseJsonPair(doc, value);
      twoTerminal |= 1;
    } else if (sameText(key, "OPEN2TRC")) {
      trace.open2TRC = parseJsonPair(doc, value);
      twoTerminal |= 2;
    } else if (sameText(key, "LOAD2TRC")) {
      trace.load2TRC = parseJsonPair(doc, value);
      twoTerminal |= 4;
    }
  }
  if (twoTerminal != 7) {
    trace.short2TRL = trace.shortRL;
    trace.open2TRC = trace.openRC;
    trace.load2TRC = trace.loadRC;
  }
}

// The keys LOAD0, LOAD1 and LOAD2, written in LLL mode, fill the same lists as SHORT, OPEN and
// LOAD whatever the mode. List lengths are not compared here; the caller passes the finished trace
// to checkCalibTrace.
void readTraceData(const Document& doc, uint32_t node, CalibTraces::CalibTrace& trace) {
  for (const uint32_t value : doc.children(node)) {
    const std::string_view key = doc.key(value);
    if (sameText(key, "FREQUENCY")) {
      parseJsonVector(doc, value, trace.frequency);
    } else if (sameText(key, "SHORT") || sameText(key, "LOAD0")) {
      parseJsonImpedance(doc, value, trace.shortData);
    } else if (sameText(key, "OPEN") || sameText(key, "LOAD1")) {
      parseJsonImpedance(doc, value, trace.openData);
    } else if (sameText(key, "LOAD") || sameText(key, "LOAD2")) {
      parseJsonImpedance(doc, value, trace.loadData);
    } else if (sameText(key, "COMMONMODE")) {
      parseJsonImpedance(doc, value, trace.commonModeData);
    } else if (sameText(key, "SHORT2PT")) {
      parseJsonImpedance(doc, value, trace.short2TData);
    } else if (sameText(key, "LOAD2PT")) {
      parseJsonImpedance(doc, value, trace.load2TData);
    }
  }
}

}  // namespace

// Replaces the content of `out`. Scope objects close in reverse order of declaration, so `data`
// ends before `element`, `element` before `list` and `list` before `document`; moving a
// declaration changes the nesting.
void CalibTraces::calibTracesToJson(std::vector<uint8_t>& out) const {
  JsonWriter w;
  {
    JsonWriter::BraceSet document(w);
    {
      JsonWriter::CompoundElement element(w, "HEADER", JsonWriter::Object, ",");
      // Without traces the document still has both members: an empty HEADER object and an empty
      // TRACES array.
      if (!traces.empty()) {
        const std::string mode = impedanceCalibrationModeToString(header.mode);
        const std::string currentInput = impedanceCurrentInputNumberToString(header.currentInput);
        const std::string voltageInput = impedanceVoltageInputNumberToString(header.voltageInput);
        // MODE has to precede DEVICE: readHeader compares the device as soon as it meets it, using
        // the mode read until then.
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
      // Lists with a NaN are left out first, so that the commas can be set from what remains: with
      // two of six dropped, FREQUENCY and the next three get a comma and the last does not. An
      // empty list stays and is written as [].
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
  // Taken after the block because the closing brackets are printed by destructors; inside it the
  // text would be incomplete.
  const std::string text = w.text();
  out.assign(text.begin(), text.end());
}

// Returns normally for empty, oversized or malformed input, so the caller sees the failure only as
// an unchanged set; for empty input nothing is logged.
void CalibTraces::parseCalibTraceJSON(const std::vector<uint8_t>& bytes, const std::string& expectedDevice) {
  if (bytes.empty()) return;
  if (bytes.size() > kMaxDocumentBytes) {
    LogRecord(Severity::error) << "Compensation document of " << std::to_string(bytes.size())
                               << " bytes exceeds the limit of 64 MiB.";
    return;
  }
  Document doc;
  std::string error;
  if (!doc.parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error)) {
    LogRecord(Severity::error) << error;
    return;
  }
  // Cleared only once the document has parsed. The header is replaced only when a HEADER member is
  // present.
  traces.clear();
  // The root's members; a root that is not an object has none that are read.
  for (const uint32_t member : doc.children(0)) {
    const std::string_view key = doc.key(member);
    if (sameText(key, "HEADER")) {
      readHeader(doc, member, *this, expectedDevice);
    } else if (sameText(key, "TRACES")) {
      for (const uint32_t entry : doc.children(member)) {
        // A fresh trace for each entry keeps values from carrying over from the previous one.
        // Unlike in the blob reader, currentInput and voltageInput come from HEADER and not from
        // the traces.
        CalibTrace trace;
        for (const uint32_t part : doc.children(entry)) {
          const std::string_view name = doc.key(part);
          if (sameText(name, "CONDITION")) {
            readCondition(doc, part, trace);
          } else if (sameText(name, "TRACE")) {
            readTraceData(doc, part, trace);
          }
        }
        // The interpolators prepare themselves when a value is first asked for.
        if (checkCalibTrace(trace)) traces.push_back(std::move(trace));
      }
    }
  }
}

}  // namespace oxmira
