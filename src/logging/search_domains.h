#pragma once
// The machine's DNS search domains as the logging and metrics defaults see them. The defaults pick
// an internal syslog or StatsD server only inside the maker's own network; tests replace the
// source so that no default can ever point them at a real server.

#include <functional>
#include <string>
#include <vector>

namespace oxmira::logging {

// The maker's internal network and its servers.
inline constexpr const char* kMakerSearchDomain = "corp.oxmira.internal";
inline constexpr const char* kMakerSyslogHost = "syslog.corp.oxmira.internal";
inline constexpr const char* kMakerStatsdHost = "statsd.corp.oxmira.internal";

using SearchDomainsSource = std::function<std::vector<std::string>()>;

// The search domains from the current source (the operating system's resolver by default).
std::vector<std::string> searchDomains();

// Replaces the source; an empty function restores the resolver. Returns the previous source.
SearchDomainsSource setSearchDomainsSource(SearchDomainsSource source);

// True when one of the search domains equals `domain` exactly.
bool inSearchDomain(const std::string& domain);

}  // namespace oxmira::logging
