/*
 * Builds pulses from JSON and gives each its program text, waveform data and event-list entries. A
 * pulse takes its wave index and variable names from per-thread counters while it is constructed,
 * so the order of construction decides both. Vector waveforms are declared in the program, tied to
 * the wave index and uploaded to the node of the same index; predefined ones exist in the program
 * text alone. Output triggers add marker bits to the waves and select the sources of the trigger
 * outputs.
 */
#include "timeline/timeline/elements/pulse/pulse.h"

#include <boost/json/object.hpp>

#include "errors/exception.h"
#include "timeline/timeline/device_access_interface.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/elements/pulse/wave_index_counter.h"
#include "timeline/timeline/waveforms/awg_waveform_conversion.h"
#include "timeline/timeline/waveforms/waveform_factory.h"

namespace oxmira::timelinelib {

namespace {

constexpr uint64_t kHighestOutputChannel = 3;

void checkSameKind(const Waveform& i, const Waveform& q) {
  if (i.getDuration() != q.getDuration()) {
    throwWithLocation(VXIOException("In-phase and quadrature wave need to have the same duration."));
  }
  // The pulses test just the in-phase wave to choose between upload and program text, so a mixed
  // pair would be handled wrongly for one of the two.
  if (i.isVectorWaveform() != q.isVectorWaveform()) {
    throwWithLocation(VXIOException(
        "In-phase and quadrature wave need to be both vector waveforms or both predefined waveforms."));
  }
}

// The flags of a placeholder that carries markers: bit 1 and bit 2 of the wave.
std::string markerFlags(uint64_t bits) {
  switch (bits) {
    case 0:
      return {};
    case 1:
      return "true";
    case 2:
      return "false, true";
    case 3:
      return "true, true";
    default:
      throwWithLocation(VXIOException(fmt::format("Invalid bit value {}.", bits)));
  }
}

std::string waveVariable() {
  // Each call uses up a number of the shared counter, so adding or reordering calls changes the
  // names that follow.
  return VariableGenerator::get(Waveform::getVarPrefix());
}

}  // namespace

// The index is read while the base is built, before the derived constructor hands its waveform to
// WaveIndexCounter::update. The pulse thus keeps the index from before its own update.
Pulse::Pulse(std::chrono::nanoseconds duration, const TimingInterface& timing)
    : Element(duration, timing), waveIndex_(WaveIndexCounter::get()) {}

std::string Pulse::getExecutionCode() const {
  return "playWave(" + getVars() + ");";
}

std::string Pulse::getAssignWaveIndexCode(const std::string& vars) const {
  return fmt::format("assignWaveIndex({}, {});", vars, waveIndex_);
}

void Pulse::setWaveformVector(const std::vector<uint16_t>& data, DeviceAccessInterface& device,
                              unsigned long awgIndex) const {
  // The index must be the one written by getAssignWaveIndexCode, as it links the uploaded data to
  // the wave in the program. For AWG 0 and index 2 the path is raw/awgs/0/waveform/waves/2.
  device.set(fmt::format("raw/awgs/{}/waveform/waves/{}", awgIndex, waveIndex_), data);
}

EventListParams Pulse::getChannelEventListParam(const std::string& channel) {
  return {{"channel", boost::json::value(channel)}};
}

void Pulse::addWaveformEntry(EventList& list, const Waveform& waveform, const std::string& channel) const {
  EventListParams params = getChannelEventListParam(channel);
  for (auto& param : waveform.getAdditionalEventListParams()) {
    params.push_back(std::move(param));
  }
  list.addEntry(waveform.getCommand(), samples_, params);
}

void Pulse::checkOutputChannels(const std::vector<uint64_t>& channels, DeviceAccessInterface& device) {
  for (const uint64_t channel : channels) {
    // The value read is of no interest; the read just shows whether the output exists.
    if (!hasNode([&] { (void)device.get(fmt::format("trigouts/{}/source", channel)); })) {
      throwWithLocation(
          VXIOException(fmt::format("Output trigger channel {} is not available on this device. ", channel)));
    }
  }
}

void Pulse::setOutputSources(const std::vector<uint64_t>& channels, DeviceAccessInterface& device,
                             unsigned long awgIndex) {
  for (const uint64_t channel : channels) {
    // Sources are offset by 4 for each AWG, so AWG 2 adds 8 to the channel's table value. The cast
    // picks the integer overload of set, which would be ambiguous where int64_t is long.
    device.set(fmt::format("trigouts/{}/source", channel),
               static_cast<long long>(channelToSource.at(channel) + 4 * static_cast<int64_t>(awgIndex)));
  }
}

GenericPulse::GenericPulse(std::string vars, std::chrono::nanoseconds duration, const TimingInterface& timing)
    : Pulse(duration, timing), vars_(std::move(vars)) {}

// A pulse referred to by name holds variable names and a duration but no waveform, so there is
// nothing to describe in an entry.
void GenericPulse::addEntryToEventList(EventList& /*list*/) const {
  throwWithLocation(VXIOException(
      "Cannot generate an event list for a timeline flow with pre-defined pulses. Please define the pulses "
      "directly in the flow."));
}

// The base is initialised before waveform_, so the duration is read while the parameter still owns
// the waveform. After the move the parameter is null, and the body has to use the member.
RealPulse::RealPulse(std::unique_ptr<Waveform> waveform, const TimingInterface& timing)
    : Pulse(waveform->getDuration(), timing), waveform_(std::move(waveform)), variable_(waveVariable()) {
  WaveIndexCounter::update(waveform_.get());
}

std::string RealPulse::getDefinitionCode() const {
  std::string code = waveform_->getDefinitionCode(variable_);
  // setNodes tests the same condition: a wave that gets an index here gets its data there.
  if (waveform_->isVectorWaveform()) {
    code += "\n" + getAssignWaveIndexCode(variable_);
  }
  return code;
}

void RealPulse::setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const {
  if (waveform_->isVectorWaveform()) {
    setWaveformVector(convertToAWGFormat(waveform_->getWaveformVector()), device, awgIndex);
  }
}

void RealPulse::addEntryToEventList(EventList& list) const {
  addWaveformEntry(list, *waveform_, "i");
}

// The length comes from the in-phase wave alone, and checkSameKind then makes sure that the other
// one matches. vars_ joins the two variable names, so it must stay declared after them in the
// class.
ComplexPulse::ComplexPulse(std::unique_ptr<Waveform> i, std::unique_ptr<Waveform> q, const TimingInterface& timing)
    : Pulse(i->getDuration(), timing),
      i_(std::move(i)),
      q_(std::move(q)),
      iVariable_(waveVariable()),
      qVariable_(waveVariable()),
      vars_(iVariable_ + ", " + qVariable_) {
  checkSameKind(*i_, *q_);
  // The pair shares one index, because both waves are uploaded as a single interleaved vector; the
  // counter is therefore updated once.
  WaveIndexCounter::update(i_.get());
}

std::string ComplexPulse::getDefinitionCode() const {
  std::string code = i_->getDefinitionCode(iVariable_) + "\n" + q_->getDefinitionCode(qVariable_);
  if (i_->isVectorWaveform()) {
    code += "\n" + getAssignWaveIndexCode(vars_);
  }
  return code;
}

void ComplexPulse::setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const {
  if (i_->isVectorWaveform()) {
    setWaveformVector(
        interleaveWaveforms(convertToAWGFormat(i_->getWaveformVector()), convertToAWGFormat(q_->getWaveformVector())),
        device, awgIndex);
  }
}

void ComplexPulse::addEntryToEventList(EventList& list) const {
  // Both entries are added without a time step between them, as the two waves play together.
  addWaveformEntry(list, *i_, "i");
  addWaveformEntry(list, *q_, "q");
}

ComplexPulseWithOutputTrigger::ComplexPulseWithOutputTrigger(std::unique_ptr<Waveform> i, std::unique_ptr<Waveform> q,
                                                             const std::vector<size_t>& channels,
                                                             const TimingInterface& timing)
    : Pulse(i->getDuration(), timing),
      i_(std::move(i)),
      q_(std::move(q)),
      channels_(channels.begin(), channels.end()),
      iVariable_(waveVariable()),
      qVariable_(waveVariable()) {
  checkSameKind(*i_, *q_);
  WaveIndexCounter::update(i_.get());
  if (channels_.empty()) {
    throwWithLocation(VXIOException(
        "At least one output trigger channel must be specified. Use ComplexPulse for pulses without output "
        "triggers."));
  }
  for (const uint64_t channel : channels_) {
    // The range test must come before the table lookups, so that a channel such as 4 gets this
    // message rather than a lookup error.
    if (channel > kHighestOutputChannel) {
      throwWithLocation(
          VXIOException(fmt::format("Output trigger channel must be in range [0, {}].", kHighestOutputChannel)));
    }
    // The flag stays set once one of the channels needs a marker bit on this wave.
    iUsesMarkers_ = iUsesMarkers_ || channelToBitI.at(channel) != 0;
    qUsesMarkers_ = qUsesMarkers_ || channelToBitQ.at(channel) != 0;
  }
  const auto playVariables = [](bool usesMarkers, const Waveform& waveform, const std::string& variable,
                                std::optional<std::string>& markerVariable) {
    // A predefined wave cannot take marker flags in its own definition, so it gets a separate
    // marker wave and a further variable for their sum. If the names start at counter 0 and both
    // waves need this, i and q take 0 and 1, i's marker and sum 2 and 3, q's 4 and 5. In the other
    // cases the wave is played under its own variable.
    if (usesMarkers && !waveform.isVectorWaveform()) {
      markerVariable = VariableGenerator::get(kMarkerPrefix);
      return waveVariable();
    }
    return variable;
  };
  iPlayVariable_ = playVariables(iUsesMarkers_, *i_, iVariable_, iMarkerVariable_);
  qPlayVariable_ = playVariables(qUsesMarkers_, *q_, qVariable_, qMarkerVariable_);
  vars_ = iPlayVariable_ + ", " + qPlayVariable_;
}

std::string ComplexPulseWithOutputTrigger::vectorDefinition(const Waveform& waveform, const std::string& variable,
                                                            bool usesMarkers, uint64_t bits) const {
  if (!usesMarkers) {
    return waveform.getDefinitionCode(variable) + "\n";
  }
  // The flags follow the sample count, so 64 samples with bits 3 give the arguments 64, true,
  // true.
  return fmt::format("wave {} = {}({}, {});\n", variable, waveform.getCommand(), waveform.getNumSamples(),
                     markerFlags(bits));
}

std::string ComplexPulseWithOutputTrigger::markerDefinition(const Waveform& waveform,
                                                            const std::optional<std::string>& markerVariable,
                                                            const std::string& variable,
                                                            const std::string& playVariable, uint64_t bits) const {
  if (!markerVariable) {
    return {};
  }
  // The first statement declares the marker wave, the second the sum that is played. The wave
  // itself must already be declared, which is why getDefinitionCode puts both wave definitions
  // ahead of this text.
  return fmt::format("wave {} = {}({}, {});\nwave {} = {} + {};\n", *markerVariable, kMarkerCommand,
                     waveform.getNumSamples(), bits, playVariable, variable, *markerVariable);
}

std::string ComplexPulseWithOutputTrigger::getDefinitionCode() const {
  const uint64_t bitsI = markerBitsI(channels_);
  const uint64_t bitsQ = markerBitsQ(channels_);
  if (i_->isVectorWaveform()) {
    // The index is assigned after both waves are declared, since the statement names them.
    return vectorDefinition(*i_, iVariable_, iUsesMarkers_, bitsI) +
           vectorDefinition(*q_, qVariable_, qUsesMarkers_, bitsQ) + getAssignWaveIndexCode(vars_) + "\n";
  }
  return i_->getDefinitionCode(iVariable_) + "\n" + q_->getDefinitionCode(qVariable_) + "\n" +
         markerDefinition(*i_, iMarkerVariable_, iVariable_, iPlayVariable_, bitsI) +
         markerDefinition(*q_, qMarkerVariable_, qVariable_, qPlayVariable_, bitsQ);
}

void ComplexPulseWithOutputTrigger::setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const {
  if (i_->isVectorWaveform()) {
    const std::vector<uint32_t> outputs(channels_.begin(), channels_.end());
    // For vector waves the trigger channels go into the conversion together with the samples; for
    // predefined waves the markers come from the program text.
    setWaveformVector(convertAwgWaveform(i_->getWaveformVector(), q_->getWaveformVector(), outputs), device,
                      awgIndex);
  }
  // The trigger outputs need their sources whichever kind of wave is played, so this stays outside
  // the test.
  setOutputSources(channels_, device, awgIndex);
}

void ComplexPulseWithOutputTrigger::checkParameters(DeviceAccessInterface& device) const {
  checkOutputChannels(channels_, device);
}

void ComplexPulseWithOutputTrigger::addEntryToEventList(EventList& list) const {
  addWaveformEntry(list, *i_, "i");
  addWaveformEntry(list, *q_, "q");
  // One entry stands for all channels, whose markers are combined in a single word.
  list.addEntry(kMarkerCommand, samples_,
                {{"markerValue", boost::json::value(markerWord(channels_))}});
}

std::unique_ptr<Pulse> createPulse(const boost::json::object& pulse, PulseType type, const TimingInterface& timing) {
  const bool complex = type == PulseType::Complex;
  // These tests run before the required keys are checked, so a real pulse with a surplus "q" is
  // told about that even if its "duration" is missing too.
  if (!complex) {
    if (pulse.contains("q")) {
      throwWithLocation(VXIOException("Please provide only one waveform for real pulse."));
    }
    if (pulse.contains("trigouts")) {
      throwWithLocation(VXIOException("'trigouts' currently can only be specified for complex pulses for simplicity."));
    }
  }
  checkRequiredValues(complex ? std::vector<std::string>{"duration", "i", "q"} : std::vector<std::string>{"duration", "i"},
                      pulse, "Pulse");
  const auto duration = secToNanoSec(toDouble(pulse.at("duration")));
  auto i = waveformFactory(pulse.at("i").as_object(), duration, timing);
  if (!complex) {
    return std::make_unique<RealPulse>(std::move(i), timing);
  }
  auto q = waveformFactory(pulse.at("q").as_object(), duration, timing);
  // A missing key gives a plain complex pulse, while an empty array still reaches the trigger
  // class and is refused there.
  if (const auto* trigouts = pulse.if_contains("trigouts")) {
    std::vector<size_t> channels;
    for (const auto& channel : trigouts->as_array()) {
      // The conversion raises an error for a negative or fractional number; the upper bound is
      // left to the constructor.
      channels.push_back(channel.to_number<uint64_t>());
    }
    return std::make_unique<ComplexPulseWithOutputTrigger>(std::move(i), std::move(q), channels, timing);
  }
  return std::make_unique<ComplexPulse>(std::move(i), std::move(q), timing);
}

std::unique_ptr<Pulse> createPulse(const boost::json::value& pulse, PulseType type, const PulseLookUp& pulses,
                                   const TimingInterface& timing) {
  if (const auto* name = pulse.if_string()) {
    const std::string key(name->data(), name->size());
    const auto declared = pulses.find(key);
    if (declared == pulses.end()) {
      throwWithLocation(VXIOException("Pulse '" + key + "' is not defined in the pulses list."));
    }
    // The entry supplies the variable names first and the duration second; no new wave is declared
    // for this use.
    return std::make_unique<GenericPulse>(declared->second.first, declared->second.second, timing);
  }
  if (const auto* object = pulse.if_object()) {
    return createPulse(*object, type, timing);
  }
  // Null, numbers, booleans and arrays end here.
  throwWithLocation(VXIOException("Pulse definition must be an object or a string."));
}

}  // namespace oxmira::timelinelib
