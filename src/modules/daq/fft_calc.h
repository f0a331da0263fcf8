#pragma once
// The FFT worker of the data acquisition module. Frames that carry spectrum requests leave the module thread
// through `FftCalc::addRequest`; the worker thread ("FFTCalc") transforms every requested signal of a frame
// with the signal's own `RawFft` (plans and windows kept between frames) and passes the frame on to the ready
// queue, from which the output handler builds the grids.
//
// Threads: the module thread calls `addRequest`, `clearQueue`, `start`, `requestStop` and `stop`; the worker
// runs `run`. They share only the two queues (each behind its own mutex) and the frames passed through them.

#include <chrono>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "modules/common/fft_window.h"
#include "modules/daq/meta_data_queues.h"
#include "threading/runnable.h"
#include "utils/shared_only.h"

namespace oxmira {

class ExceptionCarrier;

namespace detail {

// One transform: a window, no scaling of the bins (the factor and the window's noise bandwidth are returned).
class RawFftInterface {
 public:
  virtual ~RawFftInterface() = default;
  // n samples of x (and of y for a complex transform) into n bins (complex) or n / 2 + 1 bins (real and
  // phase). A phase is unwrapped and detrended first. The spans hold at least n values.
  virtual void doFFT(uint64_t n, std::span<const double> x, std::span<const double> y, bool complex, bool phase,
                     bool powerCompensation, FftWindowType windowType, std::vector<std::complex<double>>& result,
                     double& fftFactor, double& nenbw) = 0;

  static std::unique_ptr<RawFftInterface> create();
};

class RawFft final : public RawFftInterface {
 public:
  void doFFT(uint64_t n, std::span<const double> x, std::span<const double> y, bool complex, bool phase,
             bool powerCompensation, FftWindowType windowType, std::vector<std::complex<double>>& result,
             double& fftFactor, double& nenbw) override;

 private:
  ComplexToComplexDoubleFft complexPlan_;
  RealToComplexDoubleFft realPlan_;
  FftWindowCache windows_;
};

// Transforms every request of one frame in place; the frame's requests carry their results afterwards.
void calculateFrameSpectra(TriggerMetaData& frame, std::map<std::string, std::shared_ptr<RawFftInterface>>& cache);

class FftCalc : public Runnable, public SharedOnly<FftCalc> {
 public:
  static constexpr std::chrono::milliseconds kJoinTimeout{10000};

  ~FftCalc() override;

  // Queues a frame, dropping the oldest so that at most `limit` wait. The caller starts the worker when it is
  // not running.
  void addRequest(const TriggerMetaDataPtr& frame, size_t limit);
  void clearQueue();
  void requestStop() override;
  void stop() override;

 protected:
  void run() override;

 private:
  friend class SharedOnly<FftCalc>;
  FftCalc(std::shared_ptr<MetaDataReadyQueue> ready, ExceptionCarrier& carrier,
          std::chrono::milliseconds joinTimeout = kJoinTimeout);

  MetaDataProcessingQueue processing_;
  std::shared_ptr<MetaDataReadyQueue> ready_;
  std::map<std::string, std::shared_ptr<RawFftInterface>> transforms_;
};

}  // namespace detail

}  // namespace oxmira
