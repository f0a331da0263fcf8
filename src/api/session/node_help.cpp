/*
 * Turns a JSON node listing into plain help text. The listing is parsed into a property tree whose
 * top-level children are the nodes, and each child adds one block of text in turn. The two public
 * versions share this path and differ only when the listing has no node: one returns a notice, the
 * other throws.
 */
#include "api/session/node_help.h"

#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "errors/client_exceptions.h"
#include "io/protocol/session/client/json_string.h"
#include "utils/path/path_expressions.h"
#include "utils/ptree_json.h"

namespace oxmira {

namespace {

constexpr size_t kHelpWidth = 80;

void appendNodeHelp(std::string& help, const std::string& path, const boost::property_tree::ptree& node) {
  help += "\n" + path + "\n";
  help += limitTextWidth(node.get<std::string>("Description"), kHelpWidth, 0, "") + "\n";
  help += "Properties: " + node.get<std::string>("Properties") + "\n";
  help += "Type: " + node.get<std::string>("Type") + "\n";
  if (const auto value = node.get_optional<std::string>("Default")) help += "Default: " + *value + "\n";
  help += "Unit: " + node.get<std::string>("Unit") + "\n";
  if (const auto options = node.get_child_optional("Options")) {
    help += "Options:\n";
    for (const auto& [key, option] : *options) {
      help += limitTextWidth(option.data() + "\n", kHelpWidth, 2, key);
    }
  }
}

boost::property_tree::ptree parsedListing(const JsonString& json) {
  std::istringstream in(json.string());
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

std::string helpOfListing(const boost::property_tree::ptree& tree) {
  std::string help;
  for (const auto& [path, node] : tree) appendNodeHelp(help, path, node);
  // Each node adds at least its path and line breaks, so the text is empty only when the tree has
  // no children.
  if (help.empty()) help = "\nNo corresponding node has been found. \n";
  return help;
}

}  // namespace

std::string nodeHelpFromJson(const JsonString& json) { return helpOfListing(parsedListing(json)); }

std::string nodeHelpFromJson(const JsonString& json, const std::string& path) {
  const boost::property_tree::ptree tree = parsedListing(json);
  // Checked before any text is built, as helpOfListing would turn an empty listing such as {} into
  // its notice.
  if (tree.empty()) {
    throwWithLocation(ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>(path)));
  }
  return helpOfListing(tree);
}

}  // namespace oxmira
