#pragma once
// PidAdvisor: the module kind "pidAdvisor". It models one PID controller (or, with the type "pll",
// one phase-locked loop) of an instrument as a ring of transfer functions, fits the gains to a
// target bandwidth ("calculate"), tunes them on the running instrument ("tune"), publishes Bode
// and step responses with bandwidth, phase margin and stability ("response", or after every
// parameter change while "auto" is 1), follows the PID wiring on the instrument, and writes the
// advised settings to it ("todevice").
//
// Threads: everything runs on the module thread. The run loop takes requests and publishes results
// in sections under the module mutex; tuning, advice, responses and the device writes run outside
// it and stop when a caller queues a set (the frame's pending-request flag).

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/common/basic_core_module.h"
#include "modules/pid-advisor/pid_advisor_params.h"
#include "modules/pid-advisor/pid_device_params.h"
#include "utils/shared_only.h"

namespace oxmira {

class ClientSession;

namespace detail {
// What `PidAdvisor::readDeviceNodes` has read so far.
struct WiringRead {
  // 0: the device type; 1: the minimum time constant; 2 to 5: input, output and their channels.
  size_t next = 0;
  double minTimeConstant = 0;
  std::array<int64_t, 4> wiring{};
};
}  // namespace detail

class PidAdvisor : public BasicCoreModule, public SharedOnly<PidAdvisor> {
 public:
  ~PidAdvisor() override;

  // PLL gain quantisation, in place: the nearest gain the instrument's PLL realises.
  static void nx4P(double& x);
  static void nx4I(double& x);
  static void nx4D(double& x);

  // The simplex searches of advice and tuning stop after this many iterations (100000; tests take
  // fewer). Set before the module runs.
  void setIterationLimit(uint64_t limit) { iterationLimit_ = limit; }
  // The rate the tuning sets on the PID's error stream, in samples per second (220000; tests of builds that
  // decode slowly take less). Set before the module runs.
  void setTunerStreamRate(double rate) { tunerStreamRate_ = rate; }

 protected:
  PidAdvisor(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, const std::string& directory,
             const std::string& sessionDirectory);

  void run() override;
  double doProgress() const override;
  void resetState() override { paramsChanged_ = true; }

 private:
  friend class SharedOnly<PidAdvisor>;

  enum Stage : int64_t {
    Idle = 0,
    Tuning = 1,
    Advising = 2,
    Responding = 3,
    AutoResponding = 4,
    Publishing = 5,
    WritingToDevice = 6,
    Failed = 7,
  };

  void registerParameters();
  // The run loop's section under the module mutex; false when the loop should sleep 100 ms.
  bool takeRequests();
  void publish();

  // Change callbacks.
  void forceGuessRestart();
  void onChangeType();
  void onChangeP();
  void onChangeI();
  void onChangeD();
  void onChangeT();
  void onChangeDevice();
  void onChangeIndex();
  // Leaves the read of the device type and of the wiring to the module's step.
  void deferDeviceRead();
  // Module step, one round trip a slice: the device type, then the wiring of the selected PID (or PLL), taken
  // over once all of it has been read. True when done.
  bool readDeviceNodes(detail::WiringRead& read);
  // A new device: its type is read again.
  void forgetDeviceType();
  // Module step, one round trip a slice: unsubscribes the wiring followed before, then subscribes the PID (or
  // PLL) wiring of the device set last (`wanted`: the paths still to subscribe, made once the old are gone).
  // True when done.
  bool followDeviceNodes(std::optional<std::vector<std::string>>& wanted);

  // Device link.
  ClientSession& client() const;
  const detail::DeviceParams& getDeviceParams();
  void checkDeviceNodeChange();
  void updatePidParam(double minTimeConstant, int64_t input, int64_t output, int64_t inputChannel,
                      int64_t outputChannel);
  void updatePllParam(bool autoTimeConstant);
  bool toDevice();
  bool pllMode() const { return detail::isPllType(params_.type); }
  // A template expanded for "device" and "index" (or "*").
  std::string expand(const std::string& path, const std::string& index) const;

  // Steps.
  bool tune();
  bool advise();
  bool response();
  // Writes gains (in the order of the tuner's mask) to the instrument's PID and to the parameters.
  void writeTunedGains(const std::vector<double>& gains);
  void updateGrids(double delay, double tauSum);
  // Clamps a nonzero derivative limit time constant to what the PID's rate allows.
  static double clampDLimit(double value, double maxPidRate);

  uint64_t iterationLimit_ = 100000;
  double tunerStreamRate_ = detail::kTunerStreamRate;
  int64_t stage_ = Idle;
  // The device type as the device reports it, read once per device; `cachedDeviceType_` is the type whose
  // parameters apply ("NX4MAK" for an NX4 device in PLL mode), made from it again when the controller type
  // changes.
  std::string deviceTypeRead_;
  std::string cachedDeviceType_;
  // The paths `followDeviceNodes` subscribed.
  std::vector<std::string> followedPaths_;
  bool isNx4_ = false;
  detail::DeviceParams deviceParams_;
  detail::PidAdvisorParams params_;
  std::vector<double> frequencyGrid_;
  std::vector<double> timeGrid_;
  double closedLoopBandwidth_ = 0;
  bool targetFail_ = false;
  double phaseMargin_ = 0;
  double phaseMarginTarget_ = 60;
  double phaseMarginFrequency_ = 0;
  bool stable_ = false;
  std::vector<double> bodeMagnitude_;
  std::vector<double> bodePhase_;
  std::vector<std::complex<double>> frequencyResponse_;
  std::vector<std::pair<double, double>> stepResponse_;
  bool paramsChanged_ = false;
  bool calculateRequested_ = false;
  bool responseRequested_ = false;

  std::shared_ptr<ModuleParamInt> tfInputParam_;
  std::shared_ptr<ModuleParamInt> tfOutputParam_;
  std::shared_ptr<ModuleParamInt> tfClosedLoopParam_;
  std::shared_ptr<ModuleParamString> typeParam_;
  std::shared_ptr<ModuleParamDouble> pParam_;
  std::shared_ptr<ModuleParamDouble> iParam_;
  std::shared_ptr<ModuleParamDouble> dParam_;
  std::shared_ptr<ModuleParamDouble> dLimitParam_;
  std::shared_ptr<ModuleParamDouble> rateParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamDouble> targetBwParam_;
  std::shared_ptr<ModuleParamInt> autoBwParam_;
  std::shared_ptr<ModuleParamInt> autoLimitParam_;
  std::shared_ptr<ModuleParamDouble> demodTimeConstantParam_;
  std::shared_ptr<ModuleParamInt> demodOrderParam_;
  std::shared_ptr<ModuleParamInt> demodHarmonicParam_;
  std::shared_ptr<ModuleParamInt> dutSourceParam_;
  std::shared_ptr<ModuleParamDouble> dutDelayParam_;
  std::shared_ptr<ModuleParamDouble> dutGainParam_;
  std::shared_ptr<ModuleParamDouble> dutBwParam_;
  std::shared_ptr<ModuleParamDouble> dutFcenterParam_;
  std::shared_ptr<ModuleParamDouble> dutDampingParam_;
  std::shared_ptr<ModuleParamDouble> dutQParam_;
  std::shared_ptr<ModuleParamDouble> freqStartParam_;
  std::shared_ptr<ModuleParamDouble> freqStopParam_;
  std::shared_ptr<ModuleParamDouble> timeStartParam_;
  std::shared_ptr<ModuleParamDouble> timeStopParam_;
  std::shared_ptr<ModuleParamDouble> bwParam_;
  std::shared_ptr<ModuleParamInt> targetFailParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bodeParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> impulseParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> stepParam_;
  std::shared_ptr<ModuleParamDouble> pmParam_;
  std::shared_ptr<ModuleParamDouble> pmFreqParam_;
  std::shared_ptr<ModuleParamInt> stableParam_;
  std::shared_ptr<ModuleParamInt> autoParam_;
  std::shared_ptr<ModuleParamInt> calculateParam_;
  std::shared_ptr<ModuleParamInt> tuneParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> indexParam_;
  std::shared_ptr<ModuleParamDouble> progressParam_;
  std::shared_ptr<ModuleParamInt> advancedModeParam_;
  std::shared_ptr<ModuleParamInt> responseParam_;
  std::shared_ptr<ModuleParamInt> toDeviceParam_;
  std::shared_ptr<ModuleParamInt> tunerModeParam_;
  std::shared_ptr<ModuleParamDouble> tunerAverageTimeParam_;
};

}  // namespace oxmira
