#pragma once
// Double dispatch over the concrete node types.
//
// Code that holds a node only as `VxNode` passes a visitor to the node's `accept`; the node calls back the
// `visit` overload of its own container type. Every default does nothing, so a visitor overrides only the
// node types it handles. There is no virtual destructor: a visitor is never destroyed through this base.
// `VxData<CorePidSample>` has no overload; its `accept` calls nothing.

#include <cstdint>
#include <string>

#include "nodes/common/fwd.h"

namespace oxmira {

class CoreNodeVisitor {
 public:
  virtual void visit(const VxNodeNone&) {}
  virtual void visit(const VxData<CoreString>&) {}
  virtual void visit(const VxData<std::string>&) {}
  virtual void visit(const VxData<CoreInteger>&) {}
  virtual void visit(const VxData<uint64_t>&) {}
  virtual void visit(const VxData<CoreDemodSample>&) {}
  virtual void visit(const VxData<CoreAuxInSample>&) {}
  virtual void visit(const VxData<CoreDioSample>&) {}
  virtual void visit(const VxData<CoreDouble>&) {}
  virtual void visit(const VxData<CoreComplex>&) {}
  virtual void visit(const VxData<CorePwaWave>&) {}
  virtual void visit(const VxData<CoreScopeWave>&) {}
  virtual void visit(const VxData<CoreTreeChange>&) {}
  virtual void visit(const VxData<CoreSweeperWave>&) {}
  virtual void visit(const VxData<CoreSpectrumWave>&) {}
  virtual void visit(const VxData<CoreAdvisorWave>&) {}
  virtual void visit(const VxData<CoreAsyncReply>&) {}
  virtual void visit(const VxData<CoreVectorData>&) {}
  virtual void visit(const VxData<CoreImpedanceSample>&) {}
  virtual void visit(const VxData<CoreCounterSample>&) {}
  virtual void visit(const VxData<CoreTriggerSample>&) {}
  virtual void visit(const VxData<KvtWaveformVectorData>&) {}
  virtual void visit(const VxData<KvtResultLoggerVectorData>&) {}
  virtual void visit(const VxData<KvtScopeVectorData>&) {}
  virtual void visit(const VxData<KvtDemodulatorVectorData>&) {}
  virtual void visit(const VxData<KvtPidVectorData>&) {}
  virtual void visit(const VxData<KvtBoxcarVectorData>&) {}
  virtual void visit(const VxData<CoreError>&) {}
  virtual void visit(const VxData<CoreSignalGrid>&) {}

 protected:
  CoreNodeVisitor() = default;
  CoreNodeVisitor(const CoreNodeVisitor&) = default;
  CoreNodeVisitor& operator=(const CoreNodeVisitor&) = default;
  ~CoreNodeVisitor() = default;
};

}  // namespace oxmira
