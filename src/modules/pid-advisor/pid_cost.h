#pragma once
// The two costs the PID advisor hands to the simplex search. Both map a vector of trial values to
// a double; the terms that take part are chosen by a 4-bit mask (1 P, 2 I, 4 D, 8 derivative limit
// time constant), one vector element per set bit in that order.
//
// - Optimizer: model based. The closed loop of the trial gains (PidModel) is integrated for a step
//   and compared with a reference step response fixed at construction: the mean absolute
//   deviation. It also gives the start vector and an analytic first guess. Mask: `mode`.
// - Tuner: measured. The trial gains are written to the instrument's PID, its error stream is
//   averaged for `tunerAverageTime` and mean^2 + variance^2 is returned. Mask: `tunerMode`.
//
// Both watch an interrupt flag raised by other threads and end with VXInterruptException; both are
// copied into the search's function wrapper.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "modules/pid-advisor/pid_advisor_params.h"
#include "modules/pid-advisor/pid_device_params.h"
#include "utils/pather.h"

namespace oxmira {
class ClientSession;
}

namespace oxmira::detail {

// The mask's bits in the order of the vector's elements.
inline constexpr int64_t kMaskBits[] = {1, 2, 4, 8};

class Optimizer {
 public:
  // `wholeLoop` true: the loop gain around the whole ring with a unit feedback path.
  Optimizer(const DeviceParams& device, const PidAdvisorParams& params, const std::atomic<bool>& interrupt,
            bool wholeLoop);

  // Replaces p, i and d of the working copy by a first guess from the open loop's magnitude at the
  // effective target bandwidth.
  void guessInitVector();
  std::vector<double> getInitVector();
  // std::out_of_range for a vector shorter than the mask needs.
  double operator()(const std::vector<double>& values);

  const PidAdvisorParams& params() const { return params_; }
  double startTime() const { return startTime_; }
  double endTime() const { return endTime_; }
  double loopDelay() const { return loopDelay_; }
  const std::vector<std::pair<double, double>>& reference() const { return reference_; }

 private:
  DeviceParams device_;
  PidAdvisorParams params_;
  const std::atomic<bool>* interrupt_;
  double startTime_ = 0;
  double endTime_ = 0;
  uint64_t points_ = 250;
  std::vector<std::pair<double, double>> reference_;
  double loopDelay_ = 0;
  bool wholeLoop_;
};

class Tuner {
 public:
  // Subscribes the PID's error stream and sets its rate to `streamRate`.
  Tuner(ClientSession& session, const std::string& device, uint64_t index, const DeviceParams& deviceParams,
        const PidAdvisorParams& params, const std::atomic<bool>& interrupt, double streamRate = kTunerStreamRate);
  Tuner(const Tuner&) = delete;
  Tuner& operator=(const Tuner&) = delete;
  // Unsubscribes the error stream (a failure is logged).
  ~Tuner();

  // The gains the instrument holds now, in mask order.
  std::vector<double> getInitVector() const;
  double operator()(const std::vector<double>& values);

 private:
  std::string path(const char* relative) const;

  ClientSession* session_;
  std::string device_;
  uint64_t index_;
  Pather pather_;
  DeviceParams deviceParams_;
  PidAdvisorParams params_;
  const std::atomic<bool>* interrupt_;
};

}  // namespace oxmira::detail
