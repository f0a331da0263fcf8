/*
 * Checks how the machine's interface addresses are filtered and ordered into a list of texts. Most
 * cases run the selection on made-up interfaces, so the result doesn't depend on the host; the
 * last test asks the real machine. Both filters are bit masks, given here as plain numbers.
 */
#include "io/interface/ethernet/local_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "utils/resolver.h"

namespace oxmira {
namespace {

using detail::InterfaceAddress;

InterfaceAddress ipv4(std::string interface, std::string numeric, bool loopback = false,
                      bool multicast = true, std::string hostName = "") {
  return {std::move(interface), loopback, multicast, std::move(numeric), false, std::move(hostName)};
}

TEST(LocalAddresses, SelectionRules) {
  const std::vector<InterfaceAddress> machine = {
      ipv4("lo", "127.0.0.1", true, false),
      ipv4("eth0", "169.254.3.4"),
      ipv4("eth0", "10.0.0.5"),
      ipv4("eth1", "169.254.9.9"),
      {"eth0", false, true, "fe80::1%eth0", true, ""},
      {"eth2", false, false, "", false, ""},  // no address
  };
  struct Case {
    uint32_t interfaces;
    uint32_t addresses;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Link-local IPv4 only when it is the interface's only text.
      {16, 1, {"10.0.0.5", "169.254.9.9"}},
      {31, 1, {"10.0.0.5", "169.254.9.9"}},
      {31, 17, {"10.0.0.5", "169.254.9.9", "127.0.0.1"}},
      {1, 17, {"127.0.0.1"}},
      {2, 17, {"10.0.0.5", "169.254.9.9"}},  // lo is not multicast-capable here
      {16, 3, {"10.0.0.5", "fe80::1%eth0", "169.254.9.9"}},
      {1, 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::selectLocalAddresses(machine, InterfaceType(c.interfaces), AddressType(c.addresses)),
              c.expected)
        << c.interfaces << "/" << c.addresses;
  }
}

TEST(LocalAddresses, HostNamesComeBeforeNumericText) {
  // Address value 5 is IPv4 (1) plus host names (4).
  const std::vector<InterfaceAddress> machine = {
      ipv4("eth0", "10.0.0.5", false, true, "lab-pc.example.org"),
      ipv4("eth1", "10.0.0.6", false, true, "10.0.0.6"),  // lookup failed: numeric text once
      ipv4("eth2", "10.0.0.7", false, true, "box.local"),
  };
  EXPECT_EQ(
      detail::selectLocalAddresses(machine, InterfaceType(16), AddressType(5)),
      (std::vector<std::string>{"lab-pc.example.org", "10.0.0.5", "10.0.0.6", "box.local", "10.0.0.7"}));
  // Only named hosts (kind bit 8): the resolvable name's entry.
  EXPECT_EQ(detail::selectLocalAddresses(machine, InterfaceType(8), AddressType(5)),
            (std::vector<std::string>{"lab-pc.example.org", "10.0.0.5"}));
}

TEST(LocalAddresses, RealMachine) {
  const auto withLoopback = getLocalAddresses(InterfaceType(1), AddressType(17));
  EXPECT_NE(std::find(withLoopback.begin(), withLoopback.end(), "127.0.0.1"), withLoopback.end());
  const auto withoutLoopback = getLocalAddresses(InterfaceType(31), AddressType(1));
  EXPECT_EQ(std::find(withoutLoopback.begin(), withoutLoopback.end(), "127.0.0.1"), withoutLoopback.end());
  const auto named = getLocalAddresses(InterfaceType(16), AddressType(9));
  // Must stop the test here, as back() on an empty vector is undefined.
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(named.back(), getHostName() + ".local");
}

}  // namespace
}  // namespace oxmira
