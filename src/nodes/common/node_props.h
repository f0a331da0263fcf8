#pragma once
// The node-property database: resolves any node path to the rule that describes it and answers what the node
// is (description, unit, options with their keywords, the number behind a keyword, its value preprocessor).
//
// Built once from a rule source (node_props_source.h). Resolved paths are cached for the life of the database
// behind one lock, held for a whole lookup (the formula lock of property_formulas.h is taken inside it). All
// queries are const and may run on any thread; `registerPreprocessor` is called before the database is
// shared.

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/thread/mutex.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nodes/common/node_props_source.h"
#include "utils/regex.h"

namespace oxmira {

class ValuePreprocessor;

// One rule of the rule tree. A rule at depth d matches segment d of a path against piece d of its "match"
// attribute; its whole "match" captures groups from the whole path.
class NodeRule {
 public:
  NodeRule();
  NodeRule(const std::shared_ptr<NodePropsContextBase>& context, uint64_t depth,
           const boost::property_tree::ptree& element);

  // True when the segments lead to this rule or one of its descendants, which is stored in `result`.
  bool match(const std::vector<std::string>& segments, const NodeRule*& result) const;
  // Matches the whole pattern against `path` into `captures` and evaluates the formulas with them.
  std::map<std::string, std::string> calculateProperties(const std::string& path,
                                                         NodePropsContextBase::Captures& captures) const;
  const std::map<std::string, std::string>& getEntries() const { return entries_; }
  const std::shared_ptr<NodeRuleExtrasBase>& getNodeRuleExtras() const { return extras_; }

 private:
  uint64_t depth_ = 0;
  std::shared_ptr<const boost::regex> segmentPattern_;
  std::shared_ptr<const boost::regex> pathPattern_;
  std::map<std::string, std::string> formulas_;
  std::map<std::string, std::string> entries_;
  std::shared_ptr<NodeRuleExtrasBase> extras_;
  std::vector<NodeRule> children_;
};

// The resolved, cached record of one path; never changed after construction.
class NodePropsItem {
 public:
  NodePropsItem(const NodeRule& rule, std::string path, const std::shared_ptr<NodePropsContextBase>& context);
  NodePropsItem(const NodePropsItem&) = delete;
  NodePropsItem& operator=(const NodePropsItem&) = delete;

  const std::map<std::string, std::string>& getNodeProps() const { return properties_; }
  const std::shared_ptr<NodePropsItemExtrasBase>& getNodePropsItemExtras() const { return extras_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  NodePropsContextBase::Captures captures_;
  std::map<std::string, std::string> properties_;
  std::shared_ptr<NodePropsItemExtrasBase> extras_;
};

class NodeProps {
 public:
  // Called per option with the value text, the keywords for it and its description; false stops the walk.
  using OptionFunction = std::function<bool(const std::string& value,
                                            const std::vector<std::string>& keywords, const std::string&)>;

  explicit NodeProps(std::shared_ptr<NodePropsContextBase> context);
  NodeProps(const NodeProps& other);
  NodeProps& operator=(const NodeProps&) = delete;

  void registerPreprocessor(const ValuePreprocessor& preprocessor);

  const NodePropsItem& getNodePropsItem(const std::string& path) const;
  std::string getProp(const std::string& path, const std::string& name) const;
  std::shared_ptr<NodePropsItemExtrasBase> getPropExtras(const std::string& path) const;
  // The unit for the device, else "Dependent" for input-dependent units, else "None".
  std::string getUnit(const std::string& path, const std::string& deviceType) const;
  // The property listed for the device type, else for its family, else the plain one; empty when none.
  std::string resolveDeviceProp(const std::string& path, const std::string& name,
                                const std::string& deviceType) const;
  // False only for paths that resolve to the default rule's "[empty]" description; reports no unknown path.
  bool existingNode(const std::string& path) const;
  // The first of "/path", prefix + "/path" and "common/path" that exists, else the path unchanged.
  std::string getFallbackPath(const std::string& path, const std::string& prefix) const;
  void applyToOptions(const std::string& path, const std::string& deviceType, const OptionFunction& fn,
                      const std::string& prefix) const;
  std::vector<std::string> getFilteredKeywords(const std::string& path, const std::string& deviceType,
                                               const std::vector<std::string>& keywords,
                                               const std::string& valueText) const;
  boost::property_tree::ptree getOptionsPTree(const std::string& path, const std::string& deviceType) const;
  std::optional<int> resolveKeywordValue(const std::string& path, const std::string& deviceType,
                                         const std::string& keyword, const std::string& prefix) const;
  // The registered preprocessor the rule names, the default one when it names none; a name that nobody
  // registered throws VXAPIException.
  const ValuePreprocessor* getPreprocessor(const std::string& path, const std::string& deviceType) const;
  bool hasPropIgnoreDevice(const std::string& path, const std::string& name) const;

 private:
  const NodePropsItem& lookup(const std::string& path, bool reportUnknown) const;

  std::shared_ptr<NodePropsContextBase> context_;
  std::vector<NodeRule> rules_;
  NodeRule defaultRule_;
  std::vector<const ValuePreprocessor*> preprocessors_;
  mutable boost::mutex cacheMutex_;
  mutable std::map<std::string, std::shared_ptr<const NodePropsItem>> cache_;
};

}  // namespace oxmira
