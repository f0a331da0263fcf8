/*
 * Turns a value type code into a container of the matching element type, handed out through the
 * common VxNode base. An internal switch picks the element type and whether the node counts as
 * timestamped, then the public function gives the result its first chunk. No state is kept between
 * calls, and a code without a container ends in an exception, not in a null pointer.
 */
#include "nodes/common/core_node_factory.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "errors/exception.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira {

namespace {

// Names for the bare bool passed to make, so that each case below shows which kind of node it
// builds.
constexpr bool withTimestamp = true;
constexpr bool withoutTimestamp = false;

template <typename T>
std::unique_ptr<VxNode> make(bool hasTimestamp) {
  return std::make_unique<VxData<T>>(hasTimestamp);
}

// The node returned here has not been given a chunk yet; makeNode adds it. Several codes may share
// an element type and differ only in the timestamp flag, as the two double codes do.
std::unique_ptr<VxNode> makeEmptyNode(VXValueType_enum valueType, VXAPIVersion_enum apiLevel) {
  switch (valueType) {
    case VX_VALUE_TYPE_NONE:
      // No break follows because throwWithLocation does not return; otherwise control would run on
      // into the double case.
      throwWithLocation(Exception(fmt::format("Invalid node type ({}).", static_cast<int32_t>(valueType))));
    case VX_VALUE_TYPE_DOUBLE_DATA:
      return make<CoreDouble>(withoutTimestamp);
    case VX_VALUE_TYPE_INTEGER_DATA:
      return make<CoreInteger>(withoutTimestamp);
    case VX_VALUE_TYPE_DEMOD_SAMPLE:
      return make<CoreDemodSample>(withTimestamp);
    case VX_VALUE_TYPE_SCOPE_WAVE_OLD:
      return make<CoreScopeWave>(withoutTimestamp);
    case VX_VALUE_TYPE_AUXIN_SAMPLE:
      return make<CoreAuxInSample>(withTimestamp);
    case VX_VALUE_TYPE_DIO_SAMPLE:
      return make<CoreDioSample>(withTimestamp);
    case VX_VALUE_TYPE_BYTE_ARRAY:
      return make<std::string>(withoutTimestamp);
    case VX_VALUE_TYPE_PWA_WAVE:
      return make<CorePwaWave>(withTimestamp);
    case VX_VALUE_TYPE_TREE_CHANGE_DATA_OLD:
      return make<CoreTreeChange>(withoutTimestamp);
    case VX_VALUE_TYPE_DOUBLE_DATA_TS:
      return make<CoreDouble>(withTimestamp);
    case VX_VALUE_TYPE_INTEGER_DATA_TS:
      return make<CoreInteger>(withTimestamp);
    case VX_VALUE_TYPE_COMPLEX_DATA:
      return make<CoreComplex>(withTimestamp);
    // Both layouts go into one container type, and its append function tells them apart by the
    // code of each event.
    case VX_VALUE_TYPE_SCOPE_WAVE:
    case VX_VALUE_TYPE_SCOPE_WAVE_EX:
      return make<CoreScopeWave>(withTimestamp);
    // The only case that depends on the API level. From level 6 on each text carries its own
    // timestamp; below it the elements are bare strings and only the chunk records the time,
    // although the node is still flagged as timestamped.
    case VX_VALUE_TYPE_BYTE_ARRAY_TS:
      return apiLevel >= VX_API_LEVEL6 ? make<CoreString>(withTimestamp) : make<std::string>(withTimestamp);
    case VX_VALUE_TYPE_CNT_SAMPLE:
      return make<CoreCounterSample>(withTimestamp);
    case VX_VALUE_TYPE_TRIG_SAMPLE:
      return make<CoreTriggerSample>(withTimestamp);
    case VX_VALUE_TYPE_TREE_CHANGE_DATA:
      return make<CoreTreeChange>(withTimestamp);
    case VX_VALUE_TYPE_ASYNC_REPLY:
      return make<CoreAsyncReply>(withTimestamp);
    case VX_VALUE_TYPE_SWEEPER_WAVE:
      return make<CoreSweeperWave>(withTimestamp);
    case VX_VALUE_TYPE_SPECTRUM_WAVE:
      return make<CoreSpectrumWave>(withTimestamp);
    case VX_VALUE_TYPE_ADVISOR_WAVE:
      return make<CoreAdvisorWave>(withTimestamp);
    case VX_VALUE_TYPE_VECTOR_DATA:
      return make<CoreVectorData>(withTimestamp);
    case VX_VALUE_TYPE_IMPEDANCE_SAMPLE:
      return make<CoreImpedanceSample>(withTimestamp);
    case VX_VALUE_TYPE_GENERATOR_WAVEFORM_VECTOR:
      return make<KvtWaveformVectorData>(withTimestamp);
    case VX_VALUE_TYPE_RESULT_LOGGER_VECTOR:
      return make<KvtResultLoggerVectorData>(withTimestamp);
    case VX_VALUE_TYPE_SCOPE_VECTOR:
      return make<KvtScopeVectorData>(withTimestamp);
    case VX_VALUE_TYPE_DEMOD_VECTOR:
      return make<KvtDemodulatorVectorData>(withTimestamp);
    case VX_VALUE_TYPE_ERROR:
      return make<CoreError>(withTimestamp);
    // The node holds whole vectors, not the single samples of VxData<CorePidSample>, whose events
    // carry the same code; that container is not created here.
    case VX_VALUE_TYPE_PID_VECTOR:
      return make<KvtPidVectorData>(withTimestamp);
    case VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA:
      return make<uint64_t>(withoutTimestamp);
    case VX_VALUE_TYPE_BOXCAR_VECTOR:
      return make<KvtBoxcarVectorData>(withTimestamp);
    // An enum variable can hold a number that has no case here, so the message prints the numeric
    // code.
    default:
      throwWithLocation(Exception(fmt::format("Unknown node type ({}). Consider to upgrade the Kestro API.",
                                              static_cast<int32_t>(valueType))));
  }
}

}  // namespace

std::unique_ptr<VxNode> CoreNodeFactory::makeNode(VXValueType_enum valueType, VXAPIVersion_enum apiLevel) {
  auto node = makeEmptyNode(valueType, apiLevel);
  // The append functions write into the last chunk, so without this step the node could not take
  // its first event.
  node->resize(1);
  return node;
}

}  // namespace oxmira
