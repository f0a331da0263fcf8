#pragma once
// PllAdvisor: the module kind "pllAdvisor". It models an instrument's phase-locked loop in
// discrete time (detail::PllModel). Set the gains, demodulator bandwidth, filter order and rate to
// read the closed-loop response ("bode"), bandwidth, phase margin and stability; or set "targetbw"
// and "calculate" to 1 for advice: demodulator bandwidth, loop rate and PI gains for that bandwidth,
// published with their response. The module never talks to an instrument.
//
// Threads: everything runs on the module thread. Requests are taken, settings compared and results
// published under the module mutex; advice and response run outside it. A failing advice or
// response is logged and ends the request; the module goes on.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/common/basic_core_module.h"
#include "utils/shared_only.h"

namespace oxmira {

class PllAdvisor : public BasicCoreModule, public SharedOnly<PllAdvisor> {
 public:
  ~PllAdvisor() override;

 protected:
  PllAdvisor(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, const std::string& directory,
             const std::string& sessionDirectory);

  void run() override;
  double doProgress() const override { return 0.0; }

 private:
  friend class SharedOnly<PllAdvisor>;
  friend class PllAdvisorProbe;

  enum State : int64_t { Idle = 0, AdviceRequested = 1, ResponsePending = 2, ResultsReady = 3 };

  void registerParameters();
  // Under the module mutex: takes a request or a changed setting, or publishes.
  void takeRequests();
  bool settingsChanged() const;
  void adoptSettings();
  void publish();
  // The settings as the parameters hold them when a request or change is taken.
  struct Settings {
    double p, i, d, rate, demodBw;
    int64_t order;
    double targetBw;
  };
  Settings settingsNow() const;

  // Demodulator bandwidth, rate and PI gains for the target bandwidth and filter order.
  void advise();
  // Closed-loop response, bandwidth and phase margin of the working settings.
  void response();

  // Working values (loop units for the gains).
  double targetBandwidth_ = 10000;
  int64_t order_ = 1;
  double stabilityThreshold_ = 60.0;
  int64_t mode_ = 0;
  double q_ = 1000;
  double center_ = 1e7;
  double demodBandwidth_ = 20000;
  double p_ = 1.0;
  double i_ = 0;
  double d_ = 0;
  double rate_ = 0;
  uint64_t rateExponent_ = 0;
  double loopBandwidth_ = 0;
  double phaseMargin_ = 0;
  double phaseMarginFrequency_ = 0;
  bool stable_ = false;
  std::vector<double> grid_;
  std::vector<double> real_;
  std::vector<double> imag_;
  int64_t state_ = Idle;
  bool adviceRequested_ = false;
  Settings taken_{};

  std::shared_ptr<ModuleParamDouble> pParam_;
  std::shared_ptr<ModuleParamDouble> iParam_;
  std::shared_ptr<ModuleParamDouble> dParam_;
  std::shared_ptr<ModuleParamDouble> targetBwParam_;
  std::shared_ptr<ModuleParamDouble> demodBwParam_;
  std::shared_ptr<ModuleParamDouble> centerParam_;
  std::shared_ptr<ModuleParamInt> orderParam_;
  std::shared_ptr<ModuleParamDouble> rateParam_;
  std::shared_ptr<ModuleParamDouble> pllBwParam_;
  std::shared_ptr<ModuleParamDouble> pmParam_;
  std::shared_ptr<ModuleParamDouble> pmFreqParam_;
  std::shared_ptr<ModuleParamInt> calculateParam_;
  std::shared_ptr<ModuleParamInt> targetFailParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bodeParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamDouble> qParam_;
  std::shared_ptr<ModuleParamInt> stableParam_;
};

}  // namespace oxmira
