#pragma once
// Builds the flow of an element-list timeline from the members "pulses", "frames" and "flow" of a
// validated document. Frames are single passes, counted or endless repeats and sweeps, holding a list of
// elements or a nested flow; frames and pulses declared once may be referred to by name.
//
//   FlowCreator creator(timing, pulseInfo);       // a creator builds one timeline
//   creator.addPredefinedPulses(pulses);          // if the document has "pulses"
//   creator.addPredefinedFrames(frames);          // if the document has "frames"
//   auto flow = creator.jsonArrayToFlow(array);   // the document's "flow"
//
// Errors name the frame they occurred in ("Error in frame '<name>': ...", outermost first) and the JSON
// Pointer of the value being read (json_reading.h). The bounds below keep a document that refers to frames
// again and again from building without end.

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "timeline/timeline/elements/pulse/pulse.h"
#include "timeline/timeline/flow.h"

namespace oxmira::timelinelib {

class FlowControl;

// What the facade tells the creator about pulses.
struct PulseInfo {
  PulseType pulseType = PulseType::Real;
  // Whether the instrument has the AWG option.
  bool awgOption = false;
  // Whether the document has a modulation object.
  bool hasModulation = false;
};

// Most elements one timeline builds.
inline constexpr size_t kMaxFlowElements = 1000000;
// Deepest nesting of frames, counting those reached through references.
inline constexpr size_t kMaxFrameNesting = 64;

class FlowCreator {
 public:
  // Resets the per-thread names, wave indices and wait-for-trigger numbering: the declared pulses draw
  // their names first, the flow after them.
  FlowCreator(const TimingInterface& timing, const PulseInfo& pulseInfo);

  // The document's "pulses": builds each declared pulse.
  void addPredefinedPulses(const boost::json::array& pulses);
  // The document's "frames": keeps each declared frame; a repeated name keeps its first frame.
  void addPredefinedFrames(const boost::json::array& frames);
  // The document's "flow": the top-level flow, led by a wait on the data grid.
  std::unique_ptr<TimelineFlow> jsonArrayToFlow(const boost::json::array& flow);
  // Moves the declared pulses into the flow.
  void addPredefinedElements(TimelineFlow& flow);

 private:
  struct DeclaredFrame {
    boost::json::object frame;
    // Where the frame stands in the document.
    std::string pointer;
  };

  void jsonArrayToFlow(Flow& flow, const boost::json::array& array, bool insideLoop);
  void jsonObjectToFrame(Flow& flow, const boost::json::value& item, bool insideLoop);
  void readFrameItem(Flow& flow, const boost::json::object& item, bool insideLoop);
  void followFrameReference(Flow& flow, const std::string& name, bool insideLoop);
  void dispatchFrameType(Flow& flow, const boost::json::object& frame, const std::string& type, bool insideLoop);
  void handleFrame(Flow& flow, const boost::json::object& frame, const std::string& type, bool insideLoop);
  void addFlowControl(Flow& flow, std::unique_ptr<FlowControl> loop, const boost::json::object& frame,
                      const std::string& type);
  void dispatchFlowAndElements(Flow& flow, const boost::json::object& frame, const std::string& type,
                               bool insideLoop);
  void addElements(Flow& flow, const boost::json::array& elements, bool insideLoop);
  void addElementItem(Flow& flow, const boost::json::value& item, bool insideLoop);
  void throwIfEndlessLoop(const std::string& type) const;
  void checkIfPulseAllowed() const;
  // Adds a built element, counting it against kMaxFlowElements.
  void add(Flow& flow, std::unique_ptr<Element> element);
  void countBuiltElement();
  // Runs `read` with `token` appended to the pointer; errors leave located there unless located further in.
  template <class Token, class F>
  void readMember(const Token& token, F&& read);

  const TimingInterface& timing_;
  PulseInfo pulseInfo_;
  PulseLookUp predefinedPulses_;
  std::vector<std::unique_ptr<Element>> predefinedElements_;
  std::map<std::string, DeclaredFrame> predefinedFrames_;
  bool inEndlessRepeat_ = false;
  bool syncTimelinesAllowed_ = true;
  // The JSON Pointer of the value being read.
  std::string pointer_;
  // The declared frames being expanded, outermost first.
  std::vector<std::string> framesInExpansion_;
  size_t frameNesting_ = 0;
  size_t builtElements_ = 0;
};

}  // namespace oxmira::timelinelib
