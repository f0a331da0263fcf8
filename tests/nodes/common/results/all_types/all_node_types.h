#pragma once
// Every element type of the node containers, in the order of the node visitor's operations. Scope waves are
// left out: their element type does not exist yet.

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/result_containers.h"

namespace oxmira {

template <typename... T>
struct TypeList {
  template <typename F>
  static void forEach(F&& f) {
    (f(std::type_identity<T>{}), ...);
  }
  using Gtest = ::testing::Types<T...>;
};

using VisitedElementTypes =
    TypeList<CoreString, std::string, CoreInteger, uint64_t, CoreDemodSample, CoreAuxInSample, CoreDioSample,
             CoreDouble, CoreComplex, CorePwaWave, CoreTreeChange, CoreSweeperWave, CoreSpectrumWave,
             CoreAdvisorWave, CoreAsyncReply, CoreVectorData, CoreImpedanceSample, CoreCounterSample,
             CoreTriggerSample, KvtWaveformVectorData, KvtResultLoggerVectorData, KvtScopeVectorData,
             KvtDemodulatorVectorData, KvtPidVectorData, KvtBoxcarVectorData, CoreError, CoreSignalGrid>;

// Position of each element type's operation among the visitor's operations (0 is the node without data).
inline const std::vector<int> kVisitPositions = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 13, 14, 15,
                                                 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

template <typename F>
void forEachVisitedNodeType(F&& f) {
  VisitedElementTypes::forEach(std::forward<F>(f));
}

}  // namespace oxmira
