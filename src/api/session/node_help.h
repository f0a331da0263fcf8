#pragma once
// Readable help text from the JSON node descriptions that `listNodesJson` returns, for server nodes and for
// module parameters alike.

#include <string>

namespace oxmira {

class JsonString;

// Per node, in document order: an empty line, the path, the description wrapped at 80 columns, the
// "Properties: ", "Type: " (followed by "Default: " where the entry has a "Default" text, as the class texts of
// the modules give) and "Unit: " lines and, when present, the options indented below "Options:".
// No node at all gives "\nNo corresponding node has been found. \n". Text that is no JSON, or a node entry
// that lacks one of the four texts, raises the property tree's error; no partial text is returned.
std::string nodeHelpFromJson(const JsonString& json);

// The same for the nodes that `path` matched; no node at all raises ApiNotFoundException for the path.
std::string nodeHelpFromJson(const JsonString& json, const std::string& path);

}  // namespace oxmira
