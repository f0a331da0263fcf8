#pragma once
// How long a file name a folder's file system takes, counted as that file system counts it.
//
// Linux's own file systems count the bytes of a name's UTF-8 against their NAME_MAX (255 on most). The file
// systems of Windows (vfat, exFAT, NTFS) count 255 UTF-16 units whatever their bytes: a name of 245 CJK
// characters (735 bytes) fits there, while Linux reports their NAME_MAX as 255 (ntfs3 and the FUSE servers
// ntfs-3g and exfat-fuse) or as the bytes of the most UTF-8 such a name can take (vfat, exfat: 1530). So the
// count is told by the kind of file system, never by its NAME_MAX: by its statfs type, and for a FUSE mount
// (whose type is FUSE's own) by the kind its mount-table entry names ("fuse.exfat"), or, where it names none
// (ntfs-3g and exfat-fuse name none), by the volume it serves (the signature of the volume's boot sector). A
// FUSE file system that tells neither is of a count that cannot be told.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oxmira {

enum class NameCount {
  // The bytes of the name's UTF-8, against the NAME_MAX Linux reports.
  bytes,
  // 255 UTF-16 units: a character beyond U+FFFF (an emoji) takes two, every other one.
  utf16Units,
  // A FUSE file system that names neither its kind nor a volume that this process can read.
  unknown,
};

// The UTF-16 units a name can have where names are counted so.
constexpr size_t kUtf16NameUnits = 255;

// The count of a file system from its statfs type (f_type), the type its mount-table entry gives ("ext4",
// "fuseblk", "fuse.sshfs": only asked for FUSE) and the first bytes of the volume a FUSE mount serves (its
// boot sector, at least 512 bytes; empty where they cannot be read).
NameCount nameCountOf(uint64_t statfsType, std::string_view mountType, std::string_view volumeStart);

// A mount as /proc/self/mountinfo gives it.
struct MountEntry {
  // file system type, with a FUSE server's subtype after a dot ("fuse.sshfs")
  std::string type;
  // what is mounted: a device, an image file, or a name of the server's choice
  std::string source;
};

// The entry of the mount of device `device` (major:minor, the st_dev of what is on it) in `mountInfo`, the
// text of /proc/self/mountinfo; empty when there is none. The octal escapes of the table (\040 for a space)
// are undone.
MountEntry mountEntryOf(std::string_view mountInfo, dev_t device);

struct FileNameLimit {
  NameCount count = NameCount::bytes;
  // NAME_MAX as Linux reports it (255 where it does not say)
  size_t reportedBytes = 255;
};

// The limit of file names in the existing folder `folder`: asked of the system (statfs, and for a FUSE mount
// its mount-table entry and the start of its volume).
FileNameLimit fileNameLimitOf(const std::string& folder);

// The UTF-16 units of `name` (UTF-8): a character beyond U+FFFF takes two; a byte that begins no character of
// UTF-8 counts as one. `beyondBmp` tells whether any character took two.
size_t utf16UnitsOf(std::string_view name, bool& beyondBmp);

}  // namespace oxmira
