#include "utils/resolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace oxmira {
namespace {

std::string writeConf(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::path(testing::TempDir()) / name;
  std::ofstream(path) << text;
  return path.string();
}

TEST(Resolver, SearchDomainsFromAConfigurationFile) {
  const struct {
    const char* text;
    std::vector<std::string> domains;
  } cases[] = {
      {"nameserver 127.0.0.1\n", {}},
      {"search b.example a.example\n", {"b.example", "a.example"}},
      {"search x.example\ndomain y.example\n", {"y.example"}},
      {"domain y.example\nsearch a b c d e f g h\n", {"a", "b", "c", "d", "e", "f"}},
      {"# search no.example\n; search no2.example\nsearch ok.example # trailing\n", {"ok.example"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(getDnsSearchDomains(writeConf("resolv" + std::to_string(i++), c.text)), c.domains) << c.text;
  }
  EXPECT_TRUE(getDnsSearchDomains("/nonexistent/resolv.conf").empty());
}

TEST(Resolver, MachineValuesAreBounded) {
  EXPECT_LE(getDnsSearchDomains().size(), 6u);
  EXPECT_FALSE(getHostName().empty());
}

}  // namespace
}  // namespace oxmira
