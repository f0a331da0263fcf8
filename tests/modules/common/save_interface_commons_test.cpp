#include "modules/common/save_interface_commons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/lock_holders.h"
#include "modules/common/save_room.h"

namespace {

// How the file locks of this process behave, for the tests of file systems that lock otherwise than the local
// ones. Only while a test sets it: the locks of the system otherwise.
enum class LockKind {
  // The system's.
  local,
  // A lock of the whole file taken for a record lock, as NFS takes it: an exclusive one only for a descriptor
  // open for writing (else EBADF).
  record,
  // None to be had (ENOLCK, as from a lock service that does not answer).
  none,
};
std::atomic<LockKind> lockKind{LockKind::local};

// The file system of every folder, while a test sets it: one that names files in UTF-16, by its statfs type and
// the NAME_MAX Linux reports for it (vfat: 0x4d44, 1530 bytes; ntfs3: 0x5346544e, 255 bytes).
struct FakeFileSystem {
  long type = 0;
  long nameMax = 0;
};
// 0: none; else the index of the kind in fakeFileSystems, plus one.
constexpr FakeFileSystem fakeFileSystems[] = {{0x4d44, 1530}, {0x5346544e, 255}};
std::atomic<int> fakeFileSystem{0};

}  // namespace

// Every statfs of this program comes here.
extern "C" int statfs(const char* path, struct statfs* info) noexcept {
  using System = int (*)(const char*, struct statfs*);
  static const auto system = reinterpret_cast<System>(::dlsym(RTLD_NEXT, "statfs"));
  const int result = system(path, info);
  if (const int fake = fakeFileSystem.load(); result == 0 && fake > 0) {
    info->f_type = fakeFileSystems[fake - 1].type;
    info->f_namelen = fakeFileSystems[fake - 1].nameMax;
  }
  return result;
}

// Whether renames that must not replace an entry (RENAME_NOREPLACE) are refused as unsupported (EINVAL), as on
// file systems that cannot rename so: only while a test sets it.
std::atomic<bool> noRenameWithoutReplacing{false};

// Every renameat2 of this program comes here.
extern "C" int renameat2(int oldFolder, const char* oldPath, int newFolder, const char* newPath,
                         unsigned int flags) noexcept {
  if (noRenameWithoutReplacing.load() && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, oldFolder, oldPath, newFolder, newPath, flags));
}

// Every flock of this program, the savers' included, comes here.
extern "C" int flock(int fd, int operation) noexcept {
  switch (lockKind.load()) {
    case LockKind::local:
      break;
    case LockKind::record:
      if (const int mode = ::fcntl(fd, F_GETFL); (operation & LOCK_EX) != 0 && mode >= 0 &&
                                                 (mode & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return -1;
      }
      break;
    case LockKind::none:
      errno = ENOLCK;
      return -1;
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace oxmira {
namespace {

namespace fs = boost::filesystem;
using ::testing::HasSubstr;

// Locks of `kind` while it lives.
class LocksOfKind {
 public:
  explicit LocksOfKind(LockKind kind) { lockKind = kind; }
  ~LocksOfKind() { lockKind = LockKind::local; }
  LocksOfKind(const LocksOfKind&) = delete;
  LocksOfKind& operator=(const LocksOfKind&) = delete;
};

class SaveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fs::unique_path("oxmira-save-%%%%-%%%%");
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every entry below `folder`, by file name.
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path.string(), std::ios::binary) << text;
  }
  // The file-error exception of `action`, which must raise one.
  template <typename F>
  static Exception fileError(F&& action) {
    try {
      action();
    } catch (const Exception& e) {
      EXPECT_EQ(e.code().value(), VX_ERROR_FILE) << e.what();
      return e;
    }
    ADD_FAILURE() << "no exception";
    return Exception();
  }

  fs::path root_;
};

// ---------------------------------------------------------------------------------------------
// Naming

TEST(SaveNaming, DevicePathToFsName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev1234/demods/0/sample.r", "dev1234_demods_0_sample_r"},
      {"//dev1234/imps/0/sample//", "dev1234_imps_0_sample"},
      {"dev1/a", "dev1_a"},
      {"/", ""},
      {"", ""},
      {"/../../etc/passwd", "______etc_passwd"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(devicePathToFsName(path), expected) << path;
  }
}

TEST(SaveNaming, SubDirectoryAndFileNames) {
  EXPECT_EQ(makeSubDirectoryName("daq", 0), "daq_000");
  EXPECT_EQ(makeSubDirectoryName("sweep", 7), "sweep_007");
  EXPECT_EQ(makeSubDirectoryName("daq", 1234), "daq_1234");
  EXPECT_EQ(makeSubDirectoryName("a&amp;b", 2), "a&amp;b_002");
  EXPECT_EQ(makeSubDirectoryName("a&b", 2), "a&amp;b_002");
  EXPECT_EQ(makeSubDirectoryName("", 1), "_001");
  EXPECT_EQ(makeFileName("dev1234_demods_0_sample", 3, "csv"), "dev1234_demods_0_sample_00003.csv");
  EXPECT_EQ(makeFileName("dev1234_imps_0_sample", 0, "txt"), "dev1234_imps_0_sample_00000.txt");
  EXPECT_EQ(makeFileName("n", 123456, "h5"), "n_123456.h5");
}

TEST(SaveNaming, HostileNamesStayInTheirFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../etc", "etc"},
      {"..\\..\\x", "x"},
      {"/abs/path", "abspath"},
      {"a/b\\c:d*e?f\"g|h<i>j", "abcdefghij"},
      // A character reference must not smuggle in a separator.
      {"a&#47;&#47;b&#x2F;c", "abc"},
      {std::string("x\0/../y", 7), "xy"},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(makeSubDirectoryName(name, 1), safe + "_001") << name;
    EXPECT_EQ(makeFileName(name, 1, "csv"), safe + "_00001.csv") << name;
  }
}

TEST_F(SaveFiles, NextDirectoryCounterContinuesFromDisk) {
  EXPECT_EQ(nextDirectoryCounter(root_ / "missing", "daq"), 0u);
  EXPECT_EQ(nextDirectoryCounter(root_, "daq"), 0u);
  for (const char* folder : {"daq_000", "daq_007", "other_050", "daq_1x", "daq_99999999999999999999999",
                             "daq_18446744073709551615"}) {
    fs::create_directory(root_ / folder);
  }
  write(root_ / "daq_009", "a file, not a folder");
  EXPECT_EQ(nextDirectoryCounter(root_, "daq"), 8u);
  // The name is searched anywhere in an entry.
  fs::create_directory(root_ / "mydaq_012");
  EXPECT_EQ(nextDirectoryCounter(root_, "daq"), 13u);
  EXPECT_EQ(nextDirectoryCounter(root_, "other"), 51u);
  EXPECT_EQ(nextDirectoryCounter(root_, "none"), 0u);
}

TEST_F(SaveFiles, NextDirectoryCounterTakesNamesAsPlainText) {
  fs::create_directory(root_ / "axb(_005");
  fs::create_directory(root_ / makeSubDirectoryName("a.b(", 3));
  fs::create_directory(root_ / "[_002");
  EXPECT_EQ(nextDirectoryCounter(root_, "a.b("), 4u);
  EXPECT_EQ(nextDirectoryCounter(root_, "["), 3u);
  EXPECT_EQ(nextDirectoryCounter(root_, "*+?\\"), 0u);
  // The stored form of a name with XML-critical characters is found from the name as given.
  fs::create_directory(root_ / makeSubDirectoryName("a&b", 4));
  EXPECT_EQ(nextDirectoryCounter(root_, "a&b"), 5u);
}

// A save name that no file system takes is refused with its name, never saved under another; one that loses
// characters some file systems refuse is written under what is left.
TEST(SaveNaming, SaveNamesNoFileSystemTakesAreRefused) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {std::string("a\0b", 3), "'a\\0b' is refused: it holds a NUL character, which no file name can hold."},
      {"a/b", "'a/b' is refused: it holds the separator '/'; a save name names one folder and its files, not a path."},
      {"../up", "'../up' is refused: it holds the separator '/';"},
      {"a\\b", "'a\\b' is refused: it holds the separator '\\';"},
      // A character reference is no way around it.
      {"a&#47;b", "'a&#47;b' is refused: it holds the separator '/';"},
      {"", "'' is refused: it is empty."},
      {".", "'.' is refused: '.' names a folder itself, not a file."},
      {"..", "'..' is refused: '..' names a folder itself, not a file."},
      {":?", "':?' is refused: nothing of it is left once the characters"},
      {"\x01/", "'\\x01/' is refused: it holds the separator '/';"},
  };
  for (const auto& [name, told] : refused) {
    try {
      saveNameOnDisk(name);
      ADD_FAILURE() << name << " was taken";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code().value(), VX_ERROR_INVALID_ARGUMENT) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("The save name " + told)) << name;
    }
  }
  EXPECT_EQ(saveNameOnDisk("r"), "r");
  EXPECT_EQ(saveNameOnDisk("a:b*c"), "abc");
  EXPECT_EQ(saveNameOnDisk("R&D"), "R&amp;D");
  EXPECT_EQ(saveNameOnDisk("R&amp;D"), "R&amp;D");
  EXPECT_EQ(saveNameOnDisk(".x"), ".x");
}

// A name the folder's file system cannot hold with the number and extension of its files is refused, also into
// a folder not made yet; it is measured as it goes on disk (XML-critical characters escaped).
TEST_F(SaveFiles, SaveNamesTooLongForTheFolderAreRefused) {
  const size_t limit = static_cast<size_t>(::pathconf(root_.c_str(), _PC_NAME_MAX));
  ASSERT_GT(limit, 20u);
  const std::string longest(limit - 10, 'n');
  for (const fs::path& folder : {root_, root_ / "not" / "made"}) {
    EXPECT_NO_THROW(refuseUnsavableName(longest, folder));
    for (const std::string& name : {longest + "n", std::string(300, 'n'), std::string(limit - 13, 'n') + "&"}) {
      try {
        refuseUnsavableName(name, folder);
        ADD_FAILURE() << name.size() << " bytes were taken";
      } catch (const Exception& e) {
        EXPECT_EQ(e.code().value(), VX_ERROR_INVALID_ARGUMENT) << e.what();
        EXPECT_THAT(e.what(), HasSubstr("The save name '" + name + "' is refused: with the number and extension of "
                                        "its files ('_00000.mat') it takes "));
        EXPECT_THAT(e.what(), HasSubstr(" bytes a file name can have in '" + root_.string() + "'."));
      }
    }
  }
  // What no file system takes is refused first, as by saveNameOnDisk.
  EXPECT_THROW(refuseUnsavableName("a/" + std::string(300, 'n'), root_), Exception);
  // The longest name is a save's file: it goes into place.
  const fs::path file = root_ / makeSubDirectoryName(longest, 0) / makeFileName(longest, 0, "mat");
  fs::create_directory(file.parent_path());
  SaveFileStream out;
  out.open(file.string(), false);
  out << "saved";
  EXPECT_NO_THROW(out.close());
  EXPECT_EQ(read(file), "saved");
}

// On a file system that names files in UTF-16 (told by its statfs type, whatever NAME_MAX Linux reports for it:
// 1530 for vfat, 255 for ntfs3), a name is held to 255 characters with the number and extension of its files, a
// character beyond U+FFFF counting as two, whatever its bytes.
TEST_F(SaveFiles, SaveNamesAreCountedInCharactersWhereNamesAreUtf16) {
  const auto times = [](size_t count, const std::string& piece) {
    std::string text;
    for (size_t k = 0; k < count; ++k) text += piece;
    return text;
  };
  const std::string accented = "\xc3\xa9";
  const std::string cjk = "\xe4\xb8\xad";
  const std::string emoji = "\xf0\x9f\x98\x80";
  // (name, the characters told; 0 when the name is taken)
  const std::vector<std::pair<std::string, size_t>> cases = {
      {times(245, "n"), 0},
      {times(246, "n"), 256},
      {times(300, "n"), 310},
      {times(245, accented), 0},
      {times(82, cjk), 0},
      {times(245, cjk), 0},
      {times(246, cjk), 256},
      {times(122, emoji), 0},
      {times(122, emoji) + "n", 0},
      {times(123, emoji), 256},
      // As it goes on disk: "&" takes 5.
      {times(241, "n") + "&", 256},
  };
  for (const int kind : {1, 2}) {
    SCOPED_TRACE(fakeFileSystems[kind - 1].nameMax);
    fakeFileSystem = kind;
    for (const auto& [name, characters] : cases) {
      SCOPED_TRACE(name.size());
      try {
        refuseUnsavableName(name, root_);
        EXPECT_EQ(characters, 0u) << "taken";
      } catch (const Exception& e) {
        EXPECT_EQ(e.code().value(), VX_ERROR_INVALID_ARGUMENT) << e.what();
        EXPECT_THAT(e.what(), HasSubstr(fmt::format("its files ('_00000.mat') it takes {} characters, more than the "
                                                    "255 characters a file name can have in '{}'",
                                                    characters, root_.string())));
        EXPECT_EQ(std::string(e.what()).find("U+FFFF") != std::string::npos, name.starts_with(emoji)) << e.what();
      }
    }
  }
  fakeFileSystem = 0;
}

// Savers that look for the next number at the same time each take a folder of their own: the one that creates
// it has it; the others take the numbers after it. A file of a numbered name is passed over.
TEST_F(SaveFiles, ClaimedSubDirectoriesAreNeverShared) {
  write(root_ / "daq_001", "a file, not a folder");
  EXPECT_EQ(claimSubDirectory(root_ / "new" / "session", "daq", 0), 0u);
  EXPECT_TRUE(fs::is_directory(root_ / "new" / "session" / "daq_000"));
  EXPECT_EQ(claimSubDirectory(root_, "daq", 0), 0u);
  EXPECT_EQ(claimSubDirectory(root_, "daq", 0), 2u);
  constexpr int kSavers = 8;
  constexpr int kSaves = 20;
  std::vector<std::vector<uint64_t>> taken(kSavers);
  std::vector<std::thread> savers;
  for (int k = 0; k < kSavers; ++k) {
    savers.emplace_back([&, k] {
      for (int i = 0; i < kSaves; ++i) {
        taken[k].push_back(claimSubDirectory(root_, "same", nextDirectoryCounter(root_, "same")));
      }
    });
  }
  for (auto& saver : savers) saver.join();
  std::set<uint64_t> distinct;
  for (const auto& numbers : taken) distinct.insert(numbers.begin(), numbers.end());
  EXPECT_EQ(distinct.size(), size_t{kSavers * kSaves});
  EXPECT_EQ(*distinct.rbegin(), uint64_t{kSavers * kSaves - 1});

  write(root_ / "blocker", "x");
  const Exception e = fileError([&] { claimSubDirectory(root_ / "blocker", "daq", 0); });
  EXPECT_THAT(e.what(), HasSubstr("'" + (root_ / "blocker").string() + "'"));
}

// A saver in a process of its own that holds a temporary file for `path` until it is killed: in a process
// namespace of its own where the machine allows one (its process id there, 1, is another process's here), else
// in this one. `saver` is the process to wait for once `holder` (the saver, as this namespace sees it) is killed.
struct HeldTemporary {
  pid_t saver = -1;
  pid_t holder = -1;
  std::string path;
};

HeldTemporary startSaverHolding(const fs::path& path) {
  int report[2];
  if (::pipe(report) != 0) {
    return {};
  }
  const auto tell = [&](const std::string& line) {
    const std::string text = line + "\n";
    if (::write(report[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ::_exit(1);
    }
  };
  // Nothing buffered is written twice.
  std::fflush(nullptr);
  const pid_t saver = ::fork();
  if (saver == 0) {
    ::close(report[0]);
    pid_t holder = ::getpid();
    // The first process forked after the unshare is the new namespace's first.
    if (::unshare(CLONE_NEWPID) == 0 && (holder = ::fork()) != 0) {
      tell(std::to_string(holder));
      ::_exit(holder > 0 && ::waitpid(holder, nullptr, 0) == holder ? 0 : 1);
    }
    if (holder == ::getpid()) {
      tell(std::to_string(holder));
    }
    TemporaryFile file(path.string());
    tell(file.path());
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  HeldTemporary held{saver, -1, {}};
  std::string line;
  for (char c = 0; (held.holder < 0 || held.path.empty()) && ::read(report[0], &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
    } else if (!line.empty() && line.front() == '/') {
      held.path = std::exchange(line, {});
    } else {
      held.holder = static_cast<pid_t>(std::stol(std::exchange(line, {})));
    }
  }
  ::close(report[0]);
  return held;
}

// What ended saves left (their temporary files, and a folder that held nothing else) goes; what a live saver
// holds stays, whatever process or namespace it runs in, and goes once the saver is killed; a leftover whose name
// holds the process id of a live process goes all the same; what is no temporary file of a save stays.
TEST_F(SaveFiles, LeftoversOfEndedSavesAreRemoved) {
  const auto temporary = [](pid_t pid, int n) {
    return ".r_00000.h5." + std::to_string(pid) + "-" + std::to_string(n) + ".tmp";
  };
  for (const char* folder : {"r_000", "r_001", "r_002", "r_003", "r_004", "sweep_000"}) {
    fs::create_directory(root_ / folder);
  }
  write(root_ / "r_000" / temporary(4194000, 0), "killed while written");
  write(root_ / "r_000" / temporary(4194000, 1), "killed while written");
  write(root_ / "r_001" / temporary(4194000, 2), "killed while written");
  write(root_ / "r_001" / "r_00000.h5", "a finished file");
  write(root_ / "r_001" / ".r_00001.h5.tmp", "not named by a save");
  // Named by a live process (this one), left by an ended one.
  write(root_ / "r_003" / temporary(::getpid(), 3), "left by a save whose process id this one has now");
  write(root_ / "sweep_000" / temporary(4194000, 5), "another name's");
  const TemporaryFile live((root_ / "r_002" / "r_00000.mat").string());
  ASSERT_TRUE(live.locked());
  const HeldTemporary held = startSaverHolding(root_ / "r_004" / "r_00000.mat");
  ASSERT_GT(held.saver, 0);
  ASSERT_GT(held.holder, 0);
  ASSERT_FALSE(held.path.empty());

  EXPECT_EQ(removeLeftoversOfEndedSaves(root_, "r"), 4u);
  EXPECT_EQ(entries(root_), (std::vector<std::string>{"r_001", "r_002", "r_004", "sweep_000"}));
  EXPECT_EQ(entries(root_ / "r_001"), (std::vector<std::string>{".r_00001.h5.tmp", "r_00000.h5"}));
  EXPECT_TRUE(fs::exists(live.path()));
  EXPECT_TRUE(fs::exists(held.path));
  EXPECT_EQ(entries(root_ / "sweep_000").size(), 1u);

  // The kernel lets go of a killed saver's lock: its file is a leftover now.
  ::kill(held.holder, SIGKILL);
  ASSERT_EQ(::waitpid(held.saver, nullptr, 0), held.saver);
  EXPECT_EQ(removeLeftoversOfEndedSaves(root_, "r"), 1u);
  EXPECT_EQ(entries(root_), (std::vector<std::string>{"r_001", "r_002", "sweep_000"}));
  EXPECT_EQ(removeLeftoversOfEndedSaves(root_ / "missing", "r"), 0u);
}

// A claimed sub-directory holds its saver's mark, locked, from its first instant: what the next save's clean-up
// keeps while the saver lives, and removes with the folder once the saver has ended (let go of the lock without
// removing the mark, as a killed saver does), also before the saver began its file. A folder that a user made
// stays; so do the hidden folders in which live saves make theirs, while those that ended saves left go.
TEST_F(SaveFiles, AClaimedSubDirectoryIsMarkedUntilItsSaverLetsGo) {
  const auto hidden = [&](const fs::path& folder) {
    std::vector<std::string> found;
    for (const std::string& name : entries(folder)) {
      if (name.front() == '.') found.push_back(name);
    }
    return found;
  };
  fs::create_directory(root_ / "r_000");  // a user's
  for (const bool renames : {true, false}) {
    SCOPED_TRACE(renames ? "renamed into place" : "created in place");
    noRenameWithoutReplacing = !renames;
    TemporaryFile mark;
    const uint64_t number = claimSubDirectory(root_, "r", 0, &mark);
    const fs::path sub = root_ / makeSubDirectoryName("r", number);
    ASSERT_TRUE(mark.locked());
    EXPECT_EQ(fs::path(mark.path()).parent_path(), sub);
    EXPECT_EQ(entries(sub), std::vector<std::string>{fs::path(mark.path()).filename().string()});
    EXPECT_EQ(hidden(root_), std::vector<std::string>{});
    EXPECT_EQ(removeLeftoversOfEndedSaves(root_, "r"), 0u);
    EXPECT_TRUE(fs::exists(mark.path()));
    mark.release();
    EXPECT_EQ(removeLeftoversOfEndedSaves(root_, "r"), 1u);
    EXPECT_FALSE(fs::exists(sub));
    // Without a mark asked for, the folder is in place without one.
    EXPECT_EQ(entries(root_ / makeSubDirectoryName("r", claimSubDirectory(root_, "r", 0))), std::vector<std::string>{});
  }
  noRenameWithoutReplacing = false;
  EXPECT_EQ(entries(root_), (std::vector<std::string>{"r_000", "r_001", "r_002"}));

  // Hidden folders of saves of "r" that were making their sub-directories.
  const auto unfinished = [&](const std::string& name) {
    fs::create_directory(root_ / name);
    return root_ / name;
  };
  unfinished(".r.4194000-0.tmp");
  write(unfinished(".r.4194000-1.tmp") / ".r.4194000-2.tmp", "a mark its saver let go of");
  const TemporaryFile live((unfinished(".r.4194000-3.tmp") / "r").string());
  ASSERT_TRUE(live.locked());
  unfinished(".sweep.4194000-4.tmp");
  unfinished(".r.tmp");
  EXPECT_EQ(removeLeftoversOfEndedSaves(root_, "r"), 1u);
  EXPECT_EQ(hidden(root_), (std::vector<std::string>{".r.4194000-3.tmp", ".r.tmp", ".sweep.4194000-4.tmp"}));
}

// Where an exclusive lock needs a descriptor open for writing (NFS takes a lock of the whole file for a record
// lock), a leftover is told from a live file as anywhere and removed; where no lock can be had, every file is kept
// with a warning that says so.
TEST_F(SaveFiles, LeftoversAreToldApartWhereLocksAreRecordLocks) {
  const fs::path leftover = root_ / "r_000" / ".r_00000.mat.4194000-0.tmp";
  fs::create_directory(root_ / "r_000");
  write(leftover, "killed while written");
  {
    const LocksOfKind locks(LockKind::record);
    const TemporaryFile live((root_ / "r_000" / "r_00001.mat").string());
    ASSERT_TRUE(live.locked());
    logging::testing::LogCapture log;
    EXPECT_EQ(removeLeftoversOfEndedSaves(root_, "r"), 1u);
    EXPECT_EQ(entries(root_ / "r_000"), std::vector<std::string>{fs::path(live.path()).filename().string()});
    EXPECT_EQ(log.text().find("Kept the file"), std::string::npos) << log.text();
  }
  write(leftover, "killed while written");
  const LocksOfKind locks(LockKind::none);
  logging::testing::LogCapture log;
  EXPECT_EQ(removeLeftoversOfEndedSaves(root_, "r"), 0u);
  EXPECT_TRUE(fs::exists(leftover));
  EXPECT_THAT(log.text(), HasSubstr("Kept the file '" + leftover.string() +
                                    "' that a save may still be writing: whether its saver has ended cannot be "
                                    "told, since it cannot be locked here ("));
}

// A saver's temporary file is its own while it holds it: moved on with its lock, removed by it while it holds the
// lock, and a leftover once let go of.
TEST_F(SaveFiles, TemporaryFilesAreHeldUntilLetGo) {
  fs::create_directory(root_ / "r_000");
  TemporaryFile first((root_ / "r_000" / "r_00000.csv").string());
  TemporaryFile second((root_ / "r_000" / "r_00000.csv").string());
  EXPECT_NE(first.path(), second.path());
  EXPECT_EQ(fs::path(first.path()).parent_path(), root_ / "r_000");
  TemporaryFile moved = std::move(first);
  EXPECT_TRUE(first.empty() && !first.locked());
  EXPECT_TRUE(moved.locked());
  EXPECT_EQ(removeLeftoversOfEndedSaves(root_, "r"), 0u);
  const std::string removed = second.path();
  second.remove();
  EXPECT_FALSE(fs::exists(removed));
  const std::string kept = moved.path();
  moved.release();
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(removeLeftoversOfEndedSaves(root_, "r"), 1u);
  EXPECT_FALSE(fs::exists(root_ / "r_000"));
  const Exception e = fileError([&] { TemporaryFile((root_ / "missing" / "r_00000.csv").string()); });
  EXPECT_THAT(e.what(), HasSubstr("'" + (root_ / "missing" / "r_00000.csv").string() + "'"));
}

TEST(SaveNaming, DefaultSettingsPathFollowsTheHomeFolder) {
  const char* home = std::getenv("HOME");
  const std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(defaultSettingsPath().string(), "/home/u/Oxmira/Kestro/WebServer");

  ::unsetenv("HOME");
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  ASSERT_EQ(::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(defaultSettingsPath(), fs::path(result->pw_dir) / "Oxmira" / "Kestro" / "WebServer");
  if (saved) {
    ::setenv("HOME", saved->c_str(), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// SaveFileBase

TEST_F(SaveFiles, FileAppearsUnderItsNameOnlyWhenClosed) {
  SaveFileBase file("/dev1234/demods/0/sample", root_.string(), "daq", "csv");
  EXPECT_FALSE(fs::exists(root_ / "daq_000"));
  file.open();
  const auto path = root_ / "daq_000" / "dev1234_demods_0_sample_00000.csv";
  EXPECT_EQ(file.fullFileName(""), path.string());
  file.stream << "1;2;3\n";
  file.checkStream();
  file.updateBytesWritten();
  EXPECT_EQ(file.currentFileBytes, 6u);
  // Still written under a temporary name in the same folder.
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(entries(root_ / "daq_000").size(), 1u);

  file.incrementStream();
  EXPECT_EQ(read(path), "1;2;3\n");
  EXPECT_EQ(entries(root_ / "daq_000"), std::vector<std::string>{"dev1234_demods_0_sample_00000.csv"});
  EXPECT_EQ(file.fileCounter, 1u);
  EXPECT_EQ(file.closedFilesBytes, 6u);
  EXPECT_EQ(file.currentFileBytes, 0u);

  file.open();
  file.stream << "4\n";
  file.close();
  EXPECT_EQ(read(root_ / "daq_000" / "dev1234_demods_0_sample_00001.csv"), "4\n");
  EXPECT_EQ(file.getBytesSaved(), 8u);
}

TEST_F(SaveFiles, TruncateReplacesAndAppendKeepsEarlierSaves) {
  const auto path = root_ / "daq_000" / "x_00000.txt";
  {
    SaveFileBase file("/x", root_.string(), "daq", "txt");
    file.open();
    file.stream << "first\n";
  }  // closed into place by the destructor
  EXPECT_EQ(read(path), "first\n");
  {
    SaveFileBase file("/x", root_.string(), "daq", "txt");
    file.truncateOnOpen = false;
    file.open();
    file.stream << "second\n";
    file.updateBytesWritten();
    EXPECT_EQ(file.currentFileBytes, 13u);
    file.close();
  }
  EXPECT_EQ(read(path), "first\nsecond\n");
  {
    SaveFileBase file("/x", root_.string(), "daq", "txt");
    file.open();
    file.stream << "new\n";
    file.close();
  }
  EXPECT_EQ(read(path), "new\n");
  EXPECT_EQ(entries(root_ / "daq_000"), std::vector<std::string>{"x_00000.txt"});
}

// Something else where the file should be fails with the reason and leaves no trace; a pipe is never opened
// (that would wait for a reader), and a fresh save replaces it as it replaces a file.
TEST_F(SaveFiles, SomethingElseWhereTheFileShouldBeFailsWithoutTraces) {
  const struct {
    const char* name;
    bool append;
    bool pipe;
    std::string message;
  } rows[] = {
      {"folder", false, false, "Could not write file '<path>': it is a folder, not a file."},
      {"folder", true, false, "Could not open file '<path>' for writing: it is a folder, not a file."},
      {"pipe", true, true, "Could not open file '<path>' for writing: it is a pipe, not a file."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.append ? " appended to" : " replaced"));
    SaveFileBase file("/dev1/x", root_.string(), std::string(row.name) + (row.append ? "a" : "c"), "csv");
    file.truncateOnOpen = !row.append;
    const fs::path path = file.fullFileName("");
    if (row.pipe) {
      fs::create_directories(path.parent_path());
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_directories(path);
    }
    const auto error = fileError([&] {
      file.open();
      file.stream << "data\n";
      file.incrementStream();
    });
    std::string message = row.message;
    message.replace(message.find("<path>"), 6, path.string());
    EXPECT_EQ(std::string(error.what()), message);
    EXPECT_EQ(file.fileCounter, 0u);
    EXPECT_EQ(file.getBytesSaved(), 0u);
    EXPECT_FALSE(file.stream.is_open());
    // Nothing but what is in the way: no temporary file stays behind.
    EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{path.filename().string()});
    EXPECT_EQ(fs::is_directory(path), !row.pipe);
  }
}

TEST_F(SaveFiles, FailedAppendThroughSymlinkToFullDevice) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  SaveFileBase file("/dev1/x", root_.string(), "daq", "csv");
  file.truncateOnOpen = false;
  file.createSubDirectory();
  const fs::path path = file.fullFileName("");
  fs::create_symlink("/dev/full", path);
  const auto error = fileError([&] {
    file.open();
    file.stream << std::string(100000, 'x');
    file.checkStream();
    file.close();
  });
  EXPECT_THAT(error.what(), HasSubstr(path.string()));
  EXPECT_EQ(file.getBytesSaved(), 0u);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(entries(path.parent_path()).size(), 1u);
}

// Writes 100 bytes to the run's first file, then appends past a 4096-byte file-size limit (SIGXFSZ ignored);
// true when that raised the file error and left the file as the earlier save wrote it.
bool appendBeyondFileSizeLimit(const fs::path& root) {
  const auto folder = root / "daq_000";
  fs::create_directories(folder);
  const auto path = folder / "x_00000.txt";
  std::ofstream(path.string(), std::ios::binary) << std::string(100, 'a');
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  SaveFileBase file("/x", root.string(), "daq", "txt");
  file.truncateOnOpen = false;
  bool raised = false;
  try {
    file.open();
    file.stream << std::string(20000, 'b');
    file.close();
  } catch (const Exception& e) {
    raised = e.code().value() == VX_ERROR_FILE;
  }
  std::ifstream in(path.string(), std::ios::binary);
  const std::string kept{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return raised && kept == std::string(100, 'a');
}

// A file-size limit makes a write to a regular file fail midway: the appended file is cut back to what the
// earlier save wrote. In a process of its own, as the limit is process-wide; a fresh one (threadsafe style), so
// that its exit code is its own: a forked child inherits the parent's count of ThreadSanitizer reports.
TEST_F(SaveFiles, FailedAppendIsCutBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(appendBeyondFileSizeLimit(root_) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(SaveFiles, UnwindingDiscardsTheFile) {
  try {
    SaveFileBase file("/x", root_.string(), "daq", "txt");
    file.open();
    file.stream << "partial";
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(entries(root_ / "daq_000").empty());
}

// A file system that fills while a file is written (the room runs out at the open, within the buffer, at the
// close's flush or in a write larger than the buffer): the error names the file and the system's reason, no
// temporary file stays, an appended file is cut back, and a write with room goes through afterwards.
TEST_F(SaveFiles, AFileSystemThatFillsIsToldWithTheReasonAndLeavesNothing) {
  const struct {
    int64_t room;
    size_t bytes;
    bool append;
  } rows[] = {
      {0, 10, false},       {100, 1000, false},    {5000, 1000000, false},
      {0, 10, true},        {100, 1000, true},     {300000, 600000, true},
  };
  for (const auto& row : rows) {
    const std::string name = std::to_string(row.room) + (row.append ? "a" : "n");
    SCOPED_TRACE(std::to_string(row.room) + " bytes of room for " + std::to_string(row.bytes) +
                 (row.append ? " appended" : " in a new file"));
    SaveFileBase file("/x", root_.string(), name, "txt");
    file.truncateOnOpen = !row.append;
    const fs::path path = file.fullFileName("");
    if (row.append) {
      fs::create_directories(path.parent_path());
      write(path, "earlier\n");
    }
    {
      const testing::SaveRoom room(row.room);
      const auto error = fileError([&] {
        file.open();
        file.stream << std::string(row.bytes, 'x');
        file.checkStream();
        file.close();
      });
      EXPECT_EQ(std::string(error.what()), "Could not write file '" + path.string() + "': No space left on device.");
    }
    EXPECT_EQ(entries(path.parent_path()), row.append ? std::vector<std::string>{path.filename().string()}
                                                      : std::vector<std::string>{});
    if (row.append) {
      EXPECT_EQ(read(path), "earlier\n");
    }
    file.open();
    file.stream << "later\n";
    file.close();
    EXPECT_EQ(read(path), row.append ? "earlier\nlater\n" : "later\n");
  }
}

// The files of a set appear under their names only when the set is committed; a file of the set opened again
// continues where it ended, or starts anew.
TEST_F(SaveFiles, ASetPutsItsFilesIntoPlaceTogether) {
  fs::create_directories(root_ / "s");
  write(root_ / "s" / "kept", "earlier\n");
  SaveFileSet set;
  SaveFileStream stream;
  const auto writeFile = [&](const char* name, const char* text, bool append) {
    stream.open((root_ / "s" / name).string(), append, &set);
    stream << text;
    stream.close();
  };
  writeFile("a", "one\n", false);
  writeFile("b", "anew\n", false);
  writeFile("a", "two\n", true);
  writeFile("b", "two\n", false);
  writeFile("kept", "more\n", true);
  // Only hidden temporary files besides the one appended to.
  for (const std::string& name : entries(root_ / "s")) {
    EXPECT_TRUE(name == "kept" || name.front() == '.') << name;
  }
  set.commit();
  EXPECT_EQ(entries(root_ / "s"), (std::vector<std::string>{"a", "b", "kept"}));
  EXPECT_EQ(read(root_ / "s" / "a"), "one\ntwo\n");
  EXPECT_EQ(read(root_ / "s" / "b"), "two\n");
  EXPECT_EQ(read(root_ / "s" / "kept"), "earlier\nmore\n");
}

// A file written under a temporary name is written only through the open file that holds its lock, also when it
// is continued in its set: where a lock binds each handle (a share of a Windows server), a write through a second
// open of the file would be refused.
TEST_F(SaveFiles, TemporaryFilesAreWrittenThroughTheirLock) {
  fs::create_directories(root_ / "s");
  SaveFileSet set;
  SaveFileStream stream;
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "continued in its set" : "new");
    stream.open((root_ / "s" / "a").string(), append, &set);
    stream << "line\n";
    stream.flush();
    const std::vector<std::string> names = entries(root_ / "s");
    ASSERT_EQ(names.size(), 1u);
    const testing::LockHolders holders = testing::lockHoldersOf((root_ / "s" / names.front()).string());
    EXPECT_EQ(holders.others, 0);
    // The saver's own and the writer's.
    EXPECT_EQ(holders.holding, 2);
    stream.close();
  }
  set.commit();
  EXPECT_EQ(read(root_ / "s" / "a"), "line\nline\n");
}

// A set that is discarded, dropped uncommitted, or whose commit cannot place a file, leaves nothing of its save:
// new files go (also those already renamed), appended ones are cut back, the restores run newest first.
TEST_F(SaveFiles, ASetThatFailsLeavesNothingOfItsSave) {
  enum class End { discard, destroy, blockedCommit };
  for (const End end : {End::discard, End::destroy, End::blockedCommit}) {
    SCOPED_TRACE(static_cast<int>(end));
    const fs::path folder = root_ / ("s" + std::to_string(static_cast<int>(end)));
    fs::create_directories(folder);
    write(folder / "kept", "earlier\n");
    std::vector<int> restored;
    {
      SaveFileSet set;
      set.onDiscard([&] { restored.push_back(1); });
      set.onDiscard([&] { restored.push_back(2); });
      SaveFileStream stream;
      for (const char* name : {"kept", "a", "b"}) {
        stream.open((folder / name).string(), std::string(name) == "kept", &set);
        stream << name << "\n";
        stream.close();
      }
      if (end == End::blockedCommit) {
        fs::create_directories(folder / "b");
        const auto error = fileError([&] { set.commit(); });
        EXPECT_EQ(std::string(error.what()),
                  "Could not write file '" + (folder / "b").string() + "': it is a folder, not a file.");
        fs::remove(folder / "b");
      } else if (end == End::discard) {
        set.discard();
      }
    }
    EXPECT_EQ(entries(folder), std::vector<std::string>{"kept"});
    EXPECT_EQ(read(folder / "kept"), "earlier\n");
    EXPECT_EQ(restored, (std::vector<int>{2, 1}));
  }
}

TEST_F(SaveFiles, DirectoryCounterStartsAFreshSubDirectory) {
  SaveFileBase file("/x", root_.string(), "daq", "txt");
  file.open();
  file.stream << "abc";
  file.fileRowCount = 3;
  file.fileStateFlag = true;
  file.setDirectoryCounter(0);
  EXPECT_TRUE(file.stream.is_open());

  file.setDirectoryCounter(5);
  EXPECT_FALSE(file.stream.is_open());
  EXPECT_EQ(read(root_ / "daq_000" / "x_00000.txt"), "abc");
  EXPECT_EQ(file.subDirectoryName, "daq_005");
  EXPECT_FALSE(file.subDirectoryCreated);
  EXPECT_FALSE(file.fileStateFlag);
  EXPECT_EQ(file.fileRowCount, 0u);
  EXPECT_EQ(file.getBytesSaved(), 0u);

  file.setFileCounter(42);
  EXPECT_EQ(file.fileName("_header"), "x_header_00042.txt");
  file.open();
  file.close();
  EXPECT_TRUE(fs::exists(root_ / "daq_005" / "x_00042.txt"));
}

TEST_F(SaveFiles, HostileNamesWriteInsideTheBaseDirectory) {
  const auto base = root_ / "base";
  SaveFileBase file("/../../../escaped", base.string(), "../../escaped", "txt");
  file.open();
  file.close();
  EXPECT_EQ(entries(root_), std::vector<std::string>{"base"});
  EXPECT_EQ(entries(base), std::vector<std::string>{"escaped_000"});
  EXPECT_EQ(entries(base / "escaped_000"), std::vector<std::string>{"_________escaped_00000.txt"});
}

// ---------------------------------------------------------------------------------------------
// SaveFileTemplate

TEST(SaveFileTemplateInit, SplitsHeaderAndRow) {
  struct Case {
    const char* text;
    const char* header;
    const char* row;
  };
  const Case cases[] = {
      {"", "old header", "old row"},
      {"one", "old header", "one\n"},
      {"one\n", "old header", "one\n"},
      {"a\r\nb\r\n${x}\t${y}\r\n", "a\r\nb\r\n", "${x}\t${y}\r\n"},
      {"h1\nh2\n\nrow", "h1\nh2\n\n", "row\n"},
  };
  for (const auto& c : cases) {
    SaveFileTemplate fileTemplate;
    fileTemplate.header = "old header";
    fileTemplate.row = "old row";
    std::istringstream in(c.text);
    fileTemplate.init(in);
    EXPECT_EQ(fileTemplate.header, c.header) << c.text;
    EXPECT_EQ(fileTemplate.row, c.row) << c.text;
  }
  SaveFileTemplate single("just a row");
  EXPECT_EQ(single.header, "");
  EXPECT_EQ(single.row, "just a row\n");
}

TEST_F(SaveFiles, TemplateFileIsCreatedOnceAndNeverReplaced) {
  const auto path = root_ / "settings" / "WebServer" / "savefile_template.txt";
  SaveFileTemplate created("head\r\n${row}\r\n", path);
  EXPECT_EQ(read(path), "head\r\n${row}\r\n");
  EXPECT_EQ(created.header, "head\r\n");
  EXPECT_EQ(created.row, "${row}\r\n");
  EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"savefile_template.txt"});

  write(path, "user header\nuser row\n");
  SaveFileTemplate edited("head\r\n${row}\r\n", path);
  EXPECT_EQ(edited.header, "user header\n");
  EXPECT_EQ(edited.row, "user row\n");
  EXPECT_EQ(read(path), "user header\nuser row\n");
}

TEST_F(SaveFiles, TemplateFailures) {
  write(root_ / "file", "in the way");
  const auto blocked = root_ / "file" / "savefile_template.txt";
  const auto error = fileError([&] { SaveFileTemplate("text", blocked); });
  EXPECT_EQ(std::string(error.what()), "Could not create default save template " + blocked.string() +
                                           ": Could not create directory '" + (root_ / "file").string() +
                                           "': '" + (root_ / "file").string() + "' is a file, not a folder.");

  // Something that is there but cannot be read as a template leaves both texts empty; a pipe is not waited
  // for.
  fs::create_directories(root_ / "folder");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  for (const char* name : {"folder", "pipe"}) {
    SaveFileTemplate unreadable("text\nrow", root_ / name);
    EXPECT_EQ(unreadable.header, "") << name;
    EXPECT_EQ(unreadable.row, "") << name;
  }
}

}  // namespace
}  // namespace oxmira
