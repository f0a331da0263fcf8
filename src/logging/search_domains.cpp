/*
 * Answers which DNS search domains apply, through a replaceable source function that one mutex
 * guards.
 */
#include "logging/search_domains.h"

#include <algorithm>
#include <mutex>

#include "utils/resolver.h"

namespace oxmira::logging {

namespace {

std::vector<std::string> resolverSearchDomains() {
  return getDnsSearchDomains();
}

std::mutex& sourceMutex() {
  static std::mutex mutex;
  return mutex;
}

SearchDomainsSource& currentSource() {
  static SearchDomainsSource source = resolverSearchDomains;
  return source;
}

}  // namespace

// The source is copied under the lock but called after its release, so a slow lookup blocks nobody
// and a source may itself call setSearchDomainsSource.
std::vector<std::string> searchDomains() {
  SearchDomainsSource source;
  {
    std::lock_guard lock(sourceMutex());
    source = currentSource();
  }
  return source();
}

SearchDomainsSource setSearchDomainsSource(SearchDomainsSource source) {
  std::lock_guard lock(sourceMutex());
  SearchDomainsSource previous = std::move(currentSource());
  // currentSource() was just moved from, so it is assigned in both cases and never stays empty.
  currentSource() = source ? std::move(source) : SearchDomainsSource(resolverSearchDomains);
  return previous;
}

bool inSearchDomain(const std::string& domain) {
  const auto domains = searchDomains();
  return std::find(domains.begin(), domains.end(), domain) != domains.end();
}

}  // namespace oxmira::logging
