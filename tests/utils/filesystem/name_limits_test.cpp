/*
 * Checks how the unit for the length of a file name, bytes or UTF-16 units, is chosen for a
 * folder. The first two tests feed the steps with made-up input: nameCountOf gets a file system
 * type, a mount type and the start of a volume, and mountEntryOf gets the text of a mount table.
 * The last one runs fileNameLimitOf on real folders.
 */
#include "utils/filesystem/name_limits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

namespace oxmira {
namespace {

// File system types as statfs reports them. The tests pass them in directly, so none of these file
// systems has to be mounted.
constexpr uint64_t kExt4 = 0xef53;
constexpr uint64_t kTmpfs = 0x01021994;
constexpr uint64_t kVfat = 0x4d44;
constexpr uint64_t kExfat = 0x2011bab0;
constexpr uint64_t kNtfs = 0x5346544e;
constexpr uint64_t kFuse = 0x65735546;

// A boot sector of 512 bytes with `text` at `offset`, and the closing mark where `marked`.
std::string sector(size_t offset, const std::string& text, bool marked = false) {
  std::string bytes(512, '\0');
  // As many bytes are replaced as are put in, so the sector stays 512 bytes long and the mark
  // below still falls on its last two bytes.
  bytes.replace(offset, text.size(), text);
  if (marked) {
    bytes[510] = '\x55';
    bytes[511] = '\xaa';
  }
  return bytes;
}

// The count is the file system's kind: its statfs type, and for FUSE the kind its mount names or, where it
// names none, the volume it serves.
TEST(FileNameLimits, TheCountFollowsTheKindOfFileSystem) {
  struct Case {
    const char* what;
    uint64_t type;
    std::string mountType;
    std::string volume;
    NameCount count;
  };
  // A mount type that names its server, such as fuse.sshfs, decides before the volume is looked
  // at; plain fuse and fuseblk leave it to the boot sector. A readable sector of an unknown kind
  // counts bytes, while one that is absent or too short gives unknown. The 11-byte row holds the
  // whole NTFS name and is still unknown, since it is less than a sector.
  const std::vector<Case> cases = {
      {"ext4", kExt4, "", "", NameCount::bytes},
      {"tmpfs", kTmpfs, "", "", NameCount::bytes},
      {"vfat", kVfat, "", "", NameCount::utf16Units},
      {"the kernel's exfat", kExfat, "", "", NameCount::utf16Units},
      {"ntfs3", kNtfs, "", "", NameCount::utf16Units},
      // The mount table is FUSE's alone: another type never asks it.
      {"ext4 whatever its entry", kExt4, "fuseblk", sector(3, "NTFS    "), NameCount::bytes},
      {"a FUSE server that names itself", kFuse, "fuse.sshfs", "", NameCount::bytes},
      {"one that names itself, whatever its volume", kFuse, "fuse.squashfuse", sector(3, "EXFAT   "),
       NameCount::bytes},
      {"exfat-fuse naming itself", kFuse, "fuseblk.exfat", "", NameCount::utf16Units},
      {"ntfs-3g naming itself", kFuse, "fuseblk.ntfs-3g", "", NameCount::utf16Units},
      {"ntfs-3g on an image file", kFuse, "fuse", sector(3, "NTFS    "), NameCount::utf16Units},
      {"ntfs-3g on a device", kFuse, "fuseblk", sector(3, "NTFS    "), NameCount::utf16Units},
      {"exfat-fuse on a device", kFuse, "fuseblk", sector(3, "EXFAT   "), NameCount::utf16Units},
      {"a FAT32 volume", kFuse, "fuseblk", sector(82, "FAT32   ", true), NameCount::utf16Units},
      {"a FAT16 volume", kFuse, "fuseblk", sector(54, "FAT16   ", true), NameCount::utf16Units},
      {"FAT's type name without the closing mark", kFuse, "fuseblk", sector(54, "FAT16   "),
       NameCount::bytes},
      {"a squashfs image served by FUSE", kFuse, "fuse", sector(0, "hsqs"), NameCount::bytes},
      {"a volume that cannot be read", kFuse, "fuseblk", "", NameCount::unknown},
      {"a volume shorter than a sector", kFuse, "fuse", std::string("\0\0\0NTFS    ", 11),
       NameCount::unknown},
      {"no entry in the mount table", kFuse, "", "", NameCount::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nameCountOf(c.type, c.mountType, c.volume), c.count) << c.what;
  }
}

TEST(FileNameLimits, TheMountOfADeviceIsFoundInTheMountTable) {
  // The number of fields before the lone dash varies: the first line has one optional field, the
  // second none and the third two. Type and source must therefore be taken from behind the dash,
  // not by a fixed column. Spaces and backslashes in a source are written as three octal digits,
  // so \040 is a space and \134 a backslash, while \04 is one digit short and stays.
  const std::string table =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "50 22 0:44 / /mnt/image rw,relatime - fuse /data/my\\040volumes/ntfs.img rw,user_id=0\n"
      "51 22 7:0 / /mnt/stick rw,nosuid shared:7 master:3 - fuseblk /dev/loop0 rw,allow_other,blksize=4096\n"
      "52 22 0:45 / /mnt/remote rw - fuse.sshfs user@host:/home rw\n"
      "53 22 0:46 / /mnt/short rw -\n"
      "54 22 0:47 / /mnt/odd rw - fuse a\\134b\\04 rw\n";
  struct Case {
    dev_t device;
    MountEntry entry;
  };
  const std::vector<Case> cases = {
      {::makedev(259, 2), {"ext4", "/dev/nvme0n1p2"}},
      {::makedev(0, 44), {"fuse", "/data/my volumes/ntfs.img"}},
      {::makedev(7, 0), {"fuseblk", "/dev/loop0"}},
      {::makedev(0, 45), {"fuse.sshfs", "user@host:/home"}},
      // A line cut short is passed over; an escape cut short stays as it is.
      {::makedev(0, 46), {}},
      {::makedev(0, 47), {"fuse", "a\\b\\04"}},
      {::makedev(8, 1), {}},
  };
  // A device that the table does not list, such as 8:1, gives an entry with both fields empty.
  for (const Case& c : cases) {
    const MountEntry found = mountEntryOf(table, c.device);
    EXPECT_EQ(found.type, c.entry.type) << ::major(c.device) << ":" << ::minor(c.device);
    EXPECT_EQ(found.source, c.entry.source) << ::major(c.device) << ":" << ::minor(c.device);
  }
  EXPECT_EQ(mountEntryOf("", ::makedev(259, 2)).type, "");
}

// The folders of this machine's own file systems count bytes, against the NAME_MAX they report.
TEST(FileNameLimits, ALocalFolderCountsBytes) {
  // This depends on the machine: the temporary folder has to be on a file system that counts bytes
  // and reports a limit of 255.
  const FileNameLimit limit = fileNameLimitOf(boost::filesystem::temp_directory_path().string());
  EXPECT_EQ(limit.count, NameCount::bytes);
  EXPECT_EQ(limit.reportedBytes, 255u);
  // A folder that does not exist counts bytes, not unknown.
  EXPECT_EQ(fileNameLimitOf("/no/such/folder/here").count, NameCount::bytes);
}

}  // namespace
}  // namespace oxmira
