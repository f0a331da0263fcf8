#include "nodes/common/node_props.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/thread/lock_guard.hpp>
#include <locale>

#include "device/types/device_family.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "nodes/common/property_formulas.h"
#include "nodes/common/value_preprocessor.h"

namespace oxmira {

namespace pt = boost::property_tree;
using logging::Severity;
using logging::detail::LogRecord;

namespace {

constexpr const char* kNoMatch = "$-NO-MATCH-";

// A path or pattern split at every "/" with empty pieces kept, a leading empty piece dropped.
std::vector<std::string> splitPath(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  if (!pieces.empty() && pieces.front().empty()) {
    pieces.erase(pieces.begin());
  }
  return pieces;
}

std::string lowerCase(std::string text) {
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  ctype.tolower(text.data(), text.data() + text.size());
  return text;
}

std::string familyOf(const std::string& deviceType) {
  return toString(toDeviceFamily(deviceType));
}

std::string propertyOf(const NodePropsItem& item, const std::string& name) {
  const auto& props = item.getNodeProps();
  const auto it = props.find(name);
  return it == props.end() ? std::string() : it->second;
}

}  // namespace

NodeRule::NodeRule()
    : segmentPattern_(std::make_shared<boost::regex>(kNoMatch)),
      pathPattern_(std::make_shared<boost::regex>(kNoMatch)) {}

NodeRule::NodeRule(const std::shared_ptr<NodePropsContextBase>& context, uint64_t depth,
                   const pt::ptree& element)
    : depth_(depth), extras_(context->makeNodeRuleExtras()) {
  const auto match = element.get<std::string>("<xmlattr>.match", kNoMatch);
  const auto pieces = splitPath(match);
  if (depth < pieces.size()) {
    segmentPattern_ = std::make_shared<boost::regex>(pieces[depth]);
    pathPattern_ = std::make_shared<boost::regex>(match);
  }
  for (const auto& [name, child] : element) {
    if (name == "branchRule" || name == "leafRule") {
      children_.emplace_back(context, depth + 1, child);
    } else if (extras_->isFormulaProp(name)) {
      formulas_[name] = child.get_value<std::string>();
    } else {
      extras_->addEntriesFromPTree(name, child, entries_);
    }
  }
}

bool NodeRule::match(const std::vector<std::string>& segments, const NodeRule*& result) const {
  // A rule whose pattern has fewer pieces than its depth matches nothing.
  if (depth_ >= segments.size() || !segmentPattern_ ||
      !boost::regex_match(segments[depth_], *segmentPattern_)) {
    return false;
  }
  if (depth_ + 1 >= segments.size()) {
    result = this;
    return true;
  }
  for (const auto& child : children_) {
    if (child.match(segments, result)) {
      return true;
    }
  }
  return false;
}

std::map<std::string, std::string> NodeRule::calculateProperties(
    const std::string& path, NodePropsContextBase::Captures& captures) const {
  if (pathPattern_) {
    boost::regex_match(path, captures, *pathPattern_);
  }
  return oxmira::calculateProperties(formulas_, captures);
}

NodePropsItem::NodePropsItem(const NodeRule& rule, std::string path,
                             const std::shared_ptr<NodePropsContextBase>& context)
    : path_(std::move(path)) {
  properties_ = rule.calculateProperties(path_, captures_);
  extras_ = context->resolveNodePropsItemExtras(rule, path_, captures_);
  for (const auto& entry : rule.getEntries()) {
    properties_.insert(entry);
  }
}

NodeProps::NodeProps(std::shared_ptr<NodePropsContextBase> context) : context_(std::move(context)) {
  pt::ptree tree;
  context_->readNodePTree(tree);
  try {
    for (const auto& [name, child] : tree.get_child(context_->getRootNode())) {
      if (name == "defaultNodeRule") {
        defaultRule_ = NodeRule(context_, 0, child);
      } else if (name == "branchRule" || name == "leafRule") {
        rules_.emplace_back(context_, 0, child);
      }
    }
  } catch (...) {
    LogRecord(Severity::warning)
        << "Can't parse node properties data - node properties will not be available.";
  }
}

NodeProps::NodeProps(const NodeProps& other)
    : context_(other.context_),
      rules_(other.rules_),
      defaultRule_(other.defaultRule_),
      preprocessors_(other.preprocessors_) {
  boost::lock_guard<boost::mutex> lock(other.cacheMutex_);
  cache_ = other.cache_;
}

void NodeProps::registerPreprocessor(const ValuePreprocessor& preprocessor) {
  preprocessors_.push_back(&preprocessor);
}

const NodePropsItem& NodeProps::lookup(const std::string& path, bool reportUnknown) const {
  const std::string key = context_->preprocessPath(path);
  boost::lock_guard<boost::mutex> lock(cacheMutex_);
  if (const auto it = cache_.find(key); it != cache_.end()) {
    return *it->second;
  }
  const auto segments = splitPath(key);
  const NodeRule* found = nullptr;
  for (const auto& rule : rules_) {
    if (rule.match(segments, found)) {
      break;
    }
  }
  if (found == nullptr) {
    if (reportUnknown) {
      context_->warnForUnknownPath(key);
    }
    found = &defaultRule_;
  }
  auto item = std::make_shared<const NodePropsItem>(*found, key, context_);
  return *cache_.emplace(key, std::move(item)).first->second;
}

const NodePropsItem& NodeProps::getNodePropsItem(const std::string& path) const {
  return lookup(path, true);
}

std::string NodeProps::getProp(const std::string& path, const std::string& name) const {
  return propertyOf(getNodePropsItem(path), name);
}

std::shared_ptr<NodePropsItemExtrasBase> NodeProps::getPropExtras(const std::string& path) const {
  return getNodePropsItem(path).getNodePropsItemExtras();
}

std::string NodeProps::resolveDeviceProp(const std::string& path, const std::string& name,
                                         const std::string& deviceType) const {
  const std::string totalPath = getFallbackPath(path, deviceType);
  const std::string family = familyOf(deviceType);
  const NodePropsItem& item = getNodePropsItem(totalPath);
  std::string result;
  for (const std::string* suffix : {&deviceType, &family}) {
    if (!suffix->empty() && result.empty()) {
      result = propertyOf(item, name + *suffix);
    }
  }
  if (result.empty()) {
    result = propertyOf(item, name);
  }
  LogRecord record(Severity::debug);
  record << "prop = " << name << ", value = " << result << ", totalPath = " << totalPath;
  if (!deviceType.empty()) {
    record << ", deviceType = " << deviceType;
  }
  return result;
}

std::string NodeProps::getUnit(const std::string& path, const std::string& deviceType) const {
  std::string unit = resolveDeviceProp(path, "unit", deviceType);
  if (!unit.empty()) {
    return unit;
  }
  return getProp(path, "unitattr") == "input" ? "Dependent" : "None";
}

bool NodeProps::existingNode(const std::string& path) const {
  // Probing paths must not report them as unknown. The choice travels with this call instead of living in a
  // flag of the database, which other threads' lookups would see.
  const auto& props = lookup(path, false).getNodeProps();
  const auto desc = props.find("desc");
  return desc == props.end() || desc->second != "[empty]";
}

std::string NodeProps::getFallbackPath(const std::string& path, const std::string& prefix) const {
  const std::string p = (!path.empty() && path.front() == '/') ? path : "/" + path;
  for (const std::string& candidate : {p, prefix + p, "common" + p}) {
    if (existingNode(candidate)) {
      return candidate;
    }
  }
  return path;
}

void NodeProps::applyToOptions(const std::string& path, const std::string& deviceType,
                               const OptionFunction& fn, const std::string& prefix) const {
  const std::string totalPath = getFallbackPath(path, prefix);
  const NodeOptions options =
      getNodePropsItem(totalPath).getNodePropsItemExtras()->getNodeRuleExtrasOptions();
  const std::string family = familyOf(deviceType);
  for (const auto& [value, descriptions] : options) {
    const std::string* text = nullptr;
    for (const std::string& key : {deviceType, family, std::string("all")}) {
      if (const auto it = descriptions.find(key); it != descriptions.end()) {
        text = &it->second;
        break;
      }
    }
    if (text == nullptr) {
      continue;
    }
    auto parsed = parseDescriptionWithKeywords(*text);
    const std::string valueText = std::to_string(value);
    const auto filtered = getFilteredKeywords(totalPath, deviceType, parsed.keywords, valueText);
    if (!fn(valueText, filtered, parsed.description)) {
      return;
    }
  }
}

std::vector<std::string> NodeProps::getFilteredKeywords(const std::string& path,
                                                        const std::string& deviceType,
                                                        const std::vector<std::string>& keywords,
                                                        const std::string& valueText) const {
  std::vector<std::string> filtered;
  for (const auto& keyword : keywords) {
    if (resolveDeviceProp(path, keyword, deviceType) == valueText) {
      filtered.push_back(keyword);
    }
  }
  return filtered;
}

pt::ptree NodeProps::getOptionsPTree(const std::string& path, const std::string& deviceType) const {
  pt::ptree tree;
  applyToOptions(
      path, deviceType,
      [&tree](const std::string& value, const std::vector<std::string>& keywords,
              const std::string& description) {
        tree.put(pt::ptree::path_type(value, '.'), makeDescriptionWithKeywords(description, keywords));
        return true;
      },
      "");
  return tree;
}

std::optional<int> NodeProps::resolveKeywordValue(const std::string& path, const std::string& deviceType,
                                                  const std::string& keyword,
                                                  const std::string& prefix) const {
  std::optional<int> result;
  applyToOptions(
      path, deviceType,
      [&](const std::string& value, const std::vector<std::string>& keywords, const std::string&) {
        if (std::find(keywords.begin(), keywords.end(), keyword) == keywords.end()) {
          return true;
        }
        try {
          result = boost::lexical_cast<int>(value);
        } catch (const boost::bad_lexical_cast&) {
          throwWithLocation(VXInternalException("Keyword value could not be cast to int."));
        }
        return false;
      },
      prefix);
  return result;
}

const ValuePreprocessor* NodeProps::getPreprocessor(const std::string& path,
                                                    const std::string& deviceType) const {
  const std::string name = resolveDeviceProp(lowerCase(path), "preprocessor", deviceType);
  if (name.empty()) {
    return &ValuePreprocessor::getDefault();
  }
  for (const ValuePreprocessor* preprocessor : preprocessors_) {
    if (preprocessor->name() == name) {
      return preprocessor;
    }
  }
  // Handing out nothing would make the caller apply a null preprocessor to the value it sends.
  throwWithLocation(
      VXAPIException("Value preprocessor '" + name + "' required for node " + path + " is not registered."));
}

bool NodeProps::hasPropIgnoreDevice(const std::string& path, const std::string& name) const {
  for (const auto& entry : getNodePropsItem(lowerCase(path)).getNodeProps()) {
    if (entry.first.compare(0, name.size(), name) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace oxmira
