#pragma once
// What a module tells about its parameters: which parameter paths match a path expression (`listNodes`),
// what each one is (`listNodesJson`: description, read/write, unit, type and options), and which number a
// keyword such as "csv" stands for (`resolveKeywordValue`).
//
// It combines the module's parameter list with the module parameter document stored in the system (one
// top-level branch per module name, "common" for parameters several modules share). A parameter is
// documented by the first of its own path, "<module name>/<path>" and "common/<path>" that the document
// knows. The document is read once per process; the setting OXMIRA_NODE_PROPS_DIR may name a directory whose
// "module_node_props.xml" replaces it (the working directory never does).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nodes/common/fwd.h"

namespace oxmira {

class ModuleNodeProps {
 public:
  struct Node {
    // the local path ("/save/fileformat")
    std::string path;
    // the parameter's type name ("Double", ...)
    std::string type;
    bool readOnly = false;
  };

  // `nodes` sorted by path (byte order), as the module's parameter map keeps them.
  ModuleNodeProps(std::string moduleName, std::vector<Node> nodes);

  // The parameter paths matching `path`; of `flags` only bit 0 (recursive) counts.
  std::vector<std::string> listNodes(const std::string& path, uint32_t flags) const;
  // A JSON object with one member per listed parameter.
  std::string listNodesJson(const std::string& path, uint32_t flags) const;
  // The option value that `keyword` names for the parameter at `path`, if any.
  std::optional<int32_t> resolveKeywordValue(const std::string& path, const std::string& keyword) const;
  // Every keyword the parameter at `path` takes, in the order of its options; none for a plain number.
  std::vector<std::string> keywords(const std::string& path) const;
  // The module-local, lower-case form of a path.
  std::string getLocalPath(const std::string& path) const;
  // Paths below /raw/ (any case) are internal: wildcard listings and gets leave them out.
  static bool isHiddenNode(const std::string& path);

  // The process-wide rule set of the module parameter document.
  static const NodeProps& nodeProps();

 private:
  std::vector<std::string> wildcardListing(const std::string& expression, const std::string& prefix,
                                           uint32_t flags) const;
  const Node* findNode(const std::string& local) const;

  std::string moduleName_;
  std::vector<Node> nodes_;
};

}  // namespace oxmira
