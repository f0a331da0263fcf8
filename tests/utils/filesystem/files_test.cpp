/*
 * Runs the file helpers against real files in a folder made for each test and removed after it.
 * Failures matter as much as results here: the tests pin error codes, categories and whole
 * messages, since callers see those texts. RegularFile is tested directly and through readBin,
 * readMemFile and readWholeFile, which refuse what it refuses. Two tests use threads, for the XML
 * cache and for reading one file in pieces. The VxFolder tests at the end only build paths and
 * create nothing.
 */
#include "utils/filesystem/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/exception_message.h"
#include "support/scoped_environment.h"
#include "utils/filesystem/file_errors.h"
#include "utils/filesystem/regular_file.h"
#include "utils/filesystem/vx_folder.h"

namespace oxmira {
namespace {

namespace fs = boost::filesystem;
using testing::messageOf;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fs::unique_path("oxmira-files-%%%%-%%%%");
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Replaces a file of the same name, which the tests use to change content between reads. Binary
  // mode and the string's own length let zero bytes through.
  fs::path write(const std::string& name, const std::string& content) {
    const auto path = root_ / name;
    std::ofstream(path.string(), std::ios::binary) << content;
    return path;
  }
  fs::path root_;
};

TEST_F(Files, OpenModes) {
  const auto path = write("f.txt", "abc");
  boost::system::error_code result;
  // Reading and writing together keeps the content, so the size is still 3; writing alone, below,
  // empties the file even though trunc is not given.
  auto rw = open(path, openmode::in | openmode::out, result);
  EXPECT_FALSE(result);
  EXPECT_TRUE(rw.is_open());
  EXPECT_EQ(fs::file_size(path), 3u);
  auto truncating = open(path, openmode::out, result);
  EXPECT_FALSE(result);
  EXPECT_EQ(fs::file_size(path), 0u);
  // These combinations are refused as arguments, with EINVAL in the generic category. Errors from
  // the system's own open, such as ENOENT below, carry the system category, so callers can tell
  // the two apart.
  for (uint32_t bad : {openmode::trunc | openmode::app | openmode::out, openmode::binary,
                       openmode::in | openmode::noreplace, openmode::in | openmode::trunc}) {
    auto fd = open(path, bad, result);
    EXPECT_EQ(result, boost::system::error_code(EINVAL, boost::system::generic_category())) << bad;
    EXPECT_FALSE(fd.is_open());
  }
  auto exclusive = open(path, openmode::out | openmode::noreplace, result);
  EXPECT_EQ(result.value(), EEXIST);
  auto missing = open(root_ / "missing", openmode::in, result);
  EXPECT_EQ(result.value(), ENOENT);
  EXPECT_EQ(&result.category(), &boost::system::system_category());
}

TEST_F(Files, ReadsAndWrites) {
  EXPECT_EQ(readBin(write("empty", "")), "");
  // The explicit length keeps the zero byte and what follows it; a plain literal would end at the
  // a.
  EXPECT_EQ(readBin(write("bin", std::string("a\0b", 3))), std::string("a\0b", 3));
  const auto missing = (root_ / "missing.json").string();
  try {
    readJson(missing);
    FAIL();
  } catch (const FilesystemException& e) {
    EXPECT_EQ(e.path(), missing);
    EXPECT_EQ(std::string(e.what()),
              "Failed to open file '" + missing + "' for reading: No such file or directory.");
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  const boost::json::value value = {{"a", 1}, {"b", {true, "x"}}};
  writeJson(root_ / "out.json", value);
  EXPECT_EQ(readJson(root_ / "out.json"), value);
  EXPECT_THROW(readJson(write("bad.json", "{\"a\": 1,}")), boost::system::system_error);
  EXPECT_THROW(writeJson(root_ / "no" / "x.json", value), FilesystemException);

  boost::property_tree::ptree tree;
  tree.put("leaf", "1");
  // A property tree stores its values as text, so the leaf comes out as the JSON string "1" and
  // not as a number; the other way, the number 1 is read back as "1".
  EXPECT_EQ(toJson(tree), boost::json::parse(R"({"leaf": "1"})"));
  EXPECT_EQ(toPtree(value).get<std::string>("a"), "1");

  const auto name = write("empty2", "").string();
  try {
    readWholeFile(name);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Error loading file '" + name + "' or the file is empty.");
  }
  EXPECT_EQ(readWholeFile(write("w", "xy").string()), (std::vector<uint8_t>{'x', 'y'}));
}

TEST_F(Files, MemoryImages) {
  const struct {
    const char* content;
    uint32_t result;
    std::vector<std::pair<size_t, uint8_t>> bytes;
    int32_t highest;
  } cases[] = {
      {"12\n345\n@10\nabcd\n", 0, {{0, 0x12}, {1, 0x03}, {2, 0x45}, {16, 0xAB}, {17, 0xCD}}, 18},
      {"@20\n01\n", 0x8010, {}, 0},
      {"/x", 0x800E, {}, 0},
      {"/*/ 11\n", 0, {{0, 0x11}}, 1},
      {"// c 99\n/* 77 */ 22/**/33 @\n44", 0, {{0, 0x44}, {1, 0x33}}, 2},
      {"1g\n", 0x800E, {}, 0},
      {"@1f\nAB", 0, {{31, 0xAB}}, 32},
      {"zz", 0x800E, {}, 0},
  };
  for (const auto& c : cases) {
    const auto path = write("mem.txt", c.content).string();
    // The buffer is 32 bytes long, so @1f is the last address that takes a byte and @20, which is
    // 32, is the first one refused.
    std::vector<uint8_t> buffer(32, 0xEE);
    int32_t highest = -1;
    EXPECT_EQ(readMemFile(path, buffer.data(), 32, &highest), c.result) << c.content;
    for (const auto& [offset, byte] : c.bytes) EXPECT_EQ(buffer[offset], byte) << c.content << " @" << offset;
    // The highest value is compared for files that load; after an error the test makes no demand
    // on it.
    if (c.result == 0) {
      EXPECT_EQ(highest, c.highest) << c.content;
    }
  }
  std::string longToken(4096, 'a');
  const auto longPath = write("long.txt", longToken + "\n").string();
  std::vector<uint8_t> big(8192);
  // The token's 4096 digits would make 2048 bytes and fit the 8192-byte buffer, so it is the
  // length of the token that is refused here. The last argument may be null when the highest value
  // is not wanted.
  EXPECT_EQ(readMemFile(longPath, big.data(), 8192, nullptr), 0x8010u);
  uint8_t small[4];
  EXPECT_EQ(readMemFile((root_ / "missing").string(), small, 4, nullptr), 0x8011u);
}

TEST_F(Files, XmlCacheRereadsChangedFiles) {
  const auto a = write("a.xml", "<r><v>1</v></r>");
  write("b.xml", "<r><v>2</v></r>");
  write("broken.xml", "<r>");
  const auto first = readXmlCached(a);
  EXPECT_EQ(first->get<int>("r.v"), 1);
  EXPECT_EQ(readXmlCached(root_ / "b.xml")->get<int>("r.v"), 2);
  write("a.xml", "<r><v>3</v></r>");
  // The new text is as long as the old one and may be written within the same second, so the time
  // is moved by hand to make the change visible.
  fs::last_write_time(a, fs::last_write_time(a) + 5);
  EXPECT_EQ(readXmlCached(a)->get<int>("r.v"), 3);
  EXPECT_EQ(first->get<int>("r.v"), 1);  // a tree handed out stays valid after its file changed
  // Threads read at once while the file keeps changing.
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // One thread alone moves the time, ten times in its 200 rounds, so no two updates cross.
        // The text stays the same throughout, and a right answer is 3 for a.xml and 2 for b.xml.
        if (t == 0 && i % 20 == 0) {
          fs::last_write_time(a, fs::last_write_time(a) + 1);
        }
        const int v = readXmlCached(i % 2 == 0 ? a : root_ / "b.xml")->get<int>("r.v");
        if (v != 3 && v != 2) ++wrong;
      }
    });
  }
  // The threads use locals of this test by reference, so they must end before the count is read
  // and the test returns.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_THROW(readXmlCached(root_ / "broken.xml"), boost::property_tree::xml_parser_error);
}

TEST_F(Files, FoldersAndProbes) {
  const auto info = write("Info.txt", "keep");
  EXPECT_TRUE(isDirectoryWriteable(root_));
  EXPECT_EQ(readBin(info), "keep");
  // One entry means that Info.txt is still alone: the probe for writing left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  EXPECT_FALSE(isDirectoryWriteable(root_ / "missing"));
  makeDirectories(root_ / "x" / "y");
  EXPECT_TRUE(fs::is_directory(root_ / "x" / "y"));
  // The reason names the part of the path in the way, in the system's words.
  const auto blocker = write("file", "");
  // The blocking file is once a parent of the wanted folder and once the wanted folder itself. The
  // message quotes the folder that was asked for first, and then the file in the way.
  for (const auto& folder : {blocker / "sub", blocker}) {
    SCOPED_TRACE(folder.string());
    try {
      makeDirectories(folder);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.code().value(), 0x8011);
      EXPECT_EQ(std::string(e.what()), "Could not create directory '" + folder.string() + "': '" +
                                           blocker.string() + "' is a file, not a folder.");
    }
  }
}

// Outside files are opened without waiting and checked before a byte is read: a pipe without a writer, a
// folder, a link where none is taken and a file beyond the cap are refused with the reason.
TEST_F(Files, OnlyRegularFilesAreRead) {
  const auto fifo = root_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(write("target", "abc"), root_ / "link");
  // The rows are built from top to bottom, so the file f written by the first one is there for
  // those below. The cap is inclusive: its four bytes pass a limit of 4 and fail a limit of 3.
  const struct {
    std::string path;
    uint64_t maxBytes;
    RegularFile::Links links;
    // Empty for a file that opens.
    std::string reason;
  } rows[] = {
      {write("f", "abcd").string(), 4, RegularFile::Links::follow, ""},
      {(root_ / "link").string(), 4, RegularFile::Links::follow, ""},
      {(root_ / "link").string(), 4, RegularFile::Links::refuse, "it is a link, not a file"},
      {(root_ / "f").string(), 3, RegularFile::Links::follow, "it is larger than 3 bytes"},
      {fifo.string(), 4, RegularFile::Links::follow, "it is a pipe, not a file"},
      {root_.string(), 4, RegularFile::Links::follow, "it is a folder, not a file"},
      {(root_ / "missing").string(), 4, RegularFile::Links::follow, "No such file or directory"},
      {(root_ / "f" / "x").string(), 4, RegularFile::Links::follow,
       "'" + (root_ / "f").string() + "' is a file, not a folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    RegularFile file(row.path, row.maxBytes, row.links);
    EXPECT_EQ(static_cast<bool>(file), row.reason.empty());
    EXPECT_EQ(file.reason(), row.reason);
    // Missing means that the last name does not exist. A path that runs through a file, as in the
    // last row, fails for another reason and does not count as missing.
    EXPECT_EQ(file.missing(), row.reason == "No such file or directory");
    EXPECT_EQ(file.tooLarge(), row.reason.starts_with("it is larger"));
    std::string content;
    EXPECT_EQ(file.readAll(content), row.reason.empty());
  }
  // The whole-file readers take their files from there.
  EXPECT_EQ(messageOf<FilesystemException>([&] { readBin(fifo); }),
            "Failed to open file '" + fifo.string() + "' for reading: it is a pipe, not a file.");
  // The pipe is refused before any byte would be stored, so a null buffer of size 0 will do.
  EXPECT_EQ(readMemFile(fifo.string(), nullptr, 0, nullptr), 0x8011u);
  EXPECT_EQ(messageOf([&] { readWholeFile(fifo.string()); }),
            "Error loading file '" + fifo.string() + "' or the file is empty.");

  // The error numbers are passed in, not caused, so each reason can be tested without a full disk
  // or a locked file. For ENOTDIR the path is searched for the part that is a file: f is named,
  // although the path goes two levels beyond it.
  const struct {
    int error;
    fs::path path;
    std::string reason;
  } reasons[] = {
      {EISDIR, root_, "it is a folder, not a file"},
      {ENOTDIR, root_ / "f" / "x" / "y", "'" + (root_ / "f").string() + "' is a file, not a folder"},
      {EEXIST, fifo, "'" + fifo.string() + "' is a pipe, not a folder"},
      {EACCES, root_ / "f", "Permission denied"},
      {ENOSPC, root_ / "f", "No space left on device"},
  };
  for (const auto& row : reasons) {
    EXPECT_EQ(fileErrorReason(row.error, row.path.string()), row.reason) << row.path;
  }
}

// A file read by several readers side by side is the file read at once, for any number of readers (more than
// it has stretches too), and each of its bytes arrives in exactly one stretch; asking for more bytes than the
// file holds fails.
TEST_F(Files, ReadInPiecesIsTheWholeFile) {
  // Three full stretches and a short one of 1001 bytes, so the last stretch is not a full one and
  // eight readers are more than there are stretches.
  std::string content(3 * RegularFile::kStretchBytes + 1001, '\0');
  // The product alone would repeat every 256 bytes. Adding i / 7 changes the pattern from one
  // block of 256 to the next, so bytes that land one block off are noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 7);
  const std::string path = write("image", content).string();
  const struct {
    size_t length;
    unsigned readers;
    bool whole;
  } rows[] = {
      {content.size(), 1, true},  {content.size(), 2, true},  {content.size(), 3, true},
      {content.size(), 8, true},  {5, 8, true},               {0, 4, true},
      {content.size() - 7, 3, true}, {content.size() + 1, 1, false}, {content.size() + 1, 4, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.length) + " bytes by " + std::to_string(row.readers) + " readers");
    RegularFile file(path);
    std::string read(row.length, 'x');
    std::mutex mutex;
    std::vector<std::pair<uint64_t, size_t>> stretches;
    bool copies = true;
    const bool done = file.readExactlyInPieces(read.data(), read.size(), row.readers,
                                               [&](uint64_t offset, const char* bytes, size_t size) {
                                                 // The observer may be called by several readers at
                                                 // once, and both the list and the flag are shared
                                                 // between them.
                                                 const std::lock_guard lock(mutex);
                                                 // The observer gets a pointer into the caller's own
                                                 // buffer, at the stretch's offset, so it looks at
                                                 // the bytes in their final place.
                                                 copies = copies && bytes == read.data() + offset;
                                                 stretches.emplace_back(offset, size);
                                               });
    ASSERT_EQ(done, row.whole);
    if (!row.whole) continue;
    EXPECT_EQ(read, content.substr(0, row.length));
    EXPECT_TRUE(copies);
    // Stretches finish in no fixed order. Once sorted by offset, each must begin where the one
    // before ended, which rules out gaps and overlaps, and the last must end at the length asked
    // for.
    std::sort(stretches.begin(), stretches.end());
    uint64_t next = 0;
    for (const auto& [offset, size] : stretches) {
      EXPECT_EQ(offset, next);
      EXPECT_LE(size, RegularFile::kStretchBytes);
      next = offset + size;
    }
    EXPECT_EQ(next, row.length);
    // The position stays where it was: a plain read still starts at the first byte.
    char first = 0;
    if (row.length > 0) {
      ASSERT_TRUE(file.readExactly(&first, 1));
      EXPECT_EQ(first, content[0]);
    }
  }
  // An observer that throws fails the read instead of ending the process on a reading thread.
  RegularFile file(path);
  std::string read(content.size(), 'x');
  // The stretch at offset 0 passes, so the exception comes from a later one and the whole call
  // must still return false.
  EXPECT_FALSE(file.readExactlyInPieces(read.data(), read.size(), 4, [](uint64_t offset, const char*, size_t) {
    if (offset > 0) throw std::runtime_error("no");
  }));
}

// Below /data and /settings the path goes straight to Kestro, while other bases get an Oxmira
// folder in between. Steps upwards are dropped from names and the rest is kept, so ../../../etc
// ends as etc inside the application folder.
TEST(VxFolder, Paths) {
  const VxFolder folder("WebServer");
  EXPECT_EQ(folder.folderPath("/data", ""), "/data/Kestro/WebServer");
  EXPECT_EQ(folder.folderPath("/settings", "x"), "/settings/Kestro/WebServer/x");
  EXPECT_EQ(folder.folderPath("/home/u", "setting"), "/home/u/Oxmira/Kestro/WebServer/setting");
  // Names from outside cannot leave the application folder.
  EXPECT_EQ(folder.folderPath("/home/u", "../../../etc"), "/home/u/Oxmira/Kestro/WebServer/etc");
  EXPECT_EQ(folder.folderPath("/home/u", ".."), "/home/u/Oxmira/Kestro/WebServer");
  EXPECT_EQ(VxFolder("../x").folderPath("/b", ""), "/b/Oxmira/Kestro/x");
  const boost::posix_time::ptime t(boost::gregorian::date(2024, 1, 2),
                                   boost::posix_time::time_duration(3, 4, 5));
  // A session number of one digit is padded to two, so 5 becomes 05. Characters that could form a
  // path are dropped, and /.. leaves nothing after the last underscore.
  EXPECT_EQ(VxFolder::sessionSaveDirectoryName("5", t), "session_20240102_030405_05");
  EXPECT_EQ(VxFolder::sessionSaveDirectoryName("00", t), "session_20240102_030405_00");
  EXPECT_EQ(VxFolder::sessionSaveDirectoryName("/..", t), "session_20240102_030405_");
  // Without a time argument the name depends on when the test runs, so only its start can be
  // compared.
  EXPECT_TRUE(VxFolder::sessionSaveDirectoryName("00").starts_with("session_"));
}

TEST(VxFolder, BaseFolders) {
  oxmira::testing::ScopedEnvironment env;
  env.set("HOME", "/home/tester");
  EXPECT_EQ(VxFolder::vxFolder(0), "/home/tester");
  EXPECT_EQ(VxFolder::vxFolder(1), "/home/tester");
  EXPECT_FALSE(VxFolder::vxFolder(2).empty());
  EXPECT_NE(VxFolder::vxFolder(2), "/home/tester");
  try {
    VxFolder::vxFolder(3);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown directory type.");
  }
  // Type 0 followed HOME above; without that variable it must still find some folder.
  env.unset("HOME");
  EXPECT_FALSE(VxFolder::vxFolder(0).empty());
}

}  // namespace
}  // namespace oxmira
