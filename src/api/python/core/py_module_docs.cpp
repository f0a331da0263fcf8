#include "api/python/core/py_module_docs.h"

#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace oxmira::python {
namespace module_docs_detail {

using Method = ModuleMethod;

// Every method worded for one module; `{0}` is the module as the text names it ("the sweeper").
constexpr std::array<const char*, kModuleMethodCount> kTemplates{{
    "Starts {0}; subscribing and unsubscribing are not possible until it finishes.",
    "Issues a manual trigger of {0} where it has one.",
    "Tells whether {0} has finished (a bool).",
    "Stops {0}; execute may start it again.",
    "The progress of {0}, a number between 0 and 1 (an array of one float).",
    "Ends the thread of {0} and releases it.",
    "The output data of {0} so far, as a flat (flat=True) or nested dictionary.",
    "All nodes of {0} under path (wildcards allowed), as a flat (flat=True) or nested dictionary.",
    "Gets one integer parameter of {0}.",
    "Gets one floating-point parameter of {0}.",
    "Gets one string parameter of {0}.",
    "Gets one string parameter of {0}. Deprecated: use getString, which returns the same.",
    "Sets one parameter of {0} to value.",
    "Sets several parameters of {0} from a list of (path, value) pairs, in list order.",
    "Subscribes {0} to one node path or a list of paths (wildcards allowed).",
    "Unsubscribes {0} from one node path or a list of paths (wildcards allowed).",
    "Saves the measured data of {0} to a file; the name is given without extension.",
    "Prints a description of the parameters of {0} that match path.",
    "The node paths of {0} that match path, as a list of str.",
    "The nodes of {0} that match path, with their descriptions, as JSON text.",
}};

// Which methods a class registers again.
enum class Registers { all, allButRead, parameterMethods, none };

bool registersAgain(Registers registers, Method method) {
  switch (registers) {
    case Registers::all:
      return true;
    case Registers::allButRead:
      return method != Method::read;
    case Registers::parameterMethods:
      return method == Method::get || method == Method::getInt || method == Method::getDouble ||
             method == Method::getString || method == Method::getStringUnicode || method == Method::setOne ||
             method == Method::setMany || method == Method::subscribe || method == Method::unsubscribe ||
             method == Method::help || method == Method::listNodes || method == Method::listNodesJSON;
    case Registers::none:
      return false;
  }
  return false;
}

struct ClassRow {
  CoreModuleType kind;
  // How the texts name the module.
  const char* module;
  Registers registers;
  // Texts of the class's own that replace the worded templates.
  std::vector<std::pair<Method, const char*>> own;
  const char* saveArgument = "filename";
};

// The texts for a method that the module has but that means nothing for it.
constexpr const char* kTriggerNotApplicable = "Not applicable to {0}.";
constexpr const char* kNotRelevant = "Not relevant to {0}; the call is passed on.";

const std::vector<ClassRow>& classRows() {
  static const std::vector<ClassRow> rows{
      {CoreModuleType::Sweep,
       "the sweeper",
       Registers::all,
       {{Method::execute, "Starts the sweep."},
        {Method::read, "Returns the sweep data recorded so far, as a flat (flat=True) or nested dictionary."},
        {Method::save, "Saves sweeper data to a file; the name is given without extension."}}},
      {CoreModuleType::ZoomFFT,
       "the zoom FFT module",
       Registers::all,
       {{Method::execute, "Starts the zoom FFT."},
        {Method::read, "Returns the zoom FFT data so far, as a flat (flat=True) or nested dictionary."},
        {Method::save, "Saves zoom FFT data to a file; the name is given without extension."}}},
      {CoreModuleType::Trigger,
       "the recorder",
       Registers::all,
       {{Method::execute, "Starts the recorder; after that, any trigger starts a measurement."},
        {Method::trigger, "Executes a manual trigger."},
        {Method::read, "Returns the recorded data so far, as a flat (flat=True) or nested dictionary."}}},
      {CoreModuleType::PidAdvisor,
       "the PID advisor",
       Registers::all,
       {{Method::execute, "Starts the PID advisor if it is not yet running."},
        {Method::trigger, kTriggerNotApplicable},
        {Method::read, "Returns the simulation data so far, as a flat (flat=True) or nested dictionary."}}},
      {CoreModuleType::DeviceSettings,
       "the device settings module",
       Registers::all,
       {{Method::execute, "Runs the save or load command."},
        {Method::trigger, kTriggerNotApplicable},
        {Method::read, "Returns the result of the command; matters only for the save command."},
        {Method::subscribe, kNotRelevant},
        {Method::unsubscribe, kNotRelevant},
        {Method::save, kNotRelevant}},
       "path"},
      {CoreModuleType::PrecompensationAdvisor,
       "the precompensation advisor",
       Registers::parameterMethods,
       {}},
      {CoreModuleType::AwgModule,
       "the AWG module",
       Registers::allButRead,
       {{Method::execute, "Starts the AWG module if it is not yet running."},
        {Method::trigger, kTriggerNotApplicable},
        {Method::subscribe, kNotRelevant},
        {Method::unsubscribe, kNotRelevant},
        {Method::save, kNotRelevant}},
       "path"},
      {CoreModuleType::ImpedanceModule,
       "the impedance module",
       Registers::allButRead,
       {{Method::execute, "Starts the impedance module if it is not yet running."},
        {Method::trigger, kTriggerNotApplicable},
        {Method::subscribe, kNotRelevant},
        {Method::unsubscribe, kNotRelevant},
        {Method::save, kNotRelevant}}},
      {CoreModuleType::MultiDeviceSyncModule,
       "the multi-device sync module",
       Registers::allButRead,
       {{Method::execute, "Starts the multi-device sync module if it is not yet running."},
        {Method::trigger, kTriggerNotApplicable},
        {Method::subscribe, kNotRelevant},
        {Method::unsubscribe, kNotRelevant},
        {Method::save, kNotRelevant}}},
      {CoreModuleType::ScopeModule,
       "the scope module",
       Registers::all,
       {{Method::execute, "Starts the scope module if it is not yet running."},
        {Method::trigger, kTriggerNotApplicable},
        {Method::finished, "Meaningless: the scope module always runs. Use progress instead."},
        {Method::read, "Returns the scope data, as a flat (flat=True) or nested dictionary."}}},
      {CoreModuleType::DataAcquisitionModule,
       "the data acquisition module",
       Registers::all,
       {{Method::execute, "Starts the acquisition; after that, any trigger starts a measurement."},
        {Method::trigger, "Executes a manual trigger."},
        {Method::read, "Returns the acquired data so far, as a flat (flat=True) or nested dictionary."}}},
      {CoreModuleType::DataStreamingModule,
       "the data streaming module",
       Registers::all,
       {{Method::execute, "Starts the acquisition."},
        {Method::trigger, "Not supported by {0}."},
        {Method::save, "Not supported by {0}."}}},
      {CoreModuleType::TimelineModule, "the timeline module", Registers::none, {}},
      {CoreModuleType::QuantumAnalyzerModule, "the quantum analyzer module", Registers::none, {}},
  };
  return rows;
}

ModuleClassDocs worded(const char* module, Registers registers,
                       const std::vector<std::pair<Method, const char*>>& own) {
  ModuleClassDocs docs;
  const auto word = [&](Method method, const char* text) {
    docs.methods[static_cast<size_t>(method)] = fmt::format(fmt::runtime(text), module);
  };
  for (size_t i = 0; i < kModuleMethodCount; ++i) {
    if (registersAgain(registers, static_cast<Method>(i))) word(static_cast<Method>(i), kTemplates[i]);
  }
  for (const auto& [method, text] : own) word(method, text);
  return docs;
}

std::map<std::optional<CoreModuleType>, ModuleClassDocs> makeAllDocs() {
  std::map<std::optional<CoreModuleType>, ModuleClassDocs> all;
  all.emplace(std::nullopt, worded("the module", Registers::all, {}));
  for (const auto& row : classRows()) {
    auto docs = worded(row.module, row.registers, row.own);
    docs.saveArgument = row.saveArgument;
    all.emplace(row.kind, std::move(docs));
  }
  return all;
}

}  // namespace module_docs_detail

const ModuleClassDocs& moduleClassDocs(std::optional<CoreModuleType> kind) {
  static const auto all = module_docs_detail::makeAllDocs();
  const auto found = all.find(kind);
  return found != all.end() ? found->second : all.at(std::nullopt);
}

}  // namespace oxmira::python
