/*
 * Answers queries about a module's parameters from two sources: the sorted node list each object
 * holds, and one rule document that all objects share. A listing reduces the path to its local
 * form, matches it exactly or through a regular expression, and puts the module name back in front
 * if the caller used it. The JSON listing builds on that and looks up each listed path in both
 * sources. Keyword queries ask the document alone.
 */
#include "modules/common/module_node_props.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>

#include "logging/log_record.h"
#include "modules/common/module_param.h"
#include "nodes/common/node_props.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_patterns.h"
#include "utils/ptree_json.h"

namespace oxmira {

namespace {
constexpr char kModuleNodePropsText[] =
#include "modules/common/module_node_props.xml.inc"
    ;

constexpr uint32_t kRecursiveFlag = 1;
}  // namespace

const NodeProps& ModuleNodeProps::nodeProps() {
  // The size leaves out the terminating zero that sizeof counts in a string literal.
  static const NodeProps props(std::make_shared<GenericNodePropsContext>(
      "module_node_props.xml", NodePropsDataSpan(kModuleNodePropsText, sizeof(kModuleNodePropsText) - 1),
      nullptr, nullptr));
  return props;
}

ModuleNodeProps::ModuleNodeProps(std::string moduleName, std::vector<Node> nodes)
    : moduleName_(std::move(moduleName)), nodes_(std::move(nodes)) {
  // Loads the shared document now, so that an error in reading it comes out of the constructor and
  // not out of a later query.
  nodeProps();
}

std::string ModuleNodeProps::getLocalPath(const std::string& path) const {
  return oxmira::getLocalPath(moduleName_, path);
}

bool ModuleNodeProps::isHiddenNode(const std::string& path) {
  return boost::algorithm::istarts_with(path, "/raw/");
}

const ModuleNodeProps::Node* ModuleNodeProps::findNode(const std::string& local) const {
  // The binary search relies on the nodes being sorted by path. It stops at the first path not
  // less than the one sought, hence the equality test: with "/a" and "/c" stored, "/b" stops at
  // "/c" and gives null.
  const auto it = std::lower_bound(nodes_.begin(), nodes_.end(), local,
                                   [](const Node& node, const std::string& path) { return node.path < path; });
  return it != nodes_.end() && it->path == local ? &*it : nullptr;
}

std::vector<std::string> ModuleNodeProps::listNodes(const std::string& path, uint32_t flags) const {
  std::string local = getLocalPath(path);
  // The slash keeps longer names apart: for a module "abc", "abc/x" counts as named and "abcd/x"
  // does not.
  const bool named = path == moduleName_ || boost::algorithm::starts_with(path, moduleName_ + "/");
  const std::string prefix = named ? moduleName_ : std::string();
  if (path == moduleName_) {
    local.clear();
  }
  if (local.find('*') != std::string::npos) {
    return wildcardListing(local, prefix, flags);
  }
  // An exact path comes back as the caller spelled it and skips the hidden-node test, so a path
  // below /raw/ is listed when named in full.
  if (findNode(local) != nullptr) {
    return {path};
  }
  if ((flags & kRecursiveFlag) != 0) {
    return wildcardListing(local + "/*", prefix, flags);
  }
  return {};
}

std::vector<std::string> ModuleNodeProps::wildcardListing(const std::string& expression, const std::string& prefix,
                                                          uint32_t flags) const {
  if (!isValidPathExpression(expression)) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Invalid path expression in listNodes(). Returning empty node list.";
    return {};
  }
  const boost::regex pattern = makePathRegex(expression, (flags & kRecursiveFlag) != 0);
  std::vector<std::string> result;
  for (const auto& node : nodes_) {
    if (isBranch(node.path, pattern) && !isHiddenNode(node.path)) {
      result.push_back(prefix + node.path);
    }
  }
  return result;
}

std::string ModuleNodeProps::listNodesJson(const std::string& path, uint32_t flags) const {
  namespace pt = boost::property_tree;
  const NodeProps& props = nodeProps();
  pt::ptree root;
  // Setting bit 0 makes the listing recursive whatever the caller passed, so a branch path yields
  // the parameters below it.
  for (const auto& item : listNodes(path, flags | 7)) {
    const Node* node = findNode(getLocalPath(item));
    if (node == nullptr) {
      continue;
    }
    const std::string lookup = props.getFallbackPath(node->path, moduleName_);
    pt::ptree child;
    child.put("Node", item);
    child.put("Description", props.getProp(lookup, "desc"));
    child.put("Properties", node->readOnly ? "Read" : "Read, Write");
    std::string unit = props.getProp(lookup, "unit");
    if (unit.empty()) {
      unit = props.getProp(lookup, "unitattr") == "input" ? "Dependent" : "None";
    }
    child.put("Unit", unit);
    const pt::ptree options = props.getOptionsPTree(lookup, "");
    // Options in the document take precedence over the node's own type name.
    child.put("Type", options.empty() ? node->type : "Integer (enumerated)");
    if (!options.empty()) {
      child.add_child("Options", options);
    }
    // The item is the key as a whole: it never holds the tree's "." separator in a listing.
    root.push_back(pt::ptree::value_type(item, child));
  }
  std::ostringstream text;
  pt::write_json(text, root, true);
  return text.str();
}

std::optional<int32_t> ModuleNodeProps::resolveKeywordValue(const std::string& path,
                                                            const std::string& keyword) const {
  // The path is passed on as given, without getLocalPath; the module name goes along as a separate
  // argument.
  return nodeProps().resolveKeywordValue(path, "", keyword, moduleName_);
}

std::vector<std::string> ModuleNodeProps::keywords(const std::string& path) const {
  std::vector<std::string> all;
  nodeProps().applyToOptions(
      path, "",
      [&all](const std::string&, const std::vector<std::string>& keywords, const std::string&) {
        // One option can have several keywords, and all of them are added.
        all.insert(all.end(), keywords.begin(), keywords.end());
        return true;
      },
      moduleName_);
  return all;
}

}  // namespace oxmira
