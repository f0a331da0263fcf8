#pragma once
// The machine's network identity: the DNS search domains of the resolver configuration
// (used to tell whether the machine sits in the maker's own network) and the host name.

#include <string>
#include <vector>

namespace oxmira {

// The resolver's search domains in their configured order (at most 6), read through glibc's
// resolver state; empty when there are none or the resolver cannot be initialised (logged).
std::vector<std::string> getDnsSearchDomains();
// The same from a resolver configuration file in resolv.conf syntax: the last "search" or
// "domain" line wins; empty when the file cannot be read.
std::vector<std::string> getDnsSearchDomains(const std::string& resolvConfPath);

// The host name of this machine; throws boost::system::system_error when it cannot be read.
std::string getHostName();

}  // namespace oxmira
