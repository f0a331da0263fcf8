#include "utils/filesystem/name_limits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <type_traits>
#include <vector>

namespace oxmira {
namespace {

// statfs types (f_type) of the file systems that count names in UTF-16, and FUSE's own.
constexpr uint64_t kMsdosMagic = 0x4d44;      // vfat and msdos
constexpr uint64_t kExfatMagic = 0x2011bab0;  // the kernel's exfat
constexpr uint64_t kNtfsMagic = 0x5346544e;   // ntfs3 and the older ntfs
constexpr uint64_t kFuseMagic = 0x65735546;   // every FUSE mount, fuse and fuseblk alike

// FUSE servers of the Windows file systems, by the subtype they give their mounts.
constexpr std::array<std::string_view, 10> kUtf16Servers = {
    "ntfs", "ntfs-3g", "lowntfs-3g", "ntfs3", "exfat", "exfat-fuse", "fuse-exfat", "vfat", "msdos", "fat"};

// The bytes of a boot sector that the signatures below are read from.
constexpr size_t kBootSector = 512;

// Whether a boot sector is one of NTFS, exFAT or FAT (their OEM names at byte 3; FAT's type name at byte 54,
// or at 82 for FAT32, with the sector's closing mark).
bool isWindowsVolume(std::string_view sector) {
  if (sector.size() < kBootSector) {
    return false;
  }
  const std::string_view oem = sector.substr(3, 8);
  if (oem == "NTFS    " || oem == "EXFAT   ") {
    return true;
  }
  const bool marked =
      static_cast<unsigned char>(sector[510]) == 0x55 && static_cast<unsigned char>(sector[511]) == 0xaa;
  return marked && (sector.substr(54, 3) == "FAT" || sector.substr(82, 5) == "FAT32");
}

// A field of the mount table with its octal escapes (\040, \011, \012, \134) undone.
std::string unescaped(std::string_view field) {
  std::string text;
  for (size_t at = 0; at < field.size(); ++at) {
    unsigned value = 0;
    if (field[at] == '\\' && at + 4 <= field.size()) {
      const auto [end, error] = std::from_chars(field.data() + at + 1, field.data() + at + 4, value, 8);
      if (error == std::errc() && end == field.data() + at + 4 && value < 256) {
        text += static_cast<char>(value);
        at += 3;
        continue;
      }
    }
    text += field[at];
  }
  return text;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < line.size();) {
    const size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) {
      fields.push_back(line.substr(at, end - at));
    }
    at = end + 1;
  }
  return fields;
}

// The first bytes of the volume at `source` where it is a regular file or a block device that this process
// may read; empty otherwise (a name of the server's choice, a device or file it may not read).
std::string volumeStartOf(const std::string& source) {
  // Only a volume is opened: opening some devices does something (a watchdog starts).
  if (struct stat named{}; source.empty() || source.front() != '/' || ::stat(source.c_str(), &named) != 0 ||
                           !(S_ISREG(named.st_mode) || S_ISBLK(named.st_mode))) {
    return {};
  }
  // Never waits: the name may lead elsewhere by now, a pipe included; only what it opened is trusted.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return {};
  }
  std::string sector(kBootSector, '\0');
  struct stat info {};
  const bool volume = ::fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
  const ssize_t read = volume ? ::pread(fd, sector.data(), sector.size(), 0) : -1;
  ::close(fd);
  if (read != static_cast<ssize_t>(sector.size())) {
    return {};
  }
  return sector;
}

}  // namespace

NameCount nameCountOf(uint64_t statfsType, std::string_view mountType, std::string_view volumeStart) {
  if (statfsType == kMsdosMagic || statfsType == kExfatMagic || statfsType == kNtfsMagic) {
    return NameCount::utf16Units;
  }
  if (statfsType != kFuseMagic) {
    return NameCount::bytes;
  }
  // "fuse.<subtype>" or "fuseblk.<subtype>": the server says what it serves.
  if (const size_t dot = mountType.find('.'); dot != std::string_view::npos) {
    const std::string_view server = mountType.substr(dot + 1);
    for (const std::string_view known : kUtf16Servers) {
      if (server == known) {
        return NameCount::utf16Units;
      }
    }
    return NameCount::bytes;
  }
  if (volumeStart.size() >= kBootSector) {
    return isWindowsVolume(volumeStart) ? NameCount::utf16Units : NameCount::bytes;
  }
  return NameCount::unknown;
}

MountEntry mountEntryOf(std::string_view mountInfo, dev_t device) {
  for (size_t at = 0; at < mountInfo.size();) {
    const size_t end = std::min(mountInfo.find('\n', at), mountInfo.size());
    const std::vector<std::string_view> fields = fieldsOf(mountInfo.substr(at, end - at));
    at = end + 1;
    // id, parent id, major:minor, root, mount point, options, optional fields, "-", type, source, options
    if (fields.size() < 10) {
      continue;
    }
    const std::string_view numbers = fields[2];
    const size_t colon = numbers.find(':');
    unsigned major = 0;
    unsigned minor = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(numbers.data(), numbers.data() + colon, major).ec != std::errc() ||
        std::from_chars(numbers.data() + colon + 1, numbers.data() + numbers.size(), minor).ec !=
            std::errc() ||
        ::makedev(major, minor) != device) {
      continue;
    }
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") {
      ++separator;
    }
    if (separator + 2 >= fields.size()) {
      continue;
    }
    return {unescaped(fields[separator + 1]), unescaped(fields[separator + 2])};
  }
  return {};
}

FileNameLimit fileNameLimitOf(const std::string& folder) {
  const char* path = folder.empty() ? "." : folder.c_str();
  struct statfs info {};
  if (::statfs(path, &info) != 0) {
    return {};
  }
  FileNameLimit limit;
  limit.reportedBytes = info.f_namelen > 0 ? static_cast<size_t>(info.f_namelen) : size_t{255};
  const auto type =
      static_cast<uint64_t>(static_cast<std::make_unsigned_t<decltype(info.f_type)>>(info.f_type));
  if (type != kFuseMagic) {
    limit.count = nameCountOf(type, {}, {});
    return limit;
  }
  MountEntry mount;
  if (struct stat where{}; ::stat(path, &where) == 0) {
    std::ifstream table("/proc/self/mountinfo");
    const std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    mount = mountEntryOf(text, where.st_dev);
  }
  const bool named = mount.type.find('.') != std::string::npos;
  limit.count = nameCountOf(type, mount.type, named ? std::string() : volumeStartOf(mount.source));
  return limit;
}

size_t utf16UnitsOf(std::string_view name, bool& beyondBmp) {
  beyondBmp = false;
  size_t units = 0;
  for (size_t at = 0; at < name.size();) {
    const auto lead = static_cast<unsigned char>(name[at]);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xe  ? 3
                    : (lead >> 3) == 0x1e ? 4
                                          : 1;
    if (at + length > name.size()) {
      length = 1;
    }
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(name[at + k]) & 0xc0) != 0x80) {
        length = 1;
        break;
      }
    }
    units += length == 4 ? 2 : 1;
    beyondBmp = beyondBmp || length == 4;
    at += length;
  }
  return units;
}

}  // namespace oxmira
