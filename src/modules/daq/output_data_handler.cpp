/*
 * Takes cut frames from a queue and writes them as grid rows into the node tree tree_. outputData
 * pops a frame, puts NaN frames before it where trigger indices leave a gap, and hands each to
 * outputOneTriggerMetaData, which picks the row and calls outputOneSignal for the subscribed
 * external signals. That method finds or creates the output node, lets an OutputSampleHandler fill
 * the cells and updates the chunk header; finalizeLastChunk then closes a full grid. currentRow_
 * and repetitionsComplete_ carry the position from frame to frame, so frames must arrive in
 * trigger order.
 */
#include "modules/daq/output_data_handler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/log_record.h"
#include "modules/common/chunk_name_generator.h"
#include "modules/common/demodulator_filter.h"
#include "modules/daq/daq_module_signal_parser.h"
#include "nodes/common/container/vx_data.h"
#include "utils/time.h"

namespace oxmira::detail {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
// Trigger bits 18 and up carry the AWG's row number.
constexpr unsigned kAwgRowShift = 18;
// More missed triggers than this are not filled in.
constexpr int32_t kMostMissedTriggers = 10;

// Yields null for an empty pointer as well as for a node of another type, so callers need a single
// check. The tree keeps ownership.
VxData<CoreDouble>* asOutput(const std::shared_ptr<VxNode>& node) {
  return dynamic_cast<VxData<CoreDouble>*>(node.get());
}

// Noise-equivalent bandwidth of the demodulator filter; NaN without a time constant or for a filter order the
// filter does not have.
double filterBandwidth(double tc, uint64_t order) {
  if (std::isnan(tc)) {
    return kMissing;
  }
  try {
    return DemodulatorFilter(order).tc2nebw(tc);
  } catch (const std::exception&) {
    return kMissing;
  }
}

}  // namespace

// Copies the shape of the model path by path, so that every signal of the real frame also gets a
// row for the missed trigger. A null node in the model gives a path with zero rows and columns.
TriggerMetaDataPtr createTriggerMetaDataWithNan(uint64_t timestamp, uint64_t sampleInterval, TriggerMetaData& model) {
  TriggerTime time = model.triggerTime();
  time.timestamp = timestamp;
  time.triggerIndex = time.triggerIndex ? *time.triggerIndex + 1 : 2;
  if (time.relativeTriggerIndex) {
    time.relativeTriggerIndex = *time.relativeTriggerIndex + 1;
  }
  auto frame = std::make_shared<TriggerMetaData>(time, model.delta(), model.shiftSamples());
  for (auto& [path, node] : model.getNodesMap()) {
    const size_t rows = node ? node->getResampledBuffer().size() : 0;
    const size_t cols = node ? node->getResampledTS().size() : 0;
    std::vector<uint64_t>& timestamps = frame->getByPath(path, rows, cols).getResampledTS();
    for (size_t i = 0; i < timestamps.size(); ++i) {
      // Sample times run on evenly from the trigger: with timestamp 1000 and interval 10 they are
      // 1000, 1010, 1020.
      timestamps[i] = timestamp + i * sampleInterval;
    }
  }
  return frame;
}

// Settings, subscriptions, time base and history length are kept as references: the caller's
// objects must outlive this handler, and a changed value takes effect at the next frame without a
// call here.
OutputDataHandler::OutputDataHandler(std::shared_ptr<ChunkNameGenerator> names, const ModuleSettings& settings,
                                     const PathSubscriptions& subscriptions, const double& timeBase,
                                     const uint64_t& historyLength)
    : names_(std::move(names)),
      subscriptions_(subscriptions),
      settings_(settings),
      timeBase_(timeBase),
      historyLength_(historyLength) {}

bool OutputDataHandler::outputData(MetaDataReadyQueue& ready, uint64_t now) {
  const double duration = settings_.trigger.duration;
  // Without a time base the duration cannot be expressed in ticks and becomes 0, which also keeps
  // the division from dividing by zero.
  const uint64_t durationTicks = timeBase_ > 0 ? castDoubleTimestamp(duration / timeBase_) : 0;
  // Only frames that a trigger cut are output; a pass with nothing new outputs nothing. The rows of triggers that
  // the instrument counted but whose data did not come are NaN: they lie between two frames by their indices.
  std::vector<TriggerMetaDataPtr> frames;
  while (TriggerMetaDataPtr frame = ready.pop()) {
    frames.clear();
    if (lastFrame_) {
      fillMissedTriggers(*frame, durationTicks, frames);
    }
    // The real frame goes in after its fillers, so rows are written in trigger order and
    // lastFrame_ ends up as the real frame.
    frames.push_back(std::move(frame));
    for (const TriggerMetaDataPtr& each : frames) {
      if (outputOneTriggerMetaData(*each, now)) {
        // The requested grids are done. Forgetting the last frame keeps a later acquisition from
        // filling a gap back to this one; frames still in the queue stay there.
        lastFrame_.reset();
        return true;
      }
      lastFrame_ = each;
    }
  }
  return false;
}

// Compares the relative trigger indices of lastFrame_ and the new frame, so lastFrame_ must be
// set. If either index or the sample interval is absent, the gap cannot be measured and nothing is
// added.
void OutputDataHandler::fillMissedTriggers(TriggerMetaData& frame, uint64_t durationTicks,
                                           std::vector<TriggerMetaDataPtr>& out) {
  const TriggerTime& time = frame.triggerTime();
  const TriggerTime& last = lastFrame_->triggerTime();
  if (!time.relativeTriggerIndex || !time.sampleInterval || !last.relativeTriggerIndex) {
    return;
  }
  // The cast to a signed type turns a step backwards into a negative number. Index 8 after 5 gives
  // 2 missed triggers, 6 after 5 gives 0, and 5 after 5 gives -1, which is reported as out of
  // order.
  const auto missed = static_cast<int32_t>(*time.relativeTriggerIndex - *last.relativeTriggerIndex - 1U);
  if (missed > kMostMissedTriggers) {
    LogRecord(Severity::status) << "Too many missed triggers (" << missed
                                << ") found in the middle. Skip filling missed triggers.";
    return;
  }
  if (missed < 0) {
    LogRecord(Severity::warning) << "Out of order trigger index found. Previous index is "
                                 << *last.relativeTriggerIndex << ". Current index is " << *time.relativeTriggerIndex;
    return;
  }
  for (int32_t k = 1; k <= missed; ++k) {
    // Missed triggers are assumed to lie one duration apart, counted from the last frame: with a
    // last timestamp of 1000 and 200 ticks, the fillers are at 1200 and 1400.
    out.push_back(createTriggerMetaDataWithNan(last.timestamp + static_cast<uint64_t>(k) * durationTicks,
                                               *time.sampleInterval, frame));
  }
}

// Writes one frame into the current row and decides where the next one goes. Returns true only
// when finalizeLastChunk reports that the requested number of grids is reached; an ignored frame
// changes neither row nor counters.
bool OutputDataHandler::outputOneTriggerMetaData(TriggerMetaData& frame, uint64_t now) {
  const TriggerTime& time = frame.triggerTime();
  if (time.ignore) {
    return false;
  }
  const TriggerSetting& t = settings_.trigger;
  const uint64_t chunkTimestamp = time.timestamp + (timeBase_ > 0 ? castDoubleTimestamp(t.delay / timeBase_) : 0);
  if (settings_.awgControl) {
    // The instrument dictates the row here, overriding the position that the previous frame left:
    // bits with the value 786432 shifted by 18 give row 3.
    currentRow_ = time.triggerBits >> kAwgRowShift;
  }
  const auto gridRows = static_cast<uint64_t>(std::max(t.gridRows, 1));
  if (currentRow_ >= gridRows) {
    // A row beyond the grid wraps around, for instance row 5 of a 4-row grid becomes row 1. The
    // index is used for cell offsets below and must stay under gridRows.
    currentRow_ %= gridRows;
  }
  bool newChunk = false;
  // The flag still tells how the previous frame ended. Only a completed row or grid followed by
  // row 0 opens a new grid; with endless overwriting the existing chunk is written again instead.
  // It is cleared here so that the signals of this frame can set it anew.
  if (repetitionsComplete_) {
    if (currentRow_ == 0) {
      finishedRows_ = 0;
      newChunk = !(settings_.endless && settings_.gridOverwrite);
    }
    repetitionsComplete_ = false;
  }
  // Read before the loop because outputOneSignal adds chunks; a node created midway is padded from
  // the count as it was before this frame.
  const size_t chunkCount = getChunkCount(tree_);
  bool preview = false;
  for (auto& [path, node] : frame.getNodesMap()) {
    const auto subscription = subscriptions_.find(path);
    if (subscription == subscriptions_.end()) {
      LogRecord(Severity::warning) << "Skip a node that is not subscribed. Path: " << path;
      continue;
    }
    if (!node) {
      continue;
    }
    for (const auto& [name, signal] : subscription->second.signals) {
      if (signal.isExternal() && signal.sigInfo) {
        // The call stands left of the || so that it runs even when an earlier signal was a
        // preview. Once one signal is a preview, the following ones of this frame are treated as
        // previews too.
        preview = outputOneSignal(signal, preview, path, chunkCount, newChunk, *node, subscription->second, frame,
                                  chunkTimestamp, now) ||
                  preview;
      }
    }
  }
  lastChunkModified_ = now;
  const auto finishRow = [&] {
    currentRow_ = 0;
    return finalizeLastChunk(chunkTimestamp, true);
  };
  // A preview row is still growing and is not counted. finishedRows_ counts repetitions as well,
  // which is why progress() divides by rows times repetitions.
  if (!preview) {
    finishedRows_ = finishedRows_.load() + 1;
  }
  // With row repetition a row collects its repetitions before the next one starts: 3 rows and 2
  // repetitions are visited as 0, 0, 1, 1, 2, 2. Until the row is complete, currentRow_ stays put.
  if (t.gridRowRepetition) {
    if (!repetitionsComplete_) {
      return false;
    }
    if (++currentRow_ >= gridRows) {
      return finishRow();
    }
    // Only the row is complete, not the grid. Left set, the flag would make the next frame open a
    // new grid if the trigger bits put it in row 0.
    repetitionsComplete_ = false;
    return false;
  }
  // After a preview the row does not advance, so the next frame writes over the same cells.
  if (preview) {
    if (currentRow_ < gridRows) {
      return false;
    }
    currentRow_ = 0;
    return repetitionsComplete_ && finalizeLastChunk(chunkTimestamp, true);
  }
  // Without row repetition the whole grid is passed again for each repetition: 3 rows and 2
  // repetitions are visited as 0, 1, 2, 0, 1, 2. The first pass ends with repetitionsComplete_
  // false and just returns to row 0; the second one finalizes the grid.
  if (++currentRow_ < gridRows) {
    return false;
  }
  currentRow_ = 0;
  return repetitionsComplete_ && finalizeLastChunk(chunkTimestamp, true);
}

// Replaces whatever tree_ holds under this name. The returned reference stays valid only as long
// as the tree keeps the node.
VxData<CoreDouble>& OutputDataHandler::makeOutputNode(const std::string& name, size_t chunkCount) {
  auto node = std::make_shared<VxData<CoreDouble>>(true);
  if (chunkCount > 0) {
    // One chunk fewer than the other nodes hold, because the caller appends the chunk for the
    // current grid right afterwards.
    node->resize(chunkCount - 1);
  }
  node->setChunked(true);
  node->setEquiSampled(true);
  node->setTimeBase(timeBase_);
  tree_[name] = node;
  return *node;
}

// Writes one signal of the frame into its node and returns whether the row is a preview. The order
// matters: the chunk must have its size before the sample handler is built, and the samples must
// be stored before the header is updated, since that reads repetitionsComplete_ and the
// statistics.
bool OutputDataHandler::outputOneSignal(const SignalSubscriptionInfo& signal, bool preview, const std::string& path,
                                        size_t chunkCount, bool newChunk, NodeTrigMetaData& node,
                                        const PathSubscriptionInfo& subscription, TriggerMetaData& frame,
                                        uint64_t chunkTimestamp, uint64_t now) {
  const TriggerSetting& t = settings_.trigger;
  const std::string name = signal.name.empty() ? path : path + "." + signal.name;
  VxData<CoreDouble>* output = nullptr;
  if (const auto found = tree_.find(name); found != tree_.end()) {
    output = asOutput(found->second);
  }
  if (output == nullptr) {
    output = &makeOutputNode(name, chunkCount);
    // A node that did not exist has no grid to continue, so it starts one even in the middle of a
    // grid of other signals.
    newChunk = true;
  }
  const DataAcquisitionModuleSigInfo& info = DataAcquisitionModuleSigInfo::get(signal.sigInfo);
  std::map<std::string, FftMetaData>& requests = node.getFftReqs();
  const auto requestFound = requests.find(signal.name);
  const FftMetaData* request = requestFound != requests.end() ? &requestFound->second : nullptr;
  const auto gridCols = static_cast<uint64_t>(std::max(t.gridCols, 1));
  uint64_t columns = gridCols;
  // The width of a spectrum comes from the transform, not from the grid setting. If its result is
  // absent, the grid setting is the fallback and no cells are written for this frame.
  if (info.hasFft) {
    if (request != nullptr) {
      columns = request->getResultSize();
    } else {
      LogRecord(Severity::error) << "No fft result found for frequency domain signal";
    }
  }
  const auto gridRows = static_cast<uint64_t>(std::max(t.gridRows, 1));
  TargetChunkMetaData& target = targets_.getByPathSignal(name, gridRows, columns, newChunk);
  bool appended = false;
  if (newChunk || output->empty()) {
    // History length 0 and 1 both keep the one grid being written.
    const uint64_t keep = std::max<uint64_t>(historyLength_, 1);
    if (output->size() >= keep) {
      // Makes room before the append: with a history length of 3 and 3 chunks present, the node
      // shrinks to 2 and grows back to 3.
      output->resize(static_cast<size_t>(keep - 1));
    }
    output->growBy(1);
    appended = true;
  }
  VxDataChunk<CoreDouble>& chunk = output->lastDataChunk();
  // Existing cells keep their content and added ones get timestamp 0 and NaN, the mark by which
  // finishPartialGrids recognizes cells that were not filled.
  chunk.data.resize(static_cast<size_t>(target.getRows() * target.getCols()), CoreDouble(0, kMissing));
  SignalProperties properties;
  properties.preview = preview || node.isPreview();
  properties.writeThrough = true;
  if (t.gridRowRepetition) {
    const std::shared_ptr<ChunkHeader> header = output->lastChunkHeader();
    // With row repetition, intermediate results are shown only in row 0 of a grid that is not
    // finished. In other rows the values appear once the repetitions are complete, so a reader
    // does not see half-averaged ones there.
    properties.writeThrough = currentRow_ == 0 && !(header && isFinished(*header));
  }
  OutputSampleHandler samples(chunk, target, info, node, currentRow_, static_cast<uint64_t>(std::max(t.gridRepetitions, 1)),
                              properties.writeThrough, settings_.gridWaterfall);
  uint32_t moduleFlags = 0;
  if (info.hasFft && request != nullptr) {
    if (!std::isnan(request->getTc())) {
      properties.tc = request->getTc();
      properties.filterOrder = request->getOrder();
      moduleFlags = static_cast<uint32_t>(request->getFftWindow());
    }
    const double span = static_cast<double>(request->getDt()) * request->getTimeBase() *
                        static_cast<double>(request->getFftSize());
    // The bin width is the inverse of the covered time: getDt 10, getTimeBase 1e-6 and 1000 points
    // give a span of 0.01 and a width of 100. With a subsampling of 4 the columns are 25 apart.
    const double binWidth = span > 0 ? 1.0 / span : kMissing;
    const auto subSampling = static_cast<double>(std::max<uint64_t>(request->getSubSampling(), 1));
    properties.center = request->getCenterFrequency();
    if (request->isComplex()) {
      const uint64_t bins = request->getSubSampling() * request->getFftResult().size();
      // A complex spectrum has negative frequencies on its left. With 1000 bins, a width of 100
      // and no subsampling, the first column lies at -500 * 100 = -50000.
      properties.colOffset = -static_cast<double>(bins / 2) * binWidth / subSampling;
    }
    properties.colDelta = binWidth / subSampling;
    // The copy is called before the || so that it is not skipped when an earlier signal already
    // completed its repetitions.
    repetitionsComplete_ = samples.copyFftChunkToTarget(*request, repository_, binWidth) || repetitionsComplete_;
    properties.nenbw = request->getNenbw();
  } else if (!info.hasFft) {
    repetitionsComplete_ =
        samples.copyChunkToTarget(static_cast<GridDirection>(t.gridDirection),
                                  subscription.bufferIndex(info.signalIndex)) ||
        repetitionsComplete_;
  }
  chunk.time.trigger = frame.triggerTime().timestamp;
  if (gridRows * columns != target.statistics().size()) {
    LogRecord(Severity::error) << "Illegal size in data acquisition (" << gridRows << " * " << columns
                               << " != " << target.statistics().size() << ") for " << name << ".";
  }
  // A grid that is continued or overwritten keeps its header, and its list of trigger timestamps
  // goes on growing.
  if (newChunk || appended) {
    chunk.header = makeChunkHeader(chunkTimestamp, info, columns, moduleFlags);
  }
  if (!chunk.header) {
    chunk.header = std::make_shared<ChunkHeader>();
  }
  updateChunkHeader(*chunk.header, info, frame, node, properties, target, now);
  if (!output->empty()) {
    output->setNodeLastTimestamp(now);
  }
  const double cols = chunk.header->gridCols != 0 ? static_cast<double>(chunk.header->gridCols) : 1.0;
  // The share of the row that the preview covers, such as 250 of 1000 columns giving 0.25. It
  // falls back to 0 with a full frame, which finishedRows_ counts instead.
  partialRowProgress_ = properties.preview ? static_cast<double>(node.getPreviewLength()) / cols : 0.0;
  return properties.preview;
}

// Builds the part of the header that stays fixed while the grid fills; updateChunkHeader sets the
// rest at each frame. The column count is passed in because that of a spectrum differs from the
// setting.
std::shared_ptr<ChunkHeader> OutputDataHandler::makeChunkHeader(uint64_t chunkTimestamp,
                                                                const DataAcquisitionModuleSigInfo& signal,
                                                                uint64_t columns, uint32_t moduleFlags) const {
  const TriggerSetting& t = settings_.trigger;
  auto header = std::make_shared<ChunkHeader>(chunkTimestamp, names_ ? names_->get(chunkTimestamp) : std::string());
  header->triggerNumber = totalChunks_;
  setFlags(*header, kChunkFinished, false);
  setFlags(*header, kChunkFreqDomain, signal.hasFft);
  setFlags(*header, kChunkSpectrum, settings_.spectrumEnable);
  setFlags(*header, kChunkOverlapped, settings_.spectrumOverlapped);
  setFlags(*header, kChunkRowRepetition, t.gridRowRepetition);
  setModuleFlags(*header, 3, moduleFlags & 3U);
  header->gridRows = static_cast<uint32_t>(std::max(t.gridRows, 1));
  header->gridCols = static_cast<uint32_t>(columns);
  header->gridMode = static_cast<GridMode>(t.gridMode);
  header->gridOperation = static_cast<GridOperation>(t.gridOperation);
  header->gridDirection = static_cast<GridDirection>(t.gridDirection);
  header->gridRepetitions = static_cast<uint32_t>(std::max(t.gridRepetitions, 1));
  header->gridRowDelta = 1.0;
  header->gridRowOffset = 0.0;
  return header;
}

void OutputDataHandler::updateChunkHeader(ChunkHeader& header, const DataAcquisitionModuleSigInfo& signal,
                                          TriggerMetaData& frame, NodeTrigMetaData& node,
                                          const SignalProperties& properties, TargetChunkMetaData& target,
                                          uint64_t now) const {
  const TriggerSetting& t = settings_.trigger;
  if (signal.hasFft) {
    header.gridColDelta = properties.colDelta;
    header.gridColOffset = properties.colOffset + (settings_.fftAbsolute ? properties.center : 0.0);
  } else {
    const double delta = static_cast<double>(frame.delta()) * timeBase_;
    header.gridColDelta = delta;
    // The offset of the first column from the trigger: a delta of 10 ticks at 1e-6 gives 1e-5 per
    // column, and a shift of -100 samples gives -1e-3.
    header.gridColOffset = frame.shiftSamples() * delta;
  }
  header.changedTimestamp = now;
  header.triggerTimestamps.push_back(frame.triggerTime().timestamp);
  const auto gridRows = static_cast<uint64_t>(std::max(t.gridRows, 1));
  uint64_t activeRow = currentRow_;
  if (settings_.gridWaterfall) {
    activeRow = 0;
  } else if (!properties.writeThrough && !repetitionsComplete_) {
    // When this frame's values were held back, the newest visible row is the previous one: row 2
    // reports 1, and row 0 reports the last row. A waterfall shows its newest row at 0.
    activeRow = currentRow_ == 0 ? gridRows - 1 : currentRow_ - 1;
  }
  header.activeRow = static_cast<uint32_t>(activeRow);
  setFlags(header, kChunkRowFinished, repetitionsComplete_);
  setFlags(header, kChunkExactSampling, node.isExactSampling());
  setFlags(header, kChunkSignalProperty, properties.preview);
  setFlags(header, kChunkDataLoss, node.hasDataLoss());
  header.bandwidth = filterBandwidth(properties.tc, properties.filterOrder);
  header.center = properties.center;
  header.nenbw = properties.nenbw;
  if ((signal.hasAvg || signal.hasStd) && repetitionsComplete_ && !target.statistics().empty()) {
    header.gridRepetitions = static_cast<uint32_t>(target.statistics().front().validSampleSize());
  }
}

// Marks the last grid of each node and counts it once for the whole tree. A node without an open
// grid ends the call before the counters move, so a repeated call does not count the same grid
// twice. When endless, the result is false.
bool OutputDataHandler::finalizeLastChunk(uint64_t timestamp, bool finished) {
  if (!tree_.empty()) {
    for (const auto& [name, node] : tree_) {
      if (!node || node->empty()) {
        return !settings_.endless && finishedChunks_.load() >= settings_.trigger.count;
      }
      const std::shared_ptr<ChunkHeader> header = node->lastChunkHeader();
      if (!header || isFinished(*header)) {
        return !settings_.endless && finishedChunks_.load() >= settings_.trigger.count;
      }
      setFlags(*header, kChunkFinished, finished);
      header->changedTimestamp = timestamp;
    }
    finishedRows_ = 0;
    ++totalChunks_;
    if (finishedChunks_.load() < totalChunks_) {
      finishedChunks_ = finishedChunks_.load() + 1;
    }
  }
  return !settings_.endless && finishedChunks_.load() >= settings_.trigger.count;
}

void OutputDataHandler::finishPartialGrids() {
  for (const auto& [name, node] : tree_) {
    VxData<CoreDouble>* output = asOutput(node);
    if (output == nullptr || output->empty()) {
      continue;
    }
    const std::shared_ptr<ChunkHeader> header = output->lastChunkHeader();
    if (!header || isFinished(*header)) {
      continue;
    }
    // A cell that no sample filled holds timestamp 0.
    std::vector<CoreDouble>& cells = output->lastDataChunk().data;
    // Cells that received NaN also carry timestamp 0, so trailing NaN samples go too. With 3 rows
    // of 4 columns and only the first row filled, 4 cells remain, fewer than the header's rows
    // times columns.
    while (!cells.empty() && cells.back().timestamp == 0) {
      cells.pop_back();
    }
    if (cells.empty()) {
      output->removeUnfinishedChunks();
      continue;
    }
    setFlags(*header, kChunkFinished, true);
  }
  // A frame after it starts a grid of its own.
  currentRow_ = 0;
  // Together with row 0 this is the state after construction, which makes the next frame open a
  // new chunk.
  repetitionsComplete_ = true;
  finishedRows_ = 0;
}

uint64_t OutputDataHandler::newestFinishedTimestamp() const {
  uint64_t newest = 0;
  for (const auto& [name, node] : tree_) {
    const auto* output = dynamic_cast<const VxData<CoreDouble>*>(node.get());
    if (output == nullptr) {
      continue;
    }
    // Searches from the newest chunk back and stops at the first finished one. The maximum over
    // its cells is needed because a reversed row has its latest sample first and NaN cells hold 0.
    for (auto chunk = output->rbegin(); chunk != output->rend(); ++chunk) {
      if (!(*chunk)->header || !isFinished(*(*chunk)->header)) {
        continue;
      }
      for (const CoreDouble& cell : (*chunk)->data) {
        newest = std::max(newest, cell.timestamp);
      }
      break;
    }
  }
  return newest;
}

void OutputDataHandler::resizeNodeTree(size_t count) {
  for (auto& [name, node] : tree_) {
    if (node) {
      node->resize(count);
    }
  }
}

void OutputDataHandler::retainUnfinishedLastChunks() {
  const bool overwrite = settings_.endless && settings_.gridOverwrite;
  for (auto node = tree_.begin(); node != tree_.end();) {
    const std::shared_ptr<ChunkHeader> header =
        node->second && !node->second->empty() ? node->second->lastChunkHeader() : nullptr;
    if (header && (overwrite || !isFinished(*header))) {
      ++node;
    } else {
      // A dropped node is created again by outputOneSignal at the next frame and then starts a new
      // grid. Continuing from the iterator that erase returns keeps the loop valid.
      node = tree_.erase(node);
    }
  }
}

double OutputDataHandler::progress() const {
  const TriggerSetting& t = settings_.trigger;
  const double cells = static_cast<double>(std::max(t.gridRepetitions, 1)) * static_cast<double>(std::max(t.gridRows, 1));
  // With 4 rows, 5 repetitions, 10 finished rows and half a preview row this is 10.5 / 20 = 0.525.
  // If 2 grids are requested and 1 is finished, the total is 1.525 / 2 = 0.7625.
  double value = (static_cast<double>(finishedRows_.load()) + partialRowProgress_.load()) / cells;
  if (!settings_.endless) {
    value = (value + static_cast<double>(finishedChunks_.load())) / static_cast<double>(std::max<uint64_t>(t.count, 1));
  }
  return std::min(value, 1.0);
}

}  // namespace oxmira::detail
