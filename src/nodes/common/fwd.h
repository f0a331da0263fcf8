#pragma once
// Forward declarations of the node values, element types and node tree, for headers that only pass them
// around.

#include <cstdint>
#include <string>
#include <vector>

#include "nodes/common/container/fwd.h"

namespace oxmira {

// Device clock ticks; the default time base is 1/210 000 000 s per tick.
using TickType = uint64_t;

class VxNode;
class VxNodeNone;
class CoreNodeVisitor;
class CoreNodeTree;
class CoreNodeFactory;

struct ChunkHeader;
struct ContinuousTime;
struct StreamingTransition;
using StreamingTransitions = std::vector<StreamingTransition>;
struct FileFormatProperties;

struct CoreInteger;
struct CoreDouble;
struct CoreComplex;
struct CoreString;
struct CoreDemodSample;
struct CoreAuxInSample;
struct CoreDioSample;
struct CoreCounterSample;
struct CoreImpedanceSample;
struct CoreTriggerSample;
struct CoreTreeChange;
struct CoreAsyncReply;
struct CoreError;
class CoreMultiSignal;
class CorePwaWave;
class CoreScopeWave;
class CoreSweeperWave;
class CoreSpectrumWave;
class CoreAdvisorWave;
class CoreVectorData;
class KvtWaveformVectorData;
class KvtResultLoggerVectorData;
class KvtScopeVectorData;
class KvtDemodulatorVectorData;
class KvtPidVectorData;
class KvtBoxcarVectorData;
struct CoreSignalGrid;

class NodeProps;
class ValuePreprocessor;

namespace detail {
class SampleLossDetector;
}  // namespace detail

}  // namespace oxmira
