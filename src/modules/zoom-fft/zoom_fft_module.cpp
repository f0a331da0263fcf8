/*
 * Turns polled demodulator events into spectra that grow to their full length, one event per step
 * of run. Sample events pass through processSamples into the engine of their path, then through
 * publishSpectrum into results_; events of the filter nodes go to processFilterChange, which
 * starts that engine's history over. The engines are built in resetState, so a demodulator marked
 * in subscribeDetail gets its engine at the next reset. Engine keys, demodsPath_ and event paths
 * are all lower-case, which the lookups depend on. chunkDone_ links publishing and reading: it
 * tells whether the newest chunk is closed or still being written.
 */
#include "modules/zoom-fft/zoom_fft_module.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <thread>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <fmt/format.h>

#include "api/common/event_allocator.h"
#include "errors/exception.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_save.h"
#include "modules/common/module_session.h"
#include "modules/common/module_signals.h"
#include "modules/zoom-fft/binary_fft.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_signal_pair.h"
#include "utils/pather.h"
#include "utils/time.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using SpectrumNode = VxData<CoreSpectrumWave>;

constexpr const char* kModuleName = "zoomFFT";
// Staying below 1 keeps the number of new samples needed per full spectrum above zero: with bit
// 15, 0.01 * 32768 = 327.68, so at least 328 samples lie between two full spectra.
constexpr double kMaxOverlap = 0.99;

// A window type added to the enum has to be listed here too, or both the set check and
// onChangeWindow refuse it.
bool isKnownWindow(int64_t value) {
  switch (value) {
    case static_cast<int64_t>(FftWindowType::Rectangular):
    case static_cast<int64_t>(FftWindowType::Hann):
    case static_cast<int64_t>(FftWindowType::Hamming):
    case static_cast<int64_t>(FftWindowType::BlackmanHarris):
    case static_cast<int64_t>(FftWindowType::FlatTop):
    case static_cast<int64_t>(FftWindowType::Exponential):
    case static_cast<int64_t>(FftWindowType::Cosine):
    case static_cast<int64_t>(FftWindowType::CosineSquared):
      return true;
    default:
      return false;
  }
}

// The check of a window's set: VXAPIException "Unknown window type <value> for zoom FFT." for a window the module
// has none of.
void refuseUnknownWindow(const int64_t& value) {
  if (!isKnownWindow(value)) {
    throwWithLocation(VXAPIException(fmt::format("Unknown window type {} for zoom FFT.", value)));
  }
}

// Device "dev1", demodulator 3 and leaf "order" give "/dev1/demods/3/order". The device keeps its
// case, so resetState lower-cases it before it builds engine keys.
std::string demodPath(const std::string& device, uint64_t demod, const char* leaf) {
  Pather pather("device", device);
  pather.arg("demod", demod);
  return pather.expand(std::string("/$device$/demods/$demod$/") + leaf);
}

}  // namespace

ZoomFFTModule::ZoomFFTModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                             const std::string& directory, const std::string& sessionDirectory)
    : SavingCoreModule(kModuleName, carrier, std::move(session), directory, sessionDirectory, kJoinTimeout,
                       {kModuleName, kModuleName, false}),
      demods_(8) {
  ModuleParamFactory factory = paramFactory();
  using Self = ZoomFFTModule;
  constexpr auto normal = ModuleParamTraits::Normal;
  const ParamLimits<int64_t> integers;
  const ParamLimits<double> reals;
  const ParamLimits<std::string> text;
  // restart belongs to the base class, so the parameters that use it directly as their handler are
  // given the base pointer.
  BasicCoreModule* base = this;
  const auto restart = &BasicCoreModule::restart;
  factory.makeParam(deviceParam_, "device", &device_, this, &Self::onChangeDevice, text, normal);
  factory.makeParam(bitParam_, "bit", &bit_, base, restart, ParamLimits<int64_t>(0, kMaxBit), normal);
  factory.makeParam(overlapParam_, "overlap", &overlap_, this, &Self::onChangeOverlap, reals, normal);
  factory.makeParam(modeParam_, "mode", &mode_, base, restart, ParamLimits<int64_t>(0, kMaxMode), normal);
  // Neither the loop count nor endless has a handler: a change keeps the samples gathered so far
  // and is first looked at when the next full spectrum is published.
  factory.makeParam(loopCountParam_, "loopcount", &loopCount_, integers, normal);
  factory.makeParam(endlessParam_, "endless", &endless_, integers, normal);
  factory.makeParam(absoluteParam_, "absolute", &absolute_, base, restart, integers, normal);
  factory.makeParam(settlingTimeParam_, "settling/time", &settlingTime_, base, restart, reals, normal);
  factory.makeParam(settlingTcParam_, "settling/tc", &settlingTc_, base, restart, reals, normal);
  // The parameter holds a number and window_ an enum, so it is given a start value instead of a
  // member to write to; onChangeWindow carries each accepted value over.
  factory.makeParam(windowParam_, "window", static_cast<int64_t>(window_), this, &Self::onChangeWindow, integers,
                    normal);
  checkDeviceSets(*deviceParam_, DeviceSetRule{});
  windowParam_->setApiCheck(&refuseUnknownWindow);
}

ZoomFFTModule::~ZoomFFTModule() = default;

// Can be null; callers test it before use.
ClientSession* ZoomFFTModule::client() const {
  return session().clientSession();
}

// ---- change handlers ----

void ZoomFFTModule::onChangeDevice() {
  if (device_.empty()) {
    LogRecord(Severity::warning) << "No device available. Will use default value.";
  } else {
    if (ClientSession* session = client()) {
      // Has to come before the restart, since resetState hands timeBase_ to the engines it builds.
      // Without a session the previous time base stays.
      timeBase_ = session->getTimeBase(Pather("device", device_).expand("/$device$/"));
    }
    deviceType_ = deviceType(device_);
  }
  restart();
}

void ZoomFFTModule::onChangeOverlap() {
  // NaN needs its own case because std::clamp passes it through, and the comparison with the
  // needed sample count in processSamples would then never hold a spectrum back. 1.5 becomes 0.99
  // and -0.2 becomes 0.
  const double clamped = std::isnan(overlap_) ? 0.0 : std::clamp(overlap_, 0.0, kMaxOverlap);
  if (clamped != overlap_) {
    overlap_ = clamped;
    // Writes the corrected value back without calling this handler again. NaN gets here as well,
    // as it compares unequal to everything.
    overlapParam_->setWithoutCallback(clamped);
  }
  restart();
}

void ZoomFFTModule::onChangeWindow() {
  const int64_t value = windowParam_->getInt();
  if (!isKnownWindow(value)) {
    // The parameter goes back to the window in use before the next call throws, so the two still
    // agree afterwards.
    windowParam_->setWithoutCallback(static_cast<int64_t>(window_));
    refuseUnknownWindow(value);
  }
  // Setting the window already in use keeps the history and the spectra.
  if (static_cast<FftWindowType>(value) != window_) {
    window_ = static_cast<FftWindowType>(value);
    restart();
  }
}

// ---- the module thread ----

void ZoomFFTModule::run() {
  handleExternalRequests();
  ClientSession* session = client();
  if (isFinished() || device_.empty() || session == nullptr) {
    dropIdleStream(timings_.idle);
  } else if (std::optional<VxEventHolder> event = samples_.poll(*session, *allocator_, timings_.poll);
             !event || event->empty()) {
    steadySleep(timings_.noEvent);
  } else {
    const std::string path = event->getPathLower();
    if (event->valueType() == VX_VALUE_TYPE_DEMOD_SAMPLE) {
      // Samples of a path without an engine, such as a demodulator subscribed after the last
      // reset, are dropped.
      if (const auto engine = engines_.find(path); engine != engines_.end()) {
        processSamples(*engine->second, path, event->rawEvent());
      }
    } else if (!demodsPath_.empty() && boost::algorithm::starts_with(path, demodsPath_)) {
      // The test for an empty demodsPath_ matters because every path starts with an empty prefix;
      // until a reset has filled it, no event may be taken for a filter change.
      processFilterChange(path, event->rawEvent());
    }
  }
  moduleSave().handleSaving(results_, [type = deviceType_] { return type; });
  if (readWaiting()) {
    // Saving comes before serveRead, which moves the results out of results_.
    moduleSave().handleSaveOnRead(results_, [type = deviceType_] { return type; });
    serveRead();
  }
}

void ZoomFFTModule::processSamples(detail::BinaryFFT& engine, const std::string& path, const VXEvent& event) {
  engine.appendData(event);
  // Read only after appendData, because a gap in the event starts the history over and sets the
  // exponent back.
  const uint64_t exponent = engine.lengthExponent();
  const uint64_t length = uint64_t{1} << exponent;
  // With bit 15 the exponents 4 to 14 give short spectra of 16 to 16384 points, at most one per
  // event even if the event brings enough samples for several. They leave the count of new samples
  // alone, so it is already running when the first full spectrum is due.
  if (exponent < bit_) {
    engine.setComplete(false);
    if (engine.heldSamples() < length) {
      return;
    }
    engine.setFftLength(length);
    engine.advanceLengthExponent();
  } else {
    engine.setFftLength(length);
    // With bit 15 and overlap 0.5 this is 16384: each further full spectrum shares half of its
    // samples with the one before.
    const double needed = (1.0 - overlap_) * static_cast<double>(uint64_t{1} << bit_);
    if (!engine.fresh() || engine.heldSamples() < length || static_cast<double>(engine.newSamples()) < needed) {
      engine.setComplete(false);
      return;
    }
    engine.clearNewSamples();
    engine.setComplete(true);
  }
  engine.doFFT();
  publishSpectrum(engine, path);
}

void ZoomFFTModule::publishSpectrum(detail::BinaryFFT& engine, const std::string& path) {
  // Held to the end of the method, so a reader that copies results_ never sees a half-written
  // spectrum.
  std::lock_guard lock(readMutex);
  std::shared_ptr<SpectrumNode> node;
  if (const auto found = results_.find(path); found == results_.end()) {
    node = std::make_shared<SpectrumNode>(true);
    node->setChunked(true);
    node->setEquiSampled(true);
    node->setName(path);
    node->setTimeBase(timeBase_);
    results_.insert(path, node);
    // A new node starts with an open chunk, whatever the flag said before a reset or a read
    // emptied the tree.
    chunkDone_ = false;
  } else {
    node = std::dynamic_pointer_cast<SpectrumNode>(found->second);
    if (!node) {
      return;
    }
    // A chunk is added only when a full spectrum follows a closed one. Otherwise the wave in the
    // last chunk is overwritten, so the spectra of 16, 32 and more points up to the first full one
    // share a single chunk.
    if (engine.complete() && chunkDone_) {
      appendChunks(results_);
      chunkDone_ = false;
    }
  }
  if (node->empty()) {
    // lastDataChunk below needs a chunk to return.
    node->growBy(1);
  }
  auto& chunk = node->lastDataChunk();
  if (chunk.data.empty()) {
    // Sized for the spectrum at hand (assign sizes it anew for each one), not for 2^bit points up front.
    chunk.data.emplace_back(CoreSpectrumWave::Demod, static_cast<size_t>(engine.fftLength()));
  }
  engine.assign(chunk.data.back());
  lastTimestamp_ = engine.lastTimestamp();
  if (engine.complete()) {
    ++fftCount_;
    chunkDone_ = true;
    // The count runs over all engines: with two demodulators and a loop count of 2, one full
    // spectrum from each finishes the module. A loop count of 0 finishes at the first full
    // spectrum, just as 1 does.
    if (!endless_ && fftCount_ >= loopCount_) {
      setFinished(true);
      LogRecord(Severity::status) << "Finished loop " << fftCount_ << " out of " << loopCount_;
    }
  }
  node->updateTimestamp(lastTimestamp_.load());
  // With bit 15, 16 points give about 0.0005, 16384 points 0.5 and a full spectrum 1.
  progress_ = static_cast<double>(engine.fftLength()) / std::ldexp(1.0, static_cast<int>(engine.bits()));
}

void ZoomFFTModule::processFilterChange(const std::string& path, const VXEvent& event) {
  std::vector<std::string> tokens;
  boost::algorithm::split(tokens, path, [](char c) { return c == '/'; });
  // The leading slash yields an empty first token: "/dev1/demods/0/order" splits into "", "dev1",
  // "demods", "0" and "order". Deeper or shallower nodes are ignored.
  if (tokens.size() != 5) {
    return;
  }
  const auto engine = engines_.find(demodsPath_ + "/" + tokens[3] + "/sample");
  if (engine == engines_.end()) {
    return;
  }
  const std::string& leaf = tokens[4];
  if (leaf != "timeconstant" && leaf != "order" && leaf != "rate") {
    return;
  }
  // The value is the last one of the event, read through a scalar node of one chunk. A value the server sends
  // without data, or of another type, leaves the engine as it is.
  const auto lastValue = [&event](auto node) {
    node.growBy(1);
    node.appendData(event);
    // Tested first because back() on an empty vector is undefined; the throw ends in the catch
    // below.
    if (node.lastDataChunk().data.empty()) {
      throwLastDataChunkNotFound();
    }
    return node.lastDataChunk().data.back().value;
  };
  try {
    if (leaf == "timeconstant") {
      engine->second->setTimeConstant(lastValue(VxData<CoreDouble>(true)));
    } else if (leaf == "order") {
      engine->second->setOrder(static_cast<uint64_t>(lastValue(VxData<CoreInteger>(true))));
    } else {
      // The engine has no rate to set. The value is read only to see that it is there; a new rate
      // changes the sample spacing, which is why the history starts over.
      static_cast<void>(lastValue(VxData<CoreDouble>(true)));
    }
  } catch (const Exception& e) {
    LogRecord(Severity::error) << "Zoom FFT: " << leaf << " of " << path << " unreadable: " << e.what();
    return;
  }
  // Reached only after a readable value, and also when that value equals the old one.
  engine->second->restartHistory();
}

void ZoomFFTModule::serveRead() {
  serveReadHandOver([this] {
    if (isFinished()) {
      // After the finish the results are copied and stay in results_, so later reads get them
      // again.
      transfer_.clear();
      copyTo(results_, transfer_);
      return;
    }
    // While running, the tree is handed over by a swap, without copying the spectra; the clear
    // then drops what an earlier read left in transfer_.
    transfer_.swap(results_);
    results_.clear();
    // An open chunk is copied back so that publishing goes on in it. After a closed chunk results_
    // stays empty and the next spectrum creates a new node.
    if (!chunkDone_) {
      for (const auto& [path, node] : transfer_) {
        results_.insert(path, node->copyLastDataChunk());
      }
    }
  });
}

bool ZoomFFTModule::doTimestamp(uint64_t& timestamp) {
  return getTimeStampImpl(timestamp, lastTimestamp_.load());
}

// ---- reads ----

void ZoomFFTModule::readSpecifics(CoreNodeTree& tree) {
  {
    std::lock_guard lock(readMutex);
    if (isFinished()) {
      // Clearing the tree would wipe the results if the caller passed results_ itself.
      if (!results_.empty() && &tree != &results_) {
        tree.clear();
        copyTo(results_, tree);
      }
      return;
    }
  }
  // The lock has to be released by now: the module thread needs it to publish and could not get as
  // far as the hand-over while a waiting reader held it.
  awaitReadHandOver(tree, transfer_, timings_.read, "zoom FFT");
}

// ---- subscriptions and state ----

void ZoomFFTModule::flushSession() {
  ClientSession* session = client();
  if (session == nullptr) {
    return;
  }
  try {
    session->sync();
  } catch (const VXAPIException&) {
    LogRecord(Severity::warning) << "Flush command failed.";
  }
}

void ZoomFFTModule::subscribePrepare() {
  // The subscriptions a subscription makes for itself follow its own flush.
  if (!subscribingDetails_) {
    flushSession();
  }
}

std::optional<uint64_t> ZoomFFTModule::demodIndexOf(const std::string& path) const {
  const auto digits = demodIndexDigits(path);
  if (!digits) {
    return std::nullopt;
  }
  const std::string& index = *digits;
  uint64_t demod = 0;
  const auto [end, error] = std::from_chars(index.data(), index.data() + index.size(), demod);
  // from_chars reports a number too large for 64 bits as an error, and the end check refuses
  // trailing characters. The upper bound also limits how far subscribeDetail can grow demods_.
  if (error != std::errc() || end != index.data() + index.size() || demod > kMaxDemodIndex) {
    LogRecord(Severity::warning) << "Zoom FFT: demodulator index of " << path << " out of range.";
    return std::nullopt;
  }
  // The matched prefix is the path without its last token "sample".
  const std::string_view prefix(path.data(), path.size() - std::string_view("sample").size());
  LogRecord(Severity::status) << "what1: " << prefix << ", what2: " << index;
  return demod;
}

std::optional<std::shared_ptr<ModuleSigInfo>> ZoomFFTModule::subscribeDetail(const PathSignalPair& signal,
                                                                             bool internal) {
  // The module's own subscriptions below arrive with internal set and skip this block, which would
  // otherwise subscribe them again.
  if (!internal) {
    const std::string device = extractDeviceFromPath(signal.path());
    if (const auto demod = demodIndexOf(signal.path())) {
      if (*demod >= demods_.size()) {
        // Index 9 grows the initial 8 entries to 10; the list never shrinks.
        demods_.resize(*demod + 1);
      }
      demods_[*demod].subscribed = true;
      subscribingDetails_ = true;
      // Clears the flag even if one of the subscriptions throws; left set, it would keep later
      // subscriptions from flushing.
      LoggedScopeExit done([this] { subscribingDetails_ = false; });
      subscribeSignal(demodPath(device, *demod, "order"), true);
      subscribeSignal(demodPath(device, *demod, "timeconstant"), true);
      // The filter settings are subscribed without a wait for the server, which answers with their values: a
      // flush behind them has the server take them before the subscription returns, so that those values come
      // ahead of every sample it sends later. Coming after samples of the measurement, they would start its
      // spectra over and drop those samples, and a stream that had sent all it was going to send would never
      // bring the spectra to their length.
      flushSession();
    }
  }
  return BasicCoreModule::subscribeDetail(signal, internal);
}

void ZoomFFTModule::unsubscribeDetail(const PathSignalPair& signal, const std::shared_ptr<ModuleSigInfo>&,
                                      bool internal) {
  // Only giving up all signals of the node releases the filter subscriptions. The engine itself
  // stays until the next reset.
  if (internal || !isBlanketWildcard(signal.signal())) {
    return;
  }
  const std::string device = extractDeviceFromPath(signal.path());
  if (const auto demod = demodIndexOf(signal.path()); demod && *demod < demods_.size()) {
    demods_[*demod].subscribed = false;
    unsubscribeSignal(demodPath(device, *demod, "order"), true);
    unsubscribeSignal(demodPath(device, *demod, "timeconstant"), true);
  }
}

void ZoomFFTModule::resetState() {
  progress_ = 0;
  engines_.clear();
  // Samples converted before the reset belong to no engine of the new measurement.
  samples_.clear();
  ClientSession* session = client();
  if (!device_.empty() && session != nullptr) {
    // run looks engines up by lower-case path, so a device set as "DEV1" has to give keys such as
    // "/dev1/demods/0/sample".
    const std::string device = boost::algorithm::to_lower_copy(device_);
    for (uint64_t demod = 0; demod < demods_.size(); ++demod) {
      detail::DemodInfo& info = demods_[demod];
      if (!info.subscribed) {
        continue;
      }
      // Fetches the current filter settings, so a new engine does not depend on a change event to
      // learn them.
      info.timeConstant = session->getDouble(NodePath(demodPath(device, demod, "timeconstant")));
      info.order = static_cast<uint64_t>(session->getInt(NodePath(demodPath(device, demod, "order"))));
      engines_.emplace(demodPath(device, demod, "sample"),
                       std::make_shared<detail::BinaryFFT>(bit_, mode_, absolute_, overlap_, demod, info.timeConstant,
                                                           info.order, timeBase_, window_));
      LogRecord(Severity::debug) << "Will execute zoomFFT on following demodulator " << demod;
    }
    demodsPath_ = Pather("device", device).expand("/$device$/demods");
  }
  // Taken only after the session queries above, so readers are not held up while those run.
  std::lock_guard lock(readMutex);
  results_.clear();
  fftCount_ = 0;
}

}  // namespace oxmira
