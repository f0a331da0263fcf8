#pragma once
// The sample level of the data acquisition module's output: one `OutputSampleHandler` writes one signal's row
// of one frame into the current grid chunk of the signal's output node. Each grid cell keeps a running
// statistic over the grid's repetitions (average, standard deviation, power); time-domain rows are copied with
// the grid direction, spectra are laid out on the frequency grid (negative frequencies first for a complex
// source) with single-sided scaling, frequency-deviation weighting or the demodulator filter's response.
// `TransferFunctionRepo` keeps those responses between frames. Module thread only.

#include <cstdint>
#include <limits>
#include <map>
#include <tuple>

#include "modules/common/fft_window.h"
#include "modules/daq/daq_module_signal_parser.h"
#include "modules/daq/meta_data_queues.h"
#include "nodes/common/container/grid.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "nodes/common/core_scalar.h"

namespace oxmira::detail {

class TransferFunctionRepo {
 public:
  // The response of `order` first-order sections of time constant `tc` at bins 0 ... binCount spaced by
  // `binWidth`; null for a NaN time constant. A new bin width empties the cache first.
  const TransferFunctionCached* getTransferFunction(double tc, uint64_t order, double binWidth, uint64_t binCount);
  size_t size() const { return cache_.size(); }

 private:
  double binWidth_ = std::numeric_limits<double>::quiet_NaN();
  std::map<std::tuple<double, uint64_t, uint64_t>, TransferFunctionCached> cache_;
};

class OutputSampleHandler {
 public:
  struct FftParams {
    const FftMetaData& request;
    // null: no filter response (its time constant is unknown)
    const TransferFunctionCached* transferFunction = nullptr;
    bool needsReal = false;
    bool needsImag = false;
    bool filterOutput = false;
    // bins of the left half
    uint64_t binCount = 0;
  };

  // Chooses the chunk row this frame writes (`handleWaterfall`) and starts the row over when its cells hold all
  // repetitions already.
  OutputSampleHandler(VxDataChunk<CoreDouble>& chunk, TargetChunkMetaData& target,
                      const DataAcquisitionModuleSigInfo& signal, NodeTrigMetaData& node, uint64_t row,
                      uint64_t repetitions, bool writeThrough, bool waterfall);

  uint64_t writeRow() const { return writeRow_; }
  // True when the cell holds all repetitions.
  bool storeSample(uint64_t column, GridDirection direction, double value);
  // The time-domain row of the node's buffer row `bufferIndex`; true when a cell completed.
  bool copyChunkToTarget(GridDirection direction, size_t bufferIndex);
  // The spectrum of a request; true when a cell completed.
  bool copyFftChunkToTarget(const FftMetaData& request, TransferFunctionRepo& repository, double binWidth);
  bool storeLeftHalfOfFft(uint64_t& column, const FftParams& params, bool complete);
  bool storeRightHalfOfFft(uint64_t& column, const FftParams& params, bool complete);
  bool storeDeltaFrequencyFft(uint64_t& column, const FftParams& params, bool complete, double binWidth);

 private:
  uint64_t handleWaterfall(uint64_t row, bool waterfall);
  void resetChunkRow(uint64_t row);
  // Bin k of the request, scaled, as the signal's selector shows it; filter index i.
  double binValue(const FftParams& params, size_t k, double weight, size_t filterIndex) const;

  VxDataChunk<CoreDouble>& chunk_;
  TargetChunkMetaData& target_;
  const DataAcquisitionModuleSigInfo& signal_;
  NodeTrigMetaData& node_;
  uint64_t row_;
  uint64_t repetitions_;
  bool writeThrough_;
  uint64_t writeRow_;
};

}  // namespace oxmira::detail
