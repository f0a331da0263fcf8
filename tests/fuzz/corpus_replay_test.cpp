// Replays every file of the fuzz corpora through the entry functions of their targets, so that an input that
// once found a fault keeps being tried in the ordinary build.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "support/test_folders.h"

namespace oxmira::fuzz {
namespace {

std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators read unformatted, so blanks and line ends stay in the data. A file
  // that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CorpusReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusReplay, EveryFileIsDecodedOrRefusedWithTheSystemsException) {
  const auto* target = findFuzzTarget(GetParam());
  ASSERT_NE(target, nullptr);
  // The target's name is also its folder's name, so a new target needs a folder with at least one
  // file.
  const std::filesystem::path folder = testing::fuzzCorpusFolder() / GetParam();
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << "every target has a seed corpus: " << folder;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto bytes = readBytes(entry.path());
    ++files;
    // Catching per file lets the remaining files run after a failure; a crash or abort still ends
    // the whole program.
    try {
      target->run(bytes.data(), bytes.size());
    } catch (const std::exception& e) {
      ADD_FAILURE() << entry.path().filename() << ": " << e.what();
    } catch (...) {
      ADD_FAILURE() << entry.path().filename() << ": an exception of unknown type";
    }
  }
  // Without this an empty folder would pass with nothing tried.
  EXPECT_GT(files, 0u);
}

std::vector<std::string> targetNames() {
  std::vector<std::string> names;
  for (const auto& target : fuzzTargets()) names.emplace_back(target.name);
  return names;
}

// The target name becomes the test's suffix, so GoogleTest needs it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(targetNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace oxmira::fuzz
