/*
 * Words the Python help of the module classes. classRows is the single table: moduleClassDocs
 * derives the method texts from it, which also settle which methods a class registers again, and
 * moduleClassText derives the class text, a wrapped summary followed by the parameter table. That
 * table comes from a real module built on a stub session and never started, so the defaults shown
 * are the module's own. Both results are kept for the life of the process and handed out by
 * reference.
 */
#include "api/python/core/py_module_docs.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/property_tree/ptree.hpp>

#include "api/session/node_help.h"
#include "device/types/device_type.h"
#include "errors/exception.h"
#include "io/protocol/session/client/json_string.h"
#include "modules/common/core_module.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "telemetry/metrics/counter_set.h"
#include "threading/exception_carrier.h"
#include "utils/path/path_expressions.h"
#include "utils/ptree_json.h"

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

// Decides which of the general templates a class gets. A method left out here is inherited from
// ModuleBase with its general wording, unless the row words it itself.
bool registersAgain(Registers registers, Method method) {
  switch (registers) {
    case Registers::all:
      return true;
    case Registers::allButRead:
      // For classes that keep the general text of read but word the others with their own name.
      return method != Method::read;
    case Registers::parameterMethods:
      // setOne and setMany must stay together in this list: both are "set" in Python, and a
      // derived class that registers only one of them hides the other.
      return method == Method::get || method == Method::getInt || method == Method::getDouble ||
             method == Method::getString || method == Method::getStringUnicode || method == Method::setOne ||
             method == Method::setMany || method == Method::subscribe || method == Method::unsubscribe ||
             method == Method::help || method == Method::listNodes || method == Method::listNodesJSON;
    case Registers::none:
      // The class adds no methods; TimelineModule and QuantumAnalyzerModule use it and take
      // everything from ModuleBase.
      return false;
  }
  // Reached only by a value outside the enumerators, which then registers nothing.
  return false;
}

// One module class as data. The pointers refer to string literals, so rows can be copied without
// owning any text.
struct ClassRow {
  CoreModuleType kind;
  // How the texts name the module.
  const char* module;
  // What the module does: the first paragraph of the class text.
  const char* summary;
  // Picks the templates to word for this class; the entries in own are applied on top of them.
  Registers registers;
  // Texts of the class's own that replace the worded templates.
  std::vector<std::pair<Method, const char*>> own;
  // Last and defaulted, so that a row names it only when save takes its argument under another
  // keyword.
  const char* saveArgument = "filename";
};

// The texts for a method that the module has but that means nothing for it.
constexpr const char* kTriggerNotApplicable = "Not applicable to {0}.";
// Like the templates, these shared texts carry {0}, which worded fills with the row's module name.
constexpr const char* kNotRelevant = "Not relevant to {0}; the call is passed on.";

// The table is built on first use and never changes. Both users find a row by its kind, so the
// order of rows carries no meaning, but a kind should appear once: the first row wins.
const std::vector<ClassRow>& classRows() {
  static const std::vector<ClassRow> rows{
      {CoreModuleType::Sweep,
       "the sweeper",
       "Sweeps a setting of one or more devices (an oscillator frequency, say) over a grid of points and "
       "records the demodulator, PID or boxcar data averaged at each point once it has settled.",
       Registers::all,
       {{Method::execute, "Starts the sweep."},
        {Method::read, "Returns the sweep data recorded so far, as a flat (flat=True) or nested dictionary."},
        {Method::save, "Saves sweeper data to a file; the name is given without extension."}}},
      {CoreModuleType::ZoomFFT,
       "the zoom FFT module",
       "Computes the spectrum of a demodulator's complex samples around its frequency by FFT, with the "
       "window, length and averaging of its parameters.",
       Registers::all,
       {{Method::execute, "Starts the zoom FFT."},
        {Method::read, "Returns the zoom FFT data so far, as a flat (flat=True) or nested dictionary."},
        {Method::save, "Saves zoom FFT data to a file; the name is given without extension."}}},
      {CoreModuleType::Trigger,
       "the recorder",
       "Records the subscribed data around software triggers (edge, pulse, tracking, change, digital, "
       "hardware or event count) into bursts of the configured length.",
       Registers::all,
       {{Method::execute, "Starts the recorder; after that, any trigger starts a measurement."},
        {Method::trigger, "Executes a manual trigger."},
        {Method::read, "Returns the recorded data so far, as a flat (flat=True) or nested dictionary."}}},
      {CoreModuleType::PidAdvisor,
       "the PID advisor",
       "Models the loop of a PID or PLL controller with its device under test, advises gains for the target "
       "bandwidth, simulates the closed loop's response, tunes the gains on the instrument and writes them "
       "to the device.",
       Registers::all,
       {{Method::execute, "Starts the PID advisor if it is not yet running."},
        {Method::trigger, kTriggerNotApplicable},
        {Method::read, "Returns the simulation data so far, as a flat (flat=True) or nested dictionary."}}},
      {CoreModuleType::DeviceSettings,
       "the device settings module",
       "Saves the settings of a device to a settings file, loads a settings file into a device, or reads "
       "one.",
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
       "Simulates the exponential, high-pass, bounce and FIR precompensation filters of an AWG output on a "
       "step, an impulse or a wave, and advises their settings; it writes nothing to the device.",
       Registers::parameterMethods,
       {}},
      {CoreModuleType::AwgModule,
       "the AWG module",
       "Compiles Tarv sequencer programs (a string in compiler/sourcestring, or a file of its awg/src folder "
       "named by compiler/sourcefile with compiler/start 1) once for every addressed AWG core of a device, or of "
       "a synchronised group of devices, into ELF files in its awg/elf folder, and uploads them (at once when "
       "compiler/upload is 1, or on elf/upload 1) with revision and size checks; elf/checksum holds the "
       "CRC-16 (CCITT-FALSE) of the last uploaded file, awg/enable starts and stops the cores.",
       Registers::allButRead,
       {{Method::execute, "Starts the AWG module if it is not yet running."},
        {Method::trigger, kTriggerNotApplicable},
        {Method::subscribe, kNotRelevant},
        {Method::unsubscribe, kNotRelevant},
        {Method::save, kNotRelevant}},
       "path"},
      {CoreModuleType::ImpedanceModule,
       "the impedance module",
       "Measures the compensation steps of an impedance analyzer through an internal sweep, uploads the "
       "compensation to the device, and saves or loads compensation files.",
       Registers::allButRead,
       {{Method::execute, "Starts the impedance module if it is not yet running."},
        {Method::trigger, kTriggerNotApplicable},
        {Method::subscribe, kNotRelevant},
        {Method::unsubscribe, kNotRelevant},
        {Method::save, kNotRelevant}}},
      {CoreModuleType::MultiDeviceSyncModule,
       "the multi-device sync module",
       "Brings a group of instruments of one family to a common clock and common timestamps (and on request "
       "common oscillator phases), then watches that the group stays synchronised.",
       Registers::allButRead,
       {{Method::execute, "Starts the multi-device sync module if it is not yet running."},
        {Method::trigger, kTriggerNotApplicable},
        {Method::subscribe, kNotRelevant},
        {Method::unsubscribe, kNotRelevant},
        {Method::save, kNotRelevant}}},
      {CoreModuleType::ScopeModule,
       "the scope module",
       "Assembles the scope shots of a device into records, with averaging, history and the FFT of the "
       "shots.",
       Registers::all,
       {{Method::execute, "Starts the scope module if it is not yet running."},
        {Method::trigger, kTriggerNotApplicable},
        {Method::finished, "Meaningless: the scope module always runs. Use progress instead."},
        {Method::read, "Returns the scope data, as a flat (flat=True) or nested dictionary."}}},
      {CoreModuleType::DataAcquisitionModule,
       "the data acquisition module",
       "Acquires the subscribed data in frames around triggers (or continuously) on a grid, with averaging, "
       "history and spectra.",
       Registers::all,
       {{Method::execute, "Starts the acquisition; after that, any trigger starts a measurement."},
        {Method::trigger, "Executes a manual trigger."},
        {Method::read, "Returns the acquired data so far, as a flat (flat=True) or nested dictionary."}}},
      {CoreModuleType::DataStreamingModule,
       "the data streaming module",
       "Records the subscribed data continuously to files while it streams.",
       Registers::all,
       {{Method::execute, "Starts the acquisition."},
        {Method::trigger, "Not supported by {0}."},
        {Method::save, "Not supported by {0}."}}},
      {CoreModuleType::TimelineModule,
       "the timeline module",
       "Runs a timeline of pulses, waits and measurements on one instrument: on execute it compiles and "
       "uploads the timeline's program through an internal AWG module, writes its node settings, starts the "
       "sequencer and acquires the subscribed demodulator and PID signals of its measurements until both have "
       "finished; read returns them. In listener mode (mode 1) it writes nothing and acquires along with the "
       "timeline another module starts on the instrument.",
       Registers::none,
       {}},
      {CoreModuleType::QuantumAnalyzerModule,
       "the quantum analyzer module",
       "Keeps the newest result vector of each subscribed quantum analyzer result node and builds a history "
       "of its entries, with the complex elements shifted, rotated and scaled.",
       Registers::none,
       {}},
  };
  return rows;
}

// Works in two passes, general templates first and the class's own texts second, so an own text
// replaces the template of the same method. For "the PID advisor" the trigger template gives way
// to "Not applicable to the PID advisor.".
ModuleClassDocs worded(const char* module, Registers registers,
                       const std::vector<std::pair<Method, const char*>>& own) {
  ModuleClassDocs docs;
  const auto word = [&](Method method, const char* text) {
    // The own texts pass through fmt as well, so a literal brace in one would have to be doubled.
    // A text without {0} is fine, since fmt ignores an unused argument.
    docs.methods[static_cast<size_t>(method)] = fmt::format(fmt::runtime(text), module);
  };
  for (size_t i = 0; i < kModuleMethodCount; ++i) {
    // The template is picked by the number of the method, so kTemplates has to follow the order of
    // the ModuleMethod enumerators; a swapped pair would put the wrong help on both methods
    // without any error.
    if (registersAgain(registers, static_cast<Method>(i))) word(static_cast<Method>(i), kTemplates[i]);
  }
  // Not filtered by registers: an entry here makes the class register the method even if its
  // Registers value leaves it out.
  for (const auto& [method, text] : own) word(method, text);
  return docs;
}

std::map<std::optional<CoreModuleType>, ModuleClassDocs> makeAllDocs() {
  std::map<std::optional<CoreModuleType>, ModuleClassDocs> all;
  // The entry without a kind is ModuleBase itself. It has to word every method, since this is
  // where the classes inherit whatever they do not register again.
  all.emplace(std::nullopt, worded("the module", Registers::all, {}));
  for (const auto& row : classRows()) {
    auto docs = worded(row.module, row.registers, row.own);
    // Set separately because worded knows only the texts, not the row.
    docs.saveArgument = row.saveArgument;
    // A row that words nothing still gets an entry. Without one, moduleClassDocs would fall back
    // to the base's docs, and the class would register every method again.
    all.emplace(row.kind, std::move(docs));
  }
  return all;
}

// What the documentation of the parameters needs of a session: nothing, since the module is never started: it
// only declares its parameters. Modules that run inner modules build them on copies of it.
class TableOnlySession final : public ModuleSession {
 public:
  void subscribe(const std::string&) override {}
  void unsubscribe(const std::string&) override {}
  // With no nodes to offer, a module that looks for devices while it is built finds none.
  std::vector<std::string> listNodes(const std::string&, uint32_t) override { return {}; }
  // Returns a reference, so there has to be a real counter set behind it even though nobody reads
  // the counts.
  CounterSet& counterSet() override { return *counters_; }
  DeviceType getDeviceType(const std::string&) override { return DeviceType(); }
  // A copy starts with counters of its own and shares nothing with this object, so inner modules
  // may outlive the session they were copied from.
  std::shared_ptr<ModuleSession> copy() override { return std::make_shared<TableOnlySession>(); }

 private:
  std::unique_ptr<CounterSet> counters_ = CounterSet::makeUnique();
};

// The longest text default shown whole; a longer one (a JSON schema, say) or one of several lines is shown by
// its start and its length, so that the entry stays one line.
constexpr size_t kShownTextLength = 60;

// A parameter value as the class text shows it: numbers as a default-formatted stream writes them, texts in
// quotes.
std::string valueText(const ParameterValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    // Without a line break find returns npos, the largest value, and the limit of 60 wins;
    // otherwise the cut falls at the first line break if that comes sooner.
    const size_t shown = std::min(text->find('\n'), kShownTextLength);
    // Exactly 60 characters on one line are still shown whole. At 61 the first 60 appear with "(61
    // characters)", and a five-character text broken after its second shows two and "(5
    // characters)".
    if (shown >= text->size()) return fmt::format("\"{}\"", *text);
    return fmt::format("\"{}...\" ({} characters)", text->substr(0, shown), text->size());
  }
  if (const auto* number = std::get_if<double>(&value)) return fmt::format("{}", *number);
  // Anything that is neither text nor double is taken as an integer; a value of another type would
  // raise std::bad_variant_access here.
  return std::to_string(std::get<int64_t>(value));
}

// The module's documented parameter table with the default value of every parameter, as help text.
std::string parameterTable(CoreModuleType kind) {
  // Declared before the module so that it is destroyed after it: the module is built with this
  // carrier and must not outlive it.
  ExceptionCarrier carrier(16);
  // Built but not started: the import that makes the class texts starts no thread and touches no folder.
  const auto module = buildModule(kind, carrier, std::make_shared<TableOnlySession>(), "", "");
  boost::property_tree::ptree table;
  std::istringstream listing(module->listNodesJson("*", 1));
  boost::property_tree::read_json(listing, table);
  // Read from the module object directly, because the listing describes the parameters while the
  // defaults are added to it below.
  const auto values = module->parameterValues();
  // Bound by reference so that the added entry lands in the table itself. Walking the children
  // also avoids ptree's path lookup, which would split a name at its dots.
  for (auto& [path, entry] : table) {
    // The value map is keyed with a leading slash while the listing may leave it out, so "device"
    // is looked up as "/device". Without this step such a parameter would be shown as "(empty)".
    const auto found = values.find(path.starts_with('/') ? path : "/" + path);
    // Vectors and waves hold no value of their own until the module writes one.
    entry.put("Default", found != values.end() ? valueText(found->second) : std::string("(empty)"));
  }
  // Back to JSON because the help formatter takes JSON text; the last argument of write_json turns
  // pretty-printing off, as nobody reads this intermediate form.
  std::ostringstream json;
  boost::property_tree::write_json(json, table, false);
  return nodeHelpFromJson(JsonString(json.str().c_str()));
}

std::string makeClassText(const ClassRow& row) {
  // Only the summary is wrapped, at 80 columns; the parameter table is appended as the formatter
  // laid it out.
  std::string text = limitTextWidth(std::string(row.summary) + "\n", 80, 0, "");
  try {
    // The right side is complete before anything is appended, so if the table fails, the text
    // holds just the summary and the handler can add its message without leaving a heading with
    // nothing under it.
    text += "\nParameters (module.get and module.set take their paths):\n" + parameterTable(row.kind);
  } catch (const Exception& e) {
    // A kind this build lacks says so.
    text += std::string("\n") + e.what() + "\n";
  }
  return text;
}

}  // namespace module_docs_detail

// Builds the text for a kind on the first request and then returns the stored one, since building
// means constructing a whole module. The reference stays valid after the lock is released, because
// a std::map never moves its elements and nothing is erased here.
const std::string& moduleClassText(CoreModuleType kind) {
  static std::mutex mutex;
  static std::map<CoreModuleType, std::string> texts;
  // Held while the text is built, too, so two threads asking for the same kind do not build it
  // twice; requests for other kinds wait as well.
  const std::lock_guard lock(mutex);
  const auto found = texts.find(kind);
  if (found != texts.end()) return found->second;
  for (const auto& row : module_docs_detail::classRows()) {
    // If building throws, nothing is stored and the next request tries again.
    if (row.kind == kind) return texts.emplace(kind, module_docs_detail::makeClassText(row)).first->second;
  }
  // A kind without a row gets an empty text, stored like the others so that the table is not
  // searched again.
  return texts.emplace(kind, std::string()).first->second;
}

// All docs are made together on the first call. Initialisation of a local static is thread-safe
// and the map is constant afterwards, so no mutex is needed here, unlike in moduleClassText.
const ModuleClassDocs& moduleClassDocs(std::optional<CoreModuleType> kind) {
  static const auto all = module_docs_detail::makeAllDocs();
  const auto found = all.find(kind);
  // A kind without a row gets the base's docs. The at call cannot fail, because makeAllDocs always
  // puts in the entry without a kind.
  return found != all.end() ? found->second : all.at(std::nullopt);
}

}  // namespace oxmira::python
