#pragma once
// The event list of an element-list timeline: what the sequencer will do and when, one entry per command,
// each with the sample time at which it starts and its length in samples. The elements of a flow write
// into one list while the flow walks them; `toString` renders it as text:
//
//   [
//   {"time" : 0, "type" : "waitOnGrid", "duration" : 0},
//   {"time" : 0, "type" : "playZero", "duration" : 32}
//   ]

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace oxmira::timelinelib {

// One further member of an entry: its name and value.
using EventListParam = std::tuple<std::string, boost::json::value>;
using EventListParams = std::vector<EventListParam>;

// Most entries one list takes: a loop of many passes is told pass by pass, so its entries are bounded
// here rather than by the document.
inline constexpr size_t kMaxEventListEntries = 1000000;

class EventList {
 public:
  EventList();

  // A list that only counts its entries and keeps none: a walk of the flow through it finds a list beyond
  // kMaxEventListEntries after counting, without building a million entries first.
  static EventList counting();
  size_t size() const { return count_; }

  // Appends {"time": current time, "type", "duration", params...}; a parameter that repeats an earlier
  // member's name replaces that member's value in place. VXIOException beyond kMaxEventListEntries.
  void addEntry(const std::string& type, uint64_t duration, const EventListParams& params = {});
  void addTime(uint64_t samples) { time_ += samples; }
  // Entries after a wait whose moment the timeline cannot know count from the wait.
  void resetTime() { time_ = 0; }
  std::string toString() const;

 private:
  boost::json::value entries_;
  uint64_t time_ = 0;
  size_t count_ = 0;
  bool keepsEntries_ = true;
};

// A parameter as the text form writes a member: "name" : value.
std::string toLegacyString(const EventListParam& param);

}  // namespace oxmira::timelinelib
