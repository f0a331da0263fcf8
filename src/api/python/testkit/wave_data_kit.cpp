// Waves, records, vectors and errors for the tests of their Python forms: each function builds a one-chunk
// node of one element from the given fields and returns its converted object (the node handed over with
// take, so that arrays may view the chunk).
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "api/common/vx_event.h"
#include "api/python/data/py_data.h"
#include "api/python/testkit/testkit.h"
#include "io/protocol/device/vxcom/vector_header.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "support/device_vector_block.h"
#include "version/version.h"

namespace oxmira::testkit {
namespace {

namespace py = pybind11;

struct WaveKitOptions {
  bool valid = false;
  bool hasTimestamp = true;
  bool debug = false;
  bool take = true;
};

WaveKitOptions waveKitOptions(const py::kwargs& kwargs) {
  WaveKitOptions o;
  o.valid = kwargs.contains("valid") && kwargs["valid"].cast<bool>();
  o.hasTimestamp = !kwargs.contains("has_timestamp") || kwargs["has_timestamp"].cast<bool>();
  o.debug = kwargs.contains("debug") && kwargs["debug"].cast<bool>();
  o.take = !kwargs.contains("take") || kwargs["take"].cast<bool>();
  return o;
}

// One chunk of the given elements in a node of its own, converted.
template <typename T>
py::object convertWaveKitChunk(std::vector<T> elements, const WaveKitOptions& o) {
  auto node = std::make_shared<VxData<T>>(o.hasTimestamp);
  node->setName("/dev1/wave");
  auto chunk = std::make_shared<VxDataChunk<T>>();
  chunk->header->flags = o.valid ? uint32_t(kChunkValid) : 0u;
  chunk->data = std::move(elements);
  node->pushBackChunk(std::move(chunk));
  if (o.take) {
    return PyData(std::shared_ptr<VxNode>(std::move(node)), o.debug).object();
  }
  return PyData(*node, o.debug).object();
}

template <typename S>
void fillScopeSamples(ScopeSamples<S>& storage, const std::vector<double>& samples) {
  storage.assign(samples.begin(), samples.end());
}

// Words written as 64-bit values into a vector's data bytes.
std::vector<uint64_t> kitWords(const std::vector<int64_t>& words) {
  std::vector<uint64_t> out(words.size());
  std::memcpy(out.data(), words.data(), words.size() * sizeof(int64_t));
  return out;
}

// Properties for converting a version-0 demodulator header (only scaling and center frequency matter here).
class WaveKitProperties : public vxcom::PropertiesProvider {
 public:
  double timeBase() override { return 1.0 / 60e6; }
  double maxDemodRate() override { return 15e6; }
  double userToDeviceFreqScaling() override { return 1.0; }
  double deviceToUserFreqScaling() override { return 1.0; }
  double centerFreqStep() override { return 1.0; }
  double sampleDuration() override { return 0.0; }
};

// A vector as the device sends it (scaling and center frequency in its extra header), read.
template <typename V>
V kitDeviceVector(double scaling, double centerFreq, const std::vector<int64_t>& words) {
  const auto block = testing::deviceVectorBlock(scaling, centerFreq, words);
  V value;
  if (!value.updateFrom(testing::asVectorBlock(block))) {
    throw py::value_error("the test vector block was refused");
  }
  value.readExtraHeader();
  return value;
}

void registerWaveDataKit(py::module_& m) {
  m.def("pwa_wave", [](size_t bins, const py::kwargs& kw) {
    CorePwaWave w;
    w.timestamp = 5;
    w.samplecount = 6;
    w.inputselect = 1;
    w.oscselect = 2;
    w.harmonic = 3;
    w.frequency = 1.5;
    w.type = 4;
    w.mode = 5;
    w.overflow = 6;
    w.commensurable = 7;
    for (size_t i = 0; i < bins; ++i) {
      CorePwaSample bin;
      bin.binphase = double(i);
      bin.x = 2.0 * double(i);
      bin.y = 3.0 * double(i);
      bin.countbin = uint32_t(i);
      w.bins.push_back(bin);
    }
    return convertWaveKitChunk<CorePwaWave>({w}, waveKitOptions(kw));
  });

  m.def("scope_wave", [](uint32_t channels, uint8_t sampleFormat, uint8_t flags, uint32_t sampleCount,
                         uint64_t totalSamples, const std::vector<double>& samples, const py::kwargs& kw) {
    CoreScopeWave w;
    w.timestamp = 9;
    w.triggertimestamp = 10;
    w.dt = 0.25;
    w.enabledchannels = channels;
    w.sampleformat = sampleFormat;
    w.flags = flags;
    w.samplecount = sampleCount;
    w.totalsamples = totalSamples;
    const uint8_t bytes[4] = {255, 200, 1, 0};
    for (int c = 0; c < 4; ++c) {
      w.channelenable[c] = bytes[c];
      w.channelinput[c] = uint8_t(c + 1);
      w.channelbwlimit[c] = uint8_t(c + 5);
      w.channelmath[c] = uint8_t(c);
      w.channelscaling[c] = float(c) + 0.5f;
      w.channeloffset[c] = double(c) - 0.5;
    }
    w.triggerenable = 1;
    w.triggerinput = 2;
    switch (sampleFormat & 3) {
      case 0:
        fillScopeSamples(w.int16Samples, samples);
        break;
      case 1:
        fillScopeSamples(w.int32Samples, samples);
        break;
      default:
        fillScopeSamples(w.floatSamples, samples);
    }
    return convertWaveKitChunk<CoreScopeWave>({w}, waveKitOptions(kw));
  });

  m.def("sweeper_wave", [](const std::map<std::string, std::vector<double>>& doubles,
                           const std::map<std::string, std::vector<uint64_t>>& uint64s, const py::kwargs& kw) {
    CoreSweeperWave w;
    w.updateTimestamp(3);
    for (const auto& [name, values] : doubles) {
      w.insertData(name, values);
    }
    for (const auto& [name, values] : uint64s) {
      w.insertData(name, values);
    }
    return convertWaveKitChunk<CoreSweeperWave>({w}, waveKitOptions(kw));
  });

  m.def("spectrum_wave", [](size_t count, const py::kwargs& kw) {
    CoreSpectrumWave w(CoreSpectrumWave::Demod, count);
    w.settings().bandwidth = 1.5;
    w.settings().overlap = 0.25;
    return convertWaveKitChunk<CoreSpectrumWave>({w}, waveKitOptions(kw));
  });

  m.def("advisor_wave", [](const std::vector<double>& grid, const std::vector<double>& x,
                           const std::vector<double>& y, const py::kwargs& kw) {
    return convertWaveKitChunk<CoreAdvisorWave>({CoreAdvisorWave(0, 1, grid, x, y)}, waveKitOptions(kw));
  });

  m.def("tree_changes", [](const std::vector<std::pair<uint32_t, std::string>>& changes, const py::kwargs& kw) {
    std::vector<CoreTreeChange> records;
    for (const auto& [action, name] : changes) {
      CoreTreeChange c;
      c.timestamp = 77;
      c.action = action;
      c.name = name;
      records.push_back(c);
    }
    return convertWaveKitChunk(std::move(records), waveKitOptions(kw));
  });

  m.def("async_replies", [](size_t count, const py::kwargs& kw) {
    std::vector<CoreAsyncReply> records(count);
    for (size_t i = 0; i < count; ++i) {
      records[i].timestamp = 10 + i;
      records[i].sampleTimestamp = 20 + i;
      records[i].command = uint16_t(0xFFFF - i);
      records[i].resultCode = 0xFFFFFFFFu - uint32_t(i);
      records[i].tag = uint32_t(i);
    }
    return convertWaveKitChunk(std::move(records), waveKitOptions(kw));
  });

  m.def("aux_dio_chunks", [](size_t count, const py::kwargs& kw) {
    std::vector<CoreAuxInSample> aux(count);
    std::vector<CoreDioSample> dio(count);
    for (size_t i = 0; i < count; ++i) {
      aux[i].timestamp = dio[i].timestamp = 1000 + i;
      aux[i].auxin0 = double(i);
      aux[i].auxin1 = -double(i);
      dio[i].dio = uint32_t(i);
    }
    const WaveKitOptions o = waveKitOptions(kw);
    return py::make_tuple(convertWaveKitChunk(std::move(aux), o), convertWaveKitChunk(std::move(dio), o));
  });

  m.def("core_vector", [](const py::bytes& data, uint32_t elementType, const py::kwargs& kw) {
    const std::string bytes(data);
    CoreVectorData v(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    v.elementType = static_cast<VXVectorElementType_enum>(elementType);
    v.timestamp = 42;
    v.flags = 2;
    return convertWaveKitChunk<CoreVectorData>({v}, waveKitOptions(kw));
  });

  // The newest family's vectors; `kind` names the type. Demodulator, result logger and scope vectors come
  // as the device sends them (a version 0.1 extra header); PID and boxcar get their header fields directly.
  m.def("kvt_vector", [](const std::string& kind, const std::vector<int64_t>& words, const py::dict& fields,
                         const py::kwargs& kw) {
    const WaveKitOptions o = waveKitOptions(kw);
    auto field = [&](const char* name, double fallback) {
      return fields.contains(name) ? fields[name].cast<double>() : fallback;
    };
    if (kind == "demod") {
      auto v = kitDeviceVector<KvtDemodulatorVectorData>(field("scaling", 1.0), field("centerfreq", 0.0), words);
      WaveKitProperties properties;
      v.convertExtraHeader(properties);
      return convertWaveKitChunk<KvtDemodulatorVectorData>({v}, o);
    }
    if (kind == "waveform") {
      return convertWaveKitChunk<KvtWaveformVectorData>({KvtWaveformVectorData(kitWords(words))}, o);
    }
    if (kind == "resultlogger") {
      KvtResultLoggerVectorData v(kitWords(words));
      v.header.jobId = 3;
      v.header.scaling = field("scaling", 1.0);
      return convertWaveKitChunk<KvtResultLoggerVectorData>({v}, o);
    }
    if (kind == "scope") {
      KvtScopeVectorData v(kitWords(words));
      v.header.inputSelect = 4;
      v.header.scaling = field("scaling", 1.0);
      return convertWaveKitChunk<KvtScopeVectorData>({v}, o);
    }
    if (kind == "pid") {
      KvtPidVectorData v(kitWords(words));
      v.header.centerPoint = static_cast<int64_t>(field("centerpoint", 0));
      v.header.valueScaling = field("valuescale", 1.0);
      v.header.errorScaling = field("errorscale", 1.0);
      v.header.setPoint = 2.5;
      return convertWaveKitChunk<KvtPidVectorData>({v}, o);
    }
    if (kind == "boxcar") {
      KvtBoxcarVectorData v(kitWords(words));
      v.header.scaling = field("scaling", 1.0);
      v.header.burstLength = 8;
      return convertWaveKitChunk<KvtBoxcarVectorData>({v}, o);
    }
    throw py::value_error("unknown vector kind " + kind);
  });

  m.def("pid_center_shift", [](int64_t value, int64_t centerPoint) {
    KvtPidVectorData v(std::vector<uint64_t>{uint64_t(value), 0});
    v.header.centerPoint = centerPoint;
    v.header.valueScaling = 1.0;
    v.header.errorScaling = 1.0;
    return convertWaveKitChunk<KvtPidVectorData>({v}, WaveKitOptions{});
  });

  m.def("errors", [](const std::vector<std::tuple<std::string, uint16_t, std::string>>& records,
                     const py::kwargs& kw) {
    std::vector<CoreError> errors;
    for (const auto& [path, kind, message] : records) {
      CoreError e;
      e.timestamp = 5;
      e.path = path;
      e.code.category = "vx:api";
      e.code.value = 0x8000;
      e.code.message = message;
      e.code.kind = static_cast<ErrorKind>(kind);
      errors.push_back(e);
    }
    return convertWaveKitChunk(std::move(errors), waveKitOptions(kw));
  });
}

const TestkitRegistration kWaveDataKit(&registerWaveDataKit);

}  // namespace
}  // namespace oxmira::testkit
