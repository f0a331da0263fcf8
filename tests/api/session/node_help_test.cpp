#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "api/session/node_help.h"
#include "io/protocol/session/client/json_string.h"

namespace oxmira {
namespace {

std::string help(const char* json) {
  return nodeHelpFromJson(JsonString(json));
}

TEST(NodeHelp, BlocksInDocumentOrderWithOptions) {
  EXPECT_EQ(help("{}"), "\nNo corresponding node has been found. \n");
  const std::string text = help(R"json({
    "/dev1/b": {"Description": "Second.", "Properties": "Read", "Type": "Double", "Unit": "V"},
    "/dev1/a": {"Description": "First.", "Properties": "Read, Write", "Type": "Integer (enumerated)", "Unit": "None",
                "Options": {"0": "\"off\": Disabled.", "1": "Enabled."}}
  })json");
  EXPECT_EQ(text,
            "\n/dev1/b\nSecond.\nProperties: Read\nType: Double\nUnit: V\n"
            "\n/dev1/a\nFirst.\nProperties: Read, Write\nType: Integer (enumerated)\nUnit: None\n"
            "Options:\n  0 = \"off\": Disabled.\n  1: Enabled.\n");
}

TEST(NodeHelp, LongDescriptionsWrapAtTheLeftMargin) {
  const std::string words(20, 'w');
  const std::string description = words + " " + words + " " + words + " " + words + " " + words;
  const std::string text =
      help(("{\"/a\": {\"Description\": \"" + description + "\", \"Properties\": \"\", \"Type\": \"\", \"Unit\": \"\"}}")
               .c_str());
  const std::string wrapped = words + " " + words + " " + words + "\n" + words + " " + words + "\n";
  EXPECT_EQ(text.substr(0, 4 + wrapped.size()), "\n/a\n" + wrapped);
}

TEST(NodeHelp, BadInputRaisesAndReturnsNothing) {
  EXPECT_THROW(help("not json"), std::exception);
  EXPECT_THROW(help(R"({"/a": {"Description": "x", "Type": "", "Unit": ""}})"), boost::property_tree::ptree_error);
}

}  // namespace
}  // namespace oxmira
