#include "session/vx_node_postprocessor.h"

#include "device/types/device_type.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_visitor.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "session/client_session.h"
#include "session/core_device.h"
#include "session/session_properties.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira::detail {

namespace {

// Applies `convert` to every value of every chunk, in order. The visit sees the node as const, but its chunks
// are shared objects whose values the node's owner may change in place.
template <typename T, typename Convert>
void convertEachValue(const VxData<T>& node, Convert convert) {
  for (const auto& chunk : node) {
    for (T& value : chunk->data) {
      convert(value);
    }
  }
}

class KvtPostprocessVisitor final : public CoreNodeVisitor {
 public:
  explicit KvtPostprocessVisitor(ClientSession& session) : session_(session) {}

  void visit(const VxData<KvtScopeVectorData>& node) override {
    const bool isLockIn = isKvten(LazyDeviceType(session_, device(node)).get());
    convertEachValue(node, [&](KvtScopeVectorData& value) { value.convertForApi(isLockIn); });
  }
  void visit(const VxData<KvtDemodulatorVectorData>& node) override { convertHeaders(node); }
  void visit(const VxData<KvtPidVectorData>& node) override { convertHeaders(node); }
  void visit(const VxData<KvtBoxcarVectorData>& node) override { convertHeaders(node); }

 private:
  static std::string device(const VxNode& node) { return extractDeviceFromPath(node.name()); }

  template <typename T>
  void convertHeaders(const VxData<T>& node) {
    SessionImpl<ClientSession> properties(device(node), session_);
    convertEachValue(node, [&](T& value) { value.convertExtraHeader(properties); });
  }

  ClientSession& session_;
};

}  // namespace

void VxNodePostprocessor::postprocess(VxNode& node) {
  KvtPostprocessVisitor visitor(session_);
  node.accept(visitor);
}

}  // namespace oxmira::detail
