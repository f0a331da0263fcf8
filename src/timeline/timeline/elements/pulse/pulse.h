#pragma once
// Pulses play one waveform (a real pulse) or an in-phase and a quadrature waveform together (a complex
// pulse), optionally raising trigger outputs for the length of the pulse through the marker bits of the
// waves. A pulse declares its waves in the program's definitions, plays them, writes the samples of vector
// waveforms into the waveform memory under its wave index, and routes the trigger outputs it drives to the
// AWG markers. A `GenericPulse` plays the waves of a pulse declared once under a name.

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "timeline/timeline/elements/common/element.h"
#include "timeline/timeline/event_list.h"
#include "timeline/timeline/waveforms/waveform.h"

namespace oxmira::timelinelib {

// Whether the pulses of a timeline have one waveform or two.
enum class PulseType : int32_t {
  Real = 0,
  Complex = 1,
};

// Pulses declared by name: the waves they play and their length.
using PulseLookUp = std::map<std::string, std::pair<std::string, std::chrono::nanoseconds>>;

// Prefix of marker wave variables, and the event-list type of a marker entry.
inline constexpr const char* kMarkerPrefix = "m";
inline constexpr const char* kMarkerCommand = "marker";

class Pulse : public Element {
 public:
  // The element's length from the duration, and the next wave index.
  Pulse(std::chrono::nanoseconds duration, const TimingInterface& timing);

  std::string getExecutionCode() const override;
  std::string getResetVariablesCode() const override { return {}; }
  // The wave variable or variables played, comma-separated.
  virtual std::string getVars() const = 0;

  // "assignWaveIndex(<vars>, <wave index>);"
  std::string getAssignWaveIndexCode(const std::string& vars) const;
  // Writes the words into the waveform memory of the AWG core under the pulse's wave index.
  void setWaveformVector(const std::vector<uint16_t>& data, DeviceAccessInterface& device,
                         unsigned long awgIndex) const;
  static EventListParams getChannelEventListParam(const std::string& channel);
  uint64_t getWaveIndex() const { return waveIndex_; }

 protected:
  // The entry of one waveform played on a channel.
  void addWaveformEntry(EventList& list, const Waveform& waveform, const std::string& channel) const;
  // Raises VXIOException "Output trigger channel <c> is not available on this device. " for a channel
  // whose source node the device does not have; other errors pass through.
  static void checkOutputChannels(const std::vector<uint64_t>& channels, DeviceAccessInterface& device);
  // Routes each trigger output to the marker of the AWG core.
  static void setOutputSources(const std::vector<uint64_t>& channels, DeviceAccessInterface& device,
                               unsigned long awgIndex);

 private:
  uint64_t waveIndex_;
};

class GenericPulse final : public Pulse {
 public:
  GenericPulse(std::string vars, std::chrono::nanoseconds duration, const TimingInterface& timing);

  std::string getDefinitionCode() const override { return {}; }
  std::string getVars() const override { return vars_; }
  void setNodes(DeviceAccessInterface& /*device*/, unsigned long /*awgIndex*/) const override {}
  void addEntryToEventList(EventList& list) const override;

 private:
  std::string vars_;
};

class RealPulse final : public Pulse {
 public:
  RealPulse(std::unique_ptr<Waveform> waveform, const TimingInterface& timing);

  std::string getDefinitionCode() const override;
  std::string getVars() const override { return variable_; }
  void setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const override;
  void addEntryToEventList(EventList& list) const override;

 private:
  std::unique_ptr<Waveform> waveform_;
  std::string variable_;
};

class ComplexPulse final : public Pulse {
 public:
  ComplexPulse(std::unique_ptr<Waveform> i, std::unique_ptr<Waveform> q, const TimingInterface& timing);

  std::string getDefinitionCode() const override;
  std::string getVars() const override { return vars_; }
  void setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const override;
  void addEntryToEventList(EventList& list) const override;

 private:
  std::unique_ptr<Waveform> i_;
  std::unique_ptr<Waveform> q_;
  std::string iVariable_;
  std::string qVariable_;
  std::string vars_;
};

class ComplexPulseWithOutputTrigger final : public Pulse {
 public:
  ComplexPulseWithOutputTrigger(std::unique_ptr<Waveform> i, std::unique_ptr<Waveform> q,
                                const std::vector<size_t>& channels, const TimingInterface& timing);

  std::string getDefinitionCode() const override;
  std::string getVars() const override { return vars_; }
  void setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const override;
  void checkParameters(DeviceAccessInterface& device) const override;
  void addEntryToEventList(EventList& list) const override;

 private:
  // The definition of one wave: with its marker flags for a vector waveform that drives markers.
  std::string vectorDefinition(const Waveform& waveform, const std::string& variable, bool usesMarkers,
                               uint64_t bits) const;
  std::string markerDefinition(const Waveform& waveform, const std::optional<std::string>& markerVariable,
                               const std::string& variable, const std::string& playVariable, uint64_t bits) const;

  std::unique_ptr<Waveform> i_;
  std::unique_ptr<Waveform> q_;
  std::vector<uint64_t> channels_;
  std::string iVariable_;
  std::string qVariable_;
  std::optional<std::string> iMarkerVariable_;
  std::optional<std::string> qMarkerVariable_;
  bool iUsesMarkers_ = false;
  bool qUsesMarkers_ = false;
  std::string iPlayVariable_;
  std::string qPlayVariable_;
  std::string vars_;
};

// A pulse from its object: "duration" and "i", and "q" for complex pulses; "trigouts" for complex pulses only.
std::unique_ptr<Pulse> createPulse(const boost::json::object& pulse, PulseType type, const TimingInterface& timing);
// A pulse from an element entry: a declared pulse's name, or an object.
std::unique_ptr<Pulse> createPulse(const boost::json::value& pulse, PulseType type, const PulseLookUp& pulses,
                                   const TimingInterface& timing);

}  // namespace oxmira::timelinelib
