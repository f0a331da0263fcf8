#include "timeline/timeline/event_list.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "errors/exception.h"

namespace oxmira::timelinelib {

EventList::EventList() : entries_(boost::json::array()) {}

EventList EventList::counting() {
  EventList list;
  list.keepsEntries_ = false;
  return list;
}

void EventList::addEntry(const std::string& type, uint64_t duration, const EventListParams& params) {
  if (count_ >= kMaxEventListEntries) {
    throwWithLocation(
        VXIOException(fmt::format("The event list of the timeline has more than {} entries.", kMaxEventListEntries)));
  }
  ++count_;
  if (!keepsEntries_) {
    return;
  }
  auto& entries = entries_.get_array();
  boost::json::object entry;
  entry["time"] = time_;
  entry["type"] = type;
  entry["duration"] = duration;
  for (const auto& [name, value] : params) {
    entry[name] = value;
  }
  entries.emplace_back(std::move(entry));
}

namespace {

void writeMember(std::string& text, std::string_view name, const boost::json::value& value) {
  text += boost::json::serialize(boost::json::string(name));
  text += " : ";
  text += boost::json::serialize(value);
}

}  // namespace

std::string EventList::toString() const {
  std::string text = "[\n";
  bool firstEntry = true;
  for (const auto& entry : entries_.get_array()) {
    if (!firstEntry) {
      text += ",\n";
    }
    firstEntry = false;
    text += '{';
    bool firstMember = true;
    for (const auto& member : entry.get_object()) {
      if (!firstMember) {
        text += ", ";
      }
      firstMember = false;
      writeMember(text, member.key(), member.value());
    }
    text += '}';
  }
  text += "\n]";
  return text;
}

std::string toLegacyString(const EventListParam& param) {
  std::string text;
  writeMember(text, std::get<0>(param), std::get<1>(param));
  return text;
}

}  // namespace oxmira::timelinelib
