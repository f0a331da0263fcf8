#pragma once
// PrecompAdvisor: the module kind "precompensationAdvisor". It simulates the precompensation
// filters of an AWG output (eight exponentials, a high-pass, a bounce and a FIR filter) on a test
// signal: a step, an impulse, a vector of the user's resampled to the sample clock, or a wave read
// back from the instrument's AWG. Every filter setting is replaced by the nearest one the
// instrument realises; the module publishes the test signal, the signal with the filters
// ("forwardwave"), the signal through their inverses ("backwardwave") and the chain's latency.
// It reads the instrument's sample clock and AWG waves and writes nothing to it.
//
// Threads: everything runs on the module thread; the change handlers recompute the waves at once.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/common/basic_core_module.h"
#include "modules/pid-advisor/precomp_awg_import.h"
#include "modules/pid-advisor/precomp_filters.h"
#include "utils/shared_only.h"

namespace oxmira {

class ClientSession;
class CoreNodeTree;

class PrecompAdvisor : public BasicCoreModule, public SharedOnly<PrecompAdvisor> {
 public:
  ~PrecompAdvisor() override;

 protected:
  PrecompAdvisor(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, const std::string& directory,
                 const std::string& sessionDirectory);

  void run() override;
  double doProgress() const override { return 0.5; }

 private:
  friend class SharedOnly<PrecompAdvisor>;

  void registerParameters();
  detail::PrecompSettings settings() const;
  double fs() const;

  // Change handlers.
  void recalculateResponse();
  void onChangeExpFilterParam();
  void onChangeHighPFilterParam();
  void onChangeBounceFilterParam();
  void onChangeFIRParam();
  void onChangePlotParam();
  void onChangeAWGIndex();
  void onChangeWaveIndex();
  void onChangeLatencyEnable();
  void onChangeSamplingFreq();
  void onChangeDevice();

  // Test signals.
  void clampPlotPointsNoCallback();
  void createStepSignal(bool impulse);
  bool createSignalFromInputVector();
  void createAWGSignal();
  void storeWave(ModuleParamCoreAdvisorWave& param, const std::vector<double>& grid, const std::vector<double>& x);

  void applyFilters();
  void calcLatency();
  void LatencySimulation();

  // AWG wave import.
  ClientSession* client() const;
  std::string awgPath(const char* path) const;
  // The subscriptions and value requests of the sample clock and the AWG waves travel on the stream
  // connection: a change handler defers them to the module's step.
  void forceAWGDescUpdate();
  void followSampleClock();
  // The sample clock's value as an event of the module's stream (module step).
  void requestSampleClock();
  void followAwgWaves();
  void requestAwgWaves();
  void checkAWGWaveChanges(const CoreNodeTree& tree);
  void updateAWGWave(const detail::AwgWaveDescriptor& wave);

  std::vector<double> awgWave_;
  // The initial wave and the forward wave's signal as last published.
  std::vector<double> initialGrid_;
  std::vector<double> initialX_;
  std::vector<double> forwardX_;

  std::array<std::shared_ptr<ModuleParamInt>, detail::kPrecompExponentials> expEnableParams_;
  std::array<std::shared_ptr<ModuleParamDouble>, detail::kPrecompExponentials> expTimeConstantParams_;
  std::array<std::shared_ptr<ModuleParamDouble>, detail::kPrecompExponentials> expAmplitudeParams_;
  std::shared_ptr<ModuleParamInt> highPassEnableParam_;
  std::shared_ptr<ModuleParamDouble> highPassTimeConstantParam_;
  std::shared_ptr<ModuleParamInt> bounceEnableParam_;
  std::shared_ptr<ModuleParamDouble> bounceDelayParam_;
  std::shared_ptr<ModuleParamDouble> bounceAmplitudeParam_;
  std::shared_ptr<ModuleParamInt> firEnableParam_;
  std::shared_ptr<ModuleParamVector<double>> firCoefficientsParam_;
  std::shared_ptr<ModuleParamVector<double>> inputVectorParam_;
  std::shared_ptr<ModuleParamDouble> inputSamplingFreqParam_;
  std::shared_ptr<ModuleParamDouble> inputDelayParam_;
  std::shared_ptr<ModuleParamDouble> inputGainParam_;
  std::shared_ptr<ModuleParamDouble> inputOffsetParam_;
  std::shared_ptr<ModuleParamString> statusParam_;
  std::shared_ptr<ModuleParamInt> lengthParam_;
  std::shared_ptr<ModuleParamInt> sourceParam_;
  std::shared_ptr<ModuleParamInt> awgIndexParam_;
  std::shared_ptr<ModuleParamInt> waveIndexParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> initialWaveParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> forwardWaveParam_;
  std::shared_ptr<ModuleParamCoreAdvisorWave> backwardWaveParam_;
  std::shared_ptr<ModuleParamInt> latencyEnableParam_;
  std::shared_ptr<ModuleParamDouble> latencyValueParam_;
  std::shared_ptr<ModuleParamDouble> samplingFreqParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  // The paths the module's step subscribed for the sample clock and the AWG waves.
  std::string followedClock_;
  std::string followedDescriptors_;
};

}  // namespace oxmira
