#pragma once
// Where the node-property rules come from.
//
// The node-property database (node_props.h) resolves node paths against a rule document but does not know
// where the document lives; it asks a rule source, `NodePropsContextBase`. The only source of the system,
// `GenericNodePropsContext`, reads one XML "nodeProps" document: the copy stored in the program, or a rule
// file of the same format when the setting OXMIRA_NODE_PROPS_DIR names a directory holding one (the
// replacement is logged at warning). Two extension points let a source attach its own data to each rule
// (`NodeRuleExtrasBase`) and to each resolved path (`NodePropsItemExtrasBase`); the generic source uses them
// for the options of a node.
//
// A source is built once, shared by its database and the database's copies, and is read-only afterwards.

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/regex.h"

namespace oxmira {

class NodeRule;

// Options of a node: option value -> (device key -> description with keywords). A device key is a device
// family name, a device type name or "all".
using NodeOptions = std::map<int, std::map<std::string, std::string>>;

// A non-owning view of a stored rule document.
class NodePropsDataSpan {
 public:
  NodePropsDataSpan() = default;
  NodePropsDataSpan(const char* data, uint64_t size) : data_(data), size_(size) {}
  explicit NodePropsDataSpan(const std::string& text) : data_(text.data()), size_(text.size()) {}
  const char* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  uint64_t size_ = 0;
};

// Per-rule extension object; the rule owns it and rule copies share it.
class NodeRuleExtrasBase {
 public:
  virtual ~NodeRuleExtrasBase() = default;
  virtual bool isFormulaProp(const std::string& name) const = 0;
  // Turns one property element of the rule into entries; the base does nothing.
  virtual void addEntriesFromPTree(const std::string& name, const boost::property_tree::ptree& element,
                                   std::map<std::string, std::string>& entries);
  // The base returns one process-wide empty map.
  virtual const NodeOptions& getOptions() const;
};

// Per-path extension object.
class NodePropsItemExtrasBase {
 public:
  virtual ~NodePropsItemExtrasBase() = default;
  // The base returns an empty map.
  virtual NodeOptions getNodeRuleExtrasOptions();
};

// The abstract rule source.
class NodePropsContextBase {
 public:
  using Captures = boost::match_results<std::string::const_iterator>;

  virtual ~NodePropsContextBase() = default;
  // Name of the document's root element.
  virtual std::string getRootNode() const = 0;
  // A fresh extension object for one rule.
  virtual std::shared_ptr<NodeRuleExtrasBase> makeNodeRuleExtras() const = 0;
  // The extension object for one resolved path.
  virtual std::shared_ptr<NodePropsItemExtrasBase> resolveNodePropsItemExtras(
      const NodeRule& rule, const std::string& path, const Captures& captures) const = 0;
  // The form of a path under which it is looked up and cached.
  virtual std::string preprocessPath(const std::string& path) const = 0;
  // Reports a path that no rule matches.
  virtual void warnForUnknownPath(const std::string& path) const = 0;
  // Fills `tree` with the rule document; parse errors leave this call.
  virtual void readNodePTree(boost::property_tree::ptree& tree) const = 0;
};

class GenericNodeRuleExtras : public NodeRuleExtrasBase {
 public:
  explicit GenericNodeRuleExtras(std::function<bool(const std::string&)> formulaPropPredicate)
      : formulaPropPredicate_(std::move(formulaPropPredicate)) {}
  bool isFormulaProp(const std::string& name) const override;
  // "desc", "preprocessor" and "unit" become entries (per listed device, else plain); "unit" also sets
  // "unitattr"; "option" adds its descriptions to the options and one entry per keyword.
  void addEntriesFromPTree(const std::string& name, const boost::property_tree::ptree& element,
                           std::map<std::string, std::string>& entries) override;
  const NodeOptions& getOptions() const override { return options_; }

 private:
  std::function<bool(const std::string&)> formulaPropPredicate_;
  NodeOptions options_;
};

class GenericNodePropsItemExtras : public NodePropsItemExtrasBase {
 public:
  explicit GenericNodePropsItemExtras(std::shared_ptr<NodeRuleExtrasBase> ruleExtras)
      : ruleExtras_(std::move(ruleExtras)) {}
  NodeOptions getNodeRuleExtrasOptions() override;

 private:
  std::shared_ptr<NodeRuleExtrasBase> ruleExtras_;
};

class GenericNodePropsContext : public NodePropsContextBase {
 public:
  // The environment setting naming the directory whose rule files replace the stored documents.
  static constexpr const char* kRuleDirectorySetting = "OXMIRA_NODE_PROPS_DIR";

  // `fileName` names the rule file looked for in the directory of the setting; either function may be empty.
  GenericNodePropsContext(std::string fileName, NodePropsDataSpan data,
                          std::function<std::string(const std::string&)> pathPreprocessor,
                          std::function<bool(const std::string&)> formulaPropPredicate);

  std::string getRootNode() const override { return "nodeProps"; }
  std::shared_ptr<NodeRuleExtrasBase> makeNodeRuleExtras() const override;
  std::shared_ptr<NodePropsItemExtrasBase> resolveNodePropsItemExtras(
      const NodeRule& rule, const std::string& path, const Captures& captures) const override;
  std::string preprocessPath(const std::string& path) const override;
  // Warning "No entry for <path> in "<file name>"".
  void warnForUnknownPath(const std::string& path) const override;
  void readNodePTree(boost::property_tree::ptree& tree) const override;

 private:
  std::string fileName_;
  NodePropsDataSpan data_;
  std::function<std::string(const std::string&)> pathPreprocessor_;
  std::function<bool(const std::string&)> formulaPropPredicate_;
};

// `"k1", "k2": description`; the description unchanged without keywords.
std::string makeDescriptionWithKeywords(const std::string& description,
                                        const std::vector<std::string>& keywords);

struct DescriptionWithKeywords {
  std::string description;
  std::vector<std::string> keywords;
};
// The inverse of makeDescriptionWithKeywords; a text without a leading keyword list is all description.
DescriptionWithKeywords parseDescriptionWithKeywords(std::string text);

// The stored device rule document.
NodePropsDataSpan deviceNodePropsDocument();

}  // namespace oxmira
