#pragma once
// ImpedanceModule: the module kind "impedanceModule". It performs the user compensation of an impedance
// analyser: the user mounts the standards (short, open, loads) one after the other and asks for each to be
// measured ("calibrate" with "step"); once every step the mode requires is measured ("status" equals
// "expectedstatus") the compensation is uploaded ("todevice"). "save" and "load" move a compensation between
// the instrument and a file. The mode INTERNAL measures the instrument's internal compensation.
//
// Threads: the change callbacks and the run loop run on the module thread; the internal sweeper runs on a
// thread of its own with a session cloned from the module's. The loop moves its state on and publishes
// "message" and "status" in one section under the module mutex; measuring, uploading and the file operations
// run outside it and stop when a caller queues a set (the frame's pending-request flag).

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/types/device_family.h"
#include "modules/common/basic_core_module.h"
#include "modules/impedance/calib_range.h"
#include "modules/impedance/calib_traces.h"
#include "utils/shared_only.h"

namespace oxmira {

class ClientSession;
class Pather;
class Sweeper;

class ImpedanceModule : public BasicCoreModule, public SharedOnly<ImpedanceModule> {
 public:
  // The steps of a compensation: 0 short (first load in LLL), 1 open (second load), 2 load (third load),
  // 3 high-impedance load. Bit i of the status stands for step i.
  enum CalibrationStep : int64_t { Short = 0, Open = 1, Load = 2, HighLoad = 3 };

  // What a run-loop state does: measuring a step, uploading, the file operations and the check of the
  // reference loads. The module's own work on the instrument is the default; tests put fakes in.
  class Operations {
   public:
    virtual ~Operations() = default;
    virtual bool calibrate(ImpedanceModule& module, CalibrationStep step, const std::atomic<bool>& stop) = 0;
    virtual bool toDevice(ImpedanceModule& module) = 0;
    virtual bool saveToFile(ImpedanceModule& module) = 0;
    virtual bool loadFromFile(ImpedanceModule& module) = 0;
    // Runs in the loop's section under the module mutex: adds messages, touches no session.
    virtual bool validateLoadValues(ImpedanceModule& module) = 0;
  };

  // The waits of a compensation step and of fetching the instrument's compensation; tests shorten them.
  struct Timings {
    std::chrono::milliseconds settle{500};    // after applying a range, before its sweep
    std::chrono::milliseconds poll{100};      // between looks at a running sweep
    std::chrono::milliseconds dataWait{500};  // for each block of the instrument's compensation data
  };

  ~ImpedanceModule() override;

  // Before the module runs.
  void setTimings(Timings timings) { timings_ = timings; }
  void setOperations(std::unique_ptr<Operations> operations);
  // The module's own operations on the instrument (the default).
  static std::unique_ptr<Operations> makeDeviceOperations();

  // The step bit set a mode requires, with the high-impedance load added to the modes with a load.
  static uint64_t expectedSteps(uint32_t mode, bool highImpedanceLoad);

  int64_t getCalibNextStep() const;
  std::pair<double, double> getLoad(size_t step) const;
  void handleMeasurementInputChanges();

  // ---- compensation steps (module thread) ----
  // Measures one step: one trace per range that needs it, under the step's temporary device settings. False
  // after a failure, an interruption by `interrupt` or a change of a watched instrument setting; the reason
  // is in the messages. Never throws.
  bool calibrate(CalibrationStep step, const std::atomic<bool>& interrupt);
  // Applies the range, sweeps and stores the result in trace `traceIndex`; progress counts `measuredCount`
  // of `traceTotal`. Failures throw; `VXInterruptException` when `interrupt` is raised during the sweep.
  bool measureCalibrationTrace(CalibrationStep step, size_t traceIndex, const detail::CalibRange& range,
                               bool twoTerminal, uint32_t& measuredCount, uint32_t traceTotal,
                               const std::atomic<bool>& interrupt, bool validate);
  // Sets the input ranges of `range` and limits the drive amplitude for a reference of `rRef` ohm; returns
  // the amplitude.
  double setCalibSettings(const detail::CalibRange& range, double rRef);
  // Reports the low-frequency resistance and reactance of a measured trace and, with `checkLoad`, throws
  // `Exception` when they do not fit the reference. May drop the open step from the compensation's mode.
  void validateTrace(const std::vector<double>& grid, const std::vector<double>& realz,
                     const std::vector<double>& imagz, std::pair<double, double> reference,
                     const std::vector<uint64_t>& flags, bool twoTerminal, bool checkLoad);
  bool isHighLoadCompensation() const;
  // The instrument settings a compensation must keep: remembered at its first step, checked at every later
  // one. `checkParamsChanged(true)` writes changed settings back and reports them (always false);
  // `checkParamsChanged(false)` invalidates the compensation on a change and returns true.
  void storeGlobalParams();
  bool checkParamsChanged(bool restore);
  void renderMessages(bool withProgress);
  // Module members the compensation steps read (tests set them directly on a module that does not run).
  void setCalibStep(int64_t step) { calibStep_ = step; }
  void setCurrentMode(uint32_t mode) { currentMode_ = mode; }
  void setCalibStatus(uint64_t status) { calibStatus_ = status; }
  void setInputsAreAux(bool voltage, bool current) {
    voltageInputIsAux_ = voltage;
    currentInputIsAux_ = current;
  }
  void setAppliedRanges(float current, float voltage) {
    measuredCurrentInputRange_ = current;
    measuredVoltageRange_ = voltage;
  }

  // Read access for the operations and tests (module thread, or after the module has stopped).
  const CalibTraces& calibTraces() const { return calibTraces_; }
  CalibTraces& calibTraces() { return calibTraces_; }
  detail::Messages& calibMessages() { return calibMessages_; }
  const std::vector<detail::CalibRange>& internalRanges() const { return internalRanges_; }
  const std::vector<detail::CalibRange>& userRanges() const { return userRanges_; }
  const std::vector<detail::CalibRange>& userHighLoadRanges() const { return userHighLoadRanges_; }
  const std::vector<std::complex<double>>& internalOpenTable() const { return internalOpenTable_; }
  DeviceFamily deviceFamily() const { return deviceFamily_; }
  const std::string& boardRevision() const { return boardRevision_; }
  const std::string& device() const { return device_; }
  uint32_t currentMode() const { return currentMode_; }
  uint64_t calibStatus() const { return calibStatus_; }
  double maxFrequency() const { return maxFrequency_; }
  double calibStart() const { return calibStart_; }
  double calibStop() const { return calibStop_; }
  int64_t calibPoints() const { return calibPoints_; }
  double internalOpenC() const { return internalOpenC_; }
  double internalExtraC() const { return internalExtraC_; }
  double internalOpenR() const { return internalOpenR_; }
  bool highImpedanceLoad() const { return highImpedanceLoad_; }
  bool currentInputIsAux() const { return currentInputIsAux_; }
  bool voltageInputIsAux() const { return voltageInputIsAux_; }
  int64_t lastImpedanceMode() const { return lastImpedanceMode_; }
  double savedAmplitude() const { return savedAmplitude_; }
  double savedOutputRange() const { return savedOutputRange_; }
  int32_t runState() const { return runState_; }
  void setCalibProgress(double progress) { calibProgress_ = progress; }
  const std::shared_ptr<Sweeper>& internalSweeper() const { return internalSweeper_; }
  ClientSession& client() const;

  // The open-reference tables of the internal compensation, 201 points from 80 Hz to 10 MHz.
  static const std::vector<double>& openReferenceReal(bool revision13);
  static const std::vector<double>& openReferenceImag(bool revision13);
  // The frequency up to which the smoothed magnitude of a measured load impedance z over the grid f stays
  // within 0.9996 of its peak, searched at and below `defaultLimit`; `defaultLimit` when z is unusable, covers
  // less than a decade there or does not fall off.
  // Recomputes the 2-terminal or 4-terminal frequency-limit table of `data` from its load traces, for a sweep
  // ending at `sweepStop`; true when it replaced the table. Every problem is logged and leaves the table.
  static bool findFreqLimitsMinRange(CalibTraces& data, bool twoTerminal, double sweepStop);
  static double computeFreqLimitsMinRange(const std::vector<std::complex<double>>& z, const std::vector<double>& f,
                                          double defaultLimit);

 protected:
  ImpedanceModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, const std::string& directory,
                  const std::string& sessionDirectory);

  void pre() override;
  void run() override;
  double doProgress() const override { return calibProgress_; }
  // The internal sweeper, which a connect() makes live again before this module's thread.
  std::vector<CoreModule*> innerModules() override;

 private:
  friend class SharedOnly<ImpedanceModule>;
  class DeviceOperations;

  enum RunState : int32_t {
    Idle = 0,
    MeasureInternal = 1,
    StepDoneInternal = 2,
    MeasureUser = 3,
    StepDoneUser = 4,
    Transfer = 5,
    TransferDone = 6,
    SaveFile = 7,
    SaveDone = 8,
    LoadFile = 9,
    LoadDone = 10,
    Aborted = 11,
  };

  void registerParameters();

  // Change callbacks.
  void onChangeDevice();
  void onChangeCalibrationMode();
  void invalidateCalibrationStep0() { calibStatus_ &= ~uint64_t{1}; }
  void invalidateCalibrationStep1() { calibStatus_ &= ~uint64_t{2}; }
  void invalidateCalibrationStep2() { calibStatus_ &= ~uint64_t{4}; }
  void invalidateCalibrationStep3() { calibStatus_ &= ~uint64_t{8}; }
  void onChangeCompensationSettings();
  void onChangeCalibrationPrecision();

  // Calibration conditions of the device's family.
  void initialzeCalibCondition();
  void initialzeDevTypeDependingNodes();

  // Run loop.
  void transferAndHandleDeviceNodeChanges();
  void measureStep(const Pather& pather);
  void resetCompensationData(const Pather& pather);
  void restoreOutput(const Pather& pather);
  void advanceState();
  // Publishes a step's progress under the module mutex.
  void publishProgress(double progress);
  // The result of the sweep just run, copied into trace `traceIndex`.
  void storeSweep(CalibrationStep step, size_t traceIndex, const detail::CalibRange& range, bool twoTerminal,
                  double amplitude, bool validate);

  // The instrument settings remembered at the first step of a compensation.
  struct GlobalParams {
    int64_t mode = 0;
    int64_t autoRange = 0;
    double cableLength = 0;
    int64_t internalEnable = 0;
    int64_t userEnable = 0;
    bool voltageInvert = false;
    bool currentInvert = false;
    uint32_t voltageInput = 0;
    uint32_t currentInput = 0;
  };

  std::unique_ptr<Operations> operations_;
  Timings timings_;
  GlobalParams globalParams_;
  int32_t runState_ = Idle;
  std::vector<detail::CalibRange> internalRanges_;
  std::vector<detail::CalibRange> userRanges_;
  std::vector<detail::CalibRange> userHighLoadRanges_;
  DeviceFamily deviceFamily_ = DeviceFamily::None;
  std::string boardRevision_;
  double maxFrequency_ = 1e12;
  detail::Messages calibMessages_;
  std::string device_;
  std::vector<std::complex<double>> internalOpenTable_;
  bool calibrateRequest_ = false;
  uint64_t calibStatus_ = 0;
  uint32_t currentMode_ = ImpedanceCalibModeNone;
  int64_t calibStep_ = 0;
  std::pair<double, double> loads_[4] = {{10, 0}, {100000, 6.57e-15}, {1000, 6.57e-15}, {1000000, 6.57e-15}};
  bool toDeviceRequest_ = false;
  double calibStart_ = 0;
  double calibStop_ = 0;
  int64_t calibPoints_ = 201;
  double internalOpenC_ = 6.3e-14;
  double internalExtraC_ = 6.57e-15;
  double internalResistanceOffset_ = 0;
  double internalOpenR_ = 1e10;
  uint32_t voltageInputSelect_ = 0;
  uint32_t currentInputSelect_ = 0;
  bool currentInputIsAux_ = false;
  bool voltageInputIsAux_ = false;
  uint32_t calibOutputChannel_ = 0;
  bool voltageInvert_ = false;
  bool currentInvert_ = false;
  int64_t voltageDemod_ = 2;
  int64_t currentDemod_ = 0;
  int64_t outputDemod_ = 0;
  int64_t signalOutput_ = 0;
  bool validateTraces_ = true;
  int64_t lastImpedanceMode_ = 0;
  int32_t calibPrecision_ = 0;
  bool highImpedanceLoad_ = false;
  CalibTraces calibTraces_;
  std::atomic<double> calibProgress_{0.0};
  float measuredCurrentInputRange_ = 0;
  float measuredVoltageRange_ = 0;
  double savedAmplitude_ = 0;
  double savedOutputRange_ = 1;

  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamInt> calibrateParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> stepParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamInt> statusParam_;
  std::shared_ptr<ModuleParamDouble> loadRParams_[4];
  std::shared_ptr<ModuleParamDouble> loadCParams_[4];
  std::shared_ptr<ModuleParamDouble> freqStartParam_;
  std::shared_ptr<ModuleParamDouble> freqStopParam_;
  std::shared_ptr<ModuleParamInt> sampleCountParam_;
  std::shared_ptr<ModuleParamInt> highImpedanceLoadParam_;
  std::shared_ptr<ModuleParamInt> expectedStatusParam_;
  std::shared_ptr<ModuleParamString> messageParam_;
  std::shared_ptr<ModuleParamString> commentParam_;
  std::shared_ptr<ModuleParamInt> validationParam_;
  std::shared_ptr<ModuleParamInt> precisionParam_;
  std::shared_ptr<ModuleParamInt> toDeviceParam_;
  std::shared_ptr<ModuleParamDouble> progressParam_;
  std::shared_ptr<ModuleParamInt> saveParam_;
  std::shared_ptr<ModuleParamInt> loadParam_;
  std::shared_ptr<ModuleParamString> filenameParam_;
  std::shared_ptr<ModuleParamString> pathParam_;

  std::shared_ptr<ModuleSession> clonedSession_;
  std::shared_ptr<Sweeper> internalSweeper_;
};

}  // namespace oxmira
