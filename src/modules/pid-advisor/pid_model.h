#pragma once
// The PID advisor's linear model of one control loop: a ring of five continuous-time blocks, each
// with its dead time, built from the family's device parameters and the advisor parameters:
//
//   0 input path -> 1 demodulator filter -> 2 PID -> 3 output path -> 4 device under test -> 0
//
//   PidModel model(deviceParams, advisorParams);
//   TransferFn loop = model.openPathTf(true);     // PID, output, DUT, input, demodulator
//   TransferFn closed = feedback(pade(loop), pade(model.feedbackPathTf(true)));
//
// The model also records the sum of its low-pass time constants and its slowest low-pass (time
// constant and order) with the number of integrators of the DUT model. It is a value: built anew
// whenever the parameters may have changed, used on one thread. The constructor checks no
// coefficient: zero bandwidths give infinite or undefined coefficients.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "modules/common/transfer_fn.h"
#include "modules/pid-advisor/pid_advisor_params.h"
#include "modules/pid-advisor/pid_device_params.h"

namespace oxmira::detail {

class PidModel {
 public:
  static constexpr size_t kBlocks = 5;

  // Exception "Invalid or not yet supported pid input (output) signal index ..." for a selector
  // that the family's tables lack.
  PidModel(const DeviceParams& device, const PidAdvisorParams& params);

  // Exception "Unknown system index in PID model." from 5 on.
  const TransferFn& getSystemByIdx(size_t index) const;
  // The blocks after `first` up to `last` around the ring (the whole ring for first == last).
  static std::vector<size_t> getForwardRange(size_t first, size_t last);
  // The blocks the forward range leaves out, in loop order.
  static std::vector<size_t> getFeedbackRange(size_t first, size_t last);
  PidInputSignalType_enum getInputSignalType(int64_t selector) const;
  PidOutputSignalType_enum getOutputSignalType(int64_t selector) const;
  // Series connection of the forward (feedback) range; `wholeLoop` takes blocks 1 to 1, otherwise
  // tfInput to tfOutput. Dead times add and stay dead times.
  TransferFn openPathTf(bool wholeLoop) const;
  TransferFn feedbackPathTf(bool wholeLoop) const;

  const PidAdvisorParams& params() const { return params_; }
  double timeConstantSum() const { return timeConstantSum_; }
  double dominantTimeConstant() const { return dominantTimeConstant_; }
  uint64_t dominantOrder() const { return dominantOrder_; }
  uint64_t integratorOrder() const { return integratorOrder_; }

 private:
  void dominantCandidate(double tau, uint64_t order);
  TransferFn series(const std::vector<size_t>& blocks) const;

  DeviceParams device_;
  PidAdvisorParams params_;
  double timeConstantSum_ = 0;
  double dominantTimeConstant_ = 0;
  uint64_t dominantOrder_ = 1;
  uint64_t integratorOrder_ = 0;
  std::vector<TransferFn> systems_;
};

// Exception "The loop model has coefficients that are not finite." for a NaN or infinite
// coefficient or dead time: such a loop is never integrated or sampled.
void requireFiniteTf(const TransferFn& g);

}  // namespace oxmira::detail
