#pragma once
// Flows: ordered lists of elements that own them. A loop (flow_control.h) is both a flow of children and
// an element of its parent; `TimelineFlow` is the top of one timeline and composes its results.
//
// Program text is joined from the elements' texts: a block of a list of elements is each element's text
// followed by one newline, and an empty text adds nothing (no empty line). A program is the definition
// code of each predefined element, each followed by a newline even when empty; then the definition block
// of the elements; then their execution block.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "timeline/timeline/elements/common/element.h"

namespace oxmira::timelinelib {

class Flow {
 public:
  Flow() = default;
  virtual ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // Appends the element; a pulse, or a flow holding one, marks the flow as holding a pulse.
  void addElement(std::unique_ptr<Element> element);
  size_t size() const { return elements_.size(); }
  bool containsPulse() const { return containsPulse_; }

  std::string getDefinitionCodeBlock() const;
  std::string getExecutionCodeBlock() const;
  // Appends the code and a newline; an empty code adds nothing.
  static void appendCode(std::string& block, const std::string& code);

 protected:
  // The block of one code role of the elements.
  std::string codeBlock(std::string (TarvDefiner::*role)() const) const;

  std::vector<std::unique_ptr<Element>> elements_;
  bool containsPulse_ = false;
};

// The top-level flow of one timeline. Its predefined elements (the pulses declared once) contribute their
// definitions and node settings, never execution code or event-list entries.
class TimelineFlow : public Flow {
 public:
  std::string getTarv() const;
  void setNodes(DeviceAccessInterface& device, unsigned long awgIndex) const;
  void addPredefinedElement(std::unique_ptr<Element>&& element);
  void checkParameters(DeviceAccessInterface& device) const;
  // The event list as text: the definition entries of every element, then each element's entries in order.
  std::string getEventList() const;

 private:
  std::vector<std::unique_ptr<Element>> predefinedElements_;
};

}  // namespace oxmira::timelinelib
