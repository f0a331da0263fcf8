// The Cap'n Proto services of the peer: Orchestrator, Session and the streams behind Session
// subscriptions. Every call is recorded with its decoded parameters and the result sent.

#include "capnp_services.h"

#include <capnp/any.h>
#include <capnp/schema.h>
#include <fmt/format.h>
#include <kj/debug.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <stdexcept>

#include "capnp_connection.h"
#include "peer.h"
#include "sim_device.h"
#include "text_util.h"

namespace oxmira::testpeer {

namespace {

namespace oc = oxmira_capnp;

using AnnotatedResult = oc::Result<oc::AnnotatedValue, oc::Error>;

// These codes reach the client in fillError, and errorKindOf derives the error kind from them. The
// log texts "err 0x4003" and "err 0x8020" further down are written as literals, so changing a
// value here means changing those strings as well.
constexpr uint32_t kCapnpNotFound = 0x4003;
constexpr uint32_t kGeneralError = 0x8000;
constexpr uint32_t kCapnpReadOnly = 0x8013;
constexpr uint32_t kCapnpNotSupported = 0x801C;
constexpr uint32_t kCapnpWriteOnly = 0x8020;
// One streamed batch holds at most this many samples, or this many scope shots.
constexpr uint64_t kMaxBatchSamples = 65536;
// Ten shots emitted at once therefore leave as three batches of 4, 4 and 2.
constexpr uint64_t kMaxBatchShots = 4;

// The kind sent when a caller or a `replace=` answer names none. A code without a case,
// kGeneralError among them, becomes UNKNOWN, so a new code that should count as a bad request
// needs its own case here.
oc::ErrorKind errorKindOf(uint32_t code) {
  switch (code) {
    case 0:
      return oc::ErrorKind::OK;
    case kCapnpNotFound:
      return oc::ErrorKind::NOT_FOUND;
    case kCapnpReadOnly:
    case kCapnpNotSupported:
    case kCapnpWriteOnly:
      return oc::ErrorKind::BAD_REQUEST;
    default:
      return oc::ErrorKind::UNKNOWN;
  }
}

// Reads an enumerant given as a number or as a name without regard to case. A number is not
// checked against the schema: "999" yields 999, which lets an answer carry a value the client's
// schema lacks. "70000" does not fit 16 bits, is then tried as a name and ends as nullopt.
std::optional<uint16_t> enumerantOf(capnp::EnumSchema schema, std::string_view text) {
  if (const auto n = parseUnsigned(text); n && *n <= 0xffff) return static_cast<uint16_t>(*n);
  for (const auto e : schema.getEnumerants()) {
    if (toLower(e.getProto().getName().cStr()) == toLower(text)) return e.getOrdinal();
  }
  return std::nullopt;
}

// Callers that pass no kind get the one errorKindOf derives from the code; an explicit kind wins
// even where it disagrees with the code, which lets a `replace=` answer send mismatched pairs.
void fillError(oc::Error::Builder out, uint32_t code, std::string_view message,
               std::optional<oc::ErrorKind> kind = std::nullopt) {
  out.setCode(code);
  out.setMessage(std::string(message));
  out.setCategory("vx:api");
  out.setKind(kind.value_or(errorKindOf(code)));
  out.setSource("test-peer");
}

// One `err` of a `replace=` answer: "CODE[,KIND[,TEXT]]", KIND left empty for the code's own, TEXT with %XX
// escapes (empty: an error without a message).
struct ErrSpec {
  uint32_t code = kGeneralError;
  std::optional<oc::ErrorKind> kind;
  std::optional<std::string> text;
};

// Throws std::invalid_argument on a missing code, one beyond 32 bits or an unknown kind. Example:
// "32768,,no%20node" gives code 0x8000, no kind because the middle part is empty, and the text "no
// node".
ErrSpec parseErrSpec(std::string_view text) {
  ErrSpec e;
  const auto parts = split(text, ',');
  const auto code = parts.empty() ? std::nullopt : parseUnsigned(parts[0]);
  if (!code || *code > 0xffffffffu) throw std::invalid_argument("bad error code in " + std::string(text));
  e.code = static_cast<uint32_t>(*code);
  if (parts.size() > 1 && !parts[1].empty()) {
    const auto k = enumerantOf(capnp::Schema::from<oc::ErrorKind>(), parts[1]);
    if (!k) throw std::invalid_argument("bad error kind " + parts[1]);
    e.kind = static_cast<oc::ErrorKind>(*k);
  }
  if (parts.size() > 2) {
    // Searches the original text for the second comma instead of taking parts[2], so commas inside
    // TEXT survive. In "32768,,a,b" the commas sit at 5 and 6, and the text is everything from 7
    // on: "a,b". More than two parts guarantees that both searches succeed.
    const auto second = text.find(',', text.find(',') + 1);
    e.text = percentDecode(text.substr(second + 1));
  }
  return e;
}

// `replace=` of a Cap'n Proto call, split into key and value.
struct Answer {
  std::string key;
  std::string value;
};

// Brings both ways of asking for an error into one form: an `error` action takes precedence and
// becomes "err" with its code in decimal, while its message is fetched later by errorMessageOf.
// Otherwise the answer is cut at its first '=', so the value may contain more of them; without
// one, as in "null", the value is empty. Only the key is lower-cased.
std::optional<Answer> answerOf(const std::optional<Fault>& fault) {
  if (!fault) return std::nullopt;
  if (fault->actions.error) {
    return Answer{"err", std::to_string(fault->actions.error->first)};
  }
  if (!fault->actions.answer) return std::nullopt;
  const auto& text = *fault->actions.answer;
  const auto eq = text.find('=');
  return Answer{toLower(text.substr(0, eq)), eq == std::string::npos ? "" : text.substr(eq + 1)};
}

// The text for an error whose spec carries none: the message of the fault's `error` action if it
// has one, else a text made from the code, at least four hex digits wide (5 becomes "0x0005").
std::string errorMessageOf(const std::optional<Fault>& fault, uint32_t code) {
  if (fault && fault->actions.error && !fault->actions.error->second.empty()) return fault->actions.error->second;
  return fmt::format("test-peer error 0x{:04X}", code);
}

// Turns "KIND[,TEXT]" into a thrown RPC exception; an unrecognised kind is sent as FAILED. The
// functions that build an answer call it from inside `respond`, so runCall catches the exception,
// logs its description and throws it on to the RPC layer.
[[noreturn]] void failCall(std::string_view spec) {
  const auto comma = spec.find(',');
  const auto kind = toLower(spec.substr(0, comma));
  const std::string text =
      comma == std::string_view::npos ? "test-peer: call failed" : percentDecode(spec.substr(comma + 1));
  auto type = kj::Exception::Type::FAILED;
  if (kind == "disconnected") {
    type = kj::Exception::Type::DISCONNECTED;
  } else if (kind == "overloaded") {
    type = kj::Exception::Type::OVERLOADED;
  } else if (kind == "unimplemented") {
    type = kj::Exception::Type::UNIMPLEMENTED;
  }
  kj::throwFatalException(kj::Exception(type, __FILE__, __LINE__, kj::str(text.c_str())));
}

std::string hexOf(capnp::Data::Reader data) {
  return toHex(data.begin(), data.size());
}

// ---- values ----------------------------------------------------------------------------------

uint64_t sampleIndexAt(const Node& node, uint64_t tick) {
  // A tick before the origin gives index 0, since the unsigned subtraction would otherwise wrap to
  // a huge number, and the max keeps a node with dtTicks 0 from dividing by zero. With dtTicks 10,
  // origin + 35 is index 3.
  return tick >= DeviceClock::kOrigin ? (tick - DeviceClock::kOrigin) / std::max<uint64_t>(node.dtTicks, 1) : 0;
}

void fillVector(oc::VectorData::Builder out, const VectorValue& v) {
  out.setValueType(vt::kVectorData);
  out.setVectorElementType(v.elementType);
  out.setExtraHeaderInfo(0);
  out.setData(kj::arrayPtr(v.bytes.data(), v.bytes.size()));
}

void setText(oc::Value::Builder out, const std::string& text) {
  // Byte arrays travel as text too; the bytes go as they are.
  auto t = out.initString(static_cast<capnp::uint>(text.size()));
  // Copied by length, so zero bytes inside the text are kept; initString has already reserved the
  // terminator behind them.
  std::copy(text.begin(), text.end(), t.begin());
}

// The values encode the sample index, so a receiver can tell lost or repeated samples from the
// data alone. With k0 = 5 and n = 3, x is 5, 6, 7 and y is -5, -6, -7. Only the first sample's
// timestamp travels; the others follow from dt.
void fillDemodBatch(oc::Value::Builder out, const Node& node, uint64_t ts0, uint64_t k0, uint64_t n) {
  auto demod = out.initKvtDemodData();
  demod.getProperties().setTimestamp(ts0);
  demod.getProperties().setDt(node.dtTicks);
  auto x = demod.initX(static_cast<capnp::uint>(n));
  auto y = demod.initY(static_cast<capnp::uint>(n));
  for (uint64_t i = 0; i < n; ++i) {
    x.set(static_cast<capnp::uint>(i), static_cast<double>(k0 + i));
    y.set(static_cast<capnp::uint>(i), -static_cast<double>(k0 + i));
  }
}

// The index is narrowed to 32 bits, so a counter past 2147483647 continues with negative numbers.
void fillCounter(oc::CntSample::Builder out, uint64_t ts, uint64_t k) {
  out.setTimestamp(ts);
  out.setCounter(static_cast<int32_t>(k));
  out.setTrigger(0);
}

// The node's current value in its kind (a stream: the sample due at `now`).
void fillValue(oc::Value::Builder out, const Node& node, uint64_t now) {
  // A simulated device computes its own stream samples, so the stream cases of the switch below
  // serve nodes without a simulation.
  if (node.sim && node.isStream()) return fillSimSample(out, node, node.sim->sampleAt(node, node.sim->answerTick(now)));
  switch (node.kind) {
    case NodeKind::Int:
    case NodeKind::EchoRead:
      out.setInt64(node.intValue);
      break;
    // Uses the same function as the timestamp in fillAnnotated, so the value read here and the
    // stamp around it come from one source.
    case NodeKind::SyncTick:
      out.setInt64(static_cast<int64_t>(answerTickOf(node, now)));
      break;
    case NodeKind::Bool:
      // An instrument's switches (enable, sinc, on) are integer nodes; only the fixture's flag is a boolean.
      if (node.sim) {
        out.setInt64(node.intValue);
      } else {
        out.setBool(node.intValue != 0);
      }
      break;
    case NodeKind::Double:
      out.setDouble(node.doubleValue);
      break;
    case NodeKind::Complex: {
      auto c = out.initComplex();
      c.setReal(node.complexValue.real());
      c.setImag(node.complexValue.imag());
      break;
    }
    case NodeKind::String:
    case NodeKind::Bytes:
      setText(out, node.textValue);
      break;
    case NodeKind::Vector:
      fillVector(out.initVectorData(), node.vector);
      break;
    // A plain read gets a batch of one: stamped with `now` itself, not with the sample's place on
    // the grid, while x and y hold the index of the latest sample due.
    case NodeKind::DemodStream:
      fillDemodBatch(out, node, now, sampleIndexAt(node, now), 1);
      break;
    // Half the sample index, the same rule that fillBatch applies to streamed PID samples: index 3
    // reads 1.5 either way.
    case NodeKind::PidStream:
      out.setDouble(static_cast<double>(sampleIndexAt(node, now)) * 0.5);
      break;
    case NodeKind::CounterStream:
      fillCounter(out.initCntSample(), now, sampleIndexAt(node, now));
      break;
    // These kinds offer no single value to read, so the answer says so with an explicit none.
    case NodeKind::ScopeStream:
    case NodeKind::PwaStream:
    case NodeKind::QaResult:
    case NodeKind::ImpedanceStream:
      out.initNone();
      break;
  }
}

// Stamps a value with the node path and timestamp it is streamed under; returns its value to fill.
oc::Value::Builder stamped(oc::AnnotatedValue::Builder out, const std::string& path, uint64_t timestamp) {
  auto metadata = out.getMetadata();
  metadata.setTimestamp(timestamp);
  metadata.setPath(path);
  return out.initValue();
}

// Stamp and value are both derived from the same `now`; callers answering several nodes pass one
// `now` for the whole list, so the results describe one moment.
void fillAnnotated(oc::AnnotatedValue::Builder out, const Node& node, uint64_t now) {
  fillValue(stamped(out, node.path, answerTickOf(node, now)), node, now);
}

// A short text of a client's value for the log.
std::pair<std::string, std::string> describeValue(oc::Value::Reader v) {
  switch (v.which()) {
    case oc::Value::INT64:
      return {"int64", std::to_string(v.getInt64())};
    case oc::Value::DOUBLE:
      return {"double", fmt::format("{}", v.getDouble())};
    case oc::Value::COMPLEX:
      return {"complex", fmt::format("{},{}", v.getComplex().getReal(), v.getComplex().getImag())};
    case oc::Value::STRING:
      return {"string", std::string(v.getString().cStr(), v.getString().size())};
    case oc::Value::BOOL:
      return {"bool", v.getBool() ? "true" : "false"};
    case oc::Value::VECTOR_DATA: {
      const auto d = v.getVectorData();
      return {"vectorData", fmt::format("type={} bytes={} valueType={}", d.getVectorElementType(),
                                        d.getData().size(), d.getValueType())};
    }
    case oc::Value::LARGE_VECTOR_DATA: {
      const auto d = v.getLargeVectorData();
      size_t bytes = 0;
      for (const auto s : d.getDataSegments()) bytes += s.size();
      return {"largeVectorData", fmt::format("type={} bytes={} segments={}", d.getVectorElementType(), bytes,
                                             d.getDataSegments().size())};
    }
    // A kind that applyValue will refuse is still logged, by its number and with an empty text.
    default:
      return {fmt::format("kind{}", static_cast<unsigned>(v.which())), ""};
  }
}

// Takes a client's value into `node`; 0 or the error code.
uint32_t applyValue(NodeTree& tree, Node& node, oc::Value::Reader v) {
  // The order of checks decides the code the client sees: an unwritable node or a stream reports
  // read-only whatever value was sent, and only then does the value's kind matter. On refusal by
  // the kind checks the node keeps its old value.
  if (!node.writable() || node.isStream()) return kCapnpReadOnly;
  // Shared by the integer, double, boolean and complex cases. Text and byte nodes refuse numbers
  // here, before the tree is asked; for other kinds the tree decides and its outcome is mapped to
  // a code.
  const auto numeric = [&](const Numeric& n) -> uint32_t {
    if (node.kind == NodeKind::String || node.kind == NodeKind::Bytes) return kCapnpNotSupported;
    const auto outcome = tree.setNumeric(node, n);
    return outcome == SetOutcome::Taken ? 0 : outcome == SetOutcome::ReadOnly ? kCapnpReadOnly : kCapnpNotSupported;
  };
  switch (v.which()) {
    case oc::Value::INT64:
      return numeric(v.getInt64());
    case oc::Value::DOUBLE:
      return numeric(v.getDouble());
    case oc::Value::BOOL:
      // Sent on as the integer 0 or 1, so a boolean follows the same path in the tree as an
      // integer set.
      return numeric(static_cast<int64_t>(v.getBool() ? 1 : 0));
    case oc::Value::COMPLEX:
      return numeric(std::complex<double>(v.getComplex().getReal(), v.getComplex().getImag()));
    case oc::Value::STRING: {
      if (node.kind != NodeKind::String && node.kind != NodeKind::Bytes) return kCapnpNotSupported;
      const auto s = v.getString();
      return tree.setBytes(node, std::string_view(s.cStr(), s.size())) == SetOutcome::Taken ? 0 : kCapnpNotSupported;
    }
    case oc::Value::VECTOR_DATA: {
      const auto d = v.getVectorData();
      if (node.kind == NodeKind::Bytes && d.getVectorElementType() == kElementUint8) {
        // A byte array travels as a vector of bytes.
        const auto data = d.getData();
        const std::string_view bytes(reinterpret_cast<const char*>(data.begin()), data.size());
        return tree.setBytes(node, bytes) == SetOutcome::Taken ? 0 : kCapnpReadOnly;
      }
      if (node.kind != NodeKind::Vector) return kCapnpNotSupported;
      if (node.sim && !node.sim->acceptsVector(node, static_cast<uint8_t>(d.getVectorElementType()))) return kCapnpNotSupported;
      const auto data = d.getData();
      // Where the tree sinks a vector of this size, the set succeeds but only the element type is
      // kept and the bytes stay empty. A later read of such a node thus returns an empty vector.
      node.vector = {d.getVectorElementType(), tree.sinksVector(data.size()) ? Bytes{} : Bytes(data.begin(), data.end())};
      // Called after the assignment, because the simulation is handed the node and must find the
      // new vector in it.
      if (node.sim) node.sim->vectorTaken(node);
      return 0;
    }
    case oc::Value::LARGE_VECTOR_DATA: {
      if (node.kind != NodeKind::Vector) return kCapnpNotSupported;
      const auto d = v.getLargeVectorData();
      if (node.sim && !node.sim->acceptsVector(node, static_cast<uint8_t>(d.getVectorElementType()))) return kCapnpNotSupported;
      // The size of the whole vector is needed first: the tree decides on the total whether to
      // keep the bytes, and the buffer is then reserved once. Segments of 3 and 5 bytes count as 8
      // and are joined in the order sent.
      uint64_t total = 0;
      for (const auto s : d.getDataSegments()) total += s.size();
      VectorValue joined{d.getVectorElementType(), {}};
      if (!tree.sinksVector(total)) {
        joined.bytes.reserve(total);
        for (const auto s : d.getDataSegments()) joined.bytes.insert(joined.bytes.end(), s.begin(), s.end());
      }
      // The node changes only once every segment has been joined, so it never holds part of a
      // vector.
      node.vector = std::move(joined);
      if (node.sim) node.sim->vectorTaken(node);
      return 0;
    }
    default:
      return kCapnpNotSupported;
  }
}

}  // namespace

// Gives code outside the unnamed namespace the same reading of a name or number that `describe`
// uses for `replace=err=...` on the orchestrator.
std::optional<uint16_t> orchestratorErrorCode(std::string_view text) {
  return enumerantOf(capnp::Schema::from<oc::Orchestrator::ErrorCode>(), text);
}

// ---- streams ---------------------------------------------------------------------------------

bool replacesValue(const CapnpEmitOptions& o) {
  // True when an emit asks for one substituted value instead of the node's own samples.
  // `batchSamples` and `counterSingles` are left out since they only change how real samples are
  // packed. Both `emit` and `fillBatch` decide by this function, so a new substituting option must
  // be added here to take effect in either.
  return o.streamingError || o.none || o.largeVector || o.unknownKind || o.parentPath || !o.record.empty();
}

// A decoded result record as the kernels of the newest family stream it: kRecordSamples samples, sample i
// reading i / 2 (imaginary parts, PID errors: -i / 2); scope samples are real, result-logger samples complex.
constexpr unsigned kRecordSamples = 4;

double recordSample(unsigned i) {
  // Dividing by 2.0 keeps the halves: the four samples are 0, 0.5, 1 and 1.5, where integer
  // division would give 0, 0, 1, 1.
  return i / 2.0;
}

// Fills exactly kRecordSamples elements, so the list must be created with that length. It is taken
// by value because a Cap'n Proto list builder is a handle to the message, not a copy of the data.
template <typename List>
void fillComplexSamples(List list) {
  for (unsigned i = 0; i < kRecordSamples; ++i) {
    list[i].setReal(recordSample(i));
    list[i].setImag(-recordSample(i));
  }
}

// Picks the record by name; a kind that matches no branch gets the generator waveform, which has
// no use for `ts`. The property values are fixed and mostly different from one another, so a
// client that mixes up two fields shows it in its decoded result.
void fillRecord(oc::Value::Builder out, const std::string& kind, uint64_t ts) {
  if (kind == "scope") {
    auto scope = out.initKvtScopeData();
    auto p = scope.getProperties();
    p.setTimestamp(ts);
    p.setTimestampDiff(4);
    p.setScaling(0.5);
    p.setTriggerTimestamp(ts + 2);
    p.setNumSegments(1);
    p.setNumTotalSegments(1);
    auto real = scope.getVector().initReal(kRecordSamples);
    for (unsigned i = 0; i < kRecordSamples; ++i) real.set(i, recordSample(i));
  } else if (kind == "reslog") {
    auto reslog = out.initKvtResultLoggerData();
    reslog.getProperties().setTimestamp(ts);
    reslog.getProperties().setJobId(7);
    reslog.getProperties().setNumSamples(kRecordSamples);
    fillComplexSamples(reslog.getVector().initComplex(kRecordSamples));
  } else if (kind == "pid") {
    auto pid = out.initKvtPidData();
    auto p = pid.getProperties();
    p.setTimestamp(ts);
    p.setTimestampDiff(8);
    p.setCenterPoint(0.25);
    p.setSetPoint(1.5);
    p.setInputChannel(2);
    auto values = pid.initValue(kRecordSamples);
    auto errors = pid.initError(kRecordSamples);
    for (unsigned i = 0; i < kRecordSamples; ++i) {
      values.set(i, recordSample(i));
      errors.set(i, -recordSample(i));
    }
  } else if (kind == "boxcar") {
    // Unlike the other records, this one carries a timestamp per sample: ts, ts + 1, ts + 2 and ts
    // + 3 beside the values 0 to 1.5.
    auto boxcar = out.initKvtBoxcarData();
    boxcar.getProperties().setTimestamp(ts);
    boxcar.getProperties().setBurstLength(kRecordSamples);
    auto timestamps = boxcar.initTimestamp(kRecordSamples);
    auto values = boxcar.initValue(kRecordSamples);
    for (unsigned i = 0; i < kRecordSamples; ++i) {
      timestamps.set(i, ts + i);
      values.set(i, recordSample(i));
    }
  } else {
    fillComplexSamples(out.initKvtGeneratorWaveformData().initComplex(kRecordSamples));
  }
}

// Samples go as their own values, scope shots as vector data; other kinds send their node value.
bool streamsBatches(NodeKind kind) {
  // Kinds for which `tick` produces samples by time and `emit` packs several into one batch. For
  // the rest, `emit` queues one batch per repetition.
  return kind == NodeKind::ScopeStream || streamFormat(kind).has_value();
}

// The subscriptions of one session. `subscribe`, `setting`, `tick`, `emit` and `echo` append
// batches to a stream's queue, and `pump` turns them into sendValues calls, one unanswered call at
// a time unless forced. A stream leaves the map when it is unsubscribed or when a send fails; its
// completion callbacks know it by id only, so they find nothing and stop.
class SessionStreams final : private kj::TaskSet::ErrorHandler {
 public:
  explicit SessionStreams(SessionContext& context) : context_(context), tasks_(*this) {}

  // One sendValues call in waiting. `k0` is the index of its first sample and `n` their number;
  // the values are built in fillBatch when the batch is sent, except for the simulated samples and
  // settings, which are captured when queued.
  struct Batch {
    uint64_t k0 = 0;
    uint64_t n = 0;
    std::optional<CapnpEmitOptions> special;  // a value batch (echo, settings, `emit` forms)
    ScopeShotOptions scope{};                 // the shots of a scope batch
    // Shared because `pump` copies the batch out of the queue; the copy then costs a pointer, not
    // the samples.
    std::shared_ptr<const std::vector<SimBlock>> sim{};  // samples of a simulated device
    std::optional<SettingUpdate> setting{};              // a simulated device's setting
  };

  struct Stream {
    std::string key;  // lower-case node path
    std::string path;
    Bytes subscriberId;
    oc::StreamingHandle::Client handle;
    // The time base of the stream: sample baseK is stamped baseTs, and later ones follow at the
    // node's dtTicks. `k` is the next index to queue, `pendingGap` the number of indexes to leave
    // out before it, and `inFlight` the sends the client has not answered yet.
    uint64_t baseTs = 0;
    uint64_t baseK = 0;
    uint64_t k = 0;
    uint64_t pendingGap = 0;
    unsigned inFlight = 0;
    std::deque<Batch> queue;
    SimCursor sim{};  // the place in a simulated device's stream
  };

  void subscribe(const Node& node, Bytes subscriberId, oc::StreamingHandle::Client handle, uint64_t now) {
    const auto key = toLower(node.path);
    for (auto& [id, s] : streams_) {
      // Repeating a subscription of the same subscriber to the same path succeeds without effect:
      // the first streaming handle stays in use and the sample count runs on.
      if (s.key == key && s.subscriberId == subscriberId) return;  // already streaming
    }
    // The stream starts at index 0 stamped `now`, so the first sample is due at once instead of
    // one interval later.
    Stream s{key, node.path, std::move(subscriberId), kj::mv(handle), now, 0, 0, 0, 0, {}};
    const uint64_t id = nextId_++;
    auto& stream = streams_.emplace(id, kj::mv(s)).first->second;
    if (node.sim && node.sim->history(node)) {
      // A setting streams its value first, then every set applied to it.
      stream.queue.push_back(Batch{0, 1, std::nullopt, {}, nullptr, node.sim->current(node, now)});
      pump(id);
    }
  }

  // Every matching subscriber gets the update queued even while an earlier send is unanswered, so
  // a slow client sees the settings late but in order. Pumping inside the loop does not disturb
  // the iteration: `pump` erases streams only from completion callbacks, which run on a later turn
  // of the event loop.
  void setting(const SettingUpdate& update) {
    const auto key = toLower(update.path);
    for (auto& [id, s] : streams_) {
      if (s.key != key) continue;
      s.queue.push_back(Batch{0, 1, std::nullopt, {}, nullptr, update});
      pump(id);
    }
  }

  // `keys` must already be resolved and lower-cased, as Stream::key is. An empty list ends
  // everything this subscriber holds; other subscribers to the same paths are left alone. Returns
  // the number of streams ended, and batches still queued on them are dropped.
  size_t unsubscribe(const Bytes& subscriberId, const std::vector<std::string>& keys) {
    size_t n = 0;
    for (auto it = streams_.begin(); it != streams_.end();) {
      const bool hit = it->second.subscriberId == subscriberId &&
                       (keys.empty() || std::find(keys.begin(), keys.end(), it->second.key) != keys.end());
      if (hit) {
        ended(it->second, "unsubscribed", "");
        it = streams_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  bool subscribed(const Node& node) const {
    const auto key = toLower(node.path);
    return std::any_of(streams_.begin(), streams_.end(), [&](const auto& e) { return e.second.key == key; });
  }
  // Subscribed by this subscriber (a listing names the one it asks for).
  bool subscribedBy(const Node& node, const Bytes& subscriberId) const {
    const auto key = toLower(node.path);
    return std::any_of(streams_.begin(), streams_.end(), [&](const auto& e) {
      return e.second.key == key && e.second.subscriberId == subscriberId;
    });
  }

  // Streams the samples due at `now`. A batch waits for the client's flow control, except before
  // an answer (`force`): then everything stamped up to `now` goes out ahead of it.
  void tick(uint64_t now, bool force = false) {
    for (auto& [id, s] : streams_) {
      const Node* node = context_.connection.peer().tree().find(s.key);
      if (node && node->sim && node->isStream()) {
        // Simulated streams keep their place in a device cursor instead of baseTs and k, so they
        // take a separate path.
        simTick(id, s, *node, now, force);
        continue;
      }
      // The last test guards the unsigned subtraction below: with `now` before the base it would
      // wrap and make an enormous number of samples due.
      if (!node || node->rate <= 0 || !streamsBatches(node->kind) || now < s.baseTs) continue;
      if (!force && (s.inFlight > 0 || !s.queue.empty())) continue;  // flow control holds us back
      // One past the index of the newest sample due. With baseTs 1000, baseK 0, dtTicks 10 and now
      // 1035, 35 / 10 gives 3 and due is 4: samples 0 to 3, stamped 1000 to 1030.
      const uint64_t due = s.baseK + (now - s.baseTs) / std::max<uint64_t>(node->dtTicks, 1) + 1;
      // A gap moves the index on without sending, so the skipped samples are missing from both
      // values and timestamps while the stream stays aligned with the clock. With k = 4, a gap of
      // 3 and due = 9, samples 7 and 8 go out next. The exchange makes sure a gap counts once.
      s.k += std::exchange(s.pendingGap, 0);
      const uint64_t perBatch = node->kind == NodeKind::ScopeStream ? kMaxBatchShots : kMaxBatchSamples;
      // The comparison also covers a `k` that a gap or an `emit` has moved past `due`: nothing is
      // sent until the clock catches up. Without `force` one batch is queued per call and the
      // backlog waits for later ticks.
      while (due > s.k) {
        const uint64_t n = std::min(due - s.k, perBatch);
        s.queue.push_back(Batch{s.k, n, std::nullopt});
        s.k += n;
        if (!force) break;
      }
      pump(id, force);
    }
  }

  // Queues `count` samples or values for each subscriber of each node, regardless of the clock and
  // of sends still unanswered, and returns the batches queued over all subscribers. Indexes used
  // here are spent: `tick` later continues behind them instead of sending them again.
  size_t emit(const std::vector<Node*>& nodes, uint64_t count, const EmitOptions& options) {
    size_t batches = 0;
    const auto& o = options.capnp;
    const bool special = replacesValue(o);
    for (const Node* node : nodes) {
      const auto key = toLower(node->path);
      for (auto& [id, s] : streams_) {
        if (s.key != key) continue;
        if (node->sim && node->isStream() && !special) {
          // Zero means no wish and gives the full batch size; a larger wish is capped. With
          // batchSamples 100, a count of 250 goes as 100, 100 and 50.
          const uint64_t perBatch = o.batchSamples == 0 ? kMaxBatchSamples : std::min(o.batchSamples, kMaxBatchSamples);
          for (uint64_t left = count; left > 0;) {
            // UINT64_MAX lifts the time limit, so the device may hand out samples beyond the
            // current tick. A take of 0 means the device has no more to give and ends the loop,
            // which would otherwise not terminate.
            const auto taken = takeSim(s, *node, UINT64_MAX, std::min(left, perBatch));
            if (taken == 0) break;
            left -= taken;
            ++batches;
          }
          pump(id);
          continue;
        }
        s.k += std::exchange(s.pendingGap, 0);
        if (!special && streamsBatches(node->kind)) {
          const uint64_t perBatch =
              node->kind == NodeKind::ScopeStream
                  ? kMaxBatchShots
                  : (o.batchSamples == 0 ? kMaxBatchSamples : std::min(o.batchSamples, kMaxBatchSamples));
          for (uint64_t left = count; left > 0;) {
            const uint64_t n = std::min(left, perBatch);
            // `counterSingles` travels in `special` although it replaces nothing: replacesValue is
            // false for it, so fillBatch still builds real samples, and `pump` reads the flag to
            // choose the packing.
            s.queue.push_back(
                Batch{s.k, n, o.counterSingles ? std::optional(o) : std::nullopt, options.scope});
            s.k += n;
            left -= n;
            ++batches;
          }
        } else {
          // Quantum analyzer results are counted: the k-th emitted is result k of the subscription.
          const bool counted = node->kind == NodeKind::QaResult && !special;
          // Plain nodes and substituted values are sent `count` times, each as its own batch, and
          // do not advance `k`. Their contents are read from the node when the batch is sent, not
          // here.
          for (uint64_t i = 0; i < count; ++i, ++batches) {
            s.queue.push_back(Batch{counted ? s.k++ : s.k, 1, o});
          }
        }
        pump(id);
      }
    }
    return batches;
  }

  // Gaps add up until the next samples are queued, by `tick` or by `emit`. Returns whether anyone
  // is subscribed to the node at all.
  bool gap(const Node& node, uint64_t k) {
    bool any = false;
    for (auto& [id, s] : streams_) {
      if (s.key == toLower(node.path)) {
        s.pendingGap += k;
        any = true;
      }
    }
    return any;
  }

  // Moves the time base to the next sample to be queued, so the new interval applies from there
  // and not backwards to the start. With baseTs 1000, baseK 0, k = 5 and an old interval of 10,
  // the base becomes 1050 at index 5. The caller has to pass the interval that was valid before
  // the change, and baseTs must be updated while baseK is still the old one.
  void rateChanged(const Node& node, uint64_t oldDt) {
    for (auto& [id, s] : streams_) {
      if (s.key != toLower(node.path)) continue;
      s.baseTs += (s.k - s.baseK) * oldDt;
      s.baseK = s.k;
    }
  }

  void echo(const Node& node) {
    for (auto& [id, s] : streams_) {
      if (s.key != toLower(node.path)) continue;
      // Default options substitute nothing, so fillBatch sends the node's value as it stands when
      // the batch goes out.
      s.queue.push_back(Batch{0, 1, CapnpEmitOptions{}});
      pump(id);
    }
  }

 private:
  // Nothing is left to do here: a failed send is handled by the error callback that `pump`
  // attaches, which records and removes the stream.
  void taskFailed(kj::Exception&&) override {}

  // Queues the samples of a simulated device's stream up to `until` (device ticks), at most `max`,
  // as one batch; returns the samples queued.
  uint64_t takeSim(Stream& s, const Node& node, uint64_t until, uint64_t max) {
    auto& device = *node.sim;
    // A start of 0 marks a cursor not yet placed. It is set on first use from the subscription
    // time, converted to device ticks, so the samples begin where the subscription did.
    if (s.sim.start == 0) s.sim.start = device.toDevice(s.baseTs);
    // On a simulated stream a gap becomes samples the device has to skip, since it counts them
    // with its own cursor.
    s.sim.skip += std::exchange(s.pendingGap, 0);
    auto blocks = std::make_shared<std::vector<SimBlock>>();
    const auto taken = device.take(node, s.sim, until, max, *blocks);
    // Impedance samples have no form over Cap'n Proto: taken, never sent.
    if (taken > 0 && simValueCount(node, *blocks) > 0) s.queue.push_back(Batch{0, taken, std::nullopt, {}, blocks});
    return taken;
  }

  // The time-driven part of `tick` for a simulated device's stream.
  void simTick(uint64_t id, Stream& s, const Node& node, uint64_t now, bool force) {
    if (!force && (s.inFlight > 0 || !s.queue.empty())) return;  // flow control holds us back
    // One batch a step; before an answer, everything up to its tick.
    const uint64_t until = node.sim->toDevice(now);
    bool more = true;
    while (more) more = takeSim(s, node, until, kMaxBatchSamples) == kMaxBatchSamples && force;
    pump(id, force);
  }

  uint64_t sampleTs(const Node& node, const Stream& s, uint64_t k) const {
    // With baseTs 1050, baseK 5 and dtTicks 20, sample 7 is stamped 1090.
    return s.baseTs + (k - s.baseK) * node.dtTicks;
  }

  // Builds the message of one batch. The checks run from the most specific content to the least: a
  // captured setting, captured simulated samples, a substituted value, and then the samples or the
  // current value that the node's kind calls for.
  void fillBatch(oc::StreamingHandle::SendValuesParams::Builder params, const Node& node, const Stream& s,
                 const Batch& b) {
    const uint64_t now = context_.connection.peer().clock().now();
    if (b.setting) return fillSetting(params.initValues(1)[0], *b.setting);
    if (b.sim) return fillSimValues(params.initValues(static_cast<capnp::uint>(simValueCount(node, *b.sim))), node, *b.sim);
    if (b.special && replacesValue(*b.special)) {
      const auto& o = *b.special;
      auto v = params.initValues(1)[0];
      std::string path = node.path;
      // Drops the last path element, so "/dev1234/demods/0/sample" is sent as "/dev1234/demods/0".
      if (o.parentPath) path = path.substr(0, path.rfind('/'));
      auto value = stamped(v, path, now);
      if (o.streamingError) {
        fillError(value.initStreamingError(), kGeneralError, "test-peer streaming error");
      } else if (o.none) {
        value.initNone();
      } else if (!o.record.empty()) {
        fillRecord(value, o.record, now);
      } else if (o.largeVector) {
        // A node that holds no vector sends two empty segments. The const reference keeps the
        // temporary alive to the end of the block, which the two segment calls below rely on.
        const auto& bytes = node.kind == NodeKind::Vector ? node.vector.bytes : Bytes{};
        auto large = value.initLargeVectorData();
        large.setValueType(vt::kVectorData);
        large.setVectorElementType(node.vector.elementType);
        // An odd size leaves the extra byte to the second segment: 7 bytes go as 3 and 4. The
        // client has to join the two in order to get the vector back.
        const size_t half = bytes.size() / 2;
        auto segments = large.initDataSegments(2);
        segments.set(0, kj::arrayPtr(bytes.data(), half));
        segments.set(1, kj::arrayPtr(bytes.data() + half, bytes.size() - half));
      } else {
        // Reached when only the path or the union tag is to be altered, so the node's ordinary
        // value goes in.
        fillValue(value, node, now);
      }
      if (o.unknownKind) {
        // A discriminant past every member: written into the union's tag directly.
        const auto offset =
            capnp::Schema::from<oc::Value>().getProto().getStruct().getDiscriminantOffset() * 2u;
        // This must come after the value was filled, because every init or set on the union writes
        // the tag again. The schema gives the tag's offset in 16-bit units, hence the factor 2 for
        // bytes, and the wire format is little-endian, so the low byte comes first.
        auto data = capnp::toAny(value).getDataSection();
        data[offset] = 19;
        data[offset + 1] = 0;
      }
      return;
    }
    switch (node.kind) {
      // PID samples have no batch form here: each one is an annotated value with its own path and
      // timestamp, all in one call.
      case NodeKind::PidStream: {
        auto values = params.initValues(static_cast<capnp::uint>(b.n));
        for (uint64_t i = 0; i < b.n; ++i) {
          auto v = values[static_cast<capnp::uint>(i)];
          stamped(v, node.path, sampleTs(node, s, b.k0 + i)).setDouble(static_cast<double>(b.k0 + i) * 0.5);
        }
        break;
      }
      case NodeKind::CounterStream: {
        // The same samples in two packings: one annotated value per sample, or a single value with
        // the whole list. In the list form the outer timestamp is that of the first sample, and
        // each element carries its own as well.
        if (counterSingles_) {
          auto values = params.initValues(static_cast<capnp::uint>(b.n));
          for (uint64_t i = 0; i < b.n; ++i) {
            auto v = values[static_cast<capnp::uint>(i)];
            const auto ts = sampleTs(node, s, b.k0 + i);
            fillCounter(stamped(v, node.path, ts).initCntSample(), ts, b.k0 + i);
          }
        } else {
          auto v = params.initValues(1)[0];
          auto list = stamped(v, node.path, sampleTs(node, s, b.k0)).initVectorCntSamples(static_cast<capnp::uint>(b.n));
          for (uint64_t i = 0; i < b.n; ++i)
            fillCounter(list[static_cast<capnp::uint>(i)], sampleTs(node, s, b.k0 + i), b.k0 + i);
        }
        break;
      }
      case NodeKind::DemodStream: {
        auto v = params.initValues(1)[0];
        fillDemodBatch(stamped(v, node.path, sampleTs(node, s, b.k0)), node, sampleTs(node, s, b.k0), b.k0, b.n);
        break;
      }
      case NodeKind::ScopeStream: {
        // One value per shot: the device's raw vector with its scope extra header, which the client
        // decodes itself (it does not ask kernels for the decoded `kvtScopeData` form).
        auto values = params.initValues(static_cast<capnp::uint>(b.n));
        for (uint64_t i = 0; i < b.n; ++i) {
          auto v = values[static_cast<capnp::uint>(i)];
          const uint64_t ts = sampleTs(node, s, b.k0 + i);
          // The shot lives for this turn of the loop only, which suffices because setData copies
          // the bytes into the message.
          const auto shot = kvtScopeShot(ts, b.scope);
          auto vector = stamped(v, node.path, ts).initVectorData();
          vector.setValueType(vt::kScopeVector);
          vector.setVectorElementType(shot.elementType);
          vector.setExtraHeaderInfo(shot.extraHeaderInfo);
          vector.setData(kj::arrayPtr(shot.data.data(), shot.data.size()));
        }
        break;
      }
      case NodeKind::QaResult: {
        // Rising stamps on a paused clock too, as binary messages stamp them.
        qaStamp_ = std::max(now, qaStamp_ + 1);
        fillQaResult(stamped(params.initValues(1)[0], node.path, qaStamp_), node, b.k0, qaStamp_);
        break;
      }
      default:
        fillAnnotated(params.initValues(1)[0], node, now);
        break;
    }
  }

  // Sends from the front of a stream's queue. Without `force` it stops as soon as a call is
  // unanswered, and the answer calls it again; with `force` the whole queue goes out at once and
  // `inFlight` may exceed one. It takes an id because the stream may have been removed by the time
  // a callback runs.
  void pump(uint64_t id, bool force = false) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto& s = it->second;
    const Node* node = context_.connection.peer().tree().find(s.key);
    // Without its node there is nothing to build values from, so the queue is discarded; the
    // subscription itself stays until it is unsubscribed.
    if (!node) {
      s.queue.clear();
      return;
    }
    while (!s.queue.empty() && (force || s.inFlight == 0)) {
      const Batch batch = s.queue.front();
      s.queue.pop_front();
      // Set anew for every batch, as fillBatch reads this member when it packs counter samples and
      // a value left over from the batch before would decide the form.
      counterSingles_ = batch.special && batch.special->counterSingles;
      auto request = s.handle.sendValuesRequest();
      fillBatch(request, *node, s, batch);
      ++s.inFlight;
      tasks_.add(request.send().then(
          [this, id]() {
            const auto again = streams_.find(id);
            if (again == streams_.end()) return;
            --again->second.inFlight;
            // Continues without `force`: after a forced burst the first answers only lower the
            // count, and the next queued batch leaves when the last of them has arrived.
            pump(id);
          },
          [this, id](kj::Exception&& e) {
            const auto again = streams_.find(id);
            if (again == streams_.end()) return;
            // A client that throws, or whose handle is gone, loses the subscription: the exception
            // type is logged as the reason, and the remaining queue goes with the stream. The log
            // entry must precede the erase because it reads the path and subscriber from it.
            ended(again->second, kj::str(e.getType()).cStr(), e.getDescription().cStr());
            streams_.erase(again);
          }));
    }
  }

  // Writes the log entry only; both callers erase the stream themselves right afterwards.
  void ended(const Stream& s, std::string_view type, std::string_view description) {
    auto ev = context_.connection.event("stream-ended");
    ev.set("path", s.path).set("subscriberId", toHex(s.subscriberId)).set("reason", type);
    if (!description.empty()) ev.set("description", description);
    context_.connection.peer().recorder().record(ev);
  }

  SessionContext& context_;
  std::map<uint64_t, Stream> streams_;
  uint64_t nextId_ = 1;
  bool counterSingles_ = false;  // of the batch being filled
  uint64_t qaStamp_ = 0;         // of the newest quantum analyzer result sent
  // Declared last so that it is destroyed first: that cancels the outstanding sends, whose
  // callbacks use `streams_` through `this`. Members the callbacks need must stay above it.
  kj::TaskSet tasks_;
};

// The streams receive a reference to a context that is still being constructed and merely store
// it; their constructor must not use it.
SessionContext::SessionContext(CapnpConnection& c, Kernel& k, std::string s)
    : connection(c), kernel(k), schema(std::move(s)), streams(std::make_unique<SessionStreams>(*this)) {}

// Defined here because destroying the unique_ptr needs the complete SessionStreams type, which
// exists only in this source.
SessionContext::~SessionContext() = default;

void sessionTick(SessionContext& context, uint64_t now) {
  context.streams->tick(now);
}
// For use right before an answer: samples due up to `now` are sent even if the client has not
// acknowledged earlier ones, so that no sample older than the answer arrives behind it.
void sessionCatchUp(SessionContext& context, uint64_t now) {
  context.streams->tick(now, true);
}
size_t sessionEmit(SessionContext& context, const std::vector<Node*>& nodes, uint64_t count,
                   const EmitOptions& options) {
  return context.streams->emit(nodes, count, options);
}
bool sessionGap(SessionContext& context, const Node& node, uint64_t k) {
  return context.streams->gap(node, k);
}
void sessionRateChanged(SessionContext& context, const Node& node, uint64_t oldDtTicks) {
  context.streams->rateChanged(node, oldDtTicks);
}
void sessionEcho(SessionContext& context, const Node& echoRead) {
  context.streams->echo(echoRead);
}
void sessionSetting(SessionContext& context, const SettingUpdate& update) {
  context.streams->setting(update);
}
// Destroys the subscriptions and cancels their pending sends. Afterwards `streams` is null and the
// functions above dereference it unchecked, so no stream call for this context may follow.
void endSessionStreams(SessionContext& context) {
  context.streams.reset();
}

// ---- calls -----------------------------------------------------------------------------------

namespace {

// Runs one call: takes a fault for it, records it, and answers through `respond` (which returns
// the text of the result for the log) now, late, or never.
kj::Promise<void> runCall(CapnpConnection& connection, uint64_t index, LogEvent ev, std::string_view method,
                          std::string_view path, std::function<std::string(const std::optional<Fault>&)> respond) {
  // Taking the fault comes first because it may use the fault up, and it needs the method, path
  // and call index to match against. The actions are then tried in a fixed order: closing,
  // blackhole, stall, delay. Of several set on one fault, the first of these decides what happens
  // to the call.
  RequestInfo info;
  info.method = method;
  info.path = path;
  info.index = index;
  auto fault = connection.peer().faults().take(FaultStage::Request, connection.port(), &info);
  if (fault) ev.set("fault", fault->id);
  auto& recorder = connection.peer().recorder();
  if (fault && (fault->actions.close || fault->actions.rst)) {
    ev.set("result", fault->actions.rst ? "rst" : fault->actions.closeKernels ? "close-kernels" : "close");
    recorder.record(ev);
    // The other kernels are scheduled before this connection is dropped. The caller gets a promise
    // that never resolves, so its call ends through the loss of the connection and not through an
    // answer.
    if (fault->actions.closeKernels) connection.dropOtherKernels(fault->actions.delayMs.value_or(0));
    connection.dropFromCall(fault->actions.rst);
    return kj::NEVER_DONE;
  }
  if (fault && fault->actions.blackhole) {
    ev.set("result", "blackhole");
    recorder.record(ev);
    connection.peer().hole(connection.id());
    return kj::NEVER_DONE;
  }
  // An answer that waits (a delay, a stall) may outlive its connection: the client went away meanwhile and
  // the peer destroyed the connection, which the answer must then not touch. The peer outlives them all.
  auto go = [&connection, &peer = connection.peer(), alive = connection.alive(), ev, fault,
             respond = std::move(respond)]() mutable {
    // Must be the first step: `respond` and `connection` refer to objects that may be gone by now.
    // The log entry is written through `peer`, captured separately for this purpose.
    if (alive.expired()) {
      ev.set("result", "dropped: the connection is gone");
      peer.recorder().record(ev);
      kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "test-peer: connection ended"));
    }
    std::string result;
    try {
      result = respond(fault);
    } catch (const kj::Exception& e) {
      ev.set("result", std::string("exception ") + e.getDescription().cStr());
      connection.peer().recorder().record(ev);
      throw;
    }
    ev.set("result", result);
    connection.peer().recorder().record(ev);
    // Armed once the result is complete but before the RPC layer writes it, so that the next
    // message on the stream is this answer. A failed call does not get here and leaves the stream
    // unshaped.
    if (fault) connection.armNextMessage(fault->actions);
  };
  if (fault && fault->actions.stall) return connection.stalled(fault->id).then(kj::mv(go));
  // With `closeAfter` the call is answered at once; the delay is left in the actions handed to
  // armNextMessage. A stall, tested above, takes precedence over a delay.
  if (fault && fault->actions.delayMs && !fault->actions.closeAfter) {
    return connection.peer().timer().afterDelay(*fault->actions.delayMs * kj::MILLISECONDS).then(kj::mv(go));
  }
  go();
  return kj::READY_NOW;
}

// Fills a list of results from `fill` (the normal elements) or from a `replace=` answer.
template <typename ListBuilderFn, typename Fill>
std::string answerList(const std::optional<Fault>& fault, ListBuilderFn init, size_t normalCount, Fill fill) {
  // `init(n)` creates the result list and `fill(list, at)` writes the normal elements from index
  // `at` on. Replacements other than "errok" do not run `fill`, so whatever work a caller does
  // inside it, such as applying a set, is skipped for them. An unknown key falls through to the
  // normal answer.
  const auto answer = answerOf(fault);
  if (answer) {
    // The list is not created at all, so the client reads a null pointer; "empty" below creates
    // one of length 0. The two differ on the wire.
    if (answer->key == "null") return "null";
    if (answer->key == "fail") failCall(answer->value);
    if (answer->key == "empty") {
      init(0);
      return "empty";
    }
    if (answer->key == "err" || answer->key == "errs") {
      // For "err" the whole value is one spec and may hold a kind and a text. For "errs" the
      // commas separate the errors, so each is a bare code: "errs=16387,32768" gives two elements,
      // 0x4003 and 0x8000.
      const auto specs = answer->key == "err" ? std::vector<std::string>{answer->value} : split(answer->value, ',');
      std::vector<ErrSpec> errs;
      if (answer->key == "err") {
        errs.push_back(parseErrSpec(answer->value));
      } else {
        for (const auto& s : specs) errs.push_back(parseErrSpec(s));
      }
      auto list = init(errs.size());
      std::string text = "err";
      for (size_t i = 0; i < errs.size(); ++i) {
        fillError(list[static_cast<capnp::uint>(i)].initErr(), errs[i].code,
                  errs[i].text.value_or(errorMessageOf(fault, errs[i].code)), errs[i].kind);
        text += fmt::format(" 0x{:04X}", errs[i].code);
      }
      return text;
    }
    if (answer->key == "errok") {
      const auto e = parseErrSpec(answer->value);
      // One element more than normal: the error sits at index 0 and the regular results move up by
      // one, which is why `fill` is given 1.
      auto list = init(normalCount + 1);
      fillError(list[0].initErr(), e.code, e.text.value_or(errorMessageOf(fault, e.code)), e.kind);
      std::string rest = fill(list, 1);
      return fmt::format("err 0x{:04X} then {}", e.code, rest);
    }
    if (answer->key == "errnull") {
      auto list = init(1);
      // Adopting an empty orphan selects the error member but leaves its pointer null, a state
      // that initErr could not produce.
      list[0].adoptErr(capnp::Orphan<oc::Error>());
      return "errnull";
    }
  }
  auto list = init(normalCount);
  return fill(list, 0);
}

// Each method follows one sequence: `enter` locks the context and opens the log entry, the method
// adds its decoded parameters, and `run` hands both to runCall. `ev_` and `held_` carry that state
// between the steps; this works because a method runs from `enter` to `run` without returning to
// the event loop.
class SessionServer final : public oc::Session::Server {
 public:
  explicit SessionServer(std::weak_ptr<SessionContext> context) : context_(std::move(context)) {}

  kj::Promise<void> getSessionVersion(GetSessionVersionContext call) override {
    auto& c = enter("getSessionVersion", 7, "");
    c.connection.violation("getSessionVersion is never sent by a client");
    return run(c, "getSessionVersion", "", [call, &c](const auto&) mutable {
      call.getResults().setVersion(c.schema);
      return c.schema;
    });
  }

  kj::Promise<void> cancel(CancelContext call) override {
    auto& c = enter("cancel", 11, "");
    c.connection.violation("cancel is never sent by a client");
    ev_.set("client", hexOf(call.getParams().getClient()));
    return run(c, "cancel", "", [](const auto&) { return std::string("ok"); });
  }

  kj::Promise<void> listNodes(ListNodesContext call) override {
    auto& c = enter("listNodes", 0, "");
    const auto p = call.getParams();
    // The resolved patterns are also what a fault's path is matched against here, while the log
    // shows the expression as sent. `getValue` and `setValue` match faults on the unresolved
    // expression instead.
    const std::string pattern = resolvePatterns(c, p.getPathExpression().cStr());
    ev_.set("path", p.getPathExpression().cStr()).set("flags", static_cast<uint64_t>(p.getFlags()));
    ev_.set("subscriberId", hexOf(p.getSubscriberId()));
    const uint32_t flags = p.getFlags();
    const Bytes id(p.getSubscriberId().begin(), p.getSubscriberId().end());
    return run(c, "listNodes", pattern, [call, &c, pattern, flags, id](const std::optional<Fault>& fault) mutable {
      // Only "null" and "fail" replace this answer, since a list of paths has no place for an
      // error; other keys leave the normal listing.
      const auto answer = answerOf(fault);
      if (answer && answer->key == "null") return std::string("null");
      if (answer && answer->key == "fail") failCall(answer->value);
      const auto paths = c.connection.peer().tree().list(
          pattern, flags, [&c, &id](const Node& n) { return c.streams->subscribedBy(n, id); }, c.kernel.root());
      auto out = call.getResults().initPaths(static_cast<capnp::uint>(paths.size()));
      for (size_t i = 0; i < paths.size(); ++i) out.set(static_cast<capnp::uint>(i), paths[i]);
      return fmt::format("paths {}", paths.size());
    });
  }

  kj::Promise<void> listNodesJson(ListNodesJsonContext call) override {
    auto& c = enter("listNodesJson", 5, "");
    const auto p = call.getParams();
    const std::string pattern = resolvePatterns(c, p.getPathExpression().cStr());
    ev_.set("path", p.getPathExpression().cStr()).set("flags", static_cast<uint64_t>(p.getFlags()));
    ev_.set("subscriberId", hexOf(p.getSubscriberId()));
    const uint32_t flags = p.getFlags();
    const Bytes id(p.getSubscriberId().begin(), p.getSubscriberId().end());
    return run(c, "listNodesJson", pattern, [call, &c, pattern, flags, id](const std::optional<Fault>& fault) mutable {
      const auto answer = answerOf(fault);
      if (answer && answer->key == "null") return std::string("null");
      if (answer && answer->key == "fail") failCall(answer->value);
      const auto json = c.connection.peer().tree().listJson(
          pattern, flags, [&c, &id](const Node& n) { return c.streams->subscribedBy(n, id); }, c.kernel.root());
      call.getResults().setNodeProps(json);
      return fmt::format("json {} bytes", json.size());
    });
  }

  kj::Promise<void> getValue(GetValueContext call) override {
    auto& c = enter("getValue", 10, "getValue");
    const auto p = call.getParams();
    const std::string expression = p.getPathExpression().cStr();
    const bool expand = p.getLookupMode() == oc::LookupMode::WITH_EXPANSION;
    ev_.set("path", expression).set("lookupMode", expand ? "withExpansion" : "directLookup");
    ev_.set("flags", static_cast<uint64_t>(p.getFlags())).set("client", hexOf(p.getClient()));
    const uint32_t flags = p.getFlags();
    return run(c, "getValue", expression, [call, &c, expression, expand, flags](const auto& fault) mutable {
      auto& tree = c.connection.peer().tree();
      const uint64_t now = c.connection.peer().clock().now();
      // Done before the node is read, so a client that streams and polls the same node sees the
      // stream reach this moment before the polled value arrives.
      sessionCatchUp(c, now);
      auto init = [&](size_t n) { return call.getResults().initResult(static_cast<capnp::uint>(n)); };
      // A direct lookup answers exactly one element, an error if the path names no node. With
      // expansion, below, unreadable nodes and wave streams are left out silently, and a pattern
      // without a match gives an empty list and no error.
      if (!expand) {
        const std::string path = resolvePath(c, expression);
        Node* node = tree.find(path, c.kernel.root());
        // Runs before the answer is built, and also when a fault replaces the answer.
        if (node && node->readable()) node->beforeRead();
        return answerList(fault, init, 1, [&](auto list, size_t at) { return getOne(list[at], node, path, now); });
      }
      std::vector<Node*> nodes;
      for (Node* n : tree.matchLeaves(resolvePatterns(c, expression), c.kernel.root())) {
        if (n->readable() && !n->isWaveStream() &&
            tree.passesFilters(*n, flags, [&c](const Node& x) { return c.streams->subscribed(x); })) {
          n->beforeRead();
          nodes.push_back(n);
        }
      }
      return answerList(fault, init, nodes.size(), [&](auto list, size_t at) {
        for (size_t i = 0; i < nodes.size(); ++i) fillAnnotated(list[static_cast<capnp::uint>(at + i)].initOk(), *nodes[i], now);
        return fmt::format("values {}", nodes.size());
      });
    });
  }

  kj::Promise<void> deprecatedGetValues(DeprecatedGetValuesContext call) override {
    auto& c = enter("deprecatedGetValues", 1, "deprecatedGetValues");
    const auto p = call.getParams();
    std::vector<std::string> paths;
    std::string joined;
    for (const auto t : p.getPaths()) {
      paths.emplace_back(t.cStr());
      joined += (joined.empty() ? "" : ",") + paths.back();
    }
    ev_.set("paths", joined).set("count", static_cast<uint64_t>(paths.size())).set("client", hexOf(p.getClient()));
    return run(c, "deprecatedGetValues", joined, [call, &c, paths](const auto& fault) mutable {
      const uint64_t now = c.connection.peer().clock().now();
      sessionCatchUp(c, now);
      auto init = [&](size_t n) { return call.getResults().initResult(static_cast<capnp::uint>(n)); };
      // One result per requested path, in the order asked: a path that fails puts its error in its
      // own place and the rest are still answered.
      return answerList(fault, init, paths.size(), [&](auto list, size_t at) {
        std::string text;
        for (size_t i = 0; i < paths.size(); ++i) {
          const std::string path = resolvePath(c, paths[i]);
          Node* node = c.connection.peer().tree().find(path, c.kernel.root());
          text += (text.empty() ? "" : ",") + getOne(list[static_cast<capnp::uint>(at + i)], node, path, now);
        }
        return text;
      });
    });
  }

  kj::Promise<void> setValue(SetValueContext call) override {
    auto& c = enter("setValue", 9, "setValue");
    const auto p = call.getParams();
    const std::string expression = p.getPathExpression().cStr();
    recordSetParams(p.getValue(), p.getCompleteWhen());
    ev_.set("path", expression)
        .set("lookupMode", p.getLookupMode() == oc::LookupMode::WITH_EXPANSION ? "withExpansion" : "directLookup")
        .set("client", hexOf(p.getClient()));
    return run(c, "setValue", expression, [call, &c, expression](const auto& fault) mutable {
      auto& tree = c.connection.peer().tree();
      // Matching happens when the answer is due, so a delayed or stalled call works on the nodes
      // as they are then.
      const auto nodes = tree.matchLeaves(resolvePatterns(c, expression), c.kernel.root());
      auto init = [&](size_t n) { return call.getResults().initResult(static_cast<capnp::uint>(n)); };
      const auto value = call.getParams().getValue();
      // The sets are made inside the fill function, so an answer replaced by "err", "null" or
      // "empty" leaves the nodes untouched, whereas "errok" still applies them. The minimum of 1
      // reserves room for the not-found error when nothing matches.
      return answerList(fault, init, std::max<size_t>(nodes.size(), 1), [&](auto list, size_t at) {
        if (nodes.empty()) {
          fillError(list[static_cast<capnp::uint>(at)].initErr(), kCapnpNotFound, "no node matches " + expression);
          return std::string("err 0x4003");
        }
        std::string text;
        for (size_t i = 0; i < nodes.size(); ++i) {
          // Nodes are set one after the other and each reports for itself; a refusal neither stops
          // the following ones nor undoes those before.
          text += (text.empty() ? "" : ",") + setOne(c, list[static_cast<capnp::uint>(at + i)], *nodes[i], value);
        }
        return text;
      });
    });
  }

  kj::Promise<void> deprecatedSetValue2(DeprecatedSetValue2Context call) override {
    auto& c = enter("deprecatedSetValue2", 8, "deprecatedSetValue2");
    const auto p = call.getParams();
    const std::string path = p.getPath().cStr();
    recordSetParams(p.getValue(), p.getCompleteWhen());
    ev_.set("path", path).set("client", hexOf(p.getClient()));
    return run(c, "deprecatedSetValue2", path, [call, &c, path](const auto& fault) mutable {
      auto result = call.getResults();
      // Asked before the node is looked up, so a replaced answer sets nothing.
      if (auto text = singleAnswer(fault, [&]() { return result.initResult(); })) return *text;
      Node* node = c.connection.peer().tree().find(resolvePath(c, path), c.kernel.root());
      auto r = result.initResult();
      if (!node) {
        fillError(r.initErr(), kCapnpNotFound, "no node " + path);
        return std::string("err 0x4003");
      }
      return setOne(c, r, *node, call.getParams().getValue());
    });
  }

  kj::Promise<void> deprecatedSetValue(DeprecatedSetValueContext call) override {
    auto& c = enter("deprecatedSetValue", 2, "deprecatedSetValue");
    const auto p = call.getParams();
    const std::string path = p.getPath().cStr();
    recordSetParams(p.getValue(), p.getCompleteWhen());
    ev_.set("path", path);
    return run(c, "deprecatedSetValue", path, [call, &c, path](const auto& fault) mutable {
      auto result = call.getResults();
      if (auto text = singleAnswer(fault, [&]() { return result.initResult(); })) return *text;
      Node* node = c.connection.peer().tree().find(resolvePath(c, path), c.kernel.root());
      auto r = result.initResult();
      if (!node) {
        fillError(r.initErr(), kCapnpNotFound, "no node " + path);
        return std::string("err 0x4003");
      }
      // The same steps as setOne, written out because this older method's success carries no
      // value, only an empty ok.
      const uint32_t code = applyValue(c.connection.peer().tree(), *node, call.getParams().getValue());
      if (code != 0) {
        fillError(r.initErr(), code, fmt::format("set of {} refused", node->path));
        return fmt::format("err 0x{:04X}", code);
      }
      afterSet(c, *node);
      r.initOk();
      return std::string("ok");
    });
  }

  kj::Promise<void> subscribe(SubscribeContext call) override {
    auto& c = enter("subscribe", 3, "subscribe");
    const auto sub = call.getParams().getSubscription();
    const std::string path = sub.getPath().cStr();
    ev_.set("path", path).set("subscriberId", hexOf(sub.getSubscriberId())).set("kwargs", sub.hasKwargs());
    return run(c, "subscribe", path, [call, &c, path](const auto& fault) mutable {
      auto result = call.getResults();
      if (auto text = singleAnswer(fault, [&]() { return result.initResult(); })) return *text;
      auto r = result.initResult();
      Node* node = c.connection.peer().tree().find(resolvePath(c, path), c.kernel.root());
      if (!node) {
        fillError(r.initErr(), kCapnpNotFound, "no node " + path);
        return std::string("err 0x4003");
      }
      const auto sub = call.getParams().getSubscription();
      const auto id = sub.getSubscriberId();
      // The stream is created here and not on arrival: a replaced answer subscribes nothing, and
      // after a delay the samples count from the moment of the answer.
      c.streams->subscribe(*node, Bytes(id.begin(), id.end()), sub.getStreamingHandle(),
                           c.connection.peer().clock().now());
      r.initOk();
      return std::string("ok");
    });
  }

  kj::Promise<void> unsubscribe(UnsubscribeContext call) override {
    auto& c = enter("unsubscribe", 6, "unsubscribe");
    const auto p = call.getParams();
    std::vector<std::string> keys;
    std::string joined;
    for (const auto t : p.getPaths()) {
      const auto resolved = resolvePath(c, t.cStr());
      // Lower-cased and resolved because `unsubscribe` compares these directly with Stream::key.
      // An unknown path is no error; it just matches no stream.
      keys.push_back(toLower(resolved));
      joined += (joined.empty() ? "" : ",") + std::string(t.cStr());
    }
    const Bytes id(p.getSubscriberId().begin(), p.getSubscriberId().end());
    ev_.set("subscriberId", toHex(id)).set("paths", joined);
    return run(c, "unsubscribe", joined, [&c, id, keys](const auto& fault) {
      if (const auto answer = answerOf(fault); answer && answer->key == "fail") failCall(answer->value);
      // A request without paths ends every stream of this subscriber. "ended 0" in the log means
      // nothing matched.
      return fmt::format("ended {}", c.streams->unsubscribe(id, keys));
    });
  }

  kj::Promise<void> disconnectDevice(DisconnectDeviceContext) override {
    auto& c = enter("disconnectDevice", 4, "disconnectDevice");
    return run(c, "disconnectDevice", "", [](const auto& fault) {
      if (const auto answer = answerOf(fault); answer && answer->key == "fail") failCall(answer->value);
      return std::string("ok");
    });
  }

 private:
  // The context of a live connection; a call after the connection ended fails as disconnected.
  SessionContext& enter(std::string_view method, unsigned ordinal, std::string_view gate) {
    auto context = context_.lock();
    if (!context) kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "test-peer: connection ended"));
    // Keeps the context alive until `run` attaches it to the promise. Without it the reference
    // returned here, which the answers capture, could dangle while a call waits.
    held_ = context;
    ev_ = context->connection.event(method);
    ev_.set("dir", "in").set("method", method).set("ordinal", ordinal);
    // Methods entered with an empty gate are not checked against the schema version.
    if (!gate.empty()) checkGate(*context, method);
    return *context;
  }

  // In strict mode a method outside the announced schema version fails loudly.
  void checkGate(SessionContext& c, std::string_view method) {
    // A schema string that does not parse as a version turns the check off, so any method passes.
    const auto v = parseSchemaVersion(c.schema);
    if (!v) return;
    // True for versions before 1.`minor`. Schema 1.4 is below(5), while 1.5 and 2.0 are not.
    const auto below = [&](uint64_t minor) { return (*v)[0] < 1 || ((*v)[0] == 1 && (*v)[1] < minor); };
    bool allowed = true;
    // Schema 1.1 allows deprecatedGetValues and deprecatedSetValue, 1.3 allows deprecatedGetValues
    // and deprecatedSetValue2, and from 1.5 on getValue and setValue take over. Gated methods not
    // named here, such as subscribe, pass with any version.
    if (method == "getValue" || method == "setValue") allowed = !below(5);
    if (method == "deprecatedGetValues") allowed = below(5);
    if (method == "deprecatedSetValue2") allowed = below(5) && !below(2);
    if (method == "deprecatedSetValue") allowed = below(2);
    if (allowed) return;
    const std::string why = std::string(method) + " is outside schema " + c.schema;
    c.connection.violation(why);
    // Outside strict mode the violation is recorded and the call is answered as usual. In strict
    // mode the entry is logged here, because the exception keeps the call from reaching `run`.
    if (c.connection.strict()) {
      ev_.set("result", "unimplemented");
      c.connection.peer().recorder().record(ev_);
      kj::throwFatalException(KJ_EXCEPTION(UNIMPLEMENTED, why.c_str()));
    }
  }

  kj::Promise<void> run(SessionContext& c, std::string_view method, std::string_view path,
                        std::function<std::string(const std::optional<Fault>&)> respond) {
    // The index given to faults starts at 1 and counts the session's calls of every method that
    // reaches this point. Attaching the context to the promise keeps it alive until a late answer
    // has run or been cancelled.
    return runCall(c.connection, ++c.calls, ev_, method, path, std::move(respond)).attach(kj::mv(held_));
  }

  void recordSetParams(oc::Value::Reader value, oc::ReturnFromSetWhen when) {
    const auto [kind, text] = describeValue(value);
    ev_.set("valueKind", kind).set("value", text);
    ev_.set("completeWhen", when == oc::ReturnFromSetWhen::ASAP ? "asap" : when == oc::ReturnFromSetWhen::DEVICE_ACK
                                                                                 ? "deviceAck"
                                                                                 : "other");
  }

  // A relative path resolves against the kernel's device ("raw/stats/sync" -> "/dev1234/raw/stats/sync").
  static std::string resolvePath(const SessionContext& c, std::string_view path) {
    path = trim(path);
    if (path.starts_with('/')) return std::string(path);
    return c.kernel.pathPrefix() + std::string(path);
  }
  static std::string resolvePatterns(const SessionContext& c, std::string_view patterns) {
    std::string out;
    // Each part is resolved on its own: with the prefix "/dev1234/", "raw/x, /dev1/y" becomes
    // "/dev1234/raw/x,/dev1/y".
    for (const auto& p : split(patterns, ',')) out += (out.empty() ? "" : ",") + resolvePath(c, p);
    return out;
  }

  // `path` as the client wrote it, resolved.
  static std::string getOne(AnnotatedResult::Builder out, Node* node, const std::string& path, uint64_t now) {
    // Wave streams are reported as missing, in line with the expansion in `getValue`, which skips
    // them. A null node has to be caught here, before its properties are read below.
    if (!node || node->isWaveStream()) {
      fillError(out.initErr(), kCapnpNotFound, "no such node " + path);
      return "err 0x4003";
    }
    if (!node->readable()) {
      fillError(out.initErr(), kCapnpWriteOnly, "write-only node " + node->path);
      return "err 0x8020";
    }
    fillAnnotated(out.initOk(), *node, now);
    return "ok";
  }

  static std::string setOne(SessionContext& c, AnnotatedResult::Builder out, Node& node, oc::Value::Reader value) {
    const uint32_t code = applyValue(c.connection.peer().tree(), node, value);
    if (code != 0) {
      fillError(out.initErr(), code, fmt::format("set of {} refused", node.path));
      return fmt::format("err 0x{:04X}", code);
    }
    // The order matters: the peer reacts to the set before the value is read back, so the answer
    // shows what the node holds then, which need not be what the client sent.
    afterSet(c, node);
    fillAnnotated(out.initOk(), node, c.connection.peer().clock().now());
    return "ok";
  }

  static void afterSet(SessionContext& c, const Node& node) { c.connection.peer().afterSet(node); }

  // A `replace=` answer for a single `Result`; nullopt when the normal answer goes.
  template <typename Init>
  static std::optional<std::string> singleAnswer(const std::optional<Fault>& fault, Init init) {
    // `init` is called only in the branches that need a result, because creating one would turn
    // the "null" answer into a non-null pointer. Keys without a meaning for a single result,
    // "empty" for example, give nullopt and thus the normal answer.
    const auto answer = answerOf(fault);
    if (!answer) return std::nullopt;
    if (answer->key == "null") return "null";
    if (answer->key == "fail") failCall(answer->value);
    if (answer->key == "errnull") {
      init().adoptErr(capnp::Orphan<oc::Error>());
      return "errnull";
    }
    if (answer->key == "err" || answer->key == "errs" || answer->key == "errok") {
      // With room for just one result, "errs" and "errok" are reduced to their first code:
      // "errs=16387,32768" answers 0x4003.
      const auto e = parseErrSpec(answer->key == "err" ? answer->value : split(answer->value, ',')[0]);
      fillError(init().initErr(), e.code, e.text.value_or(errorMessageOf(fault, e.code)), e.kind);
      return fmt::format("err 0x{:04X}", e.code);
    }
    return std::nullopt;
  }

  // Weak, so a session capability the client still holds does not keep the context alive; later
  // calls then fail in `enter` as disconnected.
  std::weak_ptr<SessionContext> context_;
  std::shared_ptr<SessionContext> held_;
  LogEvent ev_{""};
};

// Both kernel lookups go through runCall for faults and logging and share one call counter and
// `describe`. The two methods marked as violations answer directly, so faults do not apply to them
// and they are not counted. The connection is held by reference and must outlive this server.
class OrchestratorServer final : public oc::Orchestrator::Server {
 public:
  explicit OrchestratorServer(CapnpConnection& connection) : connection_(connection) {}

  kj::Promise<void> getSelfKernelInfo(GetSelfKernelInfoContext call) override {
    auto ev = event("getSelfKernelInfo", 1);
    return runCall(connection_, ++calls_, ev, "getSelfKernelInfo", "", [this, call](const auto& fault) mutable {
      return describe(call.getResults(), connection_.peer().kernel("vx"), "vx", fault);
    });
  }

  kj::Promise<void> getKernelInfo(GetKernelInfoContext call) override {
    auto ev = event("getKernelInfo", 0);
    const auto p = call.getParams();
    const std::string device = p.getDevice().getDeviceId().cStr();
    const auto settings = p.getDevConnSettings();
    const auto interfaceName = [](oc::DeviceInterface i) {
      switch (i) {
        case oc::DeviceInterface::NONE:
          return "none";
        case oc::DeviceInterface::USB:
          return "usb";
        case oc::DeviceInterface::ETH1G:
          return "eth1g";
        case oc::DeviceInterface::PCIE:
          return "pcie";
        default:
          return "unknown";
      }
    };
    ev.set("deviceId", device)
        .set("interface", interfaceName(settings.getInterface()))
        .set("disableKernelAutoLaunch", settings.getDisableKernelAutoLaunch())
        .set("apiLevel", static_cast<unsigned>(settings.getApiLevel()));
    return runCall(connection_, ++calls_, ev, "getKernelInfo", device, [this, call, device](const auto& fault) mutable {
      // The kernel is looked up when the answer is made, so after a delay it reflects the peer's
      // state at that time. An unknown device is answered by `describe` as kernelNotFound.
      return describe(call.getResults(), connection_.peer().kernelOfDevice(device), device, fault);
    });
  }

  kj::Promise<void> getTovKernelInfo(GetTovKernelInfoContext) override {
    auto ev = event("getTovKernelInfo", 2);
    connection_.violation("getTovKernelInfo is never sent by a client");
    ev.set("result", "unimplemented");
    connection_.peer().recorder().record(ev);
    return KJ_EXCEPTION(UNIMPLEMENTED, "test-peer: getTovKernelInfo");
  }

  kj::Promise<void> getCapabilityVersion(GetCapabilityVersionContext call) override {
    auto ev = event("getCapabilityVersion", 3);
    connection_.violation("getCapabilityVersion is never sent by a client");
    call.getResults().setVersion(oc::Orchestrator::CAPABILITY_VERSION.get());
    ev.set("result", "1.8.0");
    connection_.peer().recorder().record(ev);
    return kj::READY_NOW;
  }

 private:
  LogEvent event(std::string_view method, unsigned ordinal) {
    auto ev = connection_.event(method);
    ev.set("dir", "in").set("method", method).set("ordinal", ordinal);
    return ev;
  }

  // A template because the two methods have different result types with the same `result` field. A
  // replacement is applied before the kernel is checked, so an error can be answered even for a
  // device that no kernel serves.
  template <typename Results>
  std::string describe(Results results, const Kernel* kernel, const std::string& device,
                       const std::optional<Fault>& fault) {
    const auto answer = answerOf(fault);
    if (answer && answer->key == "null") return "null";
    if (answer && answer->key == "fail") failCall(answer->value);
    auto result = results.initResult();
    if (answer && answer->key == "errnull") {
      result.adoptErr(capnp::Orphan<oc::Orchestrator::Error>());
      return "errnull";
    }
    if (answer && answer->key == "err") {
      // Accepts a name or a number: "err=kernelNotFound" and the matching ordinal give the same
      // answer. What follows a comma is ignored, since the message is fixed.
      const auto code = orchestratorErrorCode(split(answer->value, ',')[0]);
      if (!code) throw std::invalid_argument("unknown ErrorCode " + answer->value);
      auto err = result.initErr();
      err.setCode(static_cast<oc::Orchestrator::ErrorCode>(*code));
      err.setMessage("test-peer orchestrator error");
      return fmt::format("err {}", *code);
    }
    if (!kernel) {
      auto err = result.initErr();
      err.setCode(oc::Orchestrator::ErrorCode::KERNEL_NOT_FOUND);
      err.setMessage("No kernel serves device " + toLower(device) + ".");
      return "err kernelNotFound";
    }
    // Any other replacement does not suppress the descriptor but alters it. It is passed as
    // "key=value" again, so a bare "port0" arrives as "port0=", which is why fillDescriptor tests
    // prefixes.
    fillDescriptor(result.initOk(), *kernel, connection_.peer().closedPort(), answer ? answer->key + "=" + answer->value : "");
    return "ok " + kernel->name;
  }

  CapnpConnection& connection_;
  uint64_t calls_ = 0;
};

}  // namespace

// Describes where and how to reach a kernel. An empty `answer` gives the true data; "port0",
// "protocol=N" and "uid15" each falsify one field and leave the others intact.
void fillDescriptor(oc::KernelDescriptor::Builder out, const Kernel& kernel, uint16_t closedPort,
                    const std::string& answer) {
  out.setHost(kernel.descriptorHost());
  out.setPort(answer.starts_with("port0") ? closedPort : kernel.port);
  out.setProtocol(kernel.proto == "binmsg" ? oc::ClientWireProtocol::BINMSG : oc::ClientWireProtocol::CAPNP);
  if (answer.starts_with("protocol=")) {
    // 9 is the length of "protocol=". The number is not checked against the enum, so a protocol
    // unknown to the client can be sent; a missing or unreadable number counts as 7.
    const auto n = parseUnsigned(answer.substr(9));
    out.setProtocol(static_cast<oc::ClientWireProtocol>(n.value_or(7)));
  }
  // A uid that cannot be converted is sent as 16 zero bytes, so the field normally has a value;
  // "uid15" cuts off the last byte to give it a wrong length.
  auto uid = uidBytes(kernel.uid).value_or(Bytes(16, 0));
  if (answer.starts_with("uid15")) uid.resize(15);
  out.setUid(kj::arrayPtr(uid.data(), uid.size()));
  out.setIsRemote(kernel.remote);
  out.setVersion(kernel.descriptorVersion());
  out.setDeprecatedSessionProtocolVersion(0);
}

// The returned client owns the server object, while the server only refers to the connection, so
// the connection has to stay alive as long as calls can arrive.
capnp::Capability::Client makeOrchestrator(CapnpConnection& connection) {
  return oc::Orchestrator::Client(kj::heap<OrchestratorServer>(connection));
}

// Takes the context weakly for the same reason SessionServer stores it so: the capability must not
// extend the session's life beyond that of its owner.
capnp::Capability::Client makeSession(std::weak_ptr<SessionContext> context) {
  return oc::Session::Client(kj::heap<SessionServer>(std::move(context)));
}

}  // namespace oxmira::testpeer
