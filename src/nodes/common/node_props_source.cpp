#include "nodes/common/node_props_source.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "nodes/common/node_props.h"

namespace oxmira {

namespace pt = boost::property_tree;
using logging::Severity;
using logging::detail::LogRecord;

namespace {

constexpr int kXmlFlags = pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace;

// A path in double quotes, with a double quote or an ampersand inside it preceded by an ampersand.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '&') {
      out += '&';
    }
    out += c;
  }
  return out + "\"";
}

// Reads a rule document; a malformed one (the file may come from anywhere) throws the system's Exception.
void readRuleDocument(std::istream& stream, pt::ptree& tree, const std::string& origin) {
  try {
    pt::read_xml(stream, tree, kXmlFlags);
  } catch (const pt::xml_parser_error& e) {
    throwWithLocation(Exception("Cannot read the node properties from " + origin + ": " + e.what()));
  }
}

// The names of an attribute split at "|" (runs count as one separator); empty when absent or empty.
std::vector<std::string> getAttribSplitted(const pt::ptree& element, const std::string& attribute) {
  const auto value = element.get<std::string>("<xmlattr>." + attribute, "");
  std::vector<std::string> names;
  if (value.empty()) {
    return names;
  }
  boost::split(names, value, boost::is_any_of("|"), boost::token_compress_on);
  return names;
}

void addForAllFamilies(const std::string& name, const std::string& value,
                       std::map<std::string, std::string>& entries,
                       const std::vector<std::string>& families) {
  if (families.empty()) {
    entries[name] = value;
    return;
  }
  for (const auto& family : families) {
    entries[name + family] = value;
  }
}

}  // namespace

void NodeRuleExtrasBase::addEntriesFromPTree(const std::string&, const pt::ptree&,
                                             std::map<std::string, std::string>&) {}

const NodeOptions& NodeRuleExtrasBase::getOptions() const {
  static const NodeOptions empty;
  return empty;
}

NodeOptions NodePropsItemExtrasBase::getNodeRuleExtrasOptions() {
  return {};
}

bool GenericNodeRuleExtras::isFormulaProp(const std::string& name) const {
  return formulaPropPredicate_ && formulaPropPredicate_(name);
}

void GenericNodeRuleExtras::addEntriesFromPTree(const std::string& name, const pt::ptree& element,
                                                std::map<std::string, std::string>& entries) {
  if (name == "desc" || name == "preprocessor" || name == "unit") {
    addForAllFamilies(name, element.get_value<std::string>(), entries, getAttribSplitted(element, "device"));
    if (name == "unit") {
      entries["unitattr"] = element.get<std::string>("<xmlattr>.unit", "");
    }
    return;
  }
  if (name != "option") {
    return;
  }
  const auto valueText = element.get<std::string>("<xmlattr>.value", "");
  const int value = std::stoi(valueText);
  for (const auto& [childName, child] : element) {
    if (childName != "desc") {
      continue;
    }
    const auto devices = getAttribSplitted(child, "device");
    const auto keywords = getAttribSplitted(child, "keyword");
    const auto text = makeDescriptionWithKeywords(child.get_value<std::string>(), keywords);
    if (devices.empty()) {
      options_[value]["all"] = text;
      for (const auto& keyword : keywords) {
        entries[keyword] = valueText;
      }
      continue;
    }
    for (const auto& device : devices) {
      options_[value][device] = text;
      for (const auto& keyword : keywords) {
        entries[keyword + device] = valueText;
      }
    }
  }
}

NodeOptions GenericNodePropsItemExtras::getNodeRuleExtrasOptions() {
  return ruleExtras_->getOptions();
}

GenericNodePropsContext::GenericNodePropsContext(
    std::string fileName, NodePropsDataSpan data,
    std::function<std::string(const std::string&)> pathPreprocessor,
    std::function<bool(const std::string&)> formulaPropPredicate)
    : fileName_(std::move(fileName)),
      data_(data),
      pathPreprocessor_(std::move(pathPreprocessor)),
      formulaPropPredicate_(std::move(formulaPropPredicate)) {}

std::shared_ptr<NodeRuleExtrasBase> GenericNodePropsContext::makeNodeRuleExtras() const {
  return std::make_shared<GenericNodeRuleExtras>(formulaPropPredicate_);
}

std::shared_ptr<NodePropsItemExtrasBase> GenericNodePropsContext::resolveNodePropsItemExtras(
    const NodeRule& rule, const std::string&, const Captures&) const {
  return std::make_shared<GenericNodePropsItemExtras>(rule.getNodeRuleExtras());
}

std::string GenericNodePropsContext::preprocessPath(const std::string& path) const {
  return pathPreprocessor_ ? pathPreprocessor_(path) : path;
}

void GenericNodePropsContext::warnForUnknownPath(const std::string& path) const {
  LogRecord(Severity::warning) << "No entry for " << path << " in "
                               << quoted(std::filesystem::path(fileName_).filename().string());
}

void GenericNodePropsContext::readNodePTree(pt::ptree& tree) const {
  // A rule file replaces the stored document only where a setting names its directory: a file that merely
  // happens to lie in the working directory must not change what nodes are.
  const char* directory = std::getenv(kRuleDirectorySetting);
  if (directory != nullptr && *directory != '\0') {
    const auto file = std::filesystem::absolute(std::filesystem::path(directory) / fileName_);
    LogRecord(Severity::debug) << "Try to load node properties from file " << quoted(file.string());
    std::ifstream stream(file);
    if (stream) {
      LogRecord(Severity::warning) << "Using node properties from file " << quoted(file.filename().string())
                                   << " instead of the stored rules";
      readRuleDocument(stream, tree, quoted(file.string()));
      return;
    }
  }
  LogRecord(Severity::info) << "Using node properties from array (size: " << data_.size() << ")";
  if (data_.size() == 0) {
    return;
  }
  std::istringstream stream(std::string(data_.data(), data_.size()));
  readRuleDocument(stream, tree, "the stored rules");
}

std::string makeDescriptionWithKeywords(const std::string& description,
                                        const std::vector<std::string>& keywords) {
  if (keywords.empty()) {
    return description;
  }
  std::string text;
  for (size_t i = 0; i < keywords.size(); ++i) {
    text += (i == 0 ? "\"" : ", \"") + keywords[i] + "\"";
  }
  return text + ": " + description;
}

DescriptionWithKeywords parseDescriptionWithKeywords(std::string text) {
  static const boost::regex pattern(R"(^((("[^"]+", )*"[^"]+"): )(.*))");
  boost::smatch match;
  if (!boost::regex_match(text, match, pattern)) {
    return {std::move(text), {}};
  }
  std::vector<std::string> pieces;
  const std::string list = match[2].str();
  boost::split(pieces, list, boost::is_any_of(","), boost::token_compress_on);
  for (auto& piece : pieces) {
    boost::trim_if(piece, boost::is_any_of(" \""));
  }
  return {match[4].str(), std::move(pieces)};
}

}  // namespace oxmira
