/*
 * Checks the string rules for file names and source paths, and the helpers that look at the disk,
 * which work in a fresh folder for each test. The expected source paths are derived from
 * buildFolder(), so they hold wherever the tree was built.
 */
#include "utils/file_names.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>

#include "utils/build_folders.h"

namespace oxmira {
namespace {

namespace fs = boost::filesystem;

class TempFolder : public testing::Test {
 protected:
  void SetUp() override {
    // The random part of the name keeps tests that run at the same time out of each other's files.
    root_ = fs::temp_directory_path() / fs::unique_path("oxmira-names-%%%%-%%%%");
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(FileNames, Sanitize) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"../data/run:1?.csv", "datarun1.csv"}, {"a|b<c>d\"e", "abcde"}, {"..", ".."},     {"..\\..\\x", "x"},
      {"/etc/passwd", "etcpasswd"},           {"a*b", "ab"},           {"....//", ".."}, {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    sanitizeFilename(text);
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(text.find('/'), std::string::npos);
  }
  // COM with a single digit is cut out in any letter case and the extension stays, so com1.txt
  // leaves .txt. COM10 is not cut to a 0, and LPT1 and AUX are kept.
  const struct {
    std::string in, out;
  } invalid[] = {{"com1.txt", ".txt"},     {"PRN", ""},   {"Com9", ""}, {"COM10.txt", "COM10.txt"},
                 {"LPT1.txt", "LPT1.txt"}, {"AUX", "AUX"}};
  for (const auto& c : invalid) {
    std::string text = c.in;
    sanitizeInvalidFilename(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST_F(TempFolder, WriteProbeNeverTouchesAnExistingFile) {
  EXPECT_TRUE(canCreateFileForWriting(root_ / "new.txt"));
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
  EXPECT_FALSE(canCreateFileForWriting(root_ / "missing" / "x.txt"));
  const auto existing = root_ / "Info.txt";
  std::ofstream(existing.string()) << "keep me";
  EXPECT_TRUE(canCreateFileForWriting(existing));
  std::ifstream in(existing.string());
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  ::chmod(existing.c_str(), 0444);
  // Root may write to a file whatever its mode bits say, so the read-only case is checked for
  // other users only.
  if (::geteuid() != 0) {
    EXPECT_FALSE(canCreateFileForWriting(existing));
  }
  EXPECT_TRUE(fs::exists(existing));
}

TEST_F(TempFolder, BrowseToNearestExistingFolder) {
  std::ofstream((root_ / "file.txt").string()) << "x";
  EXPECT_EQ(detail::nearestExistingFolder(root_ / "file.txt"), root_);
  EXPECT_EQ(detail::nearestExistingFolder(root_ / "a" / "b"), root_);
  EXPECT_EQ(detail::nearestExistingFolder(root_), root_);
  EXPECT_FALSE(browseTo(""));
  // The second argument names the program that opens the folder. One that cannot be started gives
  // false; the command true exits with success and opens nothing, so the test needs no desktop.
  EXPECT_FALSE(browseTo((root_ / "x").string(), "/nonexistent/opener"));
  EXPECT_TRUE(browseTo((root_ / "a; touch " / "b").string(), "true"));
}

// Leading ../ steps are resolved against the build folder. With /w/a/build, ../x.cpp becomes
// /w/a/x.cpp and ../../utils/src/x.cpp becomes /w/utils/src/x.cpp; names without such steps come
// back unchanged.
TEST(FileNames, CanonicalSourceNames) {
  const std::string build(buildFolder());
  const auto parent = build.substr(0, build.rfind('/'));
  const auto grandParent = parent.substr(0, parent.rfind('/'));
  EXPECT_EQ(makeCanonicalSourceFileName("/abs/x.cpp"), "/abs/x.cpp");
  EXPECT_EQ(makeCanonicalSourceFileName("D:/x.cpp"), "D:/x.cpp");
  EXPECT_EQ(makeCanonicalSourceFileName("../x.cpp"), parent + "/x.cpp");
  EXPECT_EQ(makeCanonicalSourceFileName("../../utils/src/x.cpp"), grandParent + "/utils/src/x.cpp");
  EXPECT_EQ(makeCanonicalSourceFileName("src/x.cpp"), "src/x.cpp");
  EXPECT_EQ(getPlatformName(), "linux64");
}

TEST_F(TempFolder, ManifestChecks) {
  const struct {
    const char* json;
    bool pz, pz64;
  } cases[] = {
      {R"({"device": "pz", "platform": "linuxARM64"})", true, true},
      {R"({"device": "pz", "platform": "linuxARM"})", true, false},
      {R"({"device": "PZ", "platform": "linuxARM64"})", false, false},
      {R"({"platform": "linuxARM64"})", false, false},
      {R"(not json)", false, false},
  };
  for (const auto& c : cases) {
    const auto path = (root_ / "manifest.json").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // checks read it.
    std::ofstream(path) << c.json;
    EXPECT_EQ(runningOnPzDevice(path), c.pz) << c.json;
    EXPECT_EQ(runningOnPz64Device(path), c.pz64) << c.json;
  }
  EXPECT_FALSE(runningOnPzDevice((root_ / "none.json").string()));
  // What the default manifest says depends on the machine, so the test only asks that both calls
  // agree.
  EXPECT_EQ(runningOnPzDevice(), runningOnPzDevice(kInstrumentManifestPath));
}

}  // namespace
}  // namespace oxmira
