// The fuzz targets: one per decoder of outside bytes (see fuzz_targets.h).

#include "awg_targets.h"
#include "backend_targets.h"
#include "fuzz_targets.h"
#include "fuzz_input.h"
#include "module_targets.h"
#include "stream_targets.h"
#include "tarv_compile_kwargs_target.h"
#include "tarv_text_target.h"
#include "timeline_block_tree_target.h"
#include "wave_file_targets.h"
#include "timeline_facade_target.h"
#include "timeline_listener_target.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/lexical_cast.hpp>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "api/common/vx_event.h"
#include "discovery/discovery_messages.h"
#include "discovery/multicast_discovery_interface.h"
#include "errors/exception.h"
#include "io/protocol/device/vxcom/kvt_data.h"
#include "io/protocol/device/vxcom/nack.h"
#include "io/protocol/device/vxcom/packet.h"
#include "io/protocol/device/vxcom/vector_header.h"
#include "modules/common/chunk_name_generator.h"
#include "modules/common/mat_interface/mat_reader.h"
#include "modules/common/software_triggers.h"
#include "modules/common/kvt_event_processor.h"
#include "modules/device-settings/apply_settings.h"
#include "modules/device-settings/settings.h"
#include "modules/impedance/calib_traces.h"
#include "modules/pid-advisor/precomp_awg_import.h"
#include "modules/scope/node_data_processor.h"
#include "modules/zoom-fft/binary_fft.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_factory.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/node_props.h"
#include "nodes/common/node_props_source.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/device_access_interface.h"
#include "timeline/timeline/json_parser.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/json_validator.h"
#include "utils/filesystem/files.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "utils/xml_text.h"
#include "version/version.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"

namespace oxmira::fuzz {
namespace {

std::shared_ptr<DynamicVxEventAllocator> allocator() {
  // One allocator serves all targets and inputs in the process. The static pointer keeps it alive,
  // so callers may pass `*allocator()` by reference although the returned copy is gone at the end
  // of the statement.
  static auto shared = DynamicVxEventAllocator::create();
  return shared;
}

// A record of the value type holding the bytes: made from raw data (checked) or written directly with
// whatever count the input claims (what a corrupted record looks like to a decoder).
VxEventHolder eventFrom(Input& in) {
  // Six bytes come before the payload: the route, the value type and a four-byte count, lowest
  // byte first. The input 01 03 02 00 00 00 followed by data takes the raw route with type 3 and
  // count 2.
  const bool raw = (in.byte() & 1) != 0;
  // The remainder keeps the type within 0 to 76; a byte of 80 gives 3 again.
  const auto valueType = static_cast<VXValueType_enum>(in.byte() % 77);
  const uint32_t count = in.u32();
  const auto bytes = in.rest();
  // This route can refuse the bytes with an exception, so callers build the event inside
  // answerWithSystemExceptions.
  if (raw) {
    return allocateFromRawData(*allocator(), "/dev1/fuzz", valueType, count, bytes);
  }
  // The allocation follows the bytes at hand, not the claimed count. A count of 1000 over 8 bytes
  // therefore stays in the record, and a decoder that trusts it reads past the allocation.
  VxEventHolder holder(allocator()->allocate(bytes.size()));
  initEvent(holder.mutableRawEvent(), "/dev1/fuzz", count, valueType);
  // An empty vector may have a null data pointer, which memcpy must not get even for a length of
  // 0.
  if (!bytes.empty()) std::memcpy(holder.mutableRawEvent().payload, bytes.data(), bytes.size());
  return holder;
}

// The position in this table is part of the input format: eventAppend picks an entry by remainder,
// so reordering or inserting types changes what existing corpus files exercise. The size matters
// too, because seven times the size has to stay below 256 to leave bytes for the PID node; 36
// entries are the most that fit.
constexpr std::array<VXValueType_enum, 32> kNodeTypes = {VX_VALUE_TYPE_DOUBLE_DATA,
                                                         VX_VALUE_TYPE_INTEGER_DATA,
                                                         VX_VALUE_TYPE_DEMOD_SAMPLE,
                                                         VX_VALUE_TYPE_SCOPE_WAVE_OLD,
                                                         VX_VALUE_TYPE_AUXIN_SAMPLE,
                                                         VX_VALUE_TYPE_DIO_SAMPLE,
                                                         VX_VALUE_TYPE_BYTE_ARRAY,
                                                         VX_VALUE_TYPE_PWA_WAVE,
                                                         VX_VALUE_TYPE_TREE_CHANGE_DATA_OLD,
                                                         VX_VALUE_TYPE_DOUBLE_DATA_TS,
                                                         VX_VALUE_TYPE_INTEGER_DATA_TS,
                                                         VX_VALUE_TYPE_COMPLEX_DATA,
                                                         VX_VALUE_TYPE_SCOPE_WAVE,
                                                         VX_VALUE_TYPE_SCOPE_WAVE_EX,
                                                         VX_VALUE_TYPE_BYTE_ARRAY_TS,
                                                         VX_VALUE_TYPE_CNT_SAMPLE,
                                                         VX_VALUE_TYPE_TRIG_SAMPLE,
                                                         VX_VALUE_TYPE_TREE_CHANGE_DATA,
                                                         VX_VALUE_TYPE_ASYNC_REPLY,
                                                         VX_VALUE_TYPE_SWEEPER_WAVE,
                                                         VX_VALUE_TYPE_SPECTRUM_WAVE,
                                                         VX_VALUE_TYPE_ADVISOR_WAVE,
                                                         VX_VALUE_TYPE_VECTOR_DATA,
                                                         VX_VALUE_TYPE_IMPEDANCE_SAMPLE,
                                                         VX_VALUE_TYPE_GENERATOR_WAVEFORM_VECTOR,
                                                         VX_VALUE_TYPE_RESULT_LOGGER_VECTOR,
                                                         VX_VALUE_TYPE_SCOPE_VECTOR,
                                                         VX_VALUE_TYPE_DEMOD_VECTOR,
                                                         VX_VALUE_TYPE_ERROR,
                                                         VX_VALUE_TYPE_PID_VECTOR,
                                                         VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA,
                                                         VX_VALUE_TYPE_BOXCAR_VECTOR};

// Raw event data into the appendData of each node type (and of the PID sample node, which modules make).
void eventAppend(const uint8_t* data, size_t size) {
  Input in(data, size);
  // With 32 types, bytes 0 to 223 select a node type by remainder and 224 to 255 the PID node.
  // Byte 35 gives entry 3, VX_VALUE_TYPE_SCOPE_WAVE_OLD.
  const uint8_t node = in.byte();
  answerWithSystemExceptions([&] {
    auto holder = eventFrom(in);
    if (node >= kNodeTypes.size() * 7) {
      VxData<CorePidSample> pid(true);
      pid.resize(1);
      pid.appendData(holder.rawEvent());
      return;
    }
    auto target = CoreNodeFactory::makeNode(kNodeTypes[node % kNodeTypes.size()], VX_API_LEVEL6);
    // Detection and filling of lost samples: hostile timestamps must not ask for unbounded fillers.
    target->setPollFlags(PollFlags::DETECT | PollFlags::FILL);
    target->appendData(holder.rawEvent());
  });
}

// allocateFromRawData and the typed view of the record's kind.
void rawEventViews(const uint8_t* data, size_t size) {
  Input in(data, size);
  answerWithSystemExceptions([&] {
    auto holder = eventFrom(in);
    const VXEvent& event = holder.rawEvent();
    uint64_t sum = 0;  // the reads themselves are volatile
    // The record's own type chooses the view, so each view meets records labelled as its kind but
    // with whatever count and bytes the input holds. Types without a case end here with nothing
    // read.
    switch (event.valueType) {
      case VX_VALUE_TYPE_DOUBLE_DATA:
        sum += touch(VxEventView<const double>::createView(event));
        break;
      case VX_VALUE_TYPE_INTEGER_DATA:
        sum += touch(VxEventView<const long long>::createView(event));
        break;
      case VX_VALUE_TYPE_DEMOD_SAMPLE:
        sum += touch(VxEventView<const VXDemodSample>::createView(event));
        break;
      case VX_VALUE_TYPE_DOUBLE_DATA_TS:
        sum += touch(VxEventView<const VXDoubleDataTS>::createView(event));
        break;
      case VX_VALUE_TYPE_INTEGER_DATA_TS:
        sum += touch(VxEventView<const VXIntegerDataTS>::createView(event));
        break;
      case VX_VALUE_TYPE_COMPLEX_DATA:
        sum += touch(VxEventView<const VXComplexData>::createView(event));
        break;
      case VX_VALUE_TYPE_CNT_SAMPLE:
        sum += touch(VxEventView<const VXCntSample>::createView(event));
        break;
      case VX_VALUE_TYPE_TRIG_SAMPLE:
        sum += touch(VxEventView<const VXTrigSample>::createView(event));
        break;
      case VX_VALUE_TYPE_ASYNC_REPLY:
        sum += touch(VxEventView<const VXAsyncReply>::createView(event));
        break;
      case VX_VALUE_TYPE_BYTE_ARRAY:
        sum += touch(VxEventView<const VXByteArray>::createView(event));
        break;
      case VX_VALUE_TYPE_BYTE_ARRAY_TS:
        sum += touch(VxEventView<const VXByteArrayTS>::createView(event).bytes);
        break;
      case VX_VALUE_TYPE_ERROR:
        sum += touch(VxEventView<const VXError>::createView(event).message);
        break;
      case VX_VALUE_TYPE_DEMOD_VECTOR: {
        // A vector view exposes two spans, here and in the cases below. Both are read, since one
        // can lie within the record while the other runs past its end.
        const auto view = VxEventView<const VXDemodVector>::createView(event);
        sum += touch(view.x) + touch(view.y);
        break;
      }
      case VX_VALUE_TYPE_RESULT_LOGGER_VECTOR: {
        const auto view = VxEventView<const VXResultLoggerVector>::createView(event);
        sum += touch(view.real) + touch(view.imag);
        break;
      }
      case VX_VALUE_TYPE_SCOPE_VECTOR: {
        const auto view = VxEventView<const VXScopeVector>::createView(event);
        sum += touch(view.real) + touch(view.imag);
        break;
      }
      case VX_VALUE_TYPE_PID_VECTOR: {
        const auto view = VxEventView<const VXPIDVector>::createView(event);
        sum += touch(view.value) + touch(view.error);
        break;
      }
      case VX_VALUE_TYPE_BOXCAR_VECTOR:
        sum += touch(VxEventView<const VXBoxcarVector>::createView(event).samples);
        break;
      case VX_VALUE_TYPE_GENERATOR_WAVEFORM_VECTOR: {
        const auto view = VxEventView<const VXGeneratorWaveformVector>::createView(event);
        sum += touch(view.real) + touch(view.imag);
        break;
      }
      case VX_VALUE_TYPE_VECTOR_DATA: {
        const auto view = VxEventView<const VXVectorData>::createView(event);
        // This view gives a pointer and a size in bytes instead of a span, so the span is built
        // here before it can be read.
        sum += touch(std::span<const uint8_t>(view.data, view.dataSize));
        break;
      }
      default:
        break;
    }
    (void)sum;
  });
}

// Packet and block headers of the device protocol.
void devicePacket(const uint8_t* data, size_t size) {
  // Two nested walks share one rule: a view is moved forward only by a length that was found to
  // fit. After them the first four bytes of the same input are used once more, as a nack code to
  // be formatted.
  vxcom::ConstBufferView bytes(data, size);
  answerWithSystemExceptions([&] {
    // Walk the packets of a receive buffer as a reader does: each header must hold its whole packet.
    while (auto packet = vxcom::PacketHeader::safelyOverlay(bytes)) {
      // Blocks are read from this packet's payload only, so a block cannot reach into the next
      // packet.
      auto payload = bytes.subspan(vxcom::PacketHeader::kSize, packet->payloadSizeBytes());
      while (auto block = vxcom::BlockHeader::read(payload)) {
        const auto blockBytes = block->blockSizeBytes();
        // A block of size 0 would repeat the loop without end, and one larger than the remaining
        // payload would put subspan out of range.
        if (blockBytes == 0 || blockBytes > payload.size()) break;
        payload = payload.subspan(blockBytes);
      }
      bytes = bytes.subspan(packet->packetSizeBytes());
      // A packet of size 0 leaves `bytes` where it was, so without this the same header would be
      // read again and again.
      if (packet->packetSizeBytes() == 0) break;
    }
    (void)vxcom::format_as(vxcom::NackCode{Input(data, size).u32()});
  });
}

// Device properties for the converting views; NaN and zero come in too.
class FuzzProperties : public vxcom::PropertiesProvider {
 public:
  // The mode is fixed for the object's life, so all properties of one run are altered in the same
  // way.
  explicit FuzzProperties(uint8_t mode) : mode_(mode) {}
  double timeBase() override { return pick(1.0 / 60e6); }
  double maxDemodRate() override { return pick(14e6); }
  double userToDeviceFreqScaling() override { return pick(1.0); }
  double deviceToUserFreqScaling() override { return pick(1.0); }
  double centerFreqStep() override { return pick(100e6); }
  double sampleDuration() override { return pick(1e-9); }

 private:
  double pick(double normal) const {
    // Only the two low bits count: mode 0 gives the normal value, 1 zero, 2 NaN and 3 the negated
    // value, so a byte of 6 means NaN for every property.
    switch (mode_ % 4) {
      case 1:
        return 0.0;
      case 2:
        return std::numeric_limits<double>::quiet_NaN();
      case 3:
        return -normal;
      default:
        return normal;
    }
  }
  uint8_t mode_;
};

// The vector-transfer header and every result payload decoder of the newest instrument family.
void vectorPayload(const uint8_t* data, size_t size) {
  Input in(data, size);
  FuzzProperties properties(in.byte());
  // This holds the header and the payload together; the header is read from its front and the
  // payload copied from behind it.
  const auto rest = in.rest();
  answerWithSystemExceptions([&] {
    const auto header = vxcom::readVectorHeader(vxcom::ConstBufferView(rest));
    if (!header) return;
    vxcom::VectorData vector;
    vector.header = *header;
    // The minimum keeps the start iterator inside `rest` if fewer bytes than a header are there;
    // the payload is then empty.
    vector.bytes.assign(rest.begin() + std::min(rest.size(), vxcom::VectorHeader::kSize), rest.end());
    (void)vxcom::getExtraHeaderVersion(*header);
    uint64_t sum = 0;  // the reads themselves are volatile
    // Each decoder has its own guard, so a refusal by one does not keep the later ones from seeing
    // the same vector. The decoded object lives until the end of the full expression, so its
    // payload is still valid while touch reads it.
    const auto each = [&](auto&& decode) {
      answerWithSystemExceptions([&] { sum += touch(decode().payload); });
    };
    // The first three views convert with the device properties and so also meet the zero, NaN and
    // negative ones; the other three depend on the vector alone.
    each([&] { return vxcom::KvtDemodData::view(vector, properties); });
    each([&] { return vxcom::KvtBoxcarData::view(vector, properties); });
    each([&] { return vxcom::KvtPidData::view(vector, properties); });
    each([&] { return vxcom::KvtResultLoggerData::view(vector); });
    each([&] { return vxcom::KvtScopeData::view(vector); });
    each([&] { return vxcom::KvtGeneratorWaveformData::view(vector); });
    (void)sum;
  });
}

// A datagram as an answer to a discovery pass.
void discoveryDatagram(const uint8_t* data, size_t size) {
  // Context, request and receiver are built once and reused for every input, in this order because
  // the receiver needs the other two. The context is not run here: the datagram goes straight into
  // parseMessage.
  static boost::asio::io_context context;
  static const DiscoveryRequest request(discoveryProtocolVersion, "fuzz", {}, {});
  static const auto receiver =
      MulticastDiscoveryInterface::makeShared(context, boost::asio::ip::address_v4::loopback(), 1, request);
  // The result lists are new for each datagram, so answers do not pile up over a long run.
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
  // The handler takes every standard exception, which is wider than in the targets that accept
  // only the system's own.
  try {
    receiver->parseMessage("127.0.0.1", std::string(reinterpret_cast<const char*>(data), size), devices,
                           servers);
  } catch (const std::exception&) {
    // A datagram that is no answer is logged and dropped by the pass (see stopDiscovery).
  }
}

// Node paths, path expressions and the wrapping of help texts.
void nodePath(const uint8_t* data, size_t size) {
  Input in(data, size);
  // All three bytes are taken before the mode is looked at, so the text starts at the fourth byte
  // in every mode, even where width and indent are unused.
  const uint8_t mode = in.byte();
  const uint8_t width = in.byte();
  const uint8_t indent = in.byte();
  const std::string text = in.restText();
  answerWithSystemExceptions([&] {
    switch (mode % 3) {
      case 0:
        (void)NodePath(text);
        break;
      case 1:
        (void)NodePaths(std::string_view(text));
        break;
      default: {
        // The cut splits the text into a front part, passed last, and the text to wrap. It is held
        // to the text's length because substr throws std::out_of_range for a start past the end.
        // With 300 characters and an indent byte of 120, the front part has 120 characters and the
        // indent is 20.
        const auto cut = std::min<size_t>(text.size(), indent);
        (void)limitTextWidth(text.substr(cut), width, indent % 100, text.substr(0, cut));
        break;
      }
    }
  });
}

// Calendar and semantic versions.
void versionText(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Each reader has its own guard, so a text that one refuses still reaches the others. The
  // version triple is extracted without a guard: an exception from it counts as a finding.
  answerWithSystemExceptions([&] { (void)SemVer(text); });
  answerWithSystemExceptions([&] { (void)fromDecimal(text); });
  (void)extractVersionTriple(text);
  // Only the failed number conversion is accepted from CalVer; another exception type leaves the
  // target as a finding.
  try {
    (void)CalVer(text);
  } catch (const boost::bad_lexical_cast&) {
    // Its documented answer to an unreadable build number.
  }
}

// XML unescaping and the truncation of texts that must stay valid UTF-8 and XML.
void xmlText(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The limit runs from 0 to 4095, so short texts meet limits on both sides of their length, and 0
  // asks for nothing to be kept.
  const uint32_t limit = in.u32() % 4096;
  const std::string text = in.restText();
  answerWithSystemExceptions([&] {
    (void)xmlUnescapeCopy(text);
    // The truncating and escaping functions work in place, so each gets its own copy and the
    // original stays as input for the next.
    std::string copy = text;
    truncateXmlSafe(copy, limit);
    std::string utf8 = text;
    truncateUtf8Safe(utf8, limit);
    (void)isValidUtf8(text);
    std::string escaped = text;
    xmlEscapeUtf8Critical(escaped);
  });
}

// The text of a memory-image file, read into a buffer of a size the input chooses.
void memFile(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The length is 0 to 8191 and independent of the file's content, so a file may describe more
  // data than the buffer takes.
  const uint32_t length = in.u32() % 8192;
  const auto bytes = in.rest();
  // The process id keeps fuzzers running side by side from overwriting each other's file. Within a
  // process the path stays the same, and each input replaces the previous content.
  static const std::string path = "/tmp/oxmira-fuzz-memfile-" + std::to_string(::getpid());
  {
    // The stream lives in its own block so that it is closed, and its data written out, before
    // readMemFile opens the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The buffer has exactly the length passed to the reader, so a write one byte past it is seen by
  // the address checker.
  std::vector<uint8_t> buffer(length);
  int32_t highest = 0;
  answerWithSystemExceptions([&] { (void)readMemFile(path, buffer.data(), length, &highest); });
}

// A node-property rule document and a few look-ups in it.
void nodeProps(const uint8_t* data, size_t size) {
  // The text is held outside the lambda, so it outlives the properties object built over it.
  const std::string document(reinterpret_cast<const char*>(data), size);
  answerWithSystemExceptions([&] {
    NodeProps props(
        std::make_shared<GenericNodePropsContext>("fuzz.xml", NodePropsDataSpan(document), nullptr,
                                                  [](const std::string& name) { return name == "calc"; }));
    // The paths cover serials of different length, a path without a device and the bare root. One
    // guard surrounds all of them, so the first refusal ends the remaining look-ups for this
    // document.
    for (const char* path : {"/dev1/demods/0/rate", "/dev12/sigouts/1/amplitudes/3", "/zi/about", "/"}) {
      (void)props.getProp(path, "desc");
      (void)props.getProp(path, "calc");
      (void)props.getUnit(path, "HF2LI");
      (void)props.existingNode(path);
    }
  });
}

// A MAT file, compressed elements included; small caps keep a fuzzing run within its memory limit.
void matReader(const uint8_t* data, size_t size) {
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  mat::MatReadLimits limits;
  // This is 67108864 bytes; limits not set here keep their defaults.
  limits.maxInflatedBytes = uint64_t{64} << 20;
  answerWithSystemExceptions([&] { (void)mat::readMatElements(stream, limits); });
}

// One software trigger of a kind over a kind of node data.
template <template <class> class Kind, class T>
std::unique_ptr<vxTrigger> makeTrigger(double timeBase, const TriggerSetting& setting) {
  // Wrapping the constructor gives every pair of trigger and node data the same signature, which
  // is what lets pointers to them share one table.
  return std::make_unique<Kind<T>>(timeBase, setting);
}

// Sample events into each software trigger, with settings taken from the input: the event twice, so that the
// search state carries over, with a small queue limit.
void softwareTriggers(const uint8_t* data, size_t size) {
  using Maker = std::unique_ptr<vxTrigger> (*)(double, const TriggerSetting&);
  // The first input byte picks an entry by remainder over the 30 listed, so byte 21 makes a change
  // trigger over long long. Inserting an entry shifts the choice for existing corpus files.
  static constexpr Maker kMakers[] = {
      &makeTrigger<vxAnalogTrigger, double>,
      &makeTrigger<vxAnalogTrigger, long long>,
      &makeTrigger<vxAnalogTrigger, CoreDemodSample>,
      &makeTrigger<vxAnalogTrigger, CoreAuxInSample>,
      &makeTrigger<vxAnalogTrigger, CoreImpedanceSample>,
      &makeTrigger<vxAnalogTrigger, CorePidSample>,
      &makeTrigger<vxAnalogTrigger, CoreScopeWave>,
      &makeTrigger<vxAnalogTrigger, CorePwaWave>,
      &makeTrigger<vxPulseTrigger, CoreDemodSample>,
      &makeTrigger<vxPulseTrigger, CoreAuxInSample>,
      &makeTrigger<vxPulseTrigger, CoreImpedanceSample>,
      &makeTrigger<vxPulseTrigger, CorePidSample>,
      &makeTrigger<vxTrackingEdgeTrigger, CoreDemodSample>,
      &makeTrigger<vxTrackingEdgeTrigger, CoreAuxInSample>,
      &makeTrigger<vxTrackingEdgeTrigger, CoreImpedanceSample>,
      &makeTrigger<vxTrackingEdgeTrigger, CorePidSample>,
      &makeTrigger<vxTrackingPulseTrigger, CoreDemodSample>,
      &makeTrigger<vxTrackingPulseTrigger, CoreAuxInSample>,
      &makeTrigger<vxTrackingPulseTrigger, CoreImpedanceSample>,
      &makeTrigger<vxTrackingPulseTrigger, CorePidSample>,
      &makeTrigger<vxChangeTrigger, double>,
      &makeTrigger<vxChangeTrigger, long long>,
      &makeTrigger<vxDigitalTrigger, CoreDemodSample>,
      &makeTrigger<vxDigitalTrigger, CoreDioSample>,
      &makeTrigger<vxDigitalTrigger, CoreImpedanceSample>,
      &makeTrigger<vxHWTrigger, CoreDemodSample>,
      &makeTrigger<vxHWTrigger, CoreImpedanceSample>,
      &makeTrigger<vxHWTrigger, CoreCounterSample>,
      &makeTrigger<vxHWTrigger, CoreTriggerSample>,
      &makeTrigger<vxEventCountTrigger, CoreCounterSample>,
  };
  // Beside ordinary values the two tables hold zero, negative, huge, NaN and infinite ones, which
  // a number built from a single byte would not reach.
  static constexpr double kBandwidths[] = {0, 5, 1e3, 1e12, std::numeric_limits<double>::quiet_NaN(), -1};
  static constexpr double kSeconds[] = {0, 1e-6, 1e-3, -1e-3, 1e30, std::numeric_limits<double>::infinity()};
  Input in(data, size);
  // The settings use 28 bytes in all, then the event's own six-byte front and payload follow.
  // Adding or moving a read changes the meaning of every stored input.
  const Maker make = kMakers[in.byte() % std::size(kMakers)];
  TriggerSetting setting(0);
  setting.type = in.byte() % 10;
  setting.edge = in.byte() % 4;
  setting.source = in.byte() % 16;
  setting.eventCountMode = in.byte() % 3;
  // The cast makes the level signed: a byte of 0xFF gives -1, and the range is -128 to 127.
  setting.level = static_cast<int8_t>(in.byte());
  // Dividing by 16 gives fractions from 0 to 15.9375.
  setting.updateHysteresis(in.byte() / 16.0);
  setting.bandwidth = kBandwidths[in.byte() % std::size(kBandwidths)];
  setting.holdOffCount = in.byte() % 3;
  setting.holdOffTime = kSeconds[in.byte() % std::size(kSeconds)];
  setting.delay = kSeconds[in.byte() % std::size(kSeconds)];
  setting.pulseMin = kSeconds[in.byte() % std::size(kSeconds)];
  setting.pulseMax = kSeconds[in.byte() % std::size(kSeconds)];
  setting.bits = in.u32();
  setting.bitMask = in.u32();
  setting.hwTrigSource = in.u32() | (static_cast<uint64_t>(in.byte() & 1) << 32);
  // Bits 0 to 2 set the three options below. Bits 3 and 4 choose the time base, where bit 3 wins
  // if both are set.
  const uint8_t flags = in.byte();
  setting.findLevel = (flags & 1) != 0;
  setting.endless = (flags & 2) != 0;
  setting.gridMode = (flags & 4) != 0 ? 4 : 0;
  // The limit is 0 to 7, so a search that may queue nothing is tried as well.
  const size_t maxTriggers = in.byte() % 8;
  // Time bases of the instruments and two that stretch the tick arithmetic.
  const double timeBase = (flags & 8) != 0 ? 1.0 / 60e6 : (flags & 16) != 0 ? 1e-300 : 1e9;
  answerWithSystemExceptions([&] {
    // The trigger is made inside the guard and before the event, so settings it refuses end the
    // run without an event being built.
    auto trigger = make(timeBase, setting);
    auto holder = eventFrom(in);
    // The queue is not emptied between the two searches, so the second starts with the hits of the
    // first already counted against the limit.
    std::deque<TriggerTime> found;
    trigger->search(holder.rawEvent(), found, maxTriggers, 1000);
    trigger->search(holder.rawEvent(), found, maxTriggers, 2000);
    (void)trigger->foundLevels();
  });
}

// Scope events and scope vectors into the scope module's processors, with settings from the input: up to
// four events of the three scope value types, each of the length the input gives (blocks of one segment
// meet), then a vector of doubles in as many segments as the input says.
void scopeProcessors(const uint8_t* data, size_t size) {
  // The last entry is no scope type; it shows what the processor does with an event it is not
  // meant for.
  static constexpr VXValueType_enum kScopeTypes[] = {VX_VALUE_TYPE_SCOPE_WAVE_OLD, VX_VALUE_TYPE_SCOPE_WAVE,
                                                     VX_VALUE_TYPE_SCOPE_WAVE_EX, VX_VALUE_TYPE_INTEGER_DATA};
  Input in(data, size);
  ScopeSettings settings;
  settings.mode = in.byte() % 4;
  // Bits 0 to 5 set the averager and FFT options, bit 6 selects the old API level and bit 7 adds
  // the vector stage at the end. For example 0xC1 means averaging on, API level 1 and a final
  // vector.
  const uint8_t flags = in.byte();
  settings.averagerEnable = (flags & 1) != 0;
  settings.averagerResamplingMode = (flags >> 1) & 1;
  settings.lastReplace = (flags & 4) != 0;
  settings.fftPower = (flags & 8) != 0;
  settings.fftSpectralDensity = (flags & 16) != 0;
  settings.averagerMethod = (flags >> 5) & 1;
  // The history is 0 to 3 entries long, so up to four events are enough to go beyond it.
  settings.historyLength = in.byte() % 4;
  settings.fftWindow = in.byte() % 19;
  ScopeStatus status;
  // The processor puts its results into this node, and the loop at the end of the function reads
  // them from here.
  auto target = std::make_shared<ScopeNode>(true);
  const ScopeProcessorContext context{settings, status, target, std::make_shared<ChunkNameGenerator>(),
                                      TimeTracker::makeShared()};
  ApproximateTimestamps times{{"dev1", 5}};
  // The processor is built once for all events, so blocks, averages and history carry over from
  // one to the next. The context and times it works with are declared before it and outlive it.
  NodeDataProcessor processor(context, times, (flags & 64) != 0 ? VX_API_LEVEL1 : VX_API_LEVEL6, 1.0 / 60e6);
  const int events = in.byte() % 5;
  for (int i = 0; i < events; ++i) {
    const VXValueType_enum type = kScopeTypes[in.byte() % std::size(kScopeTypes)];
    const size_t length = in.byte() | (size_t{in.byte()} << 8);
    // Near the end of the input fewer bytes than asked for come back, and the event is sized by
    // what was really taken.
    const std::vector<uint8_t> bytes = in.take(length);
    VxEventHolder holder(allocator()->allocate(bytes.size()));
    initEvent(holder.mutableRawEvent(), "/dev1/scopes/0/wave", 1, type);
    if (!bytes.empty()) std::memcpy(holder.mutableRawEvent().payload, bytes.data(), bytes.size());
    VxEventWrapper wrapper("/dev1/scopes/0/wave", std::move(holder));
    // The guard is per event: after a refusal the next event meets the processor in the state the
    // refused one left.
    answerWithSystemExceptions([&] { (void)processor.process(wrapper); });
  }
  if ((flags & 128) != 0) {
    // The segment count is a free 32-bit number unrelated to the amount of data, so 0 and counts
    // far above the number of samples both occur.
    const uint32_t segments = in.u32();
    const uint8_t complex = in.byte() & 1;
    const std::vector<uint8_t> bytes = in.rest();
    // Only whole doubles are used: 20 bytes give two values and the last four bytes are dropped.
    // Copying with memcpy avoids reading doubles from unaligned bytes.
    std::vector<double> values(bytes.size() / sizeof(double));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
    std::vector<KvtScopeVectorData> vectors(1);
    if (complex != 0) {
      // Two values make one complex sample, so an odd last value is left out: five values give two
      // pairs.
      std::vector<std::complex<double>> pairs(values.size() / 2);
      for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = {values[2 * i], values[2 * i + 1]};
      vectors[0].setVectorData(pairs);
    } else {
      vectors[0].setVectorData(values);
    }
    // The header is changed after the data is set, so that nothing setVectorData does can replace
    // the claimed count.
    vectors[0].header.numSegments = segments;
    // The time difference reuses the upper bits of the segment count: 0x0300 segments give 3, and
    // fewer than 256 give 0.
    vectors[0].header.timestampDiff = segments >> 8;
    NodeDataHolder<KvtScopeVectorData> holder("/dev1/scopes/0/wave", std::move(vectors));
    answerWithSystemExceptions([&] { (void)processor.process(holder); });
  }
  // Reading every stored sample at the end shows whether a wave kept for the user refers to memory
  // that is no longer valid.
  for (const auto& chunk : *target) {
    for (const CoreScopeWave& wave : chunk->data) {
      (void)touch(std::span(wave.floatSamples));
    }
  }
}

// A device that takes every write and answers every read with 0.
class FuzzDevice final : public DeviceAccessInterface {
 public:
  void set(const std::string&, long long) override {}
  void set(const std::string&, double) override {}
  void set(const std::string&, const std::string&) override {}
  void set(const std::string&, const std::vector<unsigned char>&) override {}
  // The words are read although they are thrown away, so a bad waveform buffer is noticed by the
  // address checker.
  void set(const std::string&, const std::vector<unsigned short>& words) override { (void)touch(std::span(words)); }
  // Constant answers make a run depend on the input alone, so a stored input behaves the same each
  // time.
  long long get(const std::string&) const override { return 0; }
  double getDouble(const std::string&) const override { return 0; }
  std::string getString(const std::string&) const override { return {}; }
  std::vector<unsigned char> getByte(const std::string&) const override { return {}; }
};

// An element-list timeline from its text: the schema, the reader, the flow and all the flow yields.
void timelineElementList(const uint8_t* data, size_t size) {
  // Validator and timing are built once and shared by all inputs; both are const, so one input
  // cannot affect the next through them.
  static const timelinelib::JsonValidator validator;
  static const Timing timing(kvtConstants);
  answerWithSystemExceptions([&] {
    auto document = timelinelib::parseTimelineJson(std::string_view(reinterpret_cast<const char*>(data), size));
    // The compiled schema may only accept what the validation library accepts.
    bool libraryAccepts = true;
    // The library's verdict is only noted here, because its refusal must not end the run before
    // the compiled schema has been asked.
    try {
      validator.validateByLibrary(document);
    } catch (const timelinelib::JsonSchemaError&) {
      libraryAccepts = false;
    }
    // A refusal by the compiled schema ends the run here, so the next line is reached only for
    // accepted documents. The logic_error then passes the guard as a finding. A document that the
    // library accepts and the compiled schema refuses is not reported.
    validator.validate(document);
    if (!libraryAccepts) throw std::logic_error("the compiled schema accepts what the validation library refuses");
    // The document is moved into the parser, so both validations have to come first.
    const timelinelib::JsonParser parser(std::move(document));
    const auto modulation = parser.getModulation();
    // The modulation may be absent. The pulse type is then Real and the last member false, and the
    // modulation's nodes are not set further down.
    const timelinelib::PulseInfo pulseInfo{modulation ? modulation->getPulseType() : timelinelib::PulseType::Real, true,
                                           modulation != nullptr};
    const auto flow = parser.getTimelineFlow(timing, pulseInfo);
    (void)flow->getTarv();
    FuzzDevice device;
    // Checking and listing have their own guards, so a timeline refused by one still goes through
    // the other and has its nodes set.
    answerWithSystemExceptions([&] { flow->checkParameters(device); });
    answerWithSystemExceptions([&] { (void)flow->getEventList(); });
    const uint64_t core = parser.getAwgCore();
    // The modulation's nodes are written before the flow's, on the same device and AWG core.
    if (modulation) modulation->setNodes(device, core);
    flow->setNodes(device, core);
  });
}


// A run of events of the KVT family's result vectors into one decoder of the data acquisition module: vector
// blocks as a device sends them (raw bytes, whatever they claim) and records as a kernel sends them (a count,
// header and samples from the input), on paths that differ only in case or not at all. Every converted event
// must hold its count within the nominal payload.
void kvtEvents(const uint8_t* data, size_t size) {
  Input in(data, size);
  FuzzProperties properties(in.byte());
  // One decoder serves all steps, so what it keeps for a path meets later events of the same,
  // another or a differently spelled path.
  detail::KvtEventProcessor processor;
  constexpr std::array<const char*, 3> kPaths = {"/dev1/demods/0/sample", "/DEV1/Demods/0/Sample",
                                                 "/dev1/boxcars/1/sample"};
  constexpr std::array<VXValueType_enum, 3> kTypes = {VX_VALUE_TYPE_DEMOD_VECTOR, VX_VALUE_TYPE_PID_VECTOR,
                                                      VX_VALUE_TYPE_BOXCAR_VECTOR};
  // The entries are sizes of converted elements, in the order of kTypes: demodulator, PID, boxcar.
  // The three tables are separate, and a new kind has to be added to both this one and kTypes.
  constexpr std::array<size_t, 3> kElementBytes = {sizeof(VXDemodSample), sizeof(PidSampleRecord),
                                                   sizeof(VXDoubleDataTS)};
  for (int step = 0; step < 16; ++step) {
    // One byte steers a step: the remainder by 3 is the kind, the next base-3 digit the path, 0x40
    // asks for a record and 0x80 for an erase afterwards. 0x45 is 69, so it gives kind 0 on path
    // 2: a demodulator record on the boxcar path.
    const uint8_t how = in.byte();
    // Reads past the end give 0, so a used-up input stops here. The first step runs even then,
    // which also covers the empty input.
    if (how == 0 && step > 0) break;
    const size_t kind = how % 3;
    const char* path = kPaths[(how / 3) % 3];
    answerWithSystemExceptions([&] {
      VxEventHolder event;
      if ((how & 0x40) != 0) {
        // A record: at most a few thousand samples, header and values from the input.
        const uint32_t count = (in.byte() | (uint32_t{in.byte()} << 8)) % 4097;
        // The remainder by 4097 allows counts from 0 to 4096. In all three branches the record is
        // allocated for that count, so the filling loops below stay within it.
        if (kind == 0) {
          event = VxEventView<VXDemodVector>::allocate(*allocator(), path, count);
          auto* record = reinterpret_cast<VXDemodVector*>(event.mutableRawEvent().payload);
          const auto header = in.take(sizeof record->header);
          // At the end of the input fewer bytes than a header may be left, so only the bytes
          // really taken are copied.
          if (!header.empty()) std::memcpy(record->header, header.data(), header.size());
          // One input byte fills both components of a sample, which keeps long records cheap in
          // input size.
          for (uint32_t i = 0; i < count; ++i) record->x[i] = record->y[i] = static_cast<double>(in.byte());
        } else if (kind == 1) {
          event = VxEventView<VXPIDVector>::allocate(*allocator(), path, count);
          auto* record = reinterpret_cast<VXPIDVector*>(event.mutableRawEvent().payload);
          const auto header = in.take(sizeof record->header);
          if (!header.empty()) std::memcpy(record->header, header.data(), header.size());
          for (uint32_t i = 0; i < count; ++i) record->value[i] = record->error[i] = static_cast<double>(in.byte());
        } else {
          event = VxEventView<VXBoxcarVector>::allocate(*allocator(), path, count);
          auto* record = reinterpret_cast<VXBoxcarVector*>(event.mutableRawEvent().payload);
          record->header2 = in.u32();
          for (uint32_t i = 0; i < count; ++i) record->samples[i] = {in.u32(), in.u32()};
        }
      } else {
        // A block: the bytes of the next length the input gives, as they come.
        const uint32_t length = in.byte() | (uint32_t{in.byte()} << 8);
        const auto bytes = in.take(length);
        VxEventHolder holder(allocator()->allocate(bytes.size()));
        // The record count is 1 because the whole block is one element; its length is that of the
        // allocation.
        initEvent(holder.mutableRawEvent(), path, 1, kTypes[kind]);
        if (!bytes.empty()) std::memcpy(holder.mutableRawEvent().payload, bytes.data(), bytes.size());
        event = std::move(holder);
      }
      const auto result = processor.process(event, properties, *allocator());
      for (const auto& converted : result.events) {
        const VXEvent& raw = converted.rawEvent();
        // The size follows the type of the converted event, not that of the input: demodulator
        // samples use entry 0, PID vectors entry 1 and all other types the boxcar entry.
        const size_t element = kElementBytes[raw.valueType == VX_VALUE_TYPE_DEMOD_SAMPLE ? 0
                                             : raw.valueType == VX_VALUE_TYPE_PID_VECTOR  ? 1
                                                                                          : 2];
        // The product is formed in 64 bits, since a large count times the element size could wrap
        // in 32 and look small. The logic_error is not one of the system's exceptions, so it
        // leaves the guard as a finding.
        if (uint64_t{raw.count} * element > kNominalPayloadSize) {
          throw std::logic_error("converted event beyond its payload");
        }
        (void)touch(std::span<const uint8_t>(raw.payload, uint64_t{raw.count} * element));
      }
      // The erase uses the second spelling of the path, so it also meets state stored under the
      // first. It is skipped if the step was refused, because the exception leaves the lambda
      // before this line.
      if ((how & 0x80) != 0) processor.erase(kPaths[1]);
    });
  }
}

// A compensation blob; what is read is written again and read back.
void impedanceBlob(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> blob(data, data + size);
  answerWithSystemExceptions([&] {
    CalibTraces set;
    set.parseCalibTraceBlob(blob);
    std::vector<uint8_t> again;
    set.calibTracesToBlob(again);
    // A fresh object reads the written blob, so nothing left from the first read can help it. An
    // empty result is not read back.
    if (!again.empty()) CalibTraces().parseCalibTraceBlob(again);
  });
}

// A compensation document; what is read is written again and read back.
void impedanceJson(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> text(data, data + size);
  answerWithSystemExceptions([&] {
    CalibTraces set;
    // Reading and reading back use the same serial, so the second read meets a document written
    // for the device it asks for.
    set.parseCalibTraceJSON(text, "dev1234");
    std::vector<uint8_t> again;
    set.calibTracesToJson(again);
    CalibTraces().parseCalibTraceJSON(again, "dev1234");
  });
}

// A settings file as the load command reads it: the entries of a few devices found by serial and by type,
// and every vector setting of them parsed as a write would send it.
void walkSettingsEntries(const boost::property_tree::ptree& tree) {
  using boost::property_tree::ptree;
  // The lambda receives itself as `self`, because a lambda declared with auto cannot name itself
  // in its own initialiser. It goes depth first through the nodes.
  const auto parseVectors = [](const auto& self, const ptree& element) -> void {
    // An element in vector form is a leaf: it is parsed and its children are not visited.
    if (const auto vector = device_settings::vectorForm(element)) {
      try {
        (void)device_settings::parseVectorSetting(device_settings::vectorTypeOf(vector->second), vector->first);
      } catch (const std::logic_error&) {
        // the standard conversions' refusals, which end a load
      }
      return;
    }
    (void)element.get_value_optional<double>();
    for (const auto& child : element) self(self, child.second);
  };
  // A file may hold an entry for both serials, one or neither; a missing entry or one without
  // "nodes" is passed over. The entries are references into `tree`, which has to stay alive during
  // the walk.
  for (const char* serial : {"dev1234", "dev8"}) {
    if (const auto entry = device_settings::getSettingsNodeWithAttribute(tree, "deviceSettings", "deviceSerial", serial)) {
      if (const auto nodes = entry->get().get_child_optional("nodes")) parseVectors(parseVectors, *nodes);
      (void)entry->get().get_child_optional(ptree::path_type(device_settings::nodeKeyForReading(
                                                                 "/dev1234/demods/0/rate", serial), '.'));
    }
  }
  (void)device_settings::getSettingsNodeWithAttribute(tree, "deviceSettings", "deviceType", "RMDEN");
  (void)device_settings::isOldFormat(tree);
}

void settingsXml(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  answerWithSystemExceptions([&] {
    try {
      // The parsed tree is a temporary that lives until the call returns, which covers all
      // references the walk takes into it. Property tree errors are caught here because the outer
      // guard knows only the system's exceptions.
      walkSettingsEntries(device_settings::parseSettingsXml(text));
    } catch (const boost::property_tree::ptree_error&) {
    }
  });
}

void settingsJson(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  answerWithSystemExceptions([&] {
    try {
      // The JSON document is turned into the same tree form as the XML one, so a single walk
      // serves both. The extra handler below takes Boost's system_error, which the XML route does
      // not accept.
      walkSettingsEntries(device_settings::settingsFromJson(device_settings::parseSettingsJson(text)));
    } catch (const boost::system::system_error&) {
    } catch (const boost::property_tree::ptree_error&) {
    }
  });
}

// An AWG waveform descriptor (JSON text from the device) and the wave words it describes: the wave
// index and the words' length come first, the descriptor text after. Refusals are log entries.
void awgDescriptor(const uint8_t* data, size_t size) {
  Input in(data, size);
  int64_t waveIndex = in.byte();
  // The words are at most 4095 bytes, and fewer if the input ends earlier; an odd number of bytes
  // is possible.
  const std::vector<uint8_t> words = in.take(in.u32() % 4096);
  const std::string text = in.restText();
  // No guard surrounds this target: a refused descriptor has to come back as an empty result, and
  // an exception would be a finding.
  if (const auto wave = detail::parseAwgDescriptor(text, waveIndex)) {
    const auto samples = detail::awgChannelSamples(words, *wave, waveIndex % 2);
    // Samples are taken from the words, so there can never be more of them than there are bytes.
    if (samples.size() > words.size()) std::abort();
  }
  // Any channel count against the same words.
  const detail::AwgWaveDescriptor raw{static_cast<uint64_t>(waveIndex % 20), 0, (waveIndex & 1) != 0};
  (void)detail::awgChannelSamples(words, raw, waveIndex % 3);
}

// Demodulator sample events of any claimed count and timestamps into the zoom FFT engine, then the
// spectra of every length the engine holds enough samples for.
void zoomFftEngine(const uint8_t* data, size_t size) {
  static constexpr FftWindowType kWindows[] = {FftWindowType::Rectangular, FftWindowType::Hann,
                                               FftWindowType::FlatTop, FftWindowType::Exponential};
  Input in(data, size);
  const uint64_t bits = in.byte() % 11;
  const uint64_t mode = in.byte() % 6;
  // Bit 0 is a constructor option, bits 1 and 2 select the window, bit 2 also goes to setComplete,
  // and bit 3 picks the event type. The value 0x06 therefore means the exponential window with
  // setComplete(true).
  const uint8_t flags = in.byte();
  const double timeConstant = (in.byte() % 4) * 1e-4;
  // The engine is made outside any guard, so every setting in the ranges above must be accepted;
  // an exception here would be a finding.
  detail::BinaryFFT engine(bits, mode, (flags & 1) != 0, 0.5, 0, timeConstant, in.byte() % 10, 1.0 / 60e6,
                           kWindows[(flags >> 1) % std::size(kWindows)]);
  const int events = in.byte() % 6;
  for (int i = 0; i < events; ++i) {
    // Count and length are read separately, so an event may claim up to 4095 samples over a
    // payload that holds none.
    const uint32_t count = in.u32() % 4096;
    const size_t length = in.byte() | (size_t{in.byte()} << 8);
    const std::vector<uint8_t> bytes = in.take(length);
    VxEventHolder holder(allocator()->allocate(bytes.size()));
    initEvent(holder.mutableRawEvent(), "/dev1/demods/0/sample", count,
              (flags & 8) != 0 ? VX_VALUE_TYPE_DOUBLE_DATA_TS : VX_VALUE_TYPE_DEMOD_SAMPLE);
    if (!bytes.empty()) std::memcpy(holder.mutableRawEvent().payload, bytes.data(), bytes.size());
    answerWithSystemExceptions([&] { engine.appendData(holder.rawEvent()); });
  }
  // The lengths double from 16. With 100 samples held the bound is 116, so 16, 32 and 64 are
  // tried. The added 16 lets an empty engine run once, with length 16.
  for (uint64_t length = 16; length <= engine.heldSamples() + 16; length *= 2) {
    answerWithSystemExceptions([&] {
      // Length and completeness are set before the transform, and the wave is filled from its
      // result, so the order matters. A length that is refused does not stop the longer ones.
      engine.setFftLength(length);
      engine.setComplete((flags & 4) != 0);
      engine.doFFT();
      CoreSpectrumWave wave(CoreSpectrumWave::Demod, 1);
      engine.assign(wave);
    });
  }
}

// The name is the key for findFuzzTarget and for the corpus folder, so renaming an entry means
// renaming its folder. Names must be unique, because the look-up returns the first match.
constexpr FuzzTarget kTargets[] = {
    {"event_append", eventAppend},
    {"raw_event_views", rawEventViews},
    {"device_packet", devicePacket},
    {"vector_payload", vectorPayload},
    {"kvt_events", kvtEvents},
    {"discovery_datagram", discoveryDatagram},
    {"node_path", nodePath},
    {"version", versionText},
    {"xml_text", xmlText},
    {"mem_file", memFile},
    {"node_props", nodeProps},
    {"mat_reader", matReader},
    {"tarv_text", tarvText},
    {"software_triggers", softwareTriggers},
    {"scope_processors", scopeProcessors},
    {"timeline_element_list", timelineElementList},
    {"timeline_block_tree", timelineBlockTree},
    {"timeline_listener", timelineListener},
    {"timeline_facade", timelineFacade},
    {"impedance_blob", impedanceBlob},
    {"impedance_json", impedanceJson},
    {"settings_xml", settingsXml},
    {"settings_json", settingsJson},
    {"awg_descriptor", awgDescriptor},
    {"zoom_fft_engine", zoomFftEngine},
    // What measurement modules take from outside (module_targets.cpp).
    {"sweeper_events", sweeperEvents},
    {"qa_results", qaResults},
    {"advisor_streams", advisorStreams},
    {"mds_status", mdsStatus},
    {"settings_writes", settingsWrites},
    {"settings_listing", settingsListing},
    {"save_template", saveTemplate},
    // What a data server sends a session (stream_targets.cpp).
    {"binmsg_stream", binmsgStream},
    {"capnp_values", capnpValues},
    {"rpc_frames", rpcFrames},
    {"hello", helloText},
    {"capnp_hello_stream", capnpHelloStream},
    {"hello_line", helloLine},
    // The sequencer compiler's back end (backend_targets.cpp).
    {"tarv_elf_reader", tarvElfReader},
    {"tarv_asm_text", tarvAsmText},
    {"tarv_asm_list", tarvAsmList},
    // Waveform files and the folder of parsed ones (wave_file_targets.cpp).
    {"tarv_wave_file", tarvWaveFile},
    {"tarv_cache_entry", tarvCacheEntry},
    {"tarv_cache_index", tarvCacheIndex},
    // The one-call compile's keyword arguments (tarv_compile_kwargs_target.cpp).
    {"tarv_compile_kwargs", tarvCompileKwargs},
    // The AWG module's synchronisation groups (awg_targets.cpp).
    {"awg_group_list", awgGroupList},
};

}  // namespace

std::span<const FuzzTarget> fuzzTargets() {
  // The span refers to a table with static lifetime, so callers may keep it and must not free
  // anything.
  return kTargets;
}

const FuzzTarget* findFuzzTarget(std::string_view name) {
  for (const auto& target : kTargets) {
    // Names are compared exactly, including case. The pointer leads into the table and stays valid
    // until the program ends.
    if (target.name == name) return &target;
  }
  // An unknown name gives null, which the caller has to check before it uses `run`.
  return nullptr;
}

}  // namespace oxmira::fuzz
