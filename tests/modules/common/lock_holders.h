#pragma once
// The descriptors this process has of a file, told apart by whether they are of the open file that holds the
// file's exclusive lock. Where a lock binds each handle (a share of a Windows server), a write through any other
// descriptor is refused: a saver writes its locked files only through the one that holds the lock.

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace oxmira::testing {

struct LockHolders {
  // Descriptors of the open file that holds the lock.
  int holding = 0;
  // Descriptors of the file opened otherwise.
  int others = 0;
};

// Counted by /proc/self/fd. A descriptor of the locked open file takes the lock it already has; one of another
// open of the file is refused it. The file is to be held locked while this runs.
inline LockHolders lockHoldersOf(const std::string& path) {
  LockHolders holders;
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) {
    return holders;
  }
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return holders;
  }
  for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    struct stat open {};
    if (*end != '\0' || end == entry->d_name || fd == ::dirfd(listing) ||
        ::fstat(static_cast<int>(fd), &open) != 0 || open.st_dev != file.st_dev || open.st_ino != file.st_ino) {
      continue;
    }
    ++(::flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) == 0 ? holders.holding : holders.others);
  }
  ::closedir(listing);
  return holders;
}

}  // namespace oxmira::testing
