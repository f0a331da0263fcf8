/*
 * Turns raw events into typed node data, with a processor chosen by value type and configuration.
 * Sample arrays stay undecoded in a holder that carries their decoder. Vector values may arrive in
 * blocks, which an assembler inside the processor collects, so a processor has to be kept from
 * event to event and fed in order. A null result means that the event gave nothing to pass on. KVT
 * values are finished with device data read through the session before they are handed out.
 */
#include "session/vx_event_processor.h"

#include <cstring>
#include <utility>

#include "api/common/event_view.h"
#include "device/types/device_type.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "session/client_session.h"
#include "session/core_device.h"
#include "session/session_properties.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

namespace detail {

namespace {

// Passes the event on undecoded, wrapped together with its lower-case path.
class VxEventIdentityProcessor final : public VxEventProcessor {
 public:
  std::unique_ptr<NodeData> process(VxEventHolder event) override {
    std::string path = event.getPathLower();
    return std::make_unique<VxEventWrapper>(std::move(path), std::move(event));
  }
};

// Samples of an array event, one element per record.
template <typename Element, typename Record>
class SampleDeserializer final : public VxEventProcessor {
 public:
  explicit SampleDeserializer(std::string path) : path_(std::move(path)) {}

  std::unique_ptr<NodeData> process(VxEventHolder event) override {
    // The count is taken from the event before it is moved into the holder, which stores both.
    const size_t count = VxEventView<const Record>::createView(event.rawEvent()).size();
    // An event without records yields null instead of an empty holder, so callers must test the
    // result.
    if (count == 0) {
      return nullptr;
    }
    // The records stay in their event until a consumer decodes them, once, into storage of its own: a node's
    // chunk, which the arrays handed to Python view.
    return std::make_unique<NodeDataHolder<Element>>(path_, std::move(event), count,
                                                     sampleRecordDecoder<Element>());
  }

 private:
  std::string path_;
};

using CoreDemodSampleDeserializer = SampleDeserializer<CoreDemodSample, VXDemodSample>;
using CoreDoubleDeserializer = SampleDeserializer<CoreDouble, VXDoubleDataTS>;

// One object serves one path: the assembler keeps a partly received vector between calls, and
// blocks of another path would be mixed into it.
class CoreVectorDeserializer final : public VxEventProcessor {
 public:
  explicit CoreVectorDeserializer(std::string path) : path_(std::move(path)) {}

  std::unique_ptr<NodeData> process(VxEventHolder event) override {
    auto vector = assembler_.appendEvent(event.rawEvent());
    if (!vector) {
      return nullptr;
    }
    // Filled with push_back because an initializer list would copy the vector data instead of
    // moving it.
    std::vector<CoreVectorData> values;
    values.push_back(std::move(*vector));
    return std::make_unique<NodeDataHolder<CoreVectorData>>(path_, std::move(values));
  }

 private:
  VxEventVectorAssembler assembler_;
  std::string path_;
};

// Device-dependent finishing of a KVT value, the same for the deserializers and the node post-processor.
template <typename T>
void finishKvtValue(T& value, ClientSession& session, const std::string& device);

template <>
void finishKvtValue(KvtWaveformVectorData& value, ClientSession&, const std::string&) {
  // Needs neither the session nor the device; the parameters are there to match the common
  // signature.
  value.convertForApi();
}
// Left empty on purpose of the overload set: without this specialization the general version below
// would be chosen and try to convert an extra header.
template <>
void finishKvtValue(KvtResultLoggerVectorData&, ClientSession&, const std::string&) {}
template <>
void finishKvtValue(KvtScopeVectorData& value, ClientSession& session, const std::string& device) {
  // The lazy type is a temporary asked at once, so each scope value with a device name causes a
  // type read through the session. The temporary lives to the end of the full expression, which
  // keeps the reference from get() valid inside isKvten().
  value.convertForApi(isKvten(LazyDeviceType(session, device).get()));
}
// The general case, used here for demodulator, PID and boxcar values. The properties object is
// made for this one conversion and reads what the value asks for through the session, so errors
// from those reads can leave process().
template <typename T>
void finishKvtValue(T& value, ClientSession& session, const std::string& device) {
  SessionImpl<ClientSession> properties(device, session);
  value.convertExtraHeader(properties);
}

// Accepts a value in two forms, a whole record in one event or blocks to be assembled, and gives
// both the same finishing.
template <typename T>
class KvtDeserializer final : public VxEventProcessor {
 public:
  KvtDeserializer(std::string path, ClientSession& session) : path_(std::move(path)), session_(session) {}

  std::unique_ptr<NodeData> process(VxEventHolder event) override {
    // The whole-record form is tried first; the assembler sees the event just when that fails, so
    // a complete record never disturbs a partly assembled vector.
    std::optional<T> value = takeRecord(event.rawEvent());
    if (!value) {
      auto vector = assembler_.appendEvent(event.rawEvent());
      if (!vector) {
        return nullptr;
      }
      // Creates an empty value in the optional, to be filled from the assembled vector.
      value.emplace();
      value->updateFrom(*vector);
    }
    // Done once per value, after it is complete, since the finishing changes the value in place.
    finishKvtValue(*value, session_, extractDeviceFromPath(path_));
    std::vector<T> values;
    values.push_back(std::move(*value));
    return std::make_unique<NodeDataHolder<T>>(path_, std::move(values));
  }

 private:
  // A value whose event holds a whole record (as a Cap'n Proto kernel's values arrive) needs no reassembly.
  static std::optional<T> takeRecord(const VXEvent& event) {
    if (T value; value.takeRecord(event)) {
      return value;
    }
    return std::nullopt;
  }

  VxEventVectorAssembler assembler_;
  std::string path_;
  ClientSession& session_;
};

// Wraps the vector deserializer and flattens its result into plain samples, so assembly and header
// conversion are not repeated here.
class KvtDemodSampleDeserializer final : public VxEventProcessor {
 public:
  KvtDemodSampleDeserializer(std::string path, ClientSession& session)
      : vectors_(std::make_unique<KvtDeserializer<KvtDemodulatorVectorData>>(std::move(path), session)) {}

  std::unique_ptr<NodeData> process(VxEventHolder event) override {
    auto data = vectors_->process(std::move(event));
    if (!data) {
      return nullptr;
    }
    // The inner result is known here only as NodeData, so a visitor fetches the typed vectors. It
    // moves them out, and after that nothing but the path is read from `data`.
    KvtDemodulatorVectorDataExtracter extracter;
    data->accept(extracter);
    return std::make_unique<NodeDataHolder<CoreDemodSample>>(data->path(), toSamples(extracter.vectors));
  }

 private:
  std::unique_ptr<KvtDeserializer<KvtDemodulatorVectorData>> vectors_;
};

}  // namespace

// Gives a vector once its last block has arrived, otherwise nullopt. The unfinished vector waits
// in the member until the next call.
std::optional<CoreVectorData> VxEventVectorAssembler::appendEvent(const VXEvent& event) {
  // Only the first block is read, whatever the event's count claims; a block that reaches past the payload
  // is refused (and logged) like any other inconsistent block.
  const VXVectorData* block = vectorBlockAt(event, 0);
  if (block == nullptr || !vector_.updateFrom(*block)) {
    return std::nullopt;
  }
  std::optional<CoreVectorData> complete(std::move(vector_));
  // A moved-from object has no promised content, so a new one is put in place before the next
  // vector starts.
  vector_ = CoreVectorData();
  return complete;
}

// Chooses by value type, and for some types by configuration as well. Types without a case of
// their own, and sample types whose conversion is switched off, leave the switch and get the
// identity processor, so the result is never null.
std::unique_ptr<VxEventProcessor> makeVxEventProcessor(const std::string& path, VXValueType_enum valueType,
                                                       const VxEventProcessorConfig& config,
                                                       ClientSession& session) {
  switch (valueType) {
    case VX_VALUE_TYPE_DEMOD_SAMPLE:
      if (config.convertVxEventSamples) return std::make_unique<CoreDemodSampleDeserializer>(path);
      break;
    case VX_VALUE_TYPE_DOUBLE_DATA_TS:
      if (config.convertVxEventSamples) return std::make_unique<CoreDoubleDeserializer>(path);
      break;
    case VX_VALUE_TYPE_VECTOR_DATA:
      return std::make_unique<CoreVectorDeserializer>(path);
    case VX_VALUE_TYPE_GENERATOR_WAVEFORM_VECTOR:
      return std::make_unique<KvtDeserializer<KvtWaveformVectorData>>(path, session);
    case VX_VALUE_TYPE_RESULT_LOGGER_VECTOR:
      return std::make_unique<KvtDeserializer<KvtResultLoggerVectorData>>(path, session);
    case VX_VALUE_TYPE_SCOPE_VECTOR:
      return std::make_unique<KvtDeserializer<KvtScopeVectorData>>(path, session);
    case VX_VALUE_TYPE_DEMOD_VECTOR:
      // The same value type can come out as plain samples or as vectors with their header; this
      // must be settled here because the element type of the node data depends on it.
      if (config.convertKvtDemodVectorToSamples) return std::make_unique<KvtDemodSampleDeserializer>(path, session);
      return std::make_unique<KvtDeserializer<KvtDemodulatorVectorData>>(path, session);
    case VX_VALUE_TYPE_PID_VECTOR:
      return std::make_unique<KvtDeserializer<KvtPidVectorData>>(path, session);
    case VX_VALUE_TYPE_BOXCAR_VECTOR:
      return std::make_unique<KvtDeserializer<KvtBoxcarVectorData>>(path, session);
    default:
      break;
  }
  return std::make_unique<VxEventIdentityProcessor>();
}

}  // namespace detail

KvtDemodulatorVectorDataExtracter::~KvtDemodulatorVectorDataExtracter() = default;

// Empties the visited data, and a second visit replaces what the first one took.
void KvtDemodulatorVectorDataExtracter::visit(std::vector<KvtDemodulatorVectorData>& data) {
  vectors = std::move(data);
}

// Joins the samples of all vectors in order into one list. Each sample gets the frequency derived
// from its vector's header; fields not assigned below keep their defaults.
std::vector<CoreDemodSample> toSamples(const std::vector<KvtDemodulatorVectorData>& vectors) {
  // Counting first lets the list allocate once.
  size_t total = 0;
  for (const auto& vector : vectors) {
    total += vector.sampleCount();
  }
  std::vector<CoreDemodSample> samples;
  samples.reserve(total);
  for (const auto& vector : vectors) {
    const auto& header = vector.extraHeader();
    const double frequency = getDemodFrequency(header);
    // Samples carry no time of their own, so it is counted up from the header: a start of 1000
    // with dt 10 gives 1000, 1010, 1020. Starting again for each vector preserves gaps between
    // vectors.
    uint64_t timestamp = header.timestamp;
    vector.forEachSample([&](double x, double y) {
      CoreDemodSample& sample = samples.emplace_back();
      sample.timestamp = timestamp;
      sample.frequency = frequency;
      sample.x = x;
      sample.y = y;
      timestamp += header.dt;
    });
  }
  return samples;
}

}  // namespace oxmira
