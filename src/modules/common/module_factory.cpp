/*
 * Turns a module kind into a module object and starts it. buildModule uses the kind's number as an
 * index into a table of function pointers and calls the maker found there; makeModule passes the
 * result to startModule. The table is filled on first use and only read afterwards. Its makers
 * share one signature, so a module that needs more arguments has a wrapper that supplies them. The
 * recorder with a caller's own time and flags goes round the table but also ends in startModule.
 * DefaultModuleFactory offers makeModule as a virtual call, which the timeline's maker hands on.
 */
#include "modules/common/module_factory.h"

#include <array>

#include "errors/exception.h"
#include "modules/awg/awg_module.h"
#include "modules/common/core_module.h"
#include "modules/common/save_engine.h"
#include "modules/daq/data_acquisition_module.h"
#include "modules/daq/data_streaming_module.h"
#include "modules/impedance/impedance_module.h"
#include "modules/multi-device-sync/multi_device_sync_module.h"
#include "modules/device-settings/device_settings_save.h"
#include "modules/pid-advisor/pid_advisor.h"
#include "modules/pid-advisor/pll_advisor.h"
#include "modules/pid-advisor/precomp_advisor.h"
#include "modules/recorder/recorder_module.h"
#include "modules/scope/scope_module.h"
#include "modules/sweeper/sweeper.h"
#include "modules/quantum-analyzer/quantum_analyzer_module.h"
#include "modules/timeline/timeline_module.h"
#include "modules/zoom-fft/zoom_fft_module.h"
#include "nodes/common/vx_node.h"

namespace oxmira {

namespace {

using ModuleMaker = std::shared_ptr<CoreModule> (*)(ExceptionCarrier&, std::shared_ptr<ModuleSession>,
                                                    const std::string&, const std::string&);

// Gives a module class's static makeShared the plain function type ModuleMaker, so that its
// address fits in a table row. It suits classes whose makeShared takes these four arguments; one
// that takes more needs a wrapper of its own, as the recorder and the timeline have.
template <typename M>
std::shared_ptr<CoreModule> makeShared(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                       const std::string& directory, const std::string& sessionDirectory) {
  return M::makeShared(carrier, std::move(session), directory, sessionDirectory);
}

// The recorder as the factory makes it: the shortest window, holes filled.
std::shared_ptr<CoreModule> makeRecorder(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                         const std::string& directory, const std::string& sessionDirectory) {
  // A table row has no place for a recording time or poll flags, so both are fixed here.
  return RecorderModule::makeShared(carrier, std::move(session), 0.0, toPollFlags(1), directory,
                                    sessionDirectory);
}

// Takes two arguments more than ModuleMaker allows, so it has no row in the table and is called
// directly.
std::shared_ptr<CoreModule> makeDeprecatedRecorder(ExceptionCarrier& carrier,
                                                   std::shared_ptr<ModuleSession> session,
                                                   double recordingTime, PollFlags flags,
                                                   const std::string& directory,
                                                   const std::string& sessionDirectory) {
  return RecorderModule::makeShared(carrier, std::move(session), recordingTime, flags, directory,
                                    sessionDirectory);
}

// The timeline module makes its internal modules through the table's own factory.
std::shared_ptr<CoreModule> makeTimeline(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                         const std::string& directory, const std::string& sessionDirectory) {
  // Static, so the address passed on below stays valid after this function returns. The object has
  // no fields, so one instance can serve every timeline module.
  static DefaultModuleFactory table;
  return TimelineModule::makeShared(carrier, std::move(session), directory, sessionDirectory, &table,
                                    BasicCoreModule::kJoinTimeout);
}

// One row per kind; the rows of kinds built elsewhere are added with them.
const std::array<ModuleMaker, kModuleTypeCount>& moduleMakers() {
  // The lambda runs once, on the first call; the language makes that initialization safe against
  // several threads arriving together. The table is const from then on and is read without a lock.
  static const std::array<ModuleMaker, kModuleTypeCount> makers = [] {
    // The empty braces set every row to nullptr, the mark buildModule tests for a kind without a
    // maker. Without them the unfilled rows would hold indeterminate pointers.
    std::array<ModuleMaker, kModuleTypeCount> table{};
    // Rows are addressed by the kind's own value, so the order of these assignments does not
    // matter. A new kind needs its assignment here, or buildModule refuses it.
    table[static_cast<size_t>(CoreModuleType::Sweep)] = &makeShared<Sweeper>;
    table[static_cast<size_t>(CoreModuleType::SaveEngine)] = &makeShared<SaveEngine>;
    table[static_cast<size_t>(CoreModuleType::Trigger)] = &makeRecorder;
    table[static_cast<size_t>(CoreModuleType::DataAcquisitionModule)] = &makeShared<DataAcquisitionModule>;
    table[static_cast<size_t>(CoreModuleType::ScopeModule)] = &makeShared<ScopeModule>;
    table[static_cast<size_t>(CoreModuleType::PidAdvisor)] = &makeShared<PidAdvisor>;
    table[static_cast<size_t>(CoreModuleType::DataStreamingModule)] = &makeShared<DataStreamingModule>;
    table[static_cast<size_t>(CoreModuleType::ImpedanceModule)] = &makeShared<ImpedanceModule>;
    table[static_cast<size_t>(CoreModuleType::DeviceSettings)] = &makeShared<DeviceSettingsSave>;
    table[static_cast<size_t>(CoreModuleType::PllAdvisor)] = &makeShared<PllAdvisor>;
    table[static_cast<size_t>(CoreModuleType::PrecompensationAdvisor)] = &makeShared<PrecompAdvisor>;
    table[static_cast<size_t>(CoreModuleType::ZoomFFT)] = &makeShared<ZoomFFTModule>;
    table[static_cast<size_t>(CoreModuleType::QuantumAnalyzerModule)] = &makeShared<QuantumAnalyzerModule>;
    table[static_cast<size_t>(CoreModuleType::MultiDeviceSyncModule)] = &makeShared<MultiDeviceSyncModule>;
    table[static_cast<size_t>(CoreModuleType::AwgModule)] = &makeShared<AwgModule>;
    table[static_cast<size_t>(CoreModuleType::TimelineModule)] = &makeTimeline;
    return table;
  }();
  return makers;
}

// For a kind that lies inside the table but has a null row; a value beyond the table is raised as
// unknown instead.
[[noreturn]] void throwNotAvailable(CoreModuleType type) {
  throwError(VX_ERROR_GENERAL, "Module kind {} is not available in this build.", getModuleApiName(type, ApiType::C));
}

// The constructor has run completely (parameters declared) before the thread starts.
std::shared_ptr<CoreModule> startModule(std::shared_ptr<CoreModule> module) {
  // If start() throws, the exception goes to the caller and this function's reference to the
  // module is released as the stack unwinds.
  module->start();
  return module;
}

}  // namespace

std::shared_ptr<CoreModule> buildModule(CoreModuleType type, ExceptionCarrier& carrier,
                                        std::shared_ptr<ModuleSession> session, const std::string& directory,
                                        const std::string& sessionDirectory) {
  const auto index = static_cast<size_t>(type);
  // Must come before the table is read, since the array's operator[] checks no bounds. The
  // conversion to size_t turns a negative value into a very large one, so this one comparison
  // covers both ends.
  if (index >= kModuleTypeCount) {
    throwUnknownModule(type);
  }
  const ModuleMaker maker = moduleMakers()[index];
  if (maker == nullptr) {
    throwNotAvailable(type);
  }
  // The session pointer is moved into the maker, so this function keeps no share in the session
  // while the module is made.
  return maker(carrier, std::move(session), directory, sessionDirectory);
}

std::shared_ptr<CoreModule> makeModule(CoreModuleType type, ExceptionCarrier& carrier,
                                       std::shared_ptr<ModuleSession> session, const std::string& directory,
                                       const std::string& sessionDirectory) {
  // An exception from buildModule leaves before startModule is entered, so a refused kind never
  // gets as far as a start.
  return startModule(buildModule(type, carrier, std::move(session), directory, sessionDirectory));
}

std::shared_ptr<CoreModule> DefaultModuleFactory::makeModule(CoreModuleType type, ExceptionCarrier& carrier,
                                                             std::shared_ptr<ModuleSession> session,
                                                             const std::string& directory,
                                                             const std::string& sessionDirectory) {
  // The namespace qualifier is needed: a bare makeModule would find this member function first,
  // and the call would recurse without end.
  return oxmira::makeModule(type, carrier, std::move(session), directory, sessionDirectory);
}

std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(ExceptionCarrier& carrier,
                                                         std::shared_ptr<ModuleSession> session,
                                                         double recordingTime, PollFlags flags,
                                                         const std::string& directory,
                                                         const std::string& sessionDirectory) {
  return startModule(
      makeDeprecatedRecorder(carrier, std::move(session), recordingTime, flags, directory, sessionDirectory));
}

}  // namespace oxmira
