#pragma once
// ZoomFFTModule: the module kind "zoomFFT". A caller subscribes demodulator sample nodes
// (/devN/demods/M/sample) of the device named by `device`; the module keeps one FFT engine per demodulator,
// feeds it the samples it polls and publishes each spectrum as a spectrum wave under the sample node's path.
// The first spectra of a measurement are short (16 points) and double in length until 2^`bit` points; from
// then on full spectra follow as often as `overlap` allows, each counting as one loop, and without `endless`
// the module finishes after `loopcount` of them.
//
// Limits: `bit` 0 to 24 and `mode` 0 to 4 (clamped), `overlap` 0 to 0.99 (clamped and written back), an
// unknown `window` is refused at the set. Nothing a caller sets ends the module thread.
//
// Threads: the module thread owns the engines and writes the results only under the read mutex (a leaf).
// While the module runs, a reader hands its tree over and waits for the module thread to swap the results in;
// after finish a reader copies the results under the read mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "device/types/device_type.h"
#include "modules/common/saving_core_module.h"
#include "modules/common/demodulator_filter.h"
#include "modules/common/fft_window.h"
#include "modules/common/kvt_event_processor.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/vx_node.h"
#include "utils/shared_only.h"

struct VXEvent;

namespace oxmira {

class ClientSession;

namespace detail {
class BinaryFFT;
}  // namespace detail

// The waits of the zoom FFT module; fixed by the design, injectable for tests.
struct ZoomFFTTimings {
  // the step's wait while finished or without device
  std::chrono::milliseconds idle{10};
  // the poll for one event
  std::chrono::milliseconds poll{500};
  // the step's wait after a poll without event
  std::chrono::milliseconds noEvent{1};
  // a reader's wait for the hand-over
  std::chrono::milliseconds read{8000};
};

class ZoomFFTModule : public SavingCoreModule, public SharedOnly<ZoomFFTModule> {
 public:
  // The largest `bit` (spectra of 2^24 points) and `mode`.
  static constexpr int64_t kMaxBit = 24;
  static constexpr int64_t kMaxMode = 4;
  // Demodulator indices above this are refused at the subscription.
  static constexpr uint64_t kMaxDemodIndex = 1023;

  ~ZoomFFTModule() override;

  // Set before the module runs.
  void setTimings(ZoomFFTTimings timings) { timings_ = timings; }

 protected:
  ZoomFFTModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, const std::string& directory,
                const std::string& sessionDirectory);

  void run() override;
  double doProgress() const override { return progress_.load(); }
  bool doTimestamp(uint64_t& timestamp) override;
  void readSpecifics(CoreNodeTree& tree) override;
  void subscribePrepare() override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(const PathSignalPair& signal, bool internal) override;
  void unsubscribeDetail(const PathSignalPair& signal, const std::shared_ptr<ModuleSigInfo>& info,
                         bool internal) override;
  void resetState() override;

 private:
  friend class SharedOnly<ZoomFFTModule>;

  ClientSession* client() const;
  // The session's flush; its failure is logged ("Flush command failed.") and nothing more.
  void flushSession();
  void onChangeDevice();
  void onChangeOverlap();
  void onChangeWindow();
  // The demodulator index of a sample path of a subscription, when it is one.
  std::optional<uint64_t> demodIndexOf(const std::string& path) const;
  void processSamples(detail::BinaryFFT& engine, const std::string& path, const VXEvent& event);
  void publishSpectrum(detail::BinaryFFT& engine, const std::string& path);
  void processFilterChange(const std::string& path, const VXEvent& event);
  void serveRead();

  std::string device_;
  uint64_t bit_ = 15;
  double overlap_ = 0;
  uint64_t mode_ = 0;
  uint64_t loopCount_ = 1;
  bool endless_ = false;
  bool absolute_ = false;
  double settlingTime_ = 0;
  double settlingTc_ = 0;
  FftWindowType window_ = FftWindowType::Hann;

  // The polled events, with demodulator vectors of the newest family as the samples they hold.
  std::shared_ptr<DynamicVxEventAllocator> allocator_ = DynamicVxEventAllocator::create();
  detail::KvtSampleSource samples_;
  double timeBase_ = kDefaultTimeBase;
  DeviceType deviceType_;
  std::vector<detail::DemodInfo> demods_;
  std::map<std::string, std::shared_ptr<detail::BinaryFFT>> engines_;
  std::string demodsPath_;
  // Written by the module thread under readMutex only.
  CoreNodeTree results_;
  CoreNodeTree transfer_;
  uint64_t fftCount_ = 0;
  bool chunkDone_ = true;
  // The module subscribes the filter settings of a demodulator it was asked to subscribe.
  bool subscribingDetails_ = false;
  std::atomic<double> progress_{0};
  std::atomic<uint64_t> lastTimestamp_{0};
  ZoomFFTTimings timings_;

  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> bitParam_;
  std::shared_ptr<ModuleParamDouble> overlapParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamInt> loopCountParam_;
  std::shared_ptr<ModuleParamInt> endlessParam_;
  std::shared_ptr<ModuleParamInt> absoluteParam_;
  std::shared_ptr<ModuleParamDouble> settlingTimeParam_;
  std::shared_ptr<ModuleParamDouble> settlingTcParam_;
  std::shared_ptr<ModuleParamInt> windowParam_;
};

}  // namespace oxmira
