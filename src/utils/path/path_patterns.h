#pragma once
// Compiled path patterns (Boost.Regex, Perl syntax) shared by the whole system, the builders
// of patterns from wildcard paths, and NodePathRegex. A wildcard path that makes an invalid
// regular expression (for example one holding '(' or '[') raises the regex library's error;
// validate expressions with isValidPathExpression or NodePath first.

#include <string>

#include "utils/regex.h"

namespace oxmira {

// Case-insensitive, compiled when the library loads.
extern const boost::regex& isDevicePath;            // ^/dev[0-9]+/
extern const boost::regex& isDeviceOrServerPath;    // ^(/dev[0-9]+/|/vx/)
extern const boost::regex& isDemodSignal;           // ^/dev[0-9]+/demods/[0-9]+/sample
extern const boost::regex& isAuxInSignal;           // ^/dev[0-9]+/auxins/[0-9]+/sample
extern const boost::regex& isImpSignal;             // ^/dev[0-9]+/imps/[0-9]+/sample
extern const boost::regex& isCntSignal;             // ^/dev[0-9]+/cnts/[0-9]+/sample
extern const boost::regex& isTriggerStreamsSignal;  // ^/dev[0-9]+/triggers/streams/[0-9]+/sample
extern const boost::regex& isPid;                   // ^/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)
extern const boost::regex& isPidVector;             // /dev[0-9]+/pids/[0-9]+/stream/sample
extern const boost::regex& isBoxcar;                // ^/dev[0-9]+/boxcars/[0-9]+/sample
extern const boost::regex& isBoxcarVector;          // /dev[0-9]+/boxcars/[0-9]+/stream/sample
extern const boost::regex& vxPathRegex;             // ^/vx/
// Case-sensitive.
extern const boost::regex& nonZeroChannelPattern;  // /([1-9]{1,3})/{0,1}

// True when the whole path matches the pattern.
bool isBranch(const std::string& path, const boost::regex& pattern);

// Pattern (no anchors, any case) with every '*' standing for one level's bytes; with openEnd
// everything below matches too.
boost::regex makePathRegex(const std::string& path, bool openEnd);
// The same after replacing a wildcard first level (or the lone "*") by `device`.
boost::regex makePathRegexReplaceDeviceWildcard(const std::string& path, const std::string& device,
                                                bool openEnd);

// Matches a path against a wildcard pattern text: the pattern itself or anything below it.
class NodePathRegex {
 public:
  explicit NodePathRegex(const std::string& patternText);

  bool match(const std::string& path) const;
  // Group 1 is the part matching the pattern, group 2 the sub-path below it.
  // The results point into `path`, so it must outlive them: a temporary is refused.
  bool match(const std::string& path, boost::smatch& results) const;
  bool match(std::string&& path, boost::smatch& results) const = delete;
  // The last level of `path` equals the pattern's last level byte for byte.
  bool leavesMatch(const std::string& path) const;

  const boost::regex& regex() const noexcept { return regex_; }
  const std::string& leaf() const noexcept { return leaf_; }

 private:
  boost::regex regex_;
  std::string leaf_;
};

}  // namespace oxmira
