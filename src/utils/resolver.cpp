/*
 * Reads the DNS search domains either from the C library's resolver state or by parsing a given
 * configuration file, and asks Boost.Asio for the host name. Both domain readers stop at
 * kMaxSearchDomains.
 */
#include "utils/resolver.h"

#include <netinet/in.h>
#include <resolv.h>

#include <boost/asio/ip/host_name.hpp>
#include <fstream>
#include <sstream>

#include "logging/log_record.h"

namespace oxmira {
namespace {

// The resolver keeps at most this many search domains.
constexpr size_t kMaxSearchDomains = 6;

}  // namespace

std::vector<std::string> getDnsSearchDomains() {
  // res_init fills _res from the system configuration, so it has to run before dnsrch is read.
  if (res_init() != 0) {
    logging::detail::LogRecord(logging::Severity::error) << "Failed to initialize the DNS resolver.";
    return {};
  }
  std::vector<std::string> domains;
  for (size_t i = 0; i < kMaxSearchDomains && i < std::size(_res.dnsrch); ++i) {
    const char* domain = _res.dnsrch[i];
    // A null entry ends the list before the array does.
    if (domain == nullptr || *domain == '\0') break;
    domains.emplace_back(domain);
  }
  return domains;
}

std::vector<std::string> getDnsSearchDomains(const std::string& resolvConfPath) {
  std::ifstream in(resolvConfPath);
  std::vector<std::string> domains;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword;
    // Blank lines fail the extraction and are skipped like comment lines.
    if (!(words >> keyword) || keyword.front() == '#' || keyword.front() == ';') continue;
    if (keyword != "search" && keyword != "domain") continue;
    // Dropping the earlier names makes the last line win, even one that lists no names.
    domains.clear();
    std::string domain;
    while (domains.size() < kMaxSearchDomains && words >> domain) {
      if (domain.front() == '#' || domain.front() == ';') break;
      domains.push_back(domain);
      if (keyword == "domain") break;
    }
  }
  return domains;
}

std::string getHostName() {
  return boost::asio::ip::host_name();
}

}  // namespace oxmira
