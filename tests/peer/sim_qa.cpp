// The simulated device's quantum analyzer results (sim_qa.h).

#include "sim_qa.h"

#include <string>
#include <string_view>

#include "capnp_services.h"
#include "sim_device.h"
#include "value_records.h"

namespace oxmira::testpeer {

namespace {

constexpr uint8_t kElementComplexFloat = 7;
constexpr uint8_t kElementComplexDouble = 8;

struct QaNode {
  std::string_view relative;
  uint16_t valueType;
  uint8_t elementType;
};

// Node creation, the binary payloads and the Cap'n Proto values all work from this table, so a new
// row reaches all three. No entry may be the ending of another, since lookup goes by path ending.
constexpr QaNode kQaNodes[] = {
    {"qas/0/result/data/0/wave", vt::kVectorData, kElementComplexDouble},
    {"qas/0/result/data/1/wave", vt::kVectorData, kElementDouble},
    {"qas/0/result/data/2/wave", vt::kVectorData, kElementComplexFloat},
    {"qas/0/result/logger/wave", kResultLoggerVector, kElementComplexDouble},
};

const QaNode* qaNodeOf(const Node& node) {
  for (const QaNode& qa : kQaNodes) {
    const std::string_view path(node.path);
    // Compares the end of the path, whatever prefix stands before it. The size test keeps the
    // subtraction from wrapping and requires a prefix: a bare relative path does not match.
    if (path.size() > qa.relative.size() && path.substr(path.size() - qa.relative.size()) == qa.relative) {
      return &qa;
    }
  }
  return nullptr;
}

// Result k of a node of `qa`: element i is (k + i) - i·j, in the node's element type.
VectorValue qaResult(const QaNode& qa, uint64_t k) {
  VectorValue value;
  value.elementType = qa.elementType;
  LePacker out(value.bytes);
  for (uint32_t i = 0; i < kQaResultLength; ++i) {
    const auto re = static_cast<double>(k + i);
    // Element 0 gets -0.0, which compares equal to 0 but has the sign bit set in its bytes. For k
    // = 5 the elements are 5, 6 - j, 7 - 2j and 8 - 3j.
    const auto im = -static_cast<double>(i);
    switch (qa.elementType) {
      case kElementComplexFloat: out.f32(static_cast<float>(re)).f32(static_cast<float>(im)); break;
      case kElementComplexDouble: out.f64(re).f64(im); break;
      default: out.f64(re); break;
    }
  }
  return value;
}

}  // namespace

void SimDevice::addQaResults() {
  for (const QaNode& qa : kQaNodes) plain(qa.relative, NodeKind::QaResult, kStreamAccess);
}

std::vector<Bytes> qaResultPayloads(const Node& node, uint64_t k, uint64_t ts) {
  const QaNode* qa = qaNodeOf(node);
  if (qa == nullptr) return {};
  std::vector<Bytes> payloads;
  // A result may take several frames; each payload repeats the value type and the node's path.
  for (const auto& data : vectorFrames(ts, qaResult(*qa, k), {})) {
    payloads.push_back(valueFramePayload(qa->valueType, 1, node.path, data));
  }
  return payloads;
}

void fillQaResult(oxmira_capnp::Value::Builder out, const Node& node, uint64_t k, uint64_t ts) {
  const QaNode* qa = qaNodeOf(node);
  if (qa == nullptr) {
    out.initNone();
    return;
  }
  // The logger has typed complex samples instead of raw bytes, so the formula of qaResult is
  // written out again here; change both together or the two protocols will differ.
  if (qa->valueType == kResultLoggerVector) {
    auto logger = out.initKvtResultLoggerData();
    logger.getProperties().setTimestamp(ts);
    logger.getProperties().setNumSamples(kQaResultLength);
    auto samples = logger.getVector().initComplex(kQaResultLength);
    for (uint32_t i = 0; i < kQaResultLength; ++i) {
      samples[i].setReal(static_cast<double>(k + i));
      samples[i].setImag(-static_cast<double>(i));
    }
    return;
  }
  const VectorValue value = qaResult(*qa, k);
  auto vector = out.initVectorData();
  vector.setValueType(qa->valueType);
  vector.setVectorElementType(value.elementType);
  // setData copies the bytes into the message, so the local value may go away afterwards.
  vector.setData(kj::arrayPtr(value.bytes.data(), value.bytes.size()));
}

}  // namespace oxmira::testpeer
