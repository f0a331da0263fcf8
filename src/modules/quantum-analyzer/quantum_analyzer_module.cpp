/*
 * Keeps the newest vector of each subscribed path and builds a history of transformed copies from
 * it. The run() method does the work in passes: it polls one event, stores it in raw_ through
 * takeInput, and lets processingPass write to results_ when changeCounter_ is ahead of
 * processedCounter_. Saving and waiting reads follow in the same pass, so they see its results. A
 * read from outside goes through readLock_ and is answered by serveRead from within run().
 */
#include "modules/quantum-analyzer/quantum_analyzer_module.h"

#include <cmath>
#include <numbers>
#include <thread>

#include "api/common/event_allocator.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/chunk_name_generator.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_save.h"
#include "modules/common/module_session.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/instances/core_vector_data.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/path/path_signal_pair.h"
#include "utils/time.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using VectorNode = VxData<CoreVectorData>;

constexpr const char* kModuleName = "quantumAnalyzerModule";
// The name the background saver records.
constexpr const char* kSaveKind = "quantumAnalyzer";
// A header older than this (in seconds of system time) is made anew for the next entry.
constexpr uint64_t kHeaderRenewal = 1000000;

VectorNode* asVectorNode(const std::shared_ptr<VxNode>& node) {
  // Gives null for an empty slot as well as for a node of another type, so callers need one check
  // only.
  return dynamic_cast<VectorNode*>(node.get());
}

// The kept vector of a raw node: only its newest vector, in a chunk whose time record starts afresh.
void shrinkToLast(VectorNode& node) {
  auto& chunk = node.lastDataChunk();
  if (chunk.data.size() <= 1) {
    return;
  }
  // Copied first, since clearing the chunk destroys the vector that back() refers to.
  CoreVectorData kept = chunk.data.back();
  chunk.data.clear();
  chunk.time = ContinuousTime{};
  chunk.header = std::make_shared<ChunkHeader>();
  appendCompleteVector(node, std::move(kept));
}

}  // namespace

namespace detail {

std::complex<double> applyQaTransform(const QaTransform& transform, std::complex<double> value) {
  // The rotation is in degrees. The shift comes first, then the rotation, then the scaling along
  // the rotated axes: 1 + 0i with no shift, 90 degrees and scalings 2 and 3 becomes 0 + 3i, up to
  // rounding.
  const double theta = transform.rotation * std::numbers::pi / 180.0;
  const double re = value.real() + transform.shiftI;
  const double im = value.imag() + transform.shiftQ;
  return {transform.scalingI * (std::cos(theta) * re - std::sin(theta) * im),
          transform.scalingQ * (std::sin(theta) * re + std::cos(theta) * im)};
}

}  // namespace detail

QuantumAnalyzerModule::QuantumAnalyzerModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                             const std::string& directory, const std::string& sessionDirectory)
    : SavingCoreModule(kModuleName, carrier, std::move(session), directory, sessionDirectory, kJoinTimeout,
                       {kModuleName, kSaveKind}),
      timeTracker_(TimeTracker::makeShared()),
      templateHeader_(std::make_shared<ChunkHeader>()),
      readLock_("read", nullptr, OnTimeout::Withdraw) {
  ModuleParamFactory factory = paramFactory();
  using Self = QuantumAnalyzerModule;
  constexpr auto normal = ModuleParamTraits::Normal;
  const ParamLimits<int64_t> integers;
  const ParamLimits<double> reals;
  // The default number of entries that trimHistory keeps for each path.
  historyLength = 10;
  factory.makeParam(historyLengthParam_, "historylength", &historyLength, integers, normal);
  factory.makeParam(clearHistoryParam_, "clearhistory", &clearHistory, this, &Self::onChangeClearHistory, integers,
                    normal);
  // The five transform parameters write straight into transform_, which processingPass reads for
  // each value, and they share one change handler.
  factory.makeParam(shiftIParam_, "shifti", &transform_.shiftI, this, &Self::onChangeTransform, reals, normal);
  factory.makeParam(shiftQParam_, "shiftq", &transform_.shiftQ, this, &Self::onChangeTransform, reals, normal);
  factory.makeParam(rotationParam_, "rotation", &transform_.rotation, this, &Self::onChangeTransform, reals, normal);
  factory.makeParam(scalingIParam_, "scalingi", &transform_.scalingI, this, &Self::onChangeTransform, reals, normal);
  factory.makeParam(scalingQParam_, "scalingq", &transform_.scalingQ, this, &Self::onChangeTransform, reals, normal);
  if (ClientSession* session = client()) {
    LogRecord(Severity::status) << "New " << kModuleName << ": " << session->host() << ":" << session->port()
                                << " / " << static_cast<int>(session->apiLevel());
  }
}

QuantumAnalyzerModule::~QuantumAnalyzerModule() = default;

ClientSession* QuantumAnalyzerModule::client() const {
  return session().clientSession();
}

// ---- the module thread ----

void QuantumAnalyzerModule::run() {
  timeTracker_->updateTime();
  if (stepHook_) {
    stepHook_();
  }
  handleExternalRequests();
  ClientSession* session = client();
  std::optional<VxEventHolder> event;
  if (session != nullptr) {
    event = session->pollData(std::chrono::milliseconds(0));
  }
  // Subscribed paths are requested in the first pass that finds the module unfinished; until then
  // they wait in pendingPaths_.
  if (firstExecution_ && !isFinished()) {
    requestPendingPaths();
  }
  bool handled = false;
  if (event && !event->empty()) {
    const VXValueType_enum type = event->valueType();
    if (type == VX_VALUE_TYPE_VECTOR_DATA || type == VX_VALUE_TYPE_RESULT_LOGGER_VECTOR) {
      // Marked as handled even when the module is finished or the input is refused, so the pass
      // skips the sleep and goes on to the next event at once.
      handled = true;
      if (!isFinished() && takeInput(*event)) {
        ++changeCounter_;
      }
    }
  }
  if (!handled) {
    steadySleep(idleSleep_);
  }
  // The counters differ only after an accepted input, so a pass without one leaves the results as
  // they are.
  if (changeCounter_ > processedCounter_) {
    processingPass();
  }
  moduleSave().handleSaving(results_, [type = deviceType_] { return type; });
  readLock_.serve([this](ObserverPtr<CoreNodeTree>& tree) { serveRead(tree); });
}

void QuantumAnalyzerModule::requestPendingPaths() {
  // Cleared before the requests go out, so the following passes skip this step.
  firstExecution_ = false;
  ClientSession* session = client();
  for (const std::string& path : pendingPaths_) {
    if (session != nullptr) {
      session->asyncGetAsEvent(NodePath(path), SubscriptionGroupId(1));
    }
  }
  pendingPaths_.clear();
}

bool QuantumAnalyzerModule::takeInput(const VxEventHolder& event) {
  const std::string path = event.getPathLower();
  // The lower-case path is the key in raw_ and, through processingPass, in results_ too. Its node
  // is created by the first event of that path.
  auto& slot = raw_[path];
  if (!slot) {
    auto node = std::make_shared<VectorNode>(true);
    ClientSession* session = client();
    node->setTimeBase(session != nullptr ? session->getTimeBase(path) : kDefaultTimeBase);
    node->setChunked(true);
    slot = node;
  }
  VectorNode* node = asVectorNode(slot);
  if (node == nullptr) {
    return false;
  }
  node->appendData(event.rawEvent());
  if (node->empty() || node->lastDataChunk().data.empty()) {
    return false;
  }
  const uint64_t last = node->lastDataChunk().time.lastTimestamp;
  // newestTimestamp_ is shared by the paths. After one path was accepted at 100, a vector of
  // another path at 100 returns false; it stays in its raw node and is picked up by the next
  // processing pass, which visits each raw node.
  if (last <= newestTimestamp_.load()) {
    return false;
  }
  newestTimestamp_ = last;
  // Only the newest vector is used later, so dropping the older ones keeps the raw node from
  // growing with each accepted event.
  shrinkToLast(*node);
  return true;
}

void QuantumAnalyzerModule::processingPass() {
  // Catches up with the counter in one go, since the loop below covers each path whatever input
  // raised it.
  processedCounter_ = changeCounter_;
  for (const auto& [path, rawNode] : raw_) {
    VectorNode* input = asVectorNode(rawNode);
    if (input == nullptr || input->empty() || input->lastDataChunk().data.empty()) {
      continue;
    }
    auto& slot = results_[path];
    if (!slot) {
      auto node = std::make_shared<VectorNode>(true);
      node->setTimeBase(input->timeBase());
      node->setChunked(true);
      node->setName(path);
      slot = node;
    }
    VectorNode* output = asVectorNode(slot);
    if (output == nullptr) {
      continue;
    }
    const CoreVectorData& newest = input->lastDataChunk().data.back();
    bool startEntry = output->empty();
    // A newer input timestamp closes the current entry and opens another: after 100, an input of
    // 200 marks the old chunk finished. With an unchanged timestamp the copy joins the open chunk
    // instead.
    if (!startEntry && !output->lastDataChunk().data.empty() &&
        output->lastDataChunk().data.back().timestamp < newest.timestamp) {
      output->lastChunkHeader()->flags |= kChunkFinished;
      startEntry = true;
    }
    if (startEntry) {
      output->growBy(1);
      output->setLastChunkHeader(makeChunkHeader());
    }
    // Looked up after growBy, so that it refers to the chunk just added when an entry was started.
    auto& chunk = output->lastDataChunk();
    chunk.data.emplace_back();
    CoreVectorData& copy = chunk.data.back();
    copy.updateFrom(newest);
    // The transform works on the copy and the raw vector stays as received, so repeated passes do
    // not apply it twice. Vectors of other element types are passed on unchanged.
    if (copy.elementType == VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
      std::vector<std::complex<double>> values = copy.getVectorData<std::complex<double>>();
      for (auto& value : values) {
        value = detail::applyQaTransform(transform_, value);
      }
      copy.setVectorData(values);
    }
    // The chunk's time record takes the change counter and not an instrument time; the comparison
    // above uses the timestamps of the vectors themselves.
    chunk.time.lastTimestamp = changeCounter_;
    trimHistory(*output);
  }
  newResults_ = true;
}

void QuantumAnalyzerModule::trimHistory(VxNode& node) const {
  size_t finished = 0;
  const size_t count = node.size();
  // Counts finished chunks from the oldest on and stops at the first open one, which is therefore
  // never removed.
  while (finished < count && (node.getChunkHeader(finished)->flags & kChunkFinished) != 0) {
    ++finished;
  }
  const uint64_t limit = historyLength;
  if (count <= limit || finished == 0) {
    return;
  }
  // With 12 chunks, 11 of them finished, and a limit of 10, the surplus is 2. With a limit of 0 it
  // is 11, and the open chunk remains.
  const size_t surplus = static_cast<size_t>(std::min<uint64_t>(count - limit, finished));
  node.transfer(node.copyEmpty(), surplus);
}

std::shared_ptr<ChunkHeader> QuantumAnalyzerModule::makeChunkHeader() {
  const uint64_t newest = newestTimestamp_.load();
  ChunkHeader fresh(newest, "");
  // Between renewals the template and its name are reused, so entries made in that span carry the
  // same name.
  if (fresh.systemTime - templateHeader_->systemTime > kHeaderRenewal) {
    *templateHeader_ = fresh;
    templateHeader_->name = chunkNameGenerator()->get(newest);
  }
  // Each chunk needs its own copy, because processingPass sets kChunkFinished in the header; a
  // shared one would mark the other chunks finished as well.
  return std::make_shared<ChunkHeader>(*templateHeader_);
}

bool QuantumAnalyzerModule::doTimestamp(uint64_t& timestamp) {
  const bool changed = getTimeStampImpl(timestamp, newestTimestamp_.load());
  // The exchange stands first so that it always runs. Behind a true changed it would be skipped,
  // and the same results would be reported again by the next call.
  return newResults_.exchange(false) || changed;
}

// ---- reads ----

void QuantumAnalyzerModule::readSpecifics(CoreNodeTree& tree) {
  // The request carries a pointer to the caller's tree, not a copy; serveRead fills that tree when
  // run() reaches its serve step.
  execLocked(readLock_, ObserverPtr<CoreNodeTree>(&tree));
}

void QuantumAnalyzerModule::serveRead(ObserverPtr<CoreNodeTree> tree) {
  handOverResults(results_, *tree, deviceType_, false);
}

// ---- subscriptions, state and saving ----

std::optional<std::shared_ptr<ModuleSigInfo>> QuantumAnalyzerModule::subscribeDetail(const PathSignalPair& signal,
                                                                                     bool internal) {
  // There is one device type for the whole module, so the latest subscription sets it for saving
  // and for reads of all results.
  deviceType_ = deviceType(extractDeviceFromPath(signal.path()));
  pendingPaths_.push_back(signal.path());
  return BasicCoreModule::subscribeDetail(signal, internal);
}

void QuantumAnalyzerModule::resetState() {
  if (clearHistory) {
    for (const auto& [path, node] : results_) {
      // Empties the nodes but keeps them in results_, so the next processing pass finds an empty
      // output and starts a new entry. The vectors in raw_ are kept.
      node->resize(0);
    }
    clearHistory = false;
  }
}

void QuantumAnalyzerModule::onChangeClearHistory() {
  // Reacts to a set flag only. The flag is false again before the parameter is written back to 0,
  // so a renewed call of this handler would end here.
  if (clearHistory) {
    restart();
    // After finish the restart does not run and the history stays.
    clearHistory = false;
    clearHistoryParam_->set(int64_t{0});
  }
}

}  // namespace oxmira
