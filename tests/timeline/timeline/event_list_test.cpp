/*
 * Fills one event list step by step and compares its text, which shows that entries take on the
 * list's running time but do not move it.
 */
#include <gtest/gtest.h>

#include "timeline/timeline/event_list.h"

namespace oxmira::timelinelib {
namespace {

TEST(EventListTest, RendersEntriesInOrderWithTheirTime) {
  EventList list;
  EXPECT_EQ(list.toString(), "[\n\n]");
  list.addEntry("x", 5);
  EXPECT_EQ(list.toString(), "[\n{\"time\" : 0, \"type\" : \"x\", \"duration\" : 5}\n]");
  // The entry of length 5 left the time at 0; it is this call that moves it to 5.
  list.addTime(5);
  list.addEntry("playZero", 32, {{"value", boost::json::value(3)}, {"amplitude", boost::json::value(0.5)},
                                 {"channel", boost::json::value("i")}});
  // Sets the time back to 0 and keeps the entries made so far.
  list.resetTime();
  // A parameter that repeats a member's name replaces its value in place.
  list.addEntry("y", 7, {{"duration", boost::json::value(9)}, {"extra", boost::json::value(true)}});
  EXPECT_EQ(list.toString(),
            "[\n"
            "{\"time\" : 0, \"type\" : \"x\", \"duration\" : 5},\n"
            "{\"time\" : 5, \"type\" : \"playZero\", \"duration\" : 32, \"value\" : 3, \"amplitude\" : 5E-1, "
            "\"channel\" : \"i\"},\n"
            "{\"time\" : 0, \"type\" : \"y\", \"duration\" : 9, \"extra\" : true}\n"
            "]");
  EXPECT_EQ(toLegacyString({"na\"me", boost::json::value(1.5)}), "\"na\\\"me\" : 1.5E0");
}

}  // namespace
}  // namespace oxmira::timelinelib
